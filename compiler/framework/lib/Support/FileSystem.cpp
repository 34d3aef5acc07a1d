//===- FileSystem.cpp -----------------------------------------------------===//
#include <onnc/Support/Directory.h>
#include <onnc/Support/FileSystem.h>
#include <onnc/Support/IOStream.h>

#include <onnc/ADT/StringRef.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace onnc;

namespace {

FileType typeOf(mode_t pMode) {
  switch (pMode & S_IFMT) {
  case S_IFREG: return RegularFile;
  case S_IFDIR: return DirectoryFile;
  case S_IFLNK: return SymlinkFile;
  case S_IFBLK: return BlockFile;
  case S_IFCHR: return CharacterFile;
  case S_IFIFO: return FifoFile;
  case S_IFSOCK: return SocketFile;
  default: return OtherType;
  }
}

void fillStatus(int pResult, const struct stat& pSt, FileStatus& pStatus) {
  if (0 != pResult) {
    pStatus.type = (ENOENT == errno || ENOTDIR == errno) ? FileNotFound : StatusError;
    return;
  }
  pStatus.type = typeOf(pSt.st_mode);
  pStatus.size = static_cast<uint32_t>(pSt.st_size);
  pStatus.permissions = pSt.st_mode & 0777;
}

bool lstatIs(const Path& pPath, mode_t pType) {
  struct stat st;
  return 0 == ::lstat(pPath.c_str(), &st) && (st.st_mode & S_IFMT) == pType;
}

SystemError result(int pReturn) { return (0 == pReturn) ? SystemError(0) : SystemError(errno); }

} // anonymous namespace

bool onnc::pathExists(const Path& pPath) {
  struct stat st;
  return 0 == ::lstat(pPath.c_str(), &st);
}

bool onnc::isDirectory(const Path& pPath) { return lstatIs(pPath, S_IFDIR); }
bool onnc::isRegularFile(const Path& pPath) { return lstatIs(pPath, S_IFREG); }
bool onnc::isSymlink(const Path& pPath) { return lstatIs(pPath, S_IFLNK); }

bool onnc::isReadable(const Path& pPath) {
  struct stat st;
  return 0 == ::stat(pPath.c_str(), &st) && 0 == ::access(pPath.c_str(), R_OK);
}

bool onnc::isWritable(const Path& pPath) {
  struct stat st;
  return 0 == ::stat(pPath.c_str(), &st) && 0 == ::access(pPath.c_str(), W_OK);
}

bool onnc::isExecutable(const Path& pPath) {
  struct stat st;
  if (0 != ::stat(pPath.c_str(), &st) || 0 != ::access(pPath.c_str(), X_OK))
    return false;
  // The super-user passes access(X_OK) for any file.
  if (0 == ::getuid() && 0 == (st.st_mode & 0111))
    return false;
  return true;
}

void onnc::pathStatus(const Path& pPath, FileStatus& pStatus) {
  struct stat st;
  int r = ::lstat(pPath.c_str(), &st);
  fillStatus(r, st, pStatus);
}

void onnc::fileStatus(int pFD, FileStatus& pStatus) {
  struct stat st;
  int r = ::fstat(pFD, &st);
  fillStatus(r, st, pStatus);
}

SystemError onnc::makeDirectory(const Path& pPath, unsigned pMode) {
  return result(::mkdir(pPath.c_str(), pMode));
}

SystemError onnc::removePath(const Path& pPath) { return result(::remove(pPath.c_str())); }

SystemError onnc::changeDirectory(const Path& pPath) { return result(::chdir(pPath.c_str())); }

SystemError onnc::renamePath(const Path& pFrom, const Path& pTo) {
  return result(::rename(pFrom.c_str(), pTo.c_str()));
}

SystemError onnc::makeSymlink(const Path& pTarget, const Path& pLink) {
  return result(::symlink(pTarget.c_str(), pLink.c_str()));
}

SystemError onnc::readLink(Path& pOut, const Path& pPath) {
  char buffer[4095];
  ssize_t n = ::readlink(pPath.c_str(), buffer, sizeof(buffer));
  if (n < 0)
    return errno;
  pOut.assign(buffer, static_cast<size_t>(n));
  return SystemError::Success;
}

SystemError onnc::currentDirectory(Path& pOut) {
  std::vector<char> buffer(256);
  while (true) {
    if (nullptr != ::getcwd(buffer.data(), buffer.size())) {
      pOut = Path(buffer.data());
      return SystemError::Success;
    }
    if (ERANGE != errno)
      return errno;
    buffer.resize(buffer.size() * 2);
  }
}

bool onnc::setPermissions(const Path& pPath, unsigned pMode) {
  return 0 == ::chmod(pPath.c_str(), pMode);
}

bool onnc::realPath(Path& pOut, const Path& pPath) {
  char* resolved = ::realpath(pPath.c_str(), nullptr);
  if (nullptr == resolved)
    return false;
  pOut = Path(resolved);
  std::free(resolved);
  return true;
}

bool onnc::makeDirectories(const Path& pPath) {
  // The parent of "/x" is the empty path: the root, which exists.
  if (pPath.empty())
    return true;
  struct stat st;
  if (0 == ::stat(pPath.c_str(), &st) && S_ISDIR(st.st_mode))
    return true;
  Path parent = pPath.parent();
  if (parent == pPath) {
    errno = ENOENT;
    return false;
  }
  if (!makeDirectories(parent))
    return false;
  if (0 == ::mkdir(pPath.c_str(), 0775))
    return true;
  int err = errno;
  // Someone else made it meanwhile, or the text ends in '/'.
  if (EEXIST == err && 0 == ::stat(pPath.c_str(), &st) && S_ISDIR(st.st_mode))
    return true;
  errno = err;
  return false;
}

//===----------------------------------------------------------------------===//
// Canonical paths
//===----------------------------------------------------------------------===//
bool onnc::canonicalizePath(Path& pPath) {
  if (!pPath.isAbsolute())
    pPath.makeAbsolute();
  return pPath.canonicalize();
}

bool onnc::canonicalizeInto(Path& pOut, const Path& pPath) {
  pOut = pPath;
  return canonicalizePath(pOut);
}

Path onnc::canonicalPath(const Path& pPath) {
  Path result(pPath);
  canonicalizePath(result);
  return result;
}

//===----------------------------------------------------------------------===//
// Program search
//===----------------------------------------------------------------------===//
namespace {

/// Whether pCandidate, directly or through symbolic links, is a regular
/// file; pResolved receives the file reached.
bool reachesRegularFile(const Path& pCandidate, Path& pResolved) {
  Path current(pCandidate);
  if (isRegularFile(current)) {
    pResolved = current;
    return true;
  }
  while (isSymlink(current)) {
    Path next;
    if (!realPath(next, current))
      return false;
    current = next;
    if (isRegularFile(current)) {
      pResolved = current;
      return true;
    }
  }
  return false;
}

bool searchProgram(Path& pOut, const std::string& pName, const std::string& pDirs,
                   bool pCanonical) {
  auto accept = [&](const Path& pCandidate) -> bool {
    if (!isExecutable(pCandidate))
      return false;
    Path resolved;
    if (!reachesRegularFile(pCandidate, resolved))
      return false;
    Path found = pCanonical ? resolved : pCandidate;
    if (pCanonical) {
      if (!found.isAbsolute())
        found.makeAbsolute();
      found.canonicalize();
    }
    pOut = found;
    return true;
  };

  if (std::string::npos != pName.find('/'))
    return accept(Path(pName));

  StringRef list(pDirs);
  size_t pos = 0;
  bool first = true;
  while (true) {
    size_t start;
    if (first) {
      start = 0;
      first = false;
    } else {
      start = list.findFirstNotOf(':', pos);
      if (StringRef::npos == start)
        break;
    }
    size_t end = list.findFirstOf(':', start);
    if (StringRef::npos == end)
      end = list.size();
    std::string entry = list.substr(start, end - start).str();
    if (entry.empty())
      entry = "."; // an empty first entry is the current directory
    Path candidate(entry);
    candidate.append(Path(pName));
    if (accept(candidate))
      return true;
    if (end >= list.size())
      break;
    pos = end;
  }
  return false;
}

} // anonymous namespace

bool onnc::findProgramIn(Path& pOut, const std::string& pName, const std::string& pDirs) {
  return searchProgram(pOut, pName, pDirs, false);
}

bool onnc::findProgram(Path& pOut, const std::string& pName) {
  const char* path = std::getenv("PATH");
  if (nullptr == path)
    return false;
  return findProgramIn(pOut, pName, path);
}

bool onnc::findCanonicalProgramIn(Path& pOut, const std::string& pName, const std::string& pDirs) {
  return searchProgram(pOut, pName, pDirs, true);
}

bool onnc::findCanonicalProgram(Path& pOut, const std::string& pName) {
  const char* path = std::getenv("PATH");
  if (nullptr == path)
    return false;
  return findCanonicalProgramIn(pOut, pName, path);
}

//===----------------------------------------------------------------------===//
// Removal
//===----------------------------------------------------------------------===//
SystemError onnc::removeAll(const Path& pPath) {
  if (!pathExists(pPath))
    return SystemError::Success;
  std::vector<Path> work;
  work.push_back(pPath);
  while (!work.empty()) {
    Path last = work.back();
    if (0 == ::remove(last.c_str())) {
      work.pop_back();
      continue;
    }
    int err = errno;
    if (ENOTEMPTY != err && EEXIST != err)
      return err;
    Directory dir(last);
    if (dir.status().isFailure())
      return dir.status(); // cannot be listed: it would never empty
    if (0 == dir.size())
      return err;          // not empty, yet nothing listed
    for (const Directory::Entry& e : dir)
      work.push_back(last + e.path);
  }
  return SystemError::Success;
}

bool onnc::filesDiffer(const Path& pA, const Path& pB, bool pSkipWhiteSpace) {
  FILE* a = std::fopen(pA.c_str(), "r");
  FILE* b = std::fopen(pB.c_str(), "r");
  bool differ = false;
  if (nullptr == a || nullptr == b) {
    differ = true;
  } else {
    while (true) {
      int ca = std::getc(a), cb = std::getc(b);
      if (pSkipWhiteSpace) {
        while (EOF != ca && std::isspace(ca))
          ca = std::getc(a);
        while (EOF != cb && std::isspace(cb))
          cb = std::getc(b);
      }
      if (EOF == ca || EOF == cb) {
        differ = (ca != cb);
        break;
      }
      if (ca != cb) {
        differ = true;
        break;
      }
    }
  }
  if (a)
    std::fclose(a);
  if (b)
    std::fclose(b);
  return differ;
}

//===----------------------------------------------------------------------===//
// Input stream on a named file
//===----------------------------------------------------------------------===//
BasicIFStream::BasicIFStream(const Path& pPath, unsigned pMode) : BasicIStream(nullptr) {
  rdbuf(&m_Buf);
  if (nullptr == m_Buf.open(pPath.c_str(), pMode | StreamOpenMode::Input))
    setstate(std::ios_base::failbit);
  else
    clear();
}
