"""The check data of a model input (``create_random_data``): drawn from
NumPy's global generator reseeded to 0, or the packaged sample image, so that
every check of one model sees the same data. The load check
(``import_verifier``, which re-exports it) and the stage checks of the graph
optimiser use it."""

import numpy as np

from .qelv_log import qelvLog

__all__ = ["create_random_data"]


_SAMPLE_IMAGE = "road_300x300.jpg"


def create_random_data(shape, layout, mean, std, range, dtype="float32", name=None):
    """Check data for one input: (model data, raw data).

    "float32" inputs whose normalisation is not the identity are drawn as
    integers 0..255 (a four-dimensional three-channel input gets the packaged
    sample image instead) and normalised by ``mean`` and ``std``; the raw data
    is the uint8 form before normalisation. Integer inputs draw from ``range``
    ("int32", "int64"), from 0..255 ("uint8") or from -128..126 ("int8");
    "bool" inputs are 70 % True and both arrays are one object. ``name``,
    the model input's, is named where its type is refused."""
    np.random.seed(0)
    if dtype == "float32":
        identity = len(set(mean)) == 1 and mean[0] == 0 and len(set(std)) == 1 and std[0] == 1
        if identity:
            # An array also for a scalar input (shape []): NumPy gives a
            # scalar there, which ONNX Runtime does not take as a feed.
            data = np.asarray(2 * np.random.random(shape) - 1)
            return data.astype(np.float32), data.astype(np.float32)
        raw = np.asarray(np.random.randint(0, 256, shape))
        if len(shape) == 4:
            if layout == "nhwc":
                c, h, w = shape[-1], shape[-3], shape[-2]
            else:
                c, h, w = shape[-3], shape[-2], shape[-1]
            n = shape[0]
            if c == 3:
                raw = _sample_image(layout, h, w, n)
        if layout == "nhwc":
            mean_arr = np.array(mean)
            std_arr = np.array(std)
        else:
            # Channels on axis 1 (the input metadata's channel count); an
            # input of rank 0 or 1 has one. The values keep the input's shape.
            per_channel = [-1] + [1] * (len(shape) - 2) if len(shape) >= 2 else []
            mean_arr = np.array(mean, dtype=np.float64).reshape(per_channel)
            std_arr = np.array(std, dtype=np.float64).reshape(per_channel)
        model = np.asarray((raw - mean_arr) / std_arr)
        return model.astype(np.float32), raw.astype(np.uint8)
    if dtype in ("int32", "int64"):
        raw = np.asarray(np.random.randint(range[0], range[-1], shape))
        return raw.astype(dtype), raw.astype(dtype)
    if dtype == "uint8":
        raw = np.asarray(np.random.randint(0, 256, shape))
        return raw.astype(np.uint8), raw.astype(np.uint8)
    if dtype == "int8":
        raw = np.asarray(np.random.randint(-128, 127, shape))
        return raw.astype(np.int8), raw.astype(np.int8)
    if dtype == "bool":
        raw = np.asarray(np.random.choice([False, True], size=shape, p=[0.3, 0.7]))
        return raw, raw
    qelvLog.e("Not support input data type '{}'!{}".format(
        dtype, " The model input '{}' is of that type.".format(name) if name is not None else ""))


def _sample_image(layout, h, w, n):
    """The packaged sample image as an RGB batch of ``n`` (at least one)
    ``h`` x ``w`` images, channel-first unless ``layout`` is "nhwc"."""
    import cv2

    from qelv.api.qelv_platform import get_res_path

    path = get_res_path() + "/" + _SAMPLE_IMAGE
    img = cv2.imread(path)
    if img is None:
        qelvLog.e("The sample image {} of the load check is missing or unreadable!".format(path))
    img = cv2.cvtColor(img, cv2.COLOR_BGR2RGB)
    img = cv2.resize(img, (w, h))
    if layout == "nchw":
        img = img.transpose(2, 0, 1)
    img = np.expand_dims(img, 0)
    if n > 1:
        img = np.concatenate([img] * n, axis=0)
    return img
