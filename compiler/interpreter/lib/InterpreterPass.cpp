//===- InterpreterPass.cpp - Running a compiled module on the host --------===//
#include <qelv/interpreter/InterpreterPass.h>

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/IR/ComputeOperator.h>
#include <onnc/IR/Module.h>
#include <onnc/Interpreter/Interpreter.h>
#include <onnc/Support/FileSystem.h>
#include <onnc/Target/TargetBackend.h>
#include <onnc/Target/TargetRegistry.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVTargetOptions.h>
#include <qelv/QELVTensor.h>
#include <qelv/WeightCompressor.h>
#include <qelv/interpreter/ConvEpilogue.h>
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/QELVBaseInterpreterVisitor.h>
#include <qelv/interpreter/WeightPacks.h>
#include <qelv/interpreter/SimulationServices.h>

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace qelv {

namespace {

std::vector<int32_t> dims32(const onnc::Tensor& pTensor) {
  std::vector<int32_t> out;
  for (int64_t d : pTensor.dims)
    out.push_back(static_cast<int32_t>(d));
  return out;
}

/// A view of the tensor's bytes (not owned) with its element type, shape
/// and quantisation.
std::shared_ptr<QELVTensor> viewOf(const onnc::Tensor& pTensor, uint8_t pLayout) {
  auto view = std::make_shared<QELVTensor>();
  if (const QELVTensor* buffer = pTensor.data.get())
    view->attachBuffer(buffer->data, buffer->size, buffer->offset, kCpuMemory, 0);
  view->elemType = static_cast<uint8_t>(pTensor.kind());
  view->layout = pLayout;
  view->dims = dims32(pTensor);
  view->preLayoutDims = view->dims;
  view->name = pTensor.getName();
  view->scales = pTensor.scale;
  view->zeroPoints = pTensor.zeroPoint;
  return view;
}

thread_local Float16Overflow* t_Float16Watch = nullptr;

/// Whether the pCount float16 (pSize 2) or float32 (4) values at pData hold
/// an infinity or a NaN: a lane's magnitude bits plus the lowest exponent
/// step carry into its sign bit exactly when its exponent is all ones. Eight
/// bytes a step, no branch: a steady run pays a fraction of a kernel's pass.
bool holdsNonFinite(const uint8_t* pData, uint64_t pCount, int pSize) {
  const uint64_t magnitude = pSize == 2 ? 0x7fff7fff7fff7fffull : 0x7fffffff7fffffffull;
  const uint64_t step = pSize == 2 ? 0x0400040004000400ull : 0x0080000000800000ull;
  const uint64_t sign = ~magnitude;
  const uint64_t bytes = pCount * static_cast<uint64_t>(pSize);
  uint64_t acc = 0;
  uint64_t at = 0;
  for (; at + 8 <= bytes; at += 8) {
    uint64_t w;
    std::memcpy(&w, pData + at, 8);
    acc |= ((w & magnitude) + step) & sign;
  }
  if (at < bytes) {
    uint64_t w = 0;
    std::memcpy(&w, pData + at, static_cast<size_t>(bytes - at)); // whole lanes, zero-filled
    acc |= ((w & magnitude) + step) & sign;
  }
  return acc != 0;
}

/// The values of pValue's storage that float16 (or float32) holds as
/// infinity, and in pSize how many values it has, in pPositive how many of
/// them are +inf; 0 for another element type or a value without storage.
uint64_t infinitiesOf(const onnc::Value* pValue, uint64_t* pSize = nullptr, uint64_t* pPositive = nullptr) {
  if (pSize)
    *pSize = 0;
  if (pPositive)
    *pPositive = 0;
  if (!pValue || interp::isOmitted(pValue))
    return 0;
  const onnc::Value::Type kind = pValue->kind();
  const int size = kind == onnc::Value::kFloat16 ? 2 : kind == onnc::Value::kFloat ? 4 : 0;
  const auto& tensor = *static_cast<const onnc::Tensor*>(pValue);
  if (!size || !tensor.data || !tensor.data->bytes())
    return 0;
  uint64_t n = 1;
  for (int64_t d : tensor.dims)
    n *= d > 0 ? static_cast<uint64_t>(d) : 0;
  n = std::min<uint64_t>(n, tensor.data->size / size);
  if (pSize)
    *pSize = n;
  if (!holdsNonFinite(tensor.data->bytes(), n, size))
    return 0;
  uint64_t found = 0;
  uint64_t positive = 0;
  if (size == 2) {
    const auto* h = reinterpret_cast<const uint16_t*>(tensor.data->bytes());
    for (uint64_t i = 0; i < n; ++i) {
      found += (h[i] & 0x7fffu) == 0x7c00u;
      positive += h[i] == 0x7c00u;
    }
  } else {
    const auto* w = reinterpret_cast<const uint32_t*>(tensor.data->bytes());
    for (uint64_t i = 0; i < n; ++i) {
      found += (w[i] & 0x7fffffffu) == 0x7f800000u;
      positive += w[i] == 0x7f800000u;
    }
  }
  if (pPositive)
    *pPositive = positive;
  return found;
}

/// Whether the storage of the two values overlaps.
bool sharesStorage(const onnc::Value* pA, const onnc::Value* pB) {
  if (!pA || !pB || interp::isOmitted(pA) || interp::isOmitted(pB))
    return false;
  const QELVTensor* a = static_cast<const onnc::Tensor*>(pA)->data.get();
  const QELVTensor* b = static_cast<const onnc::Tensor*>(pB)->data.get();
  if (!a || !b || !a->bytes() || !b->bytes())
    return false;
  const uint8_t* a0 = a->bytes();
  const uint8_t* b0 = b->bytes();
  return a0 < b0 + b->size && b0 < a0 + a->size;
}

/// Records in pWatch the first of the pCount values at pOutputs (outputs of
/// operator pOp) whose float16 values hold +inf that none of the
/// operator's inputs holds an infinity to hand on: an infinity that float16
/// made. (-inf alone is a value below float16's range that its readers
/// take as the float32 model's: an attention mask's float32 minimum that a
/// Softmax reads gives the probability 0 either way; where it turns into
/// +inf or changes a sum, the later layer shows it.)
void noteFloat16Overflow(const onnc::ComputeOperator& pOp, const onnc::Value* const* pOutputs,
                         size_t pCount, Float16Overflow& pWatch) {
  for (size_t k = 0; k < pCount; ++k) {
    const onnc::Value* out = pOutputs[k];
    if (!out || out->kind() != onnc::Value::kFloat16)
      continue;
    uint64_t size = 0;
    uint64_t positive = 0;
    const uint64_t count = infinitiesOf(out, &size, &positive);
    if (!count)
      continue;
    if (!positive) {
      // -inf alone, made here from finite inputs: kept as the finding
      // only until a +inf is made (the caller tells it where the outputs
      // hold inf or NaN; a mask's -inf that a Softmax reads does not).
      if (pWatch.found)
        continue;
      bool handedOn = false;
      for (const onnc::Value* in : pOp.getInputs())
        handedOn = handedOn || (!sharesStorage(in, out) && infinitiesOf(in));
      if (handedOn)
        continue;
      pWatch.found = pWatch.negativeOnly = true;
      pWatch.tensor = out->getName();
      pWatch.operatorType = pOp.getTypeName().data() ? pOp.getTypeName().str() : std::string();
      pWatch.operatorName = pOp.getInstanceName();
      pWatch.count = count;
      pWatch.size = size;
      continue;
    }
    // (An input that the operator overwrote in place holds its result.) An
    // input's -inf alone hands on no +inf, unless the operator may turn
    // the sign (a product, a power, a negation).
    const std::string type = pOp.getTypeName().data() ? pOp.getTypeName().str() : std::string();
    const bool keepsSign = type == "Add" || type == "Sum" || type == "Max" || type == "Min" || type == "Relu" ||
                           type == "Clip" || type == "Concat" || type == "Reshape" || type == "Transpose" ||
                           type == "Softmax" || type == "Where" || type == "Identity" || type == "Expand" ||
                           type == "Tile" || type == "Slice" || type == "Gather" || type == "Squeeze" ||
                           type == "Unsqueeze" || type == "Flatten" || type == "MaxPool";
    // A convolution's or a product's bias is added as it stands: its -inf
    // (an attention mask fused into the product of the scores) makes no +inf.
    const bool addsBias = type == "Conv" || type == "ConvTranspose" || type == "Gemm";
    size_t index = 0;
    for (const onnc::Value* in : pOp.getInputs()) {
      const bool bias = addsBias && index++ == 2;
      if (sharesStorage(in, out))
        continue;
      uint64_t inPositive = 0;
      if (infinitiesOf(in, nullptr, &inPositive) && (inPositive || !(keepsSign || bias)))
        return;
    }
    pWatch.found = true;
    pWatch.negativeOnly = false;
    pWatch.tensor = out->getName();
    pWatch.operatorType = pOp.getTypeName().data() ? pOp.getTypeName().str() : std::string();
    pWatch.operatorName = pOp.getInstanceName();
    pWatch.count = count;
    pWatch.size = size;
    return;
  }
}

/// The host pool of one run. The values placed in it lose their storage
/// when it is freed, however the run ends.
class Pool {
public:
  /// Zero-filled: a graph input no array or file fills reads zeros, the
  /// same in every run.
  /// A small block comes zeroed from calloc. A large one is mapped fresh
  /// from the system (zeroed by it) on 2 MiB boundaries and asked for huge
  /// pages: a run then takes one page fault per 2 MiB it touches instead of
  /// one per 4 KiB, which cost as much as the convolutions of a small
  /// network.
  /// pKept: a mapping kept from the run before (of this length: taken and
  /// zeroed, else dropped), which this pool's mapping then replaces when it
  /// is done.
  Pool(uint64_t pSize, InterpreterPass::KeptMapping* pKept) : m_Kept(pKept) {
    const size_t size = static_cast<size_t>(pSize ? pSize : 16);
    if (size >= kHugePage) {
      m_Mapped = (size + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
      if (m_Kept && m_Kept->map && m_Kept->length == m_Mapped) {
        m_Map = m_Kept->map;
        m_Kept->map = nullptr;
        m_Block = reinterpret_cast<uint8_t*>(
            (reinterpret_cast<uintptr_t>(m_Map) + kHugePage - 1) & ~uintptr_t(kHugePage - 1));
        std::memset(m_Block, 0, size);
        return;
      }
      void* map = ::mmap(nullptr, m_Mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
      if (map != MAP_FAILED) {
        m_Map = static_cast<uint8_t*>(map);
        m_Block = reinterpret_cast<uint8_t*>(
            (reinterpret_cast<uintptr_t>(m_Map) + kHugePage - 1) & ~uintptr_t(kHugePage - 1));
        ::madvise(m_Block, m_Mapped - kHugePage, MADV_HUGEPAGE); // only advice
        return;
      }
      m_Mapped = 0;
    }
    m_Raw = static_cast<uint8_t*>(std::calloc(size + 15, 1));
    if (m_Raw)
      m_Block = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(m_Raw) + 15) &
                                           ~uintptr_t(15));
  }
  ~Pool() {
    for (const std::shared_ptr<QELVTensor>& buffer : m_Placed) {
      buffer->release();
      buffer->data = nullptr;
      buffer->size = buffer->capacity = 0;
      buffer->offset = 0;
      buffer->ownsBuffer = 0;
    }
    std::free(m_Raw);
    if (m_Map && m_Kept) {
      if (m_Kept->map)
        ::munmap(m_Kept->map, m_Kept->length);
      m_Kept->map = m_Map;
      m_Kept->length = m_Mapped;
    } else if (m_Map) {
      ::munmap(m_Map, m_Mapped);
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  bool valid() const { return m_Block != nullptr; }

  /// Memory of its own for an operator output no operand placed: the memory
  /// plan leaves out outputs nothing reads (an LSTM's unread sequence), but
  /// the kernel still writes them.
  void hold(onnc::Tensor& pTensor) {
    if (pTensor.dims.empty())
      return;
    uint64_t bytes = static_cast<uint64_t>(onnc::getElementSize(pTensor.kind()));
    for (int64_t d : pTensor.dims) {
      if (d <= 0)
        return;
      bytes *= static_cast<uint64_t>(d);
    }
    if (!pTensor.data)
      pTensor.data = std::make_shared<QELVTensor>();
    if (pTensor.data->bytes() || !m_Seen.insert(pTensor.data.get()).second)
      return;
    if (pTensor.data->allocate(bytes, kCpuMemory, 0) != 0)
      fatal(1, "The interpreter cannot allocate the %llu bytes of tensor '%s'",
            static_cast<unsigned long long>(bytes), pTensor.getName().c_str());
    m_Placed.push_back(pTensor.data);
  }

  /// Places the arc's value at its offset (once per buffer).
  void place(const onnc::ComputeOperand& pArc) {
    auto* tensor = static_cast<onnc::Tensor*>(pArc.getValue());
    if (!tensor)
      return;
    if (!tensor->data)
      tensor->data = std::make_shared<QELVTensor>();
    if (!m_Seen.insert(tensor->data.get()).second)
      return;
    tensor->data->attachBuffer(m_Block + pArc.offset, pArc.length, 0, kCpuMemory, 0);
    m_Placed.push_back(tensor->data);
  }

private:
  static constexpr size_t kHugePage = size_t(2) << 20;

  uint8_t* m_Raw = nullptr;
  uint8_t* m_Map = nullptr; ///< the mapping of a large block
  size_t m_Mapped = 0;      ///< its length
  uint8_t* m_Block = nullptr;
  InterpreterPass::KeptMapping* m_Kept = nullptr;
  std::set<const QELVTensor*> m_Seen;
  std::vector<std::shared_ptr<QELVTensor>> m_Placed;
};

bool inPool(int32_t pKind) {
  return pKind == onnc::ComputeOperand::InputOperand ||
         pKind == onnc::ComputeOperand::OutputOperand ||
         pKind == onnc::ComputeOperand::InternalOperand;
}

/// The normalisation of input pIndex: the table's entry named after the
/// input ("NOSET<i>"), else the table's pIndex-th entry in key order, else
/// the default (means 0, stds 1, orders 0 to 3).
std::shared_ptr<QELVNormalize> normalizationOf(const QELVTargetOptions* pOptions, int pIndex) {
  if (pOptions) {
    const auto& table = pOptions->normalizations;
    auto named = table.find("NOSET" + std::to_string(pIndex));
    if (named != table.end() && named->second)
      return named->second;
    if (pIndex < static_cast<int>(table.size())) {
      auto it = table.begin();
      std::advance(it, pIndex);
      if (it->second)
        return it->second;
    }
  }
  return std::make_shared<QELVNormalize>();
}

} // namespace

//===----------------------------------------------------------------------===//
// InterpreterPass
//===----------------------------------------------------------------------===//

InterpreterPass::InterpreterPass(onnc::TargetBackend* pBackend, const QELVTargetOptions* pOptions,
                                 TensorWriter pWriter)
    : m_Backend(pBackend), m_Options(pOptions), m_Writer(std::move(pWriter)),
      m_Interpreter(pBackend ? pBackend->createInterpreter() : nullptr),
      m_Packs(new interp::WeightPacks()) {}

InterpreterPass::~InterpreterPass() { delete m_Interpreter; }

InterpreterPass::KeptMapping::~KeptMapping() {
  if (map)
    ::munmap(map, length);
}

const std::vector<onnc::ComputeOperator*>&
InterpreterPass::runningOperators(onnc::Module& pModule) {
  // A walk over every node: most of a compiled graph's are initializers
  // (1,705 of light ShuffleNet's 1,831 in an int8 build), scattered in
  // memory, and their walk took 4-9% of its run.
  onnc::ComputeGraph* graph = pModule.getRootComputeGraph();
  const uint64_t version = graph ? graph->version() : 0;
  if (m_Walked.graph == graph && m_Walked.version == version)
    return m_Walked.operators;
  m_Walked.graph = graph;
  m_Walked.version = version;
  m_Walked.operators.clear();
  if (graph)
    for (onnc::ComputeOperator& op : *graph)
      if (!onnc::Initializer::isKind(&op))
        m_Walked.operators.push_back(&op);
  return m_Walked.operators;
}

/// Where a float constant that only float16 operators read holds values
/// that float16 cannot (65520 and more in magnitude), gives those values
/// the float16 value that the NPU holds for them, an infinity of their
/// sign: the host's kernels read a float constant of a float16 operator in
/// single precision, and would compute with the value that the board never
/// sees (x * 90000 is finite here, x * inf there). The values that float16
/// holds stay as they are. A layer normalisation's scale and bias (inputs 1
/// and 2) are read in single precision on the NPU too.
static void holdFloatConstantsAsFloat16(onnc::Module& pModule) {
  onnc::ComputeGraph* graph = pModule.getRootComputeGraph();
  if (!graph)
    return;
  for (onnc::ComputeOperator& op : *graph) {
    if (!onnc::Initializer::isKind(&op) || op.getNumOfOutputs() != 1)
      continue;
    auto* value = static_cast<onnc::Tensor*>(op.getOutput(0));
    if (!value || value->kind() != onnc::Value::kFloat || !value->getData() || value->getUses().empty())
      continue;
    const uint64_t count = onnc::getElementCount(*value);
    if (!count || value->getData()->size < count * sizeof(float))
      continue;
    bool float16Only = true;
    for (const onnc::Use& use : value->getUses()) {
      const onnc::ComputeOperator* user = use.getUser();
      if (!user || user->getNumOfOutputs() == 0) {
        float16Only = false;
        break;
      }
      const bool norm = user->getTypeName().data() && user->getTypeName().str() == "cxLayerNorm";
      for (unsigned k = 0; norm && k < user->getNumOfInputs(); ++k)
        if (k > 0 && user->getInput(k) == value)
          float16Only = false;
      for (unsigned k = 0; k < user->getNumOfOutputs(); ++k) {
        const onnc::Value* out = user->getOutput(k);
        if (out && out->kind() != onnc::Value::kFloat16)
          float16Only = false;
      }
      if (!float16Only)
        break;
    }
    if (!float16Only)
      continue;
    float* v = reinterpret_cast<float*>(value->getData()->bytes());
    for (uint64_t i = 0; i < count; ++i)
      if (std::fabs(v[i]) >= 65520.0f && std::isfinite(v[i]))
        v[i] = std::copysign(std::numeric_limits<float>::infinity(), v[i]);
  }
}

InterpreterPass::ReturnType InterpreterPass::runOnModule(onnc::Module& pModule) {
  if (m_Options && m_Options->skipInterpreter)
    return kModuleNoChanged;
  if (!m_Interpreter || !m_Interpreter->getVisitor())
    fatal(1, "The target backend has no host interpreter: the compiled graph cannot be run on "
             "the host");

  // Graph inputs (each value once) and the size of the pool.
  std::vector<onnc::ComputeOperand*> inputs;
  std::set<std::string> names;
  uint64_t poolSize = 0;
  for (onnc::ComputeOperand* arc : pModule.getComputeOperands()) {
    if (!arc->getValue())
      continue;
    if (arc->kind == onnc::ComputeOperand::InputOperand &&
        names.insert(arc->getValue()->getName()).second)
      inputs.push_back(arc);
    if (inPool(arc->kind))
      poolSize = std::max<uint64_t>(poolSize, arc->offset + arc->length);
  }

  if (!m_Runs)
    holdFloatConstantsAsFloat16(pModule);
  if (t_Float16Watch)
    *t_Float16Watch = Float16Overflow();

  // From the second run of the module on, the pool's pages are kept for the
  // next run (as the packed weights are): a single run keeps nothing.
  Pool pool(poolSize, m_Runs ? &m_Kept : nullptr);
  if (!pool.valid())
    fatal(1, "The interpreter cannot allocate its memory pool of %llu bytes",
          static_cast<unsigned long long>(poolSize));

  const std::string dumpDir = m_Options ? m_Options->dumpDir.native() : std::string();
  const SimulationServices& services = simulationServices();
  for (size_t i = 0; i < inputs.size(); ++i) {
    const int index = static_cast<int>(i);
    pool.place(*inputs[i]);
    auto& input = *static_cast<onnc::Tensor*>(inputs[i]->getValue());
    std::shared_ptr<QELVNormalize> normalize = normalizationOf(m_Options, index);

    int result = 0;
    if (m_Options && !m_Options->inputTensors.empty()) {
      if (i >= m_Options->inputTensors.size()) {
        QELV_LOG_W("preprocess input buffer missing!, input id: %d", index);
        continue;
      }
      result = prepareInputTensor(input, m_Options->inputTensors[i], normalize, index, dumpDir);
    } else if (m_Options && i < m_Options->inputFiles.size()) {
      std::shared_ptr<QELVTensor> source;
      if (services.loadInputTensor)
        source = services.loadInputTensor(m_Options->inputFiles[i].native(), dims32(input));
      else
        QELV_LOG_E("cannot read input file %s: input loading is not part of this library",
                   qelv::quoted(m_Options->inputFiles[i].native()).c_str());
      result = source ? prepareInputTensor(input, source, normalize, index, dumpDir) : -1;
    } else {
      QELV_LOG_W("preprocess input missing!, input id: %d", index);
      continue;
    }
    // The graph is not run: the run fails, so that no caller takes the
    // outputs' unwritten memory for results.
    if (result != 0)
      fatal(1, "preprocess failed!");
    // A graph input that its conversion into float16 made infinite.
    Float16Overflow* watch = t_Float16Watch;
    if (watch && !watch->found && input.kind() == onnc::Value::kFloat16) {
      uint64_t size = 0;
      if (const uint64_t count = infinitiesOf(&input, &size)) {
        watch->found = true;
        watch->tensor = input.getName();
        watch->operatorType = "InputOperator";
        watch->count = count;
        watch->size = size;
      }
    }
  }

  for (onnc::ComputeOperand* arc : pModule.getComputeOperands())
    if (arc->getValue() && (arc->kind == onnc::ComputeOperand::OutputOperand ||
                            arc->kind == onnc::ComputeOperand::InternalOperand))
      pool.place(*arc);
  // Only the outputs of the operators that run are held.
  for (onnc::ComputeOperator* op : runningOperators(pModule))
    for (onnc::Value* v : op->getOutputs())
      if (v && !interp::isOmitted(v))
        pool.hold(*static_cast<onnc::Tensor*>(v));

  return runGraph(pModule);
}

InterpreterPass::ReturnType InterpreterPass::runGraph(onnc::Module& pModule) {
  const std::string dumpDir = m_Options ? m_Options->dumpDir.native() : std::string();
  if (!dumpDir.empty())
    onnc::makeDirectories(onnc::Path(dumpDir));
  onnc::ComputeVisitor& visitor = *m_Interpreter->getVisitor();
  const int level = Logging::s_GlobalLogLevel;
  const bool dumpOutputs = m_Options && m_Options->dumpOutputs;
  Float16Overflow* const watch = t_Float16Watch;

  onnc::Timer total;
  total.start();
  if (pModule.getRootComputeGraph()) {
    std::vector<onnc::ComputeOperator*> ops;
    for (onnc::ComputeOperator* op : runningOperators(pModule))
      if (!onnc::cxSecondary::isKind(op))
        ops.push_back(op);
    // Convolutions write the element-wise operators that follow them, on
    // the host's own operator kernels and unless every operator's output
    // is dumped.
    interp::OperatorFusion fusion;
    interp::Context context;
    // The packed weights are kept from the second run of the module on: a
    // single run keeps no copy of them.
    interp::WeightPacks* packs = m_Runs++ ? m_Packs.get() : nullptr;
    if (auto* base = dynamic_cast<QELVBaseInterpreterVisitor*>(&visitor)) {
      base->weightPacks = packs;
      context.generation = base->getTargetGeneration();
      context.packs = packs;
      if (level < 5)
        fusion.plan(ops, packs);
    }
    if (fusion.fusedCount())
      QELV_LOG_D("%zu convolutions are run with the element-wise operators that follow them",
                 fusion.fusedCount());
    if (fusion.chainCount())
      QELV_LOG_D("%zu chains of element-wise operators are run in one pass each",
                 fusion.chainCount());
    if (fusion.normReluCount())
      QELV_LOG_D("%zu float16 BatchNormalizations are run with the Relu after them",
                 fusion.normReluCount());
    if (fusion.shuffleCount())
      QELV_LOG_D("%zu reshaped transposes are moved in one pass", fusion.shuffleCount());
    int index = 0;
    for (size_t at = 0; at < ops.size(); ++at) {
      onnc::ComputeOperator& op = *ops[at];
      if (fusion.absorbed(at)) {
        ++index; // dumps keep their operator's number
        continue;
      }
      onnc::Timer timer;
      timer.start();
      bool fused;
      {
        const interp::RunningLayer running(op);
        fused = fusion.runFused(at, context);
        if (!fused)
          op.accept(visitor);
      }
      timer.stop();
      if (watch && (!watch->found || watch->negativeOnly)) {
        // A fused run writes only its last value.
        if (!fused) {
          const auto& outs = op.getOutputs();
          noteFloat16Overflow(op, outs.data(), outs.size(), *watch);
        } else if (const onnc::Value* result = fusion.float16Result(at)) {
          noteFloat16Overflow(op, &result, 1, *watch);
        }
      }
      // The record is made only where it prints: two string streams an
      // operator cost 1.4% of a ShuffleNet call.
      if (Logging::Debug <= Logging::s_GlobalLogLevel)
        QELV_LOG_STREAM(Logging::Debug) << op.getTypeName() << " runs in "
                                        << static_cast<uint64_t>(timer.interval())
                                        << onnc::Timer::unit();
      const std::string type(op.getTypeName().data() ? op.getTypeName().str() : "(null)");
      if (level >= 5)
        for (unsigned j = 0; j < op.getNumOfOutputs(); ++j) {
          onnc::Value* out = op.getOutput(j);
          if (out && !out->getUses().empty())
            dumpInterpreterTensor(*static_cast<onnc::Tensor*>(out), dumpDir, index, type);
        }
      if ((level >= 4 || dumpOutputs) && type == "OutputOperator" && op.getNumOfInputs() > 0)
        dumpInterpreterTensor(*op.getInputTensor(0), dumpDir, index, "OutputOperator");
      ++index;
    }
  }
  total.stop();
  QELV_LOG_D("total inference time: %llu%s",
             static_cast<unsigned long long>(total.interval()), onnc::Timer::unit().c_str());

  const SimulationServices& services = simulationServices();
  if (!services.printTopN)
    QELV_LOG_W("the top-5 report of the outputs is not part of this library");
  for (onnc::ComputeOperand* arc : pModule.getComputeOperands()) {
    if (arc->kind != onnc::ComputeOperand::OutputOperand || !arc->getValue())
      continue;
    if (m_Options && m_Options->compress) {
      const CompressionStatistics& c = compressionStatistics();
      QELV_LOG_D("Compression ration: %f", static_cast<float>(c.compressedBytes) /
                                                static_cast<float>(c.sourceBytes));
      QELV_LOG_D("Total compression ration: %f", static_cast<float>(c.storedBytes) /
                                                      static_cast<float>(c.allWeightBytes));
    }
    if (services.printTopN)
      services.printTopN(viewOf(*static_cast<onnc::Tensor*>(arc->getValue()), 2), 5);
  }
  return kModuleNoChanged;
}

void setFloat16OverflowWatch(Float16Overflow* pWatch) { t_Float16Watch = pWatch; }

//===----------------------------------------------------------------------===//
// Inputs and dumps
//===----------------------------------------------------------------------===//

int prepareInputTensor(onnc::Tensor& pInput, const std::shared_ptr<QELVTensor>& pSource,
                       const std::shared_ptr<QELVNormalize>& pNormalize, int pIndex,
                       const std::string& pDumpDir) {
  const SimulationServices& services = simulationServices();
  const std::vector<int32_t> d32 = dims32(pInput);
  if (!pInput.data)
    pInput.data = std::make_shared<QELVTensor>();

  // A source of a larger batch than the graph was compiled for.
  if (!pSource->dims.empty() && !pInput.dims.empty() && pSource->dims[0] > pInput.dims[0]) {
    QELVTensor& buffer = *pInput.data;
    const uint64_t bytes = static_cast<uint64_t>(pSource->dims[0]) * buffer.size;
    if (buffer.capacity < bytes) {
      if (buffer.allocate(bytes, buffer.memKind, buffer.allocFlags) != 0)
        return -1;
    } else {
      buffer.size = bytes;
    }
    pInput.dims[0] = pSource->dims[0];
  }

  auto view = std::make_shared<QELVTensor>();
  view->attachBuffer(pInput.data->data, pInput.data->size, pInput.data->offset, kCpuMemory, 0);
  view->elemType = static_cast<uint8_t>(pInput.kind());
  view->dims = d32;
  view->preLayoutDims = d32;
  view->scales = pInput.scale;
  view->zeroPoints = pInput.zeroPoint;
  view->layout = d32.size() == 4 ? 2 : 0;

  // A decoded image of at most four channels is also packed as NC1HWC2.
  if (pSource->elemType == onnc::Value::kUint8 && pSource->layout == 1 && d32.size() == 4 &&
      d32[1] <= 4) {
    auto packed = std::make_shared<QELVTensor>();
    packed->elemType = onnc::Value::kUint8;
    packed->layout = 64;
    packed->dims = {d32[0], 1, d32[2], d32[3], d32[1]};
    packed->preLayoutDims = d32;
    packed->name = pInput.getName();
    packed->widthAlign = pInput.layoutCountB;
    if (!services.updateInput) {
      QELV_LOG_E("cannot pack input %s: input packing is not part of this library",
                 qelv::quoted(pInput.getName()).c_str());
      return -1;
    }
    const int packedResult = services.updateInput(pSource, packed, pNormalize);
    if (packedResult != 0)
      return packedResult;
    if (Logging::s_GlobalLogLevel > 3 && services.dumpTensor)
      services.dumpTensor(packed, pDumpDir, pIndex, "InputOperator", nullptr);
  }

  if (!services.normalizeInput) {
    QELV_LOG_E("cannot prepare input %s: input normalisation is not part of this library",
               qelv::quoted(pInput.getName()).c_str());
    return -1;
  }
  return services.normalizeInput(pSource, view, pNormalize);
}

void dumpInterpreterTensor(onnc::Tensor& pTensor, const std::string& pDumpDir, int pIndex,
                           const std::string& pOperatorType) {
  const SimulationServices& services = simulationServices();
  if (!services.dumpTensor)
    return;
  std::shared_ptr<QELVTensor> view = viewOf(pTensor, 0);
  view->category = 3;

  auto native = std::make_shared<QELVTensor>();
  native->name = pTensor.getName();
  native->elemType = static_cast<uint8_t>(pTensor.kind());
  native->category = 3;
  native->dims = pTensor.layoutExtents.empty() ? dims32(pTensor) : pTensor.layoutExtents;
  native->preLayoutDims = native->dims;
  native->planeAlign = pTensor.layoutCountA;
  native->widthAlign = pTensor.layoutCountB;
  native->scales = pTensor.scale;
  native->zeroPoints = pTensor.zeroPoint;
  services.dumpTensor(view, pDumpDir, pIndex, pOperatorType, native);
}

} // namespace qelv
