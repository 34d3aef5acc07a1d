//===- Files.h - Whole-file reads and all-or-nothing writes ---------------===//
#ifndef QELV_MODELSEAL_FILES_H
#define QELV_MODELSEAL_FILES_H

#include "Seal.h"

#include <string>

namespace qelv {
namespace seal {

// Opens `pPath` for reading when it is a regular file: its kind is looked at
// before the open (a FIFO, device, socket or directory is refused by name,
// never opened) and again on what was opened, and the open never waits.
// Returns the descriptor, or -1 with `pError` set; `pShown` names the file
// in the messages.
int openRegularFile(const std::string& pPath, const std::string& pShown, std::string& pError);

// Reads the regular file `pPath` whole into `pData`. Returns kOk, or
// kBadInput with `pError` set when it cannot be opened, positioned, read or
// buffered, is not a regular file, or is empty.
int readWholeFile(const std::string& pPath, Bytes& pData, std::string& pError);

// Writes `pData` to `pPath` through a temporary file in the same directory
// that is renamed over `pPath` only when every byte is on disk: a failed
// write leaves no partial file and an existing `pPath` unchanged. Only a
// missing path or a regular file is written: a directory, device, FIFO,
// socket or symbolic link at `pPath` is refused and stays as it is. Returns
// kOk (`pError` empty, or a note to warn of: what another process put at
// the temporary's name meanwhile stays there) or kWriteFailed with `pError`
// set.
int writeWholeFile(const std::string& pPath, const Bytes& pData, std::string& pError);

} // namespace seal
} // namespace qelv

#endif
