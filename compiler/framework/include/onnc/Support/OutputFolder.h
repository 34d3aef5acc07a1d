//===- OutputFolder.h - Files written below a folder opened once ----------===//
//
// Every file that the compiler and its tools write is written by one rule:
// the output folder is opened once, where it is checked, and every file and
// sub-folder below it is made, written and renamed relative to that
// descriptor (openat, mkdirat, renameat2). A new file is filled only through
// the descriptor that made it (a file of no name, O_TMPFILE, where the file
// system makes one), and whatever a rename moves is compared with that
// descriptor: a file, FIFO or link that another process renamed over the
// temporary is never put in place, and what stands at the output name is
// replaced only when the writer's rule takes it (a regular file or link by
// default), also when it came there while the file was written.
//
// The code depends on nothing but POSIX and the standard library, so that
// the separate tools (modelseal) build it too.
//===----------------------------------------------------------------------===//
#ifndef ONNC_SUPPORT_OUTPUT_FOLDER_H
#define ONNC_SUPPORT_OUTPUT_FOLDER_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace onnc {
namespace files {

/// What a file of mode pMode is, in the words of the messages ("a FIFO",
/// "a directory", "a symbolic link", ...).
const char* kindOf(mode_t pMode);

/// Whether what stands at pName in the folder opened as pFolder (of mode
/// pMode, not followed) may be replaced by the written file.
using Replaceable = std::function<bool(int pFolder, const std::string& pName, mode_t pMode)>;

/// The default rule: a regular file or a symbolic link (the link itself is
/// replaced, never followed).
bool regularOrLink(int pFolder, const std::string& pName, mode_t pMode);

/// Fills the new file through the descriptor it is given; false (errno set)
/// when it cannot.
using Filler = std::function<bool(int pFD)>;

/// Writes pSize bytes of pData through pFD; false (errno set) on a failure.
bool writeAll(int pFD, const void* pData, size_t pSize);

/// The reading side. The descriptor of pPath opened once for reading, with
/// its size, where what was opened is a regular file; -1 otherwise (errno
/// set, EINVAL for another kind). The open does not wait on a FIFO. With
/// pFollow false a symbolic link at pPath is refused (ELOOP), not followed.
/// pKind, when given, gets the mode of what was opened (0 where nothing was).
int openRegular(const std::string& pPath, uint64_t& pSize, bool pFollow = true, mode_t* pKind = nullptr);

/// Why pPath could not be read, in the words of the messages, from what
/// openRegular left: "it is a FIFO, not a regular file", "it is a symbolic
/// link, not a regular file", or the system's reason pError.
std::string whyNotRead(int pError, mode_t pKind);

/// Reads pSize bytes at pOffset of pFD into pData; false on an error (errno
/// set) or where the file ends first (errno 0: it became shorter after its
/// size was read).
bool readAllAt(int pFD, uint64_t pOffset, void* pData, size_t pSize);

/// Copies the pSize bytes at pOffset of pFrom to pTo, a piece at a time;
/// false (errno set, EIO where pFrom ends first) on a failure.
bool copyRange(int pFrom, uint64_t pOffset, uint64_t pSize, int pTo);

/// The rule of a file written again from what was read of it (pRead, the
/// fstat of the descriptor it was read through): only that regular file is
/// replaced, never what another process put at the name meanwhile.
Replaceable onlyTheFileRead(const struct stat& pRead);

class OutputFolder;

/// Writes the file pPath whole by the folder's rule (OutputFolder::writeFile):
/// the folder it names (up to its last '/', the working directory where it
/// has none; a link the caller names there is followed) opened once, a new
/// file filled by pFill takes the name. With pAppend, what a regular file at
/// pPath holds (read through one descriptor, never through a link, a FIFO
/// never waited on) goes first in the new file, which then replaces only
/// that file; where nothing stands there the file is new. False with pError
/// naming the file and the system's reason, nothing left behind; true with
/// pError empty or holding a note to warn of.
bool writePath(const std::string& pPath, const Filler& pFill, std::string& pError, bool pAppend = false);

class OutputFolder {
public:
  OutputFolder() = default;
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;
  OutputFolder(OutputFolder&& pOther) noexcept;
  OutputFolder& operator=(OutputFolder&& pOther) noexcept;

  /// Opens the folder pPath ("" is the working directory). With pMake it is
  /// made where nothing stands (its missing parents too). With pFollow a
  /// link at pPath is followed (a folder the caller names); otherwise a
  /// link, or anything else that is no directory, is refused. False with
  /// pError (naming the path and what stands there) and errno set.
  bool open(const std::string& pPath, bool pMake, bool pFollow, std::string& pError);

  /// Opens the sub-folder pName of pParent, made with pMake, never through a
  /// link.
  bool openIn(const OutputFolder& pParent, const std::string& pName, bool pMake, std::string& pError);

  /// Opens the folder of the file pPath (see writePath) and gives the file's
  /// name in it in pName. False with pError (naming pPath) where the path
  /// names no file or its folder cannot be opened.
  bool openFolderOf(const std::string& pPath, std::string& pName, std::string& pError);

  /// Writes the file pName whole: pFill fills a new file in this folder,
  /// which then takes the name (see the file's head). pTakes decides what
  /// may be replaced; pSync flushes the new file to disk before it takes
  /// the name. False with pError and errno set: nothing stands at pName
  /// that was not there, and no new file is left behind. Where what stands
  /// at pName is refused, its mode goes to pRefused (when given; 0
  /// otherwise). True with pError empty, or with a note to warn of: what
  /// another process put at the temporary's name meanwhile stays there.
  bool writeFile(const std::string& pName, const Filler& pFill, std::string& pError,
                 const Replaceable& pTakes = regularOrLink, bool pSync = false, mode_t* pRefused = nullptr) const;

  int fd() const { return m_FD; }
  const std::string& path() const { return m_Path; }
  /// pName below this folder, as messages name it.
  std::string shown(const std::string& pName) const;

private:
  int m_FD = -1;
  std::string m_Path;
};

namespace detail {

/// The identity of a file: device and inode.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity& pOther) const { return dev == pOther.dev && ino == pOther.ino; }
};

/// What stands at pName in pFolder, not followed (nothing is opened to
/// read: a FIFO does not block). False when nothing stands there.
bool identityAt(int pFolder, const std::string& pName, Identity& pId, mode_t& pMode);

/// Exchanges the new file at pTemp (identity pMine) with what stands at
/// pName (pThere: what was looked at there, when given) and looks at both
/// once exchanged: the new file must now stand at pName, and what came out
/// must be what pTakes replaces. What was looked at and is not replaced goes
/// back where it stood; what came out and is not what was looked at (another
/// process renamed it over the temporary) is never put back at pName: it
/// stays at pTemp, the new file in place (pError then notes it). 1 done, 0
/// where pName was gone (look again), -1 refused (pError set, errno EEXIST
/// or EISDIR), -2 where the file system has no exchange.
int exchangeIn(int pFolder, const std::string& pTemp, const std::string& pName, const Identity& pMine,
               const Replaceable& pTakes, const std::string& pShown, std::string& pError,
               mode_t* pRefused = nullptr, const Identity* pThere = nullptr);

} // namespace detail

} // namespace files
} // namespace onnc

#endif
