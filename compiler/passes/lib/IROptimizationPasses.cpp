//===- IROptimizationPasses.cpp - Optional rewrites of the compute graphs -===//
#include <onnc/Transforms/IROptimizationPasses.h>

namespace onnc {

ModulePass* createIROptimizationPass(const std::string& pName) { return nullptr; }

} // namespace onnc
