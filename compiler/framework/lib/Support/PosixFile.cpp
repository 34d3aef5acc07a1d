//===- PosixFile.cpp ------------------------------------------------------===//
#include <onnc/Support/PosixFile.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace onnc;

// Wraps one POSIX descriptor together with its path, size and open mode, and turns failed system
// calls into SystemError values taken from errno. open() or attach() must come first, since
// reading, writing, truncating and mapping check the handle's state before they touch the
// descriptor. The mode decides both what may be done and whether the handle counts as open. This
// translation drops an invalid mode to read-only flags, but open() rejects such a mode before it
// gets here.
int PosixFile::toOpenFlags(unsigned pMode) {
  if (InvalidMode == pMode)
    return O_RDONLY;
  int flags;
  // ReadWrite has to match in full and is tested before WriteOnly; the other order could take a
  // read-write mode for write-only.
  if ((pMode & ReadWrite) == ReadWrite)
    flags = O_RDWR;
  else if (pMode & WriteOnly)
    flags = O_WRONLY;
  else
    flags = O_RDONLY;
  if (pMode & Append)
    flags |= O_APPEND;
  if (pMode & Create)
    flags |= O_CREAT;
  if (pMode & Truncate)
    flags |= O_TRUNC;
  return flags;
}

// Maps each permission by name, so the values of the enum need not equal the system's S_I
// constants. The process umask still applies when open() creates a file with the result.
unsigned PosixFile::toModeBits(unsigned pPermission) {
  unsigned mode = 0;
  if (pPermission & OwnerRead) mode |= S_IRUSR;
  if (pPermission & OwnerWrite) mode |= S_IWUSR;
  if (pPermission & OwnerExecute) mode |= S_IXUSR;
  if (pPermission & GroupRead) mode |= S_IRGRP;
  if (pPermission & GroupWrite) mode |= S_IWGRP;
  if (pPermission & GroupExecute) mode |= S_IXGRP;
  if (pPermission & OthersRead) mode |= S_IROTH;
  if (pPermission & OthersWrite) mode |= S_IWOTH;
  if (pPermission & OthersExecute) mode |= S_IXOTH;
  return mode;
}

PosixFile::PosixFile() : m_FD(-1), m_Size(0), m_OpenMode(NotOpen) {}

// Closes an attached descriptor as well as one from open(), so whoever calls attach() gives up
// ownership.
PosixFile::~PosixFile() {
  if (isOpened())
    ::close(m_FD);
}

// Both the descriptor and the mode must be valid. After close() it is the mode alone that says
// closed, because m_FD keeps its old number.
bool PosixFile::isOpened() const {
  return -1 != m_FD && NotOpen != m_OpenMode && InvalidMode != m_OpenMode;
}

SystemError PosixFile::open(const Path& pPath, unsigned pMode, unsigned pPermission) {
  // A handle that is already open is refused rather than reopened, which would lose the current
  // descriptor without closing it.
  if (isOpened())
    return EACCES;
  // An invalid mode would open a descriptor that the handle never closes.
  if (InvalidMode == pMode || NotOpen == pMode) {
    // The path is kept even when opening fails, so the handle can still tell which file was meant.
    m_Path = pPath;
    m_OpenMode = NotOpen;
    return EINVAL;
  }
  m_OpenMode = pMode;
  int flags = toOpenFlags(pMode);
  int fd;
  if (NoPermissionGiven == pPermission)
    fd = ::open(pPath.c_str(), flags);
  else
    fd = ::open(pPath.c_str(), flags, toModeBits(pPermission));
  m_Path = pPath;
  if (-1 == fd) {
    int err = errno;
    m_OpenMode = NotOpen;
    return err;
  }
  m_FD = fd;
  // The size is read once here and cached; truncate() updates the cached value itself.
  return readSize();
}

SystemError PosixFile::readSize() {
  struct stat st;
  if (-1 == ::fstat(m_FD, &st)) {
    m_Size = 0;
    return errno;
  }
  m_Size = static_cast<uint32_t>(st.st_size);
  return SystemError::Success;
}

// Takes over a descriptor opened elsewhere. pMode must describe how it was opened, as the later
// access checks rely on it and not on the descriptor; m_Path is left as it was.
SystemError PosixFile::attach(int pFD, unsigned pMode) {
  if (isOpened())
    return EACCES;
  m_FD = pFD;
  m_OpenMode = pMode;
  return readSize();
}

SystemError PosixFile::close() {
  if (!isOpened())
    return EACCES;
  if (-1 == ::close(m_FD))
    return errno;
  m_Path = Path();
  m_Size = 0;
  m_OpenMode = NotOpen;
  return SystemError::Success;
}

SystemError PosixFile::read(void* pBuffer, size_t pOffset, size_t pCount) {
  if (!isOpened() || !isReadable())
    return EACCES;
  if (0 == pCount)
    return SystemError::Success;
  // pread takes the offset as an argument and leaves the descriptor's file position alone, so
  // calls do not depend on one another's order.
  if (-1 == ::pread(m_FD, pBuffer, pCount, static_cast<off_t>(pOffset)))
    return errno;
  return SystemError::Success;
}

SystemError PosixFile::write(const void* pData, size_t pOffset, size_t pCount) {
  if (!isOpened() || !isWritable())
    return EACCES;
  if (0 == pCount)
    return SystemError::Success;
  if (-1 == ::pwrite(m_FD, pData, pCount, static_cast<off_t>(pOffset)))
    return errno;
  return SystemError::Success;
}

SystemError PosixFile::truncate(size_t pLength) {
  if (!isOpened() || !isWritable())
    return EACCES;
  if (-1 == ::ftruncate(m_FD, static_cast<off_t>(pLength)))
    return errno;
  m_Size = static_cast<uint32_t>(pLength);
  return SystemError::Success;
}

SystemError PosixFile::map(void*& pAddress, size_t pOffset, size_t pLength) {
  if (!isOpened())
    return EBADF;
  // mmap rejects a zero length, so this counts as success without a mapping, and pAddress stays
  // unchanged.
  if (0 == pLength)
    return SystemError::Success;
  int prot, share;
  if (isReadable() && !isWritable()) {
    prot = PROT_READ;
    // A read-only mapping can be private because nothing is written through it. The writable cases
    // need MAP_SHARED, or changes would never reach the file.
    share = MAP_PRIVATE;
  } else if (isWritable() && !isReadable()) {
    prot = PROT_WRITE;
    share = MAP_SHARED;
  } else if (isReadable() && isWritable()) {
    prot = PROT_READ | PROT_WRITE;
    share = MAP_SHARED;
  } else {
    return EBADF;
  }
  // pOffset must be a multiple of the page size, or mmap fails with EINVAL.
  void* address = ::mmap(nullptr, pLength, prot, share, m_FD, static_cast<off_t>(pOffset));
  // Assigned before the check, so on failure the caller's pointer holds MAP_FAILED and not null.
  pAddress = address;
  if (MAP_FAILED == address)
    return errno;
  return SystemError::Success;
}

// The handle must still be open, so unmap before close().
SystemError PosixFile::unmap(void* pAddress, size_t pLength) {
  if (!isOpened())
    return EBADF;
  if (-1 == ::munmap(pAddress, pLength))
    return errno;
  return SystemError::Success;
}

// pOperation goes straight to flock: LOCK_SH or LOCK_EX waits for the lock unless LOCK_NB is
// added. The lock is advisory and binds only processes that also use flock.
SystemError PosixFile::lock(int pOperation) {
  if (-1 == ::flock(m_FD, pOperation))
    return errno;
  return SystemError::Success;
}

SystemError PosixFile::unlock() {
  if (-1 == ::flock(m_FD, LOCK_UN))
    return errno;
  return SystemError::Success;
}

SystemError PosixFile::sync() {
  if (-1 == ::fsync(m_FD))
    return errno;
  return SystemError::Success;
}
