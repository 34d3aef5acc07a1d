//===- Transports.h - Links from the proxy to a device ---------------------===//
//
// A transport moves whole frames (a transfer header and its payload) to and
// from one device: over a socket (unix, abstract or TCP), a PCIe DMA node
// (read/write on its character device) or USB bulk endpoints (libusb).
// writeAll and readAll move exactly the bytes asked for; false means the link
// is gone. close() also wakes a reader blocked in readAll.
//
//===----------------------------------------------------------------------===//
#ifndef DEVBRIDGE_TRANSPORTS_H
#define DEVBRIDGE_TRANSPORTS_H

#include "Devices.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace devbridge {

class Transport {
public:
  virtual ~Transport() = default;
  virtual bool open(std::string& pError) = 0;
  virtual bool writeAll(const uint8_t* pData, size_t pSize) = 0;
  virtual bool readAll(uint8_t* pData, size_t pSize) = 0;
  virtual void close() = 0;
};

/// The transport for a device's kind; null for a kind without one.
std::unique_ptr<Transport> makeTransport(const DeviceInfo& pDevice);

/// Connects a stream socket to "unix:/path", "unix:@abstract" or
/// "tcp:host:port"; -1 with the reason on failure.
int connectSocket(const std::string& pAddress, std::string& pError);
/// Opens the character device at pPath for reading and writing; a path that
/// holds another kind of file is refused by name before it is opened, and
/// the open never waits. -1 with the reason on failure.
int openCharacterDevice(const std::string& pPath, std::string& pError);
/// What a file of the mode pMode (st_mode) is, as the messages name it.
const char* fileKind(unsigned pMode);
bool sendAll(int pFd, const uint8_t* pData, size_t pSize);
bool recvAll(int pFd, uint8_t* pData, size_t pSize);

} // namespace devbridge

#endif
