//===- Rearrange.cpp - Pad, space and depth, gathers and reorderings ------===//
//
// Kernels that move elements to new places without changing them: Pad,
// DepthToSpace and SpaceToDepth, MaxUnpool, ReverseSequence, Gather, Tile
// and cxReorg, and the partial sort of the region-proposal kernel. Every
// shape they rely on is checked first, so a model outside what a kernel
// computes fails the run with the reason rather than reading past a buffer.
//
//===----------------------------------------------------------------------===//
#include "Movement.h"

#include <cstdio>
#include <qelv/interpreter/ShapeKernels.h>

#include <algorithm>
#include <limits>
#include <type_traits>

namespace qelv {

using namespace interp;

namespace {

/// The 4-D view [N, C, H, W] of a tensor of rank 4 or below (leading 1s).
Dims asFourDims(const Dims& pDims, const char* pOp, const char* pWhat) {
  // The rank check comes first because the unsigned subtraction below would wrap for a rank above
  // 4.
  if (pDims.size() > 4)
    fatal(1, "%s: %s of dims %s has more than four dims", pOp, pWhat, dimsText(pDims).c_str());
  // Dims [3, 5] become [1, 1, 3, 5]; dims that already have rank 4 pass through unchanged.
  Dims d(4 - pDims.size(), 1);
  d.insert(d.end(), pDims.begin(), pDims.end());
  return d;
}

/// Elements of T moved as raw patterns of their width.
template <typename T> struct Raw { typedef T type; };
// A float16 travels as its 16 bits, so a plain move does no floating-point arithmetic on it.
template <> struct Raw<float16> { typedef uint16_t type; };

} // namespace

// ------------------------------------------------------------ Pad

namespace {

/// The quantisation a Pad's output holds its codes in: its own, or X's when
/// it carries none (the codes are then copied as they are).
Quant padOutputQuant(const Tensor& pX, const Tensor& pY) {
  return pY.scale.empty() ? quantOf(pX) : quantOf(pY);
}

/// The constant of mode "constant" in Y's element type: a float or float16
/// value as it is. Integer data takes the code of its real value in the
/// output's quantisation, rounded half to even and saturated, as the
/// compiled model's borders hold it: a float or float16 value by its value,
/// an int8 value counting steps of X's scale from its zero point (an output
/// of X's parameters takes the sum), none the quantised zero.
template <typename T>
typename Raw<T>::type padConstant(const Tensor& pX, const Tensor& pY, const Tensor* pConstant) {
  // These defaults stand when the constant is absent, has no data or is empty: the value is 0.0
  // and does not count steps, so integer outputs get their zero point.
  float value = 0.0f;
  bool steps = false;
  int32_t stepCount = 0;
  // A constant without dims is a scalar and counts as one element, so the product is only asked
  // for when there are dims.
  if (pConstant && pConstant->data && pConstant->data->bytes() &&
      (pConstant->dims.empty() || product(pConstant->dims, 0, pConstant->dims.size()) > 0)) {
    switch (pConstant->kind()) {
    case onnc::Value::kFloat: value = elements<float>(*pConstant)[0]; break;
    case onnc::Value::kFloat16: value = halfBitsToFloat(elements<uint16_t>(*pConstant)[0]); break;
    // Both forms are kept: the float branches below use the real value, the integer branch works
    // from the step count and so avoids a rounding through float.
    case onnc::Value::kInt8:
      steps = true;
      stepCount = elements<int8_t>(*pConstant)[0];
      value = static_cast<float>(stepCount) * quantOf(pX).scale;
      break;
    default:
      fatal(1, "Pad: constant_value '%s' holds %s elements", pConstant->getName().c_str(),
            onnc::Value::typeName(pConstant->kind()));
    }
  }
  // The constexpr branches compile only for the matching T, and the memcpy carries the bits into
  // the raw type E without a conversion.
  typename Raw<T>::type c;
  if constexpr (std::is_same<T, float>::value) {
    std::memcpy(&c, &value, sizeof(T));
  } else if constexpr (std::is_same<T, float16>::value) {
    const uint16_t h = floatToHalfBits(value);
    std::memcpy(&c, &h, sizeof(T));
  } else {
    // The code is worked out in Y's parameters, because the border is written after this as it
    // stands and is left out of the later requantisation of the row.
    const Quant qx = quantOf(pX), qy = padOutputQuant(pX, pY);
    double code = 0.0;
    // With equal parameters 5 steps at zero point -3 give code 2 directly. With X's scale 0.5, Y's
    // scale 0.25 and Y's zero point 3, 10 steps give 10 x 0.5 / 0.25 + 3 = 23. A NaN is caught
    // before the division and takes code 0, so it never reaches the cast to an integer.
    if (steps && qx.scale == qy.scale && qx.zeroPoint == qy.zeroPoint)
      code = static_cast<double>(stepCount) + qx.zeroPoint;
    else if (steps)
      code = std::nearbyint(static_cast<double>(stepCount) * qx.scale / qy.scale) + qy.zeroPoint;
    else if (std::isnan(value))
      code = 0.0;
    else
      code = std::nearbyint(static_cast<double>(value / qy.scale)) + qy.zeroPoint;
    // For int8 this clamps to [-128, 127]. Clamping in double before the cast matters, as casting
    // an out-of-range double to T is undefined; an infinite constant ends at one of the two
    // limits.
    const double top = static_cast<double>(std::numeric_limits<T>::max());
    const T s = static_cast<T>(std::max(-top - 1.0, std::min(top, code)));
    std::memcpy(&c, &s, sizeof(T));
  }
  return c;
}

// The modes as padMap switches on them; the string form is checked by padModeRefusal before it is
// turned into one of these.
enum PadMode { kConstantPad, kReflectPad, kEdgePad };

/// For each output position along one axis, the input position it reads
/// (-1: the constant).
std::vector<int64_t> padMap(int64_t pOut, int64_t pIn, int64_t pBegin, PadMode pMode) {
  // A negative output size gives an empty map instead of a huge allocation.
  std::vector<int64_t> map(static_cast<size_t>(std::max<int64_t>(pOut, 0)));
  for (int64_t o = 0; o < pOut; ++o) {
    // A negative begin crops: with pBegin -1, output position 0 reads input position 1.
    int64_t i = o - pBegin;
    if (pMode == kEdgePad)
      i = std::min(std::max<int64_t>(i, 0), pIn - 1);
    else if (pMode == kReflectPad && pIn > 1) {
      // Mirror about the first and last element, which are not repeated.
      const int64_t period = 2 * (pIn - 1);
      // The remainder of a negative number is negative in C++, hence the added period. For four
      // elements and a begin of 2, the period is 6 and output 0 starts at -2, becomes 4, and is
      // then folded to 6 - 4 = 2; outputs 0 to 3 read 2, 1, 0, 1.
      i = ((i % period) + period) % period;
      if (i >= pIn)
        i = period - i;
    } else if (pMode == kReflectPad) {
      // A single element would make the period 0 and the remainder a division by zero, so every
      // position reads that element.
      i = 0;
    } else if (i < 0 || i >= pIn) {
      // Only constant mode gets here; a position inside the input keeps its index, one outside is
      // marked for the constant.
      i = -1;
    }
    map[o] = i;
  }
  return map;
}

} // namespace

// Returns the reason a mode is refused, or an empty string when it is accepted, so that a mode can
// be tested without ending the run.
std::string padModeRefusal(const std::string& pMode) {
  if (pMode != "constant" && pMode != "reflect" && pMode != "edge")
    return "Pad: Invalid mode of " + pMode + ". Must be a string in ['constant', 'reflect', 'edge']";
  return std::string();
}

// Checks the shapes, builds one position map per axis with padMap, then fills the output row by
// row from the maps. Everything that could index outside a buffer is settled before the first
// write, so the loops carry no further bounds checks. Pads may be negative, which crops.
template <typename T>
void computePad(const Tensor& pX, const Tensor& pPads, std::string pMode, const Tensor* pConstant,
                Tensor& pY) {
  const std::string why = padModeRefusal(pMode);
  if (!why.empty())
    fatal(1, "%s", why.c_str());
  // The mode has passed the check above, so whatever is neither constant nor reflect is edge.
  const PadMode mode =
      pMode == "constant" ? kConstantPad : pMode == "reflect" ? kReflectPad : kEdgePad;
  const size_t r = pX.dims.size();
  const Dims x = asFourDims(pX.dims, "Pad", "input");
  const Dims y = asFourDims(pY.dims, "Pad", "output");
  // The pads list holds all begins first and then all ends, one of each per dim of X as given, not
  // per dim of the 4-D view.
  const std::vector<int64_t> given = indexValues(pPads, "Pad", "pads");
  if (given.size() != 2 * r)
    fatal(1, "Pad: %zu pads for an input of %zu dims", given.size(), r);
  // [N, C, H, W] begins and ends, leading dims unpadded.
  int64_t begin[4] = {0, 0, 0, 0}, end[4] = {0, 0, 0, 0};
  // Dims are aligned to the right: for rank 2, pads [1, 2, 3, 4] give begins [0, 0, 1, 2] and ends
  // [0, 0, 3, 4].
  for (size_t k = 0; k < r; ++k) {
    begin[4 - r + k] = given[k];
    end[4 - r + k] = given[r + k];
  }
  // This ties the sizes of the maps to the output's dims. Comparing axis by axis, rather than by
  // element count, also keeps a wrong pad on one axis from being hidden by another.
  for (int k = 0; k < 4; ++k)
    if (x[k] + begin[k] + end[k] != y[k])
      fatal(1, "Pad: input %s with pads %s does not give the output's dims %s",
            dimsText(pX.dims).c_str(), dimsText(given).c_str(), dimsText(pY.dims).c_str());
  // Reflect and edge need as many channels in the output as in the input; only constant mode may
  // change their number.
  if (mode != kConstantPad && x[1] != y[1])
    fatal(1, "%s input_channel=%d output_channel=%d",
          mode == kReflectPad ? "ReflectPad" : "EdgePad", static_cast<int>(x[1]),
          static_cast<int>(y[1]));
  // A mirror does not repeat the border element, so an axis of 4 offers at most 3 elements to
  // reflect on either side, and an axis of 1 offers none.
  if (mode == kReflectPad)
    for (int k = 0; k < 4; ++k)
      if (begin[k] > x[k] - 1 || end[k] > x[k] - 1)
        fatal(1, "Pad: reflect pads %s reach beyond the input's dims %s",
              dimsText(given).c_str(), dimsText(pX.dims).c_str());
  // An output without elements needs no work and no constant, and returning here also skips the
  // refusal of an empty input below.
  const int64_t total = product(y, 0, 4);
  if (total <= 0)
    return;
  // Reflect and edge have no element to repeat when X is empty. Constant mode goes on and fills
  // the whole output with the constant.
  if (mode != kConstantPad && product(x, 0, 4) <= 0)
    fatal(1, "Pad: mode %s of an empty input of dims %s", pMode.c_str(),
          dimsText(pX.dims).c_str());

  typedef typename Raw<T>::type E;
  const E c = padConstant<T>(pX, pY, pConstant);
  // Integer data into an output of other parameters is requantised.
  const bool requantise = !pY.scale.empty() && !sameQuant(pX, pY);
  // The maps are computed once per axis, which leaves the inner loops with table lookups only.
  const std::vector<int64_t> batches = padMap(y[0], x[0], begin[0], mode);
  const std::vector<int64_t> channels = padMap(y[1], x[1], begin[1], mode);
  const std::vector<int64_t> rows = padMap(y[2], x[2], begin[2], mode);
  const std::vector<int64_t> columns = padMap(y[3], x[3], begin[3], mode);
  // The columns read from X lie in one run [first, last].
  int64_t first = -1, last = -1;
  // In constant mode the input position rises by one with each column, so the positions that are
  // not -1 are contiguous. A width of 4 with pads 2 and 1 gives 7 columns, first 2 and last 5.
  // When no column reads X, both stay -1; reflect and edge cover the whole row.
  for (int64_t col = 0; col < y[3]; ++col)
    if (columns[col] >= 0) {
      first = first < 0 ? col : first;
      last = col;
    }
  const E* in = reinterpret_cast<const E*>(pX.data->bytes());
  E* out = reinterpret_cast<E*>(pY.data->bytes());
  for (int64_t n = 0; n < y[0]; ++n)
    for (int64_t ch = 0; ch < y[1]; ++ch)
      for (int64_t row = 0; row < y[2]; ++row) {
        E* o = out + ((n * y[1] + ch) * y[2] + row) * y[3];
        // A -1 on an outer axis makes the whole row border. It has to be handled before the source
        // address is formed, as -1 is a marker and not an index.
        if (batches[n] < 0 || channels[ch] < 0 || rows[row] < 0) {
          std::fill(o, o + y[3], c);
          continue;
        }
        const E* i = in + ((batches[n] * x[1] + channels[ch]) * x[2] + rows[row]) * x[3];
        for (int64_t col = 0; col < y[3]; ++col)
          o[col] = columns[col] < 0 ? c : i[columns[col]];
        // The row is copied first and then requantised in place, over [first, last] only: the
        // constant is already in Y's parameters and must not be scaled a second time. The test is
        // on T and not on E, since the raw type of float16 is an integer too.
        if constexpr (std::is_integral<T>::value)
          if (requantise && first >= 0)
            requantizeRun(o + first, o + first, last - first + 1, quantOf(pX), quantOf(pY));
      }
}

// The template's body is in this source file, so other translation units can link only to the
// element types instantiated here; a new type needs a line of its own.
template void computePad<float>(const Tensor&, const Tensor&, std::string, const Tensor*, Tensor&);
template void computePad<float16>(const Tensor&, const Tensor&, std::string, const Tensor*, Tensor&);
template void computePad<int8_t>(const Tensor&, const Tensor&, std::string, const Tensor*, Tensor&);
template void computePad<int16_t>(const Tensor&, const Tensor&, std::string, const Tensor*, Tensor&);

// ------------------------------------------------------------ DepthToSpace, SpaceToDepth

namespace {

/// The [N, C, H, W] dims of the deep side and the block size, checked
/// against the spatial side's (deep channels = spatial channels x bs^2).
void checkBlocks(const char* pOp, const Dims& pDeep, const Dims& pSpatial, int32_t pBlock) {
  // Rank is checked before the dims are indexed, and the block size before forEachBlockElement
  // divides by it.
  if (pDeep.size() != 4 || pSpatial.size() != 4)
    fatal(1, "%s: input and output of dims %s and %s; both must have four dims", pOp,
          dimsText(pDeep).c_str(), dimsText(pSpatial).c_str());
  if (pBlock < 1)
    fatal(1, "%s: Invalid blocksize of %d. Must be an integer greater than 0", pOp, pBlock);
  // Widened to 64 bits so that the square of a large block size does not overflow int32.
  const int64_t b = pBlock;
  // With a block of 2, deep dims [1, 12, 2, 3] match spatial dims [1, 3, 4, 6].
  if (pDeep[0] != pSpatial[0] || pDeep[1] != pSpatial[1] * b * b ||
      pDeep[2] * b != pSpatial[2] || pDeep[3] * b != pSpatial[3])
    fatal(1, "%s: dims %s and %s do not match a block size of %d", pOp,
          dimsText(pDeep).c_str(), dimsText(pSpatial).c_str(), pBlock);
}

/// pMove(deep index, spatial index) for every element, the deep tensor's
/// channel of block (by, bx) and spatial channel c being
/// (by x bs + bx) x C + c ("DCR") or c x bs^2 + by x bs + bx ("CRD").
template <typename Fn>
void forEachBlockElement(const Dims& pDeep, const Dims& pSpatial, int64_t pBlock, bool pCrd,
                         Fn pMove) {
  // The loops visit each spatial element once and each one maps to a different deep element. The
  // dims checked by checkBlocks hold equally many elements, so a move in either direction fills
  // its destination completely.
  const int64_t n = pSpatial[0], c = pSpatial[1], h = pSpatial[2], w = pSpatial[3];
  const int64_t cd = pDeep[1], hd = pDeep[2], wd = pDeep[3];
  for (int64_t b = 0; b < n; ++b)
    for (int64_t k = 0; k < c; ++k)
      for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
          // For a block of 2 and 3 spatial channels, the element at y = 1, x = 0 has block
          // position 2. Channel k then comes from deep channel 6 + k in DCR and 4k + 2 in CRD.
          const int64_t block = (y % pBlock) * pBlock + x % pBlock;
          const int64_t deep = pCrd ? k * pBlock * pBlock + block : block * c + k;
          pMove(((b * cd + deep) * hd + y / pBlock) * wd + x / pBlock,
                ((b * c + k) * h + y) * w + x);
        }
}

// Turns a refusal into a failed run; without it any unknown mode would be computed as DCR, since
// the callers only compare with "CRD".
void checkMode(const char* pOp, const std::string& pMode) {
  const std::string why = blockModeRefusal(pOp, pMode);
  if (!why.empty())
    fatal(1, "%s", why.c_str());
}

} // namespace

// Like padModeRefusal, an empty string means the mode is accepted; pOp only names the operator in
// the message.
std::string blockModeRefusal(const char* pOp, const std::string& pMode) {
  if (pMode != "DCR" && pMode != "CRD")
    return std::string(pOp) + ": Invalid mode of " + pMode + ". Must be a string in ['DCR', 'CRD']";
  return std::string();
}

// X is the deep side and Y the spatial one. The index walk is shared with computeSpaceToDepth, so
// the two are inverses of each other for the same mode and block size.
template <typename T>
void computeDepthToSpace(const Tensor& pX, int32_t pBlocksize, std::string pMode, Tensor& pY) {
  checkMode("DepthToSpace", pMode);
  checkBlocks("DepthToSpace", pX.dims, pY.dims, pBlocksize);
  typedef typename Raw<T>::type E;
  const E* x = reinterpret_cast<const E*>(pX.data->bytes());
  E* y = reinterpret_cast<E*>(pY.data->bytes());
  forEachBlockElement(pX.dims, pY.dims, pBlocksize, pMode == "CRD",
                      [&](int64_t pDeep, int64_t pSpatial) { y[pSpatial] = x[pDeep]; });
}

// The same walk with the roles turned: Y is the deep side here, so it goes first in both the check
// and the walk, and the callback writes to the deep index.
template <typename T>
void computeSpaceToDepth(const Tensor& pX, int32_t pBlocksize, std::string pMode, Tensor& pY) {
  checkMode("SpaceToDepth", pMode);
  checkBlocks("SpaceToDepth", pY.dims, pX.dims, pBlocksize);
  typedef typename Raw<T>::type E;
  const E* x = reinterpret_cast<const E*>(pX.data->bytes());
  E* y = reinterpret_cast<E*>(pY.data->bytes());
  forEachBlockElement(pY.dims, pX.dims, pBlocksize, pMode == "CRD",
                      [&](int64_t pDeep, int64_t pSpatial) { y[pDeep] = x[pSpatial]; });
}

template void computeDepthToSpace<float>(const Tensor&, int32_t, std::string, Tensor&);
template void computeDepthToSpace<float16>(const Tensor&, int32_t, std::string, Tensor&);
template void computeDepthToSpace<int8_t>(const Tensor&, int32_t, std::string, Tensor&);
template void computeSpaceToDepth<float>(const Tensor&, int32_t, std::string, Tensor&);
template void computeSpaceToDepth<float16>(const Tensor&, int32_t, std::string, Tensor&);
template void computeSpaceToDepth<int8_t>(const Tensor&, int32_t, std::string, Tensor&);

// ------------------------------------------------------------ MaxUnpool

namespace {

/// Where each flat index of one batch item lands in Y: the indices count
/// positions of the result the pooling attributes give ((X - 1) x stride -
/// pads + kernel), which fills the leading corner of a larger requested
/// output; without attributes they count Y's own positions.
std::vector<int64_t> unpoolPlaces(const Dims& pX, const Dims& pY, const Ints& pKernel,
                                  const Ints& pStrides, const Ints& pPads) {
  // Relies on the caller having checked that the rank is at least 3 and that X and Y have the same
  // rank.
  const size_t spatial = pX.size() - 2;
  // Holds [C, spatial dims...] of one batch item. The channel entry stays Y's, and the spatial
  // entries stay Y's too unless the kernel has exactly one value per spatial dim.
  Dims inferred(pY.begin() + 1, pY.end());
  if (pKernel.size() == spatial) {
    for (size_t k = 0; k < spatial; ++k) {
      // Strides that are not given count as 1, and pads are used only when a begin and an end are
      // present for every spatial dim.
      const int64_t stride = k < pStrides.size() ? pStrides[k] : 1;
      const int64_t pads = pPads.size() == 2 * spatial ? pPads[k] + pPads[spatial + k] : 0;
      // A pooled width of 2 with stride 2, kernel 2 and no pads gives (2 - 1) x 2 - 0 + 2 = 4.
      inferred[k + 1] = (pX[k + 2] - 1) * stride - pads + pKernel[k];
    }
  }
  const Dims out(pY.begin() + 1, pY.end());
  // Since no inferred dim exceeds Y's, every coordinate counted below is also a valid coordinate
  // of Y, and so every place lies inside one batch item.
  for (size_t k = 0; k < out.size(); ++k)
    if (inferred[k] > out[k] || inferred[k] < 0)
      fatal(1, "MaxUnpool: the pooled input of dims %s unpools to %s, beyond the output's dims %s",
            dimsText(pX).c_str(), dimsText(inferred).c_str(), dimsText(pY).c_str());
  const int64_t q = product(inferred, 0, inferred.size());
  std::vector<int64_t> place(static_cast<size_t>(q));
  std::vector<int64_t> coord(inferred.size(), 0);
  // An index is a row-major position in the inferred dims and is laid out again with Y's dims.
  // With inferred [1, 4, 4] and an output of [1, 5, 5], index 5 is coordinate (0, 1, 1) and lands
  // at 1 x 5 + 1 = 6.
  for (int64_t i = 0; i < q; ++i) {
    int64_t at = 0;
    for (size_t k = 0; k < out.size(); ++k)
      at = at * out[k] + coord[k];
    place[i] = at;
    // Steps the coordinate with the last dim fastest, carrying into the dim before it when one is
    // full, so that it stays in step with i.
    for (size_t k = coord.size(); k-- > 0;) {
      if (++coord[k] < inferred[k])
        break;
      coord[k] = 0;
    }
  }
  return place;
}

} // namespace

// Spreads the pooled values over an output filled with zeros, each at the position its index
// names. The shape check must precede unpoolPlaces, and the index check must precede the lookup in
// its result.
template <typename T>
void computeMaxUnpool(const Tensor& pX, const Tensor& pIndices, Tensor& pY, Ints pKernelShape,
                      Ints pStrides, Ints pPads) {
  const int64_t ny = countOf(pY);
  if (pX.dims.size() < 3 || pY.dims.size() != pX.dims.size() || pX.dims[0] != pY.dims[0] ||
      pX.dims[1] != pY.dims[1])
    fatal(1, "MaxUnpool: input of dims %s and output of dims %s differ in rank, batch or "
             "channels",
          dimsText(pX.dims).c_str(), dimsText(pY.dims).c_str());
  const int64_t batch = pY.dims[0];
  // p counts the elements of one batch item in X and q those in Y; indices are relative to a batch
  // item, so each item is addressed from n x q.
  const int64_t p = product(pX.dims, 1, pX.dims.size());
  const int64_t q = product(pY.dims, 1, pY.dims.size());
  const std::vector<int64_t> place =
      unpoolPlaces(pX.dims, pY.dims, pKernelShape, pStrides, pPads);
  // This can be smaller than q when the inferred result fills only a corner of Y, and the indices
  // are held to the smaller bound.
  const int64_t positions = static_cast<int64_t>(place.size());
  const std::vector<int64_t> index = indexValues(pIndices, "MaxUnpool", "indices");
  if (static_cast<int64_t>(index.size()) != batch * p)
    fatal(1, "MaxUnpool: %zu indices for an input of dims %s", index.size(),
          dimsText(pX.dims).c_str());
  for (int64_t i : index)
    if (i < 0 || i >= positions)
      fatal(1, "MaxUnpool: index %lld lies outside the %lld elements of a batch item of the "
               "output",
            static_cast<long long>(i), static_cast<long long>(positions));
  // int8 values are rescaled from X's parameters to Y's below, so both sides have to carry a scale
  // and a zero point.
  if (std::is_same<T, int8_t>::value &&
      (pX.scale.empty() || pX.zeroPoint.empty() || pY.scale.empty() || pY.zeroPoint.empty()))
    fatal(1, "MaxUnPool: can not find quantize parameter!");

  typedef typename Raw<T>::type E;
  const E* x = reinterpret_cast<const E*>(pX.data->bytes());
  E* y = reinterpret_cast<E*>(pY.data->bytes());
  const Quant qx = quantOf(pX), qy = quantOf(pY);
  // A zero is all zero bits in float and float16, but the output's zero point in int8. Positions
  // that no index names keep this fill.
  E fill = 0;
  if (std::is_same<T, int8_t>::value)
    fill = static_cast<E>(static_cast<int8_t>(qy.zeroPoint & 0xFF));
  std::fill(y, y + ny, fill);
  // When two indices of a batch item are equal, the later input element overwrites the earlier
  // one.
  for (int64_t n = 0; n < batch; ++n)
    for (int64_t j = 0; j < p; ++j) {
      const E v = x[n * p + j];
      E& to = y[n * q + place[index[n * p + j]]];
      // These are ordinary ifs, so every branch is compiled for every T; the casts keep them valid
      // for types that never take them.
      if (std::is_same<T, int8_t>::value) {
        // Code 10 at scale 0.5 and zero point 0, into scale 0.25 and zero point 3, gives 10 x 0.5
        // / 0.25 + 3 = 23.
        const float f = static_cast<float>(static_cast<int8_t>(v) - qx.zeroPoint) * qx.scale /
                            qy.scale + static_cast<float>(qy.zeroPoint);
        to = static_cast<E>(static_cast<int8_t>(truncatedCode(f, -128, 127, true)));
      } else if (std::is_same<T, float16>::value) {
        copyHalfCanonical(reinterpret_cast<const uint16_t*>(&v), reinterpret_cast<uint16_t*>(&to), 1);
      } else {
        to = v;
      }
    }
}

template void computeMaxUnpool<float>(const Tensor&, const Tensor&, Tensor&, Ints, Ints, Ints);
template void computeMaxUnpool<float16>(const Tensor&, const Tensor&, Tensor&, Ints, Ints, Ints);
template void computeMaxUnpool<int8_t>(const Tensor&, const Tensor&, Tensor&, Ints, Ints, Ints);

// ------------------------------------------------------------ ReverseSequence

std::string reverseSequenceRefusal(int64_t pBatchAxis, int64_t pTimeAxis) {
  char text[96];
  // The first rule broken decides the message, so the comparison of the two axes is reached only
  // when both are 0 or 1.
  if (pBatchAxis > 1 || pBatchAxis < 0)
    std::snprintf(text, sizeof(text), "Invalid batch_axis of %d. Must be 0 or 1!",
                  static_cast<int>(pBatchAxis));
  else if (pTimeAxis > 1 || pTimeAxis < 0)
    std::snprintf(text, sizeof(text), "Invalid time_axis of %d. Must be 0 or 1!",
                  static_cast<int>(pTimeAxis));
  else if (pBatchAxis == pTimeAxis)
    std::snprintf(text, sizeof(text),
                  "The time_axis and batch_axis must have different values, but both are %d",
                  static_cast<int>(pTimeAxis));
  else
    return std::string();
  // The return builds a std::string, so the text outlives the local buffer.
  return text;
}

// Reverses the first sequence_lens[b] steps of each batch entry and copies the remaining steps in
// place. Data moves in blocks made of all dims after the first two. X and Y must be separate
// buffers, since each block is written while others are still to be read.
template <typename T>
void computeReverseSequence(const Tensor& pX, const Tensor& pLengths, Tensor& pY,
                            int64_t pBatchAxis, int64_t pTimeAxis) {
  const std::string why = reverseSequenceRefusal(pBatchAxis, pTimeAxis);
  if (!why.empty())
    fatal(1, "%s", why.c_str());
  if (pX.dims.size() < 2)
    fatal(1, "Invalid input dims: %d. Must greater than 1.", static_cast<int>(pX.dims.size()));
  // The axes are 0 and 1 in one order or the other, so this single flag settles which of the first
  // two dims is time and which is batch.
  const bool timeMajor = pTimeAxis == 0;
  const int64_t steps = pX.dims[timeMajor ? 0 : 1];
  const int64_t batch = pX.dims[timeMajor ? 1 : 0];
  const int64_t block = product(pX.dims, 2, pX.dims.size());
  if (pLengths.dims.size() != 1 || pLengths.dims[0] != batch)
    fatal(1, "The sequence_lens shape must be [%d]. Got: %s.", static_cast<int>(batch),
          dimsText(pLengths.dims).c_str());
  // A larger output is accepted; only as many elements as X holds are written.
  if (countOf(pY) < countOf(pX))
    fatal(1, "ReverseSequence: output of dims %s is smaller than the input's %s",
          dimsText(pY.dims).c_str(), dimsText(pX.dims).c_str());
  const std::vector<int64_t> lengths = indexValues(pLengths, "ReverseSequence", "sequence_lens");
  // The upper bound keeps len - t - 1 within the steps of the input.
  for (int64_t len : lengths)
    if (len < 0 || len > steps)
      fatal(1, "ReverseSequence: Invalid sequence length of %lld. Must be an integer in [0, %lld]",
            static_cast<long long>(len), static_cast<long long>(steps));
  const size_t bytes = static_cast<size_t>(block) * sizeof(T);
  const uint8_t* x = pX.data->bytes();
  uint8_t* y = pY.data->bytes();
  // Offsets count elements and are turned into bytes at the copy.
  auto offset = [&](int64_t b, int64_t t) {
    return timeMajor ? (batch * t + b) * block : (steps * b + t) * block;
  };
  for (int64_t b = 0; b < batch; ++b) {
    // A length of 0 is raised to 1, which gives the same result: reversing a single step leaves it
    // where it is.
    const int64_t len = std::max<int64_t>(lengths[b], 1);
    for (int64_t t = 0; t < steps; ++t) {
      // With length 3 of 5 steps, steps 0, 1, 2 go to 2, 1, 0, while 3 and 4 stay.
      const int64_t to = t < len ? offset(b, len - t - 1) : offset(b, t);
      std::memcpy(y + to * sizeof(T), x + offset(b, t) * sizeof(T), bytes);
    }
  }
}

template void computeReverseSequence<float>(const Tensor&, const Tensor&, Tensor&, int64_t, int64_t);
template void computeReverseSequence<float16>(const Tensor&, const Tensor&, Tensor&, int64_t, int64_t);
template void computeReverseSequence<int8_t>(const Tensor&, const Tensor&, Tensor&, int64_t, int64_t);
template void computeReverseSequence<int16_t>(const Tensor&, const Tensor&, Tensor&, int64_t, int64_t);

// ------------------------------------------------------------ Gather, Tile

namespace {

/// Calls pRun(source element, destination element, count) for every run of
/// Gather's output, after checking the indices and the output's size.
template <typename F>
void forEachGatherRun(const Tensor& pX, const Tensor& pIndices, const Tensor& pY, int64_t pAxis, F pRun) {
  const int64_t axis = normalizedAxis(pAxis, pX.dims.size(), "Gather");
  const int64_t along = pX.dims[axis];
  const int64_t outer = product(pX.dims, 0, axis);
  const int64_t inner = product(pX.dims, axis + 1, pX.dims.size());
  std::vector<int64_t> index = indexValues(pIndices, "Gather", "indices");
  const int64_t n = static_cast<int64_t>(index.size());
  // Only the element counts are compared, so Y's dims may group the same elements differently.
  if (outer * n * inner != product(pY.dims, 0, pY.dims.size()))
    fatal(1, "Gather: input of dims %s with indices of dims %s does not give the output's dims %s",
          dimsText(pX.dims).c_str(), dimsText(pIndices.dims).c_str(), dimsText(pY.dims).c_str());
  // Taken by reference because negative indices are rewritten: on an axis of 4, -1 becomes 3. All
  // indices are checked before the first run is passed on, so a bad one leaves Y untouched.
  for (int64_t& i : index) {
    if (i < -along || i >= along)
      fatal(1, "Gather: index %lld lies outside [%lld, %lld] of axis %lld", static_cast<long long>(i),
            static_cast<long long>(-along), static_cast<long long>(along - 1),
            static_cast<long long>(axis));
    if (i < 0)
      i += along;
  }
  // For X of dims [2, 3, 4], axis 1 and indices [2, 0], outer is 2, along 3 and inner 4. At o = 1,
  // k = 0 the run starts at source (3 + 2) x 4 = 20 and destination (2 + 0) x 4 = 8 and is 4 long.
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t k = 0; k < n; ++k)
      pRun((o * along + index[k]) * inner, (o * n + k) * inner, inner);
}

} // namespace

// T only sets the element width here: the runs are copied as bytes with no conversion, so X and Y
// must hold elements of the same type. computeGatherMixed serves the case where they differ.
template <typename T>
void computeGather(const Tensor& pX, const Tensor& pIndices, Tensor& pY, int64_t pAxis) {
  const uint8_t* x = pX.data->bytes();
  uint8_t* y = pY.data->bytes();
  forEachGatherRun(pX, pIndices, pY, pAxis, [&](int64_t pFrom, int64_t pAt, int64_t pCount) {
    std::memcpy(y + pAt * sizeof(T), x + pFrom * sizeof(T), static_cast<size_t>(pCount) * sizeof(T));
  });
}

void computeGatherMixed(const Tensor& pX, const Tensor& pIndices, Tensor& pY, int64_t pAxis) {
  // The cast gives both list entries the same pointer type, which the braced list needs for its
  // type to be deduced.
  for (const Tensor* t : {&pX, static_cast<const Tensor*>(&pY)})
    if (!convertibleKind(t->kind()))
      fatal(1, "Gather: '%s' holds %s elements; a Gather that changes the element type reads and "
               "writes int8, float16 and float",
            t->getName().c_str(), onnc::Value::typeName(t->kind()));
  forEachGatherRun(pX, pIndices, pY, pAxis, [&](int64_t pFrom, int64_t pAt, int64_t pCount) {
    copyConverted(pX, pFrom, pY, pAt, pCount);
  });
}

// Repeats X along each axis by walking the output one row at a time and copying the matching input
// row.
template <typename T>
void computeTile(const Tensor& pX, const Tensor& pRepeats, Tensor& pY) {
  const std::vector<int64_t> repeats = indexValues(pRepeats, "Tile", "repeats");
  const size_t r = pX.dims.size();
  // Rank 0 is refused as well, because the code below takes the last dim.
  if (repeats.size() != r || r == 0)
    fatal(1, "Tile: %zu repeats for an input of dims %s", repeats.size(),
          dimsText(pX.dims).c_str());
  Dims o(r);
  for (size_t k = 0; k < r; ++k) {
    if (repeats[k] < 0)
      fatal(1, "Tile: Invalid repeat of %lld. Must not be negative",
            static_cast<long long>(repeats[k]));
    o[k] = pX.dims[k] * repeats[k];
  }
  if (product(o, 0, r) != product(pY.dims, 0, pY.dims.size()))
    fatal(1, "Tile: input of dims %s repeated %s does not give the output's dims %s",
          dimsText(pX.dims).c_str(), dimsText(repeats).c_str(), dimsText(pY.dims).c_str());
  const int64_t total = product(o, 0, r);
  // This return is also needed by the loop: past it no dim and no repeat is zero, so the
  // remainders have a divisor and the step of one output row moves forward.
  if (total <= 0)
    return;
  const std::vector<int64_t> stride = rowMajorStrides(pX.dims);
  const T* x = elements<T>(pX);
  T* y = elements<T>(pY);
  // An odometer over the output's leading coordinates; each output row is
  // the input row (coordinates taken modulo the input's dims) repeated.
  const int64_t row = pX.dims[r - 1];
  std::vector<int64_t> counter(r, 0);
  // For X of dims [2, 3] and repeats [2, 2] the output is [4, 6]. At 12 the counter is 2, which
  // modulo 2 selects input row 0, and its 3 elements are written twice.
  for (int64_t at = 0; at < total; at += o[r - 1]) {
    int64_t base = 0;
    for (size_t k = 0; k + 1 < r; ++k)
      base += (counter[k] % pX.dims[k]) * stride[k];
    for (int64_t j = 0; j < repeats[r - 1]; ++j)
      std::memcpy(y + at + j * row, x + base, static_cast<size_t>(row) * sizeof(T));
    // Only the leading coordinates are counted, the last axis being covered by the row copies; for
    // rank 1 there are none and the outer loop runs once.
    for (size_t k = r - 1; k-- > 0;) {
      if (++counter[k] < o[k])
        break;
      counter[k] = 0;
    }
  }
}

template void computeGather<float>(const Tensor&, const Tensor&, Tensor&, int64_t);
template void computeGather<float16>(const Tensor&, const Tensor&, Tensor&, int64_t);
template void computeGather<int8_t>(const Tensor&, const Tensor&, Tensor&, int64_t);
template void computeGather<int16_t>(const Tensor&, const Tensor&, Tensor&, int64_t);
template void computeGather<int64_t>(const Tensor&, const Tensor&, Tensor&, int64_t);
template void computeTile<float>(const Tensor&, const Tensor&, Tensor&);
template void computeTile<float16>(const Tensor&, const Tensor&, Tensor&);
template void computeTile<int8_t>(const Tensor&, const Tensor&, Tensor&);

// ------------------------------------------------------------ cxReorg, cxConvTransposePad

template <typename T>
void computeCxReorg(const Tensor& pX, Tensor& pY, int32_t pStride, bool pReverse, std::string) {
  if (pX.dims.size() != 4)
    fatal(1, "cxReorg: input of dims %s; it must have four dims", dimsText(pX.dims).c_str());
  if (pStride < 1)
    fatal(1, "cxReorg: Invalid stride of %d. Must be an integer greater than 0", pStride);
  const int64_t n = pX.dims[0], c = pX.dims[1], h = pX.dims[2], w = pX.dims[3];
  const int64_t s = pStride;
  // Without this the division below would drop the surplus channels, and the index arithmetic
  // would no longer cover the data one to one.
  if (c % (s * s) != 0)
    fatal(1, "cxReorg: %lld channels are no multiple of stride x stride = %lld",
          static_cast<long long>(c), static_cast<long long>(s * s));
  if (countOf(pY) < n * c * h * w)
    fatal(1, "cxReorg: output of dims %s is smaller than the input's %s",
          dimsText(pY.dims).c_str(), dimsText(pX.dims).c_str());
  // The channel count of the large layout, in which each s x s block of positions takes up s x s
  // channels of the small one.
  const int64_t cs = c / (s * s);
  typedef typename Raw<T>::type E;
  const E* x = reinterpret_cast<const E*>(pX.data->bytes());
  E* y = reinterpret_cast<E*>(pY.data->bytes());
  for (int64_t b = 0; b < n; ++b)
    for (int64_t k = 0; k < c; ++k) {
      // For 12 channels and stride 2, cs is 3; channel 7 splits into large channel 1 and block
      // position 2, which is row 1, column 0 of the block.
      const int64_t c2 = k % cs, e = k / cs;
      for (int64_t i = 0; i < h; ++i) {
        // Both indices are built from X's dims: this one views a buffer as [n, cs, s x h, s x w],
        // the next as [n, c, h, w]. The two views have the same element count, so either can
        // address X or Y.
        const int64_t row = ((b * cs + c2) * (s * h) + i * s + e / s) * (s * w) + e % s;
        const int64_t small = ((b * c + k) * h + i) * w;
        for (int64_t j = 0; j < w; ++j) {
          // In reverse X is read in the small layout and spread over the large one. Otherwise X's
          // buffer is read in the large layout, whatever its dims say, and gathered into the small
          // one.
          if (pReverse)
            y[row + j * s] = x[small + j];
          else
            y[small + j] = x[row + j * s];
        }
      }
    }
}

template <typename T>
void computeCxConvTransposePad(const Tensor& pX, Tensor& pY, const Ints& pStrides,
                               const Ints& pKernelShape, const Ints& pOutputPadding,
                               const Ints& pPads, int64_t, int64_t, std::string, uint32_t) {
  // The first half of a transposed convolution: the input's rows and columns
  // placed a stride apart on a zero grid, behind a border of kernel - pad - 1
  // (and output padding at the end), so that a stride-1 convolution with the
  // turned kernel gives the transposed convolution. A negative border crops.
  if (pX.dims.size() != 4 || pY.dims.size() != 4)
    fatal(1, "cxConvTransposePad: input of dims %s and output of dims %s; both must have four dims",
          dimsText(pX.dims).c_str(), dimsText(pY.dims).c_str());
  // Missing list entries take a default; below, a missing second stride or kernel size repeats the
  // first, and missing pads are 0.
  auto at = [](const Ints& pList, size_t pIndex, int64_t pDefault) {
    return pIndex < pList.size() ? pList[pIndex] : pDefault;
  };
  const int64_t sh = at(pStrides, 0, 1), sw = at(pStrides, 1, sh);
  const int64_t kh = at(pKernelShape, 0, 1), kw = at(pKernelShape, 1, kh);
  if (sh < 1 || sw < 1)
    fatal(1, "cxConvTransposePad: Invalid stride of %lld x %lld. Must be integers greater than 0",
          static_cast<long long>(sh), static_cast<long long>(sw));
  // Kernel 3 with pad 1 leaves a border of 1, so three input columns at stride 2 land in columns
  // 1, 3 and 5. Kernel 1 with pad 1 gives -1, and the first column falls outside the output.
  const int64_t leadH = kh - at(pPads, 0, 0) - 1, leadW = kw - at(pPads, 1, 0) - 1;
  const int64_t n = pX.dims[0], c = pX.dims[1], h = pX.dims[2], w = pX.dims[3];
  // The output's height and width are taken as given and not checked against strides and kernel;
  // the bounds tests in the loops drop whatever does not fit.
  const int64_t oh = pY.dims[2], ow = pY.dims[3];
  if (pY.dims[0] != n || pY.dims[1] != c)
    fatal(1, "cxConvTransposePad: output of dims %s for an input of dims %s",
          dimsText(pY.dims).c_str(), dimsText(pX.dims).c_str());
  (void)pOutputPadding; // the trailing border is the rest of the output
  typedef typename Raw<T>::type E;
  const E* x = reinterpret_cast<const E*>(pX.data->bytes());
  E* y = reinterpret_cast<E*>(pY.data->bytes());
  // The grid's zeros are the output's code of 0.0 (its zero point in int8).
  E zero = E();
  if (std::is_same<T, int8_t>::value)
    zero = static_cast<E>(std::max(-128, std::min(127, quantOf(pY).zeroPoint)));
  // The fill must come first, as the loops below write only the grid points that an input element
  // lands on.
  std::fill(y, y + n * c * oh * ow, zero);
  // Batch and channel are walked as one index, which works because both are equal in X and Y.
  // Values are copied as codes, without requantisation.
  for (int64_t p = 0; p < n * c; ++p)
    for (int64_t i = 0; i < h; ++i) {
      const int64_t row = leadH + i * sh;
      if (row < 0 || row >= oh)
        continue;
      for (int64_t j = 0; j < w; ++j) {
        const int64_t col = leadW + j * sw;
        if (col >= 0 && col < ow)
          y[(p * oh + row) * ow + col] = x[(p * h + i) * w + j];
      }
    }
}

template void computeCxReorg<float>(const Tensor&, Tensor&, int32_t, bool, std::string);
template void computeCxReorg<float16>(const Tensor&, Tensor&, int32_t, bool, std::string);
template void computeCxReorg<int8_t>(const Tensor&, Tensor&, int32_t, bool, std::string);
template void computeCxConvTransposePad<float>(const Tensor&, Tensor&, const Ints&, const Ints&, const Ints&, const Ints&, int64_t, int64_t, std::string, uint32_t);
template void computeCxConvTransposePad<float16>(const Tensor&, Tensor&, const Ints&, const Ints&, const Ints&, const Ints&, int64_t, int64_t, std::string, uint32_t);
template void computeCxConvTransposePad<int8_t>(const Tensor&, Tensor&, const Ints&, const Ints&, const Ints&, const Ints&, int64_t, int64_t, std::string, uint32_t);

// ------------------------------------------------------------ proposal sort

namespace {

// A record is five consecutive floats, and the score that decides the order is the last of them.
const int kRecordFloats = 5;

inline float scoreOf(const float* pRecords, int32_t pIndex) {
  return pRecords[pIndex * kRecordFloats + 4];
}

// Exchanges whole records, so the other four values stay with their score; the two indices must
// differ, as the ranges may not overlap.
inline void swapRecords(float* pRecords, int32_t pA, int32_t pB) {
  std::swap_ranges(pRecords + pA * kRecordFloats, pRecords + (pA + 1) * kRecordFloats,
                   pRecords + pB * kRecordFloats);
}

} // namespace

// A quicksort by falling score over the records pLeft to pRight, both included, that stops once
// the first pTopN positions are settled. It recurses into the higher-scored part and loops over
// the rest. pTopN is a position counted from the start of pRecords, so it is passed on unchanged.
// Records with equal scores may change their relative order.
void sortProposalsByScore(float* pRecords, int32_t pLeft, int32_t pRight, int32_t pTopN) {
  const int32_t limit = std::min(pRight, pTopN);
  int32_t left = pLeft;
  do {
    // An empty range has no pivot to read.
    if (pRight < left)
      return;
    const float pivot = scoreOf(pRecords, left);
    int32_t i = left + 1, j = pRight;
    // Scores 5, 9, 3, 7 with pivot 5: i stops at 3 and j at 7, and they are swapped to give 5, 9,
    // 7, 3. The pointers then cross with j at 7, the pivot is swapped there, and the result is 7,
    // 9, 5, 3.
    while (i <= j) {
      while (i <= pRight && !(pivot > scoreOf(pRecords, i)))
        ++i;
      while (j > left && !(pivot < scoreOf(pRecords, j)))
        --j;
      // The two stops need a score below and a score above the pivot, so i and j are never equal
      // here. If they have crossed, nothing is left to exchange.
      if (i <= j) {
        swapRecords(pRecords, i, j);
        ++i;
        --j;
      }
    }
    // j is now the pivot's final place: no score before it is lower and none after it is higher.
    // When j is still at left, the pivot already stands there.
    if (j > left)
      swapRecords(pRecords, left, j);
    if (j - 1 > left)
      sortProposalsByScore(pRecords, left, j - 1, pTopN);
    // The loop takes over the lower-scored part. It ends when that part starts at or beyond pTopN,
    // leaving those records unsorted, or when at most one record remains.
    left = j + 1;
  } while (left < limit);
}

} // namespace qelv
