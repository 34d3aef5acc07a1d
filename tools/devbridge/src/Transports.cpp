/*
 * Opens and drives the link to a device over a stream socket, a character device or USB bulk
 * endpoints. makeTransport picks the class from the device's transport string, and the caller then
 * calls open before any transfer. The socket and PCIe classes hold one descriptor, with -1 for
 * closed, and pass their system calls through moveAll, which turns partial transfers into whole
 * ones. The USB class keeps a libusb context and handle and runs its own loop in transfer. Each
 * destructor calls close, which can be repeated because it resets what it released.
 */
#include "Transports.h"

#include "Log.h"

#include <onnc/Support/OutputFolder.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libusb.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace devbridge {

namespace {

/// Repeats pStep (one system call moving at most the bytes it is given) until
/// all pSize bytes have moved; false at the end of the stream or on an error.
template <typename Byte, typename Step>
bool moveAll(Byte* pData, size_t pSize, Step pStep) {
  // A size of 0 succeeds without a system call.
  while (pSize > 0) {
    const ssize_t n = pStep(pData, pSize);
    // An interrupted call has moved nothing, so it is repeated with the same pointer and size.
    if (n < 0 && errno == EINTR)
      continue;
    // Zero counts as failure too: at the end of a stream every further call would return 0 and the
    // loop would not end.
    if (n <= 0)
      return false;
    pData += n;
    pSize -= static_cast<size_t>(n);
  }
  return true;
}

} // namespace

const char* fileKind(unsigned pMode) { return onnc::files::kindOf(static_cast<mode_t>(pMode)); }

int openCharacterDevice(const std::string& pPath, std::string& pError) {
  // The node's kind is looked at before the open and again on what was
  // opened: a FIFO, a regular file or a directory in its place is refused by
  // name. The open does not wait (O_NONBLOCK, for a FIFO put there between
  // the two looks); the transfers then block as a link's do.
  struct stat st;
  // stat follows symbolic links, so a link to a FIFO is refused as a FIFO. A failing stat is
  // passed over here, leaving the open below to report the reason through errno, such as a missing
  // file.
  if (::stat(pPath.c_str(), &st) == 0 && !S_ISCHR(st.st_mode)) {
    pError = "cannot open " + pPath + ": it is " + fileKind(st.st_mode) + ", not a character device";
    return -1;
  }
  // O_NOCTTY keeps a terminal at this path from becoming the controlling terminal of the process.
  const int fd = ::open(pPath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    pError = "cannot open " + pPath + ": " + std::strerror(errno);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK has to be cleared before the descriptor is handed out: a read with no data yet
  // would otherwise fail with EAGAIN, which moveAll takes for a lost link.
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    pError = "cannot open " + pPath + ": it is not a character device";
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int pFd, const uint8_t* pData, size_t pSize) {
  // With MSG_NOSIGNAL a peer that has gone makes send fail with EPIPE, and so return false,
  // instead of raising SIGPIPE.
  return moveAll(pData, pSize, [pFd](const uint8_t* p, size_t n) { return ::send(pFd, p, n, MSG_NOSIGNAL); });
}

bool recvAll(int pFd, uint8_t* pData, size_t pSize) {
  return moveAll(pData, pSize, [pFd](uint8_t* p, size_t n) { return ::recv(pFd, p, n, 0); });
}

int connectSocket(const std::string& pAddress, std::string& pError) {
  if (pAddress.rfind("unix:", 0) == 0) {
    const std::string path = pAddress.substr(5);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path so that a terminating NUL still fits after it.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
      pError = "bad unix socket address '" + pAddress + "'";
      return -1;
    }
    // A socket file is connected to only when it is one: another kind of
    // file at the path is refused by name, not met with "Connection refused".
    struct stat st;
    // A name starting with '@' lies in the abstract namespace and has no file to look at.
    if (path[0] != '@' && ::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      pError = "cannot connect to " + pAddress + ": " + path + " is not a socket (it is " + fileKind(st.st_mode) +
               ")";
      return -1;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    // The length tells the kernel where an abstract name ends, so it must count exactly the name's
    // bytes. For "unix:@emu1" that is the offset of sun_path plus 5, the '@' becoming the leading
    // NUL; for a path such as "/tmp/a" it is the offset plus 6, plus 1 for the NUL.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (path[0] == '@')
      addr.sun_path[0] = '\0';
    else
      len += 1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      pError = "cannot connect to " + pAddress + ": " + std::strerror(errno);
      if (fd >= 0)
        ::close(fd);
      return -1;
    }
    return fd;
  }
  if (pAddress.rfind("tcp:", 0) == 0) {
    const std::string rest = pAddress.substr(4);
    // The last colon parts host and port, so an IPv6 host keeps its own colons: "tcp:::1:9" gives
    // host "::1" and port "9".
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
      pError = "bad tcp address '" + pAddress + "' (tcp:host:port)";
      return -1;
    }
    // The zeroed family is AF_UNSPEC, which admits both IPv4 and IPv6 addresses.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(rest.substr(0, colon).c_str(), rest.substr(colon + 1).c_str(), &hints, &res) != 0 || !res) {
      pError = "cannot resolve " + pAddress;
      return -1;
    }
    int fd = -1;
    // A host may resolve to several addresses; they are tried in the resolver's order and the
    // first that connects is kept.
    for (addrinfo* p = res; p; p = p->ai_next) {
      fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
      if (fd >= 0 && ::connect(fd, p->ai_addr, p->ai_addrlen) == 0)
        break;
      if (fd >= 0)
        ::close(fd);
      // Forgets the closed descriptor, so that a failure on the last address returns -1 and not a
      // stale number.
      fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0)
      pError = "cannot connect to " + pAddress + ": " + std::strerror(errno);
    return fd;
  }
  pError = "unknown socket address '" + pAddress + "' (unix:PATH, unix:@NAME or tcp:HOST:PORT)";
  return -1;
}

namespace {

class SocketTransport : public Transport {
public:
  explicit SocketTransport(std::string pAddress) : mAddress(std::move(pAddress)) {}
  ~SocketTransport() override { close(); }
  bool open(std::string& pError) override {
    mFd = connectSocket(mAddress, pError);
    return mFd >= 0;
  }
  bool writeAll(const uint8_t* pData, size_t pSize) override { return mFd >= 0 && sendAll(mFd, pData, pSize); }
  bool readAll(uint8_t* pData, size_t pSize) override { return mFd >= 0 && recvAll(mFd, pData, pSize); }
  void close() override {
    // Closers take turns: the second finds mFd at -1 and does nothing, rather than closing a
    // number that may by then belong to another file.
    std::lock_guard<std::mutex> lock(mMutex);
    // The shutdown comes first because it ends a recv that is blocked in another thread; closing
    // the descriptor alone does not wake it on Linux.
    if (mFd >= 0) {
      ::shutdown(mFd, SHUT_RDWR);
      ::close(mFd);
      mFd = -1;
    }
  }

private:
  std::string mAddress;
  int mFd = -1;
  std::mutex mMutex;
};

class PcieTransport : public Transport {
public:
  explicit PcieTransport(std::string pPath) : mPath(std::move(pPath)) {}
  ~PcieTransport() override { close(); }
  bool open(std::string& pError) override {
    mFd = openCharacterDevice(mPath, pError);
    return mFd >= 0;
  }
  bool writeAll(const uint8_t* pData, size_t pSize) override {
    // Before open, or after close, mFd is -1 and the call fails with EBADF, so the result is false
    // without a check of its own.
    return moveAll(pData, pSize, [this](const uint8_t* p, size_t n) { return ::write(mFd, p, n); });
  }
  bool readAll(uint8_t* pData, size_t pSize) override {
    return moveAll(pData, pSize, [this](uint8_t* p, size_t n) { return ::read(mFd, p, n); });
  }
  void close() override {
    if (mFd >= 0) {
      ::close(mFd);
      mFd = -1;
    }
  }

private:
  std::string mPath;
  int mFd = -1;
};

/// Bulk endpoints of interface 0 of a board; transfers wait at most a second
/// at a time and are retried until the link is closed.
class UsbTransport : public Transport {
public:
  explicit UsbTransport(std::string pAddress) : mAddress(std::move(pAddress)) {}
  ~UsbTransport() override { close(); }
  bool open(std::string& pError) override {
    unsigned bus = 0, addr = 0;
    // The address is bus and device number in decimal: "1:2" is device 2 on bus 1.
    if (std::sscanf(mAddress.c_str(), "%u:%u", &bus, &addr) != 2) {
      pError = "bad USB address " + mAddress;
      return false;
    }
    if (libusb_init(&mCtx) != 0) {
      pError = "USB is not available";
      mCtx = nullptr;
      return false;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(mCtx, &list);
    for (ssize_t i = 0; i < count && !mHandle; ++i)
      if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == addr) {
        if (libusb_open(list[i], &mHandle) != 0)
          mHandle = nullptr;
        else
          findEndpoints(list[i]);
      }
    // The 1 also drops the list's reference on each device; an opened handle holds its own
    // reference and stays valid.
    if (count > 0)
      libusb_free_device_list(list, 1);
    // From here on a failed open leaves the context, and perhaps the handle, in place; close or
    // the destructor releases them.
    if (!mHandle || !mIn || !mOut) {
      pError = "cannot open the USB board at " + mAddress;
      return false;
    }
    if (libusb_claim_interface(mHandle, 0) != 0) {
      pError = "cannot claim the USB board's interface at " + mAddress;
      return false;
    }
    // Set last, since transfer moves nothing while it is false.
    mOpen = true;
    return true;
  }
  // libusb takes one non-const buffer type for both directions; an OUT transfer only reads from
  // it.
  bool writeAll(const uint8_t* pData, size_t pSize) override { return transfer(mOut, const_cast<uint8_t*>(pData), pSize); }
  bool readAll(uint8_t* pData, size_t pSize) override { return transfer(mIn, pData, pSize); }
  void close() override {
    mOpen = false;
    if (mHandle) {
      // The order matters: the interface is released through the handle, and the handle must be
      // closed before its context is ended.
      libusb_release_interface(mHandle, 0);
      libusb_close(mHandle);
      mHandle = nullptr;
    }
    if (mCtx) {
      libusb_exit(mCtx);
      mCtx = nullptr;
    }
  }

private:
  void findEndpoints(libusb_device* pDevice) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(pDevice, &config) != 0 || !config)
      return;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
      const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        // The low two bits of bmAttributes hold the transfer type.
        if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK)
          continue;
        // The top bit of an endpoint address gives the direction: 0x81 goes to mIn, 0x02 to mOut.
        // With several bulk endpoints in one direction, the last one listed is used.
        if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN)
          mIn = ep.bEndpointAddress;
        else
          mOut = ep.bEndpointAddress;
      }
    }
    libusb_free_config_descriptor(config);
  }
  bool transfer(uint8_t pEndpoint, uint8_t* pData, size_t pSize) {
    while (pSize > 0 && mOpen) {
      int done = 0;
      // libusb takes the length as an int, so a request is cut into pieces of at most 1 MiB: 2.5
      // MiB goes as 1, 1 and 0.5.
      const int chunk = static_cast<int>(std::min<size_t>(pSize, 1u << 20));
      const int rc = libusb_bulk_transfer(mHandle, pEndpoint, pData, chunk, &done, 1000);
      // A timeout is no failure, and part of the chunk may have moved before it; done counts those
      // bytes, so the next round goes on after them without repeating or losing data.
      if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT)
        return false;
      pData += done;
      pSize -= static_cast<size_t>(done);
    }
    // The loop also ends when the link is closed; bytes still left then make the result false.
    return pSize == 0;
  }

  std::string mAddress;
  libusb_context* mCtx = nullptr;
  libusb_device_handle* mHandle = nullptr;
  // 0 means not found: endpoint 0 is the control endpoint, so no bulk endpoint has that address.
  uint8_t mIn = 0, mOut = 0;
  std::atomic<bool> mOpen{false};
};

} // namespace

// The strings are compared exactly, case included. The transport comes back unopened, so a bad
// address shows up only in open.
std::unique_ptr<Transport> makeTransport(const DeviceInfo& pDevice) {
  if (pDevice.transport == "SOCKET")
    return std::make_unique<SocketTransport>(pDevice.address);
  if (pDevice.transport == "PCIE")
    return std::make_unique<PcieTransport>(pDevice.address);
  if (pDevice.transport == "USB_DEVICE")
    return std::make_unique<UsbTransport>(pDevice.address);
  return nullptr;
}

} // namespace devbridge
