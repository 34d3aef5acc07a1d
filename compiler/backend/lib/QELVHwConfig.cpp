//===- QELVHwConfig.cpp - The generation description after compilation ---===//
#include <qelv/QELVHwConfig.h>

#include <onnc/Support/FatalError.h>
#include <qelv/BackendServices.h>
#include <qelv/Logging.h>
#include <qelv/QELVTargetType.h>

#include <algorithm>

namespace {

// Overwrites the table from its first slot on. The list may hold at most kNumPrecisionSlots
// values; with a shorter one the remaining slots keep what copyFigures put there.
void setCodes(int32_t (&pTable)[kNumPrecisionSlots], std::initializer_list<int32_t> pCodes) {
  std::copy(pCodes.begin(), pCodes.end(), pTable);
}

/// The figures the runtime description takes over from the compile-time
/// block of the same generation; the differences are set by the caller.
void copyFigures(QELVHwConfig& c, const QELVTargetParams& p) {
  c.target_type = p.target_type;
  c.name = p.name;
  c.atom_bits = p.atom_bits;
  c.atomic_c_8 = p.atomic_c_8;
  c.atomic_k_8 = p.atomic_k_8;
  c.atomic_c_16 = p.atomic_c_16;
  c.atomic_k_16 = p.atomic_k_16;
  c.dw_atomic_8 = p.dw_atomic_8;
  c.dw_atomic_16 = p.dw_atomic_16;
  c.cbuf_banks = p.cbuf_banks;
  c.cbuf_bank_entries = p.cbuf_bank_entries;
  c.cbuf_entry_bytes = p.cbuf_entry_bytes;
  c.datain_entries_limit = p.datain_entries_limit;
  c.tile_budget = p.tile_budget;
  c.tile_split_unit = p.tile_split_unit;
  c.surface_align = p.surface_align;
  c.cbuf_line_unit = p.cbuf_line_unit;
  c.compress_block_count = p.compress_block_count;
  c.hw_param_22 = p.hw_param_22;
  // The three code tables are copied whole and share one slot numbering, so a single slot index
  // picks matching entries from each; precisionOf relies on that.
  std::copy(p.prec_code, p.prec_code + kNumPrecisionSlots, c.prec_code);
  std::copy(p.stage_code, p.stage_code + kNumPrecisionSlots, c.stage_code);
  std::copy(p.width_code, p.width_code + kNumPrecisionSlots, c.width_code);
  c.conv_tile_limit = p.conv_tile_limit;
  c.hw_param_53 = p.hw_param_53;
  c.conv_max_kernels = p.conv_max_kernels;
  c.hw_param_55 = p.hw_param_55;
  c.hw_param_56 = p.hw_param_56;
  c.hw_param_57 = p.hw_param_57;
  c.hw_param_58 = p.hw_param_58;
  c.hw_param_59 = p.hw_param_59;
  c.cube_max_width = p.cube_max_width;
  c.cube_max_height = p.cube_max_height;
  c.cube_max_channels = p.cube_max_channels;
  c.hw_param_63 = p.hw_param_63;
  c.hw_param_64 = p.hw_param_64;
  c.hw_param_65 = p.hw_param_65;
  c.hw_param_66 = p.hw_param_66;
  c.hw_param_69 = p.hw_param_69;
  c.hw_param_70 = p.hw_param_70;
  c.hw_param_71 = p.hw_param_71;
  c.hw_param_72 = p.hw_param_72;
  c.hw_param_73 = p.hw_param_73;
  c.hw_param_74 = p.hw_param_74;
  c.hw_param_75 = p.hw_param_75;
  c.hw_param_76 = p.hw_param_76;
  c.hw_param_77 = p.hw_param_77;
  c.hw_param_78 = p.hw_param_78;
  c.hw_param_79 = p.hw_param_79;
  c.post_mode_default = p.post_mode_default;
  c.dw_tile_factor = p.dw_tile_factor;
  c.mem_align = p.mem_align;
  c.hw_param_83 = p.hw_param_83;
  c.hw_param_84 = p.hw_param_84;
}

// Pairs of element type code and precision slot. The int4 and int8b slots have no row, so no
// element type leads to them, and types such as 2, 7 and 9 count as unsupported in
// getPrecisionInfo.
const int s_SlotOfType[][2] = {
    {1, kSlotFloat32}, {3, kSlotInt8}, {5, kSlotInt16},
    {6, kSlotInt32},   {10, kSlotFloat16}, {16, kSlotBfloat16},
};

QELVHwPrecisionInfo precisionOf(const QELVHwConfig& c, int pType, int pSlot) {
  QELVHwPrecisionInfo info;
  // The width follows from the element type alone, not from the generation's tables: type 3 gives
  // 8 bits, types 1 and 6 give 32, and the rest (5, 10, 16) give 16. Type 6 therefore ends up with
  // 4 bytes.
  info.bits = (pType == 3) ? 8 : (pType == 1 || pType == 6) ? 32 : 16;
  info.bytes = info.bits / 8;
  info.stage_code = c.stage_code[pSlot];
  info.prec_code = c.prec_code[pSlot];
  return info;
}

} // namespace

// Each known generation fills a compile-time block, copies it and then sets its own differences.
// That order matters: copyFigures writes these same fields, so an override placed before it would
// be lost.
QELVHwConfig::QELVHwConfig(const std::string& pTarget) {
  QELVTargetParams p;
  switch (qelv::getTargetType(pTarget)) {
  case qelv::kTargetLite:
    qelv::makeLiteTargetParams(p);
    copyFigures(*this, p);
    conv_tile_limit = 2048;
    break;
  case qelv::kTargetV2:
    qelv::makeV2TargetParams(p);
    copyFigures(*this, p);
    cube_max_height = 8188;
    hw_param_83 = 2;
    hw_param_84 = 12;
    break;
  case qelv::kTargetT3:
    qelv::makeT3TargetParams(p);
    copyFigures(*this, p);
    name = "CORVU t3";
    conv_tile_limit = 4096;
    // Replaces the copied width codes in all nine slots. The precision lookups still work, since
    // precisionOf reads only stage_code and prec_code.
    setCodes(width_code, {-1, -1, -1, -1, -1, -1, -1, -1, -1});
    compress_block_count = 0;
    mem_align = 0;
    hw_param_77 = 4;
    hw_param_78 = 0;
    break;
  case qelv::kTargetT4:
    qelv::makeT4TargetParams(p);
    copyFigures(*this, p);
    setCodes(width_code, {-1, -1, -1, -1, -1, -1, -1, -1, -1});
    compress_block_count = 0;
    mem_align = 0;
    break;
  default:
    // The empty configuration (getTargetType logged the text).
    break;
  }
}

// Expects a stage code, not a precision code: pass the stage_code of a QELVHwPrecisionInfo. The
// int4 and int8b slots count as integers here too.
bool QELVHwConfig::isIntPrecision(int32_t pCode) const {
  return pCode == stage_code[kSlotInt4] || pCode == stage_code[kSlotInt8] ||
         pCode == stage_code[kSlotInt8b] || pCode == stage_code[kSlotInt16] ||
         pCode == stage_code[kSlotInt32];
}

// An unsupported type is logged and yields a default-constructed result instead of an exception,
// so the caller has to tell the two apart.
QELVHwPrecisionInfo QELVHwConfig::getPrecisionInfo(uint8_t pElemType) const {
  for (const auto& entry : s_SlotOfType)
    if (entry[0] == pElemType)
      return precisionOf(*this, entry[0], entry[1]);
  QELV_LOG_E("Meet unsupported dtype: %d", pElemType);
  return QELVHwPrecisionInfo();
}

// The reverse lookup, from precision code to widths and codes. A negative code throws, while a
// non-negative one that matches no slot is only logged and gives a default-constructed result.
QELVHwPrecisionInfo QELVHwConfig::getPrecisionInfoByCode(int32_t pCode) const {
  if (pCode < 0) {
    QELV_LOG_E("Not support prec type: %d", pCode);
    throw onnc::FatalError("Not support prec type: " + std::to_string(pCode), 1,
                           onnc::FatalError::Printed);
  }
  // The first match wins, so the order decides when slots share a code. If int8 and float32 had
  // the same one, this order would report 8 bits, whereas that of s_SlotOfType would report 32.
  static const int s_Order[][2] = {{3, kSlotInt8},     {5, kSlotInt16},
                                   {6, kSlotInt32},    {10, kSlotFloat16},
                                   {16, kSlotBfloat16}, {1, kSlotFloat32}};
  for (const auto& entry : s_Order)
    if (prec_code[entry[1]] == pCode)
      return precisionOf(*this, entry[0], entry[1]);
  QELV_LOG_E("Meet unsupported dtype: %d", 0);
  return QELVHwPrecisionInfo();
}

// The generation text is chosen by target_type, not by the name field, whose spelling can differ
// ("CORVU t3" against "CORVU T3"). An unsupported target returns null, which callers must handle.
std::shared_ptr<qelv::QELVRegisterTask> QELVHwConfig::createRegisterTask() const {
  const char* generation = nullptr;
  switch (target_type) {
  case qelv::kTargetLite: generation = "CORVU Lite"; break;
  case qelv::kTargetV2: generation = "CORVU v2"; break;
  case qelv::kTargetT3: generation = "CORVU T3"; break;
  case qelv::kTargetT4: generation = "CORVU T4"; break;
  default: QELV_LOG_E("Meet unsupported target"); return nullptr;
  }
  // The factory is a hook that may be unset, so it is tested before the call; its absence is a
  // fatal error, unlike the null returned for an unsupported target.
  auto factory = qelv::backendServices().createRegisterTask;
  if (!factory)
    onnc::fatalError("the register tasks are not part of this library");
  return factory(generation, true);
}
