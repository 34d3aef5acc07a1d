//===- WeightPacks.cpp - Convolution weights packed once per interpreter --===//
#include <qelv/interpreter/WeightPacks.h>

#include <qelv/QELVTensor.h>

namespace qelv {
namespace interp {

const std::vector<float>& WeightPacks::get(const std::shared_ptr<QELVTensor>& pOwner,
                                           const float* pData, const std::vector<int64_t>& pLayout,
                                           const std::function<void(std::vector<float>&)>& pPack) {
  const QELVTensor* key = pOwner.get();
  auto range = m_Entries.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    const Entry& e = it->second;
    // The same storage (not a new buffer at a freed one's address), still
    // at the same place and length.
    if (!e.owner.owner_before(pOwner) && !pOwner.owner_before(e.owner) && !e.owner.expired() &&
        e.data == pData && e.bytes == pOwner->size && e.layout == pLayout)
      return e.packed;
  }
  for (auto it = m_Entries.begin(); it != m_Entries.end();)
    it = it->second.owner.expired() ? m_Entries.erase(it) : std::next(it);
  Entry e{pOwner, pData, pOwner->size, pLayout, {}};
  pPack(e.packed);
  return m_Entries.emplace(key, std::move(e))->second.packed;
}

size_t WeightPacks::floats() const {
  size_t n = 0;
  for (const auto& entry : m_Entries)
    n += entry.second.packed.size();
  return n;
}

} // namespace interp
} // namespace qelv
