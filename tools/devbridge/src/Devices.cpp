/*
 * Collects device records from three independent sources and renders them as a text table. A
 * source that is absent contributes an empty list instead of an error, so the others are still
 * reported. The combined list keeps the order of the probes and does not merge entries with equal
 * serials.
 */
#include "Devices.h"
#include <qelv/Quoting.h>

#include "Framing.h"
#include "Log.h"

#include <dirent.h>
#include <libusb.h>
#include <sstream>
#include <sys/stat.h>
#include <xf86drm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace devbridge {

const char kDefaultSerial[] = "0123456789ABCDEF";

std::vector<DeviceInfo> probePcie(const std::string& pDevDir) {
  std::vector<DeviceInfo> found;
  DIR* dir = ::opendir(pDevDir.c_str());
  if (!dir)
    return found;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (name.rfind("pcie_dma", 0) != 0)
      continue;
    const std::string path = pDevDir + "/" + name;
    struct stat st;
    // stat follows symbolic links, so a link to a character device is accepted while a regular
    // file of that name is skipped.
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
      continue;
    found.push_back({name, "PCIE", path});
  }
  ::closedir(dir);
  // readdir promises no order. The comparison is textual, so pcie_dma10 comes before pcie_dma2.
  std::sort(found.begin(), found.end(), [](const DeviceInfo& a, const DeviceInfo& b) { return a.serial < b.serial; });
  return found;
}

std::vector<DeviceInfo> probeUsb() {
  std::vector<DeviceInfo> found;
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) {
    DBR_LOG_D("USB is not available on this host");
    return found;
  }
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(ctx, &list);
  // A negative count reports an error, and the loop then runs zero times.
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(list[i], &desc) != 0 || desc.idVendor != kBoardUsbVendor)
      continue;
    const unsigned bus = libusb_get_bus_number(list[i]), addr = libusb_get_device_address(list[i]);
    std::string serial;
    libusb_device_handle* handle = nullptr;
    // Index zero means the device has no serial string. Opening can also fail, for instance for
    // lack of permission; the board is then still listed under a name such as usb-1-5.
    if (desc.iSerialNumber && libusb_open(list[i], &handle) == 0) {
      unsigned char text[128] = {0};
      const int n = libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text, sizeof text - 1);
      if (n > 0)
        serial.assign(reinterpret_cast<char*>(text), static_cast<size_t>(n));
      libusb_close(handle);
    }
    if (serial.empty()) {
      char fallback[32];
      std::snprintf(fallback, sizeof fallback, "usb-%u-%u", bus, addr);
      serial = fallback;
    }
    found.push_back({serial, "USB_DEVICE", std::to_string(bus) + ":" + std::to_string(addr)});
  }
  if (count > 0)
    libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return found;
}

std::vector<DeviceInfo> probeSockets() {
  std::vector<DeviceInfo> found;
  const char* devices = std::getenv("TRANSFER_SOCKET_DEVICES");
  if (!devices)
    return found;
  std::stringstream in(devices);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t eq = item.find('=');
    // Rejects an item without an equals sign, with an empty serial or with an empty address. Empty
    // items, as between two commas, are dropped without a warning.
    if (eq == std::string::npos || eq == 0 || eq + 1 == item.size()) {
      if (!item.empty())
        DBR_LOG_W("TRANSFER_SOCKET_DEVICES: %s is not SERIAL=ADDRESS, ignored", qelv::quoted(item).c_str());
      continue;
    }
    // The split is at the first equals sign, so later ones stay in the address: S1=unix:/a=b gives
    // S1 and unix:/a=b.
    found.push_back({item.substr(0, eq), "SOCKET", item.substr(eq + 1)});
  }
  return found;
}

std::vector<DeviceInfo> probeDevices() {
  std::vector<DeviceInfo> all = probePcie();
  for (auto& d : probeUsb())
    all.push_back(d);
  for (auto& d : probeSockets())
    all.push_back(d);
  return all;
}

std::string formatListing(const std::vector<DeviceInfo>& pDevices) {
  std::string out = "List of ntb devices attached\n";
  for (const DeviceInfo& d : pDevices) {
    char hash[16];
    std::snprintf(hash, sizeof hash, "%x", deviceHash(d.serial));
    std::string line = d.serial;
    // A serial of 16 characters gets 4 blanks; one of 20 or more gets a single blank.
    line.append(line.size() < 20 ? 20 - line.size() : 1, ' ');
    line += hash;
    line.append(std::string(hash).size() < 12 ? 12 - std::string(hash).size() : 1, ' ');
    line += d.transport;
    out += line + "\n";
  }
  return out;
}

bool probeDrmOutput() {
  const bool present = drmAvailable() != 0;
  DBR_LOG_D("MIPI output: %s", present ? "a DRM device is present" : "no DRM device");
  return present;
}

} // namespace devbridge
