"""Tests of the shared utilities against references we did not write:
OpenCV-written images, NumPy, scipy.spatial.distance, subprocess, torch."""

import copy
import logging
import os
import re
import subprocess
import sys
import zipfile
from types import SimpleNamespace

import cv2
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper
from scipy.spatial import distance

from qelv.api import qelv_utils as U
from qelv.api.qelv_log import qelvLog

YELLOW = "\x1b[1;33m"
END = "\x1b[0m"


@pytest.fixture
def logs():
    """(level, message) of every record of the package logger during a test."""
    records = []

    class _Collect(logging.Handler):
        def emit(self, record):
            records.append((record.levelno, record.getMessage()))

    handler = _Collect(level=1)
    qelvLog.logger.addHandler(handler)
    yield records
    qelvLog.logger.removeHandler(handler)


def _warn(msg):
    """A warning as logged without the caller's name."""
    return (30, YELLOW + msg + END)


def _error_text(excinfo):
    return str(excinfo.value)


# --------------------------------------------------------------------------
# Small helpers


@pytest.mark.parametrize("from_shape,to_shape", [
    ((), (2, 3)), ((), ()), ((3, 1), (2, 3, 4)), ((1, 3), (5, 3)), ((3,), (1,)),
    ((2, 3), (3, 3)), ((1, 1, 1), (3, 3)), ((1,), ()), ((4, 1), (4, 5)),
    ((5,), (2, 5)), ((2, 1, 5), (2, 7, 5)), ((1, 5), (5, 1)),
])
def test_can_broadcast_to_matches_numpy_one_directional(from_shape, to_shape):
    try:
        expected = np.broadcast_shapes(from_shape, to_shape) == tuple(to_shape)
    except ValueError:
        expected = False
    assert U.can_broadcast_to(from_shape, to_shape) is expected
    assert U.can_broadcast_to(list(from_shape), np.array(to_shape, dtype=np.int64)) is expected


@pytest.mark.parametrize("from_shape,to_shape,expected", [
    ((1.0, 3), (4, 3), True),
    ((None, 3), (None, 3), True),
    ((None, 3), (2, 3), False),
    (("N", 3), ("N", 3), True),
    (("N", 3), ("M", 3), False),
])
def test_can_broadcast_to_non_integer_dims(from_shape, to_shape, expected):
    assert U.can_broadcast_to(from_shape, to_shape) is expected


def test_list_flatten():
    arr = np.arange(3)
    d = {"k": 1}
    cases = [
        (5, [5]), ([], []), ((), []), ([[1, (2, [3])], [], 4], [1, 2, 3, 4]),
        (["ab", ("cd",)], ["ab", "cd"]), ([None, [d]], [None, d]),
    ]
    for value, expected in cases:
        assert U.list_flatten(value) == expected
    out = U.list_flatten([[arr], (arr,)])
    assert out[0] is arr and out[1] is arr and len(out) == 2
    # Leaves of a list subclass / tuple subclass are flattened too.
    Point = __import__("collections").namedtuple("Point", "x y")
    assert U.list_flatten([Point(1, [2])]) == [1, 2]
    # A new list, even for a flat input.
    flat = [1, 2]
    assert U.list_flatten(flat) is not flat


def test_list_flatten_deep_and_cyclic():
    deep = [7]
    for _ in range(5000):
        deep = [deep]
    assert U.list_flatten(deep) == [7]
    cyclic = [1]
    cyclic.append(cyclic)
    with pytest.raises(ValueError):
        U.list_flatten(cyclic)


def test_table_copy_is_a_deepcopy_that_keeps_shared_entries_shared():
    shared = [0.5, -1.0]
    arr = np.arange(3, dtype=np.float32)
    tab = {"a": {"min": shared, "max": [2.0], "shape": (1, 3), "scale": [np.float32(0.1)], "w": arr},
           "b": {"min": shared, "nested": [[1, 2], shared, {"k": None}]}}
    tab["b"]["self"] = tab["b"]
    ours, ref = U.table_copy(tab), copy.deepcopy(tab)
    assert repr(ours) == repr(ref)
    # Shared objects stay shared within the copy and leave the original alone.
    assert ours["a"]["min"] is ours["b"]["min"] is ours["b"]["nested"][1]
    assert ours["b"]["self"] is ours["b"]
    ours["a"]["min"][0] = 9.0
    ours["a"]["w"][0] = 7
    assert shared == [0.5, -1.0] and arr[0] == 0 and ours["b"]["min"][0] == 9.0
    assert type(ours["a"]["scale"][0]) is np.float32


def test_fetch_qelv_file_extension():
    F = U.QELVFileType
    assert [U.fetch_qelv_file_extension(k) for k in (F.model, F.data, F.quantize, F.quantize_cfg)] \
        == [".json", ".data", ".quantize", ".quantization.cfg"]
    for other in (4, 1, "quantize_cfg", None, "model.json"):
        assert U.fetch_qelv_file_extension(other) is None
    assert F.quantize_cfg != 4


def test_init_dump_file_and_dump_stdout_str(tmp_path):
    f = tmp_path / "log.txt"
    f.write_text("old content")
    U.init_dump_file(str(f))
    assert f.exists() and f.read_bytes() == b""
    new = tmp_path / "new.txt"
    U.init_dump_file(new)
    assert new.read_bytes() == b""
    U.dump_stdout_str("first", str(new))
    U.dump_stdout_str("second\n", str(new))
    assert new.read_text() == "firstsecond\n"
    U.dump_stdout_str("x", str(tmp_path / "created.txt"))
    assert (tmp_path / "created.txt").read_text() == "x"
    for fn in (U.init_dump_file, lambda p: U.dump_stdout_str("x", p)):
        with pytest.raises(FileNotFoundError):
            fn(str(tmp_path / "missing_dir" / "f.txt"))


@pytest.mark.parametrize("kind", ["link", "dangling link", "fifo", "folder", "read by the session"])
def test_dump_stdout_str_appends_only_to_a_regular_file_of_its_own(tmp_path, kind):
    """The text goes into a new file that takes the name after what the
    regular file there held: a link there is never written through, nor is
    a file made where it points; a FIFO is not waited on; what is no
    regular file, or a file the session read, is refused and left as it
    stands."""
    os.chdir(tmp_path)
    os.mkdir("outside")
    with open("outside/theirs.txt", "w") as f:
        f.write("theirs")
    at = tmp_path / "log.txt"
    if kind == "link":
        os.symlink(tmp_path / "outside" / "theirs.txt", at)
    elif kind == "dangling link":
        os.symlink(tmp_path / "outside" / "made.txt", at)
    elif kind == "fifo":
        os.mkfifo(at)
    elif kind == "folder":
        at.mkdir()
    else:
        at.write_text("list")
        U.read_regular(str(at), read_as="dataset list")
    try:
        with pytest.raises(OSError) as raised:
            U.dump_stdout_str("x", str(at))
    finally:
        U.forget_reads()
    assert str(at) in str(raised.value)
    assert sorted(os.listdir("outside")) == ["theirs.txt"] and open("outside/theirs.txt").read() == "theirs"
    assert os.path.islink(at) == kind.endswith("link")
    assert sorted(os.listdir(tmp_path)) == ["log.txt", "outside"]
    if kind == "read by the session":
        assert at.read_text() == "list"


def test_dump_stdout_str_keeps_what_the_file_held(tmp_path):
    at = tmp_path / "log.txt"
    at.write_bytes(b"old\x00\xff\n")
    U.dump_stdout_str("new", str(at))
    U.dump_stdout_str(" more\n", at)
    assert at.read_bytes() == b"old\x00\xff\nnew more\n"
    assert os.listdir(tmp_path) == ["log.txt"]


# --------------------------------------------------------------------------
# Dataset list


def test_get_input_paths_resolves_against_list_directory(tmp_path, monkeypatch):
    data = tmp_path / "data"
    data.mkdir()
    lst = data / "list.txt"
    lines = [
        "img/1.jpg img/1.npy",
        "",
        "  \t ",
        "a.jpg  b.jpg",
        "a.jpg\tb.jpg",
        " \tc.png \t",
        "# calibration images",
        "../x.npy /abs/./y.jpg",
        "sub//./z.bmp",
    ]
    lst.write_bytes(("\r\n".join(lines) + "\rlast.npy\n").encode())
    monkeypatch.chdir(tmp_path)
    cwd = os.getcwd()
    d = os.path.realpath(str(data))
    j = lambda *p: os.path.normpath(os.path.join(*p))  # noqa: E731
    assert U.get_input_paths("data/list.txt") == [
        [j(d, "img/1.jpg"), j(d, "img/1.npy")],
        [j(d, "a.jpg"), j(d, "b.jpg")],
        [j(d, "a.jpg\tb.jpg")],
        [j(d, "c.png")],
        [j(d, "#"), j(d, "calibration"), j(d, "images")],
        [os.path.join(os.path.dirname(d), "x.npy"), "/abs/y.jpg"],
        [j(d, "sub", "z.bmp")],
        [j(d, "last.npy")],
    ]
    assert os.getcwd() == cwd
    # Every path absolute and normalised, whatever the caller's directory.
    monkeypatch.chdir("/")
    assert U.get_input_paths(str(lst))[0] == [j(d, "img/1.jpg"), j(d, "img/1.npy")]


@pytest.mark.parametrize("dataset", [0, 2, None, ["list.txt"]])
def test_get_input_paths_refuses_what_is_not_a_path(dataset):
    with pytest.raises(TypeError, match="must be the path of a dataset list file"):
        U.get_input_paths(dataset)


def test_get_input_paths_symlinked_directory_and_empty(tmp_path, monkeypatch):
    store = tmp_path / "store"
    store.mkdir()
    (store / "list.txt").write_text("p.npy\n")
    link = tmp_path / "link"
    link.symlink_to(store, target_is_directory=True)

    def no_chdir(*_):
        raise AssertionError("the working directory of the process must not change")

    # Other threads keep resolving relative paths against the caller's directory.
    monkeypatch.setattr(os, "chdir", no_chdir)
    monkeypatch.setattr(os, "fchdir", no_chdir)
    assert U.get_input_paths(str(link / "list.txt")) == [[str(store.resolve() / "p.npy")]]
    empty = tmp_path / "empty.txt"
    empty.write_text("\n   \n\t\n\r\n")
    assert U.get_input_paths(str(empty)) == []


def test_get_input_paths_errors_leave_cwd(tmp_path):
    cwd = os.getcwd()
    with pytest.raises(ValueError, match="The dataset list '.*nope.txt' cannot be read: No such file or directory!"):
        U.get_input_paths(str(tmp_path / "nope.txt"))
    with pytest.raises(ValueError, match="is a directory, not a dataset list file!"):
        U.get_input_paths(str(tmp_path))
    bad = tmp_path / "bad.txt"
    bad.write_bytes(b"ok.npy\r\n\xff\xfe\xfa.npy\n")
    with pytest.raises(ValueError, match=re.escape("The line 2 of the dataset '{}' is not UTF-8 text: "
                                                   "b'\\xff\\xfe\\xfa.npy' at byte 1!".format(bad))):
        U.get_input_paths(str(bad))
    assert os.getcwd() == cwd


# --------------------------------------------------------------------------
# Input loading


@pytest.fixture
def bgr_image(tmp_path):
    """A lossless 6 x 8 BGR image written by OpenCV, and its pixels."""
    rng = np.random.default_rng(0)
    pixels = rng.integers(0, 256, size=(6, 8, 3), dtype=np.uint8)
    path = tmp_path / "img.png"
    assert cv2.imwrite(str(path), pixels)
    return str(path), pixels


def test_image_at_model_size_keeps_pixels(bgr_image, logs):
    path, bgr = bgr_image
    rgb = bgr[..., ::-1]
    # Blanks around the path and an upper-case extension are accepted.
    upper = path[:-4] + ".PNG"
    os.rename(path, upper)
    out = U.get_input_img("  " + upper + " \t", "ignored", [1, 3, 6, 8], "nchw", False)
    assert out.dtype == np.uint8 and out.shape == (1, 3, 6, 8)
    assert out.flags.c_contiguous
    np.testing.assert_array_equal(out[0], rgb.transpose(2, 0, 1))
    out = U.get_input_img(upper, "nchw", [1, 6, 8, 3], "nhwc", True)
    np.testing.assert_array_equal(out[0], bgr)
    assert logs == []  # an image gains its batch axis without a warning


def test_image_resized_and_grey(bgr_image, logs):
    path, bgr = bgr_image
    rgb = cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB)
    ref = cv2.resize(rgb, (5, 3))
    out = U.get_input_img(path, "nhwc", [1, 3, 5, 3], "nhwc", False)
    np.testing.assert_array_equal(out[0], ref)
    grey = U.get_input_img(path, "nhwc", [1, 3, 5, 1], "nhwc", False)
    assert grey.shape == (1, 3, 5, 1) and grey.dtype == np.uint8
    # ITU-R 601 luma of the resized picture, within OpenCV's rounding.
    luma = ref[..., 0] * 0.299 + ref[..., 1] * 0.587 + ref[..., 2] * 0.114
    assert np.abs(grey[0, ..., 0].astype(float) - luma).max() <= 1.0
    grey_bgr = U.get_input_img(path, "nhwc", [1, 1, 3, 5], "nchw", True)
    np.testing.assert_array_equal(grey_bgr[0, 0], grey[0, ..., 0])
    assert logs == []


def test_npy_file_is_nhwc(tmp_path, logs):
    arr = np.arange(4 * 5 * 3, dtype=np.uint16).reshape(4, 5, 3)
    p = tmp_path / "a.npy"
    np.save(p, arr)
    out = U.get_input_img(str(p), "nchw", [1, 3, 4, 5], "nchw", False)
    assert out.dtype == np.uint16
    np.testing.assert_array_equal(out[0], arr.transpose(2, 0, 1))
    assert logs == [(30, YELLOW + "get_input_img: The dims of input(ndarray) shape (4, 5, 3) is "
                     "wrong, expect dims is 4! Try expand dims to (1, 4, 5, 3)!" + END)]
    # Stored NCHW data is still read as NHWC.
    np.save(p, np.zeros((1, 3, 4, 4), np.float32))
    with pytest.raises(ValueError) as ei:
        U.get_input_img(str(p), "nchw", [1, 3, 4, 4], "nchw", False)
    assert _error_text(ei) == "The input(ndarray) shape (1, 3, 4, 4) is wrong, expect 'nhwc' like (1, 4, 4, 3)!"


def test_npy_never_unpickles(tmp_path):
    p = tmp_path / "obj.npy"
    np.save(p, np.array([{"a": 1}], dtype=object), allow_pickle=True)
    with pytest.raises(ValueError, match="allow_pickle"):
        U.get_input_img(str(p), "nhwc", [1, 1], "nhwc", False)
    z = tmp_path / "arch.npy"
    with open(z, "wb") as f:
        np.savez(f, a=np.zeros(3))
    with pytest.raises(ValueError) as ei:
        U.get_input_img(str(z), "nhwc", [1, 3], "nhwc", False)
    assert _error_text(ei) == "The ndarray of {} is invalid!".format(z)


@pytest.mark.parametrize("name,r_shape,message", [
    ("a.npz", [1, 3, 4, 4], "Not support file_ext = .npz in file '{p}'"),
    ("a.jpe", [1, 3, 4, 4], "Not support file_ext = .jpe in file '{p}'"),
    ("noext", [1, 3, 4, 4], "Not support file_ext =  in file '{p}'"),
    (".png", [1, 3, 4, 4], "Not support file_ext =  in file '{p}'"),
    ("missing.jpg", [1, 3, 4, 4], "The input file '{p}' does not exist!"),
    ("img.png", [3, 4, 4], "The height_width of r_shape [4] is invalid!"),
    ("img.png", [1, 4, 6, 8], "The channel of r_shape must be 3!"),
    ("img.png", [1, 3, 6, 8, 1], "The height_width of r_shape [6, 8, 1] is invalid!"),
    ("img.png", [1, 10], "The height_width of r_shape [] is invalid!"),
])
def test_path_errors(bgr_image, tmp_path, name, r_shape, message):
    p = str(tmp_path / name)
    with pytest.raises(ValueError) as ei:
        U.get_input_img(" " + p + " ", "nhwc", r_shape, "nchw", False)
    assert _error_text(ei) == message.format(p=p)


@pytest.mark.parametrize("sample,s_layout,r_shape,r_layout,message", [
    ([1, 2], "nhwc", [1, 2], "nhwc", "Not support path_array"),
    ((1, 2), "nhwc", [1, 2], "nhwc", "Not support path_array"),
    (np.zeros((1, 2, 3)), "nhwc", [2, 3], "nhwc", "The input shape (1, 2, 3) is wrong, expect [2, 3]!"),
    (np.zeros((1, 3, 4, 4)), "nhwc", [1, 3, 4, 4], "nchw",
     "The input(ndarray) shape (1, 3, 4, 4) is wrong, expect 'nhwc' like (1, 4, 4, 3)!"),
    (np.zeros((1, 8, 8, 3)), "nhwc", [1, 4, 4, 1], "nhwc",
     "The input(ndarray) shape (1, 8, 8, 3) is wrong, expect 'nhwc' like (1, 4, 4, 1)!"),
    (np.zeros((1, 4, 4, 3)), "nchw", [1, 3, 4, 4], "nchw",
     "The input(ndarray) shape (1, 4, 4, 3) is wrong, expect 'nchw' like (1, 3, 4, 4)!"),
    (np.zeros((1, 3, 4, 4)), "nchw", [1, 3, 4, 4], "nhwc",
     "The input(ndarray) shape (1, 3, 4, 4) is wrong, expect 'nchw' like (1, 4, 3, 4)!"),
    (np.zeros((1, 3, 4, 4)), "other", [1, 3, 4, 5], "nchw",
     "The input shape (1, 3, 4, 4) is wrong, expect [1, 3, 4, 5]!"),
    (np.zeros((1, 3, 4, 4)), "nchw", [np.int64(2), 3, 4, 4], "nchw",
     "The input(ndarray) shape (1, 3, 4, 4) is wrong, expect 'nchw' like (2, 3, 4, 4)!"),
])
def test_array_errors(sample, s_layout, r_shape, r_layout, message):
    with pytest.raises(ValueError) as ei:
        U.get_input_img(sample, s_layout, r_shape, r_layout, False)
    assert _error_text(ei) == message


def test_supplied_arrays_layouts_and_identity(logs):
    rng = np.random.default_rng(1)
    nhwc = rng.random((1, 4, 5, 3)).astype(np.float32)
    # Already in shape and layout: the very object.
    assert U.get_input_img(nhwc, "nhwc", [1, 4, 5, 3], "nhwc", False) is nhwc
    nchw = U.get_input_img(nhwc, "nhwc", [1, 3, 4, 5], "nchw", False)
    np.testing.assert_array_equal(nchw, np.transpose(nhwc, (0, 3, 1, 2)))
    assert nchw.flags.c_contiguous and not np.shares_memory(nchw, nhwc)
    back = U.get_input_img(nchw, "nchw", [1, 4, 5, 3], "nhwc", False)
    np.testing.assert_array_equal(back, nhwc)
    assert back.flags.c_contiguous
    # A transposition copies even where the transposed view is contiguous.
    tiny = np.zeros((1, 1, 1, 1), np.float32)
    t = U.get_input_img(tiny, "nhwc", [1, 1, 1, 1], "nchw", False)
    assert not np.shares_memory(t, tiny)
    # Unknown source layout with a 4-d shape: only the final check.
    odd = np.zeros((1, 4, 5, 3))
    assert U.get_input_img(odd, "NCHW", [1, 4, 5, 3], "nchw", False) is odd
    # Ranks other than 4: no layout handling, the dims warning.
    v = U.get_input_img(np.arange(10), "nchw", [1, 10], "nchw", False)
    assert v.shape == (1, 10)
    hwc = rng.random((4, 5, 3))
    assert U.get_input_img(hwc, "nhwc", [1, 4, 5, 3], "nhwc", False).shape == (1, 4, 5, 3)
    assert [m for _, m in logs] == [
        YELLOW + "get_input_img: The dims of input(ndarray) shape (10,) is wrong, expect dims "
        "is 2! Try expand dims to (1, 10)!" + END,
        YELLOW + "get_input_img: The dims of input(ndarray) shape (4, 5, 3) is wrong, expect "
        "dims is 4! Try expand dims to (1, 4, 5, 3)!" + END,
    ]


@pytest.mark.parametrize("dtype", [np.uint8, np.float32, np.float64])
def test_supplied_rgb_array_falls_back_to_grey(dtype, logs):
    rng = np.random.default_rng(2)
    rgb = rng.integers(0, 256, size=(1, 4, 5, 3)).astype(dtype)
    out = U.get_input_img(rgb, "nhwc", [1, 4, 5, 1], "nhwc", False)
    assert out.shape == (1, 4, 5, 1) and out.dtype == dtype
    luma = rgb[0, ..., 0] * 0.299 + rgb[0, ..., 1] * 0.587 + rgb[0, ..., 2] * 0.114
    assert np.abs(out[0, ..., 0].astype(float) - luma).max() <= 1.0
    if dtype != np.float64:
        np.testing.assert_array_equal(out[0, ..., 0], cv2.cvtColor(rgb[0], cv2.COLOR_RGB2GRAY))
    pre = "get_input_img: "
    assert logs == [
        (30, YELLOW + pre + "The input(ndarray) shape (1, 4, 5, 3) is wrong, expect 'nhwc' like "
         "(1, 4, 5, 1)!" + END),
        (30, YELLOW + pre + "But the input(ndarray) (1, 4, 5, 3) may be an RGB image, auto "
         "convert to GRAY (1, 4, 5, 1)!\n" + " " * 17
         + "!!! If it is not an RGB image, please convert it manually! !!!" + END),
    ]


def test_batch_replication():
    s = np.arange(3 * 2 * 2, dtype=np.float32).reshape(1, 3, 2, 2)
    out = U.get_input_img(s, "nchw", [4, 3, 2, 2], "nchw", False, r_expand_batch=4)
    np.testing.assert_array_equal(out, np.repeat(s, 4, axis=0))
    with pytest.raises(ValueError, match=r"expect 'nchw' like \(1, 3, 2, 2\)"):
        U.get_input_img(s, "nchw", [1, 3, 2, 2], "nchw", False, r_expand_batch=4)
    two = np.zeros((2, 3, 2, 2))
    with pytest.raises(ValueError, match=r"shape \(2, 3, 2, 2\) is wrong"):
        U.get_input_img(two, "nchw", [4, 3, 2, 2], "nchw", False, r_expand_batch=4)


# --------------------------------------------------------------------------
# Pre-processing


MEAN = [123.675, 116.28, 103.53]
STD = [58.395, 57.12, 57.375]


def test_preprocess_matches_numpy_in_both_layouts():
    rng = np.random.default_rng(3)
    nhwc = rng.integers(0, 256, size=(2, 5, 4, 3), dtype=np.uint8)
    keep = nhwc.copy()
    ref = ((nhwc.astype(np.float64) - np.array(MEAN)) / np.array(STD)).astype(np.float32)
    out = U.preprocess_input(nhwc, "nhwc", MEAN, STD, "float32")
    assert out.dtype == np.float32 and out.shape == nhwc.shape
    np.testing.assert_array_equal(out, ref)  # computed in double, then converted
    nchw = np.ascontiguousarray(nhwc.transpose(0, 3, 1, 2))
    out2 = U.preprocess_input(nchw, "nchw", MEAN, STD, np.float32)
    np.testing.assert_array_equal(out2, ref.transpose(0, 3, 1, 2))
    np.testing.assert_array_equal(nhwc, keep)
    # float32 input: still double precision inside.
    f = rng.random((1, 2, 2, 3), dtype=np.float32) * 255
    ref_f = ((f.astype(np.float64) - np.array(MEAN)) / np.array(STD)).astype(np.float16)
    np.testing.assert_array_equal(U.preprocess_input(f, "nhwc", MEAN, STD, "float16"), ref_f)


@pytest.mark.parametrize("par,fused", [
    (None, False), ({}, False), ({"scale": 1}, False), ({"qmode": "other"}, False),
    ({"qmode": "fuse_mean_std"}, True), ({"qmode": "use_mean_std"}, True),
])
def test_preprocess_fused_modes_return_input(par, fused):
    x = np.full((1, 2, 2, 3), 10, dtype=np.uint8)
    out = U.preprocess_input(x, "nhwc", MEAN, STD, "float32", par)
    if fused:
        assert out is x
        # Shape, layout and channel count are not looked at.
        odd = np.zeros((1, 5, 2, 2), np.int16)
        assert U.preprocess_input(odd, "bogus", [1.0], [1.0], "float32", par=par) is odd
    else:
        assert out is not x and out.dtype == np.float32


@pytest.mark.parametrize("shape,layout,message", [
    ((1, 4, 4, 1), "nhwc", "Input tensor channel number must be equal to mean value, but 1 vs 3."),
    ((1, 1, 4, 4), "nchw", "The s_Input tensor channel number must be equal to mean value, but 1 vs 3."),
    ((1, 3, 4, 4), "NCHW", "Unsupport layout of NCHW"),
])
def test_preprocess_errors(shape, layout, message):
    with pytest.raises(ValueError) as ei:
        U.preprocess_input(np.zeros(shape), layout, MEAN, STD, "float32")
    assert _error_text(ei) == message


@pytest.mark.parametrize("shape,layout", [((1, 2, 2, 3), "nhwc"), ((1, 3, 2, 2), "nchw")])
@pytest.mark.parametrize("mean,std", [
    (None, STD), (MEAN, None), ([None] * 3, STD), (MEAN, [1.0, None, 1.0]),
])
def test_preprocess_refuses_missing_mean_or_std(shape, layout, mean, std):
    # NumPy would turn None into NaN and the whole input with it.
    with pytest.raises(TypeError, match="must be a list of numbers"):
        U.preprocess_input(np.ones(shape, np.float32), layout, mean, std, "float32")


def test_preprocess_other_ranks_std_and_dtype_errors():
    x = np.arange(12, dtype=np.uint8).reshape(2, 2, 3)
    out = U.preprocess_input(x, "NCHW", [1.0], [2.0, 3.0], "float32")
    np.testing.assert_array_equal(out, x.astype(np.float32))
    assert out is not x
    # One std for all channels in NHWC; zero std gives inf/nan, no failure.
    y = np.ones((1, 1, 1, 3), np.float32)
    np.testing.assert_array_equal(U.preprocess_input(y, "nhwc", [0, 0, 0], [2.0], "float32"),
                                  np.full((1, 1, 1, 3), 0.5, np.float32))
    with np.errstate(divide="ignore", invalid="ignore"):
        z = U.preprocess_input(y, "nhwc", [1, 0, 0], [0, 0, 1], "float32")
    assert np.isnan(z[0, 0, 0, 0]) and np.isinf(z[0, 0, 0, 1]) and z[0, 0, 0, 2] == 1
    with pytest.raises(ValueError):
        U.preprocess_input(np.ones((1, 3, 1, 1)), "nchw", [0, 0, 0], [2.0], "float32")
    with pytest.raises(TypeError):
        U.preprocess_input(y, "nhwc", [0, 0, 0], [1, 1, 1], "no_such_type")


# --------------------------------------------------------------------------
# Check printing


def _plain_line(name, o, t):
    o = np.asarray(o, np.float32).reshape(-1)
    t = np.asarray(t, np.float32).reshape(-1)
    return '    "{}": cosine = {},  euclidean = {}'.format(
        name, 1 - distance.cosine(o, t), distance.euclidean(o, t))


def test_check_results_pass_and_threshold(logs):
    rng = np.random.default_rng(4)
    t = rng.random((2, 3, 4)).astype(np.float32)
    o = t + rng.normal(0, 0.05, t.shape).astype(np.float32)
    cos = 1 - distance.cosine(o.reshape(-1), t.reshape(-1))
    # NumPy's own cosine similarity agrees with what is printed.
    np_cos = np.dot(o.ravel(), t.ravel()) / np.linalg.norm(o) / np.linalg.norm(t)
    assert abs(cos - np_cos) < 1e-5
    assert U.print_check_results("Onnx", ["same", "noisy"], [t, t], [t.copy(), o],
                                 cos_threshold=cos) is True
    assert logs == [(20, "Onnx check results:"), (20, _plain_line("same", t, t)),
                    (20, _plain_line("noisy", o, t))]
    logs.clear()
    above = np.nextafter(np.float64(cos), 2.0)
    n = qelvLog.n_warn
    assert U.print_check_results(3, ["noisy"], [t], [o], cos_threshold=above) is True
    assert logs == [(20, "3 check results:"), _warn(_plain_line("noisy", o, t))]
    assert qelvLog.n_warn == n + 1


def test_check_results_skips_empty_and_none(logs):
    t = np.ones(3, np.float32)
    assert U.print_check_results("p", [], [], []) is True
    assert logs == [(20, "p check results:")]
    logs.clear()
    assert U.print_check_results("p", ["a", "b", "c", "d", "extra"],
                                 [None, t, np.zeros((0, 3)), t], [t, None, t, t, t]) is True
    assert logs == [(20, "p check results:"),
                    _warn('    "c": array size = 0, maybe it is a dynamic graph!'),
                    (20, _plain_line("d", t, t))]
    with pytest.raises(IndexError):
        U.print_check_results("p", ["a"], [t, None], [t, t])
    with pytest.raises(IndexError):
        U.print_check_results("p", ["a", "b"], [t, None], [t])


def test_check_results_special_values(logs):
    t = np.array([1.0, 2.0, 3.0], np.float32)
    nan_t = np.array([np.nan, 1.0, 2.0], np.float32)
    infs = np.array([np.inf, -np.inf, 1.0], np.float32)
    zeros = np.zeros(4, np.float32)
    with np.errstate(invalid="ignore"):
        cos_nan = 1 - distance.cosine(nan_t, nan_t)
        cos_inf = 1 - distance.cosine(infs, nan_t)
        cos_zero = 1 - distance.cosine(zeros, zeros)
    assert U.print_check_results("p", ["both", "mixed", "zeros"], [nan_t, nan_t, zeros],
                                 [nan_t, infs, zeros]) is True
    assert logs[1:] == [
        _warn('    "both": cosine = {},  euclidean = nan  (truth: nan, out: nan)'.format(cos_nan)),
        _warn('    "mixed": cosine = {},  euclidean = nan  (truth: nan, out: inf/-inf)'.format(cos_inf)),
        _warn('    "zeros": cosine = {},  euclidean = 0.0  (array maybe all zeros)'.format(cos_zero)),
    ]
    logs.clear()
    bad = np.array([1.0, np.nan, 3.0], np.float32)
    assert U.print_check_results("p", list("abcd"), [t, t, t, t], [t, t, bad, bad]) is False
    assert logs == [
        (20, "p check results:"), (20, _plain_line("a", t, t)), (20, _plain_line("b", t, t)),
        (30, YELLOW + "print_check_results: NAN should not be in 2th output, check will be "
         "ignored, which may result in a loss in accuracy!" + END),
    ]


@pytest.mark.filterwarnings("ignore:.*quantized tensor creation:UserWarning")
def test_check_results_quantised_torch_outputs(logs):
    torch = pytest.importorskip("torch")
    gen = torch.Generator().manual_seed(0)
    ref = torch.rand(2, 8, generator=gen)
    q = torch.quantize_per_tensor(ref, 0.01, 3, torch.quint8)
    truth = q.int_repr().numpy()
    close = truth.copy()
    close[0, 0] += 1
    far = (255 - truth).astype(np.uint8)

    def expected(out, level):
        o_u8 = out.reshape(-1).astype(np.float32)
        t_u8 = truth.reshape(-1).astype(np.float32)
        deq = torch.dequantize(q).numpy().reshape(-1)
        o_f = (o_u8 - 3) * np.float32(0.01)
        line = '    "y": cosine = {},  euclidean = {}, cosine_f = {},  euclidean_f = {}'.format(
            1 - distance.cosine(o_u8, t_u8), distance.euclidean(o_u8, t_u8),
            1 - distance.cosine(o_f, deq), distance.euclidean(o_f, deq))
        return (20, line) if level == 20 else _warn(line)

    assert U.print_check_results("pt", ["y"], [truth], [close], torch_outputs=[q],
                                 cos_threshold=0.99) is True
    assert logs[1] == expected(close, 20)
    logs.clear()
    U.print_check_results("pt", ["y"], [truth], [far], torch_outputs=[q], cos_threshold=0.99)
    assert logs[1] == expected(far, 30)
    # Not uint8: the plain comparison, torch_outputs untouched.
    logs.clear()
    i8 = truth.astype(np.int8)
    U.print_check_results("pt", ["y"], [i8], [i8], torch_outputs=[object()])
    assert logs[1] == (20, _plain_line("y", i8, i8))


# --------------------------------------------------------------------------
# Command execution


PY = sys.executable


def test_exec_command_streams_and_status():
    both = [PY, "-c", "import sys; print('out'); print('err', file=sys.stderr)"]
    assert U.exec_command(both) == (0, "out\n")
    fail = [PY, "-c", "import sys; print('out'); sys.stderr.write('bad\\r\\nthing'); sys.exit(3)"]
    assert U.exec_command(fail) == (3, "bad\r\nthing")
    assert U.exec_command([PY, "-c", "import sys; sys.exit(4)"]) == (4, "")
    killed = ["sh", "-c", "kill -TERM $$"]
    assert U.exec_command(killed) == (subprocess.run(killed).returncode, "")
    assert U.exec_command(killed)[0] == -15


def test_exec_command_line_splitting_and_no_shell(tmp_path):
    ref = subprocess.run(["echo", "a", "b"], capture_output=True, text=True).stdout
    assert U.exec_command("echo a b") == (0, ref)
    assert U.exec_command("  echo   a  b  ") == (0, ref)
    assert U.exec_command('echo "a  b"') == (0, '"a b"\n')
    marker = tmp_path / "pwned"
    for shell in (False, True):
        assert U.exec_command("echo $HOME;touch {}".format(marker), use_shell=shell) == \
            (0, "$HOME;touch {}\n".format(marker))
    assert not marker.exists()
    for empty in ("", "   ", []):
        with pytest.raises(ValueError):
            U.exec_command(empty)
    with pytest.raises(FileNotFoundError):
        U.exec_command("echo\tx")
    with pytest.raises(FileNotFoundError):
        U.exec_command(["no-such-program-qelv"])


def test_exec_command_decoding():
    text = "模型转换"
    gbk = text.encode("gbk")
    with pytest.raises(UnicodeDecodeError):
        gbk.decode("utf-8")
    emit = "import sys; sys.{}.buffer.write({!r}); sys.exit({})"
    assert U.exec_command([PY, "-c", emit.format("stdout", gbk, 0)]) == (0, text)
    assert U.exec_command([PY, "-c", emit.format("stderr", gbk, 2)]) == (2, text)
    assert U.exec_command([PY, "-c", emit.format("stdout", text.encode(), 0)]) == (0, text)
    with pytest.raises(Exception, match="^Execute command decode returncode error$"):
        U.exec_command([PY, "-c", emit.format("stdout", b"\xff\xff", 0)])


# --------------------------------------------------------------------------
# Versions


@pytest.mark.parametrize("v1,v2,expected", [
    ("0.9.7", "0.9.4", 1), ("0.9.4", "0.9.7", -1), ("0.9.4", "0.9.4", 0),
    ("1.2.3", "1.2.10", -1), ("01.02.03", "1.2.3", 0), (" 1.2 .3", "1.2.3", 0),
    ("1.0.0", "0.100.0", 1), ("0.9.100", "0.10.0", -1), ("2.0.0", "1.99.99", 1),
])
def test_version_compare(v1, v2, expected):
    assert U.version_compare(v1, v2) == expected
    assert U.version_compare(ver1=v2, ver2=v1) == -expected


@pytest.mark.parametrize("bad", ["1.2", "1.2.3.4", "1.2.3-beta", "1..3", "a.b.c"])
def test_version_compare_rejects(bad):
    with pytest.raises(ValueError):
        U.version_compare(bad, "1.2.3")
    with pytest.raises(ValueError):
        U.version_compare("1.2.3", bad)


@pytest.mark.parametrize("installed,method,ver,expected", [
    ("1.10.0", "greater", "1.9", True),
    ("1.8.5", "greater", "1.9", False),
    ("1.3.9", "greater", "1.4.0", False),
    ("1.4.1", "greater", "1.4.0", True),
    ("1.10.0", "minor", "1.9.1", False),
    ("1.9.0", "minor", "1.9.1", True),
    ("2.0.1", "equal", "1.6", False),
    ("1.6.0", "equal", "1.6", True),
    ("1.6", "equal", "1.6.3.7", True),
    ("2.13.0+cpu", "equal", "2.13", True),
    ("2.13.0+cpu", "greater", "1.9.1", True),
    ("1.6.0", "other", "1.6", None),
])
def test_match_with_torch(monkeypatch, installed, method, ver, expected):
    torch = pytest.importorskip("torch")
    monkeypatch.setattr(torch, "__version__", installed)
    assert U._match_with_torch(method, ver) is expected


def test_match_with_torch_non_numeric_component(monkeypatch):
    torch = pytest.importorskip("torch")
    monkeypatch.setattr(torch, "__version__", "2.13.0+cpu")
    with pytest.raises(ValueError):
        U._match_with_torch("greater", "2.13.0")


@pytest.fixture(scope="module")
def torch_archive(tmp_path_factory):
    """A TorchScript archive saved by torch, and a copy of it whose version
    member is moved to the end of the archive."""
    torch = pytest.importorskip("torch")
    d = tmp_path_factory.mktemp("pt")
    saved = d / "linear.pt"
    torch.jit.save(torch.jit.script(torch.nn.Linear(2, 2)), str(saved))
    moved = d / "moved.pt"
    with zipfile.ZipFile(saved) as src, zipfile.ZipFile(moved, "w") as dst:
        infos = src.infolist()
        version = [i for i in infos if i.filename.endswith("/version")]
        for info in [i for i in infos if i not in version] + version:
            dst.writestr(info, src.read(info))
    return saved, moved


def _archive(path, members):
    with zipfile.ZipFile(path, "w") as z:
        for name, data in members:
            z.writestr(name, data)
    return str(path)


def test_pt_version_check_torch_archive(torch_archive, logs, monkeypatch):
    import torch

    saved, moved = torch_archive
    with zipfile.ZipFile(saved) as z:
        assert not z.infolist()[-1].filename.endswith("/version")
        fmt = z.read([n for n in z.namelist() if n.endswith("/version")][0])
    assert U.pt_version_check(str(saved)) is True
    assert logs == [(30, YELLOW + "pt_version_check: Check pt model version failed" + END)]
    assert fmt == b"3\n"  # format 3 stands for release 1.6
    logs.clear()
    assert U.pt_version_check(model=str(moved)) is True
    assert logs == [(30, YELLOW + "pt_version_check: Pt model version is 1.6(same as you can "
                     "check through <netron>), but the installed pytorch is {}. This could be "
                     "some of the reason if loading pytorch model failed.".format(torch.__version__)
                     + END)]
    logs.clear()
    monkeypatch.setattr(torch, "__version__", "1.6.2")
    assert U.pt_version_check(str(moved)) is True
    assert logs == []


def test_pt_version_check_formats(tmp_path, logs, monkeypatch):
    torch = pytest.importorskip("torch")
    monkeypatch.setattr(torch, "__version__", "1.9.0")
    assert U.pt_version_check(_archive(tmp_path / "a.pt", [("m/data.pkl", b"x"), ("m/version", b"6")]))
    assert logs == []
    for content in (b"3\r\n", b"7\n", b"0"):
        logs.clear()
        p = _archive(tmp_path / "b.pt", [("archive/version", content)])
        assert U.pt_version_check(p) is True
        text = content.decode().split("\n")[0]
        assert logs == [(30, YELLOW + "pt_version_check: Unknown pt model format version {!r}, "
                         "check pt model version skipped.".format(text) + END)]


def test_pt_version_check_bad_files(tmp_path):
    not_zip = tmp_path / "x.pt"
    not_zip.write_bytes(b"not a zip archive")
    with pytest.raises(zipfile.BadZipFile):
        U.pt_version_check(str(not_zip))
    with pytest.raises(IndexError):
        U.pt_version_check(_archive(tmp_path / "empty.pt", []))
    with pytest.raises(UnicodeDecodeError):
        U.pt_version_check(_archive(tmp_path / "u.pt", [("m/version", b"\xff")]))
    with pytest.raises(FileNotFoundError):
        U.pt_version_check(str(tmp_path / "missing.pt"))


# --------------------------------------------------------------------------
# Quantisation parameters stored in an ONNX model


class _StandInIR:
    """The graph IR queries the reader uses, over a plain ONNX model."""

    def __init__(self, model):
        self.model = model
        self.consts = [t.name for t in model.graph.initializer]

    def get_quant_ann(self, name, attr_name):
        for ann in self.model.graph.quantization_annotation:
            if ann.tensor_name == name:
                for kv in ann.quant_parameter_tensor_names:
                    if kv.key == attr_name:
                        return kv.value
        return ""

    def get_const(self, name, to_array=True):
        if name not in self.consts:
            return None
        init = self.model.graph.initializer[self.consts.index(name)]
        return numpy_helper.to_array(init) if to_array else init


def _quant_model(with_x_consts=True):
    nodes = [
        helper.make_node("Conv", ["X", "W", "B"], ["Y"]),
        helper.make_node("Reshape", ["Y", "shape"], ["R"]),
        helper.make_node("Clip", ["R", "lo", "hi"], ["C"]),
        helper.make_node("Pad", ["C", "pads", "pv"], ["P"]),
        helper.make_node("Add", ["P", "Y"], ["Z"]),
    ]
    inits = []
    params = {"X": (1,), "W": (4,), "B": (), "Y": (1,), "R": (1,), "C": (1,), "P": (1,),
              "pv": (1,), "Z": (2, 2)}
    rng = np.random.default_rng(5)
    for t, shape in params.items():
        if t == "X" and not with_x_consts:
            continue
        for suffix in ("_quant_min", "_quant_max", "_quant_scale", "_quant_zero_point"):
            inits.append(numpy_helper.from_array(rng.random(shape).astype(np.float32), t + suffix))
    graph = helper.make_graph(
        nodes, "q", [helper.make_tensor_value_info("X", TensorProto.FLOAT, [1, 1, 4, 4])],
        [helper.make_tensor_value_info("Z", TensorProto.FLOAT, None),
         helper.make_tensor_value_info("Y", TensorProto.FLOAT, None)], inits)
    for t, dtype in (("X", "int8"), ("W", "int8"), ("Y", "int16")):
        ann = graph.quantization_annotation.add()
        ann.tensor_name = t
        for k, v in (("dtype", dtype), ("qmethod", "kl")):
            kv = ann.quant_parameter_tensor_names.add()
            kv.key, kv.value = k, v
    return helper.make_model(graph)


def test_parse_onnx_quant_tab():
    model = _quant_model()
    ir = _StandInIR(model)
    base = SimpleNamespace(args=SimpleNamespace(quantized_dtype="asymmetric_quantized-8"), ir=ir)
    tab = U._parse_onnx_quant_tab(base=base)
    assert list(tab) == ["X", "W", "B", "Y", "R", "C", "pv", "P", "Z"]
    for name, entry in tab.items():
        assert list(entry) == ["name", "dtype", "qmethod", "qtype", "min", "max", "scale", "zero_point"]
        assert entry["name"] == name and entry["qtype"] == "asymmetric_quantized"
        for key, suffix in (("min", "_quant_min"), ("max", "_quant_max"),
                            ("scale", "_quant_scale"), ("zero_point", "_quant_zero_point")):
            assert entry[key] == ir.get_const(name + suffix).tolist()
    assert (tab["X"]["dtype"], tab["X"]["qmethod"]) == ("int8", "kl")
    assert (tab["Y"]["dtype"], tab["B"]["dtype"], tab["B"]["qmethod"]) == ("int16", "", "")
    assert isinstance(tab["B"]["min"], float)
    assert len(tab["W"]["min"]) == 4 and len(tab["Y"]["min"]) == 1
    assert isinstance(tab["Z"]["max"][0], list)
    for skipped in ("shape", "lo", "hi", "pads"):
        assert skipped not in tab


@pytest.mark.parametrize("qdtype", ["asymmetric_quantized", "a-b-8"])
def test_parse_onnx_quant_tab_errors(qdtype):
    ir = _StandInIR(_quant_model())
    with pytest.raises(ValueError):
        U._parse_onnx_quant_tab(SimpleNamespace(args=SimpleNamespace(quantized_dtype=qdtype), ir=ir))
    missing = SimpleNamespace(args=SimpleNamespace(quantized_dtype="symmetric_quantized-8"),
                              ir=_StandInIR(_quant_model(with_x_consts=False)))
    with pytest.raises(AttributeError, match="X_quant_min"):
        U._parse_onnx_quant_tab(missing)


# --------------------------------------------------------------------------
# Imports of neighbouring package modules
# --------------------------------------------------------------------------

@pytest.mark.parametrize("case", ["module", "name", "broken"])
def test_required_module_tells_a_missing_stage_from_a_broken_one(monkeypatch, tmp_path, case):
    import types

    import qelv.api

    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(qelv.api, "__path__", list(qelv.api.__path__) + [str(tmp_path)])
    if case == "module":
        monkeypatch.setitem(sys.modules, "qelv.api.probe_stage", None)
    elif case == "name":
        monkeypatch.setitem(sys.modules, "qelv.api.probe_stage", types.ModuleType("qelv.api.probe_stage"))
    else:
        # The module is there, but one of its own imports fails: that cause must show.
        (tmp_path / "probe_stage.py").write_text("import qelv_no_such_dependency\nrun = 1\n")
        monkeypatch.delitem(sys.modules, "qelv.api.probe_stage", raising=False)
    with pytest.raises(Exception) as info:
        with U.required_module("probe_stage", "The probe stage is not available in this installation!"):
            from qelv.api.probe_stage import run  # noqa: F401
    if case == "broken":
        assert isinstance(info.value, ModuleNotFoundError) and info.value.name == "qelv_no_such_dependency"
    else:
        assert isinstance(info.value, ValueError)
        assert "The probe stage is not available in this installation!" in str(info.value)


def test_a_damaged_npy_input_is_refused_in_our_words(tmp_path):
    good = tmp_path / "a.npy"
    np.save(good, np.zeros((1, 2, 2, 3), np.float32))
    data = good.read_bytes()
    cases = [(data.replace(b"(1, 2, 2, 3)", b"(9, 2, 2, 3)"), "its .npy header declares 108 elements of 4 bytes"),
             (data[:-5], "cannot be read"),
             (data.replace(b"'<f4'", b"'<f\xff'"), "cannot be read")]
    for i, (damaged, message) in enumerate(cases):
        p = tmp_path / "d{}.npy".format(i)
        p.write_bytes(damaged)
        with pytest.raises(ValueError) as ei:
            U.get_input_img(str(p), "nhwc", [1, 2, 2, 3], "nhwc", False)
        assert "The input file '{}'".format(p) in _error_text(ei) and message in _error_text(ei)
