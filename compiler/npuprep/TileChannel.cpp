//===- TileChannel.cpp - Convolutions split along their input channels ----===//
//
// A convolution whose input rows and weights do not fit the convolution
// buffer's banks together becomes N parallel branches, each convolving a
// slice of the input channels with the matching slice of the weights, and a
// chain of Adds summing the branch results. Branches compute in float16: an
// input of another type is converted to float16 first, and an output of
// another type is converted back at the end.
//
//===----------------------------------------------------------------------===//
#include "GraphEditing.h"

#include <onnc/Core/PassManager.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Module.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/PipelineSteps.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/npuprep/TilingPasses.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelv {

using namespace npu;

namespace {

// Rebuilds a Conv or ConvTranspose that is too large for the convolution buffer as a Split,
// several narrower convolutions and a chain of Adds. ChannelTiler::run reads the operator into a
// ConvParts, tests it, and settles branch count and width before it touches the graph; the helpers
// then work from that same ConvParts. Input slices and weight slices are cut with one shared
// width, which keeps input channels and weight channels in step. The replaced operator is erased
// last, once its weights have been copied into the branches.
struct ConvParts {
  onnc::ComputeOperator* op = nullptr;
  bool transposed = false;
  onnc::Tensor* X = nullptr;
  onnc::Tensor* W = nullptr;
  onnc::Tensor* B = nullptr;
  onnc::Tensor* Y = nullptr;
  std::vector<int32_t> Wd;
  int32_t dh = 1, dw = 1;
  int64_t group = 1;
};

/// The quantisation fields a float16 branch tensor takes from pFrom.
void takeBranchFields(const onnc::Tensor& pFrom, onnc::Tensor& pTo) {
  pTo.min = pFrom.min;
  pTo.max = pFrom.max;
  pTo.qcoeff = pFrom.qcoeff;
  pTo.qmethod = pFrom.qmethod;
  pTo.layoutCountA = pFrom.layoutCountA;
  pTo.layoutCountB = pFrom.layoutCountB;
  // The value range and layout counts carry over, but scale and zero point are dropped: the branch
  // tensor is marked as unquantised float16.
  pTo.dtype = "float16";
  pTo.quantized = false;
  pTo.scale.clear();
  pTo.zeroPoint.clear();
}

onnc::Tensor* float16Like(onnc::ComputeGraph& pGraph, const std::string& pName,
                          const onnc::Tensor& pFrom, const onnc::Tensor::Dimensions& pDims) {
  onnc::Tensor* t = addTensorOfKind(pGraph, onnc::Value::kFloat16, pName);
  t->setDimensions(pDims);
  takeBranchFields(pFrom, *t);
  return t;
}

int32_t branchWidth(const QELVTargetContext& pContext, int32_t pChannels, int32_t pBranches) {
  // Rounds the share of one branch up twice. With 100 channels, 2 branches, a = 8, atom = 32 and
  // 128-byte entries, p is 50 and e is 56, which leaves 24 channels past the last full atom. Those
  // grow to 32, so the width is 64 and the branches take 64 and 36 channels.
  const int32_t p = (pChannels + pBranches - 1) / pBranches;
  const int32_t a = pContext.atom_bits / 16;
  // The mask rounds up correctly only while a is a power of two.
  const int32_t e = (p + a - 1) & -a;
  const int32_t atom = pContext.getAtomicC(16);
  const int32_t r = atom > 0 ? e % atom : 0;
  if (r == 0)
    return e;
  const int32_t h = pContext.cbuf_entry_bytes / 2;
  const int32_t q = pContext.cbuf_entry_bytes / 8;
  // Chooses a full, half or quarter entry for the leftover channels, the smallest that still holds
  // r: h = 64 and r = 24 give k = 1, hence 32. The small addend keeps an exact power of two from
  // truncating to the exponent below.
  const int32_t k = static_cast<int32_t>(std::log2(double(h) / std::max(q, r)) + 0.0001);
  return e - r + h / (1 << k);
}

onnc::Tensor* createBranchWeight(onnc::ComputeGraph& pGraph, const ConvParts& pConv, int32_t pIndex,
                                 int32_t pWidth) {
  const std::vector<int32_t>& Wd = pConv.Wd;
  // Input channels are dimension 0 of a transposed weight but dimension 1 of a Conv weight.
  const int32_t t = pConv.transposed ? Wd[0] : Wd[1];
  // The last branch takes what is left: with 100 channels and a width of 64, branch 1 gets
  // min(128, 100) - 64 = 36.
  const int32_t v = std::min(pWidth * (pIndex + 1), t) - pWidth * pIndex;
  const onnc::Tensor::Dimensions dims =
      pConv.transposed ? onnc::Tensor::Dimensions{v, Wd[1], Wd[2], Wd[3]}
                       : onnc::Tensor::Dimensions{Wd[0], v, Wd[2], Wd[3]};
  const std::string name = branchConstantName(pGraph, *pConv.W, pIndex);
  onnc::Tensor* slice = addFloatConstant(pGraph, name, dims, nullptr);
  slice->dtype = "float16";
  slice->quantized = false;
  slice->qmethod = "layer";
  slice->zeroPoint = {0};
  slice->scale = {1.0f};
  slice->max = pConv.W->max;
  slice->min = pConv.W->min;

  const float* src = floatData(*pConv.W);
  float* dst = reinterpret_cast<float*>(slice->data->bytes());
  const int64_t plane = int64_t(Wd[2]) * Wd[3];
  // Without readable source weights the slice is zero-filled and still returned, so the branch
  // keeps a weight of the right shape.
  if (!src || !dst) {
    if (dst)
      std::memset(dst, 0, slice->data->size);
    return slice;
  }
  // Here the input channels are the outermost dimension, so a branch is one contiguous block.
  if (pConv.transposed) {
    const int64_t block = int64_t(v) * Wd[1] * plane;
    std::memcpy(dst, src + int64_t(pIndex) * pWidth * Wd[1] * plane, block * 4);
  } else {
    // Each output channel holds its own run of input channels, so the slice is gathered run by
    // run. For weights [2, 100, 3, 3], width 64, branch 1 and o = 1, it reads from (100 + 64) * 9
    // = 1476 and writes at 36 * 9 = 324.
    for (int32_t o = 0; o < Wd[0]; ++o)
      std::memcpy(dst + int64_t(o) * v * plane, src + (int64_t(o) * Wd[1] + int64_t(pIndex) * pWidth) * plane,
                  int64_t(v) * plane * 4);
  }
  return slice;
}

/// The branch convolution with O's attributes.
onnc::ComputeOperator* createBranchConv(onnc::ComputeGraph& pGraph, const ConvParts& pConv,
                                        const std::string& pName) {
  // Kernel shape comes from the weight and dilations from the values run() settled, so both are
  // filled in even if the operator left these attributes empty.
  const onnc::Tensor::Dimensions kernel = {pConv.Wd[2], pConv.Wd[3]};
  const onnc::Tensor::Dimensions dilations = {pConv.dh, pConv.dw};
  if (pConv.transposed) {
    const auto& o = static_cast<const onnc::ConvTranspose&>(*pConv.op);
    auto* c = pGraph.addOperator<onnc::ConvTranspose>();
    c->pads = o.pads.value().empty() ? std::vector<int64_t>(4, 0) : o.pads.value();
    c->output_padding =
        o.output_padding.value().empty() ? std::vector<int64_t>(2, 0) : o.output_padding.value();
    c->dilations = dilations;
    c->kernel_shape = kernel;
    c->strides = o.strides.value();
    c->group = pConv.group;
    c->auto_pad = o.auto_pad.value();
    c->setInstanceName("ConvTranspose:" + pName);
    return c;
  }
  const auto& o = static_cast<const onnc::Conv&>(*pConv.op);
  auto* c = pGraph.addOperator<onnc::Conv>();
  c->pads = o.pads.value();
  c->dilations = dilations;
  c->kernel_shape = kernel;
  c->strides = o.strides.value();
  c->group = pConv.group;
  c->auto_pad = o.auto_pad.value();
  c->setInstanceName("Conv:" + pName);
  return c;
}

class ChannelTiler {
public:
  ChannelTiler(QELVTargetContext& pContext, onnc::ComputeGraph& pGraph)
      : m_Context(pContext), m_Graph(pGraph) {}

  /// Splits the convolution when it does not fit; the first operator it
  /// appended, or null when it left the convolution alone.
  onnc::ComputeOperator* run(onnc::ComputeOperator& pOp);

private:
  QELVTargetContext& m_Context;
  onnc::ComputeGraph& m_Graph;
};

// Every refusal returns before the operands are detached, so a convolution that is left alone
// keeps its inputs, outputs and attributes unchanged. Keep new checks above that point.
onnc::ComputeOperator* ChannelTiler::run(onnc::ComputeOperator& pOp) {
  ConvParts c;
  c.op = &pOp;
  c.transposed = onnc::ConvTranspose::isKind(&pOp);
  if (pOp.getNumOfInputs() < 2 || pOp.getNumOfOutputs() < 1)
    return nullptr;
  c.X = pOp.getInputTensor(0);
  c.W = pOp.getInputTensor(1);
  c.B = pOp.getNumOfInputs() == 3 ? pOp.getInputTensor(2) : nullptr;
  c.Y = pOp.getOutputTensor(0);
  // The slicing code indexes four weight dimensions and the channel dimension of X, so lower ranks
  // are turned away here.
  if (!c.X || !c.W || !c.Y || c.W->qcoeff > 0 || c.W->getNumOfDimensions() != 4 ||
      c.X->getNumOfDimensions() < 2)
    return nullptr;
  const int32_t C = static_cast<int32_t>(c.X->dimension(1));
  c.Wd = dims32(*c.W);
  const std::vector<int64_t>& dil = c.transposed
                                        ? static_cast<const onnc::ConvTranspose&>(pOp).dilations.value()
                                        : static_cast<const onnc::Conv&>(pOp).dilations.value();
  if (dil.size() >= 2) {
    c.dh = static_cast<int32_t>(dil[0]);
    c.dw = static_cast<int32_t>(dil[1]);
  }
  c.group = c.transposed ? static_cast<const onnc::ConvTranspose&>(pOp).group.value()
                         : static_cast<const onnc::Conv&>(pOp).group.value();
  // A depthwise weight has a single channel in dimension 1, which leaves nothing to divide among
  // branches.
  if (c.group == c.Wd[0] && c.Wd[1] == 1 && c.group > 1)
    return nullptr;
  const int bytes = onnc::getElementSize(c.X->getKind());
  const int size = static_cast<int>(onnc::getElementCount(*c.Y));
  // Mind the direction of this test: a false result leaves the convolution alone, a true one leads
  // to the split.
  if (!m_Context.checkFeatureFitsBanks(c.Wd, size, {c.dh, c.dw}, bytes, false, c.transposed, false))
    return nullptr;

  int32_t N = std::max(2, findMinTileCount(m_Context, c.Wd, size, {c.dh, c.dw}, c.transposed, false));
  // Rounding the width up can lower the count again. With 72 channels, N = 4 and the figures used
  // in branchWidth, w becomes 32 and only 3 branches remain: 32, 32 and 8.
  const int32_t w = branchWidth(m_Context, C, N);
  // Branches past the input channels would be empty.
  N = std::min(N, (C + w - 1) / w);
  // Reached when one rounded width already covers the input channels, as with 8 channels and a
  // width of 16.
  if (N < 2) {
    QELV_LOG_W("%s does not fit the convolution buffer, and its %d input channels cannot be "
               "split further",
               qelv::quoted(pOp.getInstanceName()).c_str(), C);
    return nullptr;
  }

  onnc::ComputeOperator* first = nullptr;
  auto note = [&](onnc::ComputeOperator* pNew) {
    if (!first)
      first = pNew;
    return pNew;
  };
  // X and Y are attached to new operators below, so the old one has to let go of them first.
  pOp.removeAllOutputs();
  pOp.removeAllInputs();

  // The tensor the split reads: X itself when it is float16, else a copy.
  onnc::Tensor* S = c.X;
  bool converted = false;
  if (c.X->getKind() != onnc::Value::kFloat16) {
    S = float16Like(m_Graph, firstFreeName(m_Graph, "%s_branch_%d__float16", c.X->getName()), *c.X,
                    c.X->getDimensions());
    note(addDataConvert(m_Graph, *c.X, *S, 0));
    converted = true;
  }

  auto* split = m_Graph.addOperator<onnc::Split>();
  note(split);
  split->setInstanceName("Split:" + nameAfterColon(pOp));
  std::vector<int64_t> sizes;
  // The sizes add up to C, and capping N above keeps the last one positive.
  for (int32_t i = 0; i < N; ++i)
    sizes.push_back(std::min(w, C - i * w));
  split->split = sizes;
  split->axis = 1;
  addInput(m_Graph, *split, *S, converted ? kArcInternal : 0);

  const std::string base = nameAfterColon(*split);
  // Builds one branch and returns its result tensor. Split outputs are matched to the sizes by
  // position, so the calls must run from i = 0 upwards.
  auto branch = [&](int32_t i) {
    onnc::Tensor::Dimensions sliceDims = S->getDimensions();
    sliceDims[1] = std::min<int64_t>(w, S->dimension(1) - int64_t(i) * w);
    onnc::Tensor* slice =
        float16Like(m_Graph, firstFreeName(m_Graph, "%s_branch_%d", S->getName()), *S, sliceDims);
    addOutput(*split, *slice);
    onnc::Tensor* weight = createBranchWeight(m_Graph, c, i, w);
    onnc::Tensor* out =
        float16Like(m_Graph, branchConstantName(m_Graph, *c.Y, i), *c.Y, c.Y->getDimensions());
    onnc::ComputeOperator* conv = createBranchConv(m_Graph, c, formatString("%s_branch%d", base.c_str(), i));
    addInput(m_Graph, *conv, *slice, kArcInternal);
    addInput(m_Graph, *conv, *weight, kArcConstant);
    // The branch results are summed, so the bias may enter only once; given to three branches, it
    // would be added three times.
    if (i == 0 && c.B) {
      c.B->dtype = "float32";
      addInput(m_Graph, *conv, *c.B, kArcConstant);
    }
    addOutput(*conv, *out);
    return out;
  };

  // Running sum: each Add takes the sum so far and the next branch. The last Add writes straight
  // into Y when Y is float16, otherwise into one more partial tensor that is converted to Y after
  // the loop.
  onnc::Tensor* sum = branch(0);
  for (int32_t i = 1; i < N; ++i) {
    auto* add = m_Graph.addOperator<onnc::Add>();
    addInput(m_Graph, *add, *sum, kArcInternal);
    onnc::Tensor* partial =
        i == N - 1 && c.Y->getKind() == onnc::Value::kFloat16
            ? c.Y
            : float16Like(m_Graph,
                          freeName(m_Graph, formatString("%s_branch_0_to_%d", c.Y->getName().c_str(), i)),
                          *c.Y, c.Y->getDimensions());
    addOutput(*add, *partial);
    onnc::Tensor* out = branch(i);
    addInput(m_Graph, *add, *out, kArcInternal);
    sum = partial;
  }
  if (c.Y->getKind() != onnc::Value::kFloat16)
    addDataConvert(m_Graph, *sum, *c.Y, kArcInternal);

  // The bias is not handed over with the weight, because branch 0 still reads it.
  eraseReplaced(m_Graph, pOp, *c.W, nullptr);
  return first;
}

} // namespace

QELVTileChannel::ReturnType QELVTileChannel::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  QELV_LOG_D(">>>>>> start: %s", getPassName().data());
  bool changed = false;
  // Without a target context there are no buffer sizes to test against, so the graph is reported
  // as unchanged.
  if (m_Context) {
    ChannelTiler tiler(*m_Context, pGraph);
    changed = rewriteOperators(pGraph, [&](onnc::ComputeOperator& pOp) {
      return onnc::Conv::isKind(&pOp) || onnc::ConvTranspose::isKind(&pOp) ? tiler.run(pOp)
                                                                          : nullptr;
    });
  }
  QELV_LOG_D("<<<<<<<< end: %s", getPassName().data());
  return changed ? kModuleChanged : kModuleNoChanged;
}

namespace {
void addTileChannel(onnc::PassManager& pPM, const PipelineStepArgs& pArgs) {
  pPM.add(new QELVTileChannel(pArgs.context), pArgs.backend);
}
} // namespace
QELV_PIPELINE_STEP(QELVTileChannel, addTileChannel);

} // namespace qelv
