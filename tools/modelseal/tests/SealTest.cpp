//===- SealTest.cpp - Sealing, opening, keys and files --------------------===//
#include "Files.h"
#include "Seal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

using namespace qelv::seal;

// Something may take a path's place right after the reader looked it up
// (its stat) or while the writer writes (its fsync): these stand in for the
// library's calls and run the armed change once, then do the call itself.
namespace {
// The one path whose look-up fires gAfterLookUp. It is compared as exact text, so a test must set
// the same spelling it hands to the reader.
std::string gLookedUp;
// Armed by a test and emptied by stat() when it fires, so an empty value after a read also proves
// that the read looked the path up.
std::function<void()> gAfterLookUp;
// Armed for the next fsync() on whichever descriptor comes first, as there is no path to match. A
// test must clear it after the write, in case the write never got as far as syncing.
std::function<void()> gWhileWritten;
} // namespace

// Defined in the test program with C linkage, so the reader's calls to stat() bind to it. It goes
// through fstatat(), since calling stat() here would only call itself; the flags value 0 follows
// links as stat() does.
extern "C" int stat(const char* pPath, struct stat* pBuf) __THROW {
  // The look-up comes before the change, so the caller gets the facts of the old file while the
  // path already holds the new one.
  const int result = ::fstatat(AT_FDCWD, pPath, pBuf, 0);
  if (gAfterLookUp && gLookedUp == pPath) {
    // The change is moved to a local and the global set to null before it runs. A moved-from
    // std::function has no specified state, and a stat() of the same path inside the change must
    // not fire it again.
    auto change = std::move(gAfterLookUp);
    gAfterLookUp = nullptr;
    change();
  }
  return result;
}

// Here the change runs before the sync, so it takes place while the writer is still inside its
// write. The raw system call avoids calling this function again.
extern "C" int fsync(int pFd) {
  if (gWhileWritten) {
    auto change = std::move(gWhileWritten);
    gWhileWritten = nullptr;
    change();
  }
  return int(::syscall(SYS_fsync, pFd));
}

namespace {

// Byte i is pSeed + 7 * i modulo 256: makeKey(1) gives 1, 8, 15 and so on up to 218. Two different
// seeds differ in every byte of the key.
Key makeKey(uint8_t pSeed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i)
    k[i] = uint8_t(pSeed + 7 * i);
  return k;
}

// The first 8 bytes are the magic, and the rest follow i * 31 + 3 modulo 256, so byte 8 is 251 and
// byte 9 is 26. The contents depend on the size alone; a size under 8 gives just the start of the
// magic.
Bytes makeModel(size_t pSize) {
  Bytes b(pSize);
  const char magic[8] = {'Q', 'E', 'L', 'V', 0, 0, 0, 0};
  for (size_t i = 0; i < pSize; ++i)
    b[i] = i < 8 ? uint8_t(magic[i]) : uint8_t(i * 31 + 3);
  return b;
}

Bytes sealed(const Bytes& pPlain, const Key& pKey, uint32_t pLevel = 1) {
  Bytes out;
  std::string why;
  // EXPECT, not ASSERT: a gtest ASSERT returns without a value and does not compile in a function
  // that returns one. After a failure the caller still gets whatever is in `out`.
  EXPECT_EQ(sealModel(pPlain, pKey, pLevel, out, why), kOk) << why;
  return out;
}

std::string scratchDir() {
  // A writable array, because mkdtemp() replaces the X's in place. The pointer it returns points
  // into this array, and the return statement copies the text into a string before the array goes.
  char dir[] = "/tmp/modelseal_test.XXXXXX";
  const char* made = ::mkdtemp(dir);
  EXPECT_NE(made, nullptr);
  return made ? made : "/tmp";
}

/// The names in a directory, sorted, without "." and "..".
std::vector<std::string> entriesOf(const std::string& pDir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, which fails a comparison with a list of
  // expected names.
  if (DIR* d = ::opendir(pDir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    ::closedir(d);
  }
  // readdir() promises no order, so the names are sorted to let tests compare the whole list
  // exactly.
  std::sort(names.begin(), names.end());
  return names;
}

// Replaces what the file held. The text is written by its length, so raw key bytes go out
// unchanged, and the stream's destructor closes the file before the caller reads it.
void writeText(const std::string& pPath, const std::string& pText) {
  std::ofstream f(pPath, std::ios::binary);
  f << pText;
}

} // namespace

TEST(Seal, EachLevelOpensToTheSameBytesWithTheHeaderItRecords) {
  const Key key = makeKey(1);
  for (uint32_t level : {1u, 2u, 3u}) {
    const Bytes plain = makeModel(1000 + level);
    const Bytes box = sealed(plain, key, level);
    ASSERT_EQ(box.size(), kHeaderSize + plain.size() + kTagSize);
    // The magic's 8 bytes and then the version 1 in little-endian order. The length 12 is given
    // explicitly because the literal holds zero bytes, at which a plain C string would end.
    EXPECT_EQ(std::string(box.begin(), box.begin() + 12), std::string("CYPTQELV\x01\0\0\0", 12));
    Header header;
    std::string why;
    ASSERT_EQ(readHeader(box, header, why), kOk) << why;
    EXPECT_EQ(header.version, 1u);
    EXPECT_EQ(header.level, level);
    EXPECT_EQ(header.cipher, kCipherAes256Gcm);
    // Looks for 32 consecutive model bytes anywhere in the sealed file. They start at offset 8,
    // past the magic, where the model's own pattern begins.
    EXPECT_EQ(header.length, plain.size());
    // The model does not show through.
    EXPECT_EQ(std::search(box.begin(), box.end(), plain.begin() + 8, plain.begin() + 40), box.end());
    Bytes back;
    ASSERT_EQ(openModel(box, key, back, why), kOk) << why;
    EXPECT_EQ(back, plain);
  }
}

TEST(Seal, TwoSealingsOfOneModelDiffer) {
  const Key key = makeKey(2);
  const Bytes plain = makeModel(64);
  // With key and model equal, only something fresh in each sealing, such as its nonce, can make
  // the two differ. GCM loses its protection when a nonce is used twice under one key.
  EXPECT_NE(sealed(plain, key), sealed(plain, key));
}

TEST(Seal, AWrongKeyOrAnyChangedByteIsRefusedAndGivesNothing) {
  const Key key = makeKey(3);
  const Bytes plain = makeModel(200);
  const Bytes box = sealed(plain, key, 2);
  std::string why;
  // A marker value: if it is still there after a refused open, the output was neither cleared nor
  // partly filled.
  Bytes back = {42};
  EXPECT_EQ(openModel(box, makeKey(4), back, why), kNotAuthentic);
  EXPECT_NE(why.find("key is wrong or the file was changed"), std::string::npos);
  EXPECT_EQ(back, Bytes{42});
  // Flips the lowest bit of one byte at a time, over header, body and tag. Which status comes back
  // depends on the byte: a broken magic is not a sealed file, while a changed tag fails
  // authentication.
  for (size_t i = 0; i < box.size(); ++i) {
    Bytes changed = box;
    changed[i] ^= 0x01;
    const int status = openModel(changed, key, back, why);
    EXPECT_TRUE(status == kNotAuthentic || status == kNotSealed) << "byte " << i;
    EXPECT_EQ(back, Bytes{42}) << "byte " << i;
  }
}

TEST(Seal, EveryTruncationAndExtensionIsNotASealedModel) {
  const Key key = makeKey(5);
  const Bytes box = sealed(makeModel(100), key);
  std::string why;
  Bytes back;
  // Runs from the empty file to one byte short of the whole. Short cuts lack room for a header and
  // tag; longer ones disagree with the length that the header records.
  for (size_t n = 0; n < box.size(); ++n) {
    Bytes cut(box.begin(), box.begin() + n);
    EXPECT_EQ(openModel(cut, key, back, why), kNotSealed) << n;
  }
  Bytes longer = box;
  longer.push_back(0);
  EXPECT_EQ(openModel(longer, key, back, why), kNotSealed);
  EXPECT_NE(why.find("truncated or changed"), std::string::npos);
}

TEST(Seal, HeaderFieldsAreChecked) {
  const Bytes box = sealed(makeModel(32), makeKey(6));
  // One overwritten byte in a good level 1 file of 32 model bytes, and a part of the message it
  // must cause. The header takes 48 bytes and the tag 16, so the file has 32 + 64 = 96 bytes.
  struct Case {
    size_t at;
    uint8_t value;
    const char* text;
  } cases[] = {
      {0, 'X', "does not begin with \"CYPTQELV\""},
      {8, 2, "format version 2 is not supported"},
      {16, 4, "sealing level 4 is not 1, 2 or 3"},
      {16, 0, "sealing level 0"},
      {20, 2, "cipher 2 is not known"},
      {44, 1, "reserved header bytes"},
      {31, 0x80, "truncated or changed"},
      // Each field is read whole, little-endian: its highest byte counts too.
      {15, 1, "format version 72057594037927937 is not supported"},
      {19, 1, "sealing level 16777217 is not"},
      {23, 1, "cipher 16777217 is not known"},
      {47, 1, "reserved header bytes 44-47"},
      {24, 33, "a sealed model of 33 bytes takes 97: the file is truncated or changed"},
      {24, 31, "the file holds 96 bytes, but a sealed model of 31 bytes takes 95"},
      {31, 0x01, "of 72057594037927968 bytes takes more: the file"},
  };
  for (const Case& c : cases) {
    Bytes changed = box;
    // The byte is set, not flipped, and the field's other bytes stay. A 1 in byte 15 on top of
    // version 1 reads as 2^56 + 1 = 72057594037927937; a 1 in byte 19 makes level 1 into 2^24 + 1
    // = 16777217. A recorded length of 33 needs 33 + 64 = 97 bytes where the file has 96.
    changed[c.at] = c.value;
    Header header;
    std::string why;
    EXPECT_EQ(readHeader(changed, header, why), kNotSealed) << c.text;
    EXPECT_NE(why.find(c.text), std::string::npos) << why;
  }
}

TEST(Seal, AnEmptyModelIsHeaderAndTagAlone) {
  // The smallest sealed file: its header and tag, recording 0 model bytes.
  const Key key = makeKey(8);
  const Bytes box = sealed(Bytes{}, key);
  ASSERT_EQ(box.size(), kHeaderSize + kTagSize);
  Header header;
  std::string why;
  ASSERT_EQ(readHeader(box, header, why), kOk) << why;
  EXPECT_EQ(header.length, 0u);
  // Starts non-empty, so a successful open of an empty model has to clear the output and not
  // merely leave it alone.
  Bytes back = {42};
  ASSERT_EQ(openModel(box, key, back, why), kOk) << why;
  EXPECT_TRUE(back.empty());
  // The header and tag alone still authenticate: another key, a changed
  // nonce or a changed tag do not open.
  const char* refusal = "does not open with this key";
  back = {42};
  EXPECT_EQ(openModel(box, makeKey(9), back, why), kNotAuthentic);
  EXPECT_NE(why.find(refusal), std::string::npos) << why;
  // Bytes 32 and 43 are the first and last of the 12-byte nonce. With no body the tag follows the
  // header directly, so kHeaderSize and the last byte are the ends of the tag.
  for (size_t at : {size_t(32), size_t(43), kHeaderSize, box.size() - 1}) {
    Bytes changed = box;
    changed[at] ^= 0x01;
    EXPECT_EQ(openModel(changed, key, back, why), kNotAuthentic) << "byte " << at;
    EXPECT_NE(why.find(refusal), std::string::npos) << why;
  }
  // Checked once after the wrong key and the four changed files: none of those refusals touched
  // the output.
  EXPECT_EQ(back, Bytes{42});
  // One byte fewer is no sealed file.
  const Bytes cut(box.begin(), box.end() - 1);
  EXPECT_EQ(readHeader(cut, header, why), kNotSealed);
  EXPECT_NE(why.find("shorter than a sealed model's header and tag"), std::string::npos) << why;
  EXPECT_EQ(openModel(cut, key, back, why), kNotSealed);
}

TEST(Seal, MutatedFilesNeverOpen) {
  const Key key = makeKey(7);
  const Bytes box = sealed(makeModel(300), key, 3);
  // The seed is fixed, so a failing round number can be run again in the same build and meet the
  // same edits.
  std::mt19937 rng(1530);
  Bytes back;
  std::string why;
  for (int round = 0; round < 2000; ++round) {
    Bytes m = box;
    // One to four edits, applied on top of each other, so a later edit can work on a file already
    // cut or lengthened.
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
      case 0:
        // The mask is 1 to 255 and never 0, so this edit does change the byte it picks.
        m[rng() % m.size()] ^= uint8_t(1 + rng() % 255);
        break;
      case 1:
        // The new size is between 0 and the present one, so this can cut the file to nothing or
        // leave it whole, but never lengthens it.
        m.resize(rng() % (m.size() + 1));
        break;
      default:
        // The position may equal the size, which appends the byte at the end.
        m.insert(m.begin() + long(rng() % (m.size() + 1)), uint8_t(rng()));
        break;
      }
      // An empty file gets one byte back, because the byte-changing edit takes a remainder by
      // m.size() and would divide by zero on the next pass.
      if (m.empty())
        m.push_back(0);
    }
    // Edits can cancel out or do nothing, for example a resize to the full size. An unchanged file
    // opens rightly, so that round is skipped.
    if (m == box)
      continue;
    EXPECT_NE(openModel(m, key, back, why), kOk) << round;
  }
}

TEST(Level, OnlyOneTwoAndThreeInDecimal) {
  EXPECT_EQ(parseLevel("1"), 1);
  EXPECT_EQ(parseLevel("2"), 2);
  EXPECT_EQ(parseLevel("3"), 3);
  // The text's decimal value: a sign and leading zeros are part of it.
  EXPECT_EQ(parseLevel("01"), 1);
  EXPECT_EQ(parseLevel("+1"), 1);
  EXPECT_EQ(parseLevel("003"), 3);
  EXPECT_EQ(parseLevel("+2"), 2);
  // 0 is the answer for a refused text, which works because 0 is no level. The list covers values
  // outside 1 to 3, one too large for 64 bits, signs without digits, and characters before or
  // after the number.
  for (const char* bad : {"0", "4", "-1", "-0", "", "2x", " 2", "1.0", "abc", "99999999999999999999", "+", "-",
                          "+-1", "00", "2 ", "1\n", "\xd9\xa1", "0000000000000000000004"})
    EXPECT_EQ(parseLevel(bad), 0) << bad;
}

TEST(Key, HexTextAndKeyFiles) {
  const std::string hex(64, 'a');
  Key key{};
  // Blanks around the digits are accepted, but the digits must number exactly 64: 63, 65, or 63
  // and a letter outside a to f are refused below.
  EXPECT_TRUE(parseHexKey(" " + hex + "\n", key));
  EXPECT_EQ(key[0], 0xaa);
  EXPECT_FALSE(parseHexKey(hex.substr(1), key));
  EXPECT_FALSE(parseHexKey(hex + "a", key));
  EXPECT_FALSE(parseHexKey(std::string(63, 'a') + "g", key));

  const std::string dir = scratchDir();
  const std::string raw = dir + "/raw.key", text = dir + "/hex.key", bad = dir + "/bad.key";
  writeText(raw, std::string(32, '\x11'));
  // Upper-case digits with a Windows line end: the file is taken as text, and FF reads as 0xff.
  writeText(text, std::string(64, 'F') + "\r\n");
  writeText(bad, "not a key");
  std::string why;
  KeySource s;
  s.keyFile = raw.c_str();
  ASSERT_TRUE(readKey(s, key, why)) << why;
  EXPECT_EQ(key[31], 0x11);
  s.keyFile = text.c_str();
  ASSERT_TRUE(readKey(s, key, why)) << why;
  EXPECT_EQ(key[5], 0xff);

  // A null `file` or `text` stands for a setting that is not there, and an empty string counts the
  // same. The pointers borrow from strings of this test, which outlive the loop.
  struct Refusal {
    const char* file;
    const char* text;
    const char* message;
  };
  const std::string missing = dir + "/missing.key";
  const Refusal refusals[] = {
      {nullptr, nullptr, "no sealing key: set QELV_SEAL_KEY_FILE"},
      {"", "", "no sealing key"},
      {raw.c_str(), hex.c_str(), "set only one of them"},
      {bad.c_str(), nullptr, "must hold a 256-bit key"},
      {missing.c_str(), nullptr, "cannot be opened"},
      // A directory, as a FIFO, is no key file: refused before it is opened.
      {dir.c_str(), nullptr, "is not a regular file"},
      {nullptr, "xyz", "QELV_SEAL_KEY must hold exactly 64 hexadecimal digits"},
  };
  for (const Refusal& r : refusals) {
    // Both settings are assigned for each case, since `s` is reused and a value left from the case
    // before would give the "set only one" refusal.
    s.keyFile = r.file;
    s.keyText = r.text;
    // Cleared so that a message from the previous case cannot satisfy the search below.
    why.clear();
    EXPECT_FALSE(readKey(s, key, why)) << r.message;
    EXPECT_NE(why.find(r.message), std::string::npos) << why;
    // A refusal must not repeat key text. The case that sets both a file and the 64 a's is the one
    // that could.
    EXPECT_EQ(why.find("aaaa"), std::string::npos);
  }
  std::remove(raw.c_str());
  std::remove(text.c_str());
  std::remove(bad.c_str());
  ::rmdir(dir.c_str());
}

// The file of a key is read to 4,096 bytes; blanks around 64 hexadecimal
// digits are taken, one byte more than 32 raw bytes is not.
TEST(Key, KeyFilesAtTheirBounds) {
  const std::string hex = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
  const std::string dir = scratchDir();
  const std::string path = dir + "/k.key";
  // The first case is 4096 - 64 - 1 = 4031 blanks, 64 digits and a newline, 4096 bytes in all and
  // just within the limit; one blank more makes 4097 and is refused. 32 raw bytes and a newline
  // are 33 bytes, neither a raw key nor hexadecimal text.
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {std::string(4096 - 64 - 1, ' ') + hex + "\n", true},
      {std::string(4096 - 64, ' ') + hex + "\n", false},
      {"\t\r\n" + hex + " \t\r\n", true},
      {std::string(32, '\x5a') + "\n", false},
      {std::string(31, '\x5a'), false},
      {hex.substr(0, 62) + "\n", false},
  };
  for (const Case& c : cases) {
    writeText(path, c.text);
    KeySource s;
    s.keyFile = path.c_str();
    Key key{};
    std::string why;
    EXPECT_EQ(readKey(s, key, why), c.taken) << c.text.size() << " " << why;
    if (c.taken) {
      // The first and last digit pairs of `hex`, 60 and f4: the blanks in front did not shift the
      // key and its end was read too.
      EXPECT_EQ(key[0], 0x60);
      EXPECT_EQ(key[31], 0xf4);
    } else {
      EXPECT_NE(why.find("must hold a 256-bit key: 32 bytes, or 64 hexadecimal digits"), std::string::npos)
          << why;
    }
  }
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
}

// Turns two digits into one byte, so "4d" gives 0x4d and an empty text gives no bytes. An odd last
// digit is dropped, and std::stoi throws where a pair does not start with a digit.
Bytes fromHex(const std::string& pHex) {
  Bytes b;
  for (size_t i = 0; i + 1 < pHex.size(); i += 2)
    b.push_back(uint8_t(std::stoi(pHex.substr(i, 2), nullptr, 16)));
  return b;
}

// The AES-256-GCM test cases 13, 14, 15 and 16 that McGrew and Viega
// published with GCM (96-bit IVs), with and without additional data.
TEST(Cipher, PublishedTestVectorsOpen) {
  // All fields are hexadecimal text. They are borrowed pointers, so the strings they come from are
  // named variables that live as long as the table.
  struct Vector {
    const char *key, *iv, *aad, *plain, *cipher, *tag;
  };
  const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string p15 = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                          "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  const std::string c15 = "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                          "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
  // 120 digits are 60 bytes, three full 16-byte blocks and one of 12, so this vector also covers a
  // partial last block.
  const std::string p16 = p15.substr(0, 120), c16 = c15.substr(0, 120);
  const std::string zeros(64, '0');
  const Vector vectors[] = {
      {zeros.c_str(), "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {zeros.c_str(), "000000000000000000000000", "", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {k15.c_str(), "cafebabefacedbaddecaf888", "", p15.c_str(), c15.c_str(),
       "b094dac5d93471bdec1a502270e3cc6c"},
      {k15.c_str(), "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       p16.c_str(), c16.c_str(), "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Vector& v : vectors) {
    Key key{};
    ASSERT_TRUE(parseHexKey(v.key, key));
    const Bytes iv = fromHex(v.iv), aad = fromHex(v.aad), body = fromHex(v.cipher);
    Bytes tag = fromHex(v.tag), plain;
    std::string why;
    // Calls the cipher directly, without the sealed file's header, so the nonce and additional
    // data can be those of the vector. An empty one passes size 0 with a pointer that may be null.
    ASSERT_EQ(openAes256Gcm(key, iv.data(), aad.data(), aad.size(), body.data(), body.size(),
                            tag.data(), plain, why),
              kOk)
        << v.tag << ": " << why;
    EXPECT_EQ(plain, fromHex(v.plain)) << v.tag;
    // One flipped bit in the last tag byte must be enough to refuse. `plain` is emptied first
    // because it still holds the text just opened; only then does its being empty afterwards show
    // that nothing was given out.
    tag[15] ^= 1;
    plain.clear();
    EXPECT_EQ(openAes256Gcm(key, iv.data(), aad.data(), aad.size(), body.data(), body.size(),
                            tag.data(), plain, why),
              kNotAuthentic)
        << v.tag;
    EXPECT_TRUE(plain.empty());
  }
}

// A key whose digits differ in every byte's two nibbles reads as the bytes
// it spells, from the key text and from a key file, as text or raw bytes.
TEST(Key, HexDigitsReadInTheirOrder) {
  const std::string hex = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
  const Bytes want = fromHex(hex);
  Key key{};
  ASSERT_TRUE(parseHexKey(hex, key));
  // Compares the whole key with bytes decoded separately by fromHex(). Swapped nibbles would turn
  // the first byte 0x60 into 0x06, which a key of repeated digits could not reveal.
  EXPECT_TRUE(std::equal(key.begin(), key.end(), want.begin()));
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_TRUE(parseHexKey(upper, key));
  EXPECT_TRUE(std::equal(key.begin(), key.end(), want.begin()));
  const std::string dir = scratchDir();
  const std::string raw = dir + "/raw.key", text = dir + "/hex.key";
  writeText(raw, std::string(want.begin(), want.end()));
  writeText(text, hex + "\n");
  for (const std::string& path : {raw, text}) {
    KeySource s;
    s.keyFile = path.c_str();
    std::string why;
    // Wiped before each read, or the right key left from the round before would hide a read that
    // filled in nothing.
    key.fill(0);
    ASSERT_TRUE(readKey(s, key, why)) << why;
    EXPECT_TRUE(std::equal(key.begin(), key.end(), want.begin())) << path;
  }
  std::remove(raw.c_str());
  std::remove(text.c_str());
  ::rmdir(dir.c_str());
}

TEST(Files, ReadsRefuseWhatIsNoModelAndWritesAreAllOrNothing) {
  const std::string dir = scratchDir();
  const std::string empty = dir + "/empty", model = dir + "/model";
  writeText(empty, "");
  Bytes data;
  std::string why;
  EXPECT_EQ(readWholeFile(dir + "/missing", data, why), kBadInput);
  EXPECT_NE(why.find("cannot be opened"), std::string::npos);
  EXPECT_EQ(readWholeFile(empty, data, why), kBadInput);
  EXPECT_NE(why.find("is empty"), std::string::npos);
  EXPECT_EQ(readWholeFile(dir, data, why), kBadInput);
  EXPECT_NE(why.find("not a regular file"), std::string::npos);

  const Bytes bytes = makeModel(77);
  ASSERT_EQ(writeWholeFile(model, bytes, why), kOk) << why;
  ASSERT_EQ(readWholeFile(model, data, why), kOk) << why;
  EXPECT_EQ(data, bytes);
  // The model gets the permissions of a file made under the umask, not
  // those of its private temporary file.
  const mode_t mask = ::umask(022);
  struct stat made;
  // Writes over the model made above, so this also covers replacing a regular file. Under the mask
  // 022 the mode must be 0666 & ~022 = 0644.
  ASSERT_EQ(writeWholeFile(model, bytes, why), kOk) << why;
  ::umask(mask);
  ASSERT_EQ(::stat(model.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0644u);
  EXPECT_EQ(writeWholeFile(dir + "/no/such/dir/out", bytes, why), kWriteFailed);
  EXPECT_NE(why.find("No such file or directory"), std::string::npos);
  // An empty path is shown as one.
  EXPECT_EQ(writeWholeFile("", bytes, why), kWriteFailed);
  EXPECT_NE(why.find("'' cannot be written"), std::string::npos) << why;
  // A directory in the output's place stays, and no temporary file is left
  // beside it (where the write made its temporary file).
  const std::string taken = dir + "/taken";
  ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
  EXPECT_EQ(writeWholeFile(taken, bytes, why), kWriteFailed);
  EXPECT_NE(why.find("'" + taken + "' cannot be written: Is a directory"), std::string::npos) << why;
  struct stat st;
  EXPECT_EQ(::stat(taken.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The exact list of names shows both that the directory stayed and that no temporary file was
  // left under whatever name.
  EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"empty", "model", "taken"}));
  std::remove(empty.c_str());
  std::remove(model.c_str());
  // rmdir() fails on a directory that is not empty, so this also shows that nothing was put inside
  // it.
  EXPECT_EQ(::rmdir(taken.c_str()), 0);
  EXPECT_EQ(::rmdir(dir.c_str()), 0);
}

namespace {

// Makes a socket file at `pPath` (its descriptor closed: the file stays).
bool makeSocket(const std::string& pPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf() cuts a path too long for sun_path, which would bind another name. The scratch paths
  // are short: 26 characters and "/model" make 32.
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", pPath.c_str());
  // bind() is what creates the socket file. It is skipped when no descriptor was made.
  const bool made = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (fd >= 0)
    ::close(fd);
  return made;
}

// A file that cannot be opened reads as empty, so compare only with text that is not empty. The
// buffer iterators keep white space, which `>>` would skip.
std::string contentOf(const std::string& pPath) {
  std::ifstream f(pPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// `kind` selects what the test puts at the path and `expected` is part of the message. A null
// `expected` means that the system's own error text is wanted instead.
struct PlaceCase {
  const char* kind;
  const char* expected;
};

} // namespace

// A read names the kind of what stands at the path, links followed.
TEST(Files, AReadNamesTheKindOfWhatIsNoRegularFile) {
  const PlaceCase cases[] = {{"directory", "is not a regular file (it is a directory)"},
                             {"fifo", "is not a regular file (it is a FIFO)"},
                             {"link to fifo", "is not a regular file (it is a FIFO)"},
                             {"socket", "is not a regular file (it is a socket)"}};
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string dir = scratchDir(), path = dir + "/model", fifo = dir + "/fifo";
    // A std::string, so that the comparisons below compare text and not pointers.
    const std::string kind = c.kind;
    if (kind == "directory")
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    else if (kind == "fifo")
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else if (kind == "link to fifo")
      ASSERT_TRUE(::mkfifo(fifo.c_str(), 0600) == 0 && ::symlink(fifo.c_str(), path.c_str()) == 0);
    else
      ASSERT_TRUE(makeSocket(path));
    Bytes data;
    std::string why;
    EXPECT_EQ(readWholeFile(path, data, why), kBadInput);
    EXPECT_NE(why.find("'" + path + "' " + c.expected), std::string::npos) << why;
    EXPECT_TRUE(data.empty());
    if (kind == "directory")
      ::rmdir(path.c_str());
    else
      ::unlink(path.c_str());
    ::unlink(fifo.c_str());
    EXPECT_EQ(::rmdir(dir.c_str()), 0);
  }
}

// A FIFO or directory that takes the model's place after the look-up is
// seen in what was opened, and neither blocks nor is read.
TEST(Files, AReadRefusesWhatTookTheFilesPlaceAfterTheLookUp) {
  for (const char* kind : {"fifo", "directory"}) {
    SCOPED_TRACE(kind);
    const std::string dir = scratchDir(), path = dir + "/model";
    writeText(path, "QELV\0\0\0\0model");
    gLookedUp = path;
    // Captures `path` and `kind` by reference, so it must not outlive this round of the loop. An
    // ASSERT in it leaves only the lambda, not the test.
    gAfterLookUp = [&] {
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(std::string(kind) == "fifo" ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);
    };
    Bytes data;
    std::string why;
    // Opening a FIFO for reading normally waits for a writer, and none comes here: a reader that
    // trusted its look-up would hang the test.
    EXPECT_EQ(readWholeFile(path, data, why), kBadInput);
    EXPECT_EQ(gAfterLookUp, nullptr) << "the read looked nothing up";
    // Disarms a change that never ran, before the variables it refers to go out of scope.
    gAfterLookUp = nullptr;
    EXPECT_NE(why.find("'" + path + "' is not a regular file"), std::string::npos) << why;
    EXPECT_TRUE(data.empty());
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    EXPECT_EQ(::rmdir(dir.c_str()), 0);
  }
}

// A symbolic link, a FIFO or a socket in the output's place is left as it is
// (a link's target too), before the write and when it came there while the
// model was written; no temporary file stays beside it.
TEST(Files, AWriteLeavesWhatIsNoRegularFileInTheOutputsPlace) {
  const PlaceCase cases[] = {{"link", "a symbolic link"},
                             {"dangling link", "a symbolic link"},
                             {"fifo", "a FIFO"},
                             {"socket", "a socket"},
                             {"directory", nullptr}};
  const Bytes bytes = makeModel(40);
  for (const bool whileWritten : {false, true}) {
    for (const PlaceCase& c : cases) {
      const std::string kind = c.kind;
      SCOPED_TRACE(kind + (whileWritten ? ", while written" : ", before"));
      // Two directories: one holds only the output's place, the other what the links point to, so
      // a stray file can be told apart by where it appears.
      const std::string dir = scratchDir(), elsewhere = scratchDir();
      const std::string path = dir + "/out", target = elsewhere + "/kept";
      writeText(target, "theirs");
      auto make = [&] {
        if (kind == "link")
          ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        else if (kind == "dangling link")
          ASSERT_EQ(::symlink((elsewhere + "/none").c_str(), path.c_str()), 0);
        else if (kind == "fifo")
          ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else if (kind == "socket")
          ASSERT_TRUE(makeSocket(path));
        else
          ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      };
      // Either fsync() puts the obstacle in place during the write, after any check made at its
      // start, or it stands there beforehand. Both must end in the same refusal.
      if (whileWritten) {
        gWhileWritten = make;
      } else {
        make();
      }
      std::string why;
      EXPECT_EQ(writeWholeFile(path, bytes, why), kWriteFailed);
      // `make` refers to variables of this round, so a change that never fired must not stay armed
      // for a later fsync().
      gWhileWritten = nullptr;
      const std::string expected = c.expected ? std::string("cannot be written: it is ") + c.expected +
                                                    ", not a regular file, and is left as it is"
                                              : "cannot be written: Is a directory";
      EXPECT_NE(why.find("'" + path + "' " + expected), std::string::npos) << why;
      struct stat st;
      // lstat() looks at the link itself. stat() would follow it to the regular target, and would
      // fail on the dangling one.
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_FALSE(S_ISREG(st.st_mode));
      EXPECT_EQ(entriesOf(dir), std::vector<std::string>{"out"});
      EXPECT_EQ(contentOf(target), "theirs");
      // Only "kept" may be here: a write through the dangling link would have created "none"
      // beside it.
      EXPECT_EQ(entriesOf(elsewhere), std::vector<std::string>{"kept"});
      if (kind == "directory")
        ::rmdir(path.c_str());
      else
        ::unlink(path.c_str());
      std::remove(target.c_str());
      EXPECT_EQ(::rmdir(dir.c_str()), 0);
      EXPECT_EQ(::rmdir(elsewhere.c_str()), 0);
    }
  }
}

// The written model takes the permissions that the umask leaves of 0666,
// whatever the umask is.
TEST(Files, AWrittenModelTakesTheUmasksPermissions) {
  const std::pair<mode_t, mode_t> cases[] = {{022, 0644}, {077, 0600}, {027, 0640}, {0, 0666}};
  const std::string dir = scratchDir(), model = dir + "/model";
  // The name `umask` hides the function inside the loop, which is why the calls are written
  // ::umask. A mask of 027 leaves 0666 & ~027 = 0640.
  for (const auto& [umask, mode] : cases) {
    SCOPED_TRACE(umask);
    std::string why;
    const mode_t held = ::umask(umask);
    // The status is kept and checked only after the old mask is back, because the mask belongs to
    // the whole process and a failed ASSERT leaves the test at once.
    const int status = writeWholeFile(model, makeModel(16), why);
    ::umask(held);
    ASSERT_EQ(status, kOk) << why;
    struct stat made;
    ASSERT_EQ(::stat(model.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, mode);
    // Removed in each round, so the next mode is that of a newly made file and not one carried
    // over from a file already there.
    std::remove(model.c_str());
  }
  EXPECT_EQ(::rmdir(dir.c_str()), 0);
}
