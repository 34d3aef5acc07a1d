"""Helpers of the simulation runtime tests: the library's _simruntime
submodule and tensors as the dicts it takes."""
import os

import numpy as np

from conftest import load_libqelvc

_LIB = load_libqelvc()
R = _LIB._simruntime if _LIB is not None else None

CODES = {np.dtype(np.float32): 1, np.dtype(np.uint8): 2, np.dtype(np.int8): 3, np.dtype(np.uint16): 4,
         np.dtype(np.int16): 5, np.dtype(np.int32): 6, np.dtype(np.int64): 7, np.dtype(np.bool_): 9,
         np.dtype(np.float16): 10}
DTYPES = {v: k for k, v in CODES.items()}


def tensor(array=None, layout=0, dims=None, origin=None, scales=(), zero_points=(), size=None, code=None,
           **extra):
    """A tensor dict: the array's bytes, element type and dims unless given."""
    d = {"layout": layout, "scales": list(scales), "zero_points": list(zero_points)}
    if array is not None:
        array = np.ascontiguousarray(array)
        d["data"] = array.tobytes()
        d["type"] = CODES[array.dtype] if code is None else code
        d["dims"] = list(array.shape) if dims is None else list(dims)
    else:
        d["data"] = None
        d["type"] = code or 0
        d["dims"] = list(dims or [])
        if size is not None:
            d["size"] = size
    d["origin"] = list(origin) if origin is not None else d["dims"]
    d.update(extra)
    return d


def values(t, dtype=None, shape=None):
    """The data of a result tensor as an array (of its own type by default)."""
    dtype = DTYPES[t["type"]] if dtype is None else dtype
    a = np.frombuffer(t["data"], dtype=dtype)
    if shape is None:
        shape = t["dims"]
    return a[:int(np.prod(shape))].reshape(shape)


def pack_reference(x, c2, width_align=1, plane_align=1):
    """NumPy's NC1HWC2 image of an NCHW array: channels in blocks of c2, rows
    padded to width_align, planes to plane_align, padding zero."""
    n, c, h, w = x.shape
    c1 = -(-c // c2)
    wd = -(-w // width_align) * width_align
    p = -(-(h * wd) // plane_align) * plane_align
    out = np.zeros((n, c1, p, c2), x.dtype)
    xp = np.zeros((n, c1 * c2, h, wd), x.dtype)
    xp[:, :c, :, :w] = x
    blocks = xp.reshape(n, c1, c2, h * wd).transpose(0, 1, 3, 2)
    out[:, :, :h * wd, :] = blocks
    return out, [n, c1, h, w, c2]


def plant(kind, name):
    """What stands at name in the working folder: a link to a file of
    another's (victim), a link to nothing (made), a FIFO (with a reader, so
    that a writer through it does not wait) or a folder. Returns the FIFO's
    reader, or None."""
    if kind == "link":
        with open("victim", "wb") as f:
            f.write(b"another's file\n")
        os.symlink("victim", name)
    elif kind == "dangling link":
        os.symlink("made", name)
    elif kind == "fifo":
        os.mkfifo(name)
        return os.open(name, os.O_RDONLY | os.O_NONBLOCK)
    else:
        os.mkdir(name)
    return None


def read_through(reader):
    """What a writer sent through the FIFO of plant(); the reader closed."""
    try:
        return os.read(reader, 1 << 16)
    except BlockingIOError:
        return b""
    finally:
        os.close(reader)
