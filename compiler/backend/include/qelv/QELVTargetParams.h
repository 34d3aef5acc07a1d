//===- QELVTargetParams.h - The hardware description of a generation ------===//
//
// QELVTargetParams holds the figures of one NPU generation that compilation
// needs: the convolution buffer (CBUF), the channel atomics of the MAC array
// per data width, the limits of one hardware task and the precision codes of
// the register fields. selectTargetParams() fills it from the user's target
// text; the backend copies it into the head of the target context, where the
// emitters and the calculations read the fields by these names.
//
// Fields that a generation has no figure for (the 4- and 32-bit atomics of
// Lite, ...) are 0; calculations that read them answer 0 for such widths.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QELVTARGETPARAMS_H
#define QELV_QELVTARGETPARAMS_H

#include <cstdint>
#include <string>

/// Positions of the element kinds in prec_code, stage_code and width_code.
enum QELVPrecisionSlot {
  kSlotInt4 = 0,
  kSlotInt8 = 1,
  kSlotInt8b = 2, ///< a second 8-bit integer kind
  kSlotInt16 = 3,
  kSlotFloat16 = 4,
  kSlotBfloat16 = 5,
  kSlotInt32 = 6,
  kSlotFloat32 = 7,
  kSlotLast = 8,
  kNumPrecisionSlots = 9,
};

struct QELVTargetParams {
  uint32_t target_type = 0;
  std::string name;
  int32_t atom_bits = 0;           ///< width of one data atom in bits
  int32_t atomic_c_4 = 0;          ///< input-channel atomic, 4-bit data
  int32_t atomic_k_4 = 0;          ///< kernel (output-channel) atomic, 4-bit data
  int32_t atomic_c_8 = 0;
  int32_t atomic_k_8 = 0;
  int32_t atomic_c_16 = 0;
  int32_t atomic_k_16 = 0;
  int32_t atomic_c_32 = 0;
  int32_t atomic_k_32 = 0;
  int32_t dw_atomic_8 = 0;         ///< depthwise channel atomic, 8-bit
  int32_t dw_atomic_16 = 0;
  int32_t dw_atomic_32 = 0;
  int32_t cbuf_banks = 0;          ///< CBUF banks shared by features and weights
  int32_t cbuf_bank_entries = 0;   ///< entries per bank
  int32_t cbuf_entry_bytes = 0;    ///< bytes per entry
  int32_t datain_entries_limit = 0;///< most CBUF entries one feature row may take
  int32_t tile_budget = 0;         ///< factor of the LUT-task tiling budget
  int32_t tile_split_unit = 0;     ///< split unit of the element-wise and LUT tilings
  int32_t surface_align = 0;       ///< alignment (elements) of a surface of more than one element
  int32_t cbuf_line_unit = 0;      ///< divisor of the CBUF line count
  int32_t compress_block_count = 0;///< blocks a compressed weight is interleaved among
  int32_t hw_param_22 = 0;
  int32_t compress_unit_bytes = 0; ///< bytes handed to one block before the next
  int32_t hw_param_24 = 0;         ///< read by the T3 convolution emitter
  int32_t prec_code[kNumPrecisionSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
  int32_t stage_code[kNumPrecisionSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
  int32_t width_code[kNumPrecisionSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
  int32_t conv_tile_limit = 0;     ///< bound of the fitted width and rows of a conv tile
  int32_t hw_param_53 = 0;
  int32_t conv_max_kernels = 0;    ///< kernels of one convolution task at most
  int32_t hw_param_55 = 0;
  int32_t hw_param_56 = 0;
  int32_t hw_param_57 = 0;
  int32_t hw_param_58 = 0;
  int32_t hw_param_59 = 0;
  int32_t cube_max_width = 0;      ///< data cube of one post-processing task
  int32_t cube_max_height = 0;
  int32_t cube_max_channels = 0;   ///< also the chunk of the chunked requantisation
  int32_t hw_param_63 = 0;
  int32_t hw_param_64 = 0;         ///< read by the emitters
  int32_t hw_param_65 = 0;
  int32_t hw_param_66 = 0;         ///< rows limit of the concatenation emitter
  int32_t hw_param_67 = 0;
  int32_t hw_param_68 = 0;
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
  int32_t post_mode_default = 0;   ///< 3-bit post-processing mode of data-movement and LUT tasks
  int32_t dw_tile_factor = 0;      ///< multiplier of the 8-bit depthwise kernel tile
  int32_t mem_align = 0;           ///< alignment of every tensor in NPU memory
  int32_t hw_param_83 = 0;
  int32_t hw_param_84 = 0;
};

namespace qelv {

void makeLiteTargetParams(QELVTargetParams& pParams);
void makeV2TargetParams(QELVTargetParams& pParams);
void makeT3TargetParams(QELVTargetParams& pParams);
void makeT4TargetParams(QELVTargetParams& pParams);

/// The block of the generation pTarget names. A text that names no
/// generation ends the compilation with an error naming it (onnc::FatalError):
/// its empty block would have no sizes to compile with.
void selectTargetParams(QELVTargetParams& pParams, const std::string& pTarget);

} // namespace qelv

#endif
