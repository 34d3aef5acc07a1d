//===- SimRuntimeTesting.cpp - libqelvc._simruntime: the runtime for tests -===//
//
// Test entries into the host side of the simulation runtime. A tensor is a
// dict: {"data": bytes or None, "size": bytes to allocate (zeroed) when no
// data is given, "type", "layout", "dims", "origin", "scales",
// "zero_points", "width_align", "plane_align", "category", "name",
// "compressed"}; results come back in the same form.
//
//     from libqelvc import _simruntime as r
//     status, out, errors = r.convert("convertInt8ToFloat", src, None, True)
//     r.npy_load("a.npy")          # {"shape", "word_size", "dtype", "data"}
//     r.normalize(src, dst, means, stds, orders)
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/FixedPoint.h>
#include <qelv/binding/Registrar.h>

#include <onnc/Support/FatalError.h>
#include <qelv/Float16.h>
#include <qelv/QELVTargetOptions.h>
#include <qelv/QELVTensor.h>
#include <qelv/Support/StringUtils.h>
#include <qelv/simruntime/DtypeConvert.h>
#include <qelv/simruntime/InputPrep.h>
#include <qelv/simruntime/LayoutConvert.h>
#include <qelv/common/Nc1hwc2Pack.h>
#include <qelv/simruntime/Nc1hwc2Unpack.h>
#include <qelv/simruntime/Npy.h>
#include <qelv/simruntime/TensorDump.h>
#include <qelv/common/TensorHelpers.h>
#include <qelv/model/Reports.h>
#include <qelv/simruntime/TopN.h>
#include <qelv/QELVModel.h>
#include <qelv/QELVOperator.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace py = pybind11;

namespace {

// A null Ptr stands for Python's None in both directions: toTensor makes one from None and
// fromTensor turns one back into None. That is how a test passes an empty destination holder to a
// kernel.
typedef std::shared_ptr<qelv::QELVTensor> Ptr;

// Reads an optional field. A key that is absent and a key set to None both give the default, so a
// test may write either. A value of the wrong kind or out of range for T makes the cast throw
// instead of falling back, for example 300 for a uint8_t field. Callers spell out T because a
// default of {} has no type to deduce from.
template <typename T> T get(const py::dict& pD, const char* pKey, T pDefault) {
  return pD.contains(pKey) && !pD[pKey].is_none() ? pD[pKey].cast<T>() : pDefault;
}

// Builds a fresh tensor from the dict, with its own copy of the data, so a kernel never writes
// into the Python object; changes are seen only through what fromTensor returns. With neither data
// nor size the tensor gets no host buffer here and carries just its description, which lets a test
// exercise kernels that allocate the destination themselves.
Ptr toTensor(const py::object& pObject) {
  if (pObject.is_none())
    return nullptr;
  const py::dict d = pObject.cast<py::dict>();
  auto t = std::make_shared<qelv::QELVTensor>();
  // Data takes precedence over size: when both are given the buffer is as long as the data and
  // size is not read. Data set to None counts as absent, so {"data": None, "size": 12} gives 12
  // zeroed bytes.
  if (d.contains("data") && !d["data"].is_none()) {
    // A Python bytes object converts to std::string byte for byte, embedded zeros included, so the
    // string's length is the true byte count.
    const std::string bytes = d["data"].cast<std::string>();
    qelv::allocateHost(*t, bytes.size());
    // An empty string still goes through allocateHost, but the copy is skipped as there is nothing
    // to move.
    if (!bytes.empty())
      std::memcpy(t->bytes(), bytes.data(), bytes.size());
  } else if (d.contains("size")) {
    const uint64_t size = d["size"].cast<uint64_t>();
    qelv::allocateHost(*t, size);
    std::memset(t->bytes(), 0, size ? size : 1);
  }
  t->elemType = get<uint8_t>(d, "type", 0);
  t->layout = get<uint8_t>(d, "layout", 0);
  t->category = get<uint8_t>(d, "category", 0);
  t->dims = get<std::vector<int32_t>>(d, "dims", {});
  // Must follow the dims assignment, since an omitted origin falls back to t->dims. A test for a
  // plain layout can give dims alone, while a packed one gives both, such as dims [1, 1, 4, 4, 8]
  // with origin [1, 3, 4, 4].
  t->preLayoutDims = get<std::vector<int32_t>>(d, "origin", t->dims);
  t->scales = get<std::vector<float>>(d, "scales", {});
  t->zeroPoints = get<std::vector<int32_t>>(d, "zero_points", {});
  t->widthAlign = get<int32_t>(d, "width_align", 1);
  t->planeAlign = get<int32_t>(d, "plane_align", 1);
  t->compressed = get<int32_t>(d, "compressed", 0);
  t->name = get<std::string>(d, "name", "");
  return t;
}

// Copies the tensor into a new dict, so the result outlives the tensor. Category, name and
// compressed are not carried over; a result passed back in as a source gets their defaults from
// toTensor.
py::object fromTensor(const Ptr& pTensor) {
  if (!pTensor)
    return py::none();
  const qelv::QELVTensor& t = *pTensor;
  py::dict d;
  // The length comes from the tensor's size field, not from its dims and element type. A tensor
  // without a host buffer gives None. The py::object wrapper gives both arms of the conditional a
  // common type, as bytes and none do not convert to each other.
  d["data"] = t.bytes() ? py::bytes(reinterpret_cast<const char*>(t.bytes()), t.size)
                        : py::object(py::none());
  d["type"] = t.elemType;
  d["layout"] = t.layout;
  d["dims"] = t.dims;
  d["origin"] = t.preLayoutDims;
  d["scales"] = t.scales;
  d["zero_points"] = t.zeroPoints;
  d["width_align"] = t.widthAlign;
  d["plane_align"] = t.planeAlign;
  return d;
}

// The destination is a reference to the holder, so a conversion can put a new tensor into an empty
// one, and runKernel then sees that tensor.
typedef int (*Convert)(const Ptr&, Ptr&, bool);
// The destination holder is const here, so a packing kernel can fill the tensor it is given but
// cannot supply one. The Python entry for packs therefore has no default for dst.
typedef int (*Pack)(const Ptr&, const Ptr&, bool);

// Maps the name a test uses to the kernel's address. The table is built on the first call and
// shared afterwards. Each address must match Convert exactly, so a kernel whose signature changes
// stops the build here. The transposeNchwToNhwc kernels write into an allocated destination, so a
// test must pass dst for them although the Python argument is optional.
const std::map<std::string, Convert>& conversions() {
  using namespace qelv;
  // ENTRY uses the function's name as its key, so renaming a kernel renames it for the tests too.
  // The template instances are written out by hand because a comma between template arguments
  // would split the macro's argument, and their keys use short type names: int8 in the key stands
  // for int8_t in the code.
  static const std::map<std::string, Convert> s_Table = {
#define ENTRY(F) {#F, &F},
      ENTRY(convertFloatToInt8) ENTRY(convertFp16ToInt8) ENTRY(convertInt8ToFloat)
      ENTRY(convertInt16ToFloat) ENTRY(convertInt8ToFp16) ENTRY(convertInt16ToFp16)
      ENTRY(convertUint8ToFloat) ENTRY(convertInt32ToFloat) ENTRY(convertInt64ToFloat)
      ENTRY(transposeNchwToNhwcInt8) ENTRY(transposeNchwToNhwcFp16) ENTRY(transposeNchwToNhwcFloat)
      ENTRY(unpackNc1hwc2FloatToNchwFloat) ENTRY(unpackNc1hwc2Fp16ToNchwFloat)
      ENTRY(unpackNc1hwc2FloatToNchwFp16) ENTRY(unpackNc1hwc2Fp16ToNchwFp16)
      ENTRY(unpackNc1hwc2Fp16ToNchwInt8) ENTRY(unpackNc1hwc2Fp16ToNchwInt16)
      ENTRY(unpackNc1hwc2Int8ToNchwInt8) ENTRY(unpackNc1hwc2Int16ToNchwInt8)
      ENTRY(unpackNc1hwc2Int8ToNchwInt16) ENTRY(unpackNc1hwc2Int16ToNchwInt16)
      ENTRY(unpackNc1hwc2Int8ToNchwFloat) ENTRY(unpackNc1hwc2Int16ToNchwFloat)
      ENTRY(unpackNc1hwc2Uint8ToNchwUint8) ENTRY(unpackNc1hwc2Uint8ToNchwFloat)
      ENTRY(unpackNc1hwc2Int8ToNchwFp16) ENTRY(unpackNc1hwc2Int16ToNchwFp16)
      ENTRY(unpackNc1hwc2Int32ToNchwFloat) ENTRY(unpackNc1hwc2Int32ToNchwInt32)
      ENTRY(unpackNc1hwc2Int8ToNchwUint8) ENTRY(unpackNc1hwc2Bf16ToNchwBf16)
      ENTRY(unpackNc1hwc2FloatToNhwcFloat) ENTRY(unpackNc1hwc2Fp16ToNhwcFloat)
      ENTRY(unpackNc1hwc2Fp16ToNhwcFp16) ENTRY(unpackNc1hwc2Int8ToNhwcInt8)
      ENTRY(unpackNc1hwc2Int8ToNhwcFloat) ENTRY(unpackNc1hwc2Int8ToNhwcUint8)
#undef ENTRY
      {"convertTensorDtype<float,float16>", &convertTensorDtype<float, float16>},
      {"convertTensorDtype<float16,float>", &convertTensorDtype<float16, float>},
      {"convertTensorDtype<float,int16>", &convertTensorDtype<float, int16_t>},
      {"convertTensorDtype<float16,int16>", &convertTensorDtype<float16, int16_t>},
      {"convertTensorDtype<int8,uint8>", &convertTensorDtype<int8_t, uint8_t>},
      {"ConvertNC1HWC2<int8,float16>", &ConvertNC1HWC2<int8_t, float16>},
      {"ConvertNC1HWC2<float16,int8>", &ConvertNC1HWC2<float16, int8_t>},
      {"ConvertNC1HWC2<int8,float>", &ConvertNC1HWC2<int8_t, float>},
      {"convertNchwToNhwc<int8,int8>", &convertNchwToNhwc<int8_t, int8_t>},
      {"convertNchwToNhwc<int8,float>", &convertNchwToNhwc<int8_t, float>},
      {"convertNchwToNhwc<float16,float16>", &convertNchwToNhwc<float16, float16>},
      {"convertNchwToNhwc<float16,float>", &convertNchwToNhwc<float16, float>},
      {"convertNchwToNhwc<float,float>", &convertNchwToNhwc<float, float>},
      {"convertNchwToNhwc<int8,uint8>", &convertNchwToNhwc<int8_t, uint8_t>},
      {"convertNchwToNhwc<int64,float>", &convertNchwToNhwc<int64_t, float>},
      {"convertNhwcToNchw<int8>", &convertNhwcToNchw<int8_t>},
      {"convertNhwcToNchw<float16>", &convertNhwcToNchw<float16>},
      {"convertNhwcToNchw<float>", &convertNhwcToNchw<float>},
  };
  return s_Table;
}

// The counterpart of conversions() for kernels of the Pack signature. The two tables are separate
// because their function pointer types differ; runKernel is a template so that it can serve both.
const std::map<std::string, Pack>& packs() {
  using namespace qelv;
  static const std::map<std::string, Pack> s_Table = {
#define ENTRY(F) {#F, &F},
      ENTRY(packFloatToNc1hwc2) ENTRY(packFloatToNc1hwc2Fp16) ENTRY(packFp16ToNc1hwc2Float)
      ENTRY(pack16BitToNc1hwc2) ENTRY(packUint8ToNc1hwc2Int8) ENTRY(pack8BitToNc1hwc2)
      ENTRY(packInt8ToNc1hwc2Fp16) ENTRY(packFloatToNc1hwc2Int8) ENTRY(packFp16ToNc1hwc2Int8)
      ENTRY(packInt16ToNc1hwc2) ENTRY(packInt16ToNc1hwc2Fp16) ENTRY(packFloatToNc1hwc2Int16)
      ENTRY(packFp16ToNc1hwc2Int16) ENTRY(packUint16ToNc1hwc2Int16) ENTRY(packUint32ToNc1hwc2Int32)
#undef ENTRY
  };
  return s_Table;
}

/// (result, what the call reported at level E).
template <typename F> py::tuple reporting(F pBody) {
  onnc::clearReportedErrors();
  py::object result = pBody();
  return py::make_tuple(result, onnc::reportedErrors());
}

/// Only what the call reported.
template <typename F> std::vector<std::string> errorsOf(F pBody) {
  onnc::clearReportedErrors();
  pBody();
  return onnc::reportedErrors();
}

/// Runs kernel pName of pTable on the tensors: (status, destination, errors).
template <typename Kernel>
py::tuple runKernel(const std::map<std::string, Kernel>& pTable, const std::string& pName,
                    const py::object& pSource, const py::object& pDestination, bool pFlag) {
  auto it = pTable.find(pName);
  // The exception reaches Python as ValueError, so a misspelt kernel name cannot be taken for a
  // kernel's failure status.
  if (it == pTable.end())
    throw std::invalid_argument("no kernel " + pName);
  Ptr src = toTensor(pSource), dst = toTensor(pDestination);
  // Cleared after both tensors are built, so the list holds only what the kernel itself reported.
  onnc::clearReportedErrors();
  // The kernel runs in its own statement because it may replace dst, and both dst and the error
  // list must be read after it. For example, convertInt8ToFloat with dst None, the flag set, a
  // source value of 5, zero point 1 and scale 0.5 leaves a new tensor holding (5 - 1) x 0.5 = 2.0.
  const int status = it->second(src, dst, pFlag);
  return py::make_tuple(status, fromTensor(dst), onnc::reportedErrors());
}

// Needs a loaded array, since the data holder is dereferenced without a test. The bytes are copied
// into Python, so pData may be a temporary, as it is for npy_load.
py::dict fromNpy(const qelv::NpyData& pData) {
  py::dict d;
  d["shape"] = pData.shape;
  d["word_size"] = pData.wordSize;
  d["dtype"] = pData.dtypeName;
  d["data"] = py::bytes(pData.data->data(), pData.data->size());
  return d;
}

// Picks the npy_save instance from numpy's kind letter (i signed, u unsigned, f floating) and the
// element size in bytes. An int16 array of shape (2, 3) has kind i and size 2, so it goes to the
// int16_t instance with shape {2, 3}. Other types, such as uint16, bool or numpy's default
// float64, end in a ValueError before anything is written.
int npySave(const std::string& pPath, py::array pArray, const std::string& pMode) {
  std::vector<uint64_t> shape(pArray.shape(), pArray.shape() + pArray.ndim());
  const char kind = pArray.dtype().kind();
  const int size = static_cast<int>(pArray.itemsize());
  const void* data = pArray.data();
  if (kind == 'i' && size == 1)
    return qelv::npy_save<int8_t>(pPath, static_cast<const int8_t*>(data), shape, pMode);
  if (kind == 'u' && size == 1)
    return qelv::npy_save<uint8_t>(pPath, static_cast<const uint8_t*>(data), shape, pMode);
  if (kind == 'i' && size == 2)
    return qelv::npy_save<int16_t>(pPath, static_cast<const int16_t*>(data), shape, pMode);
  if (kind == 'i' && size == 4)
    return qelv::npy_save<int32_t>(pPath, static_cast<const int32_t*>(data), shape, pMode);
  if (kind == 'i' && size == 8)
    return qelv::npy_save<int64_t>(pPath, static_cast<const int64_t*>(data), shape, pMode);
  if (kind == 'f' && size == 4)
    return qelv::npy_save<float>(pPath, static_cast<const float*>(data), shape, pMode);
  // Numpy's half-precision elements are passed on bit for bit as float16, with no conversion of
  // values.
  if (kind == 'f' && size == 2)
    return qelv::npy_save<qelv::float16>(pPath, static_cast<const qelv::float16*>(data), shape,
                                         pMode);
  throw std::invalid_argument("npy_save has no instance for this element type");
}

// Returns an object even when all three arguments are None; a None leaves that member as
// QELVNormalize's constructor set it, which differs from passing an empty list.
std::shared_ptr<qelv::QELVNormalize> normalizeOf(const py::object& pMeans, const py::object& pStds,
                                                 const py::object& pOrders) {
  auto n = std::make_shared<qelv::QELVNormalize>();
  if (!pMeans.is_none())
    n->means = pMeans.cast<std::vector<float>>();
  if (!pStds.is_none())
    n->stds = pStds.cast<std::vector<float>>();
  if (!pOrders.is_none())
    n->orders = pOrders.cast<std::vector<int32_t>>();
  return n;
}

/// A sub-graph from {"tensors": [tensor dicts with "offset", "npu_size",
/// "device_address", "sram"], "operators": [{"type", "name", "inputs",
/// "outputs", "target"}]}.
std::shared_ptr<qelv::QELVSubGraph> toGraph(const py::dict& pGraph) {
  auto g = std::make_shared<qelv::QELVSubGraph>();
  for (const py::handle& h : pGraph["tensors"].cast<py::list>()) {
    const py::dict d = h.cast<py::dict>();
    // The cast to dict above throws on None, so toTensor cannot return null here and the fields
    // below can be set directly.
    Ptr t = toTensor(d);
    t->offset = get<uint32_t>(d, "offset", 0);
    t->npuByteSize = get<int32_t>(d, "npu_size", 0);
    t->deviceAddress = get<uint64_t>(d, "device_address", 0);
    // The dict key differs from the member: sram fills usableSize.
    t->usableSize = get<uint64_t>(d, "sram", 0);
    g->tensors.push_back(t);
  }
  for (const py::handle& h : pGraph["operators"].cast<py::list>()) {
    const py::dict d = h.cast<py::dict>();
    auto op = std::make_shared<qelv::QELVOperator>();
    op->type = get<std::string>(d, "type", "");
    op->name = get<std::string>(d, "name", "");
    op->inputs = get<std::vector<int32_t>>(d, "inputs", {});
    op->outputs = get<std::vector<int32_t>>(d, "outputs", {});
    op->executionTarget = get<uint8_t>(d, "target", 2);
    g->operators.push_back(op);
  }
  return g;
}

void defineSimRuntime(py::module_& pModule) {
  py::module_ m = pModule.def_submodule("_simruntime", "the simulation runtime's host side, for tests");
  m.def("convert",
        [](const std::string& n, const py::object& s, const py::object& d, bool f) {
          return runKernel(conversions(), n, s, d, f);
        },
        py::arg("name"), py::arg("src"), py::arg("dst") = py::none(), py::arg("flag") = false,
        "(status, destination, errors)");
  // Unlike convert, dst has no default, so a test must build the destination, usually with a size
  // so that it has zeroed memory to be filled.
  m.def("pack",
        [](const std::string& n, const py::object& s, const py::object& d, bool f) {
          return runKernel(packs(), n, s, d, f);
        },
        py::arg("name"), py::arg("src"), py::arg("dst"), py::arg("flag") = false,
        "(status, destination, errors)");
  // Names come out in sorted order, as the table is a std::map. A test can walk this list to cover
  // each conversion.
  m.def("conversions", [] {
    std::vector<std::string> names;
    for (const auto& e : conversions())
      names.push_back(e.first);
    return names;
  });
  m.def("npy_load", [](const std::string& p) { return fromNpy(qelv::npy_load(p)); });
  m.def("npz_load", [](const std::string& p) {
    py::dict d;
    for (const auto& e : qelv::npz_load(p))
      d[py::str(e.first)] = fromNpy(e.second);
    return d;
  });
  m.def("npz_load_one",
        [](const std::string& p, const std::string& n) { return fromNpy(qelv::npz_load(p, n)); });
  m.def("npy_save", &npySave, py::arg("path"), py::arg("array"), py::arg("mode") = "w");
  m.def("npy_header_float", [](const std::vector<uint64_t>& s) {
    const std::vector<char> h = qelv::build_npy_header<float>(s);
    return py::bytes(h.data(), h.size());
  });
  m.def("load_input", [](const std::string& pPath, const std::vector<int32_t>& pDims) {
    return reporting([&] { return fromTensor(qelv::loadInputTensor(pPath, pDims)); });
  });
  // Takes means alone; stds and orders stay as constructed. The status is taken in its own
  // statement for the same reason as in runKernel.
  m.def("update_input", [](const py::object& s, const py::object& d, const py::object& means) {
    Ptr src = toTensor(s), dst = toTensor(d);
    onnc::clearReportedErrors();
    const int status = qelv::updateInput(src, dst, normalizeOf(means, py::none(), py::none()));
    return py::make_tuple(status, fromTensor(dst), onnc::reportedErrors());
  });
  m.def("normalize",
        [](const py::object& s, const py::object& d, const py::object& means,
           const py::object& stds, const py::object& orders) {
          Ptr src = toTensor(s), dst = toTensor(d);
          onnc::clearReportedErrors();
          const int status = qelv::normalizeInput(src, dst, normalizeOf(means, stds, orders));
          return py::make_tuple(status, fromTensor(dst), onnc::reportedErrors());
        },
        py::arg("src"), py::arg("dst"), py::arg("means") = py::none(),
        py::arg("stds") = py::none(), py::arg("orders") = py::none());
  // The tensors are built inside the body, after the list is cleared, so anything reported while
  // building them is part of the result too. A native of None arrives as a null pointer.
  m.def("dump", [](const py::object& t, const std::string& dir, int index, const std::string& op,
                   const py::object& native) {
    return errorsOf([&] { qelv::dumpTensor(toTensor(t), dir, index, op, toTensor(native)); });
  });
  m.def("top_n", [](const py::object& t, int n) { return qelv::topNOfTensor(toTensor(t), n); });
  m.def("select_top_n", [](const std::vector<float>& v, int n) {
    return qelv::selectTopN(v.data(), static_cast<int64_t>(v.size()), n);
  });
  m.def("print_top_n", [](const py::object& t, int n) {
    return errorsOf([&] { qelv::printTopN(toTensor(t), n); });
  });
  // The count is wrapped in py::int_ because reporting stores the body's result as a py::object,
  // to which a plain int does not convert.
  m.def("merge_batch_dumps", [](int n) { return reporting([&] { return py::int_(qelv::mergeBatchDumps(n)); }); });
  m.def("hex_dump", [](int type, const py::bytes& data, int count, const std::string& path,
                       bool append) {
    const std::string bytes = data;
    bool ok = false;
    std::vector<std::string> errors =
        errorsOf([&] { ok = qelv::writeHexTensorDump(static_cast<int8_t>(type), bytes.data(), count, path, append); });
    return py::make_tuple(ok, errors);
  });
  m.def("float_to_fixed", [](float v, int bits) {
    if (bits != 16)
      throw std::invalid_argument("float_to_fixed takes the 16-bit form alone");
    // Both are output parameters, filled by the call and returned as (mantissa, shift).
    int16_t mantissa = 0;
    int32_t shift = 0;
    qelv::floatToFixed16(mantissa, shift, v);
    return py::make_tuple(mantissa, shift);
  });
  m.def("shape_product", &qelv::getShapeProduct);
  // Only dims is set on this temporary tensor, so the result reflects the dims and the defaults of
  // a new tensor.
  m.def("element_count", [](const std::vector<int32_t>& d) {
    qelv::QELVTensor t;
    t.dims = d;
    return qelv::getTensorElementCount(t);
  });
  m.def("dtype_name", [](int c) { return qelv::getDtypeName(static_cast<int8_t>(c)); });
  m.def("env_int", [](const std::string& n, int d) { return qelv::getEnvInt(n.c_str(), nullptr, d); });
  m.def("replace_all", &qelv::replaceAll);
  // Formats one operator's row. With a graph of None it passes a null graph and operator with
  // zeros for time, rate and clocks, so of the arguments only target, id and work_load have an
  // effect.
  m.def("perf_row", [](const py::object& pGraph, int pOp, const std::string& pTarget, int pId,
                       int64_t pTime, int pRate, int pNpuClock, int pDdrClock, int pWorkLoad) {
    if (pGraph.is_none())
      return qelv::formatOperatorPerfRow(nullptr, nullptr, pTarget, pId, 0, 0, 0, 0, 0, pWorkLoad);
    auto g = toGraph(pGraph.cast<py::dict>());
    // The index is checked by at(), which raises IndexError in Python. A negative op becomes a
    // huge unsigned value and fails the same way, so -1 does not mean the last operator. The raw
    // pointers stay valid because g owns the graph until the call returns.
    return qelv::formatOperatorPerfRow(g.get(), g->operators.at(static_cast<size_t>(pOp)).get(),
                                       pTarget, pId, pTime, pRate, pNpuClock, pDdrClock, 0, pWorkLoad);
  }, py::arg("graph"), py::arg("op") = 0, py::arg("target") = "", py::arg("id") = 0, py::arg("time") = 0,
     py::arg("rate") = 0, py::arg("npu_clock") = 0, py::arg("ddr_clock") = 0, py::arg("work_load") = 0);
  m.def("memory_statistics", [](const py::list& pGraphs) {
    std::vector<std::shared_ptr<qelv::QELVSubGraph>> graphs;
    for (const py::handle& h : pGraphs)
      graphs.push_back(toGraph(h.cast<py::dict>()));
    std::string tables;
    // The tables come back through the output pointer and the totals as the return value; the
    // Python tuple puts the tables first.
    const std::string totals = qelv::formatMemoryStatistics(graphs, &tables);
    return py::make_tuple(tables, totals);
  });
  m.def("sram_allocation", [](uint64_t pSize, uint64_t pAddress, const std::string& pLabel) {
    auto t = std::make_shared<qelv::QELVTensor>();
    // Size and address are set directly with no host buffer requested, so a test can use large
    // figures without needing the memory.
    t->size = pSize;
    t->deviceAddress = pAddress;
    return qelv::formatSramAllocation(t, pLabel);
  });
  m.def("split_any_of", &qelv::splitByAnyOf);
}

} // namespace

// defineSimRuntime is local to this source and nothing else here calls it, so the submodule exists
// only through this registration.
QELV_PYBIND_REGISTER(simruntime, defineSimRuntime);
