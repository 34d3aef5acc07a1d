"""The Caffe model reader, the Caffe-to-ONNX converter and its layer table."""
