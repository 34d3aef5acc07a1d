//===- QELVTargetOptions.cpp - The options of one compilation -------------===//
#include <qelv/QELVTargetOptions.h>

#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>
#include <qelv/QELVTargetType.h>
#include <qelv/Support/StringUtils.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Collects and checks the choices of one compilation: target, model type, requested element type,
// input normalization and optimizer switches. Text that cannot be used ends in fail(), which logs
// and throws, while a bad optimizer flag just warns and keeps the field's current value.
// Normalization text is split and parsed first, then passes through the same checks as values
// given as numbers. The two constants here supply the model core mode that parseOptimizeOptions
// starts from when its text names none.
const QELVTargetOptions::OptionDefaults QELVTargetOptions::kBuildDefaults = {7};
const QELVTargetOptions::OptionDefaults QELVTargetOptions::kSimulatorDefaults = {1};

namespace {

[[noreturn]] void fail(const std::string& pMessage) {
  QELV_LOG_E("%s", pMessage.c_str());
  throw onnc::FatalError(pMessage, 1, onnc::FatalError::Printed);
}

/// The integer right after the first occurrence of pKey in pText (as "%d"
/// reads it). False when the key is absent or no number follows.
bool readKey(const char* pText, const char* pKey, int& pValue) {
  const char* at = std::strstr(pText, pKey);
  if (!at)
    return false;
  int value = 0;
  if (std::sscanf(at + std::strlen(pKey), "%d", &value) != 1)
    return false;
  // Written on success alone, so a caller can preload pValue with its default and ignore the
  // return value.
  pValue = value;
  return true;
}

/// A 0-or-1 flag; anything else keeps pField with the warning.
void setFlag(bool& pField, int pValue, const char* pWarning) {
  // The cast turns negative values into large ones, so one comparison rejects both those and
  // anything above 1.
  if (static_cast<unsigned>(pValue) <= 1u)
    pField = pValue != 0;
  else
    QELV_LOG_W("%s", pWarning);
}

float toFloat(const std::string& pPiece, const std::string& pInput, const char* pWhat) {
  const char* text = pPiece.c_str();
  char* end = nullptr;
  errno = 0;
  float value = std::strtof(text, &end);
  while (end && (*end == ' ' || *end == '\t'))
    ++end;
  // Trailing blanks are accepted but other leftovers are not: "1.5 " passes and "1.5x" fails. An
  // empty piece fails because strtof consumes nothing.
  if (end == text || *end != '\0' || errno == ERANGE)
    fail("invalid " + std::string(pWhat) + " '" + pPiece + "' of input " + pInput +
         ": not a number");
  return value;
}

int32_t toInt(const std::string& pPiece, const std::string& pInput) {
  const char* text = pPiece.c_str();
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  while (end && (*end == ' ' || *end == '\t'))
    ++end;
  if (end == text || *end != '\0')
    fail("invalid channel order '" + pPiece + "' of input " + pInput + ": not an integer");
  // long can be wider than 32 bits, so the range has to be tested separately from ERANGE.
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
    fail("invalid channel order '" + pPiece + "' of input " + pInput + ": out of range");
  return static_cast<int32_t>(value);
}

} // namespace

void QELVTargetOptions::setModelTypeAndTarget(const std::string& pTarget) {
  const std::string fromEnv = qelv::toLower(
      qelv::getEnvString("QELV_MODEL_TYPE", "persist.vendor.qelv.model.type", ""));
  // The target must be set before the default is chosen below, because defaultModelType depends on
  // the generation it parses. The environment wins when it names one of the three known types, in
  // any letter case; other text is ignored.
  setTarget(pTarget);
  if (fromEnv == "full" || fromEnv == "mini" || fromEnv == "all")
    modelType = fromEnv;
  else
    modelType = qelv::defaultModelType(generation);
}

void QELVTargetOptions::setTarget(const std::string& pTarget) {
  targetString = pTarget;
  generation = qelv::parseTargetGeneration(pTarget);
}

void QELVTargetOptions::setRequestType(const std::string& pName) {
  static const struct {
    const char* name;
    int32_t type;
  } s_Types[] = {{"float", 1},   {"float32", 1}, {"float16", 10},
                 {"bfloat16", 16}, {"int16", 5},   {"int8", 3}};
  // Names must match exactly, including letter case. The numbers are among the element types that
  // QELVTargetContext::getPrecisionInfo accepts.
  for (const auto& t : s_Types) {
    if (pName == t.name) {
      requestType = t.type;
      return;
    }
  }
  fail("Can not support request type: " + pName);
}

void QELVTargetOptions::addNormalizationText(const std::string& pInput, const std::string& pMeans,
                                             const std::string& pStds,
                                             const std::string& pOrders) {
  std::vector<float> means, stds;
  std::vector<int32_t> orders;
  // Empty text yields no pieces. That is fine for the orders, which have defaults, but
  // addNormalization rejects missing means or stds. A doubled comma yields an empty piece, which
  // the parsers refuse.
  for (const std::string& piece : qelv::splitByString(pMeans, ","))
    means.push_back(toFloat(piece, pInput, "mean"));
  for (const std::string& piece : qelv::splitByString(pStds, ","))
    stds.push_back(toFloat(piece, pInput, "std"));
  for (const std::string& piece : qelv::splitByString(pOrders, ","))
    orders.push_back(toInt(piece, pInput));
  addNormalization(pInput, means, stds, orders);
}

void QELVTargetOptions::addNormalization(const std::string& pInput,
                                         const std::vector<float>& pMeans,
                                         const std::vector<float>& pStds,
                                         const std::vector<int32_t>& pOrders) {
  if (pMeans.empty() || pStds.empty())
    fail("input " + pInput + " has no " + (pMeans.empty() ? "mean" : "std") +
         " value: every input needs at least one mean and one std");
  const size_t n = std::min(pMeans.size(), pStds.size());
  // The result holds four channels, so longer lists are accepted only if their values agree with
  // the first one within 0.00001. The comparison covers the shorter of the two lists.
  if (n > 4) {
    for (size_t i = 1; i < n; ++i) {
      const double dm = std::fabs(pMeans[i] - pMeans[0]);
      const double ds = std::fabs(pStds[i] - pStds[0]);
      if (dm > 0.00001 || ds > 0.00001)
        fail("Only support that each channel shares same mean value if channel > 4!");
    }
  }
  auto norm = std::make_shared<qelv::QELVNormalize>();
  // Missing means and stds repeat the first value, and missing orders take their own index. One
  // mean of 127.5 with orders 2,1,0 gives 127.5 four times and orders 2,1,0,3.
  for (size_t i = 0; i < 4; ++i) {
    norm->means[i] = i < pMeans.size() ? pMeans[i] : pMeans[0];
    norm->stds[i] = i < pStds.size() ? pStds[i] : pStds[0];
    norm->orders[i] = i < pOrders.size() ? pOrders[i] : static_cast<int32_t>(i);
  }
  // A second call for the same input replaces the earlier entry.
  normalizations[pInput] = norm;
}

void QELVTargetOptions::parseOptimizeOptions(const char* pText, const OptionDefaults& pDefaults) {
  int compressValue = 0, onnxOptValue = 1, convFuseValue = 1, globalFuseValue = 1;
  int coreMode = pDefaults.modelCoreMode;
  // Null text is allowed and means that every default applies.
  if (pText) {
    readKey(pText, "compress=", compressValue);
    readKey(pText, "onnx_opt=", onnxOptValue);
    readKey(pText, "conv_arith_fuse=", convFuseValue);
    readKey(pText, "global_fuse=", globalFuseValue);
    readKey(pText, "multi-core-model-mode=", coreMode);
  }
  setFlag(compress, compressValue,
          "compress std format error, std_len is 0 or 1, fallback to default stds!");
  // Any nonzero number turns this option on, whereas the flags set through setFlag accept just 0
  // and 1.
  onnxOpt = onnxOptValue != 0;
  setFlag(convArithFuse, convFuseValue,
          "fuse format error, std_len is 0 or 1, fallback to default stds!");
  setFlag(globalFuse, globalFuseValue,
          "fuse format error, std_len is 0 or 1, fallback to default stds!");
  // Keeps the low three bits, then bit 0 is forced on at the end: 12 becomes 4 and is stored as 5.
  if (coreMode & ~7) {
    std::printf("W QELV: Detect illegal Compiler ModelCoreMode %d, modify to %d\n", coreMode,
                coreMode & 7);
    coreMode &= 7;
  }
  if ((coreMode & 1) == 0)
    std::printf("D QELV: Enable/Compile Single Core Config is required for now, Set Compiler "
                "ModelCoreMode from %d to %d\n",
                coreMode, coreMode | 1);
  std::fflush(stdout);
  modelCoreMode = coreMode | 1;
}
