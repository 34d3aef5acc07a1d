"""The layers of the package, from the bottom up: each module of ``qelv``
may import the modules of its own layer and of the layers below it, never
one above (``tests/test_package_layers.py`` refuses such a load: an import
at the top of a module or inside a function, an ``importlib`` or
``__import__`` load, a registry's loads by a computed name; and any circle
of loads that ``CIRCLES`` does not name). An entry names a module or a
package, which holds every module below it that no longer entry names.

This module imports nothing: it is data."""

LAYERS = (
    ("files and logging", (
        "qelv.layers",
        "qelv.api",
        "qelv.api.quoting",
        "qelv.api.qelv_log",
        "qelv.api.qelv_utils",
        "qelv.api.thread_counts",
        "qelv.api.compiler_kinds",
        "qelv.api.qelv_platform",
        "qelv.api.model_verifier",
        "qelv.api.qoperator_import",
        "qelv.api.config_defaults",
        "qelv.api.check_data",
        "qelv.base",
        "qelv.base.from_compiler",
    )),
    ("graph IR and reference runs", (
        "qelv.api.onnx_guard",
        "qelv.api._compat",
        "qelv.api.model_wire",
        "qelv.api.net_graph",
        "qelv.api.qdq_model",
        "qelv.api.session",
        "qelv.api.layer_batch",
        "qelv.api.lstm_cells",
        "qelv.api.quant_kinds",
        "qelv.api.fake_quant",
        "qelv.api.float16_limits",
        "qelv.base.custom_op",
        "qelv.base.convertor",
    )),
    ("graph rewrites", (
        "qelv.api.cleanup_rules",
        "qelv.api.rules_norm_act_lstm",
        "qelv.api.rewrites_conv",
        "qelv.api.layout_rewrites",
        "qelv.api.graph_rewrites",
        "qelv.api.weight_sparsity",
        "qelv.api.graph_refiner",
        "qelv.api.operator_support",
    )),
    ("quantiser", (
        "qelv.api.qparam_balancer",
        "qelv.api.qparam_tools",
        "qelv.api.graph_edit_tools",
        "qelv.api.error_tuner",
        "qelv.api.mixed_precision_advisor",
        "qelv.api.quantizer",
    )),
    ("simulator", (
        "qelv.api.simulator",
        "qelv.api.accuracy_analysis",
    )),
    ("session and loaders", (
        "qelv.api.qelv_runtime",
        "qelv.api.import_verifier",
        "qelv.api.compiled_model",
        "qelv.api.load_refusals",
        "qelv.api.float16_watch",
        "qelv.api.build_measure",
        "qelv.api.board_runs",
        "qelv.api.qelv_base",
        "qelv.api.framework_loaders",
        "qelv.api.frontend",
        "qelv",
    )),
)

# The circles of imports that stand: (modules, why).
CIRCLES = (
    (("qelv.api.qelv_log", "qelv.api.qelv_utils"),
     "set_log_level_and_file_path opens the log file through the utilities' write door, and the utilities "
     "report their refusals through qelvLog"),
    (("qelv.api.net_graph", "qelv.api.session"),
     "a Session given a whole model builds an IRGraph over it and reads constants with typed_float_values, and "
     "the graph IR's layer runs take the reference Session"),
    (("qelv.api.onnx_guard", "qelv.base.custom_op.custom_op"),
     "the registry infers the shapes of custom nodes through the guarded shape inference, which takes the "
     "registry's domains as known"),
    (("qelv.api.framework_loaders", "qelv.api.import_verifier"),
     "the loaders run the load checks, and the TensorFlow Lite check runs the model in the loaders' child "
     "interpreter, which the loaders' tests stand in for where it is"),
)

# The imports against the order that stand: (importer, imported, why).
UPWARD = (
    ("qelv.api.quantizer", "qelv.api.simulator",
     "the MMSE table is compared with the min/max one on the quantisation simulator where ONNX Runtime lacks the "
     "model's custom operators"),
)

# The loads by a name that the caller gives at run time, which neither the
# text of the module nor the import of the package shows: (module, function,
# what it loads).
LOADS_BY_NAME = (
    ("qelv.api", "__getattr__",
     "a module of the package named as an attribute of qelv.api, on first use"),
    ("qelv.api.compiled_model", "_package_class",
     "the module of a class that a pickled option names, one of _PACKAGE_TYPES (NumPy, onnx, the standard library)"),
    ("qelv.api.framework_loaders", "_import_framework",
     "the framework package that a loader asks for (TensorFlow)"),
)
