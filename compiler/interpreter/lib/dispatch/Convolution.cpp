//===- Convolution.cpp - Dispatch of convolutions, matrix products, activations
#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/Operators.h>
#include <qelv/emit/LutEmulation.h>
#include <qelv/interpreter/ConvEpilogue.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/HostKernelCheck.h>
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/Kernels.h>
#include <qelv/interpreter/WeightPacks.h>

#include "Rows.h"

#include <qelv/ConvLimits.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace qelv {
namespace {

using namespace interp;

/// The kernels take one dilation for both axes. Dilations that differ per
/// axis run as that of both axes (their greatest common divisor) over a
/// kernel spread by the rest: tap (ky, kx) moves to (ky dH / d, kx dW / d),
/// the taps between hold the weight's zero. The same sums, with a kernel
/// that must fit the kernel sides of every generation.
struct Spread {
  int dilation = 1;     ///< the dilation of both axes
  int64_t fH = 1, fW = 1; ///< the spread of the kernel's rows and columns
  bool spreads() const { return fH != 1 || fW != 1; }
};

int64_t commonDivisor(int64_t a, int64_t b) {
  while (b != 0) {
    const int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

template <typename Op>
Spread spreadOf(const Op& pOp) {
  const Ints& d = pOp.dilations.value();
  Spread s;
  if (d.empty())
    return s;
  if (d.size() < 2 || d[0] == d[1] || d[0] < 1 || d[1] < 1) {
    s.dilation = static_cast<int>(d[0]);
    return s;
  }
  const int64_t g = commonDivisor(d[0], d[1]);
  s.dilation = static_cast<int>(g);
  s.fH = d[0] / g;
  s.fW = d[1] / g;
  return s;
}

/// The refusal of dilations the kernels cannot take: more than two that
/// differ, or per-axis ones whose spread kernel exceeds the kernel side
/// every generation takes (of a depthwise, transposed or plain convolution).
template <typename Op>
std::string dilationRefusal(const Op& pOp) {
  const Ints& d = pOp.dilations.value();
  for (int64_t v : d)
    if (v != d[0] && d.size() != 2)
      return describe(pOp) + ": the interpreter takes one dilation for both axes, not " +
             dimsText(d);
  const Spread s = spreadOf(pOp);
  if (!s.spreads())
    return std::string();
  const Ints& kernel = pOp.kernel_shape.value();
  const auto* w = operandOf(pOp, in(1));
  Ints k = kernel;
  if (k.size() < 2 && w && w->dims.size() == 4)
    k = {w->dims[2], w->dims[3]};
  if (k.size() < 2)
    return std::string();
  const ConvLimits limits = convLimits(TargetGeneration::Unknown);
  // A depthwise convolution: one input and one output channel a group.
  const int64_t group = pOp.group.value();
  const bool depthwise = group > 1 && w && w->dims.size() == 4 && w->dims[1] == 1 &&
                         w->dims[0] == group;
  const int64_t side = std::is_same<Op, onnc::ConvTranspose>::value ? limits.deconvKernel
                       : depthwise                                  ? limits.depthwiseKernel
                                                                    : limits.kernel;
  const int64_t h = (k[0] - 1) * s.fH + 1, w2 = (k[1] - 1) * s.fW + 1;
  if (h > side || w2 > side)
    return describe(pOp) + ": dilations " + dimsText(d) + " of kernel " + dimsText(k) +
           " make a kernel of " + dimsText(Ints{h, w2}) +
           " for the interpreter, whose kernels take sides up to " + std::to_string(side);
  return std::string();
}

/// W's kernel spread by pSpread into pOut: the values of W at taps (ky fH,
/// kx fW), the others the zero of the weight's channel. pOutputChannel
/// gives the output channel of W's outer index pair (dim 0, dim 1).
template <typename Channel>
void spreadKernel(const Tensor& pW, const Spread& pSpread, Channel pOutputChannel,
                  onnc::Tensor& pOut) {
  if (pW.dims.size() != 4)
    fatal(1, "a weight of dims %s for dilations that differ per axis; it must have four dims",
          dimsText(pW.dims).c_str());
  const int64_t a = pW.dims[0], b = pW.dims[1], kh = pW.dims[2], kw = pW.dims[3];
  const int64_t sh = (kh - 1) * pSpread.fH + 1, sw = (kw - 1) * pSpread.fW + 1;
  pOut.qmethod = pW.qmethod;
  pOut.dtype = pW.dtype;
  pOut.scale = pW.scale;
  pOut.zeroPoint = pW.zeroPoint;
  pOut.qcoeff = pW.qcoeff;
  pOut.quantized = pW.quantized;
  pOut.dims = {a, b, sh, sw};
  pOut.resizeAs(pOut);
  const size_t size = static_cast<size_t>(onnc::getElementSize(pW.kind()));
  const bool integer = pW.kind() == onnc::Value::kInt8 || pW.kind() == onnc::Value::kInt16;
  const uint8_t* from = static_cast<const uint8_t*>(pW.data->bytes());
  uint8_t* to = static_cast<uint8_t*>(pOut.data->bytes());
  for (int64_t i = 0; i < a; ++i)
    for (int64_t j = 0; j < b; ++j) {
      // The weight's zero: 0, or the channel's zero point.
      int32_t zero = 0;
      if (integer && !pW.zeroPoint.empty()) {
        const int64_t c = pW.qmethod == "channel" ? pOutputChannel(i, j) : 0;
        zero = pW.zeroPoint[static_cast<size_t>(
            std::min<int64_t>(c, static_cast<int64_t>(pW.zeroPoint.size()) - 1))];
      }
      uint8_t* plane = to + static_cast<size_t>((i * b + j) * sh * sw) * size;
      if (pW.kind() == onnc::Value::kInt8) {
        std::fill(reinterpret_cast<int8_t*>(plane), reinterpret_cast<int8_t*>(plane) + sh * sw,
                  static_cast<int8_t>(zero));
      } else if (pW.kind() == onnc::Value::kInt16) {
        std::fill(reinterpret_cast<int16_t*>(plane),
                  reinterpret_cast<int16_t*>(plane) + sh * sw, static_cast<int16_t>(zero));
      } else {
        std::memset(plane, 0, static_cast<size_t>(sh * sw) * size);
      }
      const uint8_t* src = from + static_cast<size_t>((i * b + j) * kh * kw) * size;
      for (int64_t y = 0; y < kh; ++y)
        for (int64_t x = 0; x < kw; ++x)
          std::memcpy(plane + static_cast<size_t>(y * pSpread.fH * sw + x * pSpread.fW) * size,
                      src + static_cast<size_t>(y * kw + x) * size, size);
    }
}

/// A list of two values: the attribute's, else the extents of dims 2 and 3
/// of pFrom (the weight's kernel), else pDefault.
Ints pairOf(const Ints& pList, const Tensor& pFrom, int64_t pDefault) {
  if (pList.size() >= 2)
    return pList;
  if (pFrom.dims.size() == 4)
    return {pFrom.dims[2], pFrom.dims[3]};
  return {pDefault, pDefault};
}

// ------------------------------------------------------------ Conv

/// The explicit pads of a convolution: the attribute's, or those its
/// auto_pad asks for when no pads were written out.
Ints convPads(onnc::Conv& pOp, const Ints& pKernel, const Ints& pStrides, const Ints& pDilations) {
  const Ints& pads = pOp.pads.value();
  const std::string& mode = pOp.auto_pad.value();
  bool written = false;
  for (int64_t p : pads)
    written = written || p != 0;
  if (written || (mode != "SAME_UPPER" && mode != "SAME_LOWER"))
    return pads;
  const Tensor& x = X(pOp);
  const Tensor& y = Y(pOp);
  if (x.dims.size() != 4 || y.dims.size() != 4)
    return pads;
  Ints out(4, 0);
  for (int axis = 0; axis < 2; ++axis) {
    const int64_t span = (pKernel[axis] - 1) * pDilations[axis] + 1;
    int64_t total = (y.dims[2 + axis] - 1) * pStrides[axis] + span - x.dims[2 + axis];
    if (total < 0)
      total = 0;
    const int64_t begin = mode == "SAME_UPPER" ? total / 2 : total - total / 2;
    out[axis] = begin;
    out[axis + 2] = total - begin;
  }
  return out;
}

/// The kept packings for pOp's weights: only for an initializer's, whose
/// values stay as they are from run to run. A weight the run computes (or
/// a graph input) gets new values in every run, at the same place of the
/// pool, so its blocks are packed by each run itself. A float or int8
/// weight that only this operator reads, in a buffer of its own, is handed
/// over to its blocks.
template <typename Op>
WeightPacks* packsFor(Op& pOp, const Context& pContext) {
  onnc::Value* w = pOp.getNumOfInputs() > 1 ? pOp.getInput(1) : nullptr;
  const auto* define = w ? dynamic_cast<const onnc::ComputeOperator*>(w->getDefine()) : nullptr;
  if (!define || !onnc::Initializer::isKind(define) || !pContext.packs)
    return nullptr;
  auto* t = dynamic_cast<onnc::Tensor*>(w);
  if (t && t->data && t->data.use_count() == 1 && w->getUses().size() == 1 &&
      (w->kind() == onnc::Value::kFloat || w->kind() == onnc::Value::kFloat16 ||
       w->kind() == onnc::Value::kInt8))
    pContext.packs->standIn(t->data);
  return pContext.packs;
}

/// The per-axis dilations of pOp (1 where none is given).
template <typename Op>
Ints dilationsOf(const Op& pOp) {
  const Ints& d = pOp.dilations.value();
  return {d.size() > 0 ? d[0] : 1, d.size() > 1 ? d[1] : (d.size() > 0 ? d[0] : 1)};
}

/// The weight of a convolution as its kernel reads it: W, or W spread for
/// dilations that differ per axis (into pStage; the kernel shape with it).
template <typename Op>
const Tensor& kernelWeight(Op& pOp, const Spread& pSpread, Ints& pKernel,
                           onnc::Tensor& pStage) {
  const Tensor& w = input(pOp, 1);
  if (!pSpread.spreads())
    return w;
  const int64_t perGroup = w.dims.size() == 4 ? w.dims[1] : 1;
  const int64_t inPerGroup = std::is_same<Op, onnc::ConvTranspose>::value
                                 ? std::max<int64_t>(1, w.dims.empty() ? 1 : w.dims[0] /
                                                            std::max<int64_t>(1, pOp.group.value()))
                                 : 1;
  if (std::is_same<Op, onnc::ConvTranspose>::value)
    // W is [C_in, C_out / group, kH, kW]: input channel i of group i / C_in_g.
    spreadKernel(w, pSpread, [&](int64_t i, int64_t j) { return (i / inPerGroup) * perGroup + j; },
                 pStage);
  else
    spreadKernel(w, pSpread, [](int64_t i, int64_t) { return i; }, pStage);
  pKernel = {(pKernel[0] - 1) * pSpread.fH + 1, (pKernel[1] - 1) * pSpread.fW + 1};
  return pStage;
}

template <typename TX, typename TW, typename TY>
void convInto(onnc::Conv& pOp, Tensor& pY, const Context& pContext) {
  Ints kernel = pairOf(pOp.kernel_shape.value(), input(pOp, 1), 1);
  const Ints strides = pairOf(pOp.strides.value(), Tensor(), 1);
  const Spread spread = spreadOf(pOp);
  const Ints pads = convPads(pOp, kernel, strides, dilationsOf(pOp));
  onnc::Tensor stage(input(pOp, 1).kind());
  const Tensor& w = kernelWeight(pOp, spread, kernel, stage);
  computeConv<TX, TW, TY>(X(pOp), w, optionalInput(pOp, 2), pY, strides, kernel, 0.0f, pads,
                          static_cast<int>(pOp.group.value()), spread.dilation,
                          pContext.generation,
                          spread.spreads() ? nullptr : packsFor(pOp, pContext));
}

/// The float convolution's attributes as convInto reads them, with the
/// steps of pEpilogue written by it.
void convFloatEpilogue(onnc::Conv& pOp, const Epilogue& pEpilogue, const Context& pContext) {
  Ints kernel = pairOf(pOp.kernel_shape.value(), input(pOp, 1), 1);
  const Ints strides = pairOf(pOp.strides.value(), Tensor(), 1);
  const Spread spread = spreadOf(pOp);
  const Ints pads = convPads(pOp, kernel, strides, dilationsOf(pOp));
  onnc::Tensor stage(input(pOp, 1).kind());
  const Tensor& w = kernelWeight(pOp, spread, kernel, stage);
  computeConvFloatEpilogue(X(pOp), w, optionalInput(pOp, 2), Y(pOp), strides, kernel, pads,
                           static_cast<int>(pOp.group.value()), spread.dilation, pEpilogue,
                           spread.spreads() ? nullptr : packsFor(pOp, pContext));
}

template <typename TX, typename TW, typename TY>
void conv(onnc::Conv& pOp, const Context& pContext) {
  convInto<TX, TW, TY>(pOp, Y(pOp), pContext);
}

const Dispatch<onnc::Conv> s_Conv({in(0), in(1), out(0)}, {
    {{kFloat, kFloat, kFloat}, &conv<float, float, float>},
    {{kFloat16, kFloat16, kFloat16}, &conv<float16, float16, float16>},
    // A float build keeps its weights in float32 in the graph (the NPU's
    // half-precision copy is laid out apart); the kernel rounds them as the
    // NPU does.
    {{kFloat16, kFloat, kFloat16}, &conv<float16, float, float16>},
    {{kInt8, kInt8, kInt8}, &conv<int8_t, int8_t, int8_t>},
    {{kInt8, kInt8, kInt32}, &conv<int8_t, int8_t, int32_t>},
    {{kInt16, kInt16, kInt16}, &conv<int16_t, int16_t, int16_t>},
    {{kInt16, kInt16, kInt32}, &conv<int16_t, int16_t, int32_t>},
}, {"The interpreter does not support hybrid Conv", 1}, &dilationRefusal<onnc::Conv>);

// ------------------------------------------------------------ ConvTranspose

/// The explicit pads of a transposed convolution: the attribute's, or, when
/// it gives none but an output shape, the begin pads ONNX derives from it.
Ints deconvPads(onnc::ConvTranspose& pOp, const Ints& pKernel, const Ints& pStrides,
                const Ints& pDilations) {
  const Ints& pads = pOp.pads.value();
  const Ints& shape = pOp.output_shape.value();
  const Tensor& x = X(pOp);
  if (!pads.empty() || shape.size() < 2 || x.dims.size() != 4)
    return pads;
  const Ints& extra = pOp.output_padding.value();
  Ints out(4, 0);
  for (int axis = 0; axis < 2; ++axis) {
    const int64_t total = pStrides[axis] * (x.dims[2 + axis] - 1) +
                          (axis < static_cast<int>(extra.size()) ? extra[axis] : 0) +
                          (pKernel[axis] - 1) * pDilations[axis] + 1 - shape[shape.size() - 2 + axis];
    // Halves rounded toward minus infinity, as ONNX takes them.
    const int64_t half = total >= 0 ? total / 2 : -((1 - total) / 2);
    const int64_t begin = pOp.auto_pad.value() == "SAME_UPPER" ? half : total - half;
    out[axis] = begin;
    out[axis + 2] = total - begin;
  }
  return out;
}

template <typename TX, typename TW, typename TY>
void convTranspose(onnc::ConvTranspose& pOp, const Context& pContext) {
  Ints kernel = pairOf(pOp.kernel_shape.value(), input(pOp, 1), 1);
  const Ints strides = pairOf(pOp.strides.value(), Tensor(), 1);
  const Spread spread = spreadOf(pOp);
  const Ints pads = deconvPads(pOp, kernel, strides, dilationsOf(pOp));
  onnc::Tensor stage(input(pOp, 1).kind());
  const Tensor& w = kernelWeight(pOp, spread, kernel, stage);
  computeConvTranspose<TX, TW, TY>(X(pOp), w, optionalInput(pOp, 2), Y(pOp), strides, kernel,
                                   pOp.output_padding.value(), pads,
                                   static_cast<int>(pOp.group.value()), spread.dilation,
                                   pOp.auto_pad.value(), pContext.generation);
}

const Dispatch<onnc::ConvTranspose> s_ConvTranspose({in(0), in(1), out(0)}, {
    {{kFloat, kFloat, kFloat}, &convTranspose<float, float, float>},
    {{kFloat16, kFloat16, kFloat16}, &convTranspose<float16, float16, float16>},
    {{kFloat16, kFloat, kFloat16}, &convTranspose<float16, float, float16>},
    {{kInt8, kInt8, kInt8}, &convTranspose<int8_t, int8_t, int8_t>},
    {{kInt16, kInt16, kInt16}, &convTranspose<int16_t, int16_t, int16_t>},
}, Dispatch<onnc::ConvTranspose>::Note(), &dilationRefusal<onnc::ConvTranspose>);

// ------------------------------------------------------------ Gemm, MatMul

template <typename T>
void gemm(onnc::Gemm& pOp, const Context& pContext) {
  computeGemm<T>(X(pOp), input(pOp, 1), optionalInput(pOp, 2), Y(pOp), pOp.transB.value(),
                 pContext.generation, pOp.transA.value(), pOp.alpha.value(), pOp.beta.value(),
                 std::is_same<T, float16>::value ? packsFor(pOp, pContext) : nullptr);
}

std::string gemmAttributes(const onnc::Gemm& pOp) {
  const auto* a = operandOf(pOp, in(0));
  const auto* b = operandOf(pOp, in(1));
  const auto* y = operandOf(pOp, out(0));
  if (!a || !b || !y)
    return std::string();
  const onnc::Tensor* bias = operandOf(pOp, in(2));
  const bool c = bias && !isOmitted(bias);
  return gemmRefusal(a->dims, b->dims, y->dims, pOp.transA.value(), pOp.transB.value(),
                     a->kind() == onnc::Value::kInt8, pOp.alpha.value(), pOp.beta.value(), c);
}

const Dispatch<onnc::Gemm> s_Gemm({in(0), in(1), out(0)}, {
    {{kFloat, kFloat, kFloat}, &gemm<float>},
    {{kFloat16, kFloat16, kFloat16}, &gemm<float16>},
    {{kFloat16, kFloat, kFloat16}, &gemm<float16>},  // float32 weights, as for Conv
    {{kInt8, kInt8, kInt8}, &gemm<int8_t>},
}, Dispatch<onnc::Gemm>::Note(), &gemmAttributes);

template <typename T>
void matMul(onnc::MatMul& pOp, const Context&) {
  computeMatMul<T>(X(pOp), input(pOp, 1), Y(pOp));
}

const Dispatch<onnc::MatMul> s_MatMul({in(0), in(1), out(0)}, {
    {{kFloat, kFloat, kFloat}, &matMul<float>},
    {{kFloat16, kFloat16, kFloat16}, &matMul<float16>},
    {{kFloat16, kFloat, kFloat16}, &matMul<float16>},  // float32 weights, as for Conv
    // A float32 constant in front of a feature (a query table, positions):
    // the float16 build reads it in half precision, as it reads weights.
    {{kFloat, kFloat16, kFloat16}, &matMul<float16>},
    {{kInt8, kInt8, kInt8}, &matMul<int8_t>},
    {{kInt16, kInt16, kInt16}, &matMul<int16_t>},
});

// ------------------------------------------------------------ activations

template <typename T>
void relu(onnc::Relu& pOp, const Context&) { computeRelu<T>(X(pOp), Y(pOp)); }

const Dispatch<onnc::Relu> s_Relu({in(0), out(0)}, {
    {{kFloat, kFloat}, &relu<float>},
    {{kFloat16, kFloat16}, &relu<float16>},
    {{kInt8, kInt8}, &relu<int8_t>},
    {{kInt16, kInt16}, &relu<int16_t>},
});

template <typename T>
void leakyRelu(onnc::LeakyRelu& pOp, const Context&) {
  computeLeakyRelu<T>(X(pOp), Y(pOp), static_cast<float>(pOp.alpha.value()));
}

const Dispatch<onnc::LeakyRelu> s_LeakyRelu({in(0), out(0)}, {
    {{kFloat, kFloat}, &leakyRelu<float>},
    {{kFloat16, kFloat16}, &leakyRelu<float16>},
    {{kInt8, kInt8}, &leakyRelu<int8_t>},
    {{kInt16, kInt16}, &leakyRelu<int16_t>},
});

template <typename T>
void thresholdedRelu(onnc::ThresholdedRelu& pOp, const Context&) {
  computeThresholdedRelu<T>(X(pOp), Y(pOp), static_cast<float>(pOp.alpha.value()));
}

const Dispatch<onnc::ThresholdedRelu> s_ThresholdedRelu({in(0), out(0)}, {
    {{kFloat, kFloat}, &thresholdedRelu<float>},
    {{kFloat16, kFloat16}, &thresholdedRelu<float16>},
    {{kInt8, kInt8}, &thresholdedRelu<int8_t>},
    {{kInt16, kInt16}, &thresholdedRelu<int16_t>},
});

template <typename T>
void pRelu(onnc::PRelu& pOp, const Context&) { computePRelu<T>(X(pOp), input(pOp, 1), Y(pOp)); }

const Dispatch<onnc::PRelu> s_PRelu({in(0), out(0)}, {
    {{kFloat, kFloat}, &pRelu<float>},
    {{kFloat16, kFloat16}, &pRelu<float16>},
    {{kInt8, kInt8}, &pRelu<int8_t>},
});

template <typename T>
void clip(onnc::Clip& pOp, const Context&) {
  computeClip<T>(X(pOp), Y(pOp), optionalInput(pOp, 1), optionalInput(pOp, 2));
}

const Dispatch<onnc::Clip> s_Clip({in(0), out(0)}, {
    {{kFloat, kFloat}, &clip<float>},
    {{kFloat16, kFloat16}, &clip<float16>},
    {{kInt8, kInt8}, &clip<int8_t>},
    {{kInt16, kInt16}, &clip<int16_t>},
});

// HardSwish's fixed parameters: alpha 1/6 (single precision), beta 0.5.
template <typename T>
void cxHardSwish(onnc::cxHardSwish& pOp, const Context&) {
  computeCxHardSwish<T>(X(pOp), Y(pOp), 1.0f / 6.0f, 0.5f);
}

const Dispatch<onnc::cxHardSwish> s_CxHardSwish({in(0), out(0)}, {
    {{kFloat, kFloat}, &cxHardSwish<float>},
    {{kFloat16, kFloat16}, &cxHardSwish<float16>},
    // The int8 path of HardSwish.
    {{kInt8, kInt8}, [](onnc::cxHardSwish& op, const Context&) {
       applyHardSwishLut(X(op), Y(op), 1.0f / 6.0f, 0.5f);
     }},
    // The int16 codes of a T3 hybrid build, through the table its NPU runs.
    {{kInt16, kInt16}, [](onnc::cxHardSwish& op, const Context&) {
       applyHardSwishLutQuant(X(op), Y(op), 1.0f / 6.0f, 0.5f);
     }},
});

} // namespace

void interp::runConvWithEpilogue(onnc::ComputeOperator& pConv, const Epilogue& pEpilogue,
                                 const Context& pContext) {
  if (!onnc::Conv::isKind(&pConv))
    fatal(1, "%s: only a Conv takes element-wise steps", describe(pConv).c_str());
  convFloatEpilogue(static_cast<onnc::Conv&>(pConv), pEpilogue, pContext);
}

std::string interp::convDilationRefusal(const onnc::ComputeOperator& pOp) {
  if (onnc::Conv::isKind(&pOp))
    return dilationRefusal(static_cast<const onnc::Conv&>(pOp));
  if (onnc::ConvTranspose::isKind(&pOp))
    return dilationRefusal(static_cast<const onnc::ConvTranspose&>(pOp));
  return std::string();
}

void interp::convolveToInt32(onnc::ComputeOperator& pConv, onnc::Tensor& pOut, const Context& pContext) {
  onnc::Conv& conv = static_cast<onnc::Conv&>(pConv);
  const int kind = onnc::Conv::isKind(&pConv) ? X(conv).kind() : onnc::Value::kUndefined;
  if ((kind != onnc::Value::kInt8 && kind != onnc::Value::kInt16) ||
      input(conv, 1).kind() != kind || pOut.kind() != onnc::Value::kInt32)
    fatal(1, "%s: no int8 or int16 convolution into int32 values", describe(pConv).c_str());
  if (kind == onnc::Value::kInt8)
    convInto<int8_t, int8_t, int32_t>(conv, pOut, pContext);
  else
    convInto<int16_t, int16_t, int32_t>(conv, pOut, pContext);
}

} // namespace qelv
