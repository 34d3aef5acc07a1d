//===- TensorDump.cpp - Dumps of the tensors of a host simulation ---------===//
#include <qelv/simruntime/TensorDump.h>

#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVTensor.h>
#include <qelv/Support/StringUtils.h>
#include <qelv/simruntime/DtypeConvert.h>
#include <qelv/simruntime/LayoutConvert.h>
#include <qelv/common/Nc1hwc2Pack.h>
#include <qelv/simruntime/Nc1hwc2Unpack.h>
#include <qelv/simruntime/Npy.h>
#include <qelv/common/TensorHelpers.h>

#include <onnc/Support/OutputFolder.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelv {

namespace {

typedef std::shared_ptr<QELVTensor> Ptr;

// The ids compared with elemType throughout this code. An id without an entry, or one a given
// switch does not list, takes that switch's default branch and is reported instead of dumped.
enum Type : uint8_t {
  kFloat = 1, kUint8 = 2, kInt8 = 3, kInt16 = 5, kInt32 = 6, kInt64 = 7, kBool = 9,
  kFloat16 = 10, kUint64 = 13, kBfloat16 = 16
};

// Constants take their file name from dims instead of preLayoutDims and get no npy dump, only the
// optional text one; see dumpTensor.
bool isConstant(const QELVTensor& pTensor) { return pTensor.category == 4 || pTensor.category == 5; }

/// A view of every field of pTensor (same buffer, not owned) in NC1HWC2.
Ptr packedView(const QELVTensor& pTensor) {
  // The view borrows the buffer, so it must not be used after pTensor lets go of its memory.
  // toDumpableTensor keeps it just for the length of one conversion.
  auto view = std::make_shared<QELVTensor>();
  view->attachBuffer(pTensor.data, pTensor.size, pTensor.offset, pTensor.memKind,
                     pTensor.allocFlags);
  view->capacity = pTensor.capacity;
  view->elemType = pTensor.elemType;
  // Set whatever pTensor says: a 5-D tensor marked layout 1 is read as packed too, and the
  // caller's tensor must keep its own mark.
  view->layout = 64;
  view->category = pTensor.category;
  view->dims = pTensor.dims;
  view->preLayoutDims = pTensor.preLayoutDims;
  view->name = pTensor.name;
  view->scales = pTensor.scales;
  view->zeroPoints = pTensor.zeroPoints;
  view->planeAlign = pTensor.planeAlign;
  view->widthAlign = pTensor.widthAlign;
  view->compressed = pTensor.compressed;
  return view;
}

// The bool is handed on from converted(). toDumpableTensor sets it for int8, int16 and int32
// sources in mode 0 and leaves it false for the rest.
typedef int (*Conversion)(const Ptr&, Ptr&, bool);

/// pConvert into a new tensor; empty when it failed (it has said why).
Ptr converted(Conversion pConvert, const Ptr& pSource, bool pFlag) {
  // A nonzero status drops whatever the conversion may have left in out, so callers need to test
  // only for an empty pointer.
  Ptr out;
  if (pConvert(pSource, out, pFlag) != 0)
    return nullptr;
  return out;
}

// Returns an empty Ptr rather than nothing, so that a switch case or a conditional expression can
// report and return in one step.
Ptr unsupportedForNpy(int pType) {
  QELV_LOG_E("Meet unsupported dtype for npy tensor dump: %d", pType);
  return nullptr;
}

/// The unpack member for the stored values of an NC1HWC2 tensor.
Conversion storedUnpack(int pType) {
  // Each entry keeps the element type, unlike the table for mode 0 in toDumpableTensor, where
  // int8, int16, int32 and float16 become float. A null result means the type has no unpacker, and
  // the caller reports it.
  switch (pType) {
  case kFloat: return unpackNc1hwc2FloatToNchwFloat;
  case kUint8: return unpackNc1hwc2Uint8ToNchwUint8;
  case kInt8: return unpackNc1hwc2Int8ToNchwInt8;
  case kInt16: return unpackNc1hwc2Int16ToNchwInt16;
  case kInt32: return unpackNc1hwc2Int32ToNchwInt32;
  case kFloat16: return unpackNc1hwc2Fp16ToNchwFp16;
  case kBfloat16: return unpackNc1hwc2Bf16ToNchwBf16;
  default: return nullptr;
  }
}

// Reinterprets the bytes and converts nothing, so T must have the width of pData's elements. The
// product of pShape decides how much is read; dumpNpyTensor compares it with the buffer size
// beforehand.
template <typename T>
int save(const std::string& pPath, const QELVTensor& pData, const std::vector<uint64_t>& pShape) {
  return npy_save<T>(pPath, reinterpret_cast<const T*>(pData.bytes()), pShape, "w");
}

} // namespace

namespace {
// One pointer per thread: while it is set, npy dumps made on this thread are collected in memory,
// and other threads still write files. It is not owned, so reset it with setDumpCapture(nullptr)
// before the capture object dies.
thread_local DumpCapture* t_Capture = nullptr;
} // namespace

void setDumpCapture(DumpCapture* pCapture) { t_Capture = pCapture; }

// Replaces characters one for one, "conv/1:0" becoming "conv_1_0"; a slash left in would be taken
// as a folder in the dump path. Different names can end up equal ("a/b" and "a.b"), and then the
// index in dumpStem tells them apart.
std::string safeDumpName(const std::string& pName) {
  std::string out = pName;
  for (char& c : out)
    if (c == '/' || c == ':' || c == '.' || c == ';')
      c = '_';
  return out;
}

std::string dumpTypeWord(int pType) { return toLower(getDtypeName(static_cast<int8_t>(pType))); }

// Index 7, type "Conv", name "x/y" and shape {1, 16, 8} give "007_Conv_x_y_shape_1_16_8".
// mergeBatchDumps searches file names for "_shape_1", so the word and the position of the batch
// size right after it must stay as they are.
std::string dumpStem(int pIndex, const std::string& pOpType, const std::string& pName,
                     const std::vector<int32_t>& pShape) {
  std::string stem = formatString("%03d_%s_%s_shape", pIndex, safeDumpName(pOpType).c_str(),
                                  safeDumpName(pName).c_str());
  for (int32_t d : pShape)
    appendFormat(stem, "_%d", d);
  return stem;
}

// Gives back pTensor itself when its values can be written as they stand, a new tensor when they
// had to be converted, or null after an error line. Callers must therefore not modify the result:
// it may be the live tensor.
Ptr toDumpableTensor(const Ptr& pTensor, int pQuantMode) {
  const QELVTensor& t = *pTensor;
  const int type = t.elemType;
  // A nonzero mode keeps the stored values: only layout 64 is unpacked, with the type unchanged.
  // Mode 0 below turns most quantized types into float.
  if (pQuantMode != 0) {
    if (t.layout != 64)
      return pTensor;
    Conversion unpack = storedUnpack(type);
    return unpack ? converted(unpack, pTensor, false) : unsupportedForNpy(type);
  }
  // Layout 1 alone does not decide: with five dimensions, such as {1, 2, 8, 8, 16}, the data is
  // handled as packed, while any other rank goes on to the NHWC branch.
  const bool packed = t.layout == 64 || (t.layout == 1 && t.dims.size() == 5);
  if (packed) {
    const Ptr view = packedView(t);
    switch (type) {
    case kFloat: return converted(unpackNc1hwc2FloatToNchwFloat, view, false);
    case kUint8: return converted(unpackNc1hwc2Uint8ToNchwUint8, view, false);
    case kInt8: return converted(unpackNc1hwc2Int8ToNchwFloat, view, true);
    case kInt16: return converted(unpackNc1hwc2Int16ToNchwFloat, view, true);
    case kInt32: return converted(unpackNc1hwc2Int32ToNchwFloat, view, true);
    case kFloat16: return converted(unpackNc1hwc2Fp16ToNchwFloat, view, false);
    case kBfloat16: return converted(unpackNc1hwc2Bf16ToNchwBf16, view, false);
    default: return unsupportedForNpy(type);
    }
  }
  if (t.layout == 1) {
    switch (type) {
    case kFloat: return converted(convertNhwcToNchw<float>, pTensor, false);
    case kUint8:
    case kInt64:
    case kBool: return pTensor;
    case kInt8: return converted(convertNhwcToNchw<int8_t>, pTensor, true);
    case kFloat16: return converted(convertNhwcToNchw<float16>, pTensor, false);
    default: return unsupportedForNpy(type);
    }
  }
  // A plain int32 tensor (a graph output of indices or counts) is written
  // as it is, like int64: its float view would be a cast without scale or
  // zero point, which rounds every value beyond 2**24 and adds nothing.
  switch (type) {
  case kFloat:
  case kUint8:
  case kInt32:
  case kInt64:
  case kBool: return pTensor;
  case kInt8: return converted(convertInt8ToFloat, pTensor, true);
  case kInt16: return converted(convertInt16ToFloat, pTensor, true);
  case kFloat16: return converted(convertTensorDtype<float16, float>, pTensor, false);
  default: return unsupportedForNpy(type);
  }
}

// Converts the tensor, checks that the buffer covers the shape, then either adds the bytes to this
// thread's capture or writes an npy file. It returns nothing; each failure ends in an error line,
// so a dump that fails does not stop the simulation.
void dumpNpyTensor(const Ptr& pTensor, const std::string& pDumpDir, const std::string& pStem,
                   int pQuantMode) {
  const Ptr result = toDumpableTensor(pTensor, pQuantMode);
  if (!result)
    return;
  // The suffix comes from the converted type, not the source type. An int8 tensor is thus named as
  // float in mode 0 and as int8 in mode 1, which keeps the two dumps of QELV_DUMP_QUANT=2 apart.
  const std::string path = pDumpDir + "/" + pStem + "_" + dumpTypeWord(result->elemType) + ".npy";
  QELV_LOG_D("dump npy tensor to: %s", qelv::quoted(path).c_str());
  std::vector<uint64_t> shape;
  uint64_t count = 1;
  // The shape is the one from before any layout change, since the values have been brought back to
  // that order. An empty list leaves count at 1, one scalar.
  for (int32_t d : pTensor->preLayoutDims) {
    // A negative dimension becomes 0; cast directly, -1 would turn into a huge unsigned size.
    shape.push_back(static_cast<uint64_t>(d < 0 ? 0 : d));
    count *= shape.back();
  }
  const int width = getDtypeBytes(result->elemType);
  // Both ways out below read count * width bytes, so a short or null buffer has to stop here. A
  // float tensor of shape {1, 3, 4, 4} has 48 values and needs 192 bytes.
  if (width > 0 && (!result->bytes() || result->size < count * static_cast<uint64_t>(width))) {
    QELV_LOG_E("cannot dump %s: its buffer holds %llu bytes, its shape needs %llu", qelv::quoted(path).c_str(),
               static_cast<unsigned long long>(result->bytes() ? result->size : 0),
               static_cast<unsigned long long>(count * static_cast<uint64_t>(width)));
    return;
  }
  // Must list the same types as the switch below. A type missing here bypasses the capture and
  // falls through to the file path.
  const bool savable = result->elemType == kFloat || result->elemType == kUint8 ||
                       result->elemType == kInt8 || result->elemType == kBool ||
                       result->elemType == kInt16 || result->elemType == kInt32 ||
                       result->elemType == kInt64 || result->elemType == kFloat16;
  if (t_Capture && savable) {
    const uint64_t bytes = width > 0 ? count * static_cast<uint64_t>(width) : 0;
    DumpCapture::File file;
    file.name = pStem + "_" + dumpTypeWord(result->elemType) + ".npy";
    file.elemType = result->elemType;
    file.shape = shape;
    // An empty tensor still gets an entry with its name, type and shape, just without bytes. For
    // others the data is copied, so the capture does not depend on the tensor's lifetime.
    if (bytes > 0) {
      const char* data = reinterpret_cast<const char*>(result->bytes());
      file.bytes.assign(data, data + bytes);
    }
    t_Capture->files.push_back(std::move(file));
    return;
  }
  // Starts as a failure, so a type without a case is reported by the check after the switch.
  int status = -1;
  switch (result->elemType) {
  case kFloat: status = save<float>(path, *result, shape); break;
  case kUint8: status = save<uint8_t>(path, *result, shape); break;
  case kInt8:
  case kBool: status = save<int8_t>(path, *result, shape); break;
  case kInt16: status = save<int16_t>(path, *result, shape); break;
  case kInt32: status = save<int32_t>(path, *result, shape); break;
  case kInt64: status = save<int64_t>(path, *result, shape); break;
  case kFloat16: status = save<float16>(path, *result, shape); break;
  default: break;
  }
  if (status != 0)
    QELV_LOG_E("failed open dump path: %s", qelv::quoted(path).c_str());
}

// Writes the tensor's raw bytes as hexadecimal in the layout of pNative. Where the layouts differ,
// the data is first repacked into a temporary tensor; otherwise the buffer is printed directly. An
// unsupported type or a failed allocation or packing ends the call without a file.
void dumpTextTensor(const Ptr& pTensor, const std::string& pDumpDir, const std::string& pFileStem,
                    const Ptr& pNative) {
  const std::string path = pDumpDir + "/" + pFileStem + ".tensor";
  // Not const, because the layout 2 branch below changes the caller's tensor.
  QELVTensor& u = *pTensor;
  const QELVTensor& n = *pNative;
  const int width = getDtypeBytes(n.elemType);
  Ptr shown = pTensor;
  // Allocates a host tensor with the type and geometry of pNative, to be filled by a pack or
  // transpose function. It is null when the allocation fails.
  auto repack = [&](uint64_t pBytes) -> Ptr {
    auto t = std::make_shared<QELVTensor>();
    t->elemType = n.elemType;
    t->layout = n.layout;
    t->dims = n.dims;
    t->planeAlign = n.planeAlign;
    t->widthAlign = n.widthAlign;
    t->preLayoutDims = u.dims;
    if (allocateHost(*t, pBytes) != 0)
      return nullptr;
    return t;
  };
  if (n.layout == 64 && u.layout != 64) {
    // Packing only rearranges elements, so both types must have the same width; the size computed
    // from pNative would otherwise not fit the data.
    if (n.dims.size() != 5 || width <= 0 || getDtypeBytes(u.elemType) != width)
      return (void)QELV_LOG_E("Meet unsupported dtype for tensor dump: %d", u.elemType);
    // Rows are padded to widthAlign first, then the whole plane to planeAlign. With dims {1, 2, 3,
    // 5, 16}, alignments 8 and 32 and one-byte elements: 5 becomes 8, 3 * 8 = 24 becomes 32, and 1
    // * 2 * 32 * 16 gives 1024 bytes.
    const int64_t bytes = static_cast<int64_t>(n.dims[0]) * n.dims[1] *
                          roundUpTo(n.dims[2] * roundUpTo(n.dims[3], n.widthAlign), n.planeAlign) *
                          n.dims[4] * width;
    int (*pack)(const Ptr&, const Ptr&, bool) = nullptr;
    switch (u.elemType) {
    case kFloat: pack = packFloatToNc1hwc2; break;
    case kUint8: pack = packUint8ToNc1hwc2Int8; break;
    case kInt8: pack = pack8BitToNc1hwc2; break;
    case kInt16: pack = packInt16ToNc1hwc2; break;
    case kFloat16: pack = pack16BitToNc1hwc2; break;
    default: return (void)QELV_LOG_E("Meet unsupported dtype for tensor dump: %d", u.elemType);
    }
    // A negative product is turned into 0 before the cast, which would otherwise ask for an
    // enormous buffer.
    shown = repack(static_cast<uint64_t>(bytes > 0 ? bytes : 0));
    if (!shown || pack(pTensor, shown, false) != 0)
      return;
  } else if (n.layout == 1 && u.layout != 1) {
    if (n.dims.size() < 4 || width <= 0 || getDtypeBytes(u.elemType) != width)
      return (void)QELV_LOG_E("Meet unsupported dtype for tensor dump: %d", u.elemType);
    const int64_t bytes = static_cast<int64_t>(n.dims[0]) * n.dims[1] * n.dims[2] * n.dims[3] * width;
    Conversion transpose = nullptr;
    switch (u.elemType) {
    case kInt8: transpose = transposeNchwToNhwcInt8; break;
    case kFloat16: transpose = transposeNchwToNhwcFp16; break;
    case kFloat: transpose = transposeNchwToNhwcFloat; break;
    default: return (void)QELV_LOG_E("Meet unsupported dtype for tensor dump: %d", u.elemType);
    }
    shown = repack(static_cast<uint64_t>(bytes > 0 ? bytes : 0));
    if (!shown)
      return;
    transpose(pTensor, shown, false);
  } else if (n.layout == 2) {
    // No bytes move here; the tensor is only relabelled, which lets the 4-D size formula below
    // apply to it. The new label stays on the caller's tensor after the return.
    u.layout = 2;
  }
  const std::vector<int32_t>& e = u.dims;
  // Starts from the whole buffer and narrows to what the dims need, so spare bytes at the end are
  // not printed. The tests look at u, not shown: a tensor repacked above from a layout outside
  // these cases is printed in full. With layout 1, dims {1, 4, 4, 3} and two-byte elements the
  // count is 96.
  int64_t count = static_cast<int64_t>(shown->size);
  if (u.layout == 64 && e.size() == 5)
    count = static_cast<int64_t>(e[0]) * e[1] *
            roundUpTo(e[2] * roundUpTo(e[3], u.widthAlign), u.planeAlign) * e[4] * width;
  else if ((u.layout == 1 || u.layout == 2) && e.size() == 4)
    count = static_cast<int64_t>(e[0]) * e[1] * e[2] * e[3] * width;
  // Never more than the buffer holds.
  count = std::min<int64_t>(count, static_cast<int64_t>(shown->bytes() ? shown->size : 0));
  QELV_LOG_D("dump txt tensor to: %s", qelv::quoted(path).c_str());
  // Compressed data has no readable elements, so it is printed as 64-bit words whatever its type.
  writeHexTensorDump(static_cast<int8_t>(u.compressed ? kUint64 : shown->elemType), shown->bytes(),
                     static_cast<int32_t>(count < 0 ? 0 : count), path, false);
}

// Entry point for one tensor: npy dumps first, then the optional text dump. pNative supplies the
// layout for the text dump and may be null, in which case the tensor's own layout is used.
void dumpTensor(const Ptr& pTensor, const std::string& pDumpDir, int pIndex,
                const std::string& pOpType, Ptr pNative) {
  if (!pTensor)
    return;
  const QELVTensor& t = *pTensor;
  // Has to come before any dump, since all of them read the buffer from the host.
  syncTensorMemory(t);
  const std::vector<int32_t>& shape = isConstant(t) ? t.dims : t.preLayoutDims;
  const std::string stem = dumpStem(pIndex, pOpType, t.name, shape);
  if (!isConstant(t)) {
    // 0 writes converted values, 2 writes both forms, and any other value writes the stored ones.
    // The setting is looked up again for each tensor.
    const int quantMode = getEnvInt("QELV_DUMP_QUANT", "persist.vendor.qelv.dump.quant", 0);
    if (quantMode == 2) {
      dumpNpyTensor(pTensor, pDumpDir, stem, 0);
      dumpNpyTensor(pTensor, pDumpDir, stem, 1);
    } else {
      dumpNpyTensor(pTensor, pDumpDir, stem, quantMode);
    }
  }
  // Text dumps are not collected, so an active capture suppresses them instead of letting them
  // reach the disk.
  if (t_Capture ||
      getEnvInt("QELV_DUMP_TXT_TENSOR", "persist.vendor.qelv.dump.txt.tensor", 0) == 0)
    return;
  if (!pNative)
    pNative = pTensor;
  std::vector<int32_t> native = pNative->dims;
  int32_t planeAlign = -1;
  // The name shows the width as it lies in memory: 5 with an alignment of 8 is written as 8.
  if (pNative->layout == 64 && native.size() == 5) {
    native[3] = roundUpTo(native[3], pNative->widthAlign);
    planeAlign = pNative->planeAlign;
  }
  std::string part;
  // Added only when the stored shape differs from the one in the stem. Dims {1, 2, 3, 8, 16} with
  // plane alignment 32 give "_to_1_2_3_8_16_sa32"; a seventh dimension would be introduced by
  // "_with_". mergeBatchDumps also looks for "_to_1".
  if (native != shape) {
    part = "_to";
    for (size_t i = 0; i < native.size(); ++i)
      appendFormat(part, i >= 6 && i % 6 == 0 ? "_with_%d" : "_%d", native[i]);
    if (planeAlign > 0)
      appendFormat(part, "_sa%d", planeAlign);
  }
  dumpTextTensor(pTensor, pDumpDir, stem + part + "_" + dumpTypeWord(t.elemType), pNative);
}

//===----------------------------------------------------------------------===//
// Hexadecimal dumps
//===----------------------------------------------------------------------===//

namespace {

/// Writes pText as the file pPath (after what a regular file there holds,
/// with pAppend) by the output-folder rule; false, the file and the
/// system's reason said in an error line, where it cannot be written whole.
bool writeText(const std::string& pText, const std::string& pPath, bool pAppend) {
  // Serves for both outcomes: after a failure it holds the reason, and after a success any text in
  // it is a warning.
  std::string error;
  const bool ok = onnc::files::writePath(
      pPath, [&](int pFD) { return onnc::files::writeAll(pFD, pText.data(), pText.size()); }, error, pAppend);
  if (!ok)
    QELV_LOG_E("cannot write the dump file: %s", error.c_str());
  else if (!error.empty())
    QELV_LOG_W("%s", error.c_str());
  return ok;
}

// Prints 16 bytes per line with the last element first, so a line reads like one wide number with
// its lowest element on the right. Bytes 00 to 0f printed as uint8_t give "0f0e...0100". pFormat
// must produce exactly 2 * sizeof(T) digits, as word has room for those and the terminator only.
template <typename T>
bool writeHex(const void* pData, int32_t pByteCount, const std::string& pPath, bool pAppend,
              const char* pFormat) {
  // A negative count is treated as 0, which still writes a file, an empty one.
  const int64_t bytes = pByteCount > 0 ? pByteCount : 0;
  // Bytes that do not fill a whole element are dropped: 6 bytes of uint32_t count as one element,
  // and the line shows zeros in the other three places.
  const int64_t count = bytes / static_cast<int64_t>(sizeof(T));
  const int64_t perLine = 16 / sizeof(T);
  const unsigned char* data = static_cast<const unsigned char*>(pData);
  std::string text;
  // A line takes 32 digits and a newline, so 20 bytes need two lines, 66 characters.
  text.reserve(static_cast<size_t>((bytes + 15) / 16 * 33));
  char word[2 * sizeof(T) + 1];
  for (int64_t line = 0; line < (bytes + 15) / 16; ++line) {
    for (int64_t k = perLine - 1; k >= 0; --k) {
      const int64_t at = line * perLine + k;
      T value = 0;
      // Places past the last element stay zero, which pads the final line to full width without
      // reading beyond the data. memcpy also lets pData have any alignment.
      if (at < count)
        std::memcpy(&value, data + at * sizeof(T), sizeof(T));
      std::snprintf(word, sizeof word, pFormat, value);
      text += word;
    }
    text += '\n';
  }
  return writeText(text, pPath, pAppend);
}

} // namespace

bool writeHexDump8(const void* pData, int32_t pByteCount, const std::string& pPath, bool pAppend) {
  return writeHex<uint8_t>(pData, pByteCount, pPath, pAppend, "%02x");
}
bool writeHexDump16(const void* pData, int32_t pByteCount, const std::string& pPath, bool pAppend) {
  return writeHex<uint16_t>(pData, pByteCount, pPath, pAppend, "%04x");
}
bool writeHexDump32(const void* pData, int32_t pByteCount, const std::string& pPath, bool pAppend) {
  return writeHex<uint32_t>(pData, pByteCount, pPath, pAppend, "%08x");
}
bool writeHexDump64(const void* pData, int32_t pByteCount, const std::string& pPath, bool pAppend) {
  // Uses unsigned long long rather than uint64_t, which is unsigned long on some platforms and
  // would not match %llx.
  return writeHex<unsigned long long>(pData, pByteCount, pPath, pAppend, "%016llx");
}

// Chooses the word width from the element type; signedness and float format play no part, as only
// bit patterns are printed. An unlisted type, int64 among them, logs an error and returns false
// without touching the file.
bool writeHexTensorDump(int8_t pType, const void* pData, int32_t pByteCount,
                        const std::string& pPath, bool pAppend) {
  switch (static_cast<uint8_t>(pType)) {
  case kFloat:
  case kInt32: return writeHexDump32(pData, pByteCount, pPath, pAppend);
  case kUint8:
  case kInt8:
  case kBool: return writeHexDump8(pData, pByteCount, pPath, pAppend);
  case kInt16:
  case kFloat16:
  case kBfloat16: return writeHexDump16(pData, pByteCount, pPath, pAppend);
  case kUint64: return writeHexDump64(pData, pByteCount, pPath, pAppend);
  default: QELV_LOG_E("Meet unsupported dtype for txt tensor dump: %d", pType);
  }
  return false;
}

//===----------------------------------------------------------------------===//
// Batch merge
//===----------------------------------------------------------------------===//

namespace {

namespace fs = std::filesystem;

/// One merged file, built before anything is removed.
struct Merged {
  // The target name, with the batch size already replaced. isArray tells which of the members
  // below carries the content: array when true, text otherwise.
  std::string path;
  bool isArray = false;
  NpyData array;
  std::string text;
};

// T must agree with array.dtypeName, since the stored bytes are reinterpreted and not converted.
template <typename T> void saveMerged(const Merged& pMerged) {
  npy_save<T>(pMerged.path, pMerged.array.as<T>(), pMerged.array.shape, "w");
}

} // namespace

// Joins the dumps of single batch elements into one file per tensor. The folder "dumps" supplies
// the file names, and its siblings "dumps0", "dumps1" and so on supply the contents. The order is
// fixed: read everything, remove the replaced files, write the merged ones, delete the batch
// folders. Returns 0, or -1 when a removal step fails.
int mergeBatchDumps(int32_t pBatchCount) {
  const std::string dir =
      getEnvString("QELV_DUMP_DIR", "persist.vendor.qelv.dump.dir", "dumps");
  std::vector<std::string> names;
  std::error_code ec;
  if (fs::is_directory(dir, ec))
    listDirectory(dir, names);
  const std::string count = std::to_string(pBatchCount);

  // Every merged file is read first, so that a batch file that cannot be
  // read (npy_load throws) leaves the dumps as they were.
  std::vector<Merged> merged;
  std::vector<std::string> mergedNames; // their names in the dump folder
  for (const std::string& name : names) {
    Merged m;
    // With a batch of 4, "_shape_1_3_8_8" becomes "_shape_4_3_8_8".
    m.path = dir + "/" + replaceAll(replaceAll(name, "_shape_1", "_shape_" + count), "_to_1",
                                    "_to_" + count);
    if (endsWith(name, ".npy")) {
      bool fits = true;
      for (int32_t j = 0; j < pBatchCount && fits; ++j) {
        const NpyData part = npy_load(dir + std::to_string(j) + "/" + name);
        if (j == 0) {
          // The merged shape has four dimensions, filled with 1. An odd rank starts at position 1,
          // leaving room for the batch; an even rank is taken to have it in front. For a batch of
          // 4, {3, 8, 8} and {1, 3, 8, 8} both give {4, 3, 8, 8}, and {1, 10} gives {4, 10, 1, 1}.
          std::vector<uint64_t> shape(4, 1);
          const size_t rank = std::min<size_t>(part.shape.size(), 4);
          const size_t at = part.shape.size() % 2 ? 1 : 0;
          for (size_t i = 0; i < rank && at + i < 4; ++i)
            shape[at + i] = part.shape[i];
          shape[0] = static_cast<uint64_t>(pBatchCount);
          m.array = NpyData();
          m.array.shape = shape;
          m.array.wordSize = part.wordSize;
          m.array.dtypeName = part.dtypeName;
          m.array.valueCount = shape[0] * shape[1] * shape[2] * shape[3];
          m.array.data = std::make_shared<std::vector<char>>(m.array.valueCount * part.wordSize);
        }
        // The bytes one element may contribute: {4, 3, 8, 8} in float32 is 3072 bytes, so 768
        // each. The comparison must precede the memcpy, which reads and writes exactly that much.
        const size_t share = m.array.data->size() / static_cast<size_t>(pBatchCount);
        if (part.wordSize != m.array.wordSize || part.numBytes() != share) {
          QELV_LOG_E("the batch dumps of %s do not hold one batch element each: left as they are",
                     qelv::quoted(name).c_str());
          fits = false;
          break;
        }
        std::memcpy(m.array.data->data() + share * j, part.data->data(), share);
      }
      if (!fits)
        continue;
      m.isArray = pBatchCount > 0;
    } else if (endsWith(name, ".tensor")) {
      // Each batch file read once, through one descriptor, as a regular file.
      bool read = true;
      for (int32_t j = 0; j < pBatchCount && read; ++j) {
        const std::string part = dir + std::to_string(j) + "/" + name;
        uint64_t size = 0;
        const int fd = onnc::files::openRegular(part, size);
        // Texts are appended in batch order, so each part begins where the previous one ended.
        const size_t at = m.text.size();
        if (fd >= 0) {
          m.text.resize(at + static_cast<size_t>(size));
          read = onnc::files::readAllAt(fd, 0, &m.text[at], static_cast<size_t>(size));
          ::close(fd);
        } else {
          // A batch without this file adds nothing; any other failure to open drops the tensor
          // from the merge.
          read = errno == ENOENT;
        }
        if (!read)
          QELV_LOG_E("the batch dump %s cannot be read: %s", qelv::quoted(part).c_str(),
                     errno ? std::strerror(errno) : "it became shorter while it was read");
      }
      if (!read)
        continue;
    } else {
      continue;
    }
    // Both lists grow together: the merged entry knows the new path, while the removal below needs
    // the old name.
    merged.push_back(std::move(m));
    mergedNames.push_back(name);
  }

  // The dumps of one batch element that the merged files replace are
  // removed, relative to the folder opened once: only a regular file at a
  // merged name (never what a link there points to); whatever else stands
  // in the folder (a user's file, a link, a FIFO, a folder) stays.
  if (!merged.empty()) {
    onnc::files::OutputFolder folder;
    std::string error;
    if (!folder.open(dir, false, true, error)) {
      QELV_LOG_E("cannot empty the dump folder: %s", error.c_str());
      return -1;
    }
    for (const std::string& name : mergedNames) {
      struct stat st;
      if (name[0] == '.' || ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      // A file that has vanished since the fstatat is fine, as it was to be removed anyway.
      if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
        QELV_LOG_E("cannot remove the dump file %s: %s", qelv::quoted(folder.shown(name)).c_str(),
                   std::strerror(errno));
        // Leaves before anything is written or any batch folder is deleted, so the data of the
        // single elements still exists.
        return -1;
      }
    }
  }

  // Writing has to follow the removal: with a batch of 1 the old and new names are the same, and
  // the other order would delete the result.
  for (const Merged& m : merged) {
    if (!m.isArray) {
      if (endsWith(m.path, ".tensor"))
        writeText(m.text, m.path, false);
      continue;
    }
    const std::string& type = m.array.dtypeName;
    if (type == "int8" || type == "8")
      saveMerged<int8_t>(m);
    else if (type == "uint8")
      saveMerged<uint8_t>(m);
    else if (type == "int16")
      saveMerged<int16_t>(m);
    else if (type == "int32")
      saveMerged<int32_t>(m);
    else if (type == "int64")
      saveMerged<int64_t>(m);
    else if (type == "float16")
      saveMerged<float16>(m);
    else if (type == "float32")
      saveMerged<float>(m);
    else
      QELV_LOG_E("cannot merge the %s dumps into %s", type.c_str(), qelv::quoted(m.path).c_str());
  }

  // Last, because these folders hold the source data. A folder that does not exist is no error for
  // remove_all; a real failure stops here and leaves the remaining folders.
  for (int32_t j = 0; j < pBatchCount; ++j) {
    const std::string batchDir = dir + std::to_string(j);
    fs::remove_all(batchDir, ec);
    if (ec) {
      QELV_LOG_E("exec %s failed.", qelv::quoted(batchDir).c_str());
      return -1;
    }
  }
  return 0;
}

} // namespace qelv
