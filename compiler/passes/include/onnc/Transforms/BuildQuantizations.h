//===- BuildQuantizations.h - Quantisation parameters from annotations ----===//
//
// onnc::BuildQuantizations carries the quantisation annotations that the
// package wrote into the model (Module::getQuantizationInfo) onto the compute
// tensors: method, data type, coefficient, ranges, scales and zero points;
// activations and graph inputs take the annotated element type, and the
// per-channel parameters of weights are checked against the convolution
// that reads them. Impossible configurations (no annotations for an integer
// request, per-channel counts that do not match the channels, a coefficient
// that is no 32-bit number) are logged and end the compilation with the
// compiler's fatal error.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_BUILDQUANTIZATIONS_H
#define ONNC_TRANSFORMS_BUILDQUANTIZATIONS_H

#include <onnc/Core/Pass.h>
#include <onnc/Core/PassRegistry.h>

#include <string>

namespace onnc {

class ComputeOperator;
class Tensor;

class BuildQuantizations : public CustomPass<BuildQuantizations, GraphBuildingPass> {
public:
  StringRef getPassName() const override { return "BuildQuantizations"; }
  /// 0 without annotations (float requests), else 1.
  ReturnType runOnGraph(::onnx::Graph& pGraph, ComputeGraph& pCG) override;
};

/// Each gives a tensor of another element type that element type and a new
/// empty buffer; a tensor of that type already is left alone.
void convertToInt8(Tensor& pTensor, const std::string& pMethod, const Tensor* pScale,
                   const Tensor* pZeroPoint);
void convertToInt16(Tensor& pTensor, const std::string& pMethod, const Tensor* pScale,
                    const Tensor* pZeroPoint);
void convertToInt32(Tensor& pTensor, const std::string& pMethod, const Tensor* pScale,
                    const Tensor* pZeroPoint);
void convertToFloat16(Tensor& pTensor, const std::string& pMethod, const Tensor* pScale,
                      const Tensor* pZeroPoint);
void convertToFloat32(Tensor& pTensor, const std::string& pMethod, const Tensor* pScale,
                      const Tensor* pZeroPoint);

/// Whether the tensor's definer or one of its readers is a cxDataConvert.
bool isConnectedToDataConvert(const Tensor& pTensor);

/// MatMul, Gemm, Conv, ConvTranspose, ConvActivation, ConvTransposeActivation
/// and Resize run on the convolution engine.
bool isConvEngineOperator(const ComputeOperator* pOp);
bool isCxDataConvert(const ComputeOperator* pOp);

ModulePass* createBuildQuantizationsPass();
void registerBuildQuantizationsPass(PassRegistry& pRegistry);

} // namespace onnc

#endif
