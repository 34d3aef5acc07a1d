//===- TilingPlanner.cpp - Tiles of one V2 convolution --------------------===//
//
// The planner decides how many input channels and kernels one pass of the
// NPU handles, checks that the weights and the feature lines fit the twelve
// convolution-buffer banks, cuts the width (x tiles) and the height (y
// tiles), cuts the kernels (k tiles) and shares tiles among one, two or three
// cores. It plans every allowed core count, so that the emitter takes the
// entries of the core count it emits for. A layer it cannot handle ends the
// compilation with a message describing the layer.
//
//===----------------------------------------------------------------------===//
#include "GraphEditing.h"

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>
#include <qelv/OperatorTests.h>
#include <qelv/QELVOperatorTilingInfo.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/npuprep/TilingPasses.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace qelv {

using namespace npu;

namespace {

// Turns one convolution into a list of tile configs for every allowed core count and batch item.
// planConvolution creates a Planner, which reads the layer once and then runs a pass per core
// count and batch item: channels and weight banks first, then x tiles, y tiles, kernel tiles and
// finally the configs. The steps talk through members and through the weight bank fields of the
// pass object, so each relies on the ones before it having run in the same pass. A layer that
// cannot be planned leaves by exception.
int32_t ceilDiv(int64_t pA, int64_t pB) {
  // Negative dividends round towards zero, which is also their ceiling: 7 / 2 gives 4 and -5 / 2
  // gives -2. A divisor of zero or less yields 0 rather than a trap.
  return static_cast<int32_t>(pB > 0 ? (pA >= 0 ? (pA + pB - 1) / pB : -((-pA) / pB)) : 0);
}
// The step need not be a power of two; a step of zero or less returns the value unchanged.
int32_t roundUp(int32_t pValue, int32_t pStep) {
  return pStep > 0 ? ceilDiv(pValue, pStep) * pStep : pValue;
}

/// The y tiles of one x tile, as the row tiling leaves them.
struct RowPlan {
  // Holds one entry more than there are tiles: tile i runs from bounds[i] to bounds[i + 1], in
  // input rows counted before trim and padding are applied.
  std::vector<int32_t> bounds;    ///< begins with -pt
  std::vector<uint8_t> dataReuse; ///< one per y tile
  std::vector<uint8_t> weightReuse;
  std::vector<std::pair<int32_t, int32_t>> cores; ///< (index, mask) per y tile; empty: none
  // Banks given to the weights for this x tile; the remaining banks hold feature data.
  int32_t weightBanks = 0;
};

// Lives for one convolution. readLayer fills the shape and attribute members once; channel,
// kernel, bank and core members are set anew in each pass and are valid only inside it.
class Planner {
public:
  Planner(QELVTilingPass& pPass, QELVTargetContext& pContext, const onnc::Conv& pConv,
          const onnc::ComputeOperator& pTensors)
      : m_Pass(pPass), m_Ctx(pContext), m_Conv(pConv), m_Tensors(pTensors) {}

  void plan(QELVOperatorTilingInfo& pInfo);

private:
  /// The kernel tiles of one pass: the same for every y tile, or one range
  /// per core.
  struct KernelTiles {
    std::vector<std::pair<int32_t, int32_t>> ranges; ///< [begin, end) of the kernels
    std::vector<std::pair<int32_t, int32_t>> cores;  ///< (index, mask) per range when spread
    // tiled means one pass cannot take the kernels whole. oneCore is the tiled case under a
    // multi-core plan, perCore the untiled case with one range per core, so the two exclude each
    // other.
    bool tiled = false, oneCore = false, perCore = false;
  };

  /// Reads the layer's shapes, attributes and precision; returns the input
  /// channels a tile takes (fewer for a depthwise layer the banks cannot
  /// hold whole).
  int32_t readLayer();
  /// The core counts the model's core mode plans for.
  std::vector<int> coreCounts() const;
  /// The tiles of one core count and batch item, appended to pInfo.
  void planPass(QELVOperatorTilingInfo& pInfo, int pCores, int32_t pBatch, int32_t pTileChannels);
  /// The kernel channels of a pass (and the kernels of a tile in m_Kt, the
  /// CBUF banks set for them); pTiled: whether the kernels are tiled.
  int32_t kernelChannels(int pCores, int32_t pTileChannels, bool& pTiled);
  /// The y tiles of every x tile pX, their weight banks checked.
  std::vector<RowPlan> rowTiles(const std::vector<int32_t>& pX, int pCores);
  KernelTiles kernelTiles(int pCores, int32_t pKernelChannels, bool pTiled) const;
  /// One tile config per x, y and kernel tile.
  void addTiles(QELVOperatorTilingInfo& pInfo, int pCores, int32_t pBatch,
                const std::vector<int32_t>& pX, const std::vector<RowPlan>& pRows,
                const KernelTiles& kt);
  /// The reuse bits as the row tiling left them, adjusted, and the core of
  /// the tile with its multi-core flags.
  void assignCoresAndReuse(QELVTileConfig& t, const RowPlan& r, size_t yi, size_t ki, size_t yCount,
                           int pCores, const KernelTiles& kt, bool pCandidate,
                           std::pair<int32_t, int32_t> pRowCore) const;

  [[noreturn]] void fail(const char* pWhat, int pCores) const;
  int32_t entries(int32_t pWidth) const {
    return m_Argb ? getArgbDatainEntries(pWidth, m_C, m_Bits)
                  : m_Ctx.getDatainEntries(pWidth, m_E, m_Bits);
  }
  // Swaps the roles of rows and columns: it prices a line pRows long and returns how many such
  // lines the banks beside the weights hold. With 12 banks, 2 of them for weights, 256 entries a
  // bank and 4 entries a line, that is 10 * 256 / 4 = 640 columns.
  int32_t colsFor(int32_t pRows) const {
    const int32_t n = entries(pRows);
    return n > 0 ? (m_Ctx.cbuf_banks - m_Pass.weightBanksOneGroup) * m_Ctx.cbuf_bank_entries / n
                 : INT_MAX;
  }
  void setBanks(int32_t pChannels);
  std::vector<int32_t> tileWidth() const;
  /// Split method and weight banks of the x tile [pXs, pXe); 0 when none fits.
  int32_t splitMethod(int32_t pXs, int32_t pXe, int32_t& pWeightBanks, int32_t& pD) const;
  std::vector<RowPlan> tileRows(const std::vector<int32_t>& pX, int pCores);
  bool weightsFit(const std::vector<int32_t>& pBanks, int pCores);

  QELVTilingPass& m_Pass;
  QELVTargetContext& m_Ctx;
  const onnc::Conv& m_Conv;
  // Source of the shapes and precision; differs from m_Conv when the convolution sits inside a
  // fused operator.
  const onnc::ComputeOperator& m_Tensors;

  int32_t m_N = 1, m_C = 1, m_H = 1, m_W = 1;
  int32_t m_Kk = 1, m_Kc = 1, m_Kh = 1, m_Kw = 1;
  int32_t m_On = 1, m_Oc = 1, m_Oh = 1, m_Ow = 1;
  int32_t m_Dh = 1, m_Dw = 1, m_Pt = 0, m_Pl = 0, m_Pb = 0, m_Pr = 0, m_Sy = 1, m_Sx = 1;
  int32_t m_Bits = 16, m_Bytes = 2, m_PrecCode = 0, m_PrecReg = 0;
  int32_t m_KHe = 1, m_KWe = 1;
  bool m_Depthwise = false, m_FromInput = false, m_Argb = false, m_HasBias = false;
  int32_t m_BiasLen = 0;
  int32_t m_XTrim = 0, m_YTrim = 0, m_Surfaces = 1;
  int32_t m_E = 16, m_Ct = 1, m_Kt = 1;
  // Result of splitMethod for the x tile planned last; addTiles reads it after the rows are done.
  int32_t m_Method = 6;
  bool m_WeightTooBig = false;
  // Set by tileRows: m_McY when y tiles are dealt out to several cores, m_OneCoreY when the rows
  // are not what spreads the work. assignCoresAndReuse turns them into flags.
  bool m_McY = false, m_OneCoreY = false;
  int32_t m_Aligned = 0;
};

// Logs the full layer description, then throws, so callers need no path for a failed step.
void Planner::fail(const char* pWhat, int pCores) const {
  std::string text = formatString(
      "Conv '%s': %score_num %d ori_Ih %d ori_Iw %d ori_Ic %d ori_Ib %d \nori_Kh %d ori_Kw %d ori_Kk %d "
      "ori_Kc %d ori_Ksx %d ori_Ksy %d \nori_Oh %d oriOw %d oriOc %d pad_t %d pad_b %d pad_l %d "
      "pad_r %d,\n dilation_h %d dilation_w %d is_deconv %d,\nPlease help report this bug!",
      m_Conv.getInstanceName().c_str(), pWhat, pCores, m_H, m_W, m_C, m_N, m_Kh, m_Kw, m_Kk, m_Kc, m_Sx, m_Sy, m_Oh, m_Ow, m_Oc,
      m_Pt, m_Pb, m_Pl, m_Pr, m_Dh, m_Dw, 0);
  QELV_LOG_E("%s", text.c_str());
  throw onnc::FatalError(text, 1, onnc::FatalError::Printed);
}

// Must run again whenever the channel count of a pass changes, since the width and row steps read
// m_E and the bank figures it leaves behind.
void Planner::setBanks(int32_t pChannels) {
  m_Ct = std::min(pChannels, m_C);
  // The line cost is counted in whole groups of channels: 20 channels become 32 with one-byte
  // elements and 24 with two-byte ones.
  m_E = roundUp(m_Ct, m_Bytes == 1 ? 16 : 8);
  const int32_t ca = m_Ct + m_Ctx.getLinePadding(m_Depthwise, m_Ct, m_Bytes);
  m_Pass.weightBanksAll =
      m_Ctx.getWeightBankUsage(m_Depthwise, m_Kh, m_Kw, m_Kk, ca, m_Bytes, false).first;
  m_Pass.weightBanksTwoGroups = m_Ctx.getWeightBankCount(m_Depthwise, m_Kh, m_Kw, ca, m_Bytes, false);
  m_Pass.weightBanksOneGroup =
      m_Ctx.getConvWeightBanks(m_Depthwise, m_Kh, m_Kw, ca, m_Oc, m_Bytes, false);
}

// Returns the x bounds, starting with 0. A list holding just that 0 means no width works; rowTiles
// makes it fatal, while kernelChannels uses it to try fewer channels.
std::vector<int32_t> Planner::tileWidth() const {
  int32_t Wd = m_W;
  if (m_Argb)
    Wd = roundUp(m_W, 16 / m_Bytes);
  // Starts from the least height a tile can have: one dilated kernel, or the whole input when that
  // is shorter.
  int32_t t = std::min(m_H, m_KHe);
  const int32_t KWd = std::min(m_KWe, Wd);
  const int32_t fit = m_Argb ? m_Ctx.fitArgbWidthToDatainEntries(Wd, m_C, m_Bits)
                             : m_Ctx.fitWidthToDatainEntries(Wd, m_E, m_Bits);
  std::vector<int32_t> list = {0};
  // Not even one kernel window fits beside the weights.
  if (std::min(colsFor(t), std::min(fit, 2047)) < KWd)
    return list;
  if (std::min(colsFor(t), std::min(fit, 2047)) >= Wd && entries(Wd) <= m_Ctx.datain_entries_limit)
    return {0, Wd};
  // A cut tile reads at most 2047 columns (an 11-bit field). One of the
  // model input whose column stride passes the kernel keeps the columns up
  // to the next tile's first (no trim): that many fewer are planned.
  const int32_t A = std::min(fit, 2047 - std::max(0, m_Sx - m_KWe - m_XTrim));

  const int32_t sx = m_Sx;
  // Counts the windows of extent o, at stride sx, that fit in D columns. For D = 10, o = 3 and a
  // stride of 2 it gives 4, starting at columns 0, 2, 4 and 6.
  auto cols = [sx](int32_t D, int32_t o) {
    const int32_t Dm = D / sx * sx;
    const int32_t up = static_cast<int32_t>(std::ceil(double(Dm + o - D) / sx));
    return ((Dm + o) - up * sx - o) / sx + 1;
  };
  // Padding stands in for part of the window at the outer edges, so the first and last tiles need
  // fewer real columns for the same output.
  auto first = [&](int32_t D) { return cols(D, KWd - m_Pl); };
  auto mid = [&](int32_t D) { return cols(D, KWd); };
  auto last = [&](int32_t D) { return cols(D, KWd - m_Pr); };

  // Finds the tallest tile that does not cost extra x tiles. The shortest height sets the count; t
  // then grows by one stride at a time, and the search steps back when the narrower columns would
  // raise the count or no longer hold a window.
  int32_t rows = 0, count = 0;
  for (;;) {
    const int32_t D = std::min(colsFor(t), A);
    if (mid(D) < 1) {
      rows = t - m_Sy;
      break;
    }
    // A first and a last tile plus the middle ones between them. For 100 output columns with 31 in
    // each edge tile and 30 in a middle one, this is ceil(38 / 30) + 2 = 4.
    const int32_t n = ceilDiv(std::max(0, m_Ow - first(D) - last(D)), mid(D)) + 2;
    if (count && n > count) {
      rows = t - m_Sy;
      break;
    }
    if (!count)
      count = n;
    if (t >= m_H) {
      rows = m_H;
      break;
    }
    t += m_Sy;
  }
  if (!count)
    return list;
  const int32_t D = std::min(colsFor(std::max(rows, 1)), A);
  int32_t acc = 0;
  for (int32_t i = 0; i < count; ++i) {
    acc += i == 0 ? first(D) : (count > 1 && i == count - 1) ? last(D) : mid(D);
    // The bound is the input column where the next tile's first window starts: after 31 output
    // columns at stride 1 with a left pad of 1, column 30.
    list.push_back(acc * m_Sx - m_Pl);
    // Every output column covered: a further tile would read no column
    // and write past the output's width.
    if (acc >= m_Ow)
      break;
  }
  return list;
}

int32_t Planner::splitMethod(int32_t pXs, int32_t pXe, int32_t& pWeightBanks, int32_t& pD) const {
  // The last bound is raised to a whole number of strides, so that subtracting the trim works as
  // it does for inner tiles.
  int32_t xe = pXe;
  if (xe >= m_W)
    xe = pXs + m_Sx * ceilDiv(xe - pXs, m_Sx);
  // Columns really read. With bounds 30 and 60, stride 1 and a kernel of 3, the trim is -2 and the
  // tile reads 32 columns, two of them shared with its neighbour.
  const int32_t w = std::min(m_W, xe - m_XTrim) - pXs;
  pD = entries(w);
  const int32_t Wa = roundUp(m_W, 128 / m_Bits);
  if (m_Argb && m_W < Wa)
    pD = entries(Wa);
  const int32_t B = m_Ctx.cbuf_banks;
  // Fh is the cost in banks of keeping the full input height, Fk that of keeping just one kernel
  // height.
  const int32_t Fh = ceilDiv(int64_t(pD) * m_H, m_Ctx.cbuf_bank_entries);
  const int32_t Fk = ceilDiv(int64_t(pD) * m_KHe, m_Ctx.cbuf_bank_entries);
  // Six pairings of feature share and weight share, in order of preference. The first whose sum
  // fits the banks wins, and its position plus one is the method number tested elsewhere, so
  // reordering the arrays changes the meaning of those tests.
  const int32_t feature[6] = {Fh, Fh, Fk, Fk, Fh, Fk};
  const int32_t weights[6] = {m_Pass.weightBanksAll, m_Pass.weightBanksTwoGroups,
                              m_Pass.weightBanksAll, m_Pass.weightBanksTwoGroups,
                              m_Pass.weightBanksOneGroup, m_Pass.weightBanksOneGroup};
  for (int32_t m = 0; m < 6; ++m) {
    if (B >= feature[m] + weights[m]) {
      // The weights also receive banks the feature does not need. Of 12 banks, Fh = 4 and a need
      // of 3 give the weights 8; Fh = 15 leaves them at 3 and the data at 9.
      pWeightBanks = std::max(B - Fh, weights[m]);
      return m + 1;
    }
  }
  return 0;
}

std::vector<RowPlan> Planner::tileRows(const std::vector<int32_t>& pX, int pCores) {
  std::vector<RowPlan> plans;
  m_McY = false;
  m_OneCoreY = false;
  const int32_t atomK = m_Ctx.getAtomicK(m_Bits);
  for (size_t j = 0; j + 1 < pX.size(); ++j) {
    RowPlan plan;
    int32_t D = 0;
    const int32_t method = splitMethod(pX[j], pX[j + 1], plan.weightBanks, D);
    if (method == 0) {
      QELV_LOG_E("Feature is too large");
      fail("Failed to config this layer, illegal tiling method -1\n", pCores);
    }
    m_Method = method;
    // Weights can be kept from one y tile to the next only where the chosen method holds the whole
    // set in the banks.
    const bool candidate =
        method == 3 || (method == 6 && m_Pass.weightBanksOneGroup == m_Pass.weightBanksAll);
    // A tile reads at most the tile limit of rows (its row count has an
    // 11-bit field). A tile of the model input whose row stride passes the
    // kernel keeps the rows between its last window and the next tile's
    // first (no trim): it reads up to that many rows more than J counts,
    // unless it is the whole input.
    const int64_t bankRows =
        int64_t(m_Ctx.cbuf_banks - plan.weightBanks) * m_Ctx.cbuf_bank_entries / std::max(D, 1);
    const int32_t untrimmed = std::max(0, m_Sy - m_KHe - m_YTrim);
    // J is the input height of one tile. With 12 banks, 4 of them for weights, 256 entries a bank
    // and 4 entries a line, the banks hold 8 * 256 / 4 = 512 rows, and the smaller of the limits
    // applies.
    const int32_t J = m_H <= m_Ctx.conv_tile_limit && bankRows >= m_H
                          ? m_H
                          : std::min<int64_t>(std::min(m_H, m_Ctx.conv_tile_limit - untrimmed), bankRows);
    // Output rows whose window lies entirely in the top padding: a pad of 3 with a kernel of 2 and
    // stride 1 gives 2.
    int32_t L = m_Pt < m_KHe ? 0 : (m_Pt - m_KHe) / m_Sy + 1;
    const int32_t needed = (m_Oh - 1) * m_Sy + m_KHe;
    // Trailing input rows that no window reaches are not counted. A height of 10 without padding,
    // a kernel of 3, stride 2 and 4 output rows use 9 rows.
    const int32_t used = m_H - std::max(0, m_H + m_Pt - needed);
    int32_t extra = 0;
    // The input and its top padding alone yield too few output rows, so the bottom padding has to
    // supply the rest.
    if ((m_H + m_Pt - m_KHe) / m_Sy + 1 < m_Oh) {
      L += (needed - m_Pt - m_H) / m_KHe;
      extra = J >= used ? m_Pb : 0;
    }
    const bool whole = J >= used;
    const int32_t remaining = m_Oh - L;
    // The first tile gains rows from the top padding. With J = 10, a kernel of 3, stride 1 and a
    // pad of 1 it yields 9 output rows, where later tiles yield per = 8.
    const int32_t first = std::max(0, extra + m_Pt + J - m_KHe) / m_Sy + 1;
    int32_t per = 1, lastRows = 1;
    if (J >= m_KHe) {
      per = (J - m_KHe) / m_Sy + 1;
      // For 30 output rows, 9 in the first tile and 8 in the next ones, 21 % 8 leaves 5 for the
      // last: 9 + 8 + 8 + 5. A remainder of 0 means the last tile is a full one.
      lastRows = (remaining - first) % per;
      if (lastRows == 0)
        lastRows = per;
    }
    const int32_t lastOut = L + lastRows;
    const int32_t count = whole ? 1 : ceilDiv(m_Oh - first - L, per) + 1;
    // Writes the bounds of a plan that ignores cores. The 9 + 8 + 8 + 5 example with a pad of 1
    // becomes -1, 8, 16, 24, 29.
    auto keepRows = [&]() {
      plan.bounds = {-m_Pt};
      int32_t acc = 0;
      for (int32_t i = 0; i < count; ++i) {
        acc += i == 0 ? first : (count > 1 && i == count - 1) ? lastOut : per;
        plan.bounds.push_back(acc * m_Sy - m_Pt);
      }
      plan.dataReuse.assign(count, 0);
      plan.weightReuse.assign(count, candidate ? 1 : 0);
      plan.cores.clear();
    };
    // Same rows, but every tile is pinned to core 0 with a mask of that core alone.
    auto onCoreZero = [&]() {
      keepRows();
      plan.cores.assign(count, {0, 1});
    };
    keepRows();

    if (pCores >= 2) {
      // Smallest group of output channels worth handing to a core. For layers that are not
      // depthwise, kernelTiles computes the same value and must agree with it.
      const int32_t h = std::max(atomK * (m_Depthwise ? 2 : 1), (16 / m_Bytes) * m_Surfaces);
      // Too few rows to give each core one. With enough output channels the kernels are shared out
      // instead; otherwise core 0 does the work.
      if (remaining < pCores) {
        if (m_Oc >= pCores * h && !m_Depthwise && m_KHe <= m_H) {
          m_OneCoreY = true;
        } else {
          onCoreZero();
          m_McY = false;
          m_OneCoreY = true;
        }
      } else if (m_H < m_KHe) {
        onCoreZero();
        m_McY = false;
        m_OneCoreY = true;
      } else if (m_Oc >= pCores * h && !m_Depthwise &&
                 (ceilDiv(m_Oc, h) % pCores == 0 || m_WeightTooBig)) {
        m_McY = false;
        m_OneCoreY = true;
      } else {
        // Most output rows one tile can produce, with padding counted when the tile spans the
        // whole input.
        const int32_t cap = ((whole ? m_Pt + m_Pb : 0) + J - m_KHe) / m_Sy + 1;
        int32_t m = 0, rem = 0;
        // Looks for the fewest tiles, in multiples of the core count, that keep each within cap.
        // For 32 output rows, 3 cores and a cap of 6, k = 1 gives 10 rows a tile, too many; k = 2
        // gives 6 tiles of 5 with 2 rows over.
        for (int32_t k = 1; k <= m_Oh / pCores; ++k) {
          const int32_t d = k * pCores;
          if (m_Oh / d <= cap && (m_Oh % d == 0 || m_Oh / d + 1 <= cap)) {
            m = k;
            rem = m_Oh % d;
            break;
          }
        }
        // No count fits. This choice makes P larger than the output height, so base becomes 0 and
        // the fallback to core 0 below is taken.
        if (m == 0) {
          m = m_Oh / pCores + 1;
          rem = 0;
        }
        if (m_Oh < pCores) {
          m = 1;
          rem = 0;
        }
        const int32_t P = m * pCores;
        const int32_t base = m_Oh / P;
        const bool even = m_Oh <= base * P;
        const int32_t lastTile = m_Oh - base * (P - 1) - rem;
        if (base < 1 || lastTile < 1) {
          QELV_LOG_W("Failed to config this layer using %dCore fallback to single core mode,\n"
                     "core_num %d ori_Ih %d ori_Iw %d ori_Ic %d ori_Ib %d \nori_Kh %d ori_Kw %d "
                     "ori_Kk %d ori_Kc %d ori_Ksx %d ori_Ksy %d \nori_Oh %d oriOw %d oriOc %d pad_t "
                     "%d pad_b %d pad_l %d pad_r %d,\nPlease help report this bug!",
                     pCores, pCores, m_H, m_W, m_C, m_N, m_Kh, m_Kw, m_Kk, m_Kc, m_Sx, m_Sy, m_Oh,
                     m_Ow, m_Oc, m_Pt, m_Pb, m_Pl, m_Pr);
          m_McY = false;
          m_OneCoreY = true;
          onCoreZero();
        } else {
          plan.bounds = {-m_Pt};
          plan.dataReuse.assign(P, 0);
          plan.weightReuse.clear();
          plan.cores.clear();
          // One bit per participating core.
          const int32_t mask = pCores == 2 ? 3 : 7;
          int32_t acc = 0;
          for (int32_t i = 0; i < P; ++i) {
            // The surplus rows go one each to the leading tiles: 32 rows in 6 tiles become 6, 6,
            // 5, 5, 5, 5.
            if (i == 0)
              acc += (rem < 1 || even) ? base : base + 1;
            else if (i < P - 1)
              acc += base + ((i < rem && !even) ? 1 : 0);
            else
              acc += lastTile;
            plan.bounds.push_back(acc * m_Sy - m_Pt);
            // The first tile on each core has to load the weights; later tiles on that core may
            // keep them.
            plan.weightReuse.push_back(i < pCores ? 0 : (candidate ? 1 : 0));
            plan.cores.push_back({i % pCores, mask});
          }
          m_McY = true;
        }
      }
    } else {
      m_OneCoreY = true;
    }
    plans.push_back(plan);
  }
  return plans;
}

// Tells whether the full weights fit the tightest x tile, since the same kernels serve all of
// them. A false result is not fatal except for depthwise layers, and m_Aligned then says how many
// kernels do fit.
bool Planner::weightsFit(const std::vector<int32_t>& pBanks, int pCores) {
  const int32_t minBanks = pBanks.empty() ? 0 : *std::min_element(pBanks.begin(), pBanks.end());
  const int32_t perKernel = roundUp(m_Kc, m_Ctx.getAtomicC(m_Bits)) * m_Bytes * m_Kh * m_Kw;
  m_Aligned = m_Ctx.getTileChannelsAtLeast(minBanks, std::max(perKernel, 1), m_Oc, m_Bytes);
  if (m_Aligned < 1) {
    QELV_LOG_E("aligned_kernels inefficient");
    fail("aligned_kernels inefficient, Failed to config this layer,\n", pCores);
  }
  // Widened to 64 bits before multiplying, because the product of channels, kernels and kernel
  // area can pass 32 bits.
  const int64_t weightBytes = m_Depthwise ? int64_t(m_E) * m_Kh * m_Kw * m_Bytes
                                          : int64_t(m_E) * m_Kk * m_Kh * m_Kw * m_Bytes;
  if (int64_t(minBanks) * m_Ctx.getCbufBankBytes() < weightBytes) {
    if (m_Depthwise)
      fail("Containable_kernels inefficient case2, Failed to config this layer,\n", pCores);
    m_WeightTooBig = m_Aligned < m_Kt;
    return false;
  }
  m_WeightTooBig = false;
  return true;
}

int32_t Planner::readLayer() {
  // Shapes: a rank-5 shape is read as [d0 x d1, d2, d3, d4]; missing dims are 1.
  auto four = [](const onnc::Tensor& pT) {
    std::vector<int32_t> d = dims32(pT);
    if (d.size() == 5)
      d = {d[0] * d[1], d[2], d[3], d[4]};
    d.resize(4, 1);
    return d;
  };
  // No null checks follow; planConvolution has only made sure that two inputs and one output
  // exist.
  const auto* X = static_cast<const onnc::Tensor*>(m_Tensors.getInput(0));
  const auto* Wt = static_cast<const onnc::Tensor*>(m_Tensors.getInput(1));
  const auto* Y = static_cast<const onnc::Tensor*>(m_Tensors.getOutput(0));
  const std::vector<int32_t> in = four(*X), w = four(*Wt), out = four(*Y);
  m_N = in[0], m_C = in[1], m_H = in[2], m_W = in[3];
  m_Kk = w[0], m_Kc = w[1], m_Kh = w[2], m_Kw = w[3];
  m_On = out[0], m_Oc = out[1], m_Oh = out[2], m_Ow = out[3];
  const std::vector<int64_t>& dil = m_Conv.dilations.value();
  const std::vector<int64_t>& pads = m_Conv.pads.value();
  const std::vector<int64_t>& strides = m_Conv.strides.value();
  if (dil.size() >= 2)
    m_Dh = static_cast<int32_t>(dil[0]), m_Dw = static_cast<int32_t>(dil[1]);
  // Pads are ordered top, left, bottom, right. Shorter attribute lists leave the defaults: no
  // padding, stride 1, dilation 1.
  if (pads.size() >= 4)
    m_Pt = static_cast<int32_t>(pads[0]), m_Pl = static_cast<int32_t>(pads[1]),
    m_Pb = static_cast<int32_t>(pads[2]), m_Pr = static_cast<int32_t>(pads[3]);
  if (strides.size() >= 2)
    m_Sy = static_cast<int32_t>(strides[0]), m_Sx = static_cast<int32_t>(strides[1]);
  // In a fused operator the third input counts as a bias only if the held Conv has a third input
  // too.
  m_HasBias = m_Tensors.getNumOfInputs() > 2 && m_Tensors.getInput(2) &&
              m_Conv.getNumOfInputs() > 2;
  if (m_HasBias) {
    const auto* B = static_cast<const onnc::Tensor*>(m_Tensors.getInput(2));
    m_BiasLen = B->getNumOfDimensions() ? static_cast<int32_t>(B->dimension(0)) : 0;
  }
  m_Surfaces = Y->surfaceCount;

  // Float layers are planned with the element size and precision codes of float16.
  const int type = X->getKind() == onnc::Value::kFloat ? onnc::Value::kFloat16 : X->getKind();
  const QELVPrecisionInfo precision = m_Ctx.getPrecisionInfo(type);
  m_Bits = precision.bits;
  m_Bytes = precision.bytes;
  m_PrecCode = precision.prec_code;
  m_PrecReg = precision.stage_code;
  // Extent of the dilated kernel: 3 rows at a dilation of 2 span 5 input rows.
  m_KHe = (m_Kh - 1) * m_Dh + 1;
  m_KWe = (m_Kw - 1) * m_Dw + 1;
  m_Depthwise = isDepthwiseConv(m_Conv);
  m_FromInput = X->getDefine() &&
                onnc::InputOperator::isKind(static_cast<const onnc::ComputeOperator*>(X->getDefine()));
  m_Argb = m_FromInput && m_C * m_Bits != m_Ctx.atom_bits && (m_C == 1 || m_C == 3 || m_C == 4);
  // Distance from the end of a tile's last window to the next tile's start. A negative value is an
  // overlap: stride 2 and kernel 5 give -3, so each tile reads 3 columns beyond its bound. For a
  // model input whose stride exceeds the kernel the trim is 0 and the gap columns stay in the
  // tile.
  m_XTrim = (!m_FromInput || m_KWe >= m_Sx) ? m_Sx - m_KWe : 0;
  m_YTrim = (!m_FromInput || m_KHe >= m_Sy) ? m_Sy - m_KHe : 0;

  int32_t tc = m_C;
  if (m_Depthwise) {
    // Only depthwise layers may take fewer channels per tile here, as each kernel reads its own
    // channel; other layers need the whole input depth for each output.
    tc = std::min(m_C, m_Ctx.fitTileToBanks(in, w, m_Bits, false, 0));
    if (tc <= 0) {
      const std::string text = formatString(
          "Conv '%s': Failed to config this layer, Fatal Error\n ori_Ih %d ori_Iw %d ori_Ic %d ori_Ib %d \n"
          "ori_Kh %d ori_Kw %d ori_Kk %d ori_Kc %d ori_Ksx %d ori_Ksy %d \nori_Oh %d oriOw %d "
          "oriOc %d pad_t %d pad_b %d pad_l %d pad_r %d,\n dilation_h %d dilation_w %d is_deconv "
          "%d,\nPlease help report this bug!",
          m_Conv.getInstanceName().c_str(), m_H, m_W, m_C, m_N, m_Kh, m_Kw, m_Kk, m_Kc, m_Sx, m_Sy,
          m_Oh, m_Ow, m_Oc, m_Pt, m_Pb, m_Pl, m_Pr, m_Dh, m_Dw, 0);
      QELV_LOG_E("%s", text.c_str());
      throw onnc::FatalError(text, 1, onnc::FatalError::Printed);
    }
  }
  return tc;
}

// A single core is always planned; the bits of value 2 and 4 in the core mode add plans for two
// and three cores, so a mode of 6 yields all three.
std::vector<int> Planner::coreCounts() const {
  std::vector<int> counts = {1};
  if (m_Ctx.useCoreMode && (m_Ctx.modelCoreMode & 2))
    counts.push_back(2);
  if (m_Ctx.useCoreMode && (m_Ctx.modelCoreMode & 4))
    counts.push_back(3);
  return counts;
}

void Planner::plan(QELVOperatorTilingInfo& pInfo) {
  const int32_t tc = readLayer();
  for (int cores : coreCounts())
    for (int32_t b = 0; b < m_N; ++b)
      planPass(pInfo, cores, b, tc);
}

void Planner::planPass(QELVOperatorTilingInfo& pInfo, int pCores, int32_t pBatch, int32_t pTileChannels) {
  bool tiled = false;
  const int32_t kChannels = kernelChannels(pCores, pTileChannels, tiled);
  const std::vector<int32_t> xb = tileWidth();
  const std::vector<RowPlan> rows = rowTiles(xb, pCores);
  // Kernel tiles come after the rows, because rowTiles can still lower m_Kt and decides
  // m_WeightTooBig.
  addTiles(pInfo, pCores, pBatch, xb, rows, kernelTiles(pCores, kChannels, tiled));
}

int32_t Planner::kernelChannels(int pCores, int32_t pTileChannels, bool& pTiled) {
  const int32_t atomK = m_Ctx.getAtomicK(m_Bits);
  // A multi-core pass first tries the full depth, so that a depthwise layer can be shared out by
  // rows instead of by channels.
  int32_t kChannels = pCores == 1 ? pTileChannels : m_C;
  setBanks(kChannels);
  pTiled = false;
  m_Kt = m_Kk;
  if (m_Depthwise) {
    // The full depth leaves no workable width, so the pass returns to the reduced channel count
    // and the bank figures are computed again for it.
    if (pCores > 1 && tileWidth().size() < 2) {
      QELV_LOG_D("Cannot redirect dw ktile to ytile, switch to ktile(For multi core)\n");
      kChannels = pTileChannels;
      setBanks(kChannels);
    }
    pTiled = kChannels != m_C;
  } else {
    const int32_t maxKernels = m_Ctx.conv_max_kernels > 0 ? m_Ctx.conv_max_kernels : 8176;
    // Takes the multiple of atomK just below the limit: 8176 with an atom of 32 rounds up to 8192
    // and steps back to 8160.
    if (m_Kk > maxKernels)
      m_Kt = roundUp(maxKernels, atomK) - atomK;
    if (m_Ctx.isFeatureTooLarge({m_Kk, m_Kc, m_Kh, m_Kw}, {m_Dh, m_Dw}, m_Bytes, false, false,
                                false, 0)) {
      // Falls back to a small kernel tile, 16 kernels for an atom of 32 at 16 bits, and prices the
      // one-group weight banks for that tile instead of for all output channels.
      m_Kt = std::max(atomK / 2, 128 / m_Bits);
      const int32_t ca = m_Ct + m_Ctx.getLinePadding(false, m_Ct, m_Bytes);
      m_Pass.weightBanksOneGroup =
          m_Ctx.getConvWeightBanks(false, m_Kh, m_Kw, ca, m_Kt, m_Bytes, false);
      if (m_Surfaces != 1)
        fail("Failed to config this layer,\n", pCores);
    }
    pTiled = m_Kt != m_Kk;
  }
  return kChannels;
}

std::vector<RowPlan> Planner::rowTiles(const std::vector<int32_t>& pX, int pCores) {
  if (pX.size() < 2)
    fail("X tile buffer overflow! Failed to config this layer, Fatal Error input W too large\n",
         pCores);
  std::vector<int32_t> banks;
  for (size_t j = 0; j + 1 < pX.size(); ++j) {
    int32_t wb = 0, D = 0;
    if (!splitMethod(pX[j], pX[j + 1], wb, D)) {
      QELV_LOG_E("Feature is too large");
      fail("Failed to config this layer, ", pCores);
    }
    banks.push_back(wb);
  }
  if (m_Argb && pX.size() > 2)
    fail("Failed to config this argb mode layer! Failed to config this layer,\n", pCores);
  // The result is ignored on purpose at this point: the call is made for m_Aligned and
  // m_WeightTooBig, which tileRows needs when it chooses between sharing rows and sharing kernels.
  weightsFit(banks, pCores);

  std::vector<RowPlan> rows = tileRows(pX, pCores);
  if (rows.size() + 1 < pX.size())
    fail("Generate Y config crash! Failed to config this layer,\n", pCores);
  // With rows dealt out to cores the banks are checked against the final row plans, and the kernel
  // tile shrinks to what fits.
  if (m_McY) {
    std::vector<int32_t> rowBanks;
    for (const RowPlan& r : rows)
      rowBanks.push_back(r.weightBanks);
    if (!weightsFit(rowBanks, pCores))
      m_Kt = std::min(m_Kt, m_Aligned);
  }
  return rows;
}

Planner::KernelTiles Planner::kernelTiles(int pCores, int32_t pKernelChannels, bool pTiled) const {
  const int32_t atomK = m_Ctx.getAtomicK(m_Bits);
  KernelTiles kt;
  // Depthwise kernels are counted by input channel, others by output channel.
  const int32_t range = m_Depthwise ? m_C : m_Oc;
  const int32_t step = m_Depthwise ? std::min(pKernelChannels, m_C) : std::min(m_Kt, m_Oc);
  kt.tiled = pTiled || (m_Depthwise ? pKernelChannels != m_C : m_Kt != m_Kk);
  // 100 output channels in steps of 32 give [0, 32), [32, 64), [64, 96) and [96, 100). The floor
  // of 1 on the step keeps the loop moving.
  for (int32_t k = 0; k < range; k += std::max(step, 1))
    kt.ranges.push_back({k, std::min(range, k + std::max(step, 1))});
  if (pCores >= 2) {
    // Leaves out output rows computed from padding alone, as tileRows does, before judging whether
    // each core could get a row.
    const int32_t top = m_Pt < m_KHe ? 0 : (m_Pt - m_KHe) / m_Sy + 1;
    const int32_t bottom = (m_H + m_Pt - m_KHe) / m_Sy + 1 < m_Oh
                               ? ((m_Oh - 1) * m_Sy + m_KHe - m_H - m_Pt) / m_KHe
                               : 0;
    const int32_t h = std::max(m_Surfaces * (16 / m_Bytes),
                               m_Depthwise ? m_Ctx.getDepthwiseAtomic(m_Bits) : atomK);
    const int32_t g = ceilDiv(m_Oc, h);
    // For 100 channels, h = 16 and 3 cores, g is 7, big is 48 and share is 32, giving [0, 48),
    // [48, 80) and [80, 100). The last range ends at m_Oc, so it absorbs the incomplete group.
    const int32_t share = h * ((m_Oc / h) / pCores);
    const int32_t big = h * ceilDiv(g, pCores);
    if (kt.tiled) {
      kt.oneCore = true;
    } else if (!m_Depthwise && m_Oc >= pCores * h &&
               (m_Oh - top - bottom < pCores || m_WeightTooBig || g % pCores == 0)) {
      kt.ranges.clear();
      int32_t k = 0;
      for (int i = 0; i < pCores; ++i) {
        const int32_t n = i < g % pCores ? big : share;
        const int32_t end = i == pCores - 1 ? m_Oc : std::min(m_Oc, k + n);
        kt.ranges.push_back({k, end});
        kt.cores.push_back({i % pCores, pCores == 2 ? 3 : 7});
        k = end;
      }
      kt.perCore = true;
    }
  }
  return kt;
}

void Planner::addTiles(QELVOperatorTilingInfo& pInfo, int pCores, int32_t pBatch,
                       const std::vector<int32_t>& pX, const std::vector<RowPlan>& pRows,
                       const KernelTiles& kt) {
  // Wider than the test in tileRows, as method 1 counts here too; it matters only for rows shared
  // among cores.
  const bool candidate = m_Method == 1 || m_Method == 3 ||
                         (m_Method == 6 && m_Pass.weightBanksOneGroup == m_Pass.weightBanksAll);
  int32_t totalY = 0;
  for (const RowPlan& r : pRows)
    totalY += static_cast<int32_t>(r.bounds.size()) - 1;
  int32_t outX = 0;
  for (size_t xi = 0; xi + 1 < pX.size(); ++xi) {
    const RowPlan& r = pRows[xi];
    const int32_t xs = pX[xi];
    int32_t xe = pX[xi + 1];
    if (xe >= m_W)
      xe = xs + m_Sx * ceilDiv(xe - xs, m_Sx);
    const int32_t xEnd = std::min(m_W, xe - m_XTrim);
    const int32_t width = xEnd - xs;
    // Padding belongs to the tiles that touch the input's edges; inner tiles read real
    // neighbouring columns instead.
    const int32_t padL = xs == 0 ? m_Pl : 0;
    const int32_t padR = xEnd == m_W ? m_Pr : 0;
    const int32_t outW = (padL + xEnd + padR - xs - m_KWe) / m_Sx + 1;
    const size_t yCount = r.bounds.size() - 1;
    int32_t outY = 0;
    for (size_t yi = 0; yi < yCount; ++yi) {
      int32_t ys = r.bounds[yi];
      int32_t ye = r.bounds[yi + 1];
      int32_t padT = 0, padB = 0;
      // The first bound is minus the top pad, so its negative part becomes the tile's own padding
      // and reading starts at row 0.
      if (ys < 0) {
        padT = m_Pt >= 1 ? -ys : 0;
        ys = 0;
      }
      if (ye >= m_H)
        ye = ys + m_Sy * ceilDiv(ye - ys, m_Sy);
      int32_t yEnd = ye - m_YTrim;
      // Rows wanted past the input turn into bottom padding. For the bounds 24 and 29, a height of
      // 30 and a kernel of 3 at stride 1, yEnd is 31: one row of padding, and 5 output rows.
      if (yEnd > m_H) {
        padB = m_Pb >= 1 ? yEnd - m_H : 0;
        yEnd = m_H;
      }
      if (yEnd - ys < 1)
        fail("Failed to config this layer, Fatal Error\n", pCores);
      const int32_t outH = (padT + yEnd + padB - ys - m_KHe) / m_Sy + 1;
      const std::pair<int32_t, int32_t> rowCore =
          r.cores.empty() ? std::make_pair(0, 0) : r.cores[yi];
      for (size_t ki = 0; ki < kt.ranges.size(); ++ki) {
        const int32_t ks = kt.ranges[ki].first, ke = kt.ranges[ki].second;
        const int32_t kLen = ke - ks;
        QELVTileConfig t;
        t.is_depthwise = m_Depthwise;
        t.is_argb = m_Argb;
        t.has_bias = m_HasBias;
        t.in_precision = m_PrecCode;
        t.in_precision_reg = m_PrecReg;
        t.second_precision_reg = m_PrecReg;
        t.total_y_tiles = totalY;
        t.x_tile_count = pX.size() - 1;
        t.x_index = static_cast<int32_t>(xi);
        t.y_tile_count = yCount;
        t.y_index = static_cast<int32_t>(yi);
        t.k_tile_count = static_cast<int32_t>(kt.ranges.size());
        t.k_index = static_cast<int32_t>(ki);
        const int32_t channels =
            (m_Depthwise && kt.oneCore) || (pCores == 1 && kt.tiled) ? kLen : m_Ct;
        t.in_tile_shape = {m_N, channels, yEnd - ys, width};
        t.out_tile_shape = {m_On, kLen, outH, outW};
        t.weight_tile_shape = {kLen, m_Kc, m_Kh, m_Kw};
        if (m_HasBias) {
          // Only sized here; the values stay zero in the plan.
          t.bias_tile.assign(kLen, 0);
          t.bias.assign(m_BiasLen, 0);
        }
        t.in_shape = {m_N, m_C, m_H, m_W};
        t.out_shape = {m_On, m_Oc, m_Oh, m_Ow};
        t.weight_shape = {m_Kk, m_Kc, m_Kh, m_Kw};
        t.dilations = {m_Dh, m_Dw};
        t.strides = {m_Sy, m_Sx};
        t.tile_pads = {padT, padL, padB, padR};
        t.batch_index = pBatch;
        t.xstart = std::max(0, xs);
        // Derived from the output rows already produced: after 9 rows at stride 1 with a pad of 1
        // the next tile starts at input row 8. Clamped to 0 while still inside the padding.
        t.ystart = std::max(0, outY * m_Sy - m_Pt);
        t.channel_start = m_Depthwise ? ks : 0;
        t.kstart = ks;
        t.out_xstart = outX;
        t.out_ystart = outY;
        t.bank_count = m_Ctx.cbuf_banks;
        t.weight_banks = r.weightBanks;
        t.data_banks = m_Ctx.cbuf_banks - r.weightBanks;
        t.core_num = pCores;

        assignCoresAndReuse(t, r, yi, ki, yCount, pCores, kt, candidate, rowCore);
        pInfo.tiles.push_back(t);
      }
      // Advances once per y tile, since its kernel tiles all write the same output rows.
      outY += outH;
    }
    outX += outW;
  }
}

void Planner::assignCoresAndReuse(QELVTileConfig& t, const RowPlan& r, size_t yi, size_t ki,
                                  size_t yCount, int pCores, const KernelTiles& kt, bool pCandidate,
                                  std::pair<int32_t, int32_t> pRowCore) const {
  const int32_t ks = kt.ranges[ki].first;
  uint8_t dataBit = r.dataReuse[yi], weightBit = r.weightReuse[yi];
  if (ks <= 0)
    dataBit = 0;
  // The first y tile has no predecessor whose weights it could keep.
  if (yi == 0)
    weightBit = 0;
  const std::pair<int32_t, int32_t> kCore =
      kt.perCore ? kt.cores[ki] : std::make_pair(0, 0);
  std::pair<int32_t, int32_t> core(0, 0);
  int32_t flags = 0;
  if (m_Depthwise) {
    // With several kernel ranges the weights change between consecutive tiles, so nothing is left
    // to reuse.
    if (kt.ranges.size() > 1)
      weightBit = 0;
    t.data_reuse = 0;
    t.weight_reuse = weightBit;
    core = m_McY ? pRowCore : (kt.oneCore && m_OneCoreY ? std::make_pair(0, 1) : core);
    flags = (m_McY ? kMcTreatByYTile : 0) | (m_OneCoreY ? kMcTreatBy1cYTile : 0);
  } else if (m_OneCoreY && kt.oneCore) {
    // Kernel tiles after the first work on the same input rows, so the feature data can stay in
    // the buffer.
    t.data_reuse = ki > 0;
    core = m_McY ? pRowCore : std::make_pair(0, 1);
    flags = (m_McY ? kMcTreatByYTile : 0) | kMcTreatBy1cYTile;
  } else if (m_OneCoreY && kt.perCore) {
    // Each core loads its own copy of the data first; with one range per core, no tile reaches the
    // reuse condition.
    t.data_reuse = static_cast<int>(ki) >= pCores;
    core = m_McY ? pRowCore : kCore;
    flags = (m_McY ? kMcTreatByYTile : 0) | kMcTreatBy1cYTile;
  } else if (m_McY && kt.oneCore) {
    t.data_reuse = ki > 0;
    core = pRowCore;
    flags = kMcTreatByYTile | (m_OneCoreY ? kMcTreatBy1cYTile : 0);
  } else if (m_McY) {
    t.weight_reuse = pCandidate && static_cast<int>(yi) >= pCores;
    core = pRowCore;
    flags = kMcTreatByYTile | (m_OneCoreY ? kMcTreatBy1cYTile : 0);
  } else {
    core = kCore;
    flags = m_OneCoreY ? kMcTreatBy1cYTile : 0;
  }
  (void)dataBit;
  if (kt.perCore && !m_Depthwise)
    flags |= kMcTreatByKTile;
  if (kt.oneCore)
    flags |= kMcTreatBy1cKTile;
  t.core_index = core.first;
  t.core_mask = core.second;
  t.mc_flags = flags;
  // A multi-core plan with several row or kernel tiles must state how they are shared, otherwise
  // the cores would have no rule to follow and planning stops.
  if (pCores >= 2) {
    if (yCount > 1 && !(flags & (kMcTreatByYTile | kMcTreatBy1cYTile)))
      fail("Illegal mc Y type, Failed to config this layer,\n", pCores);
    if (kt.ranges.size() > 1 && !(flags & (kMcTreatByKTile | kMcTreatBy1cKTile)))
      fail("Illegal mc K type, Failed to config this layer,\n", pCores);
  }
}

} // namespace

int QELVTilingPass::planConvolution(QELVOperatorTilingInfo& pInfo, const onnc::Conv& pConv,
                                    const onnc::ComputeOperator* pTensors) {
  const onnc::ComputeOperator& tensors = pTensors ? *pTensors : pConv;
  // Returns -1 and leaves pInfo untouched when the context or an operand is missing; otherwise
  // tiles are appended and 0 is returned, or an unplannable layer throws.
  if (!m_Context || tensors.getNumOfInputs() < 2 || tensors.getNumOfOutputs() < 1)
    return -1;
  Planner(*this, *m_Context, pConv, tensors).plan(pInfo);
  return 0;
}

} // namespace qelv
