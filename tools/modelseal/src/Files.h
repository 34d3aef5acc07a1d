//===- Files.h - Whole-file reads and all-or-nothing writes ---------------===//
#ifndef QELV_MODELSEAL_FILES_H
#define QELV_MODELSEAL_FILES_H

#include "Seal.h"

#include <string>

namespace qelv {
namespace seal {

// Reads the regular file `pPath` whole into `pData`. Returns kOk, or
// kBadInput with `pError` set when it cannot be opened, positioned, read or
// buffered, is not a regular file, or is empty.
int readWholeFile(const std::string& pPath, Bytes& pData, std::string& pError);

// Writes `pData` to `pPath` through a temporary file in the same directory
// that is renamed over `pPath` only when every byte is on disk: a failed
// write leaves no partial file and an existing `pPath` unchanged. Returns kOk
// or kWriteFailed with `pError` set.
int writeWholeFile(const std::string& pPath, const Bytes& pData, std::string& pError);

} // namespace seal
} // namespace qelv

#endif
