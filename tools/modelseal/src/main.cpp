//===- main.cpp - modelseal: seal a compiled model file -------------------===//
//
//   modelseal <input model> <output model> <level>    seal (level 1, 2 or 3)
//   modelseal --open <sealed model> <output model>     open a sealed model
//
// The key comes from the environment: QELV_SEAL_KEY_FILE (the path of a key
// file) or QELV_SEAL_KEY (64 hexadecimal digits). See README.md.
//
//===----------------------------------------------------------------------===//
#include "Files.h"
#include "Seal.h"

#include <qelv/Quoting.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace qelv::seal;

namespace {

void error(const std::string& pText) { std::fprintf(stderr, "E QELV Crypt: %s\n", pText.c_str()); }

// The note of a written file that another process's object stands beside.
void noteWritten(const std::string& pNote) {
  if (!pNote.empty())
    std::fprintf(stderr, "W QELV Crypt: %s\n", pNote.c_str());
}

void usage(std::FILE* pStream) {
  std::fprintf(pStream,
               "Usage: modelseal <input model> <output model> <encrypt level: 1, 2 or 3>\n"
               "       modelseal --open <sealed model> <output model>\n"
               "The key is read from %s (a key file) or %s (64 hexadecimal digits).\n",
               kKeyFileVariable, kKeyVariable);
}

bool loadKey(Key& pKey) {
  KeySource source;
  source.keyFile = std::getenv(kKeyFileVariable);
  source.keyText = std::getenv(kKeyVariable);
  std::string why;
  if (!readKey(source, pKey, why)) {
    error(why + "!");
    return false;
  }
  return true;
}

int seal(const char* pInput, const char* pOutput, int pLevel) {
  std::printf("D Loading model %s ...\n", qelv::quoted(pInput).c_str());
  std::fflush(stdout);
  Bytes plain;
  std::string why;
  if (readWholeFile(pInput, plain, why) != kOk) {
    error("Load model failed: " + why + "!");
    return kBadInput;
  }
  if (plain.size() < 8 || std::memcmp(plain.data(), "QELV\0\0\0\0", 8) != 0)
    std::fprintf(stderr, "W QELV Crypt: %s does not begin with the header of a compiled model file; "
                         "it is sealed all the same\n", qelv::quoted(pInput).c_str());
  Key key{};
  if (!loadKey(key))
    return kNoKey;
  Bytes sealed;
  const int status = sealModel(plain, key, uint32_t(pLevel), sealed, why);
  wipe(key);
  if (status != kOk) {
    error("Encrypt model failed: " + why + "!");
    return status;
  }
  if (writeWholeFile(pOutput, sealed, why) != kOk) {
    error("Save encrypted model failed: " + why + "!");
    return kWriteFailed;
  }
  noteWritten(why);
  std::printf("D Encrypted model (level %d) saved to %s\n", pLevel, qelv::quoted(pOutput).c_str());
  return kOk;
}

int open(const char* pInput, const char* pOutput) {
  std::printf("D Loading sealed model %s ...\n", qelv::quoted(pInput).c_str());
  std::fflush(stdout);
  Bytes sealed;
  std::string why;
  if (readWholeFile(pInput, sealed, why) != kOk) {
    error("Load model failed: " + why + "!");
    return kBadInput;
  }
  Header header;
  if (readHeader(sealed, header, why) != kOk) {
    error("Open model failed: " + qelv::quoted(pInput) + ": " + why + "!");
    return kNotSealed;
  }
  Key key{};
  if (!loadKey(key))
    return kNoKey;
  Bytes plain;
  const int status = openModel(sealed, key, plain, why);
  wipe(key);
  if (status != kOk) {
    error("Open model failed: " + qelv::quoted(pInput) + ": " + why + "!");
    return status;
  }
  if (writeWholeFile(pOutput, plain, why) != kOk) {
    error("Save opened model failed: " + why + "!");
    return kWriteFailed;
  }
  noteWritten(why);
  std::printf("D Opened model (level %u) saved to %s\n", header.level, qelv::quoted(pOutput).c_str());
  return kOk;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    usage(stdout);
    return kOk;
  }
  if (argc != 4) {
    usage(stderr);
    return kBadArguments;
  }
  if (std::strcmp(argv[1], "--open") == 0)
    return open(argv[2], argv[3]);
  const int level = parseLevel(argv[3]);
  if (level < 1 || level > 3) {
    error("Unsupport encrypt level!");
    return kBadArguments;
  }
  return seal(argv[1], argv[2], level);
}
