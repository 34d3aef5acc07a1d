//===- QELVRegisterEmitVisitorT3.h - The T3 register emitter --------------===//
//
// The register-emit visitor of the T3 generation (target code 0x54524548,
// the zv0710 and zv0720 chips) and the emitters it calls. The backend makes
// two visitors over one target context: the support-query visitor (query
// flag set) runs over the whole graph first and files one verdict per
// operator in the context's support map; the emit visitor then gives every
// operator recorded as supported one qelv::QELVOperator filled with T3
// register tasks. Every other operator runs on the CPU.
//
// A visit follows one protocol (visitWith):
//
//     void QELVRegisterEmitVisitorT3::visit(const onnc::MaxPool& pOp) {
//       visitWith(pOp, [&] { return isStagePoolSupported(*m_Context, pOp); },
//                 [&](const OperatorRecord& pRecord) { emitPool(*m_Context, pRecord, pOp); });
//     }
//
// An emitter that meets a form it cannot lower after the query accepted the
// operator throws Refusal: the visit logs the reason at level W and leaves
// the operator to the CPU (as it does for a record that got no task). The
// library's fatal error stays for inputs no compiled model can represent.
//
// The workers are free functions of qelv::t3 declared below, grouped by the
// source file that defines them.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_T3_QELVREGISTEREMITVISITORT3_H
#define QELV_EMIT_T3_QELVREGISTEREMITVISITORT3_H

#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/QELVRegisterEmitVisitor.h>
#include <qelv/emit/SliceParams.h>
#include <qelv/emit/StageActivation.h>
#include <qelv/emit/StagePool.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/emit/WindowStage.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace onnc {
class ComputeOperator;
class BatchNormalization;
class cxAfterProc;
class cxDataConvert;
class OutputOperator;
class Pad;
class Concat;
class Conv;
class ConvTranspose;
class Tensor;
class Value;
} // namespace onnc

namespace qelv {

class QELVLut;
class QELVOperator;
class SubGraphManager;
class QELVRegisterTask;
class QELVTensor;

namespace t3 {

typedef std::shared_ptr<QELVRegisterTask> Task;

/// An emitter's refusal of one operator: it stays on the CPU.
class Refusal : public std::runtime_error {
public:
  explicit Refusal(const std::string& pWhy) : std::runtime_error(pWhy) {}
};

class QELVRegisterEmitVisitorT3 : public QELVRegisterEmitVisitor {
public:
  QELVRegisterEmitVisitorT3(QELVTargetContext& pContext, bool pQuery)
      : QELVRegisterEmitVisitor(pContext, pQuery) {}
  ~QELVRegisterEmitVisitorT3() override {}

  using QELVRegisterEmitVisitor::visit;

  // The visits of this generation: the kinds marked in its column of
  // qelv/emit/RegisterEmitVisits.def.
#define QELV_EMIT_VISIT(KIND, LITE, V2, T3, T4) QELV_EMIT_DECLARE_IF(T3, KIND)
#include <qelv/emit/RegisterEmitVisits.def>

  /// The standalone activation visits' protocol.
  void visitActivation(const onnc::ComputeOperator& pOp);
  /// Emit pass: the NPU sizes of a refused operator's tensors.
  void reserveRefused(const onnc::ComputeOperator& pOp);
  /// The table activations' protocol: int8, int16 and float16 inputs run
  /// through the operator's table (qelv::makeActivationLut).
  void visitLut(const onnc::ComputeOperator& pOp);

  /// The visit protocol. Query pass: files pSupported() as the operator's
  /// verdict (the first verdict stays). Emit pass: for an operator recorded
  /// as supported, runs pEmit on a new record and files the record when it
  /// holds a task; a Refusal, or no task, leaves the operator to the CPU.
  void visitWith(const onnc::ComputeOperator& pOp, const std::function<bool()>& pSupported,
                 const std::function<void(const OperatorRecord&)>& pEmit);
  /// The emit half alone (visits without a verdict of their own).
  void emitWith(const onnc::ComputeOperator& pOp,
                const std::function<void(const OperatorRecord&)>& pEmit);
};

//===----------------------------------------------------------------------===//
// Shared figures and helpers (T3Common.cpp)
//===----------------------------------------------------------------------===//

/// A fresh T3 task with the generation's default registers.
Task newTask(const QELVTargetContext& pContext);
using qelv::setField;
using qelv::getField;
using qelv::setAddress;

/// The tensor an operator's input or output is.
onnc::Tensor& tensorOf(const onnc::Value* pValue);

/// Bytes of one element of the tensor's type on T3, and the channels of one
/// 16-byte atom (16 / bytes).
int elementBytes(const QELVTargetContext& pContext, const onnc::Tensor& pTensor);
int channelUnit(const QELVTargetContext& pContext, const onnc::Tensor& pTensor);
/// The surface stride in pixels: H x W up to a multiple of 4, a one-pixel
/// surface 1.
int64_t surfaceStride(int64_t pH, int64_t pW);
/// Byte offset of (n, c, h, w) in an NC1HWC2 tensor (c a multiple of C2).
int64_t nc1hwc2Offset(int64_t pBytes, int64_t pC, int64_t pH, int64_t pW, int64_t pN, int64_t pc,
                      int64_t pHPos, int64_t pWPos);

/// The half-precision pattern of 1 / n plus 0x4000 (the half of 65536 / n).
uint32_t reciprocalHalfScaled(int32_t pN);
/// pParts integers adding up to a count, the larger ones last (the
/// emission support's).
using qelv::splitEvenly;

//===----------------------------------------------------------------------===//
// Tiled copies through the element-wise stage (TileCopy.cpp)
//===----------------------------------------------------------------------===//

/// One copy task of pIn into pOut: the stage requantises pIn into pOut's
/// quantisation (pChannels 0: pIn's channels; the offsets added to both
/// addresses), pGeometry writes the tile's geometry, the task is appended.
/// A task without a free stage is a Refusal.
void appendTileCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                    const onnc::Tensor& pOut, uint32_t pInputOffset, uint32_t pOutputOffset, int32_t pChannels,
                    const std::function<void(QELVRegisterTask&)>& pGeometry);

/// The geometry of one copied tile: its cube (pChannels real channels, their
/// alignment to pUnit), the destination's surface stride and row width, the
/// source's surface stride and row width.
struct CopyCube {
  int64_t width = 1, height = 1, channels = 1, unit = 16;
  int64_t destinationSurface = 1, destinationWidth = 1;
  int64_t sourceSurface = 1, sourceWidth = 1;
};
/// Writes the cube of both stages, the destination's surface and row
/// strides and the source's row and surface jumps.
void writeCopyCube(QELVRegisterTask& pTask, const CopyCube& pCube);
/// The rows one copy task of a tile pWidth wide takes: every row the tile
/// height allows, or one when the rest of a source or destination row is
/// beyond the row gap the stage can skip.
int64_t copyRowStep(const QELVTargetContext& pContext, int64_t pSourceWidth, int64_t pDestinationWidth,
                    int64_t pWidth);
/// The tiles (n, h, w, c) of a copy over dims {N, C, H, W}: batch entries,
/// column tiles, row tiles (copyRowStep of the two row widths), channel
/// tiles innermost.
void forEachCopyTile(const QELVTargetContext& pContext, const std::array<int64_t, 4>& pDims,
                     int64_t pSourceWidth, int64_t pDestinationWidth,
                     const std::function<void(int64_t, int64_t, int64_t, int64_t)>& pTile);

/// The input copied over the output's shape, tile by tile, with surface
/// strides of the caller (below 1: the output's own; the input's defaults
/// to the output's). Input and output share their rows; an input of one
/// batch entry (or of another rank) is read for every output entry. The
/// same tensor may be both (a copy onto itself).
void emitTiledCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                   const onnc::Tensor& pOut, int32_t pInSurfaceStride, int32_t pOutSurfaceStride);
/// The input's first channel group written into every channel group of the
/// output (as many as the input has), surface tile by surface tile.
void emitGroupRepeatCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                         const onnc::Tensor& pOut, int32_t pUnused);

/// The normalised Slice: starts, ends (exclusive), axes and steps of N, C,
/// H, W (the emission support's record).
using qelv::SliceParams;
/// Reads the Slice's starts, ends, axes and steps; an index input that is
/// not int64 stops the compilation.
SliceParams makeSliceParams(const QELVTargetContext& pContext, const onnc::ComputeOperator& pSlice);
/// Steps of 1 and a channel start on a channel group.
bool isSliceSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pSlice,
                      const SliceParams& pParams);
/// The Slice's window, tile by tile (batch, channels, columns, rows).
void emitSlice(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pSlice,
               SliceParams pParams);

/// The Split's verdict: 4-D input, outputs with users of its type and 4-D,
/// split sizes along the channels on channel groups (but the last).
bool isSplitSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pSplit, int64_t pAxis);
/// Split along the batch (blocks of channel lines) or along axis 1 to 3
/// (every output's window, tile by tile).
void emitSplitBatch(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pSplit);
void emitSplit(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pSplit,
               int64_t pAxis);

/// Constant padding of rows and columns whose fill the output holds.
bool isPadSupported(const onnc::ComputeOperator& pOp);
/// The border bands of the Pad's output filled with its value (top,
/// bottom, left, right: a task for each pad that is not 0, batch entry
/// after batch entry).
void emitPadBorder(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Pad& pPad);
/// One tile (n, h, w, c) of the input into the output at the begin pads.
void setPadTileGeometry(const QELVTargetContext& pContext, QELVRegisterTask& pTask, const onnc::Tensor& pIn,
                        const onnc::Tensor& pOut, int64_t n, int64_t h, int64_t w, int64_t c,
                        const std::vector<int64_t>& pPads);
/// The input copied into the padded output, tile by tile.
void emitPadCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                 const onnc::Tensor& pOut, const std::vector<int64_t>& pPads);
/// One tile (n, h, w, c) of the output from the window of the padded input
/// that the unpads (ONNX order, batch and channel begins 0 or on a channel
/// group, else a Refusal) leave.
void setUnpadTileGeometry(const QELVTargetContext& pContext, QELVRegisterTask& pTask, const onnc::Tensor& pIn,
                          const onnc::Tensor& pOut, int64_t n, int64_t h, int64_t w, int64_t c,
                          const std::vector<int64_t>& pUnpads);
/// The window of the padded input copied into the output, tile by tile.
void emitUnpadCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                   const onnc::Tensor& pOut, const std::vector<int64_t>& pUnpads);
/// The borders, then the interior.
void emitPad(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Pad& pPad);

//===----------------------------------------------------------------------===//
// Flat copies and resize by window steps (WindowSteps.cpp)
//===----------------------------------------------------------------------===//

/// The stage defaults of a move through the post-processing stage in
/// elements of pKind, the flat copy's word stream on or off.
void setStageDefaults(const QELVTargetContext& pContext, QELVRegisterTask& pTask, int pKind, bool pFlat);
/// The stage and cube of a flat copy of a {N, C, H, W} cube, pPixelBits of
/// every pixel moved as 32-bit words.
void setupFlatCopy(const QELVTargetContext& pContext, const Task& pTask, const std::vector<int32_t>& pShape,
                   int32_t pPixelBits, const QELVPrecisionInfo& pElement);
/// One task copying pCount elements of every pixel of the cube from the
/// source to the destination.
void appendSurfaceCopyTask(const OperatorRecord& pRecord, QELVTargetContext& pContext, const onnc::Tensor& pSource,
                           const onnc::Tensor& pDestination, const std::vector<int32_t>& pShape, int32_t pCount,
                           const QELVPrecisionInfo& pElement);

/// One window copy of a resize (the window stage T3 shares with T4).
using qelv::WindowStep;
/// Integer scales (N, C, H, W): kernel and stride of each direction the
/// scale.
std::vector<WindowStep> planResizeByScales(const QELVTargetContext& pContext, const std::vector<int32_t>& pDims,
                                           const std::vector<int32_t>& pScales);
/// Target sizes (N, C, H, W): the largest kernel (its smallest stride) up to
/// the target's window limits that fits each direction; 0 and 0 when none.
std::vector<WindowStep> planResizeBySizes(const QELVTargetContext& pContext, const std::vector<int32_t>& pDims,
                                          const std::vector<int32_t>& pSizes);
/// The window stage of one task in the data's precision (the shared
/// qelv::setupWindowStage).
void setupWindowStage(const QELVTargetContext& pContext, const Task& pTask, const QELVPrecisionInfo& pData,
                      const WindowStep& pStep);
/// One task per step from pIn to pOut; a step without a window is a
/// Refusal.
void emitWindowSteps(const OperatorRecord& pRecord, QELVTargetContext& pContext, const onnc::Tensor& pIn,
                     const onnc::Tensor& pOut, const std::vector<WindowStep>& pSteps);
/// The resize of pIn (dims pDims) into pOut by integer scales (pByScales)
/// or to sizes, both N, C, H, W.
void emitResizeSteps(const OperatorRecord& pRecord, QELVTargetContext& pContext, const onnc::Tensor& pIn,
                     const onnc::Tensor& pOut, const std::vector<int32_t>& pDims,
                     const std::vector<int32_t>& pFactors, bool pByScales);

//===----------------------------------------------------------------------===//
// Convolutions (ConvCore.cpp, Conv.cpp, ConvTranspose.cpp)
//===----------------------------------------------------------------------===//

/// One task's tile of a convolution, read by the convolution core.
struct ConvParams {
  bool isDepthwise = false;
  bool isTransposed = false;   ///< filled by the transposed-convolution emitter
  bool channelSum = false;     ///< the softmax channel sum (a float16 feature is allowed)
  bool fromModelInput = false; ///< the feature is a model input
  bool firstRowTile = false;
  bool lastRowTile = false;
  bool firstKernelTile = false;
  bool lastKernelTile = false;
  bool hasBias = false;
  bool kernelTiled = false;    ///< the kernels are emitted in several groups
  bool weightResident = false; ///< the weight banks hold the whole weight
  bool batchAsTasks = false;   ///< one task per batch item (fully connected)
  int32_t weightBanks = 0;
  int32_t skipEnables = 0;
  std::vector<int32_t> inputShape = std::vector<int32_t>(4, 0); ///< N, C, H, W
  int32_t lineWidth = 0;
  std::vector<int32_t> inputTile = std::vector<int32_t>(4, 0);   ///< n, c, rows, columns
  std::vector<int32_t> kernelTile = std::vector<int32_t>(4, 0);  ///< k, kc, KH, KW
  std::vector<int32_t> outputShape = std::vector<int32_t>(4, 0); ///< N, Cout, Hout, Wout
  std::vector<int32_t> outputTile = std::vector<int32_t>(4, 0);  ///< n, ko, oh, ow
  std::vector<int32_t> dilations = std::vector<int32_t>(2, 1);   ///< dy, dx
  std::vector<int32_t> strides = std::vector<int32_t>(2, 1);     ///< sy, sx
  std::vector<int32_t> tilePads = std::vector<int32_t>(4, 0);    ///< top, left, bottom, right
  int32_t inputOffset = 0;
  std::vector<int32_t> inputOrigin = std::vector<int32_t>(3, 0); ///< column, row, channel
  int32_t outputOffset = 0;
  int32_t weightOffset = 0;
  int32_t biasOffset = 0;
  QELVPrecisionInfo weightPrec;
  QELVPrecisionInfo inputPrec;
  QELVPrecisionInfo outputPrec;
};

/// The precision of a convolution's weights: its quantised type "int8",
/// "int16" or "float16", else its element kind.
QELVPrecisionInfo weightPrecisionOf(const QELVTargetContext& pContext, const onnc::Tensor& pWeight);
/// The precision of a feature (float32 counts as float16).
QELVPrecisionInfo featurePrecisionOf(const QELVTargetContext& pContext, const onnc::Tensor& pFeature);

/// Programmes one task's convolution pass from the tile (feature and weight
/// fetch, accumulator, requantisation, output stage, address patches).
/// Rewrites the bias tensor's scales to the accumulator's truncation.
void emitConvCore(QELVTargetContext& pContext, const onnc::ComputeOperator& pConv,
                  const ConvParams& pParams, const Task& pTask);

/// The same for one tile of a transposed convolution (a stride-1
/// convolution over the input spread by the strides).
void emitConvTransposeCore(QELVTargetContext& pContext, const onnc::ComputeOperator& pConv,
                           const ConvParams& pParams, const Task& pTask);

/// The convolution's tasks, tile by tile (pAct1, pAct2: fused operations,
/// may be null; pBatchAware: every batch item; pChannelSum: the softmax
/// channel sum).
void emitConv(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Conv& pConv,
              const onnc::ComputeOperator* pAct1, const onnc::ComputeOperator* pAct2,
              bool pBatchAware, bool pChannelSum);
/// The transposed convolution's tasks, batch by batch, column, row and kernel
/// tile (pAct: the fused activation, may be null).
void emitConvTranspose(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       const onnc::ConvTranspose& pConv, const onnc::ComputeOperator* pAct);
/// A one-column transposed convolution (input, kernel and output one pixel
/// wide, no dilation or pad across) turned on its side: height and width
/// exchanged in every shape and attribute; anything else is left alone.
void swapConvTransposeHW(std::vector<int64_t>& pInput, std::vector<int64_t>& pWeight,
                         std::vector<int32_t>& pKernel, std::vector<int64_t>& pOutput,
                         std::vector<int32_t>& pDilations, std::vector<int64_t>& pPads,
                         std::vector<int64_t>& pOutputPadding, std::vector<int64_t>& pStrides,
                         std::vector<int64_t>& pKernelShape);

/// Whether the fused operation (null: none) has a T3 form.
bool fusedOperationTaken(QELVTargetContext& pContext, const onnc::ComputeOperator* pOp);

//===----------------------------------------------------------------------===//
// Concat (Concat.cpp)
//===----------------------------------------------------------------------===//

/// Every input of 4 dims and the output's element type, channel counts of
/// all but the last a multiple of the channel unit along axis 1, no
/// constant left in float32.
bool isConcatSupported(const QELVTargetContext& pContext, const onnc::Concat& pOp);
/// One tile (n, h0, w0, c0) of a Concat input into the output, pAxisOffset
/// bytes into it: cube, strides and both addresses.
void emitConcatLayout(const QELVTargetContext& pContext, const onnc::Tensor& pIn,
                      const onnc::Tensor& pOut, int64_t n, int64_t h0, int64_t w0, int64_t c0,
                      int64_t pAxisOffset, QELVRegisterTask& pTask);
/// Concat along the batch (consecutive channel lines) or along axis 1 to 3.
void emitConcatBatch(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Concat& pOp);
void emitConcatAxis(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Concat& pOp,
                    int64_t pAxis);
/// A constant float32 Concat input in the quantised type pDtype ("int8" or
/// "float16"): the input converted in place and its NC1HWC2 form (surfaces
/// aligned as the copies read them) registered under its name. False, and
/// the input left as it was, for any other input; another pDtype is logged.
bool prepareConcatConstInput(QELVTargetContext& pContext, onnc::Tensor& pInput, const std::string& pDtype);

//===----------------------------------------------------------------------===//
// Pooling (Pool.cpp)
//===----------------------------------------------------------------------===//

/// The pooling block's support rule and column tiles are the shared ones
/// of T3 and T4 (qelv/emit/StagePool.h).
using qelv::isStagePoolSupported;

//===----------------------------------------------------------------------===//
// Activations fused into a convolution or element-wise task (Activation.cpp)
//===----------------------------------------------------------------------===//

/// Programmes the fused operation (Relu, ThresholdedRelu, PRelu, LeakyRelu,
/// Clip, Add, Mul) into the post-processing stage of the caller's task; 0,
/// or -1 for an operation of another class (nothing written).
int emitFusedActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pAct,
                        const Task& pTask, const OutputWindow& pWindow);

//===----------------------------------------------------------------------===//
// Layout programmes (LayoutTasks.cpp)
//===----------------------------------------------------------------------===//

/// One step of a transpose or reshape plan: its mode (1 "dull",
/// 2 "C1HWC2_T_HWC", 3 "C1HWC2_T_WHC", 4 "C1HWC2_T_CHW", 5 "C1HWC2_T_CWH",
/// 6 "HWC_T_C1HWC2", 7 "CHW_T_C1HWC2", 8 "CHW_T_HWC", 9 "HWC_T_CHW",
/// 10 "TP_Pad", 11 "TP_Unpad"; 0 keeps the source's shape), its shapes,
/// pads and optional stride overrides (INT_MIN: the programme's value).
struct TransposeStep {
  struct Overrides {
    bool set = false;
    int32_t override504C = INT32_MIN;
    int32_t override5048 = INT32_MIN;
    int32_t override4038 = INT32_MIN;
    int32_t override4024 = INT32_MIN;
    int32_t override40C0 = INT32_MIN;
  };
  TransposeStep() = default;
  TransposeStep(int32_t pMode, const std::vector<int64_t>& pIn, const std::vector<int64_t>& pOut,
                const Overrides& pOverrides);
  TransposeStep(int32_t pMode, const std::vector<int64_t>& pIn, const std::vector<int64_t>& pOut,
                const std::vector<int64_t>& pPads, const std::vector<int64_t>& pUnpads);

  int32_t mode = 0;
  std::vector<int64_t> inShape = std::vector<int64_t>(4, 0);
  std::vector<int64_t> outShape = std::vector<int64_t>(4, 0);
  std::vector<int64_t> pads = std::vector<int64_t>(8, 0);
  std::vector<int64_t> unpads = std::vector<int64_t>(8, 0);
  Overrides overrides;
};

/// The common fields of a layout task (32-bit words through the stage).
void setDataMoveDefaults(const QELVTargetContext& pContext, const Task& pTask);
/// Writes the step's set overrides into the task (unset ones keep the value).
void applyStepOverrides(const Task& pTask, const TransposeStep::Overrides& pOverrides);

/// One piece of the C1HWC2-to-HWC unpack: pPositions positions of
/// pEquivChannels 4-byte words each, the source surface pSurface.
void emitUnpackRegtask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                       const QELVTensor& pDestination, const TransposeStep& pStep, int32_t pPositions,
                       int32_t pEquivChannels, int32_t pSurface, int32_t pSourceOffset,
                       int32_t pDestinationOffset);
/// Why the unpack cannot take the source (its words per position above the
/// channel limit, its aligned surface above the notch limit), or empty.
std::string unpackRefusal(const QELVTargetContext& pContext, const QELVTensor& pSource);
/// C1HWC2 to HWC: per batch entry, pieces of at most the tile width
/// (multiples of 8 positions but the last). A source the unpack cannot
/// take throws Refusal before any task is made.
void emitUnpackRegtasks(const OperatorRecord& pRecord, const QELVTargetContext& pContext,
                        const std::shared_ptr<QELVTensor>& pSource,
                        const std::shared_ptr<QELVTensor>& pDestination, TransposeStep pStep);

// The other members of the layout task family: each fills one fresh task
// (defaults, source walk, destination walk, both addresses).
/// One batch entry C1HWC2 -> the transposed W, H, C order (pChannelWords words a position).
void emitUnpackTRegtask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                        const QELVTensor& pDestination, const TransposeStep& pStep, int32_t pH, int32_t pW,
                        int32_t pChannelWords, int32_t pSourceOffset, int32_t pDestinationOffset);
/// pPositions HWC positions of pEquivChannels words into the groups' surfaces (pSurface apart);
/// pFirst is not read.
void emitPackRegtask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                     const QELVTensor& pDestination, int32_t pEquivChannels, int32_t pFirst,
                     int32_t pPositions, int32_t pSurface, int32_t pSourceOffset, int32_t pDestinationOffset);
/// One channel group's W x H positions into its channel planes (row order, or for CWH
/// column by column), K x K blocks at a time (K 16 for int8, else 8).
void emitC1HWC2ToCHWGroupTask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                              const QELVTensor& pDestination, int32_t pW, int32_t pH, int32_t pSourceOffset,
                              int32_t pDestinationOffset, bool pInt8);
void emitC1HWC2ToCWHGroupTask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                              const QELVTensor& pDestination, int32_t pW, int32_t pH, int32_t pSourceOffset,
                              int32_t pDestinationOffset, bool pInt8);
/// CHW -> C1HWC2: one block of K positions of pChannels channels, or pPositions positions of
/// K channels (surface pSurface).
void emitCHWToC1HWC2ChannelTask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                                const QELVTensor& pDestination, int32_t pSurface, int32_t pChannels,
                                int32_t pSourceOffset, int32_t pDestinationOffset, bool pInt8);
void emitCHWToC1HWC2SurfaceTask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                                const QELVTensor& pDestination, int32_t pSurface, int32_t pPositions,
                                int32_t pSourceOffset, int32_t pDestinationOffset, bool pInt8);
/// 16-bit C1HWC2 -> CHW of pChannelWords words a position: a plane of fewer than 8
/// positions, or a chunk of more than 65535 atoms, is a Refusal.
void emitC1HWC2_CHW_16(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                       const QELVTensor& pDestination, int32_t pW, int32_t pH, int32_t pChannelWords,
                       int32_t pSourceOffset, int32_t pDestinationOffset);

// The programmes: every batch entry cut into tasks within the data path's
// limits; a tensor beyond them is a Refusal before any task is made.
/// C1HWC2 -> W, H, C: one task a batch entry (W x H a multiple of 8).
void Unpack_T(const OperatorRecord& pRecord, const QELVTargetContext& pContext,
              const std::shared_ptr<QELVTensor>& pSource, const std::shared_ptr<QELVTensor>& pDestination,
              TransposeStep pStep);
/// HWC -> C1HWC2: pieces of at most the tile width of positions.
void emitPackRegtasks(const OperatorRecord& pRecord, const QELVTargetContext& pContext,
                      const std::shared_ptr<QELVTensor>& pSource, const std::shared_ptr<QELVTensor>& pDestination,
                      TransposeStep pStep);
/// C1HWC2 -> CHW: a task a channel group (int8, or surfaces above 65535), else chunks of
/// channel groups; the plane must be whole blocks of K positions.
void emitC1HWC2ToCHW(const OperatorRecord& pRecord, const QELVTargetContext& pContext,
                     const std::shared_ptr<QELVTensor>& pSource, const std::shared_ptr<QELVTensor>& pDestination,
                     TransposeStep pStep, bool pInt8);
/// CHW -> C1HWC2: pieces of a channel group's surface, or of a block of positions' channels.
void emitCHW_C1HWC2_regtasks(const OperatorRecord& pRecord, const QELVTargetContext& pContext,
                             const std::shared_ptr<QELVTensor>& pSource,
                             const std::shared_ptr<QELVTensor>& pDestination, TransposeStep pStep, bool pInt8);

/// The plan entries of modes 2, 3, 4, 6 and 7 on the operator's tensors.
void emitUnpackStep(const QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                    const onnc::Tensor& pOut, const TransposeStep& pStep, bool pInt8);
void emitUnpackTStep(const QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                     const onnc::Tensor& pOut, const TransposeStep& pStep, bool pInt8);
void emitC1HWC2ToCHWStep(const QELVTargetContext& pContext, const OperatorRecord& pRecord,
                         const onnc::Tensor& pIn, const onnc::Tensor& pOut, const TransposeStep& pStep,
                         bool pInt8);
void emitPackStep(const QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                  const onnc::Tensor& pOut, const TransposeStep& pStep, bool pInt8);
void emitCHWToC1HWC2Step(const QELVTargetContext& pContext, const OperatorRecord& pRecord,
                         const onnc::Tensor& pIn, const onnc::Tensor& pOut, const TransposeStep& pStep,
                         bool pInt8);

//===----------------------------------------------------------------------===//
// Transpose and Reshape plans (TransposePlan.cpp, ReshapePlan.cpp)
//===----------------------------------------------------------------------===//

typedef std::vector<TransposeStep> TransposePlan;

/// The steps of a 4-D permutation (perm) from inShape to outShape; a single
/// step of mode 0 when the NPU cannot do it.
void buildTransposePlan(const QELVTargetContext& pContext, TransposePlan& pPlan, const std::vector<int64_t>& pPerm,
                        std::vector<int64_t> pInShape, std::vector<int64_t> pOutShape, bool pIs8bit,
                        bool pInputPacked, bool pOutputPacked);
/// Plans the Transpose into pPlan; whether the NPU runs it.
bool checkTranspose(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp, TransposePlan& pPlan);
/// Runs the plan: step i reads slot i (the input for the first step) and
/// writes slot i + 1 of pStepBytes each in the output's memory, the last
/// step the output itself; every task is named after its step's mode.
void emitTransposeSteps(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                        const onnc::Tensor& pOut, TransposePlan pPlan, int32_t pStepBytes);
/// The name of a step mode ("dull", "C1HWC2_T_HWC", ..., "TP_Unpad"; empty for 0).
const char* transposeModeName(int32_t pMode);
/// Mode 1: the source copied to the destination, both read as the step's
/// shape in C1HWC2, tile by tile.
void emitDullStep(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                  const onnc::Tensor& pOut, const TransposeStep& pStep, bool pInt8);
/// C1HWC2 -> C, W, H: one group task a channel group and batch entry.
void emitC1HWC2ToCWH(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Tensor& pIn,
                     const onnc::Tensor& pOut, const TransposeStep& pStep, bool pInt8);

/// Whether some c x m form (c and m multiples of K, each dividing or divided
/// by the channels and surfaces of both shapes) leads from pIn to pOut; its
/// first two entries receive (c, m).
bool findReshapeFactors(const std::vector<int64_t>& pIn, const std::vector<int64_t>& pOut,
                        std::vector<int32_t>& pFactors, bool pInt8);
/// a mod b = 0 or b mod a = 0.
bool dividesEitherWay(int64_t pA, int64_t pB);
/// The steps of a Reshape the layout conversions do; whether they do it.
bool planReshape(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp, TransposePlan& pPlan);
// Bulb insert and squeeze (BulbReshape.cpp): rows of a flat byte stream
// padded to whole atoms, or the padding squeezed out again.
const int kBulbInsert = 2, kBulbSqueeze = 3;
/// One chunk of a bulb copy: its kind, the dense side's row pitch in bytes,
/// the source and destination shapes [rows, row length] and the data's precision.
struct BulbRecord {
  int kind = kBulbInsert;
  int64_t bytesBetween = 0;
  int64_t third = 0;
  std::vector<int64_t> source, destination;
  QELVPrecisionInfo precision;
};
/// The stage defaults of a byte copy (int8 precision).
void setDataMoveDefaultsInt8(const QELVTargetContext& pContext, QELVRegisterTask& pTask);
/// Whether the bulb (P's and Q's last entries' difference) stays within an
/// atom and the dense row within the stage's reach (level D messages).
bool checkBulbSupport(const QELVTargetContext& pContext, const std::vector<int64_t>& P, const std::vector<int64_t>& Q,
                      int pKind, QELVPrecisionInfo pPrecision);
/// The squeeze of the input's planes and the insert of the output's.
bool isReshapeBulbSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pReshape);
/// The chunk loops (a task a chunk of whole rows; a shape no chunk fits,
/// an unaligned row or a row beyond the stage's reach is a Refusal).
void emitBulbSqueeze(const OperatorRecord& pRecord, const QELVTargetContext& pContext, const QELVTensor& pSource,
                     const QELVTensor& pDestination, const std::vector<int64_t>& pSourceShape,
                     const std::vector<int64_t>& pDestinationShape);
void emitBulbInsert(const OperatorRecord& pRecord, const QELVTargetContext& pContext, const QELVTensor& pSource,
                    const QELVTensor& pDestination, const std::vector<int64_t>& pSourceShape,
                    const std::vector<int64_t>& pDestinationShape);
void setupBulbSqueezeTask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                          const QELVTensor& pDestination, const BulbRecord& pRecord, int64_t pSourceOffset,
                          int64_t pDestinationOffset);
void setupBulbInsertTask(const QELVTargetContext& pContext, const Task& pTask, const QELVTensor& pSource,
                         const QELVTensor& pDestination, const BulbRecord& pRecord, int64_t pSourceOffset,
                         int64_t pDestinationOffset);
/// The Reshape's surface pipeline (zones behind the output's data), or one
/// copy when no stage is needed; a squeeze form it has no task for is a Refusal.
void planBulbReshape(const QELVTargetContext& pContext, const onnc::Tensor& pX, const onnc::Tensor& pY,
                     SubGraphManager& pManager);
void emitBulbReshapeOps(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
                        SubGraphManager& pManager);
void emitBulbReshape(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp);
/// A whole scale factor the nearest resize takes: at most 8.
bool isScaleFactorSupported(int64_t pFactor);
/// Whether a Resize is a nearest resize of H and W by whole factors up to 8
/// whose widened rows the data path takes.
bool isNearestResizeSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pResize);
/// The Resize as one window step a batch entry, by its scales, else by its
/// sizes (else the output's dims); a form the step cannot give is a Refusal
/// (Resize.cpp).
void emitResize(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Resize& pResize);

//===----------------------------------------------------------------------===//
// The model's ends (ModelEnds.cpp)
//===----------------------------------------------------------------------===//

/// Whether the NPU unpacks the graph output: input 0 int8 or float16 of 2
/// to 4 dims, produced by the NPU (or constant, or an input), its aligned
/// surface within the notch limit and its channels within the channel limit.
bool isOutputUnpackSupported(const QELVTargetContext& pContext, const onnc::OutputOperator& pOp);
/// The same test of an after-processing node (one input; another count
/// stops the compilation).
bool isAfterProcSupported(const QELVTargetContext& pContext, const onnc::cxAfterProc& pOp);

/// The unpack tasks ("_AfterProcUnpack") of a graph output and of an
/// after-processing node; their counts go into the operators.
void emitOutputUnpack(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                      const onnc::OutputOperator& pOp);
void emitAfterProcUnpack(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                         const onnc::cxAfterProc& pOp, std::vector<int32_t> pSizes);

/// The precision conversion of pIn into pOut (another element type) per
/// batch item and channel chunk; pLast names the converter's source when a
/// float becomes an integer (a data convert's last input).
void emitPrecisionChange(const OperatorRecord& pRecord, QELVTargetContext& pContext, onnc::Tensor& pIn,
                         onnc::Tensor& pOut, onnc::Tensor& pLast);
/// Whether that precision change places every entry of pIn at its own
/// place (pLast as for emitPrecisionChange; pLast == pIn: scaled in
/// place); else the reason is logged for pOp, which stays on the CPU.
bool placesEntries(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp, const onnc::Tensor& pIn,
                   const onnc::Tensor& pOut, const onnc::Tensor& pLast);
/// A data conversion: a precision conversion per batch and channel chunk
/// when the element types differ, else a requantising copy tile by tile.
void emitDataConvert(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                     const onnc::ComputeOperator& pOp);
/// The same on a conversion the caller wired itself.
void emitConvertCore(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                     const onnc::cxDataConvert& pOp);
/// The float32 conversion of after-processing ("_AfterProcCast" tasks
/// behind pSizes[0] bytes of the output), and the unpack before it.
void emitAfterProc(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                   const onnc::cxAfterProc& pOp, std::vector<int32_t> pSizes);
void emitAfterProcSequence(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                           const onnc::cxAfterProc& pOp, const std::vector<int32_t>& pSizes);
/// The float32 conversion of a graph output's unpacked values.
void emitOutputConvert(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                       const onnc::OutputOperator& pOp);

} // namespace t3
} // namespace qelv

#endif
