//===- EmulatedDevice.cpp - A board for the tests, in a library -----------===//
//
// The device runtime library's C interface (qelv_api.h) served by an emulated
// board in the calling process, so that the package's whole board road can
// run where no board is attached. It is built beside the tests and is never
// installed as the runtime.
//
// What the emulated board does:
//   - qelv_init / qelv_init2 read the model with the compiler's own container
//     reader (qelv::QELVModel::buildFromContainer); a file it refuses is
//     QELV_ERR_MODEL_INVALID.
//   - Inputs and outputs are the model's: names, shapes, element types and
//     quantisation from the model's tensor table. A 4-D input is reported in
//     NHWC (format 1); it may be sent in NCHW (format 0) and is then turned to
//     NHWC on arrival. An input may come in any element type of the right
//     element count; its values are what the board works on (the
//     pass-through switch changes nothing here: no pre-processing is
//     emulated).
//   - Outputs follow a deterministic pattern: every value lies in [-1, 1)
//     and is drawn by splitmix64 from a 64-bit FNV-1a hash of all input
//     values (as float32, NHWC, in input order), the output's index and the
//     element's position. Equal inputs give equal outputs, whatever their
//     layout or element type; different inputs give different outputs. (A
//     compiled model holds register programmes, not the graph, so the host
//     cannot compute the network from the file alone.)
//   - Per-layer times come from the operator table: an NPU operator takes
//     5 us + 2 us per register task + 1 us per 4096 output elements, a CPU
//     operator 20 us + 1 us per 256 output elements; the run time is their
//     sum. With QELV_FLAG_COLLECT_PERF_MASK the per-layer text is kept; with
//     the memory-profile flag the memory figures of the memory plan follow it:
//     weights (constant tensors, each rounded up to 64 bytes), internal tensors
//     (the end of the highest input, output or internal tensor) and their sum
//     with the look-up tables and register commands.
//
// Environment knobs for the tests (read at each call):
//   QELV_EMULATED_FAIL="qelv_run=-1,qelv_init2=-3"  a function returns that code
//   QELV_EMULATED_DRIVER_VERSION                     the driver version text
//                                                    ("\n" stands for a line break)
//   QELV_EMULATED_SERIALS="A,B"                      boards that qelv_init2 accepts
//
//===----------------------------------------------------------------------===//
#include "qelv_api.h"

#include <qelv/QELVModel.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// What the API reports about one model input or output. describe() builds it once while the
// context is created, and fillAttr(), qelv_inputs_set and qelv_run read it afterwards.
struct TensorInfo {
  std::string name;
  std::vector<uint32_t> dims;   // as reported
  // Stays empty except for 4-D inputs. qelv_inputs_set uses its length of 4 as the sign that a
  // buffer sent in NCHW has to be reordered.
  std::vector<uint32_t> nchw;   // 4-D inputs: the NCHW shape
  int type = QELV_TENSOR_FLOAT32;
  int fmt = QELV_TENSOR_NCHW;
  uint32_t elems = 1;
  float scale = 1.0f;
  int32_t zp = 0;
  int qntType = 0;
};

struct Layer {
  int id;
  std::string type, name;
  bool npu;
  long time;
};

// Everything kept for one open model. Once it is in gContexts it is reached under gMutex; the
// parsed model itself is dropped when initialise() returns, so whatever later calls need has to be
// stored here.
struct Context {
  uint64_t id = 0;
  uint32_t flags = 0;
  uint32_t coreMask = 0;
  std::string device;
  std::vector<uint8_t> modelBytes;
  std::vector<TensorInfo> inputs, outputs;
  // One vector per model input, placed by the input's index and not by the order in which the
  // caller listed them. The inner values are already float32 and, for 4-D inputs, in NHWC order.
  std::vector<std::vector<float>> inputValues;
  bool inputsSet = false;
  std::vector<std::vector<float>> outputValues;
  // Gates the outputs, the run time and the per-layer text. It stays true after the first run:
  // setting new inputs leaves the previous outputs readable until the next qelv_run replaces them.
  bool ran = false;
  uint64_t frame = 0;
  std::vector<Layer> layers;
  long runTime = 0;
  uint64_t weightBytes = 0, internalBytes = 0, totalBytes = 0;
  std::string perfText, memoryText, dumpPath;
  // Output buffers allocated by qelv_outputs_get and not yet released. The context owns them:
  // qelv_outputs_release frees those it finds here, and qelv_destroy frees the rest.
  std::set<float*> handedOut;
};

std::mutex gMutex;
std::map<uint64_t, std::unique_ptr<Context>> gContexts;
// Read and advanced under gMutex. Ids only count up, so the handle of a destroyed context finds
// nothing instead of reaching a newer context.
uint64_t gNextId = 0x51e0;

// Returns the code set for pFunction, or 0 for no injected failure. The first item with exactly
// that name wins, blanks are not trimmed and an item without '=' is skipped. With
// "qelv_run=-1,qelv_init2=-3", qelv_init2 gets -3 and qelv_init gets 0. A code of 0, or text that
// atoi cannot read, lets the call go on as usual.
int injected(const char* pFunction) {
  const char* failures = std::getenv("QELV_EMULATED_FAIL");
  if (!failures)
    return 0;
  std::stringstream in(failures);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos && item.substr(0, eq) == pFunction)
      return std::atoi(item.c_str() + eq + 1);
  }
  return 0;
}

// The caller must hold gMutex, and may use the returned pointer only while it does, because
// qelv_destroy deletes the context under the same lock.
Context* find(qelv_context pCtx) {
  auto it = gContexts.find(pCtx);
  return it == gContexts.end() ? nullptr : it->second.get();
}

// Maps ONNX element type numbers to the runtime's own. A type outside the list is reported as
// float32 and does not make the model fail to load.
int deviceType(uint8_t pOnnx) {
  switch (pOnnx) {
  case 1: return QELV_TENSOR_FLOAT32;
  case 10: return QELV_TENSOR_FLOAT16;
  case 3: return QELV_TENSOR_INT8;
  case 2: return QELV_TENSOR_UINT8;
  case 5: return QELV_TENSOR_INT16;
  case 4: return QELV_TENSOR_UINT16;
  case 6: return QELV_TENSOR_INT32;
  case 12: return QELV_TENSOR_UINT32;
  case 7: return QELV_TENSOR_INT64;
  case 9: return QELV_TENSOR_BOOL;
  default: return QELV_TENSOR_FLOAT32;
  }
}

// Bytes per element. The 0 for an unknown type is a signal: qelv_inputs_set refuses such an input
// before it reads any data.
uint32_t typeSize(int pType) {
  switch (pType) {
  case QELV_TENSOR_FLOAT32: case QELV_TENSOR_INT32: case QELV_TENSOR_UINT32: return 4;
  case QELV_TENSOR_FLOAT16: case QELV_TENSOR_INT16: case QELV_TENSOR_UINT16: return 2;
  case QELV_TENSOR_INT8: case QELV_TENSOR_UINT8: case QELV_TENSOR_BOOL: return 1;
  case QELV_TENSOR_INT64: return 8;
  default: return 0;
  }
}

float halfToFloat(uint16_t pHalf) {
  // Splits the half into 1 sign bit, 5 exponent bits and 10 mantissa bits. A normal number gets
  // its implicit leading bit from 0x400, and 25 is the exponent bias 15 plus the 10 mantissa bits.
  // For 0xC000, exp is 16 and man is 0, so 1024 * 2^-9 = 2, and the sign makes it -2. With exp 0
  // there is no implicit bit: 0x0001 is 2^-24.
  const uint32_t sign = (pHalf >> 15) & 1, exp = (pHalf >> 10) & 0x1f, man = pHalf & 0x3ff;
  float v;
  if (exp == 0)
    v = std::ldexp(static_cast<float>(man), -24);
  else if (exp == 31)
    v = man ? NAN : INFINITY;
  else
    v = std::ldexp(static_cast<float>(man | 0x400), static_cast<int>(exp) - 25);
  return sign ? -v : v;
}

// pIndex counts elements, not bytes. Wider types go through memcpy because the caller's buffer
// need not be aligned for them. Integers above 2^24 in magnitude may be rounded, so two such
// inputs that differ slightly can become the same float and give the same outputs.
float elementAt(const uint8_t* pData, int pType, size_t pIndex) {
  switch (pType) {
  case QELV_TENSOR_FLOAT32: { float v; std::memcpy(&v, pData + 4 * pIndex, 4); return v; }
  case QELV_TENSOR_FLOAT16: { uint16_t v; std::memcpy(&v, pData + 2 * pIndex, 2); return halfToFloat(v); }
  case QELV_TENSOR_INT8: return static_cast<float>(reinterpret_cast<const int8_t*>(pData)[pIndex]);
  case QELV_TENSOR_UINT8: return static_cast<float>(pData[pIndex]);
  case QELV_TENSOR_BOOL: return pData[pIndex] ? 1.0f : 0.0f;
  case QELV_TENSOR_INT16: { int16_t v; std::memcpy(&v, pData + 2 * pIndex, 2); return v; }
  case QELV_TENSOR_UINT16: { uint16_t v; std::memcpy(&v, pData + 2 * pIndex, 2); return v; }
  case QELV_TENSOR_INT32: { int32_t v; std::memcpy(&v, pData + 4 * pIndex, 4); return static_cast<float>(v); }
  case QELV_TENSOR_UINT32: { uint32_t v; std::memcpy(&v, pData + 4 * pIndex, 4); return static_cast<float>(v); }
  case QELV_TENSOR_INT64: { int64_t v; std::memcpy(&v, pData + 8 * pIndex, 8); return static_cast<float>(v); }
  default: return 0.0f;
  }
}

// Unsigned arithmetic wraps at 64 bits by design. Each step can be undone, so different arguments
// always give different results; qelv_run relies on this mixing when it passes consecutive
// numbers.
uint64_t splitmix64(uint64_t pX) {
  pX += 0x9E3779B97F4A7C15ull;
  pX = (pX ^ (pX >> 30)) * 0xBF58476D1CE4E5B9ull;
  pX = (pX ^ (pX >> 27)) * 0x94D049BB133111EBull;
  return pX ^ (pX >> 31);
}

// An empty shape is a scalar and counts 1, while a zero or negative dimension makes the count 0.
// For example, {1, 3, 4, 4} gives 48 and {1, -1, 4} gives 0. A product above 32 bits is capped at
// 0xffffffff.
uint32_t elementCount(const std::vector<int32_t>& pDims) {
  uint64_t n = 1;
  for (int32_t d : pDims)
    n *= static_cast<uint64_t>(std::max(d, 0));
  return static_cast<uint32_t>(std::min<uint64_t>(n, 0xffffffffu));
}

TensorInfo describe(const qelv::QELVTensor& pTensor, bool pInput) {
  TensorInfo info;
  info.name = pTensor.name;
  info.type = deviceType(pTensor.elemType);
  // The model's own shape: the one before the NPU layout (NC1HWC2, aligned
  // channels) when the tensor was laid out.
  const bool laidOut = !pTensor.preLayoutDims.empty();
  const std::vector<int32_t>& shape = laidOut ? pTensor.preLayoutDims : pTensor.dims;
  info.elems = elementCount(shape);
  for (int32_t d : shape)
    info.dims.push_back(static_cast<uint32_t>(std::max(d, 0)));
  // Just the first scale and the first zero point are reported, so a tensor with one scale per
  // channel shows that of channel 0. Without scales, the defaults 1.0, 0 and type 0 remain.
  if (!pTensor.scales.empty()) {
    info.scale = pTensor.scales[0];
    info.qntType = 2; // affine, as scale and zero point say
  }
  if (!pTensor.zeroPoints.empty())
    info.zp = pTensor.zeroPoints[0];
  // Outputs and inputs of other ranks keep the model's shape and the default NCHW format. Only a
  // 4-D input gets both shapes, which must describe the same elements.
  if (pInput && info.dims.size() == 4) {
    // Model inputs are taken in NHWC by the board.
    if (!laidOut && pTensor.layout == qelv::kLayoutNHWC) {
      // The shape is NHWC already, so only the NCHW twin is derived: {1, 224, 320, 3} gives {1, 3,
      // 224, 320}.
      const auto& d = info.dims;
      info.nchw = {d[0], d[3], d[1], d[2]};
    } else {
      // The shape is NCHW here, also for a laid-out tensor, whose preLayoutDims were taken above.
      // {1, 3, 224, 320} is kept in nchw and reported as {1, 224, 320, 3}.
      info.nchw = info.dims;
      const auto& d = info.nchw;
      info.dims = {d[0], d[2], d[3], d[1]};
    }
    info.fmt = QELV_TENSOR_NHWC;
  }
  return info;
}

// Computes all times, memory figures and texts once, at creation; later calls only hand them out.
// The caller must have checked that the first subgraph exists and must have set the flags and the
// id, which the dump path uses.
void describeRun(Context& pCtx, const qelv::QELVModel& pModel) {
  const qelv::QELVSubGraph& graph = *pModel.subGraphs.front();
  std::ostringstream perf;
  perf << "---------------------------------------------------------------------------------\n"
       << "  ID  Target  OpType                        Time(us)  Name\n"
       << "---------------------------------------------------------------------------------\n";
  int id = 0;
  long total = 0;
  for (const auto& op : graph.operators) {
    // These operators only bring tensors in or out, so they get neither an ID nor a time, and the
    // IDs in the table stay consecutive.
    if (!op || op->type == "Initializer" || op->type == "InputOperator" || op->type == "OutputOperator")
      continue;
    uint64_t outElems = 0;
    // An output index that is negative, past the table or at an empty entry adds no elements. The
    // count uses dims as laid out for the NPU, so channels added by alignment count towards the
    // time.
    for (int32_t t : op->outputs)
      if (t >= 0 && static_cast<size_t>(t) < graph.tensors.size() && graph.tensors[t])
        outElems += elementCount(graph.tensors[t]->dims);
    const bool npu = op->executionTarget == qelv::kRunOnNpu;
    // The divisions drop the remainder. An NPU operator with 3 register tasks and 8192 output
    // elements takes 5 + 6 + 2 = 13 us; a CPU operator with 1000 elements takes 20 + 3 = 23 us.
    const long time = npu ? static_cast<long>(5 + 2 * op->regTasks.size() + outElems / 4096)
                          : static_cast<long>(20 + outElems / 256);
    pCtx.layers.push_back({++id, op->type, op->name, npu, time});
    total += time;
    char line[512];
    std::snprintf(line, sizeof line, "%4d  %-6s  %-28s  %8ld  %s\n", id, npu ? "NPU" : "CPU", op->type.c_str(),
                  time, op->name.c_str());
    perf << line;
  }
  perf << "---------------------------------------------------------------------------------\n"
       << "Total Operator Elapsed Time(us): " << total << "\n";
  pCtx.runTime = total;

  uint64_t weights = 0, tables = 0;
  for (const auto& t : graph.tensors) {
    if (!t)
      continue;
    // A negative byte size counts as 0; cast directly to unsigned, it would become a huge number
    // and spoil the sums.
    const uint64_t size = static_cast<uint64_t>(std::max(t->npuByteSize, 0));
    // Each constant is rounded up by itself before it is added: 100 bytes count as 128, 64 stay 64
    // and 0 stays 0. Look-up tables and register commands are added at their exact size.
    if (t->category == qelv::kCategoryWeight || t->category == qelv::kCategoryCoeff)
      weights += (size + 63) & ~uint64_t(63);
    else if (t->category == qelv::kCategoryLut || t->category == qelv::kCategoryRegCmd)
      tables += size;
  }
  pCtx.weightBytes = weights;
  pCtx.internalBytes = static_cast<uint64_t>(std::max(pModel.getPeakTensorEnd(), 0));
  pCtx.totalBytes = weights + pCtx.internalBytes + tables;
  std::ostringstream mem;
  mem << "Total Weight Memory: " << pCtx.weightBytes << "\n"
      << "Total Internal Memory: " << pCtx.internalBytes << "\n"
      << "Total Memory: " << pCtx.totalBytes << "\n";
  pCtx.memoryText = mem.str();
  // Without the performance flag perfText stays empty, so its length is reported as 0 even after a
  // run. memoryText is built in any case, and qelv_get_memory_detail checks its own flag when
  // asked.
  if (pCtx.flags & QELV_FLAG_COLLECT_PERF_MASK) {
    pCtx.perfText = perf.str();
    if (pCtx.flags & QELV_FLAG_PRIV_COLLECT_MEMPROFILE_MASK)
      pCtx.perfText += pCtx.memoryText;
  }
  // Only the path text is made up here; no directory is created and no file is written.
  if (pCtx.flags & QELV_FLAG_PRIV_DUMP_FEATURE)
    pCtx.dumpPath = "/userdata/qelv_dump/" + std::to_string(pCtx.id);
}

int initialise(qelv_context* pCtx, void* pModel, unsigned int pSize, unsigned int pFlag, const char* pDevice,
               const char* pFunction) {
  // Comes before the parameter checks, so an injected code is returned whatever the arguments are.
  if (int code = injected(pFunction))
    return code;
  if (!pCtx || !pModel || pSize == 0)
    return QELV_ERR_PARAM_INVALID;
  // The serial check applies only when the caller names a device and the variable is set.
  // Otherwise any board is accepted; a variable set to an empty text accepts none.
  if (pDevice) {
    const char* serials = std::getenv("QELV_EMULATED_SERIALS");
    if (serials) {
      std::stringstream in(serials);
      std::string s;
      bool known = false;
      while (std::getline(in, s, ','))
        known = known || s == pDevice;
      if (!known)
        return QELV_ERR_DEVICE_UNAVAILABLE;
    }
  }
  auto ctx = std::make_unique<Context>();
  ctx->flags = pFlag;
  ctx->device = pDevice ? pDevice : "";
  const uint8_t* bytes = static_cast<const uint8_t*>(pModel);
  // Works on a copy, so the caller may free its model buffer after the call.
  // qelv_get_qelv_precompile later returns these same bytes.
  ctx->modelBytes.assign(bytes, bytes + pSize);
  auto model = std::make_shared<qelv::QELVModel>();
  model->checkPlatform = false;
  if (model->setModelBuffer(ctx->modelBytes.data(), ctx->modelBytes.size()) != 0 ||
      !model->buildFromContainer(model->modelBuffer->bytes(), model->modelBuffer->size, false) ||
      model->subGraphs.empty() || !model->subGraphs.front())
    return QELV_ERR_MODEL_INVALID;
  const qelv::QELVSubGraph& graph = *model->subGraphs.front();
  // Every index comes from the model file, so range and null entry are checked before describe()
  // dereferences the tensor. A single bad index refuses the whole model.
  for (int32_t index : graph.inputs) {
    if (index < 0 || static_cast<size_t>(index) >= graph.tensors.size() || !graph.tensors[index])
      return QELV_ERR_MODEL_INVALID;
    ctx->inputs.push_back(describe(*graph.tensors[index], true));
  }
  for (int32_t index : graph.outputs) {
    if (index < 0 || static_cast<size_t>(index) >= graph.tensors.size() || !graph.tensors[index])
      return QELV_ERR_MODEL_INVALID;
    ctx->outputs.push_back(describe(*graph.tensors[index], false));
  }
  // Parsing ran without the lock, so loading a large model does not hold up other contexts until
  // this point. The lock covers the id counter and the map; describeRun follows the id because it
  // puts the id in the dump path.
  std::lock_guard<std::mutex> lock(gMutex);
  ctx->id = gNextId++;
  describeRun(*ctx, *model);
  *pCtx = ctx->id;
  // std::move is only a cast, so ctx->id is still readable as the key; ctx becomes empty when the
  // assignment runs. The handle has to be given to the caller before this line.
  gContexts[ctx->id] = std::move(ctx);
  return QELV_SUCC;
}

void fillAttr(const TensorInfo& pInfo, uint32_t pIndex, QELVTensorAttr& pAttr) {
  // Clears the whole structure, including the index the caller wrote in it. That is why the index
  // arrives by value and is written back.
  std::memset(&pAttr, 0, sizeof pAttr);
  pAttr.index = pIndex;
  pAttr.n_dims = static_cast<uint32_t>(std::min<size_t>(pInfo.dims.size(), 16));
  for (uint32_t k = 0; k < pAttr.n_dims; ++k)
    pAttr.dims[k] = pInfo.dims[k];
  std::snprintf(pAttr.name, sizeof pAttr.name, "%s", pInfo.name.c_str());
  pAttr.n_elems = pInfo.elems;
  pAttr.size = pInfo.elems * typeSize(pInfo.type);
  pAttr.fmt = pInfo.fmt;
  pAttr.type = pInfo.type;
  pAttr.qnt_type = pInfo.qntType;
  // The cast keeps the bits of a negative zero point: -128 is stored as 0xFFFFFF80, and a reader
  // gets -128 back by converting to a signed 32-bit number.
  pAttr.zp = static_cast<uint32_t>(pInfo.zp);
  pAttr.scale = pInfo.scale;
  pAttr.w_stride = pInfo.dims.size() == 4 ? pInfo.dims[2] : 0;
  pAttr.h_stride = pInfo.dims.size() == 4 ? pInfo.dims[1] : 0;
}

// Copies at most pSize bytes and adds no terminating zero. A buffer that is too short gets the
// beginning of the text and still QELV_SUCC, so callers ask for the length first.
int copyText(const std::string& pText, char* pBuf, long pSize) {
  if (pSize < 0 || (pSize > 0 && !pBuf))
    return QELV_ERR_PARAM_INVALID;
  std::memcpy(pBuf, pText.data(), std::min<size_t>(pText.size(), static_cast<size_t>(pSize)));
  return QELV_SUCC;
}

/// The common frame of a call on a context: the injected failure, the lock
/// and the context; an unknown context is QELV_ERR_CTX_INVALID.
template <typename F>
auto onContext(const char* pFunction, qelv_context pCtx, F pBody) -> decltype(pBody(std::declval<Context&>())) {
  using Result = decltype(pBody(std::declval<Context&>()));
  // Precedes the lock and the lookup, so an injected failure also wins over an unknown handle, and
  // the body does not run: a failed qelv_run leaves the frame count and outputs as they were.
  if (int code = injected(pFunction))
    return static_cast<Result>(code);
  // Held until pBody returns, which puts calls on all contexts in one sequence. The mutex is not
  // recursive, so a body must not call another function of this interface: it would lock up.
  std::lock_guard<std::mutex> lock(gMutex);
  Context* c = find(pCtx);
  if (!c)
    return static_cast<Result>(QELV_ERR_CTX_INVALID);
  return pBody(*c);
}

} // namespace

extern "C" {

int qelv_init(qelv_context* ctx, void* model, unsigned int size, unsigned int flag, QELVRtInitExtend* ext) {
  return initialise(ctx, model, size, flag, nullptr, "qelv_init");
}

int qelv_init2(qelv_context* ctx, void* model, unsigned int size, unsigned int flag, QELVRtInitExtend* ext,
               QELVDevInitExtend* dev) {
  return initialise(ctx, model, size, flag, dev ? dev->device_id : nullptr, "qelv_init2");
}

// Takes the lock itself, since it needs the map's iterator to erase the entry. Buffers still
// handed out are freed here, so output pointers from this context must not be used afterwards. A
// second destroy gets QELV_ERR_CTX_INVALID.
int qelv_destroy(qelv_context ctx) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gContexts.find(ctx);
  if (it == gContexts.end())
    return QELV_ERR_CTX_INVALID;
  for (float* buf : it->second->handedOut)
    delete[] buf;
  gContexts.erase(it);
  return QELV_SUCC;
}

int qelv_query(qelv_context ctx, int cmd, void* info, unsigned int size) {
  return onContext("qelv_query", ctx, [&](Context& c) -> int {
    if (!info)
      return QELV_ERR_PARAM_INVALID;
    switch (cmd) {
    case QELV_QUERY_IN_OUT_NUM: {
      if (size != sizeof(QELVInputOutputNum))
        return QELV_ERR_PARAM_INVALID;
      auto* num = static_cast<QELVInputOutputNum*>(info);
      num->n_input = static_cast<unsigned int>(c.inputs.size());
      num->n_output = static_cast<unsigned int>(c.outputs.size());
      return QELV_SUCC;
    }
    case QELV_QUERY_INPUT_ATTR:
    case QELV_QUERY_OUTPUT_ATTR: {
      if (size != sizeof(QELVTensorAttr))
        return QELV_ERR_PARAM_INVALID;
      auto* attr = static_cast<QELVTensorAttr*>(info);
      const auto& list = cmd == QELV_QUERY_INPUT_ATTR ? c.inputs : c.outputs;
      // The structure is both question and answer: the caller sets index first, and it is read
      // here before fillAttr overwrites everything.
      const uint32_t index = attr->index;
      if (index >= list.size())
        return cmd == QELV_QUERY_INPUT_ATTR ? QELV_ERR_INPUT_INVALID : QELV_ERR_OUTPUT_INVALID;
      fillAttr(list[index], index, *attr);
      return QELV_SUCC;
    }
    case QELV_QUERY_PERF_DETAIL: {
      if (size != sizeof(QELVPerfDetail))
        return QELV_ERR_PARAM_INVALID;
      auto* detail = static_cast<QELVPerfDetail*>(info);
      // The pointer leads into the context's own text. The caller must neither free nor change it,
      // and it is valid until qelv_destroy. data_len stays 0 until a run has finished.
      detail->perf_data = c.perfText.empty() ? nullptr : const_cast<char*>(c.perfText.data());
      detail->data_len = c.ran ? c.perfText.size() : 0;
      return QELV_SUCC;
    }
    case QELV_QUERY_PERF_RUN:
      if (size != sizeof(QELVPerfRun))
        return QELV_ERR_PARAM_INVALID;
      static_cast<QELVPerfRun*>(info)->run_duration = c.ran ? c.runTime : 0;
      return QELV_SUCC;
    default:
      return QELV_ERR_PARAM_INVALID;
    }
  });
}

int qelv_inputs_set(qelv_context ctx, unsigned int n, QELVInput inputs[]) {
  return onContext("qelv_inputs_set", ctx, [&](Context& c) -> int {
    if (!inputs || n != c.inputs.size())
      return QELV_ERR_INPUT_INVALID;
    // Values are collected aside and moved into the context only when every input has passed, so a
    // refused call leaves the earlier inputs in force.
    std::vector<std::vector<float>> values(c.inputs.size());
    for (unsigned int k = 0; k < n; ++k) {
      const QELVInput& in = inputs[k];
      if (in.index >= c.inputs.size() || !in.buf)
        return QELV_ERR_INPUT_INVALID;
      const TensorInfo& info = c.inputs[in.index];
      const uint32_t esize = typeSize(in.type);
      if (esize == 0 || (in.fmt != QELV_TENSOR_NCHW && in.fmt != QELV_TENSOR_NHWC))
        return QELV_ERR_PARAM_INVALID;
      // Multiplied in 64 bits so that a large element count cannot wrap round and match a small
      // buffer. An input of 48 elements needs exactly 96 bytes as float16 and 192 as float32.
      if (static_cast<uint64_t>(in.size) != static_cast<uint64_t>(info.elems) * esize)
        return QELV_ERR_INPUT_INVALID;
      const uint8_t* data = static_cast<const uint8_t*>(in.buf);
      std::vector<float>& out = values[in.index];
      out.resize(info.elems);
      if (info.nchw.size() == 4 && in.fmt == QELV_TENSOR_NCHW) {
        // Moves each value from its NCHW place to its NHWC place. With N=1, C=3, H=2, W=2, the
        // value at ch=1, y=0, x=1 is read from ((0*3+1)*2+0)*2+1 = 5 and written to
        // ((0*2+0)*2+1)*3+1 = 4.
        const uint32_t N = info.nchw[0], C = info.nchw[1], H = info.nchw[2], W = info.nchw[3];
        for (uint32_t b = 0; b < N; ++b)
          for (uint32_t ch = 0; ch < C; ++ch)
            for (uint32_t y = 0; y < H; ++y)
              for (uint32_t x = 0; x < W; ++x)
                out[((b * H + y) * W + x) * C + ch] = elementAt(data, in.type, ((b * C + ch) * H + y) * W + x);
      } else {
        // Data already in NHWC, and inputs that are not 4-D whatever format they name, are taken
        // in the order they arrive.
        for (uint32_t e = 0; e < info.elems; ++e)
          out[e] = elementAt(data, in.type, e);
      }
    }
    c.inputValues = std::move(values);
    c.inputsSet = true;
    return QELV_SUCC;
  });
}

int qelv_run(qelv_context ctx, QELVRunExtend* ext) {
  return onContext("qelv_run", ctx, [&](Context& c) -> int {
    if (!c.inputsSet)
      return QELV_ERR_INPUT_INVALID;
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const auto& input : c.inputValues)
      for (float v : input) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        // Takes the bytes from the lowest up by shifting, so the hash does not depend on the
        // host's byte order. The bits are hashed, not the number: 0.0 and -0.0 give different
        // outputs.
        for (int b = 0; b < 4; ++b)
          hash = (hash ^ ((bits >> (8 * b)) & 0xff)) * 0x100000001b3ull;
      }
    c.outputValues.assign(c.outputs.size(), {});
    for (size_t o = 0; o < c.outputs.size(); ++o) {
      auto& values = c.outputValues[o];
      values.resize(c.outputs[o].elems);
      // The index starts at 1 so that output 0 is also shifted away from the plain hash. The
      // factor is odd, so each output gets a seed of its own.
      const uint64_t seed = hash ^ ((o + 1) * 0xD6E8FEB86659FD93ull);
      // The shift leaves 53 bits, as many as a double holds exactly. Scaling by 2^-53 gives [0,
      // 1), then doubling and subtracting 1 gives [-1, 1) in double: 2^52 becomes 0.5 and then 0.
      for (size_t k = 0; k < values.size(); ++k)
        values[k] = static_cast<float>(static_cast<double>(splitmix64(seed + k) >> 11) * 0x1.0p-53 * 2.0 - 1.0);
    }
    c.ran = true;
    ++c.frame;
    if (ext)
      ext->frame_id = c.frame;
    return QELV_SUCC;
  });
}

int qelv_outputs_get(qelv_context ctx, unsigned int n, QELVOutput outputs[], QELVOutputExtend* ext) {
  return onContext("qelv_outputs_get", ctx, [&](Context& c) -> int {
    if (!c.ran || !outputs || n > c.outputs.size())
      return QELV_ERR_OUTPUT_INVALID;
    // The caller may ask for fewer outputs than the model has, in any order, each chosen by its
    // index. If a later entry is refused, buffers allocated for earlier ones stay in handedOut
    // until they are released or the context is destroyed.
    for (unsigned int k = 0; k < n; ++k) {
      QELVOutput& out = outputs[k];
      if (out.index >= c.outputs.size())
        return QELV_ERR_OUTPUT_INVALID;
      const std::vector<float>& values = c.outputValues[out.index];
      const size_t bytes = values.size() * sizeof(float);
      if (out.is_prealloc) {
        if (!out.buf || out.size < bytes)
          return QELV_ERR_OUTPUT_INVALID;
        std::memcpy(out.buf, values.data(), bytes);
        continue;
      }
      // An output without elements still gets a block of one float, while its size is reported as
      // 0 bytes.
      float* buf = new float[std::max<size_t>(values.size(), 1)];
      std::copy(values.begin(), values.end(), buf);
      c.handedOut.insert(buf);
      out.buf = buf;
      out.size = static_cast<unsigned int>(bytes);
    }
    if (ext)
      ext->frame_id = c.frame;
    return QELV_SUCC;
  });
}

int qelv_outputs_release(qelv_context ctx, unsigned int n, QELVOutput outputs[]) {
  return onContext("qelv_outputs_release", ctx, [&](Context& c) -> int {
    if (!outputs)
      return QELV_ERR_OUTPUT_INVALID;
    int ret = QELV_SUCC;
    for (unsigned int k = 0; k < n; ++k) {
      if (outputs[k].is_prealloc)
        continue;
      float* buf = static_cast<float*>(outputs[k].buf);
      // erase returns 1 only for a buffer this context handed out and still holds. A foreign, null
      // or already released pointer is not deleted; it sets the error, and the loop goes on to
      // free the others.
      if (c.handedOut.erase(buf))
        delete[] buf;
      else
        ret = QELV_ERR_OUTPUT_INVALID;
    }
    return ret;
  });
}

int qelv_set_core_mask(qelv_context ctx, unsigned int mask) {
  return onContext("qelv_set_core_mask", ctx, [&](Context& c) -> int {
    // Accepts any non-empty choice of the three lowest bits, 1 to 7. The mask is only recorded:
    // times and outputs do not depend on it.
    if (mask == 0 || mask > 7)
      return QELV_ERR_PARAM_INVALID;
    c.coreMask = mask;
    return QELV_SUCC;
  });
}

int qelv_get_output_num(qelv_context ctx) {
  return onContext("qelv_get_output_num", ctx, [&](Context& c) { return static_cast<int>(c.outputs.size()); });
}

int qelv_query_output_size(qelv_context ctx, int index) {
  return onContext("qelv_query_output_size", ctx, [&](Context& c) -> int {
    if (index < 0 || static_cast<size_t>(index) >= c.outputs.size())
      return QELV_ERR_PARAM_INVALID;
    return static_cast<int>(c.outputs[index].elems * typeSize(c.outputs[index].type));
  });
}

int qelv_get_output(qelv_context ctx, int index, char* buf, int size) {
  return onContext("qelv_get_output", ctx, [&](Context& c) -> int {
    if (!c.ran || index < 0 || static_cast<size_t>(index) >= c.outputs.size())
      return QELV_ERR_OUTPUT_INVALID;
    const std::vector<float>& values = c.outputValues[index];
    if (!buf || size < 0 || static_cast<size_t>(size) < values.size() * sizeof(float))
      return QELV_ERR_PARAM_INVALID;
    std::memcpy(buf, values.data(), values.size() * sizeof(float));
    return QELV_SUCC;
  });
}

long qelv_get_run_time(qelv_context ctx) {
  // The 0L makes both branches long, so onContext returns long. A time of 0 means that nothing has
  // run yet.
  return onContext("qelv_get_run_time", ctx, [&](Context& c) { return c.ran ? c.runTime : 0L; });
}

long qelv_get_run_perf_detail_len(qelv_context ctx) {
  return onContext("qelv_get_run_perf_detail_len", ctx,
                   [&](Context& c) { return c.ran ? static_cast<long>(c.perfText.size()) : 0L; });
}

int qelv_get_run_perf_detail(qelv_context ctx, char* buf, long size) {
  return onContext("qelv_get_run_perf_detail", ctx,
                   [&](Context& c) { return copyText(c.ran ? c.perfText : std::string(), buf, size); });
}

long qelv_get_memory_detail_len(qelv_context ctx) {
  return onContext("qelv_get_memory_detail_len", ctx, [&](Context& c) -> long {
    if (!(c.flags & QELV_FLAG_PRIV_COLLECT_MEMPROFILE_MASK))
      return QELV_ERR_FAIL;
    return static_cast<long>(c.memoryText.size());
  });
}

int qelv_get_memory_detail(qelv_context ctx, char* buf, long size) {
  return onContext("qelv_get_memory_detail", ctx, [&](Context& c) -> int {
    if (!(c.flags & QELV_FLAG_PRIV_COLLECT_MEMPROFILE_MASK))
      return QELV_ERR_FAIL;
    return copyText(c.memoryText, buf, size);
  });
}

long qelv_get_qelv_precompile_len(qelv_context ctx) {
  return onContext("qelv_get_qelv_precompile_len", ctx,
                   [&](Context& c) { return static_cast<long>(c.modelBytes.size()); });
}

int qelv_get_qelv_precompile(qelv_context ctx, char* buf, long size) {
  return onContext("qelv_get_qelv_precompile", ctx, [&](Context& c) {
    // Built from iterators, the string keeps zero bytes inside the model, and copyText goes by
    // length, so binary data passes through whole.
    return copyText(std::string(c.modelBytes.begin(), c.modelBytes.end()), buf, size);
  });
}

long qelv_get_dump_path_len(qelv_context ctx) {
  return onContext("qelv_get_dump_path_len", ctx, [&](Context& c) { return static_cast<long>(c.dumpPath.size()); });
}

int qelv_get_qelv_dump_path(qelv_context ctx, char* buf, long size) {
  return onContext("qelv_get_qelv_dump_path", ctx, [&](Context& c) { return copyText(c.dumpPath, buf, size); });
}

int qelv_get_sdk_version(qelv_context ctx, char* api_ver, int* api_len, char* drv_ver, int* drv_len) {
  return onContext("qelv_get_sdk_version", ctx, [&](Context&) -> int {
    if (!api_ver || !api_len || !drv_ver || !drv_len)
      return QELV_ERR_PARAM_INVALID;
    const std::string api = "1.4.0 (emulated device)";
    std::string drv = "0.9.8 (emulated qelv_server)\n0.9.8 (emulated libqelvrt)";
    if (const char* text = std::getenv("QELV_EMULATED_DRIVER_VERSION")) {
      drv = text;
      // Turns the two characters backslash and n into one line break. The search resumes behind
      // the inserted break, at + 1, so each pair is replaced once.
      for (size_t at = drv.find("\\n"); at != std::string::npos; at = drv.find("\\n", at + 1))
        drv.replace(at, 2, "\n");
    }
    // Each text is cut at 256 bytes, so both buffers must have room for that many. No terminating
    // zero is written; the caller has to use the returned lengths.
    const size_t apiN = std::min<size_t>(api.size(), 256), drvN = std::min<size_t>(drv.size(), 256);
    std::memcpy(api_ver, api.data(), apiN);
    std::memcpy(drv_ver, drv.data(), drvN);
    *api_len = static_cast<int>(apiN);
    *drv_len = static_cast<int>(drvN);
    return QELV_SUCC;
  });
}

} // extern "C"
