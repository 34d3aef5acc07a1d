//===- LinearScanMemAlloc.h - Tensor places in the shared memory region ---===//
//
// onnc::LinearScanMemAlloc gives every tensor that the compute graphs read a
// place in one shared region: intervals are taken by ascending start slot,
// and each tensor goes into the smallest gap between its already placed
// interfering neighbours that holds it, else behind the furthest of them.
// Constants (Initializer outputs) get offset 0 and their own length. Sizes
// and alignments come from the target (TargetMemInfo::getTensorMemSize).
// The places are kept by onnc::MemAllocData; offsets and lengths are 64-bit,
// and a plan whose arithmetic overflows, or that passes the memory size the
// target reports, fails the pass with an error naming the tensor.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_LINEARSCANMEMALLOC_H
#define ONNC_TRANSFORMS_LINEARSCANMEMALLOC_H

#include <onnc/Core/Pass.h>
#include <onnc/Core/PassRegistry.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace onnc {

class TargetMemInfo;
class TargetBackend;
class Value;
class LiveIntervalsData;
class LiveValueMatrix;

struct MemAllocEntry {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t end() const { return offset + length; }
};

class MemAllocData : public CustomPass<MemAllocData> {
public:
  typedef std::unordered_map<const Value*, MemAllocEntry> AllocationMap;

  StringRef getPassName() const override { return "MemAllocData"; }
  ReturnType runOnModule(Module& pModule) override { return kModuleNoChanged; }
  /// The table of places and "Total memory usages = N mb".
  void print(BasicOStream& pOS, const Module* pModule) const override;

  bool hasAllocation(const Value& pValue) const { return m_Allocations.count(&pValue) != 0; }
  /// The value's entry; {0, 0} when it has none.
  MemAllocEntry getAllocation(const Value& pValue) const;
  void setAllocation(const Value& pValue, const MemAllocEntry& pEntry) {
    m_Allocations[&pValue] = pEntry;
  }
  const AllocationMap& allocations() const { return m_Allocations; }

private:
  AllocationMap m_Allocations;
};

class LinearScanMemAlloc : public CustomPass<LinearScanMemAlloc> {
public:
  explicit LinearScanMemAlloc(TargetMemInfo* pMemInfo) : m_MemInfo(pMemInfo) {}
  /// Takes the backend's memory information.
  template <typename Backend, typename = decltype(&Backend::getMemInfo)>
  explicit LinearScanMemAlloc(Backend* pBackend)
      : LinearScanMemAlloc(pBackend ? pBackend->getMemInfo() : nullptr) {}

  StringRef getPassName() const override { return "LinearScanMemAlloc"; }
  void getRequiredPasses(std::vector<PassID>& pIDs) const override;
  /// 0; 4 (with an error) when the plan does not fit.
  ReturnType runOnModule(Module& pModule) override;
  void print(BasicOStream& pOS, const Module* pModule) const override;

  /// The placed entries of pNeighbours' values, by ascending offset.
  std::vector<MemAllocEntry> collectPlacedNeighbours(
      const std::vector<class LiveInterval*>& pNeighbours) const;

  /// The start of the smallest gap between pRegions (sorted by offset) that
  /// holds pSize bytes at pAlignment, else the aligned end of the furthest
  /// region. False when the arithmetic leaves 64 bits.
  static bool findBestFit(const std::vector<MemAllocEntry>& pRegions, uint64_t pSize,
                          uint32_t pAlignment, uint64_t& pOffset);

  TargetMemInfo* getMemInfo() const { return m_MemInfo; }

private:
  TargetMemInfo* m_MemInfo;
  MemAllocData* m_AllocData = nullptr;
  LiveIntervalsData* m_IntervalsData = nullptr;
  LiveValueMatrix* m_LiveMatrix = nullptr;
};

ModulePass* createMemAllocDataPass();
/// Registers "MemAllocData" (plain factory).
void registerMemAllocDataPass(PassRegistry& pRegistry);
/// Registers "LinearScanMemAlloc" with a target factory that takes the
/// backend's memory information through pMemInfoOf.
void registerLinearScanMemAllocPass(PassRegistry& pRegistry,
                                    TargetMemInfo* (*pMemInfoOf)(TargetBackend*));

} // namespace onnc

#endif
