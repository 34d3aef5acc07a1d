//===- PadSlice.cpp - T4 pad support, pad and unpad pieces, slice lists ---===//
//
// A Pad runs on the NPU as copies of its input into the interior of the
// padded output (pieces of at most 8192 rows, 8188 columns and 8192
// channels) over a border the fill stage writes; an unpad copies the inner
// part of a larger tensor into a smaller one.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t4/T4Emitters.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/PadFill.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace qelv {
namespace t4 {

// The list runs as four begins, then four ends, in batch, channel, row, column order: [2] and [3]
// are the top and left border, [6] and [7] the bottom and right. A missing input or any other
// length gives an empty list, which padAccepted takes as a refusal.
std::vector<int64_t> padsOf(const onnc::ComputeOperator& pPad) {
  if (pPad.getNumOfInputs() < 2)
    return {};
  std::vector<int64_t> pads = constInt64Values(pPad.getInput(1));
  if (pads.size() != 8)
    return {};
  return pads;
}

// Puts the border's value into the output's integer code. A false return means there is no usable
// code, and pCode may then be untouched or hold a value that must not be used, so test the result
// first.
bool integerPadFill(const onnc::Pad& pPad, int32_t& pCode) {
  const onnc::Tensor& out = *static_cast<const onnc::Tensor*>(pPad.getOutput(0));
  const onnc::Tensor* v =
      pPad.getNumOfInputs() > 2 ? static_cast<const onnc::Tensor*>(pPad.getInput(2)) : nullptr;
  // A value input that is absent or has no bytes is not an error: value stays 0.0, and the code
  // becomes the output's zero point.
  const bool given = v && v->data && v->data->bytes() && v->data->size;
  // An int8 value: steps of the data's scale, as every generation takes it.
  if (given && v->kind() == onnc::Value::kInt8) {
    const FillValue f = fillValueOf(pPad);
    pCode = f.intValue;
    return f.held;
  }
  // A float value in the output's quantisation (none: as it is), saturated;
  // one that is not finite has no code. Another kind fills 0.
  float value = 0.0f;
  if (given && v->kind() == onnc::Value::kFloat16)
    value = halfBitsToFloat(firstHalfword(v));
  else if (given && v->kind() == onnc::Value::kFloat)
    value = floatAt(v, 0);
  if (!std::isfinite(value))
    return false;
  // Only the first scale and zero point count. An output without quantisation gets scale 1 and
  // zero point 0, so the value is merely rounded.
  const float scale = out.quantized && !out.scale.empty() ? out.scale[0] : 1.0f;
  const int32_t zp = out.quantized && !out.zeroPoint.empty() ? out.zeroPoint[0] : 0;
  const double top = out.kind() == onnc::Value::kInt16 ? 32767.0 : 127.0;
  // With value 1.0, scale 0.25 and zero point -3 this gives 4 - 3 = 1. In the default rounding
  // mode a tie goes to the even number, so 2.5 becomes 2.
  const double code = std::nearbyint(static_cast<double>(value / scale)) + zp;
  // The clamp is done in double, before the cast, because converting an out-of-range double to
  // int32_t is undefined. For an int8 output 200 becomes 127 and -200 becomes -128, so a large
  // finite value saturates and is not refused.
  pCode = static_cast<int32_t>(std::max(-top - 1.0, std::min(top, code)));
  return true;
}

namespace {

/// Whether the NPU runs the Pad; pWhy says why not.
bool padAccepted(const onnc::ComputeOperator& pPad, std::string& pWhy) {
  const auto* pad = dynamic_cast<const onnc::Pad*>(&pPad);
  if (!pad) {
    pWhy = "not a Pad";
    return false;
  }
  const std::string mode = pad->mode.value();
  const std::vector<int64_t> pads = padsOf(pPad);
  // A Pad without eight constant pads is no form the NPU copies take.
  if (pads.empty()) {
    pWhy = "no eight constant pads";
    return false;
  }
  for (int64_t p : pads)
    if (p < 0) {
      QELV_LOG_I("Pad: unsupport pads < 0");
      pWhy = "a negative pad (a crop)";
      return false;
    }
  const bool channelPads = pads[1] != 0 || pads[5] != 0;
  if (mode == "constant" || mode.empty()) {
    if (channelPads) {
      QELV_LOG_I("Pad: mode %s only support 2 dims pads!", mode.c_str());
      pWhy = "a channel pad (the pieces pad rows and columns only)";
      return false;
    }
    // A fill that has no code in an integer output (not finite, or no
    // quantisation to carry it into): the CPU pads.
    const onnc::Value::Type kind = static_cast<const onnc::Tensor*>(pPad.getInput(0))->kind();
    // Only a probe: the code is dropped here, and the call matters for its true or false.
    int32_t code = 0;
    if ((kind == onnc::Value::kInt8 || kind == onnc::Value::kInt16) && !integerPadFill(*pad, code)) {
      QELV_LOG_W("Pad: %s: the NPU cannot hold its fill value in the output's element type, "
                 "fallback CPU implement.",
                 qelv::quoted(pPad.getInstanceName()).c_str());
      pWhy = "a fill value without a code in the output (not finite, or no quantisation)";
      return false;
    }
    return true;
  }
  if (mode == "edge" || mode == "reflect") {
    QELV_LOG_I("Pad: CORVU not support mode %s, fallback CPU implement.", mode.c_str());
    if (channelPads)
      QELV_LOG_I("Pad: mode %s only support 2 dims pads!", mode.c_str());
  }
  // Reached by each mode other than constant, so edge and reflect differ from the rest only in
  // what they log.
  pWhy = "mode " + (mode.empty() ? std::string("constant") : mode) +
         " (the pieces fill borders with a constant only)";
  return false;
}

} // namespace


// pWhy may be null. When given, it is overwritten on success too, with an empty string.
bool isPadSupported(const onnc::ComputeOperator& pPad, std::string* pWhy) {
  std::string why;
  const bool supported = padAccepted(pPad, why);
  if (pWhy)
    *pWhy = why;
  return supported;
}

namespace {

/// The per-element figures of a piece.
struct PieceLayout {
  // bytes is the element size, c2 the elements that fit one atom, c2r the same count worked out
  // from the bit width, and ca the destination's channels rounded up to whole c2r groups. With 128
  // atom bits and one-byte elements, c2 is 16 and 20 channels give a ca of 32.
  int32_t bytes, c2, c2r, ca;
};

PieceLayout pieceLayout(const QELVTargetContext& pContext, const onnc::Tensor& pSrc,
                        const onnc::Tensor& pDst) {
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(static_cast<int>(pSrc.kind()));
  PieceLayout l;
  l.bytes = p.bytes;
  l.c2 = pContext.atom_bits / 8 / p.bytes;
  l.c2r = (pContext.atom_bits / 8) / ((p.bits + 7) / 8);
  l.ca = alignUp(dims4(pDst)[1], l.c2r);
  return l;
}

/// Height and width of a tensor, from its dims folded to four when it keeps
/// a recurrent layout.
std::pair<int32_t, int32_t> planeOf(const onnc::Tensor& pTensor) {
  // Works on a copy, so folding leaves the tensor's own dims alone. Dimensions that are not there
  // count as 1.
  std::vector<int64_t> d = pTensor.dims;
  if (usesRnnLayout(pTensor))
    foldDimsTo4d(d);
  auto at = [&](size_t i) { return i < d.size() ? static_cast<int32_t>(d[i]) : 1; };
  return {at(2), at(3)};
}

/// The seventeen fields a piece sets, in order.
void programPiece(const QELVTargetContext& pContext, QELVRegisterTask& pTask, int32_t pw,
                  int32_t ph, int32_t pc, int32_t pC2r, int32_t pSrcGap, int32_t pSrcLine,
                  int32_t pDstLine, int32_t pDstSurface, const std::string& pSrc,
                  uint32_t pSrcOffset, const std::string& pDst, uint32_t pDstOffset) {
  (void)pContext;
  // Extents are stored less one, so 8192 rows become 8191, the largest 13-bit number. pw, ph and
  // pc must be at least 1: a zero would wrap to a huge unsigned value.
  pTask.setReg4030Bits0_13(static_cast<uint32_t>(pw - 1));
  pTask.setReg4034Bits0_13(static_cast<uint32_t>(ph - 1));
  pTask.setReg405CBits0_13(static_cast<uint32_t>(pw - 1));
  pTask.setReg405CBits16_13(static_cast<uint32_t>(ph - 1));
  // The channel count goes in twice, first rounded up to whole groups, then as it is: 20 channels
  // in groups of 16 give 31 and 19.
  pTask.setReg403CBits0_13(static_cast<uint32_t>(alignUp(pc, pC2r) - 1));
  pTask.setReg403CBits16_13(static_cast<uint32_t>(pc - 1));
  // These three read back fields set just above, so they must stay below those writes.
  pTask.setReg500CBits0_13(pTask.getReg4030Bits0_13());
  pTask.setReg5010Bits0_13(pTask.getReg4034Bits0_13());
  pTask.setReg5014Bits0_13(pTask.getReg403CBits0_13());
  pTask.setReg504CBits3_29(static_cast<uint32_t>(pSrcGap));
  pTask.setReg5048Bits19_13(static_cast<uint32_t>(pSrcLine));
  pTask.setReg4038Bits0_13(static_cast<uint32_t>(pDstLine));
  pTask.setReg4038Bits16_13(static_cast<uint32_t>(pDstLine));
  pTask.setReg4024Bits3_29(static_cast<uint32_t>(pDstSurface));
  // Uses the surface stride set on the line before and a 4050 field that this function does not
  // set. Whatever the task holds there at the time of the call enters the product, so that field
  // has to be in place earlier.
  pTask.setReg40C0Bits3_29((pTask.getReg4050Bits2_3() + 1) * pTask.getReg4024Bits3_29());
  pTask.setReg5018TensorAddress(pSrc, pSrcOffset, 0, 0, 0);
  pTask.setReg4020TensorAddress(pDst, pDstOffset, 0, 0, 0);
}

} // namespace

// pN, pH, pW and pC are the piece's first position in the source. pPads is indexed without a size
// check, so an empty list from padsOf must be turned away before this call. Only the top and left
// pads are read; the bottom and right ones show up through the destination's size.
void setupPadCopyPiece(const QELVTargetContext& pContext, const TaskPtr& pTask,
                       const onnc::Tensor& pSrc, const onnc::Tensor& pDst, int32_t pN, int32_t pH,
                       int32_t pW, int32_t pC, const std::vector<int64_t>& pPads) {
  const PieceLayout l = pieceLayout(pContext, pSrc, pDst);
  const auto [hs, ws] = planeOf(pSrc);
  const int32_t hd = dims4(pDst)[2], wd = dims4(pDst)[3];
  // The last piece in each direction takes what is left: 10000 columns with a tile of 8188 give
  // pieces of 8188 and 1812.
  const int32_t pw = std::min(pContext.tileWidth(), ws - pW);
  const int32_t ph = std::min(pContext.tileHeight(), hs - pH);
  const int32_t pc = std::min(pContext.tileChannels(), l.ca - pC);
  const int32_t ss = surfaceOf(pContext, static_cast<int64_t>(hs) * ws);
  const int32_t sd = surfaceOf(pContext, static_cast<int64_t>(hd) * wd);
  // Batch, then channel, then row and column, in bytes and in 64-bit arithmetic. With one-byte
  // elements, c2 16 and ws 8, row 2 and column 3 of the first surface start at 16 * (8 * 2 + 3) =
  // 304.
  const int64_t srcOffset =
      l.bytes * (static_cast<int64_t>(l.ca) * ss * pN + static_cast<int64_t>(pC) * ss +
                 static_cast<int64_t>(l.c2) * (static_cast<int64_t>(ws) * pH + pW));
  // Same sum on the destination's plane, moved by the top and left pads. For the piece above, wd
  // 10 and pads of 1 give 16 * (10 * 3 + 4) = 544.
  const int64_t dstOffset =
      l.bytes * (static_cast<int64_t>(l.ca) * sd * pN + static_cast<int64_t>(pC) * sd +
                 static_cast<int64_t>(l.c2) *
                     (static_cast<int64_t>(wd) * (pH + pPads[2]) + pW + pPads[3]));
  // The source gap leads from the end of the piece's last row to its start in the next surface: a
  // 10 by 8 plane with stride 80 and a piece 4 wide and 10 high leaves 80 - 72 - 4 = 4. The line
  // gaps skip the columns outside the piece, and so step over the border in the destination.
  programPiece(pContext, *pTask, pw, ph, pc, l.c2r, ss - ws * (ph - 1) - pw, ws - pw, wd - pw, sd,
               pSrc.getName(), static_cast<uint32_t>(srcOffset), pDst.getName(),
               static_cast<uint32_t>(dstOffset));
}

// The unpads are subtracted from the destination's size to find the source's, so cropping is
// written with negative entries: -1 on the left and right of a destination 8 wide means a source
// 10 wide. A false return leaves the task unprogrammed.
bool setupUnpadCopyPiece(const QELVTargetContext& pContext, const TaskPtr& pTask,
                         const onnc::Tensor& pSrc, const onnc::Tensor& pDst, int32_t pN, int32_t pH,
                         int32_t pW, int32_t pC, const std::vector<int64_t>& pUnpads) {
  const PieceLayout l = pieceLayout(pContext, pSrc, pDst);
  // A front channel crop must be a multiple of c2, since the source offset can only move by whole
  // surfaces: with c2 16, -16 passes and -8 does not.
  if (pUnpads.size() != 8 || pUnpads[0] != 0 || pUnpads[4] != 0 || pUnpads[1] % l.c2 != 0) {
    QELV_LOG_I("unsupported unpads!");
    return false;
  }
  const auto [hd, wd] = planeOf(pDst);
  const int32_t hd0 = dims4(pDst)[2], wd0 = dims4(pDst)[3];
  const int32_t pw = std::min(pContext.tileWidth(), wd - pW);
  const int32_t ph = std::min(pContext.tileHeight(), hd - pH);
  const int32_t pc = std::min(pContext.tileChannels(), l.ca - pC);
  const int32_t ws = static_cast<int32_t>(wd - pUnpads[3] - pUnpads[7]);
  const int32_t hs = static_cast<int32_t>(hd - pUnpads[2] - pUnpads[6]);
  const int32_t ss = surfaceOf(pContext, static_cast<int64_t>(hs) * ws);
  // The source's channel extent, needed only to step from one batch item to the next.
  const int32_t cs = static_cast<int32_t>(l.ca - pUnpads[1] - pUnpads[5]);
  const int32_t sd = surfaceOf(pContext, static_cast<int64_t>(hd0) * wd0);
  // Subtracting a negative unpad moves the start inward. With one-byte elements, c2 16, ws 10 and
  // -1 at top and left, the first piece starts at 16 * (10 * 1 + 1) = 176.
  const int64_t srcOffset =
      l.bytes * (static_cast<int64_t>(cs) * ss * pN + (pC - pUnpads[1]) * ss +
                 static_cast<int64_t>(l.c2) * (static_cast<int64_t>(ws) * (pH - pUnpads[2]) + pW -
                                               pUnpads[3]));
  const int64_t dstOffset =
      l.bytes * (static_cast<int64_t>(l.ca) * sd * pN + static_cast<int64_t>(pC) * sd +
                 static_cast<int64_t>(l.c2) * (static_cast<int64_t>(wd) * pH + pW));
  programPiece(pContext, *pTask, pw, ph, pc, l.c2r, ss - ws * (ph - 1) - pw, ws - pw, wd0 - pw, sd,
               pSrc.getName(), static_cast<uint32_t>(srcOffset), pDst.getName(),
               static_cast<uint32_t>(dstOffset));
  return true;
}

// A float is passed as its bit pattern, not converted: 1.0 becomes 0x3F800000. pIntValue is
// ignored in that case, and pFloatValue in the other.
void setPadFillValue(const TaskPtr& pTask, bool pIsFloat, uint32_t pIntValue, float pFloatValue) {
  uint32_t bits = pIntValue;
  if (pIsFloat)
    std::memcpy(&bits, &pFloatValue, sizeof(bits));
  setConstantFill(*pTask, bits);
}

SliceParams::SliceParams(const QELVTargetContext& pContext, const onnc::ComputeOperator& pSlice) {
  (void)pContext;
  const auto& data = *static_cast<const onnc::Tensor*>(pSlice.getInput(0));
  (void)onnc::getElementSize(data.kind());
  const std::vector<int64_t>& dims = data.dims;
  const int64_t rank = static_cast<int64_t>(dims.size());
  const std::vector<int64_t> s = constInt64Values(pSlice.getInput(1));
  const std::vector<int64_t> e = pSlice.getNumOfInputs() > 2 ? constInt64Values(pSlice.getInput(2))
                                                             : std::vector<int64_t>();
  std::vector<int64_t> axisList;
  // A negative axis counts from the back, so -1 at rank 4 is axis 3. Without an axes input, the
  // i-th start belongs to axis i.
  if (pSlice.getNumOfInputs() > 3 && pSlice.getInput(3))
    for (int64_t a : constInt64Values(pSlice.getInput(3)))
      axisList.push_back(a < 0 ? a + rank : a);
  else
    for (size_t i = 0; i < s.size(); ++i)
      axisList.push_back(static_cast<int64_t>(i));
  const std::vector<int64_t> st = pSlice.getNumOfInputs() > 4 && pSlice.getInput(4)
                                      ? constInt64Values(pSlice.getInput(4))
                                      : std::vector<int64_t>();
  // The shorter of the two lists sets the number of rounds. An axes list that is shorter still
  // makes at() throw.
  for (size_t i = 0; i < s.size() && i < e.size(); ++i) {
    const int64_t a = axisList.at(i);
    if (a < 0 || a >= rank)
      throw std::out_of_range("slice axis outside the data's dimensions");
    const int32_t d = static_cast<int32_t>(dims[static_cast<size_t>(a)]);
    int32_t sv = static_cast<int32_t>(s[i]);
    // A start before the axis's first element starts at it.
    if (s[i] < 0)
      sv = std::max(sv + d, 0);
    sv = std::min(sv, d - 1);
    // The largest int64 value, which ONNX models use for "to the end", narrows to -1 here. The
    // test below reads the wide e[i], so d is not added, and the last loop turns the -1 into d.
    int32_t ev = static_cast<int32_t>(e[i]);
    if (e[i] < 0)
      ev += d;
    ev = std::min(ev, d);
    starts.at(static_cast<size_t>(a)) = sv;
    ends.at(static_cast<size_t>(a)) = ev;
    // Entries without a step of their own get 1.
    steps.at(static_cast<size_t>(a)) = i < st.size() ? st[i] : 1;
  }
  // A -1 still present here stands for the full extent: with d 4, -1 + 4 + 1 = 4. An end given as
  // -1 was already resolved to 3 above and is not touched again.
  for (size_t k = 0; k < 4; ++k) {
    const int64_t d = k < dims.size() ? dims[k] : 1;
    if (starts[k] < 0)
      starts[k] += d + 1;
    if (ends[k] < 0)
      ends[k] += d + 1;
  }
}

} // namespace t4
} // namespace qelv
