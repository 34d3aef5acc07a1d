#include "BufferPool.h"
#include "Devices.h"
#include "Framing.h"
#include "Proxy.h"
#include "Ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace devbridge;

TEST(Framing, HeaderRoundTripAndRefusals) {
  TransferHeader h;
  h.type = kTransferData;
  h.flags = 3;
  h.channel = 7;
  h.sequence = 41;
  h.length = 123456;
  h.checksum = 0xdeadbeef;
  std::vector<uint8_t> raw(kTransferHeaderSize, 0xff);
  encodeHeader(h, raw.data());
  for (size_t i = 36; i < raw.size(); ++i)
    ASSERT_EQ(raw[i], 0) << "byte " << i;
  TransferHeader back;
  std::string error;
  ASSERT_TRUE(decodeHeader(raw.data(), kMaxPayload, back, error)) << error;
  EXPECT_EQ(back.type, h.type);
  EXPECT_EQ(back.flags, 3u);
  EXPECT_EQ(back.channel, 7u);
  EXPECT_EQ(back.sequence, 41u);
  EXPECT_EQ(back.length, 123456u);
  EXPECT_EQ(back.checksum, 0xdeadbeefu);

  h.type = 12;
  encodeHeader(h, raw.data());
  EXPECT_FALSE(decodeHeader(raw.data(), kMaxPayload, back, error));
  EXPECT_EQ(error, "Transfer Type:12 is not supported!");
  h.type = kTransferError;
  h.length = kMaxPayload + 1;
  encodeHeader(h, raw.data());
  EXPECT_FALSE(decodeHeader(raw.data(), kMaxPayload, back, error));
  raw[0] ^= 1;
  EXPECT_FALSE(decodeHeader(raw.data(), kMaxPayload, back, error));
  EXPECT_EQ(error, "bad transfer header magic");
  for (uint32_t t = 0; t <= 11; ++t)
    EXPECT_TRUE(isKnownTransferType(t));
  EXPECT_TRUE(isKnownTransferType(255));
  EXPECT_FALSE(isKnownTransferType(254));
}

TEST(Framing, OpenRequestAndFindDevs) {
  uint8_t raw[kOpenRequestSize];
  OpenRequest req;
  req.serial = std::string(40, 'S'); // longer than its 32 bytes
  encodeOpenRequest(req, raw);
  OpenRequest back;
  std::string error;
  ASSERT_TRUE(decodeOpenRequest(raw, back, error));
  EXPECT_FALSE(back.findDevs);
  EXPECT_EQ(back.serial, std::string(32, 'S'));
  OpenRequest find;
  find.findDevs = true;
  encodeOpenRequest(find, raw);
  ASSERT_TRUE(decodeOpenRequest(raw, back, error));
  EXPECT_TRUE(back.findDevs);
  std::fill(raw, raw + sizeof raw, 0);
  EXPECT_FALSE(decodeOpenRequest(raw, back, error));
}

// The bytes as a device writes them: every field little-endian at its own
// offset, read back from bytes spelled out here rather than from encodeHeader.
TEST(Framing, KnownBytesOfHeadersAndOpenRequests) {
  const uint8_t want[36] = {'D',  'B',  'R',  'T',  1,    0,    0,    0,    9,    0,    0,    0,
                            0x04, 0x03, 0x02, 0x01, 0x0d, 0x0c, 0x0b, 0x0a, 0x44, 0x33, 0x22, 0x11,
                            0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xbe, 0xba, 0xfe, 0xca};
  TransferHeader h;
  h.type = kTransferFilePush;
  h.flags = 0x01020304;
  h.channel = 0x0a0b0c0d;
  h.sequence = 0x11223344;
  h.length = 0x0102030405060708ull;
  h.checksum = 0xcafebabe;
  std::vector<uint8_t> raw(kTransferHeaderSize, 0xff);
  encodeHeader(h, raw.data());
  for (size_t i = 0; i < sizeof want; ++i)
    EXPECT_EQ(raw[i], want[i]) << "byte " << i;
  std::vector<uint8_t> in(want, want + sizeof want);
  in.resize(kTransferHeaderSize, 0);
  TransferHeader back;
  std::string error;
  ASSERT_TRUE(decodeHeader(in.data(), ~size_t(0), back, error)) << error;
  EXPECT_EQ(back.type, 9u);
  EXPECT_EQ(back.flags, 0x01020304u);
  EXPECT_EQ(back.channel, 0x0a0b0c0du);
  EXPECT_EQ(back.sequence, 0x11223344u);
  EXPECT_EQ(back.length, 0x0102030405060708ull);
  EXPECT_EQ(back.checksum, 0xcafebabeu);

  // A payload of the limit is taken, one byte more is refused by its size.
  struct Bound {
    uint64_t length;
    size_t limit;
    const char* error;
  } bounds[] = {{4096, 4096, nullptr},
                {4097, 4096, "payload of 4097 bytes exceeds the limit of 4096"},
                {uint64_t(1) << 32, 4096, "payload of 4294967296 bytes exceeds the limit of 4096"}};
  for (const Bound& b : bounds) {
    h.length = b.length;
    encodeHeader(h, raw.data());
    error.clear();
    EXPECT_EQ(decodeHeader(raw.data(), b.limit, back, error), b.error == nullptr) << b.length;
    EXPECT_EQ(error, b.error ? b.error : "");
  }
  in[4] = 2;
  EXPECT_FALSE(decodeHeader(in.data(), ~size_t(0), back, error));
  EXPECT_EQ(error, "unknown transfer header version 2");
  in[4] = 1;
  in[7] = 1;
  EXPECT_FALSE(decodeHeader(in.data(), ~size_t(0), back, error));
  EXPECT_EQ(error, "unknown transfer header version 16777217");

  // FNV-1a's published values.
  const std::pair<const char*, uint32_t> fnv[] = {{"", 0x811c9dc5u}, {"a", 0xe40c292cu}, {"foobar", 0xbf9cf968u}};
  for (const auto& f : fnv)
    EXPECT_EQ(deviceHash(f.first), f.second) << f.first;

  // An open request: "DBRQ", version, flags, a reserved word, the serial
  // from byte 16; a serial of all 32 bytes has no NUL.
  uint8_t req[kOpenRequestSize];
  OpenRequest open;
  open.version = 1;
  open.flags = 0x0102;
  open.serial = std::string(31, 'a') + "Z";
  encodeOpenRequest(open, req);
  const uint8_t head[16] = {'D', 'B', 'R', 'Q', 1, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < 16; ++i)
    EXPECT_EQ(req[i], head[i]) << "byte " << i;
  EXPECT_EQ(req[16], 'a');
  EXPECT_EQ(req[47], 'Z');
  OpenRequest got;
  ASSERT_TRUE(decodeOpenRequest(req, got, error));
  EXPECT_EQ(got.serial, open.serial);
  EXPECT_EQ(got.flags, 0x0102u);
  std::fill(req + 16, req + 48, 0);
  std::memcpy(req + 16, "B2", 2);
  ASSERT_TRUE(decodeOpenRequest(req, got, error));
  EXPECT_EQ(got.serial, "B2");
  // Only the whole command asks for the listing.
  std::fill(req, req + sizeof req, 0);
  std::memcpy(req, "cmd:finddev", 11);
  got = OpenRequest();
  error.clear();
  EXPECT_FALSE(decodeOpenRequest(req, got, error));
  EXPECT_EQ(error, "bad open request");
  EXPECT_FALSE(got.findDevs);
}

TEST(Ring, FourSlotsInOrderAndManyProducers) {
  Ring<int> ring;
  EXPECT_EQ(Ring<int>::capacity(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(ring.tryPush(i));
  EXPECT_FALSE(ring.tryPush(4));
  int v = -1;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ring.tryPop(v));
    EXPECT_EQ(v, i);
  }
  EXPECT_FALSE(ring.tryPop(v));

  // Three producers, two consumers: every value arrives exactly once. The
  // consumers wait in pop(), as the proxy's threads do, until the ring is
  // closed and drained; polling tryPop() in a loop would take the cores
  // from the producers (a minute on one core).
  Ring<int> shared;
  constexpr int kPer = 20000;
  std::atomic<int> consumed{0};
  std::vector<std::atomic<int>> seen(3 * kPer);
  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i)
        ASSERT_TRUE(shared.push(p * kPer + i));
    });
  for (int c = 0; c < 2; ++c)
    consumers.emplace_back([&] {
      int x;
      while (shared.pop(x)) {
        seen[x]++;
        consumed++;
      }
    });
  for (auto& t : producers)
    t.join();
  shared.close();
  for (auto& t : consumers)
    t.join();
  EXPECT_EQ(consumed.load(), 3 * kPer);
  for (int i = 0; i < 3 * kPer; ++i)
    ASSERT_EQ(seen[i].load(), 1) << i;
  EXPECT_FALSE(shared.pop(v));
}

TEST(BufferPool, SixteenMegabytesInBuffersOfOne) {
  BufferPool pool;
  EXPECT_EQ(BufferPool::bufferCount() * kBufferBytes, size_t(16) << 20);
  std::vector<Buffer*> taken;
  std::set<uint8_t*> starts;
  while (Buffer* b = pool.tryAcquire()) {
    taken.push_back(b);
    starts.insert(b->data);
  }
  EXPECT_EQ(taken.size(), 16u);
  EXPECT_EQ(starts.size(), 16u);
  // A waiting acquire gets the buffer that is given back.
  Buffer* got = nullptr;
  std::thread waiter([&] { got = pool.acquire(); });
  pool.release(taken.back());
  waiter.join();
  EXPECT_EQ(got, taken.back());
  // Shutdown wakes a waiter with nothing.
  std::thread late([&] { EXPECT_EQ(pool.acquire(), nullptr); });
  pool.shutdown();
  late.join();
}

TEST(Devices, ListingKeepsFieldsApart) {
  std::vector<DeviceInfo> devices = {{"0123456789ABCDEF", "USB_DEVICE", "1:2"},
                                     {"A-SERIAL-OF-TWENTY-FOUR!", "PCIE", "/dev/pcie_dma0"}};
  const std::string text = formatListing(devices);
  EXPECT_EQ(text.rfind("List of ntb devices attached\n", 0), 0u);
  char hash[16];
  std::snprintf(hash, sizeof hash, "%x", deviceHash("0123456789ABCDEF"));
  std::string first = std::string("0123456789ABCDEF    ") + hash;
  first.append(12 - std::string(hash).size(), ' ');
  EXPECT_NE(text.find(first + "USB_DEVICE\n"), std::string::npos) << text;
  std::snprintf(hash, sizeof hash, "%x", deviceHash("A-SERIAL-OF-TWENTY-FOUR!"));
  EXPECT_NE(text.find(std::string("A-SERIAL-OF-TWENTY-FOUR! ") + hash), std::string::npos) << text;
  EXPECT_EQ(perDeviceSocketName("transfer_proxy", "0123456789ABCDEF").rfind("transfer_proxy_", 0), 0u);
  // Serials of 19, 20 and 21 characters: the fields stay apart by at least
  // one blank, and the hash column starts at 20 where the serial leaves room.
  for (const std::string serial : {std::string(19, 'S'), std::string(20, 'T'), std::string(21, 'U')}) {
    const std::string line = formatListing({{serial, "PCIE", "/dev/pcie_dma1"}}).substr(29);
    std::snprintf(hash, sizeof hash, "%x", deviceHash(serial));
    const size_t at = serial.size() < 20 ? 20 : serial.size() + 1;
    EXPECT_EQ(line.substr(0, at), serial + std::string(at - serial.size(), ' ')) << line;
    EXPECT_EQ(line.substr(at, std::string(hash).size()), hash) << line;
  }
}

TEST(Devices, SocketDevicesAndPcieNodes) {
  // An item without a serial or an address is passed over; the first "="
  // parts the two.
  ::setenv("TRANSFER_SOCKET_DEVICES", "EMU1=unix:@emu1,bad,=unix:@x,Y=,,EMU2=tcp:127.0.0.1:9,E3=a=b", 1);
  const auto sockets = probeSockets();
  ::unsetenv("TRANSFER_SOCKET_DEVICES");
  ASSERT_EQ(sockets.size(), 3u);
  EXPECT_EQ(sockets[0].serial, "EMU1");
  EXPECT_EQ(sockets[0].address, "unix:@emu1");
  EXPECT_EQ(sockets[1].transport, "SOCKET");
  EXPECT_EQ(sockets[1].address, "tcp:127.0.0.1:9");
  EXPECT_EQ(sockets[2].serial, "E3");
  EXPECT_EQ(sockets[2].address, "a=b");
  // Only character devices named pcie_dma* count; a plain file does not.
  char dir[] = "/tmp/dbr-devXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/pcie_dma0";
  FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  EXPECT_TRUE(probePcie(dir).empty());
  ::unlink(file.c_str());
  ::rmdir(dir);
}

// A PCIe DMA node is a character device whose name begins with pcie_dma:
// one whose name only holds it, or another kind of file of that name, is
// not listed; the nodes come in the order of their names.
TEST(Devices, PcieNodesByNameAndKind) {
  char dir[] = "/tmp/dbr-pcieXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string base = dir;
  const char* nodes[] = {"pcie_dma1", "pcie_dma0", "xpcie_dma2", "my_pcie_dma3"};
  bool made = true;
  for (const char* name : nodes)
    made = made && ::mknod((base + "/" + name).c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
  ASSERT_EQ(::mkfifo((base + "/pcie_dma4").c_str(), 0600), 0);
  if (made) {
    const auto found = probePcie(base);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].serial, "pcie_dma0");
    EXPECT_EQ(found[0].transport, "PCIE");
    EXPECT_EQ(found[0].address, base + "/pcie_dma0");
    EXPECT_EQ(found[1].serial, "pcie_dma1");
  }
  for (const char* name : {"pcie_dma1", "pcie_dma0", "xpcie_dma2", "my_pcie_dma3", "pcie_dma4"})
    ::unlink((base + "/" + name).c_str());
  ::rmdir(dir);
  if (!made)
    GTEST_SKIP() << "device nodes cannot be made here";
}

TEST(Proxy, SecondProxyOnTheSameSocketIsRefused) {
  const std::string name = "dbr_test_" + std::to_string(::getpid());
  const int first = listenAbstract(name);
  ASSERT_GE(first, 0);
  Proxy second(name, nullptr, {});
  EXPECT_FALSE(second.start());
  ::close(first);
}

namespace {

/// A proxy whose first pFailures client threads cannot be had, as when the
/// process is out of threads or address space.
class ThreadStartFails : public Proxy {
public:
  ThreadStartFails(std::string pName, int pFailures) : Proxy(std::move(pName), nullptr, {}), mFailures(pFailures) {}

protected:
  void startThread(std::function<void()> pBody) override {
    if (mFailures.fetch_sub(1) > 0)
      throw std::system_error(EAGAIN, std::generic_category(), "no thread for this client");
    Proxy::startThread(std::move(pBody));
  }

private:
  std::atomic<int> mFailures;
};

/// A stream socket connected to the abstract name pName, with reads bounded
/// by a few seconds; -1 when it cannot connect.
int connectAbstract(const std::string& pName) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, pName.data(), pName.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + pName.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  timeval bound{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// The reply to an open request on pFd, or 1 when none came. A client that
/// the proxy refuses gets its reply without asking and is closed at once, so
/// the request may find the socket closed: the reply is read all the same.
int32_t openReply(int pFd) {
  uint8_t request[kOpenRequestSize];
  encodeOpenRequest(OpenRequest(), request);
  uint8_t reply[kOpenReplySize];
  (void)sendAll(pFd, request, sizeof request);
  if (!recvAll(pFd, reply, sizeof reply))
    return 1;
  return static_cast<int32_t>(getLe32(reply));
}

} // namespace

// A client refused for want of a thread is not counted among the client
// threads that the proxy's end waits for: stopped in order (as on SIGTERM),
// the proxy ends, with a client of its own still connected and one that was
// served and has gone.
TEST(Proxy, AClientWithoutAThreadIsNotWaitedForWhenTheProxyStops) {
  const std::string name = "dbr_test_threads_" + std::to_string(::getpid());
  auto* proxy = new ThreadStartFails(name, 2);
  ASSERT_TRUE(proxy->start());
  for (int refused = 0; refused < 2; ++refused) {
    const int fd = connectAbstract(name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(openReply(fd), -EAGAIN) << "client " << refused;
    ::close(fd);
    EXPECT_EQ(proxy->activeDispatchers(), 0) << "after refused client " << refused;
  }
  // Served: without a device, an open is refused by its dispatcher, which
  // then ends.
  const int served = connectAbstract(name);
  ASSERT_GE(served, 0);
  EXPECT_EQ(openReply(served), -ENODEV);
  ::close(served);
  // Connected, its open request not yet sent: its dispatcher runs on.
  const int silent = connectAbstract(name);
  ASSERT_GE(silent, 0);
  for (int i = 0; i < 2000 && proxy->activeDispatchers() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(proxy->activeDispatchers(), 1);

  proxy->stop();
  std::promise<void> ended;
  std::future<void> end = ended.get_future();
  std::thread([proxy, &ended] {
    delete proxy;
    ended.set_value();
  }).detach();
  // A proxy that waits for a thread that never started never ends: then the
  // test fails (and leaves that proxy behind) rather than waiting with it.
  const bool done = end.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(done) << "the stopped proxy still waits for client threads";
  ::close(silent);
  if (!done)
    std::_Exit(1);
}

namespace {

/// The descriptor of this process that is open on pPath, or -1.
int descriptorOn(const std::string& pPath) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir)
    return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == pPath)
      found = std::atoi(entry->d_name);
  }
  ::closedir(dir);
  return found;
}

} // namespace

// A PCIe DMA node's path is opened only when it holds a character device:
// a FIFO, a regular file or a directory there is refused by name at once
// (an open of a FIFO for reading and writing would be taken, and its
// reads then wait for ever), a missing node says so. A node is opened
// without waiting, and its transfers then block as a link's do.
TEST(Transports, APcieNodeIsOpenedOnlyWhenItIsACharacterDevice) {
  char dir[] = "/tmp/dbr-nodeXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string base = dir;
  ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0600), 0);
  std::fclose(std::fopen((base + "/file").c_str(), "w"));
  ASSERT_EQ(::mkdir((base + "/dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((base + "/fifo").c_str(), (base + "/link").c_str()), 0);
  // A node of the kind a board's is (here the system's zero device, made in
  // the scratch folder), where nodes can be made.
  const bool nodes = ::mknod((base + "/node").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
  // A terminal's far end is a character device that any user can open; its
  // reads wait for what the near end writes, in raw mode byte for byte.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(terminal, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &raw), 0);
  const std::string farEnd = ::ptsname(terminal);
  struct Case {
    std::string path;
    const char* reason; ///< null: opened
  } cases[] = {{base + "/fifo", "it is a FIFO, not a character device"},
               {base + "/link", "it is a FIFO, not a character device"},
               {base + "/file", "it is a regular file, not a character device"},
               {base + "/dir", "it is a directory, not a character device"},
               {base + "/missing", "No such file or directory"},
               {base + "/node", nullptr},
               {farEnd, nullptr}};
  const uint8_t sent[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (const Case& c : cases) {
    if (!nodes && c.path == base + "/node")
      continue;
    auto transport = makeTransport({"PCIE-TEST", "PCIE", c.path});
    ASSERT_TRUE(transport);
    std::string error;
    const bool opened = transport->open(error);
    EXPECT_EQ(opened, c.reason == nullptr) << c.path << ": " << error;
    if (c.reason)
      EXPECT_EQ(error, "cannot open " + c.path + ": " + c.reason) << c.path;
    else {
      // The open's O_NONBLOCK is not left on the descriptor.
      const int fd = descriptorOn(c.path);
      ASSERT_GE(fd, 0) << c.path;
      const int flags = ::fcntl(fd, F_GETFL);
      EXPECT_TRUE(flags >= 0 && (flags & O_NONBLOCK) == 0) << c.path << " is left non-blocking";
      if (c.path == farEnd)
        ASSERT_EQ(::write(terminal, sent, sizeof sent), ssize_t(sizeof sent));
      uint8_t bytes[16];
      EXPECT_TRUE(transport->readAll(bytes, sizeof bytes)) << c.path;
      if (c.path == farEnd)
        EXPECT_EQ(std::memcmp(bytes, sent, sizeof sent), 0);
    }
    transport->close();
  }
  ::close(terminal);
  for (const char* name : {"fifo", "file", "dir", "link", "node"})
    ::remove((base + "/" + name).c_str());
  ::rmdir(dir);
}
