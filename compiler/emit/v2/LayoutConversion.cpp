//===- LayoutConversion.cpp - Re-layout planners of the V2 NPU -----------===//
//
// One re-layout of a feature tensor as data-movement tasks: between the
// channel-group layout C1HWC2 and the plain orders CHW (channel planes),
// HWC (channel-interleaved pixels) and WHC, and the swap of the two axes of
// a flattened [C, H x W] matrix. Each planner checks the shape against the
// task limits, cuts the work into blocks one task can carry and appends one
// task per block; the 16-bit CHW and C1HWC2 blocks are filled here, the
// others by the data-movement fillers.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/GroupTranspose.h>
#include <qelv/emit/v2/V2Elementwise.h>
#include <qelv/emit/v2/V2Emitters.h>

#include "V2Common.h"

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace qelv {
namespace v2 {

namespace {

// Plans re-layouts of feature tensors as lists of data-movement tasks, one for each block that the
// register fields can carry. The step wrappers at the end turn operator tensors into buffers and,
// for some orders, rewrite the step as an axis swap before they call a planner. A planner starts
// with applyStep, which re-shapes the input buffer and derives the sizes, then checks limits and
// cuts the work. Tasks enter the record before they are filled, so after a false result the record
// may hold part of a list.
typedef std::shared_ptr<QELVTensor> Buffer;

/// The figures of a re-layout's input.
struct LayoutShape {
  // Defaults describe a single element, so missing dimensions count as 1.
  int32_t n = 1, h = 1, w = 1;
  // c2 is the channels per group, ca the channel count rounded up to it, c1 the number of groups:
  // 20 channels with c2 = 8 give ca = 24 and c1 = 3.
  int32_t bytes = 1, c2 = 16, ca = 0, c1 = 0;
  int32_t surf = 1;      ///< W aligned to the width alignment, x H, plane-aligned
  int32_t alignSurf = 1; ///< W x H aligned to the target's surface alignment
  // Aligned channels counted in 16-bit units, so that one limit check covers both element sizes:
  // 32 one-byte channels count as 16.
  int32_t equivChannels = 0;
  int32_t plane = 1;     ///< W x H
};

/// Replaces the tensor's dims and logical shape by the step's input shape
/// (a step of mode 0 keeps them), then reads the figures.
LayoutShape applyStep(const QELVTargetContext& pContext, QELVTensor& pTensor,
                      const TransposeStep& pStep) {
  // The new shape stays on the tensor after the call. preLayoutDims is set along with dims,
  // because a stale logical shape would otherwise supply the channel count below.
  if (pStep.mode != kTransposeUnsupported) {
    pTensor.dims.assign(pStep.inShape.begin(), pStep.inShape.end());
    pTensor.preLayoutDims = pTensor.dims;
  }
  LayoutShape s;
  const std::vector<int32_t>& d = pTensor.dims;
  const std::vector<int32_t>& logical = pTensor.preLayoutDims.empty() ? d : pTensor.preLayoutDims;
  s.n = d.empty() ? 1 : d[0];
  s.h = d.size() > 2 ? d[2] : 1;
  s.w = d.size() > 3 ? d[3] : 1;
  s.bytes = getDtypeBytes(pTensor.elemType);
  s.c2 = channelAtom(pContext, s.bytes);
  // A five-dimensional logical shape has its channels at index 2, the others at index 1.
  const int32_t c = logical.size() == 5 ? logical[2] : (logical.size() > 1 ? logical[1] : 1);
  s.ca = alignUp(c, s.c2);
  s.c1 = s.ca / s.c2;
  // Width is padded first, then the whole plane: 13 x 3 with width alignment 8 gives 16 x 3 = 48,
  // and plane alignment 32 makes it 64. The max with 1 keeps an unset alignment of 0 from reaching
  // alignUp.
  s.surf = alignUp(static_cast<int64_t>(alignUp(s.w, std::max(1, pTensor.widthAlign))) * s.h,
                   std::max(1, pTensor.planeAlign));
  s.plane = d.size() >= 4 ? d[2] * d[3] : (d.size() == 3 ? d[2] : 1);
  // Starts from the unpadded W x H, so it can differ from surf; the unpack planners use this
  // figure, the CHW, pack and axis-swap planners use surf.
  s.alignSurf = alignedSurface(pContext, s.plane);
  s.equivChannels = s.ca * s.bytes / 2;
  return s;
}

/// A new task, appended to the record at once.
TaskPtr appendTask(const OperatorRecord& pRecord, QELVTargetContext& pContext) {
  // The record keeps the tasks in the order of these calls.
  TaskPtr task = pContext.createRegisterTask();
  pRecord->regTasks.push_back(task);
  return task;
}

/// The largest whole number of C2-channel blocks of a plane of pSurf that
/// a 16-bit surface length (65535) takes, at most the channel limit.
int32_t chunkOf16(const QELVTargetContext& pContext, int32_t pC2, int32_t pSurf) {
  // With c2 = 8 and a plane of 8192, 524280 / 8192 = 63 rounds down to 56 channels, a length of
  // 57344. Callers must make sure that pSurf is at most 65535: then at least one group fits,
  // whereas a larger plane could give 0 and their loops would not advance.
  return std::min<int32_t>(pContext.tileChannels(), (pC2 * 65535 / pSurf) / pC2 * pC2);
}

// Gives the output the input's cube size. It reads the registers back, so the three input size
// fields must be set before the call, and output fields that differ must be written after it.
void copyInputCube(QELVRegisterTask& pTask) {
  pTask.setReg4034Bits0_13(pTask.getReg5010Bits0_13());
  pTask.setReg4030Bits0_13(pTask.getReg500CBits0_13());
  pTask.setReg403CBits0_13(pTask.getReg5014Bits0_13());
  pTask.setReg403CBits16_13(pTask.getReg5014Bits0_13());
  pTask.setReg4058Bits0_13(pTask.getReg5014Bits0_13());
}

void setWalkModes(QELVRegisterTask& pTask) {
  pTask.setReg4050Bits2_3(7);
  pTask.setReg4050Bits5_3(7);
  pTask.setReg4050Bits8_3(7);
}

} // namespace

//===----------------------------------------------------------------------===//
// C1HWC2 <-> CHW
//===----------------------------------------------------------------------===//

bool emitC1HWC2_CHW_16(QELVTargetContext& pContext, const TaskPtr& pTask, QELVTensor& pInput,
                       QELVTensor& pOutput, int32_t pWidth, int32_t pHeight, int32_t pChannels,
                       int32_t pInputOffset, int32_t pOutputOffset) {
  // Fills one task that turns pChannels channels of C1HWC2 into planes. The length is checked in
  // 64 bits before any register is set, since it goes into a 16-bit field.
  const int32_t c2 = channelAtom(pContext, 2);
  const int64_t surfLen = static_cast<int64_t>(pChannels) * (pWidth * pHeight) / c2;
  if (surfLen > 65535) {
    QELV_LOG_E("emitC1HWC2_CHW_16: surf_len overflow!");
    return false;
  }
  // Atoms of eight 16-bit elements in one plane. The count is split into two factors because it is
  // written to a pair of 13-bit size fields. A 16 x 16 plane gives l = 32, and with 32 channels
  // and c2 = 8 a length of 1024.
  const int32_t l = pWidth * pHeight / 8;
  int32_t s = 1, lines = 1;
  splitIntoFactors(l, s, lines);

  setDataMoveDefaults(pContext, pTask);
  QELVRegisterTask& t = *pTask;
  t.setReg4050Bits27_1(1);
  t.setReg4058Bits27_1(1);
  t.setReg5010Bits0_13(static_cast<uint32_t>(pHeight - 1));
  t.setReg500CBits0_13(static_cast<uint32_t>(pWidth - 1));
  t.setReg5014Bits0_13(static_cast<uint32_t>(pChannels - 1));
  t.setReg504CBits3_29(0);
  t.setReg5048Bits19_13(0);
  copyInputCube(t);
  t.setReg405CBits0_13(static_cast<uint32_t>(lines - 1));
  t.setReg405CBits16_13(static_cast<uint32_t>(s - 1));
  t.setReg4058Bits16_11(static_cast<uint32_t>(pChannels / c2 - 1));
  // Neighbouring output planes lie l atoms apart, and the next group of eight planes, set in
  // 0x40C0 below, 8 x l atoms.
  t.setReg4024Bits3_29(static_cast<uint32_t>(l));
  setWalkModes(t);
  t.setReg40C0Bits3_29(static_cast<uint32_t>(8 * l));
  t.setReg400CBits9_16(static_cast<uint32_t>(surfLen));
  t.setReg4038Bits0_13(0);
  t.setReg4038Bits16_13(0);
  t.setReg5018TensorAddress(pInput.name, static_cast<uint32_t>(pInputOffset));
  t.setReg4020TensorAddress(pOutput.name, static_cast<uint32_t>(pOutputOffset));
  return true;
}

// Cuts the work along the channels only. 16-bit data with a plane of at most 65535 goes out in
// chunks of several channel groups; int8 data and larger planes take one task for each group.
bool emitC1HWC2_CHW_regtasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                             const Buffer& pInput, const Buffer& pOutput, TransposeStep pStep,
                             bool pInt8) {
  const LayoutShape s = applyStep(pContext, *pInput, pStep);
  if (s.surf <= 65535 && !pInt8) {
    const int32_t chunk = chunkOf16(pContext, s.c2, s.surf);
    for (int32_t n = 0; n < s.n; ++n) {
      // One offset serves input and output: a run of whole channel groups fills the same byte
      // range in both layouts, namely its channels x surf elements.
      int32_t offset = n * s.ca * s.surf * s.bytes;
      for (int32_t start = 0; start < s.ca; start += chunk) {
        TaskPtr task = appendTask(pRecord, pContext);
        if (!emitC1HWC2_CHW_16(pContext, task, *pInput, *pOutput, s.w, s.h,
                               std::min(chunk, s.ca - start), offset, offset))
          return false;
        offset += s.surf * chunk * s.bytes;
      }
    }
    return true;
  }
  // A task a channel group: its positions must be one task's.
  const std::string why = groupTransposeRefusal(int64_t(s.w) * s.h, pInt8, 11);
  // Checked before the first task of this path is appended, and only if there is a task to emit,
  // so an empty tensor is not refused.
  if (!why.empty() && s.n > 0 && s.c1 > 0) {
    QELV_LOG_E("emitC1HWC2_CHW_regtasks: %s", why.c_str());
    return false;
  }
  for (int32_t n = 0; n < s.n; ++n) {
    int32_t offset = n * s.ca * s.surf * s.bytes;
    for (int32_t g = 0; g < s.c1; ++g) {
      setupC1hwc2ToChwTask(pContext, appendTask(pRecord, pContext), *pInput, *pOutput, s.w, s.h,
                           offset, offset, pInt8);
      offset += s.surf * s.c2 * s.bytes;
    }
  }
  return true;
}

// Fills one task that gathers pPixels pixels of pChannels planes into C1HWC2. It walks the
// channels as lines, so each output atom collects c2 planes at one pixel.
bool emitCHW_C1HWC2_16(QELVTargetContext& pContext, const TaskPtr& pTask, QELVTensor& pInput,
                       QELVTensor& pOutput, int32_t pSurf, int32_t pPixels, int32_t pChannels,
                       int32_t pInputOffset, int32_t pOutputOffset) {
  const int32_t c2 = channelAtom(pContext, 2);
  if (static_cast<int64_t>(pChannels) * pSurf / c2 > 65535) {
    QELV_LOG_E("emitCHW_C1HWC2_16: surf_len overflow!");
    return false;
  }
  setDataMoveDefaults(pContext, pTask);
  QELVRegisterTask& t = *pTask;
  t.setReg4050Bits27_1(1);
  t.setReg4058Bits27_1(1);
  t.setReg5010Bits0_13(static_cast<uint32_t>(pChannels - 1));
  t.setReg500CBits0_13(0);
  t.setReg5014Bits0_13(static_cast<uint32_t>(pPixels - 1));
  t.setReg5048Bits19_13(static_cast<uint32_t>(pSurf / c2 - 1));
  // Negative on purpose: after the last plane the reader jumps back to the first one. With pSurf =
  // 64, c2 = 8 and 16 channels, planes are 8 atoms apart and the jump is -15 x 8 = -120. The
  // division is exact because the planner requires pSurf to be a multiple of c2.
  t.setReg504CBits3_29(static_cast<uint32_t>((1 - pChannels) * pSurf / c2));
  copyInputCube(t);
  t.setReg405CBits0_13(0);
  t.setReg405CBits16_13(static_cast<uint32_t>(pChannels / c2 - 1));
  t.setReg4058Bits16_11(static_cast<uint32_t>(pPixels / c2 - 1));
  t.setReg4024Bits3_29(1);
  setWalkModes(t);
  t.setReg40C0Bits3_29(8 * t.getReg4024Bits3_29());
  t.setReg400CBits9_16(static_cast<uint32_t>(pPixels * pChannels / c2));
  // Pixels of one group are adjacent atoms in the output, and the same pixel of the next group
  // lies pSurf atoms further on. The field has 13 bits, which is why the planner uses this task
  // only while surf is within the notch limit.
  t.setReg4038Bits0_13(static_cast<uint32_t>(pSurf - 1));
  t.setReg4038Bits16_13(static_cast<uint32_t>(pSurf - 1));
  t.setReg5018TensorAddress(pInput.name, static_cast<uint32_t>(pInputOffset));
  t.setReg4020TensorAddress(pOutput.name, static_cast<uint32_t>(pOutputOffset));
  return true;
}

// Picks one of three ways to cut the work: channel chunks by pixel blocks for 16-bit data with a
// small plane, otherwise tasks along the pixels or along the channel groups, whichever axis has
// fewer groups.
bool emitCHW_C1HWC2_regtasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                             const Buffer& pInput, const Buffer& pOutput, TransposeStep pStep,
                             bool pInt8) {
  const LayoutShape s = applyStep(pContext, *pInput, pStep);
  // Plane starts must fall on an atom, since the strides between planes are counted in atoms; a
  // plane of one element is let through.
  if (s.surf % s.c2 != 0 && s.surf > 1) {
    QELV_LOG_E("emitCHW_C1HWC2_regtasks: not aligned");
    return false;
  }
  const int32_t notch = notchLimit(pContext);
  if (s.surf / s.c2 > notch) {
    QELV_LOG_E("emitCHW_C1HWC2_regtasks: align_surf overflow!");
    return false;
  }
  const int32_t pixelBlock = pContext.tileChannels(); // 8192 pixels of one channel block
  if (s.surf <= notch && !pInt8) {
    const int32_t chunk = chunkOf16(pContext, s.c2, s.surf);
    for (int32_t n = 0; n < s.n; ++n) {
      int32_t blockStart = n * s.ca * s.surf * s.bytes;
      for (int32_t c = 0; c < s.ca; c += chunk) {
        const int32_t cb = std::min(chunk, s.ca - c);
        // Both layouts start a channel chunk at the same byte, but drift apart inside it: a block
        // of 8192 pixels advances the 16-bit input by 16384 bytes in its plane, and the output by
        // c2 times as much.
        int32_t in = blockStart, out = blockStart;
        for (int32_t p = 0; p < s.surf; p += pixelBlock) {
          const int32_t pb = std::min(pixelBlock, s.surf - p);
          if (!emitCHW_C1HWC2_16(pContext, appendTask(pRecord, pContext), *pInput, *pOutput,
                                 s.surf, alignUp(pb, 8), cb, in, out))
            return false;
          in += pixelBlock * s.bytes;
          out += pixelBlock * s.c2 * s.bytes;
        }
        blockStart += s.surf * chunk * s.bytes;
      }
    }
    return true;
  }
  // Largest multiple of c2 within the group limit, so that a block never splits a channel group.
  const int32_t block = groupLimit(pContext) / s.c2 * s.c2;
  for (int32_t n = 0; n < s.n; ++n) {
    const int32_t base = n * s.ca * s.surf * s.bytes;
    // With surf = 64, c2 = 16 and ca = 128 there are 4 pixel groups against 8 channel groups, so
    // the pixel side is walked. Pixel group k starts k x c2 elements into the input plane and k x
    // c2 x c2 elements into the output.
    if (s.surf / s.c2 <= s.c1) {
      for (int32_t k = 0; k < s.surf / s.c2; ++k)
        for (int32_t j = 0; j * block < s.ca; ++j)
          setupChwToC1hwc2BlockTask(pContext, appendTask(pRecord, pContext), *pInput, *pOutput,
                                    s.surf, std::min(block, s.ca - j * block),
                                    base + k * s.c2 * s.bytes + j * block * s.surf * s.bytes,
                                    base + k * s.c2 * s.c2 * s.bytes + j * block * s.surf * s.bytes,
                                    pInt8);
      continue;
    }
    for (int32_t g = 0; g < s.c1; ++g) {
      // Channel group g begins at the same byte in both layouts; from there the pixel blocks
      // advance as in the 16-bit path.
      int32_t in = base + g * s.surf * s.c2 * s.bytes, out = in;
      for (int32_t p = 0; p < s.surf; p += pixelBlock) {
        setupChwToC1hwc2GroupTask(pContext, appendTask(pRecord, pContext), *pInput, *pOutput,
                                  s.surf, s.ca, std::min(pixelBlock, s.surf - p), in, out, pInt8);
        in += pixelBlock * s.bytes;
        out += pixelBlock * s.c2 * s.bytes;
      }
    }
  }
  return true;
}

//===----------------------------------------------------------------------===//
// C1HWC2 <-> HWC, WHC
//===----------------------------------------------------------------------===//

std::string unpackLimit(const QELVTargetContext& pContext, const Buffer& pInput,
                        const TransposeStep& pStep) {
  // Makes the same two checks as emitUnpackRegtasks, in the same order, but hands the reason back
  // as text instead of logging it. Keep the limits of both in step. The call also re-shapes
  // pInput, through applyStep.
  const LayoutShape s = applyStep(pContext, *pInput, pStep);
  char why[96] = "";
  if (s.equivChannels > pContext.tileChannels())
    std::snprintf(why, sizeof why, "equiv_channels(%d) > limitations(%d)", s.equivChannels,
                  pContext.tileChannels());
  else if (s.alignSurf > notchLimit(pContext))
    std::snprintf(why, sizeof why, "align_surf(%d) > notch_limit(%d)", s.alignSurf,
                  notchLimit(pContext));
  return why;
}

// Unpacks C1HWC2 by runs of pixels, each task covering all channels of its run.
bool emitUnpackRegtasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                        const Buffer& pInput, const Buffer& pOutput, TransposeStep pStep) {
  const LayoutShape s = applyStep(pContext, *pInput, pStep);
  const int32_t extra = pStep.overrideStrides ? pStep.extraValue : 0;
  if (s.equivChannels > pContext.tileChannels()) {
    QELV_LOG_E("emitUnpackRegtasks: equiv_channels(%d) > limitations(%d)", s.equivChannels,
               pContext.tileChannels());
    return false;
  }
  if (s.alignSurf > notchLimit(pContext)) {
    QELV_LOG_E("emitUnpackRegtasks: align_surf(%d) > notch_limit(%d)", s.alignSurf,
               notchLimit(pContext));
    return false;
  }
  for (int32_t n = 0; n < s.n; ++n) {
    const int32_t base = n * s.alignSurf * s.equivChannels * 2;
    // Takes as many pixels as a task's width allows, rounded down to a multiple of 8; what remains
    // below 8 gets a task of its own. A plane of 100 pixels becomes 96 and 4. The count is at
    // least 1, so the loop ends.
    for (int32_t b = 0; b < s.plane;) {
      int32_t count = std::min(s.plane - b, pContext.tileWidth());
      int32_t e = 0;
      if (count > 7)
        count = count / 8 * 8;
      else
        e = extra * s.c2;
      setupUnpackTask(pContext, appendTask(pRecord, pContext), *pInput, *pOutput, pStep, count,
                      s.equivChannels, s.alignSurf, base + b * s.c2 * s.bytes,
                      base + 2 * b * (s.equivChannels + e));
      b += count;
    }
  }
  return true;
}

// Needs a plane that is a multiple of 8 and no more channels than one task takes, because neither
// the plane nor the channels are cut here.
bool emitUnpack_T(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                  const Buffer& pInput, const Buffer& pOutput, TransposeStep pStep) {
  const LayoutShape s = applyStep(pContext, *pInput, pStep);
  const int32_t plane = s.h * s.w;
  if (plane % 8 != 0) {
    QELV_LOG_E("Unpack_T: not support width*height %% 8 !=0");
    return false;
  }
  if (s.equivChannels > pContext.tileChannels())
    return false;
  // An empty batch or plane is a success without tasks.
  if (s.n < 1 || s.alignSurf < 1)
    return true;
  // One task covers the plane and all channels of one batch item; both
  // layouts hold a batch item in Ca x align_surf elements.
  for (int32_t n = 0; n < s.n; ++n) {
    // equivChannels x 2 equals ca x bytes, so this is the byte size of a batch item for either
    // element size.
    const int32_t base = n * s.alignSurf * s.equivChannels * 2;
    setupUnpackTransposeTask(pContext, appendTask(pRecord, pContext), *pInput, *pOutput, pStep,
                             s.h, s.w, s.equivChannels, base, base);
  }
  return true;
}

// Packs interleaved pixels into C1HWC2, cutting the plane into runs of tileWidth pixels.
bool emitPackRegtasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                      const Buffer& pInput, const Buffer& pOutput, TransposeStep pStep) {
  const LayoutShape s = applyStep(pContext, *pInput, pStep);
  // A task reads every channel of a pixel in one line of 16-bit words: the
  // line's 13-bit fields (0x5014, 0x4058) hold at most the notch limit.
  const int32_t notch = notchLimit(pContext);
  if (s.equivChannels > notch) {
    QELV_LOG_E("emitPackRegtasks: equiv_channels(%d) > notch_limit(%d)", s.equivChannels, notch);
    return false;
  }
  const int32_t line = pContext.tileWidth();
  const int32_t plane = s.h * s.w;
  for (int32_t n = 0; n < s.n; ++n) {
    // The input advances by all ca channels of a run, the output only by one group of c2, since
    // the other groups of these pixels lie whole planes further on. With ca = 32, c2 = 8 and
    // 16-bit data, that is 64 bytes a pixel against 16.
    int32_t in = n * s.surf * s.ca * s.bytes, out = in;
    for (int32_t start = 0; start < plane; start += line) {
      setupPackTask(pContext, appendTask(pRecord, pContext), *pInput, *pOutput, s.equivChannels,
                    start, std::min(line, plane - start), s.surf, in, out);
      in += s.ca * line * s.bytes;
      out += s.c2 * line * s.bytes;
    }
  }
  return true;
}

//===----------------------------------------------------------------------===//
// [C, H x W] -> [H x W, C]
//===----------------------------------------------------------------------===//

bool emitAB_BA_regtasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                        const Buffer& pInput, const Buffer& pOutput, TransposeStep pStep,
                        bool pInt8) {
  // Swaps the two axes of a matrix whose rows are the channels and whose row length is surf. surf
  // has to be a multiple of c2, so that the swapped axis also falls into whole groups.
  const LayoutShape s = applyStep(pContext, *pInput, pStep);
  if (s.surf % s.c2 != 0) {
    QELV_LOG_E("emitAB_BA_regtasks: not aligned");
    return false;
  }
  for (int32_t n = 0; n < s.n; ++n) {
    const int32_t base = n * s.surf * s.ca * s.bytes;
    // Compares the number of groups on both axes. With c2 = 8, ca = 16 and surf = 256, 2 is less
    // than 32 and two group tasks do. With ca = 128 and surf = 64, 16 is not less than 8, and one
    // block task covers c2 groups of the row axis, so a single task is enough.
    if (s.c1 < s.surf / s.c2) {
      for (int32_t k = 0; k * s.c2 < s.ca; ++k)
        setupAbBaGroupTask(pContext, appendTask(pRecord, pContext), *pInput, *pOutput, s.surf,
                           s.ca, base + k * s.c2 * s.bytes, base + k * s.surf * s.c2 * s.bytes,
                           pInt8);
    } else {
      for (int32_t j = 0; j * s.c2 < s.surf / s.c2; ++j)
        setupAbBaBlockTask(pContext, appendTask(pRecord, pContext), *pInput, *pOutput, s.surf,
                           s.ca, base + j * s.ca * s.c2 * s.bytes, base + j * s.c2 * s.bytes,
                           pInt8);
    }
  }
  return true;
}

//===----------------------------------------------------------------------===//
// Step wrappers
//===----------------------------------------------------------------------===//

bool emitUnpackStep(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                    onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposeStep pStep, bool) {
  // The unnamed last parameter keeps the wrappers' signatures alike; this planner takes the
  // element size from the tensor instead.
  return emitUnpackRegtasks(pRecord, pContext, toQelvTensor(pInput), toQelvTensor(pOutput), pStep);
}

bool emitUnpack_TStep(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                      onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposeStep pStep, bool) {
  return emitUnpack_T(pRecord, pContext, toQelvTensor(pInput), toQelvTensor(pOutput), pStep);
}

bool emitPackStep(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposeStep pStep, bool) {
  return emitPackRegtasks(pRecord, pContext, toQelvTensor(pInput), toQelvTensor(pOutput), pStep);
}

bool emitCHW_C1HWC2Step(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                        onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposeStep pStep,
                        bool pIsInt8) {
  return emitCHW_C1HWC2_regtasks(pRecord, pContext, toQelvTensor(pInput), toQelvTensor(pOutput),
                                 pStep, pIsInt8);
}

bool emitTransposeStep(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposeStep pStep,
                       bool pIsInt8) {
  return emitC1HWC2_CHW_regtasks(pRecord, pContext, toQelvTensor(pInput), toQelvTensor(pOutput),
                                 pStep, pIsInt8);
}

// Folds H and W into one axis before the swap: {1, 3, 4, 8} becomes {1, 3, 1, 32}. The shape must
// have four entries. A shape that is already folded passes through unchanged, which the two
// wrappers below depend on.
bool emitAB_BAStep(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposeStep pStep,
                   bool pIsInt8) {
  const std::vector<int64_t> s = pStep.inShape;
  pStep.inShape = {s[0], s[1], 1, s[2] * s[3]};
  return emitAB_BA_regtasks(pRecord, pContext, toQelvTensor(pInput), toQelvTensor(pOutput), pStep,
                            pIsInt8);
}

// Expressed as an axis swap in which the pixels take the channel position: {1, 3, 4, 8} goes in as
// {1, 32, 1, 3} and comes out as {1, 3, 1, 32}. The row length is then the channel count, so the
// tensor's alignment must pad it to a multiple of c2 or the planner refuses.
bool emitCHW_HWCStep(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                     onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposeStep pStep,
                     bool pIsInt8) {
  const std::vector<int64_t> s = pStep.inShape;
  pStep.mode = kAB_BA;
  pStep.inShape = {s[0], s[2] * s[3], 1, s[1]};
  pStep.outShape = {s[0], s[1], 1, s[2] * s[3]};
  return emitAB_BAStep(pContext, pRecord, pInput, pOutput, pStep, pIsInt8);
}

// The same swap the other way round: {1, 3, 4, 8} goes in as {1, 3, 1, 32} and comes out as {1,
// 32, 1, 3}. pStep is a copy, so the caller's step keeps its mode and shapes.
bool emitHWC_CHWStep(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                     onnc::Tensor& pInput, onnc::Tensor& pOutput, TransposeStep pStep,
                     bool pIsInt8) {
  const std::vector<int64_t> s = pStep.inShape;
  pStep.mode = kAB_BA;
  pStep.inShape = {s[0], s[1], 1, s[2] * s[3]};
  pStep.outShape = {s[0], s[2] * s[3], 1, s[1]};
  return emitAB_BAStep(pContext, pRecord, pInput, pOutput, pStep, pIsInt8);
}

} // namespace v2
} // namespace qelv
