//===- QELVInterpreter.cpp - The NPU target's host interpreter ------------===//
#include <qelv/interpreter/QELVInterpreter.h>

#include <onnc/Core/PassManager.h>
#include <qelv/BackendServices.h>
#include <qelv/Fatal.h>
#include <qelv/PipelineSteps.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/InterpreterPass.h>
#include <qelv/interpreter/KernelSupport.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVTensor.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace onnc {

Interpreter::~Interpreter() { delete m_Visitor; }

} // namespace onnc

namespace qelv {

namespace {

std::string typeOf(const onnc::ComputeOperator& pOp) {
  const onnc::StringRef type = pOp.getTypeName();
  return type.data() ? type.str() : std::string("(null)");
}

} // namespace

QELVInterpreterVisitor::~QELVInterpreterVisitor() {}

void QELVInterpreterVisitor::visitActivation(onnc::ComputeOperator& pOp) {
  if (onnc::Relu::isKind(&pOp) || onnc::Clip::isKind(&pOp) || onnc::PRelu::isKind(&pOp) ||
      onnc::LeakyRelu::isKind(&pOp) || onnc::Elu::isKind(&pOp) || onnc::Add::isKind(&pOp) ||
      onnc::Mul::isKind(&pOp)) {
    execute(pOp);
    return;
  }
  fatal(1, "Meet unsupported activation:%s", typeOf(pOp).c_str());
}

namespace {

/// The slope of every channel of pChannels of a fused PRelu or LeakyRelu;
/// empty when the slope is not one value or one per channel.
std::vector<float> channelSlopes(onnc::ComputeOperator& pAct, int64_t pChannels) {
  if (onnc::LeakyRelu::isKind(&pAct))
    return std::vector<float>(static_cast<size_t>(pChannels),
                              static_cast<float>(static_cast<onnc::LeakyRelu&>(pAct).alpha.value()));
  if (!onnc::PRelu::isKind(&pAct) || pAct.getNumOfInputs() < 2)
    return {};
  const onnc::Tensor& slope = interp::input(pAct, 1);
  const int64_t n = interp::countOf(slope);
  // One value, or one per channel of [.., C, 1, 1] aligned to NCHW.
  bool perChannel = n == pChannels;
  for (size_t i = 0; perChannel && i < slope.dims.size(); ++i) {
    const size_t axis = 4 - slope.dims.size() + i;
    perChannel = slope.dims.size() <= 4 && (axis == 1 || slope.dims[i] == 1);
  }
  if (n != 1 && !perChannel)
    return {};
  onnc::Tensor values(onnc::Value::kFloat);
  if (slope.kind() == onnc::Value::kFloat || slope.kind() == onnc::Value::kFloat16)
    interp::stageFloat(values, slope);
  else
    interp::stageDequantised(values, slope);
  const float* v = interp::elements<float>(values);
  std::vector<float> out(static_cast<size_t>(pChannels));
  for (int64_t c = 0; c < pChannels; ++c)
    out[static_cast<size_t>(c)] = v[n == 1 ? 0 : c];
  return out;
}

/// The activated values r of pOp's output y on the output's grid.
template <typename T>
void writeSloped(onnc::Tensor& pY, const int32_t* pAcc, float pStep, const std::vector<float>& pSlopes) {
  const interp::Quant qy = interp::quantOf(pY);
  T* out = interp::elements<T>(pY);
  const int64_t count = interp::countOf(pY);
  const int64_t plane = pY.dims[2] * pY.dims[3], channels = pY.dims[1];
  for (int64_t i = 0; i < count; ++i) {
    const float v = static_cast<float>(pAcc[i]) * pStep;
    const float r = v >= 0.0f ? v : v * pSlopes[static_cast<size_t>((i / plane) % channels)];
    out[i] = interp::saturate<T>(static_cast<int64_t>(interp::roundEven(r / qy.scale)) + qy.zeroPoint);
  }
}

/// An int8 or int16 convolution with a fused PRelu or LeakyRelu: the
/// activation takes the convolution's values at their own range (as the NPU
/// applies it to the accumulator before the output's requantisation), not on
/// the output's grid, which would cut every negative value below the
/// output's minimum over the slope. False for other pairs.
bool runSlopedActivation(ConvActivation& pOp, uint32_t pGeneration) {
  if (pOp.secondActivation || pOp.getNumOfOutputs() != 1)
    return false;
  onnc::Tensor& y = interp::output(pOp, 0);
  const int kind = y.kind();
  if ((kind != onnc::Value::kInt8 && kind != onnc::Value::kInt16) || y.dims.size() != 4 ||
      pOp.conv.getNumOfInputs() < 2 || interp::input(pOp.conv, 0).kind() != kind ||
      interp::input(pOp.conv, 1).kind() != kind)
    return false;
  std::vector<float> slopes = channelSlopes(*pOp.activation, y.dims[1]);
  if (slopes.empty())
    return false;
  // The int16 stage takes the slope in half precision.
  if (kind == onnc::Value::kInt16)
    for (float& s : slopes)
      s = interp::toHalfPrecision(s);
  interp::requireStorage(pOp, y);
  const interp::Quant qy = interp::quantOf(y);
  // A grid 256 times finer than the output's: no value is cut, none rounded
  // by more than a 512th of an output step. A small slope takes a coarser
  // one (not coarser than the output's), so that the int32 values still
  // hold every negative value whose slope's share lies in the output's
  // range: an int16 output of slope 0.001 would need 2^34 steps of 1/256.
  const float codes = kind == onnc::Value::kInt8 ? 256.0f : 65536.0f;
  float least = 1.0f;
  for (float s : slopes)
    if (s != 0.0f)
      least = std::min(least, std::fabs(s));
  float fine = 256.0f;
  while (fine > 1.0f && fine * codes / least > 2147483647.0f)
    fine /= 2.0f;
  const float step = qy.scale / fine;
  onnc::Tensor acc(onnc::Value::kInt32);
  acc.dims = y.dims;
  acc.scale = {step};
  acc.zeroPoint = {0};
  acc.data = std::make_shared<QELVTensor>();
  const int64_t count = interp::countOf(y);
  if (acc.data->allocate(static_cast<uint64_t>(count) * 4, kCpuMemory, 0) != 0)
    fatal(1, "%s: no host memory for its %lld values", interp::describe(pOp).c_str(),
          static_cast<long long>(count));
  interp::Context context;
  context.generation = pGeneration;
  interp::convolveToInt32(pOp.conv, acc, context);
  const int32_t* a = interp::elements<int32_t>(acc);
  if (kind == onnc::Value::kInt8)
    writeSloped<int8_t>(y, a, step, slopes);
  else
    writeSloped<int16_t>(y, a, step, slopes);
  return true;
}

} // namespace

void QELVInterpreterVisitor::visit(ConvActivation& pOp) {
  if (runSlopedActivation(pOp, getTargetGeneration()))
    return;
  execute(pOp.conv);
  visitActivation(*pOp.activation);
  if (pOp.secondActivation)
    visitActivation(*pOp.secondActivation);
}

void QELVInterpreterVisitor::visit(ConvTransposeActivation& pOp) {
  execute(pOp.convTranspose);
  visitActivation(*pOp.activation);
}

void QELVInterpreterVisitor::visit(TransposeReshape& pOp) { execute(pOp.transpose); }

void QELVInterpreterVisitor::visit(ArithActivation& pOp) {
  if (!onnc::Add::isKind(pOp.arith) && !onnc::Mul::isKind(pOp.arith))
    fatal(1, "Meet unsupported arith:%s", typeOf(*pOp.arith).c_str());
  execute(*pOp.arith);
  visitActivation(*pOp.activation);
}

QELVInterpreter::~QELVInterpreter() {}

onnc::Interpreter* createQELVInterpreter(onnc::TargetBackend&, uint32_t pGeneration) {
  return new QELVInterpreter(new QELVInterpreterVisitor(pGeneration));
}

namespace {

const bool s_Installed = [] {
  backendServices().createInterpreter = &createQELVInterpreter;
  backendServices().interpreterPass = InterpreterPass::id();
  return true;
}();

void addInterpreterPassStep(onnc::PassManager& pPM, const PipelineStepArgs& pArgs) {
  pPM.add(new InterpreterPass(pArgs.backend, pArgs.options, pArgs.writer), pArgs.backend);
}

} // namespace

} // namespace qelv

QELV_PIPELINE_STEP(InterpreterPass, qelv::addInterpreterPassStep);
