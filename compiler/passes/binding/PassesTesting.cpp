//===- PassesTesting.cpp - libqelvc._passes: the pass pipelines from Python
//
// Test entries that read a model into a module and run passes of this layer:
//
//     from libqelvc import _passes
//     r = _passes.clean(data, ["RemoveTrainingNodes", "EliminateCast"])
//     r["results"], r["model"]      # pass results, the module's ONNX graph exported
//     r = _passes.optimize(data, ["eliminate_identity", "turn_3d_to_4d"])
//     r = _passes.compile(data, setting=1, ir_passes=["ExpandBatchNormalization"],
//                         alignment=64)
//     r["operators"], r["values"]   # the root compute graph (see _lowering)
//     r["graphs"]                   # compute graph name -> operator instance names
//     r["allocations"]              # value -> (offset, length)
//     r["intervals"]                # value -> (start, end)
//     r["interferences"]            # value -> [values]
//     r["operands"]                 # [(value, source, target, kind, offset, length)]
//     r["dumps"]                    # printed analyses by pass name
//
// Every entry returns "status" (0, 4 when a pass failed, or the fatal
// error's status) and "error" (the fatal error's message or None).
//
//===----------------------------------------------------------------------===//
#include <qelv/PipelineSteps.h>
#include <qelv/binding/Registrar.h>

#include <qelv/binding/DescribeModule.h>
#include <qelv/binding/TestEntry.h>

#include <onnc/Core/PassManager.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/IR/IRBuilder.h>
#include <onnc/IR/Module.h>
#include <onnc/IRReader/ONNXReader.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/IOStream.h>
#include <onnc/Support/ManagedStatic.h>
#include <onnc/Target/TargetMemInfo.h>
#include <onnc/Transforms/BuildQuantizations.h>
#include <onnc/Transforms/GraphBuildingPasses.h>
#include <onnc/Transforms/IROptimizationPasses.h>
#include <onnc/Transforms/LinearScanMemAlloc.h>
#include <onnc/Transforms/LiveIntervals.h>
#include <onnc/Transforms/MemOperands.h>
#include <onnc/Transforms/ONNXCleanupPasses.h>
#include <onnc/Transforms/ONNXOptPass.h>
#include <onnc/Transforms/Pipelines.h>
#include <onnc/Transforms/TensorSel.h>
#include <onnc/Transforms/UpdateGraphOutputSize.h>

#include <pybind11/stl.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace py = pybind11;

namespace qelv {
namespace testing {

/// Every tensor takes its element count times its element size, at one
/// alignment for all (the NPU targets' rule).
class PlainMemInfo : public onnc::TargetMemInfo {
public:
  PlainMemInfo(uint32_t pAlignment, uint64_t pLimit) : m_Alignment(pAlignment), m_Limit(pLimit) {}
  // The limit given to compile reaches the allocator through this method; the LinearScanMemAlloc
  // pass fails when its plan passes the size reported here.
  uint64_t getGlobalMemSize() const override { return m_Limit; }
  // Multiplies the dimensions, then the element width, and leaves any rounding to the alignment
  // passed along. A tensor of dims [2, 3, 4] with 4-byte elements gives 24 * 4 = 96 bytes; a
  // tensor without dims counts as one element.
  onnc::MemSize getTensorMemSize(const onnc::Tensor& pTensor) override {
    uint64_t n = 1;
    // A negative dimension counts as 0 and makes the whole size 0; cast directly to uint64_t it
    // would become a huge factor instead.
    for (int64_t d : pTensor.getDimensions())
      n *= static_cast<uint64_t>(d < 0 ? 0 : d);
    int width = 4;
    // These kinds take a flat 8 bytes per element and never reach getElementSize, so a string
    // tensor of dims [2, 3] takes 48 bytes whatever its strings hold.
    switch (pTensor.kind()) {
    case onnc::Value::kString:
    case onnc::Value::kUndefined:
    case onnc::Value::kComplex64:
    case onnc::Value::kComplex128:
      width = 8;
      break;
    default:
      width = onnc::getElementSize(pTensor.kind());
    }
    return onnc::MemSize(n * static_cast<uint64_t>(width), m_Alignment);
  }

private:
  uint32_t m_Alignment;
  uint64_t m_Limit;
};

} // namespace testing
} // namespace qelv

namespace {

using namespace qelv::testing;

// A std::function, because the table below mixes plain factory functions with a lambda. The caller
// owns the pass it gets.
typedef std::function<onnc::ModulePass*()> PassMaker;

const std::map<std::string, PassMaker>& namedPasses() {
  // Built on the first call and kept for later ones. BuildInitializers needs the lambda because
  // its factory has a default argument, which is lost when a function is stored as a pointer;
  // called this way the pass keeps the ONNX data.
  static const std::map<std::string, PassMaker> s_Passes = {
      {"RemoveTrainingNodes", onnc::createRemoveTrainingNodesPass},
      {"ExtractConstToInitializer", onnc::createExtractConstToInitializerPass},
      {"EliminateCast", onnc::createEliminateCastPass},
      {"UpdateGraphOutputSize", onnc::createUpdateGraphOutputSizePass},
      {"DeadNodeElimination", onnc::createDeadNodeEliminationPass},
      {"BookONNXGraphs", onnc::createBookONNXGraphsPass},
      {"BuildInitializers", [] { return onnc::createBuildInitializersPass(); }},
      {"BuildInputOperators", onnc::createBuildInputOperatorsPass},
      {"BuildOutputOperators", onnc::createBuildOutputOperatorsPass},
      {"BuildQuantizations", onnc::createBuildQuantizationsPass},
      {"ReleaseInitializerData", onnc::createReleaseInitializerDataPass},
  };
  return s_Passes;
}

/// Reads the bytes into a new module, runs pBody on it and records the
/// outcome; pDescribe adds what the caller wants to see of the module.
py::dict runOnModel(const py::bytes& pData, int pSetting,
                    const std::function<bool(onnc::Module&)>& pBody,
                    const std::function<void(onnc::Module&, py::dict&)>& pDescribe) {
  const std::string bytes = pData;
  // Held by pointer rather than as a plain local so that it can be destroyed at a chosen point
  // below, ahead of the managed statics.
  std::unique_ptr<onnc::Module> module(new onnc::Module(pSetting));
  int status = 0;
  py::object error = py::none();
  py::dict d;
  runGuarded(status, error, [&] {
    onnc::onnx::Reader reader;
    status = reader.parse(bytes.data(), bytes.size(), *module).code();
    // The body runs only on a model that parsed. The description runs in either case, so after a
    // failed parse or a failed pass the caller still sees the state the module reached.
    if (0 == status && !pBody(*module))
      status = 4;
    pDescribe(*module, d);
  });
  // Set after the guarded part, so both keys are there even when a fatal error cut the description
  // short, and they win over entries of the same name that pDescribe wrote.
  d["status"] = status;
  d["error"] = error;
  // The module goes first, while the managed statics still exist, since its destruction may need
  // them. Everything Python gets must therefore already be copied into d.
  module.reset();
  onnc::shutdownManagedStatics();
  return d;
}

// A module without a root tensor graph gives empty bytes instead of being passed to the
// serializer.
py::bytes exportModule(const onnc::Module& pModule) {
  std::string out;
  if (pModule.getRootTensorGraph())
    onnc::serializeModule(out, pModule);
  return py::bytes(out);
}

py::dict clean(const py::bytes& pData, const std::vector<std::string>& pPasses, int pSetting,
               unsigned pBatchSize) {
  // Lives outside both lambdas because the body fills it and the description reads it; after a
  // failed parse it is simply empty.
  py::list results;
  return runOnModel(
      pData, pSetting,
      [&](onnc::Module& pModule) {
        const unsigned before = onnc::batchSizeOption().getValue();
        // The batch size is an option outside the module, so it has to be set before the first
        // pass runs.
        onnc::batchSizeOption() = pBatchSize;
        bool ok = true;
        for (const std::string& name : pPasses) {
          auto it = namedPasses().find(name);
          if (it == namedPasses().end())
            throw std::invalid_argument("no pass named " + name);
          // Each pass is created, run and deleted within one turn of the loop. No PassManager is
          // involved, so nothing runs except the named passes, in the order given.
          std::unique_ptr<onnc::ModulePass> pass(it->second());
          const unsigned r = pass->runOnModule(pModule);
          // Recorded before the failure check, so the failing pass's code is the last entry: with
          // three names of which the second fails, the list has two entries and the status is 4.
          results.append(r);
          if (onnc::Pass::IsFailed(r)) {
            ok = false;
            break;
          }
        }
        onnc::batchSizeOption() = before;
        return ok;
      },
      [&](onnc::Module& pModule, py::dict& d) {
        d["results"] = results;
        d["model"] = exportModule(pModule);
        d["values"] = describeModule(pModule)["values"];
        py::list graphs;
        for (const auto& booking : pModule.getOnnxGraphs())
          graphs.append(text(booking.first));
        // These are the keys of the booked ONNX graphs; the entry "graphs" below holds the names
        // of the compute graphs. Comparing the two shows what BookONNXGraphs made.
        d["bookings"] = graphs;
        py::list computeGraphs;
        for (const auto& entry : pModule.getComputeGraphs())
          computeGraphs.append(text(entry.first));
        d["graphs"] = computeGraphs;
      });
}

py::dict optimize(const py::bytes& pData, const std::vector<std::string>& pNames,
                  int pSetting) {
  // Shared by both lambdas. It stays 0 when the model does not parse, so read it together with the
  // status.
  int result = 0;
  return runOnModel(
      pData, pSetting,
      [&](onnc::Module& pModule) {
        // All the names go into one pass that runs once, unlike clean, which runs a separate pass
        // for each name.
        onnc::ONNXOptPass pass;
        for (const std::string& name : pNames)
          pass.addOptimizerPassName(name);
        result = pass.runOnModule(pModule);
        return !onnc::Pass::IsFailed(result);
      },
      [&](onnc::Module& pModule, py::dict& d) {
        d["result"] = result;
        d["model"] = exportModule(pModule);
      });
}

// Reads the analyses back out of the pass manager, so the manager and the module must both still
// be alive. A pass that is not in the manager leaves its table empty or its dump out, but the five
// keys are set regardless.
void describeMemory(onnc::Module& pModule, onnc::PassManager& pPM, py::dict& d) {
  py::dict allocations, intervals, interferences, dumps;
  auto dumpOf = [&](onnc::PassID pID, const char* pName) {
    if (onnc::Pass* p = pPM.lookup(pID)) {
      std::ostringstream os;
      onnc::BasicOStrStream* s = nullptr;
      std::string textOut;
      s = new onnc::BasicOStrStream(textOut);
      p->print(*s, &pModule);
      // The stream writes into textOut, so it is flushed and deleted before the string is read.
      s->flush();
      delete s;
      dumps[pName] = text(textOut);
    }
  };
  // The cast relies on lookup by the class's own id returning that class. Entries are keyed by
  // value name, so of two values with one name the later replaces the earlier.
  if (auto* data = static_cast<onnc::MemAllocData*>(pPM.lookup(onnc::MemAllocData::id())))
    for (const auto& entry : data->allocations())
      allocations[text(entry.first->getName())] =
          py::make_tuple(entry.second.offset, entry.second.length);
  if (auto* data =
          static_cast<onnc::LiveIntervalsData*>(pPM.lookup(onnc::LiveIntervalsData::id()))) {
    // Optional: without the matrix the intervals are still listed and only the interferences stay
    // empty.
    auto* matrix = static_cast<onnc::LiveValueMatrix*>(pPM.lookup(onnc::LiveValueMatrix::id()));
    for (const onnc::LiveInterval* interval : data->getSortedIntervals()) {
      const py::str name = text(interval->value().getName());
      // Both ends are slot numbers and belong to the range: (2, 5) and (5, 7) share slot 5 and so
      // interfere. Reading them needs an interval with at least one segment.
      intervals[name] = py::make_tuple(interval->getStart()->index, interval->getEnd()->index);
      if (matrix) {
        py::list n;
        for (const onnc::LiveInterval* other : matrix->getInterferences(*interval))
          n.append(text(other->value().getName()));
        interferences[name] = n;
      }
    }
  }
  dumpOf(onnc::BuildSlotIndexes::id(), "BuildSlotIndexes");
  dumpOf(onnc::LiveIntervals::id(), "LiveIntervals");
  dumpOf(onnc::LiveValueMatrix::id(), "LiveValueMatrix");
  dumpOf(onnc::LinearScanMemAlloc::id(), "LinearScanMemAlloc");
  py::list operands;
  // The operands come from the module, not from a pass, so they are listed even when no memory
  // passes ran.
  for (onnc::ComputeOperand* arc : pModule.getComputeOperands()) {
    auto name = [&](const onnc::ComputeOperator* pOp) {
      // Both branches are wrapped in py::object because the conditional needs one common type; a
      // missing operator becomes None.
      return pOp ? py::object(text(pOp->getInstanceName())) : py::object(py::none());
    };
    operands.append(py::make_tuple(text(arc->getValue() ? arc->getValue()->getName() : ""),
                                   name(arc->getSourceOperator()),
                                   name(arc->getTargetOperator()), arc->kind, arc->offset,
                                   arc->length));
  }
  d["allocations"] = allocations;
  d["intervals"] = intervals;
  d["interferences"] = interferences;
  d["operands"] = operands;
  d["dumps"] = dumps;
}

py::dict compile(const py::bytes& pData, int pSetting, const std::vector<std::string>& pIRPasses,
                 bool pMemory, uint32_t pAlignment, uint64_t pLimit) {
  // Declared before the pass manager and so destroyed after it, because the allocation pass keeps
  // a pointer to this object.
  PlainMemInfo memInfo(pAlignment, pLimit);
  // Outlives the body so that the description can still look up the analyses its passes hold.
  onnc::PassManager pm;
  return runOnModel(
      pData, pSetting,
      [&](onnc::Module& pModule) {
        auto* selection = new onnc::TensorSel();
        onnc::addStandardLowers(selection->getLowerRegistry());
        onnc::addTensorSelPasses(pm, selection);
        for (const std::string& name : pIRPasses) {
          onnc::ModulePass* pass = onnc::createIROptimizationPass(name);
          // The factory gives null for an unknown name. The error is raised while the pipeline is
          // still being put together, so no pass has run by then.
          if (!pass)
            throw std::invalid_argument("no IR optimisation pass named " + name);
          pm.add(pass);
        }
        if (pMemory) {
          // The order matters: allocation works on the live intervals, so their passes are added
          // ahead of it.
          onnc::addLiveIntervalsPasses(pm);
          onnc::addMemAllocPasses(pm, &memInfo);
          onnc::addMemOperandPasses(pm);
        }
        return pm.run(pModule);
      },
      [&](onnc::Module& pModule, py::dict& d) {
        py::dict all = describeModule(pModule);
        // Copied in first, so the keys set below replace entries of the same name.
        for (auto item : all)
          d[item.first] = item.second;
        py::dict graphs;
        for (const auto& entry : pModule.getComputeGraphs()) {
          py::list ops;
          // An operator without an instance name is listed by its type name, so the list keeps one
          // entry per operator, in graph order.
          for (const onnc::ComputeOperator& op : *entry.second)
            ops.append(text(op.getInstanceName().empty() ? op.getTypeName().str()
                                                         : op.getInstanceName()));
          graphs[text(entry.first)] = ops;
        }
        d["graphs"] = graphs;
        d["root"] = pModule.getRootComputeGraph()
                        ? py::object(text(pModule.getRootComputeGraph()->name()))
                        : py::object(py::none());
        d["model"] = exportModule(pModule);
        describeMemory(pModule, pm, d);
      });
}

void definePasses(py::module_& pModule) {
  py::module_ m = pModule.def_submodule("_passes", "the pass pipelines, for tests");
  // The py::arg entries are matched to the C++ parameters by position, so a parameter added or
  // moved in clean has to be added or moved here too.
  m.def("clean", &clean, py::arg("data"), py::arg("passes"), py::arg("setting") = 1,
        py::arg("batch_size") = 0u, "run the named ONNX-graph passes one after the other");
  m.def("optimize", &optimize, py::arg("data"), py::arg("passes"), py::arg("setting") = 1,
        "ONNXOptPass with the named optimizer passes");
  m.def("optimizer_passes", &onnc::getRegisteredOptimizerPasses,
        "the names the optimizer pass registry holds");
  // Lists the fixed name table in index order, whereas optimizer_passes asks the registry, so the
  // two can be compared.
  m.def("optimizer_pass_names", []() {
    std::vector<std::string> names;
    for (unsigned i = 0; i < onnc::kNumOptimizerPassNames; ++i)
      names.push_back(onnc::getOptimizerPassName(i));
    return names;
  }, "the optimizer pass-name table, by index");
  m.def("pipeline_steps", &qelv::PipelineSteps::names,
        "the names of the pipeline steps the library registers");
  // With the defaults the pipeline is tensor selection followed by the memory passes, without any
  // IR optimisation pass.
  m.def("compile", &compile, py::arg("data"), py::arg("setting") = 1,
        py::arg("ir_passes") = std::vector<std::string>(), py::arg("memory") = true,
        py::arg("alignment") = 64u, py::arg("limit") = 0ull,
        "tensor selection, IR optimisation passes and memory allocation");
}

} // namespace

QELV_PYBIND_REGISTER(passes, definePasses);
