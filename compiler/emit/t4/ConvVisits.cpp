//===- ConvVisits.cpp - T4 convolutions, tile by tile ---------------------===//
//
// A convolution is cut per batch image, per kernel group (when its weights
// do not fit the weight banks at once), per column tile and per row segment
// so that each tile's feature rows fit the data banks; each tile is one task
// programmed by the convolution core. A fused piecewise-linear activation
// (Relu, LeakyRelu, PRelu, ThresholdedRelu, Clip; two of them in turn) takes
// the free sub-stages of each tile's post-processing stage. A convolution
// that cannot be tiled, a tile the core refuses or an activation that finds
// no free sub-stage leaves the operator to the CPU (its record gets no
// task).
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t4/QELVRegisterEmitVisitorT4.h>

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/emit/LayerName.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/StageActivation.h>
#include <qelv/emit/t4/T4Emitters.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>

namespace qelv {
namespace t4 {

namespace {

int32_t attr(const onnc::IntsAttr& pList, size_t pIndex, int32_t pDefault) {
  return pIndex < pList.size() ? static_cast<int32_t>(pList.at(pIndex)) : pDefault;
}

/// The five precision values of a tensor's NPU type: its quantisation type
/// name when it has one, else its element kind (float32 counts as float16).
std::vector<int32_t> npuPrecision(const QELVTargetContext& pContext, const onnc::Tensor& pTensor) {
  if (!pTensor.dtype.empty()) {
    std::vector<int32_t> p = precisionValuesOfType(pContext, pTensor.dtype);
    if (p[0] != 0)
      return p;
  }
  int kind = static_cast<int>(pTensor.kind());
  if (kind == onnc::Value::kFloat)
    kind = onnc::Value::kFloat16;
  if (kind != onnc::Value::kInt8 && kind != onnc::Value::kInt16 && kind != onnc::Value::kFloat16)
    return {0, 0, 0, 0, 0};
  return precisionValues(pContext.getPrecisionInfo(kind));
}

/// What every tile of one convolution shares.
struct ConvPlan {
  int32_t N, C, H, W, K, Cw, kh, kw, oH, oW, sh, sw, dh, dw;
  int32_t top, left, bottom, right, ekh, ekw;
  bool depthwise, fullWindow, fromInput;
  std::vector<int32_t> wp, ip, op;
};

/// The weight banks kKernels kernels take.
int32_t weightBanksFor(const QELVTargetContext& pContext, const ConvPlan& pPlan, int32_t pKernels) {
  const int32_t wB = std::max(1, pPlan.wp[1]);
  const int32_t channels = pPlan.depthwise ? 1 : pPlan.Cw;
  const int64_t bytes = static_cast<int64_t>(alignUp(channels, pContext.atom_bits / 8 / wB)) *
                        alignUp(pKernels, 16) * pPlan.kh * pPlan.kw * wB;
  return ceilDiv(bytes, pContext.getCbufBankBytes());
}

/// An odd count of output rows a segment, made even: the input rows of the
/// first segment (and the kernel's overlap with the next, which the shrink
/// takes off first) shrunk by fitEvenOutputRows until they give an even
/// number of output rows; at least 2.
int32_t evenRowStep(const ConvPlan& pPlan, int32_t pRowStep) {
  const ConvPlan& p = pPlan;
  const int32_t rows = std::min(p.H, (pRowStep - 1) * p.sh - p.top + p.ekh);
  // Input rows below the last output row's window.
  const int32_t spare = std::max(0, p.H - ((p.oH - 1) * p.sh - p.top + p.ekh));
  const int32_t overlap = p.kh - p.sh + p.top;
  const int32_t fitted =
      fitEvenOutputRows(rows + overlap, p.kh, p.ekh, p.top, p.sh, spare, p.H, p.oH, -p.top, 0, true, true);
  const int32_t n = std::min(fitted >= p.H - spare ? p.oH : (fitted + p.top - p.ekh) / p.sh + 1, pRowStep);
  // A window that reaches the bottom padding already (the rows cut to the
  // input's) leaves the count odd: one output row fewer.
  return std::max(2, n % 2 == 0 ? n : pRowStep - 1);
}

/// Programs every tile of the convolution into the record; false (record
/// emptied) when it cannot be tiled or a tile is refused.
bool emitConvTiles(QELVTargetContext& pContext, QELVOperator& pRecord, const ConvOperands& pOps,
                   const onnc::Conv* pConv, const onnc::ConvTranspose* pDeconv,
                   const onnc::ComputeOperator* pAct1, const onnc::ComputeOperator* pAct2,
                   const std::string& pKind) {
  const onnc::Tensor& x = *pOps.input;
  const onnc::Tensor& w = *pOps.weight;
  const onnc::Tensor& y = *pOps.output;
  // The layer as the model names it: its node's name, else its output's.
  const onnc::ComputeOperator* op = pConv ? static_cast<const onnc::ComputeOperator*>(pConv) : pDeconv;
  const std::string layer = op ? modelLayerName(*op) : y.getName();
  auto decline = [&](const std::string& pReason) {
    QELV_LOG_W("T4 %s %s stays on the CPU: %s", pKind.c_str(), qelv::quoted(layer).c_str(), pReason.c_str());
    pRecord.regTasks.clear();
    return false;
  };
  if (w.dims.size() != 4 || y.dims.size() < 4 || x.dims.size() < 4)
    return decline("the tiles take 2-D convolutions of 4-D features only");
  ConvPlan p;
  std::vector<int64_t> xd = x.dims;
  if (xd.size() == 5)
    xd = {xd[0] * xd[1], xd[2], xd[3], xd[4]};
  p.N = static_cast<int32_t>(xd[0]), p.C = static_cast<int32_t>(xd[1]);
  p.H = static_cast<int32_t>(xd[2]), p.W = static_cast<int32_t>(xd[3]);
  p.K = static_cast<int32_t>(w.dims[0]), p.Cw = static_cast<int32_t>(w.dims[1]);
  if (pDeconv) {
    // A transposed convolution's weights are [C, K / group, kh, kw]: its
    // kernels are the output channels, each over C / group input channels.
    // A depthwise one's weights lie for the NPU as one kernel over the C
    // channels, and its core counts the channels from there.
    const int32_t g = std::max<int32_t>(1, static_cast<int32_t>(pDeconv->group.value()));
    p.K = static_cast<int32_t>(w.dims[1]) * g, p.Cw = static_cast<int32_t>(w.dims[0]) / g;
    if (isDepthwiseConvTranspose(*pDeconv))
      p.Cw = static_cast<int32_t>(w.dims[0]);
  }
  p.kh = static_cast<int32_t>(w.dims[2]), p.kw = static_cast<int32_t>(w.dims[3]);
  const std::array<int32_t, 4> yd = dims4(y);
  p.oH = yd[2], p.oW = yd[3];
  const onnc::IntsAttr& pads = pConv ? pConv->pads : pDeconv->pads;
  const onnc::IntsAttr& strides = pConv ? pConv->strides : pDeconv->strides;
  const onnc::IntsAttr& dilations = pConv ? pConv->dilations : pDeconv->dilations;
  p.top = attr(pads, 0, 0), p.left = attr(pads, 1, 0);
  p.bottom = attr(pads, 2, 0), p.right = attr(pads, 3, 0);
  p.sh = attr(strides, 0, 1), p.sw = attr(strides, 1, 1);
  p.dh = attr(dilations, 0, 1), p.dw = attr(dilations, 1, 1);
  p.ekh = (p.kh - 1) * p.dh + 1, p.ekw = (p.kw - 1) * p.dw + 1;
  p.depthwise = pConv ? isDepthwiseConv(*pConv) : isDepthwiseConvTranspose(*pDeconv);
  p.fullWindow = pConv && isFullWindowConv(*pConv, x, w);
  p.fromInput = onnc::InputOperator::isKind(getDefiningOperator(x));
  p.wp = npuPrecision(pContext, w);
  p.ip = npuPrecision(pContext, x);
  p.op = npuPrecision(pContext, y);
  if (p.wp[0] == 0 || p.ip[0] == 0 || p.op[0] == 0)
    return decline("element types the NPU does not take (weights, input or output)");
  // The transposed core inserts the zeros itself: its tiles follow the
  // output of a stride-1 convolution of the zero-inserted input.
  if (pDeconv && (p.sh > 8 || p.sw > 8))
    return decline("a transposed convolution's stride above 8");
  const int32_t atomicK = pContext.getAtomicK(p.wp[0]);
  // Kernel groups: as many kernels as leave at least one bank to the rows.
  int32_t group = p.K;
  while (group > atomicK && weightBanksFor(pContext, p, group) >= pContext.cbuf_banks)
    group = std::max(atomicK, alignUp(group / 2, atomicK));
  const int32_t banks = weightBanksFor(pContext, p, group);
  if (banks >= pContext.cbuf_banks || (p.depthwise && group != p.K))
    return decline("the weights do not fit the CBUF");
  const int32_t groups = ceilDiv(p.K, group);
  const int32_t ib = p.ip[0], iB = p.ip[1];
  const int32_t ctAligned = alignUp(p.C, pContext.atom_bits / 8 / iB);
  const int64_t budget = static_cast<int64_t>(pContext.cbuf_banks - banks) * pContext.cbuf_bank_entries;
  auto rowEntries = [&](int32_t pWidth) {
    return pContext.getDatainEntries(pWidth, ctAligned, ib);
  };
  // Column tiles: a transposed convolution takes the whole input in one
  // tile; a convolution's tiles come from the column plan (input column
  // boundaries, each the first column of a tile's first window), turned
  // into the output columns each tile gives.
  std::vector<int32_t> colStarts{0};
  if (pDeconv) {
    int32_t fitWidth = 0;
    for (int32_t cand = std::min(p.W, pContext.conv_tile_limit - 1); cand > 0; --cand)
      if (static_cast<int64_t>(rowEntries(cand)) * std::min(p.H, p.ekh) <= budget &&
          rowEntries(cand) <= pContext.datain_entries_limit) {
        fitWidth = cand;
        break;
      }
    if (fitWidth < p.W)
      return decline("buffer overflow!!! (the input's rows do not fit the CBUF in one tile)");
  } else {
    const std::vector<int32_t> bounds = planConvColumnTiles(
        pContext, {p.N, p.C, p.H, p.W}, {p.K, p.Cw, p.kh, p.kw}, {p.N, p.K, p.oH, p.oW},
        {p.sh, p.sw}, {p.top, p.left, p.bottom, p.right}, {p.dh, p.dw}, iB, ctAligned, banks);
    // A fully-connected window takes one tile over the whole input.
    if (bounds.size() < 2 || (p.fullWindow && bounds.size() != 2))
      return decline("buffer overflow!!! (no column tile fits the CBUF)");
    for (size_t t = 1; t + 1 < bounds.size(); ++t) {
      const int32_t start = std::min(p.oW, (bounds[t] + p.left) / p.sw);
      if (start > colStarts.back())
        colStarts.push_back(start);
    }
  }
  colStarts.push_back(p.oW);
  const int32_t atomBytes = pContext.atom_bits / 8;
  const int32_t biasBytes = pOps.bias ? std::max(1, onnc::getElementSize(pOps.bias->kind())) : 4;
  const int32_t kernelBytes = (p.depthwise ? 1 : alignUp(p.Cw, atomBytes / std::max(1, p.wp[1]))) *
                              p.kh * p.kw * std::max(1, p.wp[1]);
  for (int32_t n = 0; n < p.N; ++n)
    for (int32_t g = 0; g < groups; ++g) {
      const int32_t k0 = g * group, kt = std::min(group, p.K - k0);
      for (size_t tile = 0; tile + 1 < colStarts.size(); ++tile) {
        const int32_t ox0 = colStarts[tile], ox1 = colStarts[tile + 1];
        const int32_t ix0 = pDeconv ? 0 : std::max(0, ox0 * p.sw - p.left);
        const int32_t ixEnd = pDeconv ? p.W : std::min(p.W, (ox1 - 1) * p.sw - p.left + p.ekw);
        const int32_t padL = std::max(0, p.left - ox0 * p.sw);
        const int32_t padR = std::max(0, (ox1 - 1) * p.sw - p.left + p.ekw - p.W);
        const int32_t wt = ixEnd - ix0;
        // Rows of one segment: as many output rows as the banks hold.
        int32_t rowStep = p.oH;
        while (!pDeconv && rowStep > 1 && static_cast<int64_t>(rowEntries(wt)) *
                                      std::min(p.H, (rowStep - 1) * p.sh + p.ekh) >
                                  budget)
          rowStep = std::max(1, rowStep / 2);
        // An 8-bit image of 1, 3 or 4 channels from the model input, 16
        // columns a line, is read two output rows at a time: its segments
        // keep an even count of output rows (only the last may be odd, and
        // that one the core reads row by row).
        const bool rowPairs = !pDeconv && p.fromInput && (p.C == 1 || p.C == 3 || p.C == 4) &&
                              wt % 16 == 0 && p.ip[0] == 8;
        if (rowPairs && rowStep < p.oH && rowStep % 2 != 0)
          rowStep = evenRowStep(p, rowStep);
        for (int32_t oy0 = 0; oy0 < p.oH; oy0 += rowStep) {
          const int32_t oy1 = std::min(p.oH, oy0 + rowStep);
          const int32_t iy0 = pDeconv ? 0 : std::max(0, oy0 * p.sh - p.top);
          const int32_t iyEnd = pDeconv ? p.H : std::min(p.H, (oy1 - 1) * p.sh - p.top + p.ekh);
          if (static_cast<int64_t>(rowEntries(wt)) * (iyEnd - iy0) > budget && !p.fullWindow)
            return decline("a row segment's window rows do not fit the CBUF");
          ConvParams c;
          c.depthwise = p.depthwise;
          c.auxFlag = pDeconv ? 1 : 0;
          c.fullWindow = p.fullWindow;
          c.fromModelInput = p.fromInput;
          c.firstRowSegment = oy0 == 0;
          c.lastRowSegment = oy1 == p.oH;
          c.firstKernelGroup = g == 0;
          c.lastKernelGroup = g == groups - 1;
          c.hasBias = pOps.bias != nullptr;
          c.kernelsSplit = pDeconv ? 0 : (groups > 1);
          c.weightsResident = groups == 1;
          c.weightBanks = banks;
          c.inputShape = {p.N, p.C, p.H, p.W};
          c.inputLineWidth = p.W;
          c.taskInput = {n, p.C, iyEnd - iy0, wt};
          c.kernelShape = {kt, p.Cw, p.kh, p.kw};
          c.outputShape = {yd[0], yd[1], p.oH, p.oW};
          c.taskOutput = {iyEnd - iy0, kt, oy1 - oy0, ox1 - ox0};
          c.dilations = {p.dh, p.dw};
          c.strides = {p.sh, p.sw};
          if (pDeconv)
            c.pads = {p.top, p.left, p.bottom, p.right};
          else
            c.pads = {std::max(0, p.top - oy0 * p.sh), padL,
                      std::max(0, (oy1 - 1) * p.sh - p.top + p.ekh - p.H), padR};
          c.inputOffset = (iy0 * p.W + ix0) * atomBytes;
          c.firstInputColumn = ix0;
          c.firstInputRow = iy0;
          c.firstInputChannel = 0;
          c.outputOffset = (oy0 * p.oW + ox0) * atomBytes +
                           alignUp(k0, atomBytes / std::max(1, p.op[1])) / (atomBytes / std::max(1, p.op[1])) *
                               surfaceOf(pContext, static_cast<int64_t>(p.oH) * p.oW) * atomBytes;
          if (pDeconv) {
            // The transposed core adds no batch term to the addresses: image
            // n's input and output lie n whole images on, as the convolution
            // core places them.
            const int32_t cp = alignUp(p.C, ib == 8 ? 16 : 8);
            const int32_t ocp = alignUp(yd[1], p.op[0] == 8 ? 16 : 8);
            c.inputOffset += surfaceOf(pContext, static_cast<int64_t>(p.H) * p.W) * cp * iB * n;
            c.outputOffset += surfaceOf(pContext, static_cast<int64_t>(p.oH) * p.oW) * ocp * p.op[1] * n;
          }
          c.weightOffset = k0 * kernelBytes;
          c.biasOffset = k0 * biasBytes;
          c.weightPrecision = p.wp;
          c.inputPrecision = p.ip;
          c.outputPrecision = p.op;
          TaskPtr task = pContext.createRegisterTask();
          const CoreRefusal refused = pConv ? emitConvCore(pContext, pOps, c, task)
                                            : emitConvTransposeCore(pContext, pOps, c, task);
          if (refused)
            return decline(refused.reason);
          Region tile;
          makeRegion4d(tile, n, k0, oy0, ox0, 1, kt, oy1 - oy0, ox1 - ox0);
          for (const onnc::ComputeOperator* act : {pAct1, pAct2})
            if (act && emitFusedPiecewiseActivation(pContext, *act, task, outputWindowOf(tile)) != 0)
              return decline("no free sub-stage for its activation");
          if (x.surfaceCount > 1)
            task->setReg100CBits12_4(3);
          pRecord.regTasks.push_back(task);
        }
      }
    }
  return !pRecord.regTasks.empty();
}

/// The operands of a fused convolution: its own values, the Conv's
/// attributes.
ConvOperands fusedOperands(const onnc::ComputeOperator& pFused, const onnc::ComputeOperator& pConv,
                           unsigned pOwnInputs) {
  ConvOperands o;
  o.attrs = &pConv;
  o.input = static_cast<const onnc::Tensor*>(pFused.getInput(0));
  o.weight = static_cast<const onnc::Tensor*>(pFused.getInput(1));
  o.bias = pOwnInputs > 2 && pFused.getNumOfInputs() > 2
               ? static_cast<const onnc::Tensor*>(pFused.getInput(2))
               : nullptr;
  o.output = static_cast<const onnc::Tensor*>(pFused.getOutput(0));
  return o;
}

} // namespace

void QELVRegisterEmitVisitorT4::visit(const onnc::Conv& pOp) {
  if (m_Query)
    return;
  auto r = newRecord();
  if (emitConvTiles(*m_Context, *r, operandsOf(pOp), &pOp, nullptr, nullptr, nullptr, "Conv"))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorT4::visit(const ConvActivation& pOp) {
  if (m_Query)
    return;
  if (!fusesPiecewise(pOp.activation, pOp.secondActivation)) {
    QELV_LOG_W("T4 %s %s stays on the CPU: its fused activation has no stage programme",
               pOp.getTypeName().str().c_str(), qelv::quoted(outputTensor(pOp).getName()).c_str());
    return;
  }
  auto r = newRecord();
  const ConvOperands o = fusedOperands(pOp, pOp.conv, pOp.conv.getNumOfInputs());
  if (emitConvTiles(*m_Context, *r, o, &pOp.conv, nullptr, pOp.activation, pOp.secondActivation,
                    pOp.getTypeName().str()))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorT4::visit(const onnc::ConvTranspose& pOp) {
  if (m_Query)
    return;
  auto r = newRecord();
  if (emitConvTiles(*m_Context, *r, operandsOf(pOp), nullptr, &pOp, nullptr, nullptr, "ConvTranspose"))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorT4::visit(const ConvTransposeActivation& pOp) {
  if (m_Query)
    return;
  if (!fusesPiecewise(pOp.activation, nullptr)) {
    QELV_LOG_W("T4 %s %s stays on the CPU: its fused activation has no stage programme",
               pOp.getTypeName().str().c_str(), qelv::quoted(outputTensor(pOp).getName()).c_str());
    return;
  }
  auto r = newRecord();
  const ConvOperands o =
      fusedOperands(pOp, pOp.convTranspose, pOp.convTranspose.getNumOfInputs());
  if (emitConvTiles(*m_Context, *r, o, nullptr, &pOp.convTranspose, pOp.activation, nullptr,
                    pOp.getTypeName().str()))
    recordIfEmitted(pOp, r);
}

} // namespace t4
} // namespace qelv
