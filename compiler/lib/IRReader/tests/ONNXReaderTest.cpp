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
#include <fcntl.h>
#include <unistd.h>

using namespace onnc;

namespace {

/// The graph input x and output y, 4 floats each.
void addInputAndOutput(::onnx::GraphProto& pGraph) {
  for (const char* name : {"x", "y"}) {
    ::onnx::ValueInfoProto* v = name[0] == 'x' ? pGraph.add_input() : pGraph.add_output();
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(1);
    t->mutable_shape()->add_dim()->set_dim_value(4);
  }
}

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
  addInputAndOutput(*g);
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

namespace {

/// A model whose initializers hold data fields of sizes around and above a
/// MiB (the file reader's chunk), in float, int64, double and raw form, each
/// of values that tell its elements apart; Relu nodes follow them.
::onnx::ModelProto weightsModel() {
  ::onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  ::onnx::GraphProto* g = model.mutable_graph();
  g->set_name("w");
  const size_t floats[] = {262141, 262147, 5, 700001, 262144};
  int n = 0;
  for (size_t count : floats) {
    ::onnx::TensorProto* t = g->add_initializer();
    t->set_name("f" + std::to_string(n++));
    t->set_data_type(::onnx::TensorProto_DataType_FLOAT);
    t->add_dims(static_cast<int64_t>(count));
    for (size_t i = 0; i < count; ++i)
      t->add_float_data(static_cast<float>(i) * 0.5f + static_cast<float>(n));
  }
  ::onnx::TensorProto* l = g->add_initializer();
  l->set_name("l");
  l->set_data_type(::onnx::TensorProto_DataType_INT64);
  l->add_dims(150001);
  for (int64_t i = 0; i < 150001; ++i)
    l->add_int64_data(i * 7919 - 3);
  ::onnx::TensorProto* d = g->add_initializer();
  d->set_name("d");
  d->set_data_type(::onnx::TensorProto_DataType_DOUBLE);
  d->add_dims(140000);
  for (int i = 0; i < 140000; ++i)
    d->add_double_data(i / 3.0);
  ::onnx::TensorProto* r = g->add_initializer();
  r->set_name("r");
  r->set_data_type(::onnx::TensorProto_DataType_UINT8);
  r->add_dims(1572869);
  std::string raw(1572869, '\0');
  for (size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<char>(i * 131 + i / 251);
  r->set_raw_data(raw);
  for (int i = 0; i < 3; ++i) {
    ::onnx::NodeProto* node = g->add_node();
    node->set_op_type("Relu");
    node->add_input(i ? "y" + std::to_string(i) : std::string("f2"));
    node->add_output("y" + std::to_string(i + 1));
  }
  ::onnx::ValueInfoProto* out = g->add_output();
  out->set_name("y3");
  auto* type = out->mutable_type()->mutable_tensor_type();
  type->set_elem_type(1);
  type->mutable_shape()->add_dim()->set_dim_value(5);
  return model;
}

/// Whether the module's graph holds pModel's initializer data, each in the
/// field it was written in.
::testing::AssertionResult holdsTheData(Module& pModule, const ::onnx::ModelProto& pModel) {
  if (!pModule.getRootTensorGraph())
    return ::testing::AssertionFailure() << "no graph";
  const ::onnx::Graph& g = *pModule.getRootTensorGraph();
  for (const ::onnx::TensorProto& want : pModel.graph().initializer()) {
    auto it = g.getInitializer(want.name());
    if (it == g.initializers().end())
      return ::testing::AssertionFailure() << want.name() << " is missing";
    const bool same =
        std::vector<float>(want.float_data().begin(), want.float_data().end()) == it->floats() &&
        std::vector<int64_t>(want.int64_data().begin(), want.int64_data().end()) == it->int64s() &&
        std::vector<double>(want.double_data().begin(), want.double_data().end()) == it->doubles() &&
        (want.has_raw_data() ? it->is_raw_data() && it->raw() == want.raw_data() : !it->is_raw_data());
    if (!same)
      return ::testing::AssertionFailure() << want.name() << " holds other data";
  }
  return ::testing::AssertionSuccess();
}

} // namespace

TEST_F(ReaderTest, WeightsAcrossChunksReadWhole) {
  const ::onnx::ModelProto model = weightsModel();
  std::string bytes;
  ASSERT_TRUE(model.SerializeToString(&bytes));
  ASSERT_GT(bytes.size(), size_t(7) << 20);
  onnc::onnx::Reader reader;

  // Read in chunks that hold each data field whole.
  writeFile("weights.onnx", bytes);
  Module fromFile;
  ASSERT_EQ(0, reader.parse(Path("weights.onnx"), fromFile).code()) << log();
  EXPECT_TRUE(holdsTheData(fromFile, model));

  // An unknown field of the group wire type (field 100) ahead of the graph:
  // the scan of the data fields gives up, the parser keeps the field as an
  // unknown one, and the file is read in plain chunks, which cut the fields.
  const std::string group = std::string("\xa3\x06", 2) + std::string("\x08\x01", 2) + std::string("\xa4\x06", 2);
  writeFile("group.onnx", group + bytes);
  Module fromPlainChunks;
  ASSERT_EQ(0, reader.parse(Path("group.onnx"), fromPlainChunks).code()) << log();
  EXPECT_TRUE(holdsTheData(fromPlainChunks, model));

  // A file that ends inside a data field is refused.
  writeFile("cut.onnx", bytes.substr(0, bytes.size() / 2));
  Module cut;
  EXPECT_EQ(95, reader.parse(Path("cut.onnx"), cut).code());
  EXPECT_FALSE(cut.getRootTensorGraph());
  EXPECT_NE(std::string::npos, log().find("Cannot parse onnx input file `cut.onnx`")) << log();
  for (const char* name : {"weights.onnx", "group.onnx", "cut.onnx"})
    std::remove(name);
}

TEST_F(ReaderTest, DataFieldsAtEveryPlaceAroundAChunkEdgeReadWhole) {
  // A raw initializer of about a MiB, then a float one of 1.2 MB: the size of
  // the first moves the second's tag, length and data across the reader's
  // 1 MiB chunk edge a byte at a time.
  auto model = [](size_t pRaw) {
    ::onnx::ModelProto m = weightsModel();
    ::onnx::GraphProto* g = m.mutable_graph();
    g->clear_initializer();
    ::onnx::TensorProto* r = g->add_initializer();
    r->set_name("r");
    r->set_data_type(::onnx::TensorProto_DataType_UINT8);
    r->add_dims(static_cast<int64_t>(pRaw));
    std::string raw(pRaw, '\0');
    for (size_t i = 0; i < raw.size(); ++i)
      raw[i] = static_cast<char>(i * 7 + 1);
    r->set_raw_data(raw);
    ::onnx::TensorProto* f = g->add_initializer();
    f->set_name("f2");
    f->set_data_type(::onnx::TensorProto_DataType_FLOAT);
    f->add_dims(300001);
    for (int i = 0; i < 300001; ++i)
      f->add_float_data(static_cast<float>(i) + 0.25f);
    return m;
  };
  const size_t chunk = size_t(1) << 20;
  // The float data's place for a raw field of `base` bytes.
  const size_t base = chunk - 4096;
  std::string bytes;
  ASSERT_TRUE(model(base).SerializeToString(&bytes));
  const float head[2] = {0.25f, 1.25f};
  const size_t start = bytes.find(std::string(reinterpret_cast<const char*>(head), sizeof(head)));
  ASSERT_NE(std::string::npos, start);
  ASSERT_LT(start, chunk);
  onnc::onnx::Reader reader;
  for (int delta = -12; delta <= 12; ++delta) {
    const ::onnx::ModelProto m = model(base + (chunk - start) + delta);
    ASSERT_TRUE(m.SerializeToString(&bytes));
    ASSERT_EQ(chunk + delta, bytes.find(std::string(reinterpret_cast<const char*>(head), sizeof(head))));
    writeFile("edge.onnx", bytes);
    Module read;
    ASSERT_EQ(0, reader.parse(Path("edge.onnx"), read).code()) << delta << log();
    EXPECT_TRUE(holdsTheData(read, m)) << "float data at the chunk edge " << delta;
  }
  std::remove("edge.onnx");
}

namespace {

const float kW[4] = {1.5f, -2.0f, 0.25f, -0.75f};
const float kV[2] = {-3.0f, 4.0f};

std::string floatBytes(const float* pValues, size_t pCount) {
  return std::string(reinterpret_cast<const char*>(pValues), pCount * sizeof(float));
}

/// y = Add(Add(x, w), v) whose w and v lie in external data: location,
/// offset and length of each as given (an empty text leaves the entry out).
::onnx::ModelProto externalModel(const std::string& pLocation, const std::string& pSecond = std::string(),
                                 const std::string& pSecondOffset = "16") {
  ::onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  ::onnx::GraphProto* g = model.mutable_graph();
  g->set_name("g");
  const struct {
    const char* name;
    int count;
    std::string location, offset, length;
  } tensors[] = {{"w", 4, pLocation, "0", "16"},
                 {"v", 2, pSecond.empty() ? pLocation : pSecond, pSecond.empty() ? pSecondOffset : "", "8"}};
  for (const auto& d : tensors) {
    ::onnx::TensorProto* t = g->add_initializer();
    t->set_name(d.name);
    t->set_data_type(::onnx::TensorProto_DataType_FLOAT);
    t->add_dims(d.count);
    t->set_data_location(::onnx::TensorProto::EXTERNAL);
    for (const auto& e : {std::make_pair("location", d.location), std::make_pair("offset", d.offset),
                          std::make_pair("length", d.length)})
      if (!e.second.empty()) {
        ::onnx::StringStringEntryProto* entry = t->add_external_data();
        entry->set_key(e.first);
        entry->set_value(e.second);
      }
  }
  const char* names[][3] = {{"x", "w", "s"}, {"s", "v", "y"}};
  for (const auto& n : names) {
    ::onnx::NodeProto* node = g->add_node();
    node->set_op_type("Add");
    node->add_input(n[0]);
    node->add_input(n[1]);
    node->add_output(n[2]);
  }
  addInputAndOutput(*g);
  return model;
}

std::string serialised(const ::onnx::ModelProto& pModel) {
  std::string bytes;
  pModel.SerializeToString(&bytes);
  return bytes;
}

/// The raw data of the module's initializer pName; "-" where it has none.
std::string rawOf(Module& pModule, const std::string& pName) {
  if (!pModule.getRootTensorGraph())
    return "-";
  auto it = pModule.getRootTensorGraph()->getInitializer(pName);
  if (it == pModule.getRootTensorGraph()->initializers().end() || !it->is_raw_data())
    return "-";
  return it->raw();
}

const std::string kData = floatBytes(kW, 4) + floatBytes(kV, 2);

} // namespace

TEST_F(ReaderTest, ExternalDataOfTheModelsFolderIsReadOnceWhole) {
  onnc::onnx::Reader reader;
  // One file for both tensors, a file each in a sub-folder, a link to a file
  // of the folder: the module holds the bytes.
  ASSERT_EQ(0, ::system("rm -rf ext && mkdir -p ext/data ext/linked"));
  writeFile("ext/w.bin", kData);
  writeFile("ext/model.onnx", serialised(externalModel("w.bin")));
  writeFile("ext/data/w", floatBytes(kW, 4));
  writeFile("ext/data/v", floatBytes(kV, 2));
  writeFile("ext/split.onnx", serialised(externalModel("data/w", "data/v")));
  writeFile("ext/linked/real.bin", kData);
  ASSERT_EQ(0, ::symlink("linked/real.bin", "ext/link.bin"));
  writeFile("ext/link.onnx", serialised(externalModel("link.bin")));
  for (const char* file : {"ext/model.onnx", "ext/split.onnx", "ext/link.onnx"}) {
    Module m;
    ASSERT_EQ(0, reader.parse(Path(file), m).code()) << file << log();
    EXPECT_EQ(floatBytes(kW, 4), rawOf(m, "w")) << file;
    EXPECT_EQ(floatBytes(kV, 2), rawOf(m, "v")) << file;
  }
  // Read through a descriptor of the model file, its path only naming it.
  const int fd = ::open("ext/model.onnx", O_RDONLY);
  ASSERT_GE(fd, 0);
  Module byDescriptor;
  EXPECT_EQ(0, reader.parse(fd, Path("ext/model.onnx"), byDescriptor).code()) << log();
  ::close(fd);
  EXPECT_EQ(floatBytes(kV, 2), rawOf(byDescriptor, "v"));
  EXPECT_EQ("", log());
  ASSERT_EQ(0, ::system("rm -rf ext"));
}

TEST_F(ReaderTest, ExternalDataThatCannotBeReadFromTheModelsFolderIsRefusedNamingTheTensor) {
  onnc::onnx::Reader reader;
  // What stands at (or is named by) the location -> the refusal; each row
  // trips one condition alone.
  const struct {
    const char* name;
    const char* make;
    const char* location;
    const char* offset;
    const char* words;
  } rows[] = {
      {"fifo", "mkfifo ext/w.bin", "w.bin", "16", "the external data file `w.bin` of tensor `w` is no regular file."},
      {"folder", "mkdir ext/w.bin", "w.bin", "16", "the external data file `w.bin` of tensor `w` is no regular file."},
      {"missing", "true", "w.bin", "16", "the external data file `w.bin` of tensor `w` does not exist."},
      {"link out of the folder", "mkdir -p away && cp ext/good.bin away/w.bin && ln -s ../away/w.bin ext/w.bin",
       "w.bin", "16", "the external data file `w.bin` of tensor `w` leads out of the model's folder"},
      {"shorter than offset and length", "head -c 20 ext/good.bin > ext/w.bin", "w.bin", "16",
       "the external data of tensor `v` is bytes 16 to 24 of `w.bin`, which holds 20 bytes."},
      {"dot dot", "cp ext/good.bin w.bin", "../w.bin", "16",
       "the external data of tensor `w` is named `../w.bin`, which leaves the model's folder"},
      {"absolute", "true", "/etc/hostname", "16",
       "the external data of tensor `w` is named `/etc/hostname`, which leaves the model's folder"},
      {"bad offset", "cp ext/good.bin ext/w.bin", "w.bin", "-16",
       "the external data of tensor `v` has an invalid offset `-16`: it must be a non-negative integer."},
      {"sound neighbour", "cp ext/good.bin ext/w.bin", "w.bin", "16", nullptr},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(0, ::system("rm -rf ext away w.bin && mkdir ext"));
    writeFile("ext/good.bin", kData);
    ASSERT_EQ(0, ::system(row.make)) << row.name;
    writeFile("ext/model.onnx", serialised(externalModel(row.location, std::string(), row.offset)));
    Module m;
    const size_t from = log().size();
    const int code = reader.parse(Path("ext/model.onnx"), m).code();
    if (!row.words) {
      EXPECT_EQ(0, code) << row.name << log();
      EXPECT_EQ(floatBytes(kV, 2), rawOf(m, "v")) << row.name;
      continue;
    }
    EXPECT_EQ(95, code) << row.name;
    EXPECT_FALSE(m.getRootTensorGraph()) << row.name;
    EXPECT_NE(std::string::npos, log().find(std::string("Error: Cannot import onnx model: ") + row.words, from))
        << row.name << ": " << log();
  }
  // A model given in memory names no folder to read external data from.
  const std::string bytes = serialised(externalModel("good.bin"));
  Module m;
  const size_t from = log().size();
  EXPECT_EQ(95, reader.parse(bytes.data(), bytes.size(), m).code());
  EXPECT_NE(std::string::npos, log().find("tensor `w` keeps its data in an external file", from)) << log();
  ASSERT_EQ(0, ::system("rm -rf ext away w.bin"));
}
