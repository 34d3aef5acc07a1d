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
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cstdio>

namespace qelv {
namespace t3 {

namespace {

/// The longest surface one task moves, in atoms.
const int64_t kSurfaceLengthLimit = 65535;

// An empty shape gives 1 and a zero dimension gives 0; the emitters below take a total of 0 as
// nothing to copy.
int64_t product(const std::vector<int64_t>& pShape) {
  int64_t p = 1;
  for (int64_t d : pShape)
    p *= d;
  return p;
}

// Every dimension but the last counts as rows, so {3, 4, 5} has 12 rows of 5. A shape of fewer
// than two dimensions is one row.
int64_t rowsOf(const std::vector<int64_t>& pShape) {
  return pShape.size() < 2 ? 1 : product(std::vector<int64_t>(pShape.begin(), pShape.end() - 1));
}

// A plane below two pixels is never padded and counts as 1, even when it is 0; upKeep further down
// differs there and returns 0.
int64_t alignedPlane(int64_t pPlane, int64_t pC2) { return pPlane >= 2 ? alignUp(pPlane, pC2) : 1; }

// The format may hold one %lld at most, or none, in which case the value is ignored. Text beyond
// 127 characters is cut off.
[[noreturn]] void refuse(const char* pFormat, long long pValue = 0) {
  char why[128];
  std::snprintf(why, sizeof why, pFormat, pValue);
  throw Refusal(why);
}

/// The chunk of whole rows (a multiple of lcm(C2, row)) a task takes; a
/// shape whose rows do not fit one task has none and is refused, so that
/// the chunk loop always advances.
int64_t chunkOf(int64_t pRaw, int64_t pC2, int64_t pRow, const char* pWho) {
  // A multiple of both keeps rows whole and lets each chunk's source start on a channel group.
  // With C2 = 16 and rows of 24 the step is 48, so a raw limit of 100 becomes 96.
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
  // The registers take sizes less one, so all three sizes must be at least 1. The same cube goes
  // into the 0x40xx and the 0x50xx registers, as the copy changes no extent between them.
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

// Int8 whatever the tensor holds: the bulb tasks count sizes and offsets in bytes, and a wider
// type's elements must pass through as plain bytes.
void setDataMoveDefaultsInt8(const QELVTargetContext& pContext, QELVRegisterTask& pTask) {
  setStageDefaults(pContext, pTask, onnc::Value::kInt8, false);
}

// Compares one row's lengths before and after the copy; P is the source shape and Q the
// destination, and nothing but their last dimensions matters. The padded row is Q for an insert
// and P for a squeeze. It reports by its result, while the emitters throw on rows that are too
// long.
bool checkBulbSupport(const QELVTargetContext& pContext, const std::vector<int64_t>& P, const std::vector<int64_t>& Q,
                      int pKind, QELVPrecisionInfo pPrecision) {
  const int64_t b = pPrecision.bytes, c2 = pContext.atom_bits / 8 / std::max(1, pPrecision.bytes);
  const int64_t pl = P.back(), ql = Q.back();
  const bool insert = pKind == kBulbInsert;
  // The dense row's bytes and the padding's bytes. Int8 rows of 20 padded to 32 give 20 and 12;
  // float16 rows of 10 padded to 16 give 20 and 12 as well.
  const int64_t between = b * (insert ? pl : ql), bulb = insert ? ql - pl : pl - ql;
  const int64_t limit = insert ? kSurfaceLengthLimit : int64_t(pContext.tileWidth()) * c2 * b;
  bool ok = true;
  // With C2 x bytes making one atom, the padding has to stay shorter than an atom. A failure here
  // does not end the check, so a row that is also too long gets its own message.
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

namespace {
// Declared ahead for the support check that follows; the definition needs BulbFigures and comes
// later. Unnamed namespaces within one namespace of a translation unit are the same one, so both
// name one function.
bool isSqueezeBuilt(const QELVTargetContext& pContext, const onnc::Tensor& pX, const onnc::Tensor& pY);
} // namespace

// Answers whether the pipeline can be built without emitting anything. The squeeze form is settled
// first, by the same function the emitter asks, and then the row limits of each side are tried. A
// side that is not four-dimensional after folding needs no bulb and is not checked.
bool isReshapeBulbSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pReshape) {
  auto& op = const_cast<onnc::ComputeOperator&>(pReshape);
  const onnc::Tensor& x = tensorOf(op.getInput(0));
  const onnc::Tensor& y = tensorOf(op.getOutput(0));
  if (!isSqueezeBuilt(pContext, x, y))
    return false;
  std::vector<int64_t> X = x.dims, Y = y.dims;
  if (usesRnnLayout(x))
    foldDimsTo4d(X);
  if (usesRnnLayout(y))
    foldDimsTo4d(Y);
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(x.kind());
  // Elements of one atom: a 128-bit atom holds 16 int8 or 8 float16 elements. The lower bound of 1
  // keeps a precision of zero bytes from dividing by zero.
  const int64_t c2 = pContext.atom_bits / 8 / std::max(1, p.bytes);
  bool ok = true;
  if (X.size() == 4) {
    const int64_t plane = X[2] * X[3], ca = alignUp(X[1], c2);
    // The input side goes from padded planes to dense ones, so the aligned plane is the source.
    // Int8 planes of 6 with C2 = 16 are checked as rows of 16 squeezed to 6.
    ok = checkBulbSupport(pContext, {X[0], ca, 1, alignedPlane(plane, c2)}, {X[0], ca, 1, plane}, kBulbSqueeze, p);
  }
  if (Y.size() == 4) {
    const int64_t plane = Y[2] * Y[3];
    // The output side is the reverse, dense to padded. It is not tried once the input side has
    // failed, and the padded plane must also stay within the target's row gap limit.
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
  // The surface counts the dense result in atoms, rounded up. Three int8 rows squeezed from 32 to
  // 20 make 60 bytes, which is 4 atoms of 16.
  const int64_t surfLen = alignUp(product(r.destination) * b, a) / a;
  QELVRegisterTask& t = *pTask;
  setDataMoveDefaultsInt8(pContext, t);
  const int64_t rows = rowsOf(r.source);
  if (surfLen > kSurfaceLengthLimit)
    throw Refusal("surf_len overflow!");
  if (r.source.back() - r.destination.back() >= a)
    throw Refusal("Squeezed bytes overflow!");
  // The cube covers the padded source: a row is a whole number of atoms wide and every row is one
  // line. Three rows of 32 bytes are 2 x 3 atoms.
  writeByteCube(t, b * r.source.back() / a, rows, a);
  t.setReg400CBits30_1_t3(0);
  // The dense row's bytes beyond its last whole atom: 20 % 16 = 4, and 0 when the row ends on an
  // atom.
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
  // The source's bytes and its dense rows. The division is exact because the source is made of
  // whole rows; c must not be 0.
  const int64_t d = product(r.source) * r.precision.bytes, e = d / c;
  // The surface is measured after padding. Three rows of 20 bytes are d = 60 and e = 3, each row
  // gains 12, and (60 + 36) / 16 gives 6 atoms without a remainder.
  const int64_t surfLen = (d + (alignUp(c, a) - c) * e) / a;
  if (surfLen > kSurfaceLengthLimit)
    throw Refusal("surf_len overflow!");
  int32_t h = 1, w = 1;
  // Dense rows need not end on an atom, so the cube cannot follow them as the squeeze's does. It
  // takes the stream's atom count, split into two factors: 60 bytes are 4 atoms.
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
    // The last chunk may be shorter but still holds whole rows, since the total and the chunk are
    // both multiples of the source row.
    const int64_t n = std::min(pTotal - g, pChunk), rows = n / pSourceRow;
    BulbRecord r;
    r.kind = pKind;
    r.bytesBetween = pBetween;
    r.source = {rows, pSourceRow};
    r.destination = {rows, pDestinationRow};
    r.precision = pPrecision;
    Task task = newTask(pContext);
    // Chunks are counted in source elements, so the destination offset is scaled by the row
    // lengths. With rows of 20 padded to 32, int8 element 40 starts the third row and lands at
    // byte 64. Multiplying before dividing keeps the result exact.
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

// Takes shapes whose last dimension is the row, padded in the source and dense in the destination.
// The padded row must be a multiple of C2. Broken limits end in a Refusal before any task is added
// to the record.
void emitBulbSqueeze(const OperatorRecord& pRecord, const QELVTargetContext& pContext, const QELVTensor& pSource,
                     const QELVTensor& pDestination, const std::vector<int64_t>& pSourceShape,
                     const std::vector<int64_t>& pDestinationShape) {
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pSource.elemType);
  const int64_t b = p.bytes, c2 = pContext.atom_bits / 8 / std::max<int64_t>(1, b);
  const int64_t sl = pSourceShape.back(), dl = pDestinationShape.back();
  const int64_t between = dl * b;
  // The surface limit applies to the dense result, so it is converted into source elements by the
  // ratio of the rows. The element size cancels out.
  const int64_t raw = (kSurfaceLengthLimit * c2) * (b * sl) / (dl * b);
  const int64_t total = product(pSourceShape);
  if (sl % c2 != 0)
    refuse("BulbSqueeze: illegal shape for input_shape, input_shape[-1] should align to %lld", c2);
  if (between > c2 * pContext.tileWidth() * b)
    refuse("bytes_between_squeeze overflow");
  // Nothing to copy means no task. The return comes before chunkOf, which could not form a step
  // from a row of zero elements.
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
  // The limit applies to the padded result here. Int8 rows of 20 padded to 32 with C2 = 16 give
  // 1048560 x 20 / 32 = 655350 source elements, which chunkOf cuts to 655280: 32764 rows, or 65528
  // atoms once padded.
  const int64_t raw = (c2 * kSurfaceLengthLimit) * sl / dl;
  const int64_t total = product(pSourceShape);
  // It is the destination row that must be whole groups here, because the insert creates the
  // padding.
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

//===----------------------------------------------------------------------===//
// The Reshape's surface pipeline: the input's planes expanded to the block
// alignment, unpacked into channel planes and squeezed dense, then inserted
// into the output's padded planes and channels and packed; every stage the
// shapes make unnecessary is skipped. The results in between lie in zones
// behind the output's own bytes.
//===----------------------------------------------------------------------===//

namespace qelv {
namespace t3 {

namespace {

// The sizes that planning and emitting both work from, so the two cannot disagree on which stages
// run. X and Y are the shapes after folding, hx and hy the pixels of a plane, m and M those planes
// aligned to a, cx and cy the channels aligned to c2, and fa x fb = m. A side that is not
// four-dimensional keeps the values of 1.
struct BulbFigures {
  std::vector<int64_t> X, Y;
  int64_t e = 1, c2 = 16, a = 16;
  int64_t hx = 1, hy = 1, cx = 1, cy = 1, m = 1, M = 1, fa = 1, fb = 1;
};

// Aligns planes of two pixels or more and leaves 0 and 1 alone, as a one-pixel plane carries no
// padding: with a = 16, 17 becomes 32 and 1 stays 1.
int64_t upKeep(int64_t x, int64_t a) { return x < 2 ? (x < 1 ? x : 1) : alignUp(x, a); }

BulbFigures bulbFigures(const QELVTargetContext& pContext, const onnc::Tensor& pX, const onnc::Tensor& pY) {
  BulbFigures f;
  f.X = pX.dims, f.Y = pY.dims;
  if (usesRnnLayout(pX))
    foldDimsTo4d(f.X);
  if (usesRnnLayout(pY))
    foldDimsTo4d(f.Y);
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pX.kind());
  f.e = std::max(1, p.bytes);
  f.c2 = pContext.atom_bits / 8 / f.e;
  // Counted from the element's bits, where c2 is counted from its whole bytes; the two agree for
  // types whose bits fill their bytes.
  f.a = pContext.atom_bits / std::max(1, p.bits);
  if (f.X.size() == 4) {
    f.hx = f.X[2] * f.X[3], f.cx = alignUp(f.X[1], f.c2), f.m = upKeep(f.hx, f.a);
    int32_t s = 1, l = 1;
    // The unpacking step wants the aligned plane as a height and a width, and any two factors of
    // it serve, since only the order of the pixels counts.
    splitIntoFactors(static_cast<int32_t>(f.m), s, l);
    f.fa = s, f.fb = l;
  }
  if (f.Y.size() == 4)
    f.hy = f.Y[2] * f.Y[3], f.cy = alignUp(f.Y[1], f.c2), f.M = upKeep(f.hy, f.a);
  return f;
}

/// How the squeeze stage drops the input's padding: whole rows of aligned
/// channels, whole planes of the real channels, or (channels off the group
/// with planes that are not whole, or one-pixel planes of several batch
/// entries) a form the emitter does not build.
enum class SqueezeForm { kSkipped, kRows, kPlanes, kUnbuilt };

// With c2 = a = 16: {2, 32, 3, 5} squeezes rows of 16 to 15, {2, 20, 4, 4} drops whole planes of
// padding channels, and {1, 20, 3, 5} and {2, 20, 1, 1} are not built.
SqueezeForm squeezeForm(const BulbFigures& f) {
  const std::vector<int64_t>& X = f.X;
  // No squeeze is due when the real data already lies without gaps: one-pixel planes of a single
  // batch entry have their channel padding at the very end, and whole planes of whole channel
  // groups have none.
  if (X.size() != 4 || (f.hx == 1 && X[0] == 1) || (f.hx == f.m && X[1] % f.c2 == 0))
    return SqueezeForm::kSkipped;
  if (X[1] == f.cx)
    return SqueezeForm::kRows;
  // One-pixel planes squeeze the channels of each batch entry (flat): the
  // plane is whole only when it is not flat and needs no alignment.
  return f.m != 1 && f.m == f.hx ? SqueezeForm::kPlanes : SqueezeForm::kUnbuilt;
}

// Wraps squeezeForm for the support check and logs the shape it turns down. A shape that passes
// here does not reach the emitter's own refusal.
bool isSqueezeBuilt(const QELVTargetContext& pContext, const onnc::Tensor& pX, const onnc::Tensor& pY) {
  const BulbFigures f = bulbFigures(pContext, pX, pY);
  if (squeezeForm(f) != SqueezeForm::kUnbuilt)
    return true;
  QELV_LOG_W("check_bulb_support: squeeze of %d channels (channel group %d) over planes of %d pixels (aligned %d) "
             "in %d batch entries has no NPU form, left to the CPU",
             static_cast<int>(f.X[1]), static_cast<int>(f.c2), static_cast<int>(f.hx), static_cast<int>(f.m),
             static_cast<int>(f.X[0]));
  return false;
}

} // namespace

// Works out each stage's result size and shapes and emits nothing; a size of 0 marks a stage as
// skipped. Int8 {1, 16, 2, 3} to {1, 32, 1, 3} with a = 16 gives 256 bytes for the expansion, 256
// for the unpacking, 96 for the squeeze, 512 for the plane insert, 0 for the channel insert, 512
// for the packing and 128 for the shrink.
void planBulbReshape(const QELVTargetContext& pContext, const onnc::Tensor& pX, const onnc::Tensor& pY,
                     SubGraphManager& pManager) {
  const BulbFigures f = bulbFigures(pContext, pX, pY);
  const std::vector<int64_t>& X = f.X;
  const std::vector<int64_t>& Y = f.Y;
  std::map<std::string, int32_t> zones;
  auto& shapes = pManager.subOpShapes;
  const bool x4 = X.size() == 4, y4 = Y.size() == 4;
  auto zone = [&](const char* pName, bool pRuns, int64_t pBytes) {
    zones[pName] = pRuns ? static_cast<int32_t>(pBytes) : 0;
  };
  // Needed when aligning to a makes the plane longer than aligning to 4 does. With a = 16 a plane
  // of 6 grows from 8 to 16, while a plane of 13 is 16 either way.
  zone("ExpandSurfAlign", x4 && f.hx > 1 && alignUp(f.hx, f.a) != alignUp(f.hx, 4), f.e * (x4 ? X[0] : 0) * f.cx * f.m);
  // For one-pixel planes the packed and the unpacked order are the same, so there is nothing to
  // transpose.
  zone("TPNCHW", x4 && f.m > 1, f.e * (x4 ? X[0] : 0) * f.cx * f.m);
  zone("BulbSqueeze", squeezeForm(f) != SqueezeForm::kSkipped,
       alignUp((x4 ? X[0] * X[1] * X[2] * X[3] : 0) * f.e, 16));
  zone("BulbInsertSurf", y4 && f.hy != f.M, f.e * (y4 ? Y[0] * Y[1] : 0) * f.M);
  // Runs after the plane insert, so its planes are already M long, and it brings the channels up
  // to a whole group.
  zone("BulbInsertC", y4 && Y[1] != f.cy, f.e * (y4 ? Y[0] : 0) * f.cy * f.M);
  zone("TPNative", y4 && f.hy > 1 && alignUp(f.hy, 4) > 1, f.e * (y4 ? Y[0] : 0) * f.cy * f.M);
  // The counterpart of the expansion: it runs when the output's planes, aligned to 4, differ from
  // the block-aligned ones the packing leaves.
  zone("ShrinkSurfAlign", y4 && upKeep(f.hy, 4) != f.M, f.e * (y4 ? Y[0] : 0) * f.cy * upKeep(f.hy, 4));
  // A side that is not four-dimensional still gets shape entries, built from ones; its stages have
  // size 0 and never read them.
  const int64_t x0 = x4 ? X[0] : 1, y0 = y4 ? Y[0] : 1;
  shapes["ExpandSurfAlign"] = {X, X};
  shapes["TPNCHW"] = {{x0, f.cx, f.fa, f.fb}, {x0, f.cx, f.fa, f.fb}};
  shapes["BulbSqueeze"] = {{x0, f.cx, 1, f.m}, X};
  shapes["BulbInsertSurf"] = {Y, {y0, y4 ? Y[1] : 1, 1, f.M}};
  shapes["BulbInsertC"] = {{y0, y4 ? Y[1] : 1, 1, f.M}, {y0, f.cy, 1, f.M}};
  shapes["TPNative"] = {{y0, f.cy, 1, f.M}, {y0, f.cy, 1, f.M}};
  shapes["ShrinkSurfAlign"] = {Y, Y};
  pManager.initComputeZoneMap(zones);
  pManager.computeZoneSize = pManager.getComputeZoneSize();
}

namespace {

/// Emits one sub-operation from A into T; the name its tasks take.
std::string emitSubOperation(QELVTargetContext& pContext, const OperatorRecord& pRecord, const std::string& s,
                             const BulbFigures& f, onnc::Tensor& A, onnc::Tensor& T) {
  const bool int8 = A.kind() == onnc::Value::kInt8;
  const std::vector<int64_t>& X = f.X;
  const std::vector<int64_t>& Y = f.Y;
  if (s == "ExpandSurfAlign") {
    emitTiledCopy(pContext, pRecord, A, T, static_cast<int32_t>(upKeep(f.hx, 4)), static_cast<int32_t>(f.m));
  } else if (s == "TPNCHW") {
    const std::vector<int64_t> shape = {X[0], f.cx, f.fa, f.fb};
    emitC1HWC2ToCHWStep(pContext, pRecord, A, T, TransposeStep(4, shape, shape, TransposeStep::Overrides()), int8);
  } else if (s == "BulbSqueeze") {
    // One-pixel planes squeeze the channels of each batch entry (flat).
    const bool flat = f.m == 1;
    // Every real channel's plane is one row, padded to m in the source and hx long in the result,
    // so batch and channels multiply into the row count.
    const std::vector<int64_t> P = flat ? std::vector<int64_t>{X[0], f.cx} : std::vector<int64_t>{X[0] * X[1], f.m};
    const std::vector<int64_t> Q = flat ? std::vector<int64_t>{X[0], X[1]} : std::vector<int64_t>{X[0] * X[1], f.hx};
    const SqueezeForm form = squeezeForm(f);
    if (form == SqueezeForm::kRows) {
      emitBulbSqueeze(pRecord, pContext, *toQelvTensor(A), *toQelvTensor(T), P, Q);
    } else if (form == SqueezeForm::kPlanes) {
      // Whole planes: the real channels' planes of every batch entry, copied
      // as one channel group of m / C2 x x1 positions a batch entry.
      onnc::Tensor a(A.kind()), t(T.kind());
      aliasTensor(A, a);
      aliasTensor(T, t);
      // For int8 {2, 20, 4, 4} each plane is one atom, so a batch entry is a surface of 32 atoms
      // of which 20 are real. The copy reads surfaces 32 apart and writes them 20 apart, which
      // drops the 12 padding channels.
      a.dims = t.dims = {1, f.c2 * X[0], X[1], f.m / f.c2};
      emitTiledCopy(pContext, pRecord, a, t, static_cast<int32_t>(f.cx * (f.m / f.c2)),
                    static_cast<int32_t>(X[1] * (f.m / f.c2)));
      return "_BulbSqueezeC";
    } else {
      throw Refusal("BulbSqueeze: unaligned planes of a channel count off the channel group");
    }
  } else if (s == "BulbInsertSurf") {
    emitBulbInsert(pRecord, pContext, *toQelvTensor(A), *toQelvTensor(T), {Y[0] * Y[1], f.hy}, {Y[0] * Y[1], f.M});
  } else if (s == "BulbInsertC") {
    // With one-pixel planes a batch entry's channels are one short row, which a byte insert pads:
    // {2, 20} becomes {2, 32}.
    if (f.M == 1) {
      emitBulbInsert(pRecord, pContext, *toQelvTensor(A), *toQelvTensor(T), {Y[0], Y[1]}, {Y[0], f.cy});
    } else {
      // The reverse of the squeeze by whole planes: surfaces of Y[1] planes are spread to cy
      // planes apart. Overwriting the shapes does no harm, because the next stage that runs sets
      // its own.
      A.dims = T.dims = {1, f.c2 * Y[0], Y[1], f.M / f.c2};
      emitTiledCopy(pContext, pRecord, A, T, static_cast<int32_t>(Y[1] * (f.M / f.c2)),
                    static_cast<int32_t>(f.cy * (f.M / f.c2)));
    }
  } else if (s == "TPNative") {
    const std::vector<int64_t> shape = {Y[0], f.cy, 1, f.M};
    emitCHWToC1HWC2Step(pContext, pRecord, A, T, TransposeStep(7, shape, shape, TransposeStep::Overrides()), int8);
  } else if (s == "ShrinkSurfAlign") {
    emitTiledCopy(pContext, pRecord, A, T, static_cast<int32_t>(f.M), static_cast<int32_t>(upKeep(f.hy, 4)));
  }
  return "_" + s;
}

} // namespace

// Walks the stages in the manager's order and passes each result on as the next one's input.
// planBulbReshape must have filled the manager first, or the lookups by name throw.
void emitBulbReshapeOps(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
                        SubGraphManager& pManager) {
  auto& op = const_cast<onnc::ComputeOperator&>(pOp);
  const onnc::Tensor& x = tensorOf(op.getInput(0));
  const onnc::Tensor& y = tensorOf(op.getOutput(0));
  const BulbFigures f = bulbFigures(pContext, x, y);
  std::string last;
  // Finds the last stage that runs, whose result is the output itself and must not stay in a zone.
  for (const std::string& s : pManager.subOpOrder)
    if (pManager.ComputeZoneMap.at(s).second > 0)
      last = s;
  std::unique_ptr<onnc::Tensor> r(new onnc::Tensor(x.kind()));
  aliasTensor(x, *r);
  for (const std::string& s : pManager.subOpOrder) {
    onnc::Tensor a(x.kind());
    aliasTensor(*r, a);
    std::unique_ptr<onnc::Tensor> t(pManager.createSubTensor(y, s, y.kind()));
    // A skipped stage hands its input on: its tensor becomes an alias, so the next stage that runs
    // reads from where the data really lies.
    if (pManager.ComputeZoneMap.at(s).second == 0) {
      aliasTensor(a, *t);
      r = std::move(t);
      continue;
    }
    // Remembers where this stage's tasks begin, so that the renaming below leaves earlier tasks in
    // the record alone.
    const size_t first = pRecord->regTasks.size();
    a.dims = pManager.subOpShapes.at(s).at(0);
    t->dims = pManager.subOpShapes.at(s).at(1);
    const std::string name = emitSubOperation(pContext, pRecord, s, f, a, *t);
    for (size_t i = first; i < pRecord->regTasks.size(); ++i) {
      QELVRegisterTask& task = *pRecord->regTasks[i];
      task.name = name;
      // Only the tensor changes; the offset already in the register is kept, because a stage cut
      // into chunks writes each one at its own place.
      if (s == last)
        task.setReg4020TensorAddress(y.getName(), task.getReg4020Bits0_32());
    }
    r = std::move(t);
  }
  // Follows the redirection above, so the tasks of the last stage already name y when the
  // remaining sub-tensors are bound to it.
  pManager.bindSubTensors(pRecord->regTasks, y);
}

void emitBulbReshape(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp) {
  auto& op = const_cast<onnc::ComputeOperator&>(pOp);
  const onnc::Tensor& x = tensorOf(op.getInput(0));
  onnc::Tensor& y = tensorOf(op.getOutput(0));
  SubGraphManager manager(SubGraphManager::kLayoutChain);
  planBulbReshape(pContext, x, y, manager);
  const int32_t z = manager.getComputeZoneSize();
  // The zones need room behind the output before any stage is emitted, so the plan's total is
  // reserved here and the manager is told where that room is.
  manager.reservedSize = pContext.reserveTensorMemory(y, z);
  manager.computeZoneSize = z;
  if (z >= 1) {
    emitBulbReshapeOps(pContext, pRecord, pOp, manager);
    return;
  }
  // No stage needed: one copy over the input's own shape, batches folded
  // into the channels.
  onnc::Tensor a(x.kind()), t(y.kind());
  aliasTensor(x, a);
  aliasTensor(y, t);
  // Brings the shape to four dimensions: missing ones become 1, and those past the fourth are
  // multiplied into the last. {1, 8, 1, 2, 2, 2} becomes {1, 8, 1, 8}; the loop reads x.dims
  // because resize has cut them from d.
  std::vector<int64_t> d = x.dims;
  d.resize(4, 1);
  for (size_t i = 4; i < x.dims.size(); ++i)
    d[3] *= x.dims[i];
  a.dims = t.dims = {1, d[0] * d[1], d[2], d[3]};
  const size_t first = pRecord->regTasks.size();
  emitTiledCopy(pContext, pRecord, a, t, static_cast<int32_t>(d[2] * d[3]), static_cast<int32_t>(d[2] * d[3]));
  for (size_t i = first; i < pRecord->regTasks.size(); ++i)
    pRecord->regTasks[i]->name = "_Copy";
}

} // namespace t3
} // namespace qelv
