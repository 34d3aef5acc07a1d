//===- RecurrentCommon.h - What the V2 recurrent step files share ---------===//
//
// The generation-neutral part of the recurrent layers (views, refusals, the
// set-up, the chain base and the step patches) is qelv/emit/RecurrentLayer.h;
// the V2 files reach it as recurrent::...
//
//===----------------------------------------------------------------------===//
#ifndef QELVC_EMIT_V2_RECURRENTCOMMON_H
#define QELVC_EMIT_V2_RECURRENTCOMMON_H

#include <qelv/emit/RecurrentLayer.h>

namespace qelv {
namespace v2 {
namespace recurrent {

using namespace qelv::recurrent;

/// What a V2 step patch re-addresses a step's tasks by: the layer, the
/// step's proxy operator and record, the gate and the step's name.
struct StepOperands {
  QELVTargetContext& context;
  const onnc::ComputeOperator& rnnOp;
  const onnc::ComputeOperator* proxy;
  const RNNStepRecord& step;
  int32_t gate;
  const std::string& stepName;
};

} // namespace recurrent
} // namespace v2
} // namespace qelv

#endif
