// The onnx C++ IR, the optimizer's pass framework and the protobuf runtime
// work together: a model goes through onnx::ImportModelProto, one optimizer
// pass and onnx::ExportModelProto.
#include <gtest/gtest.h>

#include <onnx/common/ir_pb_converter.h>
#include <onnx/onnx_pb.h>
#include <onnxoptimizer/optimize.h>
#include <onnxoptimizer/pass_manager.h>
#include <onnxoptimizer/pass_registry.h>

#include <google/protobuf/stubs/common.h>

namespace {

// Builds x -> Identity -> t -> Relu -> y, where x and y are float tensors of shape [2]. The
// Identity node is what the optimizer pass has to remove.
onnx::ModelProto identityChain() {
  onnx::ModelProto m;
  m.set_ir_version(10);
  m.set_producer_name("pairing-test");
  auto* op = m.add_opset_import();
  op->set_domain("");
  op->set_version(13);
  onnx::GraphProto* g = m.mutable_graph();
  g->set_name("g");
  auto addValue = [](onnx::ValueInfoProto* v, const char* name) {
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto_DataType_FLOAT);
    t->mutable_shape()->add_dim()->set_dim_value(2);
  };
  addValue(g->add_input(), "x");
  addValue(g->add_output(), "y");
  onnx::NodeProto* id = g->add_node();
  id->set_op_type("Identity");
  id->add_input("x");
  // "t" is declared neither as input nor as output of the graph: it exists only as the name that
  // joins the two nodes.
  id->add_output("t");
  onnx::NodeProto* relu = g->add_node();
  relu->set_op_type("Relu");
  relu->add_input("t");
  relu->add_output("y");
  return m;
}

TEST(OnnxPairing, ProtobufRuntimeMatchesGeneratedCode) {
  // Aborts when the generated onnx.pb code needs another runtime.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  onnx::ModelProto m = identityChain();
  std::string bytes;
  ASSERT_TRUE(m.SerializeToString(&bytes));
  onnx::ModelProto back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.graph().node_size(), 2);
}

// Removing Identity must also rewire Relu: its input "t" loses its producer, so the exported node
// has to read "x" directly. The opset version 13 must survive the round trip.
TEST(OnnxPairing, ImportOptimizeExport) {
  onnx::ModelProto m = identityChain();
  std::shared_ptr<onnx::Graph> g(onnx::ImportModelProto(m));
  // The pass manager dereferences the graph below, so a failed import has to end the test here.
  ASSERT_TRUE(g);

  onnx::optimization::GlobalPassRegistry registry;
  onnx::optimization::GeneralPassManager manager;
  manager.add(registry.find("eliminate_identity"));
  manager.run(*g);

  onnx::ModelProto out;
  onnx::ExportModelProto(&out, g);
  // node(0) is read next, so a wrong count stops the test instead of indexing past the end.
  ASSERT_EQ(out.graph().node_size(), 1);
  EXPECT_EQ(out.graph().node(0).op_type(), "Relu");
  EXPECT_EQ(out.graph().node(0).input(0), "x");
  ASSERT_EQ(out.opset_import_size(), 1);
  EXPECT_EQ(out.opset_import(0).version(), 13);
}

// Runs the same pass through the single call that takes and returns a ModelProto, with import and
// export done inside it.
TEST(OnnxPairing, OptimizeEntryPoint) {
  onnx::ModelProto out = onnx::optimization::Optimize(identityChain(), {"eliminate_identity"});
  EXPECT_EQ(out.graph().node_size(), 1);
}

} // namespace
