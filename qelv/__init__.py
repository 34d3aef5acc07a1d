"""QELV: model conversion, quantisation and deployment toolkit for CORVU NPUs."""
