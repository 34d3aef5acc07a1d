//===- FusedParams.cpp - Parameter bytes of the fused operators -----------===//
#include "ModelBuild.h"

namespace qelv {

bool fillFusedParamBytes(const onnc::ComputeOperator&, std::vector<uint8_t>&) { return false; }

} // namespace qelv
