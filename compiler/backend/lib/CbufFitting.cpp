//===- CbufFitting.cpp - Feature rows and weights in the convolution buffer ===//
#include <qelv/QELVTargetContext.h>

#include "BackendDiag.h"

#include <qelv/QELVTargetType.h>

#include <algorithm>
#include <cmath>

using qelv::backend::fatal;

namespace {

// Works out how many convolution-buffer entries one feature row takes, and whether enough rows fit
// beside the weights. getDatainEntries is the base: the width fitters shrink a row until its count
// is within datain_entries_limit. The bank tests take the banks left after getConvWeightBanks,
// turn them into rows and compare these with the kernel's dilated height or, for a depthwise tile,
// with the tile's height. fitTileToBanks and findMinTileCount repeat such a test over growing
// channel counts or tile counts. Nothing here changes the context, and a shape for which no width
// or split works ends the compilation.
int maskUp(int x, int n) { return (x + n - 1) & (-n); }
int ceilDiv(int x, int n) { return (x + n - 1) / n; }
// Half the width, rounded up to an even number: 10 gives 6, 6 gives 4, 4 gives 2. A width of 2
// gives 2 again, so loops that use it must stop when the result no longer shrinks.
int halveEven(int pWidth) { return (pWidth / 2 + 1) & ~1; }

struct Kernel {
  int rows, cols, extentRows, extentCols;
};

// Reads the kernel's height and width from dimensions 2 and 3 and widens them by the dilations: 3
// rows with dilation 2 span 2 * 2 + 1 = 5 feature rows. The extents, not the plain sizes, decide
// how many feature rows must be in the buffer at once.
Kernel kernelOf(const std::vector<int32_t>& pWeight, const std::vector<int32_t>& pDilations) {
  if (pWeight.size() < 4 || pDilations.size() < 2)
    fatal(1, "a convolution weight needs 4 dimensions and 2 dilations (got %zu and %zu)",
          pWeight.size(), pDilations.size());
  Kernel k;
  k.rows = pWeight[2];
  k.cols = pWeight[3];
  k.extentRows = (k.rows - 1) * pDilations[0] + 1;
  k.extentCols = (k.cols - 1) * pDilations[1] + 1;
  return k;
}

} // namespace

// Counts whole entries first and then the share of the leftover channels. With 64-byte entries,
// 16-byte atoms and 8-bit data, an entry holds 64 elements in 4 atoms; a row 10 wide with 80
// channels takes 10 entries for the first 64 channels and ceil(10 / 4) = 3 for the last 16, so 13.
int QELVTargetContext::getDatainEntries(int pWidth, int pChannels, int pBits) const {
  const int atomBytes = atom_bits / 8;
  int w = pWidth, c = pChannels;
  const bool t = target_type == qelv::kTargetT3 || target_type == qelv::kTargetT4;
  // On T3 and T4 a four-channel row is counted as packed pixels. With a 16-byte atom f is 4, so a
  // width of 10 becomes 3 atoms of 16 channels.
  if (t && c == 4 && c < atomBytes) {
    const int f = atom_bits / 32;
    w = static_cast<int>(std::ceil(static_cast<double>(w) / f));
    c = 4 * f;
  }
  const int epe = 8 * cbuf_entry_bytes / pBits;
  const int atomsPerEntry = cbuf_entry_bytes / atomBytes;
  const int perAtom = epe / atomsPerEntry;
  int h = w * (c / epe);
  const int r = c % epe;
  if (atomsPerEntry == 4) {
    // The leftover must be a whole number of atoms, since any other remainder matches no case and
    // adds no entries. The bank tests therefore round their channels up before calling.
    if (r == 3 * perAtom)
      h += w;
    else if (r == 2 * perAtom)
      h += ceilDiv(w, 2);
    else if (r == perAtom)
      h += ceilDiv(w, 4);
  } else if (atomsPerEntry == 2) {
    if (r == perAtom)
      h += ceilDiv(w, 2);
  } else {
    QELV_LOG_E("get data entries error: invalid surface number!");
  }
  // Going over the limit is only logged and the true count is still returned, because
  // fitWidthToDatainEntries compares that count with the limit to decide whether to go on halving.
  if (h > datain_entries_limit)
    QELV_LOG_W("DatainEntries overflow, need to tiling more, datain_entries: %d, limitation: %d", h,
               datain_entries_limit);
  return h;
}

// Halves the width until the row is within the limit, and returns the width unchanged when it
// already is. Each try that is too wide also logs the overflow warning of getDatainEntries.
int QELVTargetContext::fitWidthToDatainEntries(int pWidth, int pChannels, int pBits) const {
  int w = pWidth;
  while (getDatainEntries(w, pChannels, pBits) > datain_entries_limit) {
    const int next = halveEven(w);
    // halveEven stalls at 2, so without this check a row too deep for the limit would loop for
    // ever.
    if (next >= w)
      fatal(1, "a row of %d channels of %d bits does not fit the %d CBUF entries of %s even %d "
               "pixels wide",
            pChannels, pBits, datain_entries_limit, name.c_str(), w);
    w = next;
  }
  return w;
}

namespace qelv {

// Image rows are counted in fixed pixels per entry, without the context's entry size. Three
// channels cost as much as four: a packed 8-bit row of 1920 pixels takes 1920 / 4 = 480 entries, a
// single-channel one 1920 / 16 = 120. At 16 bits half as many pixels share an entry.
int getArgbDatainEntries(int pWidth, int pChannels, int pBits) {
  const bool packed = pChannels == 3 || pChannels == 4;
  if (pBits != 8 && pBits != 16)
    fatal(1, "Illegal argb input type_bits %d, not support now", pBits);
  if (!packed && pChannels != 1)
    fatal(1, "Illegal argb input channel %d", pChannels);
  if (pBits == 8)
    return packed ? (pWidth + 3) / 4 : (pWidth + 15) / 16;
  return packed ? (pWidth + 1) / 2 : (pWidth + 7) / 8;
}

} // namespace qelv

// The same halving as fitWidthToDatainEntries, but with the image count. With a limit of 600, a
// packed 8-bit row of 4096 pixels needs 1024 entries and is cut to 2048 pixels, which need 512.
int QELVTargetContext::fitArgbWidthToDatainEntries(int pWidth, int pChannels, int pBits) const {
  int w = pWidth;
  while (qelv::getArgbDatainEntries(w, pChannels, pBits) > datain_entries_limit) {
    const int next = halveEven(w);
    if (next >= w)
      fatal(1, "an image row of %d channels does not fit the %d CBUF entries of %s even %d "
               "pixels wide",
            pChannels, datain_entries_limit, name.c_str(), w);
    w = next;
  }
  return w;
}

bool QELVTargetContext::isFeatureTooLarge(const Shape& pWeight, const Shape& pDilations, int pBytes,
                                          bool pSkip, bool pSwap, bool pPair,
                                          int pDataBytes) const {
  if (pSkip)
    return false;
  const Kernel k = kernelOf(pWeight, pDilations);
  const int o = pSwap ? pWeight[0] : pWeight[1];
  const int m = pSwap ? pWeight[1] : pWeight[0];
  // A pDataBytes of 0 means that the feature elements are as wide as those of the weight. The
  // feature row is counted with this width, the weight banks with pBytes.
  const int t = pDataBytes ? pDataBytes : pBytes;
  const int r = atomElements(t);
  const int ca = ((o + r) / r) * r;
  const int a = getDatainEntries(k.extentCols, ca, 8 * t);
  const int b = getConvWeightBanks(false, k.rows, k.cols, o + getLinePadding(false, o, pBytes), m,
                                   pBytes, pPair);
  if (a <= 0)
    return false;
  const int rowsFit = (cbuf_banks - b) * cbuf_bank_entries / a;
  if (k.extentRows <= rowsFit)
    return false;
  // A kernel window that does not fit is reported only when there are more kernels than both half
  // the atomic K and one atom's elements; with fewer kernels the answer is false even though the
  // rows do not fit.
  return m > std::max(getAtomicK(8 * t) / 2, r);
}

// Despite the name, true means that the kernel's rows do not fit beside the weights. False is also
// the answer when pSkip is set or a row takes no entries.
bool QELVTargetContext::checkFeatureFitsBanks(const Shape& pWeight, int pSize,
                                              const Shape& pDilations, int pBytes, bool pSkip,
                                              bool pSwap, bool pPair) const {
  if (pSkip)
    return false;
  const Kernel k = kernelOf(pWeight, pDilations);
  const int o = pSwap ? pWeight[0] : pWeight[1];
  const int m = pSwap ? pWeight[1] : pWeight[0];
  const int r = atomElements(pBytes);
  const int ca = ceilDiv(o, r) * r;
  const int a = getDatainEntries(k.extentCols, ca, 8 * pBytes);
  if (a <= 0)
    return false;
  const int channels = o + getLinePadding(false, o, pBytes);
  const int katom = getAtomicK(8 * pBytes);
  auto rowsFit = [&](int pKernels) {
    const int b = getConvWeightBanks(false, k.rows, k.cols, channels, pKernels, pBytes, pPair);
    return (cbuf_banks - b) * cbuf_bank_entries / a;
  };
  if (rowsFit(m) < k.extentRows) {
    // With all kernels loaded the rows do not fit. A large weight is then rejected at once: with
    // an atomic K of 32 and one-byte elements the threshold is 32 * 5000 = 160000.
    if (katom * 5000 * pBytes < pSize)
      return true;
    // With no more than half the atomic K of kernels, the last test would ask about the same
    // number of kernels again, so the answer is already known.
    if (katom / 2 >= m)
      return true;
  }
  // Otherwise the rows only have to fit beside at most half an atomic K of kernels.
  return rowsFit(std::min(m, katom / 2)) < k.extentRows;
}

// Finds how many channels a depthwise tile may have so that its full height fits beside its
// weights. It returns all channels, one atomic unit, or a multiple of the unit in between.
int QELVTargetContext::fitTileToBanks(const Shape& pFeature, const Shape& pWeight, int pBits,
                                      bool pPair, int pDataBits) const {
  if (pFeature.size() < 4 || pWeight.size() < 4)
    fatal(1, "a depthwise tile needs 4-dimensional feature and weight shapes");
  const int c = pFeature[1], h = pFeature[2], w = pFeature[3];
  const int unit = getDepthwiseAtomic(pBits);
  // A unit of 0 would keep the search loop below from ever advancing.
  if (unit <= 0)
    fatal(1, "%s has no depthwise atomic for %d-bit data", name.c_str(), pBits);
  // maskUp works by masking bits, so the unit has to be a power of two.
  const int all = maskUp(c, unit);
  const int db = pDataBits ? pDataBits : pBits;
  auto rowsFit = [&](int pChannels) {
    const int banks =
        getConvWeightBanks(true, pWeight[2], pWeight[3], pChannels, 1, pBits / 8, pPair);
    const int entries = getDatainEntries(w, pChannels, db);
    // A row without entries cannot limit the height, and h + 1 makes the first test succeed
    // instead of dividing by zero.
    return entries > 0 ? (cbuf_banks - banks) * cbuf_bank_entries / entries : h + 1;
  };
  if (h < rowsFit(all))
    return c;
  if (h >= rowsFit(unit))
    return unit;
  // Goes up in units until the rows that fit drop to the height or below. Take a height of 18, a
  // unit of 16 and 40 channels rounded up to 48: if 32 channels leave 20 rows and 48 leave 15, the
  // search stops at 48 and returns 32. An exact match keeps the current count.
  for (int x = 2 * unit; x <= all; x += unit) {
    const int rows = rowsFit(x);
    if (rows <= h)
      return rows < h ? x - unit : x;
  }
  return all;
}

namespace qelv {

// Tries 2, 3, 4 and more tiles along the chosen weight dimension and returns the first count whose
// tile fits. It starts at 2, so it never answers that no split is needed. Sizes are counted for
// 16-bit elements throughout.
int findMinTileCount(const QELVTargetContext& pContext, const std::vector<int32_t>& pWeight,
                     int pSize, const std::vector<int32_t>& pDilations, bool pSplitDim0,
                     bool pPair) {
  const Kernel k = kernelOf(pWeight, pDilations);
  const QELVTargetContext& c = pContext;
  const int split = pSplitDim0 ? pWeight[0] : pWeight[1];
  const int other = pSplitDim0 ? pWeight[1] : pWeight[0];
  const int perAtom = c.atom_bits / 16;
  const int k16 = c.getAtomicK(16);
  const int c16 = c.getAtomicC(16);
  // Past a tile of one kernel (or channel) no further split changes anything.
  for (int n = 2; n <= std::max(split, 2); ++n) {
    const int l = ceilDiv(split, n);
    const int t = maskUp(l, perAtom);
    const int w = c16 > 0 ? t % c16 : 0;
    int extra = 0;
    // The channels left over beyond whole atomic C groups are rounded up to half an entry divided
    // by a power of two, and to no less than an eighth of an entry. With 128-byte entries a
    // leftover of 24 gives ratio 2 and extra 32, a leftover of 40 gives ratio 1 and extra 64.
    if (w != 0) {
      const int half = c.cbuf_entry_bytes / 2;
      const int ratio = half / std::max(c.cbuf_entry_bytes / 8, w);
      // The small addend keeps a logarithm that comes out just under a whole number from being cut
      // down to the next lower one.
      const int e = ratio < 1 ? 0 : static_cast<int>(std::log2(double(ratio)) + 0.0001);
      extra = half / (1 << e);
    }
    const int a = c.getDatainEntries(k.extentCols, perAtom * ceilDiv(l, perAtom), 16);
    auto rowsFit = [&](int pKernels) {
      const int banks = c.getConvWeightBanks(false, k.rows, k.cols, t + extra - w, pKernels, 2, pPair);
      return a > 0 ? (c.cbuf_banks - banks) * c.cbuf_bank_entries / a : k.extentRows;
    };
    // The second condition lets a small weight through although its full kernel count does not
    // fit, but only if it has more than half an atomic K of kernels; otherwise the inner test
    // would repeat the failed one.
    if (rowsFit(other) >= k.extentRows || (k16 * 10000 >= pSize && k16 / 2 < other)) {
      if (rowsFit(std::min(other, k16 / 2)) >= k.extentRows)
        return n;
    }
  }
  backend::fatal(1, "no split of the weight [%d, %d, %d, %d] into up to %d tiles fits the CBUF "
                    "of %s",
                 pWeight[0], pWeight[1], pWeight[2], pWeight[3], std::max(split, 2),
                 c.name.c_str());
}

} // namespace qelv
