//===- Files.cpp - Whole-file reads and all-or-nothing writes -------------===//
#include "Files.h"

#include <onnc/Support/OutputFolder.h>
#include <qelv/Quoting.h>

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

// A path as the messages show it: by the toolkit's quoting rule, so that an
// empty path or one with blanks at either end is seen as it is, and one with
// a line break or an escape sequence cannot change the line.
std::string quoted(const std::string& pPath) { return qelv::quoted(pPath); }

// What a file of mode `pMode` is, in the words of the messages.
using onnc::files::kindOf;

// Whether the output's place takes the written file: nothing is there, or a
// regular file. Anything else stays as it is: a device, FIFO or socket would
// be replaced by a regular file (a device node of the system among them), a
// directory cannot be, and a symbolic link is not followed (it may lead out
// of the output's folder) nor replaced (the link is the user's, not ours).
bool outputPlaceTakes(const std::string& pPath, std::string& pError) {
  struct stat st;
  if (::lstat(pPath.c_str(), &st) != 0)
    return true; // nothing there (or no way to look): the write itself tells
  if (S_ISREG(st.st_mode))
    return true;
  if (S_ISDIR(st.st_mode))
    pError = quoted(pPath) + " cannot be written: " + std::strerror(EISDIR);
  else
    pError = quoted(pPath) + " cannot be written: it is " + kindOf(st.st_mode) +
             ", not a regular file, and is left as it is";
  return false;
}

} // namespace

int openRegularFile(const std::string& pPath, const std::string& pShown, std::string& pError) {
  // The kind is looked at before the open, and read again from what was
  // opened: O_NONBLOCK keeps the open from waiting should the path have
  // become a FIFO between the two (it changes nothing for the read of a
  // regular file).
  struct stat st;
  if (::stat(pPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    pError = pShown + " is not a regular file (it is " + kindOf(st.st_mode) + ")";
    return -1;
  }
  const int fd = ::open(pPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    pError = pShown + " cannot be opened: " + std::strerror(errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    pError = pShown + " is not a regular file";
    ::close(fd);
    return -1;
  }
  return fd;
}

int readWholeFile(const std::string& pPath, Bytes& pData, std::string& pError) {
  const int fd = openRegularFile(pPath, quoted(pPath), pError);
  if (fd < 0)
    return kBadInput;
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
  if (!onnc::files::readAllAt(fd, 0, data.data(), data.size())) {
    pError = quoted(pPath) + (errno ? " cannot be read: " + std::string(std::strerror(errno))
                                    : std::string(" became shorter while it was read"));
    ::close(fd);
    return kBadInput;
  }
  ::close(fd);
  pData.swap(data);
  return kOk;
}

int writeWholeFile(const std::string& pPath, const Bytes& pData, std::string& pError) {
  if (!outputPlaceTakes(pPath, pError))
    return kWriteFailed;
  // The output's folder is opened once; the model is filled through the
  // descriptor of a new file of its own there, which then takes the name
  // only of nothing or of a regular file (also when something else came
  // there meanwhile), never of a link, FIFO, device, socket or folder.
  const size_t slash = pPath.rfind('/');
  const std::string folderPath = slash == std::string::npos ? std::string() : pPath.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? pPath : pPath.substr(slash + 1);
  onnc::files::OutputFolder folder;
  std::string error;
  const auto regular = [](int, const std::string&, mode_t pMode) { return S_ISREG(pMode); };
  mode_t refused = 0;
  if (!folder.open(folderPath, false, true, error)) {
    pError = quoted(pPath) + " cannot be written: " + std::strerror(errno);
    return kWriteFailed;
  }
  if (!folder.writeFile(
          name, [&](int pFD) { return onnc::files::writeAll(pFD, pData.data(), pData.size()); }, error, regular,
          true, &refused)) {
    if (refused != 0 && S_ISDIR(refused))
      pError = quoted(pPath) + " cannot be written: " + std::strerror(EISDIR);
    else if (refused != 0 && !S_ISREG(refused))
      pError = quoted(pPath) + " cannot be written: it is " + kindOf(refused) +
               ", not a regular file, and is left as it is";
    else
      pError = error.compare(0, 1, "'") == 0 ? error : quoted(pPath) + " cannot be written: " + error;
    return kWriteFailed;
  }
  // Written; what another process left beside it is noted.
  pError = error;
  return kOk;
}

} // namespace seal
} // namespace qelv
