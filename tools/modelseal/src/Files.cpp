//===- Files.cpp - Whole-file reads and all-or-nothing writes -------------===//
#include "Files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelv {
namespace seal {
namespace {

// A path as the messages show it: quoted, so that an empty path or one with
// blanks at either end is seen as it is.
std::string quoted(const std::string& pPath) { return "'" + pPath + "'"; }

} // namespace

int readWholeFile(const std::string& pPath, Bytes& pData, std::string& pError) {
  // A FIFO or a device is refused before it is opened: opening a FIFO waits
  // for a writer that may never come. O_NONBLOCK keeps the open from waiting
  // should the path change between the two (it changes nothing for the read
  // of a regular file).
  struct stat st;
  if (::stat(pPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    pError = quoted(pPath) + " is not a regular file";
    return kBadInput;
  }
  const int fd = ::open(pPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    pError = quoted(pPath) + " cannot be opened: " + std::strerror(errno);
    return kBadInput;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    pError = quoted(pPath) + " is not a regular file";
    ::close(fd);
    return kBadInput;
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    pError = quoted(pPath) + " cannot be positioned: " + std::strerror(errno);
    ::close(fd);
    return kBadInput;
  }
  if (end == 0) {
    pError = quoted(pPath) + " is empty";
    ::close(fd);
    return kBadInput;
  }
  Bytes data;
  try {
    data.resize(size_t(end));
  } catch (const std::bad_alloc&) {
    pError = quoted(pPath) + " cannot be buffered (" + std::to_string(end) + " bytes)";
    ::close(fd);
    return kBadInput;
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      pError = quoted(pPath) + (n < 0 ? " cannot be read: " + std::string(std::strerror(errno))
                              : std::string(" became shorter while it was read"));
      ::close(fd);
      return kBadInput;
    }
    done += size_t(n);
  }
  ::close(fd);
  pData.swap(data);
  return kOk;
}

int writeWholeFile(const std::string& pPath, const Bytes& pData, std::string& pError) {
  std::string temp = pPath + ".XXXXXX";
  const int fd = ::mkstemp(&temp[0]);
  if (fd < 0) {
    pError = quoted(pPath) + " cannot be written: " + std::strerror(errno);
    return kWriteFailed;
  }
  // mkstemp makes the file private; the model gets the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  size_t done = 0;
  int err = 0;
  while (done < pData.size()) {
    const ssize_t n = ::write(fd, pData.data() + done, pData.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += size_t(n);
  }
  if (err == 0 && ::fsync(fd) != 0)
    err = errno;
  if (::close(fd) != 0 && err == 0)
    err = errno;
  if (err == 0 && ::rename(temp.c_str(), pPath.c_str()) != 0)
    err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    pError = quoted(pPath) + " cannot be written: " + std::strerror(err);
    return kWriteFailed;
  }
  return kOk;
}

} // namespace seal
} // namespace qelv
