//===- ONNXReaderTest.cpp -------------------------------------------------===//
#include <onnc/IRReader/ONNXReader.h>

#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/IOStream.h>
#include <onnc/Support/ManagedStatic.h>

#include <onnc/Testing/CapturedDiagnostics.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

using namespace onnc;

namespace {

/// A model y = Relu(x) named "g".
std::string reluModelBytes() {
  ::onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  ::onnx::GraphProto* g = model.mutable_graph();
  g->set_name("g");
  ::onnx::NodeProto* n = g->add_node();
  n->set_op_type("Relu");
  n->add_input("x");
  n->add_output("y");
  for (const char* name : {"x", "y"}) {
    ::onnx::ValueInfoProto* v = name[0] == 'x' ? g->add_input() : g->add_output();
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(1);
    t->mutable_shape()->add_dim()->set_dim_value(4);
  }
  std::string bytes;
  model.SerializeToString(&bytes);
  return bytes;
}

void writeFile(const std::string& pPath, const std::string& pBytes) {
  std::ofstream(pPath, std::ios::binary) << pBytes;
}

/// Every test starts with a fresh reporter whose log goes to a string.
class ReaderTest : public onnc::CapturedDiagnosticsTest {};

} // namespace

TEST_F(ReaderTest, MemoryAndFileGiveTheModule) {
  const std::string bytes = reluModelBytes();
  onnc::onnx::Reader reader;
  EXPECT_EQ(0x60000000, reader.getTotalBytesLimit());

  Module fromMemory;
  EXPECT_EQ(0, reader.parse(bytes.data(), bytes.size(), fromMemory).code());
  ASSERT_TRUE(fromMemory.getRootTensorGraph());
  EXPECT_EQ("g", fromMemory.getRootTensorGraph()->name());
  EXPECT_EQ(7, fromMemory.getMetaData().irVersion);

  // The same reader again, now from a file.
  writeFile("relu.onnx", bytes);
  Module fromFile;
  EXPECT_EQ(0, reader.parse(Path("relu.onnx"), fromFile).code());
  ASSERT_TRUE(fromFile.getRootTensorGraph());
  EXPECT_EQ(1u, fromFile.getOnnxGraphs().count("g"));
  EXPECT_EQ("", log());
}

TEST_F(ReaderTest, TruncatedBytesAreRefused) {
  const std::string bytes = reluModelBytes();
  onnc::onnx::Reader reader;
  // Cut inside the graph: the bytes do not parse.
  const std::string cut = bytes.substr(0, bytes.size() - 3);

  Module m;
  EXPECT_EQ(95, reader.parse(cut.data(), cut.size(), m).code());
  EXPECT_FALSE(m.getRootTensorGraph());
  EXPECT_NE(std::string::npos,
            log().find("Error: Cannot parse the onnx model in memory: its " + std::to_string(cut.size()) +
                       " bytes are no serialised ONNX model (truncated or damaged)."))
      << log();

  writeFile("cut.onnx", cut);
  EXPECT_EQ(95, reader.parse(Path("cut.onnx"), m).code());
  EXPECT_FALSE(m.getRootTensorGraph());
  EXPECT_NE(std::string::npos, log().find("Error: Cannot parse onnx input file `cut.onnx`"));
}

TEST_F(ReaderTest, MissingFileGivesTheOpenError) {
  onnc::onnx::Reader reader;
  Module m;
  EXPECT_EQ(ENOENT, reader.parse(Path("no-such-model.onnx"), m).code());
  EXPECT_EQ("", log());
}

TEST_F(ReaderTest, ModelsAboveTheLimitAreRefused) {
  const std::string bytes = reluModelBytes();
  onnc::onnx::Reader reader;
  reader.setTotalBytesLimit(static_cast<int32_t>(bytes.size() - 1));
  Module m;
  EXPECT_EQ(95, reader.parse(bytes.data(), bytes.size(), m).code());
  EXPECT_NE(std::string::npos,
            log().find("Error: Cannot parse the onnx model in memory: it is " + std::to_string(bytes.size()) +
                       " bytes; the reader takes models of at most " + std::to_string(bytes.size() - 1) +
                       " bytes."))
      << log();

  writeFile("relu.onnx", bytes);
  EXPECT_EQ(95, reader.parse(Path("relu.onnx"), m).code());
  EXPECT_NE(std::string::npos, log().find("Cannot parse onnx input file `relu.onnx`"));
  EXPECT_FALSE(m.getRootTensorGraph());

  reader.setTotalBytesLimit(static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(0, reader.parse(bytes.data(), bytes.size(), m).code());
}

TEST_F(ReaderTest, TwoGibibytesAreRefusedBeforeParsing) {
  onnc::onnx::Reader reader;
  Module m;
  // The size alone decides; the bytes are never read.
  const char byte = 0;
  EXPECT_EQ(95, reader.parse(&byte, size_t(1) << 31, m).code());
  EXPECT_NE(std::string::npos,
            log().find("Error: The ONNX model is 2147483648 bytes; models of 2 GiB or more "
                       "cannot be read."));

  // A sparse file of 2 GiB.
  FILE* f = std::fopen("huge.onnx", "wb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(0, ::ftruncate(fileno(f), off_t(1) << 31));
  std::fclose(f);
  EXPECT_EQ(95, reader.parse(Path("huge.onnx"), m).code());
  EXPECT_NE(std::string::npos, log().find("Cannot parse onnx input file `huge.onnx`"));
  EXPECT_NE(std::string::npos, log().find("is 2147483648 bytes"));
  EXPECT_FALSE(m.getRootTensorGraph());
  std::remove("huge.onnx");
}
