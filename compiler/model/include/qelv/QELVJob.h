//===- QELVJob.h - A compiled model laid out for the NPU ------------------===//
//
// A simulation job is the runtime-side view of one compiled model: its
// sub-graphs, the hardware configuration of its NPU generation, one register
// task of that generation (a source of register addresses and a scratch
// register set), the buffers the NPU executes from (64-bit register command
// words, 40-byte task records, a constant buffer) and tables of the command
// words that carry tensor addresses and input-format registers, so that
// addresses and parameters can be patched later without rebuilding anything.
//
//     qelv::QELVJob job;
//     job.initFromModel(model, model->subGraphs);
//     job.buildTaskCommandBuffers(model->subGraphs);   // commands + task records
//     job.bindInternalTensors(nullptr, 0, base, -1);  // addresses of categories 1-3
//
// The device layer behind it (QELVDevice) is a stub on the host: a
// submission succeeds at once and nothing runs. The job's output conversion
// and input operations (below) belong to a simulation and are defined by the
// simulation runtime layer (compiler/simruntime), above this one.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QELVJOB_H
#define QELV_QELVJOB_H

#include <qelv/QELVHwConfig.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qelv {

class QELVModel;
class QELVOperator;
class QELVRegisterTask;
class QELVSubGraph;
class QELVTensor;
struct QELVNormalize;
struct RegEntry;

/// A register entry of a task's command tensor and the command word made of
/// it; updating one writes both.
struct CommandRef {
  RegEntry* entry = nullptr;
  uint64_t* word = nullptr;
};

/// A command word carrying the address of a tensor (plus offset).
struct AddressRef {
  int32_t offset = 0;
  CommandRef ref;
};

/// The input-format registers of a task that reads a model input:
/// 0x1020, 0x100C, 0x1018, 0x107C, 0x1080, 0x1070, 0x1044, then the start
/// x, y and z of the 0x1070 patch.
struct ArgbRefs {
  CommandRef refs[7];
  int32_t startX = 0, startY = 0, startZ = 0;
};

/// The normalisation registers: 0x104C, 0x1050, 0x1054, 0x1058, 0x105C,
/// 0x1180, 0x106C, 0x108C, 0x1094.
struct NormalizeRefs {
  CommandRef refs[9];
};

class QELVJob {
public:
  typedef std::vector<std::shared_ptr<QELVSubGraph>> SubGraphList;

  QELVJob();
  virtual ~QELVJob();
  QELVJob(const QELVJob&) = delete;
  QELVJob& operator=(const QELVJob&) = delete;

  // ------------------------------------------------------------ set-up
  /// The model's version, sub-graphs, hardware configuration and a register
  /// task of its generation (with default registers). 0.
  int32_t initFromModel(const std::shared_ptr<QELVModel>& pModel, const SubGraphList& pSubGraphs);

  // ------------------------------------------------------------ command buffers
  /// The command buffer (each task's words, chained to the next task's) and
  /// the task records of every register task of the sub-graphs; fills the
  /// address and input tables. 0, or the or-ed failures of the allocations.
  int32_t buildTaskCommandBuffers(const SubGraphList& pSubGraphs);
  /// Adds pAmount to the value of every chaining command (register 0x0010).
  int32_t offsetReg0010Values(uint32_t pAmount);
  int32_t submitTasks(int32_t pStart, int32_t pCount, bool pRequestFlag4);
  int32_t submitBatch(int32_t pStart, int32_t pNumber, uint32_t pFlags);
  static int32_t pollFence(int32_t pFd, int32_t pTimeoutMs);

  // ------------------------------------------------------------ tensors
  static int32_t updateCommandValue(const CommandRef& pRef, uint32_t pValue, uint32_t pTargetType);
  int32_t updateCommandValue(const CommandRef& pRef, uint32_t pValue) const;
  int32_t updateTensorAddress(const std::string& pName, uint32_t pAddress);
  int32_t updateTensorAddressBatched(const std::string& pName, int32_t pAddress,
                                     const int32_t pShape[4], int32_t pRowStride, int32_t pRowCount);
  bool hasAddressInfo(const std::string& pName) const { return addressInfo.count(pName) != 0; }
  /// Every tensor of categories 1 to 3 becomes a copy bound to the region
  /// (base + its allocated offset); its commands get the address.
  int32_t bindInternalTensors(void* pHandle, uint64_t pDeviceAddress, int32_t pBase, int32_t pFd);
  /// Every tensor of categories 4 and 5 is copied to pHost + base + its
  /// allocated offset and bound there; its commands get the address.
  int32_t uploadPackedTensors(void* pHost, uint64_t pDeviceAddress, int32_t pBase, int32_t pFd);
  /// Gathers the tensors of categories 6 and 7 into the constant buffer.
  int32_t bindConstantTensors(const SubGraphList& pSubGraphs);
  int32_t updateAfterProcAddress(const std::string& pName, const std::shared_ptr<QELVTensor>& pDest,
                                 std::vector<int32_t>& pOut, bool pUpperPart);
  int32_t getOutputOperatorParams(const std::string& pName, std::vector<int32_t>& pOut);
  int32_t aliasAfterProcTensor(const std::string& pName);

  // ------------------------------------------------------------ outputs
  /// NPU cast and unpack tasks for every sub-graph output that an NPU
  /// operator leaves in NC1HWC2 in another element type than pType (see
  /// qelv/simruntime/OutputConversion.h). 0.
  static int32_t convertOutputs(const SubGraphList& pSubGraphs, const std::string& pTarget,
                                int32_t pType);

  // ------------------------------------------------------------ inputs
  static int32_t computeNormalizeParams(const std::vector<float>& pMeans,
                                        const std::vector<float>& pStds, int32_t pZeroPoint,
                                        int32_t pCount, std::vector<int32_t>& pMul, float pScale,
                                        std::vector<int32_t>& pShift, std::vector<int32_t>& pOffset,
                                        bool pFold);
  int32_t updateNormalize(const QELVTensor& pSource, QELVTensor& pInput, const QELVNormalize& pNorm);
  int32_t enableArgbMode(const QELVTensor& pSource, const QELVTensor& pInput);
  int32_t setInputFormat(const QELVTensor& pSource, QELVTensor& pInput, const QELVNormalize& pNorm);

  /// The generation of the configuration (0 before initFromModel).
  uint32_t targetType() const { return hwConfig ? hwConfig->target_type : 0; }

  // ------------------------------------------------------------ fields
  bool submitFlag1 = true;
  bool submitFlag4 = true;
  bool useInFence = false;
  bool submitFlag16 = false;
  bool noWait = false;
  int32_t deviceInfo = 0;
  int32_t inFenceFd = -1;
  int32_t outFenceFd = -1;
  SubGraphList subGraphs;
  std::optional<QELVHwConfig> hwConfig; ///< empty until initFromModel
  std::shared_ptr<QELVTensor> constBuffer;
  std::shared_ptr<QELVTensor> commandBuffer;
  std::shared_ptr<QELVTensor> taskBuffer;
  std::unordered_map<std::string, std::vector<AddressRef>> addressInfo;
  std::unordered_map<std::string, std::vector<ArgbRefs>> argbInfo;
  std::unordered_map<std::string, std::vector<NormalizeRefs>> normalizeInfo;
  std::unordered_map<int32_t, CommandRef> reuseInfo;
  int32_t modelVersion = 0;
  int32_t coreMask = 0;
  std::shared_ptr<QELVRegisterTask> regTask;
};

/// The V2 generation's job (no field or operation of its own).
class QELVJobV2 : public QELVJob {
public:
  ~QELVJobV2() override;
};

/// A new job for a target type id; empty (logged) for an id of no generation.
std::shared_ptr<QELVJob> createJob(uint32_t pTargetType);

} // namespace qelv

#endif
