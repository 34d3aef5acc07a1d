//===- WeightPacks.cpp - Convolution weights packed once per interpreter --===//
#include <qelv/interpreter/WeightPacks.h>

#include <qelv/QELVTensor.h>

namespace qelv {
namespace interp {

WeightPacks::Entry& WeightPacks::entry(const std::shared_ptr<QELVTensor>& pOwner,
                                       const void* pData, const std::vector<int64_t>& pLayout,
                                       bool& pMade) {
  const QELVTensor* key = pOwner.get();
  auto range = m_Entries.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    Entry& e = it->second;
    // The same storage (not a new buffer at a freed one's address), still
    // at the same place and length; or the same tensor, still without a
    // buffer, whose buffer these blocks replaced.
    if (!e.owner.owner_before(pOwner) && !pOwner.owner_before(e.owner) && !e.owner.expired() &&
        e.layout == pLayout &&
        e.bytes == pOwner->size && (e.replaced ? !pOwner->bytes() : e.data == pData)) {
      pMade = false;
      return e;
    }
  }
  for (auto it = m_Entries.begin(); it != m_Entries.end();)
    it = it->second.owner.expired() ? m_Entries.erase(it) : std::next(it);
  for (auto it = m_StandIn.begin(); it != m_StandIn.end();)
    it = it->second.expired() ? m_StandIn.erase(it) : std::next(it);
  pMade = true;
  return m_Entries.emplace(key, Entry{pOwner, pData, pOwner->size, pLayout, {}, {}})->second;
}

template <typename T>
const std::vector<T>& WeightPacks::kept(const std::shared_ptr<QELVTensor>& pOwner,
                                        const void* pData, const std::vector<int64_t>& pLayout,
                                        const std::function<void(std::vector<T>&)>& pPack,
                                        std::vector<T> Entry::*pBlocks) {
  bool made = false;
  Entry& e = entry(pOwner, pData, pLayout, made);
  if (made)
    pPack(e.*pBlocks);
  return e.*pBlocks;
}

const std::vector<float>& WeightPacks::get(const std::shared_ptr<QELVTensor>& pOwner,
                                           const float* pData, const std::vector<int64_t>& pLayout,
                                           const std::function<void(std::vector<float>&)>& pPack) {
  bool made = false;
  Entry& e = entry(pOwner, pData, pLayout, made);
  if (!made)
    return e.packed;
  pPack(e.packed);
  const auto handed = m_StandIn.find(pOwner.get());
  QELVTensor& t = *pOwner;
  if (handed != m_StandIn.end() && !handed->second.owner_before(pOwner) &&
      !pOwner.owner_before(handed->second) && t.ownsBuffer == 1 && t.memKind == kCpuMemory &&
      t.bytes()) {
    // The size stays: an initializer of no bytes is an omitted input.
    t.release();
    t.data = nullptr;
    t.capacity = 0;
    t.offset = 0;
    t.ownsBuffer = 0;
    e.replaced = true;
  }
  return e.packed;
}

void WeightPacks::standIn(const std::shared_ptr<QELVTensor>& pOwner) {
  if (pOwner)
    m_StandIn[pOwner.get()] = pOwner;
}

bool WeightPacks::stoodIn(const QELVTensor* pOwner) const {
  const auto range = m_Entries.equal_range(pOwner);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.replaced && !it->second.owner.expired())
      return true;
  return false;
}

const std::vector<int16_t>& WeightPacks::get16(
    const std::shared_ptr<QELVTensor>& pOwner, const void* pData,
    const std::vector<int64_t>& pLayout,
    const std::function<void(std::vector<int16_t>&)>& pPack) {
  return kept(pOwner, pData, pLayout, pPack, &Entry::packed16);
}

size_t WeightPacks::floats() const {
  size_t n = 0;
  for (const auto& entry : m_Entries)
    n += entry.second.packed.size() + (entry.second.packed16.size() + 1) / 2;
  return n;
}

} // namespace interp
} // namespace qelv
