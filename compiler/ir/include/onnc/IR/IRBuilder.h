//===- IRBuilder.h - From ONNX to the compute-graph IR --------------------===//
//
// OnnxModuleLoader::load gives a module the ONNX IR graph of a parsed model
// and copies the model information into it (metadata, opset imports,
// metadata properties, quantisation annotations). createTensor makes the
// compute tensor of an ONNX initializer with its data; createComputeTensor
// the empty tensor of any other ONNX value. The builder can also build an
// ONNX graph from scratch (graphs, inputs, initializers, nodes, outputs,
// quantisation annotations).
//
//     onnc::Module module;
//     onnc::OnnxModuleLoader loader(module);
//     loader.load(modelProto);                   // module's ONNX graph + info
//     onnc::ComputeGraph* cg = module.createComputeGraph("main");
//     loader.setComputeGraph(cg);
//     onnc::Tensor* w = loader.createTensor(*value, tensor);
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_IR_IRBUILDER_H
#define ONNC_IR_IRBUILDER_H

#include <onnc/IR/Module.h>

#include <onnx/common/ir.h>
#include <onnx/onnx_pb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace onnc {

/// Quantisation parameters written by IRBuilder::addQuantizationInfo.
struct QuantizationInfo {
  std::string dtype;
  std::string qmethod;
  std::vector<float> min;
  std::vector<float> max;
  std::vector<float> scale;
  std::vector<int32_t> zeroPoint;
};

class IRBuilder {
public:
  typedef std::vector<onnx::Dimension> DimensionList;

  explicit IRBuilder(Module* pModule = nullptr) : m_Module(pModule) {}
  /// Copies the pointers; the copy gets its own empty name table.
  IRBuilder(const IRBuilder& pOther)
      : m_Module(pOther.m_Module), m_Graph(pOther.m_Graph), m_Node(pOther.m_Node),
        m_ComputeGraph(pOther.m_ComputeGraph) {}
  /// Copies the pointers and keeps this builder's own name table.
  IRBuilder& operator=(const IRBuilder& pOther) {
    m_Module = pOther.m_Module;
    m_Graph = pOther.m_Graph;
    m_Node = pOther.m_Node;
    m_ComputeGraph = pOther.m_ComputeGraph;
    return *this;
  }

  Module* getModule() const { return m_Module; }
  onnx::Graph* getGraph() const { return m_Graph; }
  onnx::Node* getCurrentNode() const { return m_Node; }
  ComputeGraph* getComputeGraph() const { return m_ComputeGraph; }
  void setComputeGraph(ComputeGraph* pGraph) { m_ComputeGraph = pGraph; }

  /// createTensor / createComputeTensor with the builder's compute graph.
  Tensor* createTensor(const onnx::Value& pValue, const onnx::Tensor& pData);
  Tensor* createComputeTensor(const onnx::Value& pValue);

  // ------------------------------------------------ graph construction
  /// A new ONNX graph (named when given) that the module takes over; it
  /// becomes the builder's graph.
  onnx::Graph* createOnnxGraph();
  onnx::Graph* createOnnxGraph(const std::string& pName);
  /// createOnnxGraph(pName) and the module's compute graph of that name.
  void createGraph(const std::string& pName);

  /// A new graph input; null when there is no graph or the name is taken.
  onnx::Value* addInput(const std::string& pName, const DimensionList& pDims, int pElemType);
  /// Names an output of the current node (a new one when it has two or
  /// more); null without a current node or when the name is taken.
  onnx::Value* addOutput(const std::string& pName, const DimensionList& pDims, int pElemType);
  /// An initializer without data; its sizes are pDims' or, when empty, those
  /// of the builder's value of that name.
  std::pair<std::string, onnx::Tensor*> addInitializer(const std::string& pName,
                                                        const DimensionList& pDims,
                                                        int pElemType);
  /// Registers the named values as graph outputs; false (none registered)
  /// when a name is unknown.
  bool setOutputs(const std::vector<std::string>& pNames);

  /// A node of kind pType reading the named values, appended to the graph;
  /// null when there is no graph or a name is unknown.
  onnx::Node* addNode(const std::string& pType, const std::vector<std::string>& pInputs);
  /// A copy of pSource (kind, domain, attributes, one output) in its graph,
  /// not in the node list; it becomes the current node.
  onnx::Node* cloneNode(const onnx::Node& pSource, const std::string& pName);

  /// Writes the quantisation record of pTensorName (replacing an existing
  /// one) and adds the non-empty parameter vectors as initializers.
  void addQuantizationInfo(const std::string& pTensorName, const QuantizationInfo& pInfo);

  // ------------------------------------------------ operator builders
  // Each creates its operator in the builder's compute graph (null without
  // one), fills its defaults and instance name from the node
  // (Lower::initOperator) and copies the node's attributes of the class.
  // Defined by the lowering layer (lib/IRBuilderOperators.cpp there), which
  // provides Lower::initOperator.

  /// Sets "group", "kernel_shape", "strides", "dilations" and "pads" on the
  /// node, then copies auto_pad, dilations, group, kernel_shape, pads and
  /// strides into a new Conv.
  ComputeOperator* addConv(onnx::Node& pNode, int64_t pGroup,
                           const std::vector<int64_t>& pKernelShape,
                           const std::vector<int64_t>& pStrides,
                           const std::vector<int64_t>& pDilations,
                           const std::vector<int64_t>& pPads);
  /// Sets "kernel_shape", "strides" and "pads" on the node, then a MaxPool of
  /// that kernel shape with the node's auto_pad, dilations, pads, strides.
  ComputeOperator* addMaxPool(onnx::Node& pNode, const std::vector<int64_t>& pKernelShape,
                              const std::vector<int64_t>& pStrides,
                              const std::vector<int64_t>& pPads);
  /// A Softmax; the node's "axis" becomes pAxis.
  ComputeOperator* addSoftmax(onnx::Node& pNode, int64_t pAxis);
  /// The node's "axis" becomes pAxis; a Concat of that axis.
  ComputeOperator* addConcat(onnx::Node& pNode, int64_t pAxis);

  const std::unordered_map<std::string, onnx::Value*>& getValues() const { return m_Values; }

protected:
  Module* m_Module = nullptr;
  onnx::Graph* m_Graph = nullptr;
  onnx::Node* m_Node = nullptr;
  ComputeGraph* m_ComputeGraph = nullptr;
  std::unordered_map<std::string, onnx::Value*> m_Values;
};

/// The builder that loads a parsed model into a module.
class OnnxModuleLoader : public IRBuilder {
public:
  explicit OnnxModuleLoader(Module& pModule) : IRBuilder(&pModule) {}
  OnnxModuleLoader(Module& pModule, const onnx::ModelProto& pModel) : IRBuilder(&pModule) {
    load(pModel);
  }

  /// The module takes the model's ONNX graph and its model information.
  void load(const onnx::ModelProto& pModel);
  /// The same; the raw data of the model's initializers moves into the graph
  /// instead of being copied (the model keeps their records, with no data).
  void load(onnx::ModelProto&& pModel);
  void setGraph(onnx::Graph* pGraph) { m_Graph = pGraph; }

private:
  void setLoadedGraph(std::unique_ptr<onnx::Graph> pGraph, const onnx::ModelProto& pModel);
};

/// The ONNX library's conversion; its exceptions become the fatal
/// diagnostic 76. Null when the model yields no graph.
std::unique_ptr<onnx::Graph> importOnnxGraph(const onnx::ModelProto& pModel);
/// The same conversion; the raw data of the model's own initializers moves
/// into the graph's, so the weights are not held twice while it runs. The
/// model keeps every initializer record, with empty raw data (all of it, when
/// no graph came out).
std::unique_ptr<onnx::Graph> importOnnxGraph(onnx::ModelProto&& pModel);
/// onnx::ImportModelProto (its exceptions passed on), moving the raw data of
/// pModel's initializers into the graph as importOnnxGraph(ModelProto&&) does.
std::unique_ptr<onnx::Graph> importModelProtoMovingData(onnx::ModelProto& pModel);

/// Copies the model information into the module (insert-if-absent maps).
void importModelInfo(Module& pModule, const onnx::ModelProto& pModel);

/// A new module around the model's graph, with its model information.
Module* createModule(const onnx::ModelProto& pModel);

/// The compute tensor of an ONNX initializer, with its data; null (message
/// on standard error) for an unsupported element type. The value's element
/// type decides the tensor: a float16 value with single-precision data gets
/// the data converted to half precision. Data that does not fit the tensor
/// (another element type, a wrong byte or element count, an int32 value
/// outside an 8- or 16-bit type) is a fatal error naming the initializer.
Tensor* createTensor(ComputeGraph& pGraph, const onnx::Value& pValue, const onnx::Tensor& pData);

/// A copy of an ONNX initializer's data into its compute tensor, made later
/// (copyTensorData): the bytes stay the ONNX tensor's until then.
struct TensorDataCopy {
  Tensor* tensor = nullptr;
  const void* source = nullptr;
  size_t size = 0;
};

/// createTensor, except that data the tensor takes as it stands (raw bytes,
/// or a typed field of its own element type) is not copied but appended to
/// pCopies, when given; converted data is copied at once.
Tensor* createTensor(ComputeGraph& pGraph, const onnx::Value& pValue, const onnx::Tensor& pData,
                     std::vector<TensorDataCopy>* pCopies);

/// Makes a copy that createTensor left to be made (a fatal error naming the
/// tensor when its memory cannot be had).
void copyTensorData(const TensorDataCopy& pCopy);

/// The empty compute tensor of an ONNX value; null (logged) for an
/// unsupported element type.
Tensor* createComputeTensor(Module& pModule, ComputeGraph& pGraph, const onnx::Value& pValue);

// ---------------------------------------------------------------- export
/// Writes the module (model information, ONNX graph, metadata, quantisation
/// annotations) into pModel.
void exportModelProto(onnx::ModelProto& pModel, const Module& pModule);
/// exportModelProto, then dropOnnxGraph. When the module held its graph
/// alone, the raw data of the graph's initializers moves into pModel instead
/// of being copied: the weights are held once, not twice, at any moment.
void exportAndDropOnnxGraph(onnx::ModelProto& pModel, Module& pModule);
/// onnx::ExportModelProto of pGraph into pModel; the raw data of the graph's
/// initializers moves into pModel, and the graph is left without it.
void exportGraphMovingData(onnx::ModelProto& pModel, const std::shared_ptr<onnx::Graph>& pGraph);
/// Whether pProto holds one initializer record per initializer of pGraph,
/// in order and by name, as an export of the graph writes them.
bool sameInitializers(const onnx::Graph& pGraph, const onnx::GraphProto& pProto);
/// Swaps the data of pGraph's initializers (raw data and single-precision
/// values) with pRaw and pFloats, entry for entry (both are resized to the
/// initializer count): the graph keeps fields of the same form. Twice with
/// the same vectors puts the data back.
void swapInitializerData(const onnx::Graph& pGraph, std::vector<std::string>& pRaw,
                         std::vector<std::vector<float>>& pFloats);
/// exportModelProto into a new model, serialised into pBytes.
void serializeModule(std::string& pBytes, const Module& pModule);
/// Export and re-import: the module gets a new ONNX graph. The weights move
/// from the former graph into the export and on into the new graph (they are
/// copied only while something else holds the former graph too).
bool reloadOnnxGraph(Module& pModule);
/// Lets the module's ONNX graph go (and with it the weights it holds), unless
/// something else holds the graph too. For a caller that replaces the graph
/// from an export of it, or that needs it no more.
void dropOnnxGraph(Module& pModule);

// ---------------------------------------------------------------- utilities
std::vector<int64_t> onnxValueDims(const onnx::Value& pValue);
/// The initializer of that name; a missing one is a fatal error
/// ("error: can't find weight <name>!").
const onnx::Tensor& getInitializerTensor(const onnx::Graph& pGraph, const std::string& pName);
void readIntsAttribute(const onnx::Node& pNode, onnx::Symbol pAttr, std::vector<int64_t>& pOut);
void readPadsAttribute(const onnx::Node& pNode, std::vector<int64_t>& pBegins,
                       std::vector<int64_t>& pEnds);
/// kernel_shape, or the weight's dims from the third on. A node without a
/// weight of at least two dims is a fatal error.
void readKernelShapeAttribute(const onnx::Node& pNode, std::vector<int64_t>& pOut);
bool isIntAttributeSet(const onnx::Node& pNode, onnx::Symbol pAttr);
/// Relu, LRN, Dropout, Softmax, BatchNormalization, Mul, Div, Add, Sub, Neg, Sum.
bool isKindInFixedSet(const onnx::Node& pNode);

} // namespace onnc

#endif
