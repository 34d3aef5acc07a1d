//===- OutputFolder.cpp - Files written below a folder opened once --------===//
#include <onnc/Support/OutputFolder.h>
#include <qelv/Quoting.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace onnc {
namespace files {

const char* kindOf(mode_t pMode) {
  static const struct {
    mode_t type;
    const char* text;
  } kKinds[] = {{S_IFDIR, "a directory"},        {S_IFIFO, "a FIFO"},          {S_IFSOCK, "a socket"},
                {S_IFCHR, "a character device"}, {S_IFBLK, "a block device"},  {S_IFLNK, "a symbolic link"},
                {S_IFREG, "a regular file"}};
  for (const auto& kind : kKinds)
    if ((pMode & S_IFMT) == kind.type)
      return kind.text;
  return "a file of unknown kind";
}

bool regularOrLink(int, const std::string&, mode_t pMode) { return S_ISREG(pMode) || S_ISLNK(pMode); }

bool writeAll(int pFD, const void* pData, size_t pSize) {
  const char* p = static_cast<const char*>(pData);
  size_t left = pSize;
  while (left > 0) {
    const ssize_t n = ::write(pFD, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

int openRegular(const std::string& pPath, uint64_t& pSize, bool pFollow, mode_t* pKind) {
  if (pKind)
    *pKind = 0;
  const int fd = ::open(pPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (pFollow ? 0 : O_NOFOLLOW));
  if (fd < 0)
    return -1;
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  if (known && pKind)
    *pKind = st.st_mode;
  if (!known || !S_ISREG(st.st_mode) || st.st_size < 0) {
    const int why = known ? EINVAL : errno;
    ::close(fd);
    errno = why;
    return -1;
  }
  pSize = static_cast<uint64_t>(st.st_size);
  return fd;
}

std::string whyNotRead(int pError, mode_t pKind) {
  if (pKind != 0 && !S_ISREG(pKind))
    return std::string("it is ") + kindOf(pKind) + ", not a regular file";
  if (pError == ELOOP)
    return "it is a symbolic link, not a regular file";
  return std::strerror(pError);
}

bool readAllAt(int pFD, uint64_t pOffset, void* pData, size_t pSize) {
  char* p = static_cast<char*>(pData);
  while (pSize > 0) {
    const ssize_t n = ::pread(pFD, p, pSize, static_cast<off_t>(pOffset));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = 0;
      return false;
    }
    p += n;
    pSize -= static_cast<size_t>(n);
    pOffset += static_cast<uint64_t>(n);
  }
  return true;
}

namespace detail {

bool identityAt(int pFolder, const std::string& pName, Identity& pId, mode_t& pMode) {
  struct stat st;
  if (::fstatat(pFolder, pName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  pId.dev = st.st_dev;
  pId.ino = st.st_ino;
  pMode = st.st_mode;
  return true;
}

} // namespace detail

namespace {

using detail::Identity;
using detail::identityAt;

constexpr unsigned kNoReplace = 1; // RENAME_NOREPLACE
constexpr unsigned kExchange = 2;  // RENAME_EXCHANGE

/// renameat2(2) within pFolder: 1 done, 0 where the kernel or file system
/// has no such call, -1 failed (errno set).
int renameIn(int pFolder, const std::string& pFrom, const std::string& pTo, unsigned pFlags) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, pFolder, pFrom.c_str(), pFolder, pTo.c_str(), pFlags) == 0)
    return 1;
  if (errno == ENOSYS || errno == EINVAL || errno == ENOTSUP)
    return 0;
  return -1;
#else
  (void)pFolder;
  (void)pFrom;
  (void)pTo;
  (void)pFlags;
  return 0;
#endif
}

std::string quoted(const std::string& pPath) { return qelv::quoted(pPath); }

std::string nameOfTemporary(const std::string& pName) {
  static std::atomic<unsigned> s_Serial{0};
  return "." + pName + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(++s_Serial);
}

/// A name for the new file opened as pFD in pFolder, linked through the
/// descriptor itself (never by another name). False (errno set) on a failure.
bool linkTemporary(int pFolder, int pFD, const std::string& pName, std::string& pTemp) {
  const std::string self = "/proc/self/fd/" + std::to_string(pFD);
  for (int tries = 0; tries < 100; ++tries) {
    pTemp = nameOfTemporary(pName);
    if (::linkat(AT_FDCWD, self.c_str(), pFolder, pTemp.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return true;
    if (errno != EEXIST)
      return false;
  }
  return false;
}

std::string swappedText(const std::string& pShown, bool pSeen, mode_t pMode) {
  return quoted(pShown) + " is not written: its temporary file was replaced by " +
         (pSeen ? kindOf(pMode) : "nothing") + " while it was written";
}

// The note of a written file beside which another process's object stays
// under the temporary's name pTemp.
std::string leftText(const std::string& pShown, const std::string& pTemp, mode_t pMode) {
  return quoted(pShown) + " is written; " + kindOf(pMode) +
         " that another process put beside it while it was written is left as " + quoted(pTemp);
}

std::string replaceText(const std::string& pShown, mode_t pMode) {
  if (S_ISDIR(pMode))
    return quoted(pShown) + " cannot be written: " + std::strerror(EISDIR);
  return quoted(pShown) + " is " + kindOf(pMode) + ", which is never replaced by a written file";
}

// Whether pName in pFolder still holds the file pMine; where it does not,
// pError says what it holds (errno EEXIST).
bool stillHolds(int pFolder, const std::string& pName, const Identity& pMine, const std::string& pShown,
                std::string& pError) {
  Identity now;
  mode_t nowMode = 0;
  const bool seen = identityAt(pFolder, pName, now, nowMode);
  if (seen && now == pMine)
    return true;
  pError = swappedText(pShown, seen, nowMode);
  errno = EEXIST;
  return false;
}

/// Puts the new file opened as pFD at pName (pTemp: its name, empty for a
/// file of no name; a name given here is stored there).
bool putInPlace(int pFolder, int pFD, std::string& pTemp, const std::string& pName, const Replaceable& pTakes,
                const std::string& pShown, std::string& pError, mode_t* pRefused) {
  struct stat own;
  if (::fstat(pFD, &own) != 0) {
    pError = quoted(pShown) + " cannot be written: " + std::strerror(errno);
    return false;
  }
  const Identity mine{own.st_dev, own.st_ino};
  for (int tries = 0; tries < 100; ++tries) {
    Identity there;
    mode_t mode = 0;
    const bool taken = identityAt(pFolder, pName, there, mode);
    if (taken && !pTakes(pFolder, pName, mode)) {
      if (pRefused)
        *pRefused = mode;
      pError = replaceText(pShown, mode);
      errno = S_ISDIR(mode) ? EISDIR : EEXIST;
      return false;
    }
    if (!taken && pTemp.empty()) {
      // A file of no name takes the free name through its own descriptor:
      // no other name is ever involved.
      const std::string self = "/proc/self/fd/" + std::to_string(pFD);
      if (::linkat(AT_FDCWD, self.c_str(), pFolder, pName.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
      if (errno == EEXIST)
        continue; // something came meanwhile: looked at again
    }
    if (pTemp.empty() && !linkTemporary(pFolder, pFD, pName, pTemp)) {
      pError = quoted(pShown) + " cannot be written: " + std::strerror(errno);
      return false;
    }
    // The temporary's name must still hold the new file when it moves.
    if (!stillHolds(pFolder, pTemp, mine, pShown, pError))
      return false;
    int done;
    if (!taken) {
      done = renameIn(pFolder, pTemp, pName, kNoReplace);
      if (done < 0 && errno == EEXIST)
        continue; // something came meanwhile: looked at again
      if (done > 0) {
        Identity now;
        mode_t nowMode = 0;
        const bool seen = identityAt(pFolder, pName, now, nowMode);
        if (seen && now == mine)
          return true;
        // The temporary's name was taken before the rename: what moved
        // goes back to it, when it is still what was looked at (else it
        // is what another process put at the name since, and stays).
        if (seen && renameIn(pFolder, pName, pTemp, kNoReplace) > 0) {
          Identity moved;
          mode_t movedMode = 0;
          if (!identityAt(pFolder, pTemp, moved, movedMode) || !(moved == now))
            renameIn(pFolder, pTemp, pName, kNoReplace);
        }
        pError = swappedText(pShown, seen, nowMode);
        errno = EEXIST;
        return false;
      }
    } else {
      // What the exchange brings out is compared with what was looked at,
      // held open meanwhile so that its inode is not given to another file.
      const int held = ::openat(pFolder, pName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      struct stat heldStat;
      if (held < 0 || ::fstat(held, &heldStat) != 0 || heldStat.st_dev != there.dev ||
          heldStat.st_ino != there.ino) {
        if (held >= 0)
          ::close(held);
        continue; // changed meanwhile: looked at again
      }
      done = detail::exchangeIn(pFolder, pTemp, pName, mine, pTakes, pShown, pError, pRefused, &there);
      ::close(held);
      if (done == 0)
        continue; // gone meanwhile
      if (done == 1)
        return true;
      if (done == -1)
        return false;
      done = 0;
    }
    if (done < 0) {
      pError = quoted(pShown) + " cannot be written: " + std::strerror(errno);
      return false;
    }
    // No renameat2: the temporary is compared right before the rename.
    if (!stillHolds(pFolder, pTemp, mine, pShown, pError))
      return false;
    if (::renameat(pFolder, pTemp.c_str(), pFolder, pName.c_str()) != 0) {
      pError = quoted(pShown) + " cannot be written: " + std::strerror(errno);
      return false;
    }
    return true;
  }
  pError = quoted(pShown) + " cannot be written: it changes while it is written";
  errno = EEXIST;
  return false;
}

/// Opens (with pMake: makes) the folder pName of pParent, never through a
/// link; pShown names it.
int openFolderIn(int pParent, const std::string& pName, bool pMake, const std::string& pShown,
                 std::string& pError) {
  for (int tries = 0; tries < 100; ++tries) {
    const int fd = ::openat(pParent, pName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
      return fd;
    const int err = errno;
    if (err == ENOENT && pMake) {
      if (::mkdirat(pParent, pName.c_str(), 0777) == 0 || errno == EEXIST)
        continue;
      pError = "the folder " + quoted(pShown) + " cannot be made: " + std::strerror(errno);
      return -1;
    }
    if (err == ELOOP || err == ENOTDIR) {
      Identity id;
      mode_t mode = 0;
      if (!identityAt(pParent, pName, id, mode))
        continue;
      if (S_ISDIR(mode))
        continue;
      pError = "the folder " + quoted(pShown) + " is " + kindOf(mode) +
               (S_ISLNK(mode) ? ": nothing is written through it" : ", not a directory");
      errno = ENOTDIR;
      return -1;
    }
    pError = "the folder " + quoted(pShown) + " cannot be opened: " + std::strerror(err);
    errno = err;
    return -1;
  }
  pError = "the folder " + quoted(pShown) + " changes while it is opened";
  errno = EEXIST;
  return -1;
}

bool makeParents(const std::string& pPath) {
  if (pPath.empty())
    return true;
  std::string done;
  size_t at = 0;
  while (at != std::string::npos) {
    const size_t next = pPath.find('/', at + 1);
    done = pPath.substr(0, next);
    if (!done.empty() && done != "/" && ::mkdir(done.c_str(), 0777) != 0 && errno != EEXIST)
      return false;
    at = next;
  }
  return true;
}

/// Exchanges pTemp and pName back after an exchange, where pName holds
/// pThere and pTemp holds pBack (as looked at; null: whatever stands
/// there). What another process put at pName since is never moved off it:
/// nothing moves unless pName holds pThere right before. What it renamed
/// over pTemp is never put at pName: the exchange is undone when pName does
/// not then hold pBack. 1 put back, 0 nothing moved as pName held another's,
/// -1 undone as pBack was gone from pTemp.
int putBack(int pFolder, const std::string& pTemp, const std::string& pName, const Identity& pThere,
            const Identity* pBack = nullptr) {
  Identity now;
  mode_t nowMode = 0;
  if (!identityAt(pFolder, pName, now, nowMode))
    // Where pName is gone meanwhile, what came out takes it again.
    return renameIn(pFolder, pTemp, pName, kNoReplace) > 0 ? 1 : 0;
  if (!(now == pThere) || renameIn(pFolder, pTemp, pName, kExchange) <= 0)
    return 0;
  if (!pBack || (identityAt(pFolder, pName, now, nowMode) && now == *pBack))
    return 1;
  renameIn(pFolder, pTemp, pName, kExchange);
  return -1;
}

/// Moves pForeign, another's object that an exchange put at pName and that
/// could not go back, off the output name to a new name beside it (what
/// stands at pName and is not pKeep, when given). Nothing is ever moved
/// back from that name (another process may have renamed its own object
/// over it meanwhile).
void moveAside(int pFolder, const std::string& pName, const Identity* pKeep) {
  Identity now;
  mode_t nowMode = 0;
  if (!identityAt(pFolder, pName, now, nowMode) || (pKeep && now == *pKeep))
    return;
  renameIn(pFolder, pName, nameOfTemporary(pName), kNoReplace);
}

} // namespace

namespace detail {

int exchangeIn(int pFolder, const std::string& pTemp, const std::string& pName, const Identity& pMine,
               const Replaceable& pTakes, const std::string& pShown, std::string& pError, mode_t* pRefused,
               const Identity* pThere) {
  const int done = renameIn(pFolder, pTemp, pName, kExchange);
  if (done < 0 && errno == ENOENT)
    return 0;
  if (done < 0) {
    pError = quoted(pShown) + " cannot be written: " + std::strerror(errno);
    return -1;
  }
  if (done == 0)
    return -2;
  Identity now;
  mode_t nowMode = 0;
  const bool seen = identityAt(pFolder, pName, now, nowMode);
  if (!seen || !(now == pMine)) {
    // What was exchanged in is another's: both go back.
    if (seen && putBack(pFolder, pTemp, pName, now, pThere) < 0)
      // Undone: what the exchange brought in is not what was looked at.
      moveAside(pFolder, pName, pThere);
    else if (!seen)
      renameIn(pFolder, pTemp, pName, kNoReplace);
    pError = swappedText(pShown, seen, nowMode);
    errno = EEXIST;
    return -1;
  }
  Identity out;
  mode_t outMode = 0;
  if (!identityAt(pFolder, pTemp, out, outMode))
    return 1; // what came out is gone already
  if (pThere && !(out == *pThere)) {
    // What came out is not what was looked at: another process renamed it
    // over the temporary (or put it at the name after the look). It is
    // never put at the name; it stays at the temporary's name, the new
    // file in place.
    pError = leftText(pShown, pTemp, outMode);
    return 1;
  }
  if (pTakes(pFolder, pTemp, outMode)) {
    // What came out goes, when it is still what was looked at (else it is
    // another's, renamed there meanwhile, and stays).
    Identity still;
    mode_t stillMode = 0;
    if (identityAt(pFolder, pTemp, still, stillMode) && still == out)
      ::unlinkat(pFolder, pTemp.c_str(), 0);
    return 1;
  }
  // Not ours to replace: it goes back where it stood, the new file back to
  // its own name (removed by the caller).
  const int back = putBack(pFolder, pTemp, pName, pMine, &out);
  if (back < 0) {
    // What was looked at is gone from the temporary's name: the new file
    // keeps the name, when it still stands there.
    Identity now;
    mode_t nowMode = 0;
    if (identityAt(pFolder, pName, now, nowMode) && now == pMine) {
      Identity left;
      mode_t leftMode = 0;
      if (identityAt(pFolder, pTemp, left, leftMode))
        pError = leftText(pShown, pTemp, leftMode);
      return 1;
    }
    moveAside(pFolder, pName, &pMine);
    pError = swappedText(pShown, false, 0);
    errno = EEXIST;
    return -1;
  }
  if (back == 0) {
    if (pRefused)
      *pRefused = outMode;
    pError = quoted(pShown) + " is not written: another process put a file there while it was written; " +
             "what stood there before is kept as " + quoted(pTemp);
    errno = EEXIST;
    return -1;
  }
  if (pRefused)
    *pRefused = outMode;
  pError = S_ISREG(outMode) || S_ISLNK(outMode)
               ? quoted(pShown) + " is no file that this toolkit wrote, so it is left as it stands"
               : replaceText(pShown, outMode);
  errno = S_ISDIR(outMode) ? EISDIR : EEXIST;
  return -1;
}

} // namespace detail

OutputFolder::~OutputFolder() {
  if (m_FD >= 0)
    ::close(m_FD);
}

OutputFolder::OutputFolder(OutputFolder&& pOther) noexcept : m_FD(pOther.m_FD), m_Path(std::move(pOther.m_Path)) {
  pOther.m_FD = -1;
}

OutputFolder& OutputFolder::operator=(OutputFolder&& pOther) noexcept {
  if (this != &pOther) {
    if (m_FD >= 0)
      ::close(m_FD);
    m_FD = pOther.m_FD;
    m_Path = std::move(pOther.m_Path);
    pOther.m_FD = -1;
  }
  return *this;
}

std::string OutputFolder::shown(const std::string& pName) const {
  if (m_Path.empty() || m_Path == ".")
    return pName;
  return m_Path.back() == '/' ? m_Path + pName : m_Path + "/" + pName;
}

bool OutputFolder::open(const std::string& pPath, bool pMake, bool pFollow, std::string& pError) {
  std::string path = pPath;
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  const size_t slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int fd = -1;
  if (path.empty() || path == "." || path == "/" || name == "." || name == ".." || pFollow) {
    fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && pMake && !pFollow) {
      pError = "the folder " + quoted(pPath) + " does not exist";
      return false;
    }
    if (fd < 0 && errno == ENOENT && pMake)
      return open(pPath, pMake, false, pError);
    if (fd < 0) {
      pError = "the folder " + quoted(pPath) + " cannot be opened: " + std::strerror(errno);
      return false;
    }
  } else {
    if (pMake && !makeParents(parent)) {
      pError = "the folder " + quoted(parent) + " cannot be made: " + std::strerror(errno);
      return false;
    }
    const int up = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) {
      pError = "the folder " + quoted(parent.empty() ? "." : parent) + " cannot be opened: " + std::strerror(errno);
      return false;
    }
    fd = openFolderIn(up, name, pMake, pPath, pError);
    const int err = errno;
    ::close(up);
    errno = err;
    if (fd < 0)
      return false;
  }
  if (m_FD >= 0)
    ::close(m_FD);
  m_FD = fd;
  m_Path = pPath.empty() ? "." : pPath;
  return true;
}

bool OutputFolder::openIn(const OutputFolder& pParent, const std::string& pName, bool pMake, std::string& pError) {
  const std::string shown = pParent.shown(pName);
  const int fd = openFolderIn(pParent.fd(), pName, pMake, shown, pError);
  if (fd < 0)
    return false;
  if (m_FD >= 0)
    ::close(m_FD);
  m_FD = fd;
  m_Path = shown;
  return true;
}

bool OutputFolder::writeFile(const std::string& pName, const Filler& pFill, std::string& pError,
                             const Replaceable& pTakes, bool pSync, mode_t* pRefused) const {
  const std::string shown = this->shown(pName);
  pError.clear();
  if (pRefused)
    *pRefused = 0;
  {
    Identity id;
    mode_t mode = 0;
    if (identityAt(m_FD, pName, id, mode) && !pTakes(m_FD, pName, mode)) {
      if (pRefused)
        *pRefused = mode;
      pError = replaceText(shown, mode);
      errno = S_ISDIR(mode) ? EISDIR : EEXIST;
      return false;
    }
  }
  std::string temp;
  int fd = -1;
#ifdef O_TMPFILE
  fd = ::openat(m_FD, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
    pError = shown.empty() ? std::strerror(errno) : quoted(shown) + " cannot be written: " + std::strerror(errno);
    return false;
  }
#endif
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    temp = nameOfTemporary(pName);
    fd = ::openat(m_FD, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      pError = quoted(shown) + " cannot be written: " + std::strerror(errno);
      return false;
    }
  }
  if (fd < 0) {
    pError = quoted(shown) + " cannot be written: " + std::strerror(errno);
    return false;
  }
  struct stat own;
  ::fstat(fd, &own);
  const Identity mine{own.st_dev, own.st_ino};
  bool ok = pFill(fd);
  if (!ok)
    pError = quoted(shown) + " cannot be written: " + std::strerror(errno);
  if (ok && pSync && ::fsync(fd) != 0) {
    pError = quoted(shown) + " cannot be written: " + std::strerror(errno);
    ok = false;
  }
  if (ok)
    ok = putInPlace(m_FD, fd, temp, pName, pTakes, shown, pError, pRefused);
  const int err = errno;
  if (!temp.empty()) {
    Identity id;
    mode_t mode = 0;
    if (identityAt(m_FD, temp, id, mode) && id == mine)
      ::unlinkat(m_FD, temp.c_str(), 0);
  }
  if (::close(fd) != 0 && ok) {
    pError = quoted(shown) + " cannot be written: " + std::strerror(errno);
    return false;
  }
  errno = err;
  return ok;
}

bool copyRange(int pFrom, uint64_t pOffset, uint64_t pSize, int pTo) {
  std::vector<char> piece(std::min<uint64_t>(pSize, uint64_t{1} << 20));
  for (uint64_t done = 0; done < pSize;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(pSize - done, piece.size()));
    errno = 0;
    if (!readAllAt(pFrom, pOffset + done, piece.data(), n)) {
      if (errno == 0)
        errno = EIO;
      return false;
    }
    if (!writeAll(pTo, piece.data(), n))
      return false;
    done += n;
  }
  return true;
}

Replaceable onlyTheFileRead(const struct stat& pRead) {
  const Identity read{pRead.st_dev, pRead.st_ino};
  return [read](int pFolder, const std::string& pName, mode_t) {
    Identity id;
    mode_t mode = 0;
    return identityAt(pFolder, pName, id, mode) && S_ISREG(mode) && id == read;
  };
}

bool OutputFolder::openFolderOf(const std::string& pPath, std::string& pName, std::string& pError) {
  const size_t slash = pPath.rfind('/');
  pName = slash == std::string::npos ? pPath : pPath.substr(slash + 1);
  if (pName.empty() || pName == "." || pName == "..") {
    pError = quoted(pPath) + " cannot be written: it names no file";
    errno = EISDIR;
    return false;
  }
  std::string why;
  if (!open(slash == std::string::npos ? std::string() : pPath.substr(0, slash == 0 ? 1 : slash), false, true, why)) {
    const int err = errno;
    pError = quoted(pPath) + " cannot be written: " + why;
    errno = err;
    return false;
  }
  return true;
}

bool writePath(const std::string& pPath, const Filler& pFill, std::string& pError, bool pAppend) {
  OutputFolder folder;
  std::string name;
  if (!folder.openFolderOf(pPath, name, pError))
    return false;
  if (!pAppend)
    return folder.writeFile(name, pFill, pError);
  const int stored = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (stored < 0 && errno == ENOENT)
    return folder.writeFile(name, pFill, pError);
  struct stat read {};
  const bool known = stored >= 0 && ::fstat(stored, &read) == 0;
  if (!known || !S_ISREG(read.st_mode)) {
    // Rows are added only to a regular file read through no link.
    int err = errno;
    std::string why;
    if (stored < 0 && err == ELOOP)
      why = "it is a symbolic link, not a regular file";
    else if (known)
      why = std::string("it is ") + kindOf(read.st_mode) + ", not a regular file";
    else
      why = std::strerror(err);
    if (known)
      err = S_ISDIR(read.st_mode) ? EISDIR : EEXIST;
    if (stored >= 0)
      ::close(stored);
    pError = quoted(pPath) + " cannot be appended to: " + why;
    errno = err;
    return false;
  }
  const bool ok = folder.writeFile(
      name,
      [&](int pFD) { return copyRange(stored, 0, static_cast<uint64_t>(read.st_size), pFD) && pFill(pFD); },
      pError, onlyTheFileRead(read));
  const int err = errno;
  ::close(stored);
  errno = err;
  return ok;
}

} // namespace files
} // namespace onnc
