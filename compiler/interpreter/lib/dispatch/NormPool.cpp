//===- NormPool.cpp - Dispatch of normalisation, pooling, region, resize --===//
//
// The tables of the normalisation, pooling, reduction, soft-max, region and
// resize operators. Their kernels (NormPoolKernels.h) are written in
// lib/kernels/; a row whose kernel is not written yet fails the run naming
// it (PendingKernels.h).
//
//===----------------------------------------------------------------------===//
#include <onnc/IR/Compute/Operators.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/NormPoolKernels.h>

#include "Rows.h"

#include <utility>

namespace qelv {
namespace {

using namespace interp;

// ------------------------------------------------------------ normalisation

// The running statistics of training mode are not computed.
template <typename T>
void batchNorm(onnc::BatchNormalization& pOp, const Context&) {
  // The kernel call below is given output 0 alone, so a node that declares more outputs stops the
  // run here rather than leave them unwritten.
  if (pOp.getNumOfOutputs() > 1)
    fatal(1, "%s: the interpreter does not support the training mode's outputs",
          describe(pOp).c_str());
  // Inputs 1 to 4 are scale, bias, mean and variance in ONNX order. They go over as tensors, not
  // as typed pointers, because apart from the float row the table accepts any element type for
  // them and T describes X and Y only.
  QELV_CALL(computeBatchNormalization, T)(X(pOp), input(pOp, 1), input(pOp, 2), input(pOp, 3),
                                          input(pOp, 4), Y(pOp), pOp.epsilon.value());
}

// float X and Y take float parameters only; float16 and int8 ones any.
const Dispatch<onnc::BatchNormalization> s_BatchNormalization(
    {in(0), in(1), in(2), in(3), in(4), out(0)}, {
        {{kFloat, kFloat, kFloat, kFloat, kFloat, kFloat}, &batchNorm<float>},
        {{kFloat16, kAny, kAny, kAny, kAny, kFloat16}, &batchNorm<float16>},
        {{kInt8, kAny, kAny, kAny, kAny, kInt8}, &batchNorm<int8_t>},
        {{kInt16, kAny, kAny, kAny, kAny, kInt16}, &batchNorm<int16_t>},
    });

// Scale and bias (inputs 1 and 2) are not part of the table's key, so their element types do not
// influence which T is chosen; the kernel receives the tensors themselves.
template <typename T>
void instanceNorm(onnc::InstanceNormalization& pOp, const Context&) {
  QELV_CALL(computeInstanceNormalization, T)(X(pOp), input(pOp, 1), input(pOp, 2), Y(pOp),
                                             pOp.epsilon.value());
}
const Dispatch<onnc::InstanceNormalization> s_InstanceNormalization(
    {in(0), out(0)}, {QELV_XY_ROWS(instanceNorm)});

template <typename T>
void lrn(onnc::LRN& pOp, const Context&) {
  // The size is passed as the attribute holds it, while alpha, beta and bias go through single()
  // first. cxLrn keeps the same argument order for its own kernel.
  QELV_CALL(computeLRN, T)(X(pOp), Y(pOp), pOp.size.value(), single(pOp.alpha.value()),
                           single(pOp.beta.value()), single(pOp.bias.value()));
}
const Dispatch<onnc::LRN> s_LRN({in(0), out(0)}, {QELV_XY_ROWS(lrn)});

template <typename T>
void cxLrn(onnc::cxLRN& pOp, const Context&) {
  QELV_CALL(computeCxLRN, T)(X(pOp), Y(pOp), pOp.size.value(), single(pOp.alpha.value()),
                             single(pOp.beta.value()), single(pOp.bias.value()));
}
const Dispatch<onnc::cxLRN> s_cxLRN({in(0), out(0)}, {QELV_XY_ROWS(cxLrn)});

template <typename T>
void lpNorm(onnc::LpNormalization& pOp, const Context&) {
  QELV_CALL(computeLpNormalization, T)(X(pOp), Y(pOp), pOp.axis.value(), pOp.p.value());
}
// Refusal text for the axis and p that lpNorm hands to the kernel, judged against X's dims.
// Without an X operand there are no dims to judge, and the result is an empty string.
std::string lpNormAttributes(const onnc::LpNormalization& pOp) {
  const auto* x = operandOf(pOp, in(0));
  return x ? lpNormRefusal(x->dims, pOp.axis.value(), pOp.p.value()) : std::string();
}
// The default-constructed Note only fills the third place, so that the attribute check can be
// given as the fourth argument. The AveragePool and Resize tables do the same.
const Dispatch<onnc::LpNormalization> s_LpNormalization({in(0), out(0)}, {QELV_XY_ROWS(lpNorm)},
                                                        Dispatch<onnc::LpNormalization>::Note(),
                                                        &lpNormAttributes);

// Inputs 1 and 2 may be absent, hence optionalInput. They are outside the table's key too, so a
// node with or without them reaches the same row.
template <typename T>
void layerNorm(onnc::cxLayerNorm& pOp, const Context&) {
  QELV_CALL(computeCxLayerNorm, T)(X(pOp), optionalInput(pOp, 1), optionalInput(pOp, 2), Y(pOp),
                                   pOp.ElementwiseAffine.value(), pOp.NormalizedShape.value(),
                                   pOp.Eps.value(), pOp.emitted == 1);
}
// int16 in and out: the CPU layer norm of a T3 int8 build.
const Dispatch<onnc::cxLayerNorm> s_cxLayerNorm(
    {in(0), out(0)}, {QELV_XY_ROWS(layerNorm), QELV_XY_ROW(kInt16, layerNorm, int16_t)});

// ------------------------------------------------------------ pooling

/// Strides (1 when not given) and explicit pads of a pool: the attribute's,
/// or those its auto_pad asks for when none were written out (the pass that
/// writes them out may not have run).
template <typename Op>
void poolWindow(const Op& pOp, Ints& pStrides, Ints& pPads) {
  // Both results are overwritten, whatever the caller's vectors held. The check (poolPlanes) and
  // the runs (averagePool, maxPool) all derive their windows here, so a change to these rules
  // reaches both sides at once.
  const Ints& kernel = pOp.kernel_shape.value();
  pStrides = pOp.strides.value();
  // One stride for each kernel axis: a 3x3 kernel without strides gets {1, 1}.
  if (pStrides.empty())
    pStrides.assign(kernel.size(), 1);
  pPads = pOp.pads.value();
  // Pads hold the begins of all axes and then the ends, hence twice the kernel's rank: {0, 0, 0,
  // 0} for a 2-D kernel.
  if (pPads.empty())
    pPads.assign(2 * kernel.size(), 0);
  const std::string& mode = pOp.auto_pad.value();
  // Pads count as written out only if one of them is non-zero. A list of zeros is treated like a
  // missing one, so with a SAME mode it is still replaced below.
  bool written = false;
  for (int64_t p : pPads)
    written = written || p != 0;
  const auto* x0 = operandOf(pOp, in(0));
  const auto* y0 = operandOf(pOp, out(0));
  // Without both shapes auto_pad cannot be resolved; the strides and pads set so far stand as the
  // result.
  if (!x0 || !y0)
    return;
  const Tensor& x = *x0;
  const Tensor& y = *y0;
  // Pads are derived for 4-D tensors with a 2-D kernel only; any other rank, and any mode but the
  // two SAME ones, keeps the pads as they are. The rank tests also guard the fixed indices used in
  // the loop.
  if (written || (mode != "SAME_UPPER" && mode != "SAME_LOWER") || x.dims.size() != 4 ||
      y.dims.size() != 4 || kernel.size() != 2 || pStrides.size() != 2)
    return;
  // From here the layout is {begin 0, begin 1, end 0, end 1}, filled one spatial axis at a time;
  // dims 2 and 3 of X and Y are those axes.
  pPads.assign(4, 0);
  for (int axis = 0; axis < 2; ++axis) {
    // The padding needed for the last window to end at the padded input's edge, worked back from
    // Y's declared size. X 6, Y 3, stride 2 and kernel 3 give (3 - 1) x 2 + 3 - 6 = 1. No dilation
    // enters the formula, which agrees with maxPoolWindow refusing dilations other than 1.
    int64_t total = (y.dims[2 + axis] - 1) * pStrides[axis] + kernel[axis] - x.dims[2 + axis];
    // Strides longer than the kernel can leave input over: X 6, Y 3, stride 2 and kernel 1 give
    // -1, which means no padding.
    if (total < 0)
      total = 0;
    // An odd total puts its extra element at the end for SAME_UPPER and at the beginning for
    // SAME_LOWER: a total of 1 splits into 0 and 1, or into 1 and 0. An even total splits equally
    // in both modes.
    const int64_t begin = mode == "SAME_UPPER" ? total / 2 : total - total / 2;
    pPads[axis] = begin;
    pPads[axis + 2] = total - begin;
  }
}

/// The kernel's refusal of the pool's windows (as poolWindow gives them)
/// and planes.
template <typename Op>
std::string poolPlanes(const Op& pOp, int pAverage) {
  const auto* x = operandOf(pOp, in(0));
  const auto* y = operandOf(pOp, out(0));
  // Both shapes are arguments of the refusal, so nothing can be judged without them, and the
  // result is an empty string.
  if (!x || !y)
    return std::string();
  Ints strides, pads;
  poolWindow(pOp, strides, pads);
  return poolRefusal(x->dims, y->dims, strides, pOp.kernel_shape.value(), pads, pAverage);
}

// The kernel's windows are dense: a dilated MaxPool is refused.
std::string maxPoolWindow(const onnc::MaxPool& pOp) {
  // An empty list passes, as does {1, 1}; {2, 1} is refused. The test has to stand here because
  // computePool is given no dilations and would compute a dilated pool as a dense one.
  for (int64_t d : pOp.dilations.value())
    if (d != 1)
      return describe(pOp) + ": the interpreter does not support dilations " +
             dimsText(pOp.dilations.value());
  return poolPlanes(pOp, 0);
}

// The 1 marks an average pool, where maxPoolWindow passes 0; the kernel calls below carry the same
// flag.
std::string averagePoolWindow(const onnc::AveragePool& pOp) { return poolPlanes(pOp, 1); }

template <typename T>
void averagePool(onnc::AveragePool& pOp, const Context& pContext) {
  Ints strides, pads;
  poolWindow(pOp, strides, pads);
  // Average and maximum share computePool. Here the indices output is null and the storage order
  // 0, as both belong to MaxPool; the 1 after them selects the average, and count_include_pad
  // follows it.
  QELV_CALL(computePool, T)(X(pOp), Y(pOp), nullptr, strides, pOp.kernel_shape.value(), pads, 0,
                            1, pOp.count_include_pad.value(), pContext.generation);
}
// int16: a pool that the NPUs run in an int16 layer of a hybrid build.
const Dispatch<onnc::AveragePool> s_AveragePool({in(0), out(0)}, {
    QELV_XY_ROWS(averagePool), QELV_XY_ROW(kInt16, averagePool, int16_t),
}, Dispatch<onnc::AveragePool>::Note(), &averagePoolWindow);

template <typename T>
void maxPool(onnc::MaxPool& pOp, const Context& pContext) {
  Ints strides, pads;
  poolWindow(pOp, strides, pads);
  // Output 1, the indices, is optional and may be absent; storage_order concerns those indices.
  // The two zeros stand where averagePool passes its average flag and count_include_pad.
  QELV_CALL(computePool, T)(X(pOp), Y(pOp), optionalOutput(pOp, 1), strides,
                            pOp.kernel_shape.value(), pads, pOp.storage_order.value(), 0, 0,
                            pContext.generation);
}
// Only X and Y choose the row; the element type of the optional indices output is not examined by
// the table.
const Dispatch<onnc::MaxPool> s_MaxPool({in(0), out(0)}, {
    QELV_XY_ROWS(maxPool), QELV_XY_ROW(kInt16, maxPool, int16_t),
}, {"The interpreter does not support hybrid MaxPool", 1}, &maxPoolWindow);

template <typename T>
void globalAveragePool(onnc::GlobalAveragePool& pOp, const Context& pContext) {
  QELV_CALL(computeGlobalAveragePool, T)(X(pOp), Y(pOp), pContext.generation);
}
const Dispatch<onnc::GlobalAveragePool> s_GlobalAveragePool(
    {in(0), out(0)}, {QELV_XY_ROWS(globalAveragePool)});

template <typename T>
void globalMaxPool(onnc::GlobalMaxPool& pOp, const Context& pContext) {
  QELV_CALL(computeGlobalMaxPool, T)(X(pOp), Y(pOp), pContext.generation);
}
const Dispatch<onnc::GlobalMaxPool> s_GlobalMaxPool({in(0), out(0)},
                                                    {QELV_XY_ROWS(globalMaxPool)});

// T is the element type of X and Y, R that of the regions in input 1.
template <typename T, typename R>
void maxRoiPool(onnc::MaxRoiPool& pOp, const Context&) {
  QELV_CALL(computeMaxRoiPool, T, R)(X(pOp), input(pOp, 1), Y(pOp),
                                     single(pOp.spatial_scale.value()));
}
// Y has X's type in every row. A float X takes float regions only, while float16 and int8 ones
// take float, float16 or int8 regions.
const Dispatch<onnc::MaxRoiPool> s_MaxRoiPool({in(0), in(1), out(0)}, {
    {{kFloat, kFloat, kFloat}, &maxRoiPool<float, float>},
    {{kFloat16, kFloat16, kFloat16}, &maxRoiPool<float16, float16>},
    {{kFloat16, kFloat, kFloat16}, &maxRoiPool<float16, float>},
    {{kFloat16, kInt8, kFloat16}, &maxRoiPool<float16, int8_t>},
    {{kInt8, kInt8, kInt8}, &maxRoiPool<int8_t, int8_t>},
    {{kInt8, kFloat16, kInt8}, &maxRoiPool<int8_t, float16>},
    {{kInt8, kFloat, kInt8}, &maxRoiPool<int8_t, float>},
});

// ------------------------------------------------------------ reductions

#define QELV_REDUCTION(OP, KERNEL, KEEPDIMS)                                                   \
  template <typename T>                                                                        \
  void run##OP(onnc::OP& pOp, const Context&) {                                                \
    QELV_CALL(KERNEL, T)(X(pOp), Y(pOp), pOp.axes.value(), KEEPDIMS(pOp.keepdims.value()));    \
  }                                                                                            \
  const Dispatch<onnc::OP> s_##OP({in(0), out(0)}, {QELV_XY_ROWS(run##OP)});

// Each line defines both the run function and the table of its operator. The last argument is the
// cast applied to keepdims: int for the maximum and minimum, int64_t for the mean and sum.
QELV_REDUCTION(ReduceMax, computeReduceMax, static_cast<int>)
QELV_REDUCTION(ReduceMin, computeReduceMin, static_cast<int>)
QELV_REDUCTION(ReduceMean, computeReduceMean, static_cast<int64_t>)
QELV_REDUCTION(ReduceSum, computeReduceSum, static_cast<int64_t>)
#undef QELV_REDUCTION

template <typename T>
void argMax(onnc::ArgMax& pOp, const Context&) {
  // With select_last_index set, equal extremes give the last position instead of the first. The
  // axis is passed on as written, so a negative one reaches the kernel unchanged.
  QELV_CALL(computeArgMax, T)(X(pOp), Y(pOp), pOp.axis.value(), pOp.keepdims.value(),
                              pOp.select_last_index.value());
}
template <typename T>
void argMin(onnc::ArgMin& pOp, const Context&) {
  QELV_CALL(computeArgMin, T)(X(pOp), Y(pOp), pOp.axis.value(), pOp.keepdims.value(),
                              pOp.select_last_index.value());
}
// The result is a position, so output 0 is int64 for every type of X, and T names X's type alone.
#define QELV_ARG_ROWS(FN)                                                                      \
  {{kFloat, kInt64}, &FN<float>}, {{kFloat16, kInt64}, &FN<float16>}, {{kInt8, kInt64}, &FN<int8_t>}
const Dispatch<onnc::ArgMax> s_ArgMax({in(0), out(0)}, {QELV_ARG_ROWS(argMax)});
const Dispatch<onnc::ArgMin> s_ArgMin({in(0), out(0)}, {QELV_ARG_ROWS(argMin)});
#undef QELV_ARG_ROWS

// ------------------------------------------------------------ soft-max

#define QELV_SOFTMAX(OP, KERNEL)                                                               \
  template <typename A, typename B>                                                            \
  void run##OP(onnc::OP& pOp, const Context&) {                                                \
    QELV_CALL(KERNEL, A, B)(X(pOp), Y(pOp), pOp.axis.value());                                 \
  }
// These lines define the run functions only, with A as X's type and B as Y's. The tables are
// written separately because Softmax has int16 rows that the other two lack.
QELV_SOFTMAX(Softmax, computeSoftmax)
QELV_SOFTMAX(LogSoftmax, computeLogSoftmax)
QELV_SOFTMAX(cxSoftmax13, computeCxSoftmax13)
#undef QELV_SOFTMAX

#define QELV_SOFTMAX_ROWS(FN)                                                                  \
  {{kFloat, kFloat}, &FN<float, float>}, {{kFloat16, kFloat16}, &FN<float16, float16>},        \
      {{kFloat16, kFloat}, &FN<float16, float>}, {{kInt8, kInt8}, &FN<int8_t, int8_t>},        \
      {{kInt8, kFloat16}, &FN<int8_t, float16>}, {{kInt8, kFloat}, &FN<int8_t, float>}

const Dispatch<onnc::Softmax> s_Softmax({in(0), out(0)}, {
    QELV_SOFTMAX_ROWS(runSoftmax),
    {{kInt16, kInt16}, &runSoftmax<int16_t, int16_t>},
    {{kInt16, kFloat16}, &runSoftmax<int16_t, float16>},
    {{kInt16, kFloat}, &runSoftmax<int16_t, float>},
});
const Dispatch<onnc::LogSoftmax> s_LogSoftmax({in(0), out(0)},
                                              {QELV_SOFTMAX_ROWS(runLogSoftmax)});
const Dispatch<onnc::cxSoftmax13> s_cxSoftmax13({in(0), out(0)},
                                                {QELV_SOFTMAX_ROWS(runcxSoftmax13)});
#undef QELV_SOFTMAX_ROWS

// ------------------------------------------------------------ regions

template <typename T>
void roiAlign(onnc::RoiAlign& pOp, const Context&) {
  // Input 1 holds the regions and input 2 the batch index of each, which is why the table requires
  // int64 there. Regions are float in every row, so T alone is enough to choose the kernel.
  QELV_CALL(computeRoiAlign, T)(X(pOp), input(pOp, 1), input(pOp, 2), Y(pOp), pOp.mode.value(),
                                pOp.sampling_ratio.value(), single(pOp.spatial_scale.value()));
}
const Dispatch<onnc::RoiAlign> s_RoiAlign({in(0), in(1), in(2), out(0)}, {
    {{kFloat, kFloat, kInt64, kFloat}, &roiAlign<float>},
    {{kFloat16, kFloat, kInt64, kFloat16}, &roiAlign<float16>},
    {{kInt8, kFloat, kInt64, kInt8}, &roiAlign<int8_t>},
});

template <typename T, typename R>
void cxRoiAlign(onnc::cxRoiAlign& pOp, const Context&) {
  // No batch index tensor is passed here, unlike in roiAlign. The regions may have a type of their
  // own, so the kernel takes three type arguments: T, R for the regions, and T again.
  QELV_CALL(computeRoiAlign, T, R, T)(X(pOp), input(pOp, 1), Y(pOp), pOp.mode.value(),
                                      pOp.sampling_ratio.value(),
                                      single(pOp.spatial_scale.value()));
}
// A float16 X has no row for int8 regions here, although MaxRoiPool has one.
const Dispatch<onnc::cxRoiAlign> s_cxRoiAlign({in(0), in(1), out(0)}, {
    {{kFloat, kFloat, kFloat}, &cxRoiAlign<float, float>},
    {{kFloat16, kFloat16, kFloat16}, &cxRoiAlign<float16, float16>},
    {{kFloat16, kFloat, kFloat16}, &cxRoiAlign<float16, float>},
    {{kInt8, kInt8, kInt8}, &cxRoiAlign<int8_t, int8_t>},
    {{kInt8, kFloat16, kInt8}, &cxRoiAlign<int8_t, float16>},
    {{kInt8, kFloat, kInt8}, &cxRoiAlign<int8_t, float>},
});

// T and S are the types of inputs 0 and 1. The outputs' type is not a template argument: float16
// with float16 writes float16, but float16 with int8 writes float, so the pair T, S does not
// follow a single rule for the outputs.
template <typename T, typename S>
void proposal(onnc::cxProposal& pOp, const Context&) {
  QELV_CALL(computeCxProposal, T, S)(
      X(pOp), input(pOp, 1), input(pOp, 2), Y(pOp), output(pOp, 1), pOp.Base_size.value(),
      pOp.Feat_stride.value(), pOp.Image_size.value(), pOp.Min_size.value(),
      pOp.Post_nms_topn.value(), pOp.Pre_nms_topn.value(), pOp.Ratio.value(), pOp.Scale.value(),
      pOp.nms_thresh.value());
}
// Input 2's type is not examined.
const Dispatch<onnc::cxProposal> s_cxProposal({in(0), in(1), out(0), out(1)}, {
    {{kFloat, kFloat, kFloat, kFloat}, &proposal<float, float>},
    {{kFloat, kInt8, kFloat, kFloat}, &proposal<float, int8_t>},
    {{kFloat16, kFloat16, kFloat16, kFloat16}, &proposal<float16, float16>},
    {{kFloat16, kInt8, kFloat, kFloat}, &proposal<float16, int8_t>},
});

// ------------------------------------------------------------ resize

/// The coordinate and nearest modes the kernels compute pOp by. A nearest
/// Resize of tf_half_pixel_for_nn reads index R((o + 0.5) / s), the
/// half_pixel coordinate c = (o + 0.5) / s - 0.5 plus a half: rounded half
/// down, that is ceil(c); floored, c rounded half up. Its other rounding
/// modes, and a linear one, stay as they are (and are refused).
std::pair<std::string, std::string> resizeModes(const onnc::Resize& pOp) {
  std::string coordinate = pOp.coordinate_transformation_mode.value();
  std::string nearest = pOp.nearest_mode.value();
  // The rewrite holds for the nearest mode only; a linear or cubic Resize keeps its coordinate
  // mode's name.
  if (coordinate == "tf_half_pixel_for_nn" && pOp.mode.value() == "nearest") {
    // Ties show why ceil is right: for s = 1 and o = 0 the index is R(0.5), rounded half down to
    // 0, and c = 0 gives ceil(0) = 0. For s = 2 and o = 1, R(0.75) is 1 and ceil(0.25) is 1 as
    // well.
    if (nearest == "round_prefer_floor")
      return {"half_pixel", "ceil"};
    // For s = 0.5 and o = 0 the floor of 1.0 is 1, while c = 0.5 lies on a tie. It must round up
    // to give 1, so round_prefer_floor would read the wrong element.
    if (nearest == "floor")
      return {"half_pixel", "round_prefer_ceil"};
  }
  return {coordinate, nearest};
}

// The scales and sizes inputs are not passed: Y's dims are the result's.
template <typename T>
void resize(onnc::Resize& pOp, const Context&) {
  const std::pair<std::string, std::string> modes = resizeModes(pOp);
  // Input 1, the region of interest, is optional. The coordinate and nearest modes are the pair
  // from resizeModes, not the raw attributes, so the kernel needs no case for the rewritten form.
  QELV_CALL(computeResize, T)(X(pOp), optionalInput(pOp, 1), Y(pOp), modes.first,
                              pOp.exclude_outside.value(), pOp.mode.value(),
                              pOp.cubic_coeff_a.value(), pOp.extrapolation_value.value(),
                              modes.second);
}
// The check judges the same rewritten modes that resize passes to the kernel. With the raw
// attributes the two could disagree about a tf_half_pixel_for_nn node that the kernel can compute
// as half_pixel.
std::string resizeAttributes(const onnc::Resize& pOp) {
  const auto* x = operandOf(pOp, in(0));
  const auto* y = operandOf(pOp, out(0));
  if (!x || !y)
    return std::string();
  const std::pair<std::string, std::string> modes = resizeModes(pOp);
  // cubic_coeff_a reaches the kernel but is not part of this check, so no value of it is refused
  // here.
  return resizeRefusal(x->dims, y->dims, modes.first, pOp.exclude_outside.value(),
                       pOp.mode.value(), pOp.extrapolation_value.value(), modes.second);
}
const Dispatch<onnc::Resize> s_Resize({in(0), out(0)}, {QELV_XY_ROWS(resize)},
                                      Dispatch<onnc::Resize>::Note(), &resizeAttributes);

} // namespace
} // namespace qelv
