//===- ModelLoad.h - Steps of loading a model table -----------------------===//
#ifndef QELV_MODEL_MODELLOAD_H
#define QELV_MODEL_MODELLOAD_H

#include "ModelSchema.h"

#include <qelv/QELVModel.h>

namespace qelv {

/// A loaded tensor with the constant data its table names.
struct PlacedData {
  std::shared_ptr<QELVTensor> tensor;
  const uint8_t* data;
  size_t size;
};

/// The tensors of one sub-graph table (-1 without a tensor list or for a
/// buffer index the model does not hold; a memory error's result).
int32_t loadSubGraphTensors(QELVModel& pModel, const fb::Model& pRoot,
                            const fb::ModelSubgraph& pTable, QELVSubGraph& pGraph,
                            bool pExternalWeights);

/// Puts the constant data of one sub-graph in memory (pTotal: the packed
/// size of all of it); 0 or the error of a memory operation.
int32_t placeConstantData(QELVModel& pModel, const std::vector<PlacedData>& pPlaced,
                          int32_t pTotal, bool pExternalWeights);

void loadOperatorParams(const QELVModel& pModel, const fb::ModelOperator& pTable,
                        QELVOperator& pOp);
void loadSubGraphOperators(const QELVModel& pModel, const fb::ModelSubgraph& pTable,
                           QELVSubGraph& pGraph);
void loadSubGraphNormalize(const fb::ModelSubgraph& pTable, QELVSubGraph& pGraph);

/// The generation of a loaded model's target, the model's information line
/// and the platform check; false (logged) for a target of no generation or
/// of another platform than the device's (when the model checks it).
bool acceptLoadedTarget(QELVModel& pModel);

/// A container version above this marks a mini model.
const uint64_t kMiniVersionBase = 4096;

/// The model objects of a mini model's data (behind the container header):
/// the model facts, one sub-graph with the tensors, operators, inputs and
/// outputs that its description lists. The operators carry no register
/// tasks (the mini model holds them as ready command words) and the tensors
/// no constant data. pBlocks: the header's blocks must fill the data, as in
/// the mini model the compiler writes (version 4099). False (logged) for
/// data that is no mini model.
bool buildFromMiniData(QELVModel& pModel, const uint8_t* pData, size_t pSize, bool pBlocks);

} // namespace qelv

#endif
