"""Caffe-to-ONNX converter.

``Caffe2Onnx(net, model, onnxname, inputname=None)`` takes the cleaned network
description and the weights (``NetParameter`` messages; the weights may be
None, and then every parameter blob is drawn at random from a fixed seed) and
``createOnnxModel()`` returns the ONNX model, opset 12.

Layer by layer, in the description's order, the layer module of the layer's
kind (``OPs``) makes the node record; this converter adds the parameter inputs
(named after the node by the suffixes of ``caffe_layer_table``), and lowers
records that have no node of their own at opset 12 into standard operators:
Upsample becomes Resize, the custom cxSoftmax13, cxLRN and cxActivation become
the standard operators that compute them. Every tensor is named after its
Caffe blob; a blob that an in-place layer writes again gets "#<n>" behind the
name, and the node that writes a layer's top carries the layer's name, so the
load check finds each output under its blob and its layer.

``infer_by_opencv`` and ``infer_by_zqcaffe`` tell whether OpenCV's Caffe
importer and the maker's Caffe build can run the model.

A layer that cannot be converted (a kind without a builder, weights that do
not fit the description, parameters out of the supported range) raises
``ValueError`` naming the layer.
"""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import qelv.base.convertor.caffe.src.c2oObject as Node
from qelv.base.convertor.caffe.proto import caffe_pb2
from qelv.base.convertor.caffe.src.caffe_layer_table import op_pname, op_ptype
from qelv.base.convertor.caffe.src.OPs import (
    Add,
    Argmax,
    BatchNorm,
    BNLL,
    Clip,
    Conv,
    ConvTranspose,
    Crop,
    Div,
    Dropout,
    Eltwise,
    Flatten,
    Gemm,
    HardSigmoid,
    Identity,
    LpNormalization,
    LRN,
    MatrixMultiplication,
    Pooling,
    PRelu,
    ReduceL2,
    ReLU,
    Resize,
    Reverse,
    ROIPooling,
    Sigmoid,
    Softmax,
    TanH,
    Tile,
    UnPooling,
    cxActivation,
)

__all__ = ["Caffe2Onnx"]

OPSET = 12

# Layer kinds that OpenCV's Caffe importer reads and runs.
_OPENCV_TYPES = {
    "Input", "Convolution", "Deconvolution", "Pooling", "InnerProduct", "ReLU", "Sigmoid", "TanH", "BNLL",
    "PReLU", "ELU", "AbsVal", "Power", "Softmax", "LRN", "cxLRN", "BatchNorm", "Scale", "Eltwise",
    "Concat", "Slice", "Split", "Flatten", "Reshape", "Permute", "Dropout", "Crop", "Normalize", "ROIPooling",
    "Swish", "Mish", "ConvolutionDepthwise", "Exp", "Log",
}

# Layer kinds that describe training only and have no node at inference.
_TRAINING_ONLY = {"SoftmaxWithLoss", "Accuracy", "Silence", "EuclideanLoss", "SigmoidCrossEntropyLoss"}

# Activations without an ONNX operator of their own (cxActivation).
_CX_ACTIVATIONS = {"Swish", "Mish", "GELU", "HardSwish"}

# Legacy layer kinds (V1 type codes) by name.
_V1_TYPES = {
    v.number: v.name for v in caffe_pb2.V1LayerParameter.LayerType.DESCRIPTOR.values
}
_V1_NAMES = {
    "ABSVAL": "AbsVal", "ACCURACY": "Accuracy", "ARGMAX": "ArgMax", "BNLL": "BNLL", "CONCAT": "Concat",
    "CONVOLUTION": "Convolution", "DECONVOLUTION": "Deconvolution", "DROPOUT": "Dropout", "ELTWISE": "Eltwise",
    "EXP": "Exp", "FLATTEN": "Flatten", "INNER_PRODUCT": "InnerProduct", "LRN": "LRN", "MVN": "MVN",
    "POOLING": "Pooling", "POWER": "Power", "RELU": "ReLU", "SIGMOID": "Sigmoid", "SILENCE": "Silence",
    "SOFTMAX": "Softmax", "SOFTMAX_LOSS": "SoftmaxWithLoss", "SPLIT": "Split", "SLICE": "Slice", "TANH": "TanH",
    "THRESHOLD": "Threshold",
}


def _upgrade_v1(old):
    """A legacy layer message as a LayerParameter (type name, blobs and the
    parameter messages that both forms share)."""
    new = caffe_pb2.LayerParameter()
    new.name = old.name
    code = _V1_TYPES.get(old.type, "NONE")
    new.type = _V1_NAMES.get(code, code)
    new.bottom.extend(old.bottom)
    new.top.extend(old.top)
    for rule in old.include:
        new.include.add().CopyFrom(rule)
    for blob in old.blobs:
        new.blobs.add().CopyFrom(blob)
    for field, value in old.ListFields():
        if field.name.endswith("_param") and field.name in new.DESCRIPTOR.fields_by_name:
            getattr(new, field.name).CopyFrom(value)
    return new


def _blob_array(blob):
    """A BlobProto as a float32 array of its shape."""
    if len(blob.shape.dim):
        shape = [int(d) for d in blob.shape.dim]
    else:
        shape = [d for d in (blob.num, blob.channels, blob.height, blob.width)]
        while len(shape) > 1 and shape[0] == 0:
            shape = shape[1:]
    data = np.array(blob.data if len(blob.data) else blob.double_data, dtype=np.float32)
    if data.size != int(np.prod(shape)):
        raise ValueError("a blob holds {} values for the shape {}".format(data.size, shape))
    return data.reshape(shape)


class Caffe2Onnx:
    def __init__(self, net, model, onnxname, inputname=None):
        self.net = net
        self.model = model
        self.onnxname = onnxname
        self.inputname = [inputname] if isinstance(inputname, str) else inputname
        self.infer_by_opencv = True
        self.infer_by_zqcaffe = True
        self._rng = np.random.RandomState(0)
        self.layers = [l if isinstance(l, caffe_pb2.LayerParameter) else _upgrade_v1(l) for l in
                       (net.layer if len(net.layer) else net.layers)]
        self.weights = self._read_weights(model)
        self.graph = Node.c2oGraph(net.name or onnxname)
        self.shapes = {}  # tensor name -> shape
        self.current = {}  # blob name -> tensor name holding its latest value
        self.writes = {}  # blob name -> number of writes
        self.readers = {}  # tensor name -> count of reading nodes
        self.pool_inputs = {}  # indices tensor of a pooling -> shape the pooling read
        self.int64 = set()  # tensors of element type INT64 (pooling indices)

    # ------------------------------------------------------------------ set-up
    @staticmethod
    def _read_weights(model):
        weights = {}
        if model is None:
            return weights
        layers = model.layer if len(model.layer) else model.layers
        for layer in layers:
            if len(layer.blobs):
                weights[layer.name] = list(layer.blobs)
        return weights

    def _blobs(self, layer, shapes):
        """The layer's parameter arrays, checked against the ``shapes`` the
        description needs (None for a shape not checked); drawn at random
        without weights."""
        if self.model is None:
            out = []
            for shape in shapes:
                if shape is None:
                    break
                out.append((self._rng.standard_normal(shape) * 0.5).astype(np.float32))
            return out
        blobs = list(layer.blobs) or self.weights.get(layer.name)
        if blobs is None:
            raise ValueError(self._msg(layer, "has no weights in the caffemodel"))
        out = []
        for i, blob in enumerate(blobs):
            try:
                arr = _blob_array(blob)
            except ValueError as err:
                raise ValueError(self._msg(layer, "weights blob {}: {}".format(i, err))) from err
            if i < len(shapes) and shapes[i] is not None and list(arr.shape) != list(shapes[i]):
                if int(np.prod(arr.shape)) == int(np.prod(shapes[i])) and len(shapes[i]) != 4:
                    arr = arr.reshape(shapes[i])
                else:
                    raise ValueError(self._msg(layer, "weights blob {} has the shape {} but the description needs {}"
                                               .format(i, list(arr.shape), list(shapes[i]))))
            out.append(arr)
        needed = len([s for s in shapes if s is not None])
        if len(out) < needed:
            raise ValueError(self._msg(layer, "the caffemodel holds {} weight blobs, the description needs {}"
                                       .format(len(out), needed)))
        return out

    @staticmethod
    def _msg(layer, text):
        return 'Caffe layer "{}" ({}): {}'.format(layer.name, layer.type, text)

    # ----------------------------------------------------------------- tensors
    def _in(self, layer, i=None):
        names = []
        for blob in (layer.bottom if i is None else [layer.bottom[i]]):
            if blob not in self.current:
                raise ValueError(self._msg(layer, 'reads the blob "{}" that no earlier layer writes'.format(blob)))
            names.append(self.current[blob])
        return names

    def _out(self, blob):
        """The tensor name of the next value of ``blob``."""
        n = self.writes.get(blob, 0)
        self.writes[blob] = n + 1
        return blob if n == 0 else "{}#{}".format(blob, n)

    def _const(self, name, array, elem=None):
        if elem == TensorProto.INT64:
            array = np.asarray(array, dtype=np.int64)
        else:
            array = np.asarray(array, dtype=np.float32)
        self.graph.add_initializer(numpy_helper.from_array(array, name))
        self.shapes[name] = list(array.shape)
        return name

    def _params(self, kind, nodename, arrays):
        """Initialisers for a node's parameter inputs, named by the table."""
        names = []
        for suffix, elem, array in zip(op_pname[kind], op_ptype[kind], arrays):
            if array is None:
                names.append("")
                continue
            names.append(self._const(nodename + suffix, array, elem))
        return names

    def _add(self, record, tops=None):
        """Adds a node record; ``tops`` are the Caffe blobs its outputs write."""
        self.graph.nodes.append(record)
        for name in record.inputs_name:
            self.readers[name] = self.readers.get(name, 0) + 1
        for name, shape in zip(record.outputs_name, record.outputs_shape):
            self.shapes[name] = [int(d) for d in shape]
        if tops is not None:
            for blob, name in zip(tops, record.outputs_name):
                self.current[blob] = name
        return record

    def _node(self, layer, name, op_type, inputs, outputs, out_shapes, attrs=None):
        """A node the converter makes itself (helpers of a lowering)."""
        return self._add(Node.c2oNode(layer, name, op_type, inputs, outputs,
                                      [self.shapes.get(i) for i in inputs], out_shapes, attrs or {}))

    # --------------------------------------------------------------- building
    def createOnnxModel(self):
        self._inputs()
        for index, layer in enumerate(self.layers):
            if layer.type in ("Input",) or layer.type in _TRAINING_ONLY:
                continue
            if len(layer.include) and layer.include[0].phase == caffe_pb2.TRAIN:
                continue
            if layer.type not in _OPENCV_TYPES:
                self.infer_by_opencv = False
            build = getattr(self, "_layer_" + layer.type.replace("cx", "cx_"), None)
            if build is None:
                raise ValueError(self._msg(layer, "no builder for this layer type"))
            try:
                build(layer, index)
            except ValueError:
                raise
            except (IndexError, KeyError, TypeError, ZeroDivisionError, AttributeError) as err:
                raise ValueError(self._msg(layer, "cannot be converted: {}".format(err))) from err
        outputs = []
        for blob, name in self.current.items():
            if self.readers.get(name, 0) == 0 and name not in self.graph_input_names:
                outputs.append(name)
        # OpenCV gives a layer's first top only: an output that is another top
        # of its layer cannot be checked there.
        later_tops = {o for record in self.graph.nodes for o in record.outputs_name[1:]}
        if any(name in later_tops for name in outputs):
            self.infer_by_opencv = False
        for name in outputs:
            self.graph.add_output(name, self.shapes[name],
                                  TensorProto.INT64 if name in self.int64 else TensorProto.FLOAT)
        model = helper.make_model(self.graph.make_graph(), producer_name="caffe2onnx",
                                  opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = 7
        onnx.checker.check_model(model)
        return model

    def _inputs(self):
        specs = []
        net = self.net
        # Caffe takes the shapes of the input fields from input_shape records
        # or from input_dim values, never from both.
        if len(net.input_shape) and len(net.input_dim):
            raise ValueError('The Caffe description gives both input_shape and input_dim: Caffe takes the '
                             'shapes of its inputs from one or the other')
        # Caffe reads input_dim in fours (num, channels, height, width), one
        # group for each input field: values past those groups belong to no
        # input.
        if len(net.input_dim) > 4 * len(net.input):
            raise ValueError('The Caffe description has {} input_dim values for {} inputs: Caffe reads four for '
                             'each input'.format(len(net.input_dim), len(net.input)))
        for i, name in enumerate(net.input):
            if i < len(net.input_shape):
                shape = [int(d) for d in net.input_shape[i].dim]
            else:
                shape = [int(d) for d in net.input_dim[4 * i:4 * i + 4]]
                # A shorter group is no shape of fewer dimensions.
                if 0 < len(shape) < 4:
                    raise ValueError('The Caffe input "{}" has {} input_dim values: Caffe reads four for each '
                                     'input'.format(name, len(shape)))
            specs.append((name, shape))
        for layer in self.layers:
            if layer.type == "Input":
                for j, top in enumerate(layer.top):
                    shapes = layer.input_param.shape
                    if not len(shapes):
                        raise ValueError(self._msg(layer, "has no input shape"))
                    shape = shapes[j] if j < len(shapes) else shapes[0]
                    specs.append((top, [int(d) for d in shape.dim]))
        if not specs:
            raise ValueError("The Caffe description has no input: neither an Input layer nor input fields")
        self.graph_input_names = []
        for i, (blob, shape) in enumerate(specs):
            if not shape or any(d <= 0 for d in shape):
                raise ValueError('The Caffe input "{}" has no complete shape: {}'.format(blob, shape))
            name = self.inputname[i] if self.inputname and i < len(self.inputname) else blob
            self.graph.add_input(name, shape)
            self.graph_input_names.append(name)
            self.shapes[name] = shape
            self.current[blob] = name
            self.writes[blob] = 1

    def _simple(self, layer, module_create, *extra):
        inname = self._in(layer)
        outname = [self._out(t) for t in layer.top]
        record = module_create(layer, layer.name, inname, outname, [self.shapes[n] for n in inname], *extra)
        return self._add(record, layer.top)

    # Spatial layers -----------------------------------------------------------
    def _conv_weights(self, layer, in_shape, transpose):
        p = layer.convolution_param
        attrs = Conv.getConvAttri(layer)
        k, group = attrs["kernel_shape"], attrs["group"]
        c = in_shape[1]
        if group <= 0 or c % group or p.num_output % group:
            raise ValueError(self._msg(layer, "group {} does not divide {} input and {} output channels"
                                       .format(group, c, p.num_output)))
        if transpose:
            w_shape = [c, p.num_output // group, k[0], k[1]]
        else:
            w_shape = [p.num_output, c // group, k[0], k[1]]
        shapes = [w_shape, [p.num_output] if p.bias_term else None]
        return self._blobs(layer, shapes), shapes

    def _layer_Convolution(self, layer, index, transpose=False):
        x = self._in(layer, 0)[0]
        arrays, _ = self._conv_weights(layer, self.shapes[x], transpose)
        kind = "ConvTranspose" if transpose else "Conv"
        params = self._params(kind, layer.name, arrays[:2] if layer.convolution_param.bias_term else arrays[:1])
        create = ConvTranspose.createConvTranspose if transpose else Conv.createConv
        record = create(layer, layer.name, [x] + params, [self._out(layer.top[0])],
                        [self.shapes[x]] + [self.shapes[n] for n in params])
        if any(d <= 0 for d in record.outputs_shape[0]):
            raise ValueError(self._msg(layer, "gives the empty output shape {}".format(record.outputs_shape[0])))
        self._add(record, layer.top)

    _layer_ConvolutionDepthwise = _layer_Convolution

    def _layer_Deconvolution(self, layer, index):
        self._layer_Convolution(layer, index, transpose=True)

    def _layer_Pooling(self, layer, index):
        x = self._in(layer, 0)[0]
        p = layer.pooling_param
        outname = [self._out(t) for t in layer.top[:2]]
        if len(outname) == 2:
            self.infer_by_opencv = False
        record = Pooling.createPooling(layer, layer.name, [x], outname, [self.shapes[x]], ceil_mode=p.ceil_mode)
        if record.op_type == "AveragePool":
            self._caffe_average(record, p)
        self._add(record, layer.top[:2])
        if len(outname) == 2:
            self.pool_inputs[outname[1]] = self.shapes[x]
            self.int64.add(outname[1])

    @staticmethod
    def _caffe_average(record, p):
        """Caffe divides an edge window by its extent clipped to the padded
        input (the begin pad counts, the end beyond the symmetric pad does
        not). With enlarged end pads the node counts those too; there the node
        keeps its symmetric pads and rounds up itself (ceil_mode), which
        clips the same way."""
        pads = record.dict["pads"]
        if pads[2] != pads[0] or pads[3] != pads[1]:
            pads[2], pads[3] = pads[0], pads[1]
            record.dict["ceil_mode"] = 1

    def _layer_InnerProduct(self, layer, index):
        x = self._in(layer, 0)[0]
        p = layer.inner_product_param
        shape = self.shapes[x]
        axis = p.axis + len(shape) if p.axis < 0 else p.axis
        k = int(np.prod(shape[axis:]))
        if axis != 1 or len(shape) != 2:
            flat = layer.name + "/flatten"
            self._node(layer, flat, "Flatten", [x], [flat], [[int(np.prod(shape[:axis])), k]], {"axis": axis})
            x = flat
        w_shape = [k, p.num_output] if p.transpose else [p.num_output, k]
        arrays = self._blobs(layer, [w_shape, [p.num_output] if p.bias_term else None])
        w = arrays[0].T if p.transpose else arrays[0]
        b = arrays[1] if p.bias_term else np.zeros([p.num_output], np.float32)
        params = self._params("InnerProduct", layer.name, [w, b])
        # Caffe keeps the axes before `axis`: (N, T, num_output) of (N, T, K)
        # at axis 2, where the Gemm of the flattened rows gives (N T, num_output).
        out_shape = list(shape[:axis]) + [p.num_output]
        gemm_out = self._out(layer.top[0]) if axis == 1 else layer.name + "/gemm"
        record = Gemm.createGemm(layer, layer.name if axis == 1 else gemm_out, [x] + params, [gemm_out],
                                 [self.shapes[x]] + [self.shapes[n] for n in params], p.num_output)
        self._add(record, layer.top if axis == 1 else None)
        if axis != 1:
            self._reshape(layer, gemm_out, out_shape)

    def _layer_Flatten(self, layer, index):
        x = self._in(layer, 0)[0]
        shape = self.shapes[x]
        p = layer.flatten_param
        end = p.end_axis + len(shape) if p.end_axis < 0 else p.end_axis
        axis = p.axis + len(shape) if p.axis < 0 else p.axis
        if end != len(shape) - 1 or axis != 1:
            # Caffe keeps the axes before `axis` and after `end_axis`; the ONNX
            # Flatten node merges everything before `axis` into one, so it gives
            # Caffe's shape for axis 1 only.
            out = shape[:axis] + [int(np.prod(shape[axis:end + 1]))] + shape[end + 1:]
            self._reshape(layer, x, out)
            return
        self._simple(layer, Flatten.createFlatten)

    def _reshape(self, layer, x, out_shape):
        shape_name = self._params("Reshape", layer.name, [out_shape])[0]
        self._node(layer, layer.name, "Reshape", [x, shape_name], [self._out(layer.top[0])], [out_shape])
        self.current[layer.top[0]] = self.graph.nodes[-1].outputs_name[0]

    def _layer_Eltwise(self, layer, index):
        p = layer.eltwise_param
        inname = self._in(layer)
        if len(p.coeff) and len(p.coeff) != len(inname):
            raise ValueError(self._msg(layer, "has {} coefficients for {} inputs".format(len(p.coeff), len(inname))))
        coeff = list(p.coeff)
        if p.operation == 1 and coeff and coeff != [1, -1]:
            scaled = []
            for i, (name, c) in enumerate(zip(inname, coeff)):
                if c == 1:
                    scaled.append(name)
                    continue
                cname = self._const("{}_coeff{}".format(layer.name, i), np.array(c, np.float32))
                mul = "{}/scale{}".format(layer.name, i)
                self._node(layer, mul, "Mul", [name, cname], [mul], [self.shapes[name]])
                scaled.append(mul)
            inname = scaled
        # The two-input operators of a chain; the last node is the layer's.
        while len(inname) > 2 and p.operation in (0, 1):
            op = "Mul" if p.operation == 0 else "Add"
            part = "{}/part{}".format(layer.name, len(inname))
            self._node(layer, part, op, inname[:2], [part], [self.shapes[inname[0]]])
            inname = [part] + inname[2:]
        record = Eltwise.createEltwise(layer, layer.name, inname, [self._out(layer.top[0])],
                                       [self.shapes[n] for n in inname])
        self._add(record, layer.top)

    def _layer_Upsample(self, layer, index):
        # No Upsample operator at opset 12: an exact nearest Resize.
        self._layer_Resize(layer, index)

    def _layer_Resize(self, layer, index):
        x = self._in(layer, 0)[0]
        outname = [self._out(layer.top[0])]
        input_shape = [self.shapes[x]]
        out_shape, param_shape, flag, scale_param = Resize.getResizeOutShape(layer, input_shape)
        if layer.type == "Resize" and not len(layer.resize_param.interp_mode):
            raise ValueError(self._msg(layer, "has no interp_mode"))
        roi = self._const(layer.name + op_pname["Resize"][0], np.zeros([0], np.float32))
        if flag == "scales":
            scales = self._const(layer.name + op_pname["Resize"][1], np.array(scale_param[0], np.float32))
            params = [roi, scales]
        else:
            scales = self._const(layer.name + op_pname["Resize"][1], np.zeros([0], np.float32))
            sizes = self._const(layer.name + op_pname["Resize"][2], np.array(out_shape[0], np.int64),
                                TensorProto.INT64)
            params = [roi, scales, sizes]
        record = Resize.createResize(layer, layer.name, [x] + params, outname, input_shape)
        if record.dict.get("mode") == "nearest" and layer.type == "Upsample":
            record.dict["nearest_mode"] = "floor"
        record.outputs_shape = [[int(d) for d in s] for s in record.outputs_shape]
        self._add(record, layer.top)

    def _layer_MaxUnpool(self, layer, index):
        x, indices = self._in(layer)
        if indices not in self.pool_inputs:
            raise ValueError(self._msg(layer, "reads indices that no pooling layer of this model gives"))
        pooled = self.pool_inputs[indices]
        shape = self.shapes[x]
        f = [pooled[2], pooled[3]]
        s = [shape[2] * 2, shape[3] * 2]
        output_shape_ = [f if f != s else [], s]
        outname = [self._out(layer.top[0])]
        record = UnPooling.createUnPooling(layer, layer.name, [x, indices], outname, [shape, self.shapes[indices]],
                                           output_shape_)
        self._add(record, layer.top)

    def _layer_ArgMax(self, layer, index):
        p = layer.argmax_param
        if not p.HasField("axis") or p.top_k != 1 or p.out_max_val:
            raise ValueError(self._msg(layer, "only an ArgMax along one axis with top_k 1 and no max values"))
        x = self._in(layer, 0)[0]
        index_name = layer.name + "/index"
        record = Argmax.createArgMax(layer, index_name, [x], [index_name], [self.shapes[x]])
        self._add(record)
        # Caffe gives the indices as values of the blob's float type.
        self._node(layer, layer.name, "Cast", [index_name], [self._out(layer.top[0])], record.outputs_shape,
                   {"to": TensorProto.FLOAT})
        self.current[layer.top[0]] = self.graph.nodes[-1].outputs_name[0]

    # Normalisation ------------------------------------------------------------
    def _layer_BatchNorm(self, layer, index):
        x = self._in(layer, 0)[0]
        c = self.shapes[x][1]
        arrays = self._blobs(layer, [[c], [c], None])
        mean, var = arrays[0], arrays[1]
        if len(arrays) > 2:
            factor = float(np.asarray(arrays[2]).reshape(-1)[0])
            factor = 0.0 if factor == 0 else 1.0 / factor
            mean, var = mean * factor, var * factor
        elif self.model is None:
            var = np.abs(var) + 0.5
        scale = self._const(layer.name + "_scale", np.ones([c], np.float32))
        bias = self._const(layer.name + "_b", np.zeros([c], np.float32))
        params = self._params("BatchNorm", layer.name, [mean, var])
        record = BatchNorm.createBN(self.layers, layer.name, [x, scale, bias] + params, [self._out(layer.top[0])],
                                    [self.shapes[x]], index)
        self._add(record, layer.top)

    def _layer_Scale(self, layer, index):
        inname = self._in(layer)
        x = inname[0]
        shape = self.shapes[x]
        p = layer.scale_param
        axis = p.axis + len(shape) if p.axis < 0 else p.axis
        if len(inname) == 2:
            other = self.shapes[inname[1]]
            target = list(other) + [1] * (len(shape) - axis - len(other))
            factor = inname[1]
            if target != other:
                factor = self._const(layer.name + "_shape", np.array(target, np.int64), TensorProto.INT64)
                rs = layer.name + "/factor"
                self._node(layer, rs, "Reshape", [inname[1], factor], [rs], [target])
                factor = rs
            self._node(layer, layer.name, "Mul", [x, factor], [self._out(layer.top[0])], [shape])
            self.current[layer.top[0]] = self.graph.nodes[-1].outputs_name[0]
            return
        num_axes = len(shape) - axis if p.num_axes == -1 else p.num_axes
        pshape = shape[axis:axis + num_axes]
        arrays = self._blobs(layer, [pshape, pshape if p.bias_term else None])
        gamma = arrays[0]
        beta = arrays[1] if p.bias_term else np.zeros(pshape, np.float32)
        if len(shape) == 4 and axis == 1 and num_axes == 1:
            c = shape[1]
            # Mean 0 and variance 1 - eps: the node scales by exactly gamma.
            eps = BatchNorm.getBNAttri(self.layers, index)["epsilon"]
            params = (self._params("Scale", layer.name, [gamma, beta])
                      + [self._const(layer.name + "_mean", np.zeros([c], np.float32)),
                         self._const(layer.name + "_var", np.full([c], 1.0 - eps, np.float32))])
            record = BatchNorm.createBN(self.layers, layer.name, [x] + params, [self._out(layer.top[0])],
                                        [shape], index)
            self._add(record, layer.top)
            return
        bshape = list(pshape) + [1] * (len(shape) - axis - num_axes)
        g, b = self._params("Scale", layer.name, [gamma.reshape(bshape), beta.reshape(bshape)])
        mul = layer.name + "/mul"
        self._node(layer, mul, "Mul", [x, g], [mul], [shape])
        self._node(layer, layer.name, "Add", [mul, b], [self._out(layer.top[0])], [shape])
        self.current[layer.top[0]] = self.graph.nodes[-1].outputs_name[0]

    def _layer_Bias(self, layer, index):
        x = self._in(layer, 0)[0]
        shape = self.shapes[x]
        p = layer.bias_param
        axis = p.axis + len(shape) if p.axis < 0 else p.axis
        num_axes = len(shape) - axis if p.num_axes == -1 else p.num_axes
        pshape = shape[axis:axis + num_axes]
        bias = self._blobs(layer, [pshape])[0].reshape(list(pshape) + [1] * (len(shape) - axis - num_axes))
        b = self._const(layer.name + "_b", bias)
        record = Add.createAdd(layer, layer.name, [x, b], [self._out(layer.top[0])], [shape, list(bias.shape)])
        record.outputs_shape = [shape]
        self._add(record, layer.top)

    def _layer_Softmax(self, layer, index):
        x = self._in(layer, 0)[0]
        shape = self.shapes[x]
        outname = [self._out(layer.top[0])]
        record = Softmax.createSoftmax(layer, layer.name, [x], outname, [shape])
        axis = record.dict["axis"] + len(shape) if record.dict["axis"] < 0 else record.dict["axis"]
        record.dict["axis"] = axis
        if all(d == 1 for d in shape[axis + 1:]):
            # Softmax over the rows from axis on equals the one-axis softmax.
            record.op_type = "Softmax"
            self._add(record, layer.top)
            return
        # cxSoftmax13 computed by standard operators: the axis moved last.
        perm = [i for i in range(len(shape)) if i != axis] + [axis]
        back = [perm.index(i) for i in range(len(shape))]
        moved = [shape[i] for i in perm]
        t1, sm = layer.name + "/to_last", layer.name + "/softmax"
        self._node(layer, t1, "Transpose", [x], [t1], [moved], {"perm": perm})
        self._node(layer, sm, "Softmax", [t1], [sm], [moved], {"axis": len(shape) - 1})
        self._node(layer, layer.name, "Transpose", [sm], outname, [shape], {"perm": back})
        self.current[layer.top[0]] = outname[0]

    def _layer_LRN(self, layer, index):
        if layer.lrn_param.k != 1:
            # OpenCV's importer leaves k out of its LRN.
            self.infer_by_opencv = False
        self._simple(layer, LRN.createLRN)

    def _layer_cx_LRN(self, layer, index):
        """Within-channel LRN: x / (1 + alpha * mean of x^2 over the
        local_size x local_size window)^beta, the window zero-padded."""
        x = self._in(layer, 0)[0]
        shape = self.shapes[x]
        p = layer.lrn_param
        size = p.local_size
        if size % 2 == 0:
            raise ValueError(self._msg(layer, "local_size {} is not odd".format(size)))
        pad = (size - 1) // 2
        n = layer.name
        self._node(layer, n + "/square", "Mul", [x, x], [n + "/square"], [shape])
        self._node(layer, n + "/mean", "AveragePool", [n + "/square"], [n + "/mean"], [shape],
                   {"kernel_shape": [size, size], "pads": [pad] * 4, "strides": [1, 1], "count_include_pad": 1})
        alpha = self._const(n + "_alpha", np.array(p.alpha, np.float32))
        one = self._const(n + "_one", np.array(1.0, np.float32))
        beta = self._const(n + "_beta", np.array(p.beta, np.float32))
        self._node(layer, n + "/scaled", "Mul", [n + "/mean", alpha], [n + "/scaled"], [shape])
        self._node(layer, n + "/shifted", "Add", [n + "/scaled", one], [n + "/shifted"], [shape])
        self._node(layer, n + "/power", "Pow", [n + "/shifted", beta], [n + "/power"], [shape])
        record = Div.createDiv(layer, n, [x, n + "/power"], [self._out(layer.top[0])], [shape, shape])
        record.outputs_shape = [shape]
        self._add(record, layer.top)

    def _layer_Normalize(self, layer, index):
        x = self._in(layer, 0)[0]
        shape = self.shapes[x]
        p = layer.norm_param
        n = layer.name
        if p.across_spatial:
            # One norm per sample over all its values.
            record = ReduceL2.createReduceL2(layer, n + "/norm", [x], [n + "/norm"], [shape])
            record.dict["axes"] = list(range(1, len(shape)))
            record.outputs_shape = [[shape[0]] + [1] * (len(shape) - 1)]
            self._add(record)
            div = Div.createDiv(layer, n + "/normed", [x, n + "/norm"], [n + "/normed"], [shape])
            div.outputs_shape = [shape]
            self._add(div)
            normed = n + "/normed"
        else:
            self._add(LpNormalization.createLpNormalization(layer, n + "/normed", [x], [n + "/normed"], [shape]))
            normed = n + "/normed"
        c = shape[1]
        scale = self._blobs(layer, [[1] if p.channel_shared else [c]])[0]
        w = self._params("Normalize", n, [scale.reshape([1, -1] + [1] * (len(shape) - 2))])[0]
        self._node(layer, n, "Mul", [normed, w], [self._out(layer.top[0])], [shape])
        self.current[layer.top[0]] = self.graph.nodes[-1].outputs_name[0]

    def _layer_Dropout(self, layer, index):
        self._simple(layer, Dropout.createDropout)

    # Activations --------------------------------------------------------------
    def _layer_ReLU(self, layer, index):
        self._simple(layer, ReLU.createRelu)

    def _layer_Sigmoid(self, layer, index):
        self._simple(layer, Sigmoid.createSigmoid)

    def _layer_TanH(self, layer, index):
        self._simple(layer, TanH.createTanH)

    def _layer_BNLL(self, layer, index):
        self._simple(layer, BNLL.createBNLL)

    def _layer_HardSigmoid(self, layer, index):
        self._simple(layer, HardSigmoid.createHardSigmoid)

    def _layer_PReLU(self, layer, index):
        x = self._in(layer, 0)[0]
        shape = self.shapes[x]
        shared = layer.prelu_param.channel_shared
        slope = self._blobs(layer, [[1] if shared else [shape[1]]])[0]
        slope = slope.reshape([-1] + [1] * (len(shape) - 2))
        params = self._params("PRelu", layer.name, [slope])
        record = PRelu.createPRelu(layer, layer.name, [x] + params, [self._out(layer.top[0])], [shape])
        self._add(record, layer.top)

    def _layer_Clip(self, layer, index):
        x = self._in(layer, 0)[0]
        p = layer.clip_param
        params = self._params("Clip", layer.name, [np.array(p.min, np.float32), np.array(p.max, np.float32)])
        record = Clip.createClip(layer, layer.name, [x] + params, [self._out(layer.top[0])], [self.shapes[x]])
        self._add(record, layer.top)

    def _layer_ELU(self, layer, index):
        x = self._in(layer, 0)[0]
        self._node(layer, layer.name, "Elu", [x], [self._out(layer.top[0])], [self.shapes[x]],
                   {"alpha": layer.elu_param.alpha})
        self.current[layer.top[0]] = self.graph.nodes[-1].outputs_name[0]

    def _layer_AbsVal(self, layer, index):
        x = self._in(layer, 0)[0]
        self._node(layer, layer.name, "Abs", [x], [self._out(layer.top[0])], [self.shapes[x]])
        self.current[layer.top[0]] = self.graph.nodes[-1].outputs_name[0]

    def _exp_log(self, layer, op):
        """Exp: base ^ (shift + scale * x); Log: log_base(shift + scale * x);
        a base of -1 is e."""
        x = self._in(layer, 0)[0]
        shape = self.shapes[x]
        p = layer.exp_param if op == "Exp" else layer.log_param
        if p.base != -1 and p.base <= 0:
            raise ValueError(self._msg(layer, "base {} is not positive".format(p.base)))
        if op == "Log" and (p.base != -1 or p.scale != 1 or p.shift != 0):
            # OpenCV's importer takes the natural log of x alone.
            self.infer_by_opencv = False
        ln_base = 1.0 if p.base == -1 else float(np.log(p.base))
        n = layer.name
        current = x
        scale = p.scale * ln_base if op == "Exp" else p.scale
        shift = p.shift * ln_base if op == "Exp" else p.shift
        for name, kind, value in (("scale", "Mul", scale), ("shift", "Add", shift)):
            if value != (1 if kind == "Mul" else 0):
                c = self._const("{}_{}".format(n, name), np.array(value, np.float32))
                self._node(layer, "{}/{}".format(n, name), kind, [current, c], ["{}/{}".format(n, name)], [shape])
                current = "{}/{}".format(n, name)
        out = self._out(layer.top[0])
        if op == "Log" and ln_base != 1.0:
            self._node(layer, n + "/ln", "Log", [current], [n + "/ln"], [shape])
            c = self._const(n + "_ln_base", np.array(ln_base, np.float32))
            self._node(layer, n, "Div", [n + "/ln", c], [out], [shape])
        else:
            self._node(layer, n, op, [current], [out], [shape])
        self.current[layer.top[0]] = out

    def _layer_Exp(self, layer, index):
        self._exp_log(layer, "Exp")

    def _layer_Log(self, layer, index):
        self._exp_log(layer, "Log")

    def _layer_Power(self, layer, index):
        """(shift + scale * x) ^ power."""
        x = self._in(layer, 0)[0]
        shape = self.shapes[x]
        p = layer.power_param
        n = layer.name
        steps = []
        if p.scale != 1:
            steps.append(("Mul", p.scale))
        if p.shift != 0:
            steps.append(("Add", p.shift))
        if p.power != 1:
            steps.append(("Pow", p.power))
        if not steps:
            steps.append(("Mul", 1.0))
        current = x
        for i, (op, value) in enumerate(steps):
            last = i == len(steps) - 1
            out = self._out(layer.top[0]) if last else "{}/{}".format(n, op.lower())
            c = self._const("{}_{}".format(n, op.lower()), np.array(value, np.float32))
            self._node(layer, n if last else out, op, [current, c], [out], [shape])
            current = out
        self.current[layer.top[0]] = current

    def _activation(self, layer, index):
        """Activations without an operator of their own: the cxActivation
        record, computed by the standard operators of its function."""
        x = self._in(layer, 0)[0]
        shape = self.shapes[x]
        out = self._out(layer.top[0])
        record = cxActivation.createActivation(layer, layer.name, [x], [out], [shape])
        kind = record.dict["type"]
        n = layer.name
        if kind == "Swish" and layer.swish_param.beta != 1:
            # OpenCV's importer computes x * sigmoid(x) whatever beta is.
            self.infer_by_opencv = False
        if kind == "Swish":
            beta = self._const(n + "_beta", np.array(layer.swish_param.beta, np.float32))
            self._node(layer, n + "/bx", "Mul", [x, beta], [n + "/bx"], [shape])
            self._node(layer, n + "/gate", "Sigmoid", [n + "/bx"], [n + "/gate"], [shape])
        elif kind == "Mish":
            self._node(layer, n + "/softplus", "Softplus", [x], [n + "/softplus"], [shape])
            self._node(layer, n + "/gate", "Tanh", [n + "/softplus"], [n + "/gate"], [shape])
        elif kind == "HardSwish":
            self._node(layer, n + "/gate", "HardSigmoid", [x], [n + "/gate"], [shape], {"alpha": 1.0 / 6, "beta": 0.5})
        else:  # GELU: x * (1 + erf(x / sqrt(2))) / 2
            half = self._const(n + "_half", np.array(0.5, np.float32))
            root = self._const(n + "_sqrt2", np.array(np.sqrt(2.0), np.float32))
            one = self._const(n + "_one", np.array(1.0, np.float32))
            self._node(layer, n + "/scaled", "Div", [x, root], [n + "/scaled"], [shape])
            self._node(layer, n + "/erf", "Erf", [n + "/scaled"], [n + "/erf"], [shape])
            self._node(layer, n + "/plus", "Add", [n + "/erf", one], [n + "/plus"], [shape])
            self._node(layer, n + "/gate", "Mul", [n + "/plus", half], [n + "/gate"], [shape])
        self._node(layer, n, "Mul", [x, n + "/gate"], [out], [shape])
        self.current[layer.top[0]] = out

    _layer_Swish = _activation
    _layer_Mish = _activation
    _layer_GELU = _activation
    _layer_HardSwish = _activation

    # Arithmetic, shape and data -----------------------------------------------
    def _layer_MatMul(self, layer, index):
        self._simple(layer, MatrixMultiplication.createMatrixMultiplication)

    _layer_MatrixMultiplication = _layer_MatMul

    def _layer_Concat(self, layer, index):
        inname = self._in(layer)
        shapes = [self.shapes[n] for n in inname]
        axis = layer.concat_param.axis
        axis = axis + len(shapes[0]) if axis < 0 else axis
        out = list(shapes[0])
        out[axis] = sum(s[axis] for s in shapes)
        self._node(layer, layer.name, "Concat", inname, [self._out(layer.top[0])], [out], {"axis": axis})
        self.current[layer.top[0]] = self.graph.nodes[-1].outputs_name[0]

    def _layer_Slice(self, layer, index):
        x = self._in(layer, 0)[0]
        shape = self.shapes[x]
        p = layer.slice_param
        axis = p.axis + len(shape) if p.axis < 0 else p.axis
        points = list(p.slice_point)
        if points:
            bounds = [0] + points + [shape[axis]]
        else:
            if shape[axis] % len(layer.top):
                raise ValueError(self._msg(layer, "{} tops do not split the extent {}".format(len(layer.top),
                                                                                             shape[axis])))
            step = shape[axis] // len(layer.top)
            bounds = [i * step for i in range(len(layer.top) + 1)]
        if len(bounds) - 1 != len(layer.top) or any(b >= e for b, e in zip(bounds, bounds[1:])):
            raise ValueError(self._msg(layer, "slice points {} do not fit {} tops over the extent {}"
                                       .format(points, len(layer.top), shape[axis])))
        split = [e - b for b, e in zip(bounds, bounds[1:])]
        outs = [self._out(t) for t in layer.top]
        out_shapes = [shape[:axis] + [s] + shape[axis + 1:] for s in split]
        self._node(layer, layer.name, "Split", [x], outs, out_shapes, {"axis": axis, "split": split})
        for blob, name in zip(layer.top, outs):
            self.current[blob] = name

    def _layer_Split(self, layer, index):
        # A Split left in the description: none of its tops is read.
        x = self._in(layer, 0)[0]
        for i, top in enumerate(layer.top):
            name = layer.name if i == 0 else "{}/{}".format(layer.name, i)
            record = Identity.createIdentity(layer, name, [x], [self._out(top)], [self.shapes[x]])
            self._add(record, [top])

    def _layer_Reshape(self, layer, index):
        x = self._in(layer, 0)[0]
        shape = self.shapes[x]
        p = layer.reshape_param
        dims = [int(d) for d in p.shape.dim]
        start = p.axis + len(shape) + 1 if p.axis < 0 else p.axis
        end = len(shape) if p.num_axes == -1 else start + p.num_axes
        if start > len(shape) or end > len(shape):
            raise ValueError(self._msg(layer, "axis {} and num_axes {} lie outside the input {}"
                                       .format(p.axis, p.num_axes, shape)))
        middle = []
        for i, d in enumerate(dims):
            middle.append(shape[start + i] if d == 0 else d)
        out = shape[:start] + middle + shape[end:]
        if out.count(-1) > 1:
            raise ValueError(self._msg(layer, "more than one dimension to infer in {}".format(dims)))
        total = int(np.prod(shape))
        if -1 in out:
            known = int(np.prod([d for d in out if d != -1]))
            if known == 0 or total % known:
                raise ValueError(self._msg(layer, "cannot reshape {} to {}".format(shape, dims)))
            out[out.index(-1)] = total // known
        if int(np.prod(out)) != total:
            raise ValueError(self._msg(layer, "cannot reshape {} to {}".format(shape, out)))
        self._reshape(layer, x, out)

    def _layer_Permute(self, layer, index):
        x = self._in(layer, 0)[0]
        shape = self.shapes[x]
        order = list(layer.permute_param.order)
        order += [i for i in range(len(shape)) if i not in order]
        if sorted(order) != list(range(len(shape))):
            raise ValueError(self._msg(layer, "order {} is no permutation of {} axes".format(order, len(shape))))
        self._node(layer, layer.name, "Transpose", [x], [self._out(layer.top[0])], [[shape[i] for i in order]],
                   {"perm": order})
        self.current[layer.top[0]] = self.graph.nodes[-1].outputs_name[0]

    def _layer_Crop(self, layer, index):
        x, ref = self._in(layer)
        shape, ref_shape = self.shapes[x], self.shapes[ref]
        p = layer.crop_param
        axis = p.axis + len(shape) if p.axis < 0 else p.axis
        axes = list(range(axis, len(shape)))
        offsets = list(p.offset)
        if len(offsets) not in (0, 1, len(axes)):
            raise ValueError(self._msg(layer, "{} offsets for {} cropped axes".format(len(offsets), len(axes))))
        starts = [offsets[0] if len(offsets) == 1 else (offsets[i] if offsets else 0) for i in range(len(axes))]
        ends = [s + ref_shape[a] for s, a in zip(starts, axes)]
        if any(e > shape[a] for e, a in zip(ends, axes)):
            raise ValueError(self._msg(layer, "the crop {}..{} lies outside the input {}".format(starts, ends, shape)))
        params = self._params("Slice", layer.name, [starts, ends, axes, [1] * len(axes)])
        record = Crop.createCrop(layer, layer.name, [x] + params, [self._out(layer.top[0])], [shape, ref_shape])
        record.outputs_shape = [shape[:axis] + ref_shape[axis:]]
        self._add(record, layer.top)

    def _layer_Tile(self, layer, index):
        x = self._in(layer, 0)[0]
        shape = self.shapes[x]
        p = layer.tile_param
        repeats = [1] * len(shape)
        repeats[p.axis] = p.tiles
        params = self._params("Tile", layer.name, [repeats])
        record = Tile.createTile(layer, layer.name, [x] + params, [self._out(layer.top[0])], [shape])
        self._add(record, layer.top)

    def _layer_Reverse(self, layer, index):
        x = self._in(layer, 0)[0]
        shape = self.shapes[x]
        axis = layer.reverse_param.axis
        if axis not in (0, 1) or len(shape) < 2:
            raise ValueError(self._msg(layer, "reverses along axis {} of {}; only axis 0 or 1 of two or more axes"
                                       .format(axis, shape)))
        lens = [shape[axis]] * shape[1 - axis]
        params = self._params("Reverse", layer.name, [lens])
        record = Reverse.createReverse(layer, layer.name, [x] + params, [self._out(layer.top[0])], [shape])
        self._add(record, layer.top)

    def _layer_ROIPooling(self, layer, index):
        self._simple(layer, ROIPooling.createROIPooling)
