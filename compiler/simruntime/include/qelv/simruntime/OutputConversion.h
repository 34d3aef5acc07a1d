//===- OutputConversion.h - NPU tasks that convert a model's outputs ------===//
//
// A compiled model leaves its NPU outputs in NC1HWC2 and in the element type
// the NPU computed them in. These operations append register tasks to the
// operator that writes such an output so that the NPU converts it itself:
// "cast" tasks change the element type (dequantise, requantise, float
// conversion) and "unpack" tasks copy the NC1HWC2 data into an interleaved
// NHWC tensor. The new tensors join the sub-graph, its outputs move to the
// unpacked tensor, and each new task's register commands become a command
// tensor (category 7) with its address patches resolved, so that
// QELVJob::buildTaskCommandBuffers lays the new tasks out like any other.
//
//     qelv::QELVJob::convertOutputs(model->subGraphs, model->target, 1); // float32
//
//===----------------------------------------------------------------------===//
#ifndef QELV_SIMRUNTIME_OUTPUTCONVERSION_H
#define QELV_SIMRUNTIME_OUTPUTCONVERSION_H

#include <qelv/QELVHwConfig.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qelv {

class QELVOperator;
class QELVRegisterTask;
class QELVSubGraph;
class QELVTensor;

typedef std::vector<std::shared_ptr<QELVTensor>> TensorList;
/// Tensor name -> tensor index, for resolving the new tasks' address patches.
typedef std::unordered_map<std::string, int32_t> TensorNameTable;

/// What the cast tasks of one source tensor share.
struct CastContext {
  const QELVHwConfig* config = nullptr;
  uint8_t sourceType = 0;
  uint8_t castType = 0;
  QELVHwPrecisionInfo source;
  QELVHwPrecisionInfo cast;
  int32_t convertMode = 0;
  std::string suffix = "_cast";
  std::string name; ///< the tensor the operator's earlier tasks are re-pointed to
};

/// Whether tensor pIndex, an output of pOp, is left in NC1HWC2 by the NPU in
/// another element type than pType. A bad index throws std::out_of_range.
bool needsOutputCast(const TensorList& pTensors, const QELVOperator& pOp, int32_t pIndex,
                     int8_t pType);

/// Cast and unpack tasks for output pIndex of pOp; the sub-graph's outputs,
/// pOp's outputs and the OutputOperators' inputs move to the unpacked tensor.
void addOutputConversion(QELVSubGraph& pGraph, QELVOperator& pOp, int32_t pIndex,
                         const std::string& pTarget, int32_t pType);

/// The convert mode of an input and an output precision code (their bit
/// widths): 2 for equal widths; on Lite 5 (to 32 bits), 4 (other widening),
/// 1 (32 to 16 bits) or 0; on the other generations pMode keeps its value.
void getConvertMode(const QELVHwConfig& pConfig, int32_t pInputCode, int32_t pOutputCode,
                    int32_t& pMode);
/// getConvertMode of the codes in the task's 0x4010 bits 26-28 and 29-31.
void getTaskConvertMode(const QELVHwConfig& pConfig, QELVRegisterTask& pTask, int32_t& pMode);
/// The same rule on bit widths.
void convertModeOfBits(const QELVHwConfig& pConfig, int32_t pInputBits, int32_t pOutputBits,
                       int32_t& pMode);

// Derived tensor records.
void deriveTensor(const QELVTensor& pSource, QELVTensor& pDest, int32_t pSize,
                  const std::string& pSuffix);
void makeUnpackTensor(const QELVTensor& pSource, QELVTensor& pDest);
void makeCastTensor(const QELVTensor& pSource, QELVTensor& pDest, const QELVHwConfig& pConfig,
                    int32_t pType);

// Task builders.
void addUnpackTasks(QELVSubGraph& pGraph, QELVOperator& pOp, const QELVHwConfig& pConfig,
                    const QELVTensor& pSource, const QELVTensor& pUnpacked,
                    const TensorNameTable& pTable);
void addCastTasks(QELVSubGraph& pGraph, QELVOperator& pOp, const QELVHwConfig& pConfig,
                  const QELVTensor& pSource, const QELVTensor& pCast,
                  const TensorNameTable& pTable);
/// Task pIndex of the unpack of pSource into pDest: pUnits units of pChannels
/// cube channels, out of pTotal units.
void fillUnpackTask(const QELVHwConfig& pConfig, QELVRegisterTask& pTask, const QELVTensor& pSource,
                    const QELVTensor& pDest, int32_t pUnits, int32_t pChannels, int32_t pTotal,
                    int32_t pIndex);

/// The task's register commands as a new command tensor of the sub-graph
/// (the task's command tensor index), its address patches resolved through
/// pTable (a name not there is logged and left unresolved). 0.
int32_t appendTaskCommands(QELVSubGraph& pGraph, QELVRegisterTask& pTask,
                           const TensorNameTable& pTable);

// The cast task programs.
/// The surface factor of an input and an output bit width; a quotient above 8
/// is a fatal error ("config size_e: %d, NPU not support!").
int32_t computeSizeE(const QELVHwConfig& pConfig, int32_t pInputBits, int32_t pOutputBits);
/// The same with the input group of the configuration (8-bit or wider input,
/// pMode non-zero: the depthwise group).
int32_t computeSizeEFromConfig(const QELVHwConfig& pConfig, int32_t pInputBits,
                               int32_t pOutputBits, int32_t pMode);
void setTaskSizeE(const CastContext& pContext, QELVRegisterTask& pTask);
void fillCastTaskBase(const CastContext& pContext, QELVRegisterTask& pTask, const QELVTensor& pTensor,
                      int32_t pChannels);
void fillCastScaleTask(const CastContext& pContext, QELVRegisterTask& pTask,
                       const QELVTensor& pTarget, const QELVTensor& pSource,
                       const QELVTensor& pCast, int32_t pBatch);
void fillCastConvertTask(const CastContext& pContext, QELVOperator& pOp,
                         const std::shared_ptr<QELVRegisterTask>& pTask, const QELVTensor& pSource,
                         const QELVTensor& pCast, bool pRetarget, int32_t pBatch);
void fillCastOutput(const CastContext& pContext, QELVRegisterTask& pTask, const QELVTensor& pTensor);
void doubleOutputStrides(QELVRegisterTask& pTask);

} // namespace qelv

#endif
