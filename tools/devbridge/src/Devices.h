//===- Devices.h - The devices the proxy can reach -------------------------===//
//
// A probe finds, in this order, PCIe DMA nodes (/dev/pcie_dma*), USB boards
// (libusb, by the boards' vendor id) and socket devices named in
// TRANSFER_SOCKET_DEVICES ("SERIAL=unix:/path", "SERIAL=unix:@abstract" or
// "SERIAL=tcp:host:port", comma-separated; emulated boards and boards behind
// a network link). "devbridge devices" prints them as
//
//     List of ntb devices attached
//     <serial, 20 wide> <hash, 12 wide> <transport>
//
// with at least one blank between the fields, so that a long serial never
// runs into its hash.
//
//===----------------------------------------------------------------------===//
#ifndef DEVBRIDGE_DEVICES_H
#define DEVBRIDGE_DEVICES_H

#include <cstdint>
#include <string>
#include <vector>

namespace devbridge {

/// The boards' USB vendor id.
constexpr uint16_t kBoardUsbVendor = 0x3a7c;
/// The serial a proxy started without arguments serves when it is present.
extern const char kDefaultSerial[]; // "0123456789ABCDEF"

struct DeviceInfo {
  std::string serial;
  std::string transport; ///< "PCIE", "USB_DEVICE" or "SOCKET"
  std::string address;   ///< PCIe: node path; USB: "bus:address"; socket: the address text
};

std::vector<DeviceInfo> probePcie(const std::string& pDevDir = "/dev");
std::vector<DeviceInfo> probeUsb();
std::vector<DeviceInfo> probeSockets();
/// All three probes, in order.
std::vector<DeviceInfo> probeDevices();
std::string formatListing(const std::vector<DeviceInfo>& pDevices);
/// Whether a DRM device for the MIPI output is present (logged at debug level).
bool probeDrmOutput();

} // namespace devbridge

#endif
