"""Fake quantisation of arrays: an array carrying the rounding and clipping
of the form that a quantisation table entry describes (``fake_tensor``,
``fake_tensor_fn``), the integer ranges of the dtypes (``get_dtype``,
``get_dtype_min_max``) and the shaping of per-channel parameters for
broadcasting (``adjust_scale_zp``).

It stands below the graph rewrites and the quantiser, beside the graph IR:
the quantiser computes the tables, the quantisation simulator, the error
tuner and the recurrent custom operator's reference run fake-quantise
through them. The integer and float-format paths run in the native module
``libvecmath``; the bfloat16 rounding goes through ``ml_dtypes``. Nothing
here keeps state between calls but the caches of dtype bounds and of the
native module's signature.
"""

import os

import numpy as np

from qelv.api.qelv_log import qelvLog
from qelv.api.qelv_utils import safe_dump_name, write_dump
from .quant_kinds import RECURRENT_TYPES

# ---------------------------------------------------------------------------
# Dtype names and integer ranges
# ---------------------------------------------------------------------------

_DTYPE_ALIASES = {
    "u4": "uint4", "i4": "int4", "4": "int4",
    "u8": "uint8", "i8": "int8", "8": "int8",
    "u16": "uint16", "i16": "int16", "16": "int16",
    "u32": "uint32", "i32": "int32", "32": "int32",
    "u64": "uint64", "i64": "int64", "64": "int64",
}

# Integer dtypes that get a scale and zero point from a range.
QUANT_DTYPES = ("int4", "int8", "int16", "int32")
REDUCED_FLOATS = ("float16", "bfloat16", "tfloat32")
_RECURRENT = RECURRENT_TYPES


def is_empty(value):
    if isinstance(value, list) and (not value or not isinstance(value[0], (list, tuple, np.ndarray))):
        return not value
    return value is None or np.size(value) == 0


def get_dtype(dtype):
    """The canonical name of a short alias ("i8" gives "int8", "16" gives
    "int16"); any other value comes back unchanged."""
    return _DTYPE_ALIASES.get(dtype, dtype)


# Bounds of the integer dtypes met so far, by name (the fake quantisation of
# a search asks for them once per candidate).
_BOUNDS = {"int4": (-8, 7)}


def get_dtype_min_max(dtype):
    """(minimum, maximum) of the integer dtype named by ``dtype`` or its alias;
    NumPy's error for a name that is no integer type."""
    name = get_dtype(dtype)
    if isinstance(name, str):
        bounds = _BOUNDS.get(name)
        if bounds is not None:
            return bounds
    info = np.iinfo(name)
    bounds = int(info.min), int(info.max)
    if isinstance(name, str):
        _BOUNDS[name] = bounds
    return bounds


# ---------------------------------------------------------------------------
# Fake quantisation
# ---------------------------------------------------------------------------

def dump_name_of(name):
    """File name of the simulator's dump of tensor ``name`` in
    dump_q/simulator: the name with "/", ".", ":" and ";" replaced by "_",
    then ".npy"."""
    return safe_dump_name(name) + ".npy"


def adjust_scale_zp(scale, zp, par, name, tensor=None, node=None, ir=None):
    """The scale and zero point of a constant shaped to broadcast against it
    (per channel along the channel axis of the consuming ``node``; per layer
    spread over the two halves of a recurrent bias), and whether the native
    fake quantisation may take them: (scale, zp, use_vecmath)."""
    use_vecmath = True
    if par["qmethod"] == "channel":
        op_type = node.op_type
        inputs = node.input
        if op_type == "Conv":
            if name == inputs[1]:
                dims = tensor.ndim
                if dims == 4:
                    return scale.reshape(-1, 1, 1, 1), zp.reshape(-1, 1, 1, 1), use_vecmath
                if dims == 3:
                    return scale.reshape(-1, 1, 1), zp.reshape(-1, 1, 1), use_vecmath
                qelvLog.e("Not support dims = {} in Conv({})!".format(dims, node.name))
            return scale, zp, use_vecmath
        if op_type == "ConvTranspose":
            if name == inputs[1]:
                group = ir.get_attr(node, "group")
                dims = tensor.ndim
                if dims not in (3, 4):
                    qelvLog.e("Not support dims = {} in ConvTranspose({})!".format(dims, node.name))
                tail = (1,) * (dims - 2)
                if 1 < group < tensor.shape[0]:
                    # Several input channels per group: each group's row of
                    # values serves all the group's input channels.
                    per = tensor.shape[0] // group

                    def spread(a):
                        return np.repeat(a.reshape(group, -1), per, axis=0).reshape((tensor.shape[0], -1) + tail)
                    return spread(scale), spread(zp), use_vecmath
                return scale.reshape((group, -1) + tail), zp.reshape((group, -1) + tail), use_vecmath
            return scale, zp, use_vecmath
        if op_type == "Gemm":
            if name != inputs[0] and name != inputs[1]:
                return scale, zp, use_vecmath
            b_const = 1 if inputs[1] == name else 0
            trans = ir.get_attr(node, "transB") if b_const else ir.get_attr(node, "transA")
            shape = (-1, 1) if trans == b_const else (1, -1)
            return scale.reshape(shape), zp.reshape(shape), use_vecmath
        if op_type == "MatMul":
            dims = tensor.ndim
            if dims == 2:
                shape = (1, -1) if inputs[1] == name else (-1, 1)
            elif dims == 4:
                shape = (1, -1, 1, 1)
            else:
                qelvLog.e("Not support {} dims = {} in MatMul({})!".format(name, dims, node.name))
            return scale.reshape(shape), zp.reshape(shape), use_vecmath
        if op_type in _RECURRENT:
            n_directions = 2 if ir.get_attr(node, "direction") == "bidirectional" else 1
            if name == inputs[1] or name == inputs[2]:
                shape = (n_directions, -1, 1)
                use_vecmath = n_directions != 2
            elif len(inputs) >= 4 and name == inputs[3]:
                shape = (n_directions, -1)
                use_vecmath = n_directions != 2
            elif len(inputs) >= 8 and name == inputs[7]:
                # Peepholes [directions, 3 * hidden], ranges direction by direction.
                shape = (n_directions, -1)
            elif len(inputs) >= 9 and name == inputs[8] and tensor is not None and tensor.ndim >= 2:
                # Ranges over [d, c] of the first two axes.
                shape = (tensor.shape[0], -1) + (1,) * (tensor.ndim - 2)
            else:
                return scale, zp, use_vecmath
            return scale.reshape(shape), zp.reshape(shape), use_vecmath
        qelvLog.e("Unsupport op_type {} for channel for '{}'".format(op_type, node.name))

    if node is not None and node.op_type in _RECURRENT and len(node.input) >= 4 and name == node.input[3]:
        shape1 = tensor.shape[1]
        half = int(shape1 / 2)
        scale_new = np.zeros(shape1, dtype=tensor.dtype)
        zp_new = scale_new.copy()
        scale_new[:half] = scale[0]
        scale_new[half:] = scale[1]
        zp_new[:half] = zp[0]
        zp_new[half:] = zp[1]
        return scale_new.reshape(1, shape1), zp_new.reshape(1, shape1), use_vecmath
    return scale, zp, use_vecmath


def _vecmath():
    import libvecmath

    return libvecmath


def _contiguous(a):
    return a if a.flags["C_CONTIGUOUS"] else np.ascontiguousarray(a)


def round_float_format(tensor, dtype):
    """``tensor`` rounded to the float format ``dtype`` (float16, bfloat16,
    tfloat32) as float32; None for another dtype."""
    if dtype == "float16":
        return _vecmath().fake_fp16(_contiguous(tensor))
    if dtype == "bfloat16":
        from ml_dtypes import bfloat16

        return np.asarray(tensor).astype(bfloat16).astype(np.float32)
    if dtype == "tfloat32":
        return _vecmath().fake_tfp32(_contiguous(tensor))
    return None


def _first_conversion(tensor_fake, par):
    """The mode "first": the integer result rounded once more to the float
    format of the entry's own dtype (unchanged for any other dtype)."""
    rounded = round_float_format(tensor_fake, par["dtype"])
    return tensor_fake if rounded is None else rounded


# Whether the loaded libvecmath's fake takes an out array (a build older
# than the sources does not: it then computes into fresh arrays).
_FAKE_OUT = []


def _fake_into(tensor, scale, zp, d_min, d_max, out):
    fake = _vecmath().fake
    if out is not None and _FAKE_OUT != [False]:
        try:
            result = fake(tensor, scale, zp, d_min, d_max, out=out)
            _FAKE_OUT[:] = [True]
            return result
        except TypeError:
            if _FAKE_OUT == [True]:
                raise
            _FAKE_OUT[:] = [False]
    return fake(tensor, scale, zp, d_min, d_max)


def fake_tensor(tensor, par, node=None, ir=None, a=1.0, can_dump=False, out=None):
    """``tensor`` carrying the rounding and clipping of the form that the entry
    ``par`` describes: integer dtypes quantised and dequantised with the
    entry's scale (times ``a``) and zero point, float16/bfloat16/tfloat32
    rounded to that format, the input requantisation modes applied. Returns
    the tensor itself for no entry or missing parameters, None for a dtype
    that is not handled. With ``can_dump`` and DUMP_Q=1 the quantised form is
    written to dump_q/simulator/. ``out``: a C-contiguous float32 array of
    the tensor's shape that the integer forms are computed into (the same
    values; for callers that fake many tensors of one shape); the other
    forms ignore it."""
    name = par["name"] if par and "name" in par else None
    dump_q_path = None
    if can_dump and os.environ.get("DUMP_Q") == "1" and isinstance(name, str) and name:
        dump_q_path = dump_name_of(name)

    def dump(array):
        if dump_q_path is not None:
            write_dump(("simulator",), dump_q_path, lambda f: np.save(f, array, allow_pickle=False))

    if par is None:
        return tensor
    tensor = np.asarray(tensor)

    if "qmode" in par and par["qmode"] == "use_mean_std":
        mean = np.int32(par["qmode_mean"][0])
        std = np.int32(par["qmode_std"][0])
        dump(tensor)
        return np.asarray((tensor.astype(np.int32) - mean) / std, dtype=np.float32)

    dtype = par["qmode_dtype"] if "qmode_dtype" in par else par["dtype"]
    if dtype == "float32":
        dump(tensor)
        return np.array(tensor, dtype=np.float32)
    if dtype in REDUCED_FLOATS:
        tensor_fake = np.asarray(round_float_format(tensor, dtype))
        dump(tensor_fake)
        return tensor_fake
    if dtype not in QUANT_DTYPES:
        return None
    if is_empty(par["scale"]) or is_empty(par["zero_point"]):
        qelvLog.w("'{}' (dtype={}) missing scale/zero_point in quant_tab!".format(name, dtype))
        return tensor

    scale = (np.array(par["scale"], dtype=np.float32) * a).astype(np.float32)
    zp = np.array(par["zero_point"], dtype=np.float32)
    if "qmode_dtype" in par:
        scale = (np.array(par["qmode_scale"], dtype=np.float32) * a).astype(np.float32)
        zp = np.array(par["qmode_zero_point"], dtype=np.float32)
    scale, zp, use_vecmath = adjust_scale_zp(scale, zp, par, name, tensor, node, ir)
    d_min, d_max = get_dtype_min_max(dtype)
    fuse_mean_std = "qmode" in par and par["qmode"] == "fuse_mean_std"
    first = "qmode" in par and par["qmode"] == "first"

    if use_vecmath and dump_q_path is None and not fuse_mean_std:
        if zp.shape != scale.shape:
            zp = np.ascontiguousarray(np.broadcast_to(zp, scale.shape))
        if out is not None and (first or out.shape != tensor.shape or out.dtype != np.float32
                                or not out.flags["C_CONTIGUOUS"] or np.may_share_memory(out, tensor)):
            out = None
        tensor_fake = _fake_into(_contiguous(tensor), scale, zp, d_min, d_max, out)
        return np.asarray(_first_conversion(tensor_fake, par) if first else tensor_fake)

    if fuse_mean_std:
        multipliers = np.array(par["qmode_multipliers"], dtype=np.float32)
        shifts = np.array(par["qmode_shifts"], dtype=np.int32)
        offsets = np.array(par["qmode_offsets"], dtype=np.float32)
        shape_ = [1] * (tensor.ndim - 3) + [-1, 1, 1]
        multipliers = multipliers.reshape(shape_)
        shifts = shifts.reshape(shape_)
        offsets = offsets.reshape(shape_)
        # The product in single precision, the division by the power of two
        # and the rounding in double precision (shifts may be negative).
        q_tensor = np.rint((tensor * multipliers) / np.power(2.0, shifts)).astype(np.float32) + offsets
        q_tensor = np.clip(np.rint(q_tensor), d_min, d_max)
    else:
        q_tensor = np.rint(tensor / scale) + zp
        q_tensor = np.clip(q_tensor, d_min, d_max).astype(np.float32)
    # The codes in double precision: single precision rounds the int32 bounds
    # beyond the type, which the cast would wrap.
    dump(np.clip(q_tensor.astype(np.float64), d_min, d_max).astype(np.int8 if dtype == "int4" else dtype))
    tensor_fake = (q_tensor - zp) * scale
    if first:
        tensor_fake = _first_conversion(tensor_fake, par)
    # Arithmetic on a 0-d array gives a NumPy scalar, which a session does
    # not take as a tensor: the result stays an array of the input's rank.
    return np.asarray(tensor_fake, dtype=np.float32)


def fake_tensor_fn(par, ir=None):
    """A function of one tensor that gives ``fake_tensor(tensor, par,
    ir=ir)``: for an entry applied to many tensors while it stays as it is
    (the layer runs of the mixed-precision advisor, thousands a second), the
    entry's dtype, bounds, scale and zero point are read and converted once,
    here, instead of on every call. Entries of a per-channel kind (their
    parameters follow the tensor's shape and a node), of the requantisation
    modes on the inputs and those without parameters (whose warning each
    call gives) keep ``fake_tensor`` itself.

    The function's attribute ``elementwise`` tells whether it computes each
    element on its own from the element alone (one scale and zero point, or
    a float format): its result for several tensors stacked is their
    results stacked."""
    if par is None:
        return _elementwise(lambda tensor: tensor)
    if "qmethod" not in par or par["qmethod"] == "channel" or (
            "qmode" in par and par["qmode"] in ("use_mean_std", "fuse_mean_std")):
        return _elementwise(lambda tensor: fake_tensor(tensor, par, ir=ir), False)
    dtype = par["qmode_dtype"] if "qmode_dtype" in par else par["dtype"]
    if dtype == "float32":
        return _elementwise(lambda tensor: np.array(np.asarray(tensor), dtype=np.float32))
    if dtype in REDUCED_FLOATS:
        return _elementwise(lambda tensor: np.asarray(round_float_format(np.asarray(tensor), dtype)))
    if dtype not in QUANT_DTYPES or is_empty(par["scale"]) or is_empty(par["zero_point"]):
        return _elementwise(lambda tensor: fake_tensor(tensor, par, ir=ir), False)
    if "qmode_dtype" in par:
        scale = np.array(par["qmode_scale"], dtype=np.float32)
        zp = np.array(par["qmode_zero_point"], dtype=np.float32)
    else:
        scale = np.array(par["scale"], dtype=np.float32)
        zp = np.array(par["zero_point"], dtype=np.float32)
    # fake_tensor's scale times its factor of 1.0, in float32.
    scale = (scale * 1.0).astype(np.float32)
    scale, zp, _ = adjust_scale_zp(scale, zp, par, par["name"] if "name" in par else None)
    if zp.shape != scale.shape:
        zp = np.ascontiguousarray(np.broadcast_to(zp, scale.shape))
    d_min, d_max = get_dtype_min_max(dtype)
    fake = _vecmath().fake
    if "qmode" in par and par["qmode"] == "first":
        return _elementwise(lambda tensor: np.asarray(_first_conversion(
            fake(_contiguous(np.asarray(tensor)), scale, zp, d_min, d_max), par)), scale.size == 1)
    return _elementwise(lambda tensor: np.asarray(fake(_contiguous(np.asarray(tensor)), scale, zp, d_min, d_max)),
                        scale.size == 1)


def _elementwise(fn, elementwise=True):
    fn.elementwise = elementwise
    return fn
