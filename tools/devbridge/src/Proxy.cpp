#include "Proxy.h"
#include <qelv/Quoting.h>

#include "Log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace devbridge {

const char kProxySocketName[] = "transfer_proxy";

std::string perDeviceSocketName(const std::string& pBase, const std::string& pSerial) {
  char hash[16];
  std::snprintf(hash, sizeof hash, "%x", deviceHash(pSerial));
  return pBase + "_" + hash;
}

int listenAbstract(const std::string& pName) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (pName.empty() || pName.size() + 1 > sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path + 1, pName.data(), pName.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + pName.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

Proxy::Proxy(std::string pSocketName, const DeviceInfo* pDevice, std::vector<DeviceInfo> pAll)
    : mSocketName(std::move(pSocketName)), mDevice(pDevice ? new DeviceInfo(*pDevice) : nullptr),
      mAll(std::move(pAll)) {}

Proxy::Client::~Client() {
  Buffer* left = nullptr;
  while (toClient.tryPop(left))
    pool.release(left);
  if (wakeFd >= 0)
    ::close(wakeFd);
}

Proxy::~Proxy() {
  stop();
  for (auto& t : mThreads)
    if (t.joinable())
      t.join();
  std::unique_lock<std::mutex> lock(mDispatchMutex);
  mDispatchersDone.wait(lock, [&] { return mActiveDispatchers == 0; });
}

bool Proxy::start() {
  mListenFd = listenAbstract(mSocketName);
  if (mListenFd < 0) {
    if (errno == EADDRINUSE)
      DBR_LOG_E("the socket %s is already served by another transfer proxy", qelv::quoted(mSocketName).c_str());
    else
      DBR_LOG_E("cannot listen on %s: %s", qelv::quoted(mSocketName).c_str(), std::strerror(errno));
    return false;
  }
  if (mDevice) {
    mTransport = makeTransport(*mDevice);
    std::string error;
    if (!mTransport || !mTransport->open(error)) {
      DBR_LOG_E("cannot open device %s (%s): %s", qelv::quoted(mDevice->serial).c_str(), mDevice->transport.c_str(),
                error.c_str());
      ::close(mListenFd);
      mListenFd = -1;
      return false;
    }
    DBR_LOG_I("serving device %s (%s) on %s", qelv::quoted(mDevice->serial).c_str(), mDevice->transport.c_str(),
              qelv::quoted(mSocketName).c_str());
    mThreads.emplace_back(&Proxy::sendLoop, this);
    mThreads.emplace_back(&Proxy::receiveLoop, this);
  } else {
    DBR_LOG_W("no device found; waiting for clients on %s", qelv::quoted(mSocketName).c_str());
  }
  mThreads.emplace_back(&Proxy::listenLoop, this);
  return true;
}

void Proxy::startThread(std::function<void()> pBody) { std::thread(std::move(pBody)).detach(); }

int Proxy::activeDispatchers() {
  std::lock_guard<std::mutex> lock(mDispatchMutex);
  return mActiveDispatchers;
}

void Proxy::wait() {
  std::unique_lock<std::mutex> lock(mStopMutex);
  mStopped.wait(lock, [&] { return mStopping.load(); });
}

void Proxy::stop() {
  if (mStopping.exchange(true))
    return;
  if (mListenFd >= 0)
    ::shutdown(mListenFd, SHUT_RDWR);
  mSendRing.close();
  mPool.shutdown();
  if (mTransport)
    mTransport->close();
  {
    std::lock_guard<std::mutex> lock(mClientsMutex);
    // A client still sending its open request is woken too, or its
    // dispatcher would keep the proxy from ending.
    for (Client* client : mConnected) {
      client->gone = true;
      client->toClient.close();
      ::shutdown(client->fd, SHUT_RDWR);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mStopMutex);
  }
  mStopped.notify_all();
}

void Proxy::listenLoop() {
  while (!mStopping) {
    const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      if (!mStopping && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
        // Out of descriptors or memory for now (many clients at once): the
        // proxy keeps listening and tries again once some have gone.
        DBR_LOG_W("cannot accept a client now: %s", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      break;
    }
    startClient(fd);
  }
  if (mListenFd >= 0) {
    ::close(mListenFd);
    mListenFd = -1;
  }
}

void Proxy::startClient(int pFd) {
  std::shared_ptr<Client> client;
  bool registered = false;
  try {
    client = std::make_shared<Client>(mPool);
    client->fd = pFd;
    client->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without its wake-up descriptor the client would see the device's data
    // only at each poll timeout: it is refused as one without a thread is.
    if (client->wakeFd < 0)
      throw std::system_error(errno, std::generic_category(), "no descriptor for its wake-up event");
    {
      std::lock_guard<std::mutex> lock(mClientsMutex);
      mConnected.insert(client.get());
      registered = true;
      if (mStopping)
        ::shutdown(pFd, SHUT_RDWR);
    }
    {
      std::lock_guard<std::mutex> lock(mDispatchMutex);
      ++mActiveDispatchers;
    }
    try {
      startThread([this, client] {
        try {
          dispatch(client);
        } catch (const std::exception& e) {
          // Memory that this client's traffic needed and the process could
          // not give: the client goes, the others stay served.
          DBR_LOG_E("client on channel %u dropped: %s", client->channel, e.what());
          dropClient(client);
        }
        std::lock_guard<std::mutex> lock(mDispatchMutex);
        if (--mActiveDispatchers == 0)
          mDispatchersDone.notify_all();
      });
    } catch (...) {
      std::lock_guard<std::mutex> lock(mDispatchMutex);
      if (--mActiveDispatchers == 0)
        mDispatchersDone.notify_all();
      throw;
    }
  } catch (const std::exception& e) {
    // No thread (or no memory) for one more client: it is refused, with the
    // open reply it waits for, and the proxy goes on serving the others.
    DBR_LOG_E("client refused: the proxy cannot serve one more client now (%s)", e.what());
    uint8_t reply[kOpenReplySize];
    putLe32(reply, static_cast<uint32_t>(-EAGAIN));
    // The client may not have sent its open request yet: the reply is
    // written without waiting, and a client that cannot take it only loses it.
    (void)::send(pFd, reply, sizeof reply, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (registered) {
      std::lock_guard<std::mutex> lock(mClientsMutex);
      mConnected.erase(client.get());
    }
    if (client && client->wakeFd >= 0) {
      ::close(client->wakeFd);
      client->wakeFd = -1;
    }
    ::close(pFd);
  }
}

bool Proxy::sendFrame(uint32_t pType, uint32_t pChannel, const uint8_t* pPayload, size_t pSize) {
  Buffer* buf = mPool.acquire();
  if (!buf)
    return false;
  TransferHeader h;
  h.type = pType;
  h.channel = pChannel;
  h.sequence = mSequence++;
  h.length = pSize;
  h.checksum = fnv1a32(pPayload, pSize);
  encodeHeader(h, buf->data);
  if (pSize)
    std::memcpy(buf->data + kTransferHeaderSize, pPayload, pSize);
  buf->used = kTransferHeaderSize + pSize;
  buf->channel = pChannel;
  if (!mSendRing.push(buf)) {
    mPool.release(buf);
    return false;
  }
  return true;
}

void Proxy::dropClient(const std::shared_ptr<Client>& pClient) {
  if (pClient->dropped.exchange(true))
    return;
  {
    std::lock_guard<std::mutex> lock(mClientsMutex);
    mClients.erase(pClient->channel);
    mConnected.erase(pClient.get());
  }
  pClient->gone = true;
  pClient->toClient.close();
  ::close(pClient->fd);
}

void Proxy::dispatch(std::shared_ptr<Client> pClient) {
  uint8_t request[kOpenRequestSize];
  if (!recvAll(pClient->fd, request, sizeof request)) {
    dropClient(pClient);
    return;
  }
  OpenRequest open;
  std::string error;
  uint8_t reply[kOpenReplySize];
  if (!decodeOpenRequest(request, open, error)) {
    DBR_LOG_E("client refused: %s", error.c_str());
    putLe32(reply, static_cast<uint32_t>(-EPROTO));
    sendAll(pClient->fd, reply, sizeof reply);
    dropClient(pClient);
    return;
  }
  if (open.findDevs) {
    const std::string listing = formatListing(mAll);
    uint8_t len[4];
    putLe32(len, static_cast<uint32_t>(listing.size()));
    sendAll(pClient->fd, len, sizeof len);
    sendAll(pClient->fd, reinterpret_cast<const uint8_t*>(listing.data()), listing.size());
    dropClient(pClient);
    return;
  }
  if (!mDevice || (!open.serial.empty() && open.serial != mDevice->serial)) {
    DBR_LOG_W("client asked for device %s, which this proxy does not serve", qelv::quoted(open.serial).c_str());
    putLe32(reply, static_cast<uint32_t>(-ENODEV));
    sendAll(pClient->fd, reply, sizeof reply);
    dropClient(pClient);
    return;
  }
  pClient->channel = mNextChannel++;
  bool lost;
  {
    // Under the lock that closeDeviceClients takes: a client is either
    // refused here or closed there, never left waiting.
    std::lock_guard<std::mutex> lock(mClientsMutex);
    lost = mLinkLost;
    if (!lost)
      mClients[pClient->channel] = pClient;
  }
  if (lost) {
    DBR_LOG_W("client refused: the link to device %s is lost", qelv::quoted(mDevice->serial).c_str());
    putLe32(reply, static_cast<uint32_t>(-EIO));
    sendAll(pClient->fd, reply, sizeof reply);
    dropClient(pClient);
    return;
  }
  putLe32(reply, 0);
  if (!sendAll(pClient->fd, reply, sizeof reply) || !sendFrame(kTransferOpen, pClient->channel, nullptr, 0)) {
    dropClient(pClient);
    return;
  }
  DBR_LOG_I("client on channel %u opened", pClient->channel);

  pollfd fds[2] = {{pClient->fd, POLLIN, 0}, {pClient->wakeFd, POLLIN, 0}};
  while (!mStopping && !pClient->gone) {
    if (::poll(fds, 2, 500) < 0 && errno != EINTR)
      break;
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      (void)!::read(pClient->wakeFd, &count, sizeof count);
    }
    Buffer* out = nullptr;
    bool failed = false;
    while (pClient->toClient.tryPop(out)) {
      uint8_t len[4];
      const size_t payload = out->used - kTransferHeaderSize;
      putLe32(len, static_cast<uint32_t>(payload));
      failed = failed || !sendAll(pClient->fd, len, sizeof len) ||
               !sendAll(pClient->fd, out->data + kTransferHeaderSize, payload);
      mPool.release(out);
    }
    if (failed)
      break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t len[4];
      if (!recvAll(pClient->fd, len, sizeof len))
        break;
      const uint32_t size = getLe32(len);
      if (size > kMaxPayload) {
        DBR_LOG_E("client on channel %u sent %u bytes, more than %zu in one message; closed", pClient->channel,
                  size, kMaxPayload);
        break;
      }
      Buffer* buf = mPool.acquire();
      if (!buf)
        break;
      if (!recvAll(pClient->fd, buf->data + kTransferHeaderSize, size)) {
        mPool.release(buf);
        break;
      }
      TransferHeader h;
      h.type = kTransferData;
      h.channel = pClient->channel;
      h.sequence = mSequence++;
      h.length = size;
      h.checksum = fnv1a32(buf->data + kTransferHeaderSize, size);
      encodeHeader(h, buf->data);
      buf->used = kTransferHeaderSize + size;
      buf->channel = pClient->channel;
      if (!mSendRing.push(buf)) {
        mPool.release(buf);
        break;
      }
    }
  }
  DBR_LOG_I("client on channel %u closed", pClient->channel);
  if (!mStopping)
    sendFrame(kTransferClose, pClient->channel, nullptr, 0);
  dropClient(pClient);
}

void Proxy::sendLoop() {
  Buffer* buf = nullptr;
  while (mSendRing.pop(buf)) {
    const bool ok = mTransport->writeAll(buf->data, buf->used);
    mPool.release(buf);
    if (!ok) {
      if (!mStopping)
        DBR_LOG_E("the link to device %s is lost (write)", qelv::quoted(mDevice->serial).c_str());
      mLinkLost = true;
      closeDeviceClients("the link to the device is lost");
      break;
    }
  }
}

void Proxy::closeDeviceClients(const char* pWhy) {
  // Their streams may have lost frames: each client is told by the end of
  // its connection. They leave the table at once, so that no later frame
  // of their channels (channel numbers are never given twice) reaches
  // anyone.
  std::lock_guard<std::mutex> lock(mClientsMutex);
  if (!mClients.empty())
    DBR_LOG_E("closing the %zu client(s) of device %s: %s", mClients.size(),
              qelv::quoted(mDevice->serial).c_str(), pWhy);
  for (auto& entry : mClients) {
    entry.second->gone = true;
    entry.second->toClient.close();
    ::shutdown(entry.second->fd, SHUT_RDWR);
  }
  mClients.clear();
}

void Proxy::closeChannelClient(uint32_t pChannel, const char* pWhy) {
  // As closeDeviceClients, for the one client whose stream lost a frame.
  std::lock_guard<std::mutex> lock(mClientsMutex);
  auto it = mClients.find(pChannel);
  if (it == mClients.end())
    return;
  DBR_LOG_E("closing the client of channel %u of device %s: %s", pChannel, qelv::quoted(mDevice->serial).c_str(), pWhy);
  it->second->gone = true;
  it->second->toClient.close();
  ::shutdown(it->second->fd, SHUT_RDWR);
  mClients.erase(it);
}

bool Proxy::resynchronise(std::vector<uint8_t>& pHeader) {
  // Slides over the stream until a transfer magic and header version begin
  // a header again; a frame found this way is then checked as any other.
  size_t have = pHeader.size();
  uint64_t skipped = 0;
  while (!mStopping) {
    size_t at = 1;
    for (; at + 8 <= have; ++at)
      if (getLe32(pHeader.data() + at) == kTransferMagic && getLe32(pHeader.data() + at + 4) == kHeaderVersion)
        break;
    if (at + 8 > have)
      at = have > 7 ? have - 7 : have; // keep a magic and version that the next read may complete
    std::memmove(pHeader.data(), pHeader.data() + at, have - at);
    have -= at;
    skipped += at;
    if (!mTransport->readAll(pHeader.data() + have, pHeader.size() - have))
      return false;
    have = pHeader.size();
    if (getLe32(pHeader.data()) == kTransferMagic && getLe32(pHeader.data() + 4) == kHeaderVersion) {
      DBR_LOG_W("device %s: in step again after %llu bytes", qelv::quoted(mDevice->serial).c_str(),
                static_cast<unsigned long long>(skipped));
      return true;
    }
  }
  return false;
}

void Proxy::receiveLoop() {
  std::vector<uint8_t> header(kTransferHeaderSize);
  bool haveHeader = false;
  while (!mStopping) {
    if (!haveHeader && !mTransport->readAll(header.data(), header.size())) {
      if (!mStopping)
        DBR_LOG_E("the link to device %s is lost (read)", qelv::quoted(mDevice->serial).c_str());
      break;
    }
    haveHeader = false;
    TransferHeader h;
    std::string error;
    if (!decodeHeader(header.data(), kMaxPayload, h, error)) {
      DBR_LOG_E("%s", error.c_str());
      // The length field is still the way past the payload of a frame of an
      // unknown type; anything else (another header version's fields are
      // not known) leaves the stream out of step: the device's clients are
      // closed and the stream is searched for the next header.
      if (getLe32(header.data()) != kTransferMagic || getLe32(header.data() + 4) != kHeaderVersion ||
          h.length > kMaxPayload) {
        closeDeviceClients("a bad frame header from the device");
        if (!resynchronise(header)) {
          if (!mStopping)
            DBR_LOG_E("the link to device %s is lost (read)", qelv::quoted(mDevice->serial).c_str());
          break;
        }
        haveHeader = true;
        continue;
      }
      std::vector<uint8_t> skip(static_cast<size_t>(h.length));
      if (!mTransport->readAll(skip.data(), skip.size()))
        break;
      continue;
    }
    Buffer* buf = mPool.acquire();
    if (!buf)
      break;
    std::memcpy(buf->data, header.data(), kTransferHeaderSize);
    if (!mTransport->readAll(buf->data + kTransferHeaderSize, static_cast<size_t>(h.length))) {
      mPool.release(buf);
      break;
    }
    buf->used = kTransferHeaderSize + static_cast<size_t>(h.length);
    buf->channel = h.channel;
    if (fnv1a32(buf->data + kTransferHeaderSize, static_cast<size_t>(h.length)) != h.checksum) {
      DBR_LOG_E("frame %u for channel %u fails its checksum; dropped", h.sequence, h.channel);
      mPool.release(buf);
      // The header is sound, so the stream stays in step; but the client of
      // that channel would wait for the lost message forever.
      closeChannelClient(h.channel, "a frame of its channel failed its checksum");
      continue;
    }
    if (h.type == kTransferError)
      DBR_LOG_E("device %s reports an error on channel %u", qelv::quoted(mDevice->serial).c_str(), h.channel);
    if (h.type != kTransferData) {
      mPool.release(buf);
      continue;
    }
    std::shared_ptr<Client> client;
    {
      std::lock_guard<std::mutex> lock(mClientsMutex);
      auto it = mClients.find(h.channel);
      if (it != mClients.end())
        client = it->second;
    }
    if (!client || !client->toClient.push(buf)) {
      mPool.release(buf);
      continue;
    }
    const uint64_t one = 1;
    (void)!::write(client->wakeFd, &one, sizeof one);
  }
  // The device is gone: its clients cannot be served any more, and later
  // opens are refused instead of waiting for answers that cannot come.
  mLinkLost = true;
  closeDeviceClients("the link to the device is lost");
}

} // namespace devbridge
