//===- WeightPacks.cpp - Convolution weights packed once per interpreter --===//
#include <qelv/interpreter/WeightPacks.h>

#include <qelv/Fatal.h>
#include <qelv/QELVTensor.h>

#include <mutex>
#include <set>

namespace qelv {
namespace interp {

namespace {

bool sameOwner(const std::weak_ptr<QELVTensor>& pKept, const std::shared_ptr<QELVTensor>& pOwner) {
  // Two pointers share storage when neither control block orders before the other; a raw address
  // alone could belong to a new tensor at a freed one's place.
  return !pKept.owner_before(pOwner) && !pOwner.owner_before(pKept) && !pKept.expired();
}

/// The live WeightPacks, for anyHandedOver().
std::mutex s_LiveLock;
std::set<const WeightPacks*>& live() {
  static std::set<const WeightPacks*> s_Live;
  return s_Live;
}

} // namespace

WeightPacks::WeightPacks() {
  std::lock_guard<std::mutex> lock(s_LiveLock);
  live().insert(this);
}

WeightPacks::~WeightPacks() {
  // The destructor body runs before the members are destroyed, so a walk in anyHandedOver() that
  // holds this lock ends while m_StandIn still exists.
  std::lock_guard<std::mutex> lock(s_LiveLock);
  live().erase(this);
}

bool WeightPacks::anyLive() {
  std::lock_guard<std::mutex> lock(s_LiveLock);
  return !live().empty();
}

bool WeightPacks::anyHandedOver() {
  std::lock_guard<std::mutex> lock(s_LiveLock);
  for (const WeightPacks* packs : live())
    for (const auto& standIn : packs->m_StandIn)
      if (standIn.second.handed && standIn.second.integer && !standIn.second.owner.expired())
        return true;
  return false;
}

WeightPacks::Entry& WeightPacks::entry(const std::shared_ptr<QELVTensor>& pOwner,
                                       const void* pData, const std::vector<int64_t>& pLayout,
                                       bool& pMade) {
  const QELVTensor* key = pOwner.get();
  // A tensor whose buffer was handed over to its blocks has none.
  const bool handed = !pOwner->bytes() && stoodIn(key);
  // One tensor may have several entries, one for each layout asked for, so the whole range of its
  // address is searched.
  auto range = m_Entries.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    Entry& e = it->second;
    // The same storage (not a new buffer at a freed one's address), still
    // at the same place and length; or the same tensor, still without the
    // buffer it handed over.
    if (sameOwner(e.owner, pOwner) && e.layout == pLayout && e.bytes == pOwner->size &&
        (handed || e.data == pData)) {
      pMade = false;
      return e;
    }
  }
  // Blocks of another layout cannot be made from a buffer that is gone.
  if (handed)
    fatal(1, "a weight held only as its kept blocks is asked for blocks of another layout");
  // Only a miss sweeps out dead owners, in both maps; a reference to blocks must not be used once
  // its tensor is gone.
  for (auto it = m_Entries.begin(); it != m_Entries.end();)
    it = it->second.owner.expired() ? m_Entries.erase(it) : std::next(it);
  for (auto it = m_StandIn.begin(); it != m_StandIn.end();)
    it = it->second.owner.expired() ? m_StandIn.erase(it) : std::next(it);
  pMade = true;
  return m_Entries.emplace(key, Entry{pOwner, pData, pOwner->size, pLayout, {}, {}, {}})->second;
}

// Frees the tensor's buffer once its blocks exist. It does nothing unless standIn() named this
// same tensor before, and the buffer is owned, in CPU memory and not null. The size left in place
// also lets entry() match the blocks afterwards.
void WeightPacks::handOver(const std::shared_ptr<QELVTensor>& pOwner, bool pInteger) {
  const auto found = m_StandIn.find(pOwner.get());
  QELVTensor& t = *pOwner;
  if (found == m_StandIn.end() || !sameOwner(found->second.owner, pOwner) || t.ownsBuffer != 1 ||
      t.memKind != kCpuMemory || !t.bytes())
    return;
  // The size stays: an initializer of no bytes is an omitted input.
  t.release();
  t.data = nullptr;
  t.capacity = 0;
  t.offset = 0;
  t.ownsBuffer = 0;
  found->second.handed = true;
  found->second.integer = pInteger;
}

template <typename T>
const std::vector<T>& WeightPacks::kept(const std::shared_ptr<QELVTensor>& pOwner,
                                        const void* pData, const std::vector<int64_t>& pLayout,
                                        const std::function<void(std::vector<T>&)>& pPack,
                                        std::vector<T> Entry::*pBlocks, bool pStandIn,
                                        bool pInteger) {
  bool made = false;
  Entry& e = entry(pOwner, pData, pLayout, made);
  // On a miss the blocks are packed first, because pPack may read the buffer that handOver()
  // frees. pBlocks takes no part in the lookup, so the layouts given to get(), get16() and sums()
  // for one tensor have to differ; an entry made by one holds empty vectors for the others.
  if (made) {
    pPack(e.*pBlocks);
    if (pStandIn)
      handOver(pOwner, pInteger);
  }
  return e.*pBlocks;
}

const std::vector<float>& WeightPacks::get(const std::shared_ptr<QELVTensor>& pOwner,
                                           const float* pData, const std::vector<int64_t>& pLayout,
                                           const std::function<void(std::vector<float>&)>& pPack) {
  return kept(pOwner, pData, pLayout, pPack, &Entry::packed, true);
}

const std::vector<int16_t>& WeightPacks::get16(
    const std::shared_ptr<QELVTensor>& pOwner, const void* pData,
    const std::vector<int64_t>& pLayout,
    const std::function<void(std::vector<int16_t>&)>& pPack, bool pInteger) {
  return kept(pOwner, pData, pLayout, pPack, &Entry::packed16, true, pInteger);
}

const std::vector<int64_t>& WeightPacks::sums(
    const std::shared_ptr<QELVTensor>& pOwner, const void* pData,
    const std::vector<int64_t>& pLayout,
    const std::function<void(std::vector<int64_t>&)>& pSum) {
  // Passing false keeps the buffer, as sums cannot replace the weights. Sums not yet kept at a
  // hand-over end in entry()'s fatal, so they must be asked for before the blocks.
  return kept(pOwner, pData, pLayout, pSum, &Entry::sums, false);
}

void WeightPacks::standIn(const std::shared_ptr<QELVTensor>& pOwner) {
  // Naming a tensor again after its hand-over would reset handed, and its blocks would no longer
  // be found. A record left by a dead tensor at this address is replaced.
  if (pOwner && !stoodIn(pOwner.get()))
    m_StandIn[pOwner.get()] = StandIn{pOwner, false};
}

bool WeightPacks::stoodIn(const QELVTensor* pOwner) const {
  const auto found = m_StandIn.find(pOwner);
  return found != m_StandIn.end() && found->second.handed && !found->second.owner.expired();
}

bool WeightPacks::hasValues(const std::shared_ptr<QELVTensor>& pOwner) const {
  return pOwner && (pOwner->bytes() || stoodIn(pOwner.get()));
}

size_t WeightPacks::floats() const {
  size_t n = 0;
  // Counted in four-byte floats, an odd int16 rounded up: 10 floats, 5 int16 values and 4 sums
  // give 10 + 3 + 8 = 21.
  for (const auto& entry : m_Entries)
    n += entry.second.packed.size() + (entry.second.packed16.size() + 1) / 2 +
         2 * entry.second.sums.size();
  return n;
}

} // namespace interp
} // namespace qelv
