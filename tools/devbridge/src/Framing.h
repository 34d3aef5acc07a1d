//===- Framing.h - The transfer header and the client protocol ------------===//
//
// Between the proxy and a device every payload travels behind a 1024-byte
// transfer header (little-endian fields, the rest zero):
//
//     0   magic "DBRT"          16  channel (u32)
//     4   header version (u32)  20  sequence (u32)
//     8   transfer type (u32)   24  payload length (u64)
//     12  flags (u32)           32  payload checksum (FNV-1a, u32)
//
// Between a client and the proxy: the client sends a 48-byte open request
// (magic "DBRQ", version, flags, reserved word, the device serial as 32 bytes
// of NUL-padded text; an empty serial names the proxy's device) and reads a
// 4-byte reply (0, or a negative errno); from then on both sides send
// length-prefixed data: a little-endian u32 byte count, then the bytes. A
// request whose first bytes are "cmd:finddevs" is answered instead by one
// length-prefixed listing of the devices, as "devbridge devices" prints it.
//
//===----------------------------------------------------------------------===//
#ifndef DEVBRIDGE_FRAMING_H
#define DEVBRIDGE_FRAMING_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace devbridge {

constexpr size_t kTransferHeaderSize = 1024;
constexpr uint32_t kTransferMagic = 0x54524244; // "DBRT"
constexpr uint32_t kHeaderVersion = 1;
constexpr size_t kOpenRequestSize = 48;
constexpr uint32_t kOpenMagic = 0x51524244; // "DBRQ"
constexpr size_t kOpenReplySize = 4;
constexpr size_t kSerialBytes = 32;
extern const char kFindDevsCommand[]; // "cmd:finddevs"

/// Transfer types 0 to 11, and 255 for an error report.
enum TransferType : uint32_t {
  kTransferOpen = 0,
  kTransferClose = 1,
  kTransferData = 2,
  kTransferAck = 3,
  kTransferPing = 4,
  kTransferPong = 5,
  kTransferReset = 6,
  kTransferPowerOn = 7,
  kTransferPowerOff = 8,
  kTransferFilePush = 9,
  kTransferFilePull = 10,
  kTransferLog = 11,
  kTransferError = 255,
};

bool isKnownTransferType(uint32_t pType);

struct TransferHeader {
  uint32_t type = kTransferData;
  uint32_t flags = 0;
  uint32_t channel = 0;
  uint32_t sequence = 0;
  uint64_t length = 0;
  uint32_t checksum = 0;
};

uint32_t fnv1a32(const uint8_t* pData, size_t pSize);
/// Writes the 1024-byte header for pHeader (checksum taken as given).
void encodeHeader(const TransferHeader& pHeader, uint8_t* pOut);
/// Reads a header; false, with the reason, for a wrong magic or version, an
/// unknown transfer type or a payload longer than pMaxPayload.
bool decodeHeader(const uint8_t* pIn, size_t pMaxPayload, TransferHeader& pHeader, std::string& pError);

struct OpenRequest {
  uint32_t version = 1;
  uint32_t flags = 0;
  std::string serial;
  bool findDevs = false;
};
void encodeOpenRequest(const OpenRequest& pRequest, uint8_t* pOut);
bool decodeOpenRequest(const uint8_t* pIn, OpenRequest& pRequest, std::string& pError);

void putLe32(uint8_t* pOut, uint32_t pValue);
uint32_t getLe32(const uint8_t* pIn);

/// A device's hash, shown in listings and appended to a per-device proxy's
/// socket name: FNV-1a of its serial.
uint32_t deviceHash(const std::string& pSerial);

} // namespace devbridge

#endif
