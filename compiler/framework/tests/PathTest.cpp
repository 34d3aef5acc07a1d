//===- PathTest.cpp -------------------------------------------------------===//
#include <onnc/Support/FileSystem.h>
#include <onnc/Support/Path.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace onnc;

namespace {
// Reads the directory at the time of the call, so the answer follows a chdir: Canonicalize calls
// it before and after its own and gets two different texts.
std::string cwd() {
  Path p;
  currentDirectory(p);
  return p.native();
}
} // anonymous namespace

TEST(PathTest, DerivedPaths) {
  // A trailing separator makes the parts differ: "a/b/" has no filename, yet its last component is
  // "b", its parent "a/b" and its directory part "a". A name without a dot gives the whole name as
  // both stem and extension, while ".hidden" has an empty stem.
  struct Case {
    const char* text;
    const char* parent; // null: the current directory
    const char* dirPart;
    const char* filename;
    const char* last;
    const char* stem;
    const char* ext;
  } cases[] = {
      {"a/b/c", "a/b", "a/b", "c", "c", "c", "c"},
      {"a/b/", "a/b", "a", "", "b", "", ""},
      {"/x", "", "", "x", "x", "x", "x"},
      {"/", "", "", "", "", "", ""},
      {"file", nullptr, "", "file", "file", "file", "file"},
      {"dir/name.ext", "dir", "dir", "name.ext", "name.ext", "name", "ext"},
      {"a.tar.gz", nullptr, "", "a.tar.gz", "a.tar.gz", "a.tar", "gz"},
      {".hidden", nullptr, "", ".hidden", ".hidden", "", "hidden"},
      {"a.b/c", "a.b", "a.b", "c", "c", "c", "c"},
      {"a.d/file", "a.d", "a.d", "file", "file", "file", "file"},
      {"name.", nullptr, "", "name.", "name.", "name", ""},
      {"a//", "a/", "a", "", "", "", ""},
  };
  for (const Case& c : cases) {
    Path p(c.text);
    EXPECT_EQ(c.parent ? std::string(c.parent) : cwd(), p.parent().native()) << c.text;
    EXPECT_EQ(c.dirPart, p.directoryPart().native()) << c.text;
    EXPECT_EQ(c.filename, p.filename().native()) << c.text;
    EXPECT_EQ(c.last, p.lastComponent().native()) << c.text;
    EXPECT_EQ(c.stem, p.stem().native()) << c.text;
    EXPECT_EQ(c.ext, p.extension().native()) << c.text;
  }
  EXPECT_EQ("bc", Path("a/bc/").lastComponent().native());
  EXPECT_EQ("abc", Path("abc/").lastComponent().native());
}

TEST(PathTest, JoiningAndComparing) {
  // The joint gives up at most one separator, so "a//" and "/b" keep two. An empty left side adds
  // none, which keeps "b" relative.
  EXPECT_EQ("a/b", (Path("a") + Path("b")).native());
  EXPECT_EQ("a/b", (Path("a/") + Path("b")).native());
  EXPECT_EQ("a/b", (Path("a") + Path("/b")).native());
  EXPECT_EQ("a/b", (Path("a/") + Path("/b")).native());
  EXPECT_EQ("a//b", (Path("a//") + Path("/b")).native());
  EXPECT_EQ("b", (Path() + Path("b")).native());
  // Backslash and slash compare equal, but nothing is resolved: a trailing separator or a leading
  // "./" makes two paths differ.
  EXPECT_TRUE(Path("dir\\file") == Path("dir/file"));
  EXPECT_FALSE(Path("dir/file") == Path("dir/file/"));
  EXPECT_FALSE(Path("dir/file") == Path("./dir/file"));
  for (const char* t : {".", "..", "./", "../x"})
    EXPECT_TRUE(Path(t).isDotReference()) << t;
  for (const char* t : {"./x", ".x", "a/.."})
    EXPECT_FALSE(Path(t).isDotReference()) << t;
  Path a("a");
  EXPECT_EQ(1u, a.addTrailingSeparator());
  EXPECT_EQ("a/", a.native());
  EXPECT_EQ(0u, a.addTrailingSeparator());
  Path none;
  EXPECT_EQ(0u, none.addTrailingSeparator());
  Path runs("a///b");
  runs.collapseSeparators(1);
  EXPECT_EQ("a/b", runs.native());
  EXPECT_TRUE(Path("x/abc/y").contains(Path("abc")));
  EXPECT_LT(Path("b").compare("a"), 0);
}

TEST(PathTest, Canonicalize) {
  char tmpl[] = "/tmp/qelvc-canon-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  std::string saved = cwd();
  ASSERT_EQ(0, ::chdir(tmpl));
  // Read back after the chdir and not taken from tmpl, because the system may report the folder
  // under another name, for instance where /tmp is a symbolic link.
  const std::string w = cwd();
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"a/./b", w + "/a/b"},   {"a/b/../c", w + "/a/c"},   {"/../x", "/x"},
      {"/a//b", "/a/b"},       {"/a//../c", "/c"},         {"/a/b/", "/a/b/"},
      {"/a/.", "/a/"},         {"/a/..", "/"},             {"/a/b.", "/a/b./"},
      {"/a/.hidden/..x", "/a/.hidden/..x"},
  };
  // The relative inputs name folders that do not exist here, so the dots are resolved on the text
  // alone. ".." at the root stays at the root, and names that merely begin with dots, such as
  // "..x", are kept.
  for (const Case& c : cases) {
    Path p(c.in);
    p.canonicalize();
    EXPECT_EQ(c.out, p.native()) << c.in;
  }
  ::mkdir("d", 0755);
  EXPECT_EQ(w + "/file", canonicalPath(Path("sub/../file")).native());
  EXPECT_EQ(w + "/d", canonicalPath(Path("d/")).native());
  // For the existing folder "d" the trailing separator goes; the absolute path below, which names
  // no folder, keeps its own.
  Path sub("d/");
  sub.makeAbsolute();
  EXPECT_EQ(w + "/d", sub.native());
  Path abs("/definitely-not-a-dir/");
  abs.makeAbsolute();
  EXPECT_EQ("/definitely-not-a-dir/", abs.native());
  ::rmdir("d");
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow and before the folder is removed.
  ASSERT_EQ(0, ::chdir(saved.c_str()));
  ::rmdir(tmpl);
}
