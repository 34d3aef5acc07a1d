//===- BulbReshape.cpp - T3 bulb insert and squeeze -------------------------===//
//
// Read as a flat byte stream, a feature in the NPU layout is a sequence of
// rows (channel planes) whose length is not a whole number of atoms. A bulb
// is the padding that makes every row whole atoms: the insert copies a
// dense stream into padded rows, the squeeze a padded stream back into a
// dense one. Both are byte copies of the data-move stage, cut into chunks
// of whole rows within the stage's surface length.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cstdio>

namespace qelv {
namespace t3 {

namespace {

/// The longest surface one task moves, in atoms.
const int64_t kSurfaceLengthLimit = 65535;

int64_t product(const std::vector<int64_t>& pShape) {
  int64_t p = 1;
  for (int64_t d : pShape)
    p *= d;
  return p;
}

int64_t rowsOf(const std::vector<int64_t>& pShape) {
  return pShape.size() < 2 ? 1 : product(std::vector<int64_t>(pShape.begin(), pShape.end() - 1));
}

int64_t alignedPlane(int64_t pPlane, int64_t pC2) { return pPlane >= 2 ? alignUp(pPlane, pC2) : 1; }

[[noreturn]] void refuse(const char* pFormat, long long pValue = 0) {
  char why[128];
  std::snprintf(why, sizeof why, pFormat, pValue);
  throw Refusal(why);
}

/// The chunk of whole rows (a multiple of lcm(C2, row)) a task takes; a
/// shape whose rows do not fit one task has none and is refused, so that
/// the chunk loop always advances.
int64_t chunkOf(int64_t pRaw, int64_t pC2, int64_t pRow, const char* pWho) {
  const int64_t l = lcm(static_cast<int32_t>(pC2), static_cast<int32_t>(pRow));
  const int64_t chunk = pRaw / l * l;
  if (chunk < 1) {
    char why[128];
    std::snprintf(why, sizeof why, "%s: rows of %lld elements do not fit one task", pWho,
                  static_cast<long long>(pRow));
    throw Refusal(why);
  }
  return chunk;
}

/// The cube both stages share: w x h atoms of one atom of channels.
void writeByteCube(QELVRegisterTask& t, int64_t w, int64_t h, int32_t pAtom) {
  t.setReg4030Bits0_13(static_cast<uint32_t>(w - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(h - 1));
  t.setReg403CBits0_13(static_cast<uint32_t>(pAtom - 1));
  t.setReg405CBits0_13(static_cast<uint32_t>(w - 1));
  t.setReg405CBits16_13(static_cast<uint32_t>(h - 1));
  t.setReg403CBits16_13(static_cast<uint32_t>(pAtom - 1));
  t.setReg500CBits0_13(static_cast<uint32_t>(w - 1));
  t.setReg5010Bits0_13(static_cast<uint32_t>(h - 1));
  t.setReg5014Bits0_13(static_cast<uint32_t>(pAtom - 1));
  t.setReg504CBits3_29(0);
  t.setReg5048Bits19_13(0);
  t.setReg4050Bits20_2(1);
}

} // namespace

void setDataMoveDefaultsInt8(const QELVTargetContext& pContext, QELVRegisterTask& pTask) {
  setMoveDefaults(pContext, pTask, onnc::Value::kInt8);
}

bool checkBulbSupport(const QELVTargetContext& pContext, const std::vector<int64_t>& P, const std::vector<int64_t>& Q,
                      int pKind, QELVPrecisionInfo pPrecision) {
  const int64_t b = pPrecision.bytes, c2 = pContext.atom_bits / 8 / std::max(1, pPrecision.bytes);
  const int64_t pl = P.back(), ql = Q.back();
  const bool insert = pKind == kBulbInsert;
  const int64_t between = b * (insert ? pl : ql), bulb = insert ? ql - pl : pl - ql;
  const int64_t limit = insert ? kSurfaceLengthLimit : int64_t(pContext.tileWidth()) * c2 * b;
  bool ok = true;
  if (bulb >= c2 * b) {
    QELV_LOG_D("check_bulb_support: bulb_size: %d invalid", static_cast<int>(bulb));
    ok = false;
  }
  if (between > limit) {
    QELV_LOG_D("check_bulb_support: bytes_between_act: %d(%#x) overflow, limitations: %d(%#x)",
               static_cast<int>(between), static_cast<unsigned>(between), static_cast<int>(limit),
               static_cast<unsigned>(limit));
    ok = false;
  }
  return ok;
}

bool isReshapeBulbSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pReshape) {
  auto& op = const_cast<onnc::ComputeOperator&>(pReshape);
  const onnc::Tensor& x = tensorOf(op.getInput(0));
  const onnc::Tensor& y = tensorOf(op.getOutput(0));
  std::vector<int64_t> X = x.dims, Y = y.dims;
  if (usesRnnLayout(x))
    foldDimsTo4d(X);
  if (usesRnnLayout(y))
    foldDimsTo4d(Y);
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(x.kind());
  const int64_t c2 = pContext.atom_bits / 8 / std::max(1, p.bytes);
  bool ok = true;
  if (X.size() == 4) {
    const int64_t plane = X[2] * X[3], ca = alignUp(X[1], c2);
    ok = checkBulbSupport(pContext, {X[0], ca, 1, alignedPlane(plane, c2)}, {X[0], ca, 1, plane}, kBulbSqueeze, p);
  }
  if (Y.size() == 4) {
    const int64_t plane = Y[2] * Y[3];
    ok = ok &&
         checkBulbSupport(pContext, {Y[0], Y[1], 1, plane}, {Y[0], Y[1], 1, alignedPlane(plane, c2)}, kBulbInsert,
                          p) &&
         alignedPlane(plane, c2) <= pContext.rowGapLimit();
  }
  return ok;
}

void setupBulbSqueezeTask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                          const QELVTensor& pDestination, const BulbRecord& r, int64_t pSourceOffset,
                          int64_t pDestinationOffset) {
  const int32_t a = pContext.atom_bits / 8;
  const int64_t b = r.precision.bytes;
  const int64_t surfLen = alignUp(product(r.destination) * b, a) / a;
  QELVRegisterTask& t = *pTask;
  setDataMoveDefaultsInt8(pContext, t);
  const int64_t rows = rowsOf(r.source);
  if (surfLen > kSurfaceLengthLimit)
    throw Refusal("surf_len overflow!");
  if (r.source.back() - r.destination.back() >= a)
    throw Refusal("Squeezed bytes overflow!");
  writeByteCube(t, b * r.source.back() / a, rows, a);
  t.setReg400CBits30_1_t3(0);
  t.setReg400CBits26_4(static_cast<uint32_t>(r.bytesBetween % a));
  t.setReg4030Bits16_16(16);
  t.setReg400CBits25_1(1);
  t.setReg400CBits9_16(static_cast<uint32_t>(surfLen));
  t.setReg4020TensorAddress(pDestination.name, static_cast<uint32_t>(pDestinationOffset), 0, 0, 0);
  t.setReg5018TensorAddress(pSource.name, static_cast<uint32_t>(pSourceOffset), 0, 0, 0);
}

void setupBulbInsertTask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                         const QELVTensor& pDestination, const BulbRecord& r, int64_t pSourceOffset,
                         int64_t pDestinationOffset) {
  const int32_t a = pContext.atom_bits / 8;
  const int64_t c = r.bytesBetween;
  if (c > kSurfaceLengthLimit)
    throw Refusal("bytes_between_insert overflow");
  const int64_t d = product(r.source) * r.precision.bytes, e = d / c;
  const int64_t surfLen = (d + (alignUp(c, a) - c) * e) / a;
  if (surfLen > kSurfaceLengthLimit)
    throw Refusal("surf_len overflow!");
  int32_t h = 1, w = 1;
  splitIntoFactors(static_cast<int32_t>(alignUp(d, a) / a), h, w);
  QELVRegisterTask& t = *pTask;
  setDataMoveDefaultsInt8(pContext, t);
  writeByteCube(t, w, h, a);
  t.setReg400CBits26_4(0);
  t.setReg4014Bits0_16(static_cast<uint32_t>(r.third));
  t.setReg4030Bits16_16(static_cast<uint32_t>(c));
  t.setReg40C4Bits16_16(static_cast<uint32_t>(e));
  t.setReg400CBits25_1(1);
  t.setReg400CBits9_16(static_cast<uint32_t>(surfLen));
  t.setReg4020TensorAddress(pDestination.name, static_cast<uint32_t>(pDestinationOffset), 0, 0, 0);
  t.setReg5018TensorAddress(pSource.name, static_cast<uint32_t>(pSourceOffset), 0, 0, 0);
}

namespace {

/// The chunk loop of both bulb copies: a task a chunk of whole rows of the
/// source, the destination's rows pDestinationRow elements long.
void emitBulbChunks(const OperatorRecord& pRecord, const QELVTargetContext& pContext, const QELVTensor& pSource,
                    const QELVTensor& pDestination, int pKind, int64_t pTotal, int64_t pChunk, int64_t pSourceRow,
                    int64_t pDestinationRow, int64_t pBetween, const QELVPrecisionInfo& pPrecision) {
  const int64_t b = pPrecision.bytes;
  for (int64_t g = 0; g < pTotal;) {
    const int64_t n = std::min(pTotal - g, pChunk), rows = n / pSourceRow;
    BulbRecord r;
    r.kind = pKind;
    r.bytesBetween = pBetween;
    r.source = {rows, pSourceRow};
    r.destination = {rows, pDestinationRow};
    r.precision = pPrecision;
    Task task = newTask(pContext);
    const int64_t to = b * pDestinationRow * g / pSourceRow;
    if (pKind == kBulbSqueeze)
      setupBulbSqueezeTask(pContext, task, pSource, pDestination, r, b * g, to);
    else
      setupBulbInsertTask(pContext, task, pSource, pDestination, r, b * g, to);
    pRecord->regTasks.push_back(task);
    g += n;
  }
}

} // namespace

void emitBulbSqueeze(const OperatorRecord& pRecord, const QELVTargetContext& pContext, const QELVTensor& pSource,
                     const QELVTensor& pDestination, const std::vector<int64_t>& pSourceShape,
                     const std::vector<int64_t>& pDestinationShape) {
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pSource.elemType);
  const int64_t b = p.bytes, c2 = pContext.atom_bits / 8 / std::max<int64_t>(1, b);
  const int64_t sl = pSourceShape.back(), dl = pDestinationShape.back();
  const int64_t between = dl * b;
  const int64_t raw = (kSurfaceLengthLimit * c2) * (b * sl) / (dl * b);
  const int64_t total = product(pSourceShape);
  if (sl % c2 != 0)
    refuse("BulbSqueeze: illegal shape for input_shape, input_shape[-1] should align to %lld", c2);
  if (between > c2 * pContext.tileWidth() * b)
    refuse("bytes_between_squeeze overflow");
  if (total <= 0)
    return;
  emitBulbChunks(pRecord, pContext, pSource, pDestination, kBulbSqueeze, total, chunkOf(raw, c2, sl, "BulbSqueeze"),
                 sl, dl, between, p);
}

void emitBulbInsert(const OperatorRecord& pRecord, const QELVTargetContext& pContext, const QELVTensor& pSource,
                    const QELVTensor& pDestination, const std::vector<int64_t>& pSourceShape,
                    const std::vector<int64_t>& pDestinationShape) {
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pSource.elemType);
  const int64_t b = p.bytes, c2 = pContext.atom_bits / 8 / std::max<int64_t>(1, b);
  const int64_t sl = pSourceShape.back(), dl = pDestinationShape.back();
  // Every dense row of sl elements becomes one padded row of dl.
  const int64_t between = sl * b;
  const int64_t raw = (c2 * kSurfaceLengthLimit) * sl / dl;
  const int64_t total = product(pSourceShape);
  if (dl % c2 != 0)
    refuse("BulbInsert: illegal shape for output_shape, output_shape[-1] should align to %lld", c2);
  if (between > kSurfaceLengthLimit)
    refuse("bytes_between_insert overflow");
  if (total <= 0)
    return;
  emitBulbChunks(pRecord, pContext, pSource, pDestination, kBulbInsert, total, chunkOf(raw, c2, sl, "BulbInsert"),
                 sl, dl, between, p);
}

} // namespace t3
} // namespace qelv
