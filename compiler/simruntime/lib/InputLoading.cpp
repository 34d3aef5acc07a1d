//===- InputLoading.cpp - Input files of a host simulation ----------------===//
#include <qelv/simruntime/InputPrep.h>

#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVTargetOptions.h>
#include <qelv/QELVTensor.h>
#include <qelv/common/CodeNames.h>
#include <qelv/simruntime/Npy.h>

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace qelv {

namespace {

// Turns an npy array or an image file into a host tensor, and copies such a tensor into another
// one whose rows may need width padding. loadInputTensor picks the loader by file extension, and
// both loaders log the reason and return null on failure. Requested dims arrive as N, C, H, W,
// while the four-dim tensors built here hold N, H, W, C and carry layout 1. updateInput accepts
// just that form, so an npy loaded for a two- or three-dim request, which keeps layout 0, is
// refused there.
typedef std::shared_ptr<QELVTensor> Ptr;

// Lets a request with fewer than four dims be read by position: for {1, 128}, index 1 gives 128
// and index 2 gives 1.
int32_t dimOr1(const std::vector<int32_t>& pDims, size_t pIndex) {
  return pIndex < pDims.size() ? pDims[pIndex] : 1;
}

/// A new host tensor of pBytes bytes; null after "failed to malloc cpu
/// memory!".
Ptr newHostTensor(uint64_t pBytes) {
  auto t = std::make_shared<QELVTensor>();
  // A zero-byte tensor still asks for one byte, so an empty input is not mistaken for a failed
  // allocation; the size set below goes back to the real count.
  if (t->allocate(pBytes ? pBytes : 1, kCpuMemory, 0) != 0) {
    QELV_LOG_E("failed to malloc cpu memory!, size: %zu", static_cast<size_t>(pBytes));
    return nullptr;
  }
  t->size = pBytes;
  return t;
}

Ptr loadNpy(const std::string& pPath, const std::vector<int32_t>& pDims) {
  // Only a warning: shorter requests go on and are shaped further down.
  if (pDims.size() != 4)
    QELV_LOG_W("The request input shape < 4!, shape dims: %d", static_cast<int>(pDims.size()));
  NpyData a;
  try {
    a = npy_load(pPath);
  } catch (const std::exception& e) {
    QELV_LOG_E("cannot read input file %s: %s", qelv::quoted(pPath).c_str(), e.what());
    return nullptr;
  }
  // Must come before the copy into s, which has four slots.
  if (a.shape.size() > 4) {
    QELV_LOG_E("The input npy %s has %d dims; an input file holds at most four (N, H, W, C)",
               qelv::quoted(pPath).c_str(), static_cast<int>(a.shape.size()));
    return nullptr;
  }
  // The array's shape in the slots N, H, W, C.
  int32_t s[4] = {1, 1, 1, 1};
  const size_t rank = a.shape.size();
  // A rank 3 array is taken as one sample, so [224, 224, 3] fills H, W, C with N = 1. Rank 2
  // starts at N, and rank 1 goes to H: [128] gives n = 1, h = 128.
  const size_t first = rank == 4 ? 0 : rank == 3 ? 1 : rank == 2 ? 0 : 1;
  for (size_t i = 0; i < rank; ++i)
    s[first + i] = static_cast<int32_t>(a.shape[i]);
  const int32_t n = s[0], h = s[1], w = s[2], c = s[3];
  const int32_t rc = dimOr1(pDims, 1), rh = dimOr1(pDims, 2), rw = dimOr1(pDims, 3);
  // The batch is not compared: request [1, 3, 224, 224] accepts a file of [8, 224, 224, 3], and
  // the tensor then takes its batch of 8 from the file.
  if (pDims.size() == 4 && (h != rh || w != rw || c != rc)) {
    QELV_LOG_E("input npy shape mismatch!, npy nhwc: [%d, %d, %d, %d], request nhwc: [%d, %d, "
               "%d, %d]",
               n, h, w, c, dimOr1(pDims, 0), rh, rw, rc);
    return nullptr;
  }
  std::vector<int32_t> dims;
  uint8_t layout = 0;
  // For short requests the batch comes from the file and the other dims from the request, so the
  // byte check below is what ties them to the array. A file of [128] requested as {1, 128} becomes
  // {1, 128}.
  if (pDims.size() == 2)
    dims = {n, rc};
  else if (pDims.size() == 3)
    dims = {n, rc, rh};
  else {
    dims = {n, h, w, c};
    layout = 1;
  }
  // A product that wraps counts as more than any file holds.
  uint64_t bytes = a.wordSize;
  for (int32_t d : dims)
    if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(d < 0 ? 0 : d), &bytes))
      bytes = UINT64_MAX;
  // A longer file passes, and just its leading bytes are copied.
  if (bytes > a.numBytes()) {
    QELV_LOG_E("The input npy %s holds %llu bytes, the input needs %llu", qelv::quoted(pPath).c_str(),
               static_cast<unsigned long long>(a.numBytes()), static_cast<unsigned long long>(bytes));
    return nullptr;
  }
  uint8_t type = 0;
  const std::string& name = a.dtypeName;
  if (name == "int8")
    type = 3;
  else if (name == "uint8")
    type = 2;
  else if (name == "float16")
    type = 10;
  else if (name == "float32")
    type = 1;
  else if (name == "8")
    type = 9;
  else if (name == "int64")
    type = 7;
  else if (name == "uint16")
    type = 5;
  // Zero marks a dtype name that matched none of the above.
  if (type == 0) {
    QELV_LOG_E("Meet unsupported npy dtype bytes: %d", static_cast<int>(a.wordSize));
    return nullptr;
  }
  Ptr t = newHostTensor(bytes);
  if (!t)
    return nullptr;
  t->elemType = type;
  t->layout = layout;
  t->dims = dims;
  t->preLayoutDims = dims;
  if (bytes)
    std::memcpy(t->bytes(), a.data->data(), bytes);
  return t;
}

Ptr loadImage(const std::string& pPath, const std::vector<int32_t>& pDims) {
  if (pDims.size() != 4) {
    QELV_LOG_E("The request input shape is not support yet!, shape dims: %d",
               static_cast<int>(pDims.size()));
    return nullptr;
  }
  const int c = pDims[1], h = pDims[2], w = pDims[3];
  // The image decoder can deliver one to four channels, and the casts to unsigned below need
  // positive sizes.
  if (c <= 0 || c > 4 || h <= 0 || w <= 0) {
    QELV_LOG_E("The request input shape [%d, %d, %d, %d] cannot take an image", pDims[0], c, h, w);
    return nullptr;
  }
  int x = 0, y = 0, components = 0;
  unsigned char* pixels = nullptr;
  std::string why;
  if (std::FILE* file = openToRead(pPath, why)) {
    // The last argument asks for pixels converted to c channels, while components receives the
    // file's own channel count.
    pixels = stbi_load_from_file(file, &x, &y, &components, c);
    std::fclose(file);
  }
  // A file whose own channel count differs is refused even though the pixels were converted: an
  // RGBA png fails a three-channel request. An unopened file also ends here, since components is
  // still 0 and c is at least 1; pixels may therefore be null.
  if (components != c) {
    QELV_LOG_E("Requst input channel is %d, but true input channel is %d!", c, components);
    QELV_LOG_E("load image failed!");
    if (pixels)
      stbi_image_free(pixels);
    return nullptr;
  }
  if (!pixels) {
    QELV_LOG_E("load image failed!");
    return nullptr;
  }
  const uint64_t bytes = static_cast<uint64_t>(h) * w * c;
  Ptr t = newHostTensor(bytes);
  if (!t) {
    stbi_image_free(pixels);
    return nullptr;
  }
  // Matching sizes are copied untouched; others are stretched to w by h without keeping the aspect
  // ratio. The zero strides mean tightly packed rows.
  if (x == w && y == h) {
    std::memcpy(t->bytes(), pixels, bytes);
  } else if (stbir_resize_uint8(pixels, x, y, 0, t->bytes(), w, h, 0, c) != 1) {
    QELV_LOG_E("resize image failed!");
    stbi_image_free(pixels);
    return nullptr;
  }
  stbi_image_free(pixels);
  t->elemType = 2;
  t->layout = 1;
  // An image is one sample, whatever batch was requested.
  t->dims = {1, h, w, c};
  t->preLayoutDims = t->dims;
  return t;
}

} // namespace

// The extension is compared in lower case, so "A.PNG" loads as an image; a path without a dot has
// an empty extension and is refused.
Ptr loadInputTensor(const std::string& pPath, const std::vector<int32_t>& pDims) {
  const size_t dot = pPath.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : pPath.substr(dot);
  for (char& ch : ext)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (ext == ".npy")
    return loadNpy(pPath, pDims);
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".bmp")
    return loadImage(pPath, pDims);
  QELV_LOG_E("The input format is not support yet!");
  return nullptr;
}

// Returns 0 on success and -1 after an error. Both tensors must be non-null, while pNormalize may
// be null and supplies only the padding values.
int updateInput(const Ptr& pSource, const Ptr& pDestination,
                const std::shared_ptr<QELVNormalize>& pNormalize) {
  const QELVTensor& src = *pSource;
  QELVTensor& dst = *pDestination;
  if (src.layout != 1) {
    QELV_LOG_E("Meet unsupported layout for udpate input, layout: %s", layoutName(src.layout));
    return -1;
  }
  if (src.dims.size() != 4) {
    QELV_LOG_E("an NHWC input has four dims, this one %d", static_cast<int>(src.dims.size()));
    return -1;
  }
  const int32_t n = src.dims[0], h = src.dims[1], w = src.dims[2], c = src.dims[3];
  const int32_t align = dst.widthAlign > 1 ? dst.widthAlign : 1;
  // Rounds up to a multiple of align: w = 30 with align = 16 gives 32, and w = 32 stays 32.
  const int32_t wa = (w + align - 1) / align * align;
  // Reuses the destination's buffer when its capacity suffices, and otherwise allocates again with
  // the same memory kind and flags.
  auto reserve = [&](uint64_t pBytes) {
    if (dst.capacity < pBytes || !dst.bytes()) {
      const uint8_t kind = dst.memKind;
      const uint32_t flags = dst.allocFlags;
      return dst.allocate(pBytes, kind, flags) == 0;
    }
    dst.size = pBytes;
    return true;
  };
  if (wa == w) {
    // A destination size of 0 counts as not yet set, so it is sized from the source instead of
    // being refused.
    if (dst.size != 0 && dst.size < src.size) {
      QELV_LOG_E("current input size(%d) > need input size(%d)", static_cast<int>(src.size),
                 static_cast<int>(dst.size));
      return -1;
    }
    if (!reserve(src.size))
      return -1;
    if (src.size)
      std::memcpy(dst.bytes(), src.bytes(), src.size);
    return 0;
  }
  // A copy, because the resizing below must not change the caller's means.
  std::vector<float> fill = pNormalize ? pNormalize->means : std::vector<float>();
  if (fill.empty())
    fill.push_back(0.0f);
  // Channels without a mean of their own take the first: {127.5} with c = 3 becomes three times
  // 127.5.
  fill.resize(static_cast<size_t>(c > 0 ? c : 0), fill[0]);
  // Row lengths in bytes, at one byte per value: w = 30, wa = 32 and c = 3 give 90 and 96.
  const uint64_t row = static_cast<uint64_t>(w) * c, paddedRow = static_cast<uint64_t>(wa) * c;
  if (src.size < static_cast<uint64_t>(n) * h * row) {
    QELV_LOG_E("the input holds %llu bytes, its shape needs %llu",
               static_cast<unsigned long long>(src.size),
               static_cast<unsigned long long>(static_cast<uint64_t>(n) * h * row));
    return -1;
  }
  if (!reserve(static_cast<uint64_t>(n) * h * paddedRow))
    return -1;
  const uint8_t* in = src.bytes();
  uint8_t* out = dst.bytes();
  for (int64_t r = 0; r < static_cast<int64_t>(n) * h; ++r) {
    std::memcpy(out + r * paddedRow, in + r * row, row);
    // Padding starts on a pixel boundary, so k % c is the channel. With c = 0 both row lengths are
    // 0 and the loop, with its modulo, does not run. The mean is rounded to a whole number and its
    // low byte kept: 123.675 is stored as 124, which normalises to nearly zero.
    for (uint64_t k = 0; k < paddedRow - row; ++k)
      out[r * paddedRow + row + k] =
          static_cast<uint8_t>(static_cast<int32_t>(std::nearbyint(fill[k % c])) & 0xFF);
  }
  return 0;
}

} // namespace qelv
