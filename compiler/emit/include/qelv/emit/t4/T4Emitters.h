//===- T4Emitters.h - The pieces of the T4 register emitter ---------------===//
//
// What the T4 visits build their tasks from. Every set-up here programs the
// one register task it is given (created by the caller with
// QELVTargetContext::createRegisterTask and appended by it afterwards); none
// creates, names or appends a task.
//
//     qelv::TaskPtr t = ctx.createRegisterTask();
//     qelv::t4::setupPadCopyPiece(ctx, t, src, dst, 0, 0, 0, 0, pads);
//     record->regTasks.push_back(t);
//
// Layout words: NPU tensors are C1HWC2 (channel groups of C2 elements, one
// atom per pixel and group, each group a surface of S(H x W) pixels, S
// rounding a count of 2 or more up to the surface alignment).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_T4_T4EMITTERS_H
#define QELV_EMIT_T4_T4EMITTERS_H

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EltwiseStageConfigurator.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace onnc {
class ComputeOperator;
class Conv;
class ConvTranspose;
class Pad;
class Resize;
class Slice;
} // namespace onnc

namespace qelv {

class QELVOperator;
class QELVRegisterTask;
class QELVTensor;

namespace t4 {

typedef std::shared_ptr<QELVRegisterTask> TaskPtr;

//===----------------------------------------------------------------------===//
// Geometry
//===----------------------------------------------------------------------===//

/// A pixel count as one surface: rounded up to the alignment when 2 or more.
int32_t surfaceOf(const QELVTargetContext& pContext, int64_t pPixels);

//===----------------------------------------------------------------------===//
// Data-movement defaults and stride overrides
//===----------------------------------------------------------------------===//

/// The five optional strides a transpose step may fix (INT_MIN: unset).
struct StrideOverrides {
  bool active = false;
  int32_t value[5] = {INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN};
};

/// One step of a transpose or reshape plan.
struct TransposeStep {
  /// Modes 1 to 11 in the order of kTransposeModeNames (0: none).
  int32_t mode = 0;
  std::vector<int64_t> inShape, outShape, extra1, extra2;
  StrideOverrides overrides;

  TransposeStep() = default;
  TransposeStep(int32_t pMode, const std::vector<int64_t>& pIn, const std::vector<int64_t>& pOut,
                const StrideOverrides& pOverrides);
  TransposeStep(int32_t pMode, const std::vector<int64_t>& pIn, const std::vector<int64_t>& pOut,
                const std::vector<int64_t>& pExtra1, const std::vector<int64_t>& pExtra2);
};

/// "dull", "C1HWC2_T_HWC", ..., "TP_Unpad" (index = mode - 1).
extern const char* const kTransposeModeNames[11];

/// The post-processing defaults of a copy of elements of the kind (no
/// requantisation: the copy keeps the values).
void setMoveStageDefaults(const QELVTargetContext& pContext, const TaskPtr& pTask, int pKind);
/// The post-processing defaults of a copy in 32-bit words.
void setDataMoveDefaults(const QELVTargetContext& pContext, const TaskPtr& pTask);
/// The same in 8-bit elements, with the further stage enables.
void setInt8DataMoveDefaults(const QELVTargetContext& pContext, const TaskPtr& pTask);
/// The strides a step fixes; an unset one rewrites the field's own value.
void applyStepStrideOverrides(const TaskPtr& pTask, const StrideOverrides& pOverrides);

//===----------------------------------------------------------------------===//
// Layout-conversion tasks (one block each, 32-bit words)
//===----------------------------------------------------------------------===//

void setupUnpackChunkTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                          const QELVTensor& pSrc, const QELVTensor& pDst, const TransposeStep& pStep,
                          int32_t pPixels, int32_t pWordsPerPixel, int32_t pSurface,
                          uint32_t pSrcOffset, uint32_t pDstOffset);
void setupUnpackTransposedTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                               const QELVTensor& pSrc, const QELVTensor& pDst,
                               const TransposeStep& pStep, int32_t pHeight, int32_t pWidth,
                               int32_t pWordsPerPixel, uint32_t pSrcOffset, uint32_t pDstOffset);
void setupPackChunkTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                        const QELVTensor& pSrc, const QELVTensor& pDst, int32_t pWordsPerPixel,
                        int32_t pFirstPixel, int32_t pPixels, int32_t pSurface, uint32_t pSrcOffset,
                        uint32_t pDstOffset);

/// The lane members: pLane is 1 for 8-bit data (16 elements an atom), else 0.
void setupC1hwc2ToChwTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                          const QELVTensor& pSrc, const QELVTensor& pDst, int32_t pWidth,
                          int32_t pHeight, uint32_t pSrcOffset, uint32_t pDstOffset, uint8_t pLane);
void setupC1hwc2ToCwhTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                          const QELVTensor& pSrc, const QELVTensor& pDst, int32_t pWidth,
                          int32_t pHeight, uint32_t pSrcOffset, uint32_t pDstOffset, uint8_t pLane);
void setupChwToC1hwc2StripTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                               const QELVTensor& pSrc, const QELVTensor& pDst, int32_t pSurface,
                               int32_t pChannels, uint32_t pSrcOffset, uint32_t pDstOffset,
                               uint8_t pLane);
void setupChwToC1hwc2ChunkTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                               const QELVTensor& pSrc, const QELVTensor& pDst, int32_t pSurface,
                               int32_t pPixels, uint32_t pSrcOffset, uint32_t pDstOffset,
                               uint8_t pLane);
void setupC1hwc2PixelStripTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                               const QELVTensor& pSrc, const QELVTensor& pDst, int32_t pWidth,
                               int32_t pHeight, int32_t pChannelWords, uint32_t pSrcOffset,
                               uint32_t pDstOffset, uint8_t pLane);
void setupAbBaStripTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                        const QELVTensor& pSrc, const QELVTensor& pDst, int32_t pSurface,
                        int32_t pChannels, uint32_t pSrcOffset, uint32_t pDstOffset, uint8_t pLane);
void setupAbBaGroupTask(const QELVTargetContext& pContext, const TaskPtr& pTask,
                        const QELVTensor& pSrc, const QELVTensor& pDst, int32_t pSurface,
                        int32_t pChannels, uint32_t pSrcOffset, uint32_t pDstOffset, uint8_t pLane);

/// One task per channel group and image of the C1HWC2-to-CWH step, appended
/// to the record. Replaces the input's dims by the step's input shape when
/// the step has a mode. False, with nothing appended, for a group whose
/// positions no task holds (groupTransposeRefusal).
bool emitC1hwc2ToCwhTasks(QELVOperator& pRecord, const QELVTargetContext& pContext,
                          QELVTensor& pInput, const QELVTensor& pOutput, const TransposeStep& pStep,
                          uint8_t pLane);

//===----------------------------------------------------------------------===//
// Re-layout steps (one emitter a mode; false, logged: the step is the CPU's)
//===----------------------------------------------------------------------===//

/// The shape of a tensor a step reads or writes: the step's shape when it
/// has four entries, else the tensor's dims.
struct LayoutGeometry {
  int32_t n = 1, c = 1, h = 1, w = 1;
  int32_t bytes = 1, c2 = 16, ca = 16, groups = 1, plane = 1, surface = 1;
};
LayoutGeometry layoutGeometry(const QELVTargetContext& pContext, const QELVTensor& pTensor,
                              const std::vector<int64_t>& pShape);

/// "C1HWC2_T_HWC": runs of at most 8184 pixels (whole runs of 8) of one image.
bool emitUnpackRegtasks(QELVOperator& pRecord, const QELVTargetContext& pContext,
                        const QELVTensor& pInput, const QELVTensor& pOutput,
                        const TransposeStep& pStep);
/// "C1HWC2_T_WHC": one task an image; H x W must be a multiple of 8.
bool emitUnpackTransposedRegtasks(QELVOperator& pRecord, const QELVTargetContext& pContext,
                                  const QELVTensor& pInput, const QELVTensor& pOutput,
                                  const TransposeStep& pStep);
/// "HWC_T_C1HWC2": runs of at most 8188 pixels of one image.
bool emitPackRegtasks(QELVOperator& pRecord, const QELVTargetContext& pContext,
                      const QELVTensor& pInput, const QELVTensor& pOutput,
                      const TransposeStep& pStep);
/// "C1HWC2_T_CHW": one task a channel group and image (8- or 16-bit data).
bool emitC1HWC2_CHW_regtasks(QELVOperator& pRecord, const QELVTargetContext& pContext,
                             const QELVTensor& pInput, const QELVTensor& pOutput,
                             const TransposeStep& pStep, uint8_t pLane);
/// "CHW_T_C1HWC2": strips of C2 pixels through all channels when the image
/// has at least as many channel groups as strips, else channel groups times
/// runs of pixels.
bool emitCHW_C1HWC2_regtasks(QELVOperator& pRecord, const QELVTargetContext& pContext,
                             const QELVTensor& pInput, const QELVTensor& pOutput,
                             const TransposeStep& pStep, uint8_t pLane);

/// The copy pieces of a pad (relayoutConstTensor, over src: the Pad visit
/// and the TP_Pad step) and of an unpad (over dst: the TP_Unpad step). The
/// unpad answers false, with its tasks taken back, for unpads no piece takes.
void relayoutConstTensor(QELVOperator& pRecord, const QELVTargetContext& pContext,
                         const onnc::Tensor& pSrc, const onnc::Tensor& pDst,
                         const std::vector<int64_t>& pPads);
bool emitUnpadPieces(QELVOperator& pRecord, const QELVTargetContext& pContext,
                     const onnc::Tensor& pSrc, const onnc::Tensor& pDst,
                     const std::vector<int64_t>& pUnpads);

/// The unpack of an after-processing input (C1HWC2) into its output (HWC).
/// No T4 visit calls it: the cxAfterProc visit reserves the output's memory
/// and emits no task, so the CPU converts the after-processing output. It
/// is kept as the unpack of that kind, tested on its own, for the day the
/// visit emits one; its tasks are the C1HWC2-to-HWC unpack
/// (emitUnpackRegtasks) that the transpose plan's steps emit too.
bool emitAfterProcUnpack(QELVOperator& pRecord, const QELVTargetContext& pContext,
                         const onnc::Tensor& pInput, const onnc::Tensor& pOutput);

/// A copy keeps the values only between tensors of one element type and
/// one quantisation.
bool copyKeepsValues(const onnc::Tensor& pIn, const onnc::Tensor& pOut);
/// Why a copy or window that reads channel atoms of aligned surfaces cannot
/// read pIn as a model input lies (empty when it can, or pIn is none): an
/// image of 1, 3 or 4 channels lies pixel by pixel, and a model input's
/// planes unpadded (which matters from a second group or image on).
std::string modelInputFault(const QELVTargetContext& pContext, const onnc::Tensor& pIn);

/// The steps of a Reshape the NPU takes (empty: the CPU's, with the reason
/// in pWhy): the input unpacked into its channel planes and the planes,
/// read in the output's shape, packed again.
std::vector<TransposeStep> buildReshapeSteps(const QELVTargetContext& pContext,
                                             const onnc::ComputeOperator& pReshape,
                                             std::string& pWhy);

/// The steps of a Transpose the NPU takes (empty: the CPU's, with the
/// reason in pWhy).
std::vector<TransposeStep> buildTransposeSteps(const QELVTargetContext& pContext,
                                               const onnc::ComputeOperator& pTranspose,
                                               std::string& pWhy);
/// Runs the steps: each intermediate result lies in the output's buffer at
/// pStepBytes x (k + 1), the last step writes the output itself. False when
/// a step has no programme (its tasks are then taken back).
bool planTranspose(QELVOperator& pRecord, const QELVTargetContext& pContext,
                   const onnc::Tensor& pInput, const onnc::Tensor& pOutput,
                   const std::vector<TransposeStep>& pSteps, int32_t pStepBytes);

//===----------------------------------------------------------------------===//
// Pad, unpad and slice
//===----------------------------------------------------------------------===//

/// Whether the NPU runs the Pad. Negative pads are refused (the operator
/// stays on the CPU) with the message "Pad: unsupport pads < 0". pWhy, when
/// given, gets the reason of a refusal.
bool isPadSupported(const onnc::ComputeOperator& pPad, std::string* pWhy = nullptr);

/// The code an integer Pad's constant borders take: an int8 value as the
/// shared fill value gives it, a float value (0 without one) in the output's
/// quantisation (none: as it is), saturated; false when the fill has none
/// (not finite, an int8 value between quantisations that cannot carry it).
bool integerPadFill(const onnc::Pad& pPad, int32_t& pCode);
/// The eight pads of a Pad (input 1), empty when the Pad has none.
std::vector<int64_t> padsOf(const onnc::ComputeOperator& pPad);

/// One piece of a pad copy: src's box from (n, c, h, w) into the interior
/// of the larger dst.
void setupPadCopyPiece(const QELVTargetContext& pContext, const TaskPtr& pTask,
                       const onnc::Tensor& pSrc, const onnc::Tensor& pDst, int32_t pN, int32_t pH,
                       int32_t pW, int32_t pC, const std::vector<int64_t>& pPads);
/// One piece of an unpad copy into dst's box at (n, c, h, w); the unpads are
/// signed (a crop is negative). False, with the task untouched and the
/// message "unsupported unpads!", for a batch unpad or a channel-begin
/// unpad that is no whole channel group.
bool setupUnpadCopyPiece(const QELVTargetContext& pContext, const TaskPtr& pTask,
                         const onnc::Tensor& pSrc, const onnc::Tensor& pDst, int32_t pN, int32_t pH,
                         int32_t pW, int32_t pC, const std::vector<int64_t>& pUnpads);
/// The constant-fill stage of a border task.
void setPadFillValue(const TaskPtr& pTask, bool pIsFloat, uint32_t pIntValue, float pFloatValue);

/// A Slice's constant inputs as four four-entry lists (N, C, H, W).
struct SliceParams {
  std::vector<int64_t> starts{0, 0, 0, 0};
  std::vector<int64_t> ends{-1, -1, -1, -1};
  std::vector<int64_t> axes{0, 1, 2, 3};
  std::vector<int64_t> steps{1, 1, 1, 1};

  /// The whole tensor (a Split part sets its own start).
  SliceParams() = default;
  /// An axis outside 0-3 throws std::out_of_range.
  SliceParams(const QELVTargetContext& pContext, const onnc::ComputeOperator& pSlice);
};

//===----------------------------------------------------------------------===//
// Copies
//===----------------------------------------------------------------------===//

/// One tile of one Concat input at (n, h0, w0, c0) of the input; pBase is
/// the byte offset of the input's slice in the output.
void emitConcatLayout(const QELVTargetContext& pContext, const onnc::Tensor& pIn,
                      const onnc::Tensor& pOut, int32_t pN, int32_t pH0, int32_t pW0, int32_t pC0,
                      int32_t pBase, const TaskPtr& pTask);
/// The copy tasks of pIn into its place pBase bytes into pOut (a Concat
/// input's slice, or a whole conversion's output), appended; an integer
/// input of another scale or zero point than pOut is requantised by the
/// stage of its copies.
void emitCopyTiles(QELVTargetContext& pContext, QELVOperator& pRecord, const onnc::Tensor& pIn,
                   const onnc::Tensor& pOut, int32_t pBase);
/// One tile of a Slice: the box (n, c0, h0, w0) + (tc, th, tw) of the source.
void setupSliceCopyTask(const QELVTargetContext& pContext, const onnc::Tensor& pIn,
                        const onnc::Tensor& pOut, const TaskPtr& pTask, const SliceParams& pSlice,
                        int32_t pN, int32_t pC0, int32_t pH0, int32_t pW0, int32_t pTc, int32_t pTh,
                        int32_t pTw);

/// The first (a, m) with a x m = C x H x W that fits both shapes in lanes
/// of 16 (pInt8) or 8 elements; false when none does.
bool findReshapeFactorization(const std::vector<int64_t>& pIn, const std::vector<int64_t>& pOut,
                              std::pair<int64_t, int64_t>& pResult, bool pInt8);

/// The kernel and stride of a nearest up-sampling: the window step the
/// Resize visit programs (by whole factors, else by sizes).
struct UpsampleStep {
  int32_t inW = 0, inH = 0, inC = 0, outW = 0, outH = 0, outC = 0;
  int32_t kernelW = 0, kernelH = 0, strideW = 0, strideH = 0;
  int32_t reserved[7] = {0, 0, 0, 0, 0, 0, 0};
};
std::vector<UpsampleStep> makeUpsampleStepBySize(const QELVTargetContext& pContext,
                                                 const std::vector<int32_t>& pIn,
                                                 const std::vector<int32_t>& pOut);
std::vector<UpsampleStep> makeUpsampleStepByFactor(const QELVTargetContext& pContext,
                                                   const std::vector<int32_t>& pIn,
                                                   const std::vector<int32_t>& pFactors);

/// A new tensor of the kind aliasing the source's buffer, named after it
/// with "_afterproc"; owned by the caller. The cxDataConvert visit views its
/// output through it (the widened codes requantised or dequantised in
/// place) and binds the view's addresses to the output afterwards: the
/// view is no tensor of the graph, so the memory plan and the model build
/// do not know its name.
onnc::Tensor* makeAfterProcAlias(const onnc::Tensor& pSource, onnc::Value::Type pKind);

//===----------------------------------------------------------------------===//
// Tiling and scale helpers
//===----------------------------------------------------------------------===//

/// The kernel covers the whole input: no pads, unit strides and dilations.
bool isFullWindowConv(const onnc::Conv& pConv, const onnc::Tensor& pInput,
                      const onnc::Tensor& pWeight);
bool isFullWindowConv(const onnc::ComputeOperator& pConv);

/// Column boundaries [0, b1, ..., W] of a convolution's tiles; [0] when no
/// tile fits.
std::vector<int32_t> planConvColumnTiles(const QELVTargetContext& pContext,
                                         const std::vector<int32_t>& pInput,
                                         const std::vector<int32_t>& pKernel,
                                         const std::vector<int32_t>& pOutput,
                                         const std::vector<int32_t>& pStrides,
                                         const std::vector<int32_t>& pPads,
                                         const std::vector<int32_t>& pDilations, int32_t pBytes,
                                         int32_t pChannels, int32_t pWeightBanks);
/// The rows of a task shrunk until they give an even number of output rows.
int32_t fitEvenOutputRows(int32_t pRows, int32_t pKh, int32_t pEffKh, int32_t pTopPad, int32_t pSh,
                          int32_t pSpare, int32_t pHeight, int32_t pOutHeight, int32_t pRowOffset,
                          int32_t pDone, bool pFirstTile, bool pFirstStep);
/// pParts near-equal counts summing to pTotal.
std::vector<int32_t> splitEvenly(int32_t pTotal, int32_t pParts);
/// The float16 pattern of 65536 / n (the exponent raised by 16).
int32_t poolReciprocalFp16(int32_t pCount);

/// The element-wise stage of one task: the shared T3/T4 stage, computing in
/// the scale of computeOutputScale (Add, Sub) or selectEltwiseOutputScale
/// (Max, Min); a Mul computes in the product of its operands' scales.
///
///     qelv::t4::EltwiseConfigurator cfg(ctx, task);
///     cfg.batchIndex = n;
///     cfg.setAdd(&a, &b, &y);
///     cfg.setupEltwise(&a, &b, &y, raw, 0, starts, extents, 0, {true, true}, true);
class EltwiseConfigurator : public EltwiseStageConfigurator {
public:
  EltwiseConfigurator(QELVTargetContext& pContext, const TaskPtr& pTask)
      : EltwiseStageConfigurator(pContext, pTask) {}
  /// The output scale S of the stage for quantised A and B (0 always).
  int computeOutputScale(const onnc::Tensor& pA, const onnc::Tensor& pB, onnc::Tensor& pS) const;
  int32_t computeScaleTensor(const onnc::Tensor* pA, const onnc::Tensor* pB, onnc::Tensor* pScale,
                             uint8_t pOp) override;
};
/// Whether the activations fused into a task (the second may be null) have
/// a stage programme: the piecewise-linear kinds.
bool fusesPiecewise(const onnc::ComputeOperator* pFirst, const onnc::ComputeOperator* pSecond);
/// B's scale for a float or constant B, else max(A's, B's) x 2^-14.
void selectEltwiseOutputScale(const onnc::Tensor& pA, const onnc::Tensor& pB, onnc::Tensor& pS);

//===----------------------------------------------------------------------===//
// Convolution cores
//===----------------------------------------------------------------------===//

/// The tensors and attributes one convolution tile is programmed from (a
/// plain Conv, or the Conv inside a fused operator whose values it reads).
struct ConvOperands {
  const onnc::ComputeOperator* attrs = nullptr; ///< the Conv or ConvTranspose
  const onnc::Tensor* input = nullptr;
  const onnc::Tensor* weight = nullptr;
  const onnc::Tensor* bias = nullptr; ///< null without a bias
  const onnc::Tensor* output = nullptr;
};
/// The operands of a plain Conv or ConvTranspose.
ConvOperands operandsOf(const onnc::ComputeOperator& pConv);

/// The per-tile parameters of a convolution (all zero first).
struct ConvParams {
  uint8_t depthwise = 0, auxFlag = 0, fullWindow = 0, fromModelInput = 0;
  uint8_t firstRowSegment = 0, lastRowSegment = 0, firstKernelGroup = 0, lastKernelGroup = 0;
  uint8_t hasBias = 0, kernelsSplit = 0, weightsResident = 0, alignedKernels = 0;
  int32_t weightBanks = 0;
  uint32_t skipUnitEnables = 0;
  std::vector<int32_t> inputShape;  ///< {N, C, H, W}
  int32_t inputLineWidth = 0;
  std::vector<int32_t> taskInput;   ///< {batch index, channels, rows, columns}
  std::vector<int32_t> kernelShape; ///< {kernels, weight channels, kh, kw}
  std::vector<int32_t> outputShape; ///< {N, C, H, W}
  std::vector<int32_t> taskOutput;  ///< {input rows, kernels, output rows, output columns}
  std::vector<int32_t> dilations, strides; ///< {vertical, horizontal}
  std::vector<int32_t> pads;               ///< {top, left, bottom, right}
  int32_t inputOffset = 0, firstInputColumn = 0, firstInputRow = 0, firstInputChannel = 0;
  int32_t outputOffset = 0, weightOffset = 0, biasOffset = 0;
  std::vector<int32_t> weightPrecision, inputPrecision, outputPrecision; ///< five values each
};

/// The five precision values of a quantisation type name ("int8", "int16",
/// "float16"; zeros for another).
std::vector<int32_t> precisionValuesOfType(const QELVTargetContext& pContext,
                                           const std::string& pType);
std::vector<int32_t> precisionValues(const QELVPrecisionInfo& pInfo);

/// Why a tile cannot be programmed; the caller leaves the operator to the
/// CPU (empty when it can).
struct CoreRefusal {
  std::string reason;
  explicit operator bool() const { return !reason.empty(); }
};

/// The truncation shift of a tile (0 when nothing applies); a refusal when
/// the bias scale is below weight scale x input scale.
int32_t convTruncation(const ConvOperands& pConv, const ConvParams& pParams, bool pIntegerInput,
                       bool pPerChannel, int32_t pKernels, CoreRefusal& pRefusal);

/// Programs one convolution tile into the task (a fresh T4 task). A form the
/// tile cannot take leaves the refusal set; the caller then drops the
/// operator's tasks.
CoreRefusal emitConvCore(QELVTargetContext& pContext, const ConvOperands& pConv,
                         const ConvParams& pParams, const TaskPtr& pTask);
CoreRefusal emitConvTransposeCore(QELVTargetContext& pContext, const ConvOperands& pConv,
                                  const ConvParams& pParams, const TaskPtr& pTask);

//===----------------------------------------------------------------------===//
// Support checks
//===----------------------------------------------------------------------===//

/// Whether the NPU runs the Resize (nearest, integral factors of at most 8
/// in H and W).
bool isResizeSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pResize);

} // namespace t4
} // namespace qelv

#endif
