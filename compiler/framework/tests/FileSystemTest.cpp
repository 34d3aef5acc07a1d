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

class FileSystemTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qelvc-fs-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    m_Root = Path(tmpl);
  }
  void TearDown() override { removeAll(m_Root); }

  Path at(const char* pName) const { return m_Root + Path(pName); }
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
  ASSERT_TRUE(makeSymlink(Path("f"), at("link")).isGood());
  ASSERT_TRUE(makeSymlink(Path("nowhere"), at("dangling")).isGood());
  ::mkdir(at("d").c_str(), 0755);
  ASSERT_TRUE(makeSymlink(Path("d"), at("dlink")).isGood());
  EXPECT_TRUE(isRegularFile(at("f")));
  EXPECT_FALSE(isRegularFile(at("link")));
  EXPECT_FALSE(isDirectory(at("dlink")));
  EXPECT_TRUE(isDirectory(at("d")));
  EXPECT_TRUE(pathExists(at("dangling")));
  EXPECT_TRUE(isSymlink(at("dangling")));
  EXPECT_FALSE(isExecutable(at("f")));

  FileStatus st;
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
  EXPECT_EQ(2u, empty.count());
  EXPECT_TRUE(empty.begin() == empty.end());
  write(at("d/b"), "");
  write(at("d/a"), "");
  ::mkdir(at("d/c").c_str(), 0755);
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
  EXPECT_EQ(0, dir.open(at("d/c")).code());
  EXPECT_EQ(0u, dir.size());
  EXPECT_THROW(*dir.begin(), FatalError);
}

TEST_F(FileSystemTest, CopyFileWholeAndTruncated) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7);
  write(at("src"), big);
  write(at("dst"), std::string(400000, 'z')); // longer destination
  EXPECT_EQ(EINVAL, copyFile(at("src"), at("dst")).code());
  EXPECT_EQ(0, copyFile(at("src"), at("dst"), true).code());
  EXPECT_EQ(big, read(at("dst")));
  EXPECT_EQ(ENOENT, copyFile(at("none"), at("x")).code());
  ::mkdir(at("dir").c_str(), 0755);
  EXPECT_EQ(EOPNOTSUPP, copyFile(at("dir"), at("x")).code());
  makeSymlink(Path("some/target"), at("ln"));
  EXPECT_EQ(0, copyFile(at("ln"), at("ln2")).code());
  Path t;
  readLink(t, at("ln2"));
  EXPECT_EQ("some/target", t.native());
  // A link source with overwrite replaces what is there.
  makeSymlink(Path("other"), at("ln3"));
  EXPECT_EQ(EINVAL, copyFile(at("ln"), at("ln3")).code());
  EXPECT_EQ(0, copyFile(at("ln"), at("ln3"), true).code());
  readLink(t, at("ln3"));
  EXPECT_EQ("some/target", t.native());

  // A destination link is written through; the mode is the source's
  // permission bits (no set-user-id bit).
  write(at("small"), "new");
  ::chmod(at("small").c_str(), 04751);
  write(at("target"), "old old old");
  makeSymlink(Path("target"), at("via"));
  mode_t old = ::umask(0);
  EXPECT_EQ(0, copyFile(at("small"), at("via"), true).code());
  EXPECT_EQ(0, copyFile(at("small"), at("fresh")).code());
  ::umask(old);
  EXPECT_TRUE(isSymlink(at("via")));
  EXPECT_EQ("new", read(at("target")));
  struct stat st;
  ::stat(at("fresh").c_str(), &st);
  EXPECT_EQ(0751u, st.st_mode & 07777);
}

TEST_F(FileSystemTest, CopyPathAndRemoveAllMatchDiff) {
  ::mkdir(at("src").c_str(), 0750);
  ::mkdir(at("src/sub").c_str(), 0700);
  ::mkdir(at("src/sub/deeper").c_str(), 0755);
  write(at("src/a.txt"), "alpha\n");
  write(at("src/sub/b.bin"), std::string("\0\1\2", 3));
  write(at("src/sub/deeper/c"), "gamma");
  makeSymlink(Path("../a.txt"), at("src/sub/ln"));

  EXPECT_EQ(0, copyPath(at("src"), at("dst")).code());
  struct stat st;
  ::stat(at("dst").c_str(), &st);
  EXPECT_EQ(0750u, st.st_mode & 0777);
  std::string diff = "diff -r --no-dereference " + at("src").native() + " " + at("dst").native() +
                     " > /dev/null 2>&1";
  EXPECT_EQ(0, std::system(diff.c_str()));

  // Onto an existing directory: copied into dst/src.
  EXPECT_EQ(0, copyPath(at("src"), at("dst")).code());
  std::string diff2 = "diff -r --no-dereference " + at("src").native() + " " +
                      at("dst/src").native() + " > /dev/null 2>&1";
  EXPECT_EQ(0, std::system(diff2.c_str()));
  // Copying again meets the copied file first: EINVAL.
  EXPECT_EQ(EINVAL, copyPath(at("src"), at("dst")).code());
  // A target that already holds one of the subdirectories: EEXIST.
  ::mkdir(at("pre2").c_str(), 0755);
  ::mkdir(at("pre2/src").c_str(), 0755);
  ::mkdir(at("pre2/src/sub").c_str(), 0755);
  EXPECT_EQ(EEXIST, copyPath(at("src"), at("pre2")).code());
  write(at("file"), "x");
  EXPECT_EQ(EEXIST, copyPath(at("src"), at("file")).code());
  ::mkdir(at("pre").c_str(), 0755);
  ::mkdir(at("pre/src").c_str(), 0755);
  write(at("pre/src/a.txt"), "old");
  EXPECT_EQ(EINVAL, copyPath(at("src"), at("pre")).code());

  EXPECT_EQ(0, removeAll(at("dst")).code());
  EXPECT_FALSE(pathExists(at("dst")));
  EXPECT_EQ(0, removeAll(at("dst")).code()); // missing: nothing to do
  EXPECT_TRUE(isRegularFile(at("src/a.txt"))); // the link was removed, not its target
}

TEST_F(FileSystemTest, FilesDiffer) {
  write(at("a"), "a b\nc");
  write(at("b"), "ab c");
  write(at("c"), "a b\nc");
  write(at("d"), "a b\ncd");
  EXPECT_TRUE(filesDiffer(at("a"), at("b")));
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
  std::string list = "/x::" + at("bin").native();
  EXPECT_TRUE(findProgramIn(out, "tool", list));
  EXPECT_EQ(at("bin/tool").native(), out.native());
  EXPECT_FALSE(findProgramIn(out, "plain", list));
  EXPECT_TRUE(findProgramIn(out, "alias", list));
  EXPECT_EQ(at("bin/alias").native(), out.native());
  EXPECT_TRUE(findCanonicalProgramIn(out, "alias", list));
  Path resolved;
  realPath(resolved, at("bin/tool"));
  EXPECT_EQ(resolved.native(), out.native());
  // A name with '/' is not searched.
  EXPECT_TRUE(findProgramIn(out, at("bin/tool").native(), "/nowhere"));
  EXPECT_FALSE(findProgramIn(out, "./tool", at("bin").native()));

  const char* saved = std::getenv("PATH");
  std::string keep = saved ? saved : "";
  ::unsetenv("PATH");
  EXPECT_FALSE(findProgram(out, "sh"));
  ::setenv("PATH", keep.c_str(), 1);
}

TEST_F(FileSystemTest, PosixFile) {
  EXPECT_EQ(O_RDWR | O_APPEND, PosixFile::toOpenFlags(PosixFile::ReadWrite | PosixFile::Append));
  EXPECT_EQ(O_RDWR | O_CREAT,
            PosixFile::toOpenFlags(PosixFile::ReadOnly | PosixFile::WriteOnly | PosixFile::Create));
  EXPECT_EQ(0644u, PosixFile::toModeBits(0x644));

  PosixFile f;
  EXPECT_EQ(EACCES, f.close().code());
  EXPECT_EQ(ENOENT, f.open(at("missing"), PosixFile::ReadOnly).code());
  EXPECT_EQ(-1, f.fd());
  EXPECT_EQ(at("missing").native(), f.path().native());
  mode_t old = ::umask(0);
  ASSERT_EQ(0, f.open(at("data"), PosixFile::WriteOnly | PosixFile::Create | PosixFile::Truncate,
                      0x640).code());
  ::umask(old);
  struct stat st;
  ::stat(at("data").c_str(), &st);
  EXPECT_EQ(0640u, st.st_mode & 0777);
  int firstFD = f.fd();
  EXPECT_EQ(EACCES, f.open(at("other"), PosixFile::ReadOnly).code());
  EXPECT_EQ(firstFD, f.fd());
  char buf[4];
  EXPECT_EQ(EACCES, f.read(buf, 0, 4).code());
  EXPECT_EQ(0, f.write("hello", 0, 5).code());
  EXPECT_EQ(0, f.truncate(4).code());
  EXPECT_EQ(4u, f.size());
  EXPECT_EQ(0, f.close().code());
  EXPECT_FALSE(f.isOpened());

  ASSERT_EQ(0, f.open(at("data"), PosixFile::ReadOnly).code());
  EXPECT_EQ(4u, f.size());
  EXPECT_EQ(0, f.read(buf, 0, 0).code());
  EXPECT_EQ(0, f.read(buf, 1, 3).code());
  EXPECT_EQ("ell", std::string(buf, 3));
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
