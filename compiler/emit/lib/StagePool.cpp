//===- StagePool.cpp - Pooling on the T3 and T4 pooling block --------------===//
//
// MaxPool, AveragePool, GlobalMaxPool and GlobalAveragePool on the pooling
// block (0x6000-0x60DC) and its reader (0x7000-0x7030), which T3 and T4
// share: one task, or one per column tile of a wide output, or, for a
// global pooling over more than the largest kernel, one task per tile of at
// most that kernel whose partial results go into the input's own pixels and
// a final task over them. The generation gives the width of the kernel
// fields, its surface alignment, its float16 reciprocal and its even split.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/StagePool.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EltwisePlan.h>
#include <qelv/emit/PoolTasks.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

namespace qelv {

namespace {

/// A form the pooling block does not take, met while the tasks are built.
class Declined : public std::runtime_error {
public:
  explicit Declined(const std::string& pWhy) : std::runtime_error(pWhy) {}
};

const onnc::Tensor& tensorIn(const onnc::ComputeOperator& pOp, unsigned pIdx) {
  return *static_cast<const onnc::Tensor*>(pOp.getInput(pIdx));
}
const onnc::Tensor& tensorOut(const onnc::ComputeOperator& pOp, unsigned pIdx) {
  return *static_cast<const onnc::Tensor*>(pOp.getOutput(pIdx));
}

int32_t dimAt(const onnc::Tensor& pTensor, size_t pIdx) {
  return pIdx < pTensor.dims.size() ? static_cast<int32_t>(pTensor.dims[pIdx]) : 1;
}

int32_t attrAt(const onnc::IntsAttr& pList, size_t pIdx, int32_t pDefault, size_t pMax) {
  if (pList.size() > pMax)
    fatal(1, "a pooling attribute of %d values (at most %d)", static_cast<int>(pList.size()),
          static_cast<int>(pMax));
  return pIdx < pList.size() ? static_cast<int32_t>(pList.at(pIdx)) : pDefault;
}

int32_t roundUpTo(int64_t pX, int64_t pA) { return static_cast<int32_t>((pX + pA - 1) / pA * pA); }
int32_t ceilOf(int64_t pX, int64_t pA) { return static_cast<int32_t>((pX + pA - 1) / pA); }

struct PoolParams {
  int32_t kh = 1, kw = 1;
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  int32_t sh = 1, sw = 1;
  int32_t mode = 0; ///< 0 average, 1 max
  bool severalOutputs = false;
};

/// The reciprocal of a kernel extent in the input's encoding.
uint32_t reciprocal(const PoolStageTarget& pTarget, int32_t pFurtherCode, int32_t pK) {
  if (pFurtherCode == 2)
    return pTarget.halfReciprocal(pK);
  return stagePoolCoefficient(pK);
}

std::shared_ptr<QELVRegisterTask> copyOf(const QELVTargetContext& pContext,
                                         const QELVRegisterTask& pTemplate) {
  std::shared_ptr<QELVRegisterTask> t = pContext.createRegisterTask();
  *t = pTemplate;
  return t;
}

template <typename Pool>
PoolParams localParams(const Pool& pOp, int32_t pMode) {
  PoolParams p;
  p.kh = attrAt(pOp.kernel_shape, 0, 1, 2);
  p.kw = attrAt(pOp.kernel_shape, 1, 1, 2);
  p.top = attrAt(pOp.pads, 0, 0, 4);
  p.left = attrAt(pOp.pads, 1, 0, 4);
  p.bottom = attrAt(pOp.pads, 2, 0, 4);
  p.right = attrAt(pOp.pads, 3, 0, 4);
  p.sh = attrAt(pOp.strides, 0, 1, 2);
  p.sw = attrAt(pOp.strides, 1, 1, 2);
  p.mode = pMode;
  p.severalOutputs = pOp.getNumOfOutputs() > 1;
  return p;
}

PoolParams globalParams(const onnc::ComputeOperator& pOp, int32_t pMode) {
  PoolParams p;
  p.kh = p.kw = -1;
  p.mode = pMode;
  p.severalOutputs = pOp.getNumOfOutputs() > 1;
  return p;
}

void emitWidthTiles(const QELVTargetContext& pContext, const PoolStageTarget& pTarget,
                    const onnc::Tensor& pX, const onnc::Tensor& pY, const OperatorRecord& pRecord,
                    QELVRegisterTask& pTemplate, int32_t pW, int32_t pOW, const PoolParams& p,
                    int32_t pTileWidth) {
  const int32_t wt = (pTileWidth - 1) * p.sw + p.kw - p.left - p.right;
  if (wt < 1)
    throw Declined("a pooling window wider than a column tile");
  const int32_t n = ceilOf(pW, wt);
  const int32_t total = pW + p.left + p.right + (p.kw - p.sw) * (n - 1);
  const std::vector<int32_t> parts = pTarget.split(total, n);
  int32_t carry = 0, inStart = 0, outStart = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t a = carry + parts[static_cast<size_t>(i)];
    int32_t w = ((a - p.kw) / p.sw) * p.sw + p.kw;
    carry = a - w;
    int32_t pad = 0;
    if (i == 0) {
      w -= p.left;
      pad = p.left;
    }
    if (i == n - 1) {
      w -= p.right;
      pad = p.right;
    }
    const int32_t c = (pad + w - p.kw) / p.sw + 1;
    if (w < 1 || c < 1)
      throw Declined("a pooling column tile without output columns");
    setField(pTemplate, 0x600C, 0, 13, static_cast<uint32_t>(w - 1));
    setField(pTemplate, 0x6018, 0, 13, static_cast<uint32_t>(c - 1));
    setField(pTemplate, 0x700C, 0, 13, static_cast<uint32_t>(w - 1));
    setField(pTemplate, 0x6024, 16, 13, static_cast<uint32_t>(pOW - c));
    setField(pTemplate, 0x6040, 0, 3, static_cast<uint32_t>(i == 0 ? p.left : 0));
    setField(pTemplate, 0x6040, 8, 3, static_cast<uint32_t>(i == n - 1 ? p.right : 0));
    setAddress(pTemplate, 0x701C, pX.getName(), static_cast<uint32_t>(inStart * 16));
    setAddress(pTemplate, 0x6070, pY.getName(), static_cast<uint32_t>(outStart * 16));
    pRecord->regTasks.push_back(copyOf(pContext, pTemplate));
    inStart += w - (p.kw - p.sw);
    outStart += c;
  }
}

void emitLargeGlobal(const QELVTargetContext& pContext, const PoolStageTarget& pTarget,
                     const onnc::Tensor& pX, const onnc::Tensor& pY, const OperatorRecord& pRecord,
                     QELVRegisterTask& pTemplate, int32_t pH, int32_t pW, int32_t pFurtherCode) {
  const int32_t K = pContext.poolKernelLimit();
  const int32_t nH = ceilOf(pH, K), nW = ceilOf(pW, K);
  const std::vector<int32_t> heights = pTarget.split(pH, nH), widths = pTarget.split(pW, nW);
  const bool average = getField(pTemplate, 0x6024, 0, 2) == 0;
  // Each tile is averaged over the largest tile and the last task weighs
  // the sum of the partials by the largest tile over the extent: the mean
  // of all pixels however the tiles differ, no partial past the range.
  const PoolBlockCoefficients k = poolBlockCoefficients(pFurtherCode, nH, pH, nW, pW, true);
  auto window = [&](int32_t h, int32_t w, int32_t pRowCoefficient, int32_t pColumnCoefficient) {
    setField(pTemplate, 0x6034, 8, pTarget.kernelBits, static_cast<uint32_t>(h - 1));
    setField(pTemplate, 0x6034, 20, 4, static_cast<uint32_t>(h - 1));
    setField(pTemplate, 0x6034, 0, pTarget.kernelBits, static_cast<uint32_t>(w - 1));
    setField(pTemplate, 0x6034, 16, 4, static_cast<uint32_t>(w - 1));
    setField(pTemplate, 0x6010, 0, 13, static_cast<uint32_t>(h - 1));
    setField(pTemplate, 0x7010, 0, 13, static_cast<uint32_t>(h - 1));
    setField(pTemplate, 0x600C, 0, 13, static_cast<uint32_t>(w - 1));
    setField(pTemplate, 0x700C, 0, 13, static_cast<uint32_t>(w - 1));
    if (average) {
      setField(pTemplate, 0x603C, 0, 17, static_cast<uint32_t>(pRowCoefficient));
      setField(pTemplate, 0x6038, 0, 17, static_cast<uint32_t>(pColumnCoefficient));
    }
  };
  int32_t r0 = 0;
  for (int32_t i = 0; i < nH; ++i) {
    int32_t c0 = 0;
    const int32_t h = heights[static_cast<size_t>(i)];
    for (int32_t j = 0; j < nW; ++j) {
      const int32_t w = widths[static_cast<size_t>(j)];
      window(h, w, k.rowBlock, k.columnBlock);
      setField(pTemplate, 0x601C, 0, 13, 0);
      setField(pTemplate, 0x6018, 0, 13, 0);
      setField(pTemplate, 0x607C, 4, 28, getField(pTemplate, 0x7028, 4, 28));
      setField(pTemplate, 0x6084, 4, 28, getField(pTemplate, 0x607C, 4, 28));
      setField(pTemplate, 0x6024, 16, 13, getField(pTemplate, 0x7024, 4, 28) - 1);
      setAddress(pTemplate, 0x701C, pX.getName(), static_cast<uint32_t>((r0 * pW + c0) * 16));
      setAddress(pTemplate, 0x6070, pX.getName(), static_cast<uint32_t>((i * pW + j) * 16));
      pRecord->regTasks.push_back(copyOf(pContext, pTemplate));
      c0 += w;
    }
    r0 += h;
  }
  window(nH, nW, k.rowLast, k.columnLast);
  setField(pTemplate, 0x601C, 0, 13, 0);
  setField(pTemplate, 0x6018, 0, 13, 0);
  setField(pTemplate, 0x607C, 4, 28, 1);
  setField(pTemplate, 0x6084, 4, 28, getField(pTemplate, 0x607C, 4, 28));
  setField(pTemplate, 0x6024, 16, 13, 0);
  setField(pTemplate, 0x7024, 4, 28, static_cast<uint32_t>(pW));
  setField(pTemplate, 0x7028, 4, 28, static_cast<uint32_t>(pTarget.surface(static_cast<int64_t>(pH) * pW)));
  setAddress(pTemplate, 0x701C, pX.getName(), 0);
  setAddress(pTemplate, 0x6070, pY.getName(), 0);
  pRecord->regTasks.push_back(copyOf(pContext, pTemplate));
}


/// The pooling's tasks; pParams' kernel (global: the input) and bottom and
/// right pads (from the output size) are its own.
void emitPool(QELVTargetContext& pContext, const PoolStageTarget& pTarget,
              const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp, PoolParams p) {
  const onnc::Tensor& x = tensorIn(pOp, 0);
  const onnc::Tensor& y = tensorOut(pOp, 0);
  const bool converts = x.kind() != y.kind();
  if (converts && !(isStageKind(x.kind()) && isStageKind(y.kind())))
    throw Declined("a pooling into an element type the NPU does not convert into");
  const int32_t C = dimAt(x, 1), H = dimAt(x, 2), W = dimAt(x, 3);
  const int32_t OC = dimAt(y, 1), OH = dimAt(y, 2), OW = dimAt(y, 3);
  if (p.kh < 0)
    p.kh = H;
  if (p.kw < 0)
    p.kw = W;
  if (p.kh < 1 || p.kw < 1 || p.sh < 1 || p.sw < 1 || OH < 1 || OW < 1)
    throw Declined("a pooling of empty shape");
  int32_t rH = H + p.top - ((OH - 1) * p.sh + p.kh);
  if (rH < 1) {
    p.bottom = -rH;
    rH = 0;
  } else {
    p.bottom = 0;
  }
  int32_t rW = W + p.left - ((OW - 1) * p.sw + p.kw);
  if (rW < 1) {
    p.right = -rW;
    rW = 0;
  } else {
    p.right = 0;
  }
  if (p.top > 7 || p.left > 7 || p.bottom > 7 || p.right > 7)
    throw Declined("a pooling pad above 7");
  // The stride fields of 0x6034 are 4 bits wide; a stride along which the
  // output has one pixel moves no window.
  if ((p.sh > 16 && OH > 1) || (p.sw > 16 && OW > 1))
    throw Declined("a pooling stride above 16");
  const QELVPrecisionInfo prec = pContext.getPrecisionInfo(x.kind());
  if (prec.prec_code == pContext.getPrecisionInfo(16).prec_code && p.mode == 0)
    throw Declined("average pooling of bfloat16 data");
  const int32_t tileWidth = stagePoolTileWidth(p.kh, p.sh);
  const int32_t maxK = pContext.poolKernelLimit();
  const bool large = p.kh > maxK || p.kw > maxK;
  if (large) {
    if (p.kh != H || p.kw != W)
      return;
    // The last task pools the tiles' partial results with a kernel of as
    // many rows and columns as there are tiles, and the kernel fields hold
    // at most 2^kernelBits of them.
    const int32_t tiles = 1 << pTarget.kernelBits;
    if (ceilOf(H, maxK) > tiles || ceilOf(W, maxK) > tiles)
      throw Declined("a global pooling over more than " + std::to_string(maxK * tiles) +
                     " rows or columns");
    // The partial results go into the input's own pixels: nothing else may
    // read the input afterwards.
    if (x.getUses().size() > 1)
      throw Declined("a global pooling over more than 8 x 8 whose input has other readers");
  }
  const int32_t atomElems = 16 / prec.bytes;
  int32_t atoms = 1, n = 0, e = 0;
  if (p.severalOutputs) {
    atoms = ceilOf(OC, atomElems);
    if (p.kh >= 6 || p.sh == p.kh) {
      n = 1;
      e = 1;
    } else {
      n = p.kh / p.sh - (p.kh % p.sh == 0 ? 1 : 0);
      e = 1;
    }
  }
  std::shared_ptr<QELVRegisterTask> task = pContext.createRegisterTask();
  QELVRegisterTask& t = *task;
  setField(t, 0x6004, 1, 1, 1);
  setField(t, 0x6004, 2, 1, 1);
  setField(t, 0x6004, 3, 1, 1);
  setField(t, 0x6008, 0, 1, 1);
  setField(t, 0x6024, 4, 1, 1);
  setField(t, 0x6024, 0, 2, static_cast<uint32_t>(p.mode));
  if (p.mode == 0) {
    setField(t, 0x603C, 0, 17, reciprocal(pTarget, prec.stage_code, p.kh));
    setField(t, 0x6038, 0, 17, reciprocal(pTarget, prec.stage_code, p.kw));
  }
  setField(t, 0x6024, 5, 3, static_cast<uint32_t>(n));
  setField(t, 0x6024, 30, 1, static_cast<uint32_t>(e));
  setField(t, 0x6084, 0, 3, static_cast<uint32_t>(prec.prec_code));
  setField(t, 0x6084, 3, 1, 0);
  setField(t, 0x60DC, 0, 4, 3);
  setField(t, 0x7004, 1, 1, 1);
  setField(t, 0x7004, 2, 1, 1);
  setField(t, 0x7004, 3, 1, 1);
  setField(t, 0x7008, 0, 1, 1);
  setField(t, 0x7030, 0, 3, static_cast<uint32_t>(prec.width_code));
  setField(t, 0x7030, 4, 3, 4);
  setField(t, 0x6014, 0, 13, static_cast<uint32_t>(roundUpTo(C, atomElems) - 1));
  setField(t, 0x6020, 0, 13, static_cast<uint32_t>(roundUpTo(OC, atomElems) - 1));
  setField(t, 0x7014, 0, 13, static_cast<uint32_t>(roundUpTo(C, atomElems) - 1));
  setField(t, 0x6034, 0, pTarget.kernelBits, static_cast<uint32_t>(p.kw - 1));
  setField(t, 0x6034, 8, pTarget.kernelBits, static_cast<uint32_t>(p.kh - 1));
  // Along a side of one output pixel the stride moves no window: its field
  // takes the largest stride it holds in place of a wider one.
  setField(t, 0x6034, 16, 4, static_cast<uint32_t>((OW > 1 ? p.sw : std::min(p.sw, 16)) - 1));
  setField(t, 0x6034, 20, 4, static_cast<uint32_t>((OH > 1 ? p.sh : std::min(p.sh, 16)) - 1));
  setField(t, 0x6010, 0, 13, static_cast<uint32_t>(H - rH - 1));
  setField(t, 0x601C, 0, 13, static_cast<uint32_t>(OH - 1));
  setField(t, 0x7010, 0, 13, static_cast<uint32_t>(H - rH - 1));
  setField(t, 0x6040, 4, 3, static_cast<uint32_t>(p.top));
  setField(t, 0x6040, 12, 3, static_cast<uint32_t>(p.bottom));
  setField(t, 0x607C, 4, 28, static_cast<uint32_t>(pTarget.surface(static_cast<int64_t>(OH) * OW)));
  setField(t, 0x600C, 0, 13, static_cast<uint32_t>(W - rW - 1));
  setField(t, 0x6018, 0, 13, static_cast<uint32_t>(OW - 1));
  setField(t, 0x6024, 16, 13, 0);
  setField(t, 0x6040, 0, 3, static_cast<uint32_t>(p.left));
  setField(t, 0x6040, 8, 3, static_cast<uint32_t>(p.right));
  setAddress(t, 0x6070, y.getName(), 0);
  setField(t, 0x6084, 4, 28, getField(t, 0x607C, 4, 28) * static_cast<uint32_t>(atoms));
  setField(t, 0x700C, 0, 13, static_cast<uint32_t>(W - rW - 1));
  setAddress(t, 0x701C, x.getName(), 0);
  setField(t, 0x7024, 4, 28, static_cast<uint32_t>(W));
  setField(t, 0x7028, 4, 28, static_cast<uint32_t>(pTarget.surface(static_cast<int64_t>(H) * W)));
  const bool fp16 = x.kind() == onnc::Value::kFloat16;
  uint32_t pads[4] = {0, 0, 0, 0};
  bool writePads = true;
  if (p.mode == 0) {
    if (x.kind() == onnc::Value::kInt8) {
      const int32_t z = x.zeroPoint.empty() ? 0 : x.zeroPoint[0];
      for (int i = 0; i < 4; ++i)
        pads[i] = static_cast<uint32_t>(z * (i + 1));
    } else if (!fp16) {
      writePads = false;
    }
  } else {
    // A maximum pads with the lowest element of its type, so that a window
    // reaching into a pad takes the largest of its real elements: int16
    // codes reach below int8's -128.
    const int32_t lowest = x.kind() == onnc::Value::kInt16 ? -32768 : -128;
    for (uint32_t& v : pads)
      v = fp16 ? 0xFBFFu : static_cast<uint32_t>(lowest);
  }
  if (writePads) {
    setField(t, 0x6044, 0, 19, pads[0]);
    setField(t, 0x6048, 0, 19, pads[1]);
    setField(t, 0x604C, 0, 19, pads[2]);
    setField(t, 0x6050, 0, 19, pads[3]);
  }
  if (tileWidth < OW && !large)
    emitWidthTiles(pContext, pTarget, x, y, pRecord, t, W, OW, p, tileWidth);
  else if (large)
    emitLargeGlobal(pContext, pTarget, x, y, pRecord, t, H, W, prec.stage_code);
  else
    pRecord->regTasks.push_back(task);
}

} // namespace

uint32_t stagePoolCoefficient(int32_t pK) {
  return static_cast<uint32_t>(65536.0f / static_cast<float>(pK));
}

int32_t stagePoolTileWidth(int32_t pKernelH, int32_t pStrideH) {
  float key = 2.0f;
  if (pStrideH == 1)
    key = static_cast<float>(pKernelH);
  else if (pStrideH == 2)
    key = static_cast<float>(ceilOf(pKernelH, 2));
  else if (pStrideH == 3)
    key = pKernelH <= 5 ? 3.0f : 2.0f;
  static const std::map<float, int32_t> s_Widths = {{0.75f, 32}, {1.0f, 128}, {2.0f, 64}};
  auto it = s_Widths.find(key);
  return it == s_Widths.end() ? 16 : it->second;
}

bool isStagePoolSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp) {
  int32_t kh = 1, kw = 1;
  // The pooling block pools the last two of N, C, H, W: a pooling over more
  // dimensions (a volume) stays on the CPU.
  if (tensorIn(pOp, 0).dims.size() > 4 || tensorOut(pOp, 0).dims.size() > 4) {
    QELV_LOG_W("%s over %d dimensions, fallback to cpu\n", pOp.getTypeName().str().c_str(),
               static_cast<int>(tensorIn(pOp, 0).dims.size()));
    return false;
  }
  if (onnc::GlobalAveragePool::isKind(&pOp) || onnc::GlobalMaxPool::isKind(&pOp))
    return true;
  if (const auto* avg = dynamic_cast<const onnc::AveragePool*>(&pOp)) {
    int64_t padSum = 0;
    for (size_t i = 0; i < avg->pads.size(); ++i)
      padSum += avg->pads.at(i);
    if (avg->count_include_pad.value() == 0 && padSum > 0) {
      QELV_LOG_W("AveragePool count_include_pad=%d, fallback to cpu\n", 0);
      return false;
    }
    kh = avg->kernel_shape.size() > 0 ? static_cast<int32_t>(avg->kernel_shape.at(0)) : 1;
    kw = avg->kernel_shape.size() > 1 ? static_cast<int32_t>(avg->kernel_shape.at(1)) : 1;
  } else if (const auto* mx = dynamic_cast<const onnc::MaxPool*>(&pOp)) {
    // Exporters write dilations of 1 for every MaxPool: those pool as the
    // NPU does; a real dilation stays on the CPU (T3's visit has ended the
    // build before it asks).
    for (size_t i = 0; i < mx->dilations.size(); ++i)
      if (mx->dilations.at(i) != 1) {
        QELV_LOG_W("Meet unsupported MaxPool attribute 'dilations'! MaxPool %s stays on the CPU",
                   qelv::quoted(pOp.getInstanceName()).c_str());
        return false;
      }
    kh = mx->kernel_shape.size() > 0 ? static_cast<int32_t>(mx->kernel_shape.at(0)) : 1;
    kw = mx->kernel_shape.size() > 1 ? static_cast<int32_t>(mx->kernel_shape.at(1)) : 1;
  } else {
    return false;
  }
  const onnc::Tensor& x = tensorIn(pOp, 0);
  const int32_t H = x.dims.size() > 2 ? static_cast<int32_t>(x.dims[2]) : 1;
  const int32_t W = x.dims.size() > 3 ? static_cast<int32_t>(x.dims[3]) : 1;
  const int32_t k = pContext.poolKernelLimit();
  if ((kh > k || kw > k) && !(kh == H && kw == W))
    return false;
  return true;
}


namespace {

/// The tasks of item 0 from pFirst on, copied for every further item of the
/// batch with both tensors' addresses moved by whole items.
void repeatForBatch(QELVTargetContext& pContext, const PoolStageTarget& pTarget,
                    const OperatorRecord& pRecord, size_t pFirst, const onnc::Tensor& pX,
                    const onnc::Tensor& pY) {
  const int32_t n = dimAt(pX, 0);
  const size_t last = pRecord->regTasks.size();
  if (n < 2 || last == pFirst)
    return;
  const int32_t atomBytes = pContext.atom_bits / 8;
  const int32_t atomElems = atomBytes / pContext.getPrecisionInfo(pX.kind()).bytes;
  auto itemBytes = [&](const onnc::Tensor& t) {
    return ceilOf(dimAt(t, 1), atomElems) * atomBytes *
           pTarget.surface(static_cast<int64_t>(dimAt(t, 2)) * dimAt(t, 3));
  };
  const int32_t inItem = itemBytes(pX), outItem = itemBytes(pY);
  for (int32_t item = 1; item < n; ++item) {
    const size_t from = pRecord->regTasks.size();
    for (size_t i = pFirst; i < last; ++i)
      pRecord->regTasks.push_back(copyOf(pContext, *pRecord->regTasks[i]));
    readdressPatches(pRecord->regTasks, from, pX.getName(), pX.getName(), item * inItem);
    readdressPatches(pRecord->regTasks, from, pY.getName(), pY.getName(), item * outItem);
  }
}

} // namespace

std::string emitStagePool(QELVTargetContext& pContext, const PoolStageTarget& pTarget,
                          const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp) {
  const size_t first = pRecord->regTasks.size();
  try {
    if (const auto* mx = dynamic_cast<const onnc::MaxPool*>(&pOp))
      emitPool(pContext, pTarget, pRecord, pOp, localParams(*mx, 1));
    else if (const auto* avg = dynamic_cast<const onnc::AveragePool*>(&pOp))
      emitPool(pContext, pTarget, pRecord, pOp, localParams(*avg, 0));
    else if (onnc::GlobalMaxPool::isKind(&pOp))
      emitPool(pContext, pTarget, pRecord, pOp, globalParams(pOp, 1));
    else if (onnc::GlobalAveragePool::isKind(&pOp))
      emitPool(pContext, pTarget, pRecord, pOp, globalParams(pOp, 0));
    else
      return "not a pooling";
  } catch (const Declined& e) {
    return e.what();
  }
  repeatForBatch(pContext, pTarget, pRecord, first, tensorIn(pOp, 0), tensorOut(pOp, 0));
  return std::string();
}

} // namespace qelv
