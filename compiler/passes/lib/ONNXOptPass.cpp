//===- ONNXOptPass.cpp - The onnx optimizer over the module's ONNX graph --===//
#include <onnc/Transforms/ONNXOptPass.h>

#include "ONNXGraphUtils.h"
#include "OptimizerPasses.h"

#include <onnc/IR/IRBuilder.h>
#include <onnc/IR/Module.h>

#include <onnx/common/ir_pb_converter.h>
#include <onnxoptimizer/pass_manager.h>
// GCC 12 takes the optimizer passes' vector copies for frees of non-heap
// memory once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#include <onnxoptimizer/passes/eliminate_deadend.h>
#include <onnxoptimizer/passes/eliminate_identity.h>
#include <onnxoptimizer/passes/eliminate_nop_dropout.h>
#include <onnxoptimizer/passes/eliminate_nop_monotone_argmax.h>
#include <onnxoptimizer/passes/eliminate_nop_pad.h>
#include <onnxoptimizer/passes/eliminate_nop_transpose.h>
#include <onnxoptimizer/passes/eliminate_unused_initializer.h>
#include <onnxoptimizer/passes/extract_constant_to_initializer.h>
#include <onnxoptimizer/passes/fuse_add_bias_into_conv.h>
#include <onnxoptimizer/passes/fuse_bn_into_conv.h>
#include <onnxoptimizer/passes/fuse_consecutive_concats.h>
#include <onnxoptimizer/passes/fuse_consecutive_log_softmax.h>
#include <onnxoptimizer/passes/fuse_consecutive_reduce_unsqueeze.h>
#include <onnxoptimizer/passes/fuse_consecutive_squeezes.h>
#include <onnxoptimizer/passes/fuse_consecutive_transposes.h>
#include <onnxoptimizer/passes/fuse_matmul_add_bias_into_gemm.h>
#include <onnxoptimizer/passes/fuse_pad_into_conv.h>
#include <onnxoptimizer/passes/fuse_transpose_into_gemm.h>
#include <onnxoptimizer/passes/lift_lexical_references.h>
#include <onnxoptimizer/passes/nop.h>
#include <onnxoptimizer/passes/split.h>
#pragma GCC diagnostic pop

#include <functional>
#include <iostream>
#include <map>
#include <memory>

namespace onnx {
namespace optimization {
namespace {

/// The optimizer passes of this system: 22 of the onnx optimizer and the 14
/// own ones, each under the name it reports. Built on first use, read only
/// afterwards.
class OptimizerPassRegistry {
public:
  OptimizerPassRegistry() {
    add<NopEmptyPass>();
    add<EliminateDeadEnd>();
    add<EliminateNopDropout>();
    add<EliminateIdentity>();
    add<EliminateNopMonotoneArgmax>();
    add<EliminateNopPad>();
    add<EliminateNopTranspose>();
    add<EliminateUnusedInitializer>();
    add<ExtractConstantToInitializer>();
    add<FuseAddBiasIntoConv>();
    add<FuseTwoReshape>();
    add<SwapReluReshape>();
    add<FuseTransposeIntoMatmul>();
    add<FuseMulIntoGemm>();
    add<ReplaceGemmByConv>();
    add<ReplaceGroupByConv>();
    add<ReplacePadByConv>();
    add<ReplaceMatmulByConv>();
    add<ReplaceMatmulByMul>();
    add<FuseBNIntoConv>();
    add<FuseMulIntoConv>();
    add<FuseAddIntoConv>();
    add<FuseConsecutiveConcats>();
    add<FuseConsecutiveLogSoftmax>();
    add<FuseConsecutiveReduceUnsqueeze>();
    add<FuseConsecutiveSqueezes>();
    add<FuseConsecutiveTransposes>();
    add<FuseMatMulAddBiasIntoGemm>();
    add<FusePadIntoConv>();
    add<FuseTransposeIntoGemm>();
    add<LiftLexicalReferences>();
    add<SplitInit>();
    add<SplitPredict>();
    add<Turn3dTo4d>();
    add<DeleteTransposeSqueeze>();
    add<MinusRedundantPads>();
  }

  /// The pass of that name; an unknown name is the onnx library's error.
  std::shared_ptr<Pass> find(const std::string& pName) const {
    auto it = m_Passes.find(pName);
    ONNX_ASSERTM(it != m_Passes.end(), "pass %s is unknown.", pName.c_str());
    return it->second;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& entry : m_Passes)
      result.push_back(entry.first);
    return result;
  }

  static const OptimizerPassRegistry& get() {
    static const OptimizerPassRegistry s_Registry;
    return s_Registry;
  }

private:
  template <typename T>
  void add() {
    std::shared_ptr<Pass> pass = std::make_shared<T>();
    m_Passes[pass->getPassName()] = pass;
  }

  std::map<std::string, std::shared_ptr<Pass>> m_Passes;
};

} // namespace
} // namespace optimization
} // namespace onnx

namespace {

const char* const kOptimizerPassNames[onnc::kNumOptimizerPassNames] = {
#define QELV_OPTIMIZER_PASS(name) name,
#include <onnc/Transforms/OptimizerPassNames.inc>
#undef QELV_OPTIMIZER_PASS
};

} // namespace

namespace onnc {

using ::onnx::optimization::GeneralPassManager;
using ::onnx::optimization::OptimizerPassRegistry;

const char* getOptimizerPassName(unsigned pIndex) {
  if (pIndex >= kNumOptimizerPassNames)
    throw FatalError("no optimizer pass at index " + std::to_string(pIndex) + " (the table has " +
                     std::to_string(kNumOptimizerPassNames) + ")");
  return kOptimizerPassNames[pIndex];
}

std::vector<std::string> getRegisteredOptimizerPasses() {
  return OptimizerPassRegistry::get().names();
}

::onnx::ModelProto optimizeModel(const ::onnx::ModelProto& pModel,
                                 const std::vector<std::string>& pNames) {
  return optimizeModel(::onnx::ModelProto(pModel), pNames);
}

::onnx::ModelProto optimizeModel(::onnx::ModelProto&& pModel,
                                 const std::vector<std::string>& pNames) {
  GeneralPassManager manager;
  for (const std::string& name : pNames)
    manager.add(OptimizerPassRegistry::get().find(name));
  ::onnx::ModelProto in;
  in.Swap(&pModel);
  if (in.ir_version() == 3)
    in.set_ir_version(4); // initializers need not be graph inputs from 4 on
  // The weights move from the input into the graph, and on into the output.
  std::shared_ptr<::onnx::Graph> graph(importModelProtoMovingData(in));
  if (!graph) {
    std::cerr << "Warning: onnx optimizer is unable to parse input model.\n";
    return in;
  }
  ::onnx::ModelProto out = ::onnx::PrepareOutput(in);
  // The graph holds its own copy of everything: the input's memory goes now
  // (a cleared message would keep it).
  ::onnx::ModelProto().Swap(&in);
  manager.run(*graph);
  exportGraphMovingData(out, graph);
  return out;
}

ONNXOptPass& ONNXOptPass::addOptimizerPass(unsigned pIndex) {
  m_Names.push_back(getOptimizerPassName(pIndex));
  return *this;
}

ONNXOptPass& ONNXOptPass::addOptimizerPassName(const std::string& pName) {
  m_Names.push_back(pName);
  return *this;
}

ONNXOptPass& addOptimizerPass(ONNXOptPass& pPass, unsigned pIndex) {
  return pPass.addOptimizerPass(pIndex);
}

namespace {

/// The initializer data of a graph held outside it while the graph goes
/// through the messages (see swapInitializerData).
struct ParkedData {
  std::vector<std::string> raw;
  std::vector<std::vector<float>> floats;
  std::vector<std::string> names;
  bool held = false;

  void takeFrom(const ::onnx::Graph& pGraph) {
    swapInitializerData(pGraph, raw, floats);
    names = pGraph.initializer_names();
    held = true;
  }
  /// Puts the data back into the graph it was taken from.
  void putBack(const ::onnx::Graph& pGraph) {
    swapInitializerData(pGraph, raw, floats);
    held = false;
  }
  /// Puts the data into pGraph, whose initializers must be the ones it was
  /// taken from, one for one, each with empty fields of the same form: data
  /// with no place would be lost.
  void giveTo(const ::onnx::Graph& pGraph) {
    if (pGraph.initializer_names() != names)
      throw FatalError("the ONNX graph of the optimizer does not hold the initializers of the graph it replaces");
    putBack(pGraph);
    for (size_t i = 0; i < names.size(); ++i)
      if (!raw[i].empty() || !floats[i].empty())
        throw FatalError("the ONNX graph of the optimizer holds initializer " + names[i] +
                         " in another form than the graph it replaces");
  }
};

/// Exports the module's graph, which the module alone holds, without the data
/// of its initializers, which goes into pData. False, with the graph untouched,
/// when the export does not write the initializers one for one.
bool exportParked(::onnx::ModelProto& pModel, Module& pModule, ParkedData& pData) {
  std::shared_ptr<::onnx::Graph> graph = pModule.getRootTensorGraph();
  pData.takeFrom(*graph);
  try {
    exportModelProto(pModel, pModule);
  } catch (...) {
    pData.putBack(*graph);
    throw;
  }
  if (!sameInitializers(*graph, pModel.graph())) {
    pData.putBack(*graph);
    pModel.Clear();
    return false;
  }
  return true;
}

/// optimizeModel for a model exported by exportParked: the data goes into the
/// optimizer's graph after its import and out of it before the export of the
/// result, so the weights stay in graph tensors and are never copied. Null,
/// with the module's graph and its data untouched, when the import does not
/// keep the initializers one for one; otherwise the module's graph is
/// dropped, and pData holds the data of the result's initializers.
std::unique_ptr<::onnx::ModelProto> optimizeParked(::onnx::ModelProto&& pModel, Module& pModule,
                                                   ParkedData& pData,
                                                   const std::vector<std::string>& pNames) {
  GeneralPassManager manager;
  ::onnx::ModelProto in;
  in.Swap(&pModel);
  std::shared_ptr<::onnx::Graph> graph;
  try {
    for (const std::string& name : pNames)
      manager.add(OptimizerPassRegistry::get().find(name));
    if (in.ir_version() == 3)
      in.set_ir_version(4); // initializers need not be graph inputs from 4 on
    graph = ::onnx::ImportModelProto(in);
  } catch (...) {
    pData.putBack(*pModule.getRootTensorGraph());
    throw;
  }
  if (!graph || graph->initializer_names() != pData.names) {
    pData.putBack(*pModule.getRootTensorGraph());
    return nullptr;
  }
  dropOnnxGraph(pModule);
  pData.giveTo(*graph);
  const ::onnx::ModelProto header = ::onnx::PrepareOutput(in);
  ::onnx::ModelProto().Swap(&in);
  manager.run(*graph);
  auto out = std::make_unique<::onnx::ModelProto>(header);
  pData.takeFrom(*graph);
  ::onnx::ExportModelProto(out.get(), graph);
  if (!sameInitializers(*graph, out->graph())) {
    // The data goes back, and the result is exported with it.
    pData.putBack(*graph);
    *out = header;
    exportGraphMovingData(*out, graph);
  }
  return out;
}

} // namespace

Pass::ReturnType ONNXOptPass::runOnModule(Module& pModule) {
  if (m_Names.empty() || !pModule.getRootTensorGraph())
    return kModuleNoChanged;
  if (!reloadOnnxGraph(pModule))
    return kPassFailure;
  ::onnx::ModelProto model;
  const std::vector<std::string> names = m_Names;
  ::onnx::ModelProto result;
  // For a graph the module alone holds, the weights stay out of the messages
  // on their way through the optimizer.
  ParkedData parked;
  bool optimised = false;
  // A run of the optimizer: an assertion of its own fails the pass.
  auto optimizing = [&](const std::function<void()>& pRun) {
    return onnxutil::guarded(getPassName(), [&]() -> ReturnType {
      try {
        pRun();
      } catch (const ::onnx::assert_error& e) {
        fatal(69) << std::string("Meet error when doing ONNX optimization, reason: ") + e.what();
        return kPassFailure;
      }
      return kModuleChanged;
    });
  };
  if (pModule.getRootTensorGraph().use_count() == 1 && exportParked(model, pModule, parked)) {
    const ReturnType run = optimizing([&] {
      std::unique_ptr<::onnx::ModelProto> out = optimizeParked(std::move(model), pModule, parked, names);
      if (out) {
        result.Swap(out.get());
        optimised = true;
      }
    });
    if (IsFailed(run))
      return run;
  }
  if (!optimised) {
    model.Clear();
    // The module's graph is replaced by the optimised one: its weights move
    // into the export.
    exportAndDropOnnxGraph(model, pModule);
    const ReturnType run = optimizing([&] { result = optimizeModel(std::move(model), names); });
    if (IsFailed(run))
      return run;
  }
  model.Swap(&result);
  std::unique_ptr<::onnx::Graph> graph = importOnnxGraph(std::move(model));
  if (!graph)
    return kPassFailure;
  if (parked.held)
    parked.giveTo(*graph);
  pModule.setOnnxGraph(std::move(graph));
  return kModuleChanged;
}

} // namespace onnc
