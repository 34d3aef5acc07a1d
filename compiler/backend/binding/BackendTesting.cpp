//===- BackendTesting.cpp - libqelvc._backend: the backend seen from Python ===//
//
// A test entry into the compiler driver's set-up, the interpreter's output
// writer, the weight compressor and the hardware figures of a generation:
//
//     from libqelvc import _backend as b
//     status, record = b.set_up_entry("build", ["CORVU v2", "int8", "m.onnx", "out.qelv",
//                                     "dumps", "0,0,0", "1,1,1", "", None], 2)
//     b.write_tensor("dumps/output.tensor", True, [["y", [1, 3], 1, raw_bytes]])
//     b.target_params("CORVU T3", False)   # every field of QELVTargetParams
//     b.target_params("CORVU T3", True)    # every field of QELVHwConfig
//
//===----------------------------------------------------------------------===//
#include <qelv/binding/Registrar.h>

#include <onnc/IR/Compute/Tensor.h>
#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>
#include <qelv/QELVCompiler.h>
#include <qelv/QELVHwConfig.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/TensorWriteProxy.h>
#include <qelv/WeightCompressor.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <stdexcept>

namespace py = pybind11;

namespace {

// Converts Python arguments into the backend's native records, runs one backend step on them and
// copies the outcome back as plain dicts, lists and bytes. The bound functions build their native
// objects per call and let them go on return, so what a test receives does not point into compiler
// memory. State that outlives a call is process-wide: the log level, and the objects that a
// QELVCompiler registers and tears down during an entry set-up. Small helpers flatten one record
// each, and the last function binds everything under a submodule.
const char* optional(const std::vector<py::object>& pArgs, size_t pIdx, std::vector<std::string>& pKeep) {
  if (pArgs[pIdx].is_none())
    return nullptr;
  // The returned pointer refers to this slot's string, so pKeep must already have its full size
  // and outlive the pointer. Growing the vector later could move short strings and leave earlier
  // pointers dangling.
  pKeep[pIdx] = pArgs[pIdx].cast<std::string>();
  return pKeep[pIdx].c_str();
}

// Copies the options into Python objects, so the dict stays usable after the compiler that owns
// the record is destroyed. Paths are given as their native strings.
py::dict recordOf(const QELVTargetOptions& o) {
  py::dict d;
  d["target_name"] = o.targetName;
  d["target_string"] = o.targetString;
  d["request_type"] = o.requestType;
  d["onnx_opt"] = o.onnxOpt;
  d["use_core_mode"] = o.useCoreMode;
  d["dump_dir"] = o.dumpDir.native();
  d["output_path"] = o.outputPath.native();
  d["compress"] = o.compress;
  d["conv_arith_fuse"] = o.convArithFuse;
  d["global_fuse"] = o.globalFuse;
  d["model_core_mode"] = o.modelCoreMode;
  d["model_type"] = o.modelType;
  py::dict norms;
  // Each normalization becomes name -> (means, stds, orders), read through the entry's pointer.
  for (const auto& entry : o.normalizations)
    norms[py::str(entry.first)] =
        py::make_tuple(entry.second->means, entry.second->stds, entry.second->orders);
  d["normalizations"] = norms;
  d["onnx_path"] = o.onnxPath.native();
  std::vector<std::string> inputs;
  for (const onnc::Path& p : o.inputFiles)
    inputs.push_back(p.native());
  d["input_files"] = inputs;
  d["skip_interpreter"] = o.skipInterpreter;
  return d;
}

/// (status, record) after the set-up steps of a C entry point; a fatal
/// error gives (its status, None).
py::tuple setUpEntry(const std::string& pKind, const std::vector<py::object>& pArgs, int pVerbose) {
  // Checked first because the positions 0 to 8 are read below without further bounds checks.
  if (pArgs.size() != 9)
    throw std::invalid_argument("nine entry arguments expected");
  // Owns the text behind the pointers in the entry arguments; it is declared outside the guarded
  // call so that it outlives the set-up.
  std::vector<std::string> keep(9);
  qelv::EntryArguments a;
  a.target = optional(pArgs, 0, keep);
  a.requestType = optional(pArgs, 1, keep);
  a.onnxPath = optional(pArgs, 2, keep);
  // Position 3 depends on the kind: the output path for a build, the "#"-separated input files for
  // the simulator.
  a.outputOrInputs = optional(pArgs, 3, keep);
  a.dumpDir = optional(pArgs, 4, keep);
  a.means = optional(pArgs, 5, keep);
  a.stds = optional(pArgs, 6, keep);
  a.orders = optional(pArgs, 7, keep);
  a.options = optional(pArgs, 8, keep);
  a.verbose = pVerbose;
  // Stays None unless the set-up returns 0. A missing ONNX file, for example, gives (1, None).
  py::object record = py::none();
  // The compiler lives inside the guarded call, so it is destroyed before the status reaches
  // Python, on a fatal error too. The argument casts above run outside the guard; a value that is
  // neither None nor convertible to a string raises in Python instead of giving a status.
  const int status = onnc::runGuarded([&]() -> int {
    qelv::QELVCompiler compiler;
    // Any kind other than "build" takes the simulator set-up.
    const int s = pKind == "build" ? qelv::setUpBuildEntry(compiler, a)
                                   : qelv::setUpSimulatorEntry(compiler, a);
    if (s == 0)
      record = recordOf(compiler.options());
    return s;
  });
  return py::make_tuple(status, record);
}

/// Writes each (name, dims, element type, raw data) through one proxy.
std::vector<bool> writeTensors(const std::string& pPath, bool pToFile, const py::list& pTensors) {
  // One proxy serves the whole list, so the tensors go to the same path in list order.
  qelv::internal::TensorWriteProxy proxy(pToFile, pPath);
  qelv::TensorWriter writer = proxy;
  std::vector<bool> results;
  for (const py::handle& item : pTensors) {
    py::tuple t = item.cast<py::tuple>();
    // Tuple positions are 0 name, 1 dims, 2 element type as its onnc::Value::Type number, 3 raw
    // bytes.
    onnc::Tensor tensor(t[0].cast<std::string>(),
                        static_cast<onnc::Value::Type>(t[2].cast<int>()));
    tensor.setDimensions(t[1].cast<std::vector<int64_t>>());
    // A named string keeps the bytes alive while the writer reads them through a bare pointer.
    const std::string data = t[3].cast<std::string>();
    results.push_back(writer(tensor, data.data()));
  }
  return results;
}

py::dict blockOf(const WeightBlockInfo& b) {
  py::dict d;
  d["direct_mode"] = b.directMode;
  d["table_bits"] = b.tableBits;
  d["raw"] = b.raw;
  d["offset"] = b.offset;
  d["class_of_code"] = std::vector<int>(b.classOfCode, b.classOfCode + 9);
  d["code_of_class"] = std::vector<int>(b.codeOfClass, b.codeOfClass + 9);
  d["special_runs"] = std::vector<int>(b.specialRuns, b.specialRuns + 2);
  // Just the first candidateCount entries are copied.
  d["candidates"] = std::vector<int>(b.candidates, b.candidates + b.candidateCount);
  // The run table has 2^tableBits entries, so tableBits 3 gives 8; in direct mode the list is
  // empty.
  d["run_table"] = std::vector<int>(b.runTable, b.runTable + (b.directMode ? 0 : 1 << b.tableBits));
  d["run_symbols"] = b.runSymbols;
  d["data_words"] = b.dataWords;
  d["header_words"] = b.headerWords;
  d["total_words"] = b.totalWords;
  return d;
}

/// Compresses pData as a weight of pElemType for pTarget, as the
/// weight-transpose pass does: analysis, stream and the decode check's
/// verdict.
py::dict compress(const std::string& pData, const std::string& pTarget, int pElemType) {
  QELVTargetParams params;
  // The parameters must be filled in before the context is constructed from them.
  qelv::selectTargetParams(params, pTarget);
  QELVTargetOptions options;
  QELVTargetContext context(params, options);
  auto source = std::make_shared<qelv::QELVTensor>();
  if (source->allocate(pData.size(), qelv::kCpuMemory, 0) != 0)
    throw std::runtime_error("no memory");
  // An empty input skips the copy, since memcpy must not be given a null pointer even for zero
  // bytes.
  if (!pData.empty())
    std::memcpy(source->bytes(), pData.data(), pData.size());
  source->elemType = static_cast<uint8_t>(pElemType);
  source->name = "w";
  WeightCompressor job = qelv::makeWeightCompressor(context, source, static_cast<uint8_t>(pElemType));
  if (!job.prepareInput())
    throw std::runtime_error("no memory");
  py::dict d;
  // Analysis comes after prepareInput and before compressTensorData, which takes the same job; the
  // totals below are read once it has run.
  d["compressed_bytes"] = job.analyseAllBlocks();
  d["total_bytes"] = job.totalBytes;
  d["block_length"] = job.blockLength;
  d["total_words"] = job.totalWords;
  std::shared_ptr<qelv::QELVTensor> out = qelv::compressTensorData(job);
  if (!out)
    throw std::runtime_error("no memory");
  std::shared_ptr<qelv::metas> m = qelv::makeWeightMetas(job);
  // The decode check's verdict: None, or its message.
  d["verify_error"] = py::none();
  try {
    // The check must match the job's coding, so run-length jobs go to verifyDecompress2 and the
    // others to verifyDecompress.
    if (job.usesRunLength())
      qelv::verifyDecompress2(*out, *source, *m);
    else
      qelv::verifyDecompress(*out, *source, *m);
  } catch (const onnc::FatalError& e) {
    // A failed check is recorded rather than raised, so the caller still gets the stream and the
    // block details to examine.
    d["verify_error"] = std::string(e.what());
  }
  d["stream"] = py::bytes(reinterpret_cast<const char*>(out->bytes()), out->size);
  d["block_data_sizes"] = out->blockDataSizes;
  d["block_offsets"] = out->blockOffsets;
  d["block_header_sizes"] = out->blockHeaderSizes;
  d["working"] = py::bytes(reinterpret_cast<const char*>(job.working->bytes()), job.working->size);
  py::list blocks;
  for (const WeightBlockInfo& b : job.blocks)
    blocks.append(blockOf(b));
  d["blocks"] = blocks;
  return d;
}

/// The tensor the module's simulation makes of one input array, or None.
py::object simulatorInput(const py::array& pArray) {
  // ascontiguousarray would give a scalar one dimension.
  py::array a = (pArray.flags() & py::array::c_style)
                    ? pArray
                    : py::module_::import("numpy").attr("ascontiguousarray")(pArray).cast<py::array>();
  std::vector<int64_t> shape(a.shape(), a.shape() + a.ndim());
  // The dtype travels as item size and kind: float32 is 4 and 'f'. A (3, 224, 224) array comes
  // back with dims (1, 3, 224, 224) in layout 1.
  std::shared_ptr<qelv::QELVTensor> t =
      qelv::makeSimulatorInput(shape, static_cast<int>(a.itemsize()), a.dtype().kind(), a.data());
  // Null means an unsupported dtype or a dimension outside int32; Python sees None, not an
  // exception.
  if (!t)
    return py::none();
  py::dict d;
  d["dims"] = t->dims;
  d["pre_layout_dims"] = t->preLayoutDims;
  d["elem_type"] = t->elemType;
  d["layout"] = t->layout;
  d["data"] = py::bytes(reinterpret_cast<const char*>(t->bytes()), t->size);
  return d;
}

template <typename Record> void putField(py::dict& pOut, const char* pName, const Record& pValue) {
  pOut[pName] = pValue;
}
// Chosen over the template for the per-precision tables, which become lists of kNumPrecisionSlots
// values.
void putField(py::dict& pOut, const char* pName, const int32_t (&pTable)[kNumPrecisionSlots]) {
  pOut[pName] = std::vector<int32_t>(pTable, pTable + kNumPrecisionSlots);
}

/// Every field of the compile-time block (pRuntime false) or of the runtime
/// configuration of the generation pTarget names, by name.
py::dict targetParams(const std::string& pTarget, bool pRuntime) {
  py::dict d;
  if (pRuntime) {
    const QELVHwConfig c(pTarget);
    d["target_type"] = c.target_type;
    d["name"] = c.name;
// The field list's RUNTIME column, 0 or 1, is pasted into the macro name and so selects one of the
// two macros below.
#define QELV_TARGET_FIELD(NAME, TABLE, RUNTIME) QELV_TARGET_FIELD_##RUNTIME(NAME)
// For atom_bits this expands to putField(d, "atom_bits", c.atom_bits).
#define QELV_TARGET_FIELD_1(NAME) putField(d, #NAME, c.NAME);
// Expands to nothing: QELVHwConfig has no such member, and naming it would not compile.
#define QELV_TARGET_FIELD_0(NAME)
#include <qelv/TargetFieldList.inc>
  } else {
    QELVTargetParams p;
    qelv::selectTargetParams(p, pTarget);
    d["target_type"] = p.target_type;
    d["name"] = p.name;
// The compile-time block takes every listed field, whatever its RUNTIME column says.
#define QELV_TARGET_FIELD(NAME, TABLE, RUNTIME) putField(d, #NAME, p.NAME);
#include <qelv/TargetFieldList.inc>
  }
#undef QELV_TARGET_FIELD_0
#undef QELV_TARGET_FIELD_1
  return d;
}

// pybind11 converts arguments and results here and translates C++ exceptions:
// std::invalid_argument arrives as ValueError, std::runtime_error as RuntimeError.
void defineBackendTesting(py::module_& pModule) {
  py::module_ m = pModule.def_submodule("_backend", "the compiler backend for tests");
  m.def("set_up_entry", &setUpEntry, py::arg("kind"), py::arg("args"), py::arg("verbose") = 0);
  m.def("write_tensors", &writeTensors, py::arg("path"), py::arg("to_file"), py::arg("tensors"));
  m.def("version", &qelv::QELVCompiler::versionText);
  m.def("set_log_level", [](int pLevel) {
    // The level is process-wide and persists after the call, so a test can pass the returned value
    // back to restore it.
    const int old = qelv::Logging::s_GlobalLogLevel;
    qelv::Logging::s_GlobalLogLevel = pLevel;
    return old;
  }, py::arg("level"), "sets the compiler's log threshold; returns the previous one");
  m.def("simulator_input", &simulatorInput, py::arg("array"));
  m.def("compress", &compress, py::arg("data"), py::arg("target"), py::arg("elem_type"));
  m.def("target_params", &targetParams, py::arg("target"), py::arg("runtime"));
}

} // namespace

QELV_PYBIND_REGISTER(backend, defineBackendTesting);
