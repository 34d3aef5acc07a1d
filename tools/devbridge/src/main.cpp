//===- main.cpp - The devbridge program ------------------------------------===//
//
//   devbridge            probe PCIe, then USB (then socket devices) and serve
//                        the default serial "0123456789ABCDEF" when present,
//                        else the first device found, on "transfer_proxy";
//                        every other device gets a proxy of its own
//                        ("devbridge -s SERIAL") on "transfer_proxy_<hash>".
//                        With no device the proxy still waits for clients.
//   devbridge devices    list the devices and exit 0
//   devbridge -s SERIAL  serve that device on "transfer_proxy_<hash>"
//
// TRANSFER_PROXY_SOCKET names another socket than "transfer_proxy" (to run a
// second proxy beside the host's, for instance in tests).
//
//===----------------------------------------------------------------------===//
#include "Devices.h"
#include <qelv/Quoting.h>
#include "Log.h"
#include "Proxy.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void usage(std::FILE* pStream) {
  std::fprintf(pStream, "usage: devbridge [devices | -s SERIAL]\n");
}

std::string baseSocketName() {
  const char* name = std::getenv("TRANSFER_PROXY_SOCKET");
  return name && *name ? name : devbridge::kProxySocketName;
}

void startDeviceProxy(const char* pSelf, const std::string& pSerial) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(pSelf, pSelf, "-s", pSerial.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0)
    DBR_LOG_E("cannot start the proxy of device %s", qelv::quoted(pSerial).c_str());
}

int serve(devbridge::Proxy& pProxy) {
  // SIGINT and SIGTERM end the proxy in order; a thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (!pProxy.start())
    return 1;
  std::thread([&pProxy, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    DBR_LOG_I("signal %d: stopping", sig);
    pProxy.stop();
  }).detach();
  pProxy.wait();
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGCHLD, SIG_IGN); // per-device proxies are not waited for
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    usage(stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "devices") == 0) {
    const auto devices = devbridge::probeDevices();
    devbridge::probeDrmOutput();
    std::fputs(devbridge::formatListing(devices).c_str(), stdout);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "-s") == 0) {
    const auto devices = devbridge::probeDevices();
    for (const auto& d : devices)
      if (d.serial == argv[2]) {
        devbridge::Proxy proxy(devbridge::perDeviceSocketName(baseSocketName(), d.serial), &d, devices);
        return serve(proxy);
      }
    DBR_LOG_E("device %s is not attached", qelv::quoted(argv[2]).c_str());
    return 1;
  }
  if (argc != 1) {
    usage(stderr);
    return 2;
  }
  const auto devices = devbridge::probeDevices();
  const devbridge::DeviceInfo* chosen = nullptr;
  for (const auto& d : devices)
    if (d.serial == devbridge::kDefaultSerial)
      chosen = &d;
  if (!chosen && !devices.empty())
    chosen = &devices.front();
  devbridge::Proxy proxy(baseSocketName(), chosen, devices);
  if (chosen)
    for (const auto& d : devices)
      if (&d != chosen)
        startDeviceProxy("/proc/self/exe", d.serial);
  return serve(proxy);
}
