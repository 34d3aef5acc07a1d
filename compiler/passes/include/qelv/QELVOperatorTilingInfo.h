//===- QELVOperatorTilingInfo.h - The tiling plan of one V2 convolution ---===//
//
// The V2 tiling pass (QELVTilingPass) cuts every convolution into tiles that
// fit the convolution buffer: along the input width (x), the input height (y)
// and the kernels (k), for each batch index and for each core count the
// compilation allows. It stores one plan per convolution in the target
// context, keyed by the convolution (for a fused convolution with activation,
// by the convolution the fused operator holds):
//
//     auto it = context.tilingMap.find(&conv);
//     if (it != context.tilingMap.end())
//       for (const qelv::QELVTileConfig& tile : it->second->tiles)
//         if (tile.core_num == coreCount) { ... tile.in_tile_shape, tile.xstart ... }
//
// The entries come in planning order: core count, then batch index, then x,
// y and k tile. Shapes are [batch, channels, rows, columns] for features and
// [kernels, channels, height, width] for weights; pads are [top, left,
// bottom, right]; dilations and strides [vertical, horizontal].
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QELVOPERATORTILINGINFO_H
#define QELV_QELVOPERATORTILINGINFO_H

#include <cstdint>
#include <string>
#include <vector>

namespace qelv {

/// Treatment bits of QELVTileConfig::mc_flags.
enum QELVTileTreatment : int32_t {
  kMcTreatByYTile = 1,    ///< y tiles are distributed over the cores
  kMcTreatByKTile = 2,    ///< k tiles are distributed over the cores
  kMcTreatBy1cYTile = 4,  ///< y tiles run on one core
  kMcTreatBy1cKTile = 8,  ///< k tiles run on one core
};

/// One tile of a convolution.
struct QELVTileConfig {
  uint8_t is_depthwise = 0;
  uint8_t flag1 = 0;      ///< not written by the planner
  uint8_t flag2 = 0;      ///< not written by the planner
  uint8_t is_argb = 0;    ///< the input is a raw network input read as ARGB
  uint8_t has_bias = 0;
  uint8_t data_reuse = 0;   ///< reuses the feature data already in the buffer
  uint8_t weight_reuse = 0; ///< reuses the weights already in the buffer
  int32_t in_precision = 0;         ///< precision code of the input type
  int32_t in_precision_reg = 0;     ///< precision register code of the input type
  int32_t second_precision_reg = 0; ///< equal to in_precision_reg
  int32_t total_y_tiles = 0;        ///< y tiles of all x tiles (this core count and batch)
  uint64_t x_tile_count = 0;
  int32_t x_index = 0;
  uint64_t y_tile_count = 0;        ///< y tiles of this x tile
  int32_t y_index = 0;
  int32_t k_tile_count = 0;         ///< k tiles of this y tile
  int32_t k_index = 0;
  std::vector<int32_t> in_tile_shape;     ///< part of the input read by the tile
  std::vector<int32_t> out_tile_shape;    ///< part of the output written by the tile
  std::vector<int32_t> weight_tile_shape; ///< the tile's weights
  std::vector<int32_t> bias_tile;         ///< one zero per kernel of the tile (empty without bias)
  std::vector<int32_t> in_shape;
  std::vector<int32_t> out_shape;
  std::vector<int32_t> weight_shape;
  std::vector<int32_t> bias;              ///< one zero per bias element (empty without bias)
  std::vector<int32_t> dilations;
  std::vector<int32_t> strides;
  std::vector<int32_t> tile_pads;         ///< padding applied to this tile
  int32_t batch_index = 0;
  int32_t xstart = 0;        ///< first input column
  int32_t ystart = 0;        ///< first input row
  int32_t channel_start = 0; ///< kstart for a depthwise convolution, else 0
  int32_t kstart = 0;        ///< first kernel (output channel)
  int32_t out_xstart = 0;
  int32_t out_ystart = 0;
  int32_t reserved0 = 0;
  int32_t bank_count = 0;    ///< convolution-buffer banks of the target
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  int32_t data_banks = 0;    ///< banks given to feature data
  int32_t weight_banks = 0;  ///< banks given to weights
  int32_t core_index = 0;    ///< core that runs the tile (0 when not distributed)
  int32_t core_num = 0;      ///< core count the entry was planned for (1, 2 or 3)
  int32_t core_mask = 0;     ///< 1, 3 or 7; 0 when not distributed
  int32_t mc_flags = 0;      ///< QELVTileTreatment bits
};

/// The plan of one operator; shared between the target context and its
/// readers.
class QELVOperatorTilingInfo {
public:
  uint64_t leadingWord = 0;           ///< not written by the planner
  std::string name0, name1;           ///< not written by the planner
  std::vector<int32_t> list0, list1;  ///< not written by the planner
  std::vector<QELVTileConfig> tiles;  ///< in planning order
};

} // namespace qelv

#endif
