"""Node records of the Caffe-to-ONNX converter: ``c2oNode`` holds one ONNX
node made from one Caffe layer (with the layer, its input and output shapes),
``c2oGraph`` the graph being built."""

from onnx import TensorProto, helper

__all__ = ["c2oNode", "c2oGraph"]


class c2oNode:
    """One ONNX node made from the Caffe ``layer``: operator ``type``, input and
    output tensor names, their shapes, and the attributes ``dict`` (none when
    it is not given). ``onnxNode`` is the ONNX node as the record stands."""

    def __init__(self, layer, nodename, type, inname, outname, input_shape, output_shape, dict=None):
        self.layer = layer
        self.node_name = nodename
        self.op_type = type
        self.inputs_name = list(inname)
        self.outputs_name = list(outname)
        self.inputs_shape = input_shape
        self.outputs_shape = output_shape
        self.dict = {} if dict is None else dict

    @property
    def onnxNode(self):
        """The ONNX node of the record as it stands."""
        return helper.make_node(self.op_type, self.inputs_name, self.outputs_name, name=self.node_name, **self.dict)

    def __repr__(self):
        return "c2oNode({!r}, {}, {} -> {}, {})".format(
            self.node_name, self.op_type, self.inputs_name, self.outputs_name, self.outputs_shape
        )


class c2oGraph:
    """The ONNX graph of a conversion: nodes in order, inputs, outputs and
    initialisers."""

    def __init__(self, name):
        self.name = name
        self.nodes = []
        self.inputs = []
        self.outputs = []
        self.initializers = []

    def add_input(self, name, shape, elem_type=TensorProto.FLOAT):
        self.inputs.append(helper.make_tensor_value_info(name, elem_type, [int(d) for d in shape]))

    def add_output(self, name, shape, elem_type=TensorProto.FLOAT):
        self.outputs.append(helper.make_tensor_value_info(name, elem_type, shape))

    def add_initializer(self, tensor):
        self.initializers.append(tensor)

    def make_graph(self):
        return helper.make_graph([n.onnxNode for n in self.nodes], self.name, self.inputs, self.outputs,
                                 initializer=self.initializers)
