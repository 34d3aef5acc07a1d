/*
 * Converts transfer headers and open requests between structs and fixed-size byte records, with
 * integers in little-endian order whatever the host uses. Encoders clear the whole record first,
 * so bytes they do not set go out as zero. Decoders return false with a message on bad input and
 * expect the caller to supply a full record. The checksum is only carried here, not compared with
 * a payload.
 */
#include "Framing.h"

#include <algorithm>
#include <cstring>

namespace devbridge {

const char kFindDevsCommand[] = "cmd:finddevs";

namespace {

void putLe64(uint8_t* pOut, uint64_t pValue) {
  for (int i = 0; i < 8; ++i)
    pOut[i] = static_cast<uint8_t>(pValue >> (8 * i));
}

uint64_t getLe64(const uint8_t* pIn) {
  uint64_t v = 0;
  // Starts at the highest byte, so each shift moves earlier bytes up: 01 02 followed by zeros
  // reads as 0x0201.
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | pIn[i];
  return v;
}

} // namespace

void putLe32(uint8_t* pOut, uint32_t pValue) {
  for (int i = 0; i < 4; ++i)
    pOut[i] = static_cast<uint8_t>(pValue >> (8 * i));
}

uint32_t getLe32(const uint8_t* pIn) {
  // The casts come before the shifts because a uint8_t promotes to signed int, where a high byte
  // shifted by 24 could reach the sign bit.
  return uint32_t(pIn[0]) | uint32_t(pIn[1]) << 8 | uint32_t(pIn[2]) << 16 | uint32_t(pIn[3]) << 24;
}

bool isKnownTransferType(uint32_t pType) { return pType <= kTransferLog || pType == kTransferError; }

// 32-bit FNV-1a: xor first, then multiply modulo 2^32. Empty input returns the starting value
// 0x811c9dc5.
uint32_t fnv1a32(const uint8_t* pData, size_t pSize) {
  uint32_t h = 0x811c9dc5u;
  for (size_t i = 0; i < pSize; ++i)
    h = (h ^ pData[i]) * 0x01000193u;
  return h;
}

uint32_t deviceHash(const std::string& pSerial) {
  return fnv1a32(reinterpret_cast<const uint8_t*>(pSerial.data()), pSerial.size());
}

void encodeHeader(const TransferHeader& pHeader, uint8_t* pOut) {
  std::memset(pOut, 0, kTransferHeaderSize);
  putLe32(pOut, kTransferMagic);
  putLe32(pOut + 4, kHeaderVersion);
  putLe32(pOut + 8, pHeader.type);
  putLe32(pOut + 12, pHeader.flags);
  putLe32(pOut + 16, pHeader.channel);
  putLe32(pOut + 20, pHeader.sequence);
  putLe64(pOut + 24, pHeader.length);
  putLe32(pOut + 32, pHeader.checksum);
}

bool decodeHeader(const uint8_t* pIn, size_t pMaxPayload, TransferHeader& pHeader, std::string& pError) {
  if (getLe32(pIn) != kTransferMagic) {
    pError = "bad transfer header magic";
    return false;
  }
  if (getLe32(pIn + 4) != kHeaderVersion) {
    pError = "unknown transfer header version " + std::to_string(getLe32(pIn + 4));
    return false;
  }
  pHeader.type = getLe32(pIn + 8);
  pHeader.flags = getLe32(pIn + 12);
  pHeader.channel = getLe32(pIn + 16);
  pHeader.sequence = getLe32(pIn + 20);
  pHeader.length = getLe64(pIn + 24);
  pHeader.checksum = getLe32(pIn + 32);
  // The fields are already stored by now, so after a failure here or below pHeader holds the
  // rejected values.
  if (!isKnownTransferType(pHeader.type)) {
    pError = "Transfer Type:" + std::to_string(pHeader.type) + " is not supported!";
    return false;
  }
  // A length equal to the limit passes.
  if (pHeader.length > pMaxPayload) {
    pError = "payload of " + std::to_string(pHeader.length) + " bytes exceeds the limit of " +
             std::to_string(pMaxPayload);
    return false;
  }
  return true;
}

void encodeOpenRequest(const OpenRequest& pRequest, uint8_t* pOut) {
  std::memset(pOut, 0, kOpenRequestSize);
  if (pRequest.findDevs) {
    std::memcpy(pOut, kFindDevsCommand, sizeof kFindDevsCommand - 1);
    return;
  }
  putLe32(pOut, kOpenMagic);
  putLe32(pOut + 4, pRequest.version);
  putLe32(pOut + 8, pRequest.flags);
  // A longer serial is cut at kSerialBytes. One that fills the field has no terminating zero,
  // which is why the decoder bounds its scan with strnlen.
  std::memcpy(pOut + 16, pRequest.serial.data(), std::min(pRequest.serial.size(), kSerialBytes));
}

bool decodeOpenRequest(const uint8_t* pIn, OpenRequest& pRequest, std::string& pError) {
  // The text command carries no magic, so it must be tried before the magic check. Version, flags
  // and serial are left untouched in this case.
  if (std::memcmp(pIn, kFindDevsCommand, sizeof kFindDevsCommand - 1) == 0) {
    pRequest.findDevs = true;
    return true;
  }
  if (getLe32(pIn) != kOpenMagic) {
    pError = "bad open request";
    return false;
  }
  pRequest.version = getLe32(pIn + 4);
  pRequest.flags = getLe32(pIn + 8);
  const char* serial = reinterpret_cast<const char*>(pIn + 16);
  pRequest.serial.assign(serial, strnlen(serial, kSerialBytes));
  return true;
}

} // namespace devbridge
