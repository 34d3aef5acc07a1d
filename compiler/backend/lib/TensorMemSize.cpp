//===- TensorMemSize.cpp - Bytes of a tensor in NPU memory ----------------===//
//
// The memory passes place every tensor by the size this rule gives: the
// layout the NPU reads and writes, with channels padded to the atoms of the
// generation, planes padded to the surface alignment and weights laid out as
// the convolution buffer wants them.
//
//===----------------------------------------------------------------------===//
#include <qelv/QELVTargetContext.h>

#include "BackendDiag.h"

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/ComputeOperator.h>
#include <qelv/OperatorTests.h>
#include <qelv/QELVTargetType.h>
#include <qelv/QELVTensor.h>

#include <algorithm>

namespace {

// Computes the byte size and alignment of a tensor as the NPU stores it. A size already recorded
// on the tensor wins; otherwise the dimensions go into a five-slot working shape, which is padded
// by the tensor's role and then multiplied out. Constants are laid out for the operator that reads
// them, model inputs by their channel count, and other tensors by the operator that produces them.
// The first matching case returns, so the order of the tests is part of the rule.
int maskUp(int x, int n) { return n > 0 ? (x + n - 1) & (-n) : x; }
// An n of zero or less leaves x unchanged, so an atomic that a generation lacks means no rounding
// instead of a division by zero.
int roundUp(int x, int n) { return n > 0 ? ((x + n - 1) / n) * n : x; }

const onnc::ComputeOperator* producerOf(const onnc::Tensor& pTensor) {
  return dynamic_cast<const onnc::ComputeOperator*>(pTensor.getDefine());
}

// Compares addresses, so it asks whether this very tensor sits at that position, not whether an
// equal one does.
bool isInput(const onnc::ComputeOperator* pOp, unsigned pIdx, const onnc::Tensor& pTensor) {
  return pOp && pOp->getNumOfInputs() > pIdx && pOp->getInput(pIdx) == &pTensor;
}

int inputElementSize(const onnc::ComputeOperator* pOp, unsigned pIdx) {
  return onnc::getElementSize(pOp->getInput(pIdx)->kind());
}

uint64_t npuDataSize(const onnc::Tensor& pTensor) {
  return pTensor.data ? pTensor.data->size : 0;
}

} // namespace

onnc::MemSize QELVTargetContext::getTensorMemSize(const onnc::Tensor& pTensor) const {
  const uint32_t align = static_cast<uint32_t>(mem_align);
  // A nonzero recorded size bypasses all the layout rules below, including the limit of five
  // dimensions.
  if (pTensor.data && pTensor.data->npuByteSize != 0)
    return {static_cast<uint64_t>(pTensor.data->npuByteSize), align};

  const onnc::Tensor::Dimensions& dims = pTensor.getDimensions();
  if (dims.size() > 5) {
    // Named by the layer that computes it: a secondary copy (read beside
    // the tensor it copies) by the layer that computes that tensor.
    const onnc::Tensor* made = &pTensor;
    const onnc::ComputeOperator* layer = producerOf(*made);
    if (layer && onnc::cxSecondary::isKind(layer) && !made->getUses().empty()) {
      const onnc::ComputeOperator* user = made->getUses().front().getUser();
      if (user && user->getNumOfInputs() > 0 && user->getInput(0) != made) {
        made = static_cast<const onnc::Tensor*>(user->getInput(0));
        layer = producerOf(*made);
      }
    }
    if (layer && !onnc::InputOperator::isKind(layer))
      qelv::backend::fatal(1, "%s '%s' gives '%s' of %zu dimensions: the NPU memory layout takes at most 5",
                           layer->getTypeName().str().c_str(), layer->getInstanceName().c_str(),
                           made->getName().c_str(), dims.size());
    qelv::backend::fatal(1, "tensor %s has %zu dimensions: the NPU memory layout takes at most 5",
                         made->getName().c_str(), dims.size());
  }
  // Unused slots stay 1, so a shape of {N, C} becomes {N, C, 1, 1, 1} and the products below still
  // hold.
  WorkShape d{{1, 1, 1, 1, 1}};
  for (size_t i = 0; i < dims.size(); ++i)
    d[i] = static_cast<int32_t>(dims[i]);
  int extra = 0;
  int eb = onnc::getElementSize(pTensor.kind());
  const int atomBytes = atom_bits / 8;
  // Planes of a single element get no padding. With a surface alignment of 4, a 7x7 plane of 49
  // elements gets 3 more.
  auto planePad = [this](int p) { return p < 2 ? 0 : maskUp(p, surface_align) - p; };
  // Computed in 64 bits: a product that overflows 32 bits would give a
  // tensor too little memory.
  auto sizeOf = [&](int64_t pElemBytes) -> onnc::MemSize {
    // extra is added to each plane before multiplying by batch and channels, so it counts elements
    // per plane, not per tensor.
    const int64_t elems = int64_t(d[0]) * d[1] * (int64_t(d[2]) * d[3] + extra) * d[4];
    return {static_cast<uint64_t>(pElemBytes * elems), align};
  };

  if (pTensor.kind() == onnc::Value::kInt64)
    return sizeOf(eb);

  const onnc::ComputeOperator* producer = producerOf(pTensor);
  if (onnc::Initializer::isKind(producer)) {
    // The first use alone decides the layout, even when several operators share the constant.
    const onnc::ComputeOperator* user =
        pTensor.getUses().empty() ? nullptr : pTensor.getUses().front().getUser();
    if (!user)
      return sizeOf(eb);

    if (qelv::isRnnOperator(user)) {
      const bool isPeep = onnc::cxLSTM::isKind(user) && user->getNumOfInputs() > 9 &&
                          isInput(user, 9, pTensor);
      if (isInput(user, 1, pTensor) || isInput(user, 2, pTensor)) {
        const auto* r = static_cast<const onnc::Tensor*>(user->getInput(2));
        // The recurrent weights stack one square matrix per gate, so the ratio of their last two
        // dimensions is the gate count: {1, 512, 128} gives 4.
        const int gates = r->getNumOfDimensions() > 2 && r->dimension(2) != 0
                              ? static_cast<int>(r->dimension(1) / r->dimension(2))
                              : 1;
        const Shape shape4{gates ? d[1] / gates : d[1], d[2], 1, 1};
        // A generation without 32-bit channel atomics (Lite, T3) runs a
        // float layer in float16, so its float weights are laid out as
        // float16 there; a layer left to the CPU reads them in their own
        // layout, so the tensor holds whichever is larger.
        const int lb = eb == 4 && atomic_c_32 <= 0 ? 2 : eb;
        const int64_t bytes = getFcWeightBytes(false, 0, shape4, 6, 8 * lb, false, false);
        // getFcWeightBytes sizes one gate of one direction in elements, hence the factors for
        // element bytes, directions and gates.
        const uint64_t laidOut = static_cast<uint64_t>(int64_t(lb) * d[0] * gates * bytes);
        return {std::max(laidOut, sizeOf(eb).first), align};
      }
      if (isPeep) {
        const Shape shape4{d[1], d[2], 1, 1};
        const int64_t g = eb < 3 ? getFcWeightBytes(false, 0, shape4, 6, 8 * eb, false, false)
                                 : int64_t(d[1]) * d[2];
        return {static_cast<uint64_t>(int64_t(eb) * d[0] * g), align};
      }
      return {std::max(sizeOf(eb).first, npuDataSize(pTensor)), align};
    }

    if (qelv::isCxDataConvert(user)) {
      if (isInput(user, 1, pTensor) && user->getNumOfOutputs() > 0) {
        const int outBytes = onnc::getElementSize(user->getOutput(0)->kind());
        // When the conversion narrows the data, its second input is padded to the atoms of the
        // narrower output, which hold more elements.
        if (outBytes < inputElementSize(user, 0))
          d[1] = maskUp(d[1], atomElements(outBytes));
      }
      extra = planePad(d[2] * d[3]);
      return sizeOf(eb);
    }

    const onnc::Conv* conv = qelv::asConv(user);
    const onnc::ConvTranspose* deconv = qelv::asConvTranspose(user);
    const bool userDepthwise = qelv::isDepthwiseOperator(user);
    int group = 1;
    if (conv && qelv::isDepthwiseConv(*conv))
      group = static_cast<int>(conv->group.value());
    else if (deconv && qelv::isDepthwiseConvTranspose(*deconv))
      group = static_cast<int>(deconv->group.value());

    if (onnc::PRelu::isKind(user)) {
      d[0] = d[0] * d[1] * d[2] * d[3] * d[4];
      d[1] = d[2] = d[3] = d[4] = 1;
    }
    if (onnc::Add::isKind(user) || onnc::Mul::isKind(user))
      d[1] = maskUp(d[1], atomElements(eb));
    // From here on the element size follows the type found by name, which can differ from the kind
    // of the tensor itself.
    if ((conv || deconv) && isInput(user, 1, pTensor))
      eb = onnc::getElementSize(qelv::dtypeFromName(pTensor));
    if (onnc::Concat::isKind(user)) {
      d[1] = maskUp(d[1], atomBytes);
      return sizeOf(eb);
    }
    if (onnc::cxLayerNorm::isKind(user)) {
      const auto* norm = static_cast<const onnc::cxLayerNorm*>(user);
      if (norm->emitted != 1 || norm->ElementwiseAffine.value() == 0)
        return sizeOf(eb);
      // The stored width depends on the input position: 2 bytes for input 1 and 4 for input 2,
      // whatever the tensor's own type.
      const int f = isInput(user, 1, pTensor) ? 2 : isInput(user, 2, pTensor) ? 4 : eb;
      const int channels = maskUp(d[0], atom_bits / 16);
      extra = planePad(d[1] * d[2]);
      const int64_t elems = int64_t(channels) * (int64_t(d[1]) * d[2] + extra) * d[4];
      return {static_cast<uint64_t>(f * elems), align};
    }
    const bool fourDims = dims.size() == 4;
    if (fourDims && qelv::isConvEngineOperator(user)) {
      // Brings weights to kernels first, channels second. Depthwise weights of {32, 1, 3, 3} with
      // group 32 become {1, 32, 3, 3}, and a plain transposed convolution has its first two
      // dimensions swapped.
      const int h = group * d[1];
      if (deconv) {
        d[1] = d[0];
        d[0] = h / group;
      } else {
        d[1] = h;
        d[0] = d[0] / group;
      }
      const int inputBytes = inputElementSize(user, 0);
      const bool t4 = target_type == qelv::kTargetT4;
      // int8 kernels are stored in pairs on these two generations, where one 64-byte entry holds
      // two 32-channel atomics.
      if ((t4 || target_type == qelv::kTargetV2) && !userDepthwise && eb == 1 &&
          !(deconv && user->getInput(0)->kind() == onnc::Value::kFloat16))
        d[0] = roundUp(d[0], 2);
      if (t4 || target_type == qelv::kTargetT3) {
        if (t4 && isFullKernelConv(user) && isInput(user, 1, pTensor))
          d[0] = maskUp(d[0], eb == 1 ? 64 : 32);
        const bool fromModelInput =
            onnc::InputOperator::isKind(producerOf(*static_cast<const onnc::Tensor*>(user->getInput(0))));
        // Weights that meet a model input of 1, 3 or 4 channels are stored with 4. On T3, 5 int8
        // kernels of 3x3 take 180 bytes, and the tail up to the next whole atom adds 12, for 192.
        if (fromModelInput && (d[1] == 1 || d[1] == 3 || d[1] == 4)) {
          d[1] = 4;
          const int64_t f = int64_t(4) * d[0] * d[2] * d[3];
          const int64_t g = inputBytes;
          const int64_t padded = int64_t(atomBytes) * ((f * g + atomBytes - 1) / atomBytes);
          const int64_t elems = int64_t(4) * d[0] * (int64_t(d[2]) * d[3] + extra) * d[4];
          return {static_cast<uint64_t>(eb * elems + (padded - f * g)), align};
        }
      }
      // A generation without atomics for the convolution's data (32-bit
      // data on Lite) leaves that convolution to the CPU: its weights keep
      // their own lines.
      const int lineAtomic = inputBytes == 4 ? (userDepthwise ? dw_atomic_32 : atomic_c_32) : 1;
      // getLinePadding ends the compilation when the atomic is missing, so it must not be called
      // in that case.
      if (lineAtomic > 0)
        d[1] += getLinePadding(userDepthwise, d[1], inputBytes);
      return sizeOf(eb);
    }
    const int atomic = getOutputAtomic(userDepthwise, inputElementSize(user, 0));
    // Remaining constants are padded on their channel axis, taken as dimension 1 for
    // four-dimensional tensors and as dimension 0 otherwise.
    if (fourDims)
      d[1] = maskUp(d[1], atomic);
    else
      d[0] = maskUp(d[0], atomic);
    return sizeOf(eb);
  }

  if (onnc::InputOperator::isKind(producer)) {
    // Image-like inputs keep their channel count and have the last plane dimension padded instead;
    // all others are padded to whole channel atoms.
    if (d[1] == 1 || d[1] == 3 || d[1] == 4)
      d[3] = roundUp(d[3], pTensor.layoutCountB);
    else
      d[1] = maskUp(d[1], atomElements(eb));
    // An input that serves as the ninth input of an LSTM keeps the size of its data, and the
    // padding just computed is dropped.
    for (const onnc::Use& use : pTensor.getUses())
      if (onnc::cxLSTM::isKind(use.getUser()) && use.getUser()->getNumOfInputs() > 8 &&
          isInput(use.getUser(), 8, pTensor))
        return {npuDataSize(pTensor), align};
    return sizeOf(eb);
  }

  // These take the size recorded on their data, which is 0 when the tensor has none.
  if (onnc::cxSecondary::isKind(producer) || qelv::testOperatorForMemSize(producer))
    return {npuDataSize(pTensor), align};

  if (qelv::usesRnnLayout(pTensor)) {
    getNc1hwc2Shape(d, extra, pTensor);
    return sizeOf(eb);
  }

  if (qelv::isConvEngineOperator(producer)) {
    getAlignedFeatureShape(d, extra, pTensor);
    return sizeOf(eb);
  }

  // A float16 result of a LUT activation takes twice its channels after rounding to 8: 35 channels
  // become 40, then 80.
  if (qelv::isLutActivation(producer) && pTensor.kind() == onnc::Value::kFloat16)
    d[1] = maskUp(d[1], atom_bits / 16) * 2;
  else
    d[1] = maskUp(d[1], atomBytes / ((8 * eb + 7) / 8));
  extra = planePad(d[2] * d[3]);
  return sizeOf(eb);
}

// Pads a convolution engine result in place. The steps build on each other: channel atomic,
// surface groups, LUT doubling, then the extra atomic for layoutFlag; reordering them changes the
// size.
void QELVTargetContext::getAlignedFeatureShape(WorkShape& pShape, int& pExtra,
                                               const onnc::Tensor& pTensor) const {
  const onnc::ComputeOperator* producer = producerOf(pTensor);
  const int bits = 8 * onnc::getElementSize(pTensor.kind());
  const bool dw = qelv::isDepthwiseOperator(producer);
  int k = getAtomicK(bits);
  // Without a kernel atomic for this width, the elements of one plain atom take its place.
  if (k == 0)
    k = (atom_bits / 8) / ((bits + 7) / 8);
  int dwAtomic = dw ? getDepthwiseAtomic(bits) : 0;
  pShape[1] = maskUp(pShape[1], dw && dwAtomic ? dwAtomic : k);
  bool lut = qelv::isLutActivation(producer);
  // A fused activation replaces the producer's own answer, since it is the one that shapes the
  // final output.
  if (const onnc::ComputeOperator* act = qelv::getFusedActivation(producer))
    lut = qelv::isLutActivation(act);
  const int surfaces = pTensor.surfaceCount;
  // On v2, int8 data with 2 surfaces is rounded to 2 * 32 = 64 channels, or to 128 when depthwise.
  // Other surface counts add nothing.
  if (surfaces == 2 || surfaces == 4)
    pShape[1] = maskUp(pShape[1], surfaces * getAtomicK(bits) * (dw ? 2 : 1));
  const int plane = pShape[2] * pShape[3];
  pExtra = plane < 2 ? 0 : maskUp(plane, surface_align) - plane;
  if (lut && pTensor.kind() == onnc::Value::kFloat16)
    pShape[1] = maskUp(pShape[1], atom_bits / 16) * 2;
  if (pTensor.layoutFlag && (qelv::asConv(producer) || qelv::asConvTranspose(producer)))
    pShape[1] += getAtomicK(bits);
}

void QELVTargetContext::getNc1hwc2Shape(WorkShape& pShape, int& pExtra,
                                        const onnc::Tensor& pTensor) const {
  const int c2 = atomElements(onnc::getElementSize(pTensor.kind()));
  // Merges the first two dimensions and pads the third to whole atoms. Float16 data of {10, 1,
  // 100, 1, 1} with 8 elements per atom becomes {10, 104, 1, 1, 1}. The new shape is complete
  // before it is assigned, so the reads see the old values.
  pShape = WorkShape{{pShape[0] * pShape[1], maskUp(pShape[2], c2), pShape[3], pShape[4], 1}};
  pExtra = 0;
}
