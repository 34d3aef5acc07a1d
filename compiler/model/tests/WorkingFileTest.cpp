//===- WorkingFileTest.cpp - The mini model build's working file ----------===//
#include "ModelBuild.h"

#include <qelv/Logging.h>
#include <qelv/QELVModel.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace qelv;

namespace {

class WorkingFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qelvc-work-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    m_Root = tmpl;
    m_FD = ::open(m_Root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(m_FD, 0);
  }
  void TearDown() override {
    ::close(m_FD);
    std::system(("rm -rf '" + m_Root + "'").c_str());
  }
  void put(const std::string& pName, const std::string& pText) const {
    std::ofstream(m_Root + "/" + pName, std::ios::binary) << pText;
  }
  std::string read(const std::string& pName) const {
    std::ifstream in(m_Root + "/" + pName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(m_Root.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
          out.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string m_Root;
  int m_FD = -1;
};

const char* const kOwn = "{\"argb_config_num\":0,\"description\":\"d\",\"toolkit_version\":\"1.0\"}";

// A description as the build writes it is its own; a text that lacks its
// head, its last member or its closing quote and brace is not.
TEST_F(WorkingFileTest, OnlyADescriptionOfTheBuildsOwnFormIsItsOwn) {
  const std::pair<const char*, bool> cases[] = {
      {kOwn, true},
      {"{\"argb_config_nun\":0,\"description\":\"d\",\"toolkit_version\":\"1.0\"}", false},
      {" {\"argb_config_num\":0,\"description\":\"d\",\"toolkit_version\":\"1.0\"}", false},
      {"{\"argb_config_num\":0,\"description\":\"d\",\"toolkit_version\":\"1.0\"", false},
      {"{\"argb_config_num\":0,\"description\":\"d\",\"toolkit_version\":\"1.0}", false},
      {"{\"argb_config_num\":0,\"description\":\"d\",\"toolkit_version\":\"1.0\"}\n", false},
      {"{\"argb_config_num\":0,\"description\":\"d\",\"toolkit_versions\":\"1.0\"}", false},
      {"the user's own notes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    put("temp.json", c.first);
    EXPECT_EQ(c.second, isOwnWorkingFile(m_FD, "temp.json"));
  }
  ::unlink((m_Root + "/temp.json").c_str());
  ASSERT_EQ(0, ::symlink((m_Root + "/own.json").c_str(), (m_Root + "/temp.json").c_str()));
  put("own.json", kOwn);
  EXPECT_FALSE(isOwnWorkingFile(m_FD, "temp.json")); // a link is never read through
}

// A description of the build's form in a file of another user is not its
// own: the build never replaces what another user put in its folder.
TEST_F(WorkingFileTest, ADescriptionOfAnotherUserIsNotItsOwn) {
  put("temp.json", kOwn);
  ASSERT_TRUE(isOwnWorkingFile(m_FD, "temp.json"));
  if (::chown((m_Root + "/temp.json").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "no file of another user can be made here";
  EXPECT_FALSE(isOwnWorkingFile(m_FD, "temp.json"));
  EXPECT_FALSE(writeWorkingFile(onnc::Path(m_Root), "{\"argb_config_num\":1,\"toolkit_version\":\"1.1\"}"));
  EXPECT_EQ(kOwn, read("temp.json"));
  EXPECT_EQ(std::vector<std::string>{"temp.json"}, names());
}

// The working file replaces only its own; either way no temporary file is
// left beside it.
TEST_F(WorkingFileTest, ReplacesOnlyItsOwnAndLeavesNothingBeside) {
  const std::string next = "{\"argb_config_num\":1,\"description\":\"e\",\"toolkit_version\":\"1.1\"}";
  EXPECT_TRUE(writeWorkingFile(onnc::Path(m_Root), kOwn));
  EXPECT_EQ(kOwn, read("temp.json"));
  EXPECT_TRUE(writeWorkingFile(onnc::Path(m_Root), next));
  EXPECT_EQ(next, read("temp.json"));
  EXPECT_EQ(std::vector<std::string>{"temp.json"}, names());
  put("temp.json", "the user's own notes");
  EXPECT_FALSE(writeWorkingFile(onnc::Path(m_Root), next));
  EXPECT_EQ("the user's own notes", read("temp.json"));
  EXPECT_EQ(std::vector<std::string>{"temp.json"}, names());
  ::unlink((m_Root + "/temp.json").c_str());
  ASSERT_EQ(0, ::mkfifo((m_Root + "/temp.json").c_str(), 0600));
  EXPECT_FALSE(writeWorkingFile(onnc::Path(m_Root), next));
  struct stat st;
  ASSERT_EQ(0, ::lstat((m_Root + "/temp.json").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(std::vector<std::string>{"temp.json"}, names());
}

// Each refusal warns in its own words: what is no description of the
// compiler's stays as it stands, a folder at the name cannot be written.
TEST_F(WorkingFileTest, EachRefusalOfTheWorkingFileWarnsInItsOwnWords) {
  const int level = qelv::Logging::s_GlobalLogLevel;
  qelv::Logging::s_GlobalLogLevel = qelv::Logging::Warning;
  const std::string path = m_Root + "/temp.json";
  const struct {
    const char* stands;
    std::string said;
  } cases[] = {
      {"notes", "the working file '" + path + "' is left as it stands: it is no description that the compiler wrote"},
      {"fifo", "the working file '" + path + "' is left as it stands: it is no description that the compiler wrote"},
      {"folder", "the working file '" + path + "' cannot be written: '" + path + "' cannot be written: Is a directory"},
      {"own", ""},
  };
  for (const auto& c : cases) {
    const std::string stands = c.stands;
    std::system(("rm -rf '" + path + "'").c_str());
    if (stands == "notes")
      put("temp.json", "the user's own notes");
    else if (stands == "fifo")
      ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    else if (stands == "folder")
      ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
    else
      put("temp.json", kOwn);
    qelv::Logging::keepWarnings(true);
    const bool written = writeWorkingFile(onnc::Path(m_Root), kOwn);
    const std::vector<std::string> said = qelv::Logging::keepWarnings(false);
    EXPECT_EQ(c.said.empty(), written) << stands;
    if (c.said.empty()) {
      EXPECT_TRUE(said.empty()) << stands;
      continue;
    }
    ASSERT_EQ(1u, said.size()) << stands;
    EXPECT_NE(std::string::npos, said[0].find(c.said)) << stands << ": " << said[0];
  }
  qelv::Logging::s_GlobalLogLevel = level;
}

// The model file is written whole, in place of a file, never through a link,
// and leaves nothing beside it.
TEST_F(WorkingFileTest, TheModelFileWriterFollowsTheOutputFolderRule) {
  put("elsewhere", "keep");
  ASSERT_EQ(0, ::symlink((m_Root + "/elsewhere").c_str(), (m_Root + "/m.qelv").c_str()));
  const std::string bytes = "model bytes";
  EXPECT_TRUE(writeModelFile(m_Root + "/m.qelv", bytes.data(), bytes.size()));
  EXPECT_EQ(bytes, read("m.qelv"));
  EXPECT_EQ("keep", read("elsewhere"));
  EXPECT_EQ((std::vector<std::string>{"elsewhere", "m.qelv"}), names());
  ::mkdir((m_Root + "/d.qelv").c_str(), 0700);
  EXPECT_FALSE(writeModelFile(m_Root + "/d.qelv", bytes.data(), bytes.size()));
  EXPECT_EQ((std::vector<std::string>{"d.qelv", "elsewhere", "m.qelv"}), names());
}

// A file name made of a graph's or tensor's name stays within the file
// systems' limit, whole characters kept, and two long names that share their
// start name two files; a name within the limit is kept as it is.
TEST_F(WorkingFileTest, AFileNameOfALongGraphNameIsCutAndKeptApart) {
  std::string cjk;
  for (int i = 0; i < 90; ++i)
    cjk += "\xe5\x9b\xbe"; // 90 CJK characters, 270 bytes
  const std::string one = fileNameWithin(cjk + "a", ".mini.qelv");
  const std::string two = fileNameWithin(cjk + "b", ".mini.qelv");
  EXPECT_LE(one.size(), kFileNameBytes);
  EXPECT_NE(one, two);
  EXPECT_EQ(0u, one.find(cjk.substr(0, 3)));
  EXPECT_EQ(".mini.qelv", one.substr(one.size() - 10));
  // No UTF-8 sequence is split: the kept part is whole characters.
  EXPECT_EQ(0u, (one.find('-') % 3));
  EXPECT_EQ("g.mini.qelv", fileNameWithin("g", ".mini.qelv"));
  const std::string bytes = "model bytes";
  EXPECT_TRUE(writeModelFile(m_Root + "/" + one, bytes.data(), bytes.size()));
  EXPECT_EQ(bytes, read(one));
}

// A model file named in the root folder is written there, not in the
// working directory.
TEST_F(WorkingFileTest, AModelFileOfTheRootFolderIsWrittenThere) {
  const std::string name = "qelvc-root-test-" + std::to_string(::getpid()) + ".qelv";
  if (::access("/", W_OK) != 0)
    GTEST_SKIP() << "the root folder cannot be written here";
  char here[4096];
  ASSERT_NE(nullptr, ::getcwd(here, sizeof here));
  ASSERT_EQ(0, ::chdir(m_Root.c_str()));
  const std::string bytes = "model bytes";
  const bool written = writeModelFile("/" + name, bytes.data(), bytes.size());
  std::ifstream in("/" + name, std::ios::binary);
  const std::string there((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(("/" + name).c_str());
  ASSERT_EQ(0, ::chdir(here));
  EXPECT_TRUE(written);
  EXPECT_EQ(bytes, there);
  EXPECT_TRUE(names().empty()); // nothing in the working directory
}

} // namespace

// The working file's folder (the build's dump folder) is made where nothing
// stands and never followed as a link: a link there to another folder is
// refused naming it, and that folder receives nothing.
TEST_F(WorkingFileTest, TheDumpFolderIsNeverFollowedAsALink) {
  const int level = qelv::Logging::s_GlobalLogLevel;
  qelv::Logging::s_GlobalLogLevel = qelv::Logging::Warning;
  ASSERT_EQ(0, ::mkdir((m_Root + "/other").c_str(), 0700));
  const struct {
    const char* stands;
    bool written;
    const char* said;
  } cases[] = {
      {"nothing", true, ""},
      {"folder", true, ""},
      {"link to a folder", false, "is a symbolic link: nothing is written through it"},
      {"dangling link", false, "is a symbolic link: nothing is written through it"},
  };
  for (const auto& c : cases) {
    const std::string stands = c.stands, dumps = m_Root + "/dumps";
    std::system(("rm -rf '" + dumps + "' '" + m_Root + "/other/temp.json' '" + m_Root + "/gone'").c_str());
    if (stands == "folder")
      ASSERT_EQ(0, ::mkdir(dumps.c_str(), 0700));
    else if (stands == "link to a folder")
      ASSERT_EQ(0, ::symlink((m_Root + "/other").c_str(), dumps.c_str()));
    else if (stands == "dangling link")
      ASSERT_EQ(0, ::symlink((m_Root + "/gone").c_str(), dumps.c_str()));
    qelv::Logging::keepWarnings(true);
    const bool written = writeWorkingFile(onnc::Path(dumps), kOwn);
    const std::vector<std::string> said = qelv::Logging::keepWarnings(false);
    EXPECT_EQ(c.written, written) << stands;
    struct stat st;
    EXPECT_NE(0, ::stat((m_Root + "/other/temp.json").c_str(), &st)) << stands;
    EXPECT_NE(0, ::lstat((m_Root + "/gone").c_str(), &st)) << stands;
    if (c.written) {
      EXPECT_EQ(kOwn, read("dumps/temp.json")) << stands;
      EXPECT_TRUE(said.empty()) << stands;
    } else {
      ASSERT_EQ(1u, said.size()) << stands;
      EXPECT_NE(std::string::npos, said[0].find("'" + dumps + "' " + c.said)) << stands << ": " << said[0];
    }
  }
  qelv::Logging::s_GlobalLogLevel = level;
}
