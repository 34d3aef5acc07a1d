//===- ShapeCopy.cpp - Reshape copies, Concat, Split and Slice ------------===//
//
// Reshape, Flatten and Squeeze change only the dims, which their output
// already carries: the elements are copied, int8 and int16 codes rewritten
// when the output's parameters differ. Concat and Split move runs of
// elements along an axis; Slice gathers a strided box. Runs are block copies
// wherever no code needs rewriting.
//
//===----------------------------------------------------------------------===//
#include "Movement.h"

#include <qelv/interpreter/ShapeKernels.h>

#include <algorithm>
#include <limits>
#include <type_traits>

namespace qelv {

using namespace interp;

namespace interp {

// A tensor without dims is read as one value, and a count of zero or less gives an empty list
// before the kind is looked at, so an empty tensor of any type is accepted. int32 values are
// widened, so callers work in int64 throughout.
std::vector<int64_t> indexValues(const onnc::Tensor& pTensor, const char* pOp,
                                 const char* pWhat) {
  const int64_t n = pTensor.dims.empty() ? 1 : product(pTensor.dims, 0, pTensor.dims.size());
  std::vector<int64_t> values;
  if (n <= 0)
    return values;
  if (pTensor.kind() == onnc::Value::kInt64) {
    const int64_t* v = elements<int64_t>(pTensor);
    values.assign(v, v + n);
  } else if (pTensor.kind() == onnc::Value::kInt32) {
    const int32_t* v = elements<int32_t>(pTensor);
    values.assign(v, v + n);
  } else {
    fatal(1, "%s: %s '%s' holds %s values, not int64 or int32", pOp, pWhat,
          pTensor.getName().c_str(), onnc::Value::typeName(pTensor.kind()));
  }
  return values;
}

// Checks that the tensor's storage holds pCount elements of pWidth bytes: 6 elements of width 4
// need 24 bytes. A larger buffer passes.
void requireElements(const onnc::Tensor& pTensor, int64_t pCount, int pWidth, const char* pOp,
                     const char* pWhat) {
  // This has to come before the cast below, where a negative count would turn into a huge unsigned
  // one.
  if (pCount <= 0)
    return;
  const qelv::QELVTensor* b = pTensor.data.get();
  const uint64_t need = static_cast<uint64_t>(pCount) * static_cast<uint64_t>(pWidth);
  // The null test comes first because the other two read through b; the message then reports 0
  // bytes.
  if (!b || !b->bytes() || b->size < need)
    fatal(1, "%s: %s '%s' of dims %s holds %llu bytes, %llu needed", pOp, pWhat,
          pTensor.getName().c_str(), dimsText(pTensor.dims).c_str(),
          static_cast<unsigned long long>(b ? b->size : 0),
          static_cast<unsigned long long>(need));
}

// Maps an axis in [-rank, rank - 1] to [0, rank - 1]. With rank 4, -1 becomes 3, while -5 becomes
// -1 and is refused. With rank 0 no axis passes.
int64_t normalizedAxis(int64_t pAxis, size_t pRank, const char* pOp) {
  const int64_t r = static_cast<int64_t>(pRank);
  const int64_t a = pAxis < 0 ? pAxis + r : pAxis;
  if (a < 0 || a >= r)
    fatal(1, "%s: Invalid axis of %lld. Must be an integer in [%lld, %lld]", pOp,
          static_cast<long long>(pAxis), static_cast<long long>(-r),
          static_cast<long long>(r - 1));
  return a;
}

// Copies float16 bit patterns, replacing a NaN's payload by one fixed pattern and keeping its
// sign: 0xFD01 becomes 0xFE00. Other values, infinities included, keep their bits.
void copyHalfCanonical(const uint16_t* pSource, uint16_t* pDestination, int64_t pCount) {
  for (int64_t i = 0; i < pCount; ++i) {
    const uint16_t h = pSource[i];
    // All exponent bits set with a nonzero fraction is a NaN; 0x7C00, with a zero fraction, is
    // infinity and must pass unchanged.
    const bool nan = (h & 0x7C00u) == 0x7C00u && (h & 0x03FFu) != 0;
    pDestination[i] = nan ? static_cast<uint16_t>(0x7E00u | (h & 0x8000u)) : h;
  }
}

} // namespace interp

namespace {

/// A run of n elements moved from X to Y: bytes, or (integer codes of
/// different parameters) rewritten, or (float16) with NaNs made canonical.
template <typename T>
struct Mover {
  // The parameters and the flag are unnamed because plain elements ignore them; they keep one
  // signature for all movers, so generic callers need no branch on the type. memcpy requires that
  // the two runs do not overlap.
  static void move(const T* pX, T* pY, int64_t pCount, const Quant&, const Quant&, bool) {
    std::memcpy(pY, pX, static_cast<size_t>(pCount) * sizeof(T));
  }
};
template <>
struct Mover<float16> {
  static void move(const float16* pX, float16* pY, int64_t pCount, const Quant&, const Quant&,
                   bool) {
    copyHalfCanonical(reinterpret_cast<const uint16_t*>(pX), reinterpret_cast<uint16_t*>(pY),
                      pCount);
  }
};
// The caller decides pCopy, so the parameters are not compared again for each run. It must be true
// only when codes mean the same on both sides.
template <typename T>
struct IntegerMover {
  static void move(const T* pX, T* pY, int64_t pCount, const Quant& pFrom, const Quant& pTo,
                   bool pCopy) {
    if (pCopy)
      std::memcpy(pY, pX, static_cast<size_t>(pCount) * sizeof(T));
    else
      requantizeRun(pX, pY, pCount, pFrom, pTo);
  }
};
template <> struct Mover<int8_t> : IntegerMover<int8_t> {};
template <> struct Mover<int16_t> : IntegerMover<int16_t> {};

// True just for the two types whose codes may be rewritten. int32, int64, uint8 and bool give
// false and are moved as they are.
template <typename T> constexpr bool isInteger() {
  return std::is_same<T, int8_t>::value || std::is_same<T, int16_t>::value;
}

} // namespace

// ------------------------------------------------------------ reshape copies

template <typename T>
void computeReshape(const Tensor& pX, Tensor& pY) {
  // A graph input grown for a larger batch may hold more elements than Y.
  const int64_t nx = countOf(pX);
  if (nx <= 0)
    return;
  // The output's count governs the copy: an input of 8 elements with an output of 6 gives its
  // first 6, while an input of 4 is refused.
  const int64_t n = countOf(pY);
  if (nx < n)
    fatal(1, "Reshape: input '%s' of dims %s has %lld elements, its output of dims %s %lld",
          pX.getName().c_str(), dimsText(pX.dims).c_str(), static_cast<long long>(nx),
          dimsText(pY.dims).c_str(), static_cast<long long>(n));
  // The parameters are compared only for int8 and int16; other types take the byte copy whatever
  // their parameters are.
  const bool copy = !isInteger<T>() || sameQuant(pX, pY);
  if (copy) {
    // memmove allows the output to share storage with the input. It also leaves float16 NaN bits
    // as they are, unlike the float16 mover used by Concat.
    std::memmove(elements<T>(pY), elements<T>(pX), static_cast<size_t>(n) * sizeof(T));
    return;
  }
  // Reached only for int8 and int16 codes with differing parameters, so the flag is a constant
  // false and the codes are rewritten.
  Mover<T>::move(elements<T>(pX), elements<T>(pY), n, quantOf(pX), quantOf(pY), false);
}

template <typename T>
void computeSqueeze(const Tensor& pX, Tensor& pY) {
  computeReshape<T>(pX, pY);
}

// The template bodies live in this source file, so callers elsewhere can link only to the types
// instantiated here. A new element type needs its own line.
template void computeReshape<float>(const Tensor&, Tensor&);
template void computeReshape<float16>(const Tensor&, Tensor&);
template void computeReshape<int8_t>(const Tensor&, Tensor&);
template void computeReshape<int16_t>(const Tensor&, Tensor&);
template void computeReshape<bool>(const Tensor&, Tensor&);
template void computeReshape<int32_t>(const Tensor&, Tensor&);
template void computeReshape<int64_t>(const Tensor&, Tensor&);
template void computeReshape<uint8_t>(const Tensor&, Tensor&);
template void computeSqueeze<float>(const Tensor&, Tensor&);
template void computeSqueeze<float16>(const Tensor&, Tensor&);
template void computeSqueeze<int8_t>(const Tensor&, Tensor&);
template void computeSqueeze<int16_t>(const Tensor&, Tensor&);

// ------------------------------------------------------------ Concat

namespace {

/// Checks the inputs against the first and the output, and calls
/// pRun(input j, outer index o, first element in j, run length, output
/// position) for each run in output order.
template <typename Fn>
void forEachConcatRun(const std::vector<const Tensor*>& pInputs, const Tensor& pY,
                      int64_t pAxis, Fn pRun) {
  if (pInputs.empty())
    fatal(1, "Concat: no inputs");
  const Dims& first = pInputs[0]->dims;
  // The axis is resolved against the first input's rank, which the loop below then demands of the
  // other inputs.
  const int64_t axis = normalizedAxis(pAxis, first.size(), "Concat");
  int64_t along = 0;
  for (const Tensor* t : pInputs) {
    // Ranks are compared first, and ok ends the inner loop, so dims[k] is not read past the end of
    // a shorter input.
    bool ok = t->dims.size() == first.size();
    for (size_t k = 0; ok && k < first.size(); ++k)
      ok = static_cast<int64_t>(k) == axis || t->dims[k] == first[k];
    if (!ok)
      fatal(1, "Concat: input '%s' of dims %s does not match the first input's %s outside "
               "axis %lld",
            t->getName().c_str(), dimsText(t->dims).c_str(), dimsText(first).c_str(),
            static_cast<long long>(axis));
    along += t->dims[axis];
  }
  Dims expected = first;
  expected[axis] = along;
  // Only the element counts are compared, so an output whose dims are grouped differently is
  // accepted if it holds as many elements.
  if (product(expected, 0, expected.size()) != countOf(pY))
    fatal(1, "Concat: inputs joined to %s do not fill the output of dims %s",
          dimsText(expected).c_str(), dimsText(pY.dims).c_str());
  // For inputs [2,3] and [2,5] on axis 1, outer is 2, inner is 1 and the joined extent is 8. The
  // runs go to positions 0, 3, 8 and 11, with lengths 3, 5, 3 and 5.
  const int64_t outer = product(first, 0, axis);
  const int64_t inner = product(first, axis + 1, first.size());
  int64_t at = 0;
  for (int64_t o = 0; o < outer; ++o)
    for (size_t j = 0; j < pInputs.size(); ++j) {
      const int64_t n = inner * pInputs[j]->dims[axis];
      // An input of extent 0 on the axis adds nothing, and pRun is not called for it, so callbacks
      // can rely on a positive length.
      if (n > 0)
        pRun(j, o * n, n, at);
      at += n;
    }
}

} // namespace

template <typename T>
void computeConcat(const std::vector<const Tensor*>& pInputs, Tensor& pY, int64_t pAxis) {
  T* y = elements<T>(pY);
  const Quant qy = quantOf(pY);
  // Settled once per input, since the same input returns for each outer index. One input may be
  // copied while another is rewritten to the output's parameters.
  std::vector<bool> copy(pInputs.size(), true);
  for (size_t j = 0; j < pInputs.size(); ++j)
    copy[j] = !isInteger<T>() || sameQuant(*pInputs[j], pY);
  forEachConcatRun(pInputs, pY, pAxis, [&](size_t j, int64_t from, int64_t n, int64_t at) {
    Mover<T>::move(elements<T>(*pInputs[j]) + from, y + at, n, quantOf(*pInputs[j]), qy,
                   copy[j]);
  });
}

template void computeConcat<float>(const std::vector<const Tensor*>&, Tensor&, int64_t);
template void computeConcat<float16>(const std::vector<const Tensor*>&, Tensor&, int64_t);
template void computeConcat<int8_t>(const std::vector<const Tensor*>&, Tensor&, int64_t);
template void computeConcat<int16_t>(const std::vector<const Tensor*>&, Tensor&, int64_t);
template void computeConcat<int64_t>(const std::vector<const Tensor*>&, Tensor&, int64_t);

namespace {

/// The real value of element i of an int8, float16 or float tensor.
float realValue(const Tensor& pTensor, int64_t pIndex, const Quant& pQuant) {
  // Any kind other than int8 and float16 is read as float, so callers must first pass the kind
  // through convertibleKind. An int8 code of 10 with zero point -2 and scale 0.5 gives 6.
  switch (pTensor.kind()) {
  case onnc::Value::kInt8:
    return static_cast<float>(elements<int8_t>(pTensor)[pIndex] - pQuant.zeroPoint) *
           pQuant.scale;
  case onnc::Value::kFloat16: return halfBitsToFloat(elements<uint16_t>(pTensor)[pIndex]);
  default: return elements<float>(pTensor)[pIndex];
  }
}

} // namespace

namespace interp {

bool convertibleKind(onnc::Value::Type pKind) {
  return pKind == onnc::Value::kInt8 || pKind == onnc::Value::kFloat16 ||
         pKind == onnc::Value::kFloat;
}

// Converts pCount elements one by one through float, with separate start positions in X and Y.
// Like realValue, it treats an unlisted output kind as float, so both kinds must be convertible.
void copyConverted(const Tensor& pX, int64_t pFrom, Tensor& pY, int64_t pAt, int64_t pCount) {
  const Quant qx = quantOf(pX), qy = quantOf(pY);
  // Used only by the int8 case, where the output's scale counts.
  const float inverse = 1.0f / qy.scale;
  for (int64_t i = 0; i < pCount; ++i) {
    const float v = realValue(pX, pFrom + i, qx);
    switch (pY.kind()) {
    case onnc::Value::kInt8: {
      // A value of 1.2 with scale 0.5 and zero point 3 gives 5.4 and is stored as 5.
      const float t = roundEven(v * inverse + static_cast<float>(qy.zeroPoint));
      // The limits are tested before the cast, because converting a float outside the int8 range
      // is undefined. A NaN fails both comparisons and is stored as -128.
      elements<int8_t>(pY)[pAt + i] = t > 127.0f ? 127 : (t > -128.0f ? static_cast<int8_t>(t) : -128);
      break;
    }
    case onnc::Value::kFloat16: elements<uint16_t>(pY)[pAt + i] = floatToHalfBits(v); break;
    default: elements<float>(pY)[pAt + i] = v; break;
    }
  }
}

} // namespace interp

void computeConcatMixed(const std::vector<const Tensor*>& pInputs, Tensor& pY, int64_t pAxis) {
  // All kinds are checked before the first run, so a refused input is found before any of the
  // output is written.
  for (const Tensor* t : pInputs)
    if (!convertibleKind(t->kind()))
      fatal(1, "Concat: input '%s' holds %s elements; a Concat of mixed types takes int8, "
               "float16 and float",
            t->getName().c_str(), onnc::Value::typeName(t->kind()));
  if (!convertibleKind(pY.kind()))
    fatal(1, "Concat: output '%s' holds %s elements; a Concat of mixed types writes int8, "
             "float16 or float",
          pY.getName().c_str(), onnc::Value::typeName(pY.kind()));
  forEachConcatRun(pInputs, pY, pAxis, [&](size_t j, int64_t from, int64_t n, int64_t at) {
    copyConverted(*pInputs[j], from, pY, at, n);
  });
}

// ------------------------------------------------------------ Split

template <typename T>
void computeSplit(const Tensor& pX, const std::vector<Tensor*>& pOutputs, int64_t pAxis,
                  const Ints& pSplit) {
  const int64_t axis = normalizedAxis(pAxis, pX.dims.size(), "Split");
  // Without one size per output (an equal split, or sizes given as an
  // input), each output's own extent on the axis is its part.
  Ints parts = pSplit;
  // pSplit is used only when it has exactly one size per output; otherwise it is dropped as a
  // whole.
  if (parts.size() != pOutputs.size()) {
    parts.clear();
    for (const Tensor* y : pOutputs)
      parts.push_back(y->dims.size() == pX.dims.size() ? y->dims[axis] : -1);
  }
  const int64_t along = pX.dims[axis];
  const int64_t outer = product(pX.dims, 0, axis);
  const int64_t inner = product(pX.dims, axis + 1, pX.dims.size());
  int64_t total = 0;
  for (size_t j = 0; j < parts.size(); ++j) {
    const Dims& d = pOutputs[j]->dims;
    // An output may hold more than its part but not less: a part of 3 on axis 1 of [2,6,4] needs 2
    // * 3 * 4 = 24 elements. A part of 0 needs no room.
    if (parts[j] < 0 || (parts[j] > 0 && product(d, 0, d.size()) < outer * parts[j] * inner))
      fatal(1, "Split: output '%s' of dims %s does not hold part %zu (%lld along axis %lld) of "
               "the input of dims %s",
            pOutputs[j]->getName().c_str(), dimsText(pOutputs[j]->dims).c_str(), j,
            static_cast<long long>(parts[j]), static_cast<long long>(axis),
            dimsText(pX.dims).c_str());
    total += parts[j];
  }
  // Only an overrun is refused. Parts that add up to less than the extent leave the input's tail
  // uncopied.
  if (total > along)
    fatal(1, "Split: parts %s overrun the input's %lld along axis %lld",
          dimsText(parts).c_str(), static_cast<long long>(along), static_cast<long long>(axis));

  // One decision for the whole call, over the outputs that are read.
  bool match = true;
  for (const Tensor* y : pOutputs)
    if (!y->getUses().empty())
      match = match && sameQuant(pX, *y, true);
  // Float elements have no codes to rewrite, so a mismatch among the outputs in use cannot be
  // settled by the copy below.
  if (std::is_same<T, float>::value && !match)
    fatal(1, "Meet unsupported split");

  const T* x = elements<T>(pX);
  const Quant qx = quantOf(pX);
  int64_t offset = 0;
  for (size_t j = 0; j < pOutputs.size(); ++j) {
    const int64_t part = parts[j];
    Tensor& out = *pOutputs[j];
    if (!out.getUses().empty() && part > 0) {
      T* y = elements<T>(out);
      const Quant qy = quantOf(out);
      for (int64_t i = 0; i < outer; ++i) {
        // For [2,6,4] split on axis 1 into 3, 2 and 1, the second part has offset 3. Its run for i
        // = 1 starts at (6 + 3) * 4 = 36 in X and at 2 * 4 = 8 in Y.
        const T* from = x + (i * along + offset) * inner;
        T* to = y + i * part * inner;
        // match covers all outputs in use, so one with different parameters sends the others
        // through requantisation too.
        if (isInteger<T>())
          Mover<T>::move(from, to, part * inner, qx, qy, match);
        else
          std::memcpy(to, from, static_cast<size_t>(part * inner) * sizeof(T));
      }
    }
    // Advances for skipped outputs as well; otherwise the outputs after an unused one would read
    // the wrong part.
    offset += part;
  }
}

template void computeSplit<float>(const Tensor&, const std::vector<Tensor*>&, int64_t, const Ints&);
template void computeSplit<float16>(const Tensor&, const std::vector<Tensor*>&, int64_t, const Ints&);
template void computeSplit<int8_t>(const Tensor&, const std::vector<Tensor*>&, int64_t, const Ints&);
template void computeSplit<int16_t>(const Tensor&, const std::vector<Tensor*>&, int64_t, const Ints&);

// ------------------------------------------------------------ Slice

template <typename T>
void computeSlice(const Tensor& pX, Tensor& pY, const Tensor& pStarts, const Tensor& pEnds,
                  const Tensor* pAxes, const Tensor* pSteps) {
  const size_t r = pX.dims.size();
  const std::vector<int64_t> starts = indexValues(pStarts, "Slice", "starts");
  const std::vector<int64_t> ends = indexValues(pEnds, "Slice", "ends");
  std::vector<int64_t> axes;
  if (pAxes && !pAxes->dims.empty())
    axes = indexValues(*pAxes, "Slice", "axes");
  else if (pAxes)
    countOf(*pAxes); // the warning of a tensor without dims: every axis then
  // Without axes, the starts apply to the leading dimensions in order, and starts beyond the rank
  // are ignored.
  if (!pAxes || pAxes->dims.empty())
    for (size_t i = 0; i < starts.size() && i < r; ++i)
      axes.push_back(static_cast<int64_t>(i));
  const std::vector<int64_t> steps =
      pSteps ? indexValues(*pSteps, "Slice", "steps") : std::vector<int64_t>();
  // The lists may be longer than axes, and the surplus is not read. Absent steps count as 1 for
  // each axis.
  if (starts.size() < axes.size() || ends.size() < axes.size() ||
      (pSteps && steps.size() < axes.size()))
    fatal(1, "Slice: starts, ends and steps of %zu, %zu and %zu values for %zu axes",
          starts.size(), ends.size(), pSteps ? steps.size() : axes.size(), axes.size());

  // Axes not named keep start 0, step 1 and their full extent. If an axis is named twice, the
  // later entry replaces the earlier one.
  std::vector<int64_t> start(r, 0), step(r, 1), extent(pX.dims);
  for (size_t i = 0; i < axes.size(); ++i) {
    const int64_t a = normalizedAxis(axes[i], r, "Slice");
    const int64_t s = pSteps ? steps[i] : 1;
    // A zero step would divide by zero in the counts below.
    if (s == 0)
      fatal(1, "Meet unsupported slice attribute 'steps' 0");
    const int64_t n = pX.dims[a];
    // In 64 bits, so that the extreme values of int64 clamp.
    auto wrap = [n](int64_t v) { return v < 0 ? v + n : v; };
    int64_t b = wrap(starts[i]), e = wrap(ends[i]);
    int64_t count;
    // With extent 10, start 1, end 8 and step 3, the count is (8 - 1 - 1) / 3 + 1 = 3, for
    // elements 1, 4 and 7.
    if (s > 0) {
      b = std::min(std::max<int64_t>(b, 0), n);
      e = std::min(std::max<int64_t>(e, 0), n);
      // Counted without forming e - b + s, which overflows for a huge step.
      count = e > b ? (e - b - 1) / s + 1 : 0;
    } else {
      // Going backward, the start must be a real element, while the end may be -1, one before the
      // first. With extent 5, start 4, end -6 and step -2, the end wraps to -1 and the count is -4
      // / -2 + 1 = 3, for elements 4, 2 and 0. An extent of 0 brings both to -1, a count of 0.
      b = std::min(std::max<int64_t>(b, 0), n - 1);
      e = std::min(std::max<int64_t>(e, -1), n - 1);
      count = b > e ? (e - b + 1) / s + 1 : 0; // -s would overflow for the smallest int64
    }
    start[a] = b;
    step[a] = s;
    extent[a] = count;
  }
  if (extent != pY.dims && product(extent, 0, r) != countOf(pY))
    fatal(1, "Slice: the ranges give %s, the output's dims are %s", dimsText(extent).c_str(),
          dimsText(pY.dims).c_str());
  const int64_t total = product(extent, 0, r);
  if (total <= 0)
    return;
  const std::vector<int64_t> stride = rowMajorStrides(pX.dims);
  const T* x = elements<T>(pX);
  T* y = elements<T>(pY);
  // A rank of 0 has no last axis, so extent[r - 1] below would index out of range.
  if (r == 0) {
    y[0] = x[0];
    return;
  }
  // An odometer over the output's leading coordinates; the last axis is one
  // strided run.
  std::vector<int64_t> counter(r, 0);
  const int64_t inner = extent[r - 1];
  const int64_t innerStep = step[r - 1];
  // total is positive here, so inner is too and the loop advances.
  for (int64_t at = 0; at < total; at += inner) {
    int64_t base = start[r - 1];
    // For X of dims [4,5] with start 1 and step 2 on axis 0, counter 1 adds (1 + 2) * 5 = 15 to
    // the last axis's start.
    for (size_t k = 0; k + 1 < r; ++k)
      base += (start[k] + counter[k] * step[k]) * stride[k];
    for (int64_t c = 0; c < inner; ++c)
      y[at + c] = x[base + c * innerStep];
    // Runs from axis r - 2 down to 0: an axis that reaches its extent returns to 0 and carries
    // into the one before it. With rank 1 the body is not entered.
    for (size_t k = r - 1; k-- > 0;) {
      if (++counter[k] < extent[k])
        break;
      counter[k] = 0;
    }
  }
  // int16 codes of an int8 model's 16-bit layers: on the output's scale
  // when it differs (the int8 copy keeps its codes).
  if constexpr (std::is_same<T, int16_t>::value)
    if (!sameQuant(pX, pY))
      requantizeRun(y, y, total, quantOf(pX), quantOf(pY));
}

// int32 and int64 are instantiated here too, and their elements are gathered without rewriting.
template void computeSlice<float>(const Tensor&, Tensor&, const Tensor&, const Tensor&, const Tensor*, const Tensor*);
template void computeSlice<float16>(const Tensor&, Tensor&, const Tensor&, const Tensor&, const Tensor*, const Tensor*);
template void computeSlice<int8_t>(const Tensor&, Tensor&, const Tensor&, const Tensor&, const Tensor*, const Tensor*);
template void computeSlice<int16_t>(const Tensor&, Tensor&, const Tensor&, const Tensor&, const Tensor*, const Tensor*);
template void computeSlice<int32_t>(const Tensor&, Tensor&, const Tensor&, const Tensor&, const Tensor*, const Tensor*);
template void computeSlice<int64_t>(const Tensor&, Tensor&, const Tensor&, const Tensor&, const Tensor*, const Tensor*);

} // namespace qelv
