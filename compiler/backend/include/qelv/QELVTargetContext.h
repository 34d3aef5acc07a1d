//===- QELVTargetContext.h - The per-compilation store of the backend ------===//
//
// QELVTargetContext is what every emitter and NPU pass of one compilation
// shares: the hardware figures of the generation (the QELVTargetParams fields
// at the head of the record, read directly: ctx.atom_bits, ctx.cbuf_banks),
// copies of the compile options, and the stores the compilation fills (the
// compiled operator of each IR operator, the support answers, NPU tensors,
// constants in registration order, tiling plans, look-up tables, the built
// model). The stores never replace an entry: a second insertion of a key
// keeps the first value silently.
//
// Its calculations size NPU work from the figures: channel atomics, precision
// codes, CBUF padding and banks, kernel splits, the NPU memory size of a
// tensor and the fitting of feature rows into the CBUF. Widths, element types
// and codes that the NPU cannot handle are programming errors of the caller:
// one error line, then the compilation ends (onnc::FatalError).
//
// The backend owns the one context of a compilation; passes and emitters get
// a pointer to it and never own it.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QELVTARGETCONTEXT_H
#define QELV_QELVTARGETCONTEXT_H

#include <onnc/Support/Path.h>
#include <onnc/Target/TargetMemInfo.h>
#include <qelv/QELVTargetOptions.h>
#include <qelv/QELVTargetParams.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace onnc {
class ComputeOperator;
class Tensor;
} // namespace onnc

namespace qelv {
struct FeaturePosition;
struct SplitPlan;
class QELVModel;
class QELVOperator;
class QELVOperatorTilingInfo;
class QELVRegisterTask;
class QELVTensor;
} // namespace qelv

/// {bits, bytes, stage_code, prec_code, width_code} of an element type on
/// the generation.
struct QELVPrecisionInfo {
  int32_t bits = 0;
  int32_t bytes = 0;
  int32_t stage_code = 0;
  int32_t prec_code = 0;
  int32_t width_code = 0;
};

struct QELVTargetContext : public QELVTargetParams {
  /// Five dimensions d0..d4 of the NPU memory-size rule.
  typedef std::array<int32_t, 5> WorkShape;
  typedef std::vector<int32_t> Shape;

  /// Copies the block and the first fourteen option fields; the stores start
  /// empty.
  QELVTargetContext(const QELVTargetParams& pParams, const QELVTargetOptions& pOptions);
  ~QELVTargetContext();
  QELVTargetContext(const QELVTargetContext&) = delete;
  QELVTargetContext& operator=(const QELVTargetContext&) = delete;

  // ------------------------------------------------------------ options
  std::string targetName;
  std::string targetString;
  int32_t requestType;
  bool onnxOpt;
  bool useCoreMode;
  bool multiSurface;
  onnc::Path dumpDir;
  onnc::Path outputPath;
  bool compress;
  bool convArithFuse;
  bool globalFuse;
  int32_t modelCoreMode;
  std::string modelType;
  std::map<std::string, std::shared_ptr<qelv::QELVNormalize>> normalizations;

  // ------------------------------------------------------------ stores
  typedef const onnc::ComputeOperator* OperatorKey;
  std::unordered_map<OperatorKey, std::shared_ptr<qelv::QELVOperator>> operatorMap;
  std::unordered_map<OperatorKey, bool> supportMap;
  std::unordered_map<std::string, std::shared_ptr<qelv::QELVTensor>> tensorMap;
  std::unordered_map<std::string, std::shared_ptr<qelv::QELVTensor>> constTensorMap;
  std::vector<std::pair<OperatorKey, std::string>> constTensorList;
  /// Tiling plans (V2); a fused convolution is keyed by its embedded Conv.
  std::unordered_map<OperatorKey, std::shared_ptr<qelv::QELVOperatorTilingInfo>> tilingMap;
  std::unordered_map<std::string, std::shared_ptr<qelv::QELVTensor>> lutTensorMap;
  std::shared_ptr<qelv::QELVModel> model; ///< set by the model build

  /// A register task of the generation with its default registers.
  std::shared_ptr<qelv::QELVRegisterTask> createRegisterTask() const;

  void recordOperator(OperatorKey pOp, const std::shared_ptr<qelv::QELVOperator>& pNpuOp);
  /// The support query's answer; false for an operator it never saw.
  bool isOperatorSupported(OperatorKey pOp) const;
  void addTensor(const std::string& pName, const std::shared_ptr<qelv::QELVTensor>& pTensor);
  /// Keeps the first tensor of a name but lists every registration.
  void addConstTensor(const std::string& pName, const std::shared_ptr<qelv::QELVTensor>& pTensor,
                      OperatorKey pOp);
  void addLutTensor(const std::string& pName, const std::shared_ptr<qelv::QELVTensor>& pTensor);
  /// The NPU tensor of that name, or null.
  std::shared_ptr<qelv::QELVTensor> findTensor(const std::string& pName) const;

  // ------------------------------------------------------------ atomics
  /// Input-channel atomic for 4, 8, 16 or 32-bit data (0 where the
  /// generation has none); another width: "Unsupport tyep bits %d", fatal.
  int getAtomicC(int pBits) const;
  /// Kernel (output-channel) atomic; as getAtomicC.
  int getAtomicK(int pBits) const;
  /// Depthwise atomic for 8, 16 or 32 bits; another width:
  /// "Unsupport tyep bits %d for depthwise", fatal.
  int getDepthwiseAtomic(int pBits) const;
  int getOutputAtomic(bool pDepthwise, int pBytes) const;
  /// 3-bit code of how many data atoms one channel atomic spans.
  int getAtomicRatioCode(int pAtomicBits, int pDataBits, bool pDepthwise) const;
  /// 3-bit surface factor of a precision conversion.
  int getConvertChannelAlign(int pInputBits, int pOutputBits) const;

  // ------------------------------------------------------------ precision
  /// Element types 1, 3, 5, 6, 10, 16; another: "Not Support Dtype: %d.
  /// please check precision!", fatal.
  QELVPrecisionInfo getPrecisionInfo(int pElemType) const;
  /// The record of the type whose prec_code is pCode; a negative code is
  /// fatal ("Not support prec type: %d"), and so is a code no type has.
  QELVPrecisionInfo getPrecisionInfoByCode(int pCode) const;
  bool isIntPrecision(int pCode) const;
  /// 0 on Lite and V2; on T3 and T4 1 (4-bit), 2 (8-bit), 3 (16-bit), 4 (32-bit).
  int getPrecisionClass(QELVPrecisionInfo pInfo) const;

  // ------------------------------------------------------------ padding
  int getLinePadding(bool pDepthwise, int pChannels, int pBytes) const;
  int getWeightAlignPadding(bool pDepthwise, int pCount, int pBits) const;
  /// Channel and row padding of an [N, C] (or [N, C, 1, 1]) weight into
  /// pPadOut; other shapes leave it untouched. Always 0.
  int getFcWeightLayout(const Shape& pShape, Shape& pPadOut, int pBits) const;

  // ------------------------------------------------------------ CBUF banks
  int getCbufBankBytes() const { return cbuf_bank_entries * cbuf_entry_bytes; }
  int getWeightBankCount(bool pNarrow, int pKernelW, int pKernelH, int pChannels, int pBytes,
                         bool pQuad) const;
  std::pair<int, int> getWeightBankUsage(bool pDepthwise, int pKernelW, int pKernelH, int pKernels,
                                         int pChannels, int pBytes, bool pPair) const;
  int getConvWeightBanks(bool pDepthwise, int pKernelW, int pKernelH, int pChannels, int pKernels,
                         int pBytes, bool pPair) const;
  int getCbufLineCount(bool pDouble, int pSelector, QELVPrecisionInfo pInfo) const;
  int getTileChannels(int pBanks, int pDivisor, int pBytes) const;
  int getTileChannelsAtLeast(int pBanks, int pDivisor, int pMinimum, int pBytes) const;

  // ------------------------------------------------------------ kernels
  std::pair<int, int> splitKernelAtoms(bool pDepthwise, int pBits, bool pWhole, int pFallback) const;
  int getKernelGroupSize(bool pDepthwise, int pCount, int pBits) const;
  int getFcTiling(bool pDepthwise, uint8_t pIndex, const Shape& pShape, int* pOut, int pBits,
                  bool pFlag) const;
  int getFcWeightBytes(bool pDepthwise, uint8_t pIndex, const Shape& pShape, int pLayout, int pBits,
                       bool pPacked, bool pPlain) const;
  /// A Conv whose kernel covers its whole input (no pads, unit strides and
  /// dilations): a fully-connected layer.
  bool isFullKernelConv(const onnc::ComputeOperator* pOp) const;

  // ------------------------------------------------------------ memory size
  /// {bytes of the tensor in NPU memory, mem_align}. Tensors of more than
  /// five dimensions are refused (fatal, naming the tensor).
  onnc::MemSize getTensorMemSize(const onnc::Tensor& pTensor) const;
  void getAlignedFeatureShape(WorkShape& pShape, int& pExtra, const onnc::Tensor& pTensor) const;
  void getNc1hwc2Shape(WorkShape& pShape, int& pExtra, const onnc::Tensor& pTensor) const;

  // ------------------------------------------------------------ CBUF fitting
  /// CBUF entries one row of pWidth pixels with pChannels channels takes;
  /// above datain_entries_limit it warns and still answers.
  int getDatainEntries(int pWidth, int pChannels, int pBits) const;
  /// The width halved (kept even) until its rows fit the limit; a width
  /// that cannot be made to fit is fatal.
  int fitWidthToDatainEntries(int pWidth, int pChannels, int pBits) const;
  int fitArgbWidthToDatainEntries(int pWidth, int pChannels, int pBits) const;
  bool isFeatureTooLarge(const Shape& pWeight, const Shape& pDilations, int pBytes, bool pSkip,
                         bool pSwap, bool pPair, int pDataBytes) const;
  /// True when the feature does not fit.
  bool checkFeatureFitsBanks(const Shape& pWeight, int pSize, const Shape& pDilations, int pBytes,
                             bool pSkip, bool pSwap, bool pPair) const;
  int fitTileToBanks(const Shape& pFeature, const Shape& pWeight, int pBits, bool pPair,
                     int pDataBits) const;

  // ------------------------------------------------------------ compression
  /// The register fields of compressed weights (weight compression, one
  /// routine per register layout). 0.
  int programCompressedWeightsLite(const std::vector<std::shared_ptr<qelv::QELVRegisterTask>>& pTasks,
                                   const qelv::QELVTensor& pCompressed,
                                   const qelv::QELVTensor& pWeight) const;
  int programCompressedWeightsV2(const std::vector<std::shared_ptr<qelv::QELVRegisterTask>>& pTasks,
                                 const qelv::QELVTensor& pCompressed,
                                 const qelv::QELVTensor& pWeight) const;
  int programCompressedWeightsT3T4(const std::vector<std::shared_ptr<qelv::QELVRegisterTask>>& pTasks,
                                   const qelv::QELVTensor& pCompressed,
                                   const qelv::QELVTensor& pWeight) const;

  /// Elements per atom for elements of pBytes bytes (Lite counts 4-byte
  /// elements as 2-byte ones).
  int atomElements(int pBytes) const;

  // ------------------------------------------------------------ task limits
  // The figures the emitters tile and test with, by the role they play. The
  // post-processing cube of one task is at most tileHeight() rows,
  // tileWidth() columns and tileChannels() channels (8192 x 8176 x 8192 on
  // V2: the second cube figure of the block bounds the width).
  int tileHeight() const { return cube_max_width; }
  int tileWidth() const { return cube_max_height; }
  int tileChannels() const { return cube_max_channels; }
  /// Largest row gap a tiled copy may skip after each row.
  int rowGapLimit() const { return hw_param_66; }
  /// Largest pooling kernel extent one task takes.
  int poolKernelLimit() const { return hw_param_64; }
  /// Widest row of the flat plane a pooling pass-through writes behind a
  /// table stage; also the factor of the table tiling's element budget.
  int tileWidthLimit() const { return tile_budget; }
  /// Mode of the post-processing stage (0x400C bits 1-3) when the pooling
  /// block follows it.
  int poolModeCode() const { return hw_param_75; }
  /// Bounds of the repeat search of a nearest upsample (last repeat, factor).
  int maxUpsampleTail() const { return hw_param_71; }
  int maxUpsampleFactor() const { return hw_param_72; }
  /// Mode of the post-processing stage of a data-movement task.
  int dataMoveStageCode() const { return post_mode_default; }
  /// Block mode of a convolution task's post-processing stage.
  int convBlockMode() const { return hw_param_74; }
  /// Cores a tiling plan may spread a convolution over.
  int coreCount() const { return hw_param_77; }

  // ------------------------------------------------------------ emission
  /// Extra surfaces an element-wise pass is also emitted for (bit of value
  /// 2: a two-surface pass, 4: a three-surface pass), when multiSurface is on.
  int32_t multiSurfaceModes = 0;
  /// Convolutions read and write inputs and outputs of several surfaces.
  bool convMultiSurface = false;

  // Calculations of the register emitters; defined by the emission layer
  // (compiler/emit), which is the only user.

  /// How to cut an H x W x C feature into pParts pieces for one task each.
  qelv::SplitPlan planSplit(int pHeight, int pWidth, int pChannels, int pParts,
                            const QELVPrecisionInfo& pPrecision) const;
  /// Byte offset of a position of an NC1HWC2 feature.
  int32_t getFeatureBytes(const qelv::FeaturePosition& pPosition) const;
  /// Whether the NPU can run the broadcast between inputs 0 and 1 of a
  /// binary element-wise operator.
  bool checkBroadcast(const onnc::ComputeOperator& pOp) const;
  /// checkBroadcast, saying in one warning line, where it is false, that
  /// the layer stays on the CPU and the two shapes whose broadcast the
  /// stage does not take (for the visits that leave such a layer).
  bool takesBroadcast(const onnc::ComputeOperator& pOp) const;
  /// A constant, a model input, or the output of an operator already emitted.
  bool isTensorAvailable(const onnc::Tensor& pTensor) const;
  /// Sizes the tensor's buffer for its NPU layout plus pExtra bytes; the size.
  int32_t reserveTensorMemory(onnc::Tensor& pTensor, int32_t pExtra) const;
  /// The NPU byte sizes of the operator's constant inputs and outputs; 0.
  int32_t reserveOperatorTensors(const onnc::ComputeOperator& pOp) const;
  /// The conversion mode code between two precision codes (also into pMode).
  int getConvertMode(int pInCode, int pOutCode, int& pMode) const;
  /// The conversion mode of the precisions a task already carries.
  int getTaskConvertMode(const std::shared_ptr<qelv::QELVRegisterTask>& pTask, int& pMode) const;
  /// The NC1HWC2 copy of a float32 constant Concat input in the named
  /// quantised type; true when it converted one.
  bool prepareConcatConstant(onnc::Tensor& pTensor, const std::string& pDtypeName);
  /// The NPU form of a float32 constant multiplier (a PRelu slope) for
  /// inputs of element kind pInputType; true when it converted one.
  bool prepareMulConstant(onnc::Tensor& pTensor, int pInputType);
  /// Whether the V2 NPU performs this Resize as a nearest upsample.
  bool canEmitResize(const onnc::ComputeOperator& pResize) const;
  /// Whether the V2 NPU takes the output operator's conversion.
  bool canEmitOutputOperator(const onnc::ComputeOperator& pOutput) const;
  /// The V2 MatMul chains (first input with a last dimension of 1, others).
  void planMatMulVector(const std::shared_ptr<qelv::QELVOperator>& pRecord,
                        const onnc::ComputeOperator& pMatMul);
  void planMatMulMatrix(const std::shared_ptr<qelv::QELVOperator>& pRecord,
                        const onnc::ComputeOperator& pMatMul);
};

namespace qelv {

/// How the memory passes see the context: the tensor size of the context's
/// rule, 0 for every other query.
class QELVTargetMemInfo : public onnc::TargetMemInfo {
public:
  explicit QELVTargetMemInfo(QELVTargetContext* pContext) : m_Context(pContext) {}
  ~QELVTargetMemInfo() override {}
  onnc::MemSize getTensorMemSize(const onnc::Tensor& pTensor) override;

private:
  QELVTargetContext* m_Context;
};

/// A depthwise Conv or ConvTranspose (plain or fused), or a Resize with more
/// than four inputs.
bool isDepthwiseOperator(const onnc::ComputeOperator* pOp);

/// CBUF entries of a packed image-input row (1, 3 or 4 channels of 8 or 16
/// bits; anything else is fatal).
int getArgbDatainEntries(int pWidth, int pChannels, int pBits);

/// The smallest split count (from 2) of a 16-bit weight that makes it fit;
/// a weight no split up to its split dimension makes fit is fatal.
int findMinTileCount(const QELVTargetContext& pContext, const std::vector<int32_t>& pWeight,
                     int pSize, const std::vector<int32_t>& pDilations, bool pSplitDim0, bool pPair);

/// Makes the tensor's buffer a host block holding exactly pValues and its
/// dims {number of values}. A failed allocation is fatal.
void assignTensorData(onnc::Tensor& pTensor, const std::vector<int32_t>& pValues);
void assignTensorData(onnc::Tensor& pTensor, const std::vector<float>& pValues);

} // namespace qelv

#endif
