//===- Proxy.h - One device's proxy process --------------------------------===//
//
// A proxy listens on an abstract local socket and relays the framed payloads
// of its clients to its device and back:
//
//   - the listener thread accepts clients and starts one dispatcher thread
//     for each;
//   - a dispatcher reads the client's open request and then its
//     length-prefixed messages; each message goes into a pool buffer behind a
//     transfer header of type data carrying the client's channel, and the
//     buffer into the send ring; the dispatcher also writes what the receive
//     thread put in its client's ring back to the client;
//   - the send thread takes buffers from the send ring and writes them to
//     the device's transport;
//   - the receive thread reads frames from the transport into pool buffers
//     and puts each in the ring of the client whose channel it carries.
//     After a bad frame header it closes the device's clients and searches
//     the stream for the next header; once the link has ended, opens are
//     refused with -EIO.
//
// The rings have four slots and the pool holds 16 MiB (BufferPool.h).
//
//===----------------------------------------------------------------------===//
#ifndef DEVBRIDGE_PROXY_H
#define DEVBRIDGE_PROXY_H

#include "BufferPool.h"
#include "Devices.h"
#include "Ring.h"
#include "Transports.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace devbridge {

/// The main proxy's socket name; a per-device proxy appends "_" and its
/// device's hash in hexadecimal.
extern const char kProxySocketName[]; // "transfer_proxy"
std::string perDeviceSocketName(const std::string& pBase, const std::string& pSerial);

/// Binds a listening stream socket to the abstract name; -1 (errno set) on
/// failure, EADDRINUSE when another proxy serves that name.
int listenAbstract(const std::string& pName);

class Proxy {
public:
  /// pDevice may be null: the proxy then serves listings and refuses opens.
  Proxy(std::string pSocketName, const DeviceInfo* pDevice, std::vector<DeviceInfo> pAll);
  virtual ~Proxy();
  /// Binds the socket and starts the threads; false (logged) when the socket
  /// is taken or the device cannot be opened.
  bool start();
  /// Waits until stop() (from another thread or a signal handler's thread).
  void wait();
  void stop();
  /// The client threads that have started and not yet ended: the proxy's
  /// end waits for them.
  int activeDispatchers();

protected:
  /// Runs pBody in a detached thread of its own; throws (std::system_error,
  /// std::bad_alloc) when no thread can be had. Tests put a failing one in.
  virtual void startThread(std::function<void()> pBody);

private:
  struct Client {
    explicit Client(BufferPool& pPool) : pool(pPool) {}
    ~Client();
    BufferPool& pool;
    int fd = -1;
    uint32_t channel = 0;
    int wakeFd = -1; ///< eventfd: the receive thread put something in toClient
    Ring<Buffer*> toClient;
    std::atomic<bool> gone{false};
    std::atomic<bool> dropped{false}; ///< dropClient has closed it
  };

  void listenLoop();
  /// Serves the client accepted on pFd in a thread of its own, or refuses
  /// it when no thread or memory can be had for it.
  void startClient(int pFd);
  void dispatch(std::shared_ptr<Client> pClient);
  void sendLoop();
  void receiveLoop();
  /// After a bad frame header: reads on until pHeader holds bytes that begin
  /// with the transfer magic and header version; false when the link ends.
  bool resynchronise(std::vector<uint8_t>& pHeader);
  /// Ends the connections of every opened client (logged with pWhy).
  void closeDeviceClients(const char* pWhy);
  /// Ends the connection of the client of pChannel, if one is opened
  /// (logged with pWhy).
  void closeChannelClient(uint32_t pChannel, const char* pWhy);
  bool sendFrame(uint32_t pType, uint32_t pChannel, const uint8_t* pPayload, size_t pSize);
  void dropClient(const std::shared_ptr<Client>& pClient);

  std::string mSocketName;
  std::unique_ptr<DeviceInfo> mDevice;
  std::vector<DeviceInfo> mAll;
  std::unique_ptr<Transport> mTransport;
  BufferPool mPool;
  Ring<Buffer*> mSendRing;
  int mListenFd = -1;
  std::atomic<bool> mStopping{false};
  std::atomic<bool> mLinkLost{false}; ///< the device's transport has ended: opens are refused
  std::atomic<uint32_t> mNextChannel{1};
  std::atomic<uint32_t> mSequence{0};
  std::mutex mClientsMutex;
  std::map<uint32_t, std::shared_ptr<Client>> mClients; ///< opened clients, by channel
  std::set<Client*> mConnected; ///< every accepted client, opened or not (stop() wakes them all)
  std::vector<std::thread> mThreads;
  std::mutex mDispatchMutex;
  std::condition_variable mDispatchersDone;
  int mActiveDispatchers = 0;
  std::mutex mStopMutex;
  std::condition_variable mStopped;
};

} // namespace devbridge

#endif
