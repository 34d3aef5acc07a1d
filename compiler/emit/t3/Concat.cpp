//===- Concat.cpp - T3 Concat as tiled copies -------------------------------===//
//
// Every input is copied into its place of the output through the
// element-wise stage (requantised when the quantisations differ), one task
// per tile: along the batch as consecutive channel lines, along the other
// axes tile by tile at the input's offset along the axis.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/EltwiseConfigurator.h>
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>

namespace qelv {
namespace t3 {

namespace {

// Upper bounds for one copy task. Channel tiles start at multiples of 8192, which 16, 8 and 4 all
// divide, so a tile starts on a whole 16-byte channel unit whether elements take 1, 2 or 4 bytes.
// The offsets below rely on that.
const int32_t kTileColumns = 8188, kTileChannels = 8192;

int64_t alignTo(int64_t pX, int64_t pA) { return (pX + pA - 1) / pA * pA; }

// A negative axis counts from the end of the first input's rank: -1 on four dimensions becomes 3.
// A value still out of range comes back as it is, and isConcatSupported turns it down.
int64_t normalisedAxis(const onnc::Concat& pOp) {
  int64_t axis = pOp.axis.value();
  if (axis < 0 && pOp.getNumOfInputs() > 0)
    axis += static_cast<int64_t>(static_cast<const onnc::Tensor*>(pOp.getInput(0))->dims.size());
  return axis;
}

} // namespace

// Programs the copy of one tile that starts at batch n, row h0, column w0 and channel c0 of the
// input. The extents are cut at the input's edge, so callers just step the origins. pAxisOffset is
// in bytes and moves the destination alone.
void emitConcatLayout(const QELVTargetContext& pContext, const onnc::Tensor& pIn,
                      const onnc::Tensor& pOut, int64_t n, int64_t h0, int64_t w0, int64_t c0,
                      int64_t pAxisOffset, QELVRegisterTask& t) {
  const int64_t B = elementBytes(pContext, pIn);
  // Elements in one 16-byte channel unit: 16 for one-byte elements, 8 for two-byte ones.
  const int64_t C2 = 16 / B;
  const int64_t Hs = dimOr1(&pIn, 2), Ws = dimOr1(&pIn, 3), Cs = pIn.dims.size() > 1 ? dimOr1(&pIn, 1) : 1;
  const int64_t Hd = dimOr1(&pOut, 2), Wd = dimOr1(&pOut, 3), Cd = dimOr1(&pOut, 1);
  CopyCube cube;
  // The last tile takes what is left: for 10000 columns the tiles are 8188 and 1812 wide.
  cube.width = std::min<int64_t>(kTileColumns, Ws - w0);
  // One row a tile when the rest of a row is beyond the gap the stage skips.
  cube.height = std::min<int64_t>(copyRowStep(pContext, Ws, Wd, cube.width), Hs - h0);
  cube.channels = std::min<int64_t>(kTileChannels, Cs - c0);
  cube.unit = C2;
  cube.destinationSurface = surfaceStride(Hd, Wd);
  cube.destinationWidth = Wd;
  cube.sourceSurface = surfaceStride(Hs, Ws);
  cube.sourceWidth = Ws;
  writeCopyCube(t, cube);
  const int64_t Ns = pIn.dims.size() == pOut.dims.size() ? dimOr1(&pIn, 0) : 1;
  const int64_t Nd = dimOr1(&pOut, 0);
  // n counts output batches. When the output has more batches than the input, several map to one
  // source batch: 1 into 4 gives a ratio of 4, so n = 0 to 3 all read batch 0. The lower bound of
  // 1 keeps the division below valid.
  const int64_t ratio = Ns > 0 ? std::max<int64_t>(Nd / Ns, 1) : 1;
  const int64_t srcBatch = n / ratio;
  // Byte offset of the tile's first element. With one-byte elements and 10 columns, row 2, column
  // 3 lies 16 * 23 = 368 bytes into its surface. Batches are spaced by the channel count rounded
  // up to whole units.
  const int64_t src = B * (C2 * (h0 * Ws + w0) + surfaceStride(Hs, Ws) * (c0 + srcBatch * alignTo(Cs, C2)));
  // Same form as the source, plus the axis offset, which is already in bytes. The batch step takes
  // its surface stride from register 4024 of this task, so the line has to stay behind whatever
  // writes that register.
  const int64_t dst = pAxisOffset + B * (surfaceStride(Hd, Wd) * c0 + C2 * (h0 * Wd + w0)) +
                      B * alignTo(Cd, C2) * t.getReg4024Bits3_29() * n;
  t.setReg5018TensorAddress(pIn.getName(), static_cast<uint32_t>(src), 0, 0, 0);
  t.setReg4020TensorAddress(pOut.getName(), static_cast<uint32_t>(dst), 0, 0, 0);
}

void emitConcatBatch(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Concat& pOp) {
  const onnc::Tensor& out = *static_cast<const onnc::Tensor*>(pOp.getOutput(0));
  const int64_t b = elementBytes(pContext, out);
  const int64_t C2 = 16 / b;
  int64_t outBase = 0;
  for (unsigned i = 0; i < pOp.getNumOfInputs(); ++i) {
    const onnc::Tensor& in = *static_cast<const onnc::Tensor*>(pOp.getInput(i));
    const int64_t S = surfaceStride(dimOr1(&in, 2), dimOr1(&in, 3));
    // The input is treated as one run of channels across all its batches, padding included: 2
    // batches of 20 one-byte channels give 2 * 32 = 64. This works because joining along the batch
    // leaves the layout inside a batch unchanged.
    const int64_t L = dimOr1(&in, 0) * alignTo(dimOr1(&in, 1), C2);
    for (int64_t start = 0; start < L; start += kTileChannels)
      appendTileCopy(pContext, pRecord, in, out, static_cast<uint32_t>(start * S * b),
               static_cast<uint32_t>(outBase + start * S * b),
               static_cast<int32_t>(std::min<int64_t>(kTileChannels, L - start)), [](QELVRegisterTask&) {});
    // The next input starts right behind this one, padded channels included.
    outBase += L * S * b;
  }
}

void emitConcatAxis(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Concat& pOp,
                    int64_t pAxis) {
  const onnc::Tensor& out = *static_cast<const onnc::Tensor*>(pOp.getOutput(0));
  const int64_t b = elementBytes(pContext, out);
  const int64_t C2 = 16 / b;
  const int64_t Wout = dimOr1(&out, 3);
  int64_t axisOffset = 0;
  for (unsigned i = 0; i < pOp.getNumOfInputs(); ++i) {
    const onnc::Tensor& in = *static_cast<const onnc::Tensor*>(pOp.getInput(i));
    const int64_t N = dimOr1(&in, 0), C = dimOr1(&in, 1), H = dimOr1(&in, 2), W = dimOr1(&in, 3);
    for (int64_t n = 0; n < N; ++n)
      for (int64_t c = 0; c < C; c += kTileChannels)
        for (int64_t w = 0; w < W; w += kTileColumns) {
          // Has to be the same step emitConcatLayout uses for the tile height, from the same
          // widths. If the two differed, rows would be skipped or copied twice.
          const int64_t rowStep = copyRowStep(pContext, W, Wout, std::min<int64_t>(kTileColumns, W - w));
          for (int64_t h = 0; h < H; h += rowStep)
            appendTileCopy(pContext, pRecord, in, out, 0, 0, 0, [&](QELVRegisterTask& t) {
              emitConcatLayout(pContext, in, out, n, h, w, c, axisOffset, t);
            });
        }
    // Bytes by which the next input is shifted. Along the channels this needs C to fill whole
    // units, which isConcatSupported demands of all inputs but the last.
    if (pAxis == 1)
      axisOffset += surfaceStride(H, W) * C * b;
    else if (pAxis == 2)
      axisOffset += C2 * H * W * b;
    else if (pAxis == 3)
      axisOffset += C2 * W * b;
  }
}

// Demands four dimensions and the output's element kind of each input; the emitters depend on the
// latter when they use the output's element size for source offsets too.
bool isConcatSupported(const QELVTargetContext& pContext, const onnc::Concat& pOp) {
  if (pOp.getNumOfOutputs() < 1 || pOp.getNumOfInputs() < 1)
    return false;
  const onnc::Tensor& out = *static_cast<const onnc::Tensor*>(pOp.getOutput(0));
  const int64_t axis = normalisedAxis(pOp);
  const int64_t unit = channelUnit(pContext, out);
  for (unsigned i = 0; i < pOp.getNumOfInputs(); ++i) {
    const onnc::Tensor& in = *static_cast<const onnc::Tensor*>(pOp.getInput(i));
    // A constant input is read from its NPU form (prepareConcatConstInput);
    // one still in float32 has none.
    if (in.kind() != out.kind() || in.dims.size() != 4 ||
        (in.kind() == onnc::Value::kFloat && isConstTensor(in)))
      return false;
    // An input that ended inside a unit would make the next one start there. With a unit of 16, an
    // input of 20 channels passes in last place but not before another.
    if (axis == 1 && i + 1 < pOp.getNumOfInputs() && in.dims[1] % unit != 0)
      return false;
  }
  return axis >= 0 && axis <= 3;
}

bool prepareConcatConstInput(QELVTargetContext& pContext, onnc::Tensor& pInput, const std::string& pDtype) {
  return pContext.prepareConcatConstant(pInput, pDtype);
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Concat& pOp) {
  // Both passes: the query pass's call converts a constant float input, the
  // emit pass's finds it converted and does nothing. A float build leaves
  // the quantised type unnamed: the constant then takes the output's type.
  for (onnc::Value* v : pOp.getInputs()) {
    // Conversion has to come before visitWith, since the support test refuses constants still in
    // float32. The result of the call is not looked at; that test catches a constant left
    // unconverted.
    onnc::Tensor& in = *static_cast<onnc::Tensor*>(v);
    const std::string dtype = concatConstantType(in, pOp);
    if (!dtype.empty())
      prepareConcatConstInput(*m_Context, in, dtype);
  }
  visitWith(pOp, [&] { return isConcatSupported(*m_Context, pOp); },
            [&](const OperatorRecord& pRecord) {
              const int64_t axis = normalisedAxis(pOp);
              // The batch case needs no row or column tiles, as whole inputs are laid end to end.
              if (axis == 0)
                emitConcatBatch(*m_Context, pRecord, pOp);
              else
                emitConcatAxis(*m_Context, pRecord, pOp, axis);
            });
}

} // namespace t3
} // namespace qelv
