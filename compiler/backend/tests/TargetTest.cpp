//===- TargetTest.cpp - Generations, hardware blocks and compile options --===//
#include <qelv/QELVHwConfig.h>
#include <qelv/QELVTargetOptions.h>
#include <qelv/QELVTargetParams.h>
#include <qelv/QELVTargetType.h>

#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>

#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

using namespace qelv;
using qelv::testing::expectFatal;
using qelv::testing::stderrOf;
using qelv::testing::stdoutOf;

namespace {

/// Counts the lines of pText that contain pNeedle.
int countLines(const std::string& pText, const std::string& pNeedle) {
  // The count goes up once per match and the search resumes one character later, so it equals the
  // number of lines as long as the needle occurs at most once in a line.
  int n = 0;
  for (size_t at = pText.find(pNeedle); at != std::string::npos; at = pText.find(pNeedle, at + 1))
    ++n;
  return n;
}

} // namespace

TEST(TargetType, RecognisesGenerationsBySubstringInOrder) {
  // The last two cases fix the order of the checks: "lite v2" resolves to Lite and "v2 t3" to V2,
  // so the generation tested first wins, wherever it stands in the text.
  const struct {
    const char* text;
    uint32_t type;
  } cases[] = {
      {"CORVU Lite", kTargetLite},  {"lite", kTargetLite},       {"CORVU v2", kTargetV2},
      {"CORVU V2", kTargetV2},      {"CORVU T3", kTargetT3},     {"T3", kTargetT3},
      {"x_t3", kTargetT3},          {"CORVU T4", kTargetT4},     {"lite v2", kTargetLite},
      {"v2 t3", kTargetV2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.type, getTargetType(c.text)) << c.text;

  // Unknown text is logged on standard error and returned as kTargetUnknown without an exception,
  // so the caller has to handle that value.
  const std::string err = stderrOf([&] { EXPECT_EQ(kTargetUnknown, getTargetType("zq1530")); });
  EXPECT_EQ(1, countLines(err, "Meet unknown corvu target string: zq1530"));
}

TEST(TargetType, PlatformNames) {
  EXPECT_EQ("ZQ1410/ZQ1420", getTargetPlatformName(kTargetLite));
  EXPECT_EQ("ZQ1530", getTargetPlatformName(kTargetV2));
  EXPECT_EQ("ZV0710/ZV0720", getTargetPlatformName(kTargetT3));
  // Both T3 type codes map to one platform name, so the name can't be turned back into a type.
  EXPECT_EQ("ZV0710/ZV0720", getTargetPlatformName(kTargetT3Device));
  EXPECT_EQ("CORVU T4", getTargetPlatformName(kTargetT4));
  EXPECT_EQ(1, countLines(stderrOf([&] { EXPECT_EQ("UNKNOWN", getTargetPlatformName(7)); }),
                          "Meet unknown corvu target type: 0x7"));
}

TEST(TargetType, HardwareVersionOfTheHostDeviceIsLite) {
  // The host's device stub reports hardware version 0.
  EXPECT_TRUE(checkHardwareVersion("CORVU Lite"));
  // Without a second argument the version is read from the device, and the host reports 0, so a T3
  // request is refused with a logged line.
  EXPECT_EQ(1, countLines(stderrOf([&] { EXPECT_FALSE(checkHardwareVersion("CORVU T3")); }),
                          "failed to check corvu hardware version: 0"));
  // A device may report the second T3 code.
  EXPECT_TRUE(checkHardwareVersion("CORVU T3", kTargetT3Device));
  EXPECT_TRUE(checkHardwareVersion("x_t3", kTargetT3Device));
  // The second T3 code is accepted for T3 texts alone. For T4 the check fails, and the message
  // prints the reported version in hexadecimal.
  EXPECT_EQ(1, countLines(stderrOf([&] { EXPECT_FALSE(checkHardwareVersion("CORVU T4", kTargetT3Device)); }),
                          "failed to check corvu hardware version: 0x54524545"));
}

TEST(TargetType, ProfilerDdrFactor) {
  const struct {
    uint32_t type;
    int factor;
  } cases[] = {{kTargetLite, 4}, {kTargetT4, 4}, {kTargetT3, 2}, {kTargetV2, 8}};
  for (const auto& c : cases) {
    // A fresh profiler per case keeps the factor of one target from carrying over into the next.
    QELVProfiler p;
    p.targetType = c.type;
    p.judgeDDR();
    EXPECT_EQ(c.factor, p.ddrFactor);
  }
  // No target is set here, so judgeDDR takes its fallback and ends with 8, the same factor as V2.
  QELVProfiler unknown;
  const std::string out = stdoutOf([&] { unknown.judgeDDR(); });
  EXPECT_EQ(8, unknown.ddrFactor);
  // The warning is printed from log level 1 upward, and this test leaves the level alone, so the
  // expected count follows whatever level is in force.
  EXPECT_EQ(qelv::Logging::s_GlobalLogLevel >= 1 ? 1 : 0,
            countLines(out, "QELVProfiler::judgeDDR: undefined target!"));
  EXPECT_EQ(std::make_pair(17, 12), unknown.combineCycles(17, 12, 0));
  // The numbers fit the larger of the first two values plus the third: max(7, 20) + 5 = 25. The
  // second value is handed back unchanged.
  EXPECT_EQ(std::make_pair(25, 20), unknown.combineCycles(7, 20, 5));
}

TEST(TargetParams, GenerationBlocks) {
  QELVTargetParams t3, t3lower, v2, lite, t4;
  selectTargetParams(t3, "CORVU T3");
  selectTargetParams(t3lower, "corvu t3");
  selectTargetParams(v2, "CORVU v2");
  selectTargetParams(lite, "CORVU Lite");
  selectTargetParams(t4, "CORVU T4");
  EXPECT_EQ("CORVU T3", t3.name);
  // The name is the generation's own spelling and not the caller's text, so lower-case input gives
  // the same record.
  EXPECT_EQ(t3lower.name, t3.name);
  EXPECT_EQ(128, t3.atom_bits);
  EXPECT_EQ(8, t3.cbuf_banks);
  EXPECT_EQ(1024, t3.cbuf_bank_entries);
  EXPECT_EQ(16383, t3.datain_entries_limit);
  EXPECT_EQ(7, t3.prec_code[8]);
  EXPECT_EQ(12, v2.cbuf_banks);
  EXPECT_EQ(512, v2.cbuf_bank_entries);
  EXPECT_EQ(64, v2.cbuf_entry_bytes);
  EXPECT_EQ(8, lite.cbuf_banks);
  EXPECT_EQ(1024, lite.cbuf_bank_entries);
  EXPECT_EQ(32, lite.cbuf_entry_bytes);
  for (const QELVTargetParams* p : {&lite, &v2, &t3, &t4}) {
    // Generations split a bank differently, 1024 x 32 bytes on Lite and 512 x 64 on V2, but the
    // product is the same. The bank size calculations rely on it.
    EXPECT_EQ(32768, p->cbuf_bank_entries * p->cbuf_entry_bytes) << p->name;
    EXPECT_EQ(64, p->mem_align);
  }
  EXPECT_EQ(65535, lite.hw_param_67);
  EXPECT_EQ(65535, v2.hw_param_67);
  EXPECT_EQ(65535, t3.hw_param_67);
  EXPECT_EQ(2147483647, t4.hw_param_67);
  EXPECT_EQ(-1, lite.width_code[4]);
  EXPECT_EQ(1, lite.stage_code[6]);
  EXPECT_EQ(0, lite.atomic_c_32); // no 32-bit atomics on Lite
}

TEST(TargetParams, UnknownTargetTextIsAnErrorNamingIt) {
  QELVTargetParams p;
  // The error quotes the text, and the captured log also holds the line written by the type
  // lookup, so one failure is reported in two places.
  const std::string err = expectFatal([&] { selectTargetParams(p, "zq9999"); }, "'zq9999'");
  EXPECT_EQ(1, countLines(err, "Meet unknown corvu target string: zq9999"));
  // The record is still at its initial value after the failure, not half filled.
  EXPECT_EQ(0, p.atom_bits);
}

TEST(HwConfig, DiffersFromTheCompileTimeBlockWhereItShould) {
  QELVHwConfig t3("CORVU T3");
  QELVTargetParams p3;
  selectTargetParams(p3, "CORVU T3");
  // The run-time block spells the name with a small t, so comparing it with the compile-time name
  // as text would fail.
  EXPECT_EQ("CORVU t3", t3.name);
  // The limits differ by one between the two blocks, 4096 here and 4095 at compile time, so
  // neither can stand in for the other.
  EXPECT_EQ(4096, t3.conv_tile_limit);
  EXPECT_EQ(4095, p3.conv_tile_limit);
  for (int i = 0; i < kNumPrecisionSlots; ++i)
    EXPECT_EQ(-1, t3.width_code[i]);
  EXPECT_EQ(4, t3.hw_param_77);
  EXPECT_EQ(0, t3.mem_align);

  QELVHwConfig v2("CORVU v2"), lite("CORVU Lite");
  EXPECT_EQ(8188, v2.cube_max_height);
  EXPECT_EQ(2, v2.hw_param_83);
  EXPECT_EQ(12, v2.hw_param_84);
  EXPECT_EQ(2048, lite.conv_tile_limit);
  EXPECT_EQ(16, v2.compress_block_count);

  QELVHwPrecisionInfo fp16 = v2.getPrecisionInfo(10);
  EXPECT_EQ(16, fp16.bits);
  EXPECT_EQ(2, fp16.bytes);
  EXPECT_EQ(2, fp16.prec_code);
  EXPECT_TRUE(v2.isIntPrecision(4));   // int32 stage code
  EXPECT_FALSE(v2.isIntPrecision(5));  // float32

  QELVHwPrecisionInfo none, noCode;
  // The run-time block answers an unsupported type with a logged line and an all-zero record,
  // where the target context ends the compilation. Callers have to look at the record itself.
  const std::string err = stderrOf([&] {
    none = v2.getPrecisionInfo(7);
    noCode = v2.getPrecisionInfoByCode(6);
  });
  EXPECT_EQ(0, none.bits + none.bytes + none.stage_code + none.prec_code);
  EXPECT_EQ(0, noCode.bits + noCode.bytes + noCode.stage_code + noCode.prec_code);
  EXPECT_EQ(1, countLines(err, "Meet unsupported dtype: 7"));
  // Code 6 has no matching type in this block, and the message names type 0 rather than the code
  // that was asked for.
  EXPECT_EQ(1, countLines(err, "Meet unsupported dtype: 0"));
  QELVHwPrecisionInfo int16 = v2.getPrecisionInfoByCode(1);
  EXPECT_EQ(16, int16.bits);
  EXPECT_EQ(1, int16.prec_code);
  // A negative code is treated more strictly than an unknown one: it throws instead of returning
  // the empty record.
  EXPECT_EQ(1, countLines(stderrOf([&] { EXPECT_THROW(v2.getPrecisionInfoByCode(-1), onnc::FatalError); }),
                          "Not support prec type: -1"));

  std::unique_ptr<QELVHwConfig> made;
  // An unknown target does not make the constructor throw. The object is built on the heap inside
  // the capture so that it outlives the lambda and can be examined afterwards.
  stderrOf([&] { made.reset(new QELVHwConfig("nothing")); });
  const QELVHwConfig& empty = *made;
  EXPECT_EQ(0u, empty.target_type);
  EXPECT_EQ(0, empty.atom_bits);
  // In the empty block plain numbers are 0 but the code tables hold -1, since 0 is itself a valid
  // precision code.
  EXPECT_EQ(-1, empty.prec_code[0]);
}

// ---------------------------------------------------------------- options
TEST(TargetOptions, DefaultsOfAFreshRecord) {
  QELVTargetOptions o;
  EXPECT_EQ("full", o.modelType);
  EXPECT_EQ(1, o.modelCoreMode);
  EXPECT_TRUE(o.convArithFuse && o.globalFuse);
  EXPECT_FALSE(o.onnxOpt || o.useCoreMode || o.multiSurface || o.compress ||
               o.skipInterpreter || o.exportToMemory);
  qelv::QELVNormalize n;
  // A fresh normalization changes nothing: mean 0, deviation 1 and channels in their own order.
  EXPECT_EQ((std::vector<float>{0, 0, 0, 0}), n.means);
  EXPECT_EQ((std::vector<float>{1, 1, 1, 1}), n.stds);
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3}), n.orders);
}

TEST(TargetOptions, RequestTypes) {
  // The numbers are ONNX data type values. "float" and "float32" are two spellings of the same
  // type.
  const struct {
    const char* name;
    int type;
  } cases[] = {{"float", 1}, {"float32", 1}, {"float16", 10}, {"bfloat16", 16}, {"int16", 5},
               {"int8", 3}};
  for (const auto& c : cases) {
    QELVTargetOptions o;
    o.setRequestType(c.name);
    EXPECT_EQ(c.type, o.requestType) << c.name;
  }
  QELVTargetOptions o;
  // Request types are matched with exact case, unlike target texts, so "Int8" is refused.
  EXPECT_EQ(1, countLines(stderrOf([&] { EXPECT_THROW(o.setRequestType("Int8"), onnc::FatalError); }),
                          "Can not support request type: Int8"));
}

TEST(TargetOptions, ModelTypeFromEnvironmentOrTarget) {
  // A recognised environment value wins over the target and is read without regard to case, as
  // "MINI" on V2 shows. An unrecognised one such as "half" is ignored, and the target decides:
  // mini for T3, full for V2 and T4.
  const struct {
    const char* env; // null: unset
    const char* target;
    const char* type;
  } cases[] = {
      {nullptr, "CORVU T3", "mini"}, {nullptr, "CORVU v2", "full"}, {"MINI", "CORVU v2", "mini"},
      {"all", "CORVU T3", "all"},    {"Full", "CORVU T3", "full"},  {"half", "CORVU T3", "mini"},
      {"", "CORVU T4", "full"},
  };
  for (const auto& c : cases) {
    if (c.env)
      setenv("QELV_MODEL_TYPE", c.env, 1);
    else
      unsetenv("QELV_MODEL_TYPE");
    QELVTargetOptions o;
    o.setModelTypeAndTarget(c.target);
    EXPECT_EQ(c.type, o.modelType) << (c.env ? c.env : "(unset)") << " " << c.target;
    EXPECT_EQ(c.target, o.targetString);
  }
  // The variable belongs to the whole process, so it is removed to keep the last case from
  // steering later tests.
  unsetenv("QELV_MODEL_TYPE");
}

TEST(TargetOptions, OptimisationOptionGrammar) {
  // The core mode is settled in two steps. An illegal value is replaced first, 8 by 0 and -1 by 7,
  // then the lowest bit is added if it is missing: 0 becomes 1, 2 becomes 3, and 5 stays. Without
  // the option, builds start from 7 and the simulator from 1.
  const struct {
    const char* text; // null: no option string
    bool simulator;
    bool compress, onnxOpt, convFuse, globalFuse;
    int coreMode;
    const char* printed; // expected on standard output, "" for nothing
  } cases[] = {
      {nullptr, false, false, true, true, true, 7, ""},
      {nullptr, true, false, true, true, true, 1, ""},
      {"", false, false, true, true, true, 7, ""},
      {"compress=1, onnx_opt=0", false, true, false, true, true, 7, ""},
      {"onnx_opt=0, compress=1", false, true, false, true, true, 7, ""},
      {"global_fuse=0,conv_arith_fuse=0", false, false, true, false, false, 7, ""},
      {"compress=2", false, false, true, true, true, 7, ""},
      {"compress=-1", false, false, true, true, true, 7, ""},
      {"compress=x, onnx_opt= 5", false, false, true, true, true, 7, ""},
      {"conv_arith_fuse=3, global_fuse=-2", false, false, true, true, true, 7, ""},
      {"multi-core-model-mode=8", false, false, true, true, true, 1,
       "W QELV: Detect illegal Compiler ModelCoreMode 8, modify to 0\n"
       "D QELV: Enable/Compile Single Core Config is required for now, Set Compiler "
       "ModelCoreMode from 0 to 1\n"},
      {"multi-core-model-mode=-1", false, false, true, true, true, 7,
       "W QELV: Detect illegal Compiler ModelCoreMode -1, modify to 7\n"},
      {"multi-core-model-mode=2", true, false, true, true, true, 3,
       "D QELV: Enable/Compile Single Core Config is required for now, Set Compiler "
       "ModelCoreMode from 2 to 3\n"},
      {"multi-core-model-mode=5, compress=1", false, true, true, true, true, 5, ""},
  };
  for (const auto& c : cases) {
    // A new record starts with onnxOpt false, so the true expected in most rows is set by the
    // parser itself.
    QELVTargetOptions o;
    const std::string out = stdoutOf([&] {
      o.parseOptimizeOptions(c.text, c.simulator ? QELVTargetOptions::kSimulatorDefaults
                                                 : QELVTargetOptions::kBuildDefaults);
    });
    const std::string label = c.text ? c.text : "(null)";
    EXPECT_EQ(c.compress, o.compress) << label;
    EXPECT_EQ(c.onnxOpt, o.onnxOpt) << label;
    EXPECT_EQ(c.convFuse, o.convArithFuse) << label;
    EXPECT_EQ(c.globalFuse, o.globalFuse) << label;
    EXPECT_EQ(c.coreMode, o.modelCoreMode) << label;
    // The warnings of out-of-range flags go through the log; the core-mode
    // lines are printed whatever the level.
    std::string printed;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      std::string line = out.substr(at, end - at + 1);
      // Searching backwards from position 0 can match only at the start of the line, which makes
      // this a prefix test. Other log output is dropped, so the comparison does not depend on the
      // log level.
      if (line.rfind("W QELV: Detect", 0) == 0 || line.rfind("D QELV: Enable", 0) == 0)
        printed += line;
      at = end + 1;
    }
    EXPECT_EQ(c.printed, printed) << label;
  }
}

TEST(TargetOptions, OutOfRangeFlagsWarn) {
  const int saved = qelv::Logging::s_GlobalLogLevel;
  // These warnings go through the log, so the level is raised to make them appear and restored
  // right after the capture.
  qelv::Logging::s_GlobalLogLevel = 1;
  QELVTargetOptions o;
  const std::string out = stdoutOf([&] {
    o.parseOptimizeOptions("compress=2, conv_arith_fuse=2, global_fuse=9", QELVTargetOptions::kBuildDefaults);
  });
  qelv::Logging::s_GlobalLogLevel = saved;
  EXPECT_EQ(1, countLines(out, "compress std format error, std_len is 0 or 1, fallback to default stds!"));
  // Two lines are expected because conv_arith_fuse and global_fuse share one message text, while
  // compress has its own.
  EXPECT_EQ(2, countLines(out, "fuse format error, std_len is 0 or 1, fallback to default stds!"));
}

TEST(TargetOptions, NormalisationTexts) {
  // Each list ends with four entries. Missing means and deviations repeat the first value, so
  // "1,2" becomes 1, 2, 1, 1, while missing orders keep their own index, so "2,1,0" gets a 3.
  // Longer lists are cut to four if their values are all equal. Surrounding blanks and exponents
  // are accepted.
  const struct {
    const char *means, *stds, *orders;
    std::vector<float> m, s;
    std::vector<int32_t> o;
  } cases[] = {
      {"0,0,0", "1,1,1", "", {0, 0, 0, 0}, {1, 1, 1, 1}, {0, 1, 2, 3}},
      {"1,2", "3", "2,1,0", {1, 2, 1, 1}, {3, 3, 3, 3}, {2, 1, 0, 3}},
      {"5,5,5,5,5,5", "2,2,2,2,2,2", "", {5, 5, 5, 5}, {2, 2, 2, 2}, {0, 1, 2, 3}},
      {"123.5,116.5,103.5", "58.5,57,57.5", "0,1,2", {123.5, 116.5, 103.5, 123.5},
       {58.5, 57, 57.5, 58.5}, {0, 1, 2, 3}},
      {" 1e1", "0.5 ", "-3", {10, 10, 10, 10}, {0.5, 0.5, 0.5, 0.5}, {-3, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    QELVTargetOptions o;
    o.addNormalizationText("NOSET0", c.means, c.stds, c.orders);
    // ASSERT is needed because the next line dereferences the entry, and operator[] would insert a
    // null pointer for a missing name.
    ASSERT_EQ(1u, o.normalizations.count("NOSET0"));
    const qelv::QELVNormalize& n = *o.normalizations["NOSET0"];
    EXPECT_EQ(c.m, n.means) << c.means;
    EXPECT_EQ(c.s, n.stds) << c.stds;
    EXPECT_EQ(c.o, n.orders) << c.orders;
  }

  // More than four values are refused as soon as one differs, and a differing deviation is
  // reported with the same text as a differing mean. An empty item between commas is an error, not
  // a skipped value.
  const struct {
    const char *means, *stds, *orders, *message;
  } refused[] = {
      {"1,2,3,4,5", "1,1,1,1,1", "", "Only support that each channel shares same mean value"},
      {"1,1,1,1,1", "1,1,1,1,2", "", "Only support that each channel shares same mean value"},
      {"1,a", "1", "", "invalid mean 'a' of input NOSET0"},
      {"1", "1,,1", "", "invalid std '' of input NOSET0"},
      {"1", "1", "0,x", "invalid channel order 'x' of input NOSET0"},
      {"1", "1", "99999999999", "out of range"},
      {"1", "", "", "input NOSET0 has no std value"},
  };
  for (const auto& r : refused) {
    QELVTargetOptions o;
    // The trace adds the three texts to a failure message, which would otherwise not show which
    // row failed.
    SCOPED_TRACE(std::string(r.means) + " / " + r.stds + " / " + r.orders);
    const std::string err =
        expectFatal([&] { o.addNormalizationText("NOSET0", r.means, r.stds, r.orders); }, r.message);
    EXPECT_NE(std::string::npos, err.find(r.message));
    // A refused text must leave no entry behind, even when the means were valid and the error came
    // from a later list.
    EXPECT_TRUE(o.normalizations.empty());
  }
}
