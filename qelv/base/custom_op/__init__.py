"""Host computation of the toolkit's own operator types (prefix ``cx``).

``custom_op`` holds the registry ``custom_ops`` with its dispatch functions and
``update_model_value_info``; every other module of this package computes one
custom operator type.
"""
