//===- Npy.cpp - NumPy .npy and .npz files ---------------------------------===//
#include <qelv/simruntime/Npy.h>

#include <qelv/Logging.h>
#include <qelv/Quoting.h>

#include <onnc/Support/OutputFolder.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelv {

namespace {

/// The length of the UTF-8 sequence at p (before end), or 0 when the bytes
/// there are no UTF-8 character (an overlong form, a surrogate, a code point
/// past U+10FFFF, a cut sequence).
size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  // The caller must ensure p < end, since the lead byte is read unconditionally. It gives the
  // number of continuation bytes: E2 starts a three-byte sequence, so more is 2. A continuation
  // byte in lead position (10xxxxxx) or F8 and above gives -1.
  const unsigned c = *p;
  const int more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
  // Compared as a signed distance, so that a sequence cut off by the end is rejected before p[i]
  // is read beyond it.
  if (more < 0 || end - p - 1 < more)
    return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F and 0x07 for one, two and three
  // further bytes. E2 82 AC thus starts with 2, grows to 0x82 and ends as 0x20AC.
  unsigned code = more == 0 ? c : c & (0x3F >> more);
  for (int i = 1; i <= more; ++i) {
    if ((p[i] & 0xC0) != 0x80)
      return 0;
    code = (code << 6) | (p[i] & 0x3F);
  }
  // The smallest code point that needs this many further bytes. C0 80 decodes to 0 with more = 1,
  // below 0x80, and is refused as overlong.
  static const unsigned kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (code < kLeast[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return 0;
  return static_cast<size_t>(more) + 1;
}

/// pText with every byte that is no part of a UTF-8 character replaced by
/// U+FFFD, so that a message quoting a damaged file stays text.
std::string utf8Text(const std::string& pText, bool* pChanged = nullptr) {
  // Unsigned bytes are needed here: with a signed char the shifts and comparisons of utf8Length
  // would see negative values.
  const auto* p = reinterpret_cast<const unsigned char*>(pText.data());
  const auto* end = p + pText.size();
  std::string out;
  bool changed = false;
  while (p < end) {
    const size_t n = utf8Length(p, end);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      changed = true;
      // Advances by a single byte, so that a valid character right after the bad byte survives: FF
      // 61 becomes U+FFFD followed by 'a'. A cut sequence gives one replacement per byte.
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  if (pChanged)
    *pChanged = changed;
  return out;
}

// Callers quote header and member names without cleaning them, as the whole message passes through
// utf8Text here. Being noreturn, it may also stand at the end of a function that returns a value.
[[noreturn]] void fail(const std::string& pMessage) { throw std::runtime_error(utf8Text(pMessage)); }

// Builds the number from the last byte down, which makes it independent of the host's byte order:
// 76 00 gives 0x0076 = 118. pCount may be at most 8, or high bytes are shifted out.
uint64_t readLE(const unsigned char* pBytes, int pCount) {
  uint64_t v = 0;
  for (int i = pCount - 1; i >= 0; --i)
    v = (v << 8) | pBytes[i];
  return v;
}

/// The keys of a header text (from its opening brace on).
void parseHeaderText(const std::string& pHeader, uint64_t& pWordSize, std::vector<uint64_t>& pShape,
                     bool& pFortranOrder, std::string& pDtypeName) {
  // Keys are searched as plain text, so their order in the header does not matter. Everything is
  // validated here for both the file and the buffer reader; later code relies on a row-major shape
  // and on a byte count that fits.
  size_t at = pHeader.find("fortran_order");
  if (at == std::string::npos)
    fail("parse_npy_header: failed to find header keyword: 'fortran_order'");
  // 13 is the length of the keyword; the skip passes over its closing quote, the colon and blanks
  // to reach True or False.
  size_t value = pHeader.find_first_not_of("': ", at + 13);
  pFortranOrder = value != std::string::npos && pHeader.compare(value, 4, "True") == 0;
  if (pFortranOrder)
    fail("npy input file: 'fortran_order' must be false, use: arr2 = np.ascontiguousarray(arr1)");

  const size_t open = pHeader.find('(');
  const size_t close = pHeader.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos)
    fail("parse_npy_header: failed to find header keyword: '(' or ')'");
  // "(3, 4)" gives {3, 4} and "(5,)" gives {5}. "()" leaves the shape empty, which countOf takes
  // as a scalar of one element. A zero dimension is accepted.
  pShape.clear();
  for (size_t i = open + 1; i < close;) {
    if (pHeader[i] == '-')
      fail("npy input file: the shape " + pHeader.substr(open, close - open + 1) +
           " has a negative dimension");
    // Commas and blanks are stepped over. The cast is required, since isdigit is undefined for
    // negative char values.
    if (!std::isdigit(static_cast<unsigned char>(pHeader[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < close && std::isdigit(static_cast<unsigned char>(pHeader[j])))
      ++j;
    // More than ten digits cannot be a dimension (and would overflow stoll).
    const long long dim = j - i > 10 ? INT64_MAX : std::stoll(pHeader.substr(i, j - i));
    // A ten-digit number may still exceed the limit: 2147483647 passes, 2147483648 does not.
    if (dim > INT32_MAX)
      fail("npy input file: the dimension " + pHeader.substr(i, j - i) + " is too large");
    pShape.push_back(static_cast<uint64_t>(dim));
    i = j;
  }

  at = pHeader.find("descr");
  if (at == std::string::npos)
    fail("parse_npy_header: failed to find header keyword: 'descr'");
  // Searching from the colon skips the quote that closes the key itself. In 'descr': '<f4' the
  // first quote found is then the one before '<'.
  const size_t quote = pHeader.find('\'', pHeader.find(':', at));
  const size_t end = quote == std::string::npos ? quote : pHeader.find('\'', quote + 1);
  // At least two characters must lie between the quotes, so that descr[0] and descr[1] below
  // exist. A structured type, whose descr is a list, does not pass as a plain one: its text fails
  // here or in the checks that follow.
  if (quote == std::string::npos || end == std::string::npos || end < quote + 3)
    fail("npy input file: unreadable 'descr' in the header");
  const std::string descr = pHeader.substr(quote + 1, end - quote - 1);
  const char order = descr[0];
  const char kind = descr[1];
  const std::string digits = descr.substr(2);
  // Comparing the text with a fixed list also covers an empty or non-numeric rest, so stoull below
  // cannot throw.
  if (digits != "1" && digits != "2" && digits != "4" && digits != "8" && digits != "16")
    fail("npy input file: the element type '" + descr + "' is not supported");
  pWordSize = std::stoull(digits);
  // Byte order has no meaning for one-byte elements, which is why '>' passes with a word size of
  // 1.
  if (order == '>' && pWordSize > 1)
    fail("npy input file: big-endian data ('" + descr +
         "') is not supported, use: arr2 = arr1.astype(arr1.dtype.newbyteorder('<'))");
  if (order != '<' && order != '|' && order != '=' && order != '>')
    fail("npy input file: the element type '" + descr + "' is not supported");
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
    fail("npy input file: the element type '" + descr + "' is not supported");
  // The name is kind plus bit count: "<f4" gives "float32" and "|u1" gives "uint8". A bool has no
  // kind text, so "|b1" gives "8". npy_save compares this name when it appends.
  const char* kindName = kind == 'f' ? "float" : kind == 'u' ? "uint" : kind == 'i' ? "int" : "";
  pDtypeName = kindName + std::to_string(pWordSize * 8);

  // The byte count must be representable: a wrapped product would size the
  // data far smaller than the shape its readers walk.
  uint64_t bytes = pWordSize;
  // The product starts at the word size, so bytes and element count are both bounded by 2^62 after
  // each step. That is what lets countOf and makeData multiply without checks of their own.
  for (uint64_t d : pShape)
    if (__builtin_mul_overflow(bytes, d, &bytes) || bytes > (uint64_t{1} << 62))
      fail("npy input file: the array of shape " + pHeader.substr(open, close - open + 1) +
           " is too large");
}

// An empty shape gives 1 and a zero dimension gives 0. The product is unchecked: shapes read from
// a header were bounded by parseHeaderText, others are up to the caller.
uint64_t countOf(const std::vector<uint64_t>& pShape) {
  uint64_t n = 1;
  for (uint64_t d : pShape)
    n *= d;
  return n;
}

/// The bytes from the stream's position to its end, or UINT64_MAX where the
/// stream cannot seek.
uint64_t bytesLeft(std::FILE* pFile) {
  // The position is restored after measuring, so callers can go on reading from where they were.
  // With UINT64_MAX the size checks of the callers pass, and a short read is left to fread to
  // report.
  const long at = std::ftell(pFile);
  if (at < 0 || std::fseek(pFile, 0, SEEK_END) != 0)
    return UINT64_MAX;
  const long end = std::ftell(pFile);
  std::fseek(pFile, at, SEEK_SET);
  return end < at ? UINT64_MAX : static_cast<uint64_t>(end - at);
}

// Allocates the whole array, so the caller compares the announced size with the file first. The
// buffer is shared: copies of an NpyData refer to the same elements.
NpyData makeData(const std::vector<uint64_t>& pShape, uint64_t pWordSize, bool pFortran,
                 const std::string& pName) {
  NpyData d;
  d.shape = pShape;
  d.wordSize = pWordSize;
  d.fortranOrder = pFortran;
  d.valueCount = countOf(pShape);
  d.dtypeName = pName;
  d.data = std::make_shared<std::vector<char>>(d.valueCount * d.wordSize);
  return d;
}

// Closes the stream on return and also when fail throws in between. A null file is allowed; a copy
// would close the stream twice.
struct FileCloser {
  std::FILE* file;
  ~FileCloser() {
    if (file)
      std::fclose(file);
  }
};

} // namespace

void parse_npy_header(std::FILE* pFile, uint64_t& pWordSize, std::vector<uint64_t>& pShape,
                      bool& pFortranOrder, std::string& pDtypeName) {
  // Ten bytes are the magic (6), the version (2) and a two-byte header length. On return the
  // stream stands at the first data byte, which load_the_npy_file, loadMember and npy_save depend
  // on.
  unsigned char pre[10];
  if (std::fread(pre, 1, 10, pFile) != 10)
    fail("parse_npy_header: failed fread");
  if (pre[0] != 0x93 || std::memcmp(pre + 1, "NUMPY", 5) != 0)
    fail("parse_npy_header: not a .npy file (no \\x93NUMPY magic)");
  uint64_t length = 0;
  if (pre[6] == 1) {
    length = readLE(pre + 8, 2);
  } else if (pre[6] == 2 || pre[6] == 3) {
    // Versions 2 and 3 have a four-byte length. Its first half was already read with the fixed ten
    // bytes, so two more bytes complete it.
    unsigned char more[2];
    if (std::fread(more, 1, 2, pFile) != 2)
      fail("parse_npy_header: failed fread");
    unsigned char len[4] = {pre[8], pre[9], more[0], more[1]};
    length = readLE(len, 4);
  } else {
    fail("parse_npy_header: the .npy format version " + std::to_string(pre[6]) + "." +
         std::to_string(pre[7]) + " is not supported");
  }
  // Bounds the allocation below, as a four-byte length could ask for nearly 4 GiB before the read
  // has a chance to fail.
  if (length > (1u << 24))
    fail("parse_npy_header: the header is too long");
  std::string header(length, '\0');
  if (length && std::fread(&header[0], 1, length, pFile) != length)
    fail("parse_npy_header: failed fread");
  parseHeaderText(header, pWordSize, pShape, pFortranOrder, pDtypeName);
}

// The counterpart of parse_npy_header for a file held in memory. pHeaderEnd, which may be null,
// receives the offset of the first data byte; the data size itself is not compared with pSize
// here.
void parse_npy_buffer_header(const char* pBuffer, size_t pSize, uint64_t& pWordSize,
                             std::vector<uint64_t>& pShape, bool& pFortranOrder,
                             std::string& pDtypeName, size_t* pHeaderEnd) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(pBuffer);
  if (pSize < 10 || b[0] != 0x93 || std::memcmp(b + 1, "NUMPY", 5) != 0)
    fail("parse_npy_header: not a .npy file (no \\x93NUMPY magic)");
  size_t start = 10;
  // Read as a version 1 length first and replaced for versions 2 and 3, where the text starts two
  // bytes later, at 12 instead of 10.
  uint64_t length = readLE(b + 8, 2);
  if (b[6] == 2 || b[6] == 3) {
    if (pSize < 12)
      fail("parse_npy_header: failed fread");
    length = readLE(b + 8, 4);
    start = 12;
  } else if (b[6] != 1) {
    fail("parse_npy_header: the .npy format version " + std::to_string(b[6]) + "." +
         std::to_string(b[7]) + " is not supported");
  }
  // Must come before the string is built, which copies length bytes from the buffer.
  if (start + length > pSize)
    fail("parse_npy_header: failed fread");
  parseHeaderText(std::string(pBuffer + start, length), pWordSize, pShape, pFortranOrder,
                  pDtypeName);
  if (pHeaderEnd)
    *pHeaderEnd = start + length;
}

NpyData load_the_npy_file(std::FILE* pFile) {
  uint64_t wordSize = 0;
  std::vector<uint64_t> shape;
  bool fortran = false;
  std::string name;
  parse_npy_header(pFile, wordSize, shape, fortran, name);
  // Compared before makeData allocates: a small file whose header announces gigabytes then fails
  // with a message instead of claiming that memory. Bytes after the array are tolerated here;
  // loadMember sets the limit within an archive.
  const uint64_t left = bytesLeft(pFile);
  if (countOf(shape) * wordSize > left)
    fail("load_the_npy_file: failed fread (the header announces " +
         std::to_string(countOf(shape) * wordSize) + " bytes of data, the file holds " +
         std::to_string(left) + ")");
  NpyData d = makeData(shape, wordSize, fortran, name);
  // An array with a zero dimension has no bytes to read.
  if (!d.data->empty() && std::fread(d.data->data(), 1, d.data->size(), pFile) != d.data->size())
    fail("load_the_npy_file: failed fread");
  return d;
}

// Returns a stream the caller must close, or null with the reason in pWhy.
std::FILE* openToRead(const std::string& pPath, std::string& pWhy) {
  uint64_t size = 0;
  mode_t kind = 0;
  const int fd = onnc::files::openRegular(pPath, size, true, &kind);
  if (fd < 0) {
    // errno has to be used at once, before another call can change it.
    pWhy = onnc::files::whyNotRead(errno, kind);
    return nullptr;
  }
  // On success the stream owns the descriptor. On failure it does not, so the descriptor is closed
  // here, after the message was taken because close may change errno.
  std::FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    pWhy = std::strerror(errno);
    ::close(fd);
  }
  return file;
}

NpyData npy_load(const std::string& pPath) {
  std::string why;
  FileCloser f{openToRead(pPath, why)};
  if (!f.file)
    fail("npy_load: Unable to open file " + pPath + ": " + why);
  return load_the_npy_file(f.file);
}

namespace {

// What the loaders need from a local header. compressedSize is also the distance from the start of
// the member's data to the next header.
struct ZipMember {
  std::string name;
  uint16_t method = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
};

/// The next local header, or false at the end of the members.
bool nextMember(std::FILE* pFile, ZipMember& pMember) {
  // 30 is the fixed part of a local header; the name and the extra field follow. On success the
  // stream stands at the member's data.
  unsigned char h[30];
  if (std::fread(h, 1, 30, pFile) != 30)
    fail("npz_load: failed fread");
  // A local header starts with PK 03 04, the central directory after the last member with PK 01
  // 02. A central entry has 46 fixed bytes, so the read above also succeeds there.
  if (h[2] != 0x03 || h[3] != 0x04)
    return false;
  pMember.method = static_cast<uint16_t>(readLE(h + 8, 2));
  const uint16_t flags = static_cast<uint16_t>(readLE(h + 6, 2));
  pMember.compressedSize = readLE(h + 18, 4);
  pMember.uncompressedSize = readLE(h + 22, 4);
  const uint16_t nameLength = static_cast<uint16_t>(readLE(h + 26, 2));
  const uint16_t extraLength = static_cast<uint16_t>(readLE(h + 28, 2));
  std::string name(nameLength, '\0');
  if (nameLength && std::fread(&name[0], 1, nameLength, pFile) != nameLength)
    fail("npz_load: failed fread");
  std::vector<unsigned char> extra(extraLength);
  if (extraLength && std::fread(extra.data(), 1, extraLength, pFile) != extraLength)
    fail("npz_load: failed fread");
  // numpy.savez writes ZIP64 members: the sizes are then in the extra field.
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint16_t id = static_cast<uint16_t>(readLE(&extra[at], 2));
    const uint16_t length = static_cast<uint16_t>(readLE(&extra[at + 2], 2));
    if (id == 0x0001) {
      size_t field = at + 4;
      // A size is present in the ZIP64 record where its 32-bit field holds 0xFFFFFFFF,
      // uncompressed size first. field therefore advances only when that size was taken.
      if (pMember.uncompressedSize == 0xFFFFFFFFu && field + 8 <= extra.size()) {
        pMember.uncompressedSize = readLE(&extra[field], 8);
        field += 8;
      }
      if (pMember.compressedSize == 0xFFFFFFFFu && field + 8 <= extra.size())
        pMember.compressedSize = readLE(&extra[field], 8);
    }
    at += 4 + length;
  }
  // numpy.savez stores the array x as "x.npy"; callers look it up as "x".
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".npy") == 0)
    name.resize(name.size() - 4);
  // Inputs are named by text: a name of other bytes is a damaged archive.
  bool notText = false;
  const std::string shown = utf8Text(name, &notText);
  if (notText)
    fail("npz_load: the member name '" + shown + "' is not UTF-8 text");
  pMember.name = name;
  if (pMember.method != 0)
    fail("npz_load: the member '" + name +
         "' is compressed; only stored archives (numpy.savez, not savez_compressed) can be read");
  // With this flag the sizes follow the data, so the next header could not be found from here.
  if (flags & 0x8)
    fail("npz_load: the member '" + name + "' has no sizes in its local header");
  return true;
}

/// The array of the member whose data starts at the stream's position; the
/// array must lie inside the member, and the member inside the archive.
NpyData loadMember(std::FILE* pFile, const ZipMember& pMember) {
  // Taken before the array's header is read, so that header and data together are held against the
  // member's size.
  const long start = std::ftell(pFile);
  // load_the_npy_file measures only against the end of the archive, hence the separate checks
  // before and after it.
  if (pMember.compressedSize > bytesLeft(pFile))
    fail("npz_load: the member '" + pMember.name + "' runs past the end of the archive");
  NpyData d = load_the_npy_file(pFile);
  if (static_cast<uint64_t>(std::ftell(pFile) - start) > pMember.compressedSize)
    fail("npz_load: the array of the member '" + pMember.name +
         "' is longer than the member");
  return d;
}

} // namespace

std::map<std::string, NpyData> npz_load(const std::string& pPath) {
  std::string why;
  FileCloser f{openToRead(pPath, why)};
  if (!f.file)
    fail("npz_load: Error! Unable to open file " + pPath + "! (" + why + ")");
  std::map<std::string, NpyData> arrays;
  ZipMember m;
  while (nextMember(f.file, m)) {
    const long start = std::ftell(f.file);
    // If a name occurs twice, the later member replaces the earlier one.
    arrays[m.name] = loadMember(f.file, m);
    // Counts from the start of the member rather than from the end of the array, as a member may
    // hold bytes after its array.
    std::fseek(f.file, start + static_cast<long>(m.compressedSize), SEEK_SET);
  }
  return arrays;
}

NpyData npz_load(const std::string& pPath, const std::string& pName) {
  std::string why;
  FileCloser f{openToRead(pPath, why)};
  if (!f.file)
    fail("npz_load: Unable to open file " + pPath + ": " + why);
  ZipMember m;
  while (nextMember(f.file, m)) {
    // Stops at the first member of this name; the data of the others is skipped unread.
    if (m.name == pName)
      return loadMember(f.file, m);
    // The bound is checked separately because fseek itself accepts a position past the end of a
    // file.
    if (m.compressedSize > bytesLeft(f.file) ||
        std::fseek(f.file, static_cast<long>(m.compressedSize), SEEK_CUR) != 0)
      fail("npz_load: failed fread");
  }
  fail("npz_load: Variable name " + pName + " not found in " + pPath);
}

//===----------------------------------------------------------------------===//
// Writer
//===----------------------------------------------------------------------===//

namespace {

// -1 means that no descriptor is held. Code that closes fd by hand must set it back to -1, or it
// would be closed twice.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0)
      ::close(fd);
  }
};

} // namespace

// '|' marks one-byte types, which have no byte order, '<' little-endian ones. npy_save also reads
// the kind from the second character, so the form order, kind, size must be kept.
template <> const char* npyDescriptor<int8_t>() { return "|i1"; }
template <> const char* npyDescriptor<uint8_t>() { return "|u1"; }
template <> const char* npyDescriptor<int16_t>() { return "<i2"; }
template <> const char* npyDescriptor<int32_t>() { return "<i4"; }
template <> const char* npyDescriptor<int64_t>() { return "<i8"; }
template <> const char* npyDescriptor<float>() { return "<f4"; }
template <> const char* npyDescriptor<float16>() { return "<f2"; }

template <typename T> std::vector<char> build_npy_header(const std::vector<uint64_t>& pShape) {
  std::string text = std::string("{'descr': '") + npyDescriptor<T>() +
                     "', 'fortran_order': False, 'shape': (";
  for (size_t i = 0; i < pShape.size(); ++i)
    text += (i ? ", " : "") + std::to_string(pShape[i]);
  // A Python tuple of one element needs the comma: (5,) is a tuple, (5) a number.
  if (pShape.size() == 1)
    text += ",";
  text += "), }";
  // Pads magic, version, length and text to a multiple of 16. For float and shape {2, 3} the text
  // has 59 characters; 59 + 10 leaves 5, so 11 blanks are added and the file header is 80 bytes.
  // Between 1 and 16 blanks are added, so there is always one for the newline to overwrite.
  text.append(16 - (text.size() + 10) % 16, ' ');
  text.back() = '\n';
  std::vector<char> out = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0};
  out.push_back(static_cast<char>(text.size() & 0xFF));
  out.push_back(static_cast<char>((text.size() >> 8) & 0xFF));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

template <typename T>
int npy_save(const std::string& pPath, const T* pData, const std::vector<uint64_t>& pShape,
             const std::string& pMode) {
  // By the output-folder rule: the folder opened once, a new file filled
  // through its own descriptor and put in place of a regular file or link
  // (never through one); appended rows go, with the stored ones, to a new
  // file that then takes the name of the file they were read from.
  std::string base, error;
  onnc::files::OutputFolder folder;
  if (!folder.openFolderOf(pPath, base, error))
    return -1;
  // Counts only the elements in pData. recorded is the shape for the header, which on appending
  // also includes the stored rows.
  const uint64_t count = countOf(pShape);
  std::vector<uint64_t> recorded = pShape;
  FdCloser stored{-1};
  struct stat read {};
  uint64_t dataStart = 0;
  if (pMode == "a") {
    // A missing file is no error and is written as a new one. O_NOFOLLOW refuses a symbolic link,
    // and O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file check then
    // rejects.
    stored.fd = ::openat(folder.fd(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (stored.fd < 0 && errno != ENOENT) {
      std::cout << "libnpy error: cannot append to " << quoted(pPath) << ": " << std::strerror(errno) << "\n";
      return -1;
    }
    if (stored.fd >= 0 && (::fstat(stored.fd, &read) != 0 || !S_ISREG(read.st_mode))) {
      std::cout << "libnpy error: cannot append to " << quoted(pPath) << ": it is "
                << onnc::files::kindOf(read.st_mode) << ", not a regular file\n";
      return -1;
    }
    if (stored.fd >= 0 && read.st_size == 0) {
      // An empty file is written as a new one.
      ::close(stored.fd);
      stored.fd = -1;
    }
  }
  if (stored.fd >= 0) {
    uint64_t wordSize = 0;
    std::vector<uint64_t> shape;
    bool fortran = false;
    std::string name;
    try {
      // The stream gets a duplicate, so that closing it leaves stored.fd open for copying the old
      // rows later.
      const int dup = ::dup(stored.fd);
      std::FILE* file = dup < 0 ? nullptr : ::fdopen(dup, "rb");
      if (!file) {
        if (dup >= 0)
          ::close(dup);
        throw std::runtime_error(std::strerror(errno));
      }
      FileCloser closer{file};
      parse_npy_header(file, wordSize, shape, fortran, name);
      // parse_npy_header stops right after the header, so this is the offset of the first stored
      // element.
      dataStart = static_cast<uint64_t>(std::ftell(file));
    } catch (const std::exception& e) {
      // Rows are never appended to a file whose header cannot be read.
      std::cout << "libnpy error: cannot append to " << quoted(pPath) << ": " << e.what() << "\n";
      return -1;
    }
    // Mismatches are collected rather than returned at once, so that one run reports them all.
    bool fits = true;
    if (wordSize != sizeof(T)) {
      std::cout << "libnpy error: " << quoted(pPath) << " has word size " << wordSize
                << " but npy_save appending data sized " << sizeof(T) << "\n";
      fits = false;
    }
    const std::string descr = npyDescriptor<T>();
    const char* kindName = descr[1] == 'f' ? "float" : descr[1] == 'u' ? "uint" : "int";
    const std::string expected = kindName + std::to_string(sizeof(T) * 8);
    if (wordSize == sizeof(T) && name != expected) {
      std::cout << "libnpy error: " << quoted(pPath) << " holds " << name
                << " data but npy_save appending " << expected << "\n";
      fits = false;
    }
    if (shape.size() != pShape.size()) {
      std::cout << "libnpy error: npy_save attempting to append misdimensioned data to " << quoted(pPath)
                << "\n";
      fits = false;
    }
    // Starts at 1 because rows are added along the first dimension: {2, 3} can take {4, 3} and
    // becomes {6, 3}.
    for (size_t i = 1; i < shape.size() && i < pShape.size(); ++i)
      if (shape[i] != pShape[i]) {
        std::cout << "libnpy error: npy_save attempting to append misshaped data to " << quoted(pPath)
                  << "\n";
        fits = false;
      }
    // A stored scalar has no first dimension to grow.
    if (!fits || shape.empty())
      return -1;
    recorded = shape;
    recorded[0] += pShape[0];
  }
  // Rebuilt rather than patched, since a larger row count may need more digits and so a longer
  // header.
  const std::vector<char> header = build_npy_header<T>(recorded);
  const uint64_t storedBytes =
      stored.fd >= 0 && static_cast<uint64_t>(read.st_size) > dataStart ? read.st_size - dataStart : 0;
  int fault = 0;
  const auto fill = [&](int pFD) {
    // Cleared first so that an old value is not reported. The order is header, stored rows, new
    // rows; fault stays 0 unless one of these writes fails, and the error branch below uses that
    // to choose its message.
    errno = 0;
    if (onnc::files::writeAll(pFD, header.data(), header.size()) &&
        (stored.fd < 0 || onnc::files::copyRange(stored.fd, dataStart, storedBytes, pFD)) &&
        onnc::files::writeAll(pFD, pData, sizeof(T) * count))
      return true;
    fault = errno ? errno : EIO;
    errno = fault;
    return false;
  };
  // Appended rows replace only the file they were read from.
  const onnc::files::Replaceable takes =
      stored.fd < 0 ? onnc::files::Replaceable(onnc::files::regularOrLink) : onnc::files::onlyTheFileRead(read);
  if (!folder.writeFile(base, fill, error, takes)) {
    if (fault)
      QELV_LOG_E("cannot write the array file %s: %s", quoted(pPath).c_str(), std::strerror(fault));
    else
      QELV_LOG_E("cannot write the array file %s: %s", quoted(pPath).c_str(), error.c_str());
    return -1;
  }
  // The write succeeded, but a text left in error is still passed on as a warning.
  if (!error.empty())
    QELV_LOG_W("%s", error.c_str());
  return 0;
}

// The template bodies are in this source file, so other sources can link only against the types
// instantiated here. A new type needs an npyDescriptor above and a line below.
#define QELV_NPY_INSTANCE(T)                                                                       \
  template std::vector<char> build_npy_header<T>(const std::vector<uint64_t>&);                    \
  template int npy_save<T>(const std::string&, const T*, const std::vector<uint64_t>&,             \
                           const std::string&);
QELV_NPY_INSTANCE(int8_t)
QELV_NPY_INSTANCE(uint8_t)
QELV_NPY_INSTANCE(int16_t)
QELV_NPY_INSTANCE(int32_t)
QELV_NPY_INSTANCE(int64_t)
QELV_NPY_INSTANCE(float)
QELV_NPY_INSTANCE(float16)
#undef QELV_NPY_INSTANCE

} // namespace qelv
