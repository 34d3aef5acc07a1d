//===- QELVHwConfig.h - The generation description after compilation ------===//
//
// QELVHwConfig is the runtime form of the hardware description: the
// simulation runtime and the performance estimate build one from the target
// text stored in a compiled model. It has the figures of QELVTargetParams
// (same names) except the 4- and 32-bit atomics, compress_unit_bytes,
// hw_param_24, hw_param_67 and hw_param_68, and a few values of its own.
// Unlike the compile-time queries its precision queries never end the
// program on an unknown type: they log and answer zeros.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QELVHWCONFIG_H
#define QELV_QELVHWCONFIG_H

#include <qelv/QELVTargetParams.h>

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

  uint32_t target_type = 0;
  std::string name;
  int32_t atom_bits = 0;
  int32_t atomic_c_8 = 0;
  int32_t atomic_k_8 = 0;
  int32_t atomic_c_16 = 0;
  int32_t atomic_k_16 = 0;
  int32_t dw_atomic_8 = 0;
  int32_t dw_atomic_16 = 0;
  int32_t cbuf_banks = 0;
  int32_t cbuf_bank_entries = 0;
  int32_t cbuf_entry_bytes = 0;
  int32_t datain_entries_limit = 0;
  int32_t tile_budget = 0;
  int32_t tile_split_unit = 0;
  int32_t surface_align = 0;
  int32_t cbuf_line_unit = 0;
  int32_t compress_block_count = 0;
  int32_t hw_param_22 = 0;
  int32_t prec_code[kNumPrecisionSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
  int32_t stage_code[kNumPrecisionSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
  int32_t width_code[kNumPrecisionSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
  int32_t conv_tile_limit = 0;
  int32_t hw_param_53 = 0;
  int32_t conv_max_kernels = 0;
  int32_t hw_param_55 = 0;
  int32_t hw_param_56 = 0;
  int32_t hw_param_57 = 0;
  int32_t hw_param_58 = 0;
  int32_t hw_param_59 = 0;
  int32_t cube_max_width = 0;
  int32_t cube_max_height = 0;
  int32_t cube_max_channels = 0;
  int32_t hw_param_63 = 0;
  int32_t hw_param_64 = 0;
  int32_t hw_param_65 = 0;
  int32_t hw_param_66 = 0;
  int32_t hw_param_69 = 0;
  int32_t hw_param_70 = 0;
  int32_t hw_param_71 = 0;
  int32_t hw_param_72 = 0;
  int32_t hw_param_73 = 0;
  int32_t hw_param_74 = 0;
  int32_t hw_param_75 = 0;
  int32_t hw_param_76 = 0;
  int32_t hw_param_77 = 0;
  int32_t hw_param_78 = 0;
  int32_t hw_param_79 = 0;
  int32_t post_mode_default = 0;
  int32_t dw_tile_factor = 0;
  int32_t mem_align = 0;
  int32_t hw_param_83 = 0;
  int32_t hw_param_84 = 0;
};

#endif
