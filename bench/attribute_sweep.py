"""Every operator that the lowering takes (the QELV_LOWER list of the
backend) with each attribute of its ONNX schema (onnx.defs, opset 12) set to
values other than its default, and to the default itself, built for each
chip, float and int8 where the chip takes them, and run on the host beside
ONNX Runtime.

A case is an operator test case of the onnx package (the first of each
operator that node_cases_road counts) with one attribute changed; its
reference outputs are ONNX Runtime's for the changed model on the case's
inputs, and a change ONNX Runtime refuses is no case. Each case ends as
node_cases_road's rows do: the float road's match (float16-inputs counted
as a match), differ, run-fails or refused; the int8 road's match,
compiled-vs-simulated, far-from-qdq, reference-fails, run-fails or refused.
A refusal names the layer when its first message names a node, a tensor or
a value of the model. What the sweep is for: no case that builds and then
fails (run-fails) or differs.

    python bench/attribute_sweep.py [--platforms zq1410,zq1420,zq1530,zv0710,zv0720] [--match OP]
        [--rows FILE] [--sample]

--sample runs the cases of the test suite's sample only (a few operators).
Prints, per chip and road, the counts of each result, then the rows that
built and failed or differ.
"""

import argparse
import collections
import json
import os
import re
import sys
import tempfile
import types

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import node_cases_road as road  # noqa: E402

PLATFORMS = ("zq1410", "zq1420", "zq1530", "zv0710", "zv0720")
# The chips without a float road.
INT8_ONLY = ("zv0710", "zv0720")
# The attributes whose values a sweep can pick without knowing the shapes.
STRING_VALUES = {
    "direction": ["forward", "reverse", "bidirectional"],
    "auto_pad": ["NOTSET", "SAME_UPPER", "SAME_LOWER", "VALID"],
    "mode": ["constant", "reflect", "edge", "nearest", "linear", "cubic", "DCR", "CRD", "avg", "max"],
    "coordinate_transformation_mode": ["half_pixel", "asymmetric", "align_corners", "pytorch_half_pixel"],
    "nearest_mode": ["round_prefer_floor", "round_prefer_ceil", "floor", "ceil"],
}
STRINGS_VALUES = {
    "activations": {"LSTM": [["Sigmoid", "Relu", "Tanh"], ["Sigmoid", "Tanh", "Tanh"]],
                    "GRU": [["Sigmoid", "Relu"], ["Sigmoid", "Tanh"]]},
}
# The test suite's sample: operators of activations with slopes and bounds,
# a recurrent layer, a normalisation and a layer of axes.
SAMPLE = ("LeakyRelu", "Elu", "ThresholdedRelu", "HardSigmoid", "GRU", "LRN", "ReverseSequence")


def lowered_operators():
    """The ONNX operators the backend lowers (its QELV_LOWER list)."""
    with open(os.path.join(ROOT, "compiler", "backend", "lib", "QELVBackend.cpp")) as f:
        names = re.findall(r"QELV_LOWER\((\w+)\)", f.read())
    import onnx.defs

    return sorted({n for n in names if onnx.defs.has(n)})


def _default_of(attr):
    import onnx.helper

    if not attr.default_value or not attr.default_value.name:
        return None
    return onnx.helper.get_attribute_value(attr.default_value)


def candidate_values(op, attr):
    """The values the sweep gives attribute ``attr`` of ``op``: others than
    its default, then the default."""
    from onnx.defs import OpSchema

    t = OpSchema.AttrType
    default = _default_of(attr)
    if attr.type == t.FLOAT:
        values = [-0.5, 0.5, 2.0, 1e30]
    elif attr.type == t.INT:
        values = [0, 1, 2, -1]
    elif attr.type == t.STRING:
        values = [v.encode() for v in STRING_VALUES.get(attr.name, [])]
    elif attr.type == t.STRINGS:
        values = [[v.encode() for v in vs] for vs in STRINGS_VALUES.get(attr.name, {}).get(op, [])]
    else:
        values = []
    if default is not None:
        values = [v for v in values if v != default] + [default]
    return values


def _templates(ops):
    """{op: (name, model, inputs)} of the first node case of each operator
    that node_cases_road counts (declared at opset 12), or else of the small
    model _generated makes of it."""
    cases = road.node_cases()
    out = {}
    for name in sorted(cases):
        case = cases[name]
        nodes = case.model.graph.node
        if len(nodes) != 1 or nodes[0].op_type not in ops or nodes[0].op_type in out:
            continue
        model, inputs, outputs = road._read_case(case)
        if inputs is None or any(not isinstance(a, np.ndarray) or a.dtype == object for a in inputs):
            continue
        model = road._at_opset_12(model, inputs, outputs)
        if model is not None:
            out[nodes[0].op_type] = (name, model, inputs)
    for op in sorted(set(ops) - set(out)):
        made = _generated(op)
        if made is not None:
            out[op] = made
    return out


def _generated(op):
    """(name, model, inputs) of a small model of ``op`` alone, at opset 12,
    for the lowered operators that no node case of the onnx package gives
    at that opset; None for the others. Constant inputs are initializers,
    list attributes the schema requires take one fixed value."""
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(7)
    x4 = rng.standard_normal((1, 2, 6, 6)).astype(np.float32)
    inits, attrs, extra = [], {}, []
    if op in ("ReduceMean", "ReduceSum"):
        x, attrs = rng.standard_normal((2, 3, 4)).astype(np.float32), {"axes": [1]}
    elif op == "Cast":
        x, attrs = rng.standard_normal((2, 3, 4)).astype(np.float32), {"to": TensorProto.FLOAT}
    elif op == "Squeeze":
        x, attrs = rng.standard_normal((2, 1, 4)).astype(np.float32), {"axes": [1]}
    elif op == "Unsqueeze":
        x, attrs = rng.standard_normal((2, 4)).astype(np.float32), {"axes": [0]}
    elif op == "Resize":
        x = x4
        inits = [numpy_helper.from_array(np.zeros(0, np.float32), "roi"),
                 numpy_helper.from_array(np.array([1, 1, 2, 1.5], np.float32), "scales")]
        extra = ["roi", "scales"]
    elif op == "RoiAlign":
        x, attrs = x4, {"output_height": 2, "output_width": 2}
        inits = [numpy_helper.from_array(np.array([[0, 0, 4, 4], [1, 1, 5, 3]], np.float32), "rois"),
                 numpy_helper.from_array(np.zeros(2, np.int64), "batch")]
        extra = ["rois", "batch"]
    elif op == "MaxRoiPool":
        x, attrs = x4, {"pooled_shape": [2, 2]}
        inits = [numpy_helper.from_array(np.array([[0, 0, 0, 4, 4], [0, 1, 1, 5, 3]], np.float32), "rois")]
        extra = ["rois"]
    else:
        return None
    node = helper.make_node(op, ["x"] + extra, ["y"], **attrs)
    graph = helper.make_graph([node], op.lower(), [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    return "generated_" + op.lower(), model, [x]


def _with_attribute(model, attr, value):
    import copy

    import onnx.helper

    m = copy.deepcopy(model)
    node = m.graph.node[0]
    kept = [a for a in node.attribute if a.name != attr]
    del node.attribute[:]
    node.attribute.extend(kept)
    node.attribute.append(onnx.helper.make_attribute(attr, value))
    return m


def _reference(model, inputs):
    """ONNX Runtime's outputs of the model (its outputs' dims set to theirs),
    or None where ONNX Runtime refuses it."""
    from bench_support import ort_options, ort_session

    try:
        so = ort_options()
        so.log_severity_level = 3
        s = ort_session(model.SerializeToString(), so)
        feeds = {i.name: a for i, a in zip(s.get_inputs(), inputs)}
        outs = s.run(None, feeds)
    except Exception:
        return None
    if any(not np.all(np.isfinite(o)) for o in outs if o.dtype.kind == "f"):
        return None
    for o, a in zip(model.graph.output, outs):
        dims = o.type.tensor_type.shape.dim
        del dims[:]
        for d in a.shape:
            dims.add().dim_value = int(d)
    return outs


def cases(ops):
    """(case name, op, attribute, value, model, inputs, outputs) of the sweep."""
    import onnx.defs

    for op, (name, model, inputs) in sorted(_templates(ops).items()):
        schema = onnx.defs.get_schema(op, 12)
        for attr in sorted(schema.attributes.values(), key=lambda a: a.name):
            for value in candidate_values(op, attr):
                varied = _with_attribute(model, attr.name, value)
                outputs = _reference(varied, inputs)
                if outputs is None:
                    continue
                shown = value.decode() if isinstance(value, bytes) else \
                    [v.decode() if isinstance(v, bytes) else v for v in value] if isinstance(value, list) else value
                yield ("{}[{}={}]".format(name, attr.name, shown), op, attr.name, shown, varied, inputs, outputs)


def run(case, platform, int8, work):
    """The row of one case on one chip and road."""
    name, op, attr, value, model, inputs, outputs = case
    c = types.SimpleNamespace(name=re.sub(r"[^\w.=-]+", "_", name), model=model,
                              data_sets=[(inputs, outputs)])
    try:
        row = road.run_case_int8(c, work, platform, float_first=False) if int8 else \
            road.run_case(c, work, platform)
    except Exception as e:  # a failure of the sweep's own, counted apart
        row = {"result": "sweep-error", "why": repr(e)}
    row.update(case=name, op=op, attribute=attr, value=value, platform=platform, road="int8" if int8 else "float")
    if row["result"] == "float16-inputs":
        row["result"] = "match"
    # A float build computes in float16: outputs beyond its range are
    # infinite there, whatever the compiler does.
    if not int8 and row["result"] == "differ" and any(
            o.dtype.kind == "f" and np.abs(o).max(initial=0) > 65504 for o in outputs):
        row["result"] = "beyond float16"
    return row


BAD = ("run-fails", "differ", "compiled-vs-simulated", "far-from-qdq", "sweep-error")


def sweep(ops, platforms, rows_out=None, work=None):
    rows = []
    work = work or tempfile.mkdtemp(prefix="qelv-sweep-")
    all_cases = list(cases(ops))
    for platform in platforms:
        for int8 in ((True,) if platform in INT8_ONLY else (False, True)):
            for case in all_cases:
                row = run(case, platform, int8, work)
                rows.append(row)
                if rows_out:
                    rows_out.write(json.dumps({k: v for k, v in row.items() if k != "got"}, default=str) + "\n")
    return rows


def table(rows):
    """Per chip and road: cases, match, refused (naming the layer / not),
    built then failed or differing, other."""
    counts = collections.OrderedDict()
    for r in rows:
        c = counts.setdefault((r["platform"], r["road"]), collections.Counter())
        c["cases"] += 1
        res = r["result"]
        if res == "refused":
            c["refused, named" if r.get("named") else "refused, unnamed"] += 1
        elif res in BAD:
            c["built then failed or differ"] += 1
        else:
            c[res] += 1
    keys = ["cases", "match", "refused, named", "refused, unnamed", "built then failed or differ"]
    lines = ["{:8} {:6} ".format("chip", "road") + " ".join("{:>12}".format(k[:12]) for k in keys) + "  other"]
    for (platform, kind), c in counts.items():
        other = {k: v for k, v in c.items() if k not in keys}
        lines.append("{:8} {:6} ".format(platform, kind) + " ".join("{:>12}".format(c[k]) for k in keys) +
                     "  " + (", ".join("{} {}".format(k, v) for k, v in sorted(other.items())) or "-"))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--platforms", default=",".join(PLATFORMS))
    parser.add_argument("--match", default=None, help="regular expression of the operators")
    parser.add_argument("--rows", default=None, help="a file to write every row into (JSON lines)")
    parser.add_argument("--sample", action="store_true", help="the test suite's sample of operators")
    args = parser.parse_args()
    ops = lowered_operators()
    if args.sample:
        ops = [o for o in ops if o in SAMPLE]
    if args.match:
        ops = [o for o in ops if re.search(args.match, o)]
    out = open(args.rows, "w") if args.rows else None
    try:
        rows = sweep(set(ops), args.platforms.split(","), out)
    finally:
        if out:
            out.close()
    from bench_support import cpu_model

    name, flags = cpu_model()
    print("CPU: {} ({}); affinity {}; operators {}".format(name, ", ".join(flags) or "no SIMD flags",
                                                          sorted(os.sched_getaffinity(0)), len(ops)))
    print(table(rows))
    for r in rows:
        if r["result"] in BAD:
            print("{} {} {}: {} {}".format(r["platform"], r["road"], r["case"], r["result"], r.get("why", "")[:200]))


if __name__ == "__main__":
    main()
