"""TensorFlow and TFLite conversion to ONNX through the tf2onnx package:
``convert.from_graph_def`` for frozen graphs, ``convert.convert_common`` for
TFLite files, ``convert.optimize_graph_def`` for the graph simplification
before a conversion."""
