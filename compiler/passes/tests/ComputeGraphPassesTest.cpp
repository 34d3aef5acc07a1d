//===- ComputeGraphPassesTest.cpp - Sweeps, folds and placement rules -----===//
#include <onnc/Core/PassManager.h>
#include <onnc/Transforms/GraphBuildingPasses.h>
#include <onnc/Transforms/IROptimizationPasses.h>
#include <onnc/Transforms/LiveIntervals.h>
#include <onnc/Transforms/LinearScanMemAlloc.h>
#include <onnc/Transforms/ONNXCleanupPasses.h>
#include <onnc/Transforms/Pipelines.h>
#include <onnc/Target/TargetMemInfo.h>

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <onnc/IR/IRBuilder.h>
#include <onnc/IR/Module.h>

#include <onnc/Testing/CapturedDiagnostics.h>
#include <onnc/Testing/OnnxRecords.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace onnc;

namespace {

// Builds small compute graphs and ONNX models by hand, runs single passes or their static helpers
// on them and checks which operators, bytes or memory offsets result. The fixture's helpers share
// the one graph that SetUp creates in m_Module, and append operators in call order, so a test
// creates a definition before its readers. The instance names they set are what operators() lists,
// which makes the expected lists readable as "type:value". Tests that need no graph are plain
// TESTs on LinearScanMemAlloc, DivideGlobalAPIntoAPs and the tensor operations.
class ComputeGraphPassesTest : public CapturedDiagnosticsTest {
protected:
  void SetUp() override {
    CapturedDiagnosticsTest::SetUp();
    m_CG = m_Module.createComputeGraph("g");
  }

  Tensor* value(const std::string& pName, Tensor::Dimensions pDims = {1, 4}) {
    auto* t = m_CG->addFloatTensor(pName);
    t->setDimensions(pDims);
    return t;
  }

  // Inputs must be tensors made before, by value, input or constant. A null pOutput is allowed:
  // the operator then defines nothing and its instance name ends in the colon.
  template <typename Op>
  Op* op(const std::vector<Tensor*>& pInputs, Tensor* pOutput) {
    Op* o = m_CG->addOperator<Op>();
    for (Tensor* in : pInputs)
      o->addInput(*in);
    if (pOutput)
      o->addOutput(*pOutput);
    o->setInstanceName(std::string(o->getTypeName().str()) + ":" + (pOutput ? pOutput->getName() : ""));
    return o;
  }

  // The operator and its tensor share pName, so the returned tensor can be handed straight to op
  // while the operator list shows "InputOperator:x".
  Tensor* input(const std::string& pName, Tensor::Dimensions pDims = {1, 4}) {
    auto* in = m_CG->addOperator<InputOperator>(StringAttr(pName));
    Tensor* t = value(pName, pDims);
    in->setTensor(*t);
    in->setInstanceName("InputOperator:" + pName);
    return t;
  }

  // The buffer is sized from pValues, not from pDims, and the two are not compared: the caller has
  // to pass dimensions whose product is the number of values.
  Tensor* constant(const std::string& pName, const std::vector<float>& pValues,
                   Tensor::Dimensions pDims) {
    auto* init = m_CG->addOperator<Initializer>(StringAttr(pName));
    Tensor* t = value(pName, pDims);
    t->data->allocate(pValues.size() * sizeof(float), qelv::kCpuMemory, 0);
    std::memcpy(t->data->bytes(), pValues.data(), pValues.size() * sizeof(float));
    init->setTensor(*t);
    return t;
  }

  void output(Tensor* pValue) {
    auto* out = m_CG->addOperator<OutputOperator>(StringAttr(pValue->getName()));
    out->addInput(*pValue);
    out->setInstanceName("OutputOperator:" + pValue->getName());
  }

  // An operator without an instance name is listed by its bare type name, so one that constant
  // made is not mistaken for a missing entry.
  std::vector<std::string> operators() const {
    std::vector<std::string> names;
    for (const ComputeOperator& o : *m_CG)
      names.push_back(o.getInstanceName().empty() ? o.getTypeName().str() : o.getInstanceName());
    return names;
  }

  Module m_Module;
  // Belongs to m_Module and is null until SetUp has run; gtest builds a new fixture for each test,
  // so no graph carries over.
  ComputeGraph* m_CG = nullptr;
};

} // namespace

TEST(LinearScanBestFit, WorkedExamples) {
  // Starts at a value that is no valid answer, so the 0 expected below shows that the call wrote
  // its result.
  uint64_t at = 99;
  ASSERT_TRUE(LinearScanMemAlloc::findBestFit({}, 100, 64, at));
  EXPECT_EQ(0u, at);
  // Gaps of 64 bytes at 64 and 256 bytes at 192.
  const std::vector<MemAllocEntry> placed = {{0, 64}, {128, 64}, {448, 64}};
  // 60 and 64 bytes take the smaller gap at 64, the second filling it exactly. 100 and 256 bytes
  // fit only the gap at 192. 300 bytes fit neither gap and go behind the last region, at 448 + 64
  // = 512.
  for (const auto& request : std::vector<std::pair<uint64_t, uint64_t>>{
           {60, 64}, {64, 64}, {100, 192}, {256, 192}, {300, 512}}) {
    ASSERT_TRUE(LinearScanMemAlloc::findBestFit(placed, request.first, 64, at));
    EXPECT_EQ(request.second, at) << request.first << " bytes";
  }
  // 100 bytes at 0 living [0, 2]; 50 bytes living [1, 3] behind it at the
  // aligned end; 60 bytes living [3, 4] only meet the second and reuse 0.
  ASSERT_TRUE(LinearScanMemAlloc::findBestFit({{0, 100}}, 50, 64, at));
  // The region ends at 100, which the alignment of 64 rounds up to 128.
  EXPECT_EQ(128u, at);
  ASSERT_TRUE(LinearScanMemAlloc::findBestFit({{128, 50}}, 60, 64, at));
  EXPECT_EQ(0u, at);
  // A region of length 0 hides no gap.
  ASSERT_TRUE(LinearScanMemAlloc::findBestFit({{0, 0}, {256, 64}}, 200, 64, at));
  EXPECT_EQ(0u, at);
}

TEST(LinearScanBestFit, ANestedRegionNeverMovesTheCursorBack) {
  // [0, 256) holds [64, 128): the free space begins at 256, not at 128.
  uint64_t at = 0;
  // The gap from 256 to 512 holds the 100 bytes. A cursor set back to 128 by the inner region
  // would give an offset inside the outer one, and two live values would share memory.
  ASSERT_TRUE(LinearScanMemAlloc::findBestFit({{0, 256}, {64, 64}, {512, 64}}, 100, 64, at));
  EXPECT_EQ(256u, at);
  // With no region behind, the end of the occupied space must be the largest end met, 256, and not
  // the end of the last region in the list, 128.
  ASSERT_TRUE(LinearScanMemAlloc::findBestFit({{0, 256}, {64, 64}}, 100, 64, at));
  EXPECT_EQ(256u, at);
}

namespace {

/// Four bytes an element, the given alignment, no limit.
class FlatMemInfo : public TargetMemInfo {
public:
  uint64_t getGlobalMemSize() const override { return 0; }
  // The count starts at 1, so a tensor without dimensions still takes 4 bytes. The {1, 4} tensors
  // of the fixture take 16.
  MemSize getTensorMemSize(const Tensor& pTensor) override {
    uint64_t n = 1;
    for (int64_t d : pTensor.getDimensions())
      n *= static_cast<uint64_t>(d);
    return MemSize(4 * n, 64);
  }
};

} // namespace

TEST_F(ComputeGraphPassesTest, ARewiredValueLivesToItsLatestReader) {
  // A = Relu(z), M = Relu(A), B = Add(x, M); then A is rewired to read x.
  // x's use list ends with A, its earliest reader; it lives until B all
  // the same, so M, made in between, never takes x's memory.
  Tensor* x = input("x");
  Tensor* z = input("z");
  Tensor* a = value("a");
  Tensor* m = value("m");
  Tensor* y = value("y");
  ComputeOperator* first = op<Relu>({z}, a);
  op<Relu>({a}, m);
  ComputeOperator* last = op<Add>({x, m}, y);
  output(y);
  // The new use of x is added behind the one of Add, so the use list no longer follows the order
  // of the operators.
  first->replaceInput(0, *x);
  // Guards the setup: if the last use in the list were also the latest reader, the test would pass
  // without showing anything about rewired values.
  ASSERT_EQ(first, x->getUses().back().getUser());

  FlatMemInfo memInfo;
  PassManager pm;
  addLiveIntervalsPasses(pm);
  addMemAllocPasses(pm, &memInfo);
  ASSERT_FALSE(Pass::IsFailed(pm.run(m_Module)));
  // lookup finds a pass by its id, which is what makes the casts to the concrete types valid. The
  // results are read while pm is still in scope.
  auto* slots = static_cast<BuildSlotIndexes*>(pm.lookup(BuildSlotIndexes::id()));
  auto* intervals = static_cast<LiveIntervalsData*>(pm.lookup(LiveIntervalsData::id()));
  auto* memory = static_cast<MemAllocData*>(pm.lookup(MemAllocData::id()));
  ASSERT_TRUE(slots && intervals && memory);
  ASSERT_NE(nullptr, intervals->getInterval(*x));
  // The end must be the slot of Add. Taking the last entry of the use list would end the interval
  // at the first Relu instead.
  EXPECT_EQ(slots->getTimeSlot(last)->index, intervals->getInterval(*x)->getEnd()->index);
  const MemAllocEntry ex = memory->getAllocation(*x), em = memory->getAllocation(*m);
  // The two ranges must be disjoint, but either may lie lower, since z and the other values
  // influence the placement too.
  EXPECT_TRUE(ex.offset + ex.length <= em.offset || em.offset + em.length <= ex.offset)
      << "x at " << ex.offset << ", m at " << em.offset;
}

TEST_F(ComputeGraphPassesTest, DeadNodeSweepRemovesWhatNobodyReadsOnce) {
  // x -> A -> B -> C (unread), A -> output; an unread constant.
  Tensor* x = input("x");
  constant("w", {1, 2, 3, 4}, {4});
  Tensor* a = value("a");
  Tensor* b = value("b");
  Tensor* c = value("c");
  op<Relu>({x}, a);
  op<Relu>({a}, b);
  op<Relu>({b}, c);
  output(a);
  // The cast gives access to runOnComputeGraph, so that one sweep can be run at a time. The test
  // owns the pass and deletes it at the end.
  auto* pass = static_cast<DeadNodeElimination*>(createDeadNodeEliminationPass());
  // The result is 0 although this sweep removes operators; the effect has to be read from the
  // operator list.
  EXPECT_EQ(0u, pass->runOnComputeGraph(*m_CG));
  // B stays: it still had its reader when the sweep looked at it.
  EXPECT_EQ((std::vector<std::string>{"InputOperator:x", "Relu:a", "Relu:b", "OutputOperator:a"}),
            operators());
  EXPECT_TRUE(b->getUses().empty());
  // Removing the operator clears the tensor's definition, while the tensor itself can still be
  // asked.
  EXPECT_EQ(nullptr, c->getDefine());
  // The first sweep took C and with it the only reader of B, so the second one can take B. A chain
  // of unread operators thus shrinks by one operator a sweep here.
  EXPECT_EQ(0u, pass->runOnComputeGraph(*m_CG));
  EXPECT_EQ((std::vector<std::string>{"InputOperator:x", "Relu:a", "OutputOperator:a"}), operators());
  delete pass;
}

TEST_F(ComputeGraphPassesTest, IdentitiesHandTheirInputOn) {
  // Relu(Identity(Identity(x))) and Identity(x) -> output.
  Tensor* x = input("x");
  Tensor* i1 = value("i1");
  Tensor* i2 = value("i2");
  Tensor* r = value("r");
  Tensor* y = value("y");
  op<Identity>({x}, i1);
  op<Identity>({i1}, i2);
  op<Relu>({i2}, r);
  op<Identity>({x}, y);
  output(r);
  output(y);
  EliminateIdentity pass;
  // This is the Itanium ABI's mangled form of the class name, so the expectation depends on the
  // compiler as well as on the name.
  EXPECT_EQ("N4onnc17EliminateIdentityE", pass.getPassName().str());
  EXPECT_EQ(Pass::kModuleChanged, pass.runOnModule(m_Module));
  EXPECT_EQ((std::vector<std::string>{"InputOperator:x", "Relu:r", "OutputOperator:r",
                                      "OutputOperator:y"}),
            operators());
  // The last operator is the output named y. It now reads x itself, yet keeps the instance name it
  // was given while it read the identity's result.
  EXPECT_EQ(x, m_CG->tail()->getInput(0));
  // The results of the removed identities must leave the module's value table too, not only the
  // operator list.
  for (const char* gone : {"i1", "i2", "y"})
    EXPECT_FALSE(m_Module.hasValue(gone)) << gone;
  // Nothing is left to remove, so a second run must report no change.
  EXPECT_EQ(Pass::kModuleNoChanged, pass.runOnModule(m_Module));
}

TEST(DivideGlobalAveragePool, FactorsOfTheLargerExtent) {
  // With a limit of 8, an extent is split into factors of at most 8, largest first, as in 100 = 5
  // * 5 * 4. The list is empty where a prime factor exceeds the limit: 65 = 5 * 13 and 69 = 3 *
  // 23.
  const std::vector<std::pair<int64_t, std::vector<int64_t>>> cases = {
      {8, {8}},  {14, {7, 2}}, {16, {8, 2}}, {56, {8, 7}}, {64, {8, 8}},
      {100, {5, 5, 4}}, {13, {}}, {11, {}}, {12, {6, 2}}, {65, {}}, {69, {}}, {70, {7, 5, 2}}};
  for (const auto& c : cases)
    EXPECT_EQ(c.second, DivideGlobalAPIntoAPs::factorize(c.first, 8)) << c.first;
  // findFactors moves up to the next extent that can be split: 13 gives 14 = 7 * 2 and 11 gives 12
  // = 6 * 2. From 65 it has to pass 66 to 69, each with a prime factor above 8, to reach 70 = 7 *
  // 5 * 2.
  EXPECT_EQ((std::vector<int64_t>{7, 2}), DivideGlobalAPIntoAPs::findFactors(13, 8));
  EXPECT_EQ((std::vector<int64_t>{6, 2}), DivideGlobalAPIntoAPs::findFactors(11, 8));
  EXPECT_EQ((std::vector<int64_t>{7, 5, 2}), DivideGlobalAPIntoAPs::findFactors(65, 8));
  // One stage covers at most 8 and two cover 8 * 8 = 64, so 9 is the first extent that needs two
  // stages and 65 the first that needs three.
  EXPECT_EQ(1, DivideGlobalAPIntoAPs::countStages(8, 8));
  EXPECT_EQ(2, DivideGlobalAPIntoAPs::countStages(9, 8));
  EXPECT_EQ(3, DivideGlobalAPIntoAPs::countStages(65, 8));
}

TEST(IRElementOperations, BiasBroadcastGrowsAScalarBuffer) {
  Tensor bias("b", Value::kFloat);
  bias.setDimensions({1});
  const float v = 2.5f;
  // Room for one float only: five elements need 20 bytes, so the broadcast cannot work within this
  // buffer.
  bias.data->allocate(sizeof(v), qelv::kCpuMemory, 0);
  std::memcpy(bias.data->bytes(), &v, sizeof(v));
  broadcastToLength(bias, 5);
  EXPECT_EQ((Tensor::Dimensions{5}), bias.getDimensions());
  // An ASSERT and not an EXPECT, because the loop below would read past a buffer that is too
  // small.
  ASSERT_GE(bias.data->size, 5 * sizeof(float));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(2.5f, reinterpret_cast<const float*>(bias.data->bytes())[i]);

  // [1, M] keeps its data and becomes [M].
  Tensor row("r", Value::kFloat);
  row.setDimensions({1, 3});
  const float values[3] = {1, 2, 3};
  row.data->allocate(sizeof(values), qelv::kCpuMemory, 0);
  std::memcpy(row.data->bytes(), values, sizeof(values));
  broadcastToLength(row, 3);
  EXPECT_EQ((Tensor::Dimensions{3}), row.getDimensions());
  EXPECT_EQ(3.0f, reinterpret_cast<const float*>(row.data->bytes())[2]);
}

TEST(IRElementOperations, HalfPrecisionGoesThroughSinglePrecision) {
  Tensor h("h", Value::kFloat16);
  h.setDimensions({3});
  const qelv::float16 values[3] = {qelv::float16(1.0f), qelv::float16(2049.0f), qelv::float16(-4.0f)};
  h.data->allocate(sizeof(values), qelv::kCpuMemory, 0);
  std::memcpy(h.data->bytes(), values, sizeof(values));
  // Follow the first element: 1 + 1 = 2, then its square root. The last one becomes -4 + 1 = -3,
  // whose square root is NaN.
  addScalar(h, 1.0);
  applyUnary(h, 0);
  const auto* out = reinterpret_cast<const qelv::float16*>(h.data->bytes());
  EXPECT_EQ(qelv::float16(std::sqrt(2.0f)), out[0]);
  // 2048 + 1 is not a half: 2049 rounds to 2048, + 1 to 2048 again (ties to even).
  EXPECT_EQ(qelv::float16(std::sqrt(2048.0f)), out[1]);
  EXPECT_TRUE(std::isnan(out[2].toFloat()));

  Tensor n("n", Value::kInt32);
  n.setDimensions({2});
  const int32_t ints[2] = {7, -7};
  n.data->allocate(sizeof(ints), qelv::kCpuMemory, 0);
  std::memcpy(n.data->bytes(), ints, sizeof(ints));
  Tensor zero("z", Value::kInt32);
  zero.setDimensions({2});
  zero.data->allocate(sizeof(ints), qelv::kCpuMemory, 0);
  std::memset(zero.data->bytes(), 0, sizeof(ints));
  // Integer division by zero is undefined in C++ and traps on some processors, so a zero in the
  // second operand needs a result of its own.
  applyElementwise(n, zero, 3);  // no trap: 0
  EXPECT_EQ(0, reinterpret_cast<const int32_t*>(n.data->bytes())[1]);
}

namespace {

/// A graph that reads initializers of raw data, single-precision values
/// and int64 values, one of strings (which gets no compute tensor), and
/// holds one that no node reads.
onnx::ModelProto modelReadingWeights() {
  onnx::ModelProto m;
  m.set_ir_version(8);
  m.add_opset_import()->set_version(13);
  onnx::GraphProto* g = m.mutable_graph();
  g->set_name("g");
  auto typed = [](onnx::ValueInfoProto* pValue, const char* pName, int pType) {
    pValue->set_name(pName);
    pValue->mutable_type()->mutable_tensor_type()->set_elem_type(pType);
  };
  typed(g->add_input(), "x", onnx::TensorProto_DataType_FLOAT);
  typed(g->add_output(), "c", onnx::TensorProto_DataType_FLOAT);
  typed(g->add_output(), "d", onnx::TensorProto_DataType_STRING);
  auto node = [&](const char* pType, std::vector<const char*> pIns, const char* pOut) {
    onnx::NodeProto* n = g->add_node();
    n->set_op_type(pType);
    for (const char* in : pIns)
      n->add_input(in);
    n->add_output(pOut);
  };
  node("Add", {"x", "raw"}, "a");
  node("Add", {"a", "typed"}, "b");
  node("Reshape", {"b", "ints"}, "c");
  node("Identity", {"words"}, "d");
  auto add = [&](const char* pName, int pType, std::vector<int64_t> pDims) {
    return addInitializer(*g, pName, pType, pDims);
  };
  // Holds a negative zero on purpose: it equals 0.0f as a float, so only a comparison of bytes, as
  // the test makes, notices a lost sign.
  const float raw[6] = {1.5f, -2.0f, 0.0f, -0.0f, 3.25f, 7.0f};
  add("raw", onnx::TensorProto_DataType_FLOAT, {2, 3})
      ->set_raw_data(std::string(reinterpret_cast<const char*>(raw), sizeof raw));
  onnx::TensorProto* values = add("typed", onnx::TensorProto_DataType_FLOAT, {2, 3});
  for (float v : {0.5f, -1.0f, 2.0f, 1e-30f, 4.0f, -8.0f})
    values->add_float_data(v);
  onnx::TensorProto* ints = add("ints", onnx::TensorProto_DataType_INT64, {2});
  ints->add_int64_data(3);
  ints->add_int64_data(2);
  add("words", onnx::TensorProto_DataType_STRING, {1})->add_string_data("w");
  add("unread", onnx::TensorProto_DataType_FLOAT, {1})->add_float_data(9.0f);
  return m;
}

// Looks at the four forms of data that the model above uses. A tensor with only int32 or double
// values would count as empty here.
bool holdsData(const ::onnx::Tensor& pTensor) {
  return !pTensor.raw().empty() || !pTensor.floats().empty() || !pTensor.int64s().empty() ||
         !pTensor.strings().empty();
}

} // namespace

// Runs the build with and without release and compares. The freed raw buffer is checked by a
// capacity below 24 bytes, not of 0, because an empty std::string may still report the capacity of
// its inline storage.
TEST_F(ComputeGraphPassesTest, ABuildsInitializersLetTheirONNXDataGoAsTheirTensorsAreMade) {
  std::map<std::string, std::string> contents[2];
  for (bool release : {false, true}) {
    Module m;
    OnnxModuleLoader(m).load(modelReadingWeights());
    ASSERT_EQ(Pass::kModuleNoChanged, BookONNXGraphs().runOnModule(m));
    BuildInitializers(release).runOnModule(m);
    for (const char* name : {"raw", "typed", "ints"}) {
      auto* t = dynamic_cast<Tensor*>(m.getValue(name));
      ASSERT_NE(nullptr, t) << name;
      // Copies the bytes out, since the module and its tensors are gone when the iteration ends.
      // The flag serves as index: 0 keeps the ONNX data, 1 releases it.
      contents[release][name] = std::string(reinterpret_cast<const char*>(t->data->bytes()), t->data->size);
    }
    EXPECT_EQ(nullptr, m.getValue("words"));
    EXPECT_EQ(nullptr, m.getValue("unread"));
    // The data of what got a tensor goes (only when asked); the others keep
    // theirs for the passes that read the ONNX graph.
    std::map<std::string, bool> held;
    const ::onnx::Graph& g = *m.getRootTensorGraph();
    // Names and tensors are parallel lists, so one index serves both.
    for (size_t i = 0; i < g.initializers().size(); ++i)
      held[g.initializer_names()[i]] = holdsData(g.initializers()[i]);
    EXPECT_EQ(held, (std::map<std::string, bool>{
                        {"raw", !release}, {"typed", !release}, {"ints", !release}, {"words", true}, {"unread", true}}));
    // Let go of, not only emptied: the raw bytes' buffer (24 bytes) is freed.
    if (release)
      for (size_t i = 0; i < g.initializers().size(); ++i)
        if (g.initializer_names()[i] == "raw")
          EXPECT_LT(g.initializers()[i].raw().capacity(), 24u);
  }
  EXPECT_EQ(contents[0], contents[1]);
  const float raw[6] = {1.5f, -2.0f, 0.0f, -0.0f, 3.25f, 7.0f};
  // Equal contents in both runs could also be equally wrong, so the released run is compared with
  // the source values as well.
  EXPECT_EQ(contents[1]["raw"], std::string(reinterpret_cast<const char*>(raw), sizeof raw));
  EXPECT_EQ(contents[1]["typed"].size(), 6 * sizeof(float));
}
