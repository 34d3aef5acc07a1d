//===- OutputFolderTest.cpp - Files written below a folder opened once ----===//
#include <onnc/Support/OutputFolder.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace onnc::files;

namespace {

class OutputFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qelvc-out-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    m_Root = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + m_Root + "'").c_str()); }

  std::string at(const std::string& pName) const { return m_Root + "/" + pName; }
  static void put(const std::string& pPath, const std::string& pText) {
    std::ofstream(pPath, std::ios::binary) << pText;
  }
  static std::string read(const std::string& pPath) {
    std::ifstream in(pPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::vector<std::string> names(const std::string& pDir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(pDir.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
          out.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static Filler text(const std::string& pText) {
    return [pText](int pFD) { return writeAll(pFD, pText.data(), pText.size()); };
  }
  static mode_t modeOf(const std::string& pPath) {
    struct stat st;
    return ::lstat(pPath.c_str(), &st) == 0 ? st.st_mode : 0;
  }

  std::string m_Root;
};

TEST_F(OutputFolderTest, WritesOverNothingAFileOrALinkNeverThroughIt) {
  ::mkdir(at("out").c_str(), 0700);
  ::mkdir(at("elsewhere").c_str(), 0700);
  put(at("elsewhere/x"), "keep");
  put(at("out/file"), "old");
  ASSERT_EQ(0, ::symlink(at("elsewhere/x").c_str(), at("out/link").c_str()));
  OutputFolder folder;
  std::string error;
  ASSERT_TRUE(folder.open(at("out"), false, false, error)) << error;
  for (const char* name : {"new", "file", "link"})
    EXPECT_TRUE(folder.writeFile(name, text("mine"), error)) << name << ": " << error;
  for (const char* name : {"new", "file", "link"}) {
    EXPECT_TRUE(S_ISREG(modeOf(at("out/") + name))) << name;
    EXPECT_EQ("mine", read(at("out/") + name)) << name;
  }
  EXPECT_EQ("keep", read(at("elsewhere/x")));
  EXPECT_EQ((std::vector<std::string>{"file", "link", "new"}), names(at("out")));
}

TEST_F(OutputFolderTest, RefusesWhatIsNoFileToReplaceAndLeavesNothing) {
  ::mkdir(at("out").c_str(), 0700);
  ASSERT_EQ(0, ::mkfifo(at("out/fifo").c_str(), 0600));
  ::mkdir(at("out/dir").c_str(), 0700);
  OutputFolder folder;
  std::string error;
  ASSERT_TRUE(folder.open(at("out"), false, false, error)) << error;
  EXPECT_FALSE(folder.writeFile("fifo", text("mine"), error));
  EXPECT_EQ("'" + at("out/fifo") + "' is a FIFO, which is never replaced by a written file", error);
  EXPECT_FALSE(folder.writeFile("dir", text("mine"), error));
  EXPECT_TRUE(S_ISFIFO(modeOf(at("out/fifo"))));
  EXPECT_TRUE(S_ISDIR(modeOf(at("out/dir"))));
  // A failed fill leaves nothing either.
  EXPECT_FALSE(folder.writeFile("new", [](int) { errno = ENOSPC; return false; }, error));
  EXPECT_EQ((std::vector<std::string>{"dir", "fifo"}), names(at("out")));
}

TEST_F(OutputFolderTest, AFolderSwappedForALinkAfterItsOpenTakesNothing) {
  ::mkdir(at("out").c_str(), 0700);
  ::mkdir(at("other").c_str(), 0700);
  OutputFolder folder, sub;
  std::string error;
  ASSERT_TRUE(folder.open(at("out"), false, false, error)) << error;
  ASSERT_TRUE(sub.openIn(folder, "golden", true, error)) << error;
  ASSERT_EQ(0, ::rename(at("out").c_str(), at("away").c_str()));
  ASSERT_EQ(0, ::symlink(at("other").c_str(), at("out").c_str()));
  EXPECT_TRUE(folder.writeFile("a.txt", text("1"), error)) << error;
  EXPECT_TRUE(sub.writeFile("b.txt", text("2"), error)) << error;
  EXPECT_TRUE(names(at("other")).empty());
  EXPECT_EQ("1", read(at("away/a.txt")));
  EXPECT_EQ("2", read(at("away/golden/b.txt")));
}

TEST_F(OutputFolderTest, ALinkAtAFolderIsRefusedNamingIt) {
  ::mkdir(at("out").c_str(), 0700);
  ::mkdir(at("other").c_str(), 0700);
  ASSERT_EQ(0, ::symlink(at("other").c_str(), at("out/golden").c_str()));
  put(at("out/file"), "x");
  OutputFolder folder, sub;
  std::string error;
  ASSERT_TRUE(folder.open(at("out"), false, false, error)) << error;
  EXPECT_FALSE(sub.openIn(folder, "golden", true, error));
  EXPECT_EQ("the folder '" + at("out/golden") + "' is a symbolic link: nothing is written through it", error);
  EXPECT_FALSE(sub.openIn(folder, "file", true, error));
  EXPECT_EQ("the folder '" + at("out/file") + "' is a regular file, not a directory", error);
  OutputFolder top;
  EXPECT_FALSE(top.open(at("out/golden"), true, false, error));
  EXPECT_TRUE(names(at("other")).empty());
}

// What came out of an exchange and is no file to replace goes back to the
// output name; what the exchange put in and is not the new file (another's
// renamed over the temporary) goes back too.
TEST_F(OutputFolderTest, AnExchangePutsBackWhatIsNotOurs) {
  ::mkdir(at("out").c_str(), 0700);
  OutputFolder folder;
  std::string error;
  ASSERT_TRUE(folder.open(at("out"), false, false, error)) << error;
  put(at("out/.tmp"), "mine");
  detail::Identity mine;
  mode_t mode = 0;
  ASSERT_TRUE(detail::identityAt(folder.fd(), ".tmp", mine, mode));

  ASSERT_EQ(0, ::mkfifo(at("out/m").c_str(), 0600));
  EXPECT_EQ(-1, detail::exchangeIn(folder.fd(), ".tmp", "m", mine, regularOrLink, at("out/m"), error));
  EXPECT_EQ("'" + at("out/m") + "' is a FIFO, which is never replaced by a written file", error);
  ASSERT_TRUE(S_ISFIFO(modeOf(at("out/m"))));
  ASSERT_TRUE(S_ISREG(modeOf(at("out/.tmp"))));
  EXPECT_EQ("mine", read(at("out/.tmp")));

  // Another's file at the temporary's name: the user's file stays.
  ::unlink(at("out/m").c_str());
  put(at("out/m"), "the user's");
  put(at("out/.other"), "foreign");
  EXPECT_EQ(-1, detail::exchangeIn(folder.fd(), ".other", "m", mine, regularOrLink, at("out/m"), error));
  EXPECT_EQ("'" + at("out/m") + "' is not written: its temporary file was replaced by a regular file while it "
            "was written", error);
  EXPECT_EQ("the user's", read(at("out/m")));
  EXPECT_EQ("foreign", read(at("out/.other")));

  // Gone meanwhile: looked at again.
  ::unlink(at("out/m").c_str());
  EXPECT_EQ(0, detail::exchangeIn(folder.fd(), ".tmp", "m", mine, regularOrLink, at("out/m"), error));
  // A file the rule takes: exchanged, what came out removed.
  put(at("out/m"), "old");
  EXPECT_EQ(1, detail::exchangeIn(folder.fd(), ".tmp", "m", mine, regularOrLink, at("out/m"), error));
  EXPECT_EQ("mine", read(at("out/m")));
  EXPECT_EQ((std::vector<std::string>{".other", "m"}), names(at("out")));
}

// What came out of an exchange is put back only when it is what was looked
// at: an object another process renamed over the temporary (a FIFO, a link
// out, another's file the rule would decline) never reaches the output
// name; the new file keeps it and the object stays where it was put.
TEST_F(OutputFolderTest, WhatIsRenamedOverTheTemporaryIsNeverPutBack) {
  const std::vector<std::string> kinds{"fifo", "link out", "link loop", "another's file"};
  for (const std::string& kind : kinds) {
    for (const bool duringLook : {false, true}) {
      SCOPED_TRACE(kind + (duringLook ? ", while the rule looks" : ", after the exchange"));
      std::system(("rm -rf '" + at("out") + "' '" + at("other") + "'").c_str());
      ::mkdir(at("out").c_str(), 0700);
      ::mkdir(at("other").c_str(), 0700);
      put(at("other/x"), "outside");
      put(at("out/m"), "the user's");
      OutputFolder folder;
      std::string error;
      ASSERT_TRUE(folder.open(at("out"), false, false, error)) << error;
      const std::string root = at("out");
      const auto plant = [&](const std::string& pName) {
        const std::string scratch = root + "/.racer";
        if (kind == "fifo")
          EXPECT_EQ(0, ::mkfifo(scratch.c_str(), 0600));
        else if (kind == "link out")
          EXPECT_EQ(0, ::symlink(at("other/x").c_str(), scratch.c_str()));
        else if (kind == "link loop")
          EXPECT_EQ(0, ::symlink(".racer", scratch.c_str()));
        else
          put(scratch, "another's");
        EXPECT_EQ(0, ::rename(scratch.c_str(), (root + "/" + pName).c_str()));
      };
      std::string raced;
      if (duringLook) {
        const Replaceable racedLook = [&](int, const std::string& pName, mode_t) {
          if (pName != "m" && raced.empty()) {
            raced = pName;
            plant(pName);
          }
          return pName == "m"; // what came out is declined: it would go back
        };
        EXPECT_TRUE(folder.writeFile("m", text("mine"), error, racedLook)) << error;
      } else {
        // The exchange itself, with the user's file looked at before it and
        // the racer's object in its place at the name by the exchange.
        detail::Identity there, mine;
        mode_t mode = 0;
        ASSERT_TRUE(detail::identityAt(folder.fd(), "m", there, mode));
        put(at("out/.tmp"), "mine");
        ASSERT_TRUE(detail::identityAt(folder.fd(), ".tmp", mine, mode));
        plant("m"); // made while the user's file stands, so of another inode
        raced = ".tmp";
        EXPECT_EQ(1, detail::exchangeIn(folder.fd(), ".tmp", "m", mine, regularOrLink, at("out/m"), error, nullptr,
                                        &there))
            << error;
      }
      const bool regular = S_ISREG(modeOf(at("out/m")));
      EXPECT_TRUE(regular);
      if (regular)
        EXPECT_EQ("mine", read(at("out/m")));
      EXPECT_EQ((std::vector<std::string>{raced, "m"}), names(at("out")));
      // What stays beside the written file is noted, naming both.
      EXPECT_NE(std::string::npos, error.find("that another process put beside it while it was written is left as '" +
                                              raced + "'"))
          << error;
      EXPECT_EQ(0u, error.find("'" + at("out/m") + "' is written; ")) << error;
      EXPECT_EQ("outside", read(at("other/x")));
    }
  }
}

TEST_F(OutputFolderTest, WhatAnotherPutsAtTheNameWhileTheRuleLooksStays) {
  // The rule looks at what came out of the exchange (a user's file it does
  // not take); meanwhile another process renames a FIFO over the output
  // name. The put-back must not move that FIFO off the name.
  ::mkdir(at("out").c_str(), 0700);
  put(at("out/temp.json"), "the user's");
  OutputFolder folder;
  std::string error;
  ASSERT_TRUE(folder.open(at("out"), false, false, error)) << error;
  const std::string root = at("out");
  int looks = 0;
  const Replaceable racedLook = [&](int, const std::string& pName, mode_t) {
    if (pName != "temp.json" && looks++ == 0) {
      EXPECT_EQ(0, ::mkfifo((root + "/.racer").c_str(), 0600));
      EXPECT_EQ(0, ::rename((root + "/.racer").c_str(), (root + "/temp.json").c_str()));
    }
    return pName == "temp.json"; // the user's file as it was looked at first
  };
  EXPECT_FALSE(folder.writeFile("temp.json", text("mine"), error, racedLook));
  EXPECT_EQ(1, looks);
  ASSERT_TRUE(S_ISFIFO(modeOf(at("out/temp.json")))) << error;
  // The user's file is kept beside it, named in the refusal; nothing of ours is left.
  const std::vector<std::string> left = names(at("out"));
  ASSERT_EQ(2u, left.size());
  EXPECT_EQ("temp.json", left[1]);
  ASSERT_TRUE(S_ISREG(modeOf(at("out/" + left[0]))));
  EXPECT_EQ("the user's", read(at("out/" + left[0])));
  EXPECT_NE(std::string::npos, error.find(left[0])) << error;
}

// A folder at the name is refused as EISDIR in the system's words, at
// every door: standing there before the write, coming there while the file
// is filled, and coming out of the exchange; a FIFO beside it as EEXIST.
TEST_F(OutputFolderTest, AFolderAtTheNameIsRefusedAsADirectoryAtEveryDoor) {
  ::mkdir(at("out").c_str(), 0700);
  OutputFolder folder;
  std::string error;
  ASSERT_TRUE(folder.open(at("out"), false, false, error)) << error;
  const std::string shown = "'" + at("out/m") + "'";
  const struct {
    const char* door;
    bool folder;
  } cases[] = {{"before", true}, {"while filled", true}, {"exchanged", true},
               {"before", false}, {"while filled", false}, {"exchanged", false}};
  for (const auto& c : cases) {
    const std::string door = c.door;
    std::system(("rm -rf '" + at("out") + "'/* '" + at("out") + "'/.[!.]*").c_str());
    const auto place = [&] {
      if (c.folder)
        return ::mkdir(at("out/m").c_str(), 0700) == 0;
      return ::mkfifo(at("out/m").c_str(), 0600) == 0;
    };
    errno = 0;
    int got;
    mode_t refused = 0;
    if (door == "before") {
      ASSERT_TRUE(place());
      got = folder.writeFile("m", text("mine"), error, regularOrLink, false, &refused) ? 1 : -1;
    } else if (door == "while filled") {
      const Filler late = [&](int pFD) { return place() && writeAll(pFD, "mine", 4); };
      got = folder.writeFile("m", late, error, regularOrLink, false, &refused) ? 1 : -1;
    } else {
      put(at("out/.tmp"), "mine");
      detail::Identity mine;
      mode_t mode = 0;
      ASSERT_TRUE(detail::identityAt(folder.fd(), ".tmp", mine, mode));
      ASSERT_TRUE(place());
      got = detail::exchangeIn(folder.fd(), ".tmp", "m", mine, regularOrLink, at("out/m"), error, &refused);
    }
    const int err = errno;
    EXPECT_EQ(-1, got) << door;
    EXPECT_EQ(c.folder ? EISDIR : EEXIST, err) << door << ": " << std::strerror(err);
    EXPECT_EQ(c.folder ? shown + " cannot be written: Is a directory"
                       : shown + " is a FIFO, which is never replaced by a written file",
              error)
        << door;
    EXPECT_EQ(c.folder ? S_IFDIR : S_IFIFO, refused & S_IFMT) << door;
    EXPECT_EQ(c.folder ? S_IFDIR : S_IFIFO, modeOf(at("out/m")) & S_IFMT) << door;
  }
}

// What came out of the exchange is removed only while it is what the rule
// looked at: another's file renamed over it meanwhile stays.
TEST_F(OutputFolderTest, WhatAnotherRenamesOverWhatCameOutStays) {
  ::mkdir(at("out").c_str(), 0700);
  put(at("out/m"), "old");
  put(at("out/.another"), "another's");
  OutputFolder folder;
  std::string error;
  ASSERT_TRUE(folder.open(at("out"), false, false, error)) << error;
  const std::string root = at("out");
  std::string cameOut;
  const Replaceable racedLook = [&](int, const std::string& pName, mode_t pMode) {
    if (pName != "m" && cameOut.empty()) {
      cameOut = pName;
      EXPECT_EQ(0, ::rename((root + "/.another").c_str(), (root + "/" + pName).c_str()));
    }
    return S_ISREG(pMode);
  };
  ASSERT_TRUE(folder.writeFile("m", text("mine"), error, racedLook)) << error;
  ASSERT_FALSE(cameOut.empty());
  EXPECT_EQ("mine", read(at("out/m")));
  EXPECT_EQ("another's", read(at("out/" + cameOut)));
  EXPECT_EQ((std::vector<std::string>{cameOut, "m"}), names(at("out")));
}

TEST_F(OutputFolderTest, ARuleOfTheWriterDecidesWhatIsReplaced) {
  ::mkdir(at("out").c_str(), 0700);
  put(at("out/notes"), "the user's");
  OutputFolder folder;
  std::string error;
  ASSERT_TRUE(folder.open(at("out"), false, false, error)) << error;
  const Replaceable never = [](int, const std::string&, mode_t) { return false; };
  EXPECT_FALSE(folder.writeFile("notes", text("mine"), error, never));
  EXPECT_EQ("the user's", read(at("out/notes")));
  EXPECT_EQ((std::vector<std::string>{"notes"}), names(at("out")));
}

} // namespace
