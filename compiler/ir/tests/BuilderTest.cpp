// The ONNX-to-IR builder: tensor kinds, initializer data, graph construction.
#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/IRBuilder.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Testing/OnnxRecords.h>

#include <onnx/common/ir_pb_converter.h>

#include <cstring>

using namespace onnc;

namespace {

// Owns the ONNX graph that the value records of a test live in. The records are only arguments to
// the functions under test, so they need not match any node.
struct BuilderTest : public ::testing::Test {
  onnx::Graph graph;

  // Adds a record as a graph input with known sizes. Symbolic or unknown sizes cannot be given
  // here; a test that needs them calls setSizes afterwards.
  onnx::Value* value(const std::string& pName, int pType, std::vector<int64_t> pDims) {
    onnx::Value* v = graph.addInput();
    v->setUniqueName(pName);
    v->setElemType(pType);
    std::vector<onnx::Dimension> dims;
    for (int64_t d : pDims)
      dims.emplace_back(d);
    v->setSizes(dims);
    return v;
  }

  template <typename T>
  static std::vector<T> contents(const Tensor& pTensor) {
    // The element count comes from the byte size of the buffer, not from the dims, so a tensor
    // without data gives an empty vector. T must have the width of the tensor's kind: 6 bytes read
    // as uint16_t give 3 values.
    std::vector<T> out(pTensor.data->size / sizeof(T));
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!out.empty())
      std::memcpy(out.data(), pTensor.data->bytes(), pTensor.data->size);
    return out;
  }
};

TEST_F(BuilderTest, ComputeTensorKindFollowsSettingAndRtype) {
  // In this module a float record without a setting of its own becomes kFloat16, as "plain" shows.
  // The module built without an argument further down keeps kFloat.
  Module m(10);
  m.getQuantizationInfo()["keep"] = {"keep", {{"rtype", "float"}}};
  m.getQuantizationInfo()["q8"] = {"q8", {{"rtype", "int8"}}};
  m.getQuantizationInfo()["i8"] = {"i8", {{"rtype", "float32"}}};
  ComputeGraph* g = m.createComputeGraph("g");
  IRBuilder b(&m);
  b.setComputeGraph(g);
  EXPECT_EQ(b.createComputeTensor(*value("keep", 1, {2}))->kind(), Value::kFloat);
  // An rtype of int8 does not choose the kind: the float record is still narrowed as if it had no
  // setting. Only "keep", with rtype float, stays kFloat.
  EXPECT_EQ(b.createComputeTensor(*value("q8", 1, {2}))->kind(), Value::kFloat16);
  EXPECT_EQ(b.createComputeTensor(*value("plain", 1, {2}))->kind(), Value::kFloat16);
  // The setting concerns float records only. An int8 record stays kInt8 even though its rtype asks
  // for float32.
  EXPECT_EQ(b.createComputeTensor(*value("i8", 3, {2}))->kind(), Value::kInt8);
  // The record has no dims. With dims left empty, getElementCount would return 0 for this tensor
  // instead of 1.
  Tensor* d = b.createComputeTensor(*value("d", 11, {}));
  EXPECT_EQ(d->kind(), Value::kFloat);  // as double initializers are
  EXPECT_EQ(d->dims, (Tensor::Dimensions{1}));  // a scalar gets dims 1
  // A string record gives null, and its name is not taken in the module either.
  EXPECT_EQ(b.createComputeTensor(*value("s", 8, {1})), nullptr);
  EXPECT_FALSE(m.hasValue("s"));

  Module plain;
  ComputeGraph* pg = plain.createComputeGraph("g");
  EXPECT_EQ(createComputeTensor(plain, *pg, *value("f", 1, {3}))->kind(), Value::kFloat);
}

TEST_F(BuilderTest, InitializerData) {
  Module m;
  ComputeGraph* g = m.createComputeGraph("g");

  onnx::Tensor bits;  // float16 held as bit patterns in int32 data
  bits.elem_type() = onnx::TensorProto_DataType_FLOAT16;
  bits.sizes() = {3};
  // Each int32 carries one 16-bit pattern, to be stored as it is and not converted as a number.
  // The three are 1.0, the largest finite half (65504) and infinity.
  bits.int32s() = {0x3C00, 0x7BFF, 0x7C00};
  Tensor* h = createTensor(*g, *value("h", 10, {3}), bits);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->kind(), Value::kFloat16);
  EXPECT_EQ(contents<uint16_t>(*h), (std::vector<uint16_t>{0x3C00, 0x7BFF, 0x7C00}));

  onnx::Tensor u8;
  u8.elem_type() = onnx::TensorProto_DataType_UINT8;
  u8.sizes() = {2};
  u8.int32s() = {255, 0};
  EXPECT_EQ(contents<uint8_t>(*createTensor(*g, *value("u8", 2, {2}), u8)),
            (std::vector<uint8_t>{0xFF, 0x00}));
  // 256 does not fit in a uint8. The whole initializer is refused rather than storing the wrapped
  // value 0.
  u8.int32s() = {255, 256};
  EXPECT_THROW(createTensor(*g, *value("u8b", 2, {2}), u8), FatalError);
  EXPECT_FALSE(m.hasValue("u8b"));  // nothing is created

  onnx::Tensor bools;
  bools.elem_type() = onnx::TensorProto_DataType_BOOL;
  bools.sizes() = {3};
  // Any nonzero value is stored as 1, so neither 7 nor the low byte of -1 may reach the buffer.
  bools.int32s() = {0, 7, -1};
  EXPECT_EQ(contents<uint8_t>(*createTensor(*g, *value("b", 9, {3}), bools)),
            (std::vector<uint8_t>{0, 1, 1}));

  onnx::Tensor dbl;
  dbl.elem_type() = onnx::TensorProto_DataType_DOUBLE;
  dbl.sizes() = {2};
  // Both values are exact in single precision, so the narrowed results can be compared for
  // equality.
  dbl.doubles() = {0.5, -3.25};
  Tensor* f = createTensor(*g, *value("dbl", 11, {2}), dbl);
  EXPECT_EQ(f->kind(), Value::kFloat);
  EXPECT_EQ(contents<float>(*f), (std::vector<float>{0.5f, -3.25f}));

  onnx::Tensor none;  // no data: the buffer stays empty
  none.elem_type() = onnx::TensorProto_DataType_FLOAT;
  none.sizes() = {4};
  Tensor* e = createTensor(*g, *value("none", 1, {4}), none);
  // The dims still say 4 elements while the size is 0. Code that reads the buffer must go by its
  // size, not by the element count.
  EXPECT_EQ(e->data->size, 0u);
  EXPECT_EQ(e->dims, (Tensor::Dimensions{4}));

  onnx::Tensor str;
  str.elem_type() = onnx::TensorProto_DataType_STRING;
  // An unsupported element type is reported on stderr and answered with null, whereas a value out
  // of range throws. Callers have to handle both.
  const std::string captured = qelv::testing::stderrOf([&] {
    EXPECT_EQ(createTensor(*g, *value("str", 8, {1}), str), nullptr);
  });
  EXPECT_EQ(captured, "createTensor error: unsupported elemtype = 8\n");
}

TEST_F(BuilderTest, InitializerSizesMustBeCountableAndAgreeWithTheValueRecord) {
  Module m;
  ComputeGraph* g = m.createComputeGraph("g");
  // Turns the outcome into text: the words of the fatal error, or "accepted" when createTensor
  // returns. A case that wrongly passes then shows up as a plain string mismatch.
  auto message = [&](const onnx::Value& pValue, const onnx::Tensor& pData) {
    try {
      createTensor(*g, pValue, pData);
    } catch (const FatalError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };

  // (2^62 + 1) * 4 elements wrap to 4 in 64 bits: 16 bytes must not pass.
  onnx::Tensor huge;
  huge.elem_type() = onnx::TensorProto_DataType_FLOAT;
  huge.sizes() = {(int64_t(1) << 62) + 1, 4};
  huge.set_raw_data(std::string(16, '\0'));
  EXPECT_NE(message(*value("huge", 1, huge.sizes()), huge)
                .find("initializer `huge`: its dimensions [4611686018427387905, 4] hold more elements"),
            std::string::npos);

  onnx::Tensor w;
  w.elem_type() = onnx::TensorProto_DataType_FLOAT;
  w.sizes() = {3, 1, 1, 1};
  w.floats() = {1, 2, 3};
  // A size of -1 given as a number is a declared size, so it disagrees with 3. Only symbolic or
  // unknown dimensions, as in w3 below, leave a size open.
  EXPECT_EQ(message(*value("w1", 1, {3, -1, 1, 1}), w),
            "initializer `w1`: its value record declares the dimensions [3, -1, 1, 1] but its data has "
            "the dimensions [3, 1, 1, 1]");
  // [3] and [3, 1, 1, 1] both hold three elements, yet the record is refused: the dimensions are
  // compared one by one, not the counts.
  EXPECT_NE(message(*value("w2", 1, {3}), w).find("declares the dimensions [3] but"), std::string::npos);
  // The refusal comes before anything is registered, so both names are still free.
  EXPECT_FALSE(m.hasValue("w1") || m.hasValue("w2"));

  // Sizes the record leaves open (symbolic or unknown) are the data's.
  onnx::Value* open = value("w3", 1, {});
  open->setSizes({onnx::Dimension(std::string("N")), onnx::Dimension(), onnx::Dimension(1),
                  onnx::Dimension(1)});
  Tensor* t = createTensor(*g, *open, w);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->dims, (Tensor::Dimensions{3, 1, 1, 1}));
}

/// A one-node model with the given graph doc string (none when null).
onnx::ModelProto smallModel(const char* pGraphDoc) {
  onnx::ModelProto m;
  m.set_ir_version(8);
  onnx::GraphProto* g = m.mutable_graph();
  g->set_name("g");
  if (pGraphDoc)
    g->set_doc_string(pGraphDoc);
  g->add_input()->set_name("x");
  g->add_output()->set_name("y");
  // Input and output get an element type but no shape.
  for (onnx::ValueInfoProto* v : {g->mutable_input(0), g->mutable_output(0)})
    v->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto_DataType_FLOAT);
  onnx::NodeProto* n = g->add_node();
  n->set_op_type("Relu");
  n->add_input("x");
  n->add_output("y");
  onnx::OperatorSetIdProto* op = m.add_opset_import();
  // The empty domain is the default ONNX operator set. The export keeps it under the key "" in the
  // module's set ids.
  op->set_domain("");
  op->set_version(13);
  return m;
}

TEST_F(BuilderTest, LoadingASecondModelAndReloading) {
  Module m;
  onnx::ModelProto first = smallModel("first graph");
  first.set_producer_name("one");
  first.set_model_version(1);
  auto* p = first.add_metadata_props();
  p->set_key("k");
  p->set_value("from first");
  OnnxModuleLoader(m).load(first);

  // Each field left out here tests that the first model's value survives: there is no producer
  // name and no graph doc string.
  onnx::ModelProto second = smallModel(nullptr);  // no graph doc string
  second.set_doc_string("model doc");
  second.set_model_version(2);
  second.mutable_opset_import(0)->set_version(17);
  p = second.add_metadata_props();
  p->set_key("k");
  p->set_value("from second");
  p = second.add_metadata_props();
  p->set_key("new");
  p->set_value("v");
  OnnxModuleLoader(m).load(second);
  // Scalars the second model has are taken; the others and the map keys
  // already present keep the first model's values.
  EXPECT_EQ(m.getMetaData().modelVersion, 2);
  EXPECT_EQ(m.getMetaData().producerName, "one");
  // The module's doc string follows the graph's, not the model's. The second model has "model doc"
  // but no doc string on its graph, so the first graph's text stays.
  EXPECT_EQ(m.getMetaData().docString, "first graph");
  EXPECT_EQ(m.getMetaDataProps(), (Module::MetaDataProps{{"k", "from first"}, {"new", "v"}}));
  // The operator set version behaves like a map key already present: 13 stays although the second
  // model asks for 17.
  EXPECT_EQ(m.getSetId().at(""), 13);

  // Export: every metadata field present, records in key order; a reload
  // takes the ONNX graph's doc string.
  m.getMetaData().producerName.clear();
  // "x" goes in before "w", and "scale" before "dtype", so the checks below can tell key order
  // from insertion order.
  m.getQuantizationInfo()["x"] = {"x", {{"scale", "x_s"}, {"dtype", "int8"}}};
  m.getQuantizationInfo()["w"] = {"w", {{"dtype", "int16"}}};
  m.getRootTensorGraph()->setDocString("graph doc");
  m.getMetaData().docString = "module doc";
  onnx::ModelProto out;
  exportModelProto(out, m);
  // The producer name was cleared above. The exported field is present all the same, with an empty
  // value.
  EXPECT_TRUE(out.has_producer_name());
  EXPECT_EQ(out.doc_string(), "module doc");
  ASSERT_EQ(out.graph().quantization_annotation_size(), 2);
  EXPECT_EQ(out.graph().quantization_annotation(0).tensor_name(), "w");
  EXPECT_EQ(out.graph().quantization_annotation(1).quant_parameter_tensor_names(0).key(), "dtype");
  // The former graph is freed (before the new one is read back, so the
  // new one may take its address): the module holds another graph.
  std::weak_ptr<onnx::Graph> before = m.getRootTensorGraph();
  EXPECT_TRUE(reloadOnnxGraph(m));
  // A weak pointer does not keep the graph alive, so it can show that the module held the last
  // reference.
  EXPECT_TRUE(before.expired());
  ASSERT_TRUE(m.getRootTensorGraph());
  // The booking by name has to move to the new graph along with the root pointer; otherwise it
  // would point at the freed one.
  EXPECT_EQ(m.getBookedOnnxGraph("g"), m.getRootTensorGraph().get());
  // "module doc" was exported as the model's doc string, and "graph doc" as the graph's. The
  // reload takes the latter.
  EXPECT_EQ(m.getMetaData().docString, "graph doc");
  EXPECT_EQ(m.getQuantizationInfo().size(), 2u);
}

/// smallModel with initializers of raw data, single-precision values,
/// int64 values and raw data of no bytes.
onnx::ModelProto modelWithWeights() {
  onnx::ModelProto m = smallModel("weights");
  onnx::GraphProto* g = m.mutable_graph();
  auto add = [&](const char* pName, int pType, std::vector<int64_t> pDims) {
    return addInitializer(*g, pName, pType, pDims);
  };
  // -0.0f compares equal to 0.0f and differs only in its sign bit, so only a comparison of bytes
  // notices if it is lost.
  const float raw[6] = {1.5f, -2.0f, 0.0f, -0.0f, 3.25f, 7.0f};
  add("raw", onnx::TensorProto_DataType_FLOAT, {2, 3})
      ->set_raw_data(std::string(reinterpret_cast<const char*>(raw), sizeof raw));
  onnx::TensorProto* typed = add("typed", onnx::TensorProto_DataType_FLOAT, {4});
  for (float v : {0.5f, -1.0f, 2.0f, 1e-30f})
    typed->add_float_data(v);
  onnx::TensorProto* ints = add("ints", onnx::TensorProto_DataType_INT64, {2});
  ints->add_int64_data(-3);
  // 2^40 does not fit in 32 bits, so a narrowing on the way would change it.
  ints->add_int64_data(1LL << 40);
  // Setting an empty string still marks the raw data field as present, which is not the same
  // record as one without the field.
  add("empty", onnx::TensorProto_DataType_FLOAT, {0})->set_raw_data("");
  return m;
}

// Comparing serialized bytes covers field presence and signed zeros as well as values.
std::string serialized(const onnx::ModelProto& pModel) {
  std::string out;
  EXPECT_TRUE(pModel.SerializeToString(&out));
  return out;
}

TEST_F(BuilderTest, WeightsMoveThroughImportExportAndReloadByteForByte) {
  // Being const, this model can only be loaded by copying. It stays whole as the source for both
  // loads.
  const onnx::ModelProto model = modelWithWeights();
  // What the copying conversions give.
  Module copied;
  OnnxModuleLoader(copied).load(model);
  onnx::ModelProto want;
  exportModelProto(want, copied);

  // A separate copy, because the moving load below empties the weights of the model it is given.
  onnx::ModelProto given = model;
  Module moved;
  OnnxModuleLoader(moved).load(std::move(given));
  // The records stay, without their values; the int64 values are copied.
  ASSERT_EQ(given.graph().initializer_size(), 4);
  // The field stays present although its bytes are gone, so the record still shows which form its
  // data had.
  EXPECT_TRUE(given.graph().initializer(0).has_raw_data());
  EXPECT_TRUE(given.graph().initializer(0).raw_data().empty());
  EXPECT_EQ(given.graph().initializer(1).float_data_size(), 0);
  EXPECT_EQ(given.graph().initializer(2).int64_data_size(), 2);
  EXPECT_EQ(given.graph().initializer(1).dims(0), 4);

  // A graph held elsewhere too is copied into the export and kept.
  std::shared_ptr<onnx::Graph> held = moved.getRootTensorGraph();
  onnx::ModelProto shared;
  // With held as a second owner, the graph's weights must not be moved out, and the module keeps
  // its graph despite the function's name.
  exportAndDropOnnxGraph(shared, moved);
  EXPECT_EQ(serialized(shared), serialized(want));
  EXPECT_TRUE(moved.getRootTensorGraph() == held);
  // Leaves the module as the only owner, which the moving export below depends on.
  held.reset();

  // The module's own graph moves its weights into the export and goes.
  std::weak_ptr<onnx::Graph> before = moved.getRootTensorGraph();
  onnx::ModelProto exported;
  exportAndDropOnnxGraph(exported, moved);
  // Also shows that the shared export before it took nothing out of the graph: the weights are
  // still complete.
  EXPECT_EQ(serialized(exported), serialized(want));
  EXPECT_TRUE(before.expired());
  EXPECT_FALSE(moved.getRootTensorGraph());

  // A reload and the optimizer's conversions leave the same export.
  OnnxModuleLoader(moved).load(std::move(exported));
  // From here on the module was loaded from its own export, so any loss in a round trip would add
  // up and show against want.
  EXPECT_TRUE(reloadOnnxGraph(moved));
  onnx::ModelProto again;
  exportModelProto(again, moved);
  EXPECT_EQ(serialized(again), serialized(want));
  // Reloaded while held elsewhere, the graph keeps its data.
  std::shared_ptr<onnx::Graph> kept = moved.getRootTensorGraph();
  EXPECT_TRUE(reloadOnnxGraph(moved));
  EXPECT_FALSE(moved.getRootTensorGraph() == kept);
  // The raw initializer is [2, 3] floats, 24 bytes, and the typed one has 4 values. The reload
  // copied both, as kept still owned the old graph.
  EXPECT_EQ(kept->initializers()[0].raw().size(), 6 * sizeof(float));
  EXPECT_EQ(kept->initializers()[1].floats().size(), 4u);
  kept.reset();
  onnx::ModelProto afterHeld;
  exportModelProto(afterHeld, moved);
  EXPECT_EQ(serialized(afterHeld), serialized(want));
  // The import takes the data out of the model it is given, so it works on a copy and want stays
  // usable.
  onnx::ModelProto input = want;
  std::shared_ptr<onnx::Graph> graph(importModelProtoMovingData(input));
  ASSERT_TRUE(graph);
  onnx::ModelProto plain;
  // The copying export has to run first: the moving export below empties the graph, and the two
  // results are compared.
  onnx::ExportModelProto(&plain, graph);
  onnx::ModelProto viaMove;
  exportGraphMovingData(viaMove, graph);
  EXPECT_EQ(serialized(viaMove), serialized(plain));
  EXPECT_TRUE(graph->initializers()[0].raw().empty());
  EXPECT_TRUE(graph->initializers()[1].floats().empty());
}

TEST_F(BuilderTest, GraphConstruction) {
  Module m;
  IRBuilder b(&m);
  EXPECT_EQ(b.addInput("x", {}, 1), nullptr);  // no graph yet
  // Creates the compute graph and the ONNX graph together, the latter booked in the module under
  // the same name.
  b.createGraph("net");
  ASSERT_NE(b.getComputeGraph(), nullptr);
  EXPECT_EQ(m.getBookedOnnxGraph("net"), b.getGraph());
  ASSERT_NE(b.addInput("x", {onnx::Dimension(1), onnx::Dimension(4)}, 1), nullptr);
  // A name already in use is refused with null, and the first x stays.
  EXPECT_EQ(b.addInput("x", {}, 1), nullptr);
  // One unknown input refuses the whole node. The single node in the export at the end shows that
  // nothing was left behind.
  EXPECT_EQ(b.addNode("Relu", {"x", "missing"}), nullptr);
  onnx::Node* relu = b.addNode("Relu", {"x"});
  ASSERT_NE(relu, nullptr);
  // This gives the current node, relu, its output value. Graph outputs are set separately with
  // setOutputs.
  ASSERT_NE(b.addOutput("y", {onnx::Dimension(1), onnx::Dimension(4)}, 1), nullptr);
  // The list is taken as a whole or not at all: y is known, but it is not registered either
  // because "nope" is missing.
  EXPECT_FALSE(b.setOutputs({"y", "nope"}));
  EXPECT_EQ(b.getGraph()->outputs().size(), 0u);
  EXPECT_TRUE(b.setOutputs({"y"}));
  EXPECT_TRUE(b.setOutputs({}));

  auto init = b.addInitializer("x", {}, 1);  // sizes from the value of that name
  ASSERT_NE(init.second, nullptr);
  EXPECT_EQ(init.first, "x");
  EXPECT_EQ(init.second->sizes(), (std::vector<int64_t>{1, 4}));
  // An attribute and a domain that a new node would not have, so the clone can be seen to carry
  // them over.
  relu->s_(onnx::Symbol("mode"), "fast");
  relu->setDomain("my.domain");
  onnx::Node* copy = b.cloneNode(*relu, "copy");
  // Cloning also makes the copy the builder's current node.
  EXPECT_EQ(b.getCurrentNode(), copy);
  EXPECT_EQ(copy->name(), "copy");
  EXPECT_EQ(copy->domain(), "my.domain");
  EXPECT_EQ(copy->s(onnx::Symbol("mode")), "fast");
  EXPECT_EQ(copy->outputs().size(), 1u);
  // The clone belongs to the graph but is not in its node list.
  relu->removeAttribute(onnx::Symbol("mode"));
  // Relu is a plain operator of the default domain again before the graph is exported and imported
  // below.
  relu->setDomain("");

  QuantizationInfo none;
  none.dtype = "int8";
  b.addQuantizationInfo("y", none);
  // All six parameters are recorded even when the lists are empty, but no initializer is made for
  // an empty list.
  EXPECT_EQ(m.getQuantizationInfo()["y"].params.size(), 6u);
  EXPECT_EQ(b.getGraph()->initializers().size(), 1u);  // only x's
  // Four lists of one value each add four initializers to the one of x, which gives 5.
  QuantizationInfo q{"int8", "layer", {-1.f}, {1.f}, {0.5f}, {3}};
  b.addQuantizationInfo("y", q);
  EXPECT_EQ(b.getGraph()->initializers().size(), 5u);
  // The parameter holds the name of the initializer with the value, not the value itself.
  EXPECT_EQ(m.getQuantizationInfo()["y"].params.at("zero_point"), "y_zero_point");

  // Exported and imported again by the onnx library.
  onnx::ModelProto model;
  // The onnx importer returns null for a model without an IR version, and no loaded model has
  // given this module one.
  m.getMetaData().irVersion = 8;
  exportModelProto(model, m);
  // The clone is not exported, as it is not in the node list.
  EXPECT_EQ(model.graph().node_size(), 1);
  // Adding the info for y a second time replaced its record.
  EXPECT_EQ(model.graph().quantization_annotation_size(), 1);
  EXPECT_TRUE(onnx::ImportModelProto(model) != nullptr);
}

TEST_F(BuilderTest, NodeUtilities) {
  onnx::Value* x = value("x", 1, {1, 3, 8, 8});
  onnx::Value* w = value("w", 1, {64, 3, 7, 7});
  onnx::Node* conv = graph.create(onnx::Symbol("Conv"), 1);
  conv->addInput(x);
  conv->addInput(w);
  graph.appendNode(conv);

  std::vector<int64_t> ks;
  // Without a kernel_shape attribute the shape comes from the weight: [64, 3, 7, 7] without its
  // first two dimensions is [7, 7].
  readKernelShapeAttribute(*conv, ks);
  EXPECT_EQ(ks, (std::vector<int64_t>{7, 7}));
  // The 9s are markers: with no pads attribute, both vectors must come back untouched.
  std::vector<int64_t> begins{9}, ends{9};
  readPadsAttribute(*conv, begins, ends);
  EXPECT_EQ(begins, (std::vector<int64_t>{9}));
  // The first half of the values are the begins and the second half the ends.
  conv->is_(onnx::Symbol("pads"), {1, 2, 3, 4});
  readPadsAttribute(*conv, begins, ends);
  EXPECT_EQ(begins, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(ends, (std::vector<int64_t>{3, 4}));
  conv->is_(onnx::Symbol("pads"), {1, 2, 3});  // not 2n values: unchanged
  readPadsAttribute(*conv, begins, ends);
  EXPECT_EQ(begins, (std::vector<int64_t>{1, 2}));
  // An empty list is a valid 2n with n = 0, so it clears both vectors, unlike a missing attribute.
  conv->is_(onnx::Symbol("pads"), {});
  readPadsAttribute(*conv, begins, ends);
  EXPECT_TRUE(begins.empty() && ends.empty());

  EXPECT_FALSE(isIntAttributeSet(*conv, onnx::Symbol("group")));
  // An attribute that is present with the value 0 counts as not set.
  conv->i_(onnx::Symbol("group"), 0);
  EXPECT_FALSE(isIntAttributeSet(*conv, onnx::Symbol("group")));
  conv->i_(onnx::Symbol("group"), 2);
  EXPECT_TRUE(isIntAttributeSet(*conv, onnx::Symbol("group")));
  EXPECT_FALSE(isKindInFixedSet(*conv));
  onnx::Node* relu = graph.create(onnx::Symbol("Relu"), 1);
  EXPECT_TRUE(isKindInFixedSet(*relu));
  graph.appendNode(relu);

  // This node has neither the attribute nor a weight input to take the shape from, so the read
  // throws.
  onnx::Node* lonely = graph.create(onnx::Symbol("Conv"), 1);
  EXPECT_THROW(readKernelShapeAttribute(*lonely, ks), FatalError);
  graph.appendNode(lonely);
  EXPECT_THROW(getInitializerTensor(graph, "absent"), FatalError);
  EXPECT_EQ(onnxValueDims(*w), (std::vector<int64_t>{64, 3, 7, 7}));
}

} // namespace
