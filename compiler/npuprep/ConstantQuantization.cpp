//===- ConstantQuantization.cpp - Constants in the element type of their layer
//
// The quantiser annotates every constant of an integer layer (weights, biases,
// constant operands of element-wise operators) with its element type and its
// scales and zero points, but the ONNX reader keeps the values in float32.
// QELVPerChannelPrep turns them into the codes the NPU reads, so that the
// emitters, the model file and the host interpreter all see one integer form:
//
//   - "int8" and "int16" constants become x / scale + zero point, rounded to
//     nearest (ties to even) and saturated; "int32" constants (biases) the
//     same in 32 bits;
//   - with one scale the whole tensor shares it ("layer"); with one scale per
//     output channel ("channel") each channel uses its own, along the axis
//     its reader computes the output channels from: dim 0 for Conv and the
//     vectors, dim 1 for ConvTranspose (per group), the column axis for Gemm
//     and MatMul, else the first axis of that length (the channel of a
//     batch of matrices);
//   - a per-channel weight whose scale list does not match any such axis is
//     refused with a message naming it, as is a scale of 0 or a NaN.
//
// A recurrent layer's constants go by their layout, not by length: W and R
// [directions, gates x hidden, columns] one scale per row, B [directions,
// 2 x gates x hidden] one per value, or per layer the pair of the input and
// recurrent halves, which every direction repeats. Other scales that match
// no axis but divide the element count belong to consecutive blocks. The
// recurrent set-up packs the codes gate by gate. Constants without an
// integer annotation (float16 hybrid layers, shapes, indices) are left as
// they are.
//
//===----------------------------------------------------------------------===//
#include "ConstantQuantization.h"
#include "GraphEditing.h"

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>
#include <qelv/OperatorTests.h>
#include <qelv/QELVModel.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/npuprep/PreparationPasses.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>

namespace qelv {
namespace npu {

namespace {

[[noreturn]] void refuse(const std::string& pMessage) {
  QELV_LOG_E("%s", pMessage.c_str());
  throw onnc::FatalError(pMessage, 1, onnc::FatalError::Printed);
}

bool isConstant(const onnc::Tensor& pTensor) {
  return onnc::Initializer::isKind(static_cast<const onnc::ComputeOperator*>(pTensor.getDefine()));
}

template <typename T>
void quantizeInto(const float* pSrc, T* pDst, int64_t pOuter, int64_t pChannels, int64_t pInner,
                  const std::vector<float>& pScales, const std::vector<int32_t>& pZeroPoints,
                  bool pPerChannel) {
  const double low = std::numeric_limits<T>::min(), high = std::numeric_limits<T>::max();
  for (int64_t o = 0; o < pOuter; ++o)
    for (int64_t c = 0; c < pChannels; ++c) {
      const size_t q = pPerChannel ? static_cast<size_t>(c) : 0;
      const float s = pScales[q];
      const double z = q < pZeroPoints.size() ? pZeroPoints[q] : 0;
      const int64_t base = (o * pChannels + c) * pInner;
      for (int64_t i = 0; i < pInner; ++i) {
        // Single-precision division, as the quantiser divides its float32
        // tensors; the zero point added after rounding.
        double v = std::nearbyint(static_cast<double>(pSrc[base + i] / s)) + z;
        v = v < low ? low : (v > high ? high : v);
        pDst[base + i] = static_cast<T>(v);
      }
    }
}

} // namespace

int quantizationAxis(const onnc::ComputeOperator& pReader, unsigned pInput,
                     const onnc::Tensor& pTensor) {
  const size_t n = pTensor.scale.size();
  const std::vector<int64_t>& d = pTensor.dims;
  if (n <= 1 || d.empty())
    return -1;
  uint64_t count = 1;
  for (int64_t v : d)
    count *= static_cast<uint64_t>(v);
  // A recurrent layer's W and R [directions, gates x hidden, columns] have
  // one scale per row, its B [directions, 2 x gates x hidden] one per value
  // or, per layer, the pair (input half, recurrent half) that every
  // direction repeats. Matched by length, a bidirectional layer's pair would
  // give each direction one scale, and a row count equal to the columns
  // would put W's scales along its columns.
  if (isRnnOperator(&pReader) && pInput >= 1 && pInput <= 3) {
    if (pInput == 3 && n == 2 && d.size() == 2 && d[1] % 2 == 0)
      return kHalvesAxis;
    return count % n == 0 ? kBlockAxis : -2;
  }
  // The reader's own channel axis, as the quantiser takes its ranges: a
  // square operand would match either axis by its length alone.
  if (onnc::Gemm::isKind(&pReader) && pInput <= 2 && d.size() == 2) {
    const auto& gemm = static_cast<const onnc::Gemm&>(pReader);
    const int axis = pInput == 0 ? (gemm.transA.value() ? 1 : 0)
                                 : (pInput == 1 ? (gemm.transB.value() ? 0 : 1) : 1);
    return static_cast<size_t>(d[axis]) == n ? axis : -2;
  }
  if (onnc::MatMul::isKind(&pReader) && pInput <= 1 && (d.size() == 2 || d.size() == 4)) {
    // Rows of A and columns of B; a batch of matrices [1, C, K, N] by C.
    const int axis = d.size() == 4 ? 1 : static_cast<int>(pInput);
    return static_cast<size_t>(d[axis]) == n ? axis : -2;
  }
  if (onnc::ConvTranspose::isKind(&pReader) && pInput == 1 && d.size() >= 2) {
    const int64_t group = static_cast<const onnc::ConvTranspose&>(pReader).group.value();
    return static_cast<size_t>(d[1] * (group > 0 ? group : 1)) == n ? 1 : -2;
  }
  if (static_cast<size_t>(d[0]) == n)
    return 0;
  // A constant operand laid out channels last (element-wise operands).
  if (static_cast<size_t>(d.back()) == n)
    return static_cast<int>(d.size()) - 1;
  // The channel axis of a batch of matrices [1, C, K, N].
  for (size_t a = 1; a < d.size(); ++a)
    if (static_cast<size_t>(d[a]) == n)
      return static_cast<int>(a);
  // Scales of consecutive blocks.
  return count % n == 0 ? kBlockAxis : -2;
}

bool quantizeConstant(onnc::Tensor& pTensor, onnc::Value::Type pKind, int pAxis, int64_t pGroup) {
  if (pTensor.kind() != onnc::Value::kFloat || !pTensor.data || !pTensor.data->bytes())
    return false;
  const std::string& name = pTensor.getName();
  if (pTensor.scale.empty())
    refuse("the constant " + name + " of an integer layer has no quantization scale");
  for (float s : pTensor.scale)
    if (!(s > 0.0f) || !std::isfinite(s))
      refuse("the constant " + name + " has the quantization scale " + std::to_string(s) +
             ": scales must be positive and finite");
  const uint64_t count = pTensor.dims.empty() ? pTensor.data->size / 4 : onnc::getElementCount(pTensor);
  if (count * 4 > pTensor.data->size)
    refuse("the constant " + name + " holds fewer values than its dims ask for");
  // The tensor as [outer, channels, inner] around the quantisation axis.
  int64_t outer = 1, channels = 1, inner = static_cast<int64_t>(count);
  const bool perChannel = pAxis >= 0 || pAxis == kBlockAxis || pAxis == kHalvesAxis;
  if (pAxis == kHalvesAxis) {
    if (pTensor.dims.size() != 2 || pTensor.dims[1] % 2 != 0 || pTensor.scale.size() != 2)
      refuse("the recurrent bias " + name +
             " has no input and recurrent halves [directions, 2 x gates x hidden] for its " +
             std::to_string(pTensor.scale.size()) + " scales");
    outer = pTensor.dims[0];
    channels = 2;
    inner = pTensor.dims[1] / 2;
  } else if (pAxis == kBlockAxis) {
    channels = static_cast<int64_t>(pTensor.scale.size());
    inner = static_cast<int64_t>(count) / channels;
  } else if (perChannel) {
    outer = 1;
    for (int i = 0; i < pAxis; ++i)
      outer *= pTensor.dims[i];
    channels = pTensor.dims[pAxis];
    inner = 1;
    for (size_t i = pAxis + 1; i < pTensor.dims.size(); ++i)
      inner *= pTensor.dims[i];
  }
  std::vector<float> scales = pTensor.scale;
  std::vector<int32_t> zeroPoints = pTensor.zeroPoint;
  if (perChannel && pGroup > 1) {
    // A grouped transposed convolution: weight [Cin, Cout / group, kH, kW],
    // input channel ci belongs to group ci / (Cin / group), whose output
    // channels are g x Cout / group + j.
    const int64_t perGroup = outer / pGroup;
    auto out = std::make_shared<QELVTensor>();
    const int size = onnc::getElementSize(pKind);
    if (out->allocate(count * size, kCpuMemory, 0) != 0)
      refuse("failed to hold the quantized constant " + name);
    const float* src = reinterpret_cast<const float*>(pTensor.data->bytes());
    for (int64_t g = 0; g < pGroup; ++g) {
      std::vector<float> s(scales.begin() + g * channels, scales.begin() + (g + 1) * channels);
      std::vector<int32_t> z;
      if (zeroPoints.size() >= static_cast<size_t>((g + 1) * channels))
        z.assign(zeroPoints.begin() + g * channels, zeroPoints.begin() + (g + 1) * channels);
      const int64_t at = g * perGroup * channels * inner;
      switch (pKind) {
      case onnc::Value::kInt8:
        quantizeInto(src + at, reinterpret_cast<int8_t*>(out->bytes()) + at, perGroup, channels,
                     inner, s, z, true);
        break;
      case onnc::Value::kInt16:
        quantizeInto(src + at, reinterpret_cast<int16_t*>(out->bytes()) + at, perGroup, channels,
                     inner, s, z, true);
        break;
      default:
        quantizeInto(src + at, reinterpret_cast<int32_t*>(out->bytes()) + at, perGroup, channels,
                     inner, s, z, true);
      }
    }
    out->size = count * size;
    pTensor.setKind(pKind);
    pTensor.data = out;
    return true;
  }
  if (perChannel && scales.size() < static_cast<size_t>(channels))
    refuse("the constant " + name + " has " + std::to_string(scales.size()) +
           " scales for its " + std::to_string(channels) + " channels");
  auto out = std::make_shared<QELVTensor>();
  const int size = onnc::getElementSize(pKind);
  if (count && out->allocate(count * size, kCpuMemory, 0) != 0)
    refuse("failed to hold the quantized constant " + name);
  const float* src = reinterpret_cast<const float*>(pTensor.data->bytes());
  switch (pKind) {
  case onnc::Value::kInt8:
    quantizeInto(src, reinterpret_cast<int8_t*>(out->bytes()), outer, channels, inner, scales,
                 zeroPoints, perChannel);
    break;
  case onnc::Value::kInt16:
    quantizeInto(src, reinterpret_cast<int16_t*>(out->bytes()), outer, channels, inner, scales,
                 zeroPoints, perChannel);
    break;
  case onnc::Value::kInt32:
    quantizeInto(src, reinterpret_cast<int32_t*>(out->bytes()), outer, channels, inner, scales,
                 zeroPoints, perChannel);
    break;
  default:
    refuse("the constant " + name + " cannot be quantized to element kind " +
           std::to_string(static_cast<int>(pKind)));
  }
  out->size = count * size;
  pTensor.setKind(pKind);
  pTensor.data = out;
  return true;
}

onnc::Value::Type integerKindOf(const std::string& pDtype) {
  if (pDtype == "int8")
    return onnc::Value::kInt8;
  if (pDtype == "int16")
    return onnc::Value::kInt16;
  if (pDtype == "int32")
    return onnc::Value::kInt32;
  return onnc::Value::kUndefined;
}

bool quantizeLayerConstants(onnc::ComputeGraph& pGraph) {
  bool changed = false;
  std::set<const onnc::Tensor*> done;
  for (onnc::ComputeOperator& op : pGraph) {
    if (onnc::Initializer::isKind(&op))
      continue;
    // A batch normalisation's parameters are folded first and quantised
    // with their folded values (QELVBnQuant).
    if (onnc::BatchNormalization::isKind(&op))
      continue;
    for (unsigned i = 0; i < op.getNumOfInputs(); ++i) {
      auto* t = dynamic_cast<onnc::Tensor*>(op.getInput(i));
      if (!t || !isConstant(*t) || done.count(t) || t->kind() != onnc::Value::kFloat)
        continue;
      const onnc::Value::Type kind = integerKindOf(t->dtype);
      if (kind == onnc::Value::kUndefined)
        continue;
      int axis = quantizationAxis(op, i, *t);
      if (axis == -2)
        refuse("the per-channel constant " + t->getName() + " of " + op.getInstanceName() +
               " has " + std::to_string(t->scale.size()) +
               " scales, which match none of its reader's channel axes");
      int64_t group = 1;
      if (axis >= 0 && onnc::ConvTranspose::isKind(&op) && i == 1)
        group = static_cast<const onnc::ConvTranspose&>(op).group.value();
      if (quantizeConstant(*t, kind, axis, group)) {
        t->quantized = true;
        if (t->qmethod.empty())
          t->qmethod = t->scale.size() > 1 ? "channel" : "layer";
        changed = true;
      }
      done.insert(t);
    }
  }
  return changed;
}

//===----------------------------------------------------------------------===//
// Streamed bias records (the record: qelv/emit/BiasRecords.h)
//===----------------------------------------------------------------------===//

namespace {

/// What the tasks read of one bias.
struct BiasStream {
  onnc::Tensor* bias = nullptr;
  const onnc::Tensor* weight = nullptr;
  const onnc::ComputeOperator* reader = nullptr;
  uint32_t content = 0;
  int64_t end = 0; ///< bytes up to the end of the last record a task reads
  bool zero = false; ///< a float bias of zeros (the one a layer without a bias gets)
};

/// Whether pBias is a float constant whose every value is 0: the bias that
/// a convolution without one is given, which stays float for every layer.
bool isZeroFloatBias(const onnc::Tensor& pBias) {
  if (pBias.kind() != onnc::Value::kFloat || !pBias.data)
    return false;
  const size_t n = static_cast<size_t>(pBias.data->size / 4);
  const float* v = reinterpret_cast<const float*>(pBias.data->bytes());
  return std::all_of(v, v + n, [](float x) { return x == 0.0f; });
}

std::string channelBiasName(const BiasStream& pStream) {
  return pStream.bias->getName() + " of " + pStream.reader->getInstanceName();
}

std::shared_ptr<QELVTensor> biasRecords(const BiasStream& pStream) {
  const onnc::Tensor& b = *pStream.bias;
  const int p = biasRecordBytes(pStream.content);
  const int64_t held = b.data ? static_cast<int64_t>(b.data->size / 4) : 0;
  const int64_t count = std::min<int64_t>(held, b.dims.empty() ? held : onnc::getElementCount(b));
  const int64_t channels = std::max<int64_t>(count, (pStream.end + p - 1) / p);
  // Whole int32 words, so that the record keeps the bias's element type.
  const int64_t words = (channels * p + 3) / 4;
  auto out = std::make_shared<QELVTensor>();
  if (words && out->allocate(static_cast<uint64_t>(words * 4), kCpuMemory, 0) != 0)
    refuse("failed to hold the bias records of " + channelBiasName(pStream));
  out->size = static_cast<uint64_t>(words * 4);
  if (out->size)
    std::memset(out->bytes(), 0, out->size);
  const int32_t* values = count ? reinterpret_cast<const int32_t*>(b.data->bytes()) : nullptr;
  for (int64_t c = 0; c < count; ++c)
    writeBiasRecord(out->bytes() + c * p, pStream.content, pStream.zero ? 0 : values[c],
                    *pStream.weight, c);
  out->name = b.getName();
  out->elemType = onnc::Value::kInt32;
  out->category = kCategoryWeight;
  out->layout = kLayoutUndefined;
  out->dims = {static_cast<int32_t>(words)};
  out->preLayoutDims = {static_cast<int32_t>(count)};
  copyQuantisation(*out, b);
  return out;
}

} // namespace

void copyQuantisation(QELVTensor& pRecord, const onnc::Tensor& pTensor) {
  pRecord.scales = pTensor.scale;
  pRecord.zeroPoints = pTensor.zeroPoint;
  pRecord.attr2 = pTensor.qmethod;
  pRecord.attr3 = pTensor.dtype;
}

int registerBiasRecords(QELVTargetContext& pContext, onnc::ComputeGraph& pGraph) {
  std::map<std::string, BiasStream> streams;
  for (onnc::ComputeOperator& op : pGraph) {
    auto npu = pContext.operatorMap.find(&op);
    if (npu == pContext.operatorMap.end() || !npu->second || !isConvEngineOperator(&op) ||
        op.getNumOfInputs() < 3)
      continue;
    auto* bias = dynamic_cast<onnc::Tensor*>(op.getInput(2));
    const auto* weight = dynamic_cast<const onnc::Tensor*>(op.getInput(1));
    if (!bias || !weight)
      continue;
    for (const auto& task : npu->second->regTasks) {
      if (!task)
        continue;
      auto patch = task->patches.find("0x5020");
      if (patch == task->patches.end() || patch->second.tensorName != bias->getName())
        continue;
      const uint32_t content = task->getReg501CBits1_3();
      if ((content & ~1u) == 0)
        continue;
      BiasStream& s = streams[bias->getName()];
      if (!s.bias) {
        s.bias = bias;
        s.weight = weight;
        s.reader = &op;
        s.content = content;
        s.zero = isZeroFloatBias(*bias);
        if (!isConstant(*bias) || (bias->kind() != onnc::Value::kInt32 && !s.zero))
          refuse("the bias " + channelBiasName(s) + " is streamed per channel, but it is not " +
                 (isConstant(*bias) ? "held as int32" : "a constant") +
                 ": its records cannot be built");
        if ((content & ~7u) || !(content & 1u))
          refuse("the bias " + channelBiasName(s) + " is streamed with the record content " +
                 std::to_string(content) +
                 ", which no bias record holds (1 bias, 2 weight zero point, 4 multiplier; "
                 "the bias always)");
      }
      if (content != s.content)
        refuse("the bias " + channelBiasName(s) + " is streamed with the record content " +
               std::to_string(content) + " where its records hold " + std::to_string(s.content) +
               " (1 bias, 2 weight zero point, 4 multiplier)");
      const int p = biasRecordBytes(content);
      const int64_t offset = patch->second.value;
      if (offset < 0 || offset % p != 0)
        refuse("the bias " + channelBiasName(s) + " is read at byte " + std::to_string(offset) +
               ", not a whole record of " + std::to_string(p) + " bytes");
      const int64_t channels = static_cast<int64_t>(task->getReg5014Bits0_13()) + 1;
      s.end = std::max(s.end, offset + channels * p);
    }
  }
  int registered = 0;
  for (const auto& entry : streams) {
    const BiasStream& s = entry.second;
    for (const onnc::Use& u : s.bias->getUses())
      if (!pContext.operatorMap.count(u.getUser()))
        refuse("the bias " + channelBiasName(s) + " is streamed per channel to the NPU and read by "
               "the CPU operator " + u.getUser()->getInstanceName() + " as well");
    if (pContext.tensorMap.count(entry.first))
      refuse("the bias " + channelBiasName(s) +
             " streamed per channel already has an NPU form of another layout");
    pContext.addTensor(entry.first, biasRecords(s));
    ++registered;
  }
  return registered;
}

} // namespace npu

// QELVPerChannelPrep: the constants of integer layers in their integer form,
// per channel where the table gives one scale per output channel (see above).
QELVPerChannelPrep::ReturnType QELVPerChannelPrep::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  QELV_LOG_D(">>>>>> start: %s", getPassName().str().c_str());
  const bool changed = npu::quantizeLayerConstants(pGraph);
  QELV_LOG_D("<<<<<<<< end: %s", getPassName().str().c_str());
  return changed ? kModuleChanged : kModuleNoChanged;
}

} // namespace qelv
