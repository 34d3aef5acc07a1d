"""The simulation runtime's .npy/.npz reader and writer and its small shape,
name and environment helpers. References: numpy.save / numpy.load /
numpy.savez and numpy.lib.format."""
import os
import sys
import zipfile

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from simruntime_support import R, plant, read_through  # noqa: E402

pytestmark = pytest.mark.skipif(R is None, reason="libqelvc is not built")

WRITTEN = [np.int8, np.uint8, np.int16, np.int32, np.int64, np.float32, np.float16]
SHAPES = [(), (5,), (2, 3, 4), (1, 3, 2, 2)]
RNG = np.random.default_rng(3)


def sample(dtype, shape):
    if np.dtype(dtype).kind == "f":
        return RNG.standard_normal(shape).astype(dtype)
    info = np.iinfo(dtype)
    return RNG.integers(info.min, info.max, size=shape, endpoint=True).astype(dtype)


@pytest.mark.parametrize("dtype", WRITTEN, ids=lambda d: np.dtype(d).name)
def test_written_files_load_with_numpy(dtype):
    for shape in SHAPES:
        a = sample(dtype, shape)
        assert R.npy_save("a.npy", a) == 0
        b = np.load("a.npy")
        assert b.dtype == a.dtype and b.shape == a.shape and np.array_equal(a, b)
        with open("a.npy", "rb") as f:
            data = f.read()
        length = int.from_bytes(data[8:10], "little")
        assert data[6:8] == b"\x01\x00" and (10 + length) % 16 == 0 and data[9 + length:10 + length] == b"\n"


def test_header_text():
    header = R.npy_header_float([1, 3]).decode("latin-1")
    assert header[10:].startswith("{'descr': '<f4', 'fortran_order': False, 'shape': (1, 3), }")
    assert len(header) == 80 and header.endswith(" \n")
    assert "(7,)" in R.npy_header_float([7]).decode("latin-1")
    assert "(2, 3, 4)" in R.npy_header_float([2, 3, 4]).decode("latin-1")


READ = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.int64, np.float16, np.float32, np.float64, np.bool_]


@pytest.mark.parametrize("dtype", READ, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)], ids=["v1", "v2", "v3"])
def test_numpy_files_read_back(dtype, version):
    a = (RNG.standard_normal((2, 3, 4)) * 50).astype(dtype)
    with open("a.npy", "wb") as f:
        np.lib.format.write_array(f, a, version=version)
    r = R.npy_load("a.npy")
    assert r["shape"] == [2, 3, 4] and r["word_size"] == a.itemsize
    expected = {"b": "8"}.get(a.dtype.kind, {"f": "float", "i": "int", "u": "uint"}.get(a.dtype.kind, "")
                                    + str(a.itemsize * 8))
    assert r["dtype"] == expected
    assert r["data"] == a.tobytes()


def test_non_contiguous_numpy_array_is_stored_in_c_order():
    a = np.arange(12, dtype=np.float32).reshape(3, 4)[:, ::2]
    np.save("a.npy", a)
    assert R.npy_load("a.npy")["data"] == np.ascontiguousarray(a).tobytes()


def test_scalar_and_empty():
    np.save("s.npy", np.float32(2.5))
    r = R.npy_load("s.npy")
    assert r["shape"] == [] and np.frombuffer(r["data"], np.float32).tolist() == [2.5]
    np.save("e.npy", np.zeros((0, 3), np.int8))
    assert R.npy_load("e.npy")["shape"] == [0, 3]


@pytest.mark.parametrize("make, message", [
    (lambda: np.save("x.npy", np.asfortranarray(np.ones((2, 3), np.float32))), "'fortran_order' must be false"),
    (lambda: np.save("x.npy", np.ones((2, 3), ">f4")), "big-endian"),
    (lambda: np.save("x.npy", np.array([{"a": 1}], dtype=object), allow_pickle=True), "not supported"),
    (lambda: open("x.npy", "wb").write(np.lib.format.magic(1, 0)[:4]), "failed fread"),
    (lambda: open("x.npy", "wb").write(b"PK\x03\x04 this is not an array file"), "not a .npy file"),
], ids=["fortran", "big_endian", "objects", "short", "not_npy"])
def test_files_that_cannot_be_read_say_why(make, message):
    make()
    with pytest.raises(RuntimeError, match=message):
        R.npy_load("x.npy")


def test_big_endian_bytes_have_no_order():
    np.save("x.npy", np.arange(4, dtype=">i1"))
    assert R.npy_load("x.npy")["data"] == bytes([0, 1, 2, 3])


def test_truncated_data_and_missing_file():
    np.save("t.npy", np.ones((4, 4), np.float32))
    with open("t.npy", "rb") as f:
        data = f.read()
    with open("t.npy", "wb") as f:
        f.write(data[:-3])
    with pytest.raises(RuntimeError, match="load_the_npy_file: failed fread"):
        R.npy_load("t.npy")
    with pytest.raises(RuntimeError, match="npy_load: Unable to open file nope.npy"):
        R.npy_load("nope.npy")


def hostile_npy(header, data=b"", version=1):
    text = header.encode("latin-1")
    size = len(text).to_bytes(2 if version == 1 else 4, "little")
    return b"\x93NUMPY" + bytes([version, 0]) + size + text + data


@pytest.mark.parametrize("content, message", [
    # Each dimension is small, their product wraps round 2**64.
    (hostile_npy("{'descr': '<f4', 'fortran_order': False, 'shape': (65536, 65536, 65536, 65536), }"), "too large"),
    (hostile_npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2147483647, 2147483647, 4), }"), "too large"),
    (hostile_npy("{'descr': '<f4', 'fortran_order': False, 'shape': (99999999999999999999999,), }"), "too large"),
    # A shape that fits in memory but not in the file is refused before anything is allocated.
    (hostile_npy("{'descr': '<f4', 'fortran_order': False, 'shape': (1000000, 1000), }", b"\0" * 8),
     "the header announces 4000000000 bytes of data, the file holds 8"),
    (hostile_npy("{'descr': '<f4', 'fortran_order': False, 'shape': (-1, 2), }", b"\0" * 8), "negative"),
    (hostile_npy("{'descr': '<f99999999999999999999', 'fortran_order': False, 'shape': (1,), }", b"\0" * 8),
     "not supported"),
    (hostile_npy("{'descr': '<f0', 'fortran_order': False, 'shape': (4,), }"), "not supported"),
    (hostile_npy("{'descr': '<c8', 'fortran_order': False, 'shape': (1,), }", b"\0" * 8), "not supported"),
    (hostile_npy("{'descr': '<f4', 'fortran_order': False, }"), "failed to find header keyword"),
    (hostile_npy("{'fortran_order': False, 'shape': (1,), }"), "failed to find header keyword: 'descr'"),
    # A version 2 header length far beyond the file.
    (b"\x93NUMPY\x02\x00\xff\xff\xff\x01{'descr'", "header is too long"),
    (b"\x93NUMPY\x02\x00\xff\xff\x00\x00{'descr'", "failed fread"),
    # Bytes that are no text in the refused element type: the error is still text.
    (hostile_npy("{'descr': '<\xff\xfe4', 'fortran_order': False, 'shape': (1,), }", b"\0" * 8),
     "the element type '<\ufffd\ufffd4' is not supported"),
], ids=["product_wraps", "product_huge", "dim_digits", "beyond_file", "negative", "word_digits", "word_zero",
        "complex", "no_shape", "no_descr", "v2_length", "v2_short", "descr_not_text"])
def test_hostile_headers_are_refused(content, message):
    with open("h.npy", "wb") as f:
        f.write(content)
    with pytest.raises(RuntimeError, match=message):
        R.npy_load("h.npy")


def test_npz_member_whose_name_is_no_text_is_refused():
    np.savez("n.npz", abcd=np.zeros(2, np.float32))
    data = bytearray(open("n.npz", "rb").read())
    for at in [i for i in range(len(data)) if data[i:i + 4] == b"abcd"]:
        data[at:at + 2] = b"\xff\xfe"
    open("n.npz", "wb").write(data)
    with pytest.raises(RuntimeError, match="the member name '\ufffd\ufffdcd' is not UTF-8 text"):
        R.npz_load("n.npz")


def test_npz_member_sizes_are_checked():
    np.savez("s.npz", first=np.arange(6, dtype=np.int16), second=np.float32([1.5, -2]))
    data = bytearray(open("s.npz", "rb").read())
    # The first local header's compressed and uncompressed sizes: a ZIP64 extra
    # field's where the 32-bit fields say 0xFFFFFFFF, the 32-bit fields otherwise
    # (Python's zipfile writes either, by version, beside a ZIP64 field).
    name_length = int.from_bytes(data[26:28], "little")
    extra_length = int.from_bytes(data[28:30], "little")
    sizes = [(18, 4), (22, 4)]
    if extra_length and int.from_bytes(data[30 + name_length:32 + name_length], "little") == 1 and \
            int.from_bytes(data[18:22], "little") == 0xFFFFFFFF:
        sizes = [(30 + name_length + 4, 8), (30 + name_length + 12, 8)]
    for big, message in [(2**31, "runs past the end of the archive"), (10, "longer than the member")]:
        broken = bytearray(data)
        for at, width in sizes:
            broken[at:at + width] = min(big, 2**(8 * width) - 2).to_bytes(width, "little")
        open("b.npz", "wb").write(broken)
        for call in (lambda: R.npz_load("b.npz"), lambda: R.npz_load_one("b.npz", "first")):
            with pytest.raises(RuntimeError, match=message):
                call()


def test_npz_archives():
    a, b = np.arange(6, dtype=np.int16).reshape(2, 3), np.float32([1.5, -2])
    np.savez("s.npz", first=a, second=b)
    r = R.npz_load("s.npz")
    assert sorted(r) == ["first", "second"]
    assert r["first"]["data"] == a.tobytes() and r["second"]["data"] == b.tobytes()
    assert R.npz_load_one("s.npz", "second")["shape"] == [2]
    with pytest.raises(RuntimeError, match="Variable name third not found in s.npz"):
        R.npz_load_one("s.npz", "third")
    np.savez_compressed("c.npz", first=a)
    with zipfile.ZipFile("c.npz") as z:
        assert z.infolist()[0].compress_type == zipfile.ZIP_DEFLATED
    for call in (lambda: R.npz_load("c.npz"), lambda: R.npz_load_one("c.npz", "first")):
        with pytest.raises(RuntimeError, match="compressed"):
            call()


def test_append_rows():
    a, b = np.arange(12, dtype=np.float32).reshape(4, 3), np.float32([[7, 8, 9], [10, 11, 12]])
    assert R.npy_save("a.npy", a) == 0
    assert R.npy_save("a.npy", b, "a") == 0
    assert np.array_equal(np.load("a.npy"), np.concatenate([a, b]))
    # A missing file is written; a misfitting append leaves the file as it was.
    assert R.npy_save("new.npy", b, "a") == 0 and np.array_equal(np.load("new.npy"), b)
    # An empty file at the name is written as a new one too.
    open("empty.npy", "wb").close()
    assert R.npy_save("empty.npy", b, "a") == 0 and np.array_equal(np.load("empty.npy"), b)
    before = open("a.npy", "rb").read()
    assert R.npy_save("a.npy", np.ones((2, 4), np.float32), "a") == -1
    assert R.npy_save("a.npy", np.ones((2, 3), np.int32), "a") == -1
    assert open("a.npy", "rb").read() == before
    # A file that is no array file is left alone.
    open("bad.npy", "wb").write(b"not an array file")
    assert R.npy_save("bad.npy", b, "a") == -1 and open("bad.npy", "rb").read() == b"not an array file"
    assert R.npy_save(os.path.join("no", "such", "dir.npy"), b) == -1


@pytest.mark.parametrize("mode", ["w", "a"])
@pytest.mark.parametrize("kind", ["link", "dangling link", "fifo", "folder"])
def test_nothing_is_written_through_what_stands_at_the_name(kind, mode):
    """The array file is a new file put in place of a regular file or a link
    (the link itself, never followed); a FIFO or a folder at the name is
    refused (-1), and no temporary file is left beside it."""
    reader = plant(kind, "out.npy")
    status = R.npy_save("out.npy", np.float32([[1, 2, 3]]), mode)
    if reader is not None:
        assert read_through(reader) == b""
    if kind == "link":
        assert open("victim", "rb").read() == b"another's file\n"
    assert not os.path.lexists("made")
    if kind in ("fifo", "folder") or mode == "a":
        # Rows are appended only to a regular file read through no link.
        assert status == -1
        assert os.path.islink("out.npy") if "link" in kind else \
            (os.path.isdir("out.npy") if kind == "folder" else os.path.exists("out.npy"))
    else:
        assert status == 0 and not os.path.islink("out.npy")
        assert np.array_equal(np.load("out.npy"), np.float32([[1, 2, 3]]))
    expected = {"link": ["out.npy", "victim"]}.get(kind, ["out.npy"])
    assert sorted(os.listdir(".")) == expected


def test_appended_rows_go_to_a_new_file_that_takes_the_name():
    """Appending writes the stored rows and the new ones to a new file, which
    then takes the name: another name of the old file (a hard link) keeps
    what it held, and a header that grows past its 16-byte block (9 rows to
    10 here) is written whole."""
    a = np.arange(90, dtype=np.float32).reshape(9, 1, 1, 1, 10)
    assert R.npy_save("a.npy", a) == 0
    os.link("a.npy", "kept.npy")
    before = open("a.npy", "rb").read()
    b = -np.ones((1, 1, 1, 1, 10), np.float32)
    assert R.npy_save("a.npy", b, "a") == 0
    assert open("kept.npy", "rb").read() == before
    assert np.array_equal(np.load("a.npy"), np.concatenate([a, b]))
    assert sorted(os.listdir(".")) == ["a.npy", "kept.npy"]


@pytest.mark.parametrize("mode", ["w", "a"])
def test_a_write_cut_short_is_a_failure_that_names_the_file(mode, capfd):
    """Under a file size limit (ulimit -f; the system then writes fewer bytes
    and says EFBIG, as a full disk says ENOSPC) the save fails with -1 and
    an error line naming the file and the system's reason; rows appended in
    part are cut off again, the file as it was."""
    import resource

    first = np.arange(12, dtype=np.float32).reshape(4, 3)
    assert R.npy_save("a\nb.npy", first) == 0
    before = open("a\nb.npy", "rb").read()
    rows = np.ones((4096, 3), np.float32)
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, limit[1]))
    try:
        status = R.npy_save("a\nb.npy", rows, mode)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
    err = capfd.readouterr().err
    assert status == -1
    assert "cannot write the array file 'a\\nb.npy': File too large" in err, err
    if mode == "a":
        assert open("a\nb.npy", "rb").read() == before


def test_helpers():
    d = [2, 3, 4]
    cases = [((0, -1), 24), ((1, 3), 12), ((1, 100), 12), ((3, -1), 1), ((4, -1), 0), ((-1, -1), 0), ((2, 1), 1)]
    for (start, end), expected in cases:
        assert R.shape_product(d, start, end) == expected, (start, end)
    assert R.shape_product([], 0, -1) == 1 and R.shape_product([-2, 3], 0, -1) == -6
    assert R.element_count([1, 3, 224, 224]) == 150528 and R.element_count([]) == 0
    assert R.element_count(list(range(1, 9))) == 720 + 56
    assert [R.dtype_name(c) for c in (1, 10, 16, 65, 40, 66)] == ["FLOAT", "FLOAT16", "BFLOAT16", "TF32", "", ""]
    assert R.float_to_fixed(0.5, 16) == (16384, 15) and R.float_to_fixed(3.0, 16) == (24576, 13)
    assert R.float_to_fixed(-0.1, 16) == (-26214, 18) and R.float_to_fixed(0.99999, 16) == (16384, 14)
    assert R.float_to_fixed(0.0, 16) == (0, 0)
    assert R.replace_all("a_shape_1_shape_12", "_shape_1", "_shape_10") == "a_shape_10_shape_102"
    assert R.split_any_of("a,b;c", ",;") == ["a", "b", "c"] and R.split_any_of("", ",") == [""]


@pytest.mark.parametrize("text, expected", [(" 3", 3), ("3x", 3), ("abc", 0), ("-5", -1), ("", -1),
                                            ("4294967295", -1), (None, -1)])
def test_environment_integers(monkeypatch, text, expected):
    if text is None:
        monkeypatch.delenv("QELV_TEST_INT", raising=False)
    else:
        monkeypatch.setenv("QELV_TEST_INT", text)
    assert R.env_int("QELV_TEST_INT", -1) == expected
