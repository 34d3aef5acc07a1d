//===- FileSystem.h - File-system queries and operations ------------------===//
//
// Queries answer false on any failure; operations return an
// onnc::SystemError (0 or the errno of the failed call). Nothing throws or
// logs. Relative paths resolve against the current working directory.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_SUPPORT_FILESYSTEM_H
#define ONNC_SUPPORT_FILESYSTEM_H

#include <onnc/Support/Path.h>
#include <onnc/Support/SystemError.h>

#include <cstdint>
#include <string>

namespace onnc {

enum FileType : int32_t {
  StatusError = 0,
  FileNotFound = 2,
  RegularFile = 3,
  DirectoryFile = 4,
  SymlinkFile = 5,
  BlockFile = 6,
  CharacterFile = 7,
  FifoFile = 8,
  SocketFile = 9,
  OtherType = 11,
};

struct FileStatus {
  FileType type = StatusError;
  uint32_t size = 0;        ///< st_size cut to 32 bits
  uint32_t permissions = 0; ///< st_mode & 0777
};

// Queries (lstat: a symbolic link is neither a directory nor a regular file).
bool pathExists(const Path& pPath);
bool isDirectory(const Path& pPath);
bool isRegularFile(const Path& pPath);
bool isSymlink(const Path& pPath);
bool isReadable(const Path& pPath);
bool isWritable(const Path& pPath);
/// access(X_OK); for the super-user at least one execute bit must be set too.
bool isExecutable(const Path& pPath);

/// lstat of the path; on failure only the type is written.
void pathStatus(const Path& pPath, FileStatus& pStatus);
/// fstat of an open descriptor.
void fileStatus(int pFD, FileStatus& pStatus);

// Single steps.
SystemError makeDirectory(const Path& pPath, unsigned pMode);
SystemError removePath(const Path& pPath);
SystemError changeDirectory(const Path& pPath);
SystemError renamePath(const Path& pFrom, const Path& pTo);
SystemError makeSymlink(const Path& pTarget, const Path& pLink);
SystemError readLink(Path& pOut, const Path& pPath);
SystemError currentDirectory(Path& pOut);
bool setPermissions(const Path& pPath, unsigned pMode);
bool realPath(Path& pOut, const Path& pPath);

/// Creates the directory and its missing ancestors (mode 0775 less the
/// umask). True when the directory exists afterwards; false (errno set)
/// when one of them could not be created.
bool makeDirectories(const Path& pPath);

// Canonical paths.
bool canonicalizePath(Path& pPath);
bool canonicalizeInto(Path& pOut, const Path& pPath);
Path canonicalPath(const Path& pPath);

// Program search along a ':'-separated directory list (PATH by default).
bool findProgramIn(Path& pOut, const std::string& pName, const std::string& pDirs);
bool findProgram(Path& pOut, const std::string& pName);
bool findCanonicalProgramIn(Path& pOut, const std::string& pName, const std::string& pDirs);
bool findCanonicalProgram(Path& pOut, const std::string& pName);

/// Removes a file or a whole directory tree.
SystemError removeAll(const Path& pPath);

/// True when the two files' contents differ (optionally ignoring white
/// space); a file that cannot be opened differs.
bool filesDiffer(const Path& pA, const Path& pB, bool pSkipWhiteSpace = false);

} // namespace onnc

#endif
