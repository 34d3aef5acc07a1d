//===- SecondaryNode.h - Where a cxSecondary marker goes ------------------===//
//
// The secondary-node pass puts an onnc::cxSecondary behind selected
// operators, depending on the target generation:
//   T3 (0x54524548, also 0x54524545): Softmax and OutputOperator
//   Lite (0) and V2 (0x46495245):     OutputOperator
//   any other generation (T4 too):    none
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_IR_SECONDARYNODE_H
#define ONNC_IR_SECONDARYNODE_H

#include <cstdint>

namespace onnc {

class ComputeOperator;

bool needsSecondaryNode(const ComputeOperator* pOp, uint32_t pTargetGeneration);

} // namespace onnc

#endif
