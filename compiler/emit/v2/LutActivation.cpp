//===- LutActivation.cpp - V2 look-up-table activations -------------------===//
//
// Sigmoid, Tanh, Softplus, HardSigmoid, HardSwish, cxHardSwish, Elu,
// cxSwish, cxMish and cxGelu run as look-up-table passes over the input's
// NC1HWC2 layout, one pass per tile of at most 8192 rows, 8176 columns and
// 8192 channels:
//
//   - int8 and int16 inputs: one pass maps the quantised input to the
//     table, rescales the table value into the output's quantisation;
//   - float16 inputs: the table pass writes float32 values (two float32
//     atoms per float16 atom) into a working area behind the output
//     tensor's bytes, and a second pass scales them by 2^-15 / the table's
//     value scale and narrows them to float16 into the output.
//
// The table's upload is built once per table name and kept in the target
// context (lutTensorMap), where the model build finds it.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/V2Emitters.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Fatal.h>
#include <qelv/Float16.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/emit/v2/LutTask.h>
#include <qelv/emit/v2/PrecisionConverter.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>

namespace qelv {
namespace v2 {

namespace {

/// One pass: batch, first channel, row and column, and its extents.
struct LutTile {
  int32_t n, c0, h0, w0, channels, height, width;
};

/// The tiles of an N x C x H x W feature whose channels are aligned to
/// pAtom: full rows while a row fits a pass, else one row at a time.
std::vector<LutTile> planTiles(const QELVTargetContext& pContext, const std::array<int32_t, 4>& pDims,
                               int32_t pAtom) {
  const int32_t N = pDims[0], C = pDims[1], H = pDims[2], W = pDims[3];
  const int32_t maxChannels = std::max(pAtom, (pContext.tileChannels() / pAtom) * pAtom);
  const int32_t maxRows = pContext.tileHeight();
  const int32_t maxColumns = pContext.tileWidth();
  std::vector<LutTile> tiles;
  for (int32_t n = 0; n < N; ++n)
    for (int32_t c0 = 0; c0 < C; c0 += maxChannels) {
      const int32_t channels = std::min(maxChannels, C - c0);
      if (W <= maxColumns) {
        for (int32_t h0 = 0; h0 < H; h0 += maxRows)
          tiles.push_back({n, c0, h0, 0, channels, std::min(maxRows, H - h0), W});
        continue;
      }
      for (int32_t h0 = 0; h0 < H; ++h0)
        for (int32_t w0 = 0; w0 < W; w0 += maxColumns)
          tiles.push_back({n, c0, h0, w0, channels, 1, std::min(maxColumns, W - w0)});
    }
  return tiles;
}

/// Byte offset of a tile's first atom in an NC1HWC2 tensor of pBytes-byte
/// elements, pAtom elements per atom, pAligned channels and surface pSurface.
uint32_t tileOffset(const LutTile& pTile, int32_t pWidth, int32_t pBytes, int32_t pAtom,
                    int32_t pAligned, int32_t pSurface) {
  const int64_t elements = static_cast<int64_t>(pTile.n) * pAligned * pSurface +
                           static_cast<int64_t>(pTile.c0) * pSurface +
                           (static_cast<int64_t>(pTile.h0) * pWidth + pTile.w0) * pAtom;
  return static_cast<uint32_t>(elements * pBytes);
}

void emitLutPasses(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::ComputeOperator& pOp, const QELVLut& pTable) {
  if (pOp.getNumOfInputs() < 1 || pOp.getNumOfOutputs() < 1)
    fatal(1, "Lut operator %s has no input or output!", pOp.getName().str().c_str());
  onnc::Tensor& input = *const_cast<onnc::Tensor*>(static_cast<const onnc::Tensor*>(pOp.getInput(0)));
  onnc::Tensor& output = *const_cast<onnc::Tensor*>(static_cast<const onnc::Tensor*>(pOp.getOutput(0)));
  const onnc::Value::Type kind = input.kind();
  const bool halfInput = kind == onnc::Value::kFloat16;
  if ((kind != onnc::Value::kInt8 && kind != onnc::Value::kInt16 && !halfInput) ||
      output.kind() != kind)
    fatal(1, "Lut dtype not support yet!");

  registerLutTable(pContext, pTable);

  std::vector<int64_t> dims = input.dims;
  foldDimsTo4d(dims);
  onnc::Tensor shape;
  shape.dims = dims;
  const std::array<int32_t, 4> d = dims4(shape);
  const QELVPrecisionInfo precision = pContext.getPrecisionInfo(kind);
  const int32_t atom = channelAtom(pContext, precision.bytes);
  const int32_t aligned = alignUp(d[1], atom);
  const int32_t surface = alignedSurface(pContext, static_cast<int64_t>(d[2]) * d[3]);

  // The float16 path's float32 values lie behind the output's own bytes.
  uint32_t workBase = 0;
  if (halfInput) {
    workBase = static_cast<uint32_t>(pContext.reserveTensorMemory(output, 0));
    const int32_t total = pContext.reserveTensorMemory(output, static_cast<int32_t>(2 * workBase));
    output.data->npuByteSize = std::max(output.data->npuByteSize, total);
  }
  const float16 multiplier(std::sqrt(std::ldexp(1.0f, -15) / pTable.outputScale));

  for (const LutTile& tile : planTiles(pContext, d, atom)) {
    const uint32_t inOffset = tileOffset(tile, d[3], precision.bytes, atom, aligned, surface);
    std::shared_ptr<QELVRegisterTask> pass = pContext.createRegisterTask();
    setupLutTask(pContext, pass, tile.width, tile.height, tile.channels, surface, precision);
    setupLutOutput(pTable, pass, input, output);
    pass->setReg5018TensorAddress(input.getName(), inOffset, 0, 0, 0);
    pass->name = "_lut";
    if (!halfInput) {
      pass->setReg4020TensorAddress(output.getName(), inOffset, 0, 0, 0);
      pRecord->regTasks.push_back(pass);
      continue;
    }
    // float32 C1HWC2 with the float16 channel alignment: twice the offset.
    const uint32_t workOffset = workBase + tileOffset(tile, d[3], 4, 4, aligned, surface);
    PrecisionConverter widen(pContext, onnc::Value::kFloat16, onnc::Value::kFloat);
    pass->setReg4010Bits29_3(static_cast<uint32_t>(widen.outputInfo.prec_code));
    widen.applyToTask(pass);
    pass->setReg4020TensorAddress(output.getName(), workOffset, 0, 0, 0);
    pRecord->regTasks.push_back(pass);

    std::shared_ptr<QELVRegisterTask> scale = pContext.createRegisterTask();
    setupLutTask(pContext, scale, tile.width, tile.height, tile.channels, surface, precision);
    scale->setReg5018TensorAddress(output.getName(), workOffset, 0, 0, 0);
    setupLutOutputStage(pContext, scale, output, multiplier.bits, multiplier.bits);
    scale->setReg4020TensorAddress(output.getName(), inOffset, 0, 0, 0);
    scale->name = "_lut_fp16";
    pRecord->regTasks.push_back(scale);
  }
}

} // namespace

template <typename Activation>
void emitLutActivation(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       const Activation& pOp, const QELVLut& pTable) {
  emitLutPasses(pContext, pRecord, pOp, pTable);
}

template void emitLutActivation<onnc::Sigmoid>(QELVTargetContext&, const OperatorRecord&,
                                               const onnc::Sigmoid&, const QELVLut&);
template void emitLutActivation<onnc::Tanh>(QELVTargetContext&, const OperatorRecord&,
                                            const onnc::Tanh&, const QELVLut&);
template void emitLutActivation<onnc::Softplus>(QELVTargetContext&, const OperatorRecord&,
                                                const onnc::Softplus&, const QELVLut&);
template void emitLutActivation<onnc::HardSigmoid>(QELVTargetContext&, const OperatorRecord&,
                                                   const onnc::HardSigmoid&, const QELVLut&);
template void emitLutActivation<onnc::HardSwish>(QELVTargetContext&, const OperatorRecord&,
                                                 const onnc::HardSwish&, const QELVLut&);
template void emitLutActivation<onnc::cxHardSwish>(QELVTargetContext&, const OperatorRecord&,
                                                   const onnc::cxHardSwish&, const QELVLut&);
template void emitLutActivation<onnc::Elu>(QELVTargetContext&, const OperatorRecord&,
                                           const onnc::Elu&, const QELVLut&);
template void emitLutActivation<onnc::cxSwish>(QELVTargetContext&, const OperatorRecord&,
                                               const onnc::cxSwish&, const QELVLut&);
template void emitLutActivation<onnc::cxMish>(QELVTargetContext&, const OperatorRecord&,
                                              const onnc::cxMish&, const QELVLut&);
template void emitLutActivation<onnc::cxGelu>(QELVTargetContext&, const OperatorRecord&,
                                              const onnc::cxGelu&, const QELVLut&);

} // namespace v2
} // namespace qelv
