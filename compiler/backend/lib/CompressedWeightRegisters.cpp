//===- CompressedWeightRegisters.cpp - Registers of compressed weights ----===//
//
// The register fields that tell the NPU's weight decompressor where the
// blocks of a compressed weight are and how long they are, one routine per
// register layout; and the zero bias of convolutions without one.
//
//===----------------------------------------------------------------------===//
#include <qelv/QELVTargetContext.h>
#include <qelv/WeightCompressor.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTensor.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cstring>

namespace {

// Turns the block vectors of a compressed weight into register writes on the tasks that take
// weights. The three program routines follow one path: blocksOf limits the block count to what the
// vectors hold, forWeightTasks picks the tasks, and programBlockSizes writes each size through the
// setter table. They differ in the rest: Lite writes an address per block, T3 and T4 a single
// address, and V2 none, though it rounds register 0x1030. Sizes go out in atoms, rounded up.
// makeZeroBias stands apart and fills a bias tensor from the weight's quantization data.
typedef std::vector<std::shared_ptr<qelv::QELVRegisterTask>> TaskList;
typedef void (qelv::QELVRegisterTask::*FieldSetter)(uint32_t);
typedef void (qelv::QELVRegisterTask::*AddressSetter)(const std::string&, uint32_t, int32_t,
                                                      int32_t, int32_t);

/// The block-size setters of Lite (blocks 0 to 7) and V2 (then 8 to 15).
const FieldSetter kSizeSetters[16] = {
    &qelv::QELVRegisterTask::setReg1140Bits0_32, &qelv::QELVRegisterTask::setReg1144Bits0_32,
    &qelv::QELVRegisterTask::setReg1148Bits0_32, &qelv::QELVRegisterTask::setReg114CBits0_32,
    &qelv::QELVRegisterTask::setReg1130Bits0_32, &qelv::QELVRegisterTask::setReg1134Bits0_32,
    &qelv::QELVRegisterTask::setReg1138Bits0_32, &qelv::QELVRegisterTask::setReg113CBits0_32,
    &qelv::QELVRegisterTask::setReg1160Bits0_32, &qelv::QELVRegisterTask::setReg1164Bits0_32,
    &qelv::QELVRegisterTask::setReg1168Bits0_32, &qelv::QELVRegisterTask::setReg116CBits0_32,
    &qelv::QELVRegisterTask::setReg1170Bits0_32, &qelv::QELVRegisterTask::setReg1174Bits0_32,
    &qelv::QELVRegisterTask::setReg1178Bits0_32, &qelv::QELVRegisterTask::setReg117CBits0_32};

/// The block-address setters of Lite, blocks 0 to 7.
const AddressSetter kAddressSetters[8] = {
    &qelv::QELVRegisterTask::setReg1110TensorAddress, &qelv::QELVRegisterTask::setReg1114TensorAddress,
    &qelv::QELVRegisterTask::setReg1118TensorAddress, &qelv::QELVRegisterTask::setReg111CTensorAddress,
    &qelv::QELVRegisterTask::setReg1120TensorAddress, &qelv::QELVRegisterTask::setReg1124TensorAddress,
    &qelv::QELVRegisterTask::setReg1128TensorAddress, &qelv::QELVRegisterTask::setReg112CTensorAddress};

int ceilDiv(int x, int n) { return (x + n - 1) / n; }

/// Element-type code of the Lite and V2 weight decompressor; -1: none.
int liteV2ElementCode(uint8_t pElemType) {
  switch (pElemType) {
  case 3: return 1;
  case 5: return 3;
  case 10: return 5;
  default: return -1;
  }
}

/// The tasks that take weights (not those whose 0x1040 bit 13 reads 1).
template <typename F>
void forWeightTasks(const TaskList& pTasks, F pBody) {
  // Null entries in the list are skipped, so the body gets a valid task and needs no check of its
  // own.
  for (const std::shared_ptr<qelv::QELVRegisterTask>& task : pTasks)
    if (task && task->getReg1040Bits13_1() != 1)
      pBody(*task);
}

/// Each block's size in atoms, minus one, for the first pBlocks blocks.
void programBlockSizes(qelv::QELVRegisterTask& pTask, const qelv::QELVTensor& pCompressed,
                       size_t pBlocks, int pAtom) {
  // pBlocks must not exceed 16, the length of the setter table, nor the length of either size
  // vector. The callers ensure both by taking the minimum with blocksOf.
  for (size_t k = 0; k < pBlocks; ++k) {
    // With 16-byte atoms, 1000 data bytes and 48 header bytes make 1048 bytes, which is 66 atoms,
    // so 65 is written. A block needs at least one byte, as a size of 0 would become -1 and wrap
    // round in the unsigned register value.
    const int size =
        ceilDiv(pCompressed.blockDataSizes[k] + pCompressed.blockHeaderSizes[k], pAtom) - 1;
    (pTask.*kSizeSetters[k])(static_cast<uint32_t>(size));
  }
}

// The shorter of the two vectors counts, so that an index below the result is valid in both. If
// either is empty, no block sizes are programmed.
size_t blocksOf(const qelv::QELVTensor& pCompressed) {
  return std::min(pCompressed.blockDataSizes.size(), pCompressed.blockHeaderSizes.size());
}

} // namespace

int QELVTargetContext::programCompressedWeightsLite(const TaskList& pTasks,
                                                    const qelv::QELVTensor& pCompressed,
                                                    const qelv::QELVTensor& pWeight) const {
  const int atom = atom_bits / 8;
  // Eight is the length of the address setter table, and eight 3-bit header fields fill the 24-bit
  // register field exactly.
  const size_t n = std::min<size_t>(blocksOf(pCompressed), 8);
  const int code = liteV2ElementCode(pWeight.elemType);
  forWeightTasks(pTasks, [&](qelv::QELVRegisterTask& t) {
    // An element type without a code leaves the field as the task already has it.
    if (code >= 0)
      t.setReg1100Bits0_3(static_cast<uint32_t>(code));
    uint32_t headers = 0;
    // Each header's length in atoms takes 3 bits, with block 0 lowest. A 48-byte header with
    // 16-byte atoms is 3 atoms, which block 2 stores as 3 << 6 = 192. The value is kept modulo 8,
    // so a header of 8 atoms reads as 0.
    for (size_t k = 0; k < n; ++k)
      headers |= (static_cast<uint32_t>(ceilDiv(pCompressed.blockHeaderSizes[k], atom)) % 8) << (3 * k);
    t.setReg1104Bits0_24(headers);
    for (size_t k = 0; k < n; ++k) {
      // Offsets are not part of the blocksOf limit, so a block without one falls back to the start
      // of the weight.
      const uint32_t offset = k < pCompressed.blockOffsets.size()
                                  ? static_cast<uint32_t>(pCompressed.blockOffsets[k])
                                  : 0u;
      (t.*kAddressSetters[k])(pWeight.name, offset, 0, 0, 0);
    }
    programBlockSizes(t, pCompressed, n, atom);
  });
  return 0;
}

int QELVTargetContext::programCompressedWeightsV2(const TaskList& pTasks,
                                                  const qelv::QELVTensor& pCompressed,
                                                  const qelv::QELVTensor& pWeight) const {
  const int atom = atom_bits / 8;
  const size_t n = std::min<size_t>(blocksOf(pCompressed), 16);
  const int code = liteV2ElementCode(pWeight.elemType);
  // The same multiple, four bytes for each block, to which the compressor rounds the source size.
  const uint32_t align = 4u * static_cast<uint32_t>(compress_block_count);
  forWeightTasks(pTasks, [&](qelv::QELVRegisterTask& t) {
    if (code >= 0)
      t.setReg1100Bits0_3(static_cast<uint32_t>(code));
    // The test avoids a division by zero when the block count is 0. With 16 blocks the multiple is
    // 64, so a register value of 1000 becomes 1024. Rounding an already rounded value changes
    // nothing, so programming a task twice gives the same result.
    if (align)
      t.setReg1030Bits0_32((t.getReg1030Bits0_32() + align - 1) / align * align);
    uint32_t headers = 0;
    // Two bits per block here, against three on Lite, so the length is kept modulo 4 and a header
    // of 4 atoms is stored as 0.
    for (size_t k = 0; k < n; ++k)
      headers |= (static_cast<uint32_t>(ceilDiv(pCompressed.blockHeaderSizes[k], atom)) % 4) << (2 * k);
    // Sixteen two-bit fields do not all fit the 24-bit field; the field
    // keeps blocks 0 to 11, as the register does.
    t.setReg1104Bits0_24(headers & 0xFFFFFFu);
    programBlockSizes(t, pCompressed, n, atom);
  });
  return 0;
}

int QELVTargetContext::programCompressedWeightsT3T4(const TaskList& pTasks,
                                                    const qelv::QELVTensor& pCompressed,
                                                    const qelv::QELVTensor& pWeight) const {
  const int atom = atom_bits / 8;
  const bool int8 = pWeight.elemType == 3;
  const bool wide16 = pWeight.elemType == 5 || pWeight.elemType == 10;
  // Only the first two size setters are used in this layout, however many blocks the tensor lists.
  const size_t n = std::min<size_t>(blocksOf(pCompressed), 2);
  forWeightTasks(pTasks, [&](qelv::QELVRegisterTask& t) {
    // Both fields are written together or not at all; other element types keep what the task
    // holds.
    if (int8 || wide16) {
      t.setReg1100Bits0_3(int8 ? 5u : 9u);
      t.setReg1104Bits0_24(int8 ? 5u : 1u);
    }
    // One address with offset 0 serves the whole stream, so the block offsets are not read here.
    t.setReg1110TensorAddress(pWeight.name, 0, 0, 0, 0);
    programBlockSizes(t, pCompressed, n, atom);
  });
  return 0;
}

namespace qelv {

// Shapes, allocates and clears the bias, and derives its quantization from the weight and the
// input. The qcoeff of the weight decides the kind: 0 gives a float32 bias, anything else int32.
int makeZeroBias(const onnc::Tensor& pInput, const onnc::Tensor& pWeight, onnc::Tensor& pBias,
                 int64_t pChannels) {
  // A negative pChannels means that the weight decides. A weight without dimensions gives 0
  // channels and thus an empty bias.
  const int64_t n = pChannels >= 0 ? pChannels : pWeight.getNumOfDimensions() ? pWeight.dimension(0) : 0;
  // Four bytes per channel hold for both kinds, int32 and float32.
  const uint64_t bytes = 4 * static_cast<uint64_t>(n);
  pBias.setDimensions({n});
  if (!pBias.data)
    pBias.data = std::make_shared<QELVTensor>();
  QELVTensor& data = *pBias.data;
  const int32_t kind = pWeight.qcoeff;
  if (kind != 0) {
    // A buffer that is already large enough is kept and only its size is set.
    if (bytes > data.capacity)
      data.resize(bytes);
    else
      data.size = bytes;
    pBias.dtype = "int32";
  } else {
    pBias.setKind(onnc::Value::kFloat);
    data.allocate(bytes, kCpuMemory, 0);
    pBias.dtype = "float32";
  }
  pBias.qmethod = pWeight.qmethod;
  pBias.quantized = pWeight.quantized;
  float inputScale = 1.f;
  // Only the first input scale is used. A weight scale of 0.02 with an input scale of 0.5 gives a
  // bias scale of 0.01. For kind 2 with weight scales the input scale is left out, and the bias
  // takes the weight's scales as they are.
  if (!pInput.scale.empty() && !(kind == 2 && !pWeight.scale.empty()))
    inputScale = pInput.scale.front();
  pBias.scale.clear();
  pBias.zeroPoint.clear();
  pBias.min.clear();
  pBias.max.clear();
  for (float x : pWeight.scale) {
    pBias.scale.push_back(x * inputScale);
    pBias.zeroPoint.push_back(0);
    pBias.min.push_back(0.f);
    pBias.max.push_back(0.f);
  }
  // For kind 2 the zero points, minima and maxima end up one entry shorter than the scales: two
  // weight scales leave two scales but one zero point.
  if (kind == 2) {
    if (!pBias.zeroPoint.empty())
      pBias.zeroPoint.pop_back();
    if (!pBias.min.empty())
      pBias.min.pop_back();
    if (!pBias.max.empty())
      pBias.max.pop_back();
  }
  pBias.qcoeff = kind;
  // Clearing comes after the buffer has got its final size, since a reused buffer may still hold
  // old values. An absent buffer or a size of 0 skips it, and the result is 0 all the same.
  if (data.bytes() && data.size)
    std::memset(data.bytes(), 0, static_cast<size_t>(data.size));
  return 0;
}

} // namespace qelv
