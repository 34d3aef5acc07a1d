//===- LowerRegistry.h - The lowerings of a backend -----------------------===//
//
// An ordered list of lowering objects that the registry owns. lookup() picks
// the lowering with the highest score above 0 for a node; among equal scores
// the one registered first wins.
//
//     onnc::LowerRegistry registry;
//     for (auto& l : onnc::createStandardLowers())
//       registry.add(l.release());
//     const onnc::Lower* best = registry.lookup(node);   // null: none applies
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_TENSORSEL_LOWERREGISTRY_H
#define ONNC_TRANSFORMS_TENSORSEL_LOWERREGISTRY_H

#include <onnc/Transforms/TensorSel/Lower.h>

#include <vector>

namespace onnc {

class LowerRegistry {
public:
  typedef std::vector<Lower*> LowerList;
  typedef LowerList::const_iterator const_iterator;

  LowerRegistry() {}
  LowerRegistry(const LowerRegistry&) = delete;
  LowerRegistry& operator=(const LowerRegistry&) = delete;
  /// Deletes every lowering.
  ~LowerRegistry() { clear(); }

  /// Appends the lowering; the registry owns it from now on.
  void add(Lower* pLower) {
    if (pLower)
      m_Lowers.push_back(pLower);
  }

  /// Deletes every lowering and empties the list.
  void clear();

  Lower* lookup(const ::onnx::Node& pNode);
  const Lower* lookup(const ::onnx::Node& pNode) const;

  const_iterator begin() const { return m_Lowers.begin(); }
  const_iterator end() const { return m_Lowers.end(); }
  bool empty() const { return m_Lowers.empty(); }
  size_t size() const { return m_Lowers.size(); }

private:
  LowerList m_Lowers;
};

} // namespace onnc

#endif
