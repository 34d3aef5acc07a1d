//===- ConstantQuantization.h - Constants of integer layers in integer form ===//
#ifndef QELV_NPUPREP_CONSTANTQUANTIZATION_H
#define QELV_NPUPREP_CONSTANTQUANTIZATION_H

#include <onnc/IR/Compute/Tensor.h>
#include <onnc/IR/ComputeGraph.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/BiasRecords.h>

#include <cstdint>

#include <string>

namespace qelv {
namespace npu {

/// quantizationAxis: the scales belong to consecutive blocks of equal size.
constexpr int kBlockAxis = -3;
/// quantizationAxis: the two scales of a per-layer recurrent bias
/// [directions, 2 x gates x hidden], one for the input half and one for the
/// recurrent half of every direction.
constexpr int kHalvesAxis = -4;

/// The axis of pTensor (input pInput of pReader) that its per-channel
/// scales run along; -1 for one scale, kBlockAxis for scales of consecutive
/// blocks, kHalvesAxis for the two halves of every row of a per-layer
/// recurrent bias,
/// blocks, -2 when the scales fit neither.
int quantizationAxis(const onnc::ComputeOperator& pReader, unsigned pInput,
                     const onnc::Tensor& pTensor);

/// Replaces the float32 data of pTensor by its codes of kind pKind (int8,
/// int16 or int32): x / scale + zero point, rounded to nearest (ties to
/// even), saturated; per channel along pAxis (-1: the first scale for all),
/// or over consecutive blocks (kBlockAxis), over the two halves of every row
/// (kHalvesAxis), pGroup groups of channels along dim 0 for a grouped transposed
/// convolution. False when the tensor holds no float32 data; bad scales end
/// the compilation with a message naming the tensor.
bool quantizeConstant(onnc::Tensor& pTensor, onnc::Value::Type pKind, int pAxis,
                      int64_t pGroup = 1);

/// kInt8, kInt16, kInt32 for "int8", "int16", "int32"; kUndefined otherwise.
onnc::Value::Type integerKindOf(const std::string& pDtype);

/// Every float constant with an integer annotation that an operator reads, in its integer form; whether any changed.
bool quantizeLayerConstants(onnc::ComputeGraph& pGraph);

/// The quantisation a constant's NPU record carries into the model file:
/// scales, zero points, method and type name, as the graph's tensor has them.
void copyQuantisation(QELVTensor& pRecord, const onnc::Tensor& pTensor);

/// The NPU form of every bias that an NPU operator's task streams as wide
/// records (a per-channel integer layer: content field above 1), registered
/// in the context under the bias's name; the graph keeps the int32 values
/// the host interpreter computes with. Returns how many were registered.
/// The float bias of zeros that a layer without a bias is given takes int32
/// zeros in its records. A bias read with two record layouts or a layout no
/// record holds, read by a CPU operator as well, read at an offset that is
/// not a whole record, or neither an int32 constant nor that zero bias ends
/// the compilation with a message naming it.
int registerBiasRecords(QELVTargetContext& pContext, onnc::ComputeGraph& pGraph);

} // namespace npu
} // namespace qelv

#endif
