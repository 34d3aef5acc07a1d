"""The layers of the package, from the bottom up: each module of ``qelv``
may import the modules of its own layer and of the layers below it, never
one above (``tests/test_package_layers.py`` refuses such an import, at the
top of a module or inside a function, and any circle of imports that
``CIRCLES`` does not name). An entry names a module or a package, which
holds every module below it that no longer entry names.

This module imports nothing: it is data."""

LAYERS = (
    ("files and logging", (
        "qelv.layers",
        "qelv.api",
        "qelv.api.qelv_log",
        "qelv.api.qelv_utils",
        "qelv.api.compiler_kinds",
        "qelv.api.qelv_platform",
        "qelv.api.qdq_model",
        "qelv.api.model_verifier",
        "qelv.api.qoperator_import",
        "qelv.base",
        "qelv.base.from_compiler",
    )),
    ("graph IR and reference runs", (
        "qelv.api.onnx_guard",
        "qelv.api._compat",
        "qelv.api.model_wire",
        "qelv.api.net_graph",
        "qelv.api.session",
        "qelv.api.layer_batch",
        "qelv.api.lstm_cells",
        "qelv.api.import_verifier",
        "qelv.base.custom_op",
        "qelv.base.convertor",
    )),
    ("graph rewrites", (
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
        "qelv.api.qelv_base",
        "qelv.api.framework_loaders",
        "qelv.api.frontend",
        "qelv",
    )),
)

# The circles of imports that stand: (modules, why).
CIRCLES = (
    (("qelv.api.qelv_log", "qelv.api.qelv_utils"),
     "the log's dump file is set up by the utilities, which log"),
    (("qelv.api.onnx_guard", "qelv.base.custom_op.custom_op"),
     "the registry infers the shapes of custom nodes through the guarded shape inference, which takes the "
     "registry's domains as known"),
    (("qelv.api.net_graph", "qelv.api.session"),
     "the reference session runs over the graph IR, whose layer runs take the reference session"),
    (("qelv.api.error_tuner", "qelv.api.framework_loaders", "qelv.api.frontend", "qelv.api.graph_edit_tools",
      "qelv.api.graph_refiner", "qelv.api.graph_rewrites", "qelv.api.import_verifier", "qelv.api.layout_rewrites",
      "qelv.api.mixed_precision_advisor", "qelv.api.operator_support", "qelv.api.qelv_base",
      "qelv.api.qparam_tools", "qelv.api.quantizer", "qelv.api.rewrites_conv", "qelv.api.simulator"),
     "helpers of the quantiser, the rewrites and the session that their users below import"),
)

# The imports against the order that stand: (importer, imported, why).
UPWARD = (
    ("qelv.api.quantizer", "qelv.api.simulator",
     "the MMSE table is compared on the quantisation simulator where ONNX Runtime lacks the model's custom "
     "operators"),
    ("qelv.base.custom_op.lstm", "qelv.api.qparam_tools",
     "the recurrent custom operator fake-quantises its steps with the quantiser's fake_tensor"),
    ("qelv.api.graph_refiner", "qelv.api.qparam_balancer", "the balancer's pass-through types"),
    ("qelv.api.graph_refiner", "qelv.api.quantizer", "the inputs the quantisation leaves unquantised"),
    ("qelv.api.graph_refiner", "qelv.api.qparam_tools", "a constant's ranges"),
    ("qelv.api.graph_rewrites", "qelv.api.quantizer", "the inputs the quantisation leaves unquantised"),
    ("qelv.api.import_verifier", "qelv.api.framework_loaders", "the TensorFlow Lite run"),
    ("qelv.api.layout_rewrites", "qelv.api.graph_edit_tools", "the convolution kinds"),
    ("qelv.api.layout_rewrites", "qelv.api.qparam_tools", "the requantisation pairs"),
    ("qelv.api.rewrites_conv", "qelv.api.qparam_tools", "a constant's ranges"),
    ("qelv.api.simulator", "qelv.api.qelv_base", "the compiler library's import"),
)
