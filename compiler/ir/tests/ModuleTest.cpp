// Module: compute graphs, values, ONNX graph bookings and dumps.
#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Module.h>
#include <onnc/JSON/Value.h>

#include <onnx/common/ir.h>

#include <memory>
#include <sstream>

using namespace onnc;

namespace {

// Graph names are unique within a module: asking for "a" a second time gives null and adds
// nothing, so the count stays 2. The graph created first serves as the root.
TEST(Module, ComputeGraphsByName) {
  Module m;
  ComputeGraph* a = m.createComputeGraph("a");
  ComputeGraph* b = m.createComputeGraph("b");
  EXPECT_EQ(m.createComputeGraph("a"), nullptr);
  EXPECT_EQ(m.getRootComputeGraph(), a);
  EXPECT_EQ(m.getComputeGraph("b"), b);
  EXPECT_EQ(m.getComputeGraph("c"), nullptr);
  EXPECT_EQ(m.getNumOfComputeGraphs(), 2u);
}

// One link is enough to keep a value. "used" has a user but no definer, "defined" has a definer
// but no user, and "unused" has neither, so it alone goes.
TEST(Module, EraseUnusedValues) {
  Module m;
  ComputeGraph* g = m.createComputeGraph("g");
  g->addFloatTensor("unused");
  Tensor* used = g->addFloatTensor("used");
  Tensor* defined = g->addFloatTensor("defined");
  Relu* r = g->addOperator<Relu>();
  r->addInput(*used);
  r->addOutput(*defined);
  m.eraseUnusedValues();
  EXPECT_FALSE(m.hasValue("unused"));
  EXPECT_TRUE(m.hasValue("used"));
  EXPECT_TRUE(m.hasValue("defined"));
}

TEST(Module, OnnxGraphBookings) {
  Module m;
  std::ostringstream empty;
  m.print(empty);
  EXPECT_EQ(empty.str(), "empty\n");

  // The module takes ownership of the raw pointer. The graph has no name, so it is booked under
  // "top-level".
  onnx::Graph* first = new onnx::Graph();
  m.setOnnxGraph(first);
  EXPECT_EQ(m.getBookedOnnxGraph("top-level"), first);
  onnx::Graph* second = new onnx::Graph();
  m.setOnnxGraph(std::unique_ptr<onnx::Graph>(second));
  EXPECT_EQ(m.getBookedOnnxGraph("top-level"), second);
  EXPECT_EQ(m.getRootTensorGraph().get(), second);
  // A second shared owner made from the same raw pointer would free the graph twice. The use count
  // of 1 below shows that no other owner was created.
  m.setOnnxGraph(second);  // setting the graph it holds is harmless
  EXPECT_EQ(m.getRootTensorGraph().get(), second);
  EXPECT_EQ(m.getRootTensorGraph().use_count(), 1);

  // This graph lives on the stack, so booking must not take ownership of it. A second booking of
  // the same graph is refused with false.
  onnx::Graph named;
  named.setName("n");
  EXPECT_TRUE(m.bookOnnxGraph(&named));
  EXPECT_FALSE(m.bookOnnxGraph(&named));
}

TEST(Module, ReplacedOnnxGraphLeavesNoBookingBehind) {
  Module m;
  onnx::Graph* a = new onnx::Graph();
  a->setName("a");
  m.setOnnxGraph(a);
  onnx::Graph* b = new onnx::Graph();
  b->setName("b");
  m.setOnnxGraph(b);  // a is freed with the module's last reference
  EXPECT_EQ(m.getBookedOnnxGraph("a"), nullptr);
  EXPECT_EQ(m.getBookedOnnxGraph("b"), b);

  // A former graph that someone else still holds stays booked.
  std::shared_ptr<onnx::Graph> held = m.getRootTensorGraph();
  // `held` keeps b alive, so its booking survives next to the new unnamed graph's, which makes two
  // entries in all.
  m.setOnnxGraph(new onnx::Graph());
  EXPECT_EQ(m.getBookedOnnxGraph("b"), held.get());
  EXPECT_NE(m.getBookedOnnxGraph("top-level"), nullptr);
  EXPECT_EQ(m.getOnnxGraphs().size(), 2u);
}

TEST(Module, MetaDataPrinting) {
  Module m;
  m.getMetaData().irVersion = 8;
  m.getMetaData().setProducer("p", "1.0");
  // The domains are inserted in reverse, yet they print in key order: the empty domain comes
  // before "ai.onnx.ml".
  m.getSetId()["ai.onnx.ml"] = 3;
  m.getSetId()[""] = 13;
  std::ostringstream md, ops;
  m.printMetaData(md);
  m.printOpsetImport(ops);
  EXPECT_EQ(md.str(), "ir_version:8\nproducer_name:p\nproducer_version:1.0\ndomain:\n"
                      "model_version:0\ndoc_string:\n");
  EXPECT_EQ(ops.str(), "opset_import.domain:\nopset_import.version:13\n"
                       "opset_import.domain:ai.onnx.ml\nopset_import.version:3\n");
  // As with the opsets, the parameters print sorted by key: dtype comes before scale although it
  // is given second.
  QuantizationRecord rec{"x", {{"scale", "x_scale"}, {"dtype", "int8"}}};
  std::ostringstream q;
  Module::printQuantizationRecord(rec, q);
  EXPECT_EQ(q.str(), "x tensor quantize information:\n  dtype: int8\n  scale: x_scale\n");
}

TEST(Module, JsonDump) {
  Module m;
  json::Object obj;
  // The dump goes to stderr, and a module without compute graphs writes only this notice.
  EXPECT_EQ(qelv::testing::stderrOf([&] { m.print(obj); }), "[from JSON] m_ComputeGraphs is empty\n");
  m.createComputeGraph("g")->addOperator<Relu>();
  obj.insert("name", json::Value("g"));
  std::string out = qelv::testing::stderrOf([&] { m.print(obj); });
  EXPECT_NE(out.find("\"name\": \"g\""), std::string::npos) << out;
}

TEST(Module, DestroyedWhileItsOnnxGraphIsShared) {
  std::shared_ptr<onnx::Graph> keep;
  auto module = std::make_unique<Module>();
  module->setOnnxGraph(new onnx::Graph());
  // `keep` is a second owner, so destroying the module cannot free the graph. The module reports
  // that on stdout and drops its own reference, which leaves a count of 1.
  keep = module->getRootTensorGraph();
  // An error diagnostic, not the end of the program.
  std::string out = qelv::testing::stdoutOf([&] { module.reset(); });
  EXPECT_NE(out.find("onnx::Graph still alive after Module dead."), std::string::npos) << out;
  EXPECT_EQ(keep.use_count(), 1);
}

} // namespace
