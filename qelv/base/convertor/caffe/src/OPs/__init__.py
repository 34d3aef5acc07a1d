"""One module per Caffe layer kind: each turns one layer into the record of
one ONNX node (operator type, attributes, output shapes)."""
