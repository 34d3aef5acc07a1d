//===- ModelEnds.cpp - T3 data conversions, after-processing, outputs -----===//
//
// Three operators move data between precisions at the edges of an NPU
// region:
//   - cxDataConvert: a precision conversion per batch and channel chunk
//     (the precision converter's transform and dequantisation tasks), or,
//     when both sides have one element type, a requantising copy tile by
//     tile;
//   - cxAfterProc: the unpack of its input into HWC ("_AfterProcUnpack")
//     and its float32 conversion behind it ("_AfterProcCast");
//   - a graph output with a user-side tensor: the same two steps into the
//     user-side tensor (N, H, W, C) and back into the result.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/EltwiseConfigurator.h>
#include <qelv/emit/t3/PrecisionConverter.h>
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EltwisePlan.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/OutputCast.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace qelv {
namespace t3 {

namespace {

/// What the unpack of a result takes: int8 or float16 of 2 to 4 dims whose
/// aligned surface is within the notch limit and whose channels are within
/// the channel limit.
bool unpackable(const QELVTargetContext& pContext, const onnc::Tensor& pX) {
  if (pX.kind() != onnc::Value::kFloat16 && pX.kind() != onnc::Value::kInt8)
    return false;
  if (pX.dims.size() < 2 || pX.dims.size() > 4)
    return false;
  const std::array<int32_t, 4> d = dims4(pX);
  // The unpack refuses an aligned surface above the notch limit: bounding
  // the surface by it here keeps a supported output from failing there.
  return alignedSurface(pContext, static_cast<int64_t>(d[2]) * d[3]) <= pContext.rowGapLimit() &&
         d[1] <= pContext.tileChannels();
}

/// The requantising copy of pIn into pOut, tile by tile (batch outermost,
/// then rows, columns, channels).
void emitRequantisingCopy(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                          const onnc::Tensor& pIn, const onnc::Tensor& pOut) {
  const int64_t N = dimOr1(&pOut, 0), C = dimOr1(&pOut, 1), H = dimOr1(&pOut, 2), W = dimOr1(&pOut, 3);
  const int64_t th = pContext.tileHeight(), tw = pContext.tileWidth(), tc = pContext.tileChannels();
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pIn.kind());
  const int64_t bytes = p.bytes;
  const int64_t unit = 16 / ((p.bits + 7) / 8);
  const int64_t cal = alignUp(C, unit);
  const int64_t nIn = pIn.dims.size() == pOut.dims.size() ? std::max<int64_t>(1, dimOr1(&pIn, 0)) : 1;
  const int64_t perInput = std::max<int64_t>(1, N / nIn); // an input of one batch is read for every batch
  const int64_t h = pOut.dims.size() >= 3 ? dimOr1(&pOut, 2) : 1;
  const int64_t w = pOut.dims.size() >= 4 ? dimOr1(&pOut, 3) : 1;
  const int64_t plane = alignedSurface(pContext, h * w);
  const int64_t batchBytes = plane * cal * bytes;
  // A model input's planes lie unpadded (its reader skips the surface
  // jump): its channel groups are h x w positions apart, its entries
  // h x w x the aligned channels.
  const int64_t inPlane = isModelInput(&pIn) ? h * w : plane;
  const int64_t inBatchBytes = inPlane * cal * bytes;
  for (int64_t n = 0; n < N; ++n)
    for (int64_t h0 = 0; h0 < H; h0 += th)
      for (int64_t w0 = 0; w0 < W; w0 += tw)
        for (int64_t c0 = 0; c0 < C; c0 += tc) {
          const int64_t we = std::min(W - w0, tw), ce = std::min(C - c0, tc);
          const int64_t end = std::min(H, h0 + th), step = copyRowStep(pContext, w, w, we);
          for (int64_t r0 = h0; r0 < end; r0 += step)
            appendTileCopy(pContext, pRecord, pIn, pOut, 0, 0, 0, [&](QELVRegisterTask& t) {
              // A convolution that carries the copy defines the cube itself.
              if ((t.opEnableMask >> 1) & 1u)
                return;
              CopyCube cube;
              cube.width = we;
              cube.height = std::min(step, end - r0);
              cube.channels = std::min(ce, cal - c0);
              cube.unit = unit;
              cube.destinationSurface = plane;
              cube.sourceSurface = inPlane;
              cube.destinationWidth = cube.sourceWidth = w;
              writeCopyCube(t, cube);
              const int64_t at = (16 / bytes) * (r0 * w + w0) * bytes;
              t.setReg5018TensorAddress(pIn.getName(),
                                        static_cast<uint32_t>((n / perInput) * inBatchBytes + at + c0 * inPlane * bytes),
                                        0, 0, 0);
              t.setReg4020TensorAddress(pOut.getName(), static_cast<uint32_t>(n * batchBytes + at + c0 * plane * bytes),
                                        0, 0, 0);
            });
        }
}

/// The entries, channels and (unaligned) plane of a conversion's source.
struct EntryShape {
  int64_t n, c, plane;
};

EntryShape entryShape(const onnc::Tensor& pIn) {
  if (usesRnnLayout(pIn))
    return {dimOr1(&pIn, 0) * dimOr1(&pIn, 1), dimOr1(&pIn, 2), dimOr1(&pIn, 3) * dimOr1(&pIn, 4)};
  return {dimOr1(&pIn, 0), dimOr1(&pIn, 1), dimOr1(&pIn, 2) * dimOr1(&pIn, 3)};
}

/// Why the converter cannot place the entries of a float source (empty when
/// it can); pLast: the conversion's last input. Its tasks place entry b by
/// the batch index alone, at one stride on both sides (the channels aligned
/// to the larger of the two atoms' channel counts, the plane aligned).
/// Towards an integer kind its first task reads the source at the source's
/// own stride and writes the scaled values at the larger one into pLast, a
/// buffer sized for the output's channel groups; without one (pLast is the source:
/// a conversion of other than four dimensions) it writes them in place, over
/// the next entry before that is read, and the last one beyond the tensor.
/// A float conversion reads or writes its entries at the larger stride. A
/// model input's entries lie at its unpadded plane, so every entry after
/// the first is read from another's place.
std::string floatEntryFault(const QELVTargetContext& pContext, const onnc::Tensor& pIn, const onnc::Tensor& pOut,
                            const onnc::Tensor& pLast) {
  const QELVPrecisionInfo from = pContext.getPrecisionInfo(pIn.kind());
  const QELVPrecisionInfo to = pContext.getPrecisionInfo(pOut.kind());
  const EntryShape s = entryShape(pIn);
  if (pIn.kind() == pOut.kind() || pContext.isIntPrecision(from.stage_code) || s.n < 2)
    return std::string();
  const int64_t atom = pContext.atom_bits / 8;
  const int64_t own = alignUp(s.c, atom / from.bytes), wide = alignUp(s.c, atom / to.bytes);
  char why[160];
  if (own != wide && (&pLast == &pIn || !pContext.isIntPrecision(to.stage_code))) {
    std::snprintf(why, sizeof(why), "its entries hold %lld channels of %lld-byte elements, converted as %lld",
                  static_cast<long long>(own), static_cast<long long>(from.bytes), static_cast<long long>(wide));
    return why;
  }
  if (isModelInput(&pIn) && alignedSurface(pContext, s.plane) != s.plane) {
    std::snprintf(why, sizeof(why), "a model input's entries lie at planes of %lld positions, converted as %d",
                  static_cast<long long>(s.plane), alignedSurface(pContext, s.plane));
    return why;
  }
  return std::string();
}

/// Why one entry of a float source scaled in place towards an integer kind
/// would pass the source's memory (empty when it stays within). The
/// scaling writes the channels aligned to the integer atom (40 float32
/// channels as 48), its plane aligned; the memory holds the source's own
/// channel atoms, up to the alignment of the tensors' places. Of one
/// position that alignment takes the difference, of a plane of several
/// positions not: float16 [1, 20, 5] scaled as 32 channels of 8 positions
/// writes 512 bytes into the 384 it has. A four-dimensional source is
/// scaled into a buffer of its own (or, a pool's, into room reserved for
/// the wider channels).
std::string inPlaceEntryFault(const QELVTargetContext& pContext, const onnc::Tensor& pIn, const onnc::Tensor& pOut,
                              const onnc::Tensor& pLast) {
  const QELVPrecisionInfo from = pContext.getPrecisionInfo(pIn.kind());
  const QELVPrecisionInfo to = pContext.getPrecisionInfo(pOut.kind());
  if (&pLast != &pIn || pIn.dims.size() == 4 || pContext.isIntPrecision(from.stage_code) ||
      !pContext.isIntPrecision(to.stage_code))
    return std::string();
  int mode = 0;
  pContext.getConvertMode(from.prec_code, to.prec_code, mode);
  const EntryShape s = entryShape(pIn);
  const int64_t atom = pContext.atom_bits / 8;
  const int64_t wide = alignUp(s.c, atom / to.bytes);
  if (mode != 0 || s.n != 1 || wide == alignUp(s.c, atom / from.bytes))
    return std::string();
  const int64_t written = wide * alignedSurface(pContext, s.plane) * from.bytes;
  const int64_t align = std::max<int64_t>(1, pContext.mem_align);
  const int64_t held = alignUp(static_cast<int64_t>(pContext.getTensorMemSize(pIn).first), align);
  if (written <= held)
    return std::string();
  char why[160];
  std::snprintf(why, sizeof(why), "its %lld channels scaled in place as %lld take %lld bytes of its %lld",
                static_cast<long long>(s.c), static_cast<long long>(wide), static_cast<long long>(written),
                static_cast<long long>(held));
  return why;
}

/// Why the conversion cannot place the entries of a tensor in the recurrent
/// layout (empty when it can): that layout's memory holds its planes
/// unpadded, while the converter's tasks step over aligned planes, so a
/// plane of several positions that is not aligned puts every entry after
/// the first in another's place and the last beyond the tensor (float16
/// [1, 2, 16, 3, 3] to int16: entries 384 bytes apart in 576).
std::string recurrentPlaneFault(const QELVTargetContext& pContext, const onnc::Tensor& pIn,
                                const onnc::Tensor& pOut) {
  if (pIn.kind() == pOut.kind() || (!usesRnnLayout(pIn) && !usesRnnLayout(pOut)))
    return std::string();
  const int64_t plane = entryShape(pIn).plane;
  if (plane < 2 || alignedSurface(pContext, plane) == plane)
    return std::string();
  char why[160];
  std::snprintf(why, sizeof(why), "its recurrent-layout entries lie at planes of %lld positions, converted as %d",
                static_cast<long long>(plane), alignedSurface(pContext, plane));
  return why;
}

/// Why the conversion cannot read a model input of 1, 3 or 4 channels
/// (empty when it can): such an input lies pixel by pixel, its channels
/// side by side (the convolution's image mode), while the copy and the
/// converter read channel atoms of the aligned channels, far past its
/// memory. A recurrent layer's input keeps its own layout.
std::string imageInputFault(const QELVTargetContext& pContext, const onnc::Tensor& pIn, const onnc::Tensor& pOut) {
  if (!isModelInput(&pIn) || usesRnnLayout(pIn) || usesRnnLayout(pOut))
    return std::string();
  const int64_t c = dimOr1(&pIn, 1);
  const int64_t bits = pContext.getPrecisionInfo(pIn.kind()).bits;
  if ((c != 1 && c != 3 && c != 4) || bits * c == pContext.atom_bits)
    return std::string();
  return "a model input of " + std::to_string(c) + " channels lies pixel by pixel, not in channel atoms";
}

std::string shapeText(const onnc::Tensor& pTensor) {
  std::string text = "[";
  for (size_t i = 0; i < pTensor.dims.size(); ++i)
    text += (i ? ", " : "") + std::to_string(pTensor.dims[i]);
  return text + "]";
}

/// Whether pWhy is empty; else it is logged as the reason pOp's conversion
/// of pIn stays on the CPU.
bool convertsOnNpu(const onnc::ComputeOperator& pOp, const onnc::Tensor& pIn, const std::string& pWhy) {
  if (pWhy.empty())
    return true;
  QELV_LOG_W("%s[%s]: the conversion of %s: %s, fallback to CPU.", pOp.getTypeName().str().c_str(),
             qelv::quoted(pOp.getInstanceName()).c_str(), shapeText(pIn).c_str(), pWhy.c_str());
  return false;
}

/// Whether the T3 NPU runs the conversion: both sides of a stage kind, a
/// source in channel atoms, and entries the converter places within the
/// source (else it stays on the CPU, with the reason logged).
bool isDataConvertSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp) {
  if (pOp.getNumOfInputs() == 0 || pOp.getNumOfOutputs() == 0)
    return false;
  const onnc::Tensor& in = tensorOf(pOp.getInput(0));
  const onnc::Tensor& out = tensorOf(pOp.getOutput(0));
  if (!isStageKind(in.kind()) || !isStageKind(out.kind()))
    return false;
  const onnc::Tensor& last = tensorOf(pOp.getInput(pOp.getNumOfInputs() - 1));
  return convertsOnNpu(pOp, in, imageInputFault(pContext, in, out)) &&
         convertsOnNpu(pOp, in, recurrentPlaneFault(pContext, in, out)) && placesEntries(pContext, pOp, in, out, last) &&
         convertsOnNpu(pOp, in, inPlaceEntryFault(pContext, in, out, last));
}

} // namespace

bool placesEntries(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp, const onnc::Tensor& pIn,
                   const onnc::Tensor& pOut, const onnc::Tensor& pLast) {
  return convertsOnNpu(pOp, pIn, floatEntryFault(pContext, pIn, pOut, pLast));
}

void emitPrecisionChange(const OperatorRecord& pRecord, QELVTargetContext& pContext, onnc::Tensor& pIn,
                         onnc::Tensor& pOut, onnc::Tensor& pLast) {
  PrecisionConverter conv(pContext, pRecord, pIn.kind(), pOut.kind(), &pLast, &pOut, true);
  const EntryShape shape = entryShape(pIn);
  const int64_t n = shape.n, c = shape.c;
  int64_t plane = shape.plane;
  // A model input's planes lie unpadded (its reader skips the surface
  // jump): its entries and channel chunks are plane x channels apart.
  const int64_t inPlane = isModelInput(&pIn) ? plane : alignedSurface(pContext, plane);
  plane = alignedSurface(pContext, plane);
  const int64_t limit = pContext.tileChannels();
  const int64_t chunks = ceilDiv(c, limit);
  const QELVPrecisionInfo from = pContext.getPrecisionInfo(pIn.kind());
  const QELVPrecisionInfo to = pContext.getPrecisionInfo(pOut.kind());
  const int64_t inBytes = from.bytes;
  const int64_t outBytes = to.bytes;
  // Batch entries of one position each (a linear layer's tokens) whose
  // channels fill whole atoms of both element types lie one after the
  // other in both layouts, just as the channels of one entry do. An
  // integer widening, which converts element by element with one scale and
  // zero point, then takes blocks of whole entries up to the channel limit
  // as one chunk of channels: the tasks of a [1, rows x C] conversion at
  // the block's offsets, where each entry took a pair of its own.
  const int64_t atom = pContext.atom_bits / 8;
  if (n > 1 && plane == 1 && c <= limit && c % (atom / inBytes) == 0 && c % (atom / outBytes) == 0 &&
      from.bits < to.bits && pContext.isIntPrecision(from.stage_code) && pContext.isIntPrecision(to.stage_code) &&
      !usesRnnLayout(pIn) && !usesRnnLayout(pOut)) {
    const int64_t rows = limit / c;
    for (int64_t b = 0; b < n; b += rows) {
      const int64_t e = b * c;
      conv.emit(pRecord, newTask(pContext), newTask(pContext), &pIn, &pOut, true, 0,
                static_cast<int32_t>(e * inBytes), static_cast<int32_t>(e * outBytes),
                static_cast<int32_t>(std::min(rows, n - b) * c));
    }
    return;
  }
  // An integer source is converted into the destination's own layout and
  // requantised there in place: each entry is placed at its own stride on
  // each side (its channels aligned to that side's atom). Placed by the
  // batch index, the converter's transform would put the entry at the
  // source's stride on both sides, so that, where the two atoms align the
  // channels differently, entries after the first are written beyond their
  // place and the last one beyond the tensor.
  const bool direct = pContext.isIntPrecision(from.stage_code);
  const int64_t inEntry = alignUp(c, atom / inBytes) * inPlane, outEntry = alignUp(c, atom / outBytes) * plane;
  for (int64_t b = 0; b < n; ++b)
    for (int64_t k = 0; k < chunks; ++k) {
      const int64_t inAt = k * limit * (direct ? inPlane : plane) + (direct ? b * inEntry : 0);
      const int64_t outAt = k * limit * plane + (direct ? b * outEntry : 0);
      conv.emit(pRecord, newTask(pContext), newTask(pContext), &pIn, &pOut, true, static_cast<int32_t>(direct ? 0 : b),
                static_cast<int32_t>(inAt * inBytes), static_cast<int32_t>(outAt * outBytes),
                static_cast<int32_t>(std::min(c - k * limit, limit)));
    }
}

namespace {

/// The conversion of pIn into pOut; pLast: the operator's last input (the
/// converter's source when a float becomes an integer).
void convertTensors(const OperatorRecord& pRecord, QELVTargetContext& pContext, onnc::Tensor& pIn,
                    onnc::Tensor& pOut, onnc::Tensor& pLast) {
  if (pIn.kind() == pOut.kind())
    emitRequantisingCopy(pRecord, pContext, pIn, pOut);
  else
    emitPrecisionChange(pRecord, pContext, pIn, pOut, pLast);
}

/// T3's conversion of one chunk of a result.
void convertChunk(const OperatorRecord& pRecord, QELVTargetContext& pContext, onnc::cxDataConvert& pConvert) {
  emitConvertCore(pRecord, pContext, pConvert);
}

/// Chunks of one row up to the tile width, else rows of 4096 positions.
CastChunking castChunking(const QELVTargetContext& pContext) {
  CastChunking c;
  c.narrowLimit = pContext.tileWidth();
  c.wideWidth = 4096;
  return c;
}

/// The channel group of a tensor's element type.
int32_t groupOf(const QELVTargetContext& pContext, const onnc::Tensor& pTensor) {
  return channelAtom(pContext, onnc::getElementSize(pTensor.kind()));
}

} // namespace

//===----------------------------------------------------------------------===//
// Support
//===----------------------------------------------------------------------===//

bool isOutputUnpackSupported(const QELVTargetContext& pContext, const onnc::OutputOperator& pOp) {
  if (pOp.getNumOfInputs() == 0)
    return false;
  const onnc::Tensor& x = tensorOf(pOp.getInput(0));
  return unpackable(pContext, x) && pContext.isTensorAvailable(x);
}

bool isAfterProcSupported(const QELVTargetContext& pContext, const onnc::cxAfterProc& pOp) {
  if (pOp.getNumOfInputs() != 1)
    fatal(1, "OutputOperator[%s]: has illegal num of inputs(%d).", pOp.getTypeName().str().c_str(),
          static_cast<int>(pOp.getNumOfInputs()));
  return unpackable(pContext, tensorOf(pOp.getInput(0)));
}

//===----------------------------------------------------------------------===//
// Unpack
//===----------------------------------------------------------------------===//

namespace {

/// The unpack of pSource into pDestination, relabelled; the task count.
int32_t emitNamedUnpack(const OperatorRecord& pRecord, QELVTargetContext& pContext, onnc::Tensor& pSource,
                        onnc::Tensor& pDestination) {
  const size_t first = pRecord->regTasks.size();
  // The rows of a recurrent chain's result are read as items of one pixel.
  TransposeStep step;
  if (const RecurrentRows rows = chainRows(pContext, pSource); rows.rows) {
    const std::vector<int64_t> shape{rows.rows, rows.width, 1, 1};
    step = TransposeStep(1, shape, shape, TransposeStep::Overrides());
  }
  emitUnpackRegtasks(pRecord, pContext, toQelvTensor(pSource), toQelvTensor(pDestination), step);
  return nameUnpackTasks(pRecord, first, pSource, pDestination);
}

} // namespace

void emitOutputUnpack(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                      const onnc::OutputOperator& pOp) {
  const int32_t count = emitNamedUnpack(pRecord, pContext, tensorOf(pOp.getInput(0)), tensorOf(pOp.getInput(1)));
  const_cast<onnc::OutputOperator&>(pOp).word0 = count;
}

void emitAfterProcUnpack(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                         const onnc::cxAfterProc& pOp, std::vector<int32_t> pSizes) {
  const int32_t count =
      emitNamedUnpack(pRecord, pContext, tensorOf(pOp.getInput(0)), tensorOf(pOp.getOutput(0)));
  recordAfterProcUnpack(pOp, count, pSizes);
}

//===----------------------------------------------------------------------===//
// Conversions
//===----------------------------------------------------------------------===//

void emitDataConvert(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                     const onnc::ComputeOperator& pOp) {
  convertTensors(pRecord, pContext, tensorOf(pOp.getInput(0)), tensorOf(pOp.getOutput(0)),
                 tensorOf(pOp.getInput(pOp.getNumOfInputs() - 1)));
}

void emitConvertCore(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                     const onnc::cxDataConvert& pOp) {
  emitDataConvert(pRecord, pContext, pOp);
}

void emitAfterProc(const OperatorRecord& pRecord, QELVTargetContext& pContext, const onnc::cxAfterProc& pOp,
                   std::vector<int32_t> pSizes) {
  castAfterProc(pContext, pRecord, pOp, pSizes, groupOf(pContext, tensorOf(pOp.getInput(0))),
                castChunking(pContext), convertChunk);
}

void emitAfterProcSequence(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                           const onnc::cxAfterProc& pOp, const std::vector<int32_t>& pSizes) {
  emitAfterProcUnpack(pRecord, pContext, pOp, pSizes);
  emitAfterProc(pRecord, pContext, pOp, pSizes);
}

void emitOutputConvert(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                       const onnc::OutputOperator& pOp) {
  castOutput(pContext, pRecord, pOp, groupOf(pContext, tensorOf(pOp.getInput(1))), castChunking(pContext),
             convertChunk);
}

//===----------------------------------------------------------------------===//
// Visits
//===----------------------------------------------------------------------===//

void QELVRegisterEmitVisitorT3::visit(const onnc::cxDataConvert& pOp) {
  visitWith(pOp,
            [&] { return isDataConvertSupported(*m_Context, pOp); },
            [&](const OperatorRecord& pRecord) { emitDataConvert(pRecord, *m_Context, pOp); });
}

void QELVRegisterEmitVisitorT3::visit(const onnc::cxAfterProc& pOp) {
  if (m_Query) {
    m_Context->supportMap.emplace(&pOp, isAfterProcSupported(*m_Context, pOp));
    return;
  }
  // The output's memory is reserved whatever the support test answered.
  const std::vector<int32_t> sizes = afterProcSizes(*m_Context, pOp, groupOf(*m_Context, tensorOf(pOp.getInput(0))));
  if (!m_Context->isOperatorSupported(&pOp))
    return;
  emitWith(pOp, [&](const OperatorRecord& pRecord) { emitAfterProcSequence(*m_Context, pRecord, pOp, sizes); });
}

void QELVRegisterEmitVisitorT3::visit(const onnc::OutputOperator& pOp) {
  if (m_Query || pOp.getNumOfInputs() == 1 || !isOutputUnpackSupported(*m_Context, pOp))
    return;
  layOutHostTensor(*m_Context, pOp, groupOf(*m_Context, tensorOf(pOp.getInput(1))));
  emitWith(pOp, [&](const OperatorRecord& pRecord) {
    emitOutputUnpack(pRecord, *m_Context, pOp);
    emitOutputConvert(pRecord, *m_Context, pOp);
  });
}

} // namespace t3
} // namespace qelv
