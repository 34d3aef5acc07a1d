//===- Module.h - The unit of compilation ---------------------------------===//
//
// A module holds the ONNX graph that was read (shared with the ONNX-level
// passes), the ONNX graphs booked by name, the compute graphs built from
// them, every value of those graphs by name, the operand arcs, and the
// model-level ONNX information (metadata, opset imports, metadata properties,
// quantisation annotations). It owns its compute graphs and values.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_IR_MODULE_H
#define ONNC_IR_MODULE_H

#include <onnc/IR/ComputeGraph.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>

namespace onnx {
struct Graph;
struct Value;
struct Node;
} // namespace onnx

namespace onnc {

namespace json {
class Object;
}

/// The arcs of all compute graphs of a module (insertion order; O(1) erase).
class OperandList {
public:
  typedef std::list<ComputeOperand*>::iterator iterator;

  void push_back(ComputeOperand* pOperand);
  /// Removes the arc when present; true when it was.
  bool erase(ComputeOperand* pOperand);
  bool contains(const ComputeOperand* pOperand) const;
  /// Deletes every arc and empties the list.
  void deleteAll();

  size_t size() const { return m_List.size(); }
  bool empty() const { return m_List.empty(); }
  iterator begin() { return m_List.begin(); }
  iterator end() { return m_List.end(); }

  ~OperandList() { deleteAll(); }

private:
  std::list<ComputeOperand*> m_List;
  std::unordered_map<const ComputeOperand*, iterator> m_Index;
};

/// Quantisation annotation of one tensor: its name and its parameters
/// ("rtype", "dtype", "qtype", "qmethod", "qcoeff", "min", "max", "scale",
/// "zero_point").
struct QuantizationRecord {
  std::string tensorName;
  std::map<std::string, std::string> params;
};

/// Model metadata as loading takes it from the ONNX model.
struct ModelMetaData {
  int64_t irVersion = 0;
  std::string producerName;
  std::string producerVersion;
  std::string domain;
  int64_t modelVersion = 0;
  std::string docString;

  void setProducer(const std::string& pName, const std::string& pVersion) {
    producerName = pName;
    producerVersion = pVersion;
  }
};

class Module {
public:
  typedef std::map<std::string, int64_t> OpsetImport;
  typedef std::map<std::string, std::string> MetaDataProps;
  typedef std::map<std::string, QuantizationRecord> QuantizationMap;
  typedef std::map<std::string, ComputeGraph*> ComputeGraphTable;
  typedef std::map<std::string, Value*> ValueTable;
  typedef std::map<std::string, onnx::Graph*> OnnxGraphTable;

  Module();
  explicit Module(int pSetting);
  explicit Module(std::unique_ptr<onnx::Graph> pGraph);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  /// The integer given at construction; 10 (float16) makes float values
  /// float16 tensors in the IR builder.
  int setting() const { return m_Setting; }

  // ---------------------------------------------------------- ONNX graphs
  /// Replaces the module's ONNX graph and books it under its name ("top-level"
  /// when unnamed), overwriting a booking under that key. Bookings of the
  /// former graph and of the graphs nested in it go when it is freed.
  void setOnnxGraph(std::unique_ptr<onnx::Graph> pGraph);
  void setOnnxGraph(onnx::Graph* pGraph);
  /// Books a graph under its name; false (nothing changes) when taken.
  bool bookOnnxGraph(onnx::Graph* pGraph);
  /// Books a graph under pKey; false (nothing changes) when taken.
  bool bookOnnxGraph(const std::string& pKey, onnx::Graph* pGraph);
  onnx::Graph* getBookedOnnxGraph(const std::string& pName) const;
  const std::shared_ptr<onnx::Graph>& getRootTensorGraph() const { return m_OnnxGraph; }
  std::shared_ptr<onnx::Graph>& getRootTensorGraph() { return m_OnnxGraph; }
  const OnnxGraphTable& getOnnxGraphs() const { return m_OnnxGraphs; }

  // ---------------------------------------------------------- compute graphs
  /// A new empty compute graph; null (nothing changes) when the name exists.
  ComputeGraph* createComputeGraph(const std::string& pName);
  ComputeGraph* getComputeGraph(const std::string& pName);
  const ComputeGraph* getComputeGraph(const std::string& pName) const;
  ComputeGraph* getRootComputeGraph() const { return m_RootComputeGraph; }
  const ComputeGraphTable& getComputeGraphs() const { return m_ComputeGraphs; }
  size_t getNumOfComputeGraphs() const { return m_ComputeGraphs.size(); }

  // ---------------------------------------------------------- values
  /// Enters the value under its name (the module then owns it); false when
  /// the name is taken (the caller keeps it).
  bool addValue(Value* pValue);
  Value* getValue(const std::string& pName) const;
  bool hasValue(const std::string& pName) const { return m_Values.count(pName) != 0; }
  const ValueTable& getValues() const { return m_Values; }
  /// Removes the value's name (when present) and deletes the value.
  void erase(Value& pValue);
  /// Erases every value that has neither a definer nor a use.
  void eraseUnusedValues();

  // ---------------------------------------------------------- model information
  ModelMetaData& getMetaData() { return m_MetaData; }
  const ModelMetaData& getMetaData() const { return m_MetaData; }
  OpsetImport& getSetId() { return m_OpsetImport; }
  const OpsetImport& getSetId() const { return m_OpsetImport; }
  MetaDataProps& getMetaDataProps() { return m_MetaDataProps; }
  const MetaDataProps& getMetaDataProps() const { return m_MetaDataProps; }
  QuantizationMap& getQuantizationInfo() { return m_Quantization; }
  const QuantizationMap& getQuantizationInfo() const { return m_Quantization; }

  OperandList& getComputeOperands() { return m_Operands; }

  /// The pass manager's change stamp (0 at construction).
  uint32_t changeStamp() const { return m_ChangeStamp; }
  void setChangeStamp(uint32_t pStamp) { m_ChangeStamp = pStamp; }

  // ---------------------------------------------------------- printing
  /// The ONNX graph dump ("empty" without a graph).
  void print(std::ostream& pOS) const;
  void dump() const;
  /// The JSON dump on standard error: every compute graph adds its operators'
  /// JSON forms (they add nothing), then pObject is written, indented by 4.
  void print(json::Object& pObject) const;
  void printMetaData(std::ostream& pOS) const;
  void printMetaData() const;
  void printOpsetImport(std::ostream& pOS) const;
  void printMetaDataProps() const;
  void printMetaDataProps(std::ostream& pOS) const;
  static void printQuantizationRecord(const QuantizationRecord& pRecord, std::ostream& pOS);

private:
  int m_Setting;
  uint32_t m_ChangeStamp = 0;
  std::shared_ptr<onnx::Graph> m_OnnxGraph;
  OnnxGraphTable m_OnnxGraphs;
  ModelMetaData m_MetaData;
  OpsetImport m_OpsetImport;
  MetaDataProps m_MetaDataProps;
  QuantizationMap m_Quantization;
  ComputeGraph* m_RootComputeGraph;
  ComputeGraphTable m_ComputeGraphs;
  OperandList m_Operands;
  ValueTable m_Values;
};

/// The value form of an ONNX value in the graph dump: "FLOAT tensor <1, 3> %x".
void printOnnxValue(std::ostream& pOS, const onnx::Value& pValue);
/// The node form of an ONNX node in the graph dump (ends with a newline).
void printOnnxNode(std::ostream& pOS, const onnx::Node& pNode);

} // namespace onnc

#endif
