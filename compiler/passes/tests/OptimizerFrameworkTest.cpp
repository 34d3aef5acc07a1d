//===- OptimizerFrameworkTest.cpp - Tensor operations and the own walk ----===//
#include "../lib/OptimizerPasses.h"

#include <onnc/IR/IRBuilder.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Transforms/ONNXOptPass.h>

#include <qelv/Float16.h>

#include <onnx/common/assertions.h>

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

using namespace onnx;
using namespace onnx::optimization;

namespace {

// Checks the tensor operations of the optimizer, the graph walk of OwnPredicatePass and the
// ONNXOptPass that runs passes on a module. The tensor tests fill a tensor with its own element
// indices, so that the expected place of a value can be computed. The weight tests load the same
// model into two modules, send one through export, optimizeModel and import and the other through
// ONNXOptPass, and compare the results as strings. Those strings leave out the names of values,
// and a failed run is turned into a string too, so both paths stay comparable.
Tensor floats(const std::vector<int64_t>& pSizes) {
  Tensor t;
  t.elem_type() = TensorProto_DataType_FLOAT;
  t.sizes() = pSizes;
  const int64_t n = std::accumulate(pSizes.begin(), pSizes.end(), int64_t(1), std::multiplies<>());
  for (int64_t i = 0; i < n; ++i)
    t.floats().push_back(static_cast<float>(i));
  return t;
}

// Runs pBody and returns the message of the onnx error it throws, or an empty string when it
// throws none. In onnx, tensor_error derives from assert_error, so its handler has to come first.
// pTensorError tells the two apart and is left untouched when nothing is thrown; other exceptions
// pass through.
std::string failure(const std::function<void()>& pBody, bool* pTensorError = nullptr) {
  try {
    pBody();
  } catch (const tensor_error& e) {
    if (pTensorError)
      *pTensorError = true;
    return e.what();
  } catch (const assert_error& e) {
    if (pTensorError)
      *pTensorError = false;
    return e.what();
  }
  return "";
}

} // namespace

TEST(OptimizerTensorOperations, TransposeMovesEachColumnsRowsToTheUnpermutedLayout) {
  Tensor same = floats({24, 2});
  // The identity permutation must leave the data as it was.
  transpose(same, {1, 2, 3, 4}, {0, 1, 2, 3});
  EXPECT_EQ(floats({24, 2}).floats(), same.floats());

  // Element (r, c) holds 2r + c. The value at permuted position (0, y, x, ch)
  // (extents 1, 3, 4, 2; row t = 8y + 2x + ch) moves to row 12ch + 4y + x.
  Tensor t = floats({24, 2});
  // Permuting the extents {1, 2, 3, 4} by {0, 2, 3, 1} gives 1, 3, 4, 2. Their product, 24, is the
  // number of rows; the 2 columns are carried along.
  transpose(t, {1, 2, 3, 4}, {0, 2, 3, 1});
  EXPECT_EQ((std::vector<int64_t>{24, 2}), t.sizes());
  // Example: y = 1, x = 2, ch = 1 is row 8 + 4 + 1 = 13 before and row 12 + 4 + 2 = 18 after. In
  // column 0 the value 26 is thus expected at index 36.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      for (int ch = 0; ch < 2; ++ch)
        for (int c = 0; c < 2; ++c)
          EXPECT_EQ(2 * (8 * y + 2 * x + ch) + c, t.floats()[2 * (12 * ch + 4 * y + x) + c]);

  // Raw bytes are rearranged as raw bytes.
  Tensor raw;
  raw.elem_type() = TensorProto_DataType_FLOAT;
  raw.sizes() = {24, 2};
  const std::vector<float> typed = floats({24, 2}).floats();
  // The same values in the other storage form: 48 floats of 4 bytes each.
  raw.set_raw_data(std::string(reinterpret_cast<const char*>(typed.data()), typed.size() * 4));
  transpose(raw, {1, 2, 3, 4}, {0, 2, 3, 1});
  // The operation must not turn the tensor into a typed one, or the byte comparison below would
  // have nothing to read.
  ASSERT_TRUE(raw.is_raw_data());
  ASSERT_EQ(48u * 4, raw.raw().size());
  // t was checked element by element above, so it can serve as the expected result.
  EXPECT_EQ(0, std::memcmp(raw.raw().data(), t.floats().data(), raw.raw().size()));
}

TEST(OptimizerTensorOperations, ReshapeMakesAConvWeightOfAMatrix) {
  Tensor t = floats({12, 5});
  // The 12 rows are split into 3 * 2 * 2 and the 5 columns become the leading dimension, so the
  // data has to be transposed, not only given new sizes.
  reshape(t, {1, 3, 2, 2});
  ASSERT_EQ((std::vector<int64_t>{5, 3, 2, 2}), t.sizes());
  // Example: m = 2, c = 1, y = 0, x = 1 comes from row 5, column 2, which holds 5 * 5 + 2 = 27,
  // and belongs at index 29.
  for (int m = 0; m < 5; ++m)
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
          EXPECT_EQ(5 * ((c * 2 + y) * 2 + x) + m, t.floats()[((m * 3 + c) * 2 + y) * 2 + x]);
}

TEST(OptimizerTensorOperations, MultiplyByTheFirstElementInTheTypesArithmetic) {
  Tensor d;
  d.elem_type() = TensorProto_DataType_DOUBLE;
  d.sizes() = {3, 4};
  d.doubles().assign(12, 1.25);
  Tensor f;
  f.elem_type() = TensorProto_DataType_DOUBLE;
  f.sizes() = {2};
  // Only the first element counts: 1.25 * 2 = 2.5 throughout. The 5 is there to show up as 6.25 if
  // it were used, and the differing shapes are no error.
  f.doubles() = {2.0, 5.0};
  mMultiply(d, f);
  EXPECT_EQ(std::vector<double>(12, 2.5), d.doubles());

  Tensor h;
  h.elem_type() = TensorProto_DataType_FLOAT16;
  h.sizes() = {2};
  // ONNX keeps typed half values as bit patterns in the int32 field. Multiplying those integers
  // would give nonsense; they have to be decoded, multiplied and encoded again.
  h.int32s() = {qelv::floatToHalfBits(1.5f), qelv::floatToHalfBits(-3.0f)};
  Tensor hf;
  hf.elem_type() = TensorProto_DataType_FLOAT16;
  hf.sizes() = {1};
  hf.int32s() = {qelv::floatToHalfBits(0.5f)};
  mMultiply(h, hf);
  EXPECT_EQ(0.75f, qelv::halfBitsToFloat(static_cast<uint16_t>(h.int32s()[0])));
  EXPECT_EQ(-1.5f, qelv::halfBitsToFloat(static_cast<uint16_t>(h.int32s()[1])));

  // Starts as true, so that the false expected below can only come from the assert_error handler.
  bool tensorError = true;
  EXPECT_NE(std::string::npos,
            failure([&] { mMultiply(d, hf); }, &tensorError).find("mMultiply: Assertion `other.elem_type() == elem_type_` failed"));
  EXPECT_FALSE(tensorError);
}

TEST(OptimizerTensorOperations, OtherElementTypesAreRefused) {
  Tensor t;
  t.elem_type() = TensorProto_DataType_INT64;
  t.sizes() = {4, 2};
  t.int64s().assign(8, 3);
  // Kept to show at the end that the refused operations changed no element.
  const Tensor before = t;
  bool tensorError = false;
  // The 7 in the message is the ONNX enumeration value of INT64.
  EXPECT_NE(std::string::npos,
            failure([&] { transpose(t, {1, 1, 2, 2}, {0, 1, 2, 3}); }, &tensorError)
                .find("Operation transpose not supported for data type 7"));
  EXPECT_TRUE(tensorError);
  EXPECT_NE(std::string::npos, failure([&] { reshape(t, {1, 1, 2, 2}); }, &tensorError)
                                   .find("Operation reshape not supported for data type 7"));
  EXPECT_NE(std::string::npos, failure([&] { mMultiply(t, before); }, &tensorError)
                                   .find("Operation mMultiply not supported for data type 7"));
  EXPECT_TRUE(tensorError);
  EXPECT_EQ(before.int64s(), t.int64s());

  // Shapes that do not describe the matrix are refused, not read past.
  Tensor f = floats({6, 2});
  // The extents multiply to 8 for a matrix of 6 rows, and to 4 in the reshape below. Both too many
  // and too few are refused, and f keeps its values.
  EXPECT_NE("", failure([&] { transpose(f, {1, 2, 2, 2}, {0, 2, 3, 1}); }));
  EXPECT_NE("", failure([&] { reshape(f, {1, 1, 4, 1}); }));
  EXPECT_EQ(floats({6, 2}).floats(), f.floats());
}

namespace {

/// Matches the nodes of one kind and asks for a fixed destroy request; records
/// the kinds the predicate saw.
class RequestPass : public OwnPredicatePass {
public:
  // Keeps the pointer pKind, not a copy, so the string must outlive the pass; the tests hand in
  // literals.
  RequestPass(const char* pKind, int pRequest)
      : OwnPredicatePass(0, 1, 1, "request"), m_Kind(pKind), m_Request(pRequest) {}
  // Records the kind before it decides, so seen lists the visited nodes in walk order and not just
  // the matches.
  bool patternMatchPredicate(Node* pNode) override {
    seen.push_back(pNode->kind().toString());
    return pNode->kind() == Symbol(m_Kind);
  }
  // Leaves the graph alone and only hands the request back through pDestroy, so whatever
  // disappears was destroyed by the walk.
  bool transform(Node*, Graph&, int& pDestroy) override {
    pDestroy = m_Request;
    return true;
  }
  std::vector<std::string> seen;

private:
  const char* m_Kind;
  int m_Request;
};

/// x -> A -> B -> C (unread), x -> D -> graph output.
void chain(Graph& pGraph) {
  Value* x = pGraph.addInput();
  x->setUniqueName("x");
  Value* in = x;
  for (const char* kind : {"A", "B", "C"}) {
    Node* n = pGraph.create(Symbol(kind), 1);
    n->addInput(in);
    pGraph.appendNode(n);
    in = n->output();
  }
  // D reads x directly and is the only graph output. The chain A, B, C therefore has no reader at
  // its end and can be destroyed from C backwards.
  Node* d = pGraph.create(Symbol("D"), 1);
  d->addInput(x);
  pGraph.appendNode(d);
  pGraph.registerOutput(d->output());
}

std::vector<std::string> kinds(Graph& pGraph) {
  std::vector<std::string> result;
  for (Node* n : pGraph.nodes())
    result.push_back(n->kind().toString());
  return result;
}

} // namespace

TEST(OwnPredicatePassWalk, DestroyRequestsTakeTheNodesBeforeTheMatchedOne) {
  // Indexed by the request: 0 destroys nothing, 1 takes the matched C, 2 takes B and C, and 3
  // takes A, B and C.
  const std::vector<std::vector<std::string>> left = {
      {"A", "B", "C", "D"}, {"A", "B", "D"}, {"A", "D"}, {"D"}};
  for (int request = 0; request <= 3; ++request) {
    Graph g;
    chain(g);
    RequestPass pass("C", request);
    pass.runPass(g);
    EXPECT_EQ(left[request], kinds(g)) << request;
    // The walk goes on behind the destroyed nodes.
    EXPECT_EQ((std::vector<std::string>{"A", "B", "C", "D"}), pass.seen) << request;
  }

  // Destroying a node whose result is still read is the onnx library's error.
  Graph used;
  chain(used);
  // C still reads the result of B, so the request to destroy B has to fail.
  RequestPass early("B", 1);
  EXPECT_NE("", failure([&] { early.runPass(used); }));
}

TEST(ONNXOptPassTable, NamesByIndexAndChainedAppends) {
  EXPECT_STREQ("eliminate_deadend", onnc::getOptimizerPassName(0));
  EXPECT_STREQ("minus_redundant_pads", onnc::getOptimizerPassName(35));
  // 35 is the last valid index; the first one past the table must throw and not read beyond it.
  EXPECT_THROW(onnc::getOptimizerPassName(36), onnc::FatalError);
  onnc::ONNXOptPass pass;
  // The member function's result is passed on to the free function, so both must append to the
  // same pass. A pass added twice is kept twice and in order.
  onnc::addOptimizerPass(pass.addOptimizerPass(33), 33);
  EXPECT_EQ((std::vector<std::string>{"turn_3d_to_4d", "turn_3d_to_4d"}), pass.getOptimizerPasses());
  // Moving the pass must carry its list of names along.
  onnc::ONNXOptPass moved(std::move(pass));
  EXPECT_EQ(2u, moved.getOptimizerPasses().size());
  EXPECT_EQ("N4onnc11ONNXOptPassE", moved.getPassName().str());
}

namespace {

/// Conv (raw weight) into BatchNormalization, Mul and Add of constants
/// (single-precision values).
ModelProto convBatchNormMulAdd() {
  ModelProto m;
  m.set_ir_version(7);
  m.add_opset_import()->set_version(11);
  GraphProto* g = m.mutable_graph();
  g->set_name("g");
  auto value = [](ValueInfoProto* pInfo, const std::string& pName, const std::vector<int64_t>& pDims) {
    pInfo->set_name(pName);
    TypeProto_Tensor* t = pInfo->mutable_type()->mutable_tensor_type();
    t->set_elem_type(TensorProto_DataType_FLOAT);
    for (int64_t d : pDims)
      t->mutable_shape()->add_dim()->set_dim_value(d);
  };
  value(g->add_input(), "X", {1, 2, 4, 4});
  value(g->add_output(), "Z", {1, 3, 4, 4});
  // Fills the initializer with steps of 0.25 from pFirst, so W holds -0.5, -0.25, 0, 0.25, 0.5 and
  // 0.75. Distinct values reveal a wrong order, which equal ones would hide. pRaw selects the
  // storage form.
  auto init = [&](const std::string& pName, const std::vector<int64_t>& pDims, bool pRaw, float pFirst) {
    TensorProto* t = g->add_initializer();
    t->set_name(pName);
    t->set_data_type(TensorProto_DataType_FLOAT);
    int64_t n = 1;
    for (int64_t d : pDims) {
      t->add_dims(d);
      n *= d;
    }
    std::vector<float> v;
    for (int64_t i = 0; i < n; ++i)
      v.push_back(pFirst + 0.25f * static_cast<float>(i));
    if (pRaw)
      t->set_raw_data(std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
    else
      for (float f : v)
        t->add_float_data(f);
  };
  // Three output channels, two input channels and a 1 x 1 kernel: the 4 x 4 extent of X is kept,
  // and the BatchNormalization constants need three values each.
  init("W", {3, 2, 1, 1}, true, -0.5f);
  init("scale", {3}, false, 1.5f);
  init("bias", {3}, false, 0.1f);
  init("mean", {3}, false, 0.2f);
  init("var", {3}, false, 2.0f);
  // M and K hold one value for each of the three channels and broadcast over the 4 x 4 plane.
  init("M", {1, 3, 1, 1}, false, 2.0f);
  init("K", {1, 3, 1, 1}, false, 3.0f);
  auto node = [&](const std::string& pType, const std::vector<std::string>& pIn, const std::string& pOut) {
    NodeProto* n = g->add_node();
    n->set_op_type(pType);
    for (const std::string& i : pIn)
      n->add_input(i);
    n->add_output(pOut);
  };
  // Each intermediate result has exactly one reader, the next node, so fusing a node into the Conv
  // takes no value away from another reader.
  node("Conv", {"X", "W"}, "C");
  node("BatchNormalization", {"C", "scale", "bias", "mean", "var"}, "Y");
  node("Mul", {"Y", "M"}, "P");
  node("Add", {"P", "K"}, "Z");
  return m;
}

/// The module's operators and initializer contents (dims, type, data), in
/// order: the names the optimizer makes up count up across graphs.
std::string content(const onnc::Module& pModule) {
  ModelProto out;
  onnc::exportModelProto(out, pModule);
  std::string content;
  for (const NodeProto& n : out.graph().node())
    content += n.op_type() + " ";
  // Iterates over copies, because the name is cleared before serialising. The whole record is
  // written out, so raw and typed storage of the same values count as different.
  for (TensorProto t : out.graph().initializer()) {
    t.clear_name();
    content += "\n" + t.SerializeAsString();
  }
  return content;
}

/// The content of the module after the pass with pPasses; a run that does not
/// change the module gives its result alone.
std::string optimisedContent(onnc::Module& pModule, const std::vector<std::string>& pPasses,
                             bool pChanges = true) {
  onnc::ONNXOptPass pass;
  for (const std::string& name : pPasses)
    pass.addOptimizerPassName(name);
  const onnc::Pass::ReturnType run = pass.runOnModule(pModule);
  // With pChanges false a failing run is a legitimate outcome, returned as "result" and its code,
  // which copiedContent forms in the same way. With true, the EXPECT below reports it.
  if (!pChanges && (run != onnc::Pass::kModuleChanged || !pModule.getRootTensorGraph()))
    return "result " + std::to_string(run);
  EXPECT_EQ(onnc::Pass::kModuleChanged, run);
  return content(pModule);
}

/// optimisedContent through the copying conversions: the module's export, with
/// its data, through optimizeModel, imported as the module's new graph.
std::string copiedContent(onnc::Module& pModule, const std::vector<std::string>& pPasses,
                          bool pChanges = true) {
  ModelProto in;
  onnc::exportModelProto(in, pModule);
  ModelProto out;
  try {
    // optimizeModel throws where the pass returns kPassFailure, so the handler translates the
    // exception into the string for that code. The module keeps its former graph in that case.
    out = onnc::optimizeModel(in, pPasses);
  } catch (const std::exception&) {
    EXPECT_FALSE(pChanges) << pPasses[0];
    return "result " + std::to_string(onnc::Pass::kPassFailure);
  }
  // Installs the optimised graph, so that a second call on the same module continues from this
  // result, as a second run of the pass does.
  pModule.setOnnxGraph(onnc::importOnnxGraph(std::move(out)));
  return content(pModule);
}

} // namespace

TEST(ONNXOptPassWeights, MovedThroughTheOptimizerAsTheCopyingPathGivesThem) {
  // Passes that rewrite initializer values from the ones they read, one that
  // drops initializers, and one that touches none.
  const std::vector<std::vector<std::string>> runs = {{"fuse_mul_into_conv", "fuse_add_into_conv"},
                                                      {"fuse_bn_into_conv", "eliminate_unused_initializer"},
                                                      {"eliminate_identity"}};
  for (const std::vector<std::string>& passes : runs) {
    onnc::Module copied;
    onnc::OnnxModuleLoader(copied).load(convBatchNormMulAdd());
    const std::string want = copiedContent(copied, passes);

    // A graph held elsewhere too keeps its data: the module's reload copies it.
    onnc::Module moved;
    onnc::OnnxModuleLoader(moved).load(convBatchNormMulAdd());
    // A second owner of the graph: the pass must not take the weights out of it, although it would
    // be free to if the module held the graph alone.
    std::shared_ptr<Graph> held = moved.getRootTensorGraph();
    EXPECT_EQ(want, optimisedContent(moved, passes)) << passes[0];
    // W, scale, bias, mean, var, M and K. W is the raw one with 3 * 2 floats, scale a typed one
    // with 3 values; both must still be filled after the run.
    ASSERT_EQ(7u, held->initializers().size());
    EXPECT_EQ(6 * sizeof(float), held->initializers()[0].raw().size());
    EXPECT_EQ(3u, held->initializers()[1].floats().size());
    // Gives up the extra reference, so that the test no longer shares a graph with the module in
    // the second run.
    held.reset();
    // Checking raw and float data is enough, since the model has only single-precision
    // initializers. An empty one here would mean that its data was moved out and not brought back.
    for (const Tensor& t : moved.getRootTensorGraph()->initializers())
      EXPECT_TRUE(!t.raw().empty() || !t.floats().empty()) << passes[0] << " " << t.name();
    // A second run moves the data of the optimised graph as well.
    EXPECT_EQ(copiedContent(copied, passes), optimisedContent(moved, passes)) << passes[0];
  }
}

namespace {

/// Initializers of every form the conversions carry: raw and typed data of
/// several types, empty tensors, a duplicate name, one that is also a graph
/// input, and a Constant node and an If whose branches hold initializers of
/// their own.
ModelProto initializerForms(int64_t pIrVersion) {
  ModelProto m;
  m.set_ir_version(pIrVersion);
  m.add_opset_import()->set_version(11);
  GraphProto* g = m.mutable_graph();
  g->set_name("g");
  auto value = [](ValueInfoProto* pInfo, const std::string& pName, int32_t pType, const std::vector<int64_t>& pDims) {
    pInfo->set_name(pName);
    TypeProto_Tensor* t = pInfo->mutable_type()->mutable_tensor_type();
    t->set_elem_type(pType);
    for (int64_t d : pDims)
      t->mutable_shape()->add_dim()->set_dim_value(d);
  };
  value(g->add_input(), "X", TensorProto_DataType_FLOAT, {1, 3});
  // A scalar, so it has no dimensions; it is the condition of the If below.
  value(g->add_input(), "C", TensorProto_DataType_BOOL, {});
  value(g->add_output(), "Z", TensorProto_DataType_FLOAT, {1, 3});
  // Takes the graph as an argument so that the If branches can use it for their own initializers,
  // and returns the record for the caller to fill in.
  auto init = [&](GraphProto* pGraph, const std::string& pName, int32_t pType, const std::vector<int64_t>& pDims) {
    TensorProto* t = pGraph->add_initializer();
    t->set_name(pName);
    t->set_data_type(pType);
    for (int64_t d : pDims)
      t->add_dims(d);
    return t;
  };
  const float w[3] = {1.5f, -2.25f, 3.0f};
  init(g, "Wraw", TensorProto_DataType_FLOAT, {3})->set_raw_data(std::string(reinterpret_cast<const char*>(w), sizeof w));
  TensorProto* typed = init(g, "Wtyped", TensorProto_DataType_FLOAT, {3});
  for (float f : {0.5f, 0.75f, -1.0f})
    typed->add_float_data(f);
  // A dimension of 0 gives two tensors without elements, this one with its raw field set and the
  // next with no data field touched.
  init(g, "Eraw", TensorProto_DataType_FLOAT, {0})->set_raw_data("");
  init(g, "Etyped", TensorProto_DataType_FLOAT, {0});
  TensorProto* i64 = init(g, "I64", TensorProto_DataType_INT64, {2});
  i64->add_int64_data(1);
  i64->add_int64_data(3);
  const int64_t r64[2] = {-1, 7};
  init(g, "I64raw", TensorProto_DataType_INT64, {2})->set_raw_data(std::string(reinterpret_cast<const char*>(r64), sizeof r64));
  TensorProto* dbl = init(g, "D", TensorProto_DataType_DOUBLE, {2});
  dbl->add_double_data(0.125);
  dbl->add_double_data(-8.0);
  // Half values are stored as bit patterns: two bytes each in raw data, and one pattern to an
  // int32 entry in typed data, as in Htyped below.
  const uint16_t h[2] = {0x3c00, 0xc000};
  init(g, "H", TensorProto_DataType_FLOAT16, {2})->set_raw_data(std::string(reinterpret_cast<const char*>(h), sizeof h));
  TensorProto* htyped = init(g, "Htyped", TensorProto_DataType_FLOAT16, {1});
  htyped->add_int32_data(0x3800);
  init(g, "B", TensorProto_DataType_BOOL, {1})->add_int32_data(1);
  init(g, "S", TensorProto_DataType_STRING, {1})->add_string_data("text");
  // A second record of the same name, and one of a graph input.
  init(g, "Wtyped", TensorProto_DataType_FLOAT, {3})->set_raw_data(std::string(reinterpret_cast<const char*>(w), sizeof w));
  // An initializer with the name of a graph input gives that input its default value, so its type
  // and shape match the input C.
  typed = init(g, "C", TensorProto_DataType_BOOL, {});
  typed->add_int32_data(0);
  auto node = [](GraphProto* pGraph, const std::string& pType, const std::vector<std::string>& pIn,
                 const std::string& pOut) {
    NodeProto* n = pGraph->add_node();
    n->set_op_type(pType);
    for (const std::string& i : pIn)
      n->add_input(i);
    n->add_output(pOut);
    return n;
  };
  // K comes from a node and not from an initializer, which gives extract_constant_to_initializer
  // something to convert.
  NodeProto* constant = node(g, "Constant", {}, "K");
  AttributeProto* a = constant->add_attribute();
  a->set_name("value");
  a->set_type(AttributeProto_AttributeType_TENSOR);
  a->mutable_t()->set_data_type(TensorProto_DataType_FLOAT);
  a->mutable_t()->add_dims(3);
  for (float f : {4.0f, 5.0f, 6.0f})
    a->mutable_t()->add_float_data(f);
  node(g, "Mul", {"X", "Wraw"}, "P");
  node(g, "Add", {"P", "Wtyped"}, "Q");
  // Gives eliminate_identity a node to remove. Its result is read only inside the two branches, so
  // the replacement has to reach into the subgraphs.
  node(g, "Identity", {"Q"}, "Q2");
  NodeProto* branch = node(g, "If", {"C"}, "Z");
  for (const char* name : {"then_branch", "else_branch"}) {
    AttributeProto* b = branch->add_attribute();
    b->set_name(name);
    b->set_type(AttributeProto_AttributeType_GRAPH);
    GraphProto* sub = b->mutable_g();
    sub->set_name(name);
    init(sub, std::string(name) + "_w", TensorProto_DataType_FLOAT, {3})
        ->set_raw_data(std::string(reinterpret_cast<const char*>(w), sizeof w));
    // Q2 here, and K in the next node, belong to the enclosing graph and are not declared as
    // inputs of the branch. Such references are what lift_lexical_references works on.
    node(sub, "Add", {"Q2", std::string(name) + "_w"}, std::string(name) + "_out");
    node(sub, "Add", {std::string(name) + "_out", "K"}, std::string(name) + "_z");
    value(sub->add_output(), std::string(name) + "_z", TensorProto_DataType_FLOAT, {1, 3});
  }
  // Before IR version 4, ONNX required an initializer to be listed as a graph input as well. C
  // already is one and is skipped; Wtyped, which has two records, is listed twice. The
  // initializers of the branches are not touched.
  if (pIrVersion < 4)
    for (const TensorProto& t : std::vector<TensorProto>(g->initializer().begin(), g->initializer().end()))
      if (t.name() != "C")
        value(g->add_input(), t.name(), t.data_type(), std::vector<int64_t>(t.dims().begin(), t.dims().end()));
  return m;
}

} // namespace

TEST(ONNXOptPassWeights, EveryInitializerFormMovesAsTheCopyingPathGivesIt) {
  // Passes that drop, add and lift initializers, split the graph, and none;
  // a run that fails fails on both paths.
  const std::vector<std::vector<std::string>> runs = {
      {"eliminate_identity"},
      {"eliminate_unused_initializer"},
      {"extract_constant_to_initializer", "eliminate_unused_initializer"},
      {"lift_lexical_references"},
      {"split_init"},
      {"split_predict"},
      {"nop"}};
  // 3 lists the initializers as graph inputs and 7 does not, so each pass list meets both forms.
  for (int64_t ir : {3, 7}) {
    for (const std::vector<std::string>& passes : runs) {
      const std::string label = passes[0] + " ir " + std::to_string(ir);
      onnc::Module copied;
      onnc::OnnxModuleLoader(copied).load(initializerForms(ir));
      // Passing false lets a run fail here; the comparison below then demands the same failure
      // from the other path.
      const std::string want = copiedContent(copied, passes, false);

      onnc::Module moved;
      onnc::OnnxModuleLoader(moved).load(initializerForms(ir));
      EXPECT_EQ(want, optimisedContent(moved, passes, false)) << label;
      // Content starts with an operator type, so the prefix identifies a failed run, which leaves
      // no optimised graph to run again. After a success the second run has to succeed too, hence
      // the default for pChanges.
      if (want.rfind("result ", 0) != 0)
        EXPECT_EQ(copiedContent(copied, passes), optimisedContent(moved, passes)) << label;
    }
  }
}
