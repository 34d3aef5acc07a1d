#include "BufferPool.h"
#include "Devices.h"
#include "Framing.h"
#include "Proxy.h"
#include "Ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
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

  // Three producers, two consumers: every value arrives exactly once.
  Ring<int> shared;
  constexpr int kPer = 20000;
  std::atomic<int> consumed{0};
  std::vector<std::atomic<int>> seen(3 * kPer);
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i)
        ASSERT_TRUE(shared.push(p * kPer + i));
    });
  for (int c = 0; c < 2; ++c)
    threads.emplace_back([&] {
      int x;
      while (consumed.load() < 3 * kPer)
        if (shared.tryPop(x)) {
          seen[x]++;
          consumed++;
        }
    });
  for (auto& t : threads)
    t.join();
  for (int i = 0; i < 3 * kPer; ++i)
    ASSERT_EQ(seen[i].load(), 1) << i;
  shared.close();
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
}

TEST(Devices, SocketDevicesAndPcieNodes) {
  ::setenv("TRANSFER_SOCKET_DEVICES", "EMU1=unix:@emu1,bad,EMU2=tcp:127.0.0.1:9", 1);
  const auto sockets = probeSockets();
  ::unsetenv("TRANSFER_SOCKET_DEVICES");
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(sockets[0].serial, "EMU1");
  EXPECT_EQ(sockets[0].address, "unix:@emu1");
  EXPECT_EQ(sockets[1].transport, "SOCKET");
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

TEST(Proxy, SecondProxyOnTheSameSocketIsRefused) {
  const std::string name = "dbr_test_" + std::to_string(::getpid());
  const int first = listenAbstract(name);
  ASSERT_GE(first, 0);
  Proxy second(name, nullptr, {});
  EXPECT_FALSE(second.start());
  ::close(first);
}
