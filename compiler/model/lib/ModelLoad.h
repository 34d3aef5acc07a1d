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

} // namespace qelv

#endif
