//===- JobInputs.cpp - Normalisation and ARGB mode of a job's inputs ------===//
//
// The first NPU task that reads a model input converts it through registers
// that decide the pixel format, strides, start address and a per-channel
// normalisation (multiply, shift, offset). These operations rewrite them in
// the command buffer through the references buildTaskCommandBuffers kept,
// using the job's register task as a scratch register set.
//
//===----------------------------------------------------------------------===//
#include <qelv/QELVJob.h>

#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVTargetOptions.h>
#include <qelv/QELVTargetType.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/common/CodeNames.h>

#include <cmath>

namespace qelv {

namespace {

int32_t roundToEven(double pValue) {
  return static_cast<int32_t>(std::nearbyint(static_cast<float>(pValue)));
}

} // namespace

int32_t QELVJob::computeNormalizeParams(const std::vector<float>& pMeans,
                                        const std::vector<float>& pStds, int32_t pZeroPoint,
                                        int32_t pCount, std::vector<int32_t>& pMul, float pScale,
                                        std::vector<int32_t>& pShift, std::vector<int32_t>& pOffset,
                                        bool pFold) {
  if (static_cast<int32_t>(pMeans.size()) < pCount || static_cast<int32_t>(pStds.size()) < pCount) {
    QELV_LOG_E("invalid means and stds size!");
    return -1;
  }
  if (static_cast<int32_t>(pMul.size()) < pCount || static_cast<int32_t>(pShift.size()) < pCount ||
      static_cast<int32_t>(pOffset.size()) < pCount) {
    QELV_LOG_E("invalid multipliers, shifts and offsets size!");
    return -1;
  }
  for (int32_t i = 0; i < pCount; ++i) {
    const float r = 1.0f / pStds[i];
    const InputConversion c = inputConversion(pStds[i], pMeans[i], pScale, pZeroPoint);
    // A factor the fields cannot hold is no register value (its shift
    // would be negative): the input is not normalised on the NPU.
    const std::string unheld = unheldInputFactor(i, c);
    if (!unheld.empty()) {
      QELV_LOG_E("%s", unheld.c_str());
      return -1;
    }
    pOffset[i] = pFold ? roundToEven(pZeroPoint * (pScale / r) - pMeans[i]) : c.offset32();
    pMul[i] = c.mantissa;
    pShift[i] = c.shift;
  }
  return 0;
}

int32_t QELVJob::updateNormalize(const QELVTensor& pSource, QELVTensor& pInput,
                                 const QELVNormalize& pNorm) {
  auto refs = normalizeInfo.find(pInput.name);
  if (refs == normalizeInfo.end() || !regTask)
    return -1;
  std::vector<int32_t> mul(4, 1), shift(4, 0), offset(4, 0);
  const int32_t count = pInput.preLayoutDims.size() > 1 ? pInput.preLayoutDims[1] : 1;
  bool normalise = false;
  int32_t sign = 0;
  switch (pInput.elemType) {
  case 2: normalise = true; break;
  case 3:
  case 5:
    if (pSource.elemType == 2) {
      pInput.elemType = 2;
      normalise = true;
    } else {
      sign = 1;
    }
    break;
  default: break;
  }
  int32_t result = 0;
  if (normalise) {
    const int32_t zp = pInput.zeroPoints.empty() ? 0 : pInput.zeroPoints[0];
    const float scale = pInput.scales.empty() ? 1.0f : pInput.scales[0];
    if (computeNormalizeParams(pNorm.means, pNorm.stds, zp, std::min(count, 4), mul, scale, shift,
                               offset, false) != 0)
      return -1;
    QELV_LOG_D("normalize target: NPU");
    result = 1;
  }
  const int32_t bypass = normalise ? 0 : 1;
  QELVRegisterTask& r = *regTask;
  const uint32_t type = targetType();
  const bool float16Input = pInput.elemType == 10;
  switch (type) {
  case kTargetLite: r.setReg104CBits0_1_lite(normalise ? 1 : 0); break;
  case kTargetV2:
  case kTargetT4:
    if (count == 1)
      for (int i = 1; i < 4; ++i) {
        mul[i] = mul[0];
        shift[i] = shift[0];
        offset[i] = offset[0];
      }
    r.setReg104CBits0_1(bypass);
    if (type == kTargetV2) {
      if (count == 1 || count == 4)
        r.setReg1180Bits0_32(0xFFFF);
      else if (count == 3)
        r.setReg1180Bits0_32(0xFFF);
    } else if (!float16Input) {
      r.setReg108CBits0_32(count == 1 ? 0x110011 : count == 2 ? 0x330033 : count == 3 ? 0x770077 : 0xFF00FF);
      r.setReg1094Bits0_32(0);
    }
    break;
  case kTargetT3: {
    uint32_t h = 0;
    for (int i = 0; i < std::min(count, 4); ++i) {
      h |= static_cast<uint32_t>(offset[i] & 1) << i;
      offset[i] = static_cast<int32_t>(static_cast<uint32_t>(offset[i]) << shift[i]);
    }
    r.setReg104CBits28_4(h);
    r.setReg104CBits0_1(bypass);
    r.setReg108CBits0_32(normalise ? 0xFF : 0);
    r.setReg1094Bits0_32(0);
    break;
  }
  default:
    QELV_LOG_E("Meet unsupported target on normalize: %d", type);
    return -1;
  }
  r.setReg104CBits1_1(0);
  r.setReg104CBits3_1(sign);
  QELV_LOG_D("update cvt sign: %d", sign);
  // Each value as it stands: the fields take their own widths and signs
  // (T3's and T4's offsets are 32 bits wide, Lite's and V2's 16), and a
  // value that does not fit its field is refused, never cut.
  r.setReg104CBits4_6(static_cast<uint32_t>(shift[0]));
  r.setReg104CBits10_6(static_cast<uint32_t>(shift[1]));
  r.setReg104CBits16_6(static_cast<uint32_t>(shift[2]));
  r.setReg104CBits22_6(static_cast<uint32_t>(shift[3]));
  r.setReg1050Bits16_16(static_cast<uint32_t>(mul[0]));
  r.setReg1054Bits16_16(static_cast<uint32_t>(mul[1]));
  r.setReg1058Bits16_16(static_cast<uint32_t>(mul[2]));
  r.setReg105CBits16_16(static_cast<uint32_t>(mul[3]));
  r.setReg1050Bits0_16(static_cast<uint32_t>(offset[0]));
  r.setReg1054Bits0_16(static_cast<uint32_t>(offset[1]));
  r.setReg1058Bits0_16(static_cast<uint32_t>(offset[2]));
  r.setReg105CBits0_16(static_cast<uint32_t>(offset[3]));
  try {
    r.checkFieldsFit("the normalisation of input " + qelv::quoted(pInput.name));
  } catch (const onnc::FatalError&) {
    // The scratch set keeps no cut value for the next input's writes.
    r.cutFields.clear();
    QELV_LOG_E("failed to update normalize parameters");
    return -1;
  }

  for (const NormalizeRefs& n : refs->second) {
    std::vector<std::pair<const CommandRef*, uint32_t>> writes = {
        {&n.refs[0], r.getReg104CRaw()}, {&n.refs[1], r.getReg1050Raw()},
        {&n.refs[2], r.getReg1054Raw()}, {&n.refs[3], r.getReg1058Raw()},
        {&n.refs[4], r.getReg105CRaw()}};
    if (type != kTargetLite)
      writes.push_back({&n.refs[5], r.getReg1180Raw()});
    if (type == kTargetT3 || (type == kTargetT4 && !float16Input)) {
      writes.push_back({&n.refs[6], r.getReg106CRaw()});
      writes.push_back({&n.refs[7], r.getReg108CRaw()});
      writes.push_back({&n.refs[8], r.getReg1094Raw()});
    }
    for (const auto& w : writes)
      if (updateCommandValue(*w.first, w.second) != 0) {
        QELV_LOG_E("failed to update normalize parameters");
        return -1;
      }
  }
  return result;
}

int32_t QELVJob::enableArgbMode(const QELVTensor& pSource, const QELVTensor& pInput) {
  (void)pSource;
  auto refs = argbInfo.find(pInput.name);
  if (refs == argbInfo.end() || pInput.preLayoutDims.size() < 2 || !regTask)
    return -1;
  const std::vector<int32_t>& d = pInput.preLayoutDims;
  const int32_t N = d[0], C = d[1], H = d.size() > 2 ? d[2] : 1, W = d.size() > 3 ? d[3] : 1;
  if (C != 1 && C != 3 && C != 4)
    return -1;
  const int32_t e = getDtypeBytes(pInput.elemType);
  const int32_t align = std::max(pInput.widthAlign, 1);
  const int32_t s = (W + align - 1) / align * align;
  const int32_t width = hwConfig ? hwConfig->atom_bits : 128;
  if (e <= 0 || s % std::max(width / 8 / e, 1) != 0)
    return -1;
  QELVRegisterTask& r = *regTask;
  const uint32_t type = targetType();
  auto fail = [](const char* pMessage) {
    QELV_LOG_E("%s", pMessage);
    return -1;
  };
  auto ceilDiv = [](int32_t a, int32_t b) { return (a + b - 1) / b; };
  int32_t batchOffset = 0, batch = 0;
  const int32_t planeRows = pInput.reserved2 ? pInput.reserved2 : H;
  const bool padded = s != W || planeRows != H;
  for (const ArgbRefs& a : refs->second) {
    if (type != kTargetLite && type != kTargetV2) {
      if (type == kTargetT3 || type == kTargetT4 || type == kTargetT3Device)
        continue;
      return fail("Unknown target type");
    }
    if (!a.refs[0].entry)
      return -1;
    r.setReg1020Raw(a.refs[0].entry->value, 0);
    const int32_t tileH = static_cast<int32_t>(r.getReg1020Bits16_11());
    const int32_t tileW = static_cast<int32_t>(r.getReg1020Bits0_11());
    QELV_LOG_D("argb mode info: chw: [%d, %d, %d], stride: %d, tile chw: [%d, %d, %d], startxyz: "
               "[%d, %d, %d]%s",
               C, H, W, s, C, tileH, tileW, a.startX, a.startY, a.startZ,
               type == kTargetV2 ? "\n" : "");
    int32_t format = C == 3 ? 10 : C == 4 ? 11 : 8;
    if (!a.refs[1].entry)
      return -1;
    r.setReg100CRaw(a.refs[1].entry->value, 0);
    if (type == kTargetLite) {
      int32_t rgbLength = 0, stride = s;
      if (C == 3) {
        rgbLength = 9 * tileW * tileH;
        stride = e == 1 ? ceilDiv(3 * s, 8) : e == 2 ? ceilDiv(3 * s, 4) : s;
      } else if (C == 4) {
        if (e == 1)
          stride = ceilDiv(s, 2);
        else
          format = 0;
      } else {
        stride = e == 1 ? ceilDiv(s, 8) : e == 2 ? ceilDiv(s, 4) : s;
      }
      r.setReg100CBits12_4(format);
      if (updateCommandValue(a.refs[1], r.getReg100CRaw()) != 0)
        return fail("failed to update argb in!");
      if (updateCommandValue(a.refs[2], static_cast<uint32_t>(rgbLength)) != 0)
        return fail("failed to update rgb bytelength!");
      if (updateCommandValue(a.refs[3], static_cast<uint32_t>(stride)) != 0)
        return fail("failed to update line stride!");
      const uint64_t address = pInput.offset + pInput.deviceAddress +
                               uint64_t(a.startX + s * a.startY) * e * C;
      if (updateCommandValue(a.refs[5], static_cast<uint32_t>(address)) != 0)
        return fail("failed to update feature data addr!");
      continue;
    }
    r.setReg100CBits12_4(format);
    if (updateCommandValue(a.refs[1], r.getReg100CRaw()) != 0)
      return fail("failed to update argb in!");
    if (updateCommandValue(a.refs[4], static_cast<uint32_t>(((s * H + 3) & ~3) - s)) != 0)
      return fail("failed to update surf stride!\n");
    if (updateCommandValue(a.refs[6], static_cast<uint32_t>(s * tileW)) != 0)
      return fail("failed to update data entries!\n");
    if (updateCommandValue(a.refs[3], static_cast<uint32_t>(s)) != 0)
      return fail("failed to update line stride!\n");
    r.setReg1020Raw(a.refs[0].entry->value, 0);
    r.setReg1020Bits16_11(static_cast<uint32_t>(s));
    if (updateCommandValue(a.refs[0], r.getReg1020Raw()) != 0)
      return fail("failed to update argb in!");
    if (padded && a.startX == 0 && a.startY == 0) {
      batchOffset = batch * (s * planeRows - ((H * W + 3) & ~3)) * C;
      batch = (batch + 1) % std::max(N, 1);
    }
    const uint64_t address = pInput.offset + pInput.deviceAddress +
                             uint64_t(a.startX + s * a.startY) * e * C + batchOffset;
    if (updateCommandValue(a.refs[5], static_cast<uint32_t>(address)) != 0)
      return fail("failed to update feature data addr!\n");
  }
  QELV_LOG_D("enable argb mode, dtype: %s, channel: %d", dtypeName(pInput.elemType), C);
  return 0;
}

int32_t QELVJob::setInputFormat(const QELVTensor& pSource, QELVTensor& pInput,
                                const QELVNormalize& pNorm) {
  if (pSource.layout != 1 || enableArgbMode(pSource, pInput) != 0)
    return -1;
  return updateNormalize(pSource, pInput, pNorm);
}

} // namespace qelv
