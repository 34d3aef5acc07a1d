//===- IRBuilder.cpp - From ONNX to the compute-graph IR ------------------===//
#include <onnc/IR/IRBuilder.h>
#include <qelv/Quoting.h>

#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/IOStream.h>

#include "IRLog.h"

#include <qelv/Float16.h>

#include <onnx/common/ir_pb_converter.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>

namespace onnc {

// ---------------------------------------------------------------- loading
std::unique_ptr<onnx::Graph> importOnnxGraph(const onnx::ModelProto& pModel) {
  // Exceptions of the ONNX library become diagnostic 76. A null result is no exception: it passes
  // to the caller, and setLoadedGraph turns it into an error.
  try {
    return onnx::ImportModelProto(pModel);
  } catch (const std::exception& e) {
    onnc::fatal(76) << e.what();
  }
  return nullptr;
}

namespace {

/// The library gives only read access to the raw buffer of a tensor that it
/// keeps in a mutable vector.
onnx::Tensor& mutableTensor(const onnx::Tensor& pTensor) { return const_cast<onnx::Tensor&>(pTensor); }
// Casting const away lets the bytes be swapped out instead of copied.
std::string& rawOf(const onnx::Tensor& pTensor) { return const_cast<std::string&>(pTensor.raw()); }

// Complex64 counts as well because ONNX keeps its real and imaginary parts in the same float
// field.
bool holdsFloats(int32_t pType) {
  return pType == onnx::TensorProto_DataType_FLOAT || pType == onnx::TensorProto_DataType_COMPLEX64;
}

/// Frees a repeated field's memory (a cleared one keeps it).
template <class Field>
void freeField(Field& pField) {
  // The temporary takes over the buffer and frees it when the statement ends.
  Field().Swap(&pField);
}

/// The indexes of pData, its largest entry first. Data copied one tensor at
/// a time in this order, each freed once copied, mostly fits in the memory
/// freed before it.
template <class Data>
std::vector<int> largestFirst(const std::vector<Data>& pData) {
  std::vector<int> order(pData.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<int>(i);
  auto size = [&](int pAt) { return pData[static_cast<size_t>(pAt)].size(); };
  // The sort is stable, so equal sizes keep their order: sizes 10, 40, 40 give the indexes 1, 2,
  // 0.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return size(a) > size(b); });
  return order;
}

} // namespace

// Imports the model with its large initializer data taken out, then hands the data to the finished
// graph, so that it is not held twice. On success pModel is left without its raw and float data;
// when the import throws or falls back to copying, the data is back in pModel.
std::unique_ptr<onnx::Graph> importModelProtoMovingData(onnx::ModelProto& pModel) {
  onnx::GraphProto* proto = pModel.mutable_graph();
  const int count = proto->initializer_size();
  // Raw data moves as it is; single-precision values are copied one tensor at
  // a time, each freed from the record as soon as the graph has it.
  std::vector<std::string> raw(static_cast<size_t>(count));
  std::vector<::google::protobuf::RepeatedField<float>> floats(static_cast<size_t>(count));
  // Takes the data out of the records, or puts it back.
  auto swapData = [&]() {
    // The function is its own inverse. Swapping the raw bytes leaves the field marked as present,
    // so a second call picks the same records and puts everything back.
    for (int i = 0; i < count; ++i) {
      onnx::TensorProto* t = proto->mutable_initializer(i);
      if (t->has_raw_data())
        raw[static_cast<size_t>(i)].swap(*t->mutable_raw_data());
      if (holdsFloats(t->data_type()))
        floats[static_cast<size_t>(i)].Swap(t->mutable_float_data());
    }
  };
  swapData();
  std::unique_ptr<onnx::Graph> graph;
  try {
    graph = onnx::ImportModelProto(pModel);
  } catch (...) {
    // Restores the records first, so the caller still has a complete model when it sees the
    // exception.
    swapData();
    throw;
  }
  // The data is assigned by index, which is right only if the graph lists the same initializers in
  // the same order. If it does not, the import is repeated with the data in place.
  if (!graph || !sameInitializers(*graph, *proto)) {
    swapData();
    return graph ? onnx::ImportModelProto(pModel) : nullptr;
  }
  for (int i : largestFirst(floats)) {
    const size_t at = static_cast<size_t>(i);
    onnx::Tensor& tensor = mutableTensor(graph->initializers()[at]);
    // The record still reports raw data although its bytes were swapped out, so it can tell which
    // tensors need theirs.
    if (proto->initializer(i).has_raw_data())
      tensor.set_raw_data(std::move(raw[at]));
    if (!floats[at].empty()) {
      // A repeated field cannot give its buffer to a vector, so these values are copied; freeing
      // the source at once limits the overlap to one tensor.
      tensor.floats().assign(floats[at].begin(), floats[at].end());
      freeField(floats[at]);
    }
  }
  return graph;
}

std::unique_ptr<onnx::Graph> importOnnxGraph(onnx::ModelProto&& pModel) {
  try {
    return importModelProtoMovingData(pModel);
  } catch (const std::exception& e) {
    onnc::fatal(76) << e.what();
  }
  return nullptr;
}

// Only fields present in the message overwrite the module's metadata. No initializer data is read,
// so this also works on a model whose data was moved into the graph.
void importModelInfo(Module& pModule, const onnx::ModelProto& pModel) {
  ModelMetaData& md = pModule.getMetaData();
  if (pModel.has_ir_version())
    md.irVersion = pModel.ir_version();
  if (pModel.has_producer_name())
    md.producerName = pModel.producer_name();
  if (pModel.has_producer_version())
    md.producerVersion = pModel.producer_version();
  if (pModel.has_domain())
    md.domain = pModel.domain();
  if (pModel.has_model_version())
    md.modelVersion = pModel.model_version();
  if (pModel.has_graph() && pModel.graph().has_doc_string())
    md.docString = pModel.graph().doc_string();

  // An absent domain is ONNX's default domain "" (ai.onnx): writers leave
  // the empty string out of the message, so it must not drop the entry.
  for (const onnx::OperatorSetIdProto& op : pModel.opset_import())
    if (op.has_version())
      pModule.getSetId().emplace(op.domain(), op.version());

  // Likewise an absent value is the empty text; an entry needs its key.
  for (const onnx::StringStringEntryProto& e : pModel.metadata_props())
    if (e.has_key())
      pModule.getMetaDataProps().emplace(e.key(), e.value());

  if (pModel.has_graph()) {
    for (const onnx::TensorAnnotation& a : pModel.graph().quantization_annotation()) {
      // Fetches the record of this tensor name or creates it; createComputeTensor later looks up
      // "rtype" in its params.
      QuantizationRecord& rec = pModule.getQuantizationInfo()[a.tensor_name()];
      rec.tensorName = a.tensor_name();
      for (const onnx::StringStringEntryProto& e : a.quant_parameter_tensor_names())
        if (e.has_key())
          rec.params.emplace(e.key(), e.value());
    }
  }
}

// The caller owns the returned module. Unlike the loader, this lets exceptions of the library
// through unchanged.
Module* createModule(const onnx::ModelProto& pModel) {
  Module* m = new Module(onnx::ImportModelProto(pModel));
  importModelInfo(*m, pModel);
  return m;
}

void OnnxModuleLoader::load(const onnx::ModelProto& pModel) {
  std::unique_ptr<onnx::Graph> graph = importOnnxGraph(pModel);
  setLoadedGraph(std::move(graph), pModel);
}

void OnnxModuleLoader::load(onnx::ModelProto&& pModel) {
  std::unique_ptr<onnx::Graph> graph = importOnnxGraph(std::move(pModel));
  // pModel can still be read after the move: importOnnxGraph takes a reference and empties only
  // initializer data, while the version and metadata fields stay in the message.
  setLoadedGraph(std::move(graph), pModel);
}

// The null test comes first, so a failed import leaves the module's current graph and metadata
// alone. The loader's own graph pointer is read back from the module, which holds the graph.
void OnnxModuleLoader::setLoadedGraph(std::unique_ptr<onnx::Graph> graph,
                                      const onnx::ModelProto& pModel) {
  if (!graph)
    throw FatalError(pModel.has_ir_version()
                         ? "Cannot import onnx model: ir_version " +
                               std::to_string(pModel.ir_version()) + " is not supported"
                         : std::string("Cannot import onnx model: the model has no ir_version"));
  m_Module->setOnnxGraph(std::move(graph));
  importModelInfo(*m_Module, pModel);
  setGraph(m_Module->getRootTensorGraph().get());
}

// ---------------------------------------------------------------- tensors
namespace {

Tensor::Dimensions dimsOf(const onnx::Value& pValue) {
  Tensor::Dimensions dims;
  for (const onnx::Dimension& d : pValue.sizes())
    dims.push_back(d.dim);
  // A value without dimensions gets the single dimension 1, as initializerDims does for a scalar.
  if (dims.empty())
    dims.push_back(1);
  return dims;
}

// Null means an unsupported kind or a name already taken. The callers test isSupportedKind first,
// so they can report null as a duplicate name.
Tensor* newTensorOfKind(ComputeGraph& pGraph, int pKind, const std::string& pName) {
  switch (pKind) {
  case Value::kFloat: return pGraph.addFloatTensor(pName);
  case Value::kUint8: return pGraph.addValue<Uint8Tensor>(pName);
  case Value::kInt8: return pGraph.addValue<Int8Tensor>(pName);
  case Value::kUint16: return pGraph.addValue<Uint16Tensor>(pName);
  case Value::kInt16: return pGraph.addValue<Int16Tensor>(pName);
  case Value::kInt32: return pGraph.addValue<Int32Tensor>(pName);
  case Value::kInt64: return pGraph.addValue<Int64Tensor>(pName);
  case Value::kBoolean: return pGraph.addValue<BooleanTensor>(pName);
  case Value::kFloat16: return pGraph.addFloat16Tensor(pName);
  // A double value is held as float, its data converted (the compiler's
  // kernels and emitters have no double path): initializers and compute
  // tensors agree on that.
  case Value::kDouble: return pGraph.addFloatTensor(pName);
  case Value::kUint32: return pGraph.addValue<Uint32Tensor>(pName);
  case Value::kUint64: return pGraph.addValue<Uint64Tensor>(pName);
  default: return nullptr;
  }
}

// Relies on the numeric order of the kinds, with strings as the one gap in the range. It has to
// agree with the cases of newTensorOfKind, since a kind accepted here but missing there would be
// reported as a duplicate name.
bool isSupportedKind(int pKind) {
  return pKind >= Value::kFloat && pKind <= Value::kUint64 && pKind != Value::kString;
}

// Marked noreturn because callers go straight on with values that hold only if the check passed.
[[noreturn]] void badData(const std::string& pName, const std::string& pWhat) {
  throw FatalError("initializer `" + pName + "`: " + pWhat);
}

template <typename Sizes, typename Text>
std::string listText(const Sizes& pSizes, Text pText) {
  std::string s = "[";
  for (size_t i = 0; i < pSizes.size(); ++i)
    s += (i ? ", " : "") + pText(pSizes[i]);
  return s + "]";
}

std::string dimsText(const std::vector<int64_t>& pSizes) {
  return listText(pSizes, [](int64_t d) { return std::to_string(d); });
}

/// The dimensions of an initializer's tensor: those of its data, each at
/// least 0 (a scalar gets the single dimension 1). The value record of the
/// same name (a graph input or a value_info entry) may leave sizes unknown
/// or symbolic, but a rank or a known size of its own contradicts the data.
Tensor::Dimensions initializerDims(const std::string& pName, const onnx::Value& pValue,
                                   const onnx::Tensor& pData) {
  const std::vector<int64_t>& sizes = pData.sizes();
  for (int64_t d : sizes)
    if (d < 0)
      badData(pName, "its data has the negative dimension " + std::to_string(d) + " in " +
                         dimsText(sizes));
  if (pValue.has_sizes()) {
    const std::vector<onnx::Dimension>& declared = pValue.sizes();
    bool agree = declared.size() == sizes.size();
    // The ranks are compared first, so the index is valid in both lists. A declared [N, 3] agrees
    // with data of [8, 3] but not with [8, 4].
    for (size_t i = 0; agree && i < declared.size(); ++i)
      agree = !declared[i].is_int || declared[i].dim == sizes[i];
    if (!agree)
      badData(pName, "its value record declares the dimensions " +
                         listText(declared,
                                  [](const onnx::Dimension& d) {
                                    return d.is_int ? std::to_string(d.dim)
                                                    : (d.param.empty() ? std::string("?") : d.param);
                                  }) +
                         " but its data has the dimensions " + dimsText(sizes));
  }
  Tensor::Dimensions dims(sizes.begin(), sizes.end());
  if (dims.empty())
    dims.push_back(1);
  return dims;
}

// Stores each element in the smaller type Dst and refuses one that does not fit instead of cutting
// it off: 255 is kept as uint8, 256 is an error that names its index.
template <typename Dst, typename Src>
void narrow(const std::string& pName, const std::vector<Src>& pSrc, int64_t pLow, int64_t pHigh,
            const char* pType, std::vector<uint8_t>& pOut) {
  pOut.resize(pSrc.size() * sizeof(Dst));
  Dst* out = reinterpret_cast<Dst*>(pOut.data());
  for (size_t i = 0; i < pSrc.size(); ++i) {
    // An unsigned 64-bit element above the signed range turns negative here and so fails the lower
    // bound of 0.
    const int64_t v = static_cast<int64_t>(pSrc[i]);
    if (v < pLow || v > pHigh) {
      std::ostringstream os;
      os << "element " << i << " is " << v << ", outside the range of " << pType << " (" << pLow
         << " to " << pHigh << ")";
      badData(pName, os.str());
    }
    out[i] = static_cast<Dst>(v);
  }
}

/// The bytes of a data field that the tensor takes as they stand.
struct PlainBytes {
  // A borrowed view: the viewed vector or string must stay alive and unchanged until the bytes are
  // copied. A null pointer means that the data went through conversion.
  const void* data = nullptr;
  size_t size = 0;
  template <typename T> void view(const std::vector<T>& pSrc) {
    data = pSrc.data();
    size = pSrc.size() * sizeof(T);
  }
};

// The output holds two bytes per element, so 6 floats of 24 bytes become 12 bytes.
void floatsToHalves(const float* pSrc, size_t pCount, std::vector<uint8_t>& pOut) {
  pOut.resize(pCount * sizeof(uint16_t));
  uint16_t* out = reinterpret_cast<uint16_t*>(pOut.data());
  for (size_t i = 0; i < pCount; ++i)
    out[i] = qelv::floatToHalfBits(pSrc[i]);
}

// The output is half the size of the input, and digits beyond single precision are lost.
void doublesToFloats(const double* pSrc, size_t pCount, std::vector<uint8_t>& pOut) {
  pOut.resize(pCount * sizeof(float));
  float* out = reinterpret_cast<float*>(pOut.data());
  for (size_t i = 0; i < pCount; ++i)
    out[i] = static_cast<float>(pSrc[i]);
}

} // namespace

Tensor* createTensor(ComputeGraph& pGraph, const onnx::Value& pValue, const onnx::Tensor& pData) {
  return createTensor(pGraph, pValue, pData, nullptr);
}

// Allocates only when the present capacity is too small; a nonzero result of resize counts as
// failure.
void copyTensorData(const TensorDataCopy& pCopy) {
  qelv::QELVTensor& buf = *pCopy.tensor->data;
  if (buf.capacity < pCopy.size && buf.resize(pCopy.size) != 0)
    badData(pCopy.tensor->getName(), "cannot allocate " + std::to_string(pCopy.size) + " bytes for its data");
  // Set even when no resize was needed, so a larger buffer does not report its old size. With size
  // 0 the copy is skipped, as the source may then be null.
  buf.size = pCopy.size;
  if (pCopy.size)
    std::memcpy(buf.bytes(), pCopy.source, pCopy.size);
}

// Checks type, shape and amount of data, converts where needed, then creates the tensor and fills
// it. Contradictory data throws; an unsupported type or a taken name returns null. With pCopies,
// unconverted data is only noted there, and the caller must run copyTensorData while pData is
// still alive.
Tensor* createTensor(ComputeGraph& pGraph, const onnx::Value& pValue, const onnx::Tensor& pData,
                     std::vector<TensorDataCopy>* pCopies) {
  const std::string name = pValue.uniqueName();
  const int kind = pValue.elemType();
  if (!isSupportedKind(kind)) {
    stderrStream() << "createTensor error: unsupported elemtype = " << kind << "\n";
    return nullptr;
  }
  // The value's element type decides the tensor. A float16 value may still
  // carry single-precision data (a model whose weights were declared half
  // but not converted): each element is converted to half precision. Any
  // other disagreement would read the wrong field of the data.
  const bool halfFromFloat = kind == Value::kFloat16 && pData.elem_type() == Value::kFloat;
  if (pData.elem_type() != kind && !halfFromFloat)
    badData(name, "its value is of element type " + std::to_string(kind) +
                      " but its data of element type " + std::to_string(pData.elem_type()));

  // The tensor takes the data's dimensions; a value record that declares
  // others (another rank, or another known size) contradicts the data.
  const Tensor::Dimensions dims = initializerDims(name, pValue, pData);

  // Elements the data must hold: the product of the data's sizes, which
  // must not wrap.
  uint64_t count = 1;
  for (int64_t d : pData.sizes()) {
    // The test divides rather than multiplies, so it cannot overflow itself, and a zero dimension
    // is kept away from the division. Negative sizes were refused by initializerDims, which makes
    // the casts exact.
    if (d != 0 && count > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d))
      badData(name, "its dimensions " + dimsText(pData.sizes()) + " hold more elements than can be counted");
    count *= static_cast<uint64_t>(d);
  }

  // Converted data goes through bytes; data that needs no conversion (raw
  // bytes, or a typed field of the tensor's own element type) is copied
  // straight from the ONNX tensor (plain), not held twice.
  std::vector<uint8_t> bytes;
  PlainBytes plain;
  bool haveData = true;
  // This is the element width of the source data, not of the tensor. A float16 value of shape [2,
  // 3] with float data needs 6 * 4 = 24 raw bytes, although the tensor ends up with 12.
  const size_t width = kind == Value::kDouble || halfFromFloat
                           ? static_cast<size_t>(getElementSize(Value::Type(pData.elem_type())))
                           : static_cast<size_t>(getElementSize(Value::Type(kind)));
  // From here on count * width cannot wrap, so the byte comparison for raw data can be trusted to
  // be exact.
  if (count > std::numeric_limits<size_t>::max() / width)
    badData(name, "its dimensions " + dimsText(pData.sizes()) + " need more bytes than can be counted");
  auto checkCount = [&](size_t pHave) {
    if (pHave != count)
      badData(name, "holds " + std::to_string(pHave) + " elements, its shape needs " +
                        std::to_string(count));
  };

  if (pData.is_raw_data()) {
    const std::string& raw = pData.raw();
    // Empty raw data is accepted whatever the shape: the tensor gets its dimensions but no bytes
    // are copied. An empty typed field is treated the same way.
    if (raw.empty()) {
      haveData = false;
    } else {
      if (raw.size() != count * width)
        badData(name, "raw data holds " + std::to_string(raw.size()) + " bytes, its shape needs " +
                          std::to_string(count * width));
      if (kind == Value::kDouble) {
        std::vector<double> tmp(count);
        // Copied into a typed vector first, because the bytes of a string need not be aligned for
        // a double.
        std::memcpy(tmp.data(), raw.data(), raw.size());
        doublesToFloats(tmp.data(), tmp.size(), bytes);
      } else if (halfFromFloat) {
        std::vector<float> tmp(count);
        std::memcpy(tmp.data(), raw.data(), raw.size());
        floatsToHalves(tmp.data(), tmp.size(), bytes);
      } else if (kind == Value::kBoolean) {
        bytes.assign(raw.begin(), raw.end());
        // Any nonzero byte becomes 1, so a boolean tensor holds only 0 and 1; the typed path does
        // the same.
        for (uint8_t& b : bytes)
          b = b ? 1 : 0;
      } else {
        plain.data = raw.data();
        plain.size = raw.size();
      }
    }
  } else {
    onnx::Tensor& data = const_cast<onnx::Tensor&>(pData);
    size_t have = 0;
    // Chooses the field by the type of the data. ONNX shares fields: uint32 sits with uint64,
    // while the smaller integers, booleans and float16 patterns sit in the int32 field.
    switch (halfFromFloat ? int(Value::kFloat) : kind) {
    case Value::kFloat: have = data.floats().size(); break;
    case Value::kInt64: have = data.int64s().size(); break;
    case Value::kDouble: have = data.doubles().size(); break;
    case Value::kUint32:
    case Value::kUint64: have = data.uint64s().size(); break;
    default: have = data.int32s().size(); break;
    }
    if (have == 0) {
      haveData = false;
    } else {
      checkCount(have);
      // This switch goes by the tensor's kind, the one above by the data's. They differ only when
      // a float16 value carries floats.
      switch (kind) {
      case Value::kFloat: plain.view(data.floats()); break;
      case Value::kInt32: plain.view(data.int32s()); break;
      case Value::kInt64: plain.view(data.int64s()); break;
      case Value::kUint64: plain.view(data.uint64s()); break;
      case Value::kDouble: doublesToFloats(data.doubles().data(), have, bytes); break;
      case Value::kUint8: narrow<uint8_t>(name, data.int32s(), 0, 255, "uint8", bytes); break;
      case Value::kInt8: narrow<int8_t>(name, data.int32s(), -128, 127, "int8", bytes); break;
      case Value::kUint16: narrow<uint16_t>(name, data.int32s(), 0, 65535, "uint16", bytes); break;
      case Value::kInt16: narrow<int16_t>(name, data.int32s(), -32768, 32767, "int16", bytes); break;
      // float16 elements are stored as their 16-bit patterns in int32_data;
      // single-precision data is converted.
      case Value::kFloat16:
        if (halfFromFloat)
          floatsToHalves(data.floats().data(), have, bytes);
        else
          narrow<uint16_t>(name, data.int32s(), 0, 65535, "a float16 bit pattern", bytes);
        break;
      case Value::kUint32:
        narrow<uint32_t>(name, data.uint64s(), 0, std::numeric_limits<uint32_t>::max(), "uint32",
                         bytes);
        break;
      case Value::kBoolean:
        bytes.resize(have);
        for (size_t i = 0; i < have; ++i)
          bytes[i] = data.int32s()[i] != 0 ? 1 : 0;
        break;
      default: break;
      }
    }
  }

  // Created after all checks on the data, so an error thrown by them leaves no unfinished tensor
  // in the graph.
  Tensor* t = newTensorOfKind(pGraph, kind, name);
  if (!t) {
    QELV_IR_LOG_E("createTensor error: a value named %s already exists", qelv::quoted(name).c_str());
    return nullptr;
  }
  t->setDimensions(dims);
  if (haveData) {
    TensorDataCopy copy;
    copy.tensor = t;
    copy.size = plain.data ? plain.size : bytes.size();
    copy.source = plain.data ? plain.data : static_cast<const void*>(bytes.data());
    // Converted bytes live in a local vector that ends with this call, so they are copied now;
    // only data that lies in pData itself can wait.
    if (pCopies && plain.data)
      pCopies->push_back(copy);
    else
      copyTensorData(copy);
  }
  return t;
}

// Makes the tensor of a computed value, which has a type and shape but no data. An undefined or
// unsupported type, or a name already in use, is logged and gives null.
Tensor* createComputeTensor(Module& pModule, ComputeGraph& pGraph, const onnx::Value& pValue) {
  const std::string name = pValue.uniqueName();
  bool wantFloat = false;
  auto rec = pModule.getQuantizationInfo().find(name);
  if (rec != pModule.getQuantizationInfo().end()) {
    auto rt = rec->second.params.find("rtype");
    // An "rtype" of "float" or "float32" in the quantization record keeps this one value in single
    // precision when the module is set to float16.
    if (rt != rec->second.params.end())
      wantFloat = rt->second == "float" || rt->second == "float32";
  }
  const int kind = pValue.elemType();
  if (kind == Value::kUndefined) {
    QELV_IR_LOG_E("IR builder create compute tensor: %s has no element type (the model has no value "
                  "record for it)",
                  qelv::quoted(name).c_str());
    return nullptr;
  }
  if (!isSupportedKind(kind)) {
    QELV_IR_LOG_E("IR builder create compute tensor meet unsupported elemtype: %d, uniquename: %s",
                  kind, qelv::quoted(name).c_str());
    return nullptr;
  }
  Tensor* t;
  // Only float values follow the module's setting. A double goes through newTensorOfKind and
  // becomes a float tensor even in a float16 module.
  if (kind == Value::kFloat && pModule.setting() == Value::kFloat16 && !wantFloat)
    t = pGraph.addFloat16Tensor(name);
  else
    t = newTensorOfKind(pGraph, kind, name);
  if (!t) {
    QELV_IR_LOG_E("IR builder create compute tensor: a value named %s already exists", qelv::quoted(name).c_str());
    return nullptr;
  }
  t->setDimensions(dimsOf(pValue));
  return t;
}

Tensor* IRBuilder::createTensor(const onnx::Value& pValue, const onnx::Tensor& pData) {
  // The qualifier is needed: unqualified, the name would find this member and not the free
  // function.
  return onnc::createTensor(*m_ComputeGraph, pValue, pData);
}

Tensor* IRBuilder::createComputeTensor(const onnx::Value& pValue) {
  return onnc::createComputeTensor(*m_Module, *m_ComputeGraph, pValue);
}

// ---------------------------------------------------------------- construction
onnx::Graph* IRBuilder::createOnnxGraph() {
  // The graph is handed to the module; m_Graph is just the builder's pointer to it and goes stale
  // when the module gets another graph.
  onnx::Graph* g = new onnx::Graph();
  m_Graph = g;
  m_Module->setOnnxGraph(g);
  return g;
}

onnx::Graph* IRBuilder::createOnnxGraph(const std::string& pName) {
  onnx::Graph* g = new onnx::Graph();
  g->setName(pName);
  m_Graph = g;
  m_Module->setOnnxGraph(g);
  return g;
}

// Makes the ONNX graph and the compute graph under one name. When no new compute graph is created,
// the one already registered under that name is used.
void IRBuilder::createGraph(const std::string& pName) {
  createOnnxGraph(pName);
  m_ComputeGraph = m_Module->createComputeGraph(pName);
  if (!m_ComputeGraph)
    m_ComputeGraph = m_Module->getComputeGraph(pName);
}

// Value names are unique within the builder: a name already in m_Values gives null and leaves the
// graph unchanged. The map is how addNode and setOutputs find values later.
onnx::Value* IRBuilder::addInput(const std::string& pName, const DimensionList& pDims,
                                 int pElemType) {
  if (!m_Graph || m_Values.count(pName))
    return nullptr;
  onnx::Value* v = m_Graph->addInput();
  v->setUniqueName(pName);
  v->setSizes(pDims);
  v->setElemType(pElemType);
  m_Values[pName] = v;
  return v;
}

onnx::Value* IRBuilder::addOutput(const std::string& pName, const DimensionList& pDims,
                                  int pElemType) {
  // Needs a current node, as set by addNode or cloneNode, and a name not used before; otherwise it
  // returns null.
  if (!m_Graph || !m_Node || m_Values.count(pName))
    return nullptr;
  onnx::Value* v = m_Node->outputs().size() >= 2 ? m_Node->addOutput() : m_Node->output();
  v->setUniqueName(pName);
  v->setSizes(pDims);
  v->setElemType(pElemType);
  m_Values[pName] = v;
  return v;
}

// Adds the record without element data, which the caller fills in through the returned pointer.
// That pointer leads into the graph's initializer vector, so adding another initializer may
// invalidate it.
std::pair<std::string, onnx::Tensor*> IRBuilder::addInitializer(const std::string& pName,
                                                                 const DimensionList& pDims,
                                                                 int pElemType) {
  if (!m_Graph)
    return {std::string(), nullptr};
  onnx::Tensor t;
  t.setName(pName);
  t.elem_type() = pElemType;
  if (!pDims.empty()) {
    for (const onnx::Dimension& d : pDims)
      t.sizes().push_back(d.dim);
  } else {
    // Without explicit dimensions the shape comes from a value of the same name. If there is none
    // either, the sizes stay empty, which means a scalar.
    auto it = m_Values.find(pName);
    if (it != m_Values.end())
      for (const onnx::Dimension& d : it->second->sizes())
        t.sizes().push_back(d.dim);
  }
  m_Graph->addInitializer(t);
  // The graph stores a copy of t, so the caller needs the address of the stored tensor and not of
  // the local one.
  onnx::Tensor* stored = const_cast<onnx::Tensor*>(&m_Graph->initializers().back());
  return {stored->name(), stored};
}

// All names are looked up before the first output is registered, so one unknown name returns false
// without registering some of them.
bool IRBuilder::setOutputs(const std::vector<std::string>& pNames) {
  if (!m_Graph)
    return false;
  std::vector<onnx::Value*> values;
  for (const std::string& n : pNames) {
    auto it = m_Values.find(n);
    if (it == m_Values.end())
      return false;
    values.push_back(it->second);
  }
  for (onnx::Value* v : values)
    m_Graph->registerOutput(v);
  return true;
}

onnx::Node* IRBuilder::addNode(const std::string& pType, const std::vector<std::string>& pInputs) {
  if (!m_Graph)
    return nullptr;
  onnx::Node* n = m_Graph->create(onnx::Symbol(pType), 1);
  // The inputs are collected first, so an unknown name returns null before the node is wired or
  // appended, and m_Node keeps pointing at the previous node.
  std::vector<onnx::Value*> inputs;
  for (const std::string& name : pInputs) {
    auto it = m_Values.find(name);
    if (it == m_Values.end())
      return nullptr;
    inputs.push_back(it->second);
  }
  for (onnx::Value* v : inputs)
    n->addInput(v);
  m_Graph->appendNode(n);
  m_Node = n;
  return n;
}

// The clone is created in the source's graph with its kind, domain and attributes, but without its
// inputs, and it is not appended. It becomes the current node, so a following addOutput works on
// it.
onnx::Node* IRBuilder::cloneNode(const onnx::Node& pSource, const std::string& pName) {
  onnx::Node& src = const_cast<onnx::Node&>(pSource);
  onnx::Node* n = src.owningGraph()->create(src.kind(), 1);
  if (!pName.empty())
    n->setName(pName);
  n->setDomain(src.domain());
  n->copyAttributes(src);
  m_Node = n;
  return n;
}

void IRBuilder::addQuantizationInfo(const std::string& pTensorName, const QuantizationInfo& pInfo) {
  QuantizationRecord& rec = m_Module->getQuantizationInfo()[pTensorName];
  rec.tensorName = pTensorName;
  // Replaces all former params of the tensor. The last four hold names of initializers, not
  // numbers: for a tensor "x" the scale is found under "x_scale". They are set even when the
  // matching list in pInfo is empty and no initializer is added for it.
  rec.params = {{"dtype", pInfo.dtype},
                {"qmethod", pInfo.qmethod},
                {"min", pTensorName + "_min"},
                {"max", pTensorName + "_max"},
                {"scale", pTensorName + "_scale"},
                {"zero_point", pTensorName + "_zero_point"}};
  if (!m_Graph)
    return;
  auto addFloats = [&](const std::string& pSuffix, const std::vector<float>& pValues) {
    if (pValues.empty())
      return;
    onnx::Tensor t;
    t.setName(pTensorName + pSuffix);
    t.elem_type() = onnx::TensorProto_DataType_FLOAT;
    // The values form a one-dimensional tensor, so three scales have the shape [3] and a single
    // one has [1].
    t.sizes().push_back(static_cast<int64_t>(pValues.size()));
    t.floats() = pValues;
    m_Graph->addInitializerAndCreateValue(t);
  };
  addFloats("_min", pInfo.min);
  addFloats("_max", pInfo.max);
  addFloats("_scale", pInfo.scale);
  if (!pInfo.zeroPoint.empty()) {
    onnx::Tensor t;
    t.setName(pTensorName + "_zero_point");
    t.elem_type() = onnx::TensorProto_DataType_INT32;
    t.sizes().push_back(static_cast<int64_t>(pInfo.zeroPoint.size()));
    t.int32s() = pInfo.zeroPoint;
    m_Graph->addInitializerAndCreateValue(t);
  }
}

// ---------------------------------------------------------------- export
void exportModelProto(onnx::ModelProto& pModel, const Module& pModule) {
  const ModelMetaData& md = pModule.getMetaData();
  pModel.set_ir_version(md.irVersion);
  pModel.set_producer_name(md.producerName);
  pModel.set_producer_version(md.producerVersion);
  pModel.set_domain(md.domain);
  pModel.set_model_version(md.modelVersion);
  pModel.set_doc_string(md.docString);
  if (pModule.getRootTensorGraph())
    onnx::ExportModelProto(&pModel, pModule.getRootTensorGraph());
  for (const auto& e : pModule.getMetaDataProps()) {
    onnx::StringStringEntryProto* p = pModel.add_metadata_props();
    p->set_key(e.first);
    p->set_value(e.second);
  }
  for (const auto& q : pModule.getQuantizationInfo()) {
    onnx::TensorAnnotation* a = pModel.mutable_graph()->add_quantization_annotation();
    a->set_tensor_name(q.first);
    for (const auto& p : q.second.params) {
      onnx::StringStringEntryProto* e = a->add_quant_parameter_tensor_names();
      e->set_key(p.first);
      e->set_value(p.second);
    }
  }
}

void serializeModule(std::string& pBytes, const Module& pModule) {
  onnx::ModelProto model;
  exportModelProto(model, pModule);
  pBytes.clear();
  (void)model.SerializeToString(&pBytes);
}

namespace {

/// Runs pExport, which writes pGraph into pModel, with the data of the
/// graph's initializers moved out of the graph beforehand and into the
/// export's initializer records afterwards: raw data as it is, single-
/// precision values one tensor at a time.
template <class Export>
void exportMovingData(onnx::ModelProto& pModel, const onnx::Graph& pGraph, Export&& pExport) {
  // A reference, not a copy: the swaps below have to reach the graph's own tensors. On success the
  // graph keeps its structure but has lost the data that moved into pModel.
  const std::vector<onnx::Tensor>& tensors = pGraph.initializers();
  std::vector<std::string> raw(tensors.size());
  std::vector<std::vector<float>> floats(tensors.size());
  auto swapData = [&]() {
    // Calling this twice restores the graph, since neither the raw flag nor the element type
    // changes while the data is out.
    for (size_t i = 0; i < tensors.size(); ++i) {
      if (tensors[i].is_raw_data())
        raw[i].swap(rawOf(tensors[i]));
      if (holdsFloats(tensors[i].elem_type()))
        floats[i].swap(mutableTensor(tensors[i]).floats());
    }
  };
  swapData();
  try {
    pExport();
  } catch (...) {
    swapData();
    throw;
  }
  onnx::GraphProto* proto = pModel.mutable_graph();
  // The export writes one initializer record per graph initializer, in order;
  // should it not, the data goes back and the export is made again.
  if (!sameInitializers(pGraph, *proto)) {
    swapData();
    // Drops what the first attempt wrote, as a second export on top of it would add to the
    // repeated fields again. pExport must therefore be callable twice.
    pModel.Clear();
    pExport();
    return;
  }
  for (int at : largestFirst(floats)) {
    const size_t i = static_cast<size_t>(at);
    onnx::TensorProto* t = proto->mutable_initializer(at);
    if (tensors[i].is_raw_data())
      t->mutable_raw_data()->swap(raw[i]);
    if (!floats[i].empty()) {
      // A vector cannot pass its buffer to a repeated field, so the floats are copied and the
      // source is released right after.
      t->mutable_float_data()->Add(floats[i].begin(), floats[i].end());
      std::vector<float>().swap(floats[i]);
    }
  }
}

} // namespace

// For callers that no longer need the data in pGraph: after a successful move its raw and float
// initializers are empty.
void exportGraphMovingData(onnx::ModelProto& pModel, const std::shared_ptr<onnx::Graph>& pGraph) {
  exportMovingData(pModel, *pGraph, [&]() { onnx::ExportModelProto(&pModel, pGraph); });
}

// Moves the data only when nobody else holds the graph, since another holder would find its
// initializers emptied. Otherwise the export copies and the graph stays whole.
void exportAndDropOnnxGraph(onnx::ModelProto& pModel, Module& pModule) {
  std::shared_ptr<onnx::Graph> graph = pModule.getRootTensorGraph();
  // Ours alone: the module's reference and this one.
  if (graph && graph.use_count() == 2)
    exportMovingData(pModel, *graph, [&]() { exportModelProto(pModel, pModule); });
  else
    exportModelProto(pModel, pModule);
  // The local reference has to go first; with it the count would be 2 and dropOnnxGraph would keep
  // the graph.
  graph.reset();
  dropOnnxGraph(pModule);
}

// Compares count, names and order, not types or data. That is what the callers need to pair
// tensors and records by index.
bool sameInitializers(const onnx::Graph& pGraph, const onnx::GraphProto& pProto) {
  const std::vector<std::string>& names = pGraph.initializer_names();
  if (names.size() != static_cast<size_t>(pProto.initializer_size()))
    return false;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] != pProto.initializer(static_cast<int>(i)).name())
      return false;
  return true;
}

// A graph that is also held elsewhere stays in the module. The cast picks the overload of
// setOnnxGraph that takes a raw pointer.
void dropOnnxGraph(Module& pModule) {
  if (pModule.getRootTensorGraph().use_count() == 1)
    pModule.setOnnxGraph(static_cast<onnx::Graph*>(nullptr));
}

// Exchanges data by index. A first call takes it out of a graph; a second call with the same
// vectors puts it back, or puts it into another graph with the same initializers in the same
// order.
void swapInitializerData(const onnx::Graph& pGraph, std::vector<std::string>& pRaw,
                         std::vector<std::vector<float>>& pFloats) {
  const std::vector<onnx::Tensor>& tensors = pGraph.initializers();
  pRaw.resize(tensors.size());
  pFloats.resize(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    if (tensors[i].is_raw_data())
      pRaw[i].swap(rawOf(tensors[i]));
    if (holdsFloats(tensors[i].elem_type()))
      pFloats[i].swap(mutableTensor(tensors[i]).floats());
  }
}

namespace {

/// Exports the module's graph, which the module alone holds, and loads the
/// export in its place, with the data of the initializers moved from the
/// old graph into the new one, not through the messages. False (the graph
/// untouched) when the export does not write the initializers one for one.
bool reloadMovingData(Module& pModule) {
  // This second reference keeps the old graph alive during the export, so its data can be put back
  // on failure.
  std::shared_ptr<onnx::Graph> graph = pModule.getRootTensorGraph();
  std::vector<std::string> raw;
  std::vector<std::vector<float>> floats;
  swapInitializerData(*graph, raw, floats);
  onnx::ModelProto model;
  try {
    exportModelProto(model, pModule);
  } catch (...) {
    swapInitializerData(*graph, raw, floats);
    throw;
  }
  if (!sameInitializers(*graph, model.graph())) {
    swapInitializerData(*graph, raw, floats);
    return false;
  }
  // Copied by value, because the graph that owns the names is released in the next step.
  const std::vector<std::string> names = graph->initializer_names();
  // Released before the drop, whose use count test then sees the module as the only holder. The
  // old graph is thus gone before the new one is built.
  graph.reset();
  dropOnnxGraph(pModule);
  OnnxModuleLoader loader(pModule);
  loader.load(std::move(model));
  graph = pModule.getRootTensorGraph();
  // The conversion keeps the records' initializers one for one, in order;
  // data with no place in the new graph would be lost.
  if (!graph || graph->initializer_names() != names)
    throw FatalError("the reloaded ONNX graph does not hold the initializers of the graph it replaces");
  swapInitializerData(*graph, raw, floats);
  return true;
}

} // namespace

// Tries the move without a detour through the messages first. If the graph is shared, or its
// export does not match one for one, it goes through a full export and import instead; the failed
// attempt has put the data back by then.
bool reloadOnnxGraph(Module& pModule) {
  try {
    // The module alone holds it (getRootTensorGraph hands out its own reference).
    if (pModule.getRootTensorGraph().use_count() == 1 && reloadMovingData(pModule))
      return true;
    onnx::ModelProto model;
    exportAndDropOnnxGraph(model, pModule);
    OnnxModuleLoader loader(pModule);
    loader.load(std::move(model));
  } catch (const FatalError&) {
    // Passed on unchanged, so its own message and status are kept; other exceptions become
    // diagnostic 77.
    throw;
  } catch (const std::exception& e) {
    onnc::fatal(77) << e.what();
  }
  return true;
}

// ---------------------------------------------------------------- utilities
std::vector<int64_t> onnxValueDims(const onnx::Value& pValue) {
  std::vector<int64_t> dims;
  dims.reserve(4);
  for (const onnx::Dimension& d : pValue.sizes())
    dims.push_back(d.dim);
  return dims;
}

// Returns a reference into the graph's initializer list, valid only as long as that list is not
// changed. A missing name throws.
const onnx::Tensor& getInitializerTensor(const onnx::Graph& pGraph, const std::string& pName) {
  auto it = pGraph.getInitializer(pName);
  if (it == pGraph.initializers().end())
    throw FatalError("error: can't find weight " + pName + "!");
  return *it;
}

// An absent attribute leaves pOut as it is, so the caller can fill in its default beforehand.
void readIntsAttribute(const onnx::Node& pNode, onnx::Symbol pAttr, std::vector<int64_t>& pOut) {
  if (pNode.hasAttribute(pAttr))
    pOut = pNode.is(pAttr);
}

// ONNX lists all begins before all ends: [1, 2, 3, 4] gives begins [1, 2] and ends [3, 4]. If the
// attribute is absent or has an odd length, both outputs keep their former values.
void readPadsAttribute(const onnx::Node& pNode, std::vector<int64_t>& pBegins,
                       std::vector<int64_t>& pEnds) {
  const onnx::Symbol pads("pads");
  if (!pNode.hasAttribute(pads))
    return;
  const std::vector<int64_t>& v = pNode.is(pads);
  if (v.size() % 2)
    return;
  const size_t n = v.size() / 2;
  pBegins.assign(v.begin(), v.begin() + n);
  pEnds.assign(v.begin() + n, v.end());
}

// Without the attribute the shape is taken from the second input, the weight, skipping its first
// two dimensions: [64, 3, 7, 7] gives [7, 7]. A weight with exactly two dimensions gives an empty
// shape.
void readKernelShapeAttribute(const onnx::Node& pNode, std::vector<int64_t>& pOut) {
  const onnx::Symbol ks("kernel_shape");
  if (pNode.hasAttribute(ks)) {
    pOut = pNode.is(ks);
    return;
  }
  if (pNode.inputs().size() < 2 || pNode.inputs()[1]->sizes().size() < 2)
    throw FatalError(std::string("node ") + pNode.kind().toString() +
                     " has no kernel_shape and no weight with at least two dimensions");
  const auto& dims = pNode.inputs()[1]->sizes();
  pOut.clear();
  for (size_t i = 2; i < dims.size(); ++i)
    pOut.push_back(dims[i].dim);
}

// The kind is tested before the value is read, since the attribute may exist with another type.
// False covers absent, not an integer, and zero alike.
bool isIntAttributeSet(const onnx::Node& pNode, onnx::Symbol pAttr) {
  return pNode.hasAttribute(pAttr) && pNode.kindOf(pAttr) == onnx::AttributeKind::i &&
         pNode.i(pAttr) != 0;
}

bool isKindInFixedSet(const onnx::Node& pNode) {
  // Built once, on the first call. The test looks at the operator's kind alone, not at its domain
  // or attributes.
  static const std::set<onnx::Symbol> kinds = {
      onnx::Symbol("Relu"), onnx::Symbol("LRN"), onnx::Symbol("Dropout"),
      onnx::Symbol("Softmax"), onnx::Symbol("BatchNormalization"), onnx::Symbol("Mul"),
      onnx::Symbol("Div"), onnx::Symbol("Add"), onnx::Symbol("Sub"), onnx::Symbol("Neg"),
      onnx::Symbol("Sum")};
  return kinds.count(pNode.kind()) != 0;
}

} // namespace onnc
