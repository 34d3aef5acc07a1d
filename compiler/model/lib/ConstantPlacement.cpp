//===- ConstantPlacement.cpp - Where a loaded model's constants live ------===//
//
// The constant data of a loaded model stays in place in model bytes held in
// memory, or is copied into one weight block (optionally asking for SRAM
// through QELV_WEIGHT_MEM_TYPE="sram[#KiB]"), or, when the caller loads the
// weights itself, into the caller's memory or shared with equal tensors of
// models loaded before.
//
//===----------------------------------------------------------------------===//
#include "ModelLoad.h"

#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVDevice.h>
#include <qelv/Support/StringUtils.h>

#include <cstring>
#include <map>
#include <strings.h>

namespace qelv {

namespace {

// Gives constant tensors their offsets and attaches them to the memory that holds their bytes.
// placeConstantData() works on spans that its caller has collected; the two QELVModel methods open
// the model's tables again through MappedTables and pair table tensor i of subgraph g with loaded
// tensor i. With external weights the work is split: placeConstantData() takes the LUT and
// register command tensors, loadWeightsToMemory() and loadSharedWeights() the weights and
// coefficients. Blocks laid out here round each size up to 64 bytes, so 65 takes 128. The first
// error ends a call, and tensors attached before it stay attached.
int64_t align64(int64_t pValue) { return (pValue + 63) & ~int64_t(63); }

// Zero flags mean that no SRAM is asked for; limit is in bytes, and 0 stands for no size given.
struct SramRequest {
  uint32_t flags = 0;
  uint64_t limit = 0;
};

// The prefix is matched without regard to case, and a number may follow a '#': "sram#256" gives a
// limit of 256 * 1024 = 262144 bytes. Any other value leaves the request empty.
SramRequest readSramRequest() {
  SramRequest r;
  const std::string value = getEnvString("QELV_WEIGHT_MEM_TYPE", "", "");
  if (value.size() < 4 || ::strncasecmp(value.c_str(), "sram", 4) != 0)
    return r;
  r.flags = 0x100;
  const size_t hash = value.find('#');
  if (hash != std::string::npos) {
    // A second '#' ends the number. Without one, find() gives npos and the count becomes huge,
    // which substr() cuts to the end of the text.
    const std::string kib = value.substr(hash + 1, value.find('#', hash + 1) - hash - 1);
    char* end = nullptr;
    const unsigned long long n = std::strtoull(kib.c_str(), &end, 10);
    // With no digits behind the '#', strtoull leaves end at the start, and the limit stays 0.
    if (end != kib.c_str())
      r.limit = static_cast<uint64_t>(n) * 1024;
  }
  return r;
}

// Copies the bytes into the block first and then points the tensor at them, so the source may be
// unmapped afterwards. The block must already be allocated and reach to pOffset + pSize. The
// tensor receives the block's data handle, hence the block's own offset is added to pOffset.
int attachCopy(QELVTensor& pBlock, QELVTensor& pTensor, const uint8_t* pData, size_t pSize,
               int32_t pOffset) {
  std::memcpy(pBlock.bytes() + pOffset, pData, pSize);
  return pTensor.attachBuffer(pBlock.data, pSize, pBlock.offset + static_cast<uint32_t>(pOffset),
                              pBlock.memKind, 0);
}

/// The tensor tables of a mapped model file, paired with pSubGraphs; null
/// (logged) when the file cannot be read as the model they were built from.
const fb::Model* mapTables(QELVModel& pModel, bool& pWasMapped) {
  // Set before anything can fail, because the caller's destructor decides by this flag whether to
  // unmap.
  pWasMapped = pModel.mapModelFile();
  if (pWasMapped) {
    try {
      // Exceptions are turned into a null result on purpose: this runs inside the constructor of
      // MappedTables, and if it threw, the destructor would not run and the file would stay
      // mapped.
      if (!parseQELV(pModel, static_cast<const uint8_t*>(pModel.mapAddress), pModel.mapLength,
                     pModel.fileInfo))
        return nullptr;
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  if (!pModel.fileInfo.modelData)
    return nullptr;
  // The tables are verified on each opening, before a caller walks them.
  return static_cast<const fb::Model*>(verifyModelBuffer(
      pModel.fileInfo.modelData, static_cast<size_t>(pModel.fileInfo.exportDataSize)));
}

/// The tables of mapTables for one read; the file mapped for it is unmapped
/// again on every way out.
class MappedTables {
public:
  // m_Mapped is handed over by reference and is already initialised when the body runs.
  explicit MappedTables(QELVModel& pModel) : m_Model(pModel) { m_Root = mapTables(pModel, m_Mapped); }
  ~MappedTables() {
    if (m_Mapped)
      m_Model.unmapModelFile();
  }
  // A copy would unmap the same file a second time.
  MappedTables(const MappedTables&) = delete;
  MappedTables& operator=(const MappedTables&) = delete;
  // Null when the tables could not be read. What is reached through it must not be used after this
  // object is gone, as the mapping ends with it.
  const fb::Model* root() const { return m_Root; }

private:
  QELVModel& m_Model;
  bool m_Mapped = false;
  const fb::Model* m_Root = nullptr;
};

} // namespace

// Takes one of three ways: a small block for what the caller does not load itself, the model bytes
// in place, or one block for all the data. The last way expects placementOffset to be set already
// for each tensor, with pTotal covering them all; the other two set it themselves. Returns 0 or
// the first error.
int32_t placeConstantData(QELVModel& pModel, const std::vector<PlacedData>& pPlaced,
                          int32_t pTotal, bool pExternalWeights) {
  if (pTotal <= 0)
    return 0;
  if (pExternalWeights) {
    int64_t total = 0;
    std::vector<const PlacedData*> own;
    for (const PlacedData& p : pPlaced) {
      if (p.tensor->category != kCategoryLut && p.tensor->category != kCategoryRegCmd)
        continue;
      // Offsets start again from 0, since this block leaves out the weights. Sizes 100 and 10 give
      // offsets 0 and 128 and a total of 192.
      p.tensor->placementOffset = static_cast<int32_t>(total);
      p.tensor->npuByteSize = static_cast<int32_t>(p.size);
      total += align64(static_cast<int64_t>(p.size));
      own.push_back(&p);
    }
    if (total <= 0)
      return 0;
    pModel.cpuConstMemory = std::make_shared<QELVTensor>();
    const int rc = pModel.cpuConstMemory->allocate(static_cast<uint64_t>(total), kCpuMemory, 0);
    if (rc != 0)
      return rc;
    // A second pass, because the size of the block is known only after the first one.
    for (const PlacedData* p : own)
      if (int err = attachCopy(*pModel.cpuConstMemory, *p->tensor, p->data, p->size,
                               p->tensor->placementOffset))
        return err;
    syncTensorMemory(*pModel.cpuConstMemory);
    return 0;
  }

  // Nothing is copied here: the tensors point into the model buffer.
  if (pModel.modelInMemory && pModel.modelBuffer && pModel.modelBuffer->bytes()) {
    const uint8_t* begin = pModel.modelBuffer->bytes();
    const uint8_t* end = begin + pModel.modelBuffer->size;
    for (const PlacedData& p : pPlaced) {
      // Checked before the subtraction below, which means something only for a span inside the
      // buffer.
      if (p.data < begin || p.data + p.size > end) {
        QELV_LOG_E("the constant data of %s lies outside the model bytes",
                   qelv::quoted(p.tensor->name).c_str());
        return -1;
      }
      // From here on the offset counts from the start of the model bytes, not from a weight block.
      p.tensor->placementOffset = static_cast<int32_t>(p.data - begin);
      if (int err = p.tensor->attachBuffer(
              pModel.modelBuffer->data, p.size,
              pModel.modelBuffer->offset + static_cast<uint32_t>(p.data - begin),
              pModel.modelBuffer->memKind, 0))
        return err;
    }
    return 0;
  }

  const SramRequest sram = readSramRequest();
  pModel.weightMemory = std::make_shared<QELVTensor>();
  // The SRAM limit is a plain number that travels through a pointer parameter; it is not an
  // address.
  const int rc = pModel.weightMemory->allocate(static_cast<uint64_t>(pTotal), kCpuMemory,
                                               sram.flags,
                                               reinterpret_cast<void*>(sram.limit));
  // Logged before rc is looked at, so a failed allocation is reported here as well. Without a
  // device the two SRAM sizes stay 0.
  if (sram.flags) {
    uint32_t totalSram = 0, freeSram = 0;
    if (std::unique_ptr<QELVDevice>& device = QELVDevice::getInstance()) {
      device->query(22, &totalSram);
      device->query(23, &freeSram);
    }
    QELV_LOG_D("allocated weight size: %zu with sram size: %zu, total sram size: %u, free sram "
               "size: %u",
               static_cast<size_t>(pTotal), static_cast<size_t>(pModel.weightMemory->usableSize),
               totalSram, freeSram);
  }
  if (rc != 0)
    return rc;
  for (const PlacedData& p : pPlaced)
    if (int err = attachCopy(*pModel.weightMemory, *p.tensor, p.data, p.size,
                             p.tensor->placementOffset))
      return err;
  // Done once, after the last copy, so that it covers the whole block.
  syncTensorMemory(*pModel.weightMemory);
  return 0;
}

// Copies the weights and coefficients into the caller's memory at pOffset plus the tensor's
// placementOffset, which must be set beforehand. The memory has to reach to the end of the
// furthest tensor; its size is not passed in and so cannot be checked here.
int QELVModel::loadWeightsToMemory(const std::vector<std::shared_ptr<QELVSubGraph>>& pSubGraphs,
                                   void* pAddress, uint64_t pDeviceAddress, int32_t pOffset,
                                   int32_t pFd) {
  const MappedTables mapped(*this);
  const fb::Model* root = mapped.root();
  if (!root || !root->Subgraphs())
    return -1;
  const auto* buffers = root->Buffers();
  for (size_t g = 0; g < pSubGraphs.size() && g < root->Subgraphs()->size(); ++g) {
    const auto* tables = root->Subgraphs()->Get(g)->Tensors();
    if (!tables)
      return -1;
    const auto& tensors = pSubGraphs[g]->tensors;
    for (size_t i = 0; i < tables->size() && i < tensors.size(); ++i) {
      const uint32_t index = tables->Get(i)->Buffer();
      QELVTensor& t = *tensors[i];
      // Buffer index 0 is taken as "no data". Tensors of other categories are passed over, as
      // placeConstantData() has placed them.
      if (index == 0 || (t.category != kCategoryWeight && t.category != kCategoryCoeff))
        continue;
      if (!buffers || index >= buffers->size() || !buffers->Get(index)->Data())
        continue;
      const auto* data = buffers->Get(index)->Data();
      // Summed in 64 bits, as two 32-bit offsets can exceed the 32-bit range together. Offsets
      // 4096 and 128 give 4224.
      const int64_t at = static_cast<int64_t>(pOffset) + t.placementOffset;
      std::memcpy(static_cast<uint8_t*>(pAddress) + at, data->data(), data->size());
      if (int err = t.attachNpuBuffer(pAddress, data->size(), static_cast<uint64_t>(at), pFd,
                                      pDeviceAddress, 0))
        return err;
    }
  }
  return 0;
}

// Works in two passes. The first attaches a tensor to equal bytes of a loaded model or reserves it
// a place in a new block; the second allocates that block and fills it. Tensors that found a
// partner take no room in it.
int QELVModel::loadSharedWeights(const std::vector<std::shared_ptr<QELVSubGraph>>& pLoaded,
                                 const std::vector<std::shared_ptr<QELVSubGraph>>& pSubGraphs) {
  const MappedTables mapped(*this);
  const fb::Model* root = mapped.root();
  if (!root || !root->Subgraphs())
    return -1;
  const auto* buffers = root->Buffers();
  int64_t total = 0;
  std::map<uint32_t, std::pair<QELVTensor*, const flatbuffers::Vector<uint8_t>*>> own;
  for (size_t g = 0; g < pSubGraphs.size() && g < root->Subgraphs()->size(); ++g) {
    const auto* tables = root->Subgraphs()->Get(g)->Tensors();
    if (!tables)
      return -1;
    const auto& tensors = pSubGraphs[g]->tensors;
    for (size_t i = 0; i < tables->size() && i < tensors.size(); ++i) {
      const uint32_t index = tables->Get(i)->Buffer();
      QELVTensor& t = *tensors[i];
      if (index == 0 || (t.category != kCategoryWeight && t.category != kCategoryCoeff) ||
          !buffers || index >= buffers->size() || !buffers->Get(index)->Data())
        continue;
      const auto* data = buffers->Get(index)->Data();
      // One-dimensional weights and the names with the endings below get a copy of their own, even
      // where equal bytes are loaded.
      bool shareable = !(t.category == kCategoryWeight && t.dims.size() == 1);
      for (const char* suffix : {"_cast", "_compute_zone", "_input_4", "_input_7", "_input_init_h",
                                 "_input_init_c"})
        shareable = shareable && !endsWith(t.name, suffix);
      bool matched = false;
      for (const auto& other : pLoaded) {
        if (!shareable || !other)
          break;
        for (const auto& o : other->tensors) {
          // The same name and shape is not enough: the bytes must be equal.
          if (!o || o->name != t.name || o->dims != t.dims || o->size != data->size() ||
              !o->bytes() || std::memcmp(o->bytes(), data->data(), data->size()) != 0)
            continue;
          // The size the other model's file gave (older files give a
          // constant less than its data) never cuts the shared bytes short.
          const uint64_t shared = std::max<uint64_t>(static_cast<uint64_t>(std::max(o->npuByteSize, 0)), o->size);
          if (int err = t.attachNpuBuffer(o->data, shared,
                                          static_cast<uint64_t>(o->placementOffset), o->fd,
                                          o->deviceAddress, 0))
            return err;
          t.placementOffset = static_cast<int32_t>(o->offset);
          matched = true;
        }
      }
      if (matched)
        continue;
      t.npuByteSize = static_cast<int32_t>(data->size());
      // The reserved place is kept in the tensor itself; the second pass reads it back as the
      // target of the copy.
      t.placementOffset = static_cast<int32_t>(total);
      total += align64(static_cast<int64_t>(data->size()));
      own.emplace(index, std::make_pair(&t, data));
    }
  }
  // Zero when all the tensors found a partner or there were none, and then no block is made.
  if (total > 0) {
    sharedWeightMemory = std::make_shared<QELVTensor>();
    if (int rc = sharedWeightMemory->allocate(static_cast<uint64_t>(total), kCpuMemory, 0))
      return rc;
    for (const auto& entry : own)
      if (int err = attachCopy(*sharedWeightMemory, *entry.second.first, entry.second.second->data(),
                               entry.second.second->size(), entry.second.first->placementOffset))
        return err;
    syncTensorMemory(*sharedWeightMemory);
  }
  return 0;
}

} // namespace qelv
