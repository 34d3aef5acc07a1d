//===- WindowStage.cpp - The up-sampling window of the stage -------------===//
#include <qelv/emit/WindowStage.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Value.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace qelv {

// Fills one register task with an up-sampling window, using the shape arithmetic of a transposed
// convolution, and tests separately whether a nearest Resize is a plain block copy. The setup
// derives its fields from the step's extents and the element precision: type codes first, then the
// window, the cubes and last the row and surface steps. Some later fields are computed from
// earlier ones read back from the task, so the order of the writes matters. The Resize test
// touches no task and judges one axis per call.
void setupWindowStage(const QELVTargetContext& pContext, QELVRegisterTask& pTask,
                      const QELVPrecisionInfo& pData, const WindowStep& pStep) {
  QELVRegisterTask& t = pTask;
  const QELVPrecisionInfo q = pContext.getPrecisionInfo(onnc::Value::kInt32);
  const int32_t c2 = pContext.atom_bits / 8 / pData.bytes;
  setMoveStageEnables(pContext, t);
  t.setReg5048Bits12_1(1);
  t.setReg4010Bits26_3(q.prec_code);
  t.setReg4010Bits0_2(pData.stage_code);
  t.setReg4010Bits29_3(pData.prec_code);
  t.setReg5044Bits15_3(q.prec_code);
  t.setReg5044Bits5_2(pData.stage_code);
  setLineBufferFields(t, static_cast<uint32_t>(pContext.getCbufLineCount(false, -1, q)),
                      static_cast<uint32_t>(pContext.getPrecisionClass(q)));
  // The window: kernel and stride less one, the pads.
  const WindowStep& s = pStep;
  // Each pad shortens the kernel's reach: width 3 with a pad of 1 stores 3 - 1 - 1 = 1. Columns
  // use columnPad1 here and rows use rowPad0; the opposite pads go to their own fields below. The
  // kernel must be larger than the pad, or the cast turns a negative value into a huge one.
  t.setReg5048Bits0_3(static_cast<uint32_t>(s.kernelWidth - s.columnPad1 - 1));
  t.setReg5048Bits3_3(static_cast<uint32_t>(s.kernelHeight - s.rowPad0 - 1));
  t.setReg5048Bits6_3(static_cast<uint32_t>(s.strideWidth - 1));
  t.setReg5048Bits9_3(static_cast<uint32_t>(s.strideHeight - 1));
  t.setReg5064Bits0_3(static_cast<uint32_t>(s.columnPad0));
  t.setReg5064Bits4_3(static_cast<uint32_t>(s.rowPad1));
  // Output width: 4 input columns with kernel 2, stride 2 and no pads give 2 + 2 * 3 = 8.
  const int32_t U = s.kernelWidth + s.strideWidth * (s.inWidth - 1) - s.columnPad0 - s.columnPad1;
  const int32_t ca = alignUp(s.inChannels, c2);
  t.setReg4030Bits0_13(static_cast<uint32_t>(U - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(s.inHeight - 1));
  t.setReg403CBits0_13(static_cast<uint32_t>(ca - 1));
  t.setReg405CBits0_13(static_cast<uint32_t>(U - 1));
  t.setReg405CBits16_13(static_cast<uint32_t>(s.inHeight - 1));
  t.setReg4058Bits0_13(static_cast<uint32_t>(ca - 1));
  t.setReg403CBits16_13(static_cast<uint32_t>(ca - 1));
  t.setReg500CBits0_13(static_cast<uint32_t>(s.inWidth - 1));
  t.setReg5010Bits0_13(static_cast<uint32_t>(s.inHeight - 1));
  t.setReg5014Bits0_13(static_cast<uint32_t>(pData.bytes * ca / 4 - 1));
  t.setReg4024Bits3_29(static_cast<uint32_t>(U));
  t.setReg40C0Bits3_29(static_cast<uint32_t>(
      U * (s.kernelHeight + s.strideHeight * (s.inHeight - 1) - s.rowPad1 - s.rowPad0)));
  // Reads back the kernel field written above, just as the next line reads the input height less
  // one: a single input row has no row stride to step by and falls back to the kernel value.
  t.setReg4050Bits8_3(t.getReg5048Bits3_3());
  const bool rows = t.getReg4034Bits0_13() != 0;
  t.setReg4050Bits2_3(rows ? t.getReg5048Bits9_3() - static_cast<uint32_t>(s.rowPad1) : t.getReg4050Bits8_3());
  t.setReg4050Bits5_3(rows ? t.getReg5048Bits9_3() : t.getReg4050Bits8_3());
  t.setReg4038Bits0_13(t.getReg4050Bits2_3() * static_cast<uint32_t>(U));
  t.setReg4038Bits16_13(t.getReg4050Bits5_3() * static_cast<uint32_t>(U));
  // The reader jumps from a group's last pixel over the surface's padding.
  const int64_t plane = static_cast<int64_t>(s.inHeight) * s.inWidth;
  // With surface_align 4, a plane of 15 pixels takes 16 and the jump is 1; a plane of one pixel is
  // not padded.
  const int64_t surface = plane < 2 ? plane : alignUp(plane, pContext.surface_align);
  t.setReg504CBits3_29(static_cast<uint32_t>(surface - plane));
}

/// Whether the Resize's nearest pick maps output position o of pOut to the
/// input position o / f (f = pOut / pIn): the blocks the window copies.
/// Coordinate and rounding modes change the pick (asymmetric with
/// round_prefer_floor takes input 1 for output 2 at f = 3).
bool resizePicksBlocks(const onnc::Resize& pResize, int64_t pIn, int64_t pOut) {
  const std::string coord = pResize.coordinate_transformation_mode.value();
  const std::string rounding = pResize.nearest_mode.value();
  // pIn must be positive and not above pOut, since f divides below. A pOut that is no multiple of
  // pIn fails at the last position: 2 to 3 gives f = 1 and expects input 2.
  const int64_t f = pOut / pIn;
  for (int64_t o = 0; o < pOut; ++o) {
    double at = 0.0;
    const double scale = static_cast<double>(pOut) / static_cast<double>(pIn);
    if (coord == "half_pixel" || (coord == "pytorch_half_pixel" && pOut > 1))
      at = (o + 0.5) / scale - 0.5;
    else if (coord == "pytorch_half_pixel")
      at = 0.0;
    else if (coord == "asymmetric")
      at = o / scale;
    else if (coord == "tf_half_pixel_for_nn")
      at = (o + 0.5) / scale;
    else if (coord == "align_corners")
      at = pOut > 1 ? o * static_cast<double>(pIn - 1) / static_cast<double>(pOut - 1) : 0.0;
    else
      return false;
    double picked = 0.0;
    if (rounding == "floor")
      picked = std::floor(at);
    else if (rounding == "ceil")
      picked = std::ceil(at);
    else if (rounding == "round_prefer_ceil")
      picked = std::floor(at + 0.5);
    else if (rounding == "round_prefer_floor")
      picked = std::ceil(at - 0.5);
    else
      return false;
    // Clamped before the comparison: half_pixel with floor at f = 2 puts output 0 at -0.25, picks
    // -1 and lands on 0. Output 2 lies at 0.75 and picks 0 instead of 1, so that pair is refused.
    const int64_t index = std::min<int64_t>(pIn - 1, std::max<int64_t>(0, static_cast<int64_t>(picked)));
    if (index != o / f)
      return false;
  }
  return true;
}

} // namespace qelv
