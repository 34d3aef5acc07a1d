//===- Arithmetic.cpp - Dispatch of the element-wise operators ------------===//
//
// One table per operator: the tensors whose element types decide, then one
// row per accepted combination and the kernel call it makes (see
// qelv/interpreter/Dispatch.h). A row whose first operand is the operator's
// second input passes the operands swapped.
//
//===----------------------------------------------------------------------===//
#include <onnc/IR/Compute/Operators.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/Kernels.h>

namespace qelv {
namespace {

using namespace interp;
using onnc::ComputeOperator;

// Operands of a two-input operator.
inline const Tensor& A(ComputeOperator& pOp) { return input(pOp, 0); }
inline const Tensor& B(ComputeOperator& pOp) { return input(pOp, 1); }
inline Tensor& Y(ComputeOperator& pOp) { return output(pOp, 0); }

/// A float16 copy of a float32 operand (the float16 build's constant in
/// front of a feature), as the build computes with it: for the rows whose
/// float16 kernel takes a float operand only in the other position.
struct HalfOf {
  // The copy is a float16 tensor sized after pFloat before any value is written, since storeHalf
  // fills a buffer that must already be there. Where resizeAs leaves no buffer, nothing is
  // converted. Each construction converts the whole operand again, so a row using it pays for that
  // on every run.
  explicit HalfOf(const Tensor& pFloat) : half(onnc::Value::kFloat16) {
    half.resizeAs(pFloat);
    if (half.data->bytes())
      storeHalf(pFloat, half);
  }
  // Held by value, so it dies with the HalfOf. In a row, the temporary HalfOf lives to the end of
  // the full expression, which covers the kernel call; a reference kept beyond that statement
  // would dangle.
  onnc::Tensor half;
};

// In a mixed row the first template type belongs to the operand passed first: float16 beside
// float, int8 or int16 beside int32. Where the graph has them the other way round the row swaps
// them: int32 + int8 into int8 calls runAddMixed<int8_t, int32_t>(B, A, Y), and the sum is the
// same. kAny leaves the output type of the mixed float rows open, while the mixed integer rows
// require the narrow type as output.
const Dispatch<onnc::Add> s_Add({in(0), in(1), out(0)}, {
    {{kFloat, kFloat, kFloat}, [](onnc::Add& op, const Context&) { computeAdd<float>(A(op), B(op), Y(op)); }},
    {{kFloat, kFloat16, kAny}, [](onnc::Add& op, const Context&) { computeAdd<float16, float>(B(op), A(op), Y(op)); }},
    {{kFloat16, kFloat16, kFloat16}, [](onnc::Add& op, const Context&) { computeAdd<float16>(A(op), B(op), Y(op)); }},
    {{kFloat16, kFloat, kAny}, [](onnc::Add& op, const Context&) { computeAdd<float16, float>(A(op), B(op), Y(op)); }},
    {{kInt8, kInt8, kInt8}, [](onnc::Add& op, const Context&) { runAdd<int8_t>(A(op), B(op), Y(op)); }},
    {{kInt8, kInt32, kInt8}, [](onnc::Add& op, const Context&) { runAddMixed<int8_t, int32_t>(A(op), B(op), Y(op)); }},
    {{kInt32, kInt8, kInt8}, [](onnc::Add& op, const Context&) { runAddMixed<int8_t, int32_t>(B(op), A(op), Y(op)); }},
    {{kInt16, kInt16, kInt16}, [](onnc::Add& op, const Context&) { runAdd<int16_t>(A(op), B(op), Y(op)); }},
    {{kInt16, kInt32, kInt16}, [](onnc::Add& op, const Context&) { runAddMixed<int16_t, int32_t>(A(op), B(op), Y(op)); }},
    {{kInt32, kInt16, kInt16}, [](onnc::Add& op, const Context&) { runAddMixed<int16_t, int32_t>(B(op), A(op), Y(op)); }},
    {{kInt32, kInt32, kInt32}, [](onnc::Add& op, const Context&) { computeIntegerArith<int32_t>("Add", A(op), B(op), Y(op), IntegerOp::Add); }},
    {{kInt64, kInt64, kInt64}, [](onnc::Add& op, const Context&) { computeIntegerArith<int64_t>("Add", A(op), B(op), Y(op), IntegerOp::Add); }},
});

// Subtraction does not commute, so swapped operands come with a flag. For a float A = 7 and a
// float16 B = 2 the row calls computeSub<float16, float>(B, A, Y, true), where true marks the
// swap: the result wanted is 7 - 2 = 5, not 2 - 7 = -5. A new mixed row has to pass true if it
// swaps and false if it does not. int16 pairs only with int16 here, while Add also takes it beside
// int32.
const Dispatch<onnc::Sub> s_Sub({in(0), in(1), out(0)}, {
    {{kFloat, kFloat, kFloat}, [](onnc::Sub& op, const Context&) { computeSub<float>(A(op), B(op), Y(op)); }},
    {{kFloat, kFloat16, kAny}, [](onnc::Sub& op, const Context&) { computeSub<float16, float>(B(op), A(op), Y(op), true); }},
    {{kFloat16, kFloat16, kFloat16}, [](onnc::Sub& op, const Context&) { computeSub<float16>(A(op), B(op), Y(op)); }},
    {{kFloat16, kFloat, kAny}, [](onnc::Sub& op, const Context&) { computeSub<float16, float>(A(op), B(op), Y(op), false); }},
    {{kInt8, kInt8, kInt8}, [](onnc::Sub& op, const Context&) { computeSub<int8_t>(A(op), B(op), Y(op)); }},
    {{kInt16, kInt16, kInt16}, [](onnc::Sub& op, const Context&) { computeSub<int16_t>(A(op), B(op), Y(op)); }},
    {{kInt8, kInt32, kInt8}, [](onnc::Sub& op, const Context&) { computeSub<int8_t, int32_t>(A(op), B(op), Y(op), false); }},
    {{kInt32, kInt8, kInt8}, [](onnc::Sub& op, const Context&) { computeSub<int8_t, int32_t>(B(op), A(op), Y(op), true); }},
    {{kInt32, kInt32, kInt32}, [](onnc::Sub& op, const Context&) { computeIntegerArith<int32_t>("Sub", A(op), B(op), Y(op), IntegerOp::Sub); }},
    {{kInt64, kInt64, kInt64}, [](onnc::Sub& op, const Context&) { computeIntegerArith<int64_t>("Sub", A(op), B(op), Y(op), IntegerOp::Sub); }},
});

// In every row the kernel's first template type is the output's, and an operand of that type is
// passed first: int16 times int8 into int8 calls computeMul<int8_t, int16_t>(B, A, Y). Unlike
// Add's, the mixed float rows name float16 as the output, so a float output matches none of them.
const Dispatch<onnc::Mul> s_Mul({in(0), in(1), out(0)}, {
    {{kFloat, kFloat, kFloat}, [](onnc::Mul& op, const Context&) { computeMul<float>(A(op), B(op), Y(op)); }},
    {{kFloat, kFloat16, kFloat16}, [](onnc::Mul& op, const Context&) { computeMul<float16, float>(B(op), A(op), Y(op)); }},
    {{kFloat16, kFloat16, kFloat16}, [](onnc::Mul& op, const Context&) { computeMul<float16>(A(op), B(op), Y(op)); }},
    {{kFloat16, kFloat, kFloat16}, [](onnc::Mul& op, const Context&) { computeMul<float16, float>(A(op), B(op), Y(op)); }},
    {{kInt8, kInt8, kInt8}, [](onnc::Mul& op, const Context&) { computeMul<int8_t>(A(op), B(op), Y(op)); }},
    {{kInt8, kFloat, kInt8}, [](onnc::Mul& op, const Context&) { computeMul<int8_t, float>(A(op), B(op), Y(op)); }},
    // A constant factor written first (Mul(k, x)): the product commutes.
    {{kFloat, kInt8, kInt8}, [](onnc::Mul& op, const Context&) { computeMul<int8_t, float>(B(op), A(op), Y(op)); }},
    {{kInt8, kInt16, kInt8}, [](onnc::Mul& op, const Context&) { computeMul<int8_t, int16_t>(A(op), B(op), Y(op)); }},
    {{kInt16, kInt8, kInt8}, [](onnc::Mul& op, const Context&) { computeMul<int8_t, int16_t>(B(op), A(op), Y(op)); }},
    // int16: the feature type of a T3 hybrid build's 16-bit layers (a scaled
    // attention score, a product of two int16 features).
    {{kInt16, kInt16, kInt16}, [](onnc::Mul& op, const Context&) { computeMul<int16_t>(A(op), B(op), Y(op)); }},
    {{kInt16, kFloat, kInt16}, [](onnc::Mul& op, const Context&) { computeMul<int16_t, float>(A(op), B(op), Y(op)); }},
    {{kFloat, kInt16, kInt16}, [](onnc::Mul& op, const Context&) { computeMul<int16_t, float>(B(op), A(op), Y(op)); }},
    {{kInt32, kInt32, kInt32}, [](onnc::Mul& op, const Context&) { computeIntegerArith<int32_t>("Mul", A(op), B(op), Y(op), IntegerOp::Mul); }},
    {{kInt64, kInt64, kInt64}, [](onnc::Mul& op, const Context&) { computeIntegerArith<int64_t>("Mul", A(op), B(op), Y(op), IntegerOp::Mul); }},
});

// Swapping would turn 1 / x into x / 1, so a float numerator over a float16 divisor is first
// copied to half precision by HalfOf, and the one-type kernel gets the operands in their own
// order. A float divisor needs no copy, as computeDiv<float16, float> takes it in second place.
// int8 divides only by int8 here.
const Dispatch<onnc::Div> s_Div({in(0), in(1), out(0)}, {
    {{kFloat, kFloat, kFloat}, [](onnc::Div& op, const Context&) { computeDiv<float>(A(op), B(op), Y(op)); }},
    {{kFloat16, kFloat16, kFloat16}, [](onnc::Div& op, const Context&) { computeDiv<float16>(A(op), B(op), Y(op)); }},
    {{kFloat16, kFloat, kFloat16}, [](onnc::Div& op, const Context&) { computeDiv<float16, float>(A(op), B(op), Y(op)); }},
    {{kFloat, kFloat16, kFloat16}, [](onnc::Div& op, const Context&) { computeDiv<float16>(HalfOf(A(op)).half, B(op), Y(op)); }},
    {{kInt8, kInt8, kInt8}, [](onnc::Div& op, const Context&) { computeDiv<int8_t>(A(op), B(op), Y(op)); }},
    {{kInt32, kInt32, kInt32}, [](onnc::Div& op, const Context&) { computeIntegerArith<int32_t>("Div", A(op), B(op), Y(op), IntegerOp::Div); }},
    {{kInt64, kInt64, kInt64}, [](onnc::Div& op, const Context&) { computeIntegerArith<int64_t>("Div", A(op), B(op), Y(op), IntegerOp::Div); }},
});

// Base and exponent cannot change places (2^3 = 8, 3^2 = 9), so a float base with a float16
// exponent goes through HalfOf, as in Div. The rows with kAny overlap: an int32 base with an int64
// exponent fits two of them. All four make the same call, so it does not matter which is taken;
// giving one a kernel of its own would make it matter.
const Dispatch<onnc::Pow> s_Pow({in(0), in(1), out(0)}, {
    {{kFloat, kFloat, kFloat}, [](onnc::Pow& op, const Context&) { computePow<float>(A(op), B(op), Y(op)); }},
    {{kFloat16, kFloat, kFloat16}, [](onnc::Pow& op, const Context&) { computePow<float16, float>(A(op), B(op), Y(op)); }},
    {{kFloat16, kFloat16, kFloat16}, [](onnc::Pow& op, const Context&) { computePow<float16>(A(op), B(op), Y(op)); }},
    {{kFloat, kFloat16, kFloat16}, [](onnc::Pow& op, const Context&) { computePow<float16>(HalfOf(A(op)).half, B(op), Y(op)); }},
    {{kInt8, kFloat, kInt8}, [](onnc::Pow& op, const Context&) { computePow<int8_t, float>(A(op), B(op), Y(op)); }},
    // A whole-number base or exponent (the other float, float16 or whole).
    {{kInt32, kAny, kAny}, [](onnc::Pow& op, const Context&) { computePowMixed("Pow", A(op), B(op), Y(op)); }},
    {{kInt64, kAny, kAny}, [](onnc::Pow& op, const Context&) { computePowMixed("Pow", A(op), B(op), Y(op)); }},
    {{kAny, kInt32, kAny}, [](onnc::Pow& op, const Context&) { computePowMixed("Pow", A(op), B(op), Y(op)); }},
    {{kAny, kInt64, kAny}, [](onnc::Pow& op, const Context&) { computePowMixed("Pow", A(op), B(op), Y(op)); }},
});

// ------------------------------------------------------------ comparisons

template <typename Op, int Code>
const Dispatch<Op>& compareTable() {
  // The operator and its code are template parameters, so the lambdas capture nothing and each
  // instantiation has its own table, built on the first call. The one mixed row takes float16 on
  // the left and float on the right; turning a > b round would need the code of b < a, so no row
  // swaps. The integer rows ask the operator for its name, as these lines serve four operators;
  // the string from str() lives only until the call returns, so a kernel must not keep the
  // pointer.
  static const Dispatch<Op> s_Table({in(0), in(1), out(0)}, {
      {{kFloat, kFloat, kBool}, [](Op& op, const Context&) { computeCompare<float, float>(A(op), B(op), Y(op), Code); }},
      {{kFloat16, kFloat16, kBool}, [](Op& op, const Context&) { computeCompare<float16, float16>(A(op), B(op), Y(op), Code); }},
      {{kFloat16, kFloat, kBool}, [](Op& op, const Context&) { computeCompare<float16, float>(A(op), B(op), Y(op), Code); }},
      {{kInt8, kInt8, kBool}, [](Op& op, const Context&) { computeCompare<int8_t, int8_t>(A(op), B(op), Y(op), Code); }},
      {{kUint8, kUint8, kBool}, [](Op& op, const Context&) { computeIntegerCompare<uint8_t>(op.getTypeName().str().c_str(), A(op), B(op), Y(op), Code); }},
      {{kInt32, kInt32, kBool}, [](Op& op, const Context&) { computeIntegerCompare<int32_t>(op.getTypeName().str().c_str(), A(op), B(op), Y(op), Code); }},
      {{kInt64, kInt64, kBool}, [](Op& op, const Context&) { computeIntegerCompare<int64_t>(op.getTypeName().str().c_str(), A(op), B(op), Y(op), Code); }},
  });
  return s_Table;
}

// A static local is built only when its function runs, and nothing else here calls compareTable,
// so this initializer brings the four tables into being. The comma operators drop the returned
// references, and the closing true merely gives the bool a value. A further comparison needs its
// own call in this list.
const bool s_Comparisons = (compareTable<onnc::Greater, kGreater>(),
                            compareTable<onnc::GreaterOrEqual, kGreaterOrEqual>(),
                            compareTable<onnc::Less, kLess>(),
                            compareTable<onnc::LessOrEqual, kLessOrEqual>(), true);

// Equal's kernels take no comparison code, hence a table apart from compareTable. Both operands
// must have one type: the float16 and float pair that the ordering comparisons accept has no row
// here.
const Dispatch<onnc::Equal> s_Equal({in(0), in(1), out(0)}, {
    {{kFloat, kFloat, kBool}, [](onnc::Equal& op, const Context&) { computeEqual<float>(A(op), B(op), Y(op)); }},
    {{kFloat16, kFloat16, kBool}, [](onnc::Equal& op, const Context&) { computeEqual<float16>(A(op), B(op), Y(op)); }},
    {{kInt8, kInt8, kBool}, [](onnc::Equal& op, const Context&) { computeEqual<int8_t>(A(op), B(op), Y(op)); }},
    {{kUint8, kUint8, kBool}, [](onnc::Equal& op, const Context&) { computeIntegerEqual<uint8_t>("Equal", A(op), B(op), Y(op)); }},
    {{kInt32, kInt32, kBool}, [](onnc::Equal& op, const Context&) { computeIntegerEqual<int32_t>("Equal", A(op), B(op), Y(op)); }},
    {{kInt64, kInt64, kBool}, [](onnc::Equal& op, const Context&) { computeIntegerEqual<int64_t>("Equal", A(op), B(op), Y(op)); }},
});

// ------------------------------------------------------------ unary

#define QELV_UNARY(OP, KERNEL) [](onnc::OP& op, const Context&) { KERNEL(A(op), Y(op)); }

// The preprocessor splits macro arguments at commas outside parentheses, so a kernel with two
// template types must be wrapped for QELV_UNARY, as Cast's (computeCast<float, int32_t>) is;
// computeExp<float> has one type and goes bare.
const Dispatch<onnc::Exp> s_Exp({in(0), out(0)}, {
    {{kFloat, kFloat}, QELV_UNARY(Exp, computeExp<float>)},
    {{kFloat16, kFloat16}, QELV_UNARY(Exp, computeExp<float16>)},
    {{kInt8, kInt8}, QELV_UNARY(Exp, computeExp<int8_t>)},
});

const Dispatch<onnc::Sqrt> s_Sqrt({in(0), out(0)}, {
    {{kFloat, kFloat}, QELV_UNARY(Sqrt, computeSqrt<float>)},
    {{kFloat16, kFloat16}, QELV_UNARY(Sqrt, computeSqrt<float16>)},
    {{kInt8, kInt8}, QELV_UNARY(Sqrt, computeSqrt<int8_t>)},
});

// The output's element type decides the conversion; `to` is not read.
const Dispatch<onnc::Cast> s_Cast({in(0), out(0)}, {
    {{kFloat, kFloat}, QELV_UNARY(Cast, (computeCast<float, float>))},
    {{kFloat16, kFloat16}, QELV_UNARY(Cast, (computeCast<float16, float16>))},
    {{kInt8, kInt8}, QELV_UNARY(Cast, (computeCast<int8_t, int8_t>))},
    {{kBool, kInt8}, QELV_UNARY(Cast, (computeCast<int8_t, int8_t>))},
    {{kBool, kFloat16}, QELV_UNARY(Cast, (computeCast<bool, float16>))},
    {{kFloat, kFloat16}, QELV_UNARY(Cast, (computeCast<float, float16>))},
    {{kFloat16, kFloat}, QELV_UNARY(Cast, (computeCast<float16, float>))},
    {{kInt64, kFloat16}, QELV_UNARY(Cast, (computeCast<int64_t, float16>))},
    {{kInt64, kFloat}, QELV_UNARY(Cast, (computeCast<int64_t, float>))},
    {{kInt32, kInt64}, QELV_UNARY(Cast, (computeCast<int32_t, int64_t>))},
    {{kInt64, kInt32}, QELV_UNARY(Cast, (computeCast<int64_t, int32_t>))},
    {{kInt32, kFloat}, QELV_UNARY(Cast, (computeCast<int32_t, float>))},
    {{kInt32, kFloat16}, QELV_UNARY(Cast, (computeCast<int32_t, float16>))},
    {{kUint8, kFloat}, QELV_UNARY(Cast, (computeCast<uint8_t, float>))},
    {{kUint8, kFloat16}, QELV_UNARY(Cast, (computeCast<uint8_t, float16>))},
    {{kInt32, kInt8}, QELV_UNARY(Cast, (computeCast<int32_t, int8_t>))},
    {{kInt64, kInt8}, QELV_UNARY(Cast, (computeCast<int64_t, int8_t>))},
    {{kUint8, kInt8}, QELV_UNARY(Cast, (computeCast<uint8_t, int8_t>))},
    {{kInt8, kFloat}, QELV_UNARY(Cast, (computeCast<int8_t, float>))},
    {{kInt8, kFloat16}, QELV_UNARY(Cast, (computeCast<int8_t, float16>))},
    {{kFloat, kInt32}, QELV_UNARY(Cast, (computeCast<float, int32_t>))},
    {{kFloat, kInt64}, QELV_UNARY(Cast, (computeCast<float, int64_t>))},
    {{kFloat, kUint8}, QELV_UNARY(Cast, (computeCast<float, uint8_t>))},
    {{kFloat16, kInt32}, QELV_UNARY(Cast, (computeCast<float16, int32_t>))},
    {{kFloat16, kInt64}, QELV_UNARY(Cast, (computeCast<float16, int64_t>))},
    {{kFloat16, kUint8}, QELV_UNARY(Cast, (computeCast<float16, uint8_t>))},
});

// The block sizes are attributes, which QELV_UNARY has no way to pass, so the lambdas are written
// out. Both values are read from the operator at each call and narrowed to int, so they have to
// fit one.
const Dispatch<onnc::cxPassThrough> s_PassThrough({in(0), out(0)}, {
    {{kFloat, kFloat}, [](onnc::cxPassThrough& op, const Context&) { computePassThrough<float>(A(op), Y(op), static_cast<int>(op.block_height.value()), static_cast<int>(op.block_width.value())); }},
    {{kFloat16, kFloat16}, [](onnc::cxPassThrough& op, const Context&) { computePassThrough<float16>(A(op), Y(op), static_cast<int>(op.block_height.value()), static_cast<int>(op.block_width.value())); }},
    {{kInt8, kInt8}, [](onnc::cxPassThrough& op, const Context&) { computePassThrough<int8_t>(A(op), Y(op), static_cast<int>(op.block_height.value()), static_cast<int>(op.block_width.value())); }},
});

// Each row pairs a type with itself. The text after the rows speaks of hybrid types, such as int8
// in and float16 out, and has to change if a mixed row is added.
const Dispatch<onnc::cxAfterProc> s_AfterProc({in(0), out(0)}, {
    {{kInt8, kInt8}, QELV_UNARY(cxAfterProc, computeAfterProc<int8_t>)},
    {{kFloat16, kFloat16}, QELV_UNARY(cxAfterProc, computeAfterProc<float16>)},
    {{kFloat, kFloat}, QELV_UNARY(cxAfterProc, computeAfterProc<float>)},
}, {"The interpreter does not support hybrid cxAfterProc", 0});

// ------------------------------------------------------------ several inputs

template <typename Kernel>
void overInputs(ComputeOperator& pOp, Kernel pKernel) {
  // Holds pointers to the operator's own tensors, in input order, so nothing is copied. The vector
  // is local: a kernel may use it only during the call.
  std::vector<const Tensor*> inputs;
  for (unsigned i = 0; i < pOp.getNumOfInputs(); ++i)
    inputs.push_back(&input(pOp, i));
  // Any callable taking the list and the output fits: a kernel such as computeMax<float16>, or a
  // lambda that adds the further arguments of computeIntegerExtreme.
  pKernel(inputs, Y(pOp));
}

// Only input 0's type and the output's decide.
const Dispatch<onnc::Max> s_Max({in(0), out(0)}, {
    {{kFloat, kFloat}, [](onnc::Max& op, const Context&) { overInputs(op, computeMax<float>); }},
    {{kFloat16, kFloat16}, [](onnc::Max& op, const Context&) { overInputs(op, computeMax<float16>); }},
    {{kInt8, kInt8}, [](onnc::Max& op, const Context&) { overInputs(op, computeMax<int8_t>); }},
    {{kInt16, kInt16}, [](onnc::Max& op, const Context&) { overInputs(op, computeMax<int16_t>); }},
    // A constant first input: float, or int32 as the NPU's stage holds it.
    {{kFloat, kFloat16}, [](onnc::Max& op, const Context&) { overInputs(op, computeMax<float16>); }},
    {{kFloat, kInt8}, [](onnc::Max& op, const Context&) { overInputs(op, computeMax<int8_t>); }},
    {{kInt32, kInt8}, [](onnc::Max& op, const Context&) { overInputs(op, computeMax<int8_t>); }},
    {{kUint8, kUint8}, [](onnc::Max& op, const Context&) { overInputs(op, [](const std::vector<const Tensor*>& in, Tensor& y) { computeIntegerExtreme<uint8_t>("Max", in, y, true); }); }},
    {{kInt32, kInt32}, [](onnc::Max& op, const Context&) { overInputs(op, [](const std::vector<const Tensor*>& in, Tensor& y) { computeIntegerExtreme<int32_t>("Max", in, y, true); }); }},
    {{kInt64, kInt64}, [](onnc::Max& op, const Context&) { overInputs(op, [](const std::vector<const Tensor*>& in, Tensor& y) { computeIntegerExtreme<int64_t>("Max", in, y, true); }); }},
});

// The kernel's type is the output's in each row, not the first input's: an int32 first input with
// an int8 output runs computeMin<int8_t>. The closing false asks computeIntegerExtreme for the
// smallest value where Max passes true, so the flag and the name have to change together when a
// row is copied between the two tables.
const Dispatch<onnc::Min> s_Min({in(0), out(0)}, {
    {{kFloat, kFloat}, [](onnc::Min& op, const Context&) { overInputs(op, computeMin<float>); }},
    {{kFloat16, kFloat16}, [](onnc::Min& op, const Context&) { overInputs(op, computeMin<float16>); }},
    {{kInt8, kInt8}, [](onnc::Min& op, const Context&) { overInputs(op, computeMin<int8_t>); }},
    {{kInt16, kInt16}, [](onnc::Min& op, const Context&) { overInputs(op, computeMin<int16_t>); }},
    // A constant first input: float, or int32 as the NPU's stage holds it.
    {{kFloat, kFloat16}, [](onnc::Min& op, const Context&) { overInputs(op, computeMin<float16>); }},
    {{kFloat, kInt8}, [](onnc::Min& op, const Context&) { overInputs(op, computeMin<int8_t>); }},
    {{kInt32, kInt8}, [](onnc::Min& op, const Context&) { overInputs(op, computeMin<int8_t>); }},
    {{kUint8, kUint8}, [](onnc::Min& op, const Context&) { overInputs(op, [](const std::vector<const Tensor*>& in, Tensor& y) { computeIntegerExtreme<uint8_t>("Min", in, y, false); }); }},
    {{kInt32, kInt32}, [](onnc::Min& op, const Context&) { overInputs(op, [](const std::vector<const Tensor*>& in, Tensor& y) { computeIntegerExtreme<int32_t>("Min", in, y, false); }); }},
    {{kInt64, kInt64}, [](onnc::Min& op, const Context&) { overInputs(op, [](const std::vector<const Tensor*>& in, Tensor& y) { computeIntegerExtreme<int64_t>("Min", in, y, false); }); }},
});

// The types of the inputs after the first play no part in the choice; they reach the kernel as
// they are. Unlike Max and Min, no row takes a float or int32 first input for an int8 output, so
// the first input must have the output's type.
const Dispatch<onnc::Sum> s_Sum({in(0), out(0)}, {
    {{kFloat, kFloat}, [](onnc::Sum& op, const Context&) { overInputs(op, computeSum<float>); }},
    {{kFloat16, kFloat16}, [](onnc::Sum& op, const Context&) { overInputs(op, computeSum<float16>); }},
    {{kInt8, kInt8}, [](onnc::Sum& op, const Context&) { overInputs(op, computeSum<int8_t>); }},
});

} // namespace
} // namespace qelv
