//===- TargetType.cpp - getTargetType (stand-in, see the header) ----------===//
#include <qelv/QELVTargetType.h>

#include <qelv/Logging.h>

#include <cctype>

namespace qelv {

uint32_t getTargetType(const std::string& pTarget) {
  std::string lower(pTarget);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const struct {
    const char* text;
    uint32_t type;
  } kNames[] = {{"lite", kTargetLite}, {"v2", kTargetV2}, {"t3", kTargetT3}, {"t4", kTargetT4}};
  for (const auto& n : kNames)
    if (lower.find(n.text) != std::string::npos)
      return n.type;
  QELV_LOG_E("Meet unknown corvu target string: %s", pTarget.c_str());
  return kTargetUnknown;
}

} // namespace qelv
