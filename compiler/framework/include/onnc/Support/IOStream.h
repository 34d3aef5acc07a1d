//===- IOStream.h - The compiler's streams --------------------------------===//
//
// onnc::BasicOStream is a standard output stream with terminal-colour
// operations that write escape sequences only when the stream is a terminal.
// stdoutStream() and stderrStream() are the process-wide streams on the
// standard output and standard error; they share the C library's stdout and
// stderr FILEs (so their text stays in order with printf output) and never
// close descriptors 1 and 2.
//
//     onnc::stderrStream() << "Pass " << name << " failed\n";
//     onnc::BasicOStream& os = onnc::stdoutStream();
//     os.setColor(onnc::TerminalColor::Red, true) << "Error: ";
//     os.resetColor() << message << std::endl;
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_SUPPORT_IOSTREAM_H
#define ONNC_SUPPORT_IOSTREAM_H

#include <cstdio>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>

namespace onnc {

class Path;

/// Colour numbers given to BasicOStream::setColor.
struct TerminalColor {
  enum Color {
    Black = 0,
    Red = 1,
    Green = 2,
    Yellow = 3,
    Blue = 4,
    Magenta = 5,
    Cyan = 6,
    White = 7,
    CurrentColor = 8, ///< no colour number, only the bold attribute
  };
};

/// Bit set of stream open modes.
struct StreamOpenMode {
  enum Mode {
    Append = 1,
    AtEnd = 2,
    Binary = 4,
    Input = 8,
    Output = 16,
    Truncate = 32,
  };
};

/// The fopen/fdopen mode string of a StreamOpenMode bit set (the at-end bit
/// does not matter); null for a combination without a mode string.
const char* streamModeString(unsigned pMode);

/// Stream buffer over a C FILE; no buffer of its own (the FILE buffers).
class BasicFileBuf : public std::streambuf {
public:
  BasicFileBuf() : m_File(nullptr), m_OwnsFile(false), m_LastChar(traits_type::eof()) {}
  /// Adopts an open FILE without owning it (it is never closed by this buffer).
  explicit BasicFileBuf(FILE* pFile)
      : m_File(pFile), m_OwnsFile(false), m_LastChar(traits_type::eof()) {}
  ~BasicFileBuf() override;

  BasicFileBuf(const BasicFileBuf&) = delete;
  BasicFileBuf& operator=(const BasicFileBuf&) = delete;

  /// fdopen of the descriptor with the mode's string. Returns the handle (the
  /// present one when the buffer already holds a FILE or the mode is invalid),
  /// or null when fdopen fails. Descriptor 0 is made unbuffered.
  FILE* open(int pFD, unsigned pMode);

  /// Opens a named file to read it (pMode Input, with Binary or not), once,
  /// through one descriptor, as a regular file (a FIFO is never waited on);
  /// the buffer owns the FILE. A mode that writes is refused (null, errno
  /// EPERM): a file is written by the output-folder rule (OutputFolder.h),
  /// never opened by its name for writing. Null (errno set, EINVAL for
  /// what is no regular file) when it cannot be opened.
  FILE* open(const char* pPath, unsigned pMode);

  /// Closes an owned FILE (retrying on EINTR) and forgets the handle.
  /// Returns null.
  FILE* close();

  FILE* file() const { return m_File; }
  bool ownsFile() const { return m_OwnsFile; }
  bool isOpen() const { return nullptr != m_File; }
  int lastChar() const { return m_LastChar; }

protected:
  pos_type seekoff(off_type pOff, std::ios_base::seekdir pDir,
                   std::ios_base::openmode pWhich) override;
  pos_type seekpos(pos_type pPos, std::ios_base::openmode pWhich) override;
  int sync() override;
  std::streamsize xsgetn(char* pS, std::streamsize pN) override;
  int_type underflow() override;
  int_type uflow() override;
  int_type pbackfail(int_type pC) override;
  std::streamsize xsputn(const char* pS, std::streamsize pN) override;
  int_type overflow(int_type pC) override;

private:
  FILE* m_File;
  bool m_OwnsFile;
  int m_LastChar;
};

/// Output stream with terminal colours.
class BasicOStream : public std::ostream {
public:
  explicit BasicOStream(std::streambuf* pBuf) : std::ostream(pBuf) {}
  ~BasicOStream() override {}

  /// Colour sequence ESC '[' [1;] (30|40 + colour) 'm'; for CurrentColor only
  /// the bold attribute. Nothing unless supportsColor().
  virtual BasicOStream& setColor(int pColor, bool pBold = false, bool pBackground = false);
  /// ESC '[' 'm' when supportsColor().
  virtual BasicOStream& resetColor();
  /// ESC '[' '7' 'm' when supportsColor().
  virtual BasicOStream& setReverse();
  virtual bool isTerminal() const { return false; }
  virtual bool supportsColor() const { return isTerminal(); }
};

typedef BasicOStream OStream;

/// Output stream over a FILE.
class BasicOFStream : public BasicOStream {
public:
  BasicOFStream();
  /// Over a FILE that the stream does not own.
  explicit BasicOFStream(FILE* pFile);
  ~BasicOFStream() override {}

  BasicFileBuf* fileBuf() { return &m_Buf; }
  bool isTerminal() const override;

private:
  BasicFileBuf m_Buf;
};

class BasicIStream : public std::istream {
public:
  explicit BasicIStream(std::streambuf* pBuf) : std::istream(pBuf) {}
};

/// Input stream over a FILE.
class BasicIFStream : public BasicIStream {
public:
  BasicIFStream();
  /// Opens the named file to read it (BasicFileBuf::open); the input bit is
  /// added to pMode. A failed open, a mode that writes or a mode without a
  /// mode string leaves the stream in the fail state.
  BasicIFStream(const Path& pPath, unsigned pMode = StreamOpenMode::Input);

  BasicFileBuf* fileBuf() { return &m_Buf; }
  bool isOpen() const { return m_Buf.isOpen(); }

private:
  BasicFileBuf m_Buf;
};

/// Stream buffer that appends what is written to a caller's std::string.
/// Reading reports the end of input at once.
class BasicStringBuf : public std::streambuf {
public:
  explicit BasicStringBuf(std::string& pString, bool pOutput = true)
      : m_String(pString), m_Output(pOutput) {}

protected:
  int_type overflow(int_type pC) override;
  std::streamsize xsputn(const char* pS, std::streamsize pN) override;
  int_type underflow() override { return traits_type::eof(); }

private:
  std::string& m_String;
  bool m_Output;
};

/// Output stream appending to a std::string; never a terminal.
class BasicOStrStream : public BasicOStream {
public:
  explicit BasicOStrStream(std::string& pString)
      : BasicOStream(nullptr), m_Buf(pString) {
    rdbuf(&m_Buf);
  }

private:
  BasicStringBuf m_Buf;
};

typedef BasicOStrStream OStrStream;

/// The process-wide streams (created on first use, never destroyed).
BasicOStream& stdoutStream();
BasicOStream& stderrStream();
BasicIStream& stdinStream();

/// The process-wide indentation state shared by the indenting stream buffers
/// of the graph and JSON printers. The indentation is width x level copies of
/// the fill character.
class BasicIndentOStreamBuf : public std::streambuf {
public:
  explicit BasicIndentOStreamBuf(std::streambuf* pTarget)
      : m_Target(pTarget), m_AtLineStart(true) {}

  static void increaseIndent();
  static void decreaseIndent();
  static void setIndentWidth(int pWidth);
  static void setIndentChar(char pC);
  static int indentWidth();
  static int indentLevel();
  static int currentIndent();
  static char indentChar();
  /// Level 0, width 4, fill ' '.
  static void resetIndent();

protected:
  int_type overflow(int_type pC) override;
  int sync() override;

private:
  std::streambuf* m_Target;
  bool m_AtLineStart;
};

/// Output stream over another stream's buffer that indents every line by the
/// process-wide indentation; resets the indentation when destroyed.
class BasicIndentOStream : public BasicOStream {
public:
  explicit BasicIndentOStream(std::ostream& pTarget)
      : BasicOStream(nullptr), m_Buf(pTarget.rdbuf()) {
    rdbuf(&m_Buf);
  }
  ~BasicIndentOStream() override;

private:
  BasicIndentOStreamBuf m_Buf;
};

/// A stream step that writes nothing.
std::ostream& streamPassThrough(std::ostream& pOS);

} // namespace onnc

#endif
