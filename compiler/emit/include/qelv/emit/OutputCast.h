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
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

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

} // namespace qelv

#endif
