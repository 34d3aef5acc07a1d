//===- InterpreterTesting.cpp - libqelvc._interpreter: host runs for tests -===//
//
// Reads a model, builds its compute graph (tensor selection), lets the
// caller retype tensors and give them quantisation parameters or data, lays
// the graph out in memory and runs the interpreter pass on given inputs:
//
//     from libqelvc import _interpreter
//     r = _interpreter.run(model_bytes, {"x": (raw, 1, [1, 3, 8, 8])},
//                          overrides={"w": {"kind": 3, "scale": [0.1], "zero_point": [0],
//                                           "data": raw_int8}},
//                          target=0x46495245)
//     r["status"], r["error"], r["outputs"]   # name -> (bytes, element code, dims)
//     r["normalized"]    # (destination dims, means, bytes) per input normalisation
//     r["dumps"]         # (operator index, operator type, tensor name) per dump
//     r["reported"]      # tensor names of the top-N reports, in order
//     r["run_seconds"]   # wall time of the interpreter pass (-1 when not run)
//     r["each_run_seconds"]  # the same for each of runs=N runs of one module
//     _interpreter.tables()                   # [(operator, columns, rows)]
//
// The inputs reach each graph input as they are (same element type, plain
// layout), and the outputs are read where the run reports its best scores,
// so neither depends on the simulation runtime's normalisation or reports.
//
//===----------------------------------------------------------------------===//
#include <qelv/binding/Registrar.h>
#include <qelv/binding/TestEntry.h>

#include <onnc/Core/PassManager.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/IR/Module.h>
#include <onnc/IRReader/ONNXReader.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/IOStream.h>
#include <onnc/Support/ManagedStatic.h>
#include <onnc/Target/TargetBackend.h>
#include <onnc/Target/TargetMemInfo.h>
#include <onnc/Transforms/Pipelines.h>
#include <onnc/Transforms/TensorSel.h>
#include <qelv/Logging.h>
#include <qelv/QELVTargetOptions.h>
#include <qelv/QELVTensor.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/InterpreterPass.h>
#include <qelv/interpreter/QELVInterpreter.h>
#include <qelv/interpreter/SimulationServices.h>
#include <qelv/npuprep/PreparationPasses.h>

#include <pybind11/stl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace py = pybind11;

namespace {

/// Dense tensors at one alignment.
class DenseMemInfo : public onnc::TargetMemInfo {
public:
  uint64_t getGlobalMemSize() const override { return 0; }
  onnc::MemSize getTensorMemSize(const onnc::Tensor& pTensor) override {
    uint64_t n = 1;
    for (int64_t d : pTensor.getDimensions())
      n *= static_cast<uint64_t>(d < 0 ? 0 : d);
    const int width = pTensor.kind() == onnc::Value::kUndefined ? 8
                                                                 : onnc::getElementSize(pTensor.kind());
    return onnc::MemSize(n * static_cast<uint64_t>(width), 16);
  }
};

/// A backend whose only service is the NPU target's host interpreter.
class HostBackend : public onnc::TargetBackend {
public:
  HostBackend(const QELVTargetOptions& pOptions, uint32_t pGeneration)
      : onnc::TargetBackend(pOptions), m_Generation(pGeneration) {}
  onnc::Interpreter* createInterpreter() override {
    return qelv::createQELVInterpreter(*this, m_Generation);
  }

private:
  uint32_t m_Generation;
};

/// Runs a function on the module as a pass.
class CallPass : public onnc::CustomPass<CallPass> {
public:
  explicit CallPass(std::function<void(onnc::Module&)> pFn) : m_Fn(std::move(pFn)) {}
  onnc::StringRef getPassName() const override { return "CallPass"; }
  ReturnType runOnModule(onnc::Module& pModule) override {
    m_Fn(pModule);
    return kModuleNoChanged;
  }

private:
  std::function<void(onnc::Module&)> m_Fn;
};

typedef std::tuple<py::bytes, int, std::vector<int64_t>> Array;

std::shared_ptr<qelv::QELVTensor> hostTensor(const Array& pArray) {
  const std::string bytes = std::get<0>(pArray);
  auto t = std::make_shared<qelv::QELVTensor>();
  if (t->allocate(bytes.size() ? bytes.size() : 1, qelv::kCpuMemory, 0) != 0)
    throw std::runtime_error("no memory for an input");
  std::memcpy(t->bytes(), bytes.data(), bytes.size());
  t->size = bytes.size();
  t->elemType = static_cast<uint8_t>(std::get<1>(pArray));
  for (int64_t d : std::get<2>(pArray))
    t->dims.push_back(static_cast<int32_t>(d));
  t->preLayoutDims = t->dims;
  return t;
}

/// What the run's stand-ins see.
struct Capture {
  std::map<std::string, Array> outputs;
  py::list normalized; ///< (destination dims, means) of every normalisation
  py::list dumps;      ///< (index, operator type, tensor name) of every dump
  py::list reported;   ///< names of the top-N views, in order
};
Capture* g_Capture = nullptr;

int copyInput(const std::shared_ptr<qelv::QELVTensor>& pSource,
              const std::shared_ptr<qelv::QELVTensor>& pDestination,
              const std::shared_ptr<qelv::QELVNormalize>& pNormalize) {
  if (g_Capture)
    g_Capture->normalized.append(
        py::make_tuple(pDestination->dims, pNormalize->means, pDestination->size));
  if (pSource->elemType != pDestination->elemType) {
    QELV_LOG_E("test input of element type %d for a graph input of %d", pSource->elemType,
               pDestination->elemType);
    return -1;
  }
  std::memcpy(pDestination->bytes(), pSource->bytes(),
              std::min<uint64_t>(pSource->size, pDestination->size));
  return 0;
}

void recordDump(const std::shared_ptr<qelv::QELVTensor>& pView, const std::string&, int pIndex,
                const std::string& pType, const std::shared_ptr<qelv::QELVTensor>&) {
  if (g_Capture)
    g_Capture->dumps.append(py::make_tuple(pIndex, pType, pView->name));
}

void captureOutput(const std::shared_ptr<qelv::QELVTensor>& pView, int) {
  if (g_Capture)
    g_Capture->reported.append(py::str(pView->name));
  if (!g_Capture || g_Capture->outputs.count(pView->name))
    return;
  std::vector<int64_t> dims(pView->dims.begin(), pView->dims.end());
  const char* data = reinterpret_cast<const char*>(pView->bytes());
  g_Capture->outputs.emplace(pView->name,
                             Array(py::bytes(data ? data : "", data ? pView->size : 0),
                                   pView->elemType, dims));
}

/// Installs the stand-ins for one run and puts the runtime's back.
class StandIns {
public:
  StandIns() : m_Saved(qelv::simulationServices()) {
    qelv::SimulationServices& s = qelv::simulationServices();
    s.normalizeInput = &copyInput;
    s.printTopN = &captureOutput;
    s.dumpTensor = &recordDump;
  }
  ~StandIns() { qelv::simulationServices() = m_Saved; }

private:
  qelv::SimulationServices m_Saved;
};

template <typename T>
std::vector<T> listOf(const py::dict& pSpec, const char* pKey) {
  return pSpec.contains(pKey) ? pSpec[pKey].cast<std::vector<T>>() : std::vector<T>();
}

void applyOverrides(onnc::Module& pModule, const py::dict& pOverrides) {
  for (auto item : pOverrides) {
    const std::string name = item.first.cast<std::string>();
    auto* tensor = dynamic_cast<onnc::Tensor*>(pModule.getValue(name));
    if (!tensor)
      throw std::invalid_argument("no tensor named " + name);
    const py::dict spec = item.second.cast<py::dict>();
    if (spec.contains("kind"))
      tensor->setKind(static_cast<onnc::Value::Type>(spec["kind"].cast<int>()));
    if (spec.contains("scale"))
      tensor->scale = listOf<float>(spec, "scale");
    if (spec.contains("zero_point"))
      tensor->zeroPoint = listOf<int32_t>(spec, "zero_point");
    if (spec.contains("qmethod"))
      tensor->qmethod = spec["qmethod"].cast<std::string>();
    if (spec.contains("qcoeff"))
      tensor->qcoeff = spec["qcoeff"].cast<int32_t>();
    if (spec.contains("dims"))
      tensor->dims = listOf<int64_t>(spec, "dims");
    if (spec.contains("data")) {
      const std::string bytes = spec["data"].cast<py::bytes>();
      auto buffer = std::make_shared<qelv::QELVTensor>();
      if (buffer->allocate(bytes.size() ? bytes.size() : 1, qelv::kCpuMemory, 0) != 0)
        throw std::runtime_error("no memory for " + name);
      std::memcpy(buffer->bytes(), bytes.data(), bytes.size());
      buffer->size = bytes.size();
      tensor->data = buffer;
    }
  }
}

py::dict run(const py::bytes& pModel, const py::dict& pInputs, const py::dict& pOverrides,
             int pSetting, uint32_t pTarget, int pLogLevel, const py::dict& pNormalizations,
             bool pCompress, int pRuns, bool pFuse) {
  const std::string bytes = pModel;
  Capture capture;
  g_Capture = &capture;
  StandIns standIns;
  const int savedLevel = qelv::Logging::s_GlobalLogLevel;
  if (pLogLevel >= 0)
    qelv::Logging::s_GlobalLogLevel = pLogLevel;

  QELVTargetOptions options;
  options.skipInterpreter = false;
  options.compress = pCompress;
  for (auto item : pNormalizations) {
    auto n = std::make_shared<qelv::QELVNormalize>();
    n->means = item.second.cast<std::vector<float>>();
    options.normalizations[item.first.cast<std::string>()] = n;
  }
  DenseMemInfo memInfo;
  std::chrono::steady_clock::time_point runStart;
  double runSeconds = -1.0;
  std::vector<double> eachRun;
  int status = 0;
  py::object error = py::none();
  {
    std::unique_ptr<onnc::Module> module(new onnc::Module(pSetting));
    HostBackend backend(options, pTarget);
    onnc::PassManager pm;
    qelv::testing::runGuarded(status, error, [&] {
      onnc::onnx::Reader reader;
      status = reader.parse(bytes.data(), bytes.size(), *module).code();
      if (status == 0) {
        auto* selection = new onnc::TensorSel();
        onnc::addStandardLowers(selection->getLowerRegistry());
        onnc::addTensorSelPasses(pm, selection);
        pm.add(new CallPass([&](onnc::Module& m) { applyOverrides(m, pOverrides); }));
        // fuse: the operator pairs the NPU runs as one, fused as a build
        // fuses them before its host run.
        if (pFuse)
          pm.add(new CallPass([](onnc::Module& m) {
            qelv::QELVFuseOptimizerPass(nullptr).runOnComputeGraph(*m.getRootComputeGraph());
          }));
        onnc::addLiveIntervalsPasses(pm);
        onnc::addMemAllocPasses(pm, &memInfo);
        onnc::addMemOperandPasses(pm);
        // The inputs in the order in which the interpreter takes them.
        pm.add(new CallPass([&](onnc::Module& m) {
          std::set<std::string> seen;
          for (onnc::ComputeOperand* arc : m.getComputeOperands()) {
            if (arc->kind != onnc::ComputeOperand::InputOperand || !arc->getValue())
              continue;
            const std::string& name = arc->getValue()->getName();
            if (!seen.insert(name).second)
              continue;
            // Inputs from the first missing one on are left out.
            if (!pInputs.contains(name))
              break;
            options.inputTensors.push_back(hostTensor(pInputs[py::str(name)].cast<Array>()));
          }
        }));
        pm.add(new CallPass([&](onnc::Module&) { runStart = std::chrono::steady_clock::now(); }));
        auto* interpreter = new qelv::InterpreterPass(&backend, &options, nullptr);
        pm.add(interpreter, &backend);
        pm.add(new CallPass([&](onnc::Module& m) {
          runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart)
                           .count();
          eachRun.push_back(runSeconds);
          // The same module again, as a session runs it: the outputs are
          // the last run's (each run reports its own; the capture keeps the
          // first report of a name within a run).
          for (int r = 1; r < pRuns; ++r) {
            capture.outputs.clear();
            const auto start = std::chrono::steady_clock::now();
            interpreter->runOnModule(m);
            eachRun.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
          }
        }));
        if (!pm.run(*module))
          status = 4;
      }
    });
  }
  onnc::shutdownManagedStatics();
  qelv::Logging::s_GlobalLogLevel = savedLevel;
  g_Capture = nullptr;

  py::dict d;
  d["status"] = status;
  d["error"] = error;
  py::dict outputs;
  for (const auto& entry : capture.outputs)
    outputs[py::str(entry.first)] = entry.second;
  d["outputs"] = outputs;
  d["normalized"] = capture.normalized;
  d["dumps"] = capture.dumps;
  d["reported"] = capture.reported;
  d["run_seconds"] = runSeconds;
  d["each_run_seconds"] = eachRun;
  return d;
}

py::list tables() {
  py::list all;
  for (const qelv::interp::Executor* e : qelv::interp::executors()) {
    py::list columns, rows;
    for (const qelv::interp::Slot& s : e->columns())
      columns.append(py::make_tuple(s.isOutput, s.index));
    for (const qelv::interp::Types& t : e->rowTypes()) {
      py::list row;
      for (size_t c = 0; c < e->columns().size(); ++c)
        row.append(static_cast<int>(t[c]));
      rows.append(row);
    }
    all.append(py::make_tuple(e->name(), columns, rows));
  }
  return all;
}

void defineInterpreter(py::module_& pModule) {
  py::module_ m = pModule.def_submodule("_interpreter", "host runs of the interpreter, for tests");
  m.def("run", &run, py::arg("model"), py::arg("inputs"), py::arg("overrides") = py::dict(),
        py::arg("setting") = 1, py::arg("target") = 0x46495245u, py::arg("log_level") = -1,
        py::arg("normalizations") = py::dict(), py::arg("compress") = false, py::arg("runs") = 1,
        py::arg("fuse") = false,
        "tensor selection, overrides, (fusion,) memory allocation and the interpreter pass");
  m.def("tables", &tables, "the registered dispatch tables: (operator, columns, rows)");
  m.def("duplicate_kinds", [] { return qelv::interp::duplicateKinds().size(); });
  m.def(
      "set_int8_conv_kernel",
      [](const std::string& pKernel) {
        static const std::map<std::string, qelv::interp::Int8ConvKernel> s_Kernels = {
            {"tiled", qelv::interp::kInt8Tiled},
            {"tiled_avx2", qelv::interp::kInt8TiledAvx2},
            {"tiled_plain", qelv::interp::kInt8TiledPlain},
            {"element_loop", qelv::interp::kInt8ElementLoop}};
        auto found = s_Kernels.find(pKernel);
        if (found == s_Kernels.end())
          throw py::value_error("no int8 convolution kernel '" + pKernel + "'");
        qelv::interp::setInt8ConvKernel(found->second);
      },
      "the int8 convolution kernel of the later runs: tiled (default), tiled_avx2 (no AVX-512 "
      "VNNI), tiled_plain (no AVX2) or element_loop");
}

} // namespace

QELV_PYBIND_REGISTER(interpreter, defineInterpreter);
