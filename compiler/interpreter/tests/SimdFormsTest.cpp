//===- SimdFormsTest.cpp - Every SIMD form gives the scalar form's bits ---===//
//
// Each kernel with hand-written vector forms runs once under the scalar form
// and once under each higher form the processor has (setSimdForm), and the
// output bytes must be the same. A form the processor lacks is skipped with
// its name: on a processor with AVX-512 all three forms are compared. Each
// kernel that reads floats runs on finite values, on values among which
// NaNs of many payloads meet infinities and signed zeros, and on values
// among which denormals (float32, and float16 ones for a float16 tensor)
// meet signed zeros.
//
//===----------------------------------------------------------------------===//
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/Support/FatalError.h>
#include <qelv/Float16.h>
#include <qelv/QELVTargetType.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/Kernels.h>
#include <qelv/interpreter/NormPoolKernels.h>
#include <qelv/interpreter/SimdForm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace qelv;
using interp::SimdForm;

namespace {

typedef std::vector<uint8_t> Bytes;

/// The values the float inputs of a run hold besides normal ones.
enum Values { kFinite, kNaNPayloads, kDenormals };
const char* const kValueNames[] = {"", "NaNPayloads", "Denormals"};

/// The values of the run in progress (set by the test around each run).
Values g_Values = kFinite;

/// Tensors with host buffers, kept alive for one run, filled from one seed
/// so that every form's run reads the same values.
struct Tensors {
  std::vector<std::unique_ptr<onnc::Tensor>> all;
  std::mt19937 rng{11};

  onnc::Tensor& make(onnc::Value::Type pKind, const onnc::Tensor::Dimensions& pDims,
                     float pScale = 1.0f, int32_t pZeroPoint = 0) {
    all.emplace_back(new onnc::Tensor(pKind));
    onnc::Tensor& t = *all.back();
    t.setDimensions(pDims);
    const uint64_t bytes = onnc::getElementCount(t) * width(pKind);
    t.data->allocate(bytes, kCpuMemory, 0);
    std::memset(t.data->bytes(), 0, bytes);
    t.scale = {pScale};
    t.zeroPoint = {pZeroPoint};
    return t;
  }

  static uint64_t width(onnc::Value::Type pKind) {
    switch (pKind) {
    case onnc::Value::kInt8:
      return 1;
    case onnc::Value::kFloat16:
    case onnc::Value::kInt16:
      return 2;
    default:
      return 4;
    }
  }

  /// Floats (float16 values for a float16 tensor) spread around zero, with
  /// signed zeros and, where pSpecial, infinities and NaNs among them.
  onnc::Tensor& values(onnc::Value::Type pKind, const onnc::Tensor::Dimensions& pDims,
                       float pSpread, bool pSpecial = false) {
    onnc::Tensor& t = make(pKind, pDims);
    const int64_t n = interp::countOf(t);
    std::normal_distribution<float> normal(0.0f, pSpread);
    for (int64_t i = 0; i < n; ++i) {
      float v = normal(rng);
      if (i % 97 == 5)
        v = i % 2 ? -0.0f : 0.0f;
      if ((pSpecial || g_Values == kNaNPayloads) && i % 211 == 7)
        v = i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN()
                       : (i % 3 == 1 ? INFINITY : -INFINITY);
      if (g_Values == kNaNPayloads && i % 23 == 13)
        v = i % 2 ? -INFINITY : INFINITY;
      if (g_Values == kDenormals && i % 3 != 0) {
        // Denormals of either sign (some of them products and sums keep,
        // some they lose to zero), signed zeros among them.
        const uint32_t mantissa = static_cast<uint32_t>(rng() % 0x3FF) + 1;
        const uint32_t sign = i % 2 ? 0x8000u : 0u;
        if (i % 17 == 4) {
          v = sign ? -0.0f : 0.0f;
        } else if (pKind == onnc::Value::kFloat16) {
          interp::elements<uint16_t>(t)[i] = static_cast<uint16_t>(sign | mantissa);
          continue;
        } else {
          const uint32_t bits = (sign << 16) | (mantissa << (i % 5 == 0 ? 13 : 4));
          std::memcpy(&v, &bits, 4);
        }
      }
      if (g_Values == kNaNPayloads && i % 7 == 3) {
        // NaNs of either sign with payloads of their own (quiet and, for
        // floats, signalling), so that which operand's NaN a sum or
        // product keeps shows.
        const uint32_t payload = static_cast<uint32_t>(rng() % 0x1FF) + 1;
        const uint32_t sign = i % 2 ? 0x80000000u : 0u;
        const uint32_t bits = sign | 0x7F800000u | (i % 3 ? 0x400000u : 0u) | (payload << 8);
        std::memcpy(&v, &bits, 4);
        if (pKind == onnc::Value::kFloat16) {
          interp::elements<uint16_t>(t)[i] =
              static_cast<uint16_t>((sign >> 16) | 0x7C00u | (i % 3 ? 0x200u : 0u) | payload);
          continue;
        }
      }
      if (pKind == onnc::Value::kFloat16)
        interp::elements<uint16_t>(t)[i] = float16(v).bits;
      else
        interp::elements<float>(t)[i] = v;
    }
    return t;
  }

  /// Random codes of an integer tensor (int8, int16, int32) within [pLo, pHi].
  onnc::Tensor& codes(onnc::Value::Type pKind, const onnc::Tensor::Dimensions& pDims,
                      float pScale, int32_t pZeroPoint, int pLo, int pHi) {
    onnc::Tensor& t = make(pKind, pDims, pScale, pZeroPoint);
    const int64_t n = interp::countOf(t);
    std::uniform_int_distribution<int> code(pLo, pHi);
    for (int64_t i = 0; i < n; ++i) {
      const int v = i % 13 == 0 ? (i % 2 ? pHi : pLo) : code(rng);
      if (pKind == onnc::Value::kInt8)
        interp::elements<int8_t>(t)[i] = static_cast<int8_t>(v);
      else if (pKind == onnc::Value::kInt16)
        interp::elements<int16_t>(t)[i] = static_cast<int16_t>(v);
      else
        interp::elements<int32_t>(t)[i] = v;
    }
    return t;
  }
};

Bytes bytesOf(const onnc::Tensor& pTensor) {
  const uint8_t* p = interp::elements<uint8_t>(pTensor);
  return Bytes(p, p + interp::countOf(pTensor) * Tensors::width(pTensor.kind()));
}

/// A kernel run on fresh tensors, returning its output's bytes.
typedef std::function<Bytes()> Run;

const uint32_t kV2 = kTargetV2;

/// pSpecial puts infinities, NaNs and signed zeros among the input's and
/// the weights' values.
Run floatConv(int64_t pCin, int64_t pCout, int64_t pHw, int64_t pK, int64_t pStride, int pGroup,
              onnc::Value::Type pKind = onnc::Value::kFloat, bool pSpecial = false) {
  return [=] {
    Tensors t;
    const int64_t pad = pK / 2, out = (pHw + 2 * pad - pK) / pStride + 1;
    onnc::Tensor& x = t.values(pKind, {1, pCin, pHw, pHw}, 1.0f, pSpecial);
    onnc::Tensor& w = t.values(pKind, {pCout, pCin / pGroup, pK, pK}, 0.2f, pSpecial);
    onnc::Tensor& b = t.values(onnc::Value::kFloat, {pCout}, 0.5f);
    onnc::Tensor& y = t.make(pKind, {1, pCout, out, out});
    if (pKind == onnc::Value::kFloat16)
      computeConv<float16, float16, float16>(x, w, &b, y, {pStride, pStride}, {pK, pK}, 0.0f,
                                             {pad, pad, pad, pad}, pGroup, 1, kV2);
    else
      computeConv<float, float, float>(x, w, &b, y, {pStride, pStride}, {pK, pK}, 0.0f,
                                       {pad, pad, pad, pad}, pGroup, 1, kV2);
    return bytesOf(y);
  };
}

/// pXScale, pWScale and pYScale set the requantisation's multiplier
/// (their powers of two give exact ties at .5; a small pYScale saturates
/// most values at -128 and 127); pWeightZero the weights' zero point.
Run int8Conv(int64_t pCin, int64_t pCout, int64_t pHw, int64_t pK, int64_t pStride, int pGroup,
             int32_t pInputZero, float pXScale = 0.05f, float pWScale = 0.01f,
             float pYScale = 0.1f, int32_t pWeightZero = 0, bool pBanded = false) {
  return [=] {
    Tensors t;
    const int64_t pad = pK / 2, out = (pHw + 2 * pad - pK) / pStride + 1;
    onnc::Tensor& x = t.codes(onnc::Value::kInt8, {1, pCin, pHw, pHw}, pXScale, pInputZero, -128, 127);
    onnc::Tensor& w = t.codes(onnc::Value::kInt8, {pCout, pCin / pGroup, pK, pK}, pWScale,
                              pWeightZero, -127, 127);
    if (pBanded) {
      // A grouped convolution laid out as a dense one: per channel zero
      // points of either sign (some 0), each channel's weights at its zero
      // point outside a band of input channels, and holes at the zero
      // point (and at code 0) inside the band.
      const int64_t cin = pCin / pGroup, taps = pK * pK;
      w.qmethod = "channel";
      w.scale.assign(static_cast<size_t>(pCout), pWScale);
      w.zeroPoint.resize(static_cast<size_t>(pCout));
      int8_t* codes = interp::elements<int8_t>(w);
      for (int64_t oc = 0; oc < pCout; ++oc) {
        const int32_t z = oc % 5 == 0 ? 0 : (oc % 2 ? -9 : 7);
        w.zeroPoint[static_cast<size_t>(oc)] = z;
        const int64_t lo = oc * cin / pCout, hi = std::min(cin, lo + cin / 3 + 1);
        for (int64_t k = 0; k < cin * taps; ++k) {
          const int64_t ci = k / taps;
          if (ci < lo || ci >= hi || k % 7 == 3)
            codes[oc * cin * taps + k] = static_cast<int8_t>(z);
          else if (k % 11 == 5)
            codes[oc * cin * taps + k] = 0;
        }
      }
    }
    onnc::Tensor& b = t.codes(onnc::Value::kInt32, {pCout}, pXScale * pWScale, 0, -20000, 20000);
    onnc::Tensor& y = t.make(onnc::Value::kInt8, {1, pCout, out, out}, pYScale, 3);
    computeConv<int8_t, int8_t, int8_t>(x, w, &b, y, {pStride, pStride}, {pK, pK}, 0.0f,
                                        {pad, pad, pad, pad}, pGroup, 1, kV2);
    return bytesOf(y);
  };
}

/// Sum (or with pMax, Max) of pInputs inputs of pKind.
Run sumOf(int pInputs, int64_t pCount, onnc::Value::Type pKind = onnc::Value::kFloat16,
            bool pMax = false) {
  return [=] {
    Tensors t;
    std::vector<const onnc::Tensor*> in;
    for (int i = 0; i < pInputs; ++i)
      in.push_back(&t.values(pKind, {1, pCount}, 3.0f, true));
    onnc::Tensor& y = t.make(pKind, {1, pCount});
    if (pKind == onnc::Value::kFloat16)
      pMax ? computeMax<float16>(in, y) : computeSum<float16>(in, y);
    else
      pMax ? computeMax<float>(in, y) : computeSum<float>(in, y);
    return bytesOf(y);
  };
}

/// Sum (pKind 0), Max (1) or Min (2) of int8 inputs of one shape.
/// pScale: the inputs' scales grow from it; pOutScale the output's (powers
/// of two give ties at .5, a small one saturates).
Run int8Fold(int pKind, int pInputs, int64_t pCount, float pScale = 0.02f,
             float pOutScale = 0.03f) {
  return [=] {
    Tensors t;
    std::vector<const onnc::Tensor*> in;
    for (int i = 0; i < pInputs; ++i)
      in.push_back(&t.codes(onnc::Value::kInt8, {1, pCount}, pScale + 0.5f * pScale * i, i - 1,
                            -128, 127));
    onnc::Tensor& y = t.make(onnc::Value::kInt8, {1, pCount}, pOutScale, 2);
    if (pKind == 0)
      computeSum<int8_t>(in, y);
    else if (pKind == 1)
      computeMax<int8_t>(in, y);
    else
      computeMin<int8_t>(in, y);
    return bytesOf(y);
  };
}

Run addOf(int64_t pCount, onnc::Value::Type pKind = onnc::Value::kFloat16) {
  return [=] {
    Tensors t;
    onnc::Tensor& a = t.values(pKind, {1, pCount}, 3.0f, true);
    onnc::Tensor& b = t.values(pKind, {1, pCount}, 3.0f, true);
    onnc::Tensor& y = t.make(pKind, {1, pCount});
    if (pKind == onnc::Value::kFloat16)
      computeAdd<float16>(a, b, y);
    else
      computeAdd<float>(a, b, y);
    return bytesOf(y);
  };
}

Run batchNorm(onnc::Value::Type pKind, int64_t pC, int64_t pHw, bool pRelu) {
  return [=] {
    Tensors t;
    onnc::Tensor& x = t.values(pKind, {1, pC, pHw, pHw}, 2.0f, true);
    onnc::Tensor& scale = t.values(onnc::Value::kFloat, {pC}, 1.0f);
    onnc::Tensor& bias = t.values(onnc::Value::kFloat, {pC}, 1.0f);
    onnc::Tensor& mean = t.values(onnc::Value::kFloat, {pC}, 0.3f);
    onnc::Tensor& var = t.values(onnc::Value::kFloat, {pC}, 1.0f);
    for (int64_t c = 0; c < pC; ++c)
      interp::elements<float>(var)[c] = std::fabs(interp::elements<float>(var)[c]) + 0.1f;
    onnc::Tensor& y = t.make(pKind, {1, pC, pHw, pHw});
    // The Relu in one pass with the batch norm where the form allows it,
    // else after it.
    if (pRelu && batchNormReluFits(x, y)) {
      computeBatchNormRelu(x, scale, bias, mean, var, y, 1e-5);
      return bytesOf(y);
    }
    if (pKind == onnc::Value::kFloat16)
      computeBatchNormalization<float16>(x, scale, bias, mean, var, y, 1e-5);
    else
      computeBatchNormalization<float>(x, scale, bias, mean, var, y, 1e-5);
    if (pRelu)
      computeRelu<float16>(y, y);
    return bytesOf(y);
  };
}

/// pSpecial puts infinities and NaNs among a float input's values (a max
/// pool's always).
Run pool(onnc::Value::Type pKind, int pAverage, int64_t pC, int64_t pHw, int64_t pK,
         int64_t pStride, int64_t pPad, int64_t pIncludePad, bool pSpecial = false) {
  return [=] {
    Tensors t;
    onnc::Tensor& x = pKind == onnc::Value::kInt8
                          ? t.codes(pKind, {1, pC, pHw, pHw}, 0.05f, -2, -128, 127)
                          : t.values(pKind, {1, pC, pHw, pHw}, 1.0f, pAverage == 0 || pSpecial);
    const int64_t out = (pHw + 2 * pPad - pK) / pStride + 1;
    onnc::Tensor& y = t.make(pKind, {1, pC, out, out}, 0.05f, -2);
    const Ints strides{pStride, pStride}, kernel{pK, pK}, pads{pPad, pPad, pPad, pPad};
    if (pKind == onnc::Value::kFloat16)
      computePool<float16>(x, y, nullptr, strides, kernel, pads, 0, pAverage, pIncludePad, kV2);
    else if (pKind == onnc::Value::kInt8)
      computePool<int8_t>(x, y, nullptr, strides, kernel, pads, 0, pAverage, pIncludePad, kV2);
    else
      computePool<float>(x, y, nullptr, strides, kernel, pads, 0, pAverage, pIncludePad, kV2);
    return bytesOf(y);
  };
}

Run int8Lookup(int64_t pCount) {
  return [=] {
    Tensors t;
    onnc::Tensor& x = t.codes(onnc::Value::kInt8, {pCount}, 1.0f, 0, -128, 127);
    onnc::Tensor& table = t.codes(onnc::Value::kInt8, {256}, 1.0f, 0, -128, 127);
    onnc::Tensor& y = t.make(onnc::Value::kInt8, {pCount});
    interp::lookupInt8Codes(interp::elements<int8_t>(x), interp::elements<int8_t>(y), pCount,
                            interp::elements<int8_t>(table));
    return bytesOf(y);
  };
}

Run halfRounding(int64_t pCount) {
  return [=] {
    Tensors t;
    onnc::Tensor& x = t.values(onnc::Value::kFloat, {pCount}, 40000.0f, true);
    onnc::Tensor& h = t.make(onnc::Value::kFloat16, {pCount});
    onnc::Tensor& back = t.make(onnc::Value::kFloat, {pCount});
    floatToHalfArray(interp::elements<float>(x), interp::elements<uint16_t>(h), pCount);
    halfToFloatArray(interp::elements<uint16_t>(h), interp::elements<float>(back), pCount);
    Bytes all = bytesOf(h), wide = bytesOf(back);
    all.insert(all.end(), wide.begin(), wide.end());
    return all;
  };
}

Run reluOf(int64_t pCount, onnc::Value::Type pKind = onnc::Value::kFloat16) {
  return [=] {
    Tensors t;
    onnc::Tensor& x = t.values(pKind, {1, pCount}, 2.0f, true);
    onnc::Tensor& y = t.make(pKind, {1, pCount});
    if (pKind == onnc::Value::kFloat16)
      computeRelu<float16>(x, y);
    else
      computeRelu<float>(x, y);
    return bytesOf(y);
  };
}

/// MatMul of A [pBatch, pM, pK] and B [pK, pN] (the batch broadcast over
/// B), with infinities, NaNs and signed zeros among both operands' values.
Run matMul(onnc::Value::Type pKind, int64_t pBatch, int64_t pM, int64_t pK, int64_t pN) {
  return [=] {
    Tensors t;
    onnc::Tensor& a = t.values(pKind, {pBatch, pM, pK}, 1.0f, true);
    onnc::Tensor& b = t.values(pKind, {pK, pN}, 0.5f, true);
    onnc::Tensor& y = t.make(pKind, {pBatch, pM, pN});
    if (pKind == onnc::Value::kFloat16)
      computeMatMul<float16>(a, b, y);
    else
      computeMatMul<float>(a, b, y);
    return bytesOf(y);
  };
}

/// Gemm of A [pM, pK] by B [pN, pK] transposed, with a bias row.
Run gemm(onnc::Value::Type pKind, int64_t pM, int64_t pK, int64_t pN) {
  return [=] {
    Tensors t;
    onnc::Tensor& a = t.values(pKind, {pM, pK}, 1.0f);
    onnc::Tensor& b = t.values(pKind, {pN, pK}, 0.5f);
    onnc::Tensor& c = t.values(pKind, {pN}, 0.5f);
    onnc::Tensor& y = t.make(pKind, {pM, pN});
    if (pKind == onnc::Value::kFloat16)
      computeGemm<float16>(a, b, &c, y, 1, kV2);
    else
      computeGemm<float>(a, b, &c, y, 1, kV2);
    return bytesOf(y);
  };
}

struct Case {
  const char* name;
  Run run;
  /// Whether the kernel reads floats (and so runs on each kind of Values).
  bool floats = true;
};

const onnc::Value::Type kF32 = onnc::Value::kFloat, kF16 = onnc::Value::kFloat16,
                        kI8 = onnc::Value::kInt8;

const std::vector<Case>& cases() {
  static const std::vector<Case> s_Cases = {
      {"FloatConv3x3", floatConv(32, 40, 19, 3, 1, 1)},
      {"FloatConv1x1", floatConv(64, 72, 14, 1, 1, 1)},
      {"FloatConv7x7Stride2", floatConv(3, 24, 37, 7, 2, 1)},
      {"FloatConvGrouped", floatConv(32, 48, 15, 3, 1, 4)},
      {"FloatDepthwise3x3", floatConv(40, 40, 29, 3, 1, 40)},
      {"FloatDepthwise3x3Stride2", floatConv(24, 24, 33, 3, 2, 24)},
      {"HalfConv3x3", floatConv(32, 40, 19, 3, 1, 1, kF16)},
      {"HalfConv1x1", floatConv(64, 72, 14, 1, 1, 1, kF16)},
      {"HalfDepthwise3x3", floatConv(40, 40, 29, 3, 1, 40, kF16)},
      {"HalfDepthwise3x3Stride2", floatConv(24, 24, 33, 3, 2, 24, kF16)},
      {"Int8Conv3x3", int8Conv(32, 40, 19, 3, 1, 1, -5), false},
      {"Int8Conv1x1", int8Conv(116, 116, 14, 1, 1, 1, 0), false},
      {"Int8Conv3x3Stride2", int8Conv(24, 48, 31, 3, 2, 1, 7), false},
      {"Int8Depthwise3x3", int8Conv(58, 58, 28, 3, 1, 58, -3), false},
      {"Int8Depthwise3x3Stride2", int8Conv(116, 116, 27, 3, 2, 116, 0), false},
      {"HalfSumOfTwo", sumOf(2, 1037)},
      {"HalfSumOfThree", sumOf(3, 515)},
      {"HalfAdd", addOf(1029)},
      {"Int8SumOfTwo", int8Fold(0, 2, 1037), false},
      {"Int8MaxOfThree", int8Fold(1, 3, 515), false},
      {"Int8Min", int8Fold(2, 2, 77), false},
      {"HalfBatchNorm", batchNorm(kF16, 12, 17, false)},
      {"HalfBatchNormRelu", batchNorm(kF16, 12, 17, true)},
      {"FloatBatchNorm", batchNorm(kF32, 12, 17, false)},
      {"FloatMaxPool3x3Stride2", pool(kF32, 0, 24, 57, 3, 2, 1, 0)},
      {"FloatAveragePool3x3", pool(kF32, 1, 16, 29, 3, 1, 1, 0)},
      {"FloatAveragePool2x2Stride2", pool(kF32, 1, 16, 28, 2, 2, 0, 0)},
      {"HalfMaxPool3x3Stride2", pool(kF16, 0, 24, 57, 3, 2, 1, 0)},
      {"HalfAveragePool3x3Stride2", pool(kF16, 1, 16, 29, 3, 2, 1, 1)},
      {"Int8MaxPool3x3Stride2", pool(kI8, 0, 24, 57, 3, 2, 1, 0), false},
      {"Int8AveragePool3x3", pool(kI8, 1, 16, 29, 3, 1, 1, 0), false},
      {"Int8TableLookup", int8Lookup(1001), false},
      {"HalfRounding", halfRounding(4099)},
      {"FloatMatMulTiles", matMul(kF32, 2, 12, 40, 32)},
      {"FloatMatMulEdges", matMul(kF32, 3, 13, 37, 29)},
      {"FloatMatMulNarrow", matMul(kF32, 1, 7, 5, 3)},
      {"HalfMatMulEdges", matMul(kF16, 2, 11, 64, 27)},
      // tails: lengths of 1 and one past or short of a vector
      {"Int8ConvTies", int8Conv(24, 20, 13, 3, 1, 1, -4, 0.5f, 0.25f, 64.0f), false},
      {"Int8ConvSaturating", int8Conv(24, 20, 13, 3, 1, 1, 5, 0.05f, 0.01f, 0.0001f), false},
      {"Int8ConvWeightZero", int8Conv(33, 17, 9, 3, 1, 1, 6, 0.05f, 0.01f, 0.2f, -9), false},
      {"Int8Conv1x1Ties", int8Conv(40, 24, 9, 1, 1, 1, 0, 0.5f, 0.5f, 32.0f), false},
      {"Int8Conv1x1Banded", int8Conv(48, 24, 9, 1, 1, 1, -7, 0.05f, 0.01f, 0.2f, 0, true), false},
      {"Int8Conv3x3BandedOddK", int8Conv(31, 20, 9, 3, 1, 1, 3, 0.05f, 0.01f, 0.2f, 0, true), false},
      {"Int8Conv3x3BandedRounded", int8Conv(30, 18, 9, 3, 1, 1, 3, 0.05f, 0.01f, 0.002f, 0, true), false},
      {"Int8SumOfOne", int8Fold(0, 2, 1), false},
      {"Int8SumTies", int8Fold(0, 2, 263, 0.5f, 1.0f), false},
      {"Int8MaxTies", int8Fold(1, 2, 9, 0.25f, 0.5f), false},
      {"Int8SumSaturating", int8Fold(0, 3, 31, 0.5f, 0.001f), false},
      {"Int8MinOfEight", int8Fold(2, 2, 8, 0.25f, 0.125f), false},
      {"HalfSumOfOne", sumOf(2, 1)},
      {"HalfSumOfSeven", sumOf(2, 7)},
      {"HalfSumOfNine", sumOf(3, 9)},
      {"HalfAddOfOne", addOf(1)},
      {"HalfAddOfFifteen", addOf(15)},
      {"HalfBatchNormTails", batchNorm(kF16, 5, 3, false)},
      {"HalfBatchNormReluTails", batchNorm(kF16, 5, 3, true)},
      {"Int8TableLookupOfOne", int8Lookup(1), false},
      {"Int8TableLookupOf31", int8Lookup(31), false},
      {"Int8TableLookupOf33", int8Lookup(33), false},
      {"HalfRoundingOfSeven", halfRounding(7)},
      {"FloatMatMulOne", matMul(kF32, 1, 1, 1, 1)},
      {"FloatMatMulColumn", matMul(kF32, 2, 9, 17, 1)},
      {"FloatMatMulRow", matMul(kF32, 1, 1, 33, 17)},
      {"FloatMatMulOdd", matMul(kF32, 2, 7, 19, 21)},
      {"FloatMatMulWide", matMul(kF32, 1, 13, 5, 40)},
      {"HalfMatMulOdd", matMul(kF16, 2, 7, 19, 21)},
      {"HalfMatMulOne", matMul(kF16, 1, 1, 1, 1)},
      // the float forms of a few more shapes
      {"FloatConvSmall3x3", floatConv(16, 20, 11, 3, 1, 1)},
      {"FloatConvOnePosition", floatConv(64, 40, 1, 1, 1, 1)},
      {"HalfConvOnePosition", floatConv(64, 40, 1, 1, 1, 1, kF16)},
      {"HalfConvGrouped", floatConv(32, 48, 15, 3, 1, 4, kF16)},
      {"FloatMaxPool3x3", pool(kF32, 0, 16, 29, 3, 1, 1, 0)},
      {"FloatAveragePool3x3Stride2", pool(kF32, 1, 16, 29, 3, 2, 1, 1)},
      {"FloatAveragePoolWhole", pool(kF32, 1, 20, 7, 7, 1, 0, 0)},
      {"HalfAveragePool3x3", pool(kF16, 1, 16, 29, 3, 1, 1, 0)},
      {"HalfRelu", reluOf(1031)},
      {"HalfMaxOfThree", sumOf(3, 515, kF16, true)},
      {"FloatSumOfThree", sumOf(3, 515, kF32)},
      {"FloatMaxOfThree", sumOf(3, 515, kF32, true)},
      {"FloatAdd", addOf(1029, kF32)},
      {"FloatRelu", reluOf(1031, kF32)},
      {"FloatGemm", gemm(kF32, 5, 70, 37)},
      {"FloatGemmOneRow", gemm(kF32, 1, 300, 40)},
      {"HalfGemm", gemm(kF16, 3, 70, 37)},
  };
  return s_Cases;
}

/// A case, the values it runs on and the form it is held to the scalar form in.
typedef std::tuple<int, Values, SimdForm> Param;

/// Every case on finite values, and each that reads floats on the others.
std::vector<Param> params() {
  std::vector<Param> all;
  for (int c = 0; c < static_cast<int>(cases().size()); ++c)
    for (Values v : {kFinite, kNaNPayloads, kDenormals})
      if (v == kFinite || cases()[c].floats)
        for (SimdForm form : {interp::kSimdAvx2, interp::kSimdAvx512})
          all.emplace_back(c, v, form);
  return all;
}

/// The form of the test, and the form in force before it.
struct Forms : public ::testing::TestWithParam<Param> {
  void SetUp() override { before = interp::simdForm(); }
  void TearDown() override {
    interp::setSimdForm(before);
    g_Values = kFinite;
  }
  SimdForm before = interp::kSimdScalar;
};

std::string nameOf(const ::testing::TestParamInfo<Param>& pInfo) {
  return std::string(cases()[std::get<0>(pInfo.param)].name) + kValueNames[std::get<1>(pInfo.param)] +
         "_" + interp::simdFormName(std::get<2>(pInfo.param));
}

} // namespace

TEST_P(Forms, GiveTheScalarBits) {
  const Case& c = cases()[std::get<0>(GetParam())];
  g_Values = std::get<1>(GetParam());
  const SimdForm form = std::get<2>(GetParam());
  if (interp::cpuSimdForm() < form)
    GTEST_SKIP() << "this processor has no " << interp::simdFormName(form) << " form";
  interp::setSimdForm(interp::kSimdScalar);
  ASSERT_EQ(interp::simdForm(), interp::kSimdScalar);
  const Bytes scalar = c.run();
  interp::setSimdForm(form);
  ASSERT_EQ(interp::simdForm(), form);
  const Bytes vector = c.run();
  ASSERT_EQ(scalar.size(), vector.size());
  size_t first = 0;
  while (first < scalar.size() && scalar[first] == vector[first])
    ++first;
  EXPECT_EQ(first, scalar.size()) << c.name << ": the " << interp::simdFormName(form)
                                  << " form differs from the scalar form from byte " << first;
}

INSTANTIATE_TEST_SUITE_P(SimdForms, Forms, ::testing::ValuesIn(params()), nameOf);

TEST(SimdForm, IsBoundedByTheProcessorAndNamed) {
  const SimdForm cpu = interp::cpuSimdForm();
  const SimdForm before = interp::setSimdForm(interp::kSimdAvx512);
  EXPECT_EQ(interp::simdForm(), cpu) << "a form the processor lacks is never taken";
  EXPECT_EQ(interp::setSimdForm(interp::kSimdScalar), cpu);
  EXPECT_EQ(interp::simdForm(), interp::kSimdScalar);
  EXPECT_FALSE(interp::simdAllows(interp::kSimdAvx2));
  interp::setSimdForm(before);
  EXPECT_STREQ(interp::simdFormName(interp::kSimdAvx512), "avx512");
  EXPECT_STREQ(interp::simdFormName(interp::kSimdAvx2), "avx2");
  EXPECT_STREQ(interp::simdFormName(interp::kSimdScalar), "scalar");
}

// The tiled int8 convolution reads each block's span of weights off their
// zero point in every form, so the forms agreeing shows nothing of the
// spans: each form is held to the element loop as well.
TEST(SimdForm, BandedInt8ConvolutionsGiveTheElementLoopsBits) {
  const SimdForm before = interp::simdForm();
  const ::Run runs[] = {int8Conv(48, 24, 9, 1, 1, 1, -7, 0.05f, 0.01f, 0.2f, 0, true),
                        int8Conv(31, 20, 9, 3, 1, 1, 3, 0.05f, 0.01f, 0.2f, 0, true),
                        int8Conv(30, 18, 9, 3, 1, 1, 3, 0.05f, 0.01f, 0.002f, 0, true),
                        int8Conv(66, 40, 7, 3, 1, 1, -1, 0.05f, 0.01f, 0.5f, 0, true)};
  for (size_t i = 0; i < sizeof(runs) / sizeof(runs[0]); ++i) {
    interp::setSimdForm(interp::kSimdScalar);
    interp::setInt8ConvKernel(interp::kInt8ElementLoop);
    const Bytes loop = runs[i]();
    interp::setInt8ConvKernel(interp::kInt8Tiled);
    for (SimdForm form : {interp::kSimdScalar, interp::kSimdAvx2, interp::kSimdAvx512}) {
      if (interp::cpuSimdForm() < form)
        continue;
      interp::setSimdForm(form);
      EXPECT_TRUE(runs[i]() == loop) << "case " << i << ", " << interp::simdFormName(form);
    }
  }
  interp::setSimdForm(before);
}
