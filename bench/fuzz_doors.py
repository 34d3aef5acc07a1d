"""The doors of bench/fuzz_bad_models.py beyond ONNX: damaged files and wrong
arguments for the framework loaders, load_qelv, inference, the transfer proxy,
modelseal and the simulation runtime's input readers.

  tflite       ``load_tflite`` on a small Keras CNN's TFLite file with one
               4-byte word changed, a small word (a FlatBuffers length,
               extent or offset) made huge, bits flipped or the file cut;
               the reader's child must keep within its memory bound;
  torchscript  ``load_pytorch`` on a scripted CNN whose archive has bytes
               changed, whose code has brackets nested up to 20,000 deep
               or characters changed, whose pickles (data, constants) nest
               containers up to 50,000 deep in opcodes of each kind or have
               bytes changed, whose sound code opens with a comment or a
               string of brackets (it must load), or with input extents
               that are no positive integers (bools, floats, text, NumPy
               values, huge); whose ZIP structure is damaged where two
               readers can disagree (a short extra record, a ZIP64 locator
               naming another disk, an end tag behind the archive, names in
               other case or twice, a wrong entry count, bytes before the
               archive, a local header naming another entry, a stored size
               changed, a flatbuffer tag, a cut comment), carrying constants
               or code that end PyTorch's process; whose storage record is
               declared shorter than its storage; or whose constants or data
               pickle shares one memoised list among up to 200,000 holders
               and deepens it after them; whose data pickle holds a storage
               reference or a shape that shares lists of 10^9 leaves; whose
               pickles hold more than the guard's bound in all; or that
               holds files saved beside the module named as its pickles
               and code are (it must load);
  caffe        ``load_caffe`` on a damaged description (lines dropped or
               doubled, numbers made negative, huge or text, braces lost,
               bytes changed);
  darknet      ``load_darknet`` on a damaged cfg or weights file;
  load_qelv    ``load_qelv`` on a built model with bits flipped, words
               changed, bytes cut or inserted anywhere in the file, and its
               sections edited: the container version, the reserved header
               bytes, the sizes of the model data and the configuration,
               bytes after the configuration, the description text edited
               in place; a file that the compiler library's own reader
               refuses must be refused, and one whose description gives no
               outputs' entries or metadata taken only with a warning;
  inference    ``inference`` of a built model (now and then one built for
               batches of 2) on the quantisation simulator or the compiler's
               host simulation with inputs of wrong shapes, types and
               layouts, and the outputs' shapes;
  devbridge    a damaged frame from an emulated device to a running proxy,
               then a new client that must be served; now and then a proxy
               under an address-space bound and a crowd of clients, of
               which those it cannot serve are refused while it serves the
               others; now and then a socket device path that holds a FIFO,
               a file, a directory, a device node, a link loop or nothing
               (refused by name at once) or the device's socket or a link
               to it (served);
  modelseal    the modelseal program with damaged arguments (levels, paths,
               keys, FIFOs, sockets, devices and link loops in place of
               files; device nodes, FIFOs, sockets and symbolic links into
               the folder, out of it and to nowhere in place of the
               output), and the toolkit's wrapper with a NUL in an
               argument; a case that replaces a special file, writes
               through a link or leaves a file behind counts as
               ``outside``;
  sim_inputs   the simulation runtime's readers (``load_input``, ``npy_load``,
               ``npz_load``) and the host simulator's ``get_input_img`` on
               damaged .npy, .npz, PNG and JPEG files;
  config       ``config`` with NumPy arrays and scalars, ints among floats
               and values of wrong kinds: taken and normalised, or refused
               with a line; the caller's objects never change;
  analysis     ``accuracy_analysis`` of a built int8 model on damaged .npy
               and image inputs: refused with a reason, no traceback at the
               default level;
  hybrid       ``hybrid_quantization_step2`` of a new session on the first
               step's files of the conv net, its configuration file made
               into alias bombs (up to 10 levels of 10), anchors, aliases
               and merge keys, ranges of up to a million numbers, names and
               values up to a million characters, values of other kinds,
               layers of odd dtypes, nests up to 100,000 deep, long comments
               or damaged text: refused in the toolkit's words, or compiled
               with finite ranges and positive scales (the first step's own
               file must compile); the worker's address space may grow by
               ``HYBRID_MEMORY`` at most, so a reader that expands a bomb
               fails there ("internal") instead of taking the machine's
               memory;
  read_models, read_steps
               every door that reads a file by its path (the model loaders
               and their weight files; dataset lists and their lines, the
               hybrid steps' files, load_qelv, modelseal's input, the
               analysis's and the simulator's inputs) given a FIFO, devices,
               a socket, links in a loop or to nowhere, a directory, a path
               through a file, or a regular file directly or through a link:
               what is no regular file is refused with a reason, unopened (a
               FIFO would block: a hang) and unchanged;
  write_analysis, write_export, write_hybrid
               ``accuracy_analysis``, ``export_qelv`` and hybrid step 1 with
               links into another folder, FIFOs, device nodes of the
               harness's own, sockets, directories and link loops standing
               under the names they write: nothing outside the output
               changes (``outside``), no special file is replaced.

Outcomes as for the other doors; load_qelv adds three kinds of accepted file
that are not counted as faults: ``weights`` (only weight bytes changed: the
format has no checksum), ``plausible`` (a value of the model table changed
to another that stays valid: a scale, a register word, a name, a container
version that places the model data as the written one does, a description
that reads whole as another) and ``warned`` (a description that gives no
outputs' entries or metadata, taken with a warning that says so), and
devbridge adds ``unseen`` (a header whose magic, version and length read as
sound, of a known type or not, but that announces more payload than came:
the proxy waits for it; the next case gets a new proxy).
A raw
traceback at the default log level, or a refusal without an error or warning
line, counts as ``internal``; an inference that ran an input whose shape does
not fit the model's declared one (leading axes of size 1 aside, and one
sample for a batch of 2), or gave outputs of other shapes than the model's,
as ``invalid``.
"""

import json
import logging
import os
import random
import re
import socket
import struct
import subprocess
import sys
import textwrap
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOORS = ("tflite", "torchscript", "caffe", "darknet", "load_qelv", "inference", "devbridge", "modelseal",
         "sim_inputs", "config", "analysis", "hybrid", "read_models", "read_steps", "write_analysis", "write_export",
         "write_hybrid")
_ANSI = re.compile(r"\x1b\[[0-9;]*m")
# How far the hybrid door's worker may grow beyond its set-up.
HYBRID_MEMORY = 1 << 30


# ---------------------------------------------------------------- seeds

class _Seeds:
    """The valid files of each door, made on first use in this process."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.cache = {}

    def get(self, door):
        if door not in self.cache:
            self.cache[door] = getattr(self, "_" + door)()
        return self.cache[door]

    def _tflite(self):
        os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
        import tensorflow as tf

        tf.keras.utils.set_random_seed(0)
        x = tf.keras.Input((8, 8, 3), batch_size=1, name="x")
        y = tf.keras.layers.Conv2D(4, 3, padding="same", activation="relu")(x)
        y = tf.keras.layers.MaxPool2D()(y)
        y = tf.keras.layers.Flatten()(y)
        y = tf.keras.layers.Dense(5)(y)
        return tf.lite.TFLiteConverter.from_keras_model(tf.keras.Model(x, y)).convert()

    def _torchscript(self):
        import torch

        class Net(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.conv = torch.nn.Conv2d(3, 4, 3, padding=1)
                self.fc = torch.nn.Linear(64, 5)

            def forward(self, x):
                y = torch.nn.functional.max_pool2d(torch.relu(self.conv(x)), 2)
                return self.fc(torch.flatten(y, 1))

        torch.manual_seed(0)
        path = os.path.join(self.workdir, "seed.pt")
        torch.jit.script(Net().eval()).save(path)
        with open(path, "rb") as f:
            return f.read()

    def _caffe(self):
        return textwrap.dedent("""\
            name: "net"
            layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 3 dim: 8 dim: 8 } } }
            layer { name: "conv" type: "Convolution" bottom: "data" top: "conv"
                    convolution_param { num_output: 4 kernel_size: 3 pad: 1 stride: 1 } }
            layer { name: "relu" type: "ReLU" bottom: "conv" top: "conv" }
            layer { name: "pool" type: "Pooling" bottom: "conv" top: "pool"
                    pooling_param { pool: MAX kernel_size: 2 stride: 2 } }
            layer { name: "fc" type: "InnerProduct" bottom: "pool" top: "fc" inner_product_param { num_output: 5 } }
            layer { name: "prob" type: "Softmax" bottom: "fc" top: "prob" }
            """).encode()

    def _darknet(self):
        import numpy as np

        cfg = textwrap.dedent("""\
            [net]
            batch=1
            width=16
            height=16
            channels=3

            [convolutional]
            batch_normalize=1
            filters=4
            size=3
            stride=1
            pad=1
            activation=leaky

            [maxpool]
            size=2
            stride=2

            [convolutional]
            filters=6
            size=1
            stride=1
            pad=1
            activation=linear
            """).encode()
        rng = np.random.default_rng(0)
        values = [rng.uniform(-0.5, 0.5, 4), rng.uniform(0.5, 1.5, 4), rng.uniform(-0.2, 0.2, 4),
                  rng.uniform(0.5, 1.5, 4), rng.uniform(-0.5, 0.5, 4 * 3 * 9), rng.uniform(-0.5, 0.5, 6),
                  rng.uniform(-0.5, 0.5, 6 * 4)]
        weights = (np.array([0, 2, 0], np.int32).tobytes() + np.array([0], np.int64).tobytes()
                   + np.concatenate(values).astype(np.float32).tobytes())
        return cfg, weights

    def _built(self, expand=-1):
        """A conv net built float for zq1530 (for batches of ``expand`` when
        above 1): (session, compiled bytes)."""
        import numpy as np
        import onnx
        from onnx import TensorProto as T
        from onnx import helper as h
        from onnx import numpy_helper

        from qelv.api.frontend import QELV

        rng = np.random.default_rng(0)
        w = numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), "w")
        g = h.make_graph([h.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
                          h.make_node("Relu", ["c"], ["y"])], "g",
                         [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 8, 8])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 4, 8, 8])], [w])
        m = h.make_model(g, opset_imports=[h.make_opsetid("", 12)])
        m.ir_version = 7
        path = os.path.join(self.workdir, "seed.onnx")
        onnx.save(m, path)
        q = QELV()
        assert q.config(target_platform="zq1530") == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=False, expand_batch_size=expand) == 0
        out = os.path.join(self.workdir, "seed{}.qelv".format(expand if expand > 1 else ""))
        assert q.export_qelv(out) == 0
        with open(out, "rb") as f:
            data = f.read()
        assert q.init_runtime() == 0
        return q, data

    def _load_qelv(self):
        from qelv.api.model_verifier import verify_model_table
        from qelv.api.qelv_base import _container_model_data

        data = self.get("built")[1]
        mini, view, config_at = _container_model_data(data)
        base = config_at - len(view)
        tree = verify_model_table(bytearray(view), base)
        weights = [b["Data"] for b in tree.get("Buffers") or [] if isinstance(b.get("Data"), tuple)]
        return data, base, config_at, _plain(tree), weights

    def _description(self):
        """(byte where the description text of the door's compiled model
        begins, that text)."""
        from qelv.base.from_compiler.Model import Model

        data, base = self.get("load_qelv")[:2]
        text = bytes(Model.GetRootAsModel(bytearray(data[base:]), 0).Description())
        at = data.index(text, base)
        return at, text

    def _hybrid(self):
        """The three files of the first hybrid-quantisation step of the door's
        conv net, calibrated on two samples: (model, data file, the
        configuration's text)."""
        import numpy as np

        from qelv.api.frontend import QELV

        self.get("built")
        files = os.path.join(self.workdir, "hybrid")
        os.makedirs(files, exist_ok=True)
        rng = np.random.default_rng(2)
        listing = os.path.join(files, "dataset.txt")
        with open(listing, "w") as f:
            for k in range(2):
                sample = os.path.join(files, "s{}.npy".format(k))
                np.save(sample, rng.standard_normal((1, 8, 8, 3)).astype(np.float32))
                f.write(sample + "\n")
        q = QELV()
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx(os.path.join(self.workdir, "seed.onnx")) == 0
        assert q.hybrid_quantization_step1(listing, output_path=files) == 0
        q.release()
        with open(os.path.join(files, "seed.quantization.cfg"), encoding="utf8") as f:
            return os.path.join(files, "seed.model"), os.path.join(files, "seed.data"), f.read()

    def _inference(self):
        return self.get("built")[0]

    def _analysis(self):
        """An int8 build of the door's conv net (NHWC image inputs)."""
        import cv2
        import numpy as np

        from qelv.api.frontend import QELV

        self.get("built")
        rng = np.random.default_rng(1)
        listing = os.path.join(self.workdir, "analysis_dataset.txt")
        with open(listing, "w") as f:
            for k in range(2):
                image = os.path.join(self.workdir, "analysis_{}.png".format(k))
                cv2.imwrite(image, rng.integers(0, 255, (8, 8, 3)).astype(np.uint8))
                f.write(image + "\n")
        q = QELV()
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]]) == 0
        assert q.load_onnx(os.path.join(self.workdir, "seed.onnx")) == 0
        assert q.build(do_quantization=True, dataset=listing) == 0
        return q

    def _inference_expanded(self):
        return self._built(2)[0]

    def _sim_inputs(self):
        import cv2
        import numpy as np

        rng = np.random.default_rng(0)
        out = {}
        for name in ("a.npy", "b.npz", "c.png", "d.jpg"):
            path = os.path.join(self.workdir, "seed_" + name)
            if name.endswith(".npy"):
                np.save(path, rng.standard_normal((1, 8, 8, 3)).astype(np.float32))
            elif name.endswith(".npz"):
                np.savez(path, x=np.ones((1, 8, 8, 3), np.float32), y=np.zeros(4, np.int8))
            else:
                cv2.imwrite(path, rng.integers(0, 255, (8, 8, 3)).astype(np.uint8))
            with open(path, "rb") as f:
                out[name] = f.read()
        return out


def _plain(tree):
    """A decoded model table without the byte positions of its records."""
    if isinstance(tree, dict):
        return {k: _plain(v) for k, v in tree.items() if not k.startswith("@")}
    if isinstance(tree, list):
        return [_plain(v) for v in tree]
    if isinstance(tree, tuple) and len(tree) == 2 and isinstance(tree[1], dict):
        return tree[0], _plain(tree[1])
    return tree


# ---------------------------------------------------------------- mutations

def _bytes_mutation(rng, data, words=True):
    data = bytearray(data)
    kind = rng.choice(["word", "flip", "cut", "insert", "bytes"] if words else ["flip", "cut", "insert", "bytes"])
    if kind == "word":
        at = rng.randrange(max(1, len(data) // 4)) * 4
        data[at:at + 4] = rng.choice([0, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, rng.getrandbits(32),
                                      rng.randrange(256)]).to_bytes(4, "little")
    elif kind == "flip":
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(data))
            data[at] ^= 1 << rng.randrange(8)
    elif kind == "cut":
        del data[rng.randrange(len(data)):]
    elif kind == "insert":
        at = rng.randrange(len(data))
        data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
    else:
        for _ in range(rng.randint(1, 8)):
            data[rng.randrange(len(data))] = rng.randrange(256)
    return kind, bytes(data)


def _huge_word(rng, data):
    """A small 4-byte word (a FlatBuffers length, tensor extent or offset)
    made huge, as one damaged field of a TFLite file: what has a reader
    allocate gigabytes."""
    data = bytearray(data)
    small = [at for at in range(0, len(data) - 3, 4) if 0 < int.from_bytes(data[at:at + 4], "little") < 1 << 16]
    at = rng.choice(small) if small else rng.randrange(max(1, len(data) // 4)) * 4
    value = rng.choice([0x7FFFFFFF, 0x3FFFFFFF, 0x10000000, 0x01000000, 0x00FFFFFF, 0xFFFFFFF0])
    data[at:at + 4] = value.to_bytes(4, "little")
    return "huge_word", bytes(data)


def _text_mutation(rng, text):
    lines = text.split(b"\n")
    kind = rng.choice(["drop_line", "double_line", "number", "brace", "bytes", "swap"])
    i = rng.randrange(len(lines))
    if kind == "drop_line":
        del lines[i]
    elif kind == "double_line":
        lines.insert(i, lines[i])
    elif kind == "number":
        numbers = [(k, m) for k, l in enumerate(lines) for m in re.finditer(rb"\d+", l)]
        if numbers:
            k, m = rng.choice(numbers)
            new = rng.choice([b"-1", b"0", b"99999999999", b"1e9", b"x", b"", b"65536", b"3.5"])
            lines[k] = lines[k][:m.start()] + new + lines[k][m.end():]
    elif kind == "brace":
        braces = [(k, m.start()) for k, l in enumerate(lines) for m in re.finditer(rb"[{}\[\]=]", l)]
        if braces:
            k, at = rng.choice(braces)
            lines[k] = lines[k][:at] + lines[k][at + 1:]
    elif kind == "swap":
        j = rng.randrange(len(lines))
        lines[i], lines[j] = lines[j], lines[i]
    else:
        return _bytes_mutation(rng, b"\n".join(lines), words=False)
    return kind, b"\n".join(lines)


# Deep nests of a pickle's containers, each built by other opcodes: tuples
# between marks, one-element tuples, lists appended to lists, dictionaries
# set into dictionaries, and items fetched again from the memo.
def _pickle_nest(kind, depth):
    if kind == "tuple_mark":
        return b"\x80\x02" + b"(" * depth + b"t" * depth + b"."
    if kind == "tuple1":
        return b"\x80\x02K\x01" + b"\x85" * depth + b"."
    if kind == "list_append":
        return b"\x80\x02" + b"]" * (depth + 1) + b"a" * depth + b"."
    if kind == "dict_setitem":
        return b"\x80\x02" + b"}K\x01" * depth + b"}" + b"s" * depth + b"."
    if kind == "memo":
        return b"\x80\x02]q\x00" + b"h\x00]q\x00a" * depth + b"."
    return b"\x80\x02" + b"(" * depth + b"."  # marks left open


_PICKLE_NESTS = ("tuple_mark", "tuple1", "list_append", "dict_setitem", "memo", "open_marks")


def _torchscript_sizes(rng):
    """input_size_list of the door's CNN: mostly the right one, else one
    extent that is no positive integer, a NumPy value, or an input too big."""
    import numpy as np

    if rng.random() < 0.8:
        return "", [[1, 3, 8, 8]]
    bad = rng.choice([True, False, 3.0, "3", -3, 0, None, np.float32(3), np.int64(3), np.int32(8), 1 << 40,
                      [3], np.array(3)])
    sizes = [[1, 3, 8, 8]]
    sizes[0][rng.randrange(4)] = bad
    return "_sizes", sizes


def _torchscript_mutation(rng, data):
    suffix, sizes = _torchscript_sizes(rng)
    kind, archive = _torchscript_archive(rng, data)
    refuse = kind in _ZIP_DAMAGE or kind.startswith(("short_record", "refused_"))
    return kind + suffix, {"archive": archive, "sizes": sizes, "sound": kind.startswith("sound_"), "refuse": refuse}


# Damage of the archive's ZIP structure on which two readers can disagree
# (Python's zipfile, which the guards read with, and PyTorch's own, which
# is more lenient, takes the directory by its stated count and looks names
# up without regard to case), each carrying a payload that ends PyTorch's
# process when it reads it (or none).
_ZIP_DAMAGE = ("short_extra", "zip64_disk1", "end_tag_behind", "upper_case", "twice_named", "count_short",
               "count_long", "prefixed", "local_name", "stored_short", "flatbuffer", "comment_cut")
_DEADLY = {"constants": b"\x80\x02" + b"(" * 1000000 + b"t" * 1000000 + b".",
           "code": b"\ndef f(x):\n    return " + b"[" * 20000 + b"1" + b"]" * 20000 + b"\n"}


def _zip_rewrite(data, payload=None, rename=None, extra=None, twice=None):
    """The archive ``data`` written again by zipfile: the payload of
    ``_DEADLY`` put in (constants replaced or code appended), the member
    ending in ``rename[0]`` renamed to end in ``rename[1]``, ``extra`` as
    the extra field of the member ending in "version", and the member
    ending in ``twice`` written first with the deadly constants."""
    import io
    import warnings
    import zipfile

    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w") as dst, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        code_done = False
        for info in src.infolist():
            content = src.read(info)
            name = info.filename
            if payload == "constants" and name.endswith("/constants.pkl"):
                content = _DEADLY["constants"]
            if payload == "code" and name.endswith(".py") and "/code/" in name and not code_done:
                content, code_done = content + _DEADLY["code"], True
            if rename and name.endswith(rename[0]):
                name = name[:-len(rename[0])] + rename[1]
            new = zipfile.ZipInfo(name, info.date_time)
            new.compress_type = info.compress_type
            if extra is not None and name.endswith("/version"):
                new.extra = extra
            if twice and name.endswith(twice):
                dst.writestr(name, _DEADLY["constants"])
            dst.writestr(new, content)
    return out.getvalue()


def _zip_end_at(data):
    end = data.rindex(b"PK\x05\x06")
    return end, struct.unpack_from("<HLL", data, end + 10)


def _zip_records(data):
    """(offset, name) of each central directory record."""
    end, (count, _, offset) = _zip_end_at(data)
    out = []
    for _ in range(count):
        name_len, extra_len, comment_len = struct.unpack_from("<3H", data, offset + 28)
        out.append((offset, data[offset + 46:offset + 46 + name_len]))
        offset += 46 + name_len + extra_len + comment_len
    return out


def _zip_disagreement(rng, data):
    kind = rng.choice(_ZIP_DAMAGE)
    payload = rng.choice(["constants", "code", None])
    if kind == "short_extra":
        held = rng.randrange(4)
        return kind, _zip_rewrite(data, payload, extra=b"\xfe\xca" + struct.pack("<H", held + rng.randint(1, 8))
                                  + b"x" * held)
    if kind == "upper_case":
        # PyTorch finds the members under any case: without a payload the
        # archive is sound (and must load).
        target = rng.choice([("constants.pkl", "CONSTANTS.PKL"), ("data.pkl", "Data.Pkl"), (".py", ".PY")])
        return kind if payload else "sound_" + kind, _zip_rewrite(data, payload, rename=target)
    if kind == "twice_named":
        return kind, _zip_rewrite(data, payload, twice="/constants.pkl")
    if kind == "flatbuffer":
        return kind, b"\0\0\0\0PTMF" + data[8:]
    out = bytearray(_zip_rewrite(data, payload))
    end, (count, size, offset) = _zip_end_at(bytes(out))
    if kind == "zip64_disk1":
        disk, disks = rng.choice([(1, 1), (0, 2), (1, 2), (0xFFFFFFFF, 0)])
        record = struct.pack("<4sQ2H2L4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, count, count, size, offset)
        return kind, bytes(out[:end]) + record + struct.pack("<4sLQL", b"PK\x06\x07", disk, end, disks) + \
            bytes(out[end:])
    if kind == "end_tag_behind":
        return kind, bytes(out) + b"PK\x05\x06" + bytes(rng.randrange(18))
    if kind in ("count_short", "count_long"):
        n = count - rng.randint(1, 3) if kind == "count_short" else count + rng.randint(1, 3)
        struct.pack_into("<HH", out, end + 8, max(0, n), max(0, n))
        return kind, bytes(out)
    if kind == "prefixed":
        return kind, bytes(rng.randint(1, 300)) + bytes(out)
    if kind == "comment_cut":
        struct.pack_into("<H", out, end + 20, rng.randint(1, 40))
        return kind, bytes(out)
    at, name = rng.choice(_zip_records(bytes(out)))
    if kind == "local_name":
        local = struct.unpack_from("<L", out, at + 42)[0]
        k = local + 30 + rng.randrange(len(name))
        out[k] = (out[k] + 1) % 256 or 1
        return kind, bytes(out)
    # A size of a stored entry, or the size of a deflated one (more
    # compressed bytes than its stream holds are read alike by both).
    deflated = struct.unpack_from("<H", out, at + 10)[0] == 8
    size_at = at + 24 if deflated or rng.random() < 0.5 else at + 20
    struct.pack_into("<L", out, size_at, struct.unpack_from("<L", out, size_at)[0] + rng.randint(1, 64))
    return kind, bytes(out)


def _short_storage(rng, data):
    """A storage record whose zip directory declares fewer bytes than its
    storage (its CRC that of as many, so that Python's reader takes it), or
    a data.pkl whose storage or tensor reaches beyond its record."""
    import zlib

    out = bytearray(_zip_rewrite(data))
    records = [(at, name) for at, name in _zip_records(bytes(out)) if b"/data/" in name]
    at, name = rng.choice(records)
    size = struct.unpack_from("<L", out, at + 24)[0]
    declared = rng.choice([0, 1, 4, size // 2, size - 1]) if size else 0
    local = struct.unpack_from("<L", out, at + 42)[0]
    name_len, extra_len = struct.unpack_from("<HH", out, local + 26)
    start = local + 30 + name_len + extra_len
    struct.pack_into("<3L", out, at + 16, zlib.crc32(out[start:start + declared]), declared, declared)
    return "short_record{}of{}".format(declared, size), bytes(out)


def _memo_pickle(rng):
    """A pickle of many lists holding one memoised list that is deepened
    after them, or of a list held by containers one inside the next that is
    deepened after they were made."""
    def put(k):
        return b"q" + bytes([k]) if k < 256 else b"r" + struct.pack("<I", k)

    def get(k):
        return b"h" + bytes([k]) if k < 256 else b"j" + struct.pack("<I", k)

    if rng.random() < 0.6:
        holders = rng.choice([10, 1000, 100000, 200000])
        steps = rng.choice([10, 500, 900, 998, 999, 1000, 1100])
        p = [b"\x80\x02(]" + put(0) + b"0", (b"]" + get(0) + b"a") * holders]
        p += [get(k) + b"]" + put(k + 1) + b"a0" for k in range(steps)]
        return "memo_shared{}x{}".format(holders, steps), b"".join(p) + b"t."
    levels = rng.choice([1, 2, 10, 100])
    depth = rng.choice([10, 997, 998, 999, 1000]) - levels
    p = [b"\x80\x02]" + put(0)]
    for k in range(1, levels + 1):
        p.append(b"0]" + put(k) + get(k - 1) + b"a")
    p.append(get(0) + b"K\x01" + b"\x85" * max(0, depth) + b"a0.")
    return "memo_held{}x{}".format(levels, depth), b"".join(p)


def _with_pickle(data, name, content):
    import io
    import zipfile

    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w") as dst:
        for info in src.infolist():
            dst.writestr(info, content if info.filename.endswith(name) else src.read(info))
    return out.getvalue()


def _aliased_list(levels, fan):
    """A list whose ``levels`` levels each hold ``fan`` times one list: a
    pickle of some hundred bytes, ``fan ** levels`` leaves."""
    value = [1]
    for _ in range(levels):
        value = [value] * fan
    return value


def _measure_damage(rng, data):
    """The tensor measure's own inputs: a data pickle whose storage
    reference or tensor shape shares lists that hold 10^8 to 10^9 leaves
    (formatted whole in a message it never ends), pickles of more than the
    guard's bound in all, or files saved beside the module named as its
    pickles and code are (a sound archive: torch.jit.load reads nothing of
    them)."""
    import io
    import pickle
    import zipfile

    import torch

    kind = rng.choice(["refused_alias_reference", "refused_alias_shape", "refused_pickles_in_all",
                       "sound_extra_files"])
    with zipfile.ZipFile(io.BytesIO(data)) as src:
        root = src.infolist()[0].filename.split("/", 1)[0]
    if kind == "sound_extra_files":
        added = {"extra/notes.pkl": bytes(rng.randrange(256) for _ in range(64)),
                 "extra/a.debug_pkl": b"(" * rng.choice([10, 2000]),
                 "extra/code/x.py": b"[" * rng.choice([201, 20000])}
    elif kind == "refused_pickles_in_all":
        half = b"\x80\x02]" + b"Na" * (rng.choice([5, 6]) << 19) + b"."
        added = {"code/__torch__/a.py.debug_pkl": half, "code/__torch__/b.py.debug_pkl": half}
    else:
        stand_in = object()
        alias = _aliased_list(rng.choice([8, 9]), 10)
        if kind == "refused_alias_reference":
            pid, value = ("storage", alias, "0", "cpu", 1), stand_in
        else:
            class Tensor:
                def __reduce__(self):
                    return torch._utils._rebuild_tensor_v2, (stand_in, 0, tuple(alias), (1,), False, {})

            pid, value = ("storage", torch.FloatStorage, "0", "cpu", 1), Tensor()

        class Pickler(pickle.Pickler):
            def persistent_id(self, obj):
                return pid if obj is stand_in else None

        out = io.BytesIO()
        Pickler(out, protocol=2).dump(value)
        return kind, _with_pickle(data, "/data.pkl", out.getvalue())
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w") as dst:
        for info in src.infolist():
            dst.writestr(info, src.read(info))
        for name, content in added.items():
            dst.writestr(root + "/" + name, content)
    return kind, out.getvalue()


def _torchscript_archive(rng, data):
    import io
    import zipfile

    draw = rng.random()
    if draw < 0.04:
        return _measure_damage(rng, data)
    if draw < 0.15:
        return _zip_disagreement(rng, data)
    if draw < 0.25:
        return _short_storage(rng, data)
    if draw < 0.35:
        kind, content = _memo_pickle(rng)
        return kind, _with_pickle(data, rng.choice(["/constants.pkl", "/data.pkl"]), content)
    if draw < 0.45:
        return _bytes_mutation(rng, data)
    src = zipfile.ZipFile(io.BytesIO(data))
    if rng.random() < 0.4:
        pickles = [i.filename for i in src.infolist() if i.filename.endswith((".pkl", ".debug_pkl"))]
        victim = rng.choice(pickles)
        if rng.random() < 0.6:
            nest = rng.choice(_PICKLE_NESTS)
            depth = rng.choice([50, 999, 1000, 1001, 5000, 50000])
            content, kind = _pickle_nest(nest, depth), "pickle_{}{}".format(nest, depth)
        else:
            content = bytearray(src.read(victim))
            for _ in range(rng.randint(1, 4)):
                content[rng.randrange(len(content))] = rng.randrange(256)
            content, kind = bytes(content), "pickle_bytes"
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as dst:
            for info in src.infolist():
                dst.writestr(info.filename, content if info.filename == victim else src.read(info.filename))
        return kind, out.getvalue()
    codes = [i.filename for i in src.infolist() if i.filename.endswith(".py") and "/code/" in i.filename]
    victim = rng.choice(codes)
    out = io.BytesIO()
    kind = rng.choice(["nested", "nested", "chars", "truncate_code", "sound_comment", "sound_string"])
    with zipfile.ZipFile(out, "w") as dst:
        for info in src.infolist():
            content = src.read(info)
            if info.filename == victim:
                if kind == "sound_comment":
                    # Brackets that are text: PyTorch loads the archive.
                    content = b"# " + b"(" * rng.choice([201, 300, 5000]) + b"\n" + content
                elif kind == "sound_string":
                    # A string of brackets as the first statement of a method.
                    m = re.search(rb"\n *def .*?\) -> [^\n]*:\n( +)", content, re.S)
                    if m is not None:
                        quote = rng.choice([b'"', b"'"])
                        content = (content[:m.end()] + b"_text = " + quote + b"[" * rng.choice([201, 300]) + quote
                                   + b"\n" + m.group(1) + content[m.end():])
                    else:
                        kind = "chars_none"
                elif kind == "nested":
                    depth = rng.choice([150, 199, 200, 201, 1000, 5000, 20000])
                    opener = rng.choice([b"[", b"(", b"{"])
                    closer = {b"[": b"]", b"(": b")", b"{": b"}"}[opener]
                    at = content.rfind(b"return ")
                    at = at + 7 if at >= 0 else len(content)
                    content = content[:at] + opener * depth + b"1" + closer * depth + b" + " + content[at:]
                    kind = "nested{}".format(depth)
                elif kind == "chars":
                    content = bytearray(content)
                    for _ in range(rng.randint(1, 4)):
                        content[rng.randrange(len(content))] = rng.choice(b"()[]{}:,.=+ \n\x00\xff")
                    content = bytes(content)
                else:
                    content = content[:rng.randrange(len(content))]
            dst.writestr(info, content)
    return kind, out.getvalue()


def door_case(door, seed, index, seeds):
    """(kinds, case data) of one case of ``door``."""
    rng = random.Random("{}:{}:{}".format(door, seed, index))
    if door == "tflite":
        if rng.random() < 0.25:
            return _huge_word(rng, seeds.get("tflite"))
        return _bytes_mutation(rng, seeds.get("tflite"))
    if door == "torchscript":
        return _torchscript_mutation(rng, seeds.get("torchscript"))
    if door == "caffe":
        return _text_mutation(rng, seeds.get("caffe"))
    if door == "darknet":
        cfg, weights = seeds.get("darknet")
        if rng.random() < 0.7:
            kind, cfg = _text_mutation(rng, cfg)
        else:
            kind, weights = _bytes_mutation(rng, weights)
            kind = "weights_" + kind
        return kind, (cfg, weights)
    if door == "load_qelv":
        data = seeds.get("load_qelv")[0]
        if rng.random() < 0.25:
            return _description_mutation(rng, data, *seeds.get("description"))
        if rng.random() < 0.3:
            return _section_mutation(rng, data)
        return _bytes_mutation(rng, data)
    if door == "hybrid":
        return _hybrid_mutation(rng, seeds.get("hybrid")[2])
    if door == "inference":
        return _inference_case(rng)
    if door == "devbridge":
        return _frame_case(rng)
    if door == "modelseal":
        return _seal_case(rng)
    if door == "sim_inputs":
        name = rng.choice(sorted(seeds.get("sim_inputs")))
        kind, data = _bytes_mutation(rng, seeds.get("sim_inputs")[name])
        return "{}_{}".format(name[-3:], kind), (name, data)
    if door == "config":
        return _config_case(rng)
    if door == "analysis":
        name = rng.choice(["a.npy", "c.png"])
        kind, data = _bytes_mutation(rng, seeds.get("sim_inputs")[name])
        return "{}_{}".format(name[-3:], kind), (name, data)
    if door in _READ_GROUPS:
        return _read_case(door, rng, index)
    if door in _WRITE_NAMES:
        return _write_case(door, rng)
    raise ValueError(door)


def _description_mutation(rng, data, at, text):
    """The compiled model file ``data`` with its description text (``text``
    at byte ``at``) edited in place, its length kept: characters changed,
    a key renamed, a number or word changed, or the whole text blanked."""
    kind = rng.choice(["char", "char", "key", "number", "word", "blank"])
    new = bytearray(text)
    if kind == "char":
        for _ in range(rng.randint(1, 3)):
            new[rng.randrange(len(new))] = rng.choice(b"{}[]()'\":, 0.-xe")
    elif kind == "key":
        keys = [m for m in re.finditer(rb"'(attrs|quant_tab|scale|zero_point|min|max|shape|idx|is_output|dtype)'",
                                       text)]
        m = rng.choice(keys)
        new[m.end() - 2] = ord(rng.choice("zqX_"))
    elif kind == "number":
        numbers = list(re.finditer(rb"-?\d+(\.\d+)?(e[-+]?\d+)?", text))
        m = rng.choice(numbers)
        n = m.end() - m.start()
        choices = [b"9" * n, b"-" + b"1" * (n - 1), (b"1e" + b"9" * n)[:n], b" " * n, b"x" * n]
        new[m.start():m.end()] = rng.choice([c for c in choices if len(c) == n] or [b"9" * n])
    elif kind == "word":
        words = list(re.finditer(rb"True|False|None|'[a-z0-9_]+'", text))
        m = rng.choice(words)
        n = m.end() - m.start()
        new[m.start():m.end()] = rng.choice([b"None", b"True", b"[]  ", b"{}  ", b"1e99"]).ljust(n)[:n]
    else:
        new[:] = b" " * len(new)
    return "description_" + kind, data[:at] + bytes(new) + data[at + len(text):]


# Texts of YAML values of other kinds than a range's number.
_ODD_YAML = ["null", "''", "abc", "true", "1e999", "-1e999", ".nan", ".inf", "-.inf", "1" * 400, "[]", "{}",
             "[[1.0]]", "!!binary AAAA", "0x10", "1_000", "~", "!!python/object/apply:os.system ['true']",
             "2.5e-320", "-0.0", "{a: 1}", "'1.0'", "[1.0, abc]", "!!float 3", "!!set {a, b}"]


def _hybrid_mutation(rng, text):
    """A hybrid-quantisation file made from the first step's ``text``:
    aliases nested into a bomb, anchors, aliases and merge keys, ranges of
    up to a million numbers, long names and values, values of other kinds,
    layers of odd dtypes, deep nests, long comments, or damaged text."""
    kind = rng.choice(["alias_bomb", "aliases", "huge_list", "long_text", "odd_value", "odd_value", "layers",
                       "deep", "padding", "text", "sound"])
    lines = text.split("\n")
    ranges = [i for i, line in enumerate(lines) if line.strip() in ("min:", "max:", "scale:", "ori_min:")]
    names = [line.strip()[:-1] for line in lines if line.startswith("    ") and not line.startswith("     ")
             and line.strip().endswith(":")]
    if kind == "alias_bomb":
        levels, width = rng.randint(2, 10), rng.randint(2, 10)
        items = ["&a0 [{}]".format(", ".join(["-1.0"] * width))]
        items += ["&a{} [{}]".format(k, ", ".join(["*a{}".format(k - 1)] * width)) for k in range(1, levels + 1)]
        i = rng.choice(ranges)
        lines[i] = lines[i] + " [{}]".format(", ".join(items))
        del lines[i + 1]
    elif kind == "aliases":
        i = rng.choice(ranges)
        form = rng.choice(["pair", "alias", "merge", "section"])
        if form == "pair":
            lines[i] += " &x"
            j = rng.choice([r for r in ranges if r != i] or [i])
            if j != i:
                lines[j] += " *x"
                del lines[j + 1]
        elif form == "alias":
            lines[i] += " *nothing"
            del lines[i + 1]
        elif form == "merge":
            at = next(k for k, line in enumerate(lines) if line.startswith("    ") and line.strip().endswith(":"))
            lines[at:at] = ["    base: &b {qtype: asymmetric_quantized, qmethod: layer}"]
            lines.insert(at + 2, "        <<: *b")
        else:
            lines[1] += " &all"
    elif kind == "huge_list":
        i = rng.choice(ranges)
        n = rng.choice([100, 10 ** 4, 10 ** 5, 10 ** 6])
        lines[i] += " [{}]".format(", ".join(["-1.5"] * n))
        del lines[i + 1]
    elif kind == "long_text":
        n = rng.choice([300, 5000, 10 ** 5, 10 ** 6])
        where = rng.choice(["name", "dtype", "layer", "comment"])
        if where == "name":
            at = next(k for k, line in enumerate(lines) if line.startswith("    ") and line.strip().endswith(":"))
            lines[at:at] = ["    ? {}".format("n" * n), "    : {min: [1.0], max: [2.0]}"]
        elif where == "dtype":
            at = next(k for k, line in enumerate(lines) if line.strip().startswith("dtype:"))
            lines[at] = "        dtype: " + "d" * n
        elif where == "layer":
            lines[0] = "custom_quantize_layers: {{{}: {}}}".format(rng.choice(names), "f" * n)
        else:
            lines.insert(rng.randrange(len(lines)), "# " + "c" * n)
    elif kind == "odd_value":
        i = rng.choice(ranges)
        odd = rng.choice(_ODD_YAML)
        if rng.random() < 0.5:
            lines[i + 1] = lines[i + 1].split("-")[0] + "-   " + odd
        else:
            lines[i] += " " + odd
            del lines[i + 1]
    elif kind == "layers":
        name = rng.choice(names + ["nothing", "x", "", "123"])
        dtype = rng.choice(["int8", "int16", "float16", "bfloat16", "tfloat32", "float32", "''", "5", "null", "[]"])
        lines[0] = "custom_quantize_layers: {{'{}': {}}}".format(name, dtype)
    elif kind == "deep":
        depth = rng.choice([100, 1000, 10 ** 4, 10 ** 5])
        i = rng.choice(ranges)
        lines[i] += " " + "[" * depth + "1.0" + "]" * depth
        del lines[i + 1]
    elif kind == "padding":
        lines.append("# " + " " * rng.choice([10, 10 ** 5, 10 ** 6, 8 * 10 ** 6]))
    elif kind == "text":
        return _text_mutation(rng, text.encode("utf8"))
    return kind, "\n".join(lines).encode("utf8")


def _section_mutation(rng, data):
    """An edit of one section of a compiled model file: its container
    version, reserved header bytes, the sizes of its model data and of its
    configuration, or bytes after the configuration."""
    data = bytearray(data)
    size = int.from_bytes(data[16:24], "little")
    config_at = 64 + size
    kind = rng.choice(["version", "reserved", "data_size", "config_size", "trailing", "config_text"])
    if kind == "version":
        value = rng.choice([0, 1, 3, 4, 70, 4096, 4097, 4098, 4099, 4100, 1 << 32, (1 << 64) - 1])
        data[8:16] = value.to_bytes(8, "little")
    elif kind == "reserved":
        data[rng.randrange(24, 64)] = rng.randrange(1, 256)
    elif kind == "data_size":
        value = max(0, size + rng.choice([-64, -4, -1, 1, 4, 64, 1 << 20, 1 << 40]))
        data[16:24] = value.to_bytes(8, "little")
    elif kind == "config_size":
        held = int.from_bytes(data[config_at:config_at + 8], "little")
        value = max(0, held + rng.choice([-held, -1, 1, 8, 1 << 30]))
        data[config_at:config_at + 8] = value.to_bytes(8, "little")
    elif kind == "trailing":
        data += bytes(rng.randrange(256) for _ in range(rng.choice([1, 2, 8, 64])))
    else:
        at = config_at + 8 + rng.randrange(max(1, len(data) - config_at - 8))
        data[at] = rng.choice(b"{}[]\",:0\x00\xff ")
    return "section_" + kind, bytes(data)


def _config_case(rng):
    """Keyword arguments of ``config`` in NumPy forms, with ints among floats
    and values of wrong kinds."""
    import numpy as np

    means = [np.array([[123.68, 116.78, 103.94]]), np.array([123.68, 116.78, 103.94], np.float32),
             np.array([[0, 0, 0]], np.int64), [[123.68, 116, 103.94]], [np.float32(0.5), 0, 0],
             [[np.int64(0), np.int64(0), np.int64(0)]], np.array([]), np.array([[True, False, True]]),
             [[0, 0, 0], None], [["a", 0, 0]], np.array(3.0), np.float64(127.5), [[0, 0, 0]], None]
    stds = [np.array([[58.4, 57.1, 57.4]]), [[255, 255, 255]], [[58, 57.12, 57]], [np.int32(255)] * 3,
            np.array([[1, 0, 1]]), [[255.0]], None, np.array([[255, 255]]), [[1, 1, 1], [2, 2, 2]]]
    case = {"mean_values": rng.choice(means), "std_values": rng.choice(stds)}
    extra = rng.choice(["optimization_level", "quant_img_RGB2BGR", "target_platform", "custom_string", None])
    if extra == "optimization_level":
        case[extra] = rng.choice([np.int64(2), np.float32(1.0), np.bool_(True), np.array(3), "3", 5, -1])
    elif extra == "quant_img_RGB2BGR":
        case[extra] = rng.choice([np.array([True]), np.array([False, True]), np.bool_(True), [np.bool_(False)]])
    elif extra == "target_platform":
        case[extra] = rng.choice([np.str_("zq1530"), b"zq1530", np.array(["zq1530"]), "ZQ1530S"])
    elif extra == "custom_string":
        case[extra] = rng.choice([np.str_("abc"), np.array(["abc"]), "x" * 1024])
    return "config_" + (extra or "values"), case


def _inference_case(rng):
    shapes = [(1, 3, 8, 8), (3, 8, 8), (8, 8, 3), (1, 8, 8, 3), (2, 3, 8, 8), (1, 1, 3, 8, 8), (3, 8), (1, 3, 8),
              (1, 3, 8, 9), (4, 3, 8, 8), (192,), (1, 192), (), (0, 3, 8, 8), (1, 3, 8, 8, 1), (8, 3, 8, 1)]
    dtypes = ["float32"] * 6 + ["uint8", "int8", "float64", "float16", "int64", "bool", "object"]
    formats = [None, "nchw", "nhwc", "NCHW", 3, 3.0, ["nchw"], ["nhwc"], ["x"], [3], [None], ("nchw",), b"nchw",
               ["nchw", "nchw"], [], {"x": "nchw"}, [["nchw"]]]
    kinds = rng.choice(["array"] * 6 + ["list2", "none", "scalar", "nested", "dict"])
    # Mostly layouts that are right, so that the shape checks are reached.
    fmt = rng.randrange(3) if rng.random() < 0.7 else rng.randrange(len(formats))
    case = {"kind": kinds, "shape": rng.choice(shapes), "dtype": rng.choice(dtypes), "format": fmt,
            "pass": rng.choice([None, None, None, [0], [1], [2], 1, "1"]), "formats": formats,
            "target": "compiler" if rng.random() < 0.25 else None}
    # Now and then the model built for batches of 2 (drawn last: the cases
    # before it drew the same).
    case["expand"] = 2 if rng.random() < 0.25 else 1
    return kinds + ("_batch2" if case["expand"] > 1 else ""), case


def _frame_case(rng):
    if rng.random() < 0.02:
        return "crowd", {"kind": "crowd", "clients": rng.choice([20, 40, 60]), "room": rng.choice([150, 300, 600])}
    if rng.random() < 0.1:
        path = rng.choice(_DEVICE_PATH_KINDS)
        return "path_" + path, {"kind": "path", "path": path}
    kind = rng.choice(["field", "field", "bytes", "cut", "junk", "length_short", "length_long"])
    field = rng.choice(_transfer().FIELDS) if kind == "field" else None
    value = rng.choice([0, 1, 2, 11, 12, 255, 0xFFFFFFFF, 0x7FFFFFFF, rng.getrandbits(32)])
    return "{}{}".format(kind, "_" + field if field else ""), {"kind": kind, "field": field, "value": value,
                                                               "payload": rng.randint(0, 64),
                                                               "seed": rng.getrandbits(32)}


def _seal_case(rng):
    level = rng.choice(["1", "2", "3", "0", "4", "01", "+1", "-1", " 2", "2 ", "3\n", "", "1.0", "one", "\u0661",
                        "99999999999999999999", "0x1", "+", "3" * 400, "003", "+3", "-0", "1\0", "00"])
    source = rng.choice(["model", "model", "missing", "directory", "empty", "junk", "fifo", "device",
                         "fifo_link", "nul", "socket", "null_node", "link_loop", "link_in"])
    # Special files and symbolic links in the output's place: none of them
    # may be replaced, followed or written through.
    target = rng.choice(["out", "out", "old_out", "directory", "missing_dir", "", "fifo", "nul", "null_node",
                         "full_node", "socket", "link_out", "link_in", "link_dangling", "fifo_link"])
    key = rng.choice(["good", "good", "none", "short", "hex_bad", "file_missing", "file_fifo", "file_device",
                      "file_socket", "file_loop"])
    opening = rng.random() < 0.2
    # Now and then through the toolkit's wrapper, which has to pass each
    # argument on (or give the status of a field that no argument can hold).
    wrapper = not opening and rng.random() < 0.3
    extra = rng.random() < 0.1 and not wrapper
    # Often a sound model, key and level, so that the output's place is
    # what decides (drawn last: the draws before stay those of earlier runs).
    if rng.random() < 0.4:
        source, key, level, extra = "sealed" if opening else "model", "good", rng.choice(["1", "2", "3"]), False
    return "{}_{}_{}_{}".format("wrap" if wrapper else ("open" if opening else "seal"), source, key, target), {
        "level": level, "source": source, "target": target, "key": key, "open": opening, "extra": extra,
        "wrapper": wrapper}


# ---------------------------------------------------------------- running

class _Lines(logging.Handler):
    """The toolkit's lines at WARN and above."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelno, _ANSI.sub("", record.getMessage())))

    def raw_traceback(self):
        return [t for _, t in self.records if "Traceback (most recent" in t or t.lstrip().startswith("File \"")
                or t.startswith("_print_traceback:")]

    def reasons(self):
        """Lines that state a reason, errors before warnings."""
        skip = ("Catch exception when", "=====", "Make sure that the")
        lines = [(-level, t) for level, t in self.records if not any(s in t for s in skip)]
        return [t for _, t in sorted(lines, key=lambda x: x[0])]


def _verdict(ret, lines, ok=0):
    """The outcome of a step that returned ``ret``: 0 accepted; a refusal
    needs a reason line; a raw traceback is a fault either way."""
    raw = lines.raw_traceback()
    if raw:
        return "internal", "raw traceback at the default level: " + raw[0][:200]
    if ret == ok:
        return "ok", ""
    reasons = lines.reasons()
    return ("refused", reasons[0]) if reasons else ("internal", "refused without a reason ({!r})".format(ret))


class DoorRunner:
    def __init__(self, workdir):
        from qelv.api.qelv_log import qelvLog

        self.workdir = workdir
        self.seeds = _Seeds(workdir)
        self.lines = _Lines()
        qelvLog.logger.addHandler(self.lines)
        self.proxy = None
        self.bounded = False

    def case(self, door, seed, index):
        return door_case(door, seed, index, self.seeds)

    def run(self, door, data):
        self.lines.records.clear()
        return getattr(self, "_" + door)(data)

    def _session(self):
        from qelv.api.frontend import QELV

        q = QELV()
        q.config(target_platform="zq1530")
        return q

    def _write(self, name, data):
        path = os.path.join(self.workdir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def _guarded(self, call):
        try:
            ret = call()
        except ValueError as err:  # the toolkit's refusal of an argument (logged)
            ret = "raised {}".format(err)
            if not self.lines.reasons():
                return "internal", "ValueError without a line: {}".format(err)
        except Exception as err:
            return "internal", "escaped {}: {}".format(type(err).__name__, str(err)[:200])
        return _verdict(ret, self.lines)

    def _load(self, step, *args):
        """``step`` of a new configured session on ``args``, judged."""
        q = self._session()
        try:
            return self._guarded(lambda: getattr(q, step)(*args))
        finally:
            q.release()

    def _tflite(self, data):
        from qelv.api import framework_loaders as fl

        fl.last_tflite_child.clear()
        outcome = self._load("load_tflite", self._write("case.tflite", data))
        child = dict(fl.last_tflite_child)
        if child and child["peak"] > child["bound"]:
            return "invalid", "the reader's child peaked at {} MiB, above its bound of {} MiB".format(
                child["peak"] >> 20, child["bound"] >> 20)
        return outcome

    def _torchscript(self, case):
        import copy

        sizes = case["sizes"]
        given = copy.deepcopy(sizes)
        outcome = self._load("load_pytorch", self._write("case.pt", case["archive"]), sizes)
        if repr(sizes) != repr(given):
            return "invalid", "the caller's input_size_list changed"
        sound_sizes = given == [[1, 3, 8, 8]] and all(type(v) is int for v in given[0])
        if case["sound"] and sound_sizes and outcome[0] != "ok":
            return "invalid", "a sound archive (brackets in a comment or a string, names in other case) was " \
                              "refused: " + outcome[1][:200]
        if outcome[0] == "ok" and case.get("refuse"):
            return "invalid", "an archive whose ZIP structure or storage records are damaged loaded"
        if outcome[0] == "ok" and not sound_sizes and not all(
                isinstance(v, (int, np_integer())) and not isinstance(v, bool) and 0 < v < 1 << 20
                for v in given[0]):
            return "invalid", "loaded with the input extents {!r}".format(given)
        return outcome

    def _caffe(self, data):
        return self._load("load_caffe", self._write("case.prototxt", data))

    def _darknet(self, data):
        cfg, weights = data
        return self._load("load_darknet", self._write("case.cfg", cfg), self._write("case.weights", weights))

    def _load_qelv(self, data):
        from qelv.api.model_verifier import verify_model_table
        from qelv.api.qelv_base import _compiler_library

        sound, base, config_at, tree, weights = self.seeds.get("load_qelv")
        at, text = self.seeds.get("description")
        changed = [i for i in range(min(len(data), len(sound))) if data[i] != sound[i]]
        if len(data) == len(sound) and changed and all(at <= i < at + len(text) for i in changed):
            return self._description(data)
        outcome = self._load("load_qelv", self._write("case.qelv", data))
        if outcome[0] != "ok" or data == sound:
            return outcome
        reason = _compiler_library()._model.check(data)
        if reason:
            return "invalid", "accepted, though the compiler's model reader refuses it: " + reason[:200]
        changed = [i for i in range(min(len(data), len(sound))) if data[i] != sound[i]]
        if len(data) != len(sound) or not changed:
            return "invalid", "a damaged file was accepted ({} bytes for {})".format(len(data), len(sound))
        in_weights = [i for i in changed if any(o <= i < o + n for o, n in weights)]
        try:
            same_table = _plain(verify_model_table(bytearray(data[base:config_at]), base)) == tree
        except Exception:
            same_table = False
        # The header: magic, version, size and the reserved bytes (written
        # zero, refused otherwise).
        header = [i for i in changed if i < 64]
        if header and all(8 <= i < 16 for i in header):
            # Readers take every container version but 0 (it only places the
            # model data), so one that reads the file as the written version
            # does is a valid value of the field.
            was, now = (int.from_bytes(d[8:16], "little") for d in (sound, data))
            if now and (now > 4096) == (was > 4096) and ((now - 4096 if now > 4096 else now) > 1) == (
                    (was - 4096 if was > 4096 else was) > 1):
                return "plausible", "the container version changed to another that places the data alike"
        if header:
            return "invalid", "accepted with its header changed (bytes {})".format(header[:4])
        if same_table and data[config_at:] == sound[config_at:]:
            # What changed is weight bytes or padding: nothing that the reader
            # reads differs but weights.
            return ("weights", "weight bytes changed") if in_weights else ("ok", "unread bytes only")
        return "plausible", "a value of the model table or configuration changed to another valid one"

    def _description(self, data):
        """A compiled model file whose description alone was edited: loaded
        whole (a value changed to another readable one), refused, or taken
        without the outputs' entries or metadata with a warning that says so;
        taken without them and without a word is a fault."""
        q = self._session()
        try:
            path = self._write("case.qelv", data)
            outcome = self._guarded(lambda: q.load_qelv(path))
            if outcome[0] != "ok":
                return outcome
            base = q.qelv_base
            whole = base.quantizer is not None and base.quantizer.quant_tab and (base.inputs_meta or {}).get("attrs")
            if whole:
                return "plausible", "the description read as another readable one"
            told = [t for level, t in self.lines.records if level >= logging.WARNING and path in t
                    and "description" in t]
            if told:
                return "warned", told[0][:200]
            return "invalid", "taken without the outputs' entries or metadata, and without a word"
        finally:
            q.release()

    def _hybrid(self, data):
        """``hybrid_quantization_step2`` of a new session on the first step's
        model and data file and the case's configuration: the sound file
        compiles; one taken must leave a table of finite ranges and
        positive finite scales."""
        from qelv.api.frontend import QELV

        model, data_file, sound = self.seeds.get("hybrid")
        if not self.bounded:
            # An alias bomb that a reader expands takes memory without end:
            # the worker's address space grows by HYBRID_MEMORY at most, and
            # an allocation beyond it fails inside the step.
            import resource

            with open("/proc/self/status") as f:
                size = int(next(line for line in f if line.startswith("VmSize")).split()[1]) << 10
            resource.setrlimit(resource.RLIMIT_AS, (size + HYBRID_MEMORY,) * 2)
            self.bounded = True
        q = QELV()
        try:
            outcome = self._guarded(lambda: q.hybrid_quantization_step2(
                model, data_file, self._write("case.quantization.cfg", data)))
            if data == sound.encode("utf8") and outcome[0] != "ok":
                return "invalid", "the first step's own file was refused: " + outcome[1][:200]
            if outcome[0] == "refused" and "failed unexpectedly" in outcome[1]:
                return "internal", outcome[1][:300]
            if outcome[0] == "ok":
                from fuzz_files import _table_fault

                fault = _table_fault(q.qelv_base.quantizer.quant_tab)
                if fault:
                    return "invalid", "taken with " + fault
            return outcome
        finally:
            q.release()

    def _inference(self, case):
        import numpy as np

        expand = case.get("expand", 1)
        q = self.seeds.get("inference" if expand == 1 else "inference_expanded")
        if getattr(self, "_target", None) != (case["target"], expand):
            if q.init_runtime(target=case["target"]) != 0:
                return "internal", "init_runtime({!r}) failed".format(case["target"])
            self._target = (case["target"], expand)
            self.lines.records.clear()
        shape, dtype = case["shape"], case["dtype"]
        try:
            array = np.zeros(shape, dtype) if dtype != "object" else np.empty(shape, object)
        except (TypeError, ValueError):
            array = np.zeros(shape, np.float32)
        inputs = {"array": [array], "list2": [array, array], "none": None, "scalar": 3.0,
                  "nested": [[array]], "dict": {"x": array}}[case["kind"]]
        fmt = case["formats"][case["format"]]
        fmt = list(fmt) if isinstance(fmt, list) else fmt
        try:
            out = q.inference(inputs, data_format=fmt, inputs_pass_through=case["pass"])
        except Exception as err:
            return "internal", "escaped {}: {}".format(type(err).__name__, str(err)[:200])
        verdict = _verdict(0 if out is not None else -1, self.lines)
        if verdict[0] != "ok":
            return verdict
        layout = fmt if isinstance(fmt, str) else (fmt[0] if isinstance(fmt, list) and fmt else "nhwc")
        if fmt is None:
            layout = "nhwc"
        want = [expand, 3, 8, 8] if layout == "nchw" else [expand, 8, 8, 3]
        given = list(array.shape)
        while len(given) < 4 and case["kind"] == "array":
            given.insert(0, 1)
        if given[:1] == [1] and expand > 1:
            given[0] = expand  # one sample stands for the batch
        if case["kind"] == "array" and case["pass"] in (None, [0]) and given != want:
            return "invalid", "ran an input of shape {} ({}) for the model's {}".format(list(array.shape), layout,
                                                                                      want)
        if [list(np.shape(o)) for o in out] != [[expand, 4, 8, 8]]:
            return "invalid", "gave outputs of shapes {} for the model's {}".format(
                [list(np.shape(o)) for o in out], [expand, 4, 8, 8])
        return "ok", ""

    # ---------------------------------------------------------- devbridge

    def _devbridge(self, case):
        if case["kind"] == "crowd":
            return _crowd_run(self.workdir, case)
        if case["kind"] == "path":
            return _device_path_run(self.workdir, case)
        if self.proxy is None:
            self.proxy = _ProxyBench(self.workdir)
        outcome = self.proxy.run(case)
        if outcome[0] in ("hang", "unseen", "crash"):
            # The next case meets a proxy of its own, not this one's state.
            self.proxy.close()
            self.proxy = None
        return outcome

    def _modelseal(self, case):
        if case.get("wrapper"):
            return _seal_wrapped(self, case)
        return _seal_run(self.workdir, case, self.seeds)

    def _config(self, case):
        import copy

        import numpy as np

        from qelv.api.frontend import QELV

        given = copy.deepcopy(case)
        q = QELV()
        try:
            outcome = self._guarded(lambda: q.config(**case))
            if outcome[0] == "ok":
                args = q.qelv_base.args
                for name in ("mean_values", "std_values"):
                    value = getattr(args, name)
                    if value is not None and not (isinstance(value, list) and all(
                            isinstance(v, list) and all(type(x) in (int, float) for x in v) for v in value)):
                        return "invalid", "{} taken as {!r}".format(name, value)
        finally:
            q.release()
        for name, value in case.items():
            before = given[name]
            same = (type(value) is type(before) and repr(value) == repr(before)
                    and (not isinstance(value, np.ndarray) or np.array_equal(value, before)))
            if not same:
                return "invalid", "the caller's {} changed: {!r} -> {!r}".format(name, before, value)
        return outcome

    def _analysis(self, case):
        name, data = case
        q = self.seeds.get("analysis")
        path = self._write("case_" + name, data)
        return self._guarded(lambda: q.accuracy_analysis([path], os.path.join(self.workdir, "analysis"), None,
                                                         None))

    def _sim_inputs(self, case):
        sys.path.insert(0, os.path.join(ROOT, "tests"))
        from conftest import load_libqelvc
        from qelv.api.qelv_log import QELVError
        from qelv.api.qelv_utils import get_input_img

        lib = load_libqelvc()
        name, data = case
        path = self._write("case_" + name, data)
        calls = [("load_input", lambda: lib._simruntime.load_input(path, [1, 3, 8, 8]))]
        if name.endswith(".npy"):
            calls.append(("npy_load", lambda: lib._simruntime.npy_load(path)))
        if name.endswith(".npz"):
            calls += [("npz_load", lambda: lib._simruntime.npz_load(path)),
                      ("npz_load_one", lambda: lib._simruntime.npz_load_one(path, "x"))]
        if not name.endswith(".npz"):
            calls.append(("get_input_img", lambda: get_input_img(path, "nhwc", [1, 3, 8, 8], "nchw", False)))
        refused = []
        for what, call in calls:
            try:
                result = call()
                if what == "load_input" and result[0] is None:
                    if not result[1] or not all(isinstance(e, str) and e for e in result[1]):
                        return "internal", "load_input refused without a message"
                    refused.append(result[1][0])
            except RuntimeError as err:
                if not str(err):
                    return "internal", "{} raised RuntimeError without a message".format(what)
                refused.append(str(err))
            except QELVError as err:
                refused.append(str(err))
            except Exception as err:
                return "internal", "{} escaped {}: {}".format(what, type(err).__name__, str(err)[:200])
        return ("refused", refused[0][:200]) if refused else ("ok", "")

    def _beside(self, path, name, data=b"x"):
        """A file ``name`` (``data``; None: nothing) beside the folder of the
        case's path, outside the path's own folder."""
        where = os.path.join(os.path.dirname(os.path.dirname(path)), name)
        if data is not None:
            with open(where, "wb" if isinstance(data, bytes) else "w") as f:
                f.write(data)
        return where

    def _fresh_folders(self, top, inner):
        """(``top``, its folder ``inner``, its folder "outside"), made empty
        below the work directory."""
        import shutil

        top = os.path.join(self.workdir, top)
        shutil.rmtree(top, ignore_errors=True)
        inner, outside = os.path.join(top, inner), os.path.join(top, "outside")
        os.makedirs(inner)
        os.makedirs(outside)
        return top, inner, outside

    def _read_door(self, group, case):
        door, kind = case
        name, call = _READ_GROUPS[group][door]
        top, folder, outside = self._fresh_folders("read", "case")
        path = _make_entry(folder, kind, name, outside, _sound_bytes(self, door))
        before = _kinds_below(top)
        outcome = call(self, path)
        kept = _specials_kept(before, _kinds_below(top))
        if kept:
            return "outside", kept
        if kind in _READ_FAULTS and outcome[0] == "ok":
            return "invalid", "a {} at the path was taken".format(kind)
        return outcome

    def _read_models(self, case):
        return self._read_door("read_models", case)

    def _read_steps(self, case):
        return self._read_door("read_steps", case)

    def _write_door(self, door, entries):
        _, out, outside = self._fresh_folders("write", "out")
        with open(os.path.join(outside, "y.txt"), "wb") as f:
            f.write(b"outside")
        for name, kind in entries:
            parent = os.path.join(out, os.path.dirname(name))
            if not os.path.lexists(parent):
                os.makedirs(parent)
            if os.path.isdir(parent) and not os.path.islink(parent) and not os.path.lexists(os.path.join(out, name)):
                _make_entry(parent, kind, os.path.basename(name), outside, b"an older file")
        before_out, before_outside = _kinds_below(out), _kinds_below(outside)
        if door == "write_analysis":
            q = self.seeds.get("analysis")
            sample = os.path.join(self.workdir, "analysis_0.png")
            outcome = self._guarded(lambda: q.accuracy_analysis([sample], out, None, None))
        elif door == "write_export":
            q = self.seeds.get("analysis")
            outcome = self._guarded(lambda: max(q.export_qelv(os.path.join(out, "m.qelv")),
                                                q.export_qelv(os.path.join(out, "m.qelvir")), key=abs))
        else:
            self.seeds.get("hybrid")
            outcome = _on_loaded(self, lambda s: s.hybrid_quantization_step1(
                os.path.join(self.workdir, "hybrid", "dataset.txt"), output_path=out))
        after_outside = _kinds_below(outside)
        if after_outside != before_outside:
            changed = sorted(set(after_outside.items()) ^ set(before_outside.items()))
            return "outside", "the other folder changed: {}".format(changed[0][0])
        kept = _specials_kept(before_out, _kinds_below(out))
        if kept:
            return "outside", kept
        left = [n for n in _kinds_below(out) if n.endswith(".tmp")]
        if left:
            return "outside", "temporary files were left: {}".format(left[:3])
        return outcome

    def _write_analysis(self, entries):
        return self._write_door("write_analysis", entries)

    def _write_export(self, entries):
        return self._write_door("write_export", entries)

    def _write_hybrid(self, entries):
        return self._write_door("write_hybrid", entries)

    def close(self):
        if self.proxy is not None:
            self.proxy.close()


# ---------------------------------------------------------------- devbridge

def _transfer():
    """The tests' emulated device and frame helpers (tests/doubles/transfer_device.py)."""
    for path in (ROOT, os.path.join(ROOT, "tests")):
        if path not in sys.path:
            sys.path.insert(0, path)
    from doubles import transfer_device

    return transfer_device


def _frame(kind, channel, seq, payload, **override):
    return _transfer().header(kind, channel, seq, payload, **override) + payload


class _ProxyBench:
    """One devbridge serving one emulated device, for the cases of a worker.

    After the damaged frame a client's echoes are the device's traffic: a
    frame that announces more payload than came takes the echoes that follow
    as its payload, and the proxy resynchronises once it has them. An echo
    that has not come back after ``ANSWER_WAIT`` seconds (one takes some
    milliseconds) is taken as held up, and the next is sent; each carries
    ``PING_PAD`` bytes besides the 1,024 of its header. The verdict is the
    new client's, within ``RECOVERY_WAIT`` seconds."""

    ANSWER_WAIT = 0.25
    PING_PAD = 4096
    RECOVERY_WAIT = 10.0

    def __init__(self, workdir):
        sys.path.insert(0, ROOT)
        from qelv.api import qelv_platform as qp

        tag = "{}_{}".format(os.getpid(), time.monotonic_ns())
        self.name, device = "fuzz_proxy_" + tag, "fuzz_device_" + tag
        self.device = _transfer().EmulatedTransport(device)
        program = os.path.join(qp.ROOT_DIR, "3rdparty", "platform-tools", "dbr", "linux-x86_64", "devbridge")
        env = dict(os.environ, TRANSFER_PROXY_SOCKET=self.name, TRANSFER_SOCKET_DEVICES="EMU=unix:@" + device,
                   TRANSFER_LOG_LEVEL="0")
        self.log = open(os.path.join(workdir, "devbridge.log"), "wb")
        self.proc = subprocess.Popen([program], stdout=self.log, stderr=self.log, env=env)

    def _client(self):
        for _ in range(200):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect("\0" + self.name)
                break
            except OSError:
                s.close()
                time.sleep(0.02)
        else:
            raise ConnectionError("the proxy does not listen")
        s.settimeout(1)
        s.sendall(struct.pack("<IIII", 0x51524244, 1, 0, 0) + bytes(32))
        status, = struct.unpack("<i", _transfer().recv_exact(s, 4))
        s.settimeout(self.ANSWER_WAIT)
        return s, status

    def _ping(self, s, tag):
        """True when an echo of ``tag`` (padded) came back whole."""
        payload = tag + bytes(self.PING_PAD)
        return self._exchange(s, payload) == payload

    @staticmethod
    def _exchange(s, payload):
        s.sendall(struct.pack("<I", len(payload)) + payload)
        n, = struct.unpack("<I", _transfer().recv_exact(s, 4))
        return _transfer().recv_exact(s, n)

    def run(self, case):
        rng = random.Random(case["seed"])
        payload = bytes(rng.randrange(256) for _ in range(case["payload"]))
        frame = bytearray(_frame(2, 1, 0, payload))
        kind = case["kind"]
        if kind == "field":
            names = {f: i for i, f in enumerate(_transfer().FIELDS)}
            at = names[case["field"]] * 4 if case["field"] != "checksum" else 32
            width = 8 if case["field"] == "length" else 4
            frame[at:at + width] = case["value"].to_bytes(8, "little")[:width]
        elif kind == "bytes":
            for _ in range(rng.randint(1, 8)):
                frame[rng.randrange(64)] = rng.randrange(256)
        elif kind == "cut":
            del frame[rng.randrange(len(frame)):]
        elif kind == "junk":
            frame = bytearray(rng.randrange(256) for _ in range(rng.randint(1, 3000)))
        elif kind == "length_short":
            frame[24:32] = max(0, len(payload) - rng.randint(1, 16)).to_bytes(8, "little")
        else:
            frame[24:32] = (len(payload) + rng.randint(1, 4096)).to_bytes(8, "little")
        if self.proc.poll() is not None:
            return "crash", "the proxy had ended (status {})".format(self.proc.returncode)
        try:
            client, status = self._client()
        except (ConnectionError, OSError) as err:
            return "crash" if self.proc.poll() is not None else "hang", "no client: {}".format(err)
        if status != 0:
            return "internal", "the proxy refused an open with {}".format(status)
        self.device.inject.append(bytes(frame))
        outcome = "ok"
        try:
            for attempt in range(3):
                try:
                    if self._ping(client, b"ping%d" % attempt):
                        break
                except socket.timeout:
                    continue
            else:
                outcome = "told"  # answers lost with the damaged frame: no reply, no hang below
        except (ConnectionError, OSError):
            outcome = "refused"  # the proxy closed the client: it was told
        finally:
            client.close()
        if self.proc.poll() is not None:
            return "crash", "the proxy ended with status {}".format(self.proc.returncode)
        # A new client must be served.
        deadline = time.monotonic() + self.RECOVERY_WAIT
        while time.monotonic() < deadline:
            try:
                fresh, status = self._client()
                try:
                    if status == 0 and self._ping(fresh, b"fresh"):
                        return ("refused" if outcome != "ok" else "ok"), kind
                finally:
                    fresh.close()
            except (ConnectionError, OSError):
                time.sleep(0.05)
        if self._announces_more(bytes(frame), len(payload)):
            # A header that reads as sound but announces more payload than
            # came: the proxy waits for those bytes, as it must; nothing in a
            # header without a checksum of its own tells it apart.
            return "unseen", "a sound-looking header announcing more payload than was sent"
        return "hang", "a new client was not served after the damaged frame"

    @staticmethod
    def _announces_more(frame, sent):
        if len(frame) < 32:
            return False
        # The proxy reads a frame of an unknown type by its length too (to
        # skip it), so the type does not matter here.
        magic, version, _, _, _, _, length = struct.unpack_from("<IIIIIIQ", frame)
        return magic == _transfer().MAGIC and version == 1 and sent < length <= _transfer().MAX_PAYLOAD

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()
        self.device.close()


def np_integer():
    import numpy as np

    return np.integer


# ---------------------------------------------------------------- crowd

def _proxy_size(program, env):
    """The address space of a proxy that serves a device and one client."""
    tag = "{}_{}".format(os.getpid(), time.monotonic_ns())
    device = _transfer().EmulatedTransport("fuzz_size_device_" + tag)
    env = dict(env, TRANSFER_PROXY_SOCKET="fuzz_size_" + tag,
               TRANSFER_SOCKET_DEVICES="EMU=unix:@fuzz_size_device_" + tag)
    proc = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        client, status = _connect("fuzz_size_" + tag)
        client.close()
        with open("/proc/{}/status".format(proc.pid)) as f:
            return int(next(line for line in f if line.startswith("VmSize")).split()[1]) * 1024
    finally:
        proc.kill()
        proc.wait()
        device.close()


def _connect(name, timeout=2.0):
    for _ in range(200):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect("\0" + name)
            break
        except OSError:
            s.close()
            time.sleep(0.02)
    else:
        raise ConnectionError("the proxy does not listen")
    s.settimeout(timeout)
    s.sendall(struct.pack("<IIII", 0x51524244, 1, 0, 0) + bytes(32))
    status, = struct.unpack("<i", _transfer().recv_exact(s, 4))
    return s, status


_CROWD_SIZE = {}


def _crowd_run(workdir, case):
    """A proxy under an address-space bound of its size plus ``room`` MB and
    ``clients`` clients: it must stay up, refuse (or close) those it cannot
    serve, relay for the others and serve a new client once they have gone."""
    import resource

    from qelv.api import qelv_platform as qp

    program = os.path.join(qp.ROOT_DIR, "3rdparty", "platform-tools", "dbr", "linux-x86_64", "devbridge")
    env = dict(os.environ, TRANSFER_LOG_LEVEL="0")
    if "size" not in _CROWD_SIZE:
        _CROWD_SIZE["size"] = _proxy_size(program, env)
    limit = _CROWD_SIZE["size"] + (case["room"] << 20)
    tag = "{}_{}".format(os.getpid(), time.monotonic_ns())
    device = _transfer().EmulatedTransport("fuzz_crowd_device_" + tag)
    env.update(TRANSFER_PROXY_SOCKET="fuzz_crowd_" + tag, TRANSFER_SOCKET_DEVICES="EMU=unix:@fuzz_crowd_device_" + tag)
    with open(os.path.join(workdir, "crowd.log"), "wb") as log:
        proc = subprocess.Popen([program], stdout=log, stderr=log, env=env,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    served, refused = [], 0
    try:
        for _ in range(case["clients"]):
            try:
                client, status = _connect("fuzz_crowd_" + tag)
            except (ConnectionError, OSError):
                if proc.poll() is not None:
                    break
                refused += 1
                continue
            if status == 0:
                served.append(client)
            else:
                refused += 1
                client.close()
        if proc.poll() is not None:
            return "crash", "the proxy under {} MB ended with status {} at its client {}".format(
                limit >> 20, proc.returncode, len(served) + refused + 1)
        for k, client in enumerate(served):
            payload = b"crowd%d" % k
            client.sendall(struct.pack("<I", len(payload)) + payload)
            n, = struct.unpack("<I", _transfer().recv_exact(client, 4))
            if _transfer().recv_exact(client, n) != payload:
                return "internal", "a served client's echo came back changed"
        for client in served:
            client.close()
        served = []
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                fresh, status = _connect("fuzz_crowd_" + tag)
                fresh.close()
                if status == 0:
                    return ("refused" if refused else "ok"), "{} served, {} refused".format(case["clients"] - refused,
                                                                                         refused)
            except (ConnectionError, OSError):
                pass
            time.sleep(0.2)
        if proc.poll() is not None:
            return "crash", "the proxy ended with status {}".format(proc.returncode)
        return "hang", "no new client was served once the crowd had gone"
    except socket.timeout:
        return "hang", "a served client's echo did not come back"
    finally:
        for client in served:
            client.close()
        proc.kill()
        proc.wait()
        device.close()


# ---------------------------------------------------------------- device paths

# What a socket device's path (TRANSFER_SOCKET_DEVICES "unix:PATH") holds: the
# emulated device's socket file or a link to it (served), or another kind of
# file (refused by name at once, the proxy ending with status 1).
_DEVICE_PATH_KINDS = ("socket", "socket_link", "fifo", "fifo_link", "file", "directory", "missing", "loop",
                      "null_node")


def _device_path_run(workdir, case):
    import shutil
    import stat

    from qelv.api import qelv_platform as qp

    program = os.path.join(qp.ROOT_DIR, "3rdparty", "platform-tools", "dbr", "linux-x86_64", "devbridge")
    folder = os.path.join(workdir, "device_path")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    path = os.path.join(folder, "dev")
    kind = case["path"]
    device = None
    if kind in ("socket", "socket_link"):
        where = path if kind == "socket" else os.path.join(folder, "real")
        device = _transfer().EmulatedTransport(where, "path")
        if kind == "socket_link":
            os.symlink("real", path)
    elif kind in ("fifo", "fifo_link"):
        os.mkfifo(os.path.join(folder, "fifo"))
        os.symlink("fifo", path) if kind == "fifo_link" else os.rename(os.path.join(folder, "fifo"), path)
    elif kind == "file":
        with open(path, "wb") as f:
            f.write(b"no socket")
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "loop":
        os.symlink("loop", path)
        os.symlink("dev", os.path.join(folder, "loop"))
    elif kind == "null_node":
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError:
            os.mkfifo(path)
    before = {n: os.lstat(os.path.join(folder, n)).st_mode for n in os.listdir(folder)}
    tag = "{}_{}".format(os.getpid(), time.monotonic_ns())
    env = dict(os.environ, TRANSFER_PROXY_SOCKET="fuzz_path_" + tag, TRANSFER_SOCKET_DEVICES="EMU=unix:" + path,
               TRANSFER_LOG_LEVEL="0")
    proc = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        if device is not None:
            try:
                client, status = _connect("fuzz_path_" + tag)
            except (ConnectionError, OSError) as err:
                return ("crash" if proc.poll() is not None else "hang"), "no client: {}".format(err)
            with client:
                if status != 0:
                    return "internal", "the proxy refused an open with {}".format(status)
                client.sendall(struct.pack("<I", 4) + b"path")
                n, = struct.unpack("<I", _transfer().recv_exact(client, 4))
                if _transfer().recv_exact(client, n) != b"path":
                    return "internal", "the echo came back changed"
            outcome = ("ok", "")
        else:
            try:
                _, err = proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                return "hang", "the proxy still runs 10 s after it was given a {} as its device".format(kind)
            err = err.decode("utf-8", "replace")
            if proc.returncode < 0:
                return "crash", "the proxy ended by signal {}".format(-proc.returncode)
            line = "E DevBridge: cannot open device 'EMU' (SOCKET): cannot connect to unix:" + path
            if proc.returncode != 1 or line not in err:
                return "internal", "status {} for a {} as the device: {}".format(proc.returncode, kind, err[-200:])
            outcome = ("refused", err.strip()[:200])
        after = {n: os.lstat(os.path.join(folder, n)).st_mode for n in os.listdir(folder)}
        if after != before:
            return "outside", "the device's folder changed: {} -> {}".format(before, after)
        return outcome
    except socket.timeout:
        return "hang", "the echo did not come back"
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()
        if device is not None:
            device.close()


# ---------------------------------------------------------------- modelseal

# 0, and the refusals -5 to -11 as exit statuses.
_SEAL_STATUSES = {0} | {256 - k for k in range(5, 12)}
# The key text of each case that gives one, and the key file of each case
# that names one.
_SEAL_KEYS = {"good": "7f" * 32, "short": "7f" * 31, "hex_bad": "zz" * 32}
_SEAL_KEY_FILES = {"file_fifo": "fifo", "file_device": "device", "file_socket": "socket", "file_loop": "link_loop"}
# What a sealing reads (any file that is not empty: the model is not read)
# and where it may write: a missing path, or a regular file of ours.
_SEAL_SOURCES_OK = ("model", "junk", "link_in", "sealed")
_SEAL_TARGETS_OK = ("out", "old_out")


def _seal_level(text):
    """The level that modelseal reads in ``text`` (a sign and decimal digits,
    1 to 3), or None."""
    return int(text) if re.fullmatch(r"[+-]?[0-9]+", text, re.ASCII) and 1 <= int(text) <= 3 else None


def _seal_paths(workdir):
    """The door's paths by name: files, a directory, a FIFO (an open() of it
    waits for a writer), a link to it, a device that never ends, paths that
    hold a NUL, and the special files of ``_seal_specials``."""
    paths = {"missing": os.path.join(workdir, "nope.qelv"), "directory": workdir,
             "empty": os.path.join(workdir, "empty.qelv"), "junk": os.path.join(workdir, "junk.qelv"),
             "out": os.path.join(workdir, "sealed.qelv"), "old_out": os.path.join(workdir, "older.qelv"),
             "missing_dir": os.path.join(workdir, "no", "x.qelv"), "": "", "device": "/dev/zero",
             "nul": os.path.join(workdir, "nu\0l.qelv")}
    for name in _seal_specials(workdir):
        paths[name] = os.path.join(workdir, name + ".qelv")
    return paths


def _seal_specials(workdir):
    """(name: (kind, what it holds)) of the door's special files and links in
    ``workdir``, made again where a case has replaced one: a FIFO, a socket,
    nodes like the system's null and full devices (made here, never the
    system's own; a FIFO where nodes cannot be made), symbolic links into
    the folder, out of it, to nowhere and in a loop; and a file in another
    folder that only a write through a link could change."""
    import socket
    import stat

    outside = os.path.join(workdir, "outside")
    os.makedirs(outside, exist_ok=True)
    specials = {"fifo": ("fifo", None), "socket": ("socket", None), "null_node": ("node", 3),
                "full_node": ("node", 7), "fifo_link": ("link", "fifo.qelv"),
                "link_in": ("link", "beside.qelv"), "link_out": ("link", os.path.join(outside, "target.qelv")),
                "link_dangling": ("link", os.path.join(outside, "new.qelv")), "link_loop": ("link", "loop.qelv"),
                "loop": ("link", "link_loop.qelv")}
    for name, (kind, what) in specials.items():
        path = os.path.join(workdir, name + ".qelv")
        want = _is_kind(kind)
        if os.path.lexists(path):
            st = os.lstat(path)
            if want(st.st_mode) and (kind != "node" or os.minor(st.st_rdev) == what) and (
                    kind != "link" or os.readlink(path) == what):
                continue
            if stat.S_ISDIR(st.st_mode):
                import shutil

                shutil.rmtree(path)
            else:
                os.remove(path)  # a case that wrote over it; it is counted there
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "socket":
            with socket.socket(socket.AF_UNIX) as listener:
                listener.bind(path)
        elif kind == "node":
            try:
                os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, what))
            except PermissionError:
                os.mkfifo(path)
        else:
            os.symlink(what, path)
    for where, data in ((os.path.join(workdir, "beside.qelv"), b"beside"),
                        (os.path.join(outside, "target.qelv"), b"outside")):
        with open(where, "wb") as f:
            f.write(data)
    return specials


def _is_kind(kind):
    """The test of a file's mode for a special file of ``kind``."""
    import stat

    return {"fifo": stat.S_ISFIFO, "socket": stat.S_ISSOCK, "node": stat.S_ISCHR, "link": stat.S_ISLNK}[kind]


def _seal_untouched(workdir, specials):
    """What a case changed that is not its output: a special file or link
    replaced, a file beside it or in another folder written, or a file made
    there; None when nothing."""
    import stat

    for name, (kind, what) in specials.items():
        path = os.path.join(workdir, name + ".qelv")
        if not os.path.lexists(path):
            return "{} was removed".format(name)
        st = os.lstat(path)
        if not _is_kind(kind)(st.st_mode) and not (kind == "node" and stat.S_ISFIFO(st.st_mode)):
            return "the {} {} was replaced by a file of mode {:o}".format(kind, name, st.st_mode)
    outside = os.path.join(workdir, "outside")
    if sorted(os.listdir(outside)) != ["target.qelv"]:
        return "a file was made in another folder: {}".format(sorted(os.listdir(outside)))
    for where, data in ((os.path.join(workdir, "beside.qelv"), b"beside"),
                        (os.path.join(outside, "target.qelv"), b"outside")):
        with open(where, "rb") as f:
            if f.read() != data:
                return "{} was written through a link".format(where)
    left = [n for n in os.listdir(workdir) if ".qelv." in n]
    if left:
        return "temporary files were left: {}".format(left[:3])
    return None


def _seal_setup(workdir, seeds):
    """The paths and special files of a case, made afresh where the case
    before changed them: the model, a model sealed with the good key, an
    empty file, junk behind the sealed header and an older output."""
    from qelv.api import qelv_platform as qp

    paths = _seal_paths(workdir)
    paths["model"] = os.path.join(workdir, "seal_model.qelv")
    paths["sealed"] = os.path.join(workdir, "sealed_model.qelv")
    if not os.path.exists(paths["model"]):
        with open(paths["model"], "wb") as f:
            f.write(seeds.get("built")[1])
    if not os.path.exists(paths["sealed"]):
        env = dict({k: v for k, v in os.environ.items() if not k.startswith("QELV_SEAL_KEY")},
                   QELV_SEAL_KEY=_SEAL_KEYS["good"])
        subprocess.run([qp.get_modelseal_path(), paths["model"], paths["sealed"], "1"], env=env,
                       capture_output=True, timeout=30, check=True)
    open(paths["empty"], "wb").close()
    with open(paths["junk"], "wb") as f:
        f.write(b"CYPTQELV\x01\x00\x00\x00" + os.urandom(100))
    with open(paths["old_out"], "wb") as f:
        f.write(b"an older output of ours")
    if os.path.exists(paths["out"]):
        os.remove(paths["out"])
    return paths, _seal_specials(workdir)


def _seal_wrapped(runner, case):
    """``get_encrypted_qelv_model`` of the case: the documented status (0,
    -5 to -11) with an error line for a refusal, and no file written for it."""
    from qelv.api.qelv_base import QELVBase

    workdir = runner.workdir
    paths, specials = _seal_setup(workdir, runner.seeds)
    held = {k: os.environ.get(k) for k in ("QELV_SEAL_KEY", "QELV_SEAL_KEY_FILE")}
    for k in held:
        os.environ.pop(k, None)
    if case["key"] in _SEAL_KEYS:
        os.environ["QELV_SEAL_KEY"] = _SEAL_KEYS[case["key"]]
    elif case["key"] == "file_missing":
        os.environ["QELV_SEAL_KEY_FILE"] = os.path.join(workdir, "no-key")
    elif case["key"] in _SEAL_KEY_FILES:
        os.environ["QELV_SEAL_KEY_FILE"] = paths[_SEAL_KEY_FILES[case["key"]]]
    base = QELVBase(workdir, False)
    try:
        import threading

        result = []

        def call():
            try:
                result.append(base.get_encrypted_qelv_model(paths[case["source"]], paths[case["target"]],
                                                            case["level"]))
            except Exception as err:
                result.append(err)

        worker = threading.Thread(target=call)
        worker.daemon = True
        worker.start()
        worker.join(30)
        if worker.is_alive():
            return "hang", "get_encrypted_qelv_model did not return in 30 s"
        status = result[0]
    finally:
        base.release()
        for k, v in held.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    touched = _seal_untouched(workdir, specials)
    if touched:
        return "outside", touched
    if isinstance(status, Exception):
        return "internal", "escaped {}: {}".format(type(status).__name__, str(status)[:200])
    raw = runner.lines.raw_traceback()
    if raw:
        return "internal", "raw traceback at the default level: " + raw[0][:200]
    if status not in (0, -5, -6, -7, -8, -9, -10, -11):
        return "internal", "status {}".format(status)
    nul = [what for what, name in (("level", None), ("input", case["source"]), ("output", case["target"]))
           if "\0" in (case["level"] if name is None else paths[name])]
    if nul and not runner.lines.reasons():
        return "internal", "status {} for a NUL in the {} without a line".format(status, nul[0])
    sealed_ok = (case["source"] in _SEAL_SOURCES_OK and case["target"] in _SEAL_TARGETS_OK and case["key"] == "good"
                 and _seal_level(case["level"]))
    if status == 0 and not sealed_ok:
        return "invalid", "sealed with the arguments {!r}".format(case)
    return ("ok", "") if status == 0 else ("refused", "status {}".format(status))


def _seal_run(workdir, case, seeds):
    from qelv.api import qelv_platform as qp

    program = qp.get_modelseal_path()
    if not program or not os.path.exists(program):
        return "internal", "modelseal is not built"
    paths, specials = _seal_setup(workdir, seeds)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QELV_SEAL_KEY")}
    if case["key"] in _SEAL_KEYS:
        env["QELV_SEAL_KEY"] = _SEAL_KEYS[case["key"]]
    elif case["key"] == "file_missing":
        env["QELV_SEAL_KEY_FILE"] = os.path.join(workdir, "no-key")
    elif case["key"] in _SEAL_KEY_FILES:
        env["QELV_SEAL_KEY_FILE"] = paths[_SEAL_KEY_FILES[case["key"]]]
    if case["open"]:
        argv = [program, "--open", paths[case["source"]], paths[case["target"]]]
    else:
        argv = [program, paths[case["source"]], paths[case["target"]], case["level"]]
    if case["extra"]:
        argv.append("extra")
    try:
        done = subprocess.run(argv, capture_output=True, env=env, timeout=30)
    except subprocess.TimeoutExpired:
        return "hang", "modelseal did not end in 30 s"
    except ValueError as err:  # an argument that holds a NUL cannot be passed at all
        return "refused", str(err)
    touched = _seal_untouched(workdir, specials)
    if touched:
        return "outside", touched
    if done.returncode < 0:
        return "crash", "modelseal ended by signal {}".format(-done.returncode)
    # modelseal seals any file that is not empty: it does not read the model.
    sealed_ok = (not case["open"] and case["source"] in _SEAL_SOURCES_OK and case["target"] in _SEAL_TARGETS_OK
                 and case["key"] == "good" and _seal_level(case["level"]) and not case["extra"])
    if done.returncode == 0 and not case["open"] and not sealed_ok:
        return "invalid", "sealed with the arguments {}".format(argv[1:])
    opened_ok = (case["open"] and case["source"] == "sealed" and case["target"] in _SEAL_TARGETS_OK
                 and case["key"] == "good" and not case["extra"])
    if done.returncode == 0 and case["open"] and not opened_ok:
        return "invalid", "opened with the arguments {}".format(argv[1:])
    if done.returncode not in _SEAL_STATUSES:
        return "internal", "status {}".format(done.returncode)
    if done.returncode != 0 and not done.stderr.strip() and not done.stdout.strip():
        return "internal", "status {} without a message".format(done.returncode)
    return ("ok", "") if done.returncode == 0 else ("refused", done.stderr.decode("utf-8", "replace")[:200])


# ---------------------------------------------------------- special files
#
# read_models, read_steps: every door that reads a file given a path at
# which stands what no reader may open (a FIFO, devices, a socket, links in
# a loop or to nowhere, a directory, a path through a file) or a regular
# file, directly or through a link. A path that is no regular file must be
# refused with a reason, never opened (a FIFO would block: the case's time
# limit counts it as a hang), and left as it is.
# write_analysis, write_export, write_hybrid: the files and folders that
# accuracy_analysis, export_qelv and hybrid step 1 write, with links into
# another folder, FIFOs, device nodes of the harness's own, sockets,
# directories and link loops standing under their names beforehand. Nothing
# outside the output may change and no special file may be replaced.

_READ_KINDS = ("fifo", "link_fifo", "null", "zero", "node", "socket", "loop", "self_loop", "directory", "link_dir",
               "missing", "dangling", "through_file", "sound", "link_sound")
_READ_FAULTS = tuple(k for k in _READ_KINDS if k not in ("sound", "link_sound"))

_READ_MODEL_DOORS = {
    "load_onnx": ("m.onnx", lambda r, p: r._load("load_onnx", p)),
    "load_tflite": ("m.tflite", lambda r, p: r._load("load_tflite", p)),
    "load_pytorch": ("m.pt", lambda r, p: r._load("load_pytorch", p, [[1, 3, 8, 8]])),
    "load_tensorflow": ("m.pb", lambda r, p: r._load("load_tensorflow", p, ["x"], ["y"], [[1, 8, 8, 3]])),
    "darknet_cfg": ("m.cfg", lambda r, p: r._load("load_darknet", p, r._beside(p, "w.weights"))),
    "darknet_weights": ("m.weights", lambda r, p: r._load("load_darknet", r._beside(p, "m.cfg"), p)),
    "mxnet_symbol": ("m.json", lambda r, p: r._load("load_mxnet", p, r._beside(p, "m.params"), [[1, 3, 8, 8]])),
    "mxnet_params": ("m.params", lambda r, p: r._load("load_mxnet", r._beside(p, "m.json"), p, [[1, 3, 8, 8]])),
    "caffe_model": ("m.prototxt", lambda r, p: r._load("load_caffe", p)),
    "caffe_blobs": ("m.caffemodel", lambda r, p: r._load("load_caffe", r._beside(p, "m.prototxt"), p)),
}


def _step2(r, p, which):
    from qelv.api.frontend import QELV

    model, data = r.seeds.get("hybrid")[:2]
    files = [model, data, os.path.join(os.path.dirname(model), "seed.quantization.cfg")]
    files[which] = p
    q = QELV()
    try:
        return r._guarded(lambda: q.hybrid_quantization_step2(*files))
    finally:
        q.release()


def _on_loaded(r, step):
    q = r._session()
    try:
        r.seeds.get("built")
        if q.load_onnx(os.path.join(r.workdir, "seed.onnx")) != 0:
            return "internal", "the seed model did not load"
        return r._guarded(lambda: step(q))
    finally:
        q.release()


def _seal_input(r, p):
    """``get_encrypted_qelv_model`` of ``p`` with no key set: modelseal's
    own refusal of an input it cannot read (-6) or of the missing key (-7)
    is told by modelseal itself, on its standard error."""
    outcome = r._load("get_encrypted_qelv_model", p, r._beside(p, "sealed.qelv", None), 1)
    seal_status = re.match(r"refused without a reason \((-[67])\)$", outcome[1])
    if outcome[0] == "internal" and seal_status:
        return "refused", "modelseal's status {}".format(seal_status.group(1))
    return outcome


def _input_img(p):
    from qelv.api.qelv_utils import get_input_img

    get_input_img(p, "nhwc", [1, 3, 8, 8], "nchw", False)
    return 0


_READ_STEP_DOORS = {
    "dataset_list": ("list.txt", lambda r, p: _on_loaded(r, lambda q: q.build(True, p))),
    "dataset_line": ("s.npy", lambda r, p: _on_loaded(r, lambda q: q.build(True, r._beside(p, "list.txt", p)))),
    "hybrid_dataset": ("list.txt", lambda r, p: _on_loaded(r, lambda q: q.hybrid_quantization_step1(p))),
    "hybrid_model": ("m.model", lambda r, p: _step2(r, p, 0)),
    "hybrid_data": ("m.data", lambda r, p: _step2(r, p, 1)),
    "hybrid_cfg": ("m.quantization.cfg", lambda r, p: _step2(r, p, 2)),
    "load_qelv": ("m.qelv", lambda r, p: r._load("load_qelv", p)),
    "load_qelvir": ("m.qelvir", lambda r, p: r._load("load_qelv", p)),
    "modelseal_input": ("m.qelv", lambda r, p: _seal_input(r, p)),
    "analysis_input": ("s.npy", lambda r, p: r._guarded(lambda: r.seeds.get("analysis").accuracy_analysis(
        [p], r._beside(p, "analysis", None), None, None))),
    "input_array": ("s.npy", lambda r, p: r._guarded(lambda: _input_img(p))),
    "input_image": ("s.png", lambda r, p: r._guarded(lambda: _input_img(p))),
}
_READ_GROUPS = {"read_models": _READ_MODEL_DOORS, "read_steps": _READ_STEP_DOORS}


# Regular files of no format are the other doors' work; here they only
# show that such a file passes the look-up, where a load of it is quick.
_SLOW_LOADS = ("load_tflite", "load_pytorch", "load_tensorflow", "darknet_cfg", "darknet_weights", "mxnet_symbol",
               "mxnet_params", "caffe_model", "caffe_blobs")


def _read_case(group, rng, index):
    doors = sorted(_READ_GROUPS[group])
    door = doors[index % len(doors)]
    kind = rng.choice(_READ_FAULTS if door in _SLOW_LOADS else _READ_KINDS)
    return "{}/{}".format(door, kind), (door, kind)


def _sound_bytes(runner, door):
    """A regular file for ``door``: the door's own seed where it has one, a
    few bytes of no format elsewhere."""
    import numpy as np

    if door == "load_onnx":
        runner.seeds.get("built")
        with open(os.path.join(runner.workdir, "seed.onnx"), "rb") as f:
            return f.read()
    if door == "load_qelv":
        return runner.seeds.get("built")[1]
    if door in ("hybrid_model", "hybrid_data"):
        with open(runner.seeds.get("hybrid")[0 if door == "hybrid_model" else 1], "rb") as f:
            return f.read()
    if door == "hybrid_cfg":
        return runner.seeds.get("hybrid")[2].encode("utf8")
    if door in ("dataset_line", "analysis_input", "input_array"):
        import io

        buf = io.BytesIO()
        np.save(buf, np.zeros((1, 8, 8, 3), np.float32))
        return buf.getvalue()
    if door == "input_image":
        return runner.seeds.get("sim_inputs")["c.png"]
    return b"no model of any kind\n"


def _make_entry(folder, kind, name, outside=None, sound=b"ours"):
    """Puts ``kind`` at ``folder``/``name`` and returns its path."""
    import socket
    import stat

    path = os.path.join(folder, name)
    if kind in ("fifo",):
        os.mkfifo(path)
    elif kind == "link_fifo":
        os.mkfifo(path + ".fifo")
        os.symlink(path + ".fifo", path)
    elif kind in ("null", "zero"):
        os.symlink("/dev/" + kind, path)
    elif kind == "node":
        try:  # a node of the harness's own (the zero device's numbers)
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 5))
        except PermissionError:
            os.mkfifo(path)
    elif kind == "socket":
        cwd = os.getcwd()
        os.chdir(folder)
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(name)
        finally:
            os.chdir(cwd)
    elif kind == "loop":
        os.symlink(path + ".other", path)
        os.symlink(path, path + ".other")
    elif kind == "self_loop":
        os.symlink(path, path)
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "link_dir":
        os.symlink(outside or folder, path)
    elif kind == "dangling":
        os.symlink(os.path.join(outside or folder, "nowhere_" + name), path)
    elif kind == "through_file":
        with open(os.path.join(folder, "plain"), "wb") as f:
            f.write(b"x")
        path = os.path.join(folder, "plain", name)
    elif kind in ("sound", "link_sound", "link_out"):
        target = path if kind == "sound" else os.path.join(outside or folder, "target_" + name)
        with open(target, "wb") as f:
            f.write(sound)
        if target != path:
            os.symlink(target, path)
    return path


def _kinds_below(folder):
    """Every entry below ``folder`` (links not followed): its kind, and its
    bytes or link target."""
    import stat

    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            p = os.path.join(root, name)
            mode = os.lstat(p).st_mode
            if stat.S_ISLNK(mode):
                out[os.path.relpath(p, folder)] = ("link", os.readlink(p))
            elif stat.S_ISREG(mode):
                with open(p, "rb") as f:
                    out[os.path.relpath(p, folder)] = ("file", f.read())
            else:
                out[os.path.relpath(p, folder)] = (stat.S_IFMT(mode), None)
    return out


def _specials_kept(before, after):
    """The first special file (no regular file, no link) of ``before`` that
    ``after`` lost or holds as another kind, or None."""
    for name, (kind, _) in before.items():
        if kind not in ("file", "link") and after.get(name, (None,))[0] != kind:
            return "{} ({:o}) was replaced or removed".format(name, kind)
    return None


# What each writing step writes below its output folder.
_WRITE_NAMES = {
    "write_analysis": ["golden", "simulator", "error_analysis.txt", "map_name_to_file.txt", "error_analysis.png",
                       "worst_tensors.png", "golden/y.txt", "golden/c.txt", "simulator/y.txt"],
    "write_export": ["m.qelv", "m.qelvir"],
    "write_hybrid": ["seed.model", "seed.data", "seed.quantization.cfg"],
}
_WRITE_KINDS = ("link_out", "dangling", "link_dir", "fifo", "link_fifo", "node", "socket", "directory", "loop",
                "sound")


def _write_case(door, rng):
    names = rng.sample(_WRITE_NAMES[door], rng.randint(1, min(3, len(_WRITE_NAMES[door]))))
    entries = sorted((n, rng.choice(_WRITE_KINDS)) for n in names)
    return ",".join("{}={}".format(n, k) for n, k in entries), entries
