//===- IOStream.cpp -------------------------------------------------------===//
#include <onnc/Support/IOStream.h>
#include <onnc/Support/OutputFolder.h>

#include <cerrno>
#include <unistd.h>

using namespace onnc;

//===----------------------------------------------------------------------===//
// Open modes
//===----------------------------------------------------------------------===//
const char* onnc::streamModeString(unsigned pMode) {
  using M = StreamOpenMode;
  unsigned mode = pMode & ~unsigned(M::AtEnd);
  switch (mode) {
  case M::Input: return "r";
  case M::Input | M::Binary: return "rb";
  case M::Output:
  case M::Output | M::Truncate: return "w";
  case M::Output | M::Binary:
  case M::Output | M::Truncate | M::Binary: return "wb";
  case M::Append:
  case M::Output | M::Append: return "a";
  case M::Append | M::Binary:
  case M::Output | M::Append | M::Binary: return "ab";
  case M::Input | M::Output: return "r+";
  case M::Input | M::Output | M::Binary: return "r+b";
  case M::Input | M::Output | M::Truncate: return "w+";
  case M::Input | M::Output | M::Truncate | M::Binary: return "w+b";
  case M::Input | M::Append:
  case M::Input | M::Output | M::Append: return "a+";
  case M::Input | M::Append | M::Binary:
  case M::Input | M::Output | M::Append | M::Binary: return "a+b";
  default: return nullptr;
  }
}

//===----------------------------------------------------------------------===//
// BasicFileBuf
//===----------------------------------------------------------------------===//
BasicFileBuf::~BasicFileBuf() { close(); }

FILE* BasicFileBuf::open(int pFD, unsigned pMode) {
  if (nullptr != m_File)
    return m_File;
  const char* mode = streamModeString(pMode);
  if (nullptr == mode)
    return m_File;
  FILE* file = ::fdopen(pFD, mode);
  if (nullptr == file)
    return nullptr;
  m_File = file;
  m_OwnsFile = true;
  if (0 == pFD)
    ::setvbuf(m_File, nullptr, _IONBF, 0);
  return m_File;
}

FILE* BasicFileBuf::open(const char* pPath, unsigned pMode) {
  if (nullptr != m_File)
    return m_File;
  using M = StreamOpenMode;
  const unsigned mode = pMode & ~unsigned(M::AtEnd);
  if (nullptr == pPath || (mode != M::Input && mode != (M::Input | M::Binary))) {
    errno = nullptr == pPath ? EINVAL : EPERM;
    return nullptr;
  }
  uint64_t size = 0;
  const int fd = files::openRegular(pPath, size);
  if (fd < 0)
    return nullptr;
  FILE* file = ::fdopen(fd, streamModeString(mode));
  if (nullptr == file) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return nullptr;
  }
  m_File = file;
  m_OwnsFile = true;
  return m_File;
}

FILE* BasicFileBuf::close() {
  if (nullptr != m_File && m_OwnsFile) {
    errno = 0;
    while (0 != ::fclose(m_File) && EINTR == errno)
      errno = 0;
  }
  m_File = nullptr;
  m_OwnsFile = false;
  return nullptr;
}

BasicFileBuf::pos_type BasicFileBuf::seekoff(off_type pOff, std::ios_base::seekdir pDir,
                                             std::ios_base::openmode) {
  if (nullptr == m_File)
    return pos_type(off_type(-1));
  int whence = SEEK_SET;
  if (pDir == std::ios_base::cur)
    whence = SEEK_CUR;
  else if (pDir == std::ios_base::end)
    whence = SEEK_END;
  if (0 != ::fseek(m_File, static_cast<long>(pOff), whence))
    return pos_type(off_type(-1));
  return pos_type(off_type(::ftell(m_File)));
}

BasicFileBuf::pos_type BasicFileBuf::seekpos(pos_type pPos, std::ios_base::openmode pWhich) {
  return seekoff(off_type(pPos), std::ios_base::beg, pWhich);
}

int BasicFileBuf::sync() {
  if (nullptr == m_File)
    return -1;
  return ::fflush(m_File);
}

std::streamsize BasicFileBuf::xsgetn(char* pS, std::streamsize pN) {
  if (nullptr == m_File)
    return 0;
  size_t n = ::fread(pS, 1, static_cast<size_t>(pN), m_File);
  m_LastChar = (n > 0) ? static_cast<unsigned char>(pS[n - 1]) : traits_type::eof();
  return static_cast<std::streamsize>(n);
}

BasicFileBuf::int_type BasicFileBuf::underflow() {
  if (nullptr == m_File)
    return traits_type::eof();
  int c = ::getc(m_File);
  if (EOF == c)
    return traits_type::eof();
  return ::ungetc(c, m_File);
}

BasicFileBuf::int_type BasicFileBuf::uflow() {
  if (nullptr == m_File)
    return traits_type::eof();
  m_LastChar = ::getc(m_File);
  return m_LastChar;
}

BasicFileBuf::int_type BasicFileBuf::pbackfail(int_type pC) {
  if (nullptr == m_File)
    return traits_type::eof();
  int result;
  if (!traits_type::eq_int_type(pC, traits_type::eof())) {
    result = ::ungetc(pC, m_File);
  } else {
    if (traits_type::eq_int_type(m_LastChar, traits_type::eof()))
      return traits_type::eof();
    result = ::ungetc(m_LastChar, m_File);
  }
  m_LastChar = traits_type::eof();
  return result;
}

std::streamsize BasicFileBuf::xsputn(const char* pS, std::streamsize pN) {
  if (nullptr == m_File)
    return 0;
  return static_cast<std::streamsize>(::fwrite(pS, 1, static_cast<size_t>(pN), m_File));
}

BasicFileBuf::int_type BasicFileBuf::overflow(int_type pC) {
  if (nullptr == m_File)
    return traits_type::eof();
  if (traits_type::eq_int_type(pC, traits_type::eof()))
    return (0 == ::fflush(m_File)) ? 0 : -1;
  return ::putc(pC, m_File);
}

//===----------------------------------------------------------------------===//
// BasicOStream
//===----------------------------------------------------------------------===//
BasicOStream& BasicOStream::setColor(int pColor, bool pBold, bool pBackground) {
  if (!supportsColor())
    return *this;
  *this << "\033[";
  if (TerminalColor::CurrentColor == pColor) {
    if (pBold)
      *this << '1';
    *this << 'm';
    return *this;
  }
  if (pBold)
    *this << "1;";
  *this << (pColor + (pBackground ? 40 : 30)) << 'm';
  return *this;
}

BasicOStream& BasicOStream::resetColor() {
  if (supportsColor())
    *this << "\033[m";
  return *this;
}

BasicOStream& BasicOStream::setReverse() {
  if (supportsColor())
    *this << "\033[7m";
  return *this;
}

BasicOFStream::BasicOFStream() : BasicOStream(nullptr) { rdbuf(&m_Buf); }

BasicOFStream::BasicOFStream(FILE* pFile) : BasicOStream(nullptr), m_Buf(pFile) {
  rdbuf(&m_Buf);
  if (nullptr == pFile)
    setstate(std::ios_base::failbit);
}

bool BasicOFStream::isTerminal() const {
  FILE* file = m_Buf.file();
  if (nullptr == file)
    return false;
  return 1 == ::isatty(::fileno(file));
}

BasicIFStream::BasicIFStream() : BasicIStream(nullptr) { rdbuf(&m_Buf); }

//===----------------------------------------------------------------------===//
// BasicStringBuf
//===----------------------------------------------------------------------===//
BasicStringBuf::int_type BasicStringBuf::overflow(int_type pC) {
  if (!m_Output)
    return traits_type::eof();
  if (traits_type::eq_int_type(pC, traits_type::eof()))
    return traits_type::not_eof(pC);
  m_String.push_back(traits_type::to_char_type(pC));
  return pC;
}

std::streamsize BasicStringBuf::xsputn(const char* pS, std::streamsize pN) {
  if (!m_Output)
    return 0;
  m_String.append(pS, static_cast<size_t>(pN));
  return pN;
}

//===----------------------------------------------------------------------===//
// Process-wide streams
//===----------------------------------------------------------------------===//
// They adopt the C library's FILEs without owning them: nothing ever closes
// descriptors 1 and 2, and their text stays in order with the log lines that
// are printed with fprintf on the same FILEs. They are never destroyed, so
// writing to them from other static destructors stays safe.
BasicOStream& onnc::stdoutStream() {
  static BasicOFStream* s_Stream = new BasicOFStream(stdout);
  return *s_Stream;
}

BasicOStream& onnc::stderrStream() {
  static BasicOFStream* s_Stream = new BasicOFStream(stderr);
  return *s_Stream;
}

namespace {
class StdinStream : public BasicIStream {
public:
  StdinStream() : BasicIStream(nullptr), m_Buf(stdin) {
    rdbuf(&m_Buf);
    ::setvbuf(stdin, nullptr, _IONBF, 0);
  }

private:
  BasicFileBuf m_Buf;
};
} // anonymous namespace

BasicIStream& onnc::stdinStream() {
  static StdinStream* s_Stream = new StdinStream();
  return *s_Stream;
}

//===----------------------------------------------------------------------===//
// Indentation
//===----------------------------------------------------------------------===//
namespace {
int g_IndentLevel = 0;
int g_IndentWidth = 4;
char g_IndentChar = ' ';
} // anonymous namespace

void BasicIndentOStreamBuf::increaseIndent() { ++g_IndentLevel; }
void BasicIndentOStreamBuf::decreaseIndent() {
  if (g_IndentLevel > 0)
    --g_IndentLevel;
}
void BasicIndentOStreamBuf::setIndentWidth(int pWidth) { g_IndentWidth = pWidth; }
void BasicIndentOStreamBuf::setIndentChar(char pC) { g_IndentChar = pC; }
int BasicIndentOStreamBuf::indentWidth() { return g_IndentWidth; }
int BasicIndentOStreamBuf::indentLevel() { return g_IndentLevel; }
int BasicIndentOStreamBuf::currentIndent() { return g_IndentWidth * g_IndentLevel; }
char BasicIndentOStreamBuf::indentChar() { return g_IndentChar; }
void BasicIndentOStreamBuf::resetIndent() {
  g_IndentLevel = 0;
  g_IndentWidth = 4;
  g_IndentChar = ' ';
}

BasicIndentOStreamBuf::int_type BasicIndentOStreamBuf::overflow(int_type pC) {
  if (traits_type::eq_int_type(pC, traits_type::eof()))
    return traits_type::not_eof(pC);
  if (nullptr == m_Target)
    return traits_type::eof();
  if (m_AtLineStart) {
    for (int i = currentIndent(); i > 0; --i)
      if (traits_type::eq_int_type(m_Target->sputc(g_IndentChar), traits_type::eof()))
        return traits_type::eof();
    m_AtLineStart = false;
  }
  if (traits_type::to_char_type(pC) == '\n')
    m_AtLineStart = true;
  return m_Target->sputc(traits_type::to_char_type(pC));
}

int BasicIndentOStreamBuf::sync() { return m_Target ? m_Target->pubsync() : -1; }

BasicIndentOStream::~BasicIndentOStream() {
  flush();
  BasicIndentOStreamBuf::resetIndent();
}

std::ostream& onnc::streamPassThrough(std::ostream& pOS) { return pOS; }
