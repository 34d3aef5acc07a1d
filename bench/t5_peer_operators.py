"""Which of ONNX Runtime's float operators carry its int8 figure on T5-small.

    taskset -c 2-14 python bench/t5_peer_operators.py

quantize_static (MinMax, weights per channel, QDQ, int8; bench_real_models'
T5 encoder, check input and calibration sentences, the nodes that do not
depend on the token ids left float as there) quantises by default the
inputs of every operator but Cast and a few others: the residual stream
that Pow, Add and Mul read, the mean of the squares (the Add of epsilon),
Sqrt, the attention. The squares themselves (Pow's output, which only
ReduceMean reads) and Div stay float32. Each further row names the
operator types to quantise (op_types_to_quantize): its QDQ table alone
(the matrix products, Gather, Relu, the reshapes), then that table with
more. It prints the cosine of the last hidden state to the float model's:
run exactly (ORT_DISABLE_ALL) and as ONNX Runtime runs it here.
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_real_models as bench  # noqa: E402

ROWS = (("every operator type (the default)", None),
        ("the QDQ table alone", ()),
        ("+ Softmax", ("Softmax",)),
        ("+ Pow (the norms' squares)", ("Pow",)),
        ("+ Mul (the norms' scales)", ("Mul",)),
        ("+ Pow, ReduceMean, Sqrt, Div (the norms)", ("Pow", "ReduceMean", "Sqrt", "Div")))


def main():
    import argparse

    argparse.ArgumentParser(description=__doc__.split("\n")[0]).parse_args()
    import onnx
    from onnx import version_converter
    from onnxruntime.quantization import CalibrationDataReader, CalibrationMethod, QuantFormat, QuantType, \
        quantize_static
    from onnxruntime.quantization.registry import QDQRegistry

    from bench_support import ort_peer_threads, ort_session

    bench.environment()
    work = tempfile.mkdtemp(prefix="t5peer")
    path = os.path.join(work, "t5.onnx")
    check, calibration = bench.export("t5", path)
    reference = bench.ort_outputs(path, check)
    exclude = bench.input_independent_nodes(path)
    source = os.path.join(work, "opset13.onnx")
    onnx.save(version_converter.convert_version(onnx.load(path), 13), source)
    names = [i.name for i in ort_session(path).get_inputs()]

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.it = iter(calibration)

        def get_next(self):
            sample = next(self.it, None)
            return None if sample is None else dict(zip(names, sample))

    for k, (label, more) in enumerate(ROWS):
        out = os.path.join(work, "row%d.onnx" % k)
        with ort_peer_threads():
            quantize_static(source, out, Reader(), quant_format=QuantFormat.QDQ, per_channel=True,
                            activation_type=QuantType.QInt8, weight_type=QuantType.QInt8,
                            calibrate_method=CalibrationMethod.MinMax, nodes_to_exclude=list(exclude),
                            op_types_to_quantize=None if more is None else list(QDQRegistry) + list(more))
        cosines = [min(bench._cosine(g, r) for g, r in zip(bench.ort_outputs(out, check, exact), reference))
                   for exact in (True, False)]
        print("{:45s} cosine {:.6f} exact, {:.6f} as run here".format(label, *cosines), flush=True)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
