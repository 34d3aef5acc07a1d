//===- LinearScanMemAlloc.cpp - Tensor places in the shared memory region -===//
#include <onnc/Transforms/LinearScanMemAlloc.h>

#include "ONNXGraphUtils.h"

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/IOStream.h>
#include <onnc/Target/TargetMemInfo.h>
#include <onnc/Transforms/LiveIntervals.h>

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <string>

namespace onnc {

// ---------------------------------------------------------------- MemAllocData
MemAllocEntry MemAllocData::getAllocation(const Value& pValue) const {
  // A value without a place gets a default entry. Callers that must tell that apart from a real
  // place ask hasAllocation() first, as SetMemOperand does.
  auto it = m_Allocations.find(&pValue);
  return it == m_Allocations.end() ? MemAllocEntry() : it->second;
}

void MemAllocData::print(BasicOStream& pOS, const Module*) const {
  std::ostringstream os;
  os << "=== MemAllocData ===\n";
  if (m_Allocations.empty()) {
    os << "Empty.\n";
    pOS << os.str();
    return;
  }
  // By offset, then by name: the table reads as a memory map.
  std::vector<std::pair<const Value*, MemAllocEntry>> rows(m_Allocations.begin(),
                                                           m_Allocations.end());
  // The map is keyed by address, so its own order says nothing useful. Values that share an offset
  // are ordered by name to keep the table stable.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.second.offset != b.second.offset)
      return a.second.offset < b.second.offset;
    return a.first->getName() < b.first->getName();
  });
  os << std::hex << std::left << std::setw(20) << "value:" << std::setw(12) << "start"
     << std::setw(12) << "end" << "\n";
  uint64_t total = 0;
  for (const auto& row : rows) {
    // The fill character and the alignment stick to the stream. Each row sets them again before
    // the name, or the name would be padded with the zeros meant for the offsets.
    os << std::left << std::setfill(' ') << std::setw(20) << row.first->getName() << "0x"
       << std::right << std::setfill('0') << std::setw(8) << row.second.offset << "  0x"
       << std::setw(8) << row.second.end() << std::setfill(' ') << "\n";
    // Values that are not live together may share bytes, so the total is the highest end and not
    // the sum of the lengths. Places 0 to 100, 0 to 80 and 128 to 228 need 228 bytes.
    total = std::max(total, row.second.end());
  }
  os << std::dec << "\nTotal memory usages = " << static_cast<double>(total) / 1048576.0
     << " mb\n";
  pOS << os.str();
}

// ---------------------------------------------------------------- LinearScanMemAlloc
namespace {

/// x rounded up to a multiple of pAlignment (0 and 1: x); false on overflow.
bool alignUp(uint64_t pValue, uint32_t pAlignment, uint64_t& pOut) {
  if (pAlignment <= 1) {
    pOut = pValue;
    return true;
  }
  const uint64_t rem = pValue % pAlignment;
  if (rem == 0) {
    pOut = pValue;
    return true;
  }
  // With value 100 and alignment 64 the remainder is 36, the padding 28 and the result 128. The
  // test below runs before the addition, since an unsigned sum would wrap silently.
  const uint64_t pad = pAlignment - rem;
  if (pValue > UINT64_MAX - pad)
    return false;
  pOut = pValue + pad;
  return true;
}

} // namespace

// runOnModule() reads the intervals for the order of placement, the matrix for the conflicts, and
// writes its result into MemAllocData. It fails when one of the three is absent.
void LinearScanMemAlloc::getRequiredPasses(std::vector<PassID>& pIDs) const {
  addRequiredPassID(pIDs, LiveIntervalsData::id());
  addRequiredPassID(pIDs, LiveValueMatrix::id());
  addRequiredPassID(pIDs, MemAllocData::id());
}

// Gives the places that the current tensor must avoid. Neighbours without a place yet are left
// out; they will avoid this tensor when their own turn comes.
std::vector<MemAllocEntry> LinearScanMemAlloc::collectPlacedNeighbours(
    const std::vector<LiveInterval*>& pNeighbours) const {
  std::vector<MemAllocEntry> regions;
  for (const LiveInterval* n : pNeighbours)
    if (m_AllocData->hasAllocation(n->value()))
      regions.push_back(m_AllocData->getAllocation(n->value()));
  // findBestFit() walks the regions once from low to high offsets and relies on this order to see
  // the gaps between them.
  std::sort(regions.begin(), regions.end(),
            [](const MemAllocEntry& a, const MemAllocEntry& b) { return a.offset < b.offset; });
  return regions;
}

// Picks the smallest gap between the regions that holds pSize bytes, the lowest one on a tie, or
// else the first aligned offset past them. pRegions must be sorted by offset. With regions 0 to
// 100 and 256 to 356, size 100 and alignment 64, the cursor moves from 0 to 128, the gap up to 256
// has 128 bytes, and the result is 128. False means that an offset passed 64 bits; pOffset is then
// untouched.
bool LinearScanMemAlloc::findBestFit(const std::vector<MemAllocEntry>& pRegions, uint64_t pSize,
                                     uint32_t pAlignment, uint64_t& pOffset) {
  uint64_t cursor = 0;
  bool found = false;
  uint64_t bestAt = 0, bestSize = 0;
  for (const MemAllocEntry& r : pRegions) {
    // Regions may overlap one another, because two neighbours of one tensor need not be live
    // together. A region that starts before the cursor leaves no gap in front of it.
    if (r.offset >= cursor) {
      const uint64_t gap = r.offset - cursor;
      if (gap >= pSize && (!found || gap < bestSize)) {
        found = true;
        bestAt = cursor;
        bestSize = gap;
      }
    }
    if (r.offset > UINT64_MAX - r.length)
      return false;
    uint64_t end = 0;
    if (!alignUp(r.offset + r.length, pAlignment, end))
      return false;
    // The maximum keeps a short region inside a longer one from pulling the cursor back into
    // occupied bytes. The cursor stays aligned, so a gap that starts there needs no further
    // padding.
    cursor = std::max(cursor, end);
  }
  pOffset = found ? bestAt : cursor;
  return true;
}

Pass::ReturnType LinearScanMemAlloc::runOnModule(Module&) {
  m_IntervalsData = getResolver()->get<LiveIntervalsData>();
  m_LiveMatrix = getResolver()->get<LiveValueMatrix>();
  m_AllocData = getResolver()->get<MemAllocData>();
  if (!m_IntervalsData || !m_LiveMatrix || !m_AllocData)
    return kPassFailure;
  // A limit of 0, also used without memory information, switches the size check off.
  const uint64_t limit = m_MemInfo ? m_MemInfo->getGlobalMemSize() : 0;

  auto sizeOf = [&](const Value& pValue) {
    const auto* tensor = dynamic_cast<const Tensor*>(&pValue);
    // The pair holds the bytes first and the alignment second. Without target information, or for
    // a value that is not a Tensor, both are 0.
    return m_MemInfo && tensor ? m_MemInfo->getTensorMemSize(*tensor) : MemSize(0, 0);
  };
  auto isConstant = [](const Value& pValue) {
    return Initializer::isKind(static_cast<const ComputeOperator*>(pValue.getDefine()));
  };
  auto refuse = [&](const Value& pValue, uint64_t pOffset, uint64_t pSize, const char* pWhy) {
    diagnostic::getReporter()->report(
        "LinearScanMemAlloc: tensor %0 (%1 bytes, at offset %2) does not fit: %3",
        diagnostic::Error)
        << pValue.getName() << std::to_string(pSize) << std::to_string(pOffset)
        << std::string(pWhy);
    return kPassFailure;
  };

  const std::vector<LiveInterval*> sorted = m_IntervalsData->getSortedIntervals();
  // Places go out in order of interval start. Take three 100-byte tensors aligned to 64, live in
  // slots 0 to 2, 2 to 3 and 3 to 4: the first gets offset 0, the second conflicts with it and
  // gets 128, and the third conflicts only with the second and reuses offset 0.
  for (const LiveInterval* interval : sorted) {
    const Value& v = interval->value();
    if (isConstant(v))
      continue;
    const MemSize size = sizeOf(v);
    uint64_t offset = 0;
    // The second test makes sure that offset + size cannot wrap, which the limit check and the
    // stored entry below depend on.
    if (!findBestFit(collectPlacedNeighbours(m_LiveMatrix->getInterferences(*interval)),
                     size.first, size.second, offset) ||
        offset > UINT64_MAX - size.first)
      return refuse(v, offset, size.first, "the offsets pass 64 bits");
    // A tensor that ends exactly at the limit still fits.
    if (limit && offset + size.first > limit)
      return refuse(v, offset, size.first,
                    ("the target has " + std::to_string(limit) + " bytes").c_str());
    m_AllocData->setAllocation(v, {offset, size.first});
  }
  // Constants take no room in the shared region: they are recorded at offset 0 with their size.
  // This waits until the other tensors are placed, because an entry made earlier would count as an
  // occupied neighbour in collectPlacedNeighbours().
  for (const LiveInterval* interval : sorted) {
    const Value& v = interval->value();
    if (isConstant(v))
      m_AllocData->setAllocation(v, {0, sizeOf(v).first});
  }
  return kModuleNoChanged;
}

void LinearScanMemAlloc::print(BasicOStream& pOS, const Module* pModule) const {
  pOS << "=== LinearScanMemAlloc ===\n";
  if (m_AllocData)
    m_AllocData->print(pOS, pModule);
}

// ---------------------------------------------------------------- creation, registration
ModulePass* createMemAllocDataPass() { return new MemAllocData(); }

void registerMemAllocDataPass(PassRegistry& pRegistry) {
  registerPlainPass<MemAllocData>(pRegistry, "MemAllocData");
}

namespace {
// The registry takes a plain function pointer as factory, which cannot capture anything, so the
// lookup from backend to memory information is kept here. It is shared by the whole process, and a
// later registration replaces it.
TargetMemInfo* (*g_MemInfoOf)(TargetBackend*) = nullptr;

// Without a lookup function or a backend the pass gets null memory information and then works with
// sizes of 0 and no limit.
Pass* makeLinearScanMemAlloc(TargetBackend* pBackend) {
  return new LinearScanMemAlloc(g_MemInfoOf && pBackend ? g_MemInfoOf(pBackend) : nullptr);
}
} // namespace

void registerLinearScanMemAllocPass(PassRegistry& pRegistry,
                                    TargetMemInfo* (*pMemInfoOf)(TargetBackend*)) {
  g_MemInfoOf = pMemInfoOf;
  pRegistry.registerPass(new PassRegistry::Entry("LinearScanMemAlloc", LinearScanMemAlloc::id(),
                                                 nullptr, &makeLinearScanMemAlloc));
}

} // namespace onnc
