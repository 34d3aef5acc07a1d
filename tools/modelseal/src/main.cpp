//===- main.cpp - modelseal: seal a compiled model file -------------------===//
//
//   modelseal <input model> <output model> <level>    seal (level 1, 2 or 3)
//   modelseal --open <sealed model> <output model>     open a sealed model
//   modelseal --help                                    the usage
//
// An option it does not take, or a count of words other than these, is
// refused with the usage and status 2 (as every command of the toolkit
// refuses one), before anything is read or written. A path that begins
// with "-" is given as "./-name".
//
// The key comes from the environment: QELV_SEAL_KEY_FILE (the path of a key
// file) or QELV_SEAL_KEY (64 hexadecimal digits). See README.md.
//
//===----------------------------------------------------------------------===//
#include "Files.h"
#include "Seal.h"

#include <qelv/Quoting.h>

#include <cctype>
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

// The status of a command line it does not take.
constexpr int kUsageStatus = 2;

void usage(std::FILE* pStream) {
  std::fprintf(pStream,
               "Usage: modelseal <input model> <output model> <encrypt level: 1, 2 or 3>\n"
               "       modelseal --open <sealed model> <output model>\n"
               "       modelseal --help\n"
               "Options: --open opens a sealed model; -h, --help prints this usage.\n"
               "The key is read from %s (a key file) or %s (64 hexadecimal digits).\n",
               kKeyFileVariable, kKeyVariable);
}

// Refuses the command line with its reason and the usage.
int refuse(const std::string& pWhy) {
  std::fprintf(stderr, "modelseal error: %s\n", pWhy.c_str());
  usage(stderr);
  return kUsageStatus;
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
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return kOk;
    }
  const bool opening = argc > 1 && std::strcmp(argv[1], "--open") == 0;
  for (int i = opening ? 2 : 1; i < argc; ++i) {
    // (A level's text may begin with its sign: "-1" is a level it refuses.)
    const bool level = !opening && i == 3 && std::isdigit(static_cast<unsigned char>(argv[i][1]));
    if (argv[i][0] == '-' && argv[i][1] != '\0' && !level)
      return refuse("unknown option " + qelv::quoted(argv[i]) + " (a path that begins with \"-\" is given as " +
                    qelv::quoted(std::string("./") + argv[i]) + ")");
  }
  if (argc > 4)
    return refuse("unknown word " + qelv::quoted(argv[4]) + ": it takes " +
                  (opening ? "a sealed model and an output model" : "an input model, an output model and a level"));
  if (argc < 4) {
    static const char* const kSealing[] = {"the input model, the output model and the level",
                                           "the output model and the level", "the level"};
    static const char* const kOpening[] = {"", "the sealed model and the output model", "the output model"};
    return refuse(std::string("missing ") + (opening ? kOpening : kSealing)[argc - 1]);
  }
  if (opening)
    return open(argv[2], argv[3]);
  const int level = parseLevel(argv[3]);
  if (level < 1 || level > 3) {
    error("Unsupport encrypt level!");
    return kBadArguments;
  }
  return seal(argv[1], argv[2], level);
}
