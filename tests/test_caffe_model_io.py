"""The Caffe model reader: parsing the description and the weights, the
clean-up rules in their order, the layer list helpers and the ONNX save/load."""

import logging

import onnx
import pytest
from google.protobuf import text_format
from onnx import TensorProto as T
from onnx import helper as h

from doubles import qlog  # noqa: F401 - fixture
from qelv.api.qelv_log import QELVLog
from qelv.base.convertor.caffe.proto import caffe_pb2
from qelv.base.convertor.caffe.src import caffe_model_io as io


@pytest.fixture(autouse=True)
def _debug_level():
    old = QELVLog.logger.level
    QELVLog.logger.setLevel(logging.DEBUG)
    yield
    QELVLog.logger.setLevel(old)


def net_of(text):
    return text_format.Parse(text, caffe_pb2.NetParameter())


def layers(net):
    return [(l.name, l.type, list(l.bottom), list(l.top)) for l in io._get_layers(net)]


INPUT = 'layer { name: "data" type: "Input" top: "data" input_param { shape { dim: 1 dim: 3 dim: 8 dim: 8 } } }\n'


def debug_lines(qlog):
    return [m for lv, m in qlog.records if lv == "DEBUG"]


# (case, description after the input layer, rule, expected layers, expected log line or None)
RULES = [
    ("no_split", 'layer { name: "r" type: "ReLU" bottom: "data" top: "r" }', io._remove_invalid_split,
     [("r", "ReLU", ["data"], ["r"])], None),
    ("split_rewired",
     'layer { name: "s" type: "Split" bottom: "data" top: "s0" top: "s1" }'
     'layer { name: "a" type: "ReLU" bottom: "s0" top: "a" }'
     'layer { name: "b" type: "Eltwise" bottom: "s1" bottom: "s1" top: "b" }',
     io._remove_invalid_split,
     [("a", "ReLU", ["data"], ["a"]), ("b", "Eltwise", ["data", "s1"], ["b"])], "     remove invalid OP Split!"),
    ("unread_split_stays", 'layer { name: "s" type: "Split" bottom: "data" top: "s0" }', io._remove_invalid_split,
     [("s", "Split", ["data"], ["s0"])], None),
    ("two_splits_only_last_remembered",
     'layer { name: "s1" type: "Split" bottom: "data" top: "p" top: "q" }'
     'layer { name: "x" type: "ReLU" bottom: "p" top: "x" }'
     'layer { name: "s2" type: "Split" bottom: "x" top: "u" }'
     'layer { name: "y" type: "Eltwise" bottom: "q" bottom: "u" top: "y" }',
     io._remove_invalid_split,
     [("x", "ReLU", ["data"], ["x"]), ("y", "Eltwise", ["q", "x"], ["y"])], "     remove invalid OP Split!"),
    ("priorbox",
     'layer { name: "p1" type: "PriorBox" bottom: "data" top: "p1" }'
     'layer { name: "p2" type: "PriorBox" bottom: "data" top: "p2" }'
     'layer { name: "c" type: "Concat" bottom: "p1" bottom: "p2" top: "c" }'
     'layer { name: "d" type: "ReLU" bottom: "c" top: "d" }',
     io._remove_invalid_priorbox, [("d", "ReLU", ["c"], ["d"])], "     remove invalid OP Priorbox Split!"),
    ("reader_before_priorbox_stays",
     'layer { name: "r" type: "ReLU" bottom: "p" top: "r" }'
     'layer { name: "p" type: "PriorBox" bottom: "data" top: "p" }',
     io._remove_invalid_priorbox, [("r", "ReLU", ["p"], ["r"])], "     remove invalid OP Priorbox Split!"),
    ("indicator",
     'layer { name: "i" type: "ContinuationIndicator" top: "c" top: "c2" }'
     'layer { name: "r" type: "LSTM" bottom: "data" bottom: "c" bottom: "c" bottom: "c2" top: "r" }',
     io._remove_invalid_indicator, [("r", "LSTM", ["data", "c", "c2"], ["r"])],
     "     remove invalid OP ContinuationIndicator Split!"),
    ("upsample",
     'layer { name: "u1" type: "Upsample" bottom: "data" top: "u1" }'
     'layer { name: "u2" type: "Upsample" bottom: "u1" bottom: "data" top: "u2" }'
     'layer { name: "u3" type: "upsample" bottom: "u1" bottom: "data" top: "u3" }',
     io._upsample2maxunpool,
     [("u1", "Upsample", ["data"], ["u1"]), ("u2", "MaxUnpool", ["u1", "data"], ["u2"]),
      ("u3", "upsample", ["u1", "data"], ["u3"])], "     Adjust OP upsample!"),
    ("bn",
     'layer { name: "b1" type: "BN" bottom: "data" top: "b1" include { phase: TRAIN } }'
     'layer { name: "s1" type: "Scale" bottom: "b1" top: "s1" }'
     'layer { name: "b2" type: "BatchNorm" bottom: "s1" top: "b2" include { phase: TEST } }'
     'layer { name: "b3" type: "BatchNorm" bottom: "b2" top: "b3" include { phase: TEST } include { phase: TRAIN } }'
     'layer { name: "b4" type: "BatchNorm" bottom: "b3" top: "b4" }'
     'layer { name: "b5" type: "BN" bottom: "b4" top: "b5" }',
     io._adjust_type_BN,
     [("s1", "Scale", ["b1"], ["s1"]), ("b2", "BatchNorm", ["s1"], ["b2"]), ("b3", "BatchNorm", ["b2"], ["b3"]),
      ("b4", "BatchNorm", ["b3"], ["b4"]), ("b5", "BN", ["b4"], ["b5"])], "     Adjust OP BN!"),
    ("lrn",
     'layer { name: "l0" type: "LRN" bottom: "data" top: "l0" }'
     'layer { name: "l1" type: "LRN" bottom: "l0" top: "l1" lrn_param { norm_region: WITHIN_CHANNEL } }',
     io._lrn2cxlrn, [("l0", "LRN", ["data"], ["l0"]), ("l1", "cxLRN", ["l0"], ["l1"])], "     Adjust OP LRN!"),
]


@pytest.mark.parametrize("case, text, rule, expected, line", RULES, ids=[r[0] for r in RULES])
def test_clean_up_rules(qlog, case, text, rule, expected, line):
    net = net_of(INPUT + text)
    assert rule(net) is net
    assert layers(net)[1:] == expected
    assert debug_lines(qlog) == ([line] if line else [])


@pytest.mark.parametrize("tops, shapes, read, removed", [
    (["data"], 1, ["data"], []),
    (["data", "label"], 1, ["data"], ["label"]),
    (["data", "label"], 1, ["data", "label"], []),
])
def test_unread_tops_of_the_first_layer(tmp_path, qlog, tops, shapes, read, removed):
    text = 'layer { name: "in" type: "Input" %s input_param { %s } }\n' % (
        " ".join('top: "%s"' % t for t in tops), "shape { dim: 1 }" * shapes)
    text += "".join('layer { name: "r%d" type: "ReLU" bottom: "%s" top: "r%d" }' % (i, b, i) for i, b in enumerate(read))
    net = net_of(text)
    net, path = io._remove_invalid_top(net, str(tmp_path) + "/")
    assert list(net.layer[0].top) == [t for t in tops if t not in removed]
    if len(tops) == shapes:
        assert path is None
    else:
        # The copy is written whenever the counts differ, and holds the result.
        assert path == str(tmp_path) + "//tmp.prototxt"
        assert net_of(open(path).read()) == net
    assert debug_lines(qlog) == (["     remove invalid top in first layer!"] if removed else [])


def test_a_missing_working_directory_is_an_error_and_changes_nothing():
    net = net_of('layer { name: "in" type: "Input" top: "data" top: "label" input_param { shape { dim: 1 } } }')
    before = net.SerializeToString()
    with pytest.raises(ValueError, match='first layer "in".*working directory'):
        io._prototxt_optimize(net)
    assert net.SerializeToString() == before


def test_layer_list_helpers():
    legacy = net_of('layers { name: "a" type: RELU } layers { name: "a" type: RELU } layers { name: "b" }')
    assert io._get_layers(legacy) is legacy.layers
    both = net_of('layer { name: "n" } layers { name: "o" }')
    assert [l.name for l in io._get_layers(both)] == ["n"]
    lst = io._get_layers(legacy)
    assert io._remove_layers([], lst) is lst and len(lst) == 3
    io._remove_layers([lst[2], lst[0]], lst)
    assert [l.name for l in lst] == ["a"]
    with pytest.raises(ValueError):
        io._remove_layers([caffe_pb2.V1LayerParameter(name="z")], lst)


def test_load_runs_every_rule_in_order_and_absorbs_bad_weights(tmp_path, qlog):
    text = INPUT.replace('top: "data"', 'top: "data" top: "label"') + (
        'layer { name: "s" type: "Split" bottom: "data" top: "s0" }'
        'layer { name: "u" type: "Upsample" bottom: "s0" bottom: "data" top: "u" }'
        'layer { name: "l" type: "LRN" bottom: "u" top: "l" lrn_param { norm_region: WITHIN_CHANNEL } }')
    (tmp_path / "n.prototxt").write_text(text)
    (tmp_path / "bad.caffemodel").write_bytes(b"\xff\xff\xff")
    good = net_of('layer { name: "l" }')
    (tmp_path / "good.caffemodel").write_bytes(good.SerializeToString())
    for weights, expected in ((None, None), (str(tmp_path / "none"), None), (str(tmp_path / "bad.caffemodel"), None),
                              (str(tmp_path / "good.caffemodel"), good)):
        qlog.records.clear()
        net, model, path = io.loadcaffemodel(str(tmp_path / "n.prototxt"), weights, str(tmp_path))
        assert model == expected
        assert [(l.name, l.type, list(l.bottom)) for l in net.layer] == [
            ("data", "Input", []), ("u", "MaxUnpool", ["data", "data"]), ("l", "cxLRN", ["u"])]
        # The copy is the description after the first rule only.
        copy = net_of(open(path).read())
        assert [l.type for l in copy.layer] == ["Input", "Split", "Upsample", "LRN"]
        assert debug_lines(qlog) == ["Caffe Prototxt Optimize", "     remove invalid top in first layer!",
                                     "     remove invalid OP Split!", "     Adjust OP upsample!", "     Adjust OP LRN!"]


def test_a_description_that_does_not_parse_names_the_layer(tmp_path):
    (tmp_path / "n.prototxt").write_text(INPUT + 'layer {\n  name: "conv1"\n  type: "Convolution"\n  bottm: "data"\n}\n')
    with pytest.raises(ValueError, match=r'n\.prototxt does not parse at line 5 in layer "conv1"'):
        io.loadcaffemodel(str(tmp_path / "n.prototxt"), None, str(tmp_path))
    with pytest.raises(FileNotFoundError):
        io.loadcaffemodel(str(tmp_path / "missing.prototxt"), None, str(tmp_path))


def test_onnx_save_checks_unless_custom(tmp_path):
    good = h.make_model(h.make_graph([h.make_node("Relu", ["x"], ["y"])], "g",
                                     [h.make_tensor_value_info("x", T.FLOAT, [2])],
                                     [h.make_tensor_value_info("y", T.FLOAT, [2])]),
                        opset_imports=[h.make_opsetid("", 12)])
    io.saveonnxmodel(good, str(tmp_path / "g.onnx"))
    assert io.loadonnxmodel(str(tmp_path / "g.onnx")) == good
    bad = h.make_model(h.make_graph([h.make_node("cxLRN", ["x"], ["y"])], "g",
                                    [h.make_tensor_value_info("x", T.FLOAT, [2])],
                                    [h.make_tensor_value_info("y", T.FLOAT, [2])]),
                       opset_imports=[h.make_opsetid("", 12)])
    with pytest.raises(onnx.checker.ValidationError):
        io.saveonnxmodel(bad, str(tmp_path / "b.onnx"))
    assert not (tmp_path / "b.onnx").exists()
    io.saveonnxmodel(bad, str(tmp_path / "b.onnx"), True)
    assert io.loadonnxmodel(str(tmp_path / "b.onnx")) == bad
