//===- QELVTargetParams.cpp - The hardware description of each generation ===//
#include <qelv/QELVTargetParams.h>

#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>
#include <qelv/QELVTargetType.h>

#include <algorithm>

namespace qelv {

namespace {

// Fills one QELVTargetParams block with the hardware figures of a CORVU generation.
// selectTargetParams maps the target text to a maker; each maker first runs startBlock, directly
// or through makeTBlock, and then writes its own figures. That order matters, because startBlock
// replaces the whole block and later assignments override the shared ones.
void setCodes(int32_t (&pTable)[kNumPrecisionSlots], std::initializer_list<int32_t> pCodes) {
  // Nothing checks the length: a list longer than kNumPrecisionSlots would write past the table,
  // and a shorter one leaves the tail unchanged.
  std::copy(pCodes.begin(), pCodes.end(), pTable);
}

/// The start of every maker, then the figures that every generation shares.
void startBlock(QELVTargetParams& p, uint32_t pType, const char* pName) {
  // Resets the block, so nothing from an earlier generation survives and any field a maker does
  // not set keeps its default.
  p = QELVTargetParams();
  p.target_type = pType;
  p.name = pName;
  p.tile_budget = 128;
  p.tile_split_unit = 8;
  p.surface_align = 4;
  p.hw_param_53 = 65536;
  p.hw_param_55 = 31;
  p.hw_param_56 = 7;
  p.hw_param_57 = 8;
  p.hw_param_58 = 31;
  p.hw_param_59 = 15;
  p.cube_max_width = 8192;
  p.cube_max_channels = 8192;
  p.hw_param_63 = 8;
  p.hw_param_64 = 8;
  p.hw_param_65 = 7;
  p.hw_param_66 = 8192;
  p.hw_param_67 = 65535;
  p.hw_param_68 = 8192;
  p.hw_param_69 = 128;
  p.hw_param_70 = 8192;
  p.hw_param_71 = 8;
  p.hw_param_72 = 8;
  p.hw_param_73 = 7;
  p.hw_param_74 = 2;
  p.hw_param_75 = 1;
  p.hw_param_76 = 0;
  p.hw_param_77 = 3;
  p.hw_param_79 = 1;
  p.mem_align = 64;
  // Lite brings its own code tables and atomics instead, and keeps the default width_code.
  if (pType != kTargetLite) {
    setCodes(p.prec_code, {6, 0, 0, 1, 2, 3, 4, 5, 7});
    setCodes(p.stage_code, {6, 0, 0, 1, 2, 3, 4, 5, 7});
    setCodes(p.width_code, {0, 0, 1, 1, 2, 2, 3, 3, 3});
    p.atom_bits = 128;
    p.atomic_c_8 = 32;
    p.dw_atomic_16 = 16;
    p.post_mode_default = 2;
    p.hw_param_78 = 4;
  }
}

/// T3 and T4 share everything but their CBUF geometry and a few atomics.
void makeTBlock(QELVTargetParams& p, uint32_t pType, const char* pName) {
  // Leaves cbuf_bank_entries and cbuf_entry_bytes for the caller to fill; both are needed before
  // any CBUF size can be computed.
  startBlock(p, pType, pName);
  p.atomic_k_8 = 16;
  p.dw_atomic_8 = 32;
  p.cbuf_banks = 8;
  p.datain_entries_limit = 16383;
  p.cbuf_line_unit = 4;
  p.compress_block_count = 2;
  p.compress_unit_bytes = 1;
  p.hw_param_24 = 32;
  p.conv_tile_limit = 4095;
  p.conv_max_kernels = 8176;
  p.cube_max_height = 8188;
  p.dw_tile_factor = 1;
  p.hw_param_83 = 2;
  p.hw_param_84 = 16;
}

} // namespace

void makeLiteTargetParams(QELVTargetParams& p) {
  startBlock(p, kTargetLite, "CORVU Lite");
  setCodes(p.prec_code, {-1, 0, 0, 1, 2, 3, 4, 5, -1});
  setCodes(p.stage_code, {-1, 0, 0, 1, 2, 3, 1, 2, -1});
  // An atom here is 64 bits, half that of the other generations, so it holds 8 int8 elements
  // rather than 16.
  p.atom_bits = 64;
  p.atomic_c_8 = 32;
  p.atomic_k_8 = 16;
  p.atomic_c_16 = 16;
  p.atomic_k_16 = 8;
  p.dw_atomic_8 = 32;
  p.dw_atomic_16 = 16;
  p.cbuf_banks = 8;
  p.cbuf_bank_entries = 1024;
  p.cbuf_entry_bytes = 32;
  p.datain_entries_limit = 2048;
  p.cbuf_line_unit = 4;
  p.compress_block_count = 8;
  p.hw_param_22 = 1;
  p.compress_unit_bytes = 4;
  p.hw_param_24 = 32;
  p.conv_tile_limit = 2047;
  p.conv_max_kernels = 7168;
  p.cube_max_height = 8176;
  p.hw_param_78 = -1;
  p.post_mode_default = 4;
  p.dw_tile_factor = 1;
  p.hw_param_83 = 1;
  p.hw_param_84 = 12;
}

void makeV2TargetParams(QELVTargetParams& p) {
  startBlock(p, kTargetV2, "CORVU v2");
  // Replaces the width codes that startBlock has just written, so it has to follow that call.
  setCodes(p.width_code, {0, 1, 1, 2, 2, 2, 3, 3, 3});
  p.atomic_c_4 = 32;
  p.atomic_k_4 = 64;
  p.atomic_k_8 = 32;
  p.atomic_c_16 = 32;
  p.atomic_k_16 = 16;
  p.atomic_c_32 = 16;
  p.atomic_k_32 = 16;
  p.dw_atomic_8 = 64;
  p.dw_atomic_16 = 32;
  p.dw_atomic_32 = 16;
  p.cbuf_banks = 12;
  // 512 entries of 64 bytes make 32768 bytes per bank. Lite and T3 reach the same size with 1024
  // entries of 32 bytes, so rules that count entries differ between generations even where those
  // that count bytes agree.
  p.cbuf_bank_entries = 512;
  p.cbuf_entry_bytes = 64;
  p.datain_entries_limit = 2048;
  p.cbuf_line_unit = 8;
  p.compress_block_count = 16;
  p.hw_param_22 = 3;
  p.compress_unit_bytes = 4;
  p.hw_param_24 = 64;
  p.conv_tile_limit = 2047;
  p.conv_max_kernels = 8176;
  p.cube_max_height = 8176;
  p.dw_tile_factor = 2;
}

// Sets no 32-bit channel or kernel atomics, so 32-bit float RNN weights are sized as 16-bit data
// on this generation.
void makeT3TargetParams(QELVTargetParams& p) {
  makeTBlock(p, kTargetT3, "CORVU T3");
  p.atomic_c_4 = 64;
  p.atomic_k_4 = 16;
  p.atomic_c_16 = 16;
  p.atomic_k_16 = 16;
  p.cbuf_bank_entries = 1024;
  p.cbuf_entry_bytes = 32;
}

void makeT4TargetParams(QELVTargetParams& p) {
  makeTBlock(p, kTargetT4, "CORVU T4");
  p.atomic_c_4 = 32;
  p.atomic_k_4 = 32;
  p.atomic_c_16 = 32;
  p.atomic_k_16 = 8;
  p.atomic_c_32 = 16;
  p.atomic_k_32 = 8;
  p.cbuf_bank_entries = 512;
  p.cbuf_entry_bytes = 64;
  // Overrides the 65535 from startBlock and must stay after makeTBlock.
  p.hw_param_67 = 2147483647;
}

void selectTargetParams(QELVTargetParams& pParams, const std::string& pTarget) {
  // Whichever maker runs rewrites pParams completely, so a block can be reused for another target.
  switch (getTargetType(pTarget)) {
  case kTargetLite: makeLiteTargetParams(pParams); return;
  case kTargetV2: makeV2TargetParams(pParams); return;
  case kTargetT3: makeT3TargetParams(pParams); return;
  case kTargetT4: makeT4TargetParams(pParams); return;
  default: break;
  }
  // getTargetType has logged the text; the empty block has no sizes to
  // compile with (every division by atom_bits or cbuf_entry_bytes).
  pParams = QELVTargetParams();
  onnc::fatalError("unknown CORVU target '" + pTarget +
                   "': the target text must name a generation (lite, v2, t3 or t4)");
}

} // namespace qelv
