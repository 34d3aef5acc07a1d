"""Runs in the MXNet side environment (see the package text): reads one JSON
request from standard input and prints one JSON reply line."""

import json
import sys
import traceback


def _export(req):
    import numpy as np
    from mxnet.onnx.mx2onnx._export_helper import load_module
    from mxnet.onnx.mx2onnx._export_onnx import MXNetGraph
    from onnx import checker, helper, mapping

    sym, params = load_module(req["symbol"], req["params"])
    dtype = mapping.NP_TYPE_TO_TENSOR_TYPE[np.dtype(req["dtype"])]
    shapes = [tuple(s) for s in req["shapes"]]
    graph = MXNetGraph().create_onnx_graph_proto(sym, params, shapes, [dtype] * len(shapes),
                                                 opset_version=req["opset"], dynamic=False)
    model = helper.make_model(graph, producer_name="qelv.mxnet2onnx",
                              opset_imports=[helper.make_opsetid("", req["opset"])])
    model.ir_version = 7
    # MXNet lists its parameters among the graph inputs; they are constants.
    consts = {init.name for init in model.graph.initializer}
    inputs = [vi for vi in model.graph.input if vi.name not in consts]
    del model.graph.input[:]
    model.graph.input.extend(inputs)
    checker.check_model(model)
    with open(req["output"], "wb") as f:
        f.write(model.SerializeToString())
    return {}


def _run(req):
    import mxnet as mx
    import numpy as np
    from mxnet import gluon

    block = gluon.nn.SymbolBlock.imports(req["symbol"], req["input_names"], param_file=req["params"])
    data = np.load(req["input"], allow_pickle=False)
    out = block(mx.nd.array(data))
    if isinstance(out, (list, tuple)):
        out = out[0]
    np.save(req["output"], out.asnumpy())
    return {}


def main():
    req = json.loads(sys.stdin.read())
    try:
        import mxnet  # noqa: F401
    except Exception as err:  # an import failure of any kind means no usable MXNet
        print(json.dumps({"status": "no-mxnet", "message": "{}: {}".format(type(err).__name__, err)}))
        return
    try:
        reply = {"export": _export, "run": _run}[req["action"]](req)
    except Exception as err:
        lines = traceback.format_exception_only(type(err), err)
        print(json.dumps({"status": "error", "message": "MXNet failed to {} the model: {}".format(
            req["action"], "".join(lines).strip())}))
        return
    reply["status"] = "ok"
    print(json.dumps(reply))


if __name__ == "__main__":
    main()
