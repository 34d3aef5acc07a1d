//===- ModelFileTest.cpp - The .qelv container, its table and its reader --===//
#include "../binding/SampleModel.h"
#include "CompactJson.h"
#include "ModelSchema.h"

#include <onnc/Support/Base64.h>
#include <onnc/Support/Sha256.h>

#include <qelv/Logging.h>
#include <qelv/QELVModel.h>

#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <random>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qelv;
using qelv::testing::makeSampleModel;

namespace {

// Assembles the value from the highest byte down, so the result doesn't depend on the host's byte
// order and pPtr-style alignment doesn't matter: bytes 02 00 00 00 00 00 00 00 give 2.
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

// Returns a copy, so the bytes outlive the tensor that serialize hands out. EXPECT_TRUE is used
// because ASSERT_TRUE returns without a value and can't stand in a function with a result.
std::vector<uint8_t> bytesOf(const QELVModel& pModel) {
  std::shared_ptr<QELVTensor> out;
  EXPECT_TRUE(pModel.serialize(out));
  return std::vector<uint8_t>(out->bytes(), out->bytes() + out->size);
}

// Tells a stored field from an absent one. The generated accessors can't do that, since they
// return the schema default for an absent field. The table comes in as a void pointer because the
// generated types inherit flatbuffers::Table privately, which rules out a direct conversion.
bool hasField(const void* pTable, flatbuffers::voffset_t pField) {
  return static_cast<const flatbuffers::Table*>(pTable)->CheckField(pField);
}

// Fits containers with the 64-byte header only: the table starts at byte 64 and its length is the
// 64-bit number at byte 16. The result points into pFile, so pFile must outlive it, and it is null
// when verification fails.
const fb::Model* tableOf(const std::vector<uint8_t>& pFile) {
  return static_cast<const fb::Model*>(verifyModelBuffer(pFile.data() + 64, le64(&pFile[16])));
}

/// A container around pData with the given version and configuration text.
std::vector<uint8_t> container(uint64_t pVersion, const std::string& pData,
                               const std::string& pConfig) {
  // The header length depends on the version: 24 bytes up to version 1 and 64 above it. Version 2
  // with 6 data bytes and "{}" gives 64 + 6 + 8 + 2 = 80 bytes.
  const size_t head = pVersion <= 1 ? 24 : 64;
  // Zero-filling matters: bytes 4 to 7 belong to the magic and must be zero, and the rest of a
  // 64-byte header is left as it is here.
  std::vector<uint8_t> f(head + pData.size() + 8 + pConfig.size(), 0);
  std::memcpy(f.data(), "QELV", 4);
  for (int i = 0; i < 8; ++i) {
    f[8 + i] = static_cast<uint8_t>(pVersion >> (8 * i));
    f[16 + i] = static_cast<uint8_t>(uint64_t(pData.size()) >> (8 * i));
    // The length of the configuration text stands directly behind the data, so its place moves
    // with the data size.
    f[head + pData.size() + i] = static_cast<uint8_t>(uint64_t(pConfig.size()) >> (8 * i));
  }
  std::memcpy(f.data() + head, pData.data(), pData.size());
  std::memcpy(f.data() + head + pData.size() + 8, pConfig.data(), pConfig.size());
  return f;
}

// Sets the global log level before each test, because it is shared by the whole process and some
// tests below lower it. The tests build a sample or hand-made model, write it to bytes or to a
// file in the working directory, and read it back or compare it.
class ModelFileTest : public ::testing::Test {
protected:
  void SetUp() override { Logging::s_GlobalLogLevel = 0; }
};

} // namespace

TEST_F(ModelFileTest, ContainerLayoutAndTable) {
  std::shared_ptr<QELVModel> model = makeSampleModel("CORVU v2");
  const std::vector<uint8_t> f = bytesOf(*model);
  ASSERT_GE(f.size(), 80u);
  EXPECT_EQ(0, std::memcmp(f.data(), "QELV\0\0\0\0", 8));
  EXPECT_EQ(2u, le64(&f[8]));
  const uint64_t D = le64(&f[16]);
  for (int i = 24; i < 64; ++i)
    EXPECT_EQ(0, f[i]);
  const uint64_t C = le64(&f[64 + D]);
  // 72 is the 64-byte header plus the 8-byte length of the configuration text. Equality means that
  // nothing follows the text.
  EXPECT_EQ(72 + D + C, f.size());
  EXPECT_EQ(0u, D % 64) << "the model has packed constants";
  // The configuration text carries the SHA-256 of the table, so the table bytes must be final
  // before the text is built. Changing a table byte afterwards makes this comparison fail.
  EXPECT_EQ(model->buildConfigText(onnc::sha256Hex(&f[64], D)),
            std::string(reinterpret_cast<const char*>(&f[72 + D]), C));

  const fb::Model* m = tableOf(f);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(1u, m->Version());
  EXPECT_EQ(10400u, m->CompilerVersion());
  ASSERT_NE(nullptr, m->Opcodes());
  EXPECT_EQ(0u, m->Opcodes()->size());
  EXPECT_EQ("1.4.0(compiler version: " + compilerVersionText() + ")", m->ToolkitVersion()->str());
  EXPECT_EQ("1", m->BatchSize()->str());
  // A layout left at its default isn't written, so the field must be absent and not merely read as
  // the default.
  EXPECT_FALSE(hasField(m, fb::Model::VT_FRAMEWORKLAYOUT));
  // Buffers: entry 0 without data, then one per tensor.
  const auto* buffers = m->Buffers();
  // Entry 0 is reserved as the empty buffer, which shifts the tensors by one: tensor k owns entry
  // k + 1.
  ASSERT_EQ(model->subGraphs[0]->tensors.size() + 1, buffers->size());
  EXPECT_EQ(nullptr, buffers->Get(0)->Data());
  const auto* tensors = m->Subgraphs()->Get(0)->Tensors();
  for (uint32_t k = 0; k < tensors->size(); ++k) {
    const QELVTensor& t = *model->subGraphs[0]->tensors[k];
    // A tensor without data refers to entry 0, though its own entry still exists in the list.
    // Tensor 3 with data refers to entry 4, and it would refer to 0 if its size were 0.
    EXPECT_EQ(t.size ? k + 1 : 0u, tensors->Get(k)->Buffer()) << k;
    EXPECT_NE(nullptr, buffers->Get(k + 1)->Data()) << "every tensor adds an entry";
    EXPECT_FALSE(hasField(tensors->Get(k), fb::ModelTensor::VT_CHANNELALIGN));
    EXPECT_EQ(1, tensors->Get(k)->ChannelAlign());
    if (t.category == kCategoryWeight || t.category == kCategoryCoeff) {
      const uint8_t* data = buffers->Get(k + 1)->Data()->data();
      // Alignment is measured as an offset from the table start, then from the file start. The two
      // agree because the header is itself 64 bytes long; a header of 24 bytes would break the
      // second one.
      EXPECT_EQ(0u, (data - (f.data() + 64)) % 64) << t.name;
      EXPECT_EQ(0u, (data - f.data()) % 64) << t.name;
      EXPECT_EQ(0, std::memcmp(data, t.bytes(), t.size));
    }
  }
  // The convolution's group is the default and is left out; unpacking gives 1.
  const fb::ModelOperator* conv = m->Subgraphs()->Get(0)->Operators()->Get(1);
  ASSERT_EQ(fb::OperatorParams_ConvParams, conv->Params_type());
  EXPECT_FALSE(hasField(conv->Params_as_ConvParams(), fb::ConvParams::VT_GROUP));
  // Params is an untyped pointer, so the type number 1 has to be passed along to pick the record.
  // The result must be cast to the matching native type, here ConvParamsT.
  std::shared_ptr<void> rec = unpackOperatorParams(conv->Params(), 1);
  EXPECT_EQ(1, static_cast<fb::ConvParamsT*>(rec.get())->Group);
  EXPECT_EQ(2u, conv->Tasks()->Get(0)->Patches()->size());
  // Serialising again gives the same bytes.
  EXPECT_EQ(f, bytesOf(*model));
}

TEST_F(ModelFileTest, PackedConstantsLieOn64ByteBoundaries) {
  // The weight (100 bytes) and the bias (40 bytes) of the sample and two
  // more of 20 and 8 bytes: each one's data starts 64-byte aligned in the
  // table, and the packed offsets reserve whole 64-byte blocks.
  std::shared_ptr<QELVModel> model = makeSampleModel("CORVU v2");
  // The sizes are chosen to be far from a multiple of 64, so a writer that packs the data end to
  // end would put the next constant off its boundary.
  model->subGraphs[0]->tensors.push_back(
      qelv::testing::sampleTensor("fc.weight", kCategoryWeight, 3, {20}, 20, 3));
  model->subGraphs[0]->tensors.push_back(
      qelv::testing::sampleTensor("fc.bias", kCategoryCoeff, 6, {2}, 8, 9));
  const std::vector<uint8_t> f = bytesOf(*model);
  const fb::Model* m = tableOf(f);
  ASSERT_NE(nullptr, m);
  const auto* tensors = m->Subgraphs()->Get(0)->Tensors();
  int packed = 0;
  for (uint32_t k = 0; k < tensors->size(); ++k) {
    const QELVTensor& t = *model->subGraphs[0]->tensors[k];
    if (t.category != kCategoryWeight && t.category != kCategoryCoeff)
      continue;
    // Goes through the tensor's own buffer index instead of assuming k + 1, so it checks the data
    // that a reader would find.
    const auto* data = m->Buffers()->Get(tensors->Get(k)->Buffer())->Data();
    ASSERT_NE(nullptr, data) << t.name;
    EXPECT_EQ(0u, static_cast<size_t>(data->Data() - (f.data() + 64)) % 64) << t.name;
    ++packed;
  }
  // Guards the loop above: without the count, a sample whose categories changed could skip each
  // tensor and still pass.
  EXPECT_EQ(4, packed);
  // Each size is rounded up to a multiple of 64 before it is added: 100 becomes 128, and 40, 20
  // and 8 become 64 each, which makes 320 in total.
  EXPECT_EQ(128 + 64 + 64 + 64, model->assignPackedTensorOffsets());
  std::vector<std::pair<int32_t, int32_t>> places;
  for (const auto& t : model->subGraphs[0]->tensors)
    if (t && (t->category == kCategoryWeight || t->category == kCategoryCoeff))
      places.emplace_back(t->placementOffset, t->npuByteSize);
  // The rounded length is written back to npuByteSize as well, so each offset is the previous
  // offset plus the previous length: 0 + 128 = 128, 128 + 64 = 192, 192 + 64 = 256.
  EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{0, 128}, {128, 64}, {192, 64}, {256, 64}}),
            places);
}

TEST_F(ModelFileTest, PackedConstantsWithoutDataTakeNoRoomUnlessAddressed) {
  // Two constants that kept their records without their data (nothing
  // read them): one that no task addresses takes no room in the packed
  // weight area of a mini model; one that a task addresses keeps its room.
  std::shared_ptr<QELVModel> model = makeSampleModel("CORVU v2");
  QELVSubGraph& g = *model->subGraphs[0];
  for (const char* name : {"unread", "addressed"}) {
    auto t = qelv::testing::sampleTensor(name, kCategoryCoeff, 1, {50}, 0, 0);
    // The record claims 200 bytes while the tensor holds none, so the claimed size is what the
    // room has to be derived from.
    t->npuByteSize = 200;
    g.tensors.push_back(t);
  }
  // The patch names its tensor by index, so it must be added after both records are in the list;
  // size() - 1 is then the index of "addressed".
  g.operators[1]->regTasks[0]->addAddressPatch("addressed", 0x4024, static_cast<int32_t>(g.tensors.size() - 1), 0,
                                               0, 0, 0);
  // The weight takes 128 and the bias 64, "unread" adds nothing, and the 200 bytes of "addressed"
  // round up to 256: 448 in total.
  EXPECT_EQ(128 + 64 + 256, model->assignPackedTensorOffsets());
  // A tensor that takes no room still gets the current offset. Therefore "unread" and "addressed"
  // both stand at 192 without overlapping.
  EXPECT_EQ(192, g.tensors[g.tensors.size() - 2]->placementOffset);
  EXPECT_EQ(192, g.tensors.back()->placementOffset);
  EXPECT_EQ(256, g.tensors.back()->npuByteSize);
}

TEST_F(ModelFileTest, ConstantSizesCoverTheirData) {
  // The conv.weight of the sample holds 100 bytes; an older file gave it a
  // size of 64 (the memory plan's length of its graph value). A model that
  // shares it with a model loaded from such a file gets all 100 bytes.
  std::shared_ptr<QELVModel> model = makeSampleModel("CORVU lite");
  QELVTensor& weight = *model->subGraphs[0]->tensors[3];
  ASSERT_EQ("conv.weight", weight.name);
  // Makes the stated size smaller than the 100 bytes of data, and it is written to the file that
  // way.
  weight.npuByteSize = 64;
  ASSERT_TRUE(model->exportModel("short.qelv"));
  QELVModel first, second;
  ASSERT_EQ(0, first.loadFromFile("short.qelv", false));
  // The third step depends on this order: the first model is loaded with its weights, the second
  // is loaded with the flag set, and loadSharedWeights then connects the second to the first.
  ASSERT_EQ(0, second.loadFromFile("short.qelv", true));
  ASSERT_EQ(0, second.loadSharedWeights(first.subGraphs, second.subGraphs));
  const QELVTensor& shared = *second.subGraphs[0]->tensors[3];
  // Equal pointers, not just equal contents: the second model uses the memory of the first and no
  // copy is made.
  EXPECT_EQ(first.subGraphs[0]->tensors[3]->bytes(), shared.bytes());
  // The size has to come from the data. Taking the stated 64 would cut off the last 36 bytes,
  // which the comparison below would then read past the shared size.
  EXPECT_EQ(100u, shared.size);
  EXPECT_EQ(0, std::memcmp(shared.bytes(), weight.bytes(), 100));
}

// FlatBuffers leaves out a field that equals its schema default. Packing, unpacking and making a
// record are all chosen by the type number, and a number without a record type gives null instead
// of an exception.
TEST_F(ModelFileTest, ParameterDefaultsAreNotStored) {
  flatbuffers::FlatBufferBuilder b;
  std::shared_ptr<void> zero = makeOperatorParams(56);
  std::shared_ptr<void> eps = makeOperatorParams(56);
  static_cast<fb::InstanceNormalizationParamsT*>(eps.get())->Epsilon = 1e-5f;
  // Both tables go into one builder, but Finish below makes t1 the root, so GetRoot reaches the
  // record with the changed epsilon.
  auto t0 = packOperatorParams(b, 56, zero.get());
  auto t1 = packOperatorParams(b, 56, eps.get());
  EXPECT_TRUE(packOperatorParams(b, 0, zero.get()).IsNull());
  EXPECT_TRUE(packOperatorParams(b, 67, zero.get()).IsNull());
  b.Finish(t1);
  (void)t0;
  const auto* table = flatbuffers::GetRoot<fb::InstanceNormalizationParams>(b.GetBufferPointer());
  // 1e-5 is stored, so it isn't the schema default for this field; a model that uses it must carry
  // it explicitly.
  EXPECT_TRUE(hasField(table, fb::InstanceNormalizationParams::VT_EPSILON));
  EXPECT_EQ(nullptr, unpackOperatorParams(table, 67));
  EXPECT_EQ(nullptr, makeOperatorParams(0));
  // Every member of the union can be made with its defaults.
  for (uint8_t type = 1; type <= kMaxParamsType; ++type)
    EXPECT_NE(nullptr, makeOperatorParams(type)) << int(type);
  auto* lrn = static_cast<fb::LRNParamsT*>(makeOperatorParams(31).get());
  (void)lrn;
  std::shared_ptr<void> proposal = makeOperatorParams(57);
  // A new record starts from the schema defaults and isn't merely zeroed, so a default other than
  // zero must show up here.
  EXPECT_EQ(3000, static_cast<fb::cxProposalParamsT*>(proposal.get())->PostNmsTopn);
}

// serializeReleasing drops each tensor's own data while it writes, to hold less memory at once. It
// must produce the same bytes as serialize, so a tensor that is listed more than once may be
// released only after its last use.
TEST_F(ModelFileTest, ReleasingSerialisationWritesTheSameBytesAndLetsGoOfTheData) {
  // A tensor listed twice (its data must reach both places), one in a second
  // sub-graph, and one viewing a buffer it does not own.
  std::shared_ptr<QELVModel> model = makeSampleModel("CORVU v2");
  auto& tensors = model->subGraphs[0]->tensors;
  std::shared_ptr<QELVTensor> twice = qelv::testing::sampleTensor("fc.weight", kCategoryWeight, 3, {20}, 20, 3);
  tensors.push_back(twice);
  tensors.push_back(twice);
  // The buffer belongs to the test, and the tensor only refers to it. It must stay alive through
  // both serialisations and the comparison at the end.
  std::vector<uint8_t> viewed(12, 7);
  auto view = std::make_shared<QELVTensor>();
  view->attachBuffer(viewed.data(), viewed.size(), 0, kCpuMemory, 0);
  view->name = "viewed";
  tensors.push_back(view);
  // Copying the sub-graph copies the list of shared pointers, so the tensors are reachable from
  // both sub-graphs. Releasing them after the first one would leave the second without data.
  auto second = std::make_shared<QELVSubGraph>(*model->subGraphs[0]);
  model->subGraphs.push_back(second);
  // Must be taken before the releasing call, since the data needed to produce it is gone
  // afterwards.
  const std::vector<uint8_t> expected = bytesOf(*model);

  std::shared_ptr<QELVTensor> out;
  ASSERT_TRUE(model->serializeReleasing(out));
  EXPECT_EQ(expected, std::vector<uint8_t>(out->bytes(), out->bytes() + out->size));
  for (const auto& g : model->subGraphs)
    for (const auto& t : g->tensors) {
      if (!t)
        continue;
      if (t == view) {
        EXPECT_EQ(viewed.data(), t->bytes()) << "a view keeps what it views";
        continue;
      }
      EXPECT_EQ(nullptr, t->bytes()) << t->name;
      EXPECT_EQ(0u, t->size) << t->name;
    }
  // The test still holds its own pointer to the tensor, so the record can be checked apart from
  // the model's lists.
  EXPECT_EQ("fc.weight", twice->name);
  EXPECT_EQ((std::vector<int32_t>{20}), twice->dims) << "everything but the data stays";
}

TEST_F(ModelFileTest, RemovedWeightsKeepTheExcludedData) {
  std::shared_ptr<QELVModel> model = makeSampleModel("CORVU v2");
  // With this flag, serialisation empties the data of large constants but keeps their buffer
  // entries. The indices and the table structure stay as in a full model, and small constants such
  // as the one-dimensional weight added below keep their bytes.
  model->removeWeight = true;
  auto& tensors = model->subGraphs[0]->tensors;
  tensors.push_back(qelv::testing::sampleTensor("w1d", kCategoryWeight, 3, {16}, 16, 1));
  tensors.push_back(qelv::testing::sampleTensor("conv1_cast", kCategoryCoeff, 3, {2, 2}, 4, 1));
  const std::vector<uint8_t> f = bytesOf(*model);
  const fb::Model* m = tableOf(f);
  ASSERT_NE(nullptr, m);
  const auto* tables = m->Subgraphs()->Get(0)->Tensors();
  // Follows the buffer index stored in the table. An emptied constant still has a data vector of
  // length 0, so Data() isn't null and its size can be asked.
  auto dataOf = [&](size_t k) { return m->Buffers()->Get(tables->Get(k)->Buffer())->Data(); };
  EXPECT_EQ(4u, tables->Get(3)->Buffer()) << "the index is kept";
  EXPECT_EQ(0u, dataOf(3)->size()) << "four-dimensional weight";
  EXPECT_EQ(0u, dataOf(4)->size()) << "category 5";
  EXPECT_EQ(24u, dataOf(5)->size()) << "register commands are no weight";
  EXPECT_EQ(16u, dataOf(6)->size());
  EXPECT_EQ(4u, dataOf(7)->size());
}

TEST_F(ModelFileTest, ConfigurationText) {
  std::shared_ptr<QELVModel> model = makeSampleModel("CORVU v2");
  // The configuration text takes its "size" lists from preLayoutDims, not from dims, so the two
  // tensors get shapes here.
  model->subGraphs[0]->tensors[1]->preLayoutDims = {1, 3, 224, 224};
  model->subGraphs[0]->tensors[2]->preLayoutDims = {1, 1000};
  // attr2 appears as "qnt_method" and attr3 as "qnt_type" and "vx_type" in the entry of the second
  // tensor.
  model->subGraphs[0]->tensors[2]->attr2 = "layer";
  model->subGraphs[0]->tensors[2]->attr3 = "float32";
  // The keys stand in alphabetical order, and the tensors are numbered anew in the text: graph
  // tensor 1 is tensor_id 0 and graph tensor 2 is tensor_id 1. The comparison is on the exact
  // text, so a change of order or spacing counts as a difference.
  const std::string expected =
      R"({"connection":[{"left":"input","left_tensor_id":0,"node_id":0,"right_tensor":{"tensor_id":0,"type":"norm_tensor"}},)"
      R"({"left":"output","left_tensor_id":0,"node_id":0,"right_tensor":{"tensor_id":1,"type":"norm_tensor"}}],)"
      R"("const_tensor":[],"graph":[{"left":"input","left_tensor_id":0,"right":"norm_tensor","right_tensor_id":0},)"
      R"({"left":"output","left_tensor_id":0,"right":"norm_tensor","right_tensor_id":1}],"input_num":1,)"
      R"("name":"qelv model","network_platform":"onnx","node_num":1,"nodes":[{"input_num":1,)"
      R"("lid":"npu_network_bin_graph","name":"nnbg","nn":{"nbg":{"type":"QELV_OP_NNBG"}},)"
      R"("op":"QELV_OP_NNBG","output_num":1,"uid":0}],"norm_tensor":[{"dim_num":4,"dtype":{)"
      R"("qnt_method":"layer","qnt_type":"int8","vx_type":"int8"},"size":[1,3,224,224],"tensor_id":0,)"
      R"("url":"input"},{"dim_num":2,"dtype":{"qnt_method":"layer","qnt_type":"float32",)"
      R"("vx_type":"float32"},"size":[1,1000],"tensor_id":1,"url":"output"}],"norm_tensor_num":2,)"
      R"("ori_network_platform":"onnx","output_num":1,"target_platform":["zq1530"],)"
      R"("version":"1.4.0","virtual_tensor":[]})";
  EXPECT_EQ(expected, model->buildConfigText());

  // A second sub-graph is not an error for serialize, which still succeeds. The message is logged
  // and the configuration text falls back to the four characters "null".
  model->subGraphs.push_back(model->subGraphs[0]);
  std::vector<uint8_t> f;
  const std::string err = qelv::testing::stderrOf([&] { f = bytesOf(*model); });
  EXPECT_NE(std::string::npos, err.find("Unsupport subgraphs in qelv greater than 1"));
  const uint64_t D = le64(&f[16]);
  EXPECT_EQ(4u, le64(&f[64 + D]));
  EXPECT_EQ("null", std::string(reinterpret_cast<const char*>(&f[72 + D]), 4));

  // A model without sub-graphs is refused before the output is touched, so the caller's pointer
  // stays null.
  QELVModel none;
  std::shared_ptr<QELVTensor> untouched;
  const std::string captured = qelv::testing::stderrOf([&] {
    EXPECT_FALSE(none.serialize(untouched));
  });
  EXPECT_NE(std::string::npos, captured.find("should be greater than 0"));
  EXPECT_EQ(nullptr, untouched);
}

TEST_F(ModelFileTest, JsonTextForm) {
  cjson::Value v;
  v["s"] = std::string("a\"b\\c\n\t\x01\xc3\xa9");
  // Reals are written with six decimal places, so 0.0039215686 becomes 0.003922 and loses its
  // later digits.
  v["r"] = cjson::Value::real(0.0039215686);
  // JSON has no form for NaN, so it is written as null.
  v["n"] = cjson::Value::real(std::numeric_limits<double>::quiet_NaN());
  v["i"] = static_cast<int32_t>(0x80000001u);
  // Naming a key is enough to create it with a null value. miniDescription below relies on this
  // for its empty lists.
  v["e"];
  EXPECT_EQ("{\"e\":null,\"i\":-2147483647,\"n\":null,\"r\":0.003922,\"s\":\"a\\\"b\\\\c\\n\\t\\u0001\xc3\xa9\"}",
            v.str());
  // Exactly one value, or the reader's reason.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {{"{}", nullptr},
               {" [1, -2.5e3, \"x\", true, null, {\"a\": {}}] ", nullptr},
               {"{}x", "unexpected token, expect end"},
               {"[1,]", "unexpected token in array"},
               {"{\"a\" 1}", "unexpected token in object"},
               {"", "unexpected token"},
               {"\"open", "unexpected token"}};
  // Checks both directions: a text that parses must have no expected error, and a text that throws
  // must have one with exactly this message.
  for (const Case& c : cases) {
    try {
      cjson::parseOne(c.text);
      EXPECT_EQ(nullptr, c.error) << c.text;
    } catch (const std::runtime_error& e) {
      ASSERT_NE(nullptr, c.error) << c.text;
      EXPECT_STREQ(c.error, e.what()) << c.text;
    }
  }
  // Nesting depth has to be limited by the reader. Descending once per bracket without a limit
  // would exhaust the stack, which no catch could turn into an error.
  EXPECT_THROW(cjson::parseOne(std::string(100000, '[').c_str()), std::runtime_error);

  // The reader gives back what the writer wrote, and decodes what others
  // may write: escapes, \u (pairs to one code point), numbers beyond 32 bits.
  EXPECT_EQ(v.str(), cjson::parse(v.str().c_str()).str());
  const cjson::Value read = cjson::parse(
      " {\"u\": \"\\u00e9\\ud83d\\ude00\\/\", \"big\": 2147483648, \"low\": -2147483648,"
      " \"e\": 1e2, \"list\": [false, true]} ");
  EXPECT_EQ("\xc3\xa9\xf0\x9f\x98\x80/", read.find("u")->asString());
  // 2147483648 is one above the largest 32-bit integer, so it becomes a real. -2147483648 is the
  // smallest one and stays an integer.
  EXPECT_EQ(cjson::Value::kReal, read.find("big")->kind());
  EXPECT_EQ(2147483648.0, read.find("big")->asNumber());
  EXPECT_TRUE(read.find("low")->isInt());
  EXPECT_EQ(INT32_MIN, read.find("low")->asInt());
  EXPECT_EQ(100.0, read.find("e")->asNumber());
  EXPECT_EQ("[false,true]", read.find("list")->str());
  EXPECT_EQ(nullptr, read.find("absent"));
  EXPECT_THROW(cjson::parse("[1,]"), std::runtime_error);
}

TEST_F(ModelFileTest, ContainerChecks) {
  QELVModel m;
  ModelFileInfo info;
  struct Case {
    std::vector<uint8_t> bytes;
    const char* message; ///< null: accepted
  };
  std::vector<Case> cases;
  // 80 bytes is the smallest size accepted for version 2, so the cases stand at 79, 74 and 80
  // bytes.
  std::vector<uint8_t> short79 = container(2, std::string(6, 'x'), "{}");
  short79.pop_back();
  cases.push_back({short79, "too small"});
  cases.push_back({container(2, "", "{}"), "too small"});  // 74 bytes
  cases.push_back({container(2, std::string(6, 'x'), "{}"), nullptr}); // 80 bytes
  std::vector<uint8_t> magic = container(2, std::string(16, 'x'), "{}");
  // The magic covers eight bytes, so a nonzero byte after the four letters is refused too.
  magic[5] = 1;
  cases.push_back({magic, "invalid QELV_MAGIC"});
  std::vector<uint8_t> past = container(2, std::string(16, 'x'), "{}");
  // Changes the low byte of the data size from 16 to 255, more than the 90 bytes of the whole
  // file.
  past[16] = 0xFF;
  cases.push_back({past, "exportDataSize large then model size"});
  std::vector<uint8_t> huge = container(2, std::string(16, 'x'), "{}");
  // Sets the highest byte of the size, which puts it near the top of the 64-bit range and makes it
  // negative as a signed number. The check must not be fooled by such a value.
  huge[23] = 0xFF;
  cases.push_back({huge, "exportDataSize large then model size"});
  std::vector<uint8_t> config = container(2, std::string(16, 'x'), "{}");
  // The configuration length follows the 16 data bytes at byte 80. It now claims 3 bytes where 2
  // are left, so it is too large by just one.
  config[64 + 16] = 3;
  cases.push_back({config, "configSize large then model size"});
  cases.push_back({container(1, std::string(60, 'x'), "{}"), nullptr});
  cases.push_back({container(0, std::string(60, 'x'), "[1]"), nullptr});
  for (const Case& c : cases) {
    bool ok = false;
    const std::string log =
        qelv::testing::stderrOf([&] { ok = parseQELV(m, c.bytes.data(), c.bytes.size(), info); });
    if (c.message) {
      EXPECT_FALSE(ok) << c.message;
      EXPECT_NE(std::string::npos, log.find(c.message)) << log;
    } else {
      EXPECT_TRUE(ok) << log;
      // modelData points into the caller's bytes behind the header, so the buffer must live as
      // long as info is used.
      EXPECT_EQ(c.bytes.data() + (info.version <= 1 ? 24 : 64), info.modelData);
      EXPECT_EQ(info.version, m.fileVersion);
    }
  }
  // The sizes in this container are consistent, so the container checks pass and the fault is in
  // the text itself. It is reported by the JSON reader's exception and not by a false result, so
  // callers have to handle both.
  const std::vector<uint8_t> stray = container(2, std::string(16, 'x'), "{}x");
  EXPECT_THROW(parseQELV(m, stray.data(), stray.size(), info), std::runtime_error);
}

TEST_F(ModelFileTest, TableVerification) {
  std::vector<uint8_t> f = bytesOf(*makeSampleModel("CORVU v2"));
  std::vector<uint8_t> table(f.begin() + 64, f.begin() + 64 + le64(&f[16]));
  std::string error;
  EXPECT_TRUE(checkModelVersion(table.data(), table.size(), error));
  std::vector<uint8_t> id = table;
  // Bytes 4 to 7 of a FlatBuffer hold the file identifier. Changing one of them makes the table
  // unrecognised though its structure is intact.
  id[4] = 'X';
  EXPECT_FALSE(checkModelVersion(id.data(), id.size(), error));
  EXPECT_EQ("Invalid QELV format", error);
  // Seven bytes can't hold the 4-byte root offset and the 4-byte identifier.
  EXPECT_EQ(nullptr, verifyModelBuffer(table.data(), 7));

  flatbuffers::FlatBufferBuilder b;
  fb::ModelBuilder mb(b);
  // Builds a well-formed table with the right identifier and only the version changed, so that the
  // refusal comes from the version check and not from verification.
  mb.add_Version(2);
  fb::FinishModelBuffer(b, mb.Finish());
  const std::string captured = qelv::testing::stderrOf([&] {
    EXPECT_FALSE(checkModelVersion(b.GetBufferPointer(), b.GetSize(), error));
  });
  EXPECT_NE(std::string::npos, captured.find("2, 1"));
  EXPECT_EQ("Invalid QELV model version 2", error);
}

TEST_F(ModelFileTest, RoundTripThroughMemoryAndFile) {
  // Only models of the host's generation (Lite) pass the platform check.
  std::shared_ptr<QELVModel> model = makeSampleModel("CORVU lite");
  // Layout and batch size get values other than their defaults, so that they are really stored and
  // not restored by default.
  model->frameworkLayout = 2;
  model->batchSize = 4;
  const std::vector<uint8_t> f = bytesOf(*model);
  // Shared by the memory and the file reading below. The ASSERT macros return from this lambda
  // only, so the code after a failed call still runs.
  auto check = [&](const QELVModel& pBack) {
    EXPECT_EQ(model->target, pBack.target);
    EXPECT_EQ(model->description, pBack.description);
    EXPECT_EQ("1.4.0(compiler version: " + compilerVersionText() + ")", pBack.toolkitVersion);
    EXPECT_EQ(10400u, pBack.compilerVersion);
    EXPECT_EQ(2, pBack.frameworkLayout);
    EXPECT_EQ(4, pBack.batchSize);
    ASSERT_EQ(1u, pBack.subGraphs.size());
    const QELVSubGraph& a = *model->subGraphs[0];
    const QELVSubGraph& b = *pBack.subGraphs[0];
    EXPECT_EQ(a.inputs, b.inputs);
    EXPECT_EQ(a.outputs, b.outputs);
    ASSERT_EQ(a.tensors.size(), b.tensors.size());
    for (size_t k = 0; k < a.tensors.size(); ++k) {
      EXPECT_EQ(a.tensors[k]->name, b.tensors[k]->name);
      EXPECT_EQ(a.tensors[k]->dims, b.tensors[k]->dims);
      EXPECT_EQ(a.tensors[k]->scales, b.tensors[k]->scales);
      EXPECT_EQ(a.tensors[k]->size, b.tensors[k]->size);
      // A tensor without data may have a null pointer, which memcmp must not be given even for a
      // length of 0.
      if (a.tensors[k]->size)
        EXPECT_EQ(0, std::memcmp(a.tensors[k]->bytes(), b.tensors[k]->bytes(), a.tensors[k]->size));
    }
    ASSERT_EQ(3u, b.operators.size());
    const QELVOperator& conv = *b.operators[1];
    EXPECT_EQ("Conv", conv.type);
    EXPECT_EQ(kRunOnNpu, conv.executionTarget);
    ASSERT_EQ(1, conv.paramsType);
    EXPECT_EQ((std::vector<int32_t>{1, 1, 1, 1}), static_cast<fb::ConvParamsT*>(conv.params.get())->Pads);
    ASSERT_EQ(1u, conv.regTasks.size());
    // Patches are keyed by the register offset as hexadecimal text. at() throws if the key was
    // lost, so a missing patch can't pass as an empty one.
    const PatchRecord& p = conv.regTasks[0]->patches.at("0x4020");
    EXPECT_EQ("conv.weight", p.tensorName);
    EXPECT_EQ(3, p.tensorIndex);
    EXPECT_EQ(16, p.value);
    EXPECT_EQ(a.operators[2]->paramBytes, b.operators[2]->paramBytes);
    EXPECT_EQ(1, conv.flag0);
    EXPECT_EQ(4u, b.normalizes[0]->means.size());
  };
  {
    QELVModel back;
    // The model keeps its own buffer, and the container is then built from that buffer and not
    // from f. The tensors' data can point into it for as long as the model lives.
    ASSERT_EQ(0, back.setModelBuffer(f.data(), f.size()));
    ASSERT_TRUE(back.buildFromContainer(back.modelBuffer->bytes(), back.modelBuffer->size, false));
    check(back);
    // In place: the weight's data lies in the model bytes.
    const QELVTensor& w = *back.subGraphs[0]->tensors[3];
    EXPECT_GE(w.bytes(), back.modelBuffer->bytes());
    EXPECT_LT(w.bytes(), back.modelBuffer->bytes() + back.modelBuffer->size);
  }
  {
    ASSERT_TRUE(model->exportModel("model.qelv"));
    QELVModel back;
    ASSERT_EQ(0, back.loadFromFile("model.qelv", false));
    check(back);
    EXPECT_FALSE(back.mapped);
    ASSERT_NE(nullptr, back.weightMemory);
    // Loading from a file puts the constants in a separate weight memory, each at its
    // placementOffset, in contrast to the in-place reading above.
    EXPECT_EQ(back.weightMemory->bytes() + back.subGraphs[0]->tensors[4]->placementOffset,
              back.subGraphs[0]->tensors[4]->bytes());
    EXPECT_EQ(2u, readModelFileVersion(back, "model.qelv"));
  }
  {
    // A V2 model is refused on the host, after its members are read.
    ASSERT_TRUE(makeSampleModel("CORVU v2")->exportModel("v2.qelv"));
    QELVModel back;
    const std::string err = qelv::testing::stderrOf([&] { EXPECT_EQ(1, back.loadFromFile("v2.qelv", false)); });
    EXPECT_NE(std::string::npos, err.find("This qelv model is for ZQ1530, but current platform is ZQ1410/ZQ1420"))
        << err;
    // The target is already filled in when the platform check refuses the model, so a caller can
    // still tell what it was for, but no sub-graph is built.
    EXPECT_EQ("CORVU v2", back.target);
    EXPECT_TRUE(back.subGraphs.empty());
  }
}

TEST_F(ModelFileTest, ExportReplacesOrFailsWhole) {
  std::shared_ptr<QELVModel> model = makeSampleModel("CORVU v2");
  {
    std::ofstream old("old.qelv");
    // The old file is filled with a long run of one character, so that leftovers behind a shorter
    // new model would show in the comparison.
    old << std::string(100000, 'z');
  }
  ASSERT_TRUE(model->exportModel("old.qelv"));
  std::vector<uint8_t> written;
  ASSERT_TRUE(readFileBytes("old.qelv", written));
  EXPECT_EQ(bytesOf(*model), written);
  // A directory that cannot be written: false, nothing left behind.
  ::mkdir("locked", 0555);
  bool ok = false;
  qelv::testing::stderrOf([&] { ok = model->exportModel("locked/net.qelv"); });
  // The superuser may write regardless of the directory's mode, so the result is checked only for
  // other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(ok);
  }
  EXPECT_FALSE(model->exportModel("no/such/dir/net.qelv"));
}

TEST_F(ModelFileTest, ExportWritesThroughNoFileStandingAtItsTemporaryName) {
  // What stands where an earlier writer's temporary file of this process
  // would go (a link to a user's file, a stale file) is neither written
  // through nor reused: the export takes a new name of its own.
  std::shared_ptr<QELVModel> model = makeSampleModel("CORVU v2");
  const std::string pid = std::to_string(::getpid());
  {
    std::ofstream victim("victim.txt");
    victim << "the user's own file";
  }
  std::vector<uint8_t> mine;
  ASSERT_TRUE(readFileBytes("victim.txt", mine));
  // The link target is relative to the directory of the link, which is the working directory here.
  // Writing through either link would change victim.txt.
  ASSERT_EQ(0, ::symlink("victim.txt", ("linked.qelv.tmp" + pid).c_str()));
  ASSERT_EQ(0, ::symlink("victim.txt", ("linked.qelv.tmp" + pid + ".1").c_str()));
  {
    std::ofstream stale("stale.qelv.tmp" + pid);
    stale << "stale";
  }
  for (const char* name : {"linked.qelv", "stale.qelv"}) {
    ASSERT_TRUE(model->exportModel(name)) << name;
    std::vector<uint8_t> written;
    ASSERT_TRUE(readFileBytes(name, written)) << name;
    EXPECT_EQ(bytesOf(*model), written) << name;
    // lstat doesn't follow links, so the exported name itself must be a regular file and not a
    // link that leads to one.
    struct stat st;
    ASSERT_EQ(0, ::lstat(name, &st)) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  }
  std::vector<uint8_t> after;
  ASSERT_TRUE(readFileBytes("victim.txt", after));
  EXPECT_EQ(mine, after);
  // readlink doesn't add a terminating zero. The zeroed array and the size less one keep the text
  // terminated.
  char target[64] = {};
  EXPECT_GT(::readlink(("linked.qelv.tmp" + pid).c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ("victim.txt", target);
  std::vector<uint8_t> stale;
  ASSERT_TRUE(readFileBytes("stale.qelv.tmp" + pid, stale));
  EXPECT_EQ(std::string("stale"), std::string(stale.begin(), stale.end()));
}

TEST_F(ModelFileTest, ExportReplacesNoFifoAtItsName) {
  // A FIFO at the output name is no file of ours: the export fails, the
  // FIFO stays and no temporary file is left beside it.
  std::shared_ptr<QELVModel> model = makeSampleModel("CORVU v2");
  ASSERT_EQ(0, ::mkfifo("net.qelv", 0600));
  // Starts as true so that the false below can only come from the export.
  bool ok = true;
  qelv::testing::stderrOf([&] { ok = model->exportModel("net.qelv"); });
  EXPECT_FALSE(ok);
  struct stat st;
  ASSERT_EQ(0, ::lstat("net.qelv", &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // Looks for names made of the output name, ".tmp", the process number and a serial, for serials
  // 1 to 7.
  const std::string temp = "net.qelv.tmp" + std::to_string(::getpid());
  for (int serial = 1; serial < 8; ++serial)
    EXPECT_NE(0, ::lstat((temp + "." + std::to_string(serial)).c_str(), &st)) << serial;
}

TEST_F(ModelFileTest, MutatedAndTruncatedFilesAreErrorsNotCrashes) {
  const std::vector<uint8_t> f = bytesOf(*makeSampleModel("CORVU lite"));
  // The level is a process-wide setting, so it is put back at the end of the test for whatever
  // runs next.
  Logging::s_GlobalLogLevel = -1;
  auto load = [](const std::vector<uint8_t>& pBytes) {
    QELVModel m;
    if (m.setModelBuffer(pBytes.data(), pBytes.size()) != 0)
      return false;
    return m.buildFromContainer(m.modelBuffer->bytes(), m.modelBuffer->size, false);
  };
  ASSERT_TRUE(load(f));
  // Each cut is tried one byte at a time through the first 200 bytes, where the header lies, and
  // in steps of 7 after that. A proper prefix can't be valid, because the sizes in the container
  // add up to the full length.
  for (size_t n = 0; n < f.size(); n += (n < 200 ? 1 : 7))
    EXPECT_FALSE(load(std::vector<uint8_t>(f.begin(), f.begin() + n))) << n;
  // A fixed seed with mt19937 gives the same sequence everywhere, and the plain remainder avoids
  // the library distributions, whose results may differ. A failing run can therefore be repeated.
  std::mt19937 rng(20260101);
  int refused = 0;
  const int runs = 3000;
  for (int run = 0; run < runs; ++run) {
    std::vector<uint8_t> g = f;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i)
      g[rng() % g.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    refused += load(g) ? 0 : 1;
  }
  // Header, offsets and table structure are checked; bytes inside data,
  // names and numbers may change and still give a consistent model.
  EXPECT_GT(refused, runs / 10);
  Logging::s_GlobalLogLevel = 0;
}

namespace {

/// A small mini model description as the compiler writes it: an input, a
/// weight, an output whose native, unpacked and cast records follow one
/// another, an operator that reads nothing (its lists are null, as an array
/// that received no element is written) and a tensor without dimensions.
cjson::Value miniDescription() {
  cjson::Value root;
  // Builds one tensor record. The shape is used for both layouts, and append turns a member that
  // is still null into an array.
  auto tensor = [](const char* pName, const char* pCategory, std::vector<int32_t> pDims, int32_t pOffset) {
    cjson::Value t;
    t["name"] = pName;
    t["dtype"] = "INT8";
    t["layout"] = "NC1HWC2";
    t["orig_layout"] = "NCHW";
    t["category"] = pCategory;
    for (int32_t d : pDims) {
      t["shape"].append(d);
      t["orig_shape"].append(d);
    }
    if (pDims.empty()) {
      // Naming the members creates them as null, which is how the description shows a list without
      // elements. Leaving them out would test a missing key instead.
      t["shape"];
      t["orig_shape"];
    }
    t["offset"] = pOffset;
    t["quantinfo"]["scale"] = cjson::Value::real(0.5);
    t["quantinfo"]["zp"] = 0;
    t["taskinfo_num"] = 0;
    t["taskinfos"];
    return t;
  };
  // The order sets the indices that the operators use: x is 0, w is 1, y is 2 and count is 3. x
  // holds 4 * 4 * 16 = 256 one-byte elements from 128, so y starts at 384, and count follows at
  // 384 + 256 = 640.
  root["subgraph_tensors"].append(tensor("x", "INPUT", {1, 1, 4, 4, 16}, 128));
  root["subgraph_tensors"].append(tensor("w", "WEIGHT", {16, 16}, 0));
  root["subgraph_tensors"].append(tensor("y", "OUTPUT", {1, 1, 4, 4, 16}, 384));
  root["subgraph_tensors"].append(tensor("count", "INTERNAL", {}, 640));
  // The counts are derived from the lists, so they agree in an undamaged description. A list
  // without elements stays null here too.
  auto op = [](const char* pType, const char* pTarget, std::vector<int32_t> pIn, std::vector<int32_t> pOut) {
    cjson::Value o;
    o["type"] = pType;
    o["name"] = std::string(pType) + ":op";
    o["target"] = pTarget;
    o["input_num"] = static_cast<int32_t>(pIn.size());
    o["output_num"] = static_cast<int32_t>(pOut.size());
    o["inputs"];
    o["outputs"];
    for (int32_t i : pIn)
      o["inputs"].append(i);
    for (int32_t i : pOut)
      o["outputs"].append(i);
    o["params"];
    o["taskinfo"]["task_name"] = "";
    o["taskinfo"]["task_start"] = 0;
    o["taskinfo"]["task_number"] = 1;
    return o;
  };
  root["operators"].append(op("InputOperator", "NPU", {}, {0}));
  root["operators"].append(op("Gemm", "NPU", {0, 1}, {2}));
  root["operators"].append(op("Shape", "CPU", {}, {3}));
  root["operators"].append(op("OutputOperator", "NPU", {2}, {}));
  cjson::Value in;
  in["name"] = "x";
  root["inputs"].append(in);
  // Three output records carry the same name, yet the graph has one output tensor. The reader has
  // to reduce them to the single index 2.
  for (int k = 0; k < 3; ++k) {
    cjson::Value out;
    out["name"] = "y";
    root["outputs"].append(out);
  }
  root["subgraph_tensor_num"] = 4;
  root["operator_num"] = 4;
  root["input_num"] = 1;
  root["output_num"] = 3;
  root["argb_config_num"] = 0;
  root["argb_configs"];
  root["taskseg_num"] = 0;
  root["tasksegs"];
  root["model_version"] = 4099;
  root["target"] = "CORVU t3";
  root["target_platform"] = "zv0710";
  root["description"] = "{'attrs': {}}";
  root["toolkit_version"] = "1.4.0";
  root["framework_name"] = "onnx";
  root["framework_layout"] = "NCHW";
  root["custom_string"] = "";
  return root;
}

/// A mini model container: payload header, base64 description, one task
/// record in a 64-byte task block, a 64-byte command block and 64 bytes of
/// weights; version 4097 puts the data at byte 24.
std::vector<uint8_t> miniFile(const std::string& pDescription, uint64_t pVersion = 4099) {
  const std::string text = onnc::base64Encode(pDescription);
  std::string data(64, '\0');
  // Six 32-bit numbers written low byte first take up 24 of the 64 header bytes, and the rest
  // stays zero. The first is the length of the encoded text, not of the JSON.
  const uint32_t fields[6] = {static_cast<uint32_t>(text.size()), 64, 1, 64, 0, 64};
  for (int f = 0; f < 6; ++f)
    for (int i = 0; i < 4; ++i)
      data[4 * f + i] = static_cast<char>(fields[f] >> (8 * i));
  // 192 filler bytes make up the three blocks of 64 that follow the text. Their content isn't
  // meant to be valid commands.
  data += text + std::string(192, '\x5a');
  std::vector<uint8_t> file = container(pVersion, data, "{\"net\":null}");
  // container() gives each version above 1 a 64-byte header, so bytes 24 to 63 are cut out to move
  // the data up. The sizes stay right because they don't count the header.
  if (pVersion == 4097) {
    // The data of a mini model of format 1 follows byte 24.
    file.erase(file.begin() + 24, file.begin() + 64);
  }
  return file;
}

/// Read from the bytes where they stand, so that a read past their end is
/// one past the allocation.
bool loadMini(const std::vector<uint8_t>& pBytes, QELVModel& pModel) {
  // Must be set before building, since the check happens while the container is read and would
  // refuse a target that isn't the host's.
  pModel.checkPlatform = false;
  return pModel.buildFromContainer(pBytes.data(), pBytes.size(), false);
}

} // namespace

TEST_F(ModelFileTest, MiniModelsReadFromTheirDescription) {
  const std::string text = miniDescription().str();
  for (uint64_t version : {uint64_t(4099), uint64_t(4097)}) {
    QELVModel m;
    const std::vector<uint8_t> f = miniFile(text, version);
    ASSERT_TRUE(loadMini(f, m)) << version;
    // The version comes from the container header: the description says 4099 in both rounds, but
    // the second round must report 4097.
    EXPECT_EQ(version, m.fileVersion);
    EXPECT_EQ("CORVU t3", m.target);
    EXPECT_EQ("zv0710", m.targetPlatform);
    EXPECT_EQ(2, m.frameworkLayout);
    ASSERT_EQ(1u, m.subGraphs.size());
    const QELVSubGraph& g = *m.subGraphs[0];
    ASSERT_EQ(4u, g.tensors.size());
    EXPECT_EQ((std::vector<int32_t>{16, 16}), g.tensors[1]->dims);
    EXPECT_EQ(4, g.tensors[1]->category);
    EXPECT_TRUE(g.tensors[3]->dims.empty());
    EXPECT_EQ(384u, g.tensors[2]->offset);
    // 0.5 is exact in binary, so the comparison needs no tolerance.
    EXPECT_EQ(std::vector<float>{0.5f}, g.tensors[0]->scales);
    ASSERT_EQ(4u, g.operators.size());
    EXPECT_EQ((std::vector<int32_t>{0, 1}), g.operators[1]->inputs);
    EXPECT_EQ(kRunOnNpu, g.operators[1]->executionTarget);
    EXPECT_EQ(0, g.operators[2]->executionTarget);
    // The null list in the description must read as an empty list and not as an error.
    EXPECT_TRUE(g.operators[2]->inputs.empty());
    EXPECT_EQ(std::vector<int32_t>{0}, g.inputs);
    EXPECT_EQ(std::vector<int32_t>{2}, g.outputs);
  }
}

TEST_F(ModelFileTest, DamagedMiniModelsAreErrorsNotCrashes) {
  const std::string text = miniDescription().str();
  const std::vector<uint8_t> f = miniFile(text);
  Logging::s_GlobalLogLevel = -1;
  QELVModel good;
  ASSERT_TRUE(loadMini(f, good));
  // Cut short anywhere: the container, the payload header, the description,
  // the blocks or the configuration text.
  for (size_t n = 0; n < f.size(); ++n) {
    QELVModel m;
    EXPECT_FALSE(loadMini(std::vector<uint8_t>(f.begin(), f.begin() + n), m)) << n;
  }
  std::mt19937 rng(20261220);
  int refused = 0;
  const int runs = 4000;
  for (int run = 0; run < runs; ++run) {
    // Changed bytes of the file, or of the description's JSON text (encoded
    // again, so that they reach the JSON reader and the entries' checks).
    const bool inText = run % 2 == 1;
    std::string t = text;
    std::vector<uint8_t> g = f;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < flips; ++i) {
      // The index runs over 28 values: the 27 characters of the literal and its terminating zero,
      // so a zero byte can land in the text as well. Replacing characters keeps the length the
      // same.
      if (inText)
        t[rng() % t.size()] = "{}[]\",:-0123456789.eE\\u nul"[rng() % 28];
      else // the headers half of the time
        g[rng() % (run % 4 == 0 ? 160 : g.size())] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    // Encoding again keeps the base64 and the sizes valid, so the damage gets past the outer
    // checks and reaches the JSON reader.
    if (inText)
      g = miniFile(t);
    QELVModel m;
    refused += loadMini(g, m) ? 0 : 1;
  }
  EXPECT_GT(refused, runs / 4);
  Logging::s_GlobalLogLevel = 0;
}

namespace {

/// pRead run in a child process: its result, or -2 where it did not return
/// within five seconds (the child is then ended).
int inChild(const std::function<bool()>& pRead) {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and doesn't flush the output buffers copied from the parent,
  // which would otherwise print the test output twice.
  if (child == 0)
    ::_exit(pRead() ? 1 : 0);
  // 500 rounds of 10 milliseconds make the five seconds.
  for (int waited = 0; waited < 500; ++waited) {
    int status = 0;
    // WNOHANG makes waitpid return 0 at once while the child is still running.
    if (::waitpid(child, &status, WNOHANG) == child)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -2;
}

} // namespace

TEST_F(ModelFileTest, EveryReaderRefusesWhatIsNotARegularFileWithoutWaitingOnIt) {
  // A FIFO with no writer blocked the reader's open for good; a directory
  // was opened and its "size" read. Each reader refuses both, at once.
  ::unlink("pipe.qelv");
  // Opening a FIFO for reading normally waits until a writer appears, and none does here. mkfifo
  // fails if the name exists, so a leftover is removed first.
  ASSERT_EQ(0, ::mkfifo("pipe.qelv", 0600));
  ::mkdir("folder.qelv", 0700);
  for (const std::string path : {"pipe.qelv", "folder.qelv", "missing.qelv"}) {
    EXPECT_EQ(0, inChild([&] { QELVModel m; return m.loadFromFile(path, false) == 0; })) << path;
    EXPECT_EQ(0, inChild([&] { QELVModel m; return m.readModelFile(path, 0, 0, true); })) << path;
    // Reads 0 as the failure value of readModelFileVersion, so the lambda turns it into false like
    // the others.
    EXPECT_EQ(0, inChild([&] { QELVModel m; return readModelFileVersion(m, path) != 0; })) << path;
    EXPECT_EQ(0, inChild([&] {
      std::vector<uint8_t> b;
      return readFileBytes(path, b);
    })) << path;
  }
  // The sound neighbour: a regular file is read whole, at an offset too.
  ASSERT_TRUE(makeSampleModel("CORVU lite")->exportModel("regular.qelv"));
  // Read with the standard library, independently of the readers under test, to have something to
  // compare them with.
  std::vector<uint8_t> bytes;
  {
    std::ifstream in("regular.qelv", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(bytes.size(), 24u);
  QELVModel back;
  EXPECT_EQ(0, back.loadFromFile("regular.qelv", false));
  // The numbers are the offset and the length: 16 bytes from byte 8 on, that is bytes 8 to 23.
  ASSERT_TRUE(back.readModelFile("regular.qelv", 8, 16, false));
  EXPECT_TRUE(std::equal(bytes.begin() + 8, bytes.begin() + 24, back.modelBuffer->bytes()));
  // The length alone would fit, but from byte 8 on it runs 8 bytes past the end. The read is
  // refused and not shortened.
  EXPECT_FALSE(back.readModelFile("regular.qelv", 8, bytes.size(), false));
  std::vector<uint8_t> again;
  ASSERT_TRUE(readFileBytes("regular.qelv", again));
  EXPECT_EQ(bytes, again);
  ::unlink("pipe.qelv");
  ::rmdir("folder.qelv");
}

TEST_F(ModelFileTest, AnEmptyModelFileIsRefusedNamingIt) {
  // An empty file holds no model: its refusal names the file, where a read
  // of its 0 bytes went on to a container too small to say which.
  { std::ofstream empty("empty.qelv", std::ios::binary | std::ios::trunc); }
  QELVModel m;
  // Starts as 0, the value for success, so the 1 below must come from the load.
  int status = 0;
  const std::string log = qelv::testing::stderrOf([&] { status = m.loadFromFile("empty.qelv", false); });
  EXPECT_EQ(1, status);
  EXPECT_NE(std::string::npos, log.find("empty.qelv")) << log;
  EXPECT_FALSE(m.mapped);
  ::unlink("empty.qelv");
}
