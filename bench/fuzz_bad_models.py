"""Malformed ONNX models against the toolkit's entry points.

Each case takes one of a few small valid models, damages it (byte-level:
flipped, cut or inserted bytes; structural: one of the mutations below) and
hands it to one entry point:

  load_onnx   ``QELV.load_onnx`` on the model written to a file;
  reader      the compiler's reader, graph building and lowering
              (``libqelvc._lowering.lower_bytes``);
  irgraph     ``IRGraph(model)``;
  cutter      ``onnx_surgery`` at a boundary chosen among the model's tensors
              (now and then a name that is not there);
  build_float ``load_onnx`` and, when the load accepted the model, a float
              build (the models that reach the build are the ones to judge);
  build_int8  the same with an int8 build over a dataset of one sample per
              input;
  dataset     an int8 build of the small CNN over a damaged dataset (missing,
              unreadable or mismatched files, damaged .npy headers, a list
              that is not UTF-8, images that are no images).

Outcomes per case:
  ok          accepted, and what was accepted is valid (the graph IR's or the
              cut's model passes the ONNX checker's structural check);
  refused     refused with a reason: -1 after an error line of the toolkit,
              the compiler's failure status with its message, or an error
              whose message names the fault;
  internal    refused by an internal error (an exception of another kind, a
              refusal without a reason, a raw traceback among the error lines,
              or a build stage that an error of another library ended: the
              toolkit names the stage and node, but no check foresaw it);
  invalid     accepted although the result is no valid model;
  crash       the process died;
  hang        no answer within the time limit.

The cases run in worker processes (a crash or hang costs the worker, which is
started again after the case), one case after another from a fixed seed, so a
run is reproducible and a case can be replayed alone:

    python bench/fuzz_bad_models.py [--cases N] [--seed S] [--entries a,b]
    python bench/fuzz_bad_models.py --replay ENTRY:SEED:CASE

The report gives the counts per entry point, the mutation kinds of every case
that was not ok or refused, and exits with status 1 when any case crashed,
hung, was accepted invalid or refused by an internal error.
"""

import argparse
import copy
import glob
import io
import json
import logging
import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The tree that holds this bench is the one tested, whatever else the
# interpreter would import as qelv (an editable install of another clone).
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fuzz_doors import DOORS, DoorRunner  # noqa: E402

ENTRIES = ("load_onnx", "reader", "irgraph", "cutter", "build_float", "build_int8", "dataset")
CASE_TIMEOUT = 60.0

# ---------------------------------------------------------------- base models


def _base_models():
    import numpy as np
    from onnx import TensorProto as T
    from onnx import helper as h
    from onnx import numpy_helper

    rng = np.random.default_rng(0)

    def model(nodes, inputs, outputs, inits=(), opset=12, value_info=()):
        m = h.make_model(h.make_graph(nodes, "g", inputs, outputs, list(inits), value_info=list(value_info)),
                         opset_imports=[h.make_opsetid("", opset)], producer_name="fuzz")
        m.ir_version = 7
        return m

    def vi(name, shape, t=T.FLOAT):
        return h.make_tensor_value_info(name, t, shape)

    def init(name, shape):
        return numpy_helper.from_array(rng.standard_normal(shape).astype(np.float32), name)

    cnn = model(
        [h.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1], name="conv"),
         h.make_node("Relu", ["c"], ["r"], name="relu"),
         h.make_node("MaxPool", ["r"], ["p"], kernel_shape=[2, 2], strides=[2, 2], name="pool"),
         h.make_node("Flatten", ["p"], ["f"], axis=1, name="flat"),
         h.make_node("Gemm", ["f", "fw", "fb"], ["y"], transB=1, name="fc")],
        [vi("x", [1, 3, 8, 8])], [vi("y", [1, 5])],
        [init("w", [4, 3, 3, 3]), init("b", [4]), init("fw", [5, 64]), init("fb", [5])],
        value_info=[vi("c", [1, 4, 8, 8]), vi("r", [1, 4, 8, 8]), vi("p", [1, 4, 4, 4])])
    h.set_model_props(cnn, {"input_info": json.dumps({"x": {"mean": [0, 0, 0]}}),
                            "output_info": json.dumps({"y": {"kind": "scores"}})})
    split = model(
        [h.make_node("Split", ["x"], ["s0", "s1", "s2"], axis=1, split=[2, 3, 1], name="split"),
         h.make_node("Sigmoid", ["s0"], ["a"], name="sig"),
         h.make_node("Tanh", ["s2"], ["b"], name="tanh"),
         h.make_node("Concat", ["a", "s1", "b"], ["y"], axis=1, name="cat")],
        [vi("x", [2, 6, 4])], [vi("y", [2, 6, 4])])
    topk = model(
        [h.make_node("Transpose", ["x"], ["t"], perm=[1, 0], name="tr"),
         h.make_node("TopK", ["t", "k"], ["v", "i"], axis=-1, name="topk"),
         h.make_node("Softmax", ["v"], ["y"], axis=1, name="soft"),
         h.make_node("Cast", ["i"], ["yi"], to=T.FLOAT, name="cast")],
        [vi("x", [5, 3])], [vi("y", [3, 2]), vi("yi", [3, 2])],
        [numpy_helper.from_array(np.array([2], np.int64), "k")])
    reduce = model(
        [h.make_node("ReduceMean", ["x"], ["m"], axes=[2, 3], keepdims=1, name="mean"),
         h.make_node("Sub", ["x", "m"], ["d"], name="sub"),
         h.make_node("Reshape", ["d", "shape"], ["y"], name="reshape"),
         h.make_node("Unsqueeze", ["m"], ["u"], axes=[0], name="unsq")],
        [vi("x", [1, 2, 3, 4])], [vi("y", [1, 24]), vi("u", [1, 1, 2, 1, 1])],
        [numpy_helper.from_array(np.array([1, 24], np.int64), "shape")])
    # Every tensor declared, as after the toolkit's own shape inference.
    import onnx

    return {name: onnx.shape_inference.infer_shapes(m)
            for name, m in (("cnn", cnn), ("split", split), ("topk", topk), ("reduce", reduce))}


# ---------------------------------------------------------------- mutations

_HUGE = (1 << 62) + 1


def _tensor_names(model):
    g = model.graph
    names = [i.name for i in g.input] + [o.name for o in g.output]
    for n in g.node:
        names.extend(n.input)
        names.extend(n.output)
    return [n for n in dict.fromkeys(names) if n]


def _records(g):
    return list(g.input) + list(g.output) + list(g.value_info)


def _m_dims(rng, m):
    recs = [r for r in _records(m.graph) if len(r.type.tensor_type.shape.dim)]
    if not recs:
        return False
    d = rng.choice(rng.choice(recs).type.tensor_type.shape.dim)
    d.dim_value = rng.choice([0, -1, -7, 1 << 31, _HUGE, (1 << 63) - 1, 3])
    return True


def _m_drop_initializer(rng, m):
    g = m.graph
    if not len(g.initializer):
        return False
    del g.initializer[rng.randrange(len(g.initializer))]
    return True


def _m_initializer_size(rng, m):
    import numpy as np
    from onnx import numpy_helper

    g = m.graph
    if not len(g.initializer):
        return False
    t = rng.choice(g.initializer)
    choice = rng.randrange(4)
    if choice == 0:
        arr = numpy_helper.to_array(t).reshape(-1)
        t.raw_data = arr[: max(0, arr.size - 1)].tobytes()
    elif choice == 1:
        t.raw_data = t.raw_data + b"\0\0\0\0"
    elif choice == 2:
        t.dims[rng.randrange(len(t.dims))] = rng.choice([0, -1, _HUGE, 1 << 31])
    else:
        t.ClearField("dims")
        t.dims.extend([_HUGE, 4])
        t.raw_data = bytes(16)
    return True


def _m_attribute_type(rng, m):
    from onnx import AttributeProto

    nodes = [n for n in m.graph.node if len(n.attribute)]
    if not nodes:
        return False
    a = rng.choice(rng.choice(nodes).attribute)
    kind = rng.randrange(3)
    a.ClearField("i")
    del a.ints[:]
    if kind == 0:
        a.type, a.f = AttributeProto.FLOAT, 1.5
    elif kind == 1:
        a.type, a.s = AttributeProto.STRING, b"nonsense"
    else:
        a.type = AttributeProto.INTS
        a.ints.extend([1, 2, 3, 4, 5, 6, 7])
    return True


def _m_attribute_value(rng, m):
    nodes = [n for n in m.graph.node if len(n.attribute)]
    if not nodes:
        return False
    a = rng.choice(rng.choice(nodes).attribute)
    big = [1 << 31, -(1 << 40), 99, -99, (1 << 63) - 1]
    if len(a.ints):
        a.ints[rng.randrange(len(a.ints))] = rng.choice(big)
    else:
        a.i = rng.choice(big)
    return True


def _m_empty_name(rng, m):
    n = rng.choice(m.graph.node)
    field = n.input if (rng.random() < 0.5 and len(n.input)) else n.output
    field[rng.randrange(len(field))] = ""
    return True


def _m_duplicate_name(rng, m):
    g = m.graph
    choice = rng.randrange(3)
    if choice == 0:
        g.input.add().CopyFrom(g.input[0])
    elif choice == 1 and len(g.node) > 1:
        a, b = rng.sample(range(len(g.node)), 2)
        g.node[b].output[0] = g.node[a].output[0]
    else:
        g.node.add().CopyFrom(rng.choice(g.node))
    return True


def _m_cycle(rng, m):
    g = m.graph
    if len(g.node) < 2:
        return False
    i = rng.randrange(len(g.node) - 1)
    later = g.node[rng.randrange(i + 1, len(g.node))]
    g.node[i].input[0] = later.output[0]
    return True


def _m_dangling(rng, m):
    n = rng.choice(m.graph.node)
    if not len(n.input):
        return False
    n.input[rng.randrange(len(n.input))] = "nowhere_%d" % rng.randrange(100)
    return True


def _m_domain(rng, m):
    rng.choice(m.graph.node).domain = rng.choice(["com.unknown", "ai.onnx.ml", "ai.onnx", "qelv.custom"])
    return True


def _m_opset(rng, m):
    choice = rng.randrange(4)
    if choice == 0:
        del m.opset_import[:]
    elif choice == 1:
        m.opset_import[0].version = rng.choice([0, 1, 10000, -3])
    elif choice == 2:
        m.opset_import[0].domain = "ai.onnx.ml"
    else:
        e = m.opset_import.add()
        e.domain, e.version = "", 13
    return True


def _m_external(rng, m):
    from onnx import TensorProto

    g = m.graph
    if not len(g.initializer):
        return False
    t = rng.choice(g.initializer)
    t.data_location = TensorProto.EXTERNAL
    t.ClearField("raw_data")
    entries = rng.choice([
        [("location", "weights.bin"), ("offset", "-5")],
        [("location", "weights.bin"), ("offset", "abc")],
        [("location", "../../etc/passwd")],
        [("location", "")],
        [("location", "weights.bin"), ("length", "99999999999")],
        [("offset", "0")],
    ])
    for k, v in entries:
        e = t.external_data.add()
        e.key, e.value = k, v
    return True


def _m_sparse(rng, m):
    import numpy as np
    from onnx import helper as h
    from onnx import numpy_helper

    g = m.graph
    values = numpy_helper.from_array(np.ones(3, np.float32), "sp")
    indices = numpy_helper.from_array(np.array(rng.choice([[0, 1, 2], [0, 5, 99], [2, 1, 0], [-1, 0, 1]]),
                                               np.int64), "sp_idx")
    g.sparse_initializer.append(h.make_sparse_tensor(values, indices, [4]))
    if rng.random() < 0.5:
        n = rng.choice(g.node)
        n.input.append("sp")
    return True


def _m_metadata(rng, m):
    from onnx import helper as h

    key = rng.choice(["input_info", "output_info"])
    value = rng.choice(["{not json", "[1, 2]", "{}", "null", '{"a": 1, "b": 2, "c": 3}', "42"])
    del m.metadata_props[:]
    h.set_model_props(m, {key: value})
    return True


def _m_types(rng, m):
    recs = _records(m.graph)
    r = rng.choice(recs)
    choice = rng.randrange(4)
    if choice == 0:
        r.ClearField("type")
    elif choice == 1:
        r.type.tensor_type.elem_type = rng.choice([0, 99, 8])
    elif choice == 2:
        r.type.tensor_type.ClearField("shape")
    else:
        r.type.ClearField("tensor_type")
        r.type.sequence_type.elem_type.tensor_type.elem_type = 1
    return True


def _m_shuffle(rng, m):
    nodes = list(m.graph.node)
    rng.shuffle(nodes)
    del m.graph.node[:]
    m.graph.node.extend(nodes)
    return True


def _m_drop_node(rng, m):
    del m.graph.node[rng.randrange(len(m.graph.node))]
    return True


def _m_op_type(rng, m):
    rng.choice(m.graph.node).op_type = rng.choice(
        ["Relu", "Conv", "LSTM", "Split", "EyeLike", "LabelEncoder", "TreeEnsembleClassifier", "Nope",
         "LayerNormalization", "cxGelu", "Loop", "SequenceConstruct", "If"])
    return True


def _m_value_info(rng, m):
    from onnx import TensorProto as T
    from onnx import helper as h

    names = _tensor_names(m) + [t.name for t in m.graph.initializer]
    m.graph.value_info.append(h.make_tensor_value_info(
        rng.choice(names), rng.choice([T.FLOAT, T.INT64, T.BOOL]), rng.choice([[3, -1, 1, 1], [7], [], None])))
    return True


def _m_ir_version(rng, m):
    if rng.random() < 0.3:
        m.ClearField("ir_version")
    else:
        m.ir_version = rng.choice([0, 1, 2, 99, -1])
    return True


def _m_arity(rng, m):
    n = rng.choice(m.graph.node)
    if rng.random() < 0.5 and len(n.input):
        del n.input[len(n.input) - 1]
    else:
        n.input.append(rng.choice(_tensor_names(m)))
    return True


def _m_non_utf8(rng, m):
    # Applied to the serialised bytes (see _mutate).
    return True


# Lengths of the appended Relu chains; the build doors take the short one
# only (an int8 build calibrates layer by layer: 2,000 layers take minutes
# without being bad input).
_CHAIN_LENGTHS = [(200, 2000)]


def _m_many_nodes(rng, m):
    from onnx import helper as h

    g = m.graph
    out = g.output[0].name
    last = out
    for i in range(rng.choice(_CHAIN_LENGTHS[0])):
        nxt = "big_%d" % i
        g.node.append(h.make_node("Relu", [last], [nxt], name="big%d" % i))
        last = nxt
    g.output[0].name = last
    return True


MUTATIONS = {
    "dims": _m_dims, "drop_initializer": _m_drop_initializer, "initializer_size": _m_initializer_size,
    "attribute_type": _m_attribute_type, "attribute_value": _m_attribute_value, "empty_name": _m_empty_name,
    "duplicate_name": _m_duplicate_name, "cycle": _m_cycle, "dangling": _m_dangling, "domain": _m_domain,
    "opset": _m_opset, "external_data": _m_external, "sparse": _m_sparse, "metadata": _m_metadata,
    "types": _m_types, "shuffle": _m_shuffle, "drop_node": _m_drop_node, "op_type": _m_op_type,
    "value_info": _m_value_info, "ir_version": _m_ir_version, "arity": _m_arity, "non_utf8": _m_non_utf8,
    "many_nodes": _m_many_nodes,
}
BYTE_KINDS = ("flip", "cut", "insert")


def _mutate(rng, bases):
    """(description, model bytes, base name) of one case."""
    import onnx

    base = rng.choice(sorted(bases))
    model = copy.deepcopy(bases[base])
    kinds = []
    if rng.random() < 0.2:
        data = bytearray(model.SerializeToString())
        kind = rng.choice(BYTE_KINDS)
        kinds.append(kind)
        for _ in range(rng.randint(1, 4)):
            p = rng.randrange(len(data))
            if kind == "flip":
                data[p] ^= 1 << rng.randrange(8)
            elif kind == "cut":
                del data[p:]
                break
            else:
                data[p:p] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        return "+".join(kinds), bytes(data), base
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        name = rng.choice(sorted(MUTATIONS))
        try:
            if MUTATIONS[name](rng, model):
                kinds.append(name)
        except Exception:
            # A mutation that an earlier one made impossible (the data of
            # a tensor moved to an external file, a list emptied).
            pass
    data = model.SerializeToString()
    if "non_utf8" in kinds:
        names = [n for n in _tensor_names(model) if len(n) > 1] + [n.name for n in model.graph.node if n.name]
        victim = rng.choice(names).encode()
        data = data.replace(victim, b"\xff" + victim[1:], 1)
    return "+".join(kinds) or "none", data, base


# ---------------------------------------------------------------- damaged datasets

DATASET_KINDS = ("missing", "directory", "non_utf8", "nul", "empty", "npy_cut", "npy_flip", "npy_dims",
                 "npy_descr", "npy_shape", "npy_version", "image_junk", "image_cut", "extension", "few_fields")


def _npy_bytes(header, data):
    """A .npy file of format 1.0 with the header dictionary text ``header``."""
    import struct

    text = header.encode("latin1")
    pad = 64 - (10 + len(text) + 1) % 64
    text += b" " * pad + b"\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text + data


def _good_npy():
    import numpy as np

    buf = io.BytesIO()
    np.save(buf, np.random.default_rng(0).standard_normal((1, 8, 8, 3)).astype(np.float32))
    return buf.getvalue()


def dataset_case(rng):
    """(kind, files): a damaged dataset for the CNN's one input of shape
    [1, 3, 8, 8] (samples in NHWC), as file names and bytes; "list.txt" is
    the list. The damaged line lies among good ones."""
    kind = rng.choice(DATASET_KINDS)
    good = _good_npy()
    files = {"good.npy": good}
    bad = "bad.npy"
    if kind == "missing":
        bad = rng.choice(["nothere.npy", "sub/nothere.jpg", "/nonexistent/x.npy"])
    elif kind == "directory":
        files["sub/keep.npy"] = good
        bad = "sub"
    elif kind == "npy_cut":
        files[bad] = good[:rng.randrange(len(good))]
    elif kind == "npy_flip":
        data = bytearray(good)
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(0, 128)] ^= 1 << rng.randrange(8)
        files[bad] = bytes(data)
    elif kind == "npy_dims":
        shape = rng.choice(["(%d, %d)" % (1 << 62, 1 << 62), "(%d,)" % (1 << 40), "(-1, 8, 8, 3)",
                            "(1, 8, 8, %d)" % (1 << 33), "(1, 8, 8, 3, 0)", "(99999999999999999999999,)"])
        files[bad] = _npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': %s, }" % shape, good[128:])
    elif kind == "npy_descr":
        descr = rng.choice(["'|O'", "'<U4'", "'<c8'", "'|V8'", "'<x4'", "[('a', '<f4')]", "'nonsense'"])
        files[bad] = _npy_bytes("{'descr': %s, 'fortran_order': False, 'shape': (1, 8, 8, 3), }" % descr,
                                good[128:] * 4)
    elif kind == "npy_shape":
        import numpy as np

        shape = rng.choice([(1, 4, 4, 3), (1, 3, 8, 8), (2, 8, 8, 3), (8, 8, 3, 1, 1), (0, 8, 8, 3), (192,)])
        buf = io.BytesIO()
        np.save(buf, np.zeros(shape, np.float32))
        files[bad] = buf.getvalue()
    elif kind == "npy_version":
        data = bytearray(good)
        data[6], data[7] = rng.choice([(9, 0), (0, 0), (2, 7)])
        files[bad] = bytes(data)
    elif kind == "image_junk":
        bad = rng.choice(["bad.jpg", "bad.png", "bad.bmp"])
        files[bad] = bytes(rng.randrange(256) for _ in range(rng.choice([0, 10, 300])))
    elif kind == "image_cut":
        import cv2
        import numpy as np

        bad = rng.choice(["bad.jpg", "bad.png"])
        ok, enc = cv2.imencode(bad[-4:], np.full((16, 16, 3), 128, np.uint8))
        enc = enc.tobytes()
        files[bad] = enc[:rng.randrange(8, max(9, len(enc) - 1))]
    elif kind == "extension":
        bad = rng.choice(["bad.txt", "bad", "bad.npz"])
        files[bad] = good
    lines = ["good.npy"] * rng.randint(0, 3)
    if kind == "few_fields":
        lines.append("")
    elif kind not in ("non_utf8", "nul", "empty"):
        lines.insert(rng.randint(0, len(lines)), bad)
    text = "\n".join(lines).encode() + b"\n"
    if kind == "non_utf8":
        text = text + rng.choice([b"\xff\xfe.npy\n", b"good\xe2\x82.npy\n", b"\xc0\xaf.npy\n"])
    elif kind == "nul":
        text = text + b"go\x00od.npy\n"
    elif kind in ("empty", "few_fields"):
        text = rng.choice([b"", b"\n\n", b"   \n \t \n"])
    files["list.txt"] = text
    return kind, files


def case_of(entry, seed, index, bases):
    """The case ``index`` of ``entry`` for ``seed``: (kinds, bytes, base,
    boundary), the same on every run."""
    rng = random.Random("{}:{}:{}".format(entry, seed, index))
    if entry == "dataset":
        kind, files = dataset_case(rng)
        return kind, bases["cnn"].SerializeToString(), "cnn", files
    _CHAIN_LENGTHS[0] = (200,) if entry.startswith("build") else (200, 2000)
    kinds, data, base = _mutate(rng, bases)
    boundary = None
    if entry == "cutter":
        import onnx

        try:
            names = _tensor_names(onnx.load_model_from_string(data))
        except Exception:
            names = []
        names = names or ["x"]
        pick = lambda: rng.choice(names) if rng.random() < 0.9 else rng.choice(["", "missing"])
        inputs = [pick() for _ in range(rng.choice([0, 1, 1, 2]))]
        outputs = [pick() for _ in range(rng.choice([0, 1, 1, 2]))]
        boundary = (inputs, {n: [1, 3, 8, 8] for n in inputs if rng.random() < 0.5}, outputs)
    return kinds, data, base, boundary


# ---------------------------------------------------------------- running one case

_ANSI = re.compile(r"\x1b\[[0-9;]*m")


class _ErrorLines(logging.Handler):
    def __init__(self):
        super().__init__(logging.ERROR)
        self.lines = []

    def emit(self, record):
        self.lines.append(_ANSI.sub("", record.getMessage()))

    def reasons(self):
        """Error lines that state a reason: neither the load's guard report
        nor the lines of a trace."""
        return [l for l in self.lines
                if "Catch exception when loading" not in l and not l.startswith("_print_traceback:")]


def _structurally_valid(model):
    from qelv.api import onnx_guard

    onnx_guard.check_structure(model)


def _unsound_cut(cut, inputs, outputs, model):
    """Why a written cut is not the cut that was asked for, or None: its
    outputs are not the requested ones, a requested input is missing (one
    that names a constant of the model may stay a constant, or go with the
    constants that the outputs do not read), or an output is computed by
    nothing in it."""
    model_constants = set(t.name for t in model.graph.initializer)
    inputs = [n for n in inputs if n not in model_constants]
    g = cut.graph
    have_in = [i.name for i in g.input]
    have_out = [o.name for o in g.output]
    if outputs and sorted(have_out) != sorted(outputs):
        return "outputs {} instead of {}".format(have_out, outputs)
    constants = set(t.name for t in g.initializer)
    missing = [n for n in inputs if n not in have_in and n not in constants]
    if missing:
        return "the requested inputs {} are no inputs of the cut".format(missing)
    made = set(have_in) | constants
    for node in g.node:
        made.update(node.output)
    lost = [n for n in have_out if n not in made]
    if lost:
        return "nothing in the cut computes the outputs {}".format(lost)
    passed = [n for n in outputs if n in have_in and n not in inputs and inputs and n not in model_constants]
    if passed:
        return "the outputs {} are inputs of the cut that were not asked for: nothing computes them".format(passed)
    read = set(o for o in have_out)
    for node in g.node:
        read.update(node.input)
    produced_from_outputs = _downstream_of(model, outputs)
    idle = [n for n in inputs if n not in read and n in produced_from_outputs]
    if idle:
        return "the inputs {} lie downstream of the outputs and feed nothing".format(idle)
    return None


def _downstream_of(model, names):
    """The tensors of ``model`` computed from any of ``names``."""
    reached = set(names)
    for node in model.graph.node:  # in order: a valid graph is sorted
        if any(i in reached for i in node.input):
            reached.update(node.output)
    return reached - set(names)


class _Runner:
    """Runs cases of the entry points in this (worker) process."""

    def __init__(self, workdir):
        from qelv.api.qelv_log import qelvLog

        self.workdir = workdir
        self.errors = _ErrorLines()
        qelvLog.logger.addHandler(self.errors)
        self.lowering = None

    def _lowering(self):
        if self.lowering is None:
            sys.path.insert(0, os.path.join(ROOT, "tests"))
            from conftest import load_libqelvc

            lib = load_libqelvc()
            if lib is None:
                raise RuntimeError("libqelvc is not built (run ./setup.sh)")
            self.lowering = lib._lowering
        return self.lowering

    def run(self, entry, data, boundary):
        self.errors.lines.clear()
        return getattr(self, "_" + entry)(data, boundary)

    def _load_onnx(self, data, boundary, keep=False):
        """The load of the model; with ``keep`` an accepted load answers
        ("loaded", the session) for a build to follow."""
        from qelv.api.frontend import QELV

        path = os.path.join(self.workdir, "case.onnx")
        with open(path, "wb") as f:
            f.write(data)
        with open(os.path.join(self.workdir, "weights.bin"), "wb") as f:
            f.write(bytes(64))
        q = QELV()
        if q.config(target_platform="zq1530") != 0:
            return "internal", "config failed"
        try:
            ret = q.load_onnx(path)
        except Exception as err:
            return "internal", "raised {}: {}".format(type(err).__name__, err)
        if ret == 0:
            try:
                _structurally_valid(q.qelv_base.ir.model)
            except Exception as err:
                return "invalid", str(err)
            return ("loaded", q) if keep else ("ok", "")
        reasons = self.errors.reasons()
        return ("refused", reasons[0]) if reasons else ("internal", " | ".join(self.errors.lines[-2:]))

    def _build_float(self, data, boundary):
        return self._build(data, False, None)

    def _build_int8(self, data, boundary):
        return self._build(data, True, None)

    def _dataset(self, data, files):
        return self._build(data, True, files)

    def _write_dataset(self, ir, files):
        """The dataset list of the build: ``files`` as given, or one sample of
        zeros per model input in the shape the load gave it (NHWC for 4-D
        inputs)."""
        import numpy as np

        folder = os.path.join(self.workdir, "ds")
        if os.path.isdir(folder):
            import shutil

            shutil.rmtree(folder)
        os.makedirs(folder)
        if files is None:
            names = []
            for i, name in enumerate(ir.inputs):
                shape = [d if isinstance(d, int) and d > 0 else 1 for d in (ir.get_shape(name) or [1])]
                if len(shape) == 4:
                    shape = [shape[0], shape[2], shape[3], shape[1]]
                if int(np.prod(shape)) > 1 << 24:
                    shape = [1]  # refused by the check as not fitting; never allocated
                dtype = np.dtype(str(ir.get_dtype(name) or "float32")) if ir.get_dtype(name) else np.float32
                names.append("in%d.npy" % i)
                np.save(os.path.join(folder, names[-1]), np.zeros(shape, dtype))
            files = {"list.txt": (" ".join(names) + "\n").encode()}
        for name, content in files.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        return os.path.join(folder, "list.txt")

    def _build(self, data, quantize, files):
        from qelv.api.frontend import QELV

        outcome = self._load_onnx(data, None, keep=True)
        if outcome[0] != "loaded":
            return outcome
        q = outcome[1]
        try:
            dataset = self._write_dataset(q.qelv_base.ir, files) if quantize else None
        except Exception as err:
            return "ok", "no dataset for this model: {}: {}".format(type(err).__name__, err)
        self.errors.lines.clear()
        try:
            ret = q.build(do_quantization=quantize, dataset=dataset)
        except Exception as err:
            return "internal", "build raised {}: {}".format(type(err).__name__, err)
        finally:
            q.release()
        if ret == 0:
            return "ok", ""
        raw = [l for l in self.errors.lines if l.startswith("_print_traceback:") or "Traceback (most recent" in l]
        if raw:
            return "internal", "raw traceback: " + " | ".join(self.errors.lines[-2:])
        reasons = [l for l in self.errors.reasons() if "Catch exception when build" not in l]
        unforeseen = [l for l in reasons if "failed unexpectedly" in l]
        if unforeseen:
            return "internal", unforeseen[0]
        return ("refused", reasons[0]) if reasons else ("internal", " | ".join(self.errors.lines[-2:]))

    def _reader(self, data, boundary):
        out = tempfile.TemporaryFile(mode="w+b")
        saved = [os.dup(1), os.dup(2)]
        sys.stdout.flush()
        sys.stderr.flush()
        os.dup2(out.fileno(), 1)
        os.dup2(out.fileno(), 2)
        try:
            r = self._lowering().lower_bytes(data)
        finally:
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            os.close(saved[0])
            os.close(saved[1])
        out.seek(0)
        text = out.read().decode("utf-8", "replace").strip()
        if r["status"] == 0:
            return "ok", ""
        if r["error"] or text:
            return "refused", (r["error"] or text.splitlines()[0])
        return "internal", "status {} without a message".format(r["status"])

    def _irgraph(self, data, boundary):
        import onnx
        from qelv.api.net_graph import IRGraph

        try:
            model = onnx.load_model_from_string(data)
        except Exception as err:
            return "refused", "does not parse: {}".format(err)  # the graph IR takes a parsed model
        try:
            ir = IRGraph(model)
        except ValueError as err:
            if any(str(err) in l for l in self.errors.lines):
                return "refused", str(err)
            return "internal", "{}: {}".format(type(err).__name__, err)
        except Exception as err:
            return "internal", "{}: {}".format(type(err).__name__, err)
        try:
            _structurally_valid(ir.model)
        except Exception as err:
            return "invalid", str(err)
        return "ok", ""

    def _cutter(self, data, boundary):
        import onnx
        from qelv.api import onnx_guard
        from qelv.base.convertor.onnx_surgery.onnx_surgery import onnx_surgery

        try:
            model = onnx.load_model_from_string(data)
        except Exception as err:
            return "refused", "does not parse: {}".format(err)
        inputs, shapes, outputs = boundary
        out = os.path.join(self.workdir, "cut.onnx")
        if os.path.exists(out):
            os.remove(out)
        import warnings

        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                onnx_surgery(model, out, inputs, shapes, outputs, {}, False)
        except (onnx_guard.ModelError, onnx.shape_inference.InferenceError) as err:
            if os.path.exists(out):
                return "invalid", "refused but wrote the file: {}".format(err)
            return "refused", str(err)
        except Exception as err:
            return "internal", "{}: {}".format(type(err).__name__, err)
        try:
            cut = onnx.load(out)
            _structurally_valid(cut)
        except Exception as err:
            return "invalid", str(err)
        unsound = _unsound_cut(cut, inputs, outputs, model)
        return ("invalid", "unsound cut: " + unsound) if unsound else ("ok", "")


def worker(entry, seed, start, stop):
    """Runs the cases [start, stop) of ``entry`` and prints one JSON line per
    case (written before the next case starts)."""
    logging.getLogger("qelvLogger").propagate = False
    from qelv.api.qelv_log import set_log_level_and_file_path

    workdir = tempfile.mkdtemp(prefix="qelv-fuzz-")
    os.chdir(workdir)
    set_log_level_and_file_path(False, None)
    # The toolkit's own log lines go nowhere; the runner keeps the errors.
    for h in list(logging.getLogger("qelvLogger").handlers):
        if isinstance(h, logging.StreamHandler) and not isinstance(h, logging.FileHandler):
            h.setStream(io.StringIO())
    door = entry in DOORS
    bases = None if door else _base_models()
    runner = DoorRunner(workdir) if door else _Runner(workdir)
    # The answers go to the descriptor the parent reads; whatever the
    # toolkit or a library prints goes nowhere.
    real_out = os.fdopen(os.dup(1), "w")
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    for index in range(start, stop):
        if door:
            (kinds, data), base, boundary = runner.case(entry, seed, index), entry, None
        else:
            kinds, data, base, boundary = case_of(entry, seed, index, bases)
        real_out.write(json.dumps({"start": index}) + "\n")
        real_out.flush()
        t0 = time.perf_counter()
        try:
            outcome, detail = runner.run(entry, data) if door else runner.run(entry, data, boundary)
        except Exception as err:
            outcome, detail = "internal", "runner: {}: {}".format(type(err).__name__, err)
        real_out.write(json.dumps({"case": index, "kinds": kinds, "base": base, "outcome": outcome,
                                   "detail": detail[:300], "seconds": time.perf_counter() - t0}) + "\n")
        real_out.flush()
    if door:
        runner.close()


# ---------------------------------------------------------------- the run


def _spawn(entry, seed, start, stop, errors, scratch):
    # The answers are read unbuffered: a line read ahead into a buffer would
    # not wake the select below, and a case that then hangs would never be
    # timed out.
    # The worker's temporary files, its work directory among them, go into
    # ``scratch``, which the run removes: a worker killed for a hang or a
    # crash cannot clean up after itself.
    return subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "--worker", entry, str(seed), str(start), str(stop)],
        stdout=subprocess.PIPE, stderr=errors, cwd=ROOT, bufsize=0, env=dict(os.environ, TMPDIR=scratch))


def run_entry(entry, seed, cases, timeout=CASE_TIMEOUT, progress=None):
    """Results (one dict per case) of the cases 0 to ``cases`` - 1."""
    results = []
    errors = tempfile.TemporaryFile(mode="w+")
    scratch = tempfile.mkdtemp(prefix="qelv-fuzz-")
    try:
        _run_workers(entry, seed, cases, timeout, progress, results, errors, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    bases = None
    for rec in results:
        if rec["kinds"] == "?" and entry not in DOORS:
            # Describe crashed and hung cases from their seed.
            if bases is None:
                bases = _base_models()
            rec["kinds"], _, rec["base"], _ = case_of(entry, seed, rec["case"], bases)
    return results


def _run_workers(entry, seed, cases, timeout, progress, results, errors, scratch):
    """Runs workers until every case of ``entry`` has a result in ``results``."""
    next_case = 0
    while next_case < cases:
        errors.seek(0)
        errors.truncate()
        proc = _spawn(entry, seed, next_case, cases, errors, scratch)
        current = None
        started = time.monotonic()
        while True:
            ready, _, _ = select.select([proc.stdout], [], [], 1.0)
            if not ready:
                if current is not None and time.monotonic() - started > timeout:
                    proc.kill()
                    proc.wait()
                    results.append({"case": current, "outcome": "hang", "kinds": "?", "base": "?",
                                    "detail": "no answer in {} s".format(timeout)})
                    next_case = current + 1
                    break
                continue
            line = proc.stdout.readline()
            if not line:
                status = proc.wait()
                if current is not None:
                    results.append({"case": current, "outcome": "crash", "kinds": "?", "base": "?",
                                    "detail": "worker ended with status {}".format(status)})
                    next_case = current + 1
                elif next_case < cases:
                    # Between cases only the fuzzer's own code runs.
                    errors.seek(0)
                    raise RuntimeError("the fuzz worker of {} failed before case {}:\n{}".format(
                        entry, next_case, errors.read()[-3000:]))
                break
            rec = json.loads(line)
            if "start" in rec:
                current = rec["start"]
                started = time.monotonic()
                continue
            results.append(rec)
            current = None
            next_case = rec["case"] + 1
            if progress:
                progress(entry, len(results), cases)
        proc.stdout.close()


# "outside": a write outside the output (through a symbolic link, into
# another folder, or over a device, FIFO or socket at the output's path).
BAD = ("internal", "invalid", "crash", "hang", "outside")
# Damage that no check can see: load_qelv files of which only weight bytes
# changed (no checksum) or a value of the model table changed to another
# valid one; devbridge frames whose header reads as sound but announces more
# payload than came (the proxy waits for it). And damage that is taken with
# a warning of what the session lacks: load_qelv files whose description
# cannot be read.
ACCEPTED_DAMAGE = ("weights", "plausible", "unseen", "warned")


def report(all_results, out=sys.stdout):
    outcomes = ("ok", "refused") + BAD
    # Only the doors of fuzz_doors.py look for writes outside the output: a
    # table of the model entries alone keeps its columns.
    if not any(e in DOORS for e in all_results) and not any(
            r["outcome"] == "outside" for rs in all_results.values() for r in rs):
        outcomes = tuple(o for o in outcomes if o != "outside")
    if any(r["outcome"] in ACCEPTED_DAMAGE for rs in all_results.values() for r in rs):
        outcomes = outcomes + ACCEPTED_DAMAGE
    out.write("%-11s %6s " % ("entry", "cases") + " ".join("%9s" % o for o in outcomes) + "\n")
    for entry, results in all_results.items():
        counts = {o: 0 for o in outcomes}
        for r in results:
            counts[r["outcome"]] += 1
        out.write("%-11s %6d " % (entry, len(results)) + " ".join("%9d" % counts[o] for o in outcomes) + "\n")
    bad = [(e, r) for e, rs in all_results.items() for r in rs if r["outcome"] in BAD]
    for entry, r in bad[:40]:
        out.write("  {} case {} ({} on {}): {}: {}\n".format(entry, r["case"], r["kinds"], r["base"],
                                                            r["outcome"], r.get("detail", "")))
    if len(bad) > 40:
        out.write("  ... and {} more\n".format(len(bad) - 40))
    return not bad


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", type=int, default=2000, help="cases per entry point")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--entries", default=",".join(ENTRIES),
                        help="entry points, or 'doors' for those of fuzz_doors.py ({})".format(", ".join(DOORS)))
    parser.add_argument("--door-cases", default="",
                        help="cases of single doors, e.g. tflite=300,torchscript=1000 (others: --cases)")
    parser.add_argument("--timeout", type=float, default=CASE_TIMEOUT, help="seconds one case may take")
    parser.add_argument("--replay", help="ENTRY:SEED:CASE: run one case here and show what happens")
    parser.add_argument("--worker", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        entry, seed, start, stop = args.worker
        worker(entry, int(seed), int(start), int(stop))
        return 0
    if args.replay:
        entry, seed, index = args.replay.split(":")
        if entry in DOORS:
            with tempfile.TemporaryDirectory() as d:
                os.chdir(d)
                runner = DoorRunner(d)
                kinds, data = runner.case(entry, int(seed), int(index))
                print("case {} of {}: {}".format(index, entry, kinds))
                print(runner.run(entry, data))
                runner.close()
            return 0
        kinds, data, base, boundary = case_of(entry, int(seed), int(index), _base_models())
        print("case {} of {}: {} on {}, boundary {}".format(index, entry, kinds, base, boundary))
        with tempfile.TemporaryDirectory() as d:
            os.chdir(d)
            print(_Runner(d).run(entry, data, boundary))
        return 0
    entries = [e for e in args.entries.split(",") if e]
    if entries == ["doors"]:
        entries = list(DOORS)
    counts = dict(item.split("=") for item in args.door_cases.split(",") if item)
    results = {}
    t0 = time.perf_counter()
    for entry in entries:
        t = time.perf_counter()
        cases = int(counts.get(entry, args.cases))
        results[entry] = run_entry(entry, args.seed, cases, args.timeout)
        print("%s: %d cases in %.1f s" % (entry, cases, time.perf_counter() - t), flush=True)
    print("all: %.1f s" % (time.perf_counter() - t0))
    return 0 if report(results) else 1


if __name__ == "__main__":
    sys.exit(main())
