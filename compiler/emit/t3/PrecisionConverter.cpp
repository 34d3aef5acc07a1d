//===- PrecisionConverter.cpp - Element precision changes on a T3 task ----===//
#include <qelv/emit/t3/PrecisionConverter.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Float16.h>
#include <qelv/OperatorTests.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/BufferView.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cmath>

namespace qelv {
namespace t3 {

// Called by the public constructors before they use any precision data, since the member functions
// read inPrecision, outPrecision and convertMode without checking that they are set.
void PrecisionConverter::init(int pInType, int pOutType) {
  inType = pInType;
  outType = pOutType;
  inPrecision = ctx->getPrecisionInfo(pInType);
  outPrecision = ctx->getPrecisionInfo(pOutType);
  // The mode comes back through the last argument. A value of 0 makes the later steps round
  // channels up to whole output atoms and lets a narrowing task read through two addresses.
  ctx->getConvertMode(inPrecision.prec_code, outPrecision.prec_code, convertMode);
}

PrecisionConverter::PrecisionConverter(QELVTargetContext& pContext)
    : PrecisionConverter(pContext, onnc::Value::kFloat16, onnc::Value::kFloat) {}

PrecisionConverter::PrecisionConverter(QELVTargetContext& pContext, int pInType, int pOutType)
    : ctx(&pContext) {
  init(pInType, pOutType);
  name = "Default" + suffix;
}

// With pEmitNow false, name keeps the output's former name, which aliasOutput then hands to the
// input tensor. A float-to-integer conversion emitted now takes the input's name instead; any
// other one keeps the output's.
PrecisionConverter::PrecisionConverter(QELVTargetContext& pContext, const OperatorRecord&, int pInType,
                                       int pOutType, onnc::Tensor* pIn, onnc::Tensor* pOut, bool pEmitNow)
    : ctx(&pContext) {
  init(pInType, pOutType);
  name = pOut->getName();
  if (!pEmitNow)
    aliasOutput(pIn, pOut);
  else if (!ctx->isIntPrecision(inPrecision.stage_code) && ctx->isIntPrecision(outPrecision.stage_code))
    registerInput(pIn);
}

/// A buffer record over pTensor's memory in the NPU layout, registered under
/// pName (C2 from the converter's output element).
static void registerView(QELVTargetContext& pContext, onnc::Tensor* pTensor, const std::string& pName,
                         int pOutBytes, bool pAlways4d) {
  auto view = makeBufferView(pTensor->data);
  QELVTensor& src = *pTensor->data;
  // The source's offset is folded into the pointer, hence the offset of 0 below; a null pointer
  // stays null.
  view->data = src.data ? static_cast<uint8_t*>(src.data) + src.offset : nullptr;
  view->size = src.size;
  view->capacity = src.size;
  view->offset = 0;
  view->memKind = kCpuMemory;
  // The view only borrows the memory, so the source's buffer has to outlive its use.
  view->ownsBuffer = 0;
  view->name = pName;
  view->elemType = static_cast<uint8_t>(pTensor->kind());
  view->layout = 0x40;
  view->category = 3;
  for (int64_t d : pTensor->dims)
    view->preLayoutDims.push_back(static_cast<int32_t>(d));
  // Channels per group. With atom_bits 128 and 2-byte output elements c2 is 8, so dims {1, 20, 4,
  // 4} become {1, 3, 4, 4, 8}: 20 channels round up to 24, or three groups.
  const int32_t c2 = (pContext.atom_bits / 8) / pOutBytes;
  if (view->preLayoutDims.size() == 4) {
    const std::vector<int32_t>& d = view->preLayoutDims;
    view->dims = {d[0], alignUp(d[1], c2) / c2, d[2], d[3], c2};
  } else {
    // Other ranks keep their own dims.
    (void)pAlways4d;
    view->dims = view->preLayoutDims;
  }
  view->npuByteSize = static_cast<int32_t>(src.size);
  view->placementOffset = 0;
  pContext.addTensor(pName, view);
}

// Swaps the names of the two tensors, then registers a view of pOut's memory under the name that
// was pIn's. Anything that looks either tensor up by name afterwards sees the exchange.
void PrecisionConverter::aliasOutput(onnc::Tensor* pIn, onnc::Tensor* pOut) {
  const std::string former = pOut->getName();
  pOut->setName(pIn->getName());
  pIn->setName(former);
  registerView(*ctx, pOut, pOut->getName(), outPrecision.bytes, true);
}

// Pointing name at the input makes emit's float-to-integer branch write the scaled values there
// and read them back from there.
void PrecisionConverter::registerInput(onnc::Tensor* pIn) {
  name = pIn->getName();
  registerView(*ctx, pIn, pIn->getName(), outPrecision.bytes, false);
}

// Reads each field and writes back twice its value, so the strides must already be set and a
// second call on the same task would quadruple them.
void PrecisionConverter::doubleSurfaceStrides(const Task& pTask) const {
  QELVRegisterTask& t = *pTask;
  t.setReg4024Bits3_29(t.getReg4024Bits3_29() * 2);
  t.setReg4038Bits0_13(t.getReg4038Bits0_13() * 2);
  t.setReg4038Bits16_13(t.getReg4038Bits16_13() * 2);
}

// Takes the precisions from the task's own code fields rather than from the members, so those
// fields must be filled first. emitTransformTask writes them itself; emitDequantTask relies on
// what the task holds after initCube.
void PrecisionConverter::setLineFields(const Task& pTask) const {
  QELVRegisterTask& t = *pTask;
  const QELVPrecisionInfo a = ctx->getPrecisionInfoByCode(static_cast<int>(t.getReg5044Bits15_3()));
  const QELVPrecisionInfo b = ctx->getPrecisionInfoByCode(static_cast<int>(t.getReg4010Bits29_3()));
  // The half line count applies only when the destination element is narrower than the source's.
  const bool half = b.bits < a.bits;
  const uint32_t lines = static_cast<uint32_t>(ctx->getCbufLineCount(half, -1, a));
  t.setReg4050Bits29_3(lines);
  t.setReg4058Bits0_4(lines);
  t.setReg4010Bits22_3(static_cast<uint32_t>(ctx->getPrecisionClass(b)));
  t.setReg5034Bits1_1(0);
  t.setReg5044Bits18_3(4);
  t.setReg5044Bits21_3(4);
  t.setReg4084Bits16_1(1);
  t.setReg5044Bits3_1(1);
}

// Needs the surface stride in 4024 to be set, because the last line derives another stride from
// it.
void PrecisionConverter::setSurfaceFactor(const Task& pTask) const {
  QELVRegisterTask& t = *pTask;
  int factor;
  if (t.getReg400CBits0_1() == 1)
    factor = ctx->getConvertChannelAlign(inPrecision.bits, outPrecision.bits);
  else
    factor = ctx->getAtomicRatioCode(inPrecision.bits, outPrecision.bits, t.getReg100CBits0_3() == 3);
  // A negative factor becomes 0; cast unclamped, -1 would turn into 4294967295.
  const uint32_t f = static_cast<uint32_t>(std::max(factor, 0));
  t.setReg4050Bits2_3(f);
  t.setReg4050Bits5_3(f);
  t.setReg4050Bits8_3(f);
  // The stored factor is one less than the multiple it stands for here: factor 1 with a stride of
  // 64 gives 128.
  t.setReg40C0Bits3_29(t.getReg4024Bits3_29() * (f + 1));
}

void PrecisionConverter::apply(const Task& pTask) const {
  QELVRegisterTask& t = *pTask;
  setSurfaceFactor(pTask);
  // Multiplying before dividing keeps the integer ratio usable: 64 going from 16 to 8 bits gives
  // 64 * 8 / 16 = 32, while 8 / 16 first would give 0. The field is rescaled in place, so applying
  // this twice compounds.
  if (t.getReg400CBits25_1() == 1)
    t.setReg400CBits9_16(t.getReg400CBits9_16() * static_cast<uint32_t>(outPrecision.bits) /
                         static_cast<uint32_t>(inPrecision.bits));
}

// Beyond the surface factor, this sets up a second source address, and only in convertMode 0. The
// cube size, the stride in 4024 and the first source address in 5018 must be in the task already.
void PrecisionConverter::applyNarrowing(const Task& pTask, const onnc::Tensor* pIn) const {
  QELVRegisterTask& t = *pTask;
  setSurfaceFactor(pTask);
  if (convertMode != 0)
    return;
  const uint32_t lineBytes = static_cast<uint32_t>(ctx->atom_bits / 8);
  const uint32_t s = t.getReg4024Bits3_29();
  const uint32_t area = (t.getReg4030Bits0_13() + 1) * (t.getReg4034Bits0_13() + 1);
  t.setReg4010Bits22_3(static_cast<uint32_t>(ctx->getPrecisionClass(outPrecision)));
  const uint32_t lines = static_cast<uint32_t>(ctx->getCbufLineCount(true, -1, inPrecision));
  t.setReg4058Bits0_4(lines);
  t.setReg4050Bits29_3(lines);
  t.setReg5034Bits0_1(0);
  uint32_t k = 0;
  for (int b = inPrecision.bits; b > 4; b >>= 1)
    ++k;
  t.setReg5034Bits2_1(k);
  t.setReg5034Bits30_2(1);
  // Each of the two addresses steps over two surfaces at a time, and the gap is what remains after
  // the area read. For a 5 x 3 cube with s = 16, the stride is 32 and the gap 32 - 15 = 17.
  t.setReg506CBits4_28(2 * s - area);
  t.setReg5040Bits3_29(2 * s);
  t.setReg504CBits3_29(2 * s - area);
  // The second address starts one surface after the first, s lines of lineBytes each, so together
  // the two cover alternating surfaces.
  t.setReg5038TensorAddress(pIn->getName(), t.getReg5018Bits0_32() + s * lineBytes, 0, 0, 0);
  t.setReg5044Bits8_3(3);
  t.setReg400CBits31_1(1);
}

// Kind 0 redirects the task's output to name at its present offset, kinds 1 and 3 rescale, kind 4
// sets the surface factor alone, and other values leave the task untouched.
void PrecisionConverter::applyToTask(const Task& pTask, int pKind) const {
  QELVRegisterTask& t = *pTask;
  switch (pKind) {
  case 0:
    // The post mode decides which register holds the output address, so only that one is renamed.
    if (static_cast<int>(t.getReg400CBits1_3()) == ctx->post_mode_default)
      t.setReg4020TensorAddress(name, t.getReg4020Bits0_32(), 0, 0, 0);
    else
      t.setReg6070TensorAddress(name, t.getReg6070Bits0_32(), 0, 0, 0);
    break;
  case 1:
  case 3: apply(pTask); break;
  case 4: setSurfaceFactor(pTask); break;
  default: break;
  }
}

// Fills pTask to change the element type of batch entry pIndex and appends it to the operator.
// Unless pKeepExisting is set, the tasks already recorded are first redirected to write into name,
// so that they feed the conversion.
void PrecisionConverter::emitTransformTask(const OperatorRecord& pOp, const Task& pTask, const onnc::Tensor* pIn,
                                           const onnc::Tensor* pOut, bool pKeepExisting, int32_t pIndex,
                                           int32_t pInOffset, int32_t pOutOffset, int32_t pChannels) const {
  if (!pKeepExisting) {
    const std::vector<Task> earlier = pOp->regTasks;
    for (const Task& task : earlier)
      applyToTask(task, 0);
  }
  QELVRegisterTask& t = *pTask;
  t.name = "_prectrans";
  {
    EltwiseConfigurator cfg(*ctx, pTask);
    const int32_t lineBytes = ctx->atom_bits / 8;
    const int64_t c = usesRnnLayout(*pIn) ? dimOr1(pIn, 2) : dimOr1(pIn, 1);
    // Channels that one batch entry occupies. With 16-byte atoms, 20 channels of 2-byte elements
    // round to 24; in convertMode 0 with 1-byte output they round again to 32, a whole number of
    // output atoms.
    int64_t p = alignUp(c, lineBytes / inPrecision.bytes);
    int32_t channels = pChannels;
    if (convertMode == 0) {
      const int32_t q = lineBytes / outPrecision.bytes;
      p = alignUp(p, q);
      channels = alignUp(channels, q);
    }
    cfg.initCube(pIn, channels);
    int64_t r = static_cast<int64_t>(t.getReg4030Bits0_13() + 1) * (t.getReg4034Bits0_13() + 1);
    // A 1 x 1 surface stays unpadded; larger ones are padded to surface_align.
    if (r > 1)
      r = alignUp(r, ctx->surface_align);
    // Counted in elements, so each side scales it by its own element size: 24 channels, a padded
    // surface of 16 and index 2 give 768 elements, or 1536 bytes at 2 bytes each and 768 at 1.
    p = p * r * pIndex;
    t.setReg4008Bits0_1(1);
    t.setReg5018TensorAddress(pIn->getName(), static_cast<uint32_t>(pInOffset + p * inPrecision.bytes), 0, 0, 0);
    t.setReg4020TensorAddress(pOut->getName(), static_cast<uint32_t>(pOutOffset + p * outPrecision.bytes), 0, 0,
                              0);
    // The precision codes go in before setLineFields, which reads two of them back.
    t.setReg4010Bits0_2(static_cast<uint32_t>(inPrecision.prec_code));
    t.setReg5044Bits15_3(static_cast<uint32_t>(inPrecision.prec_code));
    t.setReg5044Bits5_2(static_cast<uint32_t>(inPrecision.prec_code));
    t.setReg4010Bits29_3(static_cast<uint32_t>(outPrecision.prec_code));
    // Equal widths take neither branch and leave the surface factor as it was.
    if (inPrecision.bits < outPrecision.bits)
      apply(pTask);
    else if (inPrecision.bits > outPrecision.bits)
      applyNarrowing(pTask, pIn);
    setLineFields(pTask);
    pOp->regTasks.push_back(pTask);
  }
}

// Zero points and scales are applied on the non-integer side: after the type change for integer
// input, before it for integer output. Integer to integer takes the first branch. Between two
// non-integer types pTaskB is neither filled nor appended.
void PrecisionConverter::emit(const OperatorRecord& pOp, const Task& pTaskA, const Task& pTaskB,
                              const onnc::Tensor* pIn, const onnc::Tensor* pOut, bool pKeepExisting, int32_t pIndex,
                              int32_t pInOffset, int32_t pOutOffset, int32_t pChannels) const {
  const bool inInt = ctx->isIntPrecision(inPrecision.stage_code);
  const bool outInt = ctx->isIntPrecision(outPrecision.stage_code);
  if (inInt) {
    emitTransformTask(pOp, pTaskA, pIn, pOut, pKeepExisting, pIndex, pInOffset, pOutOffset, pChannels);
    // Works in place on pOut, which the transform task has just written, so the two tasks must
    // stay in this order.
    emitDequantTask(pTaskB, pOut, pIn, pOut, pIndex, static_cast<uint32_t>(pOutOffset),
                    static_cast<uint32_t>(pChannels));
    pOp->regTasks.push_back(pTaskB);
  } else if (outInt) {
    emitDequantTask(pTaskB, pIn, pIn, pOut, pIndex, static_cast<uint32_t>(pInOffset),
                    static_cast<uint32_t>(pChannels));
    pTaskB->setReg4020TensorAddress(name, pTaskB->getReg4020Bits0_32(), 0, 0, 0);
    pOp->regTasks.push_back(pTaskB);
    emitTransformTask(pOp, pTaskA, pIn, pOut, pKeepExisting, pIndex, pInOffset, pOutOffset, pChannels);
    QELVRegisterTask& a = *pTaskA;
    // Puts back the caller's channel count, which emitTransformTask may have rounded up to whole
    // output atoms.
    a.setReg403CBits16_13(static_cast<uint32_t>(pChannels - 1));
    a.setReg5018TensorAddress(name, a.getReg5018Bits0_32(), 0, 0, 0);
    // The second source address has to follow the first, or half the surfaces would be read from
    // another buffer than the one the scaling task wrote.
    if (convertMode == 0)
      a.setReg5038TensorAddress(name, a.getReg5038Bits0_32(), 0, 0, 0);
  } else {
    emitTransformTask(pOp, pTaskA, pIn, pOut, pKeepExisting, pIndex, pInOffset, pOutOffset, pChannels);
  }
}

// Scales pT in place, taking the quantization from pSource and pDest. It does not append the task;
// emit does.
void PrecisionConverter::emitDequantTask(const Task& pTask, const onnc::Tensor* pT, const onnc::Tensor* pSource,
                                         const onnc::Tensor* pDest, int32_t pBatch, uint32_t pOffset,
                                         uint32_t pChannels) const {
  QELVRegisterTask& t = *pTask;
  t.name = "_dequant";
  EltwiseConfigurator cfg(*ctx, pTask);
  const int32_t atomBytes = ctx->atom_bits / 8;
  const int64_t c = usesRnnLayout(*pT) ? dimOr1(pT, 2) : dimOr1(pT, 1);
  const int32_t inAtom = atomBytes / inPrecision.bytes;
  const int32_t outAtom = atomBytes / outPrecision.bytes;
  // Entries are read at a spacing rounded to input atoms but written at one rounded to output
  // atoms. With 16-byte atoms, 40 channels from 2-byte to 1-byte elements are read 40 apart and
  // written 48 apart, so callers with several entries must rule out such overlaps, as
  // convertsPooled does for pools.
  const int64_t cIn = alignUp(c, inAtom);
  uint32_t channels = pChannels;
  if (convertMode == 0)
    channels = static_cast<uint32_t>(alignUp(channels, outAtom));
  cfg.initCube(pT, static_cast<int32_t>(channels));
  int64_t surface = static_cast<int64_t>(t.getReg4030Bits0_13() + 1) * (t.getReg4034Bits0_13() + 1);
  if (surface > 1)
    surface = alignUp(surface, ctx->surface_align);
  // The element size comes from the task's output precision code, so it is read after initCube.
  const int64_t elementBytes = ctx->getPrecisionInfoByCode(static_cast<int>(t.getReg4010Bits29_3())).bytes;
  setLineFields(pTask);
  t.setReg4008Bits0_1(1);
  t.setReg5018TensorAddress(pT->getName(),
                            static_cast<uint32_t>(pOffset + cIn * surface * pBatch * elementBytes), 0, 0, 0);
  t.setReg4020TensorAddress(pT->getName(),
                            static_cast<uint32_t>(pOffset + alignUp(c, outAtom) * surface * pBatch * elementBytes),
                            0, 0, 0);
  const bool inInt = ctx->isIntPrecision(inPrecision.stage_code);
  const bool outInt = ctx->isIntPrecision(outPrecision.stage_code);
  const int32_t zs = zeroPointOf(pSource), zd = zeroPointOf(pDest);
  const float ss = scaleOf(pSource), sd = scaleOf(pDest);
  auto block1Add = [&](uint32_t pValue) {
    t.setReg4040Bits0_1(0);
    t.setReg4040Bits6_1(0);
    t.setReg4040Bits19_3(2);
    t.setReg4040Bits7_1(0);
    t.setReg4018Bits0_32(pValue);
  };
  auto block2Add = [&](uint32_t pValue) {
    t.setReg4060Bits0_1(0);
    t.setReg4060Bits1_1(0);
    t.setReg4060Bits2_2(2);
    t.setReg4060Bits8_1(0);
    t.setReg4064Bits0_32(pValue);
  };
  // Computes (q - zs) * ss / sd + zd. With zs 3, ss 0.5, sd 0.25 and zd 10, q = 7 gives 4 * 2 + 10
  // = 18. The ratio is held as a 16-bit multiplier and a shift.
  if (inInt && outInt) {
    int16_t m;
    int32_t sh;
    floatToFixed16(m, sh, ss / sd);
    block1Add(static_cast<uint32_t>(-zs));
    t.setReg4050Bits1_1_t3(0);
    t.setReg4050Bits0_1_t3(0);
    t.setReg4048Bits16_16(static_cast<uint16_t>(m));
    t.setReg4040Bits9_6(static_cast<uint32_t>(sh));
    t.setReg4054Bits24_6(static_cast<uint32_t>(sh));
    block2Add(static_cast<uint32_t>(zd));
  } else if (inInt) {
    // The values are already floating point here, so the zero point is passed as float bits, not
    // as an integer. The result is (q - zs) * ss: 7 with zs 3 and ss 0.5 gives 2.0.
    block1Add(floatBits(static_cast<float>(-zs)));
    t.setReg4050Bits1_1_t3(0);
    t.setReg4050Bits0_1_t3(0);
    t.setReg4048Bits16_16(floatToHalfBits(ss));
  } else if (outInt) {
    // Computes x / sd + zd, leaving the integer type to the transform task that follows: 1.5 with
    // sd 0.25 and zd 10 gives 16. The scale sd must not be zero, as its reciprocal is taken.
    t.setReg4040Bits0_1(0);
    t.setReg4050Bits1_1_t3(0);
    t.setReg4050Bits0_1_t3(0);
    t.setReg4048Bits16_16(floatToHalfBits(1.0f / sd));
    t.setReg4040Bits9_6(0);
    t.setReg4054Bits24_6(0);
    block2Add(floatBits(static_cast<float>(zd)));
  }
}

} // namespace t3
} // namespace qelv
