"""The public API and pipeline modules of the toolkit. A module of the
package is imported when it is first named as an attribute
(``qelv.api.qelv_log`` after ``import qelv``), not when the package is."""


def __getattr__(name):
    import importlib
    import importlib.util

    if name.startswith("__") or importlib.util.find_spec(__name__ + "." + name) is None:
        raise AttributeError("module '{}' has no attribute '{}'".format(__name__, name))
    return importlib.import_module(__name__ + "." + name)
