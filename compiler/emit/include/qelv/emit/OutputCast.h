//===- OutputCast.h - Float32 conversion of a model's unpacked results -----===//
//
// The output operator and the after-processing operator convert an
// unpacked result to float32 by borrowing the tasks of a data conversion
// over chunks of the unpacked values and retargeting them into the result's
// buffer (tasks "_AfterProcCast"). The chunking and the retargeting are the
// same on every generation that has them; the data-conversion emitter and
// the chunk widths are the generation's.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_OUTPUTCAST_H
#define QELV_EMIT_OUTPUTCAST_H

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/OperatorTests.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <array>

namespace qelv {

/// Where the emitters keep their counts in the after-processing and output
/// operators (cxAfterProc::params; OutputOperator::word0 holds the unpack
/// tasks, word1 the cast tasks).
enum AfterProcField {
  kAfterProcUnpackCount = 0, ///< tasks of the unpack
  kAfterProcCastCount = 1,   ///< "_AfterProcCast" tasks
  kAfterProcUnpackOffset = 2,
  kAfterProcUnpackBytes = 3,
  kAfterProcCastBase = 4,    ///< where the float32 values start in the output
  kAfterProcCastBytes = 5,   ///< bytes of the float32 values
};

/// Names the unpack tasks from index pFirst on "_AfterProcUnpack" and points
/// their addresses at the two IR tensors (at the offsets they hold); the
/// number of those tasks.
inline int32_t nameUnpackTasks(const std::shared_ptr<QELVOperator>& pRecord, size_t pFirst,
                               const onnc::Tensor& pSource, const onnc::Tensor& pDestination) {
  for (size_t i = pFirst; i < pRecord->regTasks.size(); ++i) {
    QELVRegisterTask& t = *pRecord->regTasks[i];
    t.name = "_AfterProcUnpack";
    t.setReg5018TensorAddress(pSource.getName(), t.getReg5018Bits0_32());
    t.setReg4020TensorAddress(pDestination.getName(), t.getReg4020Bits0_32());
  }
  return static_cast<int32_t>(pRecord->regTasks.size() - pFirst);
}

/// The unpack's task count and the place of the unpacked bytes (at the
/// output's start, pSizes[0] of them) in an after-processing operator.
inline void recordAfterProcUnpack(const onnc::cxAfterProc& pOp, int32_t pCount,
                                  const std::vector<int32_t>& pSizes) {
  auto& op = const_cast<onnc::cxAfterProc&>(pOp);
  op.params[kAfterProcUnpackCount] = pCount;
  op.params[kAfterProcUnpackOffset] = 0;
  op.params[kAfterProcUnpackBytes] = pSizes.empty() ? 0 : pSizes[0];
}

/// Where the conversion tasks of one chunk go: the "_prectrans" task reads
/// the unpacked values, every other one works in the float32 area.
struct CastTargets {
  std::string preInput, preOutput, other; ///< tensor names
  int32_t preInputOffset = 0, preOutputOffset = 0, otherOffset = 0;
};

/// How the values are cut: a rest of at most pNarrowLimit positions is one
/// row; a longer one goes in rows of pWideWidth.
struct CastChunking {
  int64_t narrowLimit = 0;
  int64_t wideWidth = 0;
};

/// The float32 conversion of the values viewed by pView (an atom of C2
/// values per position: dims {1, C2, rows, positions}), in chunks within
/// the stage's limits; returns the number of tasks, all named
/// "_AfterProcCast". pConvert(record, context, data convert) emits one
/// chunk's conversion; pTargets gives each chunk's addresses from the
/// number of positions done so far.
template <typename Convert, typename Targets>
int32_t emitCastChunks(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                       onnc::Tensor& pView, bool pSuffixedName, const CastChunking& pChunking,
                       Convert pConvert, Targets pTargets) {
  const int32_t c2 = static_cast<int32_t>(pView.dims[1]);
  const QELVPrecisionInfo f = pContext.getPrecisionInfo(onnc::Value::kFloat);
  const int64_t positions = pView.dims[2] * pView.dims[3];
  const int64_t limit = (int64_t(pContext.atom_bits) * 65535) / (int64_t(f.bits) * c2);
  int32_t count = 0;
  for (int64_t done = 0; done < positions;) {
    const int64_t rest = positions - done;
    int64_t width = rest <= pChunking.narrowLimit ? rest : pChunking.wideWidth;
    int64_t rows = rest / width;
    if (width * rows > limit)
      rows = limit / width;
    if (rows < 1) { // one row within the limit, so that the loop ends
      width = std::min(width, limit);
      rows = 1;
    }
    onnc::Tensor chunk(pView.kind());
    aliasTensor(pView, chunk);
    chunk.dims = {1, c2, rows, width};
    onnc::Tensor floats(onnc::Value::kFloat);
    aliasTensor(chunk, floats);
    floats.setKind(onnc::Value::kFloat);
    if (pSuffixedName)
      floats.setName(chunk.getName() + "_afterproc");
    onnc::cxDataConvert convert;
    setupSubDataConvert(convert, chunk, floats, false);
    const size_t first = pRecord->regTasks.size();
    pConvert(pRecord, pContext, convert);
    const CastTargets to = pTargets(static_cast<int32_t>(done));
    for (size_t i = first; i < pRecord->regTasks.size(); ++i) {
      QELVRegisterTask& t = *pRecord->regTasks[i];
      const bool pre = t.name == "_prectrans";
      const uint32_t w = t.getReg4030Bits0_13() + 1, h = t.getReg4034Bits0_13() + 1,
                     c = t.getReg403CBits0_13() + 1;
      t.setReg5018TensorAddress(pre ? to.preInput : to.other,
                                t.getReg5018Bits0_32() +
                                    (pre ? to.preInputOffset : to.otherOffset));
      t.setReg4020TensorAddress(pre ? to.preOutput : to.other,
                                t.getReg4020Bits0_32() +
                                    (pre ? to.preOutputOffset : to.otherOffset));
      t.setReg400CBits25_1(1);
      t.setReg400CBits9_16((w * static_cast<uint32_t>(f.bits) * h * c) /
                           static_cast<uint32_t>(pContext.atom_bits));
      t.setReg504CBits3_29(pre ? t.getReg504CBits3_29() : 0);
      t.name = "_AfterProcCast";
    }
    count += static_cast<int32_t>(pRecord->regTasks.size() - first);
    done += width * rows;
  }
  return count;
}

/// Positions of one channel group of a result: rank 4 H x W, rank 3 H,
/// else 1.
inline int64_t castPlaneOf(const std::vector<int64_t>& pDims) {
  if (pDims.size() > 3)
    return pDims[2] * pDims[3];
  return pDims.size() > 2 ? pDims[2] : 1;
}

namespace detail {
inline onnc::Tensor& tensorOf(const onnc::Value* pValue) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pValue));
}
} // namespace detail

/// The two sizes of an after-processing operator whose input has channel
/// groups of pGroup: {where its float32 values start in the output (the
/// output's reserved bytes, at least the unpacked values), the float32
/// bytes}. Reserves the output's NPU size.
inline std::vector<int32_t> afterProcSizes(QELVTargetContext& pContext,
                                           const onnc::cxAfterProc& pOp, int32_t pGroup) {
  onnc::Tensor& x = detail::tensorOf(pOp.getInput(0));
  onnc::Tensor& y = detail::tensorOf(pOp.getOutput(0));
  const int32_t e = onnc::getElementSize(x.kind());
  std::vector<int64_t> dims = x.dims;
  if (dims.size() > 1)
    dims[1] = alignUp(dims[1], pGroup);
  const int32_t bytes = getPaddedElementCount(dims, e, 0);
  return {std::max(pContext.reserveTensorMemory(y, 0), bytes), bytes * 4 / e};
}

/// The cast stage of an after-processing operator: its unpacked input
/// values (inside the output) to float32 from pSizes[0] on; the counts and
/// offsets go to the operator.
template <typename Convert>
void castAfterProc(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                   const onnc::cxAfterProc& pOp, const std::vector<int32_t>& pSizes,
                   int32_t pGroup, const CastChunking& pChunking, Convert pConvert) {
  onnc::Tensor& x = detail::tensorOf(pOp.getInput(0));
  onnc::Tensor& y = detail::tensorOf(pOp.getOutput(0));
  const int32_t bx = pContext.getPrecisionInfo(x.kind()).bytes;
  const int32_t base = pSizes.at(0);
  const int64_t n = x.dims.empty() ? 1 : x.dims[0];
  const int64_t c = x.dims.size() > 1 ? x.dims[1] : 1;
  onnc::Tensor view(x.kind());
  aliasTensor(x, view);
  view.dims = {1, pGroup, ceilDiv(c, pGroup) * n, castPlaneOf(x.dims)};
  const int32_t fbytes = pContext.getPrecisionInfo(onnc::Value::kFloat).bytes;
  const int32_t count =
      emitCastChunks(pContext, pRecord, view, true, pChunking, pConvert, [&](int32_t pDone) {
        CastTargets to;
        to.preInput = to.preOutput = to.other = y.getName();
        to.preInputOffset = pDone * pGroup * bx;
        to.preOutputOffset = to.otherOffset = base + pDone * pGroup * fbytes;
        return to;
      });
  auto& op = const_cast<onnc::cxAfterProc&>(pOp);
  op.params[kAfterProcCastBase] = base;
  op.params[kAfterProcCastBytes] = pSizes.at(1);
  op.params[kAfterProcCastCount] = count;
  // The float32 values land behind the unpacked ones, from the base on: the
  // output's memory holds both, more than its own NPU layout. The memory plan
  // places an after-processing output by the size its NPU data holds, so
  // that size covers the values (a later unpack of the output, as its output
  // operator's, clears the record's NPU byte size, not this size).
  const int64_t written = int64_t(base) + view.dims[2] * view.dims[3] * pGroup * fbytes;
  const int64_t end = std::max<int64_t>(written, int64_t(base) + pSizes.at(1));
  const int32_t own = pContext.reserveTensorMemory(y, 0);
  if (end > own)
    pContext.reserveTensorMemory(y, static_cast<int32_t>(end - own));
  if (y.data && y.data->npuByteSize != 0 && y.data->npuByteSize < end)
    y.data->npuByteSize = static_cast<int32_t>(end);
}

/// The rows of a result the recurrent chain writes (recurrentRows: Y [S, D,
/// N, H] and the final states Y_h and Y_c [D, N, H]) in atoms of its own
/// element kind; {0, 0} for any other result.
inline RecurrentRows chainRows(QELVTargetContext& pContext, const onnc::Tensor& pResult) {
  return recurrentRows(pResult, channelAtom(pContext, onnc::getElementSize(pResult.kind())));
}

/// The host-layout tensor of an output (its second input) gets the
/// unpacked dims [N, H, W, C rounded up to pGroup] and its NPU size. The
/// rows of a recurrent chain's result unpack as [rows, 1, 1, width rounded
/// up]: one row a pixel, in the result's own order.
inline void layOutHostTensor(QELVTargetContext& pContext, const onnc::OutputOperator& pOp,
                             int32_t pGroup) {
  onnc::Tensor& s = detail::tensorOf(pOp.getInput(1));
  const onnc::Tensor& y = detail::tensorOf(pOp.getInput(0));
  if (const RecurrentRows rows = chainRows(pContext, y); rows.rows) {
    s.dims = {rows.rows, 1, 1, alignUp(rows.width, pGroup)};
    pContext.reserveTensorMemory(s, 0);
    return;
  }
  std::array<int64_t, 4> d{{1, 1, 1, 1}};
  for (size_t i = 0; i < 4 && i < s.dims.size(); ++i)
    d[i] = s.dims[i];
  s.dims = {d[0], d[2], d[3], alignUp(d[1], pGroup)};
  pContext.reserveTensorMemory(s, 0);
}

/// The cast stage of an output operator: the unpacked values of its second
/// input to float32 into its first; the task count goes to word1.
template <typename Convert>
void castOutput(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                const onnc::OutputOperator& pOp, int32_t pGroup, const CastChunking& pChunking,
                Convert pConvert) {
  onnc::Tensor& p = detail::tensorOf(pOp.getInput(0));
  onnc::Tensor& s = detail::tensorOf(pOp.getInput(1));
  const int32_t bs = pContext.getPrecisionInfo(s.kind()).bytes;
  // S holds [N, H, W, Ca].
  const int64_t n = s.dims.empty() ? 1 : s.dims[0];
  const int64_t ca = s.dims.size() > 3 ? s.dims[3] : (s.dims.size() > 1 ? s.dims.back() : 1);
  onnc::Tensor view(s.kind());
  aliasTensor(s, view);
  view.dims = {1, pGroup, ceilDiv(ca, pGroup) * n, s.dims.size() > 2 ? s.dims[1] * s.dims[2] : 1};
  const int32_t fbytes = pContext.getPrecisionInfo(onnc::Value::kFloat).bytes;
  const int32_t count =
      emitCastChunks(pContext, pRecord, view, false, pChunking, pConvert, [&](int32_t pDone) {
        CastTargets to;
        to.preInput = s.getName();
        to.preOutput = to.other = p.getName();
        to.preInputOffset = pDone * pGroup * bs;
        to.preOutputOffset = to.otherOffset = pDone * pGroup * fbytes;
        return to;
      });
  const_cast<onnc::OutputOperator&>(pOp).word1 = count;
  // The float32 values fill the result's memory from its start and take
  // more bytes than its NPU layout (twice a float16 result, four times an
  // int8 one); the memory plan places the result by this size, so that no
  // tensor alive beside it lies where the values land.
  const int64_t floatBytes = view.dims[2] * view.dims[3] * pGroup * fbytes;
  if (p.data && static_cast<uint64_t>(floatBytes) > pContext.getTensorMemSize(p).first)
    p.data->npuByteSize = static_cast<int32_t>(floatBytes);
}

} // namespace qelv

#endif
