//===- EltwiseConfigurator.h - The element-wise stage of a T3 task --------===//
//
// The T3 stage configurator is the shared T3/T4 stage
// (qelv/emit/EltwiseStageConfigurator.h) with the working scale the shared
// stage computes: W = s_b (a float or constant b), max(s_a, s_b) x 2^-14,
// or, in a task whose convolution defines the cube, its output conversion.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_T3_ELTWISECONFIGURATOR_H
#define QELV_EMIT_T3_ELTWISECONFIGURATOR_H

#include <qelv/emit/EltwiseStageConfigurator.h>
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

namespace qelv {
namespace t3 {

class EltwiseConfigurator : public EltwiseStageConfigurator {
public:
  using EltwiseStageConfigurator::EltwiseStageConfigurator;
};

} // namespace t3
} // namespace qelv

#endif
