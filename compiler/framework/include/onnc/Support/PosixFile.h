//===- PosixFile.h - A handle on one open file descriptor -----------------===//
//
//     onnc::PosixFile file;
//     onnc::SystemError err = file.open(path, onnc::PosixFile::ReadOnly);
//     if (err.isFailure()) return err;
//     file.read(buffer, 0, file.size());
//     return file.close();
//
// Every operation returns an onnc::SystemError: 0, the errno of the failed
// call, EACCES for an operation in the wrong state (open on an open handle,
// read without the read bit, ...) and EBADF for a mapping of a closed handle.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_SUPPORT_POSIXFILE_H
#define ONNC_SUPPORT_POSIXFILE_H

#include <onnc/Support/Path.h>
#include <onnc/Support/SystemError.h>

#include <cstddef>
#include <cstdint>

namespace onnc {

class PosixFile {
public:
  enum OpenMode {
    NotOpen = 0,
    ReadOnly = 1,
    WriteOnly = 2,
    ReadWrite = 3,
    Append = 4,
    Create = 8,
    Truncate = 16,
    InvalidMode = 255,
  };

  /// One hexadecimal digit per class (0x644: rw-r--r--).
  enum Permission {
    OwnerRead = 0x400,
    OwnerWrite = 0x200,
    OwnerExecute = 0x100,
    GroupRead = 0x40,
    GroupWrite = 0x20,
    GroupExecute = 0x10,
    OthersRead = 0x4,
    OthersWrite = 0x2,
    OthersExecute = 0x1,
    NoPermissionGiven = 0xffff,
  };

  /// The open(2) flags of an open mode.
  static int toOpenFlags(unsigned pMode);
  /// The POSIX mode bits of a permission value.
  static unsigned toModeBits(unsigned pPermission);

  PosixFile();
  ~PosixFile();

  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  SystemError open(const Path& pPath, unsigned pMode, unsigned pPermission = NoPermissionGiven);
  /// Adopts an open descriptor.
  SystemError attach(int pFD, unsigned pMode);
  SystemError close();

  bool isOpened() const;
  bool isReadable() const { return 0 != (m_OpenMode & ReadOnly); }
  bool isWritable() const { return 0 != (m_OpenMode & WriteOnly); }
  bool isReadWrite() const { return isReadable() && isWritable(); }

  SystemError read(void* pBuffer, size_t pOffset, size_t pCount);
  SystemError write(const void* pData, size_t pOffset, size_t pCount);
  SystemError truncate(size_t pLength);
  SystemError map(void*& pAddress, size_t pOffset, size_t pLength);
  SystemError unmap(void* pAddress, size_t pLength);
  /// flock with the operation value unchanged (LOCK_SH, LOCK_EX, ...).
  SystemError lock(int pOperation);
  SystemError unlock();
  SystemError sync();

  const Path& path() const { return m_Path; }
  int fd() const { return m_FD; }
  /// The size at open (cut to 32 bits) or after a truncate.
  uint32_t size() const { return m_Size; }
  unsigned mode() const { return m_OpenMode; }

private:
  /// Takes the size of the open descriptor into m_Size (0 when fstat fails).
  SystemError readSize();

  Path m_Path;
  int m_FD;
  uint32_t m_Size;
  unsigned m_OpenMode;
};

} // namespace onnc

#endif
