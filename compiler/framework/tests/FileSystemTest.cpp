//===- FileSystemTest.cpp - Queries, directories, copying, file handle ----===//
#include <onnc/Support/Directory.h>
#include <onnc/Support/FileSystem.h>
#include <onnc/Support/PosixFile.h>
#include <onnc/Support/FatalError.h>
#include <cstring>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace onnc;

namespace {

// Gives each test a directory of its own under /tmp and names files in it through at(). The
// clean-up relies on removeAll, which is itself under test here, so a fault in it also shows as
// directories left behind.
class FileSystemTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qelvc-fs-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    m_Root = Path(tmpl);
  }
  void TearDown() override { removeAll(m_Root); }

  Path at(const char* pName) const { return m_Root + Path(pName); }
  // The temporary stream is closed at the end of the statement, so the bytes are in the file when
  // write() returns. Binary mode keeps them unchanged.
  static void write(const Path& pPath, const std::string& pText) {
    std::ofstream(pPath.native(), std::ios::binary) << pText;
  }
  static std::string read(const Path& pPath) {
    std::ifstream in(pPath.native(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  Path m_Root;
};

} // anonymous namespace

TEST_F(FileSystemTest, QueriesAndStatus) {
  write(at("f"), "abc");
  // The link text is relative and is resolved from the folder that holds the link. readLink below
  // gives back this text, "f", and not a joined path.
  ASSERT_TRUE(makeSymlink(Path("f"), at("link")).isGood());
  ASSERT_TRUE(makeSymlink(Path("nowhere"), at("dangling")).isGood());
  ::mkdir(at("d").c_str(), 0755);
  ASSERT_TRUE(makeSymlink(Path("d"), at("dlink")).isGood());
  EXPECT_TRUE(isRegularFile(at("f")));
  // These queries look at the link itself: a link to a regular file is not a regular file, a link
  // to a folder is not a folder, and a dangling link still exists.
  EXPECT_FALSE(isRegularFile(at("link")));
  EXPECT_FALSE(isDirectory(at("dlink")));
  EXPECT_TRUE(isDirectory(at("d")));
  EXPECT_TRUE(pathExists(at("dangling")));
  EXPECT_TRUE(isSymlink(at("dangling")));
  EXPECT_FALSE(isExecutable(at("f")));

  FileStatus st;
  // A marker value: after the lookup of a missing path, size is still 77, so only the type may be
  // relied on then.
  st.size = 77;
  st.permissions = 1;
  pathStatus(at("missing"), st);
  EXPECT_EQ(FileNotFound, st.type);
  EXPECT_EQ(77u, st.size);
  pathStatus(at("f/x"), st);
  EXPECT_EQ(FileNotFound, st.type); // ENOTDIR
  pathStatus(at("f"), st);
  EXPECT_EQ(RegularFile, st.type);
  EXPECT_EQ(3u, st.size);
  Path target;
  EXPECT_TRUE(readLink(target, at("link")).isGood());
  EXPECT_EQ("f", target.native());
}

TEST_F(FileSystemTest, MakeDirectories) {
  Path deep = at("out/x/y");
  EXPECT_TRUE(makeDirectories(deep));
  EXPECT_TRUE(isDirectory(deep));
  EXPECT_TRUE(makeDirectories(deep)); // exists already
  EXPECT_TRUE(makeDirectories(at("out/z/")));
  // A failing mkdir is reported: a regular file is in the way.
  write(at("file"), "x");
  // Cleared first, so that a nonzero value afterwards comes from the failing call.
  errno = 0;
  EXPECT_FALSE(makeDirectories(at("file/sub")));
  EXPECT_NE(0, errno);
  if (0 != ::getuid()) { // root ignores permission bits
    ::mkdir(at("locked").c_str(), 0555);
    EXPECT_FALSE(makeDirectories(at("locked/new")));
    EXPECT_EQ(EACCES, errno);
  }
}

TEST_F(FileSystemTest, DirectoryListing) {
  ::mkdir(at("d").c_str(), 0755);
  Directory empty(at("d"));
  EXPECT_TRUE(empty.status().isGood());
  // count() is 2 for a folder whose iteration yields nothing, so it is not the number of entries
  // visited.
  EXPECT_EQ(2u, empty.count());
  EXPECT_TRUE(empty.begin() == empty.end());
  write(at("d/b"), "");
  write(at("d/a"), "");
  ::mkdir(at("d/c").c_str(), 0755);
  // The listing above was taken before these files existed, so a new object is needed. "b" was
  // written before "a", yet the names must come out in sorted order.
  Directory dir(at("d"));
  std::string names;
  for (const Directory::Entry& e : dir)
    names += e.path.native();
  EXPECT_EQ("abc", names);
  EXPECT_EQ(DirectoryFile, dir.entries()[2].status.type); // looked up inside the directory
  Directory missing(at("nope"));
  EXPECT_EQ(ENOENT, missing.status().code());
  EXPECT_TRUE(missing.begin() == missing.end());
  EXPECT_EQ(92, Directory().status().code());
  // Opening again replaces the old entries: "d/c" is empty, so size() drops from 3 to 0 and
  // reading through begin() throws instead of touching a stale entry.
  EXPECT_EQ(0, dir.open(at("d/c")).code());
  EXPECT_EQ(0u, dir.size());
  EXPECT_THROW(*dir.begin(), FatalError);
}

TEST_F(FileSystemTest, RemoveAllRemovesATreeAndNotALinksTarget) {
  ::mkdir(at("src").c_str(), 0750);
  ::mkdir(at("src/sub").c_str(), 0700);
  ::mkdir(at("src/sub/deeper").c_str(), 0755);
  write(at("kept.txt"), "alpha\n");
  // The length is given because a string built from the bare literal would end at its first NUL
  // and be empty.
  write(at("src/sub/b.bin"), std::string("\0\1\2", 3));
  write(at("src/sub/deeper/c"), "gamma");
  // Seen from src/sub this leads to kept.txt in the test's root, outside the tree being removed.
  makeSymlink(Path("../../kept.txt"), at("src/sub/ln"));
  EXPECT_EQ(0, removeAll(at("src")).code());
  EXPECT_FALSE(pathExists(at("src")));
  EXPECT_EQ(0, removeAll(at("src")).code()); // missing: nothing to do
  EXPECT_EQ("alpha\n", read(at("kept.txt"))); // the link was removed, not its target
}

TEST_F(FileSystemTest, FilesDiffer) {
  write(at("a"), "a b\nc");
  write(at("b"), "ab c");
  write(at("c"), "a b\nc");
  write(at("d"), "a b\ncd");
  EXPECT_TRUE(filesDiffer(at("a"), at("b")));
  // With the third argument set, blanks and line breaks do not count: both texts reduce to "abc".
  EXPECT_FALSE(filesDiffer(at("a"), at("b"), true));
  EXPECT_FALSE(filesDiffer(at("a"), at("c")));
  EXPECT_TRUE(filesDiffer(at("a"), at("d")));
  EXPECT_TRUE(filesDiffer(at("a"), at("missing")));
}

TEST_F(FileSystemTest, ProgramSearch) {
  ::mkdir(at("bin").c_str(), 0755);
  write(at("bin/tool"), "#!/bin/sh\n");
  ::chmod(at("bin/tool").c_str(), 0755);
  write(at("bin/plain"), "x");
  ::chmod(at("bin/plain").c_str(), 0644);
  makeSymlink(Path("tool"), at("bin/alias"));
  Path out;
  // The list starts with a folder that has no such program and an empty element; the search must
  // get past both.
  std::string list = "/x::" + at("bin").native();
  EXPECT_TRUE(findProgramIn(out, "tool", list));
  EXPECT_EQ(at("bin/tool").native(), out.native());
  EXPECT_FALSE(findProgramIn(out, "plain", list));
  EXPECT_TRUE(findProgramIn(out, "alias", list));
  EXPECT_EQ(at("bin/alias").native(), out.native());
  EXPECT_TRUE(findCanonicalProgramIn(out, "alias", list));
  // The expected path is resolved too, since the temporary root may itself be reached through a
  // link.
  Path resolved;
  realPath(resolved, at("bin/tool"));
  EXPECT_EQ(resolved.native(), out.native());
  // A name with '/' is not searched.
  EXPECT_TRUE(findProgramIn(out, at("bin/tool").native(), "/nowhere"));
  // The slash makes this a path from the working directory, so the folder in the list is not
  // tried.
  EXPECT_FALSE(findProgramIn(out, "./tool", at("bin").native()));

  const char* saved = std::getenv("PATH");
  // Copied before unsetenv, which may invalidate the pointer that getenv returned.
  std::string keep = saved ? saved : "";
  ::unsetenv("PATH");
  EXPECT_FALSE(findProgram(out, "sh"));
  ::setenv("PATH", keep.c_str(), 1);
}

TEST_F(FileSystemTest, PosixFile) {
  EXPECT_EQ(O_RDWR | O_APPEND, PosixFile::toOpenFlags(PosixFile::ReadWrite | PosixFile::Append));
  // Reading and writing together must be translated as a pair: on POSIX systems such as Linux,
  // O_RDONLY is 0, so joining the two system flags would give write-only.
  EXPECT_EQ(O_RDWR | O_CREAT,
            PosixFile::toOpenFlags(PosixFile::ReadOnly | PosixFile::WriteOnly | PosixFile::Create));
  // Each hexadecimal digit becomes one octal digit: 0x644 turns into 0644, which is 420 in
  // decimal.
  EXPECT_EQ(0644u, PosixFile::toModeBits(0x644));

  PosixFile f;
  EXPECT_EQ(EACCES, f.close().code());
  EXPECT_EQ(ENOENT, f.open(at("missing"), PosixFile::ReadOnly).code());
  // A failed open leaves no descriptor but does record the path.
  EXPECT_EQ(-1, f.fd());
  EXPECT_EQ(at("missing").native(), f.path().native());
  // With the mask at 0 the file gets the requested bits; a mask of 077, for example, would turn
  // 0640 into 0600.
  mode_t old = ::umask(0);
  ASSERT_EQ(0, f.open(at("data"), PosixFile::WriteOnly | PosixFile::Create | PosixFile::Truncate,
                      0x640).code());
  ::umask(old);
  struct stat st;
  ::stat(at("data").c_str(), &st);
  EXPECT_EQ(0640u, st.st_mode & 0777);
  int firstFD = f.fd();
  // An object that is already open refuses a second open and keeps its first descriptor, so
  // nothing leaks.
  EXPECT_EQ(EACCES, f.open(at("other"), PosixFile::ReadOnly).code());
  EXPECT_EQ(firstFD, f.fd());
  char buf[4];
  EXPECT_EQ(EACCES, f.read(buf, 0, 4).code());
  EXPECT_EQ(0, f.write("hello", 0, 5).code());
  // Cuts "hello" to "hell", the content the read-only part below expects.
  EXPECT_EQ(0, f.truncate(4).code());
  EXPECT_EQ(4u, f.size());
  EXPECT_EQ(0, f.close().code());
  EXPECT_FALSE(f.isOpened());

  ASSERT_EQ(0, f.open(at("data"), PosixFile::ReadOnly).code());
  EXPECT_EQ(4u, f.size());
  EXPECT_EQ(0, f.read(buf, 0, 0).code());
  // The offset comes before the length: three bytes from offset 1 of "hell" are "ell".
  EXPECT_EQ(0, f.read(buf, 1, 3).code());
  EXPECT_EQ("ell", std::string(buf, 3));
  // A marker address. mmap itself rejects a length of 0, so map() has to answer that case without
  // calling it.
  void* addr = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(0, f.map(addr, 0, 0).code());
  EXPECT_EQ(reinterpret_cast<void*>(0x1), addr); // untouched for length 0
  ASSERT_EQ(0, f.map(addr, 0, 4).code());
  EXPECT_EQ(0, std::memcmp(addr, "hell", 4));
  EXPECT_EQ(0, f.unmap(addr, 4).code());
  EXPECT_EQ(0, f.close().code());
  EXPECT_EQ(EBADF, f.map(addr, 0, 4).code());
  EXPECT_EQ(EINVAL, f.open(at("data"), PosixFile::InvalidMode).code());
}
