"""QELV: model conversion, quantisation and deployment toolkit for CORVU NPUs.

``from qelv import QELV`` gives the session class of user scripts
(``qelv.api.frontend``); it is imported on first use so that ``import qelv``
stays light.

Importing the package puts the directory of its native modules for this host
and interpreter (``api/lib/<host>/cp<major><minor>``) on the module search path,
so that the numeric helper ``libvecmath`` is importable by that name.
"""

import os as _os
import platform as _platform
import sys as _sys

_HOST_DIRS = {"x86_64": "linux-x86_64", "AMD64": "linux-x86_64", "aarch64": "linux-aarch64"}


def _add_native_lib_dir():
    host = _HOST_DIRS.get(_platform.machine())
    if host is None or not _sys.platform.startswith("linux"):
        return
    tag = "cp{}{}".format(_sys.version_info.major, _sys.version_info.minor)
    lib_dir = _os.path.join(_os.path.dirname(_os.path.abspath(__file__)), "api", "lib", host, tag)
    if lib_dir not in _sys.path:
        _sys.path.append(lib_dir)


_add_native_lib_dir()


def __getattr__(name):
    if name == "QELV":
        from qelv.api.frontend import QELV

        return QELV
    if name == "api":
        # qelv.api.qelv_log... after a bare "import qelv": the subpackage
        # (and its modules, see qelv/api/__init__.py) on first use.
        import importlib

        return importlib.import_module("qelv.api")
    raise AttributeError("module 'qelv' has no attribute '{}'".format(name))
