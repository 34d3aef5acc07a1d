"""QELV: model conversion, quantisation and deployment toolkit for CORVU NPUs.

``from qelv import QELV`` gives the session class of user scripts
(``qelv.api.frontend``); it is imported on first use so that ``import qelv``
stays light.
"""


def __getattr__(name):
    if name == "QELV":
        from qelv.api.frontend import QELV

        return QELV
    raise AttributeError("module 'qelv' has no attribute '{}'".format(name))
