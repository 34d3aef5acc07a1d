//===- WeightCompressor.cpp - Compressed weight streams -------------------===//
#include <qelv/WeightCompressor.h>

#include "BackendDiag.h"

#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTargetType.h>
#include <qelv/QELVTensor.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

using qelv::backend::fatal;

namespace {

// The prefix code of both formats: pattern (first bit written = bit 0) and
// length of code k.
const uint8_t kCodePattern[8] = {0x00, 0x01, 0x07, 0x03, 0x06, 0x0A, 0x12, 0x02};
// The lengths fill the code space exactly (2/4 + 3/8 + 1/16 + 2/32 = 1), so no code begins
// another. Low numbers are the short codes, which is why both analyses sort their classes by
// falling count before handing out codes.
const uint8_t kCodeLength[8] = {2, 2, 3, 3, 3, 4, 5, 5};
// log2(e), which turns the natural-log entropies below into bits: p = 0.5 gives 0.693 nats, times
// 1.4427 is 1 bit.
const float kLog2e = 1.442695f;

// Gives 0 for 0, 1 for 1 and 7 for 64 to 127. These lengths serve as the value classes of both
// formats.
int bitLength(uint32_t pValue) {
  int n = 0;
  for (; pValue; pValue >>= 1)
    ++n;
  return n;
}

int roundUp(int x, int n) { return ((x + n - 1) / n) * n; }

/// One's-complement magnitude of a signed byte.
int magnitude(int8_t pValue) { return pValue >= 0 ? pValue : ~pValue; }

/// Selection sort of (count, class) pairs by descending count; for each
/// position the first of the largest counts is swapped in (not stable).
template <size_t N>
void selectionSort(std::pair<int64_t, int> (&pPairs)[N]) {
  for (size_t k = 0; k + 1 < N; ++k) {
    size_t best = k;
    for (size_t p = k + 1; p < N; ++p)
      if (pPairs[p].first > pPairs[best].first)
        best = p;
    if (best != k)
      std::swap(pPairs[k], pPairs[best]);
  }
}

/// (p - 1) ln(1 - p) - p ln p, with 0 ln 0 = 0 (0 for p outside [0, 1]).
float binaryEntropyNats(float p) {
  // The negated test also sends NaN to 0, and it keeps log away from 0.
  if (!(p > 0.f && p < 1.f))
    return 0.f;
  return (p - 1.f) * std::log(1.f - p) - p * std::log(p);
}

// Appends bit fields, lowest bit first, to memory it does not own. Bits are merged with OR, so the
// target must be zeroed beforehand, as compressTensorData does, and a bit position must not be
// written twice.
class BitWriter {
public:
  explicit BitWriter(uint8_t* pBase) : m_Base(pBase), m_Pos(0) {}
  void put(uint32_t pValue, int pBits) {
    if (pBits <= 0)
      return;
    // The mask cuts the value to pBits, so callers may pass negative numbers or values whose top
    // bit is to be dropped. With at most 32 bits and a shift of at most 7, the field fits 64 bits.
    // Putting 5 in 3 bits at position 6 gives 0x140: 0x40 goes into the first byte, 0x01 into the
    // next.
    uint64_t v = (static_cast<uint64_t>(pValue) & ((uint64_t(1) << pBits) - 1)) << (m_Pos % 8);
    const size_t first = m_Pos / 8;
    const size_t bytes = (m_Pos % 8 + pBits + 7) / 8;
    for (size_t b = 0; b < bytes; ++b)
      m_Base[first + b] |= static_cast<uint8_t>(v >> (8 * b));
    m_Pos += pBits;
  }
  void code(int pCode) { put(kCodePattern[pCode], kCodeLength[pCode]); }
  void seek(size_t pPos) { m_Pos = pPos; }
  size_t pos() const { return m_Pos; }

private:
  uint8_t* m_Base;
  size_t m_Pos;
};

// Counterpart of BitWriter with a length limit: bits past the end read as 0 while the position
// still advances, so a short block shows up as a wrong value or length instead of a read beyond
// the buffer.
class BitReader {
public:
  BitReader(const uint8_t* pBase, size_t pBytes) : m_Base(pBase), m_Bytes(pBytes), m_Pos(0) {}
  uint32_t get(int pBits) {
    uint32_t v = 0;
    for (int i = 0; i < pBits; ++i, ++m_Pos) {
      const size_t byte = m_Pos / 8;
      const uint32_t bit = byte < m_Bytes ? (m_Base[byte] >> (m_Pos % 8)) & 1u : 0u;
      v |= bit << i;
    }
    return v;
  }
  /// The code 0..7 at the current position; -1 for bits that are none.
  int code() {
    // Bits are gathered in stream order and compared after each one; the length must match as
    // well, because patterns such as 0x02 and 0x00 are told apart by how many bits have been read.
    uint32_t v = 0;
    for (int len = 1; len <= 5; ++len) {
      v |= get(1) << (len - 1);
      for (int k = 0; k < 8; ++k)
        if (kCodeLength[k] == len && kCodePattern[k] == v)
          return k;
    }
    return -1;
  }
  void seek(size_t pPos) { m_Pos = pPos; }
  size_t pos() const { return m_Pos; }

private:
  const uint8_t* m_Base;
  size_t m_Bytes;
  size_t m_Pos;
};

/// Number of symbols of the greedy split of a run of pLength zeros by the
/// candidates (run lengths minus one, ascending); pTakes (when given)
/// receives how often each candidate is taken.
int64_t greedyPieces(int pLength, const std::vector<int>& pCandidates, int64_t* pTakes = nullptr) {
  // Takes the longest candidate as often as it fits, then the next shorter. A run of 7 with
  // candidates {0, 1, 3}, meaning lengths 1, 2 and 4, splits into 4 + 2 + 1, so 3 pieces. The
  // split is complete when candidate 0 is present, which selectRunLengths ensures.
  int64_t pieces = 0;
  int n = pLength;
  for (int j = static_cast<int>(pCandidates.size()) - 1; j >= 0 && n > 0; --j) {
    const int len = pCandidates[j] + 1;
    if (len > n)
      continue;
    const int q = n / len;
    pieces += q;
    if (pTakes)
      pTakes[j] += q;
    n %= len;
  }
  return pieces;
}

// Zero-run histogram of one block, filled by analyseRunLengthBlock and used to price run tables.
// Runs are at most 256 long, so index k + 1 covers them all.
struct RunStats {
  int64_t Z[256] = {0}; ///< closed runs of k + 1 zeros
  int64_t nonzero = 0;
  int64_t zeroTotal = 0;
};

/// The candidate run lengths of K entries (into pInfo) and the cost of
/// coding the block's runs with them; pRunSymbols receives T.
int64_t selectRunLengths(int pK, const RunStats& pRuns, WeightBlockInfo& pInfo, int64_t& pRunSymbols) {
  // Lengths 1 and 2 are always in the set; length 1 guarantees that any run can be split without a
  // remainder. The list stays sorted, since binary_search and the greedy split depend on it.
  std::vector<int> chosen{0, 1};
  std::vector<int> occurring;
  for (int m = 0; m < 256; ++m)
    if (pRuns.Z[m] > 0)
      occurring.push_back(m);
  while (static_cast<int>(chosen.size()) < pK) {
    int bestD = -1;
    int64_t bestS = std::numeric_limits<int64_t>::max();
    for (int d = 0; d < 256; ++d) {
      if (std::binary_search(chosen.begin(), chosen.end(), d))
        continue;
      std::vector<int> with = chosen;
      with.insert(std::upper_bound(with.begin(), with.end(), d), d);
      // Price of adding d: runs of exactly that length take one symbol, and other uncovered runs
      // are split with the enlarged set. Runs already covered are left out because they cost the
      // same for each d. The strict comparison below keeps the smallest d on a tie.
      int64_t s = pRuns.Z[d];
      for (int m : occurring)
        if (m != d && !std::binary_search(chosen.begin(), chosen.end(), m))
          s += greedyPieces(m + 1, with) * pRuns.Z[m];
      if (s < bestS) {
        bestS = s;
        bestD = d;
      }
    }
    chosen.insert(std::upper_bound(chosen.begin(), chosen.end(), bestD), bestD);
  }

  // Counts the symbols the encoder will emit per candidate: a run that is itself a candidate is
  // one symbol, and the others are split greedily. writeRun has to split the same way or the
  // computed block size no longer holds.
  int64_t uses[18] = {0};
  for (int j = 0; j < pK; ++j)
    uses[j] = pRuns.Z[chosen[j]];
  for (int n = 256; n >= 1; --n)
    if (pRuns.Z[n - 1] > 0 && !std::binary_search(chosen.begin(), chosen.end(), n - 1)) {
      int64_t takes[18] = {0};
      greedyPieces(n, chosen, takes);
      for (int j = 0; j < pK; ++j)
        uses[j] += takes[j] * pRuns.Z[n - 1];
    }
  int64_t total = 0;
  for (int j = 0; j < pK; ++j)
    total += uses[j];

  // The two most used candidates are the special runs (ties: the longer).
  bool special[18] = {false};
  int64_t specialUses = 0;
  for (int t = 0; t < 2; ++t) {
    int best = -1;
    for (int j = 0; j < pK; ++j)
      if (!special[j] && (best < 0 || uses[j] >= uses[best]))
        best = j;
    special[best] = true;
    pInfo.specialRuns[t] = chosen[best];
    specialUses += uses[best];
  }
  // Special candidates are marked by storing the complement of their count: 5 becomes -6, and 0
  // becomes -1, so even an unused one is recognisable by its sign. The remaining pK - 2 go into
  // runTable in ascending order, and their position there is the index written to the stream.
  for (int j = 0, t = 0; j < pK; ++j) {
    pInfo.candidates[j] = chosen[j];
    pInfo.candidateUses[j] = special[j] ? ~static_cast<int32_t>(uses[j]) : static_cast<int32_t>(uses[j]);
    if (!special[j])
      pInfo.runTable[t++] = chosen[j];
  }
  pInfo.candidateCount = pK;
  pInfo.runSymbols = static_cast<int32_t>(total);
  pRunSymbols = total;

  // Width of a table index: pK = 18 leaves 16 entries and 4 bits. The cost adds the entropy of
  // choosing between special and table runs, one selector bit per special run and f bits per table
  // run.
  const float f = std::ceil(std::log2(static_cast<float>(pK - 2)));
  const float T = static_cast<float>(total), U = static_cast<float>(specialUses);
  const float p = total ? U / T : 0.f;
  return static_cast<int64_t>(T * kLog2e * binaryEntropyNats(p) + U + (T - U) * f);
}

/// The run-table size of the smallest estimated cost (ties: the smaller).
void chooseRunTableSize(const RunStats& pRuns, WeightBlockInfo& pInfo) {
  int bestK = 4;
  int64_t bestCost = std::numeric_limits<int64_t>::max();
  for (int i = 4; i >= 1; --i) {
    // Tries 18, 10, 6 and 4 candidates, so that the table without the two special runs holds a
    // power of two. Trial results go to scratch, and the winner is computed again into pInfo.
    const int k = (1 << i) + 2;
    WeightBlockInfo scratch;
    int64_t t = 0;
    const int64_t r = selectRunLengths(k, pRuns, scratch, t);
    const float m = static_cast<float>(t + pRuns.nonzero);
    const float p = m > 0.f ? static_cast<float>(pRuns.nonzero) / m : 0.f;
    // Adds the entropy of telling runs from nonzero values. The bits of the values themselves are
    // left out, as they do not depend on the table size.
    const int64_t cost = r + static_cast<int64_t>(m * binaryEntropyNats(p) * kLog2e);
    if (cost <= bestCost) {
      bestCost = cost;
      bestK = k;
    }
  }
  int64_t t = 0;
  selectRunLengths(bestK, pRuns, pInfo, t);
}

// Must agree with the seek in encodeRunLengthBlock, which rounds 96 + 16 * 2^b bits up to 128: b =
// 1 gives 128 bits or 4 words, b = 2 and 3 give 256 bits or 8 words, b = 4 gives 384 bits or 12
// words.
int headerWordsOfTableBits(int pBits) { return pBits == 1 ? 4 : pBits == 4 ? 12 : 8; }

} // namespace

WeightBlockInfo::WeightBlockInfo() {
  // Clears the whole object bytewise, so members must stay plain data; one that owns memory would
  // be corrupted. Afterwards classOfCode is the identity map.
  std::memset(this, 0, sizeof(*this));
  for (int i = 0; i < 9; ++i)
    classOfCode[i] = static_cast<uint8_t>(i);
}

// Chooses between the two stream formats. Analysis, encoding and the block length in
// makeWeightCompressor all ask here, so the target must be set before any of them and not change
// in between.
bool WeightCompressor::usesRunLength() const {
  const uint32_t type = target ? target->target_type : qelv::kTargetUnknown;
  return type == qelv::kTargetLite || type == qelv::kTargetV2;
}

// Builds the working copy that analysis and encoding read, so it has to run before them. Units are
// dealt out to the blocks in turn: with 2 blocks and 4-byte units, source bytes 0-3 open block 0,
// 4-7 open block 1, and byte 8 lands at position 4 of block 0. Padding stays 0. A false return
// means the allocation failed.
bool WeightCompressor::prepareInput() {
  working = std::make_shared<qelv::QELVTensor>();
  if (working->allocate(static_cast<uint64_t>(totalBytes), qelv::kCpuMemory, 0) != 0)
    return false;
  uint8_t* out = working->bytes();
  std::memset(out, 0, static_cast<size_t>(totalBytes));
  const uint8_t* in = source->bytes();
  const int n = blockCount, u = unitBytes, per = blockBytes();
  for (int i = 0; i < validBytes; ++i) {
    const int k = (i / u) % n;
    const int pos = u * (i / (u * n)) + i % u;
    out[k * per + pos] = in[i];
  }
  // Moves the top bit of each word to bit 0, so words that differ in the top bit alone share a
  // high byte: 0x3C00 becomes 0x7800 and 0xBC00 becomes 0x7801. The verifiers rotate back.
  if (rotate)
    for (int w = 0; w + 1 < totalBytes; w += 2) {
      uint16_t v = static_cast<uint16_t>(out[w] | (out[w + 1] << 8));
      v = static_cast<uint16_t>((v << 1) | (v >> 15));
      out[w] = static_cast<uint8_t>(v);
      out[w + 1] = static_cast<uint8_t>(v >> 8);
    }
  return true;
}

// Plans every block and sums two sizes. totalWords includes the padding of each block and decides
// the allocation in compressTensorData, while compressedBytes counts headers and data, rounded up
// once to the atom. A block of 4 + 20 words adds 96 bytes to the latter but 32 words to the
// former.
int32_t WeightCompressor::analyseAllBlocks() {
  blocks.resize(static_cast<size_t>(blockCount));
  totalWords = 0;
  int64_t bytes = 0;
  for (int r = 0; r < blockCount; ++r) {
    if (usesRunLength())
      analyseRunLengthBlock(r);
    else
      analyseGroupBlock(r);
    totalWords += blocks[r].totalWords;
    bytes += int64_t(blocks[r].headerWords + blocks[r].dataWords) * 4;
  }
  const int atom = target ? target->atom_bits / 8 : 16;
  compressedBytes = static_cast<int32_t>(roundUp(static_cast<int>(bytes), atom));
  return compressedBytes;
}

namespace {

/// The block's elements with the offset taken away (elements outside the
/// source's bytes are 0): bytes, or 16-bit little-endian words.
std::vector<uint16_t> adjustedElements(const WeightCompressor& pJob, int pBlock, int32_t pOffset) {
  const int L = pJob.blockBytes(), step = pJob.wide ? 2 : 1;
  const uint8_t* base = pJob.working->bytes() + static_cast<size_t>(pBlock) * L;
  const int u = pJob.unitBytes, n = pJob.blockCount;
  std::vector<uint16_t> elems(static_cast<size_t>(L / step));
  for (size_t e = 0; e < elems.size(); ++e) {
    const int j = static_cast<int>(e) * step;
    // Inverts the layout of prepareInput to find the source byte. Padding is left at 0 instead of
    // having the offset subtracted, so it extends zero runs; with offset 5 it would otherwise turn
    // into 0xFB values.
    const int src = ((j / u) * n + pBlock) * u + j % u;
    if (src >= pJob.validBytes)
      continue;
    const uint32_t v = pJob.wide ? uint32_t(base[j] | (base[j + 1] << 8)) : base[j];
    elems[e] = static_cast<uint16_t>((v - static_cast<uint32_t>(pOffset)) & (pJob.wide ? 0xFFFF : 0xFF));
  }
  return elems;
}

} // namespace

// Plans one run-length block: picks the offset, gathers statistics of the adjusted elements,
// chooses direct or run mode, assigns codes and computes the size to the bit. The encoder follows
// this plan without checking it, so a change to either must be made in both.
void WeightCompressor::analyseRunLengthBlock(int pBlock) {
  WeightBlockInfo& info = blocks[pBlock];
  info = WeightBlockInfo();
  const int L = blockBytes(), step = wide ? 2 : 1;
  const uint8_t* base = working->bytes() + static_cast<size_t>(pBlock) * L;
  const int count = L / step;

  int64_t H[256] = {0};
  for (int e = 0; e < count; ++e)
    ++H[base[e * step + step - 1]];
  // The most frequent value becomes the offset, so that it turns into 0 after subtraction. On a
  // tie max_element returns the first, so the smallest byte value wins. For 16-bit elements the
  // high byte is chosen first, then the commonest low byte among the words that have it.
  const int mode = static_cast<int>(std::max_element(H, H + 256) - H);
  if (wide) {
    int64_t low[256] = {0};
    for (int e = 0; e < count; ++e)
      if (base[2 * e + 1] == mode)
        ++low[base[2 * e]];
    info.offset = (mode << 8) | static_cast<int>(std::max_element(low, low + 256) - low);
  } else {
    info.offset = static_cast<int8_t>(mode);
  }

  const std::vector<uint16_t> elems = adjustedElements(*this, pBlock, info.offset);
  std::fill(H, H + 256, 0);
  for (uint16_t v : elems)
    ++H[wide ? v >> 8 : v];
  float entropy = 0.f;
  for (int i = 0; i < 256; ++i)
    if (H[i] > 0) {
      const float p = static_cast<float>(H[i]) / static_cast<float>(L);
      entropy -= p * std::log2(p);
    }

  RunStats runs;
  int run = 0;
  for (uint16_t v : elems) {
    if (v == 0) {
      // A run is closed on reaching 256 zeros, the largest that Z can count. The encoder flushes
      // its pending zeros at 256 too; 300 zeros are 256 + 44 in both.
      if (run == 255) {
        ++runs.Z[255];
        run = 0;
      } else {
        ++run;
      }
      continue;
    }
    if (run)
      ++runs.Z[run - 1];
    run = 0;
    ++runs.nonzero;
  }
  if (run)
    ++runs.Z[run - 1];
  for (int k = 0; k < 256; ++k)
    runs.zeroTotal += (k + 1) * runs.Z[k];

  // For bytes, run mode needs plenty of zeros compared with the +1 and -1 neighbours, or low
  // entropy. In a block of 1024 bytes with 200 zeros and 240 neighbours, 200 exceeds 128 and 3 *
  // 240 / 4 = 180, so the entropy limit of 5.25 decides.
  bool runMode;
  if (!wide)
    runMode = (H[0] > L / 8 && H[0] >= 3 * (H[255] + H[1]) / 4 && entropy < 5.25f) ||
              entropy <= 3.5f;
  else
    runMode = !(entropy > 5.25f || (H[255] + H[1]) / 4 > runs.zeroTotal);

  int64_t bits = 0;
  if (!runMode) {
    int64_t C[8];
    // Direct mode classes follow the one's-complement magnitude, so m and 255 - m belong together:
    // class 3 holds 4 to 7 and -8 to -5, and class 0 holds 0 and -1.
    C[0] = H[0] + H[255];
    for (int c = 1; c < 8; ++c) {
      C[c] = 0;
      for (int m = 1 << (c - 1); m < (1 << c); ++m)
        C[c] += H[m] + H[255 - m];
    }
    std::pair<int64_t, int> pairs[8];
    for (int c = 0; c < 8; ++c)
      pairs[c] = {C[c], c};
    selectionSort(pairs);
    for (int k = 0; k < 8; ++k) {
      info.classOfCode[k] = static_cast<uint8_t>(pairs[k].second);
      info.codeOfClass[pairs[k].second] = k;
      bits += pairs[k].first * (pairs[k].second + kCodeLength[k]);
    }
    info.classOfCode[8] = 8;
    info.codeOfClass[8] = 8;
    // A class c value costs its code, a sign and c - 1 magnitude bits, which is the c counted
    // above. Class 0 still has a sign, hence the extra C[0]. For 16-bit elements, 8 low bits for
    // each of the L / 2 elements make 4 * L.
    bits += C[0] + (wide ? 4 * L : 0);
    info.directMode = 1;
    info.tableBits = 0;
    info.headerWords = 4;
  } else {
    chooseRunTableSize(runs, info);
    const int b = bitLength(static_cast<uint32_t>(info.candidateCount - 2)) - 1;
    // Run mode uses true sign and magnitude, as 0 is covered by runs. The high byte of a 16-bit
    // element can be 0 beside a nonzero low byte, so its non-negative values are shifted up by
    // one, and w shifts the histogram index to match.
    const int w = wide ? 1 : 0;
    int64_t C[9] = {0};
    for (int c = 1; c < 8; ++c)
      for (int m = 1 << (c - 1); m < (1 << c); ++m)
        C[c] += H[m - w] + H[256 - m];
    // Magnitude 128 lies outside the loop's range. It comes from -128, and in the wide case also
    // from a high byte of 127 shifted to 128; both are sent as class 7.
    C[7] += H[128] + w * H[127];
    // With the shift, H[0] was counted in class 1 including the elements that are entirely 0.
    // Those belong to runs and are taken out again: 100 elements of which 70 are nonzero lose 30.
    if (wide)
      C[1] += runs.nonzero - L / 2;
    int64_t specialUses = 0;
    for (int j = 0; j < info.candidateCount; ++j)
      if (info.candidateUses[j] < 0)
        specialUses += ~info.candidateUses[j];
    C[0] = specialUses;
    C[8] = info.runSymbols - specialUses;
    // Nine classes compete for eight codes, and the rarest goes without. Classes 0, 7 and 8 must
    // keep theirs: two stand for runs, and 7 carries the values of the class left out. Their
    // counts are therefore lifted above the minimum of classes 1 to 6; with a minimum of 5, a
    // count of 3 in class 0 becomes 7. The real counts are kept for the size.
    const int64_t real0 = C[0], real7 = C[7], real8 = C[8];
    const int64_t lmin = *std::min_element(C + 1, C + 7);
    if (C[0] <= lmin)
      C[0] = lmin + 2;
    if (C[8] <= lmin)
      C[8] = lmin + 2;
    if (C[7] <= lmin)
      C[7] = lmin + 1;
    std::pair<int64_t, int> pairs[9];
    for (int c = 0; c < 9; ++c)
      pairs[c] = {C[c], c};
    selectionSort(pairs);
    const int left = pairs[8].second;
    for (int k = 0; k < 8; ++k) {
      info.classOfCode[k] = static_cast<uint8_t>(pairs[k].second);
      info.codeOfClass[pairs[k].second] = k;
    }
    info.classOfCode[8] = static_cast<uint8_t>(left);
    info.codeOfClass[left] = 8;
    // Payload per symbol: one selector bit for a special run, b index bits for a table run, sign
    // plus 7 bits for class 7, sign plus c - 1 bits otherwise. Values of the class left out are
    // paid at the class 7 rate.
    for (int k = 0; k < 8; ++k) {
      const int c = info.classOfCode[k], l = kCodeLength[k];
      if (c == 0)
        bits += real0 * (l + 1);
      else if (c == 8)
        bits += real8 * (l + b);
      else if (c == 7)
        bits += (real7 + C[left]) * (l + 8);
      else
        bits += C[c] * (c + l);
    }
    if (wide) {
      int64_t values = real7;
      for (int c = 1; c < 7; ++c)
        values += C[c];
      bits += 8 * values;
    }
    info.directMode = 0;
    info.tableBits = static_cast<uint8_t>(b);
    info.headerWords = headerWordsOfTableBits(b);
  }
  info.dataWords = static_cast<int32_t>((bits + 31) / 32);
  // Blocks occupy multiples of 16 words: 8 header and 21 data words take up 32.
  info.totalWords = roundUp(info.dataWords + info.headerWords, 16);
}

// Plans one block of the group format, where 8 adjusted bytes share one bit width. As in the
// run-length case the most frequent byte becomes the offset, and the sizes must match what
// encodeGroupBlock writes.
void WeightCompressor::analyseGroupBlock(int pBlock) {
  WeightBlockInfo& info = blocks[pBlock];
  info = WeightBlockInfo();
  const int L = blockBytes();
  if (wide && pBlock == 1) {
    // The high bytes of 16-bit weights stay as they are. The estimate counts
    // the whole tensor's words, so such a weight is never stored compressed.
    info.raw = 1;
    info.headerWords = 0;
    info.dataWords = (totalBytes + 3) / 4;
    info.totalWords = roundUp(L, 64);
    return;
  }
  const uint8_t* base = working->bytes() + static_cast<size_t>(pBlock) * L;
  int64_t H[256] = {0};
  for (int i = 0; i < L; ++i)
    ++H[base[i]];
  const int mode = static_cast<int>(std::max_element(H, H + 256) - H);
  info.offset = static_cast<int8_t>(mode);
  int64_t G[8] = {0};
  for (int g = 0; g < (L + 7) / 8; ++g) {
    int ored = 0;
    for (int j = 0; j < 8; ++j) {
      const int i = 8 * g + j;
      const int8_t v = i < L ? static_cast<int8_t>(base[i] - info.offset) : 0;
      // The bit length of the OR equals that of the largest magnitude, so 3 and 4 give 7 and 3
      // bits. The encoder finds the same width with max.
      ored |= magnitude(v);
    }
    ++G[bitLength(static_cast<uint32_t>(ored))];
  }
  std::pair<int64_t, int> pairs[8];
  for (int w = 0; w < 8; ++w)
    pairs[w] = {G[w], w};
  selectionSort(pairs);
  int64_t bits = 0;
  for (int k = 0; k < 8; ++k) {
    info.classOfCode[k] = static_cast<uint8_t>(pairs[k].second);
    info.codeOfClass[pairs[k].second] = k;
    // A group costs its code, 8 sign bits and 8 magnitudes of the class's width. Complemented
    // magnitudes never exceed 127, so widths 0 to 7 fit the eight codes exactly.
    bits += pairs[k].first * (8 * pairs[k].second + 8 + kCodeLength[k]);
  }
  info.classOfCode[8] = 8;
  info.codeOfClass[8] = 8;
  info.headerWords = 4;
  info.dataWords = static_cast<int32_t>((bits + 31) / 32);
  info.totalWords = roundUp(info.dataWords + 4, 16);
}

void WeightCompressor::encodeGroupBlock(int pBlock, uint8_t* pOut) const {
  const WeightBlockInfo& info = blocks[pBlock];
  const int L = blockBytes();
  const uint8_t* base = working->bytes() + static_cast<size_t>(pBlock) * L;
  if (info.raw) {
    std::memcpy(pOut, base, static_cast<size_t>(L));
    return;
  }
  BitWriter w(pOut);
  // The offset is stored negated, and the decoder subtracts it: with offset 5 the header holds -5,
  // and a residual of 0 decodes to 0 - (-5) = 5.
  w.put(static_cast<uint32_t>(-info.offset), 32);
  for (int k = 0; k < 8; ++k)
    w.put(info.classOfCode[k], 4);
  w.seek(128);
  for (int g = 0; g < (L + 7) / 8; ++g) {
    int8_t v[8];
    int width = 0;
    for (int j = 0; j < 8; ++j) {
      const int i = 8 * g + j;
      v[j] = i < L ? static_cast<int8_t>(base[i] - info.offset) : 0;
      width = std::max(width, bitLength(static_cast<uint32_t>(magnitude(v[j]))));
    }
    w.code(info.codeOfClass[width]);
    // All 8 signs come before the magnitudes. Negative values are complemented, so -1 is sign 1
    // with magnitude 0 and needs no magnitude bits in a group of width 0.
    for (int j = 0; j < 8; ++j)
      w.put(v[j] < 0 ? 1 : 0, 1);
    for (int j = 0; j < 8; ++j)
      w.put(static_cast<uint32_t>(magnitude(v[j])), width);
  }
}

// Writes the block as planned by analyseRunLengthBlock; the block's info must come from the same
// working copy. Both modes share the first 64 header bits, and run mode adds its run lengths there
// before the data starts.
void WeightCompressor::encodeRunLengthBlock(int pBlock, uint8_t* pOut) const {
  const WeightBlockInfo& info = blocks[pBlock];
  const std::vector<uint16_t> elems = adjustedElements(*this, pBlock, info.offset);
  BitWriter w(pOut);
  const int b = info.tableBits;
  w.put(info.directMode ? 0 : 1, 1);
  w.put(0, 3);
  w.put(info.directMode ? 0 : static_cast<uint32_t>(b), 4);
  w.put(static_cast<uint32_t>(wide ? info.offset : static_cast<int16_t>(static_cast<int8_t>(info.offset))),
        16);
  w.put(0, 8);
  for (int k = 0; k < 8; ++k)
    w.put(info.classOfCode[k], 4);
  if (info.directMode) {
    w.seek(128);
    for (uint16_t e : elems) {
      const int8_t x = static_cast<int8_t>(wide ? e >> 8 : e);
      const int m = magnitude(x), c = bitLength(static_cast<uint32_t>(m));
      w.code(info.codeOfClass[c]);
      w.put(x < 0 ? 1 : 0, 1);
      if (c >= 2)
        w.put(static_cast<uint32_t>(m), c - 1);
      if (wide)
        w.put(e & 0xFF, 8);
    }
    return;
  }

  // Run lengths are stored as real lengths, one more than the candidate values kept in memory.
  w.put(static_cast<uint32_t>(info.specialRuns[0] + 1), 16);
  w.put(static_cast<uint32_t>(info.specialRuns[1] + 1), 16);
  for (int i = 0; i < (1 << b); ++i)
    w.put(static_cast<uint32_t>(info.runTable[i] + 1), 16);
  w.seek(static_cast<size_t>(roundUp(96 + 16 * (1 << b), 128)));

  // Repeats the split of greedyPieces, longest candidate first. The lookup in runTable succeeds
  // because the table holds exactly the candidates that are not special.
  auto writeRun = [&](int pZeros) {
    int n = pZeros;
    for (int j = info.candidateCount - 1; j >= 0 && n > 0; --j) {
      const int cand = info.candidates[j], len = cand + 1;
      if (len > n)
        continue;
      for (int q = n / len; q > 0; --q) {
        if (cand == info.specialRuns[0] || cand == info.specialRuns[1]) {
          w.code(info.codeOfClass[0]);
          w.put(cand == info.specialRuns[0] ? 0 : 1, 1);
        } else {
          w.code(info.codeOfClass[8]);
          const int index = static_cast<int>(std::find(info.runTable, info.runTable + (1 << b), cand) -
                                             info.runTable);
          w.put(static_cast<uint32_t>(index), b);
        }
      }
      n %= len;
    }
  };

  int pending = 0;
  for (size_t e = 0; e < elems.size(); ++e) {
    const uint16_t v = elems[e];
    if (v == 0) {
      ++pending;
      // Zeros at the end of the block have no value after them to trigger the flush, so the last
      // element does it.
      if (pending == 256 || e + 1 == elems.size()) {
        writeRun(pending);
        pending = 0;
      }
      continue;
    }
    if (pending) {
      writeRun(pending);
      pending = 0;
    }
    int s;
    bool negative;
    if (wide) {
      const int8_t h = static_cast<int8_t>(v >> 8);
      s = h >= 0 ? h + 1 : h;
      negative = h < 0;
    } else {
      s = static_cast<int8_t>(v);
      negative = s < 0;
    }
    // Magnitude 128 does not fit 7 bits. It is sent as 0, which is free because s is never 0 here.
    if (s == 128 || s == -128) {
      w.code(info.codeOfClass[7]);
      w.put(negative ? 1 : 0, 1);
      w.put(0, 7);
    } else {
      const int m = std::abs(s), c = bitLength(static_cast<uint32_t>(m));
      // The class without a code borrows that of class 7. This is why class 7 writes all 7 bits
      // without an implied top bit: magnitude 5 is then sent as 0000101.
      if (info.codeOfClass[c] == 8) {
        w.code(info.codeOfClass[7]);
        w.put(negative ? 1 : 0, 1);
        w.put(static_cast<uint32_t>(m), 7);
      } else {
        w.code(info.codeOfClass[c]);
        w.put(negative ? 1 : 0, 1);
        w.put(static_cast<uint32_t>(m), c == 7 ? 7 : c - 1);
      }
    }
    if (wide)
      w.put(v & 0xFF, 8);
  }
}

namespace qelv {

WeightCompressor makeWeightCompressor(QELVTargetContext& pContext,
                                      const std::shared_ptr<QELVTensor>& pSource, uint8_t pElemType) {
  // The job keeps a plain pointer to the context, which must outlive it. After this the order is
  // prepareInput, analyseAllBlocks, then compressTensorData.
  WeightCompressor job;
  job.target = &pContext;
  job.source = pSource;
  job.elemType = pElemType;
  job.wide = pElemType == 5 || pElemType == 10 || pElemType == 16;
  job.rotate = pElemType == 10 || pElemType == 16;
  job.blockCount = pContext.compress_block_count;
  job.unitBytes = pContext.compress_unit_bytes;
  job.validBytes = static_cast<int32_t>(pSource->size);
  // Padding gives each block a whole number of 32-bit words: 1001 bytes in 2 blocks become 1008,
  // or 504 per block.
  job.totalBytes = roundUp(job.validBytes, 4 * job.blockCount);
  job.blockLength = job.totalBytes / job.blockCount;
  // blockLength counts elements in the run-length format, so 16-bit types halve it, and bytes in
  // the group format. The verifiers rely on this difference.
  if (job.wide && job.usesRunLength())
    job.blockLength /= 2;
  job.blocks.assign(static_cast<size_t>(job.blockCount), WeightBlockInfo());
  return job;
}

CompressionStatistics& compressionStatistics() {
  static CompressionStatistics s_Statistics;
  return s_Statistics;
}

// Encodes the planned blocks one after another. It needs the results of analyseAllBlocks; a null
// return means the allocation failed.
std::shared_ptr<QELVTensor> compressTensorData(WeightCompressor& pJob) {
  auto out = std::make_shared<QELVTensor>();
  const uint64_t bytes = static_cast<uint64_t>(pJob.totalWords) * 4;
  if (out->allocate(bytes, kCpuMemory, 0) != 0)
    return nullptr;
  // Required by BitWriter, which merges bits into what is there; it also zeroes the gaps between
  // blocks.
  std::memset(out->bytes(), 0, static_cast<size_t>(bytes));
  int32_t word = 0;
  for (int i = 0; i < pJob.blockCount; ++i) {
    const WeightBlockInfo& info = pJob.blocks[i];
    uint8_t* at = out->bytes() + static_cast<size_t>(word) * 4;
    if (pJob.usesRunLength())
      pJob.encodeRunLengthBlock(i, at);
    else
      pJob.encodeGroupBlock(i, at);
    // A raw block's dataWords holds the estimate for the whole tensor, so its true size is taken
    // from the block length.
    out->blockDataSizes.push_back(info.raw ? pJob.blockBytes() : info.dataWords * 4);
    out->blockOffsets.push_back(word * 4);
    out->blockHeaderSizes.push_back(info.headerWords * 4);
    word += info.totalWords;
  }
  out->compressed = 1;
  out->elemType = pJob.elemType;
  out->name = pJob.source ? pJob.source->name : std::string();
  CompressionStatistics& stats = compressionStatistics();
  stats.compressedBytes += pJob.compressedBytes;
  stats.sourceBytes += pJob.totalBytes;
  // Goes down when compression saves space: 600 bytes from 1000 add -400.
  stats.storedBytes += pJob.compressedBytes - pJob.totalBytes;
  return out;
}

std::shared_ptr<metas> makeWeightMetas(const WeightCompressor& pJob) {
  auto m = std::make_shared<metas>();
  m->blocks = pJob.blocks;
  m->blockCount = pJob.blockCount;
  m->blockLength = pJob.blockLength;
  m->rotate = pJob.rotate;
  m->wide = pJob.wide;
  return m;
}

namespace {

// The end position counts from the start of the block, header included. Comparing it with the plan
// catches any disagreement between the size formulas and the bits written.
void checkLength(const WeightBlockInfo& pInfo, size_t pEndBit) {
  const size_t words = (pEndBit + 31) / 32;
  if (static_cast<int64_t>(words) != pInfo.dataWords + pInfo.headerWords)
    fatal(1, "Decompess error: data_len = %d, meta_len = %d, offset = %d", pInfo.dataWords,
          pInfo.headerWords, static_cast<int>(pEndBit));
}

const uint8_t* blockAt(const QELVTensor& pCompressed, size_t pBlock, size_t& pBytesLeft) {
  const size_t offset = pBlock < pCompressed.blockOffsets.size()
                            ? static_cast<size_t>(pCompressed.blockOffsets[pBlock])
                            : pCompressed.size;
  // A block without a recorded offset gets 0 bytes left, so a BitReader on it yields zeros and
  // does not touch the memory.
  pBytesLeft = offset < pCompressed.size ? pCompressed.size - offset : 0;
  return pCompressed.bytes() + offset;
}

} // namespace

// Decodes the run-length format from its own header and compares each element with the source.
// Differences are reported through fatal, not through the return value.
int verifyDecompress2(const QELVTensor& pCompressed, const QELVTensor& pSource, const metas& pMetas) {
  const int n = pMetas.blockCount;
  const int step = pMetas.wide ? 2 : 1;
  const uint8_t* src = pSource.bytes();
  const uint64_t srcBytes = pSource.size;
  for (int i = 0; i < n; ++i) {
    const WeightBlockInfo& info = pMetas.blocks[i];
    size_t left = 0;
    const uint8_t* block = blockAt(pCompressed, i, left);
    BitReader r(block, left);
    const bool runMode = r.get(1);
    r.get(3);
    const int b = static_cast<int>(r.get(4));
    const uint16_t offset = static_cast<uint16_t>(r.get(16));
    r.get(8);
    int classOfCode[8];
    for (int k = 0; k < 8; ++k)
      classOfCode[k] = static_cast<int>(r.get(4));
    int special[2] = {0, 0};
    std::vector<int> table;
    if (runMode) {
      special[0] = static_cast<int>(r.get(16));
      special[1] = static_cast<int>(r.get(16));
      for (int t = 0; t < (1 << b); ++t)
        table.push_back(static_cast<int>(r.get(16)));
      r.seek(static_cast<size_t>(roundUp(96 + 16 * (1 << b), 128)));
    } else {
      r.seek(128);
    }

    const int elements = pMetas.blockLength;
    auto compare = [&](int pElement, uint32_t pDecoded) {
      const int j = pElement * step;
      // Finds the element's place in the source for units of 4 bytes, matching the layout of
      // prepareInput at that unit size. Elements beyond the source are padding and are not
      // compared.
      const uint64_t at = static_cast<uint64_t>(((j / 4) * n + i) * 4 + j % 4);
      if (at + step > srcBytes)
        return;
      uint32_t value = (pDecoded + offset) & (pMetas.wide ? 0xFFFFu : 0xFFu);
      if (pMetas.wide) {
        if (pMetas.rotate)
          value = ((value >> 1) | (value << 15)) & 0xFFFFu;
        const uint32_t original = src[at] | (src[at + 1] << 8);
        if (original != value)
          fatal(1, "Decompess error: org_value = %u, decomp_value = %u", original, value);
      } else if (src[at] != value) {
        fatal(1, "Decompess error: org_value = %d, decomp_value = %d", src[at], value);
      }
    };
    auto readValue = [&](int pClass, bool pDirect) -> uint32_t {
      // Returns the high (or only) byte's bits; the caller adds the low byte.
      const uint32_t sign = r.get(1);
      int m;
      if (pDirect) {
        m = pClass >= 2 ? ((1 << (pClass - 1)) | static_cast<int>(r.get(pClass - 1))) : pClass;
        return static_cast<uint8_t>(sign ? ~m : m);
      }
      if (pClass == 7) {
        m = static_cast<int>(r.get(7));
        // A magnitude of 0 stands for 128. For 16-bit elements a positive sign means a high byte
        // of 127, which had been shifted up by one.
        if (m == 0) // -128
          return pMetas.wide ? (sign ? 0x80u : 0x7Fu) : 0x80u;
      } else {
        m = pClass >= 2 ? ((1 << (pClass - 1)) | static_cast<int>(r.get(pClass - 1))) : 1;
      }
      const int s = sign ? -m : m;
      if (pMetas.wide)
        return static_cast<uint8_t>(s > 0 ? s - 1 : s);
      return static_cast<uint8_t>(s);
    };

    int e = 0;
    while (e < elements) {
      const int code = r.code();
      if (code < 0)
        fatal(1, "Decompess error: data_len = %d, meta_len = %d, offset = %d", info.dataWords,
              info.headerWords, static_cast<int>(r.pos()));
      const int cls = classOfCode[code];
      // Classes 0 and 8 mean runs in run mode alone; in direct mode class 0 is the value 0 or -1.
      // Run lengths are cut at the block's end, so a damaged length cannot run past it.
      if (runMode && (cls == 0 || cls == 8)) {
        int zeros = cls == 0 ? special[r.get(1)] : table[r.get(b)];
        for (; zeros > 0 && e < elements; --zeros, ++e)
          compare(e, 0);
        continue;
      }
      uint32_t value = readValue(cls, !runMode);
      if (pMetas.wide)
        value = (value << 8) | r.get(8);
      compare(e++, value);
    }
    checkLength(info, r.pos());
  }
  return 0;
}

// Checks the group format against the source, with blockLength taken as bytes; as in
// verifyDecompress2, a mismatch goes to fatal.
int verifyDecompress(const QELVTensor& pCompressed, const QELVTensor& pSource, const metas& pMetas) {
  // Decode every block into the working copy's layout, undo the rotation of
  // its 16-bit words (16-bit floats), then compare: byte k of block i is
  // source byte k x blockCount + i.
  const int n = pMetas.blockCount, length = pMetas.blockLength;
  std::vector<uint8_t> working(static_cast<size_t>(n) * length, 0);
  for (int i = 0; i < n; ++i) {
    const WeightBlockInfo& info = pMetas.blocks[i];
    size_t left = 0;
    const uint8_t* block = blockAt(pCompressed, i, left);
    auto put = [&](int pByte, uint8_t pValue) {
      working[static_cast<size_t>(i) * length + pByte] = pValue;
    };
    if (info.raw) {
      for (int k = 0; k < length && static_cast<size_t>(k) < left; ++k)
        put(k, block[k]);
      continue;
    }
    BitReader r(block, left);
    const int32_t negOffset = static_cast<int32_t>(r.get(32));
    int widthOfCode[8];
    for (int k = 0; k < 8; ++k)
      widthOfCode[k] = static_cast<int>(r.get(4));
    r.seek(128);
    for (int g = 0; g < (length + 7) / 8; ++g) {
      const int code = r.code();
      if (code < 0)
        fatal(1, "Decompess error: data_len = %d, meta_len = %d, offset = %d", info.dataWords,
              info.headerWords, static_cast<int>(r.pos()));
      const int width = widthOfCode[code];
      const uint32_t signs = r.get(8);
      for (int j = 0; j < 8; ++j) {
        // Magnitudes are read for all 8 places even past the block's end, since the encoder writes
        // full groups; the surplus is dropped.
        const int m = static_cast<int>(r.get(width));
        const int value = (signs >> j) & 1 ? ~m : m;
        if (8 * g + j < length)
          put(8 * g + j, static_cast<uint8_t>(value - negOffset));
      }
    }
    checkLength(info, r.pos());
  }
  if (pMetas.rotate)
    for (size_t w = 0; w + 1 < working.size(); w += 2) {
      const uint16_t v = static_cast<uint16_t>(working[w] | (working[w + 1] << 8));
      const uint16_t back = static_cast<uint16_t>((v >> 1) | (v << 15));
      working[w] = static_cast<uint8_t>(back);
      working[w + 1] = static_cast<uint8_t>(back >> 8);
    }
  const uint8_t* src = pSource.bytes();
  for (uint64_t b = 0; b < pSource.size && b < working.size(); ++b) {
    // Undoes a layout with 1-byte units: with 2 blocks, source byte 5 is byte 2 of block 1.
    const uint8_t decoded = working[(b % n) * length + b / n];
    if (src[b] != decoded)
      fatal(1, "Decompess error: org_value = %d, decomp_value = %d", src[b], decoded);
  }
  return 0;
}

int transposeWeightsForTarget(const std::vector<std::shared_ptr<QELVRegisterTask>>& pTasks,
                              const std::shared_ptr<QELVTensor>& pCompressed,
                              const std::shared_ptr<QELVTensor>& pWeight,
                              QELVTargetContext* pContext) {
  if (!pContext || !pCompressed || !pWeight)
    return 0;
  // The local copy of the list holds a reference to each task for the length of the call. Null
  // arguments and other target types return 0 without programming anything.
  const std::vector<std::shared_ptr<QELVRegisterTask>> tasks = pTasks;
  switch (pContext->target_type) {
  case kTargetLite: return pContext->programCompressedWeightsLite(tasks, *pCompressed, *pWeight);
  case kTargetV2: return pContext->programCompressedWeightsV2(tasks, *pCompressed, *pWeight);
  case kTargetT3:
  case kTargetT4: return pContext->programCompressedWeightsT3T4(tasks, *pCompressed, *pWeight);
  default: return 0;
  }
}

} // namespace qelv
