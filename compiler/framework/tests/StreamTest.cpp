//===- StreamTest.cpp - System errors, streams, managed statics -----------===//
#include <onnc/Support/IOStream.h>
#include <onnc/Support/ManagedStatic.h>
#include <onnc/Support/SystemError.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sstream>
#include <unistd.h>

using namespace onnc;

namespace {

/// A string stream that claims to be a terminal, to see the escape sequences.
class TerminalStrStream : public BasicOStream {
public:
  // The base is constructed before the member m_Buf, so it starts with no buffer and is given one
  // in the body, when both exist.
  explicit TerminalStrStream(std::string& pOut) : BasicOStream(nullptr), m_Buf(pOut) {
    rdbuf(&m_Buf);
  }
  bool isTerminal() const override { return true; }

private:
  // Writes into the caller's string, which must outlive the stream. The tests read that string
  // without a flush.
  BasicStringBuf m_Buf;
};

} // anonymous namespace

// 0, 92 and 93 have texts of the library's own; ENOENT shows a code that takes the C library's
// text. Printing an error gives the same text as message().
TEST(SystemErrorTest, Messages) {
  EXPECT_STREQ("Execution successfully", SystemError(0).message());
  EXPECT_STREQ("action not started yet", SystemError(92).message());
  EXPECT_STREQ("cannot parse the address string", SystemError(93).message());
  EXPECT_STREQ(::strerror(ENOENT), SystemError(ENOENT).message());
  std::ostringstream os;
  os << SystemError(92);
  EXPECT_EQ("action not started yet", os.str());
}

TEST(StreamTest, ColourSequencesOnlyOnTerminals) {
  // In the sequences 1 means bold, 30 plus the colour is the foreground and 40 plus the colour the
  // background: bold yellow as a background gives "1;43", bold cyan "1;36". CurrentColor adds no
  // colour number, so without bold only the reset "\033[m" is left.
  struct Case {
    int color;
    bool bold, background;
    const char* expect;
  } cases[] = {
      {TerminalColor::CurrentColor, true, false, "\033[1m"},
      {TerminalColor::CurrentColor, false, false, "\033[m"},
      {TerminalColor::Yellow, true, true, "\033[1;43m"},
      {TerminalColor::Cyan, true, false, "\033[1;36m"},
      {TerminalColor::Red, false, true, "\033[41m"},
  };
  for (const Case& c : cases) {
    std::string out;
    TerminalStrStream term(out);
    term.setColor(c.color, c.bold, c.background);
    EXPECT_EQ(c.expect, out);
  }
  std::string out;
  TerminalStrStream term(out);
  term.setReverse();
  term.resetColor();
  EXPECT_EQ("\033[7m\033[m", out);

  std::string plain;
  BasicOStrStream str(plain);
  // On a stream that is no terminal these calls write nothing but still return the stream, so the
  // chain works and only the text arrives.
  str.setColor(TerminalColor::Red, true).resetColor().setReverse();
  str << "text";
  EXPECT_EQ("text", plain);
  EXPECT_FALSE(str.isTerminal());
}

TEST(StreamTest, OpenModeTable) {
  using M = StreamOpenMode;
  EXPECT_STREQ("ab", streamModeString(M::Output | M::Append | M::Binary));
  // AtEnd leaves no trace in the mode text, and Append implies writing even without Output, as
  // "a+" below shows.
  EXPECT_STREQ("w", streamModeString(M::Output | M::AtEnd));
  EXPECT_STREQ("w+b", streamModeString(M::Input | M::Output | M::Truncate | M::Binary));
  EXPECT_STREQ("a+", streamModeString(M::Input | M::Append));
  // Truncating needs Output, and an empty mode asks for nothing; both give null, on which
  // BasicFileBuf::open fails too.
  EXPECT_EQ(nullptr, streamModeString(M::Input | M::Truncate));
  EXPECT_EQ(nullptr, streamModeString(0));
}

TEST(StreamTest, FileBufOpenReadAndPushBack) {
  // Three bytes fit into the pipe, so the write does not wait for a reader. The write end must be
  // closed before reading, or the read past "xyz" would block and not report the end.
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  ASSERT_EQ(3, ::write(fds[1], "xyz", 3));
  ::close(fds[1]);

  BasicFileBuf buf;
  // The refused mode must leave the descriptor open, because the next open uses the same one.
  EXPECT_EQ(nullptr, buf.open(fds[0], StreamOpenMode::Input | StreamOpenMode::Truncate));
  FILE* file = buf.open(fds[0], StreamOpenMode::Input);
  ASSERT_NE(nullptr, file);
  // A second open returns the handle and opens nothing.
  EXPECT_EQ(file, buf.open(fds[0], StreamOpenMode::Output));

  std::istream in(&buf);
  char got[3];
  in.read(got, 2);
  EXPECT_EQ(std::string("xy"), std::string(got, 2));
  EXPECT_EQ('y', buf.lastChar());
  in.read(got, 3); // reads the last byte, then the end
  EXPECT_EQ(1, in.gcount());
  // The short read set the end and fail bits. Without clear() the next read would not reach the
  // buffer, and lastChar would still be 'z'.
  in.clear();
  in.read(got, 1); // nothing read: lastChar is the end of file
  EXPECT_EQ(std::char_traits<char>::eof(), buf.lastChar());
  // Pushing back the end-of-file value with nothing read pushes nothing back.
  EXPECT_EQ(std::char_traits<char>::eof(), buf.sungetc());
  buf.close();
  EXPECT_FALSE(buf.isOpen());
}

TEST(StreamTest, NamedFilesAreOpenedToBeReadOnly) {
  char folder[] = "/tmp/stream-test-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(folder));
  const std::string dir = folder;
  const std::string text = dir + "/text", fifo = dir + "/fifo", sub = dir + "/sub", link = dir + "/link";
  {
    // Made with the C library because the stream buffer under test refuses to write named files.
    // The x makes fopen fail if the name already exists.
    std::FILE* f = std::fopen(text.c_str(), "wbx");
    ASSERT_NE(nullptr, f);
    std::fputs("kept", f);
    std::fclose(f);
  }
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, ::mkdir(sub.c_str(), 0700));
  // The target is relative to the link's folder and does not exist, so an open for writing that
  // followed the link would create dir/made. The access check at the end looks for exactly that
  // name.
  ASSERT_EQ(0, ::symlink("made", link.c_str()));
  using M = StreamOpenMode;
  // Each mode that could write gives EPERM, whether the name exists, is a link or is new. Reading
  // is limited by the kind of file: the fifo, where a plain open would wait for a writer, and the
  // folder give EINVAL, and the dangling link ENOENT.
  const struct {
    std::string path;
    unsigned mode;
    int error;
  } kCases[] = {
      {text, M::Output, EPERM},           {text, M::Output | M::Truncate, EPERM},
      {text, M::Append, EPERM},           {text, M::Input | M::Output, EPERM},
      {link, M::Output, EPERM},           {dir + "/new", M::Output | M::Binary, EPERM},
      {fifo, M::Input, EINVAL},           {sub, M::Input, EINVAL},
      {link, M::Input, ENOENT},
  };
  for (const auto& c : kCases) {
    BasicFileBuf buf;
    // Cleared for each case, so that a value left by the case before cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(nullptr, buf.open(c.path.c_str(), c.mode)) << c.path << " " << c.mode;
    EXPECT_EQ(c.error, errno) << c.path << " " << c.mode;
    EXPECT_FALSE(buf.isOpen());
  }
  // Nothing was made or changed: the file keeps its text, the link points
  // to nothing, no new name stands in the folder.
  BasicFileBuf buf;
  ASSERT_NE(nullptr, buf.open(text.c_str(), M::Input | M::Binary));
  std::istream in(&buf);
  std::string got;
  in >> got;
  EXPECT_EQ("kept", got);
  buf.close();
  EXPECT_NE(0, ::access((dir + "/made").c_str(), F_OK));
  EXPECT_NE(0, ::access((dir + "/new").c_str(), F_OK));
  ::unlink(text.c_str());
  ::unlink(fifo.c_str());
  ::unlink(link.c_str());
  ::rmdir(sub.c_str());
  ::rmdir(folder);
}

TEST(StreamTest, StreamsOverBorrowedFilesLeaveDescriptorsOpen) {
  // A duplicate, so that the fclose at the end closes this descriptor and not the real standard
  // output.
  int fd = ::dup(1);
  ASSERT_GE(fd, 0);
  FILE* file = ::fdopen(fd, "w");
  ASSERT_NE(nullptr, file);
  {
    // The inner block destroys the stream before the descriptor is checked; its destructor must
    // not close a FILE it was only lent.
    BasicOFStream os(file);
    os << "";
  }
  // The borrowed FILE (and its descriptor) is still usable.
  EXPECT_NE(-1, ::fcntl(fd, F_GETFD));
  ::fclose(file);

  // The process-wide streams are the C library's stdout and stderr.
  EXPECT_EQ(stdout, static_cast<BasicOFStream&>(stdoutStream()).fileBuf()->file());
  // The casts are unchecked and hold only while both functions return a BasicOFStream.
  EXPECT_EQ(stderr, static_cast<BasicOFStream&>(stderrStream()).fileBuf()->file());
  EXPECT_FALSE(static_cast<BasicOFStream&>(stdoutStream()).fileBuf()->ownsFile());
}

TEST(StreamTest, IndentationState) {
  // The indentation state is static and shared by all indenting streams, so the test resets it
  // first. Decreasing at level 0 stays at 0, and two increases at width 4 give 8 columns.
  BasicIndentOStreamBuf::resetIndent();
  BasicIndentOStreamBuf::decreaseIndent();
  EXPECT_EQ(0, BasicIndentOStreamBuf::indentLevel());
  BasicIndentOStreamBuf::increaseIndent();
  BasicIndentOStreamBuf::increaseIndent();
  EXPECT_EQ(8, BasicIndentOStreamBuf::currentIndent());

  std::ostringstream target;
  {
    // The new stream keeps level 2 from above; with width 1 each line gets 2 * 1 dots. The indent
    // goes before the first line and before the empty one too, which becomes "..".
    BasicIndentOStream os(target);
    BasicIndentOStreamBuf::setIndentWidth(1);
    BasicIndentOStreamBuf::setIndentChar('.');
    os << "a\nb\n\nc";
  }
  EXPECT_EQ("..a\n..b\n..\n..c", target.str());
  // Destroying the indenting stream reset the state.
  EXPECT_EQ(0, BasicIndentOStreamBuf::indentLevel());
  EXPECT_EQ(4, BasicIndentOStreamBuf::indentWidth());
  EXPECT_EQ(' ', BasicIndentOStreamBuf::indentChar());
}

TEST(StreamTest, StringStreamAppends) {
  // The stream writes after the text the string already holds, and streamPassThrough adds nothing.
  std::string out("x=");
  BasicOStrStream os(out);
  os << 42 << ' ' << "y" << streamPassThrough;
  EXPECT_EQ("x=42 y", out);
}

namespace {
int g_Created = 0, g_Destroyed = 0;
struct Counted {
  Counted() { ++g_Created; }
  ~Counted() { ++g_Destroyed; }
};
// Defining these creates no Counted; the first get() does, which is what g_Created counts.
ManagedStatic<Counted> g_First;
ManagedStatic<Counted> g_Second;
std::string g_Order;
void* makeA() { return new int(1); }
void* makeB() { return new int(2); }
// Notes the value before freeing it, so g_Order shows the order of destruction. The cast back to
// int is needed because a void pointer cannot be deleted properly.
void deleteTagged(void* p) {
  g_Order += std::to_string(*static_cast<int*>(p));
  delete static_cast<int*>(p);
}
} // anonymous namespace

TEST(ManagedStaticTest, ShutdownDestroysNewestFirstAndAllowsRecreation) {
  // Other tests in this program may have created managed statics; emptying the list first lets the
  // counts below start from zero.
  shutdownManagedStatics();
  shutdownManagedStatics(); // an empty list does nothing
  EXPECT_EQ(0u, numManagedStatics());

  g_Created = g_Destroyed = 0;
  Counted* a = g_First.get();
  EXPECT_EQ(a, g_First.get());
  g_Second.get();
  EXPECT_EQ(2, g_Created);
  EXPECT_EQ(2u, numManagedStatics());
  shutdownManagedStatics();
  EXPECT_EQ(2, g_Destroyed);
  EXPECT_FALSE(g_First.isConstructed());
  // Used again after the shutdown: created anew.
  g_First.get();
  EXPECT_EQ(3, g_Created);
  shutdownManagedStatics();

  // Static because registering links the nodes themselves into the list. A holds 1 and B,
  // registered later, holds 2, so newest first gives "21". The shutdown also clears each node's
  // object and link.
  static ManagedStaticNode nodeA{nullptr, nullptr, nullptr}, nodeB{nullptr, nullptr, nullptr};
  g_Order.clear();
  registerManagedStatic(nodeA, &makeA, &deleteTagged);
  registerManagedStatic(nodeB, &makeB, &deleteTagged);
  shutdownManagedStatics();
  EXPECT_EQ("21", g_Order);
  EXPECT_EQ(nullptr, nodeA.object);
  EXPECT_EQ(nullptr, nodeB.next);
}
