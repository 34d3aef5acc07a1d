"""The host simulation's files: tensor dumps (.npy and hexadecimal .tensor),
the batch merge, input files (.npy, images), the NPU input image, input
normalisation and the top-N report. References: numpy.load, OpenCV's image
writer, NumPy's arithmetic of the stated formulas."""
import os
import sys

import cv2
import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from simruntime_support import R, pack_reference, plant, read_through, tensor, values  # noqa: E402

pytestmark = pytest.mark.skipif(R is None, reason="libqelvc is not built")

RNG = np.random.default_rng(5)


@pytest.fixture
def env(monkeypatch):
    for name in ("QELV_DUMP_QUANT", "QELV_DUMP_TXT_TENSOR", "QELV_DUMP_DIR"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


# ------------------------------------------------------------ dumps

def test_float_and_stored_dumps(env, tmp_path):
    q = RNG.integers(-128, 127, (1, 3, 2, 2)).astype(np.int8)
    view = tensor(q, name="blk1/conv:0", scales=[0.5], zero_points=[2], category=3)
    assert R.dump(view, str(tmp_path), 7, "Conv", None) == []
    stem = "007_Conv_blk1_conv_0_shape_1_3_2_2"
    assert os.listdir(tmp_path) == [stem + "_float.npy"]
    assert np.array_equal(np.load(tmp_path / (stem + "_float.npy")), (q.astype(np.float32) - 2) * np.float32(0.5))
    env.setenv("QELV_DUMP_QUANT", "2")
    R.dump(view, str(tmp_path), 7, "Conv", None)
    assert np.array_equal(np.load(tmp_path / (stem + "_int8.npy")), q)
    env.setenv("QELV_DUMP_QUANT", "1")
    R.dump(tensor(np.float16([1, 2]), name="h"), str(tmp_path), 1234, "Add", None)
    assert np.load(tmp_path / "1234_Add_h_shape_2_float16.npy").dtype == np.float16


@pytest.mark.parametrize("array, layout, word", [
    (np.float16([[1.5, -2]]), 0, "float"), (np.int32([[2 ** 31 - 1, -2 ** 24 - 1]]), 0, "int32"),
    (np.uint8([[1, 255]]), 0, "uint8"), (np.bool_([[True, False]]), 0, "bool"), (np.int64([[1, -1]]), 0, "int64"),
])
def test_float_view_of_each_type(env, tmp_path, array, layout, word):
    R.dump(tensor(array, layout=layout, name="t"), str(tmp_path), 0, "Op", None)
    (name,) = os.listdir(tmp_path)
    assert name == "000_Op_t_shape_1_2_%s.npy" % word
    loaded = np.load(tmp_path / name)
    expected = array.astype(np.float32) if word == "float" else (array.view(np.int8) if word == "bool" else array)
    assert np.array_equal(loaded, expected)


def test_packed_and_nhwc_views(env, tmp_path):
    x = RNG.integers(-128, 127, (1, 3, 2, 5)).astype(np.int8)
    image, dims = pack_reference(x, 16, 4, 16)
    R.dump(tensor(image, layout=64, dims=dims, origin=[1, 3, 2, 5], width_align=4, plane_align=16, name="p",
                  scales=[0.25]), str(tmp_path), 2, "Relu", None)
    assert np.array_equal(np.load(tmp_path / "002_Relu_p_shape_1_3_2_5_float.npy"), x.astype(np.float32) * 0.25)
    nhwc = RNG.standard_normal((1, 2, 2, 4)).astype(np.float32)
    R.dump(tensor(nhwc, layout=1, origin=[1, 3, 2, 2], name="n"), str(tmp_path), 3, "Op", None)
    assert np.array_equal(np.load(tmp_path / "003_Op_n_shape_1_3_2_2_float.npy"), nhwc.transpose(0, 3, 1, 2)[:, :3])


def test_dump_names_stay_in_the_directory(env, tmp_path):
    d = tmp_path / "dumps"
    d.mkdir()
    R.dump(tensor(np.float32([1]), name="../../a/b:0.c;d"), str(d), 5, "../x/y", None)
    assert os.listdir(tmp_path) == ["dumps"]
    assert os.listdir(d) == ["005____x_y_______a_b_0_c_d_shape_1_float.npy"]
    errors = R.dump(tensor(np.float32([1]), name="t"), str(tmp_path / "missing"), 0, "Op", None)
    assert errors and "failed open dump path" in errors[0]


def test_text_dumps(env, tmp_path):
    env.setenv("QELV_DUMP_TXT_TENSOR", "1")
    x = np.arange(1, 17, dtype=np.int8).reshape(1, 1, 4, 4)
    native = tensor(layout=64, dims=[1, 1, 4, 4, 16], code=3, name="x")
    R.dump(tensor(x, name="x", category=3), str(tmp_path), 4, "Add", native)
    name = "004_Add_x_shape_1_1_4_4_to_1_1_4_4_16_sa1_int8.tensor"
    assert sorted(os.listdir(tmp_path)) == ["004_Add_x_shape_1_1_4_4_float.npy", name]
    lines = (tmp_path / name).read_text().splitlines()
    image, _ = pack_reference(x, 16)
    assert len(lines) == 16 and lines == [bytes(row[::-1]).hex() for row in image.reshape(-1, 16).view(np.uint8)]
    # A constant gets no .npy; seven native dims use "_with_".
    w = np.float32([1, 2, 3, 4, 5])
    R.dump(tensor(w, name="w", category=4), str(tmp_path), 9, "Conv", tensor(dims=[1, 1, 1, 1, 1, 1, 5], code=1))
    (name,) = [n for n in os.listdir(tmp_path) if n.startswith("009")]
    assert name == "009_Conv_w_shape_5_to_1_1_1_1_1_1_with_5_float.tensor"
    lines = (tmp_path / name).read_text().splitlines()
    bits = w.view(np.uint32)
    assert lines == ["%08x%08x%08x%08x" % tuple(bits[:4][::-1]), "0" * 24 + "%08x" % bits[4]]


def test_hex_writers(tmp_path):
    p = str(tmp_path / "h.tensor")
    assert R.hex_dump(2, bytes(range(17)), 17, p, False) == (True, [])
    assert open(p).read().splitlines() == ["0f0e0d0c0b0a09080706050403020100", "0" * 30 + "10"]
    assert R.hex_dump(5, np.int16([1, 2, 3]).tobytes(), 6, p, True) == (True, [])
    assert open(p).read().splitlines()[-1] == "00000000000000000000000300020001"
    assert R.hex_dump(7, bytes(16), 16, str(tmp_path / "no.tensor"), False)[0] is False
    assert not os.path.exists(tmp_path / "no.tensor")


TEXT_DUMP = "000_Op_t_shape_1_2_to_1_1_1_1_2_float.tensor"


def _text_writer(writer):
    """Writes the text dump file out.tensor (or the dump's own name): the hex
    writer new or appending, or dumpTensor's text dump. (ok, errors)."""
    if writer == "dump":
        errors = R.dump(tensor(np.float32([[1, -2]]), name="t"), ".", 0, "Op",
                        tensor(dims=[1, 1, 1, 1, 2], code=1))
        return not errors, errors
    return R.hex_dump(1, np.float32([1, -2]).tobytes(), 8, "out.tensor", writer == "append")


@pytest.mark.parametrize("writer", ["new", "append", "dump"])
@pytest.mark.parametrize("kind", ["link", "dangling link", "fifo", "folder"])
def test_text_dumps_are_never_written_through_what_stands_at_the_name(env, tmp_path, writer, kind):
    """A text dump is a new file that takes the name of a regular file or a
    link (the link itself, never followed); a FIFO or a folder there is
    refused in an error line naming the file, and lines are appended only to
    a regular file read through no link. Nothing else is left in the folder."""
    os.chdir(tmp_path)
    env.setenv("QELV_DUMP_TXT_TENSOR", "1")
    name = TEXT_DUMP if writer == "dump" else "out.tensor"
    reader = plant(kind, name)
    ok, errors = _text_writer(writer)
    if reader is not None:
        assert read_through(reader) == b""
    if kind == "link":
        assert open("victim", "rb").read() == b"another's file\n"
    assert not os.path.lexists("made")
    refused = kind in ("fifo", "folder") or writer == "append"
    assert ok is not refused, errors
    if refused:
        assert errors and repr(name) in errors[-1], errors
        assert os.path.islink(name) if "link" in kind else os.path.lexists(name)
    else:
        assert not os.path.islink(name)
        assert open(name).read() == "00000000000000000000000000000000c00000003f800000\n"[16:]
    expected = sorted([name] + (["victim"] if kind == "link" else []) +
                      ([n for n in os.listdir(".") if n.endswith(".npy")] if writer == "dump" else []))
    assert sorted(os.listdir(".")) == expected


def test_appended_lines_go_to_a_new_file_that_takes_the_name(tmp_path):
    """Appending writes the stored lines and the new ones to a new file that
    then replaces only the file read: another name of it (a hard link)
    keeps what it held."""
    os.chdir(tmp_path)
    assert R.hex_dump(2, bytes(range(16)), 16, "h.tensor", False) == (True, [])
    os.link("h.tensor", "kept.tensor")
    assert R.hex_dump(2, bytes(16), 16, "h.tensor", True) == (True, [])
    assert open("kept.tensor").read() == "0f0e0d0c0b0a09080706050403020100\n"
    assert open("h.tensor").read() == "0f0e0d0c0b0a09080706050403020100\n" + "0" * 32 + "\n"
    assert sorted(os.listdir(".")) == ["h.tensor", "kept.tensor"]


@pytest.mark.parametrize("append", [False, True])
def test_a_text_dump_cut_short_is_a_failure_that_names_the_file(tmp_path, append):
    """Under a file size limit (ulimit -f) the hex writer fails with an error
    line naming the file and the system's reason, and what stood at the name
    stays as it was, with no temporary beside it."""
    import resource

    os.chdir(tmp_path)
    assert R.hex_dump(2, bytes(range(16)), 16, "a\nb.tensor", False) == (True, [])
    before = open("a\nb.tensor").read()
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, limit[1]))
    try:
        ok, errors = R.hex_dump(2, bytes(1 << 14), 1 << 14, "a\nb.tensor", append)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
    assert not ok
    assert errors and "'a\\nb.tensor' cannot be written: File too large" in errors[-1], errors
    assert open("a\nb.tensor").read() == before
    assert os.listdir(".") == ["a\nb.tensor"]


def test_batch_merge(env, tmp_path):
    os.chdir(tmp_path)
    os.mkdir("dumps")
    for name in ("002_OutputOperator_out_shape_1_10_float.npy", "003_X_i_shape_1_2_int32.npy",
                 "004_Add_x_shape_1_8_4_4_to_1_1_4_4_16_sa1_int8.tensor", "other.txt"):
        open(os.path.join("dumps", name), "w").close()
    rows = []
    for j in range(3):
        os.mkdir("dumps%d" % j)
        rows.append(np.full((1, 10), j, np.float32))
        np.save("dumps%d/002_OutputOperator_out_shape_1_10_float.npy" % j, rows[-1])
        np.save("dumps%d/003_X_i_shape_1_2_int32.npy" % j, np.int32([[j, -j]]))
        with open("dumps%d/004_Add_x_shape_1_8_4_4_to_1_1_4_4_16_sa1_int8.tensor" % j, "w") as f:
            f.write("line%d\n" % j)
    status, errors = R.merge_batch_dumps(3)
    assert status == 0, errors
    assert sorted(os.listdir("dumps")) == ["002_OutputOperator_out_shape_3_10_float.npy",
                                           "003_X_i_shape_3_2_int32.npy",
                                           "004_Add_x_shape_3_8_4_4_to_3_1_4_4_16_sa1_int8.tensor", "other.txt"]
    merged = np.load("dumps/002_OutputOperator_out_shape_3_10_float.npy")
    assert merged.shape == (3, 10, 1, 1) and np.array_equal(merged.reshape(3, 10), np.concatenate(rows))
    assert np.load("dumps/003_X_i_shape_3_2_int32.npy").reshape(3, 2).tolist() == [[0, 0], [1, -1], [2, -2]]
    assert open("dumps/004_Add_x_shape_3_8_4_4_to_3_1_4_4_16_sa1_int8.tensor").read() == "line0\nline1\nline2\n"
    assert not any(os.path.exists("dumps%d" % j) for j in range(3))


@pytest.mark.parametrize("kind", ["link", "link to a folder", "fifo", "user's file"])
def test_batch_merge_removes_only_the_dumps_it_replaces(env, tmp_path, kind):
    """The merge removes the one-element dumps it replaces, and nothing else
    of the folder: what else stands there (under a dump's name too, where it
    is no regular file) stays, and a link there is never followed."""
    os.chdir(tmp_path)
    os.mkdir("dumps")
    os.mkdir("outside")
    with open("outside/theirs.npy", "w") as f:
        f.write("theirs")
    name, other = "001_X_x_shape_1_2_float.npy", "005_Y_y_shape_1_2_float.npy"
    np.save("dumps/" + name, np.float32([[9, 9]]))
    # A user's file under a dump's name is taken for the dump; anything else
    # is planted there too.
    planted = ["notes.txt"] + ([] if kind == "user's file" else [other])
    if kind == "user's file":
        np.save("dumps/" + other, np.float32([[9, 9]]))
    for at in planted:
        at = os.path.join("dumps", at)
        if kind == "link":
            os.symlink(os.path.abspath("outside/theirs.npy"), at)
        elif kind == "link to a folder":
            os.symlink(os.path.abspath("outside"), at)
        elif kind == "fifo":
            os.mkfifo(at)
        else:
            with open(at, "w") as f:
                f.write("mine")
    for j in range(2):
        os.mkdir("dumps%d" % j)
        for dump in (name, other):
            np.save("dumps%d/%s" % (j, dump), np.float32([[j, -j]]))
    status, errors = R.merge_batch_dumps(2)
    assert status == 0, errors
    merged = ["001_X_x_shape_2_2_float.npy", "005_Y_y_shape_2_2_float.npy"]
    assert sorted(os.listdir("dumps")) == sorted(merged + planted)
    for at in merged:
        assert np.load("dumps/" + at).reshape(2, 2).tolist() == [[0, 0], [1, -1]]
    assert sorted(os.listdir("outside")) == ["theirs.npy"] and open("outside/theirs.npy").read() == "theirs"
    for at in planted:
        at = os.path.join("dumps", at)
        assert os.path.islink(at) == kind.startswith("link")
        if kind == "user's file":
            assert open(at).read() == "mine"


def test_batch_merge_keeps_the_dumps_when_a_batch_file_is_missing(env, tmp_path):
    os.chdir(tmp_path)
    os.mkdir("dumps")
    os.mkdir("dumps0")
    np.save("dumps/a_shape_1_2_float.npy", np.float32([[1, 2]]))
    np.save("dumps0/a_shape_1_2_float.npy", np.float32([[1, 2]]))
    with pytest.raises(RuntimeError, match="npy_load: Unable to open file dumps1/a_shape_1_2_float.npy"):
        R.merge_batch_dumps(2)
    assert os.listdir("dumps") == ["a_shape_1_2_float.npy"] and os.path.isdir("dumps0")


@pytest.mark.parametrize("kind", ["fifo", "folder"])
@pytest.mark.parametrize("reader", ["batch merge", "input file", "image input"])
def test_a_npy_or_image_reader_takes_only_a_regular_file(env, tmp_path, kind, reader):
    """The readers of .npy files and images open a regular file once: a
    FIFO at the name is refused with its reason, never waited on (the merge
    and the input loader hung on it), and a folder too."""
    os.chdir(tmp_path)
    name = "a_shape_1_2_float.npy" if reader != "image input" else "a.png"
    at = os.path.join("dumps1" if reader == "batch merge" else ".", name)
    if reader == "batch merge":
        for folder in ("dumps", "dumps0", "dumps1"):
            os.mkdir(folder)
        for folder in ("dumps", "dumps0"):
            np.save(os.path.join(folder, name), np.float32([[1, -2]]))
    (os.mkfifo if kind == "fifo" else os.mkdir)(at)
    why = "it is a FIFO, not a regular file" if kind == "fifo" else "it is a directory, not a regular file"
    if reader == "batch merge":
        with pytest.raises(RuntimeError, match="npy_load: Unable to open file {}: {}".format(at, why)):
            R.merge_batch_dumps(2)
        assert os.listdir("dumps") == [name] and os.path.isdir("dumps0")
    else:
        t, errors = R.load_input(at, [1, 3, 8, 8])
        assert t is None and errors
        if reader == "input file":
            assert "npy_load: Unable to open file {}: {}".format(at, why) in errors[0]


# ------------------------------------------------------------ input files

def test_npy_inputs(tmp_path):
    a = RNG.standard_normal((2, 8, 8, 3)).astype(np.float32)
    np.save(tmp_path / "a.npy", a)
    t, errors = R.load_input(str(tmp_path / "a.npy"), [1, 3, 8, 8])
    assert errors == [] and t["dims"] == [2, 8, 8, 3] and t["layout"] == 1 and t["type"] == 1
    assert values(t).tobytes() == a.tobytes()
    np.save(tmp_path / "b.npy", a[0])
    assert R.load_input(str(tmp_path / "b.npy"), [1, 3, 8, 8])[0]["dims"] == [1, 8, 8, 3]
    np.save(tmp_path / "c.npy", np.zeros((1, 8, 8, 4), np.float32))
    t, errors = R.load_input(str(tmp_path / "c.npy"), [1, 3, 8, 8])
    assert t is None and "npy nhwc: [1, 8, 8, 4], request nhwc: [1, 8, 8, 3]" in errors[0]
    np.save(tmp_path / "d.npy", np.zeros((1, 3, 5), np.uint16))
    t, _ = R.load_input(str(tmp_path / "d.npy"), [1, 3, 5])
    assert t["type"] == 5 and t["layout"] == 0 and t["dims"] == [1, 3, 5]
    np.save(tmp_path / "e.npy", np.zeros((1, 8, 8, 3), np.int16))
    assert "Meet unsupported npy dtype bytes: 2" in R.load_input(str(tmp_path / "e.npy"), [1, 3, 8, 8])[1][0]
    np.save(tmp_path / "f.npy", np.zeros(3, np.float32))
    t, errors = R.load_input(str(tmp_path / "f.npy"), [1, 8])
    assert t is None and "holds 12 bytes, the input needs 32" in errors[0]
    # An empty array whose dims times the requested ones wrap round 2**64.
    np.save(tmp_path / "z.npy", np.zeros((2**31 - 1, 0), np.float32))
    t, errors = R.load_input(str(tmp_path / "z.npy"), [1, 2**31 - 1, 2**31 - 1])
    assert t is None and "holds 0 bytes, the input needs 18446744073709551615" in errors[0]
    for name, message in [("g.txt", "The input format is not support yet!"), ("noext", "not support yet"),
                          ("h.npy", "npy_load: Unable to open file")]:
        assert message in R.load_input(str(tmp_path / name), [1, 3, 8, 8])[1][0]


def test_image_inputs(tmp_path):
    rgb = RNG.integers(0, 255, (6, 8, 3), endpoint=True).astype(np.uint8)
    cv2.imwrite(str(tmp_path / "a.PNG"), rgb)
    t, errors = R.load_input(str(tmp_path / "a.PNG"), [4, 3, 6, 8])
    assert errors == [] and t["dims"] == [1, 6, 8, 3] and t["layout"] == 1 and t["type"] == 2
    assert np.array_equal(values(t)[0], rgb[:, :, ::-1])  # OpenCV writes BGR
    t, _ = R.load_input(str(tmp_path / "a.PNG"), [1, 3, 3, 4])
    assert t["dims"] == [1, 3, 4, 3]
    cv2.imwrite(str(tmp_path / "g.png"), rgb[:, :, 0])
    t, errors = R.load_input(str(tmp_path / "g.png"), [1, 3, 6, 8])
    assert t is None and errors == ["Requst input channel is 3, but true input channel is 1!", "load image failed!"]


def test_npu_input_image():
    x = RNG.integers(0, 255, (1, 2, 10, 3), endpoint=True).astype(np.uint8)
    status, out, _ = R.update_input(tensor(x, layout=1), tensor(dims=[1, 1, 2, 10, 3], code=2, width_align=16),
                                    [127.5])
    assert status == 0
    padded = values(out, np.uint8, [1, 2, 16, 3])
    assert np.array_equal(padded[:, :, :10], x) and (padded[:, :, 10:] == 128).all()
    status, out, _ = R.update_input(tensor(x, layout=1), tensor(dims=[1, 1, 2, 10, 3], code=2, width_align=16),
                                    [-1, 0.5, 2.5])
    assert values(out, np.uint8, [1, 2, 16, 3])[0, 0, 10].tolist() == [255, 0, 2]
    status, _, errors = R.update_input(tensor(x, layout=2), tensor(dims=[1], code=2), None)
    assert status == -1 and errors == ["Meet unsupported layout for udpate input, layout: NCHW"]


# ------------------------------------------------------------ normalisation

def normalize(src, dst_type, dims, means=None, stds=None, orders=None, layout=2, size=None, **dst):
    n = int(np.prod(dims)) if dims else 0
    width = np.dtype({1: np.float32, 2: np.uint8, 3: np.int8, 5: np.int16, 6: np.int32, 7: np.int64,
                      9: np.bool_, 10: np.float16}[dst_type]).itemsize
    target = tensor(dims=dims, code=dst_type, size=n * width if size is None else size, layout=layout, **dst)
    return R.normalize(src, target, means, stds, orders)


def test_normalise_to_float_with_channel_order():
    x = RNG.integers(0, 255, (2, 3, 4, 3), endpoint=True).astype(np.uint8)
    means, stds = [10.0, 20.0, 30.0], [2.0, 4.0, 8.0]
    status, out, errors = normalize(tensor(x, layout=1), 1, [2, 3, 3, 4], means, stds, [2, 1, 0])
    assert status == 0, errors
    nchw = x.transpose(0, 3, 1, 2).astype(np.float32)[:, ::-1]  # source channel j lands in channel 2 - j
    ref = (nchw - np.float32(means).reshape(1, 3, 1, 1)) / np.float32(stds).reshape(1, 3, 1, 1)
    assert np.array_equal(values(out), ref)


@pytest.mark.parametrize("channels, expected", [(3, [0, 1, 2, 127, -128]), (5, [0, 2, 2, 127, -128])])
def test_int8_inputs_fixed_and_float_paths(channels, expected):
    x = np.zeros((1, 1, 5, channels), np.uint8)
    x[0, 0, :, 0] = [128, 129, 130, 255, 0]
    status, out, _ = normalize(tensor(x, layout=1), 3, [1, channels, 1, 5], [127.5] * 4, [128.0] * 4,
                               scales=[1 / 128], zero_points=[0])
    assert status == 0 and values(out)[0, 0, 0].tolist() == expected


@pytest.mark.parametrize("dst_type", [3, 5])
@pytest.mark.parametrize("channels", [3, 5])  # the fixed-point form and the floating-point one
@pytest.mark.parametrize("packed", [False, True])
def test_quantised_inputs_of_float_sources_are_those_of_the_same_float16_values(dst_type, channels, packed):
    """A float32 source quantised into int8 and int16 inputs (rows of several
    vectors with a tail, padding columns of the packed layout) gives the codes
    of a float16 source of the same values, element by element: NaN and the
    infinities, ties at halves, values past either end, both forms."""
    rng = np.random.default_rng(channels + dst_type)
    h, w = 3, 21
    x = (rng.standard_normal((1, h, w, channels)) * 60).astype(np.float16)
    x.flat[:12] = [np.nan, np.inf, -np.inf, 0.5, 1.5, -2.5, 127.5, -128.5, 6e4, -6e4, 0.0, -0.0]
    x.flat[-5:] = np.float16(rng.integers(-300, 300, 5)) + np.float16(0.5)
    means, stds = [1.5, -20.0, 100.0, 0.25, 7.0], [2.0, 0.5, 64.0, 3.0, 1.0]
    dst = dict(scales=[0.05], zero_points=[5])
    if packed:
        dims, dst = [1, 1, h, w, 16], dict(dst, layout=64, size=h * 32 * 16 * (1 if dst_type == 3 else 2),
                                           origin=[1, channels, h, w], width_align=32)
    else:
        dims = [1, channels, h, w]
    codes = []
    for src in (x.astype(np.float32), x):
        status, out, errors = normalize(tensor(src, layout=1), dst_type, dims, means[:channels], stds[:channels],
                                        **dst)
        assert status == 0, errors
        codes.append(values(out))
    np.testing.assert_array_equal(codes[0], codes[1])
    assert len(np.unique(codes[0])) > 20 and codes[0].min() < -100 and codes[0].max() > 100


@pytest.mark.parametrize("dst_type", [3, 5])
@pytest.mark.parametrize("channels", [6, 16])
def test_quantised_inputs_of_more_than_four_float_channels_follow_the_float_steps(dst_type, channels):
    """Float32 sources of more than four channels quantised into int8 and int16
    inputs take the floating-point form: (x - m') / s' in single precision
    with s' = std x scale and m' = mean - s' x zero point (the channels past
    the fourth with the first channel's pair), rounded half to even, NaN the
    highest code, clamped. NumPy's float32 steps give every code, for values
    no float16 holds (ties and their neighbours, subnormals, the float
    extremes, NaN, the infinities) and rows with a tail."""
    rng = np.random.default_rng(channels * dst_type)
    h, w = 3, 29
    means, stds = [1.5, -20.0, 100.0, 0.25], [2.0, 0.5, 64.0, 3.0]
    scale, zp = np.float32(0.05 if dst_type == 3 else 0.002), -7
    s = np.float32(stds) * scale
    m = np.float32(means) - s * np.float32(zp)
    p = np.where(np.arange(channels) < 4, np.arange(channels), 0)  # the first four channels' own, then the first's
    top = 160 if dst_type == 3 else 40000
    x = (m[p] + rng.standard_normal((1, h, w, channels)) * s[p] * top / 2).astype(np.float32)
    ties = (m[p] + (rng.integers(-top, top, (h, w, channels)) + np.float32(0.5)) * s[p]).astype(np.float32)
    x[0, :, ::2] = ties[:, ::2]
    x[0, :, 1::4] = np.nextafter(ties[:, 1::4], np.float32(np.inf))
    x.flat[:10] = [np.nan, np.inf, -np.inf, 1e-45, -1e-45, 3.4e38, -3.4e38, 0.0, -0.0, 1e30]
    status, out, errors = normalize(tensor(x, layout=1), dst_type, [1, channels, h, w], means, stds,
                                    scales=[float(scale)], zero_points=[zp])
    assert status == 0, errors
    with np.errstate(invalid="ignore", over="ignore"):
        y = (x[0].transpose(2, 0, 1) - m[p][:, None, None]) / s[p][:, None, None]
    lo, hi = (-128, 127) if dst_type == 3 else (-32768, 32767)
    expected = np.where(np.isnan(y), hi, np.clip(np.rint(np.nan_to_num(y, nan=0.0)), lo, hi))
    np.testing.assert_array_equal(values(out)[0], expected)
    assert len(np.unique(expected)) > 100


def test_packed_destination_padding():
    x = RNG.integers(0, 255, (1, 2, 10, 3), endpoint=True).astype(np.uint8)
    status, out, _ = normalize(tensor(x, layout=1), 3, [1, 1, 2, 10, 16], [0.0] * 4, [1.0] * 4, layout=64,
                               size=2 * 16 * 16, origin=[1, 3, 2, 10], width_align=16, scales=[1.0],
                               zero_points=[5])
    assert status == 0
    v = values(out, np.int8, [1, 1, 2 * 16, 16])[0, 0]
    rows = v.reshape(2, 16, 16)
    ref = np.clip(x[0].astype(np.float32) + 5, -128, 127)
    assert np.array_equal(rows[:, :10, :3], ref.astype(np.int8))
    assert (rows[:, 10:, :3] == 5).all() and (rows[:, :, 3:] == 0).all()


def test_normalisation_paths_and_saturation():
    f = np.float32([[1.0, -2.0], [3.9, 400.0]])
    status, out, _ = normalize(tensor(f, layout=0), 1, [2, 2], [5.0], [2.0], layout=0)
    assert status == 0 and values(out).tolist() == f.tolist()  # same type, no layout: a copy
    status, out, _ = normalize(tensor(f, layout=0), 2, [2, 2], [0.0], [1.0], layout=0)
    assert values(out).tolist() == [[1, 0], [3, 255]]  # uint8 saturates, never wraps
    status, out, _ = normalize(tensor(f, layout=0), 7, [2, 2], [0.3], [1.0], layout=0)
    assert values(out).tolist() == [[0, -2], [3, 399]]
    u = np.uint8([[10, 20]])
    status, out, _ = normalize(tensor(u, layout=0), 1, [1, 2], [4.0, 99.0], [2.0, 99.0], layout=0)
    assert values(out).tolist() == [[3.0, 8.0]]
    h = np.float32([70000.0, np.nan, -1.0]).reshape(1, 1, 1, 3)
    status, out, _ = normalize(tensor(h, layout=1), 10, [1, 3, 1, 1])
    assert values(out).view(np.uint16)[0, :2, 0, 0].tolist() == [0x7C00, 0x7E00]
    status, out, _ = normalize(tensor(np.float32([[[[300.0, -300.0]]]]), layout=1), 3, [1, 2, 1, 1],
                               scales=[1.0])
    assert values(out).ravel().tolist() == [127, -128]


@pytest.mark.parametrize("dtype, code", [(np.int32, 6), (np.int64, 7)])
def test_integer_inputs_of_their_own_type_pass_as_they_are(dtype, code):
    # Token ids, lengths, indices: never normalised, also where a mean and a
    # std are given, and exact beyond float32's 2**24.
    ids = np.array([[101, 2 ** 24 + 1, -3, 30521]], dtype)
    status, out, errors = normalize(tensor(ids, layout=0), code, [1, 4], [5.0], [2.0], layout=0)
    assert status == 0, errors
    assert values(out, dtype, [1, 4]).tolist() == ids.tolist()


# Integer ids at the ends of float32's and float64's exact integers and of
# their own type, with a mean and a std given: a plain input of its own type
# is copied, byte for byte.
ID_ENDS = {np.int64: [2 ** 24 - 1, 2 ** 24 + 1, -2 ** 24 - 1, 2 ** 53 + 1, -2 ** 53 - 1, 2 ** 63 - 1, -2 ** 63, 0],
           np.int32: [2 ** 24 - 1, 2 ** 24 + 1, -2 ** 24 - 1, 2 ** 31 - 1, -2 ** 31, 2 ** 31 - 2, -1, 0]}


@pytest.mark.parametrize("dtype, code", [(np.int32, 6), (np.int64, 7)])
@pytest.mark.parametrize("dims", [[8], [2, 4], [1, 2, 2, 2]])
def test_integer_inputs_at_the_ends_of_their_range_are_copied(dtype, code, dims):
    ids = np.array(ID_ENDS[dtype], dtype).reshape(dims)
    status, out, errors = normalize(tensor(ids, layout=0), code, dims, [5.0, 1.0], [2.0, 3.0], layout=0)
    assert status == 0, errors
    assert out["data"][:ids.nbytes] == ids.tobytes()


# (destination type, source channels, width, the destination's width
# alignment): integer inputs of their own type into the NPU's NC1HWC2 layout
# (blocks of 16 channels), one block, two, a part of one, padded rows.
BLOCKED_INTEGERS = [(t, c, w, a) for t in (3, 5, 6, 7) for c, w, a in ((16, 4, 1), (32, 3, 1), (5, 3, 1), (16, 3, 4),
                                                                     (20, 5, 8))]


@pytest.mark.parametrize("code, channels, width, align", BLOCKED_INTEGERS)
def test_integer_inputs_in_the_blocked_layout_against_numpy(code, channels, width, align):
    """Identity parameters: the codes move, each to its channel block,
    position and row of the destination, NumPy's NC1HWC2 image of them;
    the padding columns and channels are zero."""
    dtype = {3: np.int8, 5: np.int16, 6: np.int32, 7: np.int64}[code]
    info = np.iinfo(dtype)
    rng = np.random.default_rng(channels * width + code)
    x = rng.integers(max(info.min, -1000), min(info.max, 1000), (1, 2, width, channels), endpoint=True).astype(dtype)
    image, dims = pack_reference(x.transpose(0, 3, 1, 2), 16, align)
    status, out, errors = normalize(tensor(x, layout=1), code, dims, [0.0] * 4, [1.0] * 4, layout=64,
                                    size=image.nbytes, origin=[1, channels, 2, width], width_align=align,
                                    scales=[1.0], zero_points=[0])
    assert status == 0, errors
    np.testing.assert_array_equal(values(out, dtype, image.shape), image)


@pytest.mark.parametrize("dtype, code", [(np.int32, 6), (np.int64, 7)])
def test_whole_numbers_beyond_float_in_the_blocked_layout_move_exactly(dtype, code):
    """Ids at float32's and their own type's ends, in the blocked layout with
    identity parameters: NumPy's NC1HWC2 image of them, not their float
    values."""
    x = np.array(ID_ENDS[dtype], dtype).reshape(1, 1, 2, 4)
    image, dims = pack_reference(x.transpose(0, 3, 1, 2), 16, 1)
    status, out, errors = normalize(tensor(x, layout=1), code, dims, [0.0] * 4, [1.0] * 4, layout=64,
                                    size=image.nbytes, origin=[1, 4, 1, 2], width_align=1, scales=[1.0],
                                    zero_points=[0])
    assert status == 0, errors
    np.testing.assert_array_equal(values(out, dtype, image.shape), image)


@pytest.mark.parametrize("src, dst_type, dims, layout, message", [
    (tensor(np.int8([[1]]), layout=1), 1, [1, 1], 0,
     "Normalize does not support for this data type. src type(3), dst type fbs::TensorType_FLOAT"),
    (tensor(np.float32([[1]]), layout=1), 6, [1, 1], 0, "src type(1), dst type(6)"),
    (tensor(np.zeros((1, 1, 1, 1), np.float32), layout=0), 3, [1, 1, 1, 1], 2,
     "Meet unsupported src layout for normalize: 0"),
    (tensor(np.zeros((1, 1, 1, 1), np.float32), layout=1), 1, [1, 1, 1, 1], 5,
     "Meet unsupported dst layout for normalize: 5"),
    (tensor(np.zeros((1, 2, 2, 4), np.float32), layout=1), 1, [1, 3, 2, 2], 2, "4 source channels for 3"),
    (tensor(np.zeros((1, 2, 2, 2), np.float32), layout=1), 1, [1, 2, 2, 2], 2, "the input 16 of 32"),
    (tensor(np.zeros((1, 2, 2, 2), np.float32), layout=1), 1, [1, 2, 2, 2], 2, "channel order 5 of channel 0"),
])
def test_normalisation_refusals(src, dst_type, dims, layout, message):
    short = "the input 16" in message
    status, out, errors = normalize(src, dst_type, dims, layout=layout, size=16 if short else None,
                                    orders=[5, 1] if "order" in message else None)
    assert status == -1 and any(message in e for e in errors), errors
    assert set(out["data"]) <= {0}


def test_int8_repack():
    x = RNG.integers(-128, 127, (1, 2, 2, 3)).astype(np.int8)
    status, out, _ = normalize(tensor(x, layout=1), 3, [1, 1, 2, 2, 16], orders=[2, 1, 0, 3], layout=64,
                               origin=[1, 3, 2, 2])
    assert status == 0
    assert np.array_equal(values(out, np.int8, [4, 16])[:, :3], x.reshape(4, 3))  # no reorder on the direct path
    status, out, _ = normalize(tensor(x, layout=1), 3, [1, 3, 2, 2], orders=[2, 1, 0, 3])
    assert np.array_equal(values(out), x.transpose(0, 3, 1, 2)[:, ::-1])


# ------------------------------------------------------------ top-N

def test_top_n():
    scores = RNG.standard_normal(1000).astype(np.float32)
    top = R.top_n(tensor(scores.reshape(1, 1000), layout=2), 5)
    assert [i for _, i in top] == np.argsort(-scores)[:5].tolist()
    assert R.select_top_n([0.5, 0.9, 0.9, 0.1], 2) == [(pytest.approx(0.9), 1), (pytest.approx(0.9), 2)] or \
        R.select_top_n([0.5, 0.9, 0.9, 0.1], 2) == [(pytest.approx(0.9), 2), (pytest.approx(0.9), 1)]
    assert R.top_n(tensor(np.int8([[20, 0]]), layout=2, scales=[0.5], zero_points=[10]), 1) == [(5.0, 0)]
    x = RNG.integers(-128, 127, (1, 20, 1, 1)).astype(np.int8)
    image, dims = pack_reference(x, 16)
    top = R.top_n(tensor(image, layout=64, dims=dims, origin=[1, 20, 1, 1], scales=[0.1]), 3)
    assert [i for _, i in top] == np.argsort(-x.ravel(), kind="stable")[:3].tolist() or \
        sorted(s for s, _ in top) == sorted((np.sort(x.ravel())[-3:] * np.float32(0.1)).tolist())
    # A uint8 output is scored by its values and leaves no error behind; other
    # types without a float view still say so.
    assert R.top_n(tensor(np.uint8([[1, 200, 3]]), layout=2), 1) == [(200.0, 1)]
    assert R.print_top_n(tensor(np.uint8([[1, 2]]), layout=2), 5) == []
    assert R.print_top_n(tensor(np.uint16([[1, 2]]), layout=2), 5) == ["Meet unsupported tensor dtype: 4 for topN"]


def test_int16_input_whose_factor_has_no_16_bit_form():
    # 1 / (std x scale) = 65536 does not fit the fixed-point pair: the values
    # come from the floating-point form, not from a zero multiplier.
    x = np.float32([[[[0.25, -0.5, 0.0]]]])
    status, out, _ = normalize(tensor(x, layout=1), 5, [1, 3, 1, 1], [0.0] * 4, [1.0] * 4,
                               scales=[1 / 65536], zero_points=[0])
    assert status == 0 and values(out).ravel().tolist() == [16384, -32768, 0]


# (source channels, destination type and dims, layout, orders, the refusal or
# None). The first four channels' orders must name one of those channels:
# each bound of 0..used - 1 exactly, on the normalising path, the int8 repack
# and an input of more than four channels (used: 4); orders inside the bounds
# move source channel j to channel orders[j] (NumPy's transpose and take).
ORDER_BOUNDS = [
    (2, 1, [1, 2, 2, 3], 2, [2, 0], "channel order 2 of channel 0 is outside 0..1"),
    (2, 1, [1, 2, 2, 3], 2, [0, -1], "channel order -1 of channel 1 is outside 0..1"),
    (3, 3, [1, 3, 2, 3], 2, [0, 1, 3], "channel order 3 of channel 2 is outside 0..2"),
    (5, 1, [1, 5, 2, 3], 2, [4, 1, 2, 3], "channel order 4 of channel 0 is outside 0..3"),
    (2, 1, [1, 2, 2, 3], 2, [1, 0], None),
    (3, 3, [1, 3, 2, 3], 2, [2, 0, 1], None),
    (5, 1, [1, 5, 2, 3], 2, [3, 2, 1, 0], None),
]


@pytest.mark.parametrize("channels, dst_type, dims, layout, orders, message", ORDER_BOUNDS)
def test_channel_orders_at_and_past_their_bounds(channels, dst_type, dims, layout, orders, message):
    dtype = np.int8 if dst_type == 3 else np.float32
    x = RNG.integers(-100, 100, (1, 2, 3, channels)).astype(dtype)
    status, out, errors = normalize(tensor(x, layout=1), dst_type, dims, orders=orders, layout=layout)
    if message is not None:
        assert status == -1 and any(message in e for e in errors), errors
        assert set(out["data"]) <= {0}
        return
    assert status == 0, errors
    ref = np.empty((1, channels, 2, 3), dtype)
    for j in range(channels):
        ref[:, orders[j] if j < 4 else j] = x[..., j]
    assert np.array_equal(values(out, dtype, dims), ref)


@pytest.mark.parametrize("source", [
    np.int32([[2 ** 24 + 1, -(2 ** 24) - 1, 2 ** 31 - 1, -(2 ** 31), 0, 16777217]]),
    np.int16([[32767, -32768, 1, -1, 0, 2]]),
    np.uint8([[255, 0, 1, 128, 7, 9]]),
])
def test_whole_numbers_into_an_int64_input_widen_exactly(source):
    """Integer sources without a mean or std reach an int64 input (token ids)
    value for value, NumPy's astype: ids of an int32 source beyond float's
    exact range (2^24 + 1, the int32 extremes) keep their value."""
    status, out, errors = normalize(tensor(source, layout=0), 7, list(source.shape), layout=0)
    assert status == 0, errors
    assert np.array_equal(values(out, np.int64, list(source.shape)), source.astype(np.int64))
