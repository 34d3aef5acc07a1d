//===- QELVTargetType.h - The NPU generations (stand-in) ------------------===//
//
// Used only while the backend layer does not provide qelv/QELVTargetType.h
// and getTargetType (compiler/regtask/CMakeLists.txt switches it off as soon
// as it does). Same codes and the same recognition of a target text.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QELVTARGETTYPE_H
#define QELV_QELVTARGETTYPE_H

#include <cstdint>
#include <string>

namespace qelv {

enum TargetType : uint32_t {
  kTargetLite = 0,
  kTargetV2 = 0x46495245,
  kTargetT3 = 0x54524548,
  kTargetT3Device = 0x54524545,
  kTargetT4 = 0x54524549,
  kTargetUnknown = 0xFFFFFFFF,
};

/// The first of "lite", "v2", "t3", "t4" found in the lower-cased text; no
/// hit logs "Meet unknown corvu target string: <text>" and gives kTargetUnknown.
uint32_t getTargetType(const std::string& pTarget);

} // namespace qelv

#endif
