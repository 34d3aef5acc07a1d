//===- LayoutTasks.cpp - V2 layout conversion tasks -----------------------===//
//
// The set-up of one data-movement task of a layout step: the reading stage
// walks the source in one order and the writing stage scatters into the
// other. Every routine describes the data in 16-bit units (C2_16 = 8 on
// V2) and starts from the data-movement defaults (int16 formats on both
// stages).
//
// Pack and unpack (C1HWC2 <-> HWC, WHC) take the channels in 16-bit units;
// the transposes (C1HWC2 -> CHW, CWH; CHW -> C1HWC2; AB <-> BA) take a flag
// that is set for int8 data, whose atom holds T = 16 channels (else 8).
//
//===----------------------------------------------------------------------===//
#include "EmitCoreV2.h"

#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/Logging.h>
#include <qelv/emit/GroupTranspose.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {
namespace v2 {

namespace {

// Fills the register fields of data-movement tasks that reorder tensor memory, and builds the task
// list for one step, C1HWC2 to CWH. Pack and unpack write their fields directly; the transposes
// reduce their geometry to a TransposeFields and hand it to setupTranspose. In both, the defaults
// go in first, then the source cube and its jumps, then the destination fields, some of which are
// read back from registers set earlier, so the order matters. appendC1hwc2ToCwhTasks makes a task
// per batch and channel group and adds it to the operator record, stopping with false if the plane
// is refused.
int32_t c2Of16(QELVTargetContext& pContext) {
  return pContext.atom_bits / 8 / pContext.getPrecisionInfo(onnc::Value::kInt16).bytes;
}

/// The destination cube repeats the source cube (the channel field into
/// both 0x403C fields).
void copySourceCube(const TaskPtr& pTask) {
  // The values are read back from the task, so 0x5010, 0x500C and 0x5014 must be set before this
  // is called.
  pTask->setReg4034Bits0_13(pTask->getReg5010Bits0_13());
  pTask->setReg4030Bits0_13(pTask->getReg500CBits0_13());
  pTask->setReg403CBits0_13(pTask->getReg5014Bits0_13());
  pTask->setReg403CBits16_13(pTask->getReg5014Bits0_13());
}

// The three fields are three bits wide, so pValue must lie in 0 to 7. Callers pass a count minus
// one, which limits the count to 8.
void setRepeats(const TaskPtr& pTask, uint32_t pValue) {
  pTask->setReg4050Bits2_3(pValue);
  pTask->setReg4050Bits5_3(pValue);
  pTask->setReg4050Bits8_3(pValue);
}

void setRowGaps(const TaskPtr& pTask, int32_t pGap) {
  pTask->setReg4038Bits0_13(static_cast<uint32_t>(pGap));
  pTask->setReg4038Bits16_13(static_cast<uint32_t>(pGap));
}

// Each address is a tensor name plus an offset. The offsets are cast to unsigned, so a negative
// one would wrap.
void setAddresses(const TaskPtr& pTask, const QELVTensor& pSource, const QELVTensor& pDestination,
                  int32_t pSourceOffset, int32_t pDestinationOffset) {
  pTask->setReg5018TensorAddress(pSource.name, static_cast<uint32_t>(pSourceOffset));
  pTask->setReg4020TensorAddress(pDestination.name, static_cast<uint32_t>(pDestinationOffset));
}

/// The part the transposes share: flags, the source walk, the cube copy
/// and the fixed fields, then the member's strides, element count and row
/// gaps.
struct TransposeFields {
  int32_t height, width, channels;  ///< source cube minus 1
  // Both jumps are used as given: a negative surfaceJump is a real step backwards. Only the last
  // three fields take a negative value as a request to derive the stride or gap.
  int32_t surfaceJump, lineJump;    ///< source walk
  int32_t count;                    ///< elements per output line
  int32_t lineStride;               ///< -1: the 0x4058 high field + 1
  int32_t surfaceStride;            ///< -1: 8 (F + 1) times the line stride
  int32_t rowGap;                   ///< -1: F ? 8 x line stride - 1 : 0
};

// Later fields are computed from earlier ones read back from the task, so the statements cannot be
// reordered freely: 0x405C feeds the elements per atom, the 0x4058 high field feeds the line
// stride, and the line stride feeds the surface stride and the row gap.
void setupTranspose(QELVTargetContext& pContext, const TaskPtr& pTask, const QELVTensor& pSource,
                    const QELVTensor& pDestination, const TransposeFields& f,
                    int32_t pSourceOffset, int32_t pDestinationOffset, bool pInt8) {
  setDataMoveDefaults(pContext, pTask);
  const uint32_t flag = pInt8 ? 1 : 0;
  pTask->setReg4050Bits27_1(1);
  pTask->setReg4058Bits27_1(flag ^ 1u);
  pTask->setReg5010Bits0_13(static_cast<uint32_t>(f.height));
  pTask->setReg500CBits0_13(static_cast<uint32_t>(f.width));
  pTask->setReg5014Bits0_13(static_cast<uint32_t>(f.channels));
  pTask->setReg504CBits3_29(static_cast<uint32_t>(f.surfaceJump));
  pTask->setReg5048Bits19_13(static_cast<uint32_t>(f.lineJump));
  copySourceCube(pTask);
  pTask->setReg4058Bits0_13(pTask->getReg5014Bits0_13());
  pTask->setReg405CBits0_13(0);
  pTask->setReg405CBits16_13(flag);
  // Comes to 8 for int16 and 16 for int8. The count must be a non-zero multiple of this: a
  // remainder is dropped by the division below, and a smaller count gives 0 - 1, which wraps. A
  // count of 64 with int8 stores 64 / 16 - 1 = 3.
  const uint32_t perLine = 8u * (pTask->getReg405CBits0_13() + 1) * (pTask->getReg405CBits16_13() + 1);
  pTask->setReg4058Bits16_11(static_cast<uint32_t>(f.count) / perLine - 1u);
  // Continuing with a count of 64 and int8, the derived line stride is 3 + 1 = 4 atoms, the
  // derived surface stride 8 * 2 * 4 = 64 and the derived gap 8 * 4 - 1 = 31. With int16 they are
  // 8, 64 and 0.
  pTask->setReg4024Bits3_29(f.lineStride >= 0 ? static_cast<uint32_t>(f.lineStride)
                                              : pTask->getReg4058Bits16_11() + 1);
  setRepeats(pTask, 7);
  pTask->setReg40C0Bits3_29(f.surfaceStride >= 0
                                ? static_cast<uint32_t>(f.surfaceStride)
                                : 8u * (flag + 1) * pTask->getReg4024Bits3_29());
  pTask->setReg400CBits9_16(static_cast<uint32_t>(f.count));
  const int32_t gap = f.rowGap >= 0 ? f.rowGap
                                    : (pInt8 ? 8 * static_cast<int32_t>(pTask->getReg4024Bits3_29()) - 1
                                             : 0);
  setRowGaps(pTask, gap);
  setAddresses(pTask, pSource, pDestination, pSourceOffset, pDestinationOffset);
}

} // namespace

//===----------------------------------------------------------------------===//
// Pack and unpack
//===----------------------------------------------------------------------===//

void setupUnpackTask(QELVTargetContext& pContext, const TaskPtr& pTask, QELVTensor& pSource,
                     QELVTensor& pDestination, const TransposeStep& pStep, int32_t pPixels,
                     int32_t pChannels16, int32_t pSurface, int32_t pSourceOffset,
                     int32_t pDestinationOffset) {
  const int32_t c2 = c2Of16(pContext);
  // g is the number of channel groups, so pChannels16 must be a non-zero multiple of c2; otherwise
  // channels are cut off or g - 1 turns negative.
  const int32_t g = pChannels16 / c2;
  const int32_t m = std::min(pPixels, 8);
  // The pixels are taken as k runs of m. Up to 8 pixels make one run of that exact length; above 8
  // the runs are full, so 20 pixels give m = 8, k = 3 and a cube covering 24.
  const int32_t k = ceilDiv(pPixels, 8);
  setDataMoveDefaults(pContext, pTask);
  pTask->setReg400CBits30_1(1);
  pTask->setReg4058Bits27_1(1);
  pTask->setReg5010Bits0_13(g - 1);
  pTask->setReg500CBits0_13(m - 1);
  pTask->setReg5014Bits0_13(c2 * k - 1);
  // Jumps count from the end of the atoms just read. With g = 4, m = 8 and a surface of 32, the
  // line jump is 24, so the runs start at 0, 32, 64 and 96. The last ends at 104, and the surface
  // jump of -96 leads to 8, the next run of pixels in the first group.
  pTask->setReg504CBits3_29(static_cast<uint32_t>((1 - g) * pSurface));
  pTask->setReg5048Bits19_13(static_cast<uint32_t>(pSurface - m));
  copySourceCube(pTask);
  pTask->setReg4058Bits0_13(c2 * k - 1);
  pTask->setReg405CBits0_13(g - 1);
  pTask->setReg405CBits16_13(k - 1);
  // An output pixel fills g atoms, so neighbouring pixels are g apart and the next run starts m *
  // g further on. With g = 4 and m = 8 that is 4 and 32, with a row gap of 28.
  pTask->setReg4024Bits3_29(g);
  setRepeats(pTask, m - 1);
  pTask->setReg40C0Bits3_29(m * g);
  setRowGaps(pTask, g * (m - 1));
  setAddresses(pTask, pSource, pDestination, pSourceOffset, pDestinationOffset);
  // Comes last so that the strides computed above cannot overwrite the overrides.
  if (pStep.overrideStrides)
    applyStrideOverrides(pTask, pStep.tail());
}

// Unpacks with height and width exchanged. The source cube is one atom wide, and a line jump of
// pWidth - 1 after that atom lands on the same column one row down, so pixels are read down the
// columns instead of along the rows.
void setupUnpackTransposeTask(QELVTargetContext& pContext, const TaskPtr& pTask,
                              QELVTensor& pSource, QELVTensor& pDestination,
                              const TransposeStep& pStep, int32_t pHeight, int32_t pWidth,
                              int32_t pChannels16, int32_t pSourceOffset,
                              int32_t pDestinationOffset) {
  const int32_t c2 = c2Of16(pContext);
  const int32_t g = pChannels16 / c2;
  const int32_t p = alignedSurface(pContext, int64_t(pHeight) * pWidth);
  setDataMoveDefaults(pContext, pTask);
  pTask->setReg400CBits30_1(1);
  pTask->setReg4058Bits27_1(1);
  pTask->setReg5010Bits0_13(pHeight * g - 1);
  pTask->setReg500CBits0_13(0);
  pTask->setReg5014Bits0_13(pWidth * c2 - 1);
  pTask->setReg504CBits3_29(static_cast<uint32_t>(p - pWidth * (pHeight + p - 1)));
  pTask->setReg5048Bits19_13(pWidth - 1);
  copySourceCube(pTask);
  pTask->setReg405CBits0_13(g - 1);
  // The writing side works in full runs of 8 pixels, with no short case as in setupUnpackTask, so
  // pHeight * pWidth must be a non-zero multiple of 8. A 4 x 8 plane gives 32 / 8 - 1 = 3.
  pTask->setReg405CBits16_13(pHeight * pWidth / 8 - 1);
  pTask->setReg4024Bits3_29(g);
  setRepeats(pTask, 7);
  pTask->setReg40C0Bits3_29(8 * g);
  setRowGaps(pTask, 7 * g);
  setAddresses(pTask, pSource, pDestination, pSourceOffset, pDestinationOffset);
  if (pStep.overrideStrides)
    applyStrideOverrides(pTask, pStep.tail());
}

void setupPackTask(QELVTargetContext& pContext, const TaskPtr& pTask, QELVTensor& pSource,
                   QELVTensor& pDestination, int32_t pChannels16, int32_t /*pPixelStart*/,
                   int32_t pPixels, int32_t pSurface, int32_t pSourceOffset,
                   int32_t pDestinationOffset) {
  const int32_t c2 = c2Of16(pContext);
  const int32_t g = pChannels16 / c2;
  setDataMoveDefaults(pContext, pTask);
  // Each pixel is one line of the cube and each channel group one surface. The height field has 13
  // bits, so a task can take at most 8192 pixels.
  pTask->setReg5010Bits0_13(pPixels - 1);
  pTask->setReg500CBits0_13(0);
  pTask->setReg5014Bits0_13(c2 * g - 1);
  // With 10 pixels and g = 4, the line jump of 3 reads atoms 0, 4, up to 36, which is one group of
  // every pixel. The read ends at 37, and the surface jump of -36 leads to 1, where the second
  // group starts.
  pTask->setReg504CBits3_29(static_cast<uint32_t>((1 - pPixels) * g));
  pTask->setReg5048Bits19_13(g - 1);
  copySourceCube(pTask);
  pTask->setReg4058Bits0_13(pTask->getReg5014Bits0_13());
  pTask->setReg405CBits0_13(pPixels - 1);
  pTask->setReg405CBits16_13(0);
  // The groups collected by the reading side are written one destination surface apart, so
  // pSurface is the destination plane size in atoms, padding included.
  pTask->setReg4024Bits3_29(pSurface);
  setRepeats(pTask, 0);
  pTask->setReg40C0Bits3_29(pSurface);
  setRowGaps(pTask, 0);
  setAddresses(pTask, pSource, pDestination, pSourceOffset, pDestinationOffset);
}

//===----------------------------------------------------------------------===//
// Transposes
//===----------------------------------------------------------------------===//

void setupC1hwc2ToChwTask(QELVTargetContext& pContext, const TaskPtr& pTask, QELVTensor& pSource,
                          QELVTensor& pDestination, int32_t pWidth, int32_t pHeight,
                          int32_t pSourceOffset, int32_t pDestinationOffset, bool pInt8) {
  const int32_t c2 = c2Of16(pContext);
  // The group is read straight through, hence the zero jumps. Each channel becomes a plane of
  // pWidth * pHeight elements: for 8 x 4 with int16 the derived line stride puts the planes 32 / 8
  // = 4 atoms apart, and the surface stride of 1 moves on one atom within a plane.
  const TransposeFields f{pHeight - 1, pWidth - 1, c2 - 1, 0, 0, pWidth * pHeight, -1, 1, -1};
  setupTranspose(pContext, pTask, pSource, pDestination, f, pSourceOffset, pDestinationOffset,
                 pInt8);
}

bool setupC1hwc2ToCwhTask(QELVTargetContext& pContext, const TaskPtr& pTask, QELVTensor& pSource,
                          QELVTensor& pDestination, int32_t pWidth, int32_t pHeight,
                          int32_t pSourceOffset, int32_t pDestinationOffset, bool pInt8) {
  // Missing trailing dimensions count as 1, and max(1, ...) keeps a zero alignment out of alignUp.
  // Both checks below come before any register is written, so a refused task is left untouched.
  const int32_t w = pSource.dims.size() > 3 ? pSource.dims[3] : 1;
  const int32_t h = pSource.dims.size() > 2 ? pSource.dims[2] : 1;
  const int32_t surface = alignUp(int64_t(alignUp(w, std::max(1, pSource.widthAlign))) * h,
                                  std::max(1, pSource.planeAlign));
  // The plane must have no padding, because the transpose treats it as dense. A width of 6 aligned
  // to 8 with 4 rows gives 32 against 24 and is refused, without a log message.
  if (pWidth * pHeight != surface)
    return false;
  const std::string why = groupTransposeRefusal(int64_t(pWidth) * pHeight, pInt8, 11);
  if (!why.empty()) {
    QELV_LOG_E("setupC1hwc2ToCwhTask: %s", why.c_str());
    return false;
  }
  const int32_t c2 = c2Of16(pContext);
  // Reads down the columns. With width 4 and height 3, the line jump of 3 visits atoms 0, 4 and 8,
  // and the surface jump of -8 goes from 9 back to 1, the top of the next column.
  const TransposeFields f{pHeight - 1, 0, c2 * pWidth - 1, (1 - pHeight) * pWidth, pWidth - 1,
                          pWidth * pHeight, -1, 1, -1};
  setupTranspose(pContext, pTask, pSource, pDestination, f, pSourceOffset, pDestinationOffset,
                 pInt8);
  return true;
}

void setupChwToC1hwc2BlockTask(QELVTargetContext& pContext, const TaskPtr& pTask,
                               QELVTensor& pSource, QELVTensor& pDestination, int32_t pSurface,
                               int32_t pChannels, int32_t pSourceOffset,
                               int32_t pDestinationOffset, bool pInt8) {
  const int32_t t = pInt8 ? 16 : 8;
  const int32_t flag = pInt8 ? 1 : 0;
  // Converts one block of T pixels across all channels. Source planes lie pSurface / t atoms
  // apart, so pSurface must be a multiple of t, and pChannels a multiple of T for the count. On
  // output, neighbouring pixels are one atom apart and channel groups pSurface apart.
  const TransposeFields f{pChannels - 1, 0, t / (flag + 1) - 1,
                          ((1 - pChannels) * pSurface) / t + 1, pSurface / t - 1, pChannels,
                          1, pSurface, pInt8 ? 7 : 0};
  setupTranspose(pContext, pTask, pSource, pDestination, f, pSourceOffset, pDestinationOffset,
                 pInt8);
}

void setupChwToC1hwc2GroupTask(QELVTargetContext& pContext, const TaskPtr& pTask,
                               QELVTensor& pSource, QELVTensor& pDestination, int32_t pSurface,
                               int32_t /*pAlignedChannels*/, int32_t pPixels,
                               int32_t pSourceOffset, int32_t pDestinationOffset, bool pInt8) {
  const int32_t c2 = c2Of16(pContext);
  const int32_t t = pInt8 ? 16 : 8;
  // Converts one group of T channels over pPixels pixels, the other way to split the work of the
  // block task. With int16 and a surface of 64, the line jump of 7 visits atoms 0, 8, up to 56,
  // and the surface jump of -56 goes from 57 to 1, the next 8 pixels. Both pPixels and pSurface
  // must be multiples of t.
  const TransposeFields f{t - 1, 0, c2 * (pPixels / t) - 1, (-(t - 1) * pSurface) / t,
                          pSurface / t - 1, pPixels, 1, -1, pInt8 ? 7 : 0};
  setupTranspose(pContext, pTask, pSource, pDestination, f, pSourceOffset, pDestinationOffset,
                 pInt8);
}

void setupAbBaBlockTask(QELVTargetContext& pContext, const TaskPtr& pTask, QELVTensor& pSource,
                        QELVTensor& pDestination, int32_t pSurface, int32_t pAlignedChannels,
                        int32_t pSourceOffset, int32_t pDestinationOffset, bool pInt8) {
  const int32_t c2 = c2Of16(pContext);
  const int32_t t = pInt8 ? 16 : 8;
  const int32_t flag = pInt8 ? 1 : 0;
  // r is the length of one source row in atoms: 64 channels give 8 for int16 and 4 for int8. The
  // channel count has to be aligned to T already, or the division loses the tail.
  const int32_t r = pAlignedChannels / c2 / (flag + 1);
  // Handles T source rows across all channels. An output row holds pSurface elements, or pSurface
  // / t atoms, and the surface stride skips T such rows: with int8 and a surface of 64 these are 4
  // and 64.
  const TransposeFields f{t - 1, 0, c2 * r - 1, 1 - t * r, r - 1, pAlignedChannels,
                          pSurface / t, (pSurface / t) * 8 * (flag + 1),
                          pInt8 ? 7 * (pSurface / t) : 0};
  setupTranspose(pContext, pTask, pSource, pDestination, f, pSourceOffset, pDestinationOffset,
                 pInt8);
}

void setupAbBaGroupTask(QELVTargetContext& pContext, const TaskPtr& pTask, QELVTensor& pSource,
                        QELVTensor& pDestination, int32_t pSurface, int32_t pAlignedChannels,
                        int32_t pSourceOffset, int32_t pDestinationOffset, bool pInt8) {
  const int32_t c2 = c2Of16(pContext);
  const int32_t flag = pInt8 ? 1 : 0;
  const int32_t r = pAlignedChannels / c2 / (flag + 1);
  // Handles one atom of channels over all pSurface rows: the line jump of r - 1 lands on the same
  // atom of the next row. The output side matches setupC1hwc2ToChwTask, with dense rows of
  // pSurface elements and derived strides, so pSurface must be a multiple of T.
  const TransposeFields f{pSurface - 1, 0, c2 - 1, 1 - pSurface * r, r - 1, pSurface, -1, 1, -1};
  setupTranspose(pContext, pTask, pSource, pDestination, f, pSourceOffset, pDestinationOffset,
                 pInt8);
}

//===----------------------------------------------------------------------===//
// The C1HWC2 to CWH step
//===----------------------------------------------------------------------===//

bool appendC1hwc2ToCwhTasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                            QELVTensor& pSource, QELVTensor& pDestination, TransposeStep pStep,
                            bool pInt8) {
  // For a supported mode the step's input shape replaces both shapes of pSource, so the caller's
  // tensor is changed. Otherwise the shapes it already carries are used.
  if (pStep.mode != kTransposeUnsupported) {
    pSource.dims.assign(pStep.inShape.begin(), pStep.inShape.end());
    pSource.preLayoutDims = pSource.dims;
  }
  auto dim = [&](size_t i) { return i < pSource.dims.size() ? pSource.dims[i] : 1; };
  const int32_t n = dim(0), h = dim(2), w = dim(3);
  const std::vector<int32_t>& second = pSource.preLayoutDims;
  // The channel count comes from preLayoutDims, at index 2 when that shape has five dimensions and
  // at index 1 otherwise.
  const size_t ci = second.size() == 5 ? 2 : 1;
  const int32_t c = ci < second.size() ? second[ci] : 1;
  const int32_t bytes = getDtypeBytes(pSource.elemType);
  // Counted in elements of the real data type, unlike the 16-bit units of the set-up routines. For
  // int8 with 20 channels and an 8 x 4 plane, c2 is 16, groups 2, groupBytes 16 * 1 * 32 = 512 and
  // batchBytes 1024.
  const int32_t c2 = pContext.atom_bits / 8 / bytes;
  const int32_t groups = alignUp(c, c2) / c2;
  const int32_t surface = alignUp(int64_t(alignUp(w, std::max(1, pSource.widthAlign))) * h,
                                  std::max(1, pSource.planeAlign));
  const int32_t groupBytes = c2 * bytes * surface;
  const int32_t batchBytes = groupBytes * groups;
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < groups; ++j) {
      // One offset serves both sides, since the transpose stays inside its group and a group has
      // the same size in either layout. With two batches of the sizes above, the offsets are 0,
      // 512, 1024 and 1536.
      const int32_t offset = i * batchBytes + j * groupBytes;
      TaskPtr task = pContext.createRegisterTask();
      // The task is added to the record only once its set-up has succeeded, so a refused one never
      // gets there.
      if (!setupC1hwc2ToCwhTask(pContext, task, pSource, pDestination, w, h, offset, offset,
                                pInt8))
        return false;
      pRecord->regTasks.push_back(task);
    }
  }
  return true;
}

// Converts both graph tensors and passes on the result of appendC1hwc2ToCwhTasks, so false means
// the step was refused. The local shared pointers keep the tensors alive while they are used by
// reference.
bool emitC1hwc2ToCwhStep(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                         onnc::Tensor& pX, onnc::Tensor& pY, const TransposeStep& pStep,
                         bool pInt8) {
  std::shared_ptr<QELVTensor> x = toQelvTensor(pX);
  std::shared_ptr<QELVTensor> y = toQelvTensor(pY);
  return appendC1hwc2ToCwhTasks(pRecord, pContext, *x, *y, pStep, pInt8);
}

} // namespace v2
} // namespace qelv
