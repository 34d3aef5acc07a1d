//===- EmitModelTesting.cpp - libqelvc._emit.emit_model -------------------===//
//
// Lowers a model, lets a generation's register emitter (V2 unless
// options["target"] names another, e.g. "CORVU Lite") visit every operator and
// describes what it recorded:
//
//     r = _emit.emit_model(model.SerializeToString(),
//                          tensors={"x": {"kind": 3, "scale": [0.1], "zero_point": [0]}},
//                          options={"multi_surface": False, "direct_conv": True})
//     # direct_conv: convolutions tiled by the emitter itself (no tiling plan);
//     # batch_tiles: their batch handling (default on); surface_modes: the
//     # context's extra surface passes (bit 2: two surfaces, bit 4: three);
//     # means: {input name: [per-channel normalisation means]}
//     # plan_conv: the V2 tiling pass plans the convolutions first (the
//     # visits follow its plans); core_mode: the model core mode it plans for
//     # fuse: the fusion pass runs first (ConvRelu, ConvElu on Lite, ...)
//     # bias_records: the per-channel records that the tasks stream beside
//     # a bias are built after the visits, as the weight pass builds them
//     # (r["tensors"][bias name]["data"] then holds the records)
//     # transpose_plan: Lite steps every Transpose runs (see below)
//     r["status"], r["error"]
//     r["operators"]   # graph order: {"type", "name", "recorded", "tasks": [...]}
//     #   a task: {"name", "surface": (index, mask, count), "registers": {reg: value},
//     #            "patches": {reg: (tensor name, offset, a, b, c)}}
//     #   "can_emit": the context's support answer (Resize, OutputOperator)
//     r["values"]      # name -> {"kind", "dims", "size", "npu_size"}
//     r["tensors"]     # the context's NPU tensors, constants and tables: name -> {"dims", ...}
//
// options["t3_copy"] runs one T3 copy emitter on two tensors of the model in
// place of the visits; its tasks come back as r["copy_tasks"]:
//
//     {"emitter": "tiled", "input": "x", "output": "y", "strides": [0, 0]}
//     {"emitter": "unpad", "input": "x", "output": "y", "unpads": [0, 0, 1, 2, 0, 0, 1, 0]}
//     {"emitter": "group_repeat", "input": "x", "output": "y"}
//
// tensors overrides the lowered tensors' element kind and quantisation
// before the emitter runs (the annotations of a quantised build stand in).
//
//===----------------------------------------------------------------------===//
#include <qelv/binding/Registrar.h>
#include <qelv/binding/TestEntry.h>
#include <qelv/emit/lite/LiteEmitters.h>

#include <onnc/Core/PassManager.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/IR/ComputeGraph.h>
#include <onnc/IR/Module.h>
#include <onnc/IRReader/ONNXReader.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/ManagedStatic.h>
#include <onnc/Transforms/GraphBuildingPasses.h>
#include <onnc/Transforms/TensorSel.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTargetParams.h>
#include <qelv/QELVTargetType.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/QELVRegisterEmitVisitor.h>
#include <qelv/npuprep/PreparationPasses.h>
#include <qelv/npuprep/TilingPasses.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include "../../npuprep/ConstantQuantization.h"
#include "../v2/EmitCoreV2.h"
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>
#include <qelv/QELVTargetType.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace py = pybind11;

namespace {

void applyOverrides(onnc::Module& pModule, const py::dict& pTensors) {
  onnc::ComputeGraph* cg = pModule.getRootComputeGraph();
  for (auto item : pTensors) {
    const std::string name = item.first.cast<std::string>();
    auto* t = dynamic_cast<onnc::Tensor*>(pModule.getValue(name));
    if (!t)
      throw std::invalid_argument("no tensor " + name);
    py::dict o = item.second.cast<py::dict>();
    if (o.contains("kind"))
      t->setKind(static_cast<onnc::Value::Type>(o["kind"].cast<int>()));
    if (o.contains("dims"))
      t->dims = o["dims"].cast<std::vector<int64_t>>();
    if (o.contains("scale")) {
      t->scale = o["scale"].cast<std::vector<float>>();
      t->quantized = true;
      t->qmethod = t->scale.size() > 1 ? "channel" : "layer";
    }
    if (o.contains("zero_point"))
      t->zeroPoint = o["zero_point"].cast<std::vector<int32_t>>();
    if (o.contains("dtype"))
      t->dtype = o["dtype"].cast<std::string>();
    if (o.contains("data")) {
      py::array a = o["data"].cast<py::array>();
      if (t->data->allocate(static_cast<uint64_t>(a.nbytes()), qelv::kCpuMemory, 0) != 0)
        throw std::runtime_error("no memory");
      std::memcpy(t->data->bytes(), a.data(), static_cast<size_t>(a.nbytes()));
    }
  }
  (void)cg;
}

py::dict describeTask(const qelv::QELVRegisterTask& pTask) {
  py::dict d;
  d["name"] = pTask.name;
  d["surface"] = py::make_tuple(pTask.surfaceIndex, pTask.surfaceMask, pTask.core);
  py::dict regs, patches;
  for (const auto& r : pTask.registers)
    regs[py::int_(r.first)] = r.second.value;
  for (const auto& p : pTask.patches)
    patches[py::int_(p.second.reg)] =
        py::make_tuple(p.second.tensorName, p.second.value, p.second.a, p.second.b, p.second.c);
  d["registers"] = regs;
  d["patches"] = patches;
  py::list cut;
  for (const qelv::CutField& f : pTask.cutFields)
    cut.append(py::make_tuple(f.reg, f.lsb, f.width, f.value));
  d["cut"] = cut;
  return d;
}

py::dict describeBuffer(const qelv::QELVTensor& pTensor) {
  py::dict d;
  d["dims"] = pTensor.dims;
  d["pre_dims"] = pTensor.preLayoutDims;
  d["layout"] = static_cast<int>(pTensor.layout);
  d["category"] = static_cast<int>(pTensor.category);
  d["elem_type"] = static_cast<int>(pTensor.elemType);
  d["scales"] = pTensor.scales;
  d["zero_points"] = pTensor.zeroPoints;
  d["size"] = pTensor.size;
  const uint8_t* b = pTensor.data ? pTensor.bytes() : nullptr;
  d["data"] = b ? py::bytes(reinterpret_cast<const char*>(b), pTensor.size) : py::bytes();
  return d;
}

/// The tasks of one T3 copy emitter run on two of the module's tensors.
py::list emitT3Copy(QELVTargetContext& pContext, onnc::Module& pModule, const py::dict& pCopy) {
  auto tensor = [&](const char* pKey) -> onnc::Tensor& {
    const std::string name = pCopy[pKey].cast<std::string>();
    auto* t = dynamic_cast<onnc::Tensor*>(pModule.getValue(name));
    if (!t)
      throw std::invalid_argument("no tensor " + name);
    return *t;
  };
  const std::string emitter = pCopy["emitter"].cast<std::string>();
  auto record = std::make_shared<qelv::QELVOperator>();
  onnc::Tensor& in = tensor("input");
  onnc::Tensor& out = tensor("output");
  if (emitter == "tiled") {
    std::vector<int32_t> strides = {0, 0};
    if (pCopy.contains("strides"))
      strides = pCopy["strides"].cast<std::vector<int32_t>>();
    qelv::t3::emitTiledCopy(pContext, record, in, out, strides.at(0), strides.at(1));
  } else if (emitter == "unpad") {
    qelv::t3::emitUnpadCopy(pContext, record, in, out, pCopy["unpads"].cast<std::vector<int64_t>>());
  } else if (emitter == "group_repeat") {
    qelv::t3::emitGroupRepeatCopy(pContext, record, in, out, 0);
  } else {
    throw std::invalid_argument("no T3 copy emitter " + emitter);
  }
  py::list tasks;
  for (const auto& t : record->regTasks)
    tasks.append(describeTask(*t));
  return tasks;
}

py::dict emitModel(const py::bytes& pData, const py::dict& pTensors, const py::dict& pOptions) {
  std::unique_ptr<onnc::Module> module(new onnc::Module(1));
  py::dict result;
  py::list operators;
  py::dict values, tensors;
  int status = 0;
  py::object error = py::none();
  try {
    const std::string bytes = pData;
    onnc::onnx::Reader reader;
    status = reader.parse(bytes.data(), bytes.size(), *module).code();
    if (status == 0 && !qelv::testing::buildComputeGraph(*module))
      status = 4;
    if (status == 0) {
      applyOverrides(*module, pTensors);
      // The generation: "CORVU v2" unless the options name another.
      const std::string target =
          pOptions.contains("target") ? pOptions["target"].cast<std::string>() : "CORVU v2";
      QELVTargetParams params;
      qelv::selectTargetParams(params, target);
      QELVTargetOptions options;
      options.setTarget(target);
      if (pOptions.contains("multi_surface"))
        options.multiSurface = pOptions["multi_surface"].cast<bool>();
      if (pOptions.contains("global_fuse"))
        options.globalFuse = pOptions["global_fuse"].cast<bool>();
      if (pOptions.contains("core_mode")) {
        options.useCoreMode = true;
        options.modelCoreMode = pOptions["core_mode"].cast<int>();
      }
      QELVTargetContext ctx(params, options);
      if (pOptions.contains("surface_modes"))
        ctx.multiSurfaceModes = pOptions["surface_modes"].cast<int>();
      // An input's normalisation: its means and its stds (each one value a
      // channel; an input with stds alone takes means of 0).
      for (const char* key : {"means", "stds"})
        if (pOptions.contains(key))
          for (auto item : pOptions[key].cast<py::dict>()) {
            std::shared_ptr<qelv::QELVNormalize>& entry = ctx.normalizations[item.first.cast<std::string>()];
            if (!entry)
              entry = std::make_shared<qelv::QELVNormalize>();
            (std::string(key) == "means" ? entry->means : entry->stds) = item.second.cast<std::vector<float>>();
          }
      const bool copyOnly = pOptions.contains("t3_copy");
      if (copyOnly)
        result["copy_tasks"] = emitT3Copy(ctx, *module, pOptions["t3_copy"].cast<py::dict>());
      std::unique_ptr<qelv::QELVRegisterEmitVisitor> visitor =
          qelv::createRegisterEmitVisitor(ctx, pOptions.contains("query") &&
                                                   pOptions["query"].cast<bool>());
      onnc::ComputeGraph* cg = module->getRootComputeGraph();
      if (pOptions.contains("plan_conv") && pOptions["plan_conv"].cast<bool>())
        qelv::QELVTilingPass(&ctx).runOnComputeGraph(*cg);
      // fuse: the operator pairs the NPU runs as one, fused as a build does.
      if (pOptions.contains("fuse") && pOptions["fuse"].cast<bool>())
        qelv::QELVFuseOptimizerPass(&ctx).runOnComputeGraph(*cg);
      // direct_conv: convolutions by the emitter's own tiling (no plan).
      const bool directConv = pOptions.contains("direct_conv") && pOptions["direct_conv"].cast<bool>();
      // transpose_plan: the Lite steps every Transpose runs instead of its
      // planner's, each {"mode", "in", "out", "pads", "unpads", "params"}.
      std::vector<qelv::lite::TransposeStep> plan;
      if (pOptions.contains("transpose_plan"))
        for (auto item : pOptions["transpose_plan"].cast<py::list>()) {
          const py::dict d = item.cast<py::dict>();
          qelv::lite::TransposeStep step;
          step.mode = d["mode"].cast<int32_t>();
          auto copy = [&d](const char* pKey, auto& pTo) {
            if (!d.contains(pKey))
              return;
            const auto v = d[pKey].cast<std::vector<int64_t>>();
            for (size_t i = 0; i < pTo.size() && i < v.size(); ++i)
              pTo[i] = static_cast<typename std::decay<decltype(pTo[0])>::type>(v[i]);
          };
          copy("in", step.inShape);
          copy("out", step.outShape);
          copy("pads", step.pads);
          copy("unpads", step.unpads);
          if (d.contains("params")) {
            step.flag = true;
            copy("params", step.params);
          }
          plan.push_back(step);
        }
      const bool batchTiles = !pOptions.contains("batch_tiles") || pOptions["batch_tiles"].cast<bool>();
      // As the backend does: the generations other than V2 answer the
      // support-query pass first.
      if (!copyOnly && params.target_type != qelv::kTargetV2 &&
          !(pOptions.contains("query") && pOptions["query"].cast<bool>())) {
        std::unique_ptr<qelv::QELVRegisterEmitVisitor> query =
            qelv::createRegisterEmitVisitor(ctx, true);
        for (onnc::ComputeOperator& op : *cg)
          static_cast<const onnc::ComputeOperator&>(op).accept(*query);
      }
      for (onnc::ComputeOperator& op : *cg) {
        if (copyOnly)
          break;
        if (!plan.empty() && onnc::Transpose::isKind(&op)) {
          qelv::OperatorRecord record = qelv::lite::emitTransposePlan(ctx, op, plan, true);
          if (record && !record->regTasks.empty())
            ctx.recordOperator(&op, record);
          continue;
        }
        if (directConv && onnc::Conv::isKind(&op)) {
          auto record = std::make_shared<qelv::QELVOperator>();
          const auto& conv = static_cast<const onnc::Conv&>(op);
          if (qelv::v2::emitConvChecked(ctx, record, conv, nullptr, nullptr, batchTiles, false, &conv))
            ctx.recordOperator(&op, record);
          continue;
        }
        static_cast<const onnc::ComputeOperator&>(op).accept(*visitor);
      }
      if (pOptions.contains("bias_records") && pOptions["bias_records"].cast<bool>())
        qelv::npu::registerBiasRecords(ctx, *cg);
      for (onnc::ComputeOperator& op : *cg) {
        py::dict d;
        d["type"] = op.getTypeName().str();
        d["name"] = op.getInstanceName();
        auto it = ctx.operatorMap.find(&op);
        d["recorded"] = it != ctx.operatorMap.end();
        auto verdict = ctx.supportMap.find(&op);
        d["supported"] = verdict == ctx.supportMap.end() ? py::object(py::none())
                                                         : py::object(py::bool_(verdict->second));
        // The support questions of the context that decide the visit.
        if (onnc::Resize::isKind(&op))
          d["can_emit"] = ctx.canEmitResize(op);
        if (onnc::OutputOperator::isKind(&op))
          d["can_emit"] = ctx.canEmitOutputOperator(op);
        py::list tasks;
        if (it != ctx.operatorMap.end())
          for (const auto& t : it->second->regTasks)
            tasks.append(describeTask(*t));
        d["tasks"] = tasks;
        py::list ins, outs;
        for (const onnc::Value* v : op.getInputs())
          ins.append(v ? v->getName() : std::string());
        for (const onnc::Value* v : op.getOutputs())
          outs.append(v ? v->getName() : std::string());
        d["inputs"] = ins;
        d["outputs"] = outs;
        operators.append(d);
      }
      for (const auto& t : ctx.tensorMap)
        tensors[py::str(t.first)] = describeBuffer(*t.second);
      for (const auto& t : ctx.constTensorMap)
        tensors[py::str(t.first)] = describeBuffer(*t.second);
      for (const auto& t : ctx.lutTensorMap)
        tensors[py::str(t.first)] = describeBuffer(*t.second);
    }
  } catch (const onnc::FatalError& e) {
    if (!e.printed())
      std::fprintf(stderr, "E QELV: %s\n", e.what());
    status = e.status();
    error = py::str(e.message());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  if (status == 0 || error.is_none() == false) {
    for (const auto& entry : module->getValues()) {
      const auto* t = dynamic_cast<const onnc::Tensor*>(entry.second);
      if (!t)
        continue;
      py::dict v;
      v["kind"] = static_cast<int>(t->kind());
      v["dims"] = t->dims;
      v["size"] = t->data ? t->data->size : 0;
      v["npu_size"] = t->data ? t->data->npuByteSize : 0;
      v["split"] = t->layoutFlag;
      v["width_align"] = t->layoutCountB;
      values[py::str(entry.first)] = v;
    }
  }
  result["status"] = status;
  result["error"] = error;
  result["operators"] = operators;
  result["values"] = values;
  result["tensors"] = tensors;
  module.reset();
  onnc::shutdownManagedStatics();
  return result;
}

void defineEmitModel(py::module_& pModule) {
  py::module_ m = pModule.attr("_emit").cast<py::module_>();
  m.def("emit_model", &emitModel, py::arg("data"), py::arg("tensors") = py::dict(),
        py::arg("options") = py::dict(),
        "lower a model and run a generation's register emitter (V2 unless options[\"target\"]) over its graph");
}

} // namespace

QELV_PYBIND_REGISTER(emitmodel, defineEmitModel);
