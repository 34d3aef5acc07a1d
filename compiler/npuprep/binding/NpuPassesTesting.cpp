//===- NpuPassesTesting.cpp - libqelvc._npu: the NPU passes from Python ---===//
//
// Reads a model, builds its compute graph (tensor selection), runs the named
// pipeline steps with a target context of the given target and describes
// the result:
//
//     from libqelvc import _npu
//     r = _npu.run(data, "CORVU v2", ["QELVTileGroupConv", "QELVTilingPass"])
//     r["operators"], r["values"]           # as libqelvc._passes.compile
//     r["tiling"]                           # conv instance name -> [tile dict, ...]
//     r["status"], r["error"]
//     r = _npu.run(data, "CORVU v2", ["memory", "QELVModelBuildPass"], output_path="out")
//     r["model"], r["mini"]                 # the serialised model, the mini model's bytes
//
// The step name "memory" stands for the memory pipelines over the target's
// own tensor sizes.
//
//===----------------------------------------------------------------------===//
#include <qelv/binding/Registrar.h>

#include <qelv/binding/DescribeModule.h>

#include <onnc/Core/PassManager.h>
#include <onnc/IR/Module.h>
#include <onnc/IRReader/ONNXReader.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/ManagedStatic.h>
#include <onnc/Transforms/Pipelines.h>
#include <onnc/Transforms/TensorSel.h>
#include <qelv/QELVModel.h>
#include <qelv/PipelineSteps.h>
#include <qelv/QELVOperatorTilingInfo.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTargetOptions.h>

#include <pybind11/stl.h>

namespace py = pybind11;

namespace {

using namespace qelv::testing;

py::dict describeTile(const qelv::QELVTileConfig& t) {
  py::dict d;
// One name gives both the key and the member access, so the keys Python sees are exactly the C++
// member names, and renaming a member changes what the tests must read.
#define QELV_FIELD(F) d[#F] = t.F;
  QELV_FIELD(is_depthwise) QELV_FIELD(is_argb) QELV_FIELD(has_bias) QELV_FIELD(data_reuse)
  QELV_FIELD(weight_reuse) QELV_FIELD(in_precision) QELV_FIELD(in_precision_reg)
  QELV_FIELD(second_precision_reg) QELV_FIELD(total_y_tiles) QELV_FIELD(x_tile_count)
  QELV_FIELD(x_index) QELV_FIELD(y_tile_count) QELV_FIELD(y_index) QELV_FIELD(k_tile_count)
  QELV_FIELD(k_index) QELV_FIELD(in_tile_shape) QELV_FIELD(out_tile_shape)
  QELV_FIELD(weight_tile_shape) QELV_FIELD(bias_tile) QELV_FIELD(in_shape) QELV_FIELD(out_shape)
  QELV_FIELD(weight_shape) QELV_FIELD(bias) QELV_FIELD(dilations) QELV_FIELD(strides)
  QELV_FIELD(tile_pads) QELV_FIELD(batch_index) QELV_FIELD(xstart) QELV_FIELD(ystart)
  QELV_FIELD(channel_start) QELV_FIELD(kstart) QELV_FIELD(out_xstart) QELV_FIELD(out_ystart)
  QELV_FIELD(bank_count) QELV_FIELD(data_banks) QELV_FIELD(weight_banks) QELV_FIELD(core_index)
  QELV_FIELD(core_num) QELV_FIELD(core_mask) QELV_FIELD(mc_flags)
#undef QELV_FIELD
  return d;
}

// Parses, selects, runs the named steps and describes the result in one call. Failures inside the
// try come back as values: status is 0, the reader's code, 4 when the pass manager reports
// failure, a fatal error's own status, or 1 for another standard exception. Only "status" and
// "error" are certain to be present, since an exception thrown before the description leaves d
// without the other keys.
py::dict run(const py::bytes& pData, const std::string& pTarget,
             const std::vector<std::string>& pSteps, int pSetting, int pCoreMode,
             const std::string& pOutputPath, const std::string& pDumpDir) {
  const std::string bytes = pData;
  std::unique_ptr<onnc::Module> module(new onnc::Module(pSetting));
  py::dict d;
  int status = 0;
  py::object error = py::none();
  try {
    QELVTargetOptions options;
    options.setTarget(pTarget);
    options.useCoreMode = true;
    options.modelCoreMode = pCoreMode;
    options.outputPath = onnc::Path(pOutputPath);
    options.dumpDir = onnc::Path(pDumpDir);
    QELVTargetParams params;
    qelv::selectTargetParams(params, pTarget);
    QELVTargetContext context(params, options);
    // The context and memInfo are declared ahead of the pass manager because passes receive
    // pointers to them: locals are destroyed in reverse order, so pm goes first.
    qelv::QELVTargetMemInfo memInfo(&context);

    onnc::onnx::Reader reader;
    status = reader.parse(bytes.data(), bytes.size(), *module).code();
    if (status == 0) {
      onnc::PassManager pm;
      auto* selection = new onnc::TensorSel();
      onnc::addStandardLowers(selection->getLowerRegistry());
      onnc::addTensorSelPasses(pm, selection);
      qelv::PipelineStepArgs args;
      args.context = &context;
      for (const std::string& name : pSteps) {
        // Tested before the registry lookup, so a registered step called "memory" would not be
        // reached. Its place in the list matters: only steps named after it run with memory
        // allocated.
        if (name == "memory") {
          onnc::addLiveIntervalsPasses(pm);
          onnc::addMemAllocPasses(pm, &memInfo);
          onnc::addMemOperandPasses(pm);
          continue;
        }
        qelv::PipelineStepFn step = qelv::PipelineSteps::find(name);
        // Thrown while the pipeline is still being assembled, so one unknown name means that no
        // pass runs: ["QELVTilingPass", "x"] ends with status 1 and no "tiling" key, not with a
        // partial result.
        if (!step)
          throw std::invalid_argument("no pipeline step named " + name);
        args.step = name;
        step(pm, args);
      }
      if (!pm.run(*module))
        status = 4;
    }
    // Also reached with a nonzero reader code or status 4, so a failed run still shows what the
    // module held when it stopped.
    py::dict all = describeModule(*module);
    for (auto item : all)
      d[item.first] = item.second;
    py::dict tiling;
    if (onnc::ComputeGraph* cg = module->getRootComputeGraph())
      for (const onnc::ComputeOperator& op : *cg)
        for (const auto& entry : context.tilingMap) {
          const auto* key = static_cast<const onnc::ComputeOperator*>(entry.first);
          // A plan matches by address or, failing that, by instance name, so it is still found
          // when the operator now in the graph is another object of the same name. If several
          // entries match one name, the last one visited fills the key.
          if (key != &op && !(op.getInstanceName() == key->getInstanceName()))
            continue;
          py::list tiles;
          for (const qelv::QELVTileConfig& t : entry.second->tiles)
            tiles.append(describeTile(t));
          tiling[text(op.getInstanceName())] = tiles;
        }
    d["tiling"] = tiling;
    d["model"] = py::none();
    d["mini"] = py::none();
    if (context.model) {
      std::shared_ptr<qelv::QELVTensor> bytes;
      // A failed serialisation leaves "model" as None and does not change the status. py::bytes
      // copies the buffer, so the result outlives the context.
      if (context.model->serialize(bytes))
        d["model"] = py::bytes(reinterpret_cast<const char*>(bytes->bytes()), bytes->size);
      if (const auto& mini = context.model->miniModelData)
        d["mini"] = py::bytes(reinterpret_cast<const char*>(mini->bytes()), mini->size);
    }
  } catch (const onnc::FatalError& e) {
    status = e.status();
    error = text(e.message());
  } catch (const std::exception& e) {
    status = 1;
    error = text(e.what());
  }
  d["status"] = status;
  d["error"] = error;
  // The module has to go before the managed statics; left to the unique_ptr it would be destroyed
  // on return, after the shutdown. The context and the pass manager are already gone, as their
  // scope is the try block.
  module.reset();
  onnc::shutdownManagedStatics();
  return d;
}

void defineNpu(py::module_& pModule) {
  py::module_ m = pModule.def_submodule("_npu", "the NPU preparation and tiling passes, for tests");
  m.def("run", &run, py::arg("data"), py::arg("target"), py::arg("steps"), py::arg("setting") = 1,
        py::arg("core_mode") = 7, py::arg("output_path") = "", py::arg("dump_dir") = ".",
        "tensor selection, then the named pipeline steps");
}

} // namespace

QELV_PYBIND_REGISTER(npu, defineNpu);
