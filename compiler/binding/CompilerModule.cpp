//===- CompilerModule.cpp - libqelvc's classes and functions --------------===//
//
// What the toolkit's Python side calls to compile a model and to run the host
// simulation:
//
//     import libqelvc
//     config, norm, model = libqelvc.Config(), libqelvc.Normalize(), libqelvc.Model()
//     config.target, config.request_type = "CORVU v2", "int8"
//     norm.channel_means, norm.channel_stds = [[123.5, 116.5, 103.5]], [[58.5, 57, 57.5]]
//     model.onnx_model = onnx_bytes
//     status = libqelvc.build(config, norm, model)   # 0: model.qelv_model holds the result
//     (model.release_onnx_model = True: the build empties model.onnx_model once parsed;
//     or model.onnx_path = saved_file, onnx_model left empty: the build reads the file;
//     model.onnx_fd = descriptor of that file: the build reads it through the descriptor)
//     libqelvc.last_errors()                          # otherwise: what the compiler reported
//
//     sim = libqelvc.Simulation()                    # a session's host simulation:
//     status = sim.run(config, norm, onnx_path, inputs)   # compiles on its first run,
//     status = sim.run(config, norm, onnx_path, inputs)   # then runs the compiled module
//     status = sim.run(config, norm, onnx_path, inputs, keep_dumps=True)
//     sim.dumps()                                    # [(dump file name, array), ...], no files
//     status = sim.run(config, norm, onnx_path, inputs, float16_overflow=True)
//     sim.float16_overflow()                         # None, or the first tensor that float16
//                                                    # made infinite: {"tensor", "operator_type",
//                                                    # "operator_name", "count", "size"}
// (the model and the compile's settings are the first run's; later runs take
// their inputs, dump directory, log level and dump_outputs; the compiled
// module goes when another compiler is made, and the next run compiles again)
//
// build and simulator each have a second form with the ten arguments of the C
// entry points. Calls hold the interpreter lock; one compilation at a time.
// The simulation dumps the graph outputs into config.dump_dir from log level
// 4 on, or always with config.dump_outputs; dump_name(name) is how a tensor
// name appears in those file names.
//
//     libqelvc.int8_activation_table("cxGelu", in_scale, in_zero_point,
//                                    out_scale, out_zero_point)
// gives the 256 int8 results that the compiled model stores for the inputs
// -128 ... 127 of an activation it computes through the NPU's look-up table
// (the interpreter's own int8 kernel), so the quantisation simulator can
// read the same values.
//
//===----------------------------------------------------------------------===//
#include <qelv/binding/CEntryPoints.h>
#include <qelv/binding/Registrar.h>

#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <onnc/Support/FatalError.h>
#include <qelv/QELVCompiler.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/emit/LutEmulation.h>
#include <qelv/emit/PoolTasks.h>
#include <qelv/QELVTargetType.h>
#include <qelv/emit/t3/AccumulatorTruncation.h>
#include <qelv/interpreter/IntegerAverage.h>
#include <qelv/interpreter/InterpreterPass.h>
#include <qelv/interpreter/NormPoolKernels.h>
#include <qelv/interpreter/ShapeKernels.h>
#include <qelv/interpreter/TruncatedResults.h>
#include <qelv/npuprep/PreparationPasses.h>
#include <qelv/simruntime/TensorDump.h>
#include <onnc/IR/Compute/Tensor.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>

namespace py = pybind11;

namespace {

struct Model {
  py::object onnx_model = py::bytes();
  py::object qelv_model = py::bytes();
  /// A build sets onnx_model to empty bytes once the compiler has parsed it,
  /// so the caller's bytes (when nothing else holds them) go before the
  /// compile goes on.
  bool release_onnx_model = false;
  /// The saved model's file, which the build reads itself when onnx_model
  /// is empty.
  std::string onnx_path;
  /// The saved model's open descriptor: read in place of onnx_path (which
  /// then only names it in messages) when it is not -1.
  int onnx_fd = -1;
  /// The build's errors are kept for last_errors() and not printed: the
  /// caller logs them itself.
  bool keep_errors = false;
};

/// The contents of the bytes object pObject, in place (the caller keeps the
/// object while it reads them): a model's weights are not copied once more.
std::string_view bytesOf(const py::object& pObject) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(pObject.ptr(), &data, &size) != 0) {
    PyErr_Clear();
    throw std::runtime_error("Unable to extract bytes contents!");
  }
  return std::string_view(data, static_cast<size_t>(size));
}

/// The warnings of the last module build.
std::vector<std::string> s_LastWarnings;

int moduleBuild(const qelv::ModuleConfig& pConfig, const qelv::ModuleNormalize& pNorm,
                Model& pModel) {
  py::object keep = pModel.onnx_model;
  const std::string_view onnx = bytesOf(keep);
  std::function<void()> parsed;
  if (pModel.release_onnx_model)
    parsed = [&]() {
      pModel.onnx_model = py::bytes();
      keep = py::object();
    };
  // The compiler is gone by the time the bytes object is made: only the
  // serialised model is held twice, not the compile's own records.
  std::shared_ptr<qelv::QELVTensor> compiled;
  // The compile's warnings (a layer left to the CPU, a tiling that falls
  // back to one core) go to the caller's log (last_warnings), not to
  // standard output; the keeping ends with the call, however it ends.
  struct KeepWarnings {
    KeepWarnings() { qelv::Logging::keepWarnings(true); }
    ~KeepWarnings() { s_LastWarnings = qelv::Logging::keepWarnings(false); }
  } keepWarnings;
  // Its errors likewise where the caller logs last_errors() itself, so
  // that each is said once.
  struct KeepErrors {
    bool before;
    explicit KeepErrors(bool pKeep) : before(onnc::keepReportedErrors(pKeep)) {}
    ~KeepErrors() { onnc::keepReportedErrors(before); }
  } keepErrors(pModel.keep_errors);
  const int status = onnx.empty() && (!pModel.onnx_path.empty() || pModel.onnx_fd >= 0)
                         ? qelv::runModuleBuildOfFile(pConfig, pNorm, pModel.onnx_path, compiled, pModel.onnx_fd)
                         : qelv::runModuleBuild(pConfig, pNorm, onnx, compiled, parsed);
  if (status != 0)
    return 1;
  if (compiled) {
    PyObject* bytes = PyBytes_FromStringAndSize(
        compiled->size ? reinterpret_cast<const char*>(compiled->bytes()) : "", compiled->size);
    compiled.reset();
    if (!bytes) {
      PyErr_Clear();
      throw std::runtime_error("Could not allocate bytes object!");
    }
    pModel.qelv_model = py::reinterpret_steal<py::object>(bytes);
  }
  return 0;
}

/// The simulator's copies of the arrays (C-contiguous ones as they lie) into
/// pTensors; false when one of them cannot be an input (logged).
bool simulatorInputs(const std::vector<py::array>& pInputs,
                     std::vector<std::shared_ptr<qelv::QELVTensor>>& pTensors) {
  py::object contiguous = py::module_::import("numpy").attr("ascontiguousarray");
  pTensors.clear();
  int index = 0;
  for (const py::array& given : pInputs) {
    py::array array = (given.flags() & py::array::c_style) ? given
                                                           : contiguous(given).cast<py::array>();
    std::vector<int64_t> shape(array.shape(), array.shape() + array.ndim());
    std::shared_ptr<qelv::QELVTensor> tensor = qelv::makeSimulatorInput(
        shape, static_cast<int>(array.itemsize()), array.dtype().kind(), array.data(), index++);
    if (!tensor)
      return false;
    pTensors.push_back(tensor);
  }
  return true;
}

int moduleSimulate(const qelv::ModuleConfig& pConfig, const qelv::ModuleNormalize& pNorm,
                   const py::bytes& pOnnx, const std::vector<py::array>& pInputs) {
  const std::string_view onnx = bytesOf(pOnnx);
  onnc::clearReportedErrors();
  return onnc::runGuarded([&]() -> int {
    qelv::QELVCompiler compiler;
    qelv::setUpModuleSimulation(compiler, pConfig, pNorm, onnx);
    if (!simulatorInputs(pInputs, compiler.options().inputTensors))
      return 1;
    return compiler.run();
  });
}

/// A session's host simulation: the first run compiles the saved model and
/// keeps the compiled module, the later ones run it again.
class Simulation {
public:
  int run(const qelv::ModuleConfig& pConfig, const qelv::ModuleNormalize& pNorm,
          const std::string& pOnnxPath, const std::vector<py::array>& pInputs, bool pKeep,
          bool pWatch, int pOnnxFD) {
    onnc::clearReportedErrors();
    m_Kept.files.clear();
    m_Overflow = qelv::Float16Overflow();
    // The run's first float16 overflow into m_Overflow; the watch ends with
    // the run, however it ends.
    struct Watch {
      explicit Watch(qelv::Float16Overflow* pTo) { qelv::setFloat16OverflowWatch(pTo); }
      ~Watch() { qelv::setFloat16OverflowWatch(nullptr); }
    } watch(pWatch ? &m_Overflow : nullptr);
    if (!pKeep)
      return runOnce(pConfig, pNorm, pOnnxPath, pInputs, pOnnxFD);
    // The run's dumps into m_Kept, not into files; the capture ends with the
    // run, however it ends.
    struct Capture {
      explicit Capture(qelv::DumpCapture* pTo) { qelv::setDumpCapture(pTo); }
      ~Capture() { qelv::setDumpCapture(nullptr); }
    } capture(&m_Kept);
    return runOnce(pConfig, pNorm, pOnnxPath, pInputs, pOnnxFD);
  }

  /// The dumps that the last run kept (run with keep_dumps), as (file name,
  /// array) pairs in the order they were made; they are handed over once.
  py::list dumps() {
    py::list out;
    for (qelv::DumpCapture::File& f : m_Kept.files) {
      const char* type = nullptr;
      switch (f.elemType) {
      case 1: type = "float32"; break;
      case 2: type = "uint8"; break;
      case 3:
      case 9: type = "int8"; break; // a bool is dumped as its int8 bytes
      case 5: type = "int16"; break;
      case 6: type = "int32"; break;
      case 7: type = "int64"; break;
      case 10: type = "float16"; break;
      default: continue;
      }
      std::vector<py::ssize_t> shape(f.shape.begin(), f.shape.end());
      py::array array(py::dtype(type), shape);
      if (static_cast<size_t>(array.nbytes()) != f.bytes.size())
        throw std::runtime_error("The dump '" + f.name + "' holds " +
                                 std::to_string(f.bytes.size()) + " bytes, its shape needs " +
                                 std::to_string(array.nbytes()) + "!");
      if (!f.bytes.empty())
        std::memcpy(array.mutable_data(), f.bytes.data(), f.bytes.size());
      out.append(py::make_tuple(f.name, array));
    }
    m_Kept.files.clear();
    return out;
  }

  /// The last run's first float16 overflow (run with float16_overflow), or
  /// None: a dict of tensor, operator_type, operator_name, count, size and
  /// negative_only (-inf alone).
  py::object float16Overflow() const {
    if (!m_Overflow.found)
      return py::none();
    py::dict d;
    d["tensor"] = m_Overflow.tensor;
    d["operator_type"] = m_Overflow.operatorType;
    d["operator_name"] = m_Overflow.operatorName;
    d["count"] = m_Overflow.count;
    d["size"] = m_Overflow.size;
    d["negative_only"] = m_Overflow.negativeOnly;
    return std::move(d);
  }

  /// Whether the next run runs a compiled module (instead of compiling).
  bool compiled() const { return m_Compiler && m_Compiler->hasKept(); }

private:
  int runOnce(const qelv::ModuleConfig& pConfig, const qelv::ModuleNormalize& pNorm,
              const std::string& pOnnxPath, const std::vector<py::array>& pInputs, int pOnnxFD) {
    return onnc::runGuarded([&]() -> int {
      if (m_Compiler && m_Compiler->hasKept()) {
        qelv::Logging::setLevelForEntry(pConfig.verboseLevel);
        QELVTargetOptions& o = m_Compiler->options();
        o.dumpDir = pConfig.dumpDir;
        o.dumpOutputs = pConfig.dumpOutputs;
        if (!simulatorInputs(pInputs, o.inputTensors))
          return 1;
        return m_Compiler->runAgain();
      }
      m_Compiler.reset();
      m_Compiler = std::make_unique<qelv::QELVCompiler>();
      qelv::setUpModuleSimulation(*m_Compiler, pConfig, pNorm, std::string_view());
      QELVTargetOptions& o = m_Compiler->options();
      o.onnxModel.reset();
      o.onnxPath = onnc::Path(pOnnxPath);
      // With a descriptor the saved model is read through it, the path only
      // naming it.
      o.onnxFD = pOnnxFD;
      if (!simulatorInputs(pInputs, o.inputTensors))
        return 1;
      return m_Compiler->runAndKeep();
    });
  }

  std::unique_ptr<qelv::QELVCompiler> m_Compiler;
  qelv::DumpCapture m_Kept;
  qelv::Float16Overflow m_Overflow;
};

/// The int8 kernels of the activations that the compiled model computes
/// through the look-up table, by operator name.
/// The int8 kernel of an activation the interpreter computes through the
/// NPU's look-up table, with the operator's parameters (Elu's alpha,
/// HardSigmoid's alpha and beta; their ONNX defaults where not given).
using Int8Kernel = void (*)(const onnc::Tensor&, onnc::Tensor&, const std::vector<float>&);
float parameter(const std::vector<float>& pParams, size_t pIndex, float pDefault) {
  return pIndex < pParams.size() ? pParams[pIndex] : pDefault;
}
const std::map<std::string, Int8Kernel>& int8TableKernels() {
  static const std::map<std::string, Int8Kernel> kernels = {
      {"cxGelu", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>&) {
         qelv::applyGeluLutToValue(x, y);
       }},
      {"Sigmoid", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>&) {
         qelv::applySigmoidLutToValue(x, y);
       }},
      {"Tanh", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>&) {
         qelv::applyTanhLutToValue(x, y);
       }},
      {"Softplus", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>&) {
         qelv::applySoftplusLutToValue(x, y);
       }},
      {"cxMish", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>&) {
         qelv::applyMishLutToValue(x, y);
       }},
      {"cxSwish", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>&) {
         qelv::applySwishLutToValue(x, y);
       }},
      {"Elu", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>& p) {
         qelv::applyEluLutToValue(x, y, parameter(p, 0, 1.0f));
       }},
      {"HardSigmoid", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>& p) {
         qelv::computeHardSigmoid<int8_t>(x, y, parameter(p, 0, 0.2f), parameter(p, 1, 0.5f));
       }},
      {"HardSwish", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>&) {
         qelv::applyHardSwishLut(x, y, 1.0f / 6.0f, 0.5f);
       }},
      // The hard swish that x * Clip(x + 3, 0, 6) / 6 becomes below opset 14.
      {"cxHardSwish", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>&) {
         qelv::applyHardSwishLut(x, y, 1.0f / 6.0f, 0.5f);
       }},
  };
  return kernels;
}

std::unique_ptr<onnc::Tensor> int8Tensor(float pScale, int32_t pZeroPoint) {
  std::unique_ptr<onnc::Tensor> t(new onnc::Tensor("t", onnc::Value::kInt8));
  t->dims = {256};
  if (t->data->allocate(256, qelv::kCpuMemory, 0) != 0)
    throw std::bad_alloc();
  t->scale = {pScale};
  t->zeroPoint = {pZeroPoint};
  return t;
}

/// Element i of the result is what the compiled model stores for the int8
/// input i - 128 of scale pInScale and zero point pInZero.
py::array_t<int8_t> int8ActivationTable(const std::string& pOperator, float pInScale,
                                        int32_t pInZero, float pOutScale, int32_t pOutZero,
                                        const std::vector<float>& pParams) {
  const auto found = int8TableKernels().find(pOperator);
  if (found == int8TableKernels().end())
    throw std::invalid_argument("No int8 look-up table of the operator '" + pOperator + "'!");
  auto in = int8Tensor(pInScale, pInZero);
  auto out = int8Tensor(pOutScale, pOutZero);
  int8_t* x = reinterpret_cast<int8_t*>(in->data->bytes());
  for (int i = 0; i < 256; ++i)
    x[i] = static_cast<int8_t>(i - 128);
  found->second(*in, *out, pParams);
  py::array_t<int8_t> r(256);
  std::memcpy(r.mutable_data(), out->data->bytes(), 256);
  return r;
}

/// The activations that the compiled model computes on int16 codes through
/// the NPU's look-up table.
const std::map<std::string, Int8Kernel>& int16TableKernels() {
  static const std::map<std::string, Int8Kernel> kernels = {
      {"cxGelu", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>&) {
         qelv::applyGeluLutQuant(x, y);
       }},
      {"Sigmoid", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>&) {
         qelv::applySigmoidLutQuant(x, y);
       }},
      {"Tanh", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>&) {
         qelv::applyTanhLutQuant(x, y);
       }},
      {"Softplus", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>&) {
         qelv::applySoftplusLutQuant(x, y);
       }},
      {"cxMish", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>&) {
         qelv::applyMishLutQuant(x, y);
       }},
      {"cxSwish", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>&) {
         qelv::applySwishLutQuant(x, y);
       }},
      {"Elu", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>& p) {
         qelv::applyEluLutQuant(x, y, parameter(p, 0, 1.0f));
       }},
      {"HardSwish", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>&) {
         qelv::applyHardSwishLutQuant(x, y, 1.0f / 6.0f, 0.5f);
       }},
      {"cxHardSwish", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>&) {
         qelv::applyHardSwishLutQuant(x, y, 1.0f / 6.0f, 0.5f);
       }},
      {"HardSigmoid", [](const onnc::Tensor& x, onnc::Tensor& y, const std::vector<float>& p) {
         qelv::computeHardSigmoid<int16_t>(x, y, parameter(p, 0, 0.2f), parameter(p, 1, 0.5f));
       }},
  };
  return kernels;
}

/// The T3 convolution emitter's accumulator truncation of an output of
/// pBits bits (scale pOutScale, zero point pOutZero, the recorded range
/// pRange, empty where none is) for an input of scale pInScale and the
/// channels' weight scales, zero-weight flags and float biases (pBiases
/// empty: no bias).
int32_t t3AccumulatorTruncation(const std::vector<float>& pRange, int32_t pBits, float pOutScale,
                                int32_t pOutZero, float pInScale,
                                const std::vector<float>& pWeightScales,
                                const std::vector<bool>& pZeroWeights,
                                const std::vector<float>& pBiases) {
  float lo = 0.0f, hi = 0.0f;
  if (pRange.size() == 2) {
    lo = pRange[0];
    hi = pRange[1];
  } else if (pRange.empty()) {
    qelv::t3::codeRange(pBits, pOutScale, pOutZero, lo, hi);
  } else {
    throw std::invalid_argument("An output range is two values or none!");
  }
  std::vector<qelv::t3::TruncatedChannel> channels(pWeightScales.size());
  for (size_t i = 0; i < channels.size(); ++i) {
    channels[i].weightScale = pWeightScales[i];
    channels[i].zeroWeights = i < pZeroWeights.size() && pZeroWeights[i];
    channels[i].bias = i < pBiases.size() ? pBiases[i] : 0.0f;
  }
  return qelv::t3::accumulatorTruncation(lo, hi, pInScale, channels, !pBiases.empty());
}

/// Element i of the result is what the compiled model stores for the
/// int16 input i - 32768 of scale pInScale and zero point pInZero.
py::array_t<int16_t> int16ActivationTable(const std::string& pOperator, float pInScale,
                                          int32_t pInZero, float pOutScale, int32_t pOutZero,
                                          const std::vector<float>& pParams) {
  const auto found = int16TableKernels().find(pOperator);
  if (found == int16TableKernels().end())
    throw std::invalid_argument("No int16 look-up table of the operator '" + pOperator + "'!");
  auto tensor = [](float pScale, int32_t pZeroPoint) {
    std::unique_ptr<onnc::Tensor> t(new onnc::Tensor("t", onnc::Value::kInt16));
    t->dims = {65536};
    if (t->data->allocate(2 * 65536, qelv::kCpuMemory, 0) != 0)
      throw std::bad_alloc();
    t->scale = {pScale};
    t->zeroPoint = {pZeroPoint};
    return t;
  };
  auto in = tensor(pInScale, pInZero);
  auto out = tensor(pOutScale, pOutZero);
  int16_t* x = reinterpret_cast<int16_t*>(in->data->bytes());
  for (int i = 0; i < 65536; ++i)
    x[i] = static_cast<int16_t>(i - 32768);
  found->second(*in, *out, pParams);
  py::array_t<int16_t> r(65536);
  std::memcpy(r.mutable_data(), out->data->bytes(), 2 * 65536);
  return r;
}

/// Gives pTensor, of codes of T, the dims pDims, one scale pScale and zero
/// point pZeroPoint for the whole layer, and the codes pCodes (zeros where
/// null).
template <typename T>
void holdCodes(onnc::Tensor& pTensor, const onnc::Tensor::Dimensions& pDims, const T* pCodes, float pScale,
               int32_t pZeroPoint) {
  pTensor.dims = pDims;
  uint64_t count = 1;
  for (int64_t d : pDims)
    count *= static_cast<uint64_t>(d);
  if (pTensor.data->allocate(sizeof(T) * count, qelv::kCpuMemory, 0) != 0)
    throw std::bad_alloc();
  if (pCodes != nullptr)
    std::memcpy(pTensor.data->bytes(), pCodes, sizeof(T) * count);
  else
    std::memset(pTensor.data->bytes(), 0, sizeof(T) * count);
  pTensor.qmethod = "layer";
  pTensor.scale = {pScale};
  pTensor.zeroPoint = {pZeroPoint};
}

/// The int8 Resize of the NCHW codes pX (scale pInScale, zero point
/// pInZero) to pHeight x pWidth codes of scale pOutScale and zero point
/// pOutZero, as the compiled model computes it (its phase convolutions).
/// The kernel's refusal, or a fatal error of its own, is thrown.
py::array_t<int8_t> int8Resize(py::array_t<int8_t, py::array::c_style | py::array::forcecast> pX,
                               float pInScale, int32_t pInZero, float pOutScale, int32_t pOutZero,
                               int64_t pHeight, int64_t pWidth, const std::string& pCoordinateMode,
                               const std::string& pMode, const std::string& pNearestMode) {
  if (pX.ndim() != 4 || pHeight < 1 || pWidth < 1)
    throw std::invalid_argument("int8_resize takes NCHW codes and an output of at least 1 x 1");
  onnc::Tensor x("x", onnc::Value::kInt8), y("y", onnc::Value::kInt8);
  holdCodes(x, {pX.shape(0), pX.shape(1), pX.shape(2), pX.shape(3)}, pX.data(), pInScale, pInZero);
  holdCodes<int8_t>(y, {pX.shape(0), pX.shape(1), pHeight, pWidth}, nullptr, pOutScale, pOutZero);
  const uint64_t out = static_cast<uint64_t>(pX.shape(0) * pX.shape(1) * pHeight * pWidth);
  qelv::computeResize<int8_t>(x, nullptr, y, pCoordinateMode, 0, pMode, -0.75, 0.0, pNearestMode);
  py::array_t<int8_t> r({pX.shape(0), pX.shape(1), static_cast<py::ssize_t>(pHeight),
                         static_cast<py::ssize_t>(pWidth)});
  std::memcpy(r.mutable_data(), y.data->bytes(), out);
  return r;
}

/// The int8 LRN (across channels; pWithin: cxLRN, within each channel's
/// plane) of the NCHW codes pX (scale pInScale, zero point pInZero) to codes
/// of scale pOutScale and zero point pOutZero, as the compiled model's CPU
/// kernel computes it.
py::array_t<int8_t> int8Lrn(py::array_t<int8_t, py::array::c_style | py::array::forcecast> pX, float pInScale,
                            int32_t pInZero, float pOutScale, int32_t pOutZero, int64_t pSize, float pAlpha,
                            float pBeta, float pBias, bool pWithin) {
  if (pX.ndim() != 4 || pSize < 1)
    throw std::invalid_argument("int8_lrn takes NCHW codes and a size of at least 1");
  onnc::Tensor x("x", onnc::Value::kInt8), y("y", onnc::Value::kInt8);
  const onnc::Tensor::Dimensions dims = {pX.shape(0), pX.shape(1), pX.shape(2), pX.shape(3)};
  holdCodes(x, dims, pX.data(), pInScale, pInZero);
  holdCodes<int8_t>(y, dims, nullptr, pOutScale, pOutZero);
  const uint64_t count = static_cast<uint64_t>(pX.size());
  if (pWithin)
    qelv::computeCxLRN<int8_t>(x, y, pSize, pAlpha, pBeta, pBias);
  else
    qelv::computeLRN<int8_t>(x, y, pSize, pAlpha, pBeta, pBias);
  py::array_t<int8_t> r({pX.shape(0), pX.shape(1), pX.shape(2), pX.shape(3)});
  std::memcpy(r.mutable_data(), y.data->bytes(), count);
  return r;
}

/// The int16 layer norm of each row of the int16 codes pRows (scale
/// pInScale, zero point pInZero) to int16 codes of scale pOutScale and zero
/// point pOutZero, times pScale and plus pBias (one value a column, as the
/// layer reads them; both or neither), as the compiled model's CPU layer
/// norm computes it.
py::array_t<int16_t> int16LayerNorm(py::array_t<int16_t, py::array::c_style | py::array::forcecast> pRows,
                                    float pInScale, int32_t pInZero, float pOutScale, int32_t pOutZero,
                                    const std::vector<float>& pScale, const std::vector<float>& pBias,
                                    double pEps) {
  if (pRows.ndim() != 2)
    throw std::invalid_argument("int16_layer_norm takes rows [R, G] of codes");
  const py::ssize_t rows = pRows.shape(0), columns = pRows.shape(1);
  if (pScale.size() != pBias.size() ||
      (!pScale.empty() && pScale.size() != static_cast<size_t>(columns)))
    throw std::invalid_argument("int16_layer_norm takes a scale and a bias of one value a column, or neither");
  onnc::Tensor x("x", onnc::Value::kInt16), y("y", onnc::Value::kInt16);
  onnc::Tensor scale("scale", onnc::Value::kFloat), bias("bias", onnc::Value::kFloat);
  holdCodes(x, {rows, columns}, pRows.data(), pInScale, pInZero);
  holdCodes<int16_t>(y, {rows, columns}, nullptr, pOutScale, pOutZero);
  scale.dims = bias.dims = {columns};
  const uint64_t count = static_cast<uint64_t>(rows * columns);
  const bool params = !pScale.empty();
  if (params) {
    const uint64_t bytes = 4 * static_cast<uint64_t>(columns);
    if (scale.data->allocate(bytes, qelv::kCpuMemory, 0) != 0 ||
        bias.data->allocate(bytes, qelv::kCpuMemory, 0) != 0)
      throw std::bad_alloc();
    std::memcpy(scale.data->bytes(), pScale.data(), bytes);
    std::memcpy(bias.data->bytes(), pBias.data(), bytes);
  }
  qelv::computeCxLayerNorm<int16_t>(x, params ? &scale : nullptr, params ? &bias : nullptr, y, params,
                                    {static_cast<int64_t>(columns)}, pEps, false);
  py::array_t<int16_t> r({rows, columns});
  std::memcpy(r.mutable_data(), y.data->bytes(), 2 * count);
  return r;
}

/// Codes of T with the dims of pCodes and the scales and zero points of a
/// layer ("layer": one of each) or of its channels ("channel").
template <typename T>
void holdQuantised(onnc::Tensor& pTensor, const py::array_t<T, py::array::c_style | py::array::forcecast>& pCodes,
                   const std::vector<float>& pScales, const std::vector<int32_t>& pZeroPoints,
                   const std::string& pMethod, const char* pWhat) {
  if (pScales.empty() || pScales.size() != pZeroPoints.size())
    throw std::invalid_argument(std::string("int8_lstm takes one zero point a scale of ") + pWhat);
  holdCodes(pTensor, onnc::Tensor::Dimensions(pCodes.shape(), pCodes.shape() + pCodes.ndim()), pCodes.data(),
            pScales[0], pZeroPoints[0]);
  pTensor.qmethod = pMethod;
  pTensor.scale = pScales;
  pTensor.zeroPoint = pZeroPoints;
}

using Int8Codes = py::array_t<int8_t, py::array::c_style | py::array::forcecast>;
using Int32Codes = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

/// The arguments of a recurrent kernel over pX [S, N, I] with the weights
/// pW and pR, the direction and pHidden values a gate, for the target
/// generation code pTarget.
qelv::RecurrentArgs recurrentArgs(const onnc::Tensor& pX, const onnc::Tensor& pW, const onnc::Tensor& pR,
                                  const std::string& pDirection, int64_t pHidden, uint32_t pTarget) {
  qelv::RecurrentArgs a;
  a.target = pTarget;
  a.X = &pX;
  a.W = &pW;
  a.R = &pR;
  a.direction = pDirection;
  a.hiddenSize = a.stateSize = pHidden;
  a.seqLength = pX.dims[0];
  a.batch = pX.dims[1];
  a.inputSize = pX.dims[2];
  return a;
}

/// The elements (of T) of a recurrent kernel's output pTensor as an array of
/// its dims; None where it was not asked for.
template <typename T>
py::object recurrentOutput(const onnc::Tensor* pTensor) {
  if (pTensor == nullptr)
    return py::none();
  py::array_t<T> v(std::vector<py::ssize_t>(pTensor->dims.begin(), pTensor->dims.end()));
  std::memcpy(v.mutable_data(), pTensor->data->bytes(), static_cast<size_t>(v.size()) * sizeof(T));
  return v;
}

/// The int8 LSTM (ONNX gate order i, o, f, c; its default activations) of
/// the codes pX [S, N, I] through the compiled model's integer cell, for
/// the target generation code pTarget: W [D, 4H, I], R [D, 4H, H] and B
/// [D, 8H] (int32; None: zeros at the products' scales) by layer or by
/// channel, the initial states [D, N, H] (None: zeros), and each output
/// asked for by its (scale, zero point) or None. Gives (Y [S, D, N, H],
/// Y_h [D, N, H], Y_c [D, N, H]) codes, None for an output not asked for
/// (the cell's scale is Y_c's where it is asked for, else the step count's).
py::tuple int8Lstm(Int8Codes pX, float pXScale, int32_t pXZero, Int8Codes pW, std::vector<float> pWScales,
                   std::vector<int32_t> pWZeros, Int8Codes pR, std::vector<float> pRScales,
                   std::vector<int32_t> pRZeros, const std::string& pMethod, py::object pB,
                   std::vector<float> pBScales, py::object pH0, py::object pH0Quant, py::object pC0,
                   py::object pC0Quant, py::object pY, py::object pYh, py::object pYc,
                   const std::string& pDirection, uint32_t pTarget) {
  if (pX.ndim() != 3 || pW.ndim() != 3 || pR.ndim() != 3)
    throw std::invalid_argument("int8_lstm takes X [S, N, I], W [D, 4H, I] and R [D, 4H, H]");
  const int64_t S = pX.shape(0), N = pX.shape(1), D = pW.shape(0), H = pW.shape(1) / 4;
  if (pW.shape(2) != pX.shape(2) || pW.shape(1) != 4 * H || pR.shape(0) != D || pR.shape(1) != 4 * H ||
      pR.shape(2) != H || D != (pDirection == "bidirectional" ? 2 : 1))
    throw std::invalid_argument("int8_lstm: W and R do not match X, the direction and 4 gates of H values");
  onnc::Tensor x("x", onnc::Value::kInt8), w("w", onnc::Value::kInt8), r("r", onnc::Value::kInt8);
  onnc::Tensor b("b", onnc::Value::kInt32), h0("h0", onnc::Value::kInt8), c0("c0", onnc::Value::kInt8);
  onnc::Tensor y("y", onnc::Value::kInt8), yh("yh", onnc::Value::kInt8), yc("yc", onnc::Value::kInt8);
  holdCodes(x, {S, N, pX.shape(2)}, pX.data(), pXScale, pXZero);
  holdQuantised<int8_t>(w, pW, pWScales, pWZeros, pMethod, "W");
  holdQuantised<int8_t>(r, pR, pRScales, pRZeros, pMethod, "R");
  qelv::RecurrentArgs a = recurrentArgs(x, w, r, pDirection, H, pTarget);
  if (!pB.is_none()) {
    const Int32Codes codes = pB.cast<Int32Codes>();
    if (codes.ndim() != 2 || codes.shape(0) != D || codes.shape(1) != 8 * H)
      throw std::invalid_argument("int8_lstm takes B [D, 8H]");
    holdQuantised<int32_t>(b, codes, pBScales, std::vector<int32_t>(pBScales.size(), 0), pMethod, "B");
    a.B = &b;
  }
  const auto state = [&](onnc::Tensor& pTensor, const py::object& pCodes, const py::object& pQuant) {
    if (pCodes.is_none())
      return false;
    const Int8Codes codes = pCodes.cast<Int8Codes>();
    if (codes.ndim() != 3 || codes.shape(0) != D || codes.shape(1) != N || codes.shape(2) != H)
      throw std::invalid_argument("int8_lstm takes initial states [D, N, H]");
    const auto q = pQuant.cast<std::pair<float, int32_t>>();
    holdCodes(pTensor, {D, N, H}, codes.data(), q.first, q.second);
    return true;
  };
  if (state(h0, pH0, pH0Quant))
    a.initialH = &h0;
  if (state(c0, pC0, pC0Quant))
    a.initialC = &c0;
  const auto output = [](onnc::Tensor& pTensor, const onnc::Tensor::Dimensions& pDims, const py::object& pQuant) {
    if (pQuant.is_none())
      return false;
    const auto q = pQuant.cast<std::pair<float, int32_t>>();
    holdCodes<int8_t>(pTensor, pDims, nullptr, q.first, q.second);
    return true;
  };
  if (output(y, {S, D, N, H}, pY))
    a.Y = &y;
  if (output(yh, {D, N, H}, pYh))
    a.Yh = &yh;
  if (output(yc, {D, N, H}, pYc))
    a.Yc = &yc;
  qelv::computeLSTM<int8_t>(a);
  return py::make_tuple(recurrentOutput<int8_t>(a.Y), recurrentOutput<int8_t>(a.Yh), recurrentOutput<int8_t>(a.Yc));
}

using HalfBits = py::array_t<uint16_t, py::array::c_style | py::array::forcecast>;

/// The float16 GRU (ONNX gate order z, r, h; its default activations) of
/// the float16 values pX [S, N, I] (their bits) through the compiled model's
/// emulation of the NPU's cell, for the target generation code pTarget: W
/// [D, 3H, I], R [D, 3H, H], B [D, 6H] (None: zeros) and the initial state
/// [D, N, H] (None: zeros), all float16 bits. Gives (Y [S, D, N, H], Y_h
/// [D, N, H]) as float16 bits, None for an output not asked for.
py::tuple float16Gru(HalfBits pX, HalfBits pW, HalfBits pR, py::object pB, py::object pH0,
                     const std::string& pDirection, int64_t pLinearBeforeReset, bool pY, bool pYh,
                     uint32_t pTarget) {
  if (pX.ndim() != 3 || pW.ndim() != 3 || pR.ndim() != 3)
    throw std::invalid_argument("float16_gru takes X [S, N, I], W [D, 3H, I] and R [D, 3H, H]");
  const int64_t S = pX.shape(0), N = pX.shape(1), D = pW.shape(0), H = pW.shape(1) / 3;
  if (pW.shape(2) != pX.shape(2) || pW.shape(1) != 3 * H || pR.shape(0) != D || pR.shape(1) != 3 * H ||
      pR.shape(2) != H || D != (pDirection == "bidirectional" ? 2 : 1))
    throw std::invalid_argument("float16_gru: W and R do not match X, the direction and 3 gates of H values");
  const auto hold = [](onnc::Tensor& pTensor, const onnc::Tensor::Dimensions& pDims, const uint16_t* pBits) {
    holdCodes<uint16_t>(pTensor, pDims, pBits, 1.0f, 0);
    pTensor.qmethod.clear();
    pTensor.scale.clear();
    pTensor.zeroPoint.clear();
  };
  const onnc::Value::Type half = onnc::Value::kFloat16;
  onnc::Tensor x("x", half), w("w", half), r("r", half), b("b", half), h0("h0", half), y("y", half),
      yh("yh", half);
  hold(x, {S, N, pX.shape(2)}, pX.data());
  hold(w, {D, 3 * H, pW.shape(2)}, pW.data());
  hold(r, {D, 3 * H, H}, pR.data());
  qelv::RecurrentArgs a = recurrentArgs(x, w, r, pDirection, H, pTarget);
  if (!pB.is_none()) {
    const HalfBits bits = pB.cast<HalfBits>();
    if (bits.ndim() != 2 || bits.shape(0) != D || bits.shape(1) != 6 * H)
      throw std::invalid_argument("float16_gru takes B [D, 6H]");
    hold(b, {D, 6 * H}, bits.data());
    a.B = &b;
  }
  if (!pH0.is_none()) {
    const HalfBits bits = pH0.cast<HalfBits>();
    if (bits.ndim() != 3 || bits.shape(0) != D || bits.shape(1) != N || bits.shape(2) != H)
      throw std::invalid_argument("float16_gru takes an initial state [D, N, H]");
    hold(h0, {D, N, H}, bits.data());
    a.initialH = &h0;
  }
  if (pY) {
    hold(y, {S, D, N, H}, nullptr);
    a.Y = &y;
  }
  if (pYh) {
    hold(yh, {D, N, H}, nullptr);
    a.Yh = &yh;
  }
  a.linearBeforeReset = pLinearBeforeReset;
  qelv::computeGRU(a);
  return py::make_tuple(recurrentOutput<uint16_t>(a.Y), recurrentOutput<uint16_t>(a.Yh));
}

/// The integer BatchNormalization of the int8 (T = int8_t) or int16 codes
/// pX [N, C, ...] (scale pInScale, zero point pInZero) to codes of the same
/// width of scale pOutScale and zero point pOutZero, its float scale, bias, mean and variance (one value a
/// channel) folded and quantised as the compiler stores them for the layer
/// and multiplied and added as the compiled model's CPU kernel does.
template <typename T>
py::array_t<T> integerBatchNorm(py::array_t<T, py::array::c_style | py::array::forcecast> pX,
                                    float pInScale, int32_t pInZero, float pOutScale, int32_t pOutZero,
                                    std::vector<float> pScale, std::vector<float> pBias, std::vector<float> pMean,
                                    std::vector<float> pVar, double pEps) {
  if (pX.ndim() < 2)
    throw std::invalid_argument(std::string(sizeof(T) == 2 ? "int16" : "int8") +
                                "_batch_norm takes codes [N, C, ...]");
  const size_t channels = static_cast<size_t>(pX.shape(1));
  if (pScale.size() != channels || pBias.size() != channels || pMean.size() != channels ||
      pVar.size() != channels)
    throw std::invalid_argument(std::string(sizeof(T) == 2 ? "int16" : "int8") +
                                "_batch_norm takes a scale, bias, mean and variance of one value a channel");
  onnc::Tensor::Dimensions dims(pX.shape(), pX.shape() + pX.ndim());
  constexpr auto kind = sizeof(T) == 2 ? onnc::Value::kInt16 : onnc::Value::kInt8;
  onnc::Tensor x("x", kind), y("y", kind);
  holdCodes(x, dims, pX.data(), pInScale, pInZero);
  holdCodes<T>(y, dims, nullptr, pOutScale, pOutZero);
  qelv::foldBatchNorm(pScale.data(), pBias.data(), pMean.data(), pVar.data(), channels, pEps);
  onnc::Tensor scale("scale", onnc::Value::kFloat), bias("bias", onnc::Value::kFloat);
  onnc::Tensor mean("mean", onnc::Value::kFloat), var("var", onnc::Value::kFloat);
  onnc::Tensor* parts[] = {&scale, &bias, &mean, &var};
  const std::vector<float>* values[] = {&pScale, &pBias, &pMean, &pVar};
  for (int i = 0; i < 4; ++i) {
    parts[i]->dims = {static_cast<int64_t>(channels)};
    if (parts[i]->data->allocate(4 * channels, qelv::kCpuMemory, 0) != 0)
      throw std::bad_alloc();
    std::memcpy(parts[i]->data->bytes(), values[i]->data(), 4 * channels);
  }
  qelv::quantizeBatchNorm(x, scale, bias, channels);
  qelv::computeBatchNormalization<T>(x, scale, bias, mean, var, y, 0.0);
  py::array_t<T> r(std::vector<py::ssize_t>(pX.shape(), pX.shape() + pX.ndim()));
  std::memcpy(r.mutable_data(), y.data->bytes(), sizeof(T) * static_cast<size_t>(pX.size()));
  return r;
}

/// The Softmax of each row of the int8 (T = int8_t) or int16 codes pRows
/// (scale pInScale, zero point pInZero) to codes of the same width of scale
/// pOutScale and zero point pOutZero, as the compiled model's CPU Softmax
/// computes it.
template <typename T>
py::array_t<T> integerSoftmax(py::array_t<T, py::array::c_style | py::array::forcecast> pRows, float pInScale,
                              int32_t pInZero, float pOutScale, int32_t pOutZero) {
  constexpr bool kWide = sizeof(T) == 2;
  if (pRows.ndim() != 2)
    throw std::invalid_argument(std::string(kWide ? "int16" : "int8") + "_softmax takes rows [R, N] of codes");
  const py::ssize_t rows = pRows.shape(0), columns = pRows.shape(1);
  const onnc::Value::Type kind = kWide ? onnc::Value::kInt16 : onnc::Value::kInt8;
  py::array_t<T> r({rows, columns});
  if (rows == 0 || columns == 0)
    return r;
  onnc::Tensor x("x", kind), y("y", kind);
  holdCodes(x, {rows, columns}, pRows.data(), pInScale, pInZero);
  holdCodes<T>(y, {rows, columns}, nullptr, pOutScale, pOutZero);
  qelv::computeSoftmax<T, T>(x, y, 1);
  std::memcpy(r.mutable_data(), y.data->bytes(), sizeof(T) * static_cast<size_t>(rows * columns));
  return r;
}

/// The int8 InstanceNormalization of the codes pX (N, C, spatial; scale
/// pInScale, zero point pInZero) to codes of scale pOutScale and zero point
/// pOutZero, each channel times pScale and plus pBias (one value a channel,
/// or none: 1 and 0), as the compiled model's CPU kernel computes it.
py::array_t<int8_t> int8InstanceNorm(py::array_t<int8_t, py::array::c_style | py::array::forcecast> pX,
                                     float pInScale, int32_t pInZero, float pOutScale, int32_t pOutZero,
                                     const std::vector<float>& pScale, const std::vector<float>& pBias,
                                     double pEpsilon) {
  if (pX.ndim() < 2)
    throw std::invalid_argument("int8_instance_norm takes codes of a channel axis (N, C, spatial)");
  const int64_t channels = pX.shape(1);
  for (const std::vector<float>* v : {&pScale, &pBias})
    if (!v->empty() && static_cast<int64_t>(v->size()) != channels)
      throw std::invalid_argument("int8_instance_norm takes a scale and a bias of one value a channel, or none");
  onnc::Tensor::Dimensions dims;
  std::vector<py::ssize_t> shape;
  for (py::ssize_t i = 0; i < pX.ndim(); ++i) {
    dims.push_back(pX.shape(i));
    shape.push_back(pX.shape(i));
  }
  onnc::Tensor x("x", onnc::Value::kInt8), y("y", onnc::Value::kInt8);
  onnc::Tensor scale("scale", onnc::Value::kFloat), bias("bias", onnc::Value::kFloat);
  holdCodes(x, dims, pX.data(), pInScale, pInZero);
  holdCodes<int8_t>(y, dims, nullptr, pOutScale, pOutZero);
  for (auto [t, v] : {std::make_pair(&scale, &pScale), std::make_pair(&bias, &pBias)}) {
    t->dims = {static_cast<int64_t>(v->size())};
    if (!v->empty()) {
      if (t->data->allocate(4 * v->size(), qelv::kCpuMemory, 0) != 0)
        throw std::bad_alloc();
      std::memcpy(t->data->bytes(), v->data(), 4 * v->size());
    }
  }
  qelv::computeInstanceNormalization<int8_t>(x, scale, bias, y, pEpsilon);
  py::array_t<int8_t> r(shape);
  std::memcpy(r.mutable_data(), y.data->bytes(), static_cast<size_t>(pX.size()));
  return r;
}

/// The CPU kernels that store their int8 or int16 results truncated, by
/// operator: the integer types, the scaling ("reciprocal": x (1 / scale) +
/// zero point; "quotient": x / scale + zero point), where a NaN goes ("top"
/// or "bottom" of the range) and where the result is truncated ("any"; "cpu"
/// where some NPUs compute the operator themselves and round).
py::dict truncatedResults() {
  py::dict d;
  for (const qelv::interp::TruncatedResult& e : qelv::interp::kTruncatedResults) {
    py::list types;
    if (e.int8)
      types.append("int8");
    if (e.int16)
      types.append("int16");
    d[e.op] = py::make_tuple(py::tuple(types), e.quotient ? "quotient" : "reciprocal", e.nanTop ? "top" : "bottom",
                             e.cpuOnly ? "cpu" : "any");
  }
  return d;
}

/// Whether the compiled model's int8 Resize of NCHW codes of pInDims to
/// pHeight x pWidth computes the exact interpolation of the codes, rounded
/// once.
bool exactInt8Resize(const std::vector<int64_t>& pInDims, int64_t pHeight, int64_t pWidth,
                       const std::string& pCoordinateMode, const std::string& pMode) {
  if (pInDims.size() != 4 || pHeight < 1 || pWidth < 1)
    throw std::invalid_argument("int8_resize_is_exact takes NCHW dims and an output of at least 1 x 1");
  const onnc::Tensor::Dimensions x(pInDims.begin(), pInDims.end());
  const onnc::Tensor::Dimensions y = {x[0], x[1], pHeight, pWidth};
  return qelv::int8ResizeIsExact(x, y, pCoordinateMode, pMode);
}

/// The integer coefficients of a whole-plane average of pH x pW that the
/// emitters of the generation pGeneration cut into pRowBlocks x
/// pColumnBlocks blocks.
std::map<std::string, int32_t> poolBlockCoefficients(uint32_t pGeneration, int32_t pRowBlocks, int32_t pH,
                                                     int32_t pColumnBlocks, int32_t pW) {
  if (pRowBlocks < 1 || pH < pRowBlocks || pColumnBlocks < 1 || pW < pColumnBlocks)
    throw std::invalid_argument("pool_block_coefficients takes 1 to count blocks along each axis");
  const bool stage = pGeneration != qelv::kTargetLite && pGeneration != qelv::kTargetV2;
  const qelv::PoolBlockCoefficients c = qelv::poolBlockCoefficients(0, pRowBlocks, pH, pColumnBlocks, pW, stage);
  return {{"row_block", c.rowBlock}, {"column_block", c.columnBlock}, {"row_last", c.rowLast},
          {"column_last", c.columnLast}};
}

/// The coefficients of the window counts pCounts of an integer average
/// that the emitters of the generation pGeneration write.
std::vector<int64_t> poolAverageCoefficients(uint32_t pGeneration, const std::vector<int32_t>& pCounts) {
  std::vector<int64_t> coefficients;
  coefficients.reserve(pCounts.size());
  for (int32_t n : pCounts) {
    if (n < 1)
      throw std::invalid_argument("pool_average_coefficients takes counts of at least 1");
    coefficients.push_back(qelv::interp::averageCoefficient(n, pGeneration));
  }
  return coefficients;
}

/// pValues x pFactor + pZeroPoint through the factor's fixed-point form, as
/// the NPU computes it (npuMultiplyAdd, saturated to 32 bits) for each of
/// the whole numbers pValues: a NaN stays NaN (the zero point where the
/// factor is 0 or NaN), a value past 64 bits saturates by its sign.
py::array_t<double> fixedMultiplyAdd(py::array_t<double, py::array::c_style | py::array::forcecast> pValues,
                                     int32_t pZeroPoint, float pFactor) {
  const qelv::NpuFactor factor(pFactor);
  py::array_t<double> out(std::vector<py::ssize_t>(pValues.shape(), pValues.shape() + pValues.ndim()));
  const double* v = pValues.data();
  double* r = out.mutable_data();
  constexpr double kWide = 9223372036854775808.0; // 2^63
  for (py::ssize_t i = 0, n = pValues.size(); i < n; ++i) {
    if (factor.zero) {
      r[i] = pZeroPoint;
    } else if (std::isnan(v[i])) {
      r[i] = v[i];
    } else if (!(std::fabs(v[i]) < kWide)) {
      r[i] = (v[i] < 0) != (factor.mantissa < 0) ? static_cast<double>(INT32_MIN) : static_cast<double>(INT32_MAX);
    } else {
      r[i] = qelv::npuMultiplyAdd(static_cast<int64_t>(v[i]), pZeroPoint, factor);
    }
  }
  return out;
}

/// The codes of the conversion of pValues to the grid of scale pScale and
/// zero point pZeroPoint within [pLeast, pLargest]: rounded (roundedCode)
/// or truncated (truncatedCode) from onGrid's value.
py::array_t<int32_t> gridCodes(py::array_t<float, py::array::c_style | py::array::forcecast> pValues, float pScale,
                               int32_t pZeroPoint, int32_t pLeast, int32_t pLargest, bool pTruncate, bool pQuotient,
                               bool pNanTop) {
  py::array_t<int32_t> out(std::vector<py::ssize_t>(pValues.shape(), pValues.shape() + pValues.ndim()));
  const float* v = pValues.data();
  int32_t* r = out.mutable_data();
  for (py::ssize_t i = 0, n = pValues.size(); i < n; ++i) {
    const float g = qelv::onGrid(v[i], pScale, pZeroPoint, pQuotient);
    r[i] = pTruncate ? qelv::truncatedCode(g, pLeast, pLargest, pNanTop) : qelv::roundedCode(g, pLeast, pLargest);
  }
  return out;
}

/// The factors of the channels of weight scales pScales against the
/// largest scale pLargest (each group's own, where a grouped layer runs one
/// layer a group).
std::vector<int16_t> channelFactors(const std::vector<float>& pScales, float pLargest) {
  std::vector<int16_t> factors;
  factors.reserve(pScales.size());
  for (float s : pScales)
    factors.push_back(qelv::channelFactor(s, pLargest));
  return factors;
}

void defineCompiler(py::module_& m) {
  m.doc() = "QELV Compiler";

  py::class_<qelv::ModuleConfig>(m, "Config")
      .def(py::init<>())
      .def_readwrite("target", &qelv::ModuleConfig::target)
      .def_readwrite("request_type", &qelv::ModuleConfig::requestType)
      .def_readwrite("dump_dir", &qelv::ModuleConfig::dumpDir)
      .def_readwrite("optimize_options", &qelv::ModuleConfig::optimizeOptions)
      .def_readwrite("verbose_level", &qelv::ModuleConfig::verboseLevel)
      .def_readwrite("dump_outputs", &qelv::ModuleConfig::dumpOutputs);

  py::class_<qelv::ModuleNormalize>(m, "Normalize")
      .def(py::init<>())
      .def_readwrite("channel_means", &qelv::ModuleNormalize::means)
      .def_readwrite("channel_stds", &qelv::ModuleNormalize::stds)
      .def_readwrite("channel_orders", &qelv::ModuleNormalize::orders);

  py::class_<Model>(m, "Model")
      .def(py::init<>())
      .def_readwrite("onnx_model", &Model::onnx_model)
      .def_readwrite("qelv_model", &Model::qelv_model)
      .def_readwrite("release_onnx_model", &Model::release_onnx_model)
      .def_readwrite("onnx_path", &Model::onnx_path)
      .def_readwrite("onnx_fd", &Model::onnx_fd)
      .def_readwrite("keep_errors", &Model::keep_errors);

  py::class_<Simulation>(m, "Simulation")
      .def(py::init<>())
      .def("run", &Simulation::run, py::arg("config"), py::arg("norm"), py::arg("onnx_path"),
           py::arg("inputs"), py::arg("keep_dumps") = false, py::arg("float16_overflow") = false,
           py::arg("onnx_fd") = -1,
           "Runs the host simulation: compiles the model on the first run (and again after "
           "another compiler ran), then runs the compiled module; 0, or 1 on failure. With "
           "onnx_fd (an open descriptor of the model, not -1) the model is read through it, "
           "onnx_path only naming it. With "
           "keep_dumps, the run's .npy dumps are kept for dumps() instead of written; with "
           "float16_overflow, the run's first float16 overflow is kept for float16_overflow()")
      .def("float16_overflow", &Simulation::float16Overflow,
           "The last run's first float16 overflow: None, or a dict of the tensor, the "
           "operator_type and operator_name that made it, its count of infinite values and "
           "its size")
      .def("dumps", &Simulation::dumps,
           "The (file name, array) pairs of the last run's kept dumps, handed over once")
      .def_property_readonly("compiled", &Simulation::compiled,
                             "Whether the next run runs the compiled module without compiling");

  // Overloads in this order: pybind11 tries them as registered.
  m.def("build", &QELVCompiler_build, "Convert onnx model to qelv model");
  m.def(
      "quoted", [](const py::bytes& pName) { return py::bytes(qelv::quoted(std::string(pName))); },
      py::arg("name"),
      "The name (bytes) between single quotes as the compiler's log lines write it: what would break "
      "the line, hide itself or change what it reads as its escape (the package's quoting rule)");
  m.def("simulator", &QELVCompiler_simulator, "Inference onnx model base on CORVU specification");
  m.def("build", &moduleBuild);
  m.def("simulator", &moduleSimulate);
  m.def("int8_activation_table", &int8ActivationTable, py::arg("op_type"), py::arg("in_scale"),
        py::arg("in_zero_point"), py::arg("out_scale"), py::arg("out_zero_point"),
        py::arg("params") = std::vector<float>(),
        "The 256 int8 results the compiled model stores for the inputs -128 ... 127 of an "
        "activation computed through the NPU's look-up table");
  m.def("t3_accumulator_truncation", &t3AccumulatorTruncation, py::arg("range"), py::arg("bits"),
        py::arg("out_scale"), py::arg("out_zero_point"), py::arg("in_scale"), py::arg("weight_scales"),
        py::arg("zero_weights"), py::arg("biases") = std::vector<float>(),
        "The bits by which a T3 convolution task truncates its accumulator (as its emitter "
        "writes them): 0 where the output's range fits in 2^30 of each channel's steps");
  m.def(
      "int16_activation_table_ops",
      []() {
        std::vector<std::string> ops;
        for (const auto& entry : int16TableKernels())
          ops.push_back(entry.first);
        return ops;
      },
      "The operators whose int16 codes the compiled model computes through the look-up table");
  m.def("int16_activation_table", &int16ActivationTable, py::arg("op_type"), py::arg("in_scale"),
        py::arg("in_zero_point"), py::arg("out_scale"), py::arg("out_zero_point"),
        py::arg("params") = std::vector<float>(),
        "The 65536 int16 results the compiled model stores for the inputs -32768 ... 32767 of an "
        "activation computed through the NPU's look-up table");
  m.def("int8_resize", &int8Resize, py::arg("codes"), py::arg("in_scale"), py::arg("in_zero_point"),
        py::arg("out_scale"), py::arg("out_zero_point"), py::arg("height"), py::arg("width"),
        py::arg("coordinate_transformation_mode"), py::arg("mode"), py::arg("nearest_mode"),
        "The int8 codes of a Resize of the NCHW int8 codes given to height x width, as the compiled "
        "model computes them");
  m.def("int8_lrn", &int8Lrn, py::arg("codes"), py::arg("in_scale"), py::arg("in_zero_point"),
        py::arg("out_scale"), py::arg("out_zero_point"), py::arg("size"), py::arg("alpha"), py::arg("beta"),
        py::arg("bias"), py::arg("within") = false,
        "The int8 codes of the LRN (within: cxLRN) of the NCHW int8 codes given, as the compiled "
        "model's CPU kernel computes them");
  m.def("int16_layer_norm", &int16LayerNorm, py::arg("rows"), py::arg("in_scale"), py::arg("in_zero_point"),
        py::arg("out_scale"), py::arg("out_zero_point"), py::arg("scale") = std::vector<float>(),
        py::arg("bias") = std::vector<float>(), py::arg("eps") = 1e-5,
        "The int16 codes of the layer norm of each row of the int16 codes given (times scale, plus "
        "bias: one value a column each, or neither), as the compiled model's CPU layer norm computes "
        "them");
  m.def("int8_lstm", &int8Lstm, py::arg("codes"), py::arg("in_scale"), py::arg("in_zero_point"), py::arg("w"),
        py::arg("w_scales"), py::arg("w_zero_points"), py::arg("r"), py::arg("r_scales"),
        py::arg("r_zero_points"), py::arg("qmethod"), py::arg("b"), py::arg("b_scales"), py::arg("initial_h"),
        py::arg("initial_h_quant"), py::arg("initial_c"), py::arg("initial_c_quant"), py::arg("y"),
        py::arg("y_h"), py::arg("y_c"), py::arg("direction"), py::arg("generation"),
        "The int8 codes (Y [S, D, N, H], Y_h, Y_c; None for an output not asked for) of an int8 LSTM of "
        "the codes [S, N, I] given, its weights, bias and initial states, through the compiled model's "
        "integer cell for the target generation code, the hidden state on its grid between steps");
  m.def("float16_gru", &float16Gru, py::arg("x"), py::arg("w"), py::arg("r"), py::arg("b"), py::arg("initial_h"),
        py::arg("direction"), py::arg("linear_before_reset"), py::arg("y"), py::arg("y_h"), py::arg("generation"),
        "The float16 bits (Y [S, D, N, H], Y_h; None for an output not asked for) of a float16 GRU of the "
        "float16 bits [S, N, I] given, its weights, bias and initial state, through the compiled model's "
        "emulation of the NPU's cell for the target generation code");
  m.def("int8_batch_norm", &integerBatchNorm<int8_t>, py::arg("codes"), py::arg("in_scale"),
        py::arg("in_zero_point"), py::arg("out_scale"), py::arg("out_zero_point"), py::arg("scale"), py::arg("bias"),
        py::arg("mean"), py::arg("var"), py::arg("eps") = 1e-5,
        "The int8 codes of the BatchNormalization of the int8 codes [N, C, ...] given (its float scale, "
        "bias, mean and variance of one value a channel), folded, quantised and computed as the "
        "compiled model's CPU kernel does");
  m.def("int16_batch_norm", &integerBatchNorm<int16_t>, py::arg("codes"), py::arg("in_scale"), py::arg("in_zero_point"),
        py::arg("out_scale"), py::arg("out_zero_point"), py::arg("scale"), py::arg("bias"), py::arg("mean"),
        py::arg("var"), py::arg("eps") = 1e-5,
        "The int16 codes of the BatchNormalization of the int16 codes [N, C, ...] given (its float scale, "
        "bias, mean and variance of one value a channel), folded, quantised and computed as the "
        "compiled model's CPU kernel does");
  m.def("int8_softmax", &integerSoftmax<int8_t>, py::arg("rows"), py::arg("in_scale"), py::arg("in_zero_point"),
        py::arg("out_scale"), py::arg("out_zero_point"),
        "The int8 codes of the Softmax of each row of the int8 codes given, as the compiled model's CPU "
        "Softmax computes them");
  m.def("int16_softmax", &integerSoftmax<int16_t>, py::arg("rows"), py::arg("in_scale"), py::arg("in_zero_point"),
        py::arg("out_scale"), py::arg("out_zero_point"),
        "The int16 codes of the Softmax of each row of the int16 codes given, as the compiled model's CPU "
        "Softmax computes them");
  m.def("int8_instance_norm", &int8InstanceNorm, py::arg("codes"), py::arg("in_scale"), py::arg("in_zero_point"),
        py::arg("out_scale"), py::arg("out_zero_point"), py::arg("scale") = std::vector<float>(),
        py::arg("bias") = std::vector<float>(), py::arg("epsilon") = 1e-5,
        "The int8 codes of the InstanceNormalization of the int8 codes given (N, C, spatial; times "
        "scale, plus bias: one value a channel each, or none), as the compiled model's CPU kernel "
        "computes them");
  m.def("truncated_results", &truncatedResults,
        "The CPU kernels that store their integer results truncated toward zero, by operator: (integer "
        "types, 'reciprocal' or 'quotient' scaling, NaN at the 'top' or 'bottom', 'any' or 'cpu')");
  m.def("int8_resize_is_exact", &exactInt8Resize, py::arg("in_dims"), py::arg("height"),
        py::arg("width"), py::arg("coordinate_transformation_mode"), py::arg("mode"),
        "Whether the compiled model's int8 Resize of those dims computes the exact interpolation of "
        "the codes, rounded once (linear; nearest where both axes' ratios have large denominators)");
  m.def("pool_block_coefficients", &poolBlockCoefficients, py::arg("generation"), py::arg("row_blocks"),
        py::arg("height"), py::arg("column_blocks"), py::arg("width"),
        "The integer coefficients (row_block, column_block of every block task, row_last, column_last "
        "of the last) of a whole-plane average of height x width that the compiled model of the "
        "generation code cuts into row_blocks x column_blocks blocks");
  m.def("bias_shift", &qelv::biasShift, py::arg("bias_scale"), py::arg("weight_scale"), py::arg("input_scale"),
        "The bias shift of an integer convolution, as every run computes it: log2(bias_scale / "
        "(weight_scale x input_scale)) rounded half to even, the product in single precision; "
        "a negative one is refused with negative_bias_shift");
  m.def("hidden_state_scale", &qelv::hiddenStateScale, py::arg("bits"),
        "The step 2^-(bits - 1) on which an integer recurrent layer of bits-bit elements holds its "
        "hidden state between steps, as every run takes it");
  m.def(
      "lstm_cell_scale",
      [](int32_t pBits, int64_t pSteps, py::object pScale, int32_t pZeroPoint) {
        if (pBits < 2 || pBits > 32)
          throw py::value_error("an integer LSTM's elements hold 2 to 32 bits, not " + std::to_string(pBits));
        return pScale.is_none() ? qelv::lstmCellScale(pBits, pSteps, false)
                                : qelv::lstmCellScale(pBits, pSteps, true, pScale.cast<float>(), pZeroPoint);
      },
      py::arg("bits"), py::arg("steps"), py::arg("cell_scale") = py::none(), py::arg("cell_zero_point") = 0,
      "The scale of the cell state of an integer LSTM of bits-bit elements over steps steps, as every "
      "run takes it: 2^-15 of the larger magnitude of its cell output's end codes (cell_scale, "
      "cell_zero_point), or steps x 2^-15 without a cell output (cell_scale None)");
  m.def("channel_factors", &channelFactors, py::arg("scales"), py::arg("largest"),
        "The 16-bit factor of each channel of a per-channel requantisation, as every run computes "
        "it: its scale over the largest in 14 fractional bits, rounded half to even in single "
        "precision");
  m.def(
      "fixed16",
      [](float pFactor) -> py::object {
        if (std::isinf(pFactor))
          throw std::invalid_argument("fixed16 takes a finite factor");
        const qelv::NpuFactor f(pFactor);
        if (f.zero)
          return py::none();
        return py::make_tuple(f.mantissa, f.shift);
      },
      py::arg("factor"),
      "The NPU's fixed-point form (16-bit mantissa, right shift) of a single-precision factor, as "
      "every run requantises by it; None for 0 or NaN");
  m.def("fixed_multiply_add", &fixedMultiplyAdd, py::arg("values"), py::arg("zero_point"), py::arg("factor"),
        "values x factor + zero_point through the factor's fixed-point form, rounded half to even "
        "and saturated to 32 bits, as the NPU computes it, for an array of whole numbers (NaN stays "
        "NaN)");
  m.def("input_conversion_factor", &qelv::inputConversionFactor, py::arg("std"), py::arg("scale"),
        "The factor by which every run brings an integer model input's raw values, normalised by "
        "std, to codes of scale: (1 / std in single precision) x (1 / scale) in double; its "
        "fixed-point form is the factor's in single precision, a channel's offset the zero point "
        "less the factor times the mean");
  m.def(
      "input_conversion",
      [](float pStd, float pMean, float pScale, int32_t pZeroPoint) {
        const qelv::InputConversion c = qelv::inputConversion(pStd, pMean, pScale, pZeroPoint);
        py::dict d;
        d["factor"] = c.factor;
        d["offset"] = c.offset;
        d["fixed"] = c.fixed;
        d["mantissa"] = c.mantissa;
        d["shift"] = c.shift;
        return d;
      },
      py::arg("std"), py::arg("mean"), py::arg("scale"), py::arg("zero_point"),
      "The conversion of one channel of a normalised integer model input as every run takes it: its "
      "factor, its offset (the zero point less the factor times the mean, rounded half to even), and "
      "whether the fixed-point form holds the factor (below 2^15), with its mantissa and shift; a "
      "factor past it takes the single-precision form");
  m.def(
      "prelu_slope_codes",
      [](py::array_t<float, py::array::c_style | py::array::forcecast> pSlope) {
        const float* v = pSlope.data();
        float largest = 0.0f;
        for (py::ssize_t i = 0; i < pSlope.size(); ++i)
          largest = std::max(largest, std::fabs(v[i]));
        const float grid = qelv::preluSlopeGrid(largest);
        py::array_t<int16_t> codes(std::vector<py::ssize_t>(pSlope.shape(), pSlope.shape() + pSlope.ndim()));
        for (py::ssize_t i = 0; i < pSlope.size(); ++i)
          codes.mutable_data()[i] = qelv::preluSlopeCode(v[i], grid);
        return py::make_tuple(codes, grid);
      },
      py::arg("slope"),
      "The int16 codes and their grid of the slope of one value a channel of an int8 PRelu, as the "
      "compiled model hands it to the NPU's activation stage");
  m.def("leaky_slope", &qelv::leakySlope, py::arg("alpha"),
        "The integer slope by which an integer LeakyRelu multiplies a code below its zero point, as "
        "the compiled model takes it (those above by 2^slope_bits); alpha below 2^15 in magnitude");
  m.def(
      "sum_grid",
      [](float pScaleA, float pScaleB, float pScaleOut, int32_t pBits) {
        const qelv::SumGrid grid = qelv::sumGrid(pScaleA, pScaleB, pScaleOut, pBits);
        return py::make_tuple(grid.first, grid.second, grid.output);
      },
      py::arg("scale_a"), py::arg("scale_b"), py::arg("scale_out"), py::arg("bits") = qelv::kSumGridBits,
      "The factors (first operand, second operand, output) of an integer Add or Sub, as every run "
      "computes them: each operand's scale over the working scale (2^-bits of the larger scale: "
      "sum_grid_bits for int8 and int16, int32_sum_grid_bits for the CPU's int32 Add) and the "
      "working scale over the output's, single-precision quotients");
  m.def(
      "mixed_sum_grid",
      [](float pScaleA, float pScaleB, float pScaleOut) {
        const qelv::SumGrid grid = qelv::mixedSumGrid(pScaleA, pScaleB, pScaleOut);
        return py::make_tuple(grid.first, grid.second, grid.output);
      },
      py::arg("scale_a"), py::arg("scale_b"), py::arg("scale_out"),
      "The factors (int8 or int16 operand of scale_a, int32 operand of scale_b, output) of an integer "
      "Add or Sub of the two, as every run computes them: the sum on the int32 operand's grid, "
      "scale_a / scale_b, 1 and scale_b / scale_out, single-precision quotients");
  m.def("grid_codes", &gridCodes, py::arg("values"), py::arg("scale"), py::arg("zero_point"), py::arg("least"),
        py::arg("largest"), py::arg("truncate") = false, py::arg("quotient") = false, py::arg("nan_top") = false,
        "The int32 codes every run converts the float32 values to on the grid of scale and zero_point "
        "within [least, largest]: values x (1 / scale) + zero_point (values / scale + zero_point with "
        "quotient) in single precision, rounded half to even (a NaN at largest) or, with truncate, "
        "truncated toward zero (a NaN at least, or at largest with nan_top), saturated");
  m.def("pool_average_coefficients", &poolAverageCoefficients, py::arg("generation"), py::arg("counts"),
        "The coefficient of each window count of an integer average that the compiled model of the "
        "generation code writes and multiplies a window's sum by: 65536 / count truncated in single "
        "precision, the largest of its field for a count of 1");
  // What the integer rules above say in words and bits: the refusal of a
  // negative bias shift, the fractional bits of a channel factor and of a
  // LeakyRelu's slope.
  m.attr("negative_bias_shift") = py::str(qelv::kNegativeBiasShift);
  m.attr("bias_shift_past_output_shift") = py::str(qelv::kBiasShiftPastOutputShift);
  m.attr("channel_factor_bits") = py::int_(qelv::kChannelFactorBits);
  m.attr("slope_bits") = py::int_(qelv::kSlopeBits);
  m.attr("sum_grid_bits") = py::int_(qelv::kSumGridBits);
  m.attr("int32_sum_grid_bits") = py::int_(qelv::kInt32SumGridBits);
  m.def("dump_name", &qelv::safeDumpName, py::arg("name"),
        "The tensor name as the host simulation's dump files spell it: every '/', ':', '.' and ';' "
        "made '_'");
  m.def("last_errors", &onnc::reportedErrors,
        "The error messages that the last build or simulator call reported, in order");
  m.def("last_warnings", []() { return s_LastWarnings; },
        "The warnings that the last build logged within its log level, in order (the first "
        "64, a line equal to the one before it once): the build keeps them for the caller's "
        "log instead of printing them");
  m.def("mirror_warnings", &qelv::Logging::mirrorKeptWarnings, py::arg("fd"),
        "Writes every warning line that a build keeps also to the open file descriptor fd, at "
        "once (-1: nowhere), so that a child build that crashes leaves the lines it kept");
}

} // namespace

// Named to be defined before every other registration (they are ordered by
// name): the module's public classes and functions come first.
QELV_PYBIND_REGISTER(_0_compiler, defineCompiler);
