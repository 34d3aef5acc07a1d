//===- ModelReader.cpp - Reading and checking model files -----------------===//
//
// The reading side of the model file: a mapping of the file, a copy of a
// file or of model bytes in memory, the container check (parseQELV) and
// the verification of the model table inside it. Every size and offset read
// from the bytes is checked against the bytes before it is used.
//
//===----------------------------------------------------------------------===//
#include "CompactJson.h"
#include "ModelLoad.h"
#include "ModelSchema.h"

#include <onnc/Support/FatalError.h>
#include <onnc/Support/OutputFolder.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVModel.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelv {

namespace {

uint64_t readLe64(const uint8_t* pData) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | pData[i];
  return v;
}

/// A file read through one descriptor: its bytes stay what was read while
/// the model is parsed and built, whatever happens to the file meanwhile.
bool readRegularFile(const std::string& pPath, std::vector<uint8_t>& pBytes) {
  uint64_t size = 0;
  const int fd = onnc::files::openRegular(pPath, size);
  if (fd < 0)
    return false;
  pBytes.resize(static_cast<size_t>(size));
  const bool whole = onnc::files::readAllAt(fd, 0, pBytes.data(), pBytes.size());
  ::close(fd);
  if (!whole)
    pBytes.clear();
  return whole;
}

} // namespace

bool QELVModel::mapModelFile() {
  if (mapped) {
    QELV_LOG_D("Model file has mapped. Skip mapping...");
    return true;
  }
  // The file is read into memory through one descriptor rather than mapped:
  // a mapping changes with the file (and ends the process with SIGBUS where
  // the file is cut short) while the bytes are checked and used.
  mapFd = -1;
  mapAddress = reinterpret_cast<void*>(~uintptr_t(0));
  uint64_t size = 0;
  const int fd = onnc::files::openRegular(modelPath, size);
  if (fd < 0)
    return false;
  // An empty file holds no model; it is refused here as mapping refused it.
  uint8_t* bytes = size > 0 ? new (std::nothrow) uint8_t[static_cast<size_t>(size)] : nullptr;
  const bool whole = bytes && onnc::files::readAllAt(fd, 0, bytes, static_cast<size_t>(size));
  ::close(fd);
  if (!whole) {
    delete[] bytes;
    QELV_LOG_E("failed to map file: %s", qelv::quoted(modelPath).c_str());
    return false;
  }
  mapAddress = bytes;
  mapLength = size;
  mapped = true;
  return true;
}

void QELVModel::unmapModelFile() {
  if (!mapped) {
    QELV_LOG_D("Model file has unmapped. Skip unmapping...");
    return;
  }
  mapped = false;
  delete[] static_cast<uint8_t*>(mapAddress);
  mapAddress = reinterpret_cast<void*>(~uintptr_t(0));
  mapLength = 0;
}

bool QELVModel::readModelFile(const std::string& pPath, int pOffset, size_t pSize,
                              bool pWholeFile) {
  uint64_t total64 = 0;
  const int fd = onnc::files::openRegular(pPath, total64);
  if (fd < 0)
    return false;
  const size_t total = static_cast<size_t>(total64);
  size_t size = pSize;
  uint64_t offset = 0;
  if (pWholeFile) {
    size = total;
  } else {
    QELV_LOG_D("read real qelv file info: offset = %d, read_size = %zu, total_file_size = %zu",
               pOffset, pSize, total);
    if (pOffset < 0 || static_cast<size_t>(pOffset) > total || pSize > total - pOffset) {
      QELV_LOG_E("invalid model path: %s, real_model_offset(%d) + real_model_size(%zu) > "
                 "total_file_size(%zu)",
                 qelv::quoted(pPath).c_str(), pOffset, pSize, total);
      ::close(fd);
      return false;
    }
    offset = static_cast<uint64_t>(pOffset);
  }
  modelBuffer = std::make_shared<QELVTensor>();
  const bool whole = modelBuffer->allocate(size, kCpuMemory, 0) == 0 &&
                     onnc::files::readAllAt(fd, offset, modelBuffer->bytes(), size);
  ::close(fd);
  if (!whole) {
    modelBuffer.reset();
    QELV_LOG_E("failed to read file: %s", qelv::quoted(pPath).c_str());
    return false;
  }
  syncTensorMemory(*modelBuffer);
  return true;
}

int QELVModel::setModelBuffer(const void* pData, size_t pSize) {
  modelBuffer = std::make_shared<QELVTensor>();
  if (modelBuffer->allocate(pSize, kCpuMemory, 0) != 0 || (pSize && !pData)) {
    QELV_LOG_E("create model buffer failed");
    return -1;
  }
  if (pSize)
    std::memcpy(modelBuffer->bytes(), pData, pSize);
  syncTensorMemory(*modelBuffer);
  modelInMemory = true;
  return 0;
}

bool parseQELV(QELVModel& pModel, const uint8_t* pData, size_t pSize, ModelFileInfo& pInfo) {
  if (!pData || pSize < 80) {
    QELV_LOG_E("parseQELV: qelv model is too small!\n");
    return false;
  }
  pInfo.magic = readLe64(pData);
  if (pInfo.magic != kQelvMagic) {
    QELV_LOG_E("parseQELV: invalid QELV_MAGIC!\n");
    return false;
  }
  pInfo.version = readLe64(pData + 8);
  pModel.fileVersion = pInfo.version;
  pInfo.exportDataSize = readLe64(pData + 16);
  // A mini model's own format version (the value less 4096) places its data
  // as a full model's version does: a mini model of format 1 (4097) has the
  // header of version 1, its data at byte 24.
  const uint64_t format =
      pInfo.version > kMiniVersionBase ? pInfo.version - kMiniVersionBase : pInfo.version;
  const uint64_t dataOffset = format <= 1 ? 24 : 64;
  pInfo.modelData = pData + dataOffset;
  if (pInfo.exportDataSize > pSize - dataOffset - 8) {
    QELV_LOG_E("parseQELV: exportDataSize large then model size: %ld vs %ld!\n",
               static_cast<long>(pInfo.exportDataSize), static_cast<long>(pSize));
    return false;
  }
  const uint64_t configAt = dataOffset + pInfo.exportDataSize;
  pInfo.configSize = readLe64(pData + configAt);
  if (pInfo.configSize > pSize - configAt - 8) {
    QELV_LOG_E("parseQELV: configSize large then model size: %ld vs %ld!\n",
               static_cast<long>(pInfo.configSize), static_cast<long>(pSize));
    return false;
  }
  std::string config(reinterpret_cast<const char*>(pData + configAt + 8),
                     static_cast<size_t>(pInfo.configSize));
  // The configuration is JSON text: UTF-8, without NUL characters (the
  // parser would read only up to the first one).
  if (config.find('\0') != std::string::npos || onnc::validUtf8(config) != config) {
    QELV_LOG_E("parseQELV: the model's configuration is not UTF-8 JSON text!\n");
    return false;
  }
  pInfo.configText = config.c_str();
  try {
    cjson::parseOne(config.c_str());
  } catch (...) {
    pInfo.configText = nullptr;
    throw;
  }
  pInfo.configText = nullptr;
  return true;
}

const void* verifyModelBuffer(const uint8_t* pData, size_t pSize) {
  if (!pData || pSize < 8 || pSize >= FLATBUFFERS_MAX_BUFFER_SIZE)
    return nullptr;
  if (!flatbuffers::BufferHasIdentifier(pData, fb::ModelIdentifier()))
    return nullptr;
  int32_t root;
  std::memcpy(&root, pData, 4);
  if (root <= 0 || static_cast<uint64_t>(root) > pSize - 1)
    return nullptr;
  flatbuffers::Verifier verifier(pData, pSize, 64, 10000000, true);
  if (!fb::VerifyModelBuffer(verifier))
    return nullptr;
  return fb::GetModel(pData);
}

bool checkModelVersion(const uint8_t* pData, size_t pSize, std::string& pError) {
  const auto* model = static_cast<const fb::Model*>(verifyModelBuffer(pData, pSize));
  if (!model) {
    pError = "Invalid QELV format";
    return false;
  }
  if (model->Version() == 1)
    return true;
  QELV_LOG_E("%u, %u", model->Version(), 1u);
  pError = "Invalid QELV model version " + std::to_string(model->Version());
  return false;
}

uint64_t readModelFileVersion(QELVModel& pModel, const std::string& pPath) {
  uint64_t size = 0;
  const int fd = onnc::files::openRegular(pPath, size);
  if (fd < 0)
    return 0;
  uint8_t head[16];
  const bool read = size >= sizeof(head) && onnc::files::readAllAt(fd, 0, head, sizeof(head));
  ::close(fd);
  if (!read)
    return 0;
  pModel.fileVersion = readLe64(head + 8);
  return pModel.fileVersion;
}

bool readFileBytes(const std::string& pPath, std::vector<uint8_t>& pBytes) {
  return readRegularFile(pPath, pBytes);
}

} // namespace qelv
