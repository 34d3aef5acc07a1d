"""Caffe's message classes ``caffe_pb2``, compiled from ``caffe.proto`` by the
set-up (protoc)."""

try:
    from . import caffe_pb2  # noqa: F401
except ModuleNotFoundError as err:  # pragma: no cover - a tree without set-up
    if err.name != __name__ + ".caffe_pb2":
        raise
    raise ImportError(
        "The Caffe message classes caffe_pb2 are missing: run ./setup.sh, which compiles "
        "qelv/base/convertor/caffe/proto/caffe.proto with protoc"
    ) from err
