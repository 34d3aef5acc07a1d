//===- TransposePlan.cpp - T3 transposes as chains of layout steps ----------===//
//
// No single pass of the data path permutes the axes of a feature in the NPU
// layout C1HWC2. A 4-D Transpose becomes a short plan of steps that it can
// do: unpack C1HWC2 into a plain order (HWC, CHW, CWH), pack a plain order
// back (read under another assignment of its axes), plain tile copies, and
// pad and unpad copies around the steps that need aligned counts. The steps
// hand their results on through slots of the output's memory.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/GroupTranspose.h>
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qelv {
namespace t3 {

namespace {

enum Mode : int32_t {
  kNone = 0,
  kDull = 1,
  kToHwc = 2,
  kToWhc = 3,
  kToChw = 4,
  kToCwh = 5,
  kFromHwc = 6,
  kFromChw = 7,
  kChwToHwc = 8,
  kHwcToChw = 9,
  kPad = 10,
  kUnpad = 11,
};

int64_t up(int64_t x, int64_t a) { return (x + a - 1) / a * a; }
int64_t up4Keep(int64_t x) { return x > 1 ? up(x, 4) : x; }

bool allZero(const std::vector<int64_t>& v) {
  return std::all_of(v.begin(), v.end(), [](int64_t x) { return x == 0; });
}

/// The shape with the pads of each axis added (negative entries remove).
std::vector<int64_t> padded(std::vector<int64_t> pShape, const std::vector<int64_t>& pPads) {
  for (size_t k = 0; k < 4; ++k)
    pShape[k] += pPads[k] + pPads[k + 4];
  return pShape;
}
std::vector<int64_t> unpadded(std::vector<int64_t> pShape, const std::vector<int64_t>& pUnpads) {
  for (size_t k = 0; k < 4; ++k)
    pShape[k] -= pUnpads[k] + pUnpads[k + 4];
  return pShape;
}

bool isPerm(const std::vector<int64_t>& p, int64_t a, int64_t b, int64_t c, int64_t d) {
  return p.size() == 4 && p[0] == a && p[1] == b && p[2] == c && p[3] == d;
}

} // namespace

const char* transposeModeName(int32_t pMode) {
  static const char* const kNames[] = {"",           "dull",         "C1HWC2_T_HWC", "C1HWC2_T_WHC",
                                       "C1HWC2_T_CHW", "C1HWC2_T_CWH", "HWC_T_C1HWC2", "CHW_T_C1HWC2",
                                       "CHW_T_HWC",  "HWC_T_CHW",    "TP_Pad",       "TP_Unpad"};
  return pMode >= 0 && pMode <= kUnpad ? kNames[pMode] : "";
}

void buildTransposePlan(const QELVTargetContext& pContext, TransposePlan& pPlan, const std::vector<int64_t>& pPerm,
                        std::vector<int64_t> I, std::vector<int64_t> O, bool pIs8bit, bool pInputPacked,
                        bool pOutputPacked) {
  const TransposeStep none;
  const int64_t e = pIs8bit ? 1 : 2;
  const int64_t c2 = pContext.atom_bits / 8 / e;
  const int64_t l = pIs8bit ? 16 : 8;
  const int64_t widthLimit = pContext.tileWidth(), channelLimit = pContext.tileChannels();
  const int64_t gapLimit = pContext.rowGapLimit(), k = pContext.atom_bits / 16;
  std::vector<int64_t> pads(8, 0), unpads(8, 0);
  auto step = [&](int32_t pMode, const std::vector<int64_t>& pIn, const std::vector<int64_t>& pOut) {
    pPlan.emplace_back(pMode, pIn, pOut, TransposeStep::Overrides());
  };
  auto bracket = [&](int32_t pMode, const std::vector<int64_t>& pShape, const std::vector<int64_t>& pWhich) {
    if (!allZero(pWhich))
      pPlan.emplace_back(pMode, pShape, pShape, pads, unpads);
  };
  const bool both = pInputPacked && pOutputPacked;
  if (pPerm.size() != 4 || I.size() != 4 || O.size() != 4) {
    pPlan.push_back(none);
    return;
  }
  if (isPerm(pPerm, 0, 1, 2, 3) || (isPerm(pPerm, 0, 1, 3, 2) && (I[2] == 1 || I[3] == 1))) {
    step(kDull, I, O);
    return;
  }
  if (isPerm(pPerm, 0, 2, 3, 1)) { // NCHW -> NHWC
    if (both) {
      unpads[7] = I[1] - up(I[1], c2);
      const std::vector<int64_t> o = unpadded(O, unpads);
      // The pack reads H (its channels) aligned to C2: batch entries of the
      // HWC form lie H x W x C' apart, which it reads only when H is aligned.
      if (up4Keep(I[2] * I[3]) > widthLimit || up4Keep(o[2] * o[3]) / c2 > widthLimit ||
          (I[0] > 1 && I[2] % c2 != 0)) {
        pPlan.push_back(none);
        return;
      }
      // Within one channel group C1HWC2 is HWC already; the pack of the
      // input's own bytes reads past them unless H is aligned.
      if (c2 < I[1] || I[2] % c2 != 0)
        step(kToHwc, I, o);
      step(kFromChw, o, o);
      bracket(kUnpad, o, unpads);
    } else if (pInputPacked) {
      if (I[1] % l == 0 && (I[2] * I[3]) % l == 0)
        step(kToHwc, I, O);
    } else if (pOutputPacked) {
      if (I[2] % l == 0 && (I[1] * I[3]) % l == 0)
        pPlan.push_back(none);
    } else {
      step(kChwToHwc, I, O);
    }
    return;
  }
  if (isPerm(pPerm, 0, 2, 1, 3)) { // C and H swapped
    if (both) {
      pads[6] = up(I[2], c2) - I[2];
      unpads[6] = I[1] - up(I[1], c2);
      const std::vector<int64_t> i = padded(I, pads), o = unpadded(O, unpads);
      if (up4Keep(o[3] * o[2]) * c2 > channelLimit) {
        pPlan.push_back(none);
        return;
      }
      bracket(kPad, i, pads);
      step(kToCwh, i, o);
      step(kFromHwc, o, o);
      bracket(kUnpad, o, unpads);
    } else if ((pInputPacked && I[1] % l == 0 && (I[2] * I[3]) % l == 0) ||
               (pOutputPacked && I[2] % l == 0 && (I[2] * I[1]) % l == 0) || (!pInputPacked && !pOutputPacked)) {
      pPlan.push_back(none);
    }
    return;
  }
  if (isPerm(pPerm, 0, 3, 1, 2)) { // NHWC -> NCHW
    if (both) {
      pads[7] = up(I[3], c2) - I[3];
      unpads[6] = I[1] - up(I[1], c2);
      const std::vector<int64_t> i = padded(I, pads), o = unpadded(O, unpads);
      if (i[2] * i[3] > channelLimit) {
        pPlan.push_back(none);
        return;
      }
      bracket(kPad, i, pads);
      step(kToChw, i, o);
      step(kFromHwc, o, o);
      bracket(kUnpad, o, unpads);
    } else if (pInputPacked) {
      if (I[1] % l == 0 && (I[2] * I[3]) % l == 0)
        pPlan.push_back(none);
    } else if (pOutputPacked) {
      if (I[3] % l == 0 && (I[2] * I[1]) % l == 0)
        step(kFromHwc, I, O);
    } else {
      step(kHwcToChw, I, O);
    }
    return;
  }
  if (isPerm(pPerm, 0, 3, 2, 1)) { // C and W swapped
    if (both) {
      pads[7] = up(I[3], c2) - I[3];
      unpads[7] = I[1] - up(I[1], c2);
      const std::vector<int64_t> i = padded(I, pads), o = unpadded(O, unpads);
      if (k * i[3] > channelLimit || i[3] * I[2] >= k * gapLimit || o[2] * o[3] >= k * gapLimit) {
        pPlan.push_back(none);
        return;
      }
      const std::vector<int64_t> s = {i[0], i[1], i[3], i[2]};
      bracket(kPad, i, pads);
      step(kToCwh, i, o);
      step(kFromChw, s, s);
      step(kToHwc, s, s);
      step(kFromChw, o, o);
      bracket(kUnpad, o, unpads);
    } else if ((pInputPacked && I[1] % l == 0 && (I[2] * I[3]) % l == 0) ||
               (pOutputPacked && I[2] % l == 0 && (I[2] * I[1]) % l == 0) || (!pInputPacked && !pOutputPacked)) {
      pPlan.push_back(none);
    }
    return;
  }
  pPlan.push_back(none);
}

namespace {

/// Quantisation of the two tensors the same (the copies of a plan
/// requantise from the input's to the output's).
bool sameQuantisation(const onnc::Tensor& pA, const onnc::Tensor& pB) {
  return zeroPointOf(&pA) == zeroPointOf(&pB) && std::fabs(scaleOf(&pA) - scaleOf(&pB)) <= 1e-5f;
}

} // namespace

bool checkTranspose(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp, TransposePlan& pPlan) {
  auto& op = const_cast<onnc::ComputeOperator&>(pOp);
  if (op.getNumOfInputs() < 1 || !op.getInput(0))
    qelv::fatal(1, "Transpose: Cannot get Tensor::Data");
  if (op.getNumOfOutputs() < 1 || !op.getOutput(0))
    qelv::fatal(1, "Transpose: Cannot get Tensor::Transposed");
  const onnc::Tensor& x = tensorOf(op.getInput(0));
  const onnc::Tensor& y = tensorOf(op.getOutput(0));
  std::vector<int64_t> I = x.dims, O = y.dims, P;
  if (const auto* t = dynamic_cast<const onnc::Transpose*>(&pOp))
    P = t->perm.value();
  if (usesRnnLayout(x))
    foldDimsTo4d(I);
  if (usesRnnLayout(y))
    foldDimsTo4d(O);
  if (I.size() != O.size()) {
    QELV_LOG_E("dims_in.size(%d)!=dims_out.size(%d)", static_cast<int>(I.size()), static_cast<int>(O.size()));
    return false;
  }
  if (P.size() > O.size()) {
    QELV_LOG_E("dims_in.size(%d)!=perms.size(%d)", static_cast<int>(I.size()), static_cast<int>(P.size()));
    return false;
  }
  for (int64_t a = static_cast<int64_t>(P.size()); a < static_cast<int64_t>(I.size()); ++a)
    P.push_back(a);
  const bool int8 = x.kind() == onnc::Value::kInt8;
  if (P.size() == 2) {
    if (P[0] == 0 && P[1] == 1)
      return false;
    const int64_t l = int8 ? 16 : 8;
    if (I[0] % l == 0 && I[1] % l == 0)
      QELV_LOG_W("Transpose: Not support transpose n, c now, Fallback CPU");
    return false;
  }
  if (P.size() != 4)
    return false;
  // The layout steps move 8-bit or 16-bit elements of one kind.
  const int bytes = onnc::getElementSize(x.kind());
  if (x.kind() != y.kind() || !(int8 || bytes == 2))
    return false;
  // NHWC -> NCHW of one input channel into more than one output channel
  // group: the steps place the first group only. Left to the CPU.
  if (isPerm(P, 0, 3, 1, 2) && I[1] == 1 && I[3] > (int8 ? 16 : 8)) {
    QELV_LOG_D("Transpose: one channel into %d channels, fallback to CPU", static_cast<int>(I[3]));
    return false;
  }
  buildTransposePlan(pContext, pPlan, P, I, O, int8, true, true);
  if (pPlan.empty() || (pPlan.size() == 1 && pPlan[0].mode == kNone))
    return false;
  const auto copies = std::count_if(pPlan.begin(), pPlan.end(), [](const TransposeStep& s) {
    return s.mode == kDull || s.mode == kPad || s.mode == kUnpad;
  });
  return copies < 2 || sameQuantisation(x, y);
}

void emitDullStep(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                  const onnc::Tensor& pOut, const TransposeStep& pStep, bool /*pInt8*/) {
  onnc::Tensor src(pIn.kind()), dst(pOut.kind());
  aliasTensor(pIn, src);
  aliasTensor(pOut, dst);
  src.dims = pStep.outShape;
  dst.dims = pStep.outShape;
  std::vector<int64_t> d = pStep.outShape;
  d.resize(4, 1);
  const int64_t N = d[0], C = d[1], H = d[2], W = d[3];
  const int64_t b = elementBytes(pContext, src), c2 = channelUnit(pContext, src), ca = up(C, c2);
  const int64_t K = surfaceStride(H, W);
  const int64_t tw = pContext.tileWidth(), tc = pContext.tileChannels();
  for (int64_t i = 0; i < N; ++i)
    for (int64_t w0 = 0; w0 < W; w0 += tw) {
      const int64_t w = std::min(tw, W - w0);
      const int64_t rows = std::min<int64_t>(pContext.tileHeight(), copyRowStep(pContext, W, W, w));
      for (int64_t h0 = 0; h0 < H; h0 += rows)
        for (int64_t c0 = 0; c0 < C; c0 += tc)
          appendTileCopy(pContext, pRecord, src, dst, 0, 0, 0, [&](QELVRegisterTask& t) {
            CopyCube cube;
            cube.width = w;
            cube.height = std::min(rows, H - h0);
            cube.channels = std::min(std::min(tc, C - c0), ca - c0);
            cube.unit = c2;
            cube.destinationSurface = K, cube.destinationWidth = W;
            cube.sourceSurface = K, cube.sourceWidth = W;
            writeCopyCube(t, cube);
            const int64_t at = b * (c0 * K + c2 * (h0 * W + w0)) + ca * K * b * i;
            t.setReg5018TensorAddress(src.getName(), static_cast<uint32_t>(at), 0, 0, 0);
            t.setReg4020TensorAddress(dst.getName(), static_cast<uint32_t>(at), 0, 0, 0);
          });
    }
}

void emitC1HWC2ToCWH(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                     const onnc::Tensor& pOut, const TransposeStep& pStep, bool pInt8) {
  std::vector<int64_t> d = pStep.mode == kNone ? pIn.dims : pStep.inShape;
  d.resize(4, 1);
  const int64_t e = elementBytes(pContext, pIn), g = channelUnit(pContext, pIn);
  const int64_t c1 = up(d[1], g) / g, plane = d[2] * d[3], s = surfaceStride(d[2], d[3]);
  // A task a channel group: its positions must be one task's.
  const std::string why = groupTransposeRefusal(plane, pInt8, 11);
  if (!why.empty() && d[0] > 0 && c1 > 0)
    throw Refusal("C1HWC2_T_CWH: " + why);
  const auto src = toQelvTensor(pIn), dst = toQelvTensor(pOut);
  for (int64_t i = 0; i < d[0]; ++i)
    for (int64_t j = 0; j < c1; ++j) {
      const int32_t offset = static_cast<int32_t>((i * c1 + j) * s * g * e);
      Task task = newTask(pContext);
      emitC1HWC2ToCWHGroupTask(pContext, task, *src, *dst, static_cast<int32_t>(d[3]), static_cast<int32_t>(d[2]),
                               offset, offset, pInt8);
      pRecord->regTasks.push_back(task);
    }
}

void emitTransposeSteps(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                        const onnc::Tensor& pOut, TransposePlan pPlan, int32_t pStepBytes) {
  onnc::Tensor& in = const_cast<onnc::Tensor&>(pIn);
  onnc::Tensor& out = const_cast<onnc::Tensor&>(pOut);
  const bool int8 = pIn.kind() == onnc::Value::kInt8;
  const size_t steps = pPlan.size();
  for (size_t i = 0; i < steps; ++i) {
    const TransposeStep& s = pPlan[i];
    const size_t first = pRecord->regTasks.size();
    switch (s.mode) {
    case kDull:
      emitDullStep(pContext, pRecord, in, out, s, int8);
      break;
    case kToHwc:
      emitUnpackStep(pContext, pRecord, in, out, s, int8);
      break;
    case kToWhc:
      emitUnpackTStep(pContext, pRecord, in, out, s, int8);
      break;
    case kToChw:
      emitC1HWC2ToCHWStep(pContext, pRecord, in, out, s, int8);
      break;
    case kToCwh:
      emitC1HWC2ToCWH(pContext, pRecord, in, out, s, int8);
      break;
    case kFromHwc:
      emitPackStep(pContext, pRecord, in, out, s, int8);
      break;
    case kFromChw:
      emitCHWToC1HWC2Step(pContext, pRecord, in, out, s, int8);
      break;
    case kPad: {
      const std::vector<int64_t> keep = out.dims;
      out.dims = s.outShape;
      emitPadCopy(pContext, pRecord, in, out, s.pads);
      out.dims = keep;
      break;
    }
    case kUnpad: {
      const std::vector<int64_t> keep = in.dims;
      in.dims = s.inShape;
      emitUnpadCopy(pContext, pRecord, in, out, s.unpads);
      in.dims = keep;
      break;
    }
    default: // the plain-to-plain modes and mode 0 have no task
      break;
    }
    const uint32_t readSlot = static_cast<uint32_t>(i) * static_cast<uint32_t>(pStepBytes);
    const uint32_t writeSlot = i + 1 == steps ? 0u : static_cast<uint32_t>(i + 1) * static_cast<uint32_t>(pStepBytes);
    for (size_t t = first; t < pRecord->regTasks.size(); ++t) {
      QELVRegisterTask& task = *pRecord->regTasks[t];
      task.name = std::string("_") + transposeModeName(s.mode);
      task.setReg5018TensorAddress(i == 0 ? pIn.getName() : pOut.getName(), task.getReg5018Bits0_32() + readSlot);
      task.setReg4020TensorAddress(pOut.getName(), task.getReg4020Bits0_32() + writeSlot);
    }
  }
}

} // namespace t3
} // namespace qelv
