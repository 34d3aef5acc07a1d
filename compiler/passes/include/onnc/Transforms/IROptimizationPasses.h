//===- IROptimizationPasses.h - Optional rewrites of the compute graphs ---===//
//
// The passes that the backend adds by option code, after tensor selection:
//   0 DivideGlobalAPIntoAPs        GlobalAveragePool as AveragePools of
//                                  kernels within a limit (8)
//   1 EliminateIdentity            readers of an Identity read its input
//   2 PropagateConstWithDiffShape  a constant takes the shape of the
//                                  Flatten/Reshape/Squeeze/Unsqueeze it feeds
//   3 ExpandBatchNormalization     an inference BatchNormalization with
//                                  constant parameters as Add then Mul
//   4 ReplaceGemmByConv            a Gemm with constant weight and bias as a
//                                  Conv over the whole extent and a Reshape
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_IROPTIMIZATIONPASSES_H
#define ONNC_TRANSFORMS_IROPTIMIZATIONPASSES_H

#include <onnc/Core/Pass.h>

#include <string>

namespace onnc {

/// A new pass of that class name ("ExpandBatchNormalization", ...), or null.
ModulePass* createIROptimizationPass(const std::string& pName);

} // namespace onnc

#endif
