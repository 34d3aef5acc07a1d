//===- WeightPacks.h - Convolution weights packed once per interpreter ----===//
//
// The float convolution reads its weights regrouped into blocks of output
// channels (column order). From its second run of a module on, the
// interpreter pass keeps the blocks of every weight it packs for as long as
// it lives, so that the later runs read them again instead of packing every
// layer anew (a single run keeps no copy). A weight is
// known by its buffer (the tensor's storage, its address and length): an
// entry whose buffer is freed is dropped at the next packing, and all go
// with the pass. The values of a weight are taken to stay as they are while
// the pass holds its blocks (a model's initializers do).
//
// A weight that nothing but its convolution reads may be handed over
// (standIn): once its float or 16-bit blocks are made, the weight's own
// buffer is freed and the blocks stand in for it, so that the module holds
// one copy of it (an integer weight's per-channel sums are kept beside its
// blocks, sums()). Its entries are then known by the tensor (which keeps its
// size) while it has no buffer. The kernels' choice of blocks may then not
// change (setInt8ConvKernel refuses to while any pass holds such a weight):
// blocks of another layout could not be made again from the values.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_WEIGHTPACKS_H
#define QELV_INTERPRETER_WEIGHTPACKS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace qelv {

class QELVTensor;

namespace interp {

class WeightPacks {
public:
  WeightPacks();
  ~WeightPacks();
  WeightPacks(const WeightPacks&) = delete;
  WeightPacks& operator=(const WeightPacks&) = delete;

  /// Whether any live WeightPacks holds an integer weight whose buffer went
  /// to its blocks.
  static bool anyHandedOver();
  /// Whether any WeightPacks lives (their blocks are laid out for the SIMD
  /// form they were made under).
  static bool anyLive();

  /// The blocks of weight pOwner (values at pData) in the layout pLayout
  /// names (the shape's numbers the packing depends on), made by pPack on
  /// the first call.
  const std::vector<float>& get(const std::shared_ptr<QELVTensor>& pOwner, const float* pData,
                                const std::vector<int64_t>& pLayout,
                                const std::function<void(std::vector<float>&)>& pPack);

  /// The same for 16-bit blocks (of an integer weight at pData, pInteger,
  /// which the int8 kernel's choice lays out; or of half-precision values).
  const std::vector<int16_t>& get16(const std::shared_ptr<QELVTensor>& pOwner, const void* pData,
                                    const std::vector<int64_t>& pLayout,
                                    const std::function<void(std::vector<int16_t>&)>& pPack,
                                    bool pInteger = false);
  /// The per-channel sums of integer weight pOwner, made by pSum on the
  /// first call (kept apart from its blocks: they are made before them).
  const std::vector<int64_t>& sums(const std::shared_ptr<QELVTensor>& pOwner, const void* pData,
                                   const std::vector<int64_t>& pLayout,
                                   const std::function<void(std::vector<int64_t>&)>& pSum);

  /// Lets the blocks of pOwner stand in for it: the get() or get16() that
  /// makes them frees its buffer (a buffer of host memory the tensor owns).
  void standIn(const std::shared_ptr<QELVTensor>& pOwner);

  /// Whether pOwner's buffer was freed for its blocks.
  bool stoodIn(const QELVTensor* pOwner) const;

  /// Whether pOwner's values are at hand: in its buffer, or in the blocks
  /// that stand in for it.
  bool hasValues(const std::shared_ptr<QELVTensor>& pOwner) const;

  size_t size() const { return m_Entries.size(); }
  /// Floats held by all entries.
  size_t floats() const;

private:
  struct Entry {
    std::weak_ptr<QELVTensor> owner;
    const void* data;
    uint64_t bytes;
    std::vector<int64_t> layout;
    std::vector<float> packed;
    std::vector<int16_t> packed16;
    std::vector<int64_t> sums;
  };
  struct StandIn {
    std::weak_ptr<QELVTensor> owner;
    bool handed = false;  ///< its buffer was freed for its blocks
    bool integer = false; ///< those are an int8 kernel's blocks
  };
  Entry& entry(const std::shared_ptr<QELVTensor>& pOwner, const void* pData,
               const std::vector<int64_t>& pLayout, bool& pMade);
  template <typename T>
  const std::vector<T>& kept(const std::shared_ptr<QELVTensor>& pOwner, const void* pData,
                             const std::vector<int64_t>& pLayout,
                             const std::function<void(std::vector<T>&)>& pPack,
                             std::vector<T> Entry::*pBlocks, bool pStandIn,
                             bool pInteger = false);
  void handOver(const std::shared_ptr<QELVTensor>& pOwner, bool pInteger);
  std::multimap<const QELVTensor*, Entry> m_Entries;
  std::map<const QELVTensor*, StandIn> m_StandIn;
};

} // namespace interp
} // namespace qelv

#endif
