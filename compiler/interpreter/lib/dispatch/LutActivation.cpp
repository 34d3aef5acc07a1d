//===- LutActivation.cpp - Dispatch of the look-up-table activations ------===//
//
// Exact for float tensors, through the host emulation of the NPU's look-up
// table for float16, int8 and int16 ones (qelv/emit/LutEmulation.h). The
// int16 rows serve the layers a T3 hybrid configuration keeps in int16: the
// T3 table takes int16 operands, so the host follows the table a board runs.
//
//===----------------------------------------------------------------------===//
#include <onnc/IR/Compute/Operators.h>
#include <qelv/emit/LutEmulation.h>
#include <qelv/interpreter/Dispatch.h>

namespace qelv {
namespace {

using namespace interp;

/// A row of an activation without parameters.
#define QELV_LUT(OP, CODE, KERNEL)                                                             \
  {{CODE, CODE}, [](onnc::OP& op, const Context&) { KERNEL(input(op, 0), output(op, 0)); }}

const Dispatch<onnc::Sigmoid> s_Sigmoid({in(0), out(0)}, {
    QELV_LUT(Sigmoid, kFloat, computeSigmoidFloat),
    QELV_LUT(Sigmoid, kFloat16, applySigmoidLut),
    QELV_LUT(Sigmoid, kInt8, applySigmoidLutToValue),
    QELV_LUT(Sigmoid, kInt16, applySigmoidLutQuant),
});

const Dispatch<onnc::Tanh> s_Tanh({in(0), out(0)}, {
    QELV_LUT(Tanh, kFloat, computeTanhFloat),
    QELV_LUT(Tanh, kFloat16, applyTanhLut),
    QELV_LUT(Tanh, kInt8, applyTanhLutToValue),
    QELV_LUT(Tanh, kInt16, applyTanhLutQuant),
});

const Dispatch<onnc::Softplus> s_Softplus({in(0), out(0)}, {
    QELV_LUT(Softplus, kFloat, computeSoftplusFloat),
    QELV_LUT(Softplus, kFloat16, applySoftplusLut),
    QELV_LUT(Softplus, kInt8, applySoftplusLutToValue),
    QELV_LUT(Softplus, kInt16, applySoftplusLutQuant),
});

const Dispatch<onnc::cxMish> s_Mish({in(0), out(0)}, {
    QELV_LUT(cxMish, kFloat, computeMishFloat),
    QELV_LUT(cxMish, kFloat16, applyMishLut),
    QELV_LUT(cxMish, kInt8, applyMishLutToValue),
    QELV_LUT(cxMish, kInt16, applyMishLutQuant),
});

const Dispatch<onnc::cxSwish> s_Swish({in(0), out(0)}, {
    QELV_LUT(cxSwish, kFloat, computeSwishFloat),
    QELV_LUT(cxSwish, kFloat16, applySwishLut),
    QELV_LUT(cxSwish, kInt8, applySwishLutToValue),
    QELV_LUT(cxSwish, kInt16, applySwishLutQuant),
});

const Dispatch<onnc::cxGelu> s_Gelu({in(0), out(0)}, {
    QELV_LUT(cxGelu, kFloat, computeGeluFloat),
    QELV_LUT(cxGelu, kFloat16, applyGeluLut),
    QELV_LUT(cxGelu, kInt8, applyGeluLutToValue),
    QELV_LUT(cxGelu, kInt16, applyGeluLutQuant),
});
#undef QELV_LUT

/// A row of Elu (alpha as float).
#define QELV_ELU(CODE, KERNEL)                                                                 \
  {{CODE, CODE}, [](onnc::Elu& op, const Context&) {                                           \
     KERNEL(input(op, 0), output(op, 0), static_cast<float>(op.alpha.value()));                \
   }}
const Dispatch<onnc::Elu> s_Elu({in(0), out(0)}, {
    QELV_ELU(kFloat, computeEluFloat),
    QELV_ELU(kFloat16, applyEluLut),
    QELV_ELU(kInt8, applyEluLutToValue),
    QELV_ELU(kInt16, applyEluLutQuant),
});
#undef QELV_ELU

template <typename T>
void hardSigmoid(onnc::HardSigmoid& pOp, const Context&) {
  computeHardSigmoid<T>(input(pOp, 0), output(pOp, 0), static_cast<float>(pOp.alpha.value()),
                        static_cast<float>(pOp.beta.value()));
}

const Dispatch<onnc::HardSigmoid> s_HardSigmoid({in(0), out(0)}, {
    {{kFloat, kFloat}, &hardSigmoid<float>},
    {{kFloat16, kFloat16}, &hardSigmoid<float16>},
    {{kInt8, kInt8}, &hardSigmoid<int8_t>},
    {{kInt16, kInt16}, &hardSigmoid<int16_t>},
});

// HardSwish takes the fixed parameters 1/6 (single precision) and 0.5.
#define QELV_HARDSWISH(CODE, KERNEL)                                                           \
  {{CODE, CODE}, [](onnc::HardSwish& op, const Context&) {                                     \
     KERNEL(input(op, 0), output(op, 0), 1.0f / 6.0f, 0.5f);                                   \
   }}
const Dispatch<onnc::HardSwish> s_HardSwish({in(0), out(0)}, {
    QELV_HARDSWISH(kFloat, computeHardSwishFloat),
    QELV_HARDSWISH(kFloat16, applyHardSwishLutFloat16),
    QELV_HARDSWISH(kInt8, applyHardSwishLut),
    QELV_HARDSWISH(kInt16, applyHardSwishLutQuant),
});
#undef QELV_HARDSWISH

} // namespace
} // namespace qelv
