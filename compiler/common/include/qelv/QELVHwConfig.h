//===- QELVHwConfig.h - The generation description after compilation ------===//
//
// QELVHwConfig is the runtime form of the hardware description: the
// simulation runtime and the performance estimate build one from the target
// text stored in a compiled model. It has the figures of QELVTargetParams
// (same names) except the 4- and 32-bit atomics, compress_unit_bytes,
// hw_param_24, hw_param_67 and hw_param_68, and a few values of its own; its
// members and values come from the target description
// (compiler/common/targets.table, the runtime column).
// Unlike the compile-time queries its precision queries never end the
// program on an unknown type: they log and answer zeros.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QELVHWCONFIG_H
#define QELV_QELVHWCONFIG_H

#include <qelv/QELVTargetParams.h>
#include <qelv/QELVTargetType.h>

#include <cstdint>
#include <memory>
#include <string>

namespace qelv {
class QELVRegisterTask;
}

/// {bits, bytes, stage_code, prec_code} of an element type.
struct QELVHwPrecisionInfo {
  int32_t bits = 0;
  int32_t bytes = 0;
  int32_t stage_code = 0;
  int32_t prec_code = 0;
};

struct QELVHwConfig {
  /// The figures of the generation pTarget names; a text naming none gives
  /// the empty configuration (all zero, code tables -1), logged by
  /// qelv::getTargetType.
  explicit QELVHwConfig(const std::string& pTarget);
  /// The figures of pGeneration; Unknown gives the empty configuration.
  explicit QELVHwConfig(qelv::TargetGeneration pGeneration);

  /// The code is one of stage_code's integer kinds (positions 0, 1, 2, 3, 6).
  bool isIntPrecision(int32_t pCode) const;
  /// Element types 1, 3, 5, 6, 10, 16; another logs "Meet unsupported dtype:
  /// <type>" and answers zeros.
  QELVHwPrecisionInfo getPrecisionInfo(uint8_t pElemType) const;
  /// The type whose prec_code is pCode (int8, int16, int32, float16,
  /// bfloat16, float32 in this order). A negative code ends the program's
  /// compilation (onnc::FatalError, "Not support prec type: <code>"); no
  /// match logs "Meet unsupported dtype: 0" and answers zeros.
  QELVHwPrecisionInfo getPrecisionInfoByCode(int32_t pCode) const;
  /// A register task of the generation with its default registers; another
  /// target type logs "Meet unsupported target" and gives null.
  std::shared_ptr<qelv::QELVRegisterTask> createRegisterTask() const;

#include <qelv/HwConfigFields.inc>
};

namespace qelv {
/// Fills pConfig (a fresh configuration) with the figures of pGeneration,
/// generated from the target description; false for Unknown.
bool makeHwConfig(QELVHwConfig& pConfig, TargetGeneration pGeneration);
} // namespace qelv

#endif
