//===- SubGraph.h - Composite operators as chains of sub-operators --------===//
//
// An operator that has no single NPU operation (a recurrent cell, layer
// normalisation, softmax, a layout chain, the MatMul variants) is emitted as
// a fixed chain of sub-operators. A SubGraphManager holds the chain of one
// composite kind, and the compute zone: one scratch area behind the bytes
// of a base tensor holding every intermediate result, sub-operator after
// sub-operator, each part 16-byte aligned:
//
//     qelv::SubGraphManager m(qelv::SubGraphManager::kMatMulPlain);
//     m.subOpShapes["conv"] = {{...}, {1, 64, 8, 8}};   // entry 1: the result's shape
//     m.initComputeZoneMap(sizes);
//     m.computeZoneSize = m.getComputeZoneSize();
//     m.reservedSize = ctx.reserveTensorMemory(y, m.computeZoneSize);
//     std::unique_ptr<onnc::Tensor> conv(m.createSubTensor(y, "conv", y.kind()));
//     ... emit the steps, addressing intermediates by their sub-tensor names ...
//     m.bindSubTensors(record->regTasks, y);  // patches now name y, at the zones
//
// The wiring functions connect a temporary operator to its tensors so that
// an emitter of that kind can emit one step of the chain; the real graph's
// use lists are left as they were unless keep-uses is asked for.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_SUBGRAPH_H
#define QELV_EMIT_SUBGRAPH_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace onnc {
class Add;
class ComputeOperator;
class Conv;
class Div;
class Exp;
class Mul;
class Pad;
class Sigmoid;
class Sub;
class Tanh;
class Tensor;
class Value;
class cxDataConvert;
} // namespace onnc

namespace qelv {

class QELVRegisterTask;

class SubGraphManager {
public:
  /// Composite kinds.
  enum Kind : int32_t {
    kLstm = 0,
    kGru = 4,
    kGruLinearBeforeReset = 5,
    kLayerNorm = 6,
    kLayerNormAffine = 7,
    kSqrt = 8,
    kSoftmax = 9,
    kLayoutChain = 10,
    kMatMulVectorConverting = 11,
    kMatMulVectorPlain = 12,
    kMatMulMatrixConverting = 13,
    kMatMulMatrixPlain = 14,
  };

  /// name -> (operation code, stage code); ordered by name.
  typedef std::map<std::string, std::pair<int32_t, int32_t>> OpMap;
  /// name -> (offset, aligned size) in the compute zone.
  typedef std::map<std::string, std::pair<int32_t, int32_t>> ZoneMap;

  /// Kinds 1, 2 and 3 end the compilation ("SubGraphManager: not support
  /// yet"); a kind of no chain leaves the map empty.
  explicit SubGraphManager(int32_t pKind);

  void initSubGraphMap();
  void addSubOp(const std::string& pName, int32_t pOperation, int32_t pStage);
  void initComputeZoneMap(const std::map<std::string, int32_t>& pSizes);
  int32_t getComputeZoneSize() const;
  /// A new tensor (owned by the caller) named base name + "_" + pName,
  /// viewing its zone's bytes of the base tensor, of dims subOpShapes[pName][1].
  onnc::Tensor* createSubTensor(const onnc::Tensor& pBase, const std::string& pName,
                                int32_t pKind) const;
  /// Re-addresses the tasks' patches of sub-tensors to the base tensor at
  /// their zones.
  void bindSubTensors(const std::vector<std::shared_ptr<QELVRegisterTask>>& pTasks,
                      const onnc::Tensor& pBase) const;

  OpMap SubGraphMap;
  ZoneMap ComputeZoneMap;
  std::map<std::string, std::vector<std::vector<int64_t>>> subOpShapes;
  int32_t kind;
  std::vector<std::string> subOpOrder;
  int32_t computeZoneSize = 0;
  int32_t reservedSize = 0;
};

/// The address patches of pTasks from index pFirst on that name pFrom
/// name pTo instead, pShift bytes further (a negative shift: the same
/// offset).
void readdressPatches(const std::vector<std::shared_ptr<QELVRegisterTask>>& pTasks, size_t pFirst,
                      const std::string& pFrom, const std::string& pTo, int32_t pShift);

/// The sub-operator map of a recurrent kind (stage codes 1 to 8); an empty
/// map ends the compilation ("cannot fetch RNN Map").
SubGraphManager::OpMap fetchRnnMap(int32_t pKind);

/// The target's buffer becomes a view of the source's bytes, and the target
/// takes the source's dims, name and quantisation.
void aliasTensor(const onnc::Tensor& pSource, onnc::Tensor& pTarget);
void copyQuantInfo(const onnc::Tensor& pSource, onnc::Tensor& pTarget);

/// Wiring of a temporary operator: inputs in order, pOutput as output 0.
void setupSubExp(onnc::Exp& pOp, onnc::Tensor& pX, onnc::Value& pOutput, bool pKeepUses);
void setupSubTanh(onnc::Tanh& pOp, onnc::Tensor& pX, onnc::Value& pOutput, bool pKeepUses);
void setupSubSigmoid(onnc::Sigmoid& pOp, onnc::Tensor& pX, onnc::Value& pOutput, bool pKeepUses);
void setupSubAdd(onnc::Add& pOp, onnc::Tensor& pA, onnc::Tensor& pB, onnc::Value& pOutput,
                 bool pKeepUses);
void setupSubSub(onnc::Sub& pOp, onnc::Tensor& pA, onnc::Tensor& pB, onnc::Value& pOutput,
                 bool pKeepUses);
void setupSubMul(onnc::Mul& pOp, onnc::Tensor& pA, onnc::Tensor& pB, onnc::Value& pOutput,
                 bool pKeepUses);
void setupSubDiv(onnc::Div& pOp, onnc::Tensor& pA, onnc::Tensor& pB, onnc::Value& pOutput,
                 bool pKeepUses);
void setupSubPad(onnc::Pad& pOp, onnc::Tensor& pData, onnc::Tensor& pPads,
                 onnc::Tensor* pConstant, onnc::Value& pOutput, bool pKeepUses);
/// Also sets input_type and output_type to the kinds' names.
void setupSubDataConvert(onnc::cxDataConvert& pOp, onnc::Tensor& pX, onnc::Tensor& pOutput,
                         bool pKeepUses);
void setupSubConvWithAttrs(onnc::Conv& pOp, onnc::Tensor& pX, onnc::Tensor& pW,
                           onnc::Value& pOutput, onnc::Tensor* pB, bool pKeepUses,
                           int64_t pGroup, const std::vector<int64_t>& pKernel,
                           const std::vector<int64_t>& pStrides,
                           const std::vector<int64_t>& pDilations,
                           const std::vector<int64_t>& pPads);
/// A 1x1 convolution of stride and dilation 1 without pads.
void setupSubConv(onnc::Conv& pOp, onnc::Tensor& pX, onnc::Tensor& pW, onnc::Value& pOutput,
                  onnc::Tensor* pB, bool pKeepUses);

} // namespace qelv

#endif
