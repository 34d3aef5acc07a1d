//===- Path.cpp -----------------------------------------------------------===//
#include <onnc/Support/FileSystem.h>
#include <onnc/Support/Path.h>

#include <cstring>
#include <ostream>
#include <vector>

using namespace onnc;

namespace {
// Keeps a path as plain text in m_Text and answers questions about it by searching for '/' and
// '.', without asking the file system whether the path exists. The exceptions need the working
// directory or a directory check: parent() of a bare name, making a path absolute, and
// canonicalize() on relative text. The splitting methods return new Path values, while append(),
// canonicalize() and the separator helpers edit m_Text in place. Backslashes count as separators
// only after normalized(), which equality uses.
const std::string g_Separator = "/";
} // anonymous namespace

bool onnc::isSeparator(char pC) { return '/' == pC; }

// The address of the static is the tag: it is the same on each call and differs from that of any
// other object, so callers compare pointers and the stored value does not matter.
const void* onnc::pathValueTypeTag() {
  static const char tag = 0;
  return &tag;
}

// "../lib" counts as a dot reference, but "./lib" and "..lib" do not.
bool Path::isDotReference() const {
  if (m_Text == "." || m_Text == ".." || m_Text == "./")
    return true;
  return m_Text.size() >= 3 && 0 == m_Text.compare(0, 3, "../");
}

// A null pText is compared as empty text, since strcmp must not be given null.
int Path::compare(const char* pText) const { return std::strcmp(pText ? pText : "", m_Text.c_str()); }

std::string Path::normalized() const {
  std::string result(m_Text);
  for (char& c : result)
    if ('\\' == c)
      c = '/';
  return result;
}

// Cuts at the last '/', so "a/b" gives "a" and "a/b/" gives "a/b". Text without a '/' has the
// working directory as its parent, or an empty path if that cannot be read.
Path Path::parent() const {
  size_t pos = m_Text.rfind('/');
  if (std::string::npos == pos) {
    Path cwd;
    if (currentDirectory(cwd).isFailure())
      return Path();
    return cwd;
  }
  return Path(m_Text.substr(0, pos));
}

Path Path::directoryPart() const {
  if (m_Text.size() < 2)
    return Path();
  // The search starts before the last character so that a trailing '/' is not taken for the split:
  // "a/b/" gives "a", where parent() gives "a/b".
  size_t pos = m_Text.rfind('/', m_Text.size() - 2);
  if (std::string::npos == pos)
    return Path();
  return Path(m_Text.substr(0, pos));
}

Path Path::filename() const {
  size_t pos = m_Text.rfind('/');
  if (std::string::npos == pos)
    return *this;
  return Path(m_Text.substr(pos + 1));
}

// Differs from filename() only for a trailing '/': "a/b/" gives "b" here and an empty path there.
Path Path::lastComponent() const {
  if (m_Text.empty() || '/' != m_Text.back())
    return filename();
  std::string body = m_Text.substr(0, m_Text.size() - 1);
  size_t pos = body.rfind('/');
  if (std::string::npos == pos)
    return Path(body);
  return Path(body.substr(pos + 1));
}

Path Path::stem() const {
  size_t slash = m_Text.rfind('/');
  size_t s = (std::string::npos == slash) ? 0 : slash + 1;
  size_t d = m_Text.rfind('.');
  size_t length = m_Text.size() - s;
  // A dot before the name belongs to a directory and is ignored: "a.d/file" keeps "file".
  // Otherwise the last dot ends the stem, so "x.tar.gz" gives "x.tar".
  if (std::string::npos != d && d >= s)
    length = std::min(length, d - s);
  return Path(m_Text.substr(s, length));
}

Path Path::extension() const {
  // Only the file name counts: the '.' of a directory name is no extension.
  std::string name = filename().native();
  size_t d = name.rfind('.');
  // A name without a dot comes back whole, not as an empty path.
  if (std::string::npos == d)
    return Path(name);
  return Path(name.substr(d + 1));
}

// Joins with exactly one '/' at the seam: "a/" and "/b" give "a/b". An empty left side takes the
// other text unchanged, so a leading '/' is neither added nor lost.
Path& Path::append(const Path& pOther) {
  if (m_Text.empty()) {
    m_Text = pOther.m_Text;
    return *this;
  }
  const bool leftSlash = '/' == m_Text.back();
  const bool rightSlash = !pOther.m_Text.empty() && '/' == pOther.m_Text[0];
  if (leftSlash && rightSlash) {
    m_Text.pop_back();
    m_Text += pOther.m_Text;
  } else if (leftSlash || rightSlash) {
    m_Text += pOther.m_Text;
  } else {
    m_Text += g_Separator;
    m_Text += pOther.m_Text;
  }
  return *this;
}

// Returns the index of the '/' it added, or 0 if it added none. The two cannot be confused,
// because empty text is left alone and an added '/' therefore has an index of at least 1.
size_t Path::addTrailingSeparator() {
  if (m_Text.empty() || '/' == m_Text.back())
    return 0;
  size_t pos = m_Text.size();
  m_Text += '/';
  return pos;
}

void Path::collapseSeparators(size_t pPos) {
  if (pPos >= m_Text.size() || '/' != m_Text[pPos])
    return;
  size_t end = pPos + 1;
  while (end < m_Text.size() && '/' == m_Text[end])
    ++end;
  // Keeps the '/' at pPos and erases the rest of its run: for "a///b" and pPos 1, end is 4 and two
  // characters go, leaving "a/b".
  m_Text.erase(pPos + 1, end - pPos - 1);
}

namespace {
Path makeAbsoluteCopy(const Path& pPath) {
  Path result(pPath);
  if (!result.isAbsolute()) {
    Path cwd;
    currentDirectory(cwd);
    cwd.append(pPath);
    result = cwd;
  }
  std::string& text = result.native();
  // The size check keeps the root "/" intact, and the trailing '/' is dropped only if the path
  // names a directory.
  if (text.size() > 1 && '/' == text.back() && isDirectory(result))
    text.pop_back();
  return result;
}
} // anonymous namespace

bool Path::makeAbsolute() {
  *this = makeAbsoluteCopy(*this);
  return true;
}

bool Path::assignAbsolute(const Path& pOther) {
  *this = makeAbsoluteCopy(pOther);
  return true;
}

Path onnc::absolutePath(const Path& pPath) { return makeAbsoluteCopy(pPath); }

// Works on the text alone and resolves no symbolic links, so "link/.." is removed even where the
// link leads elsewhere.
bool Path::canonicalize() {
  std::string& t = m_Text;
  if (t.empty() || '/' != t[0]) {
    Path cwd;
    currentDirectory(cwd);
    t = cwd.native() + "/" + t;
  }
  if ('.' == t.back())
    t += '/';

  std::vector<size_t> stack; // positions of the '/' that begin kept components
  size_t i = 0;
  while (i < t.size()) {
    if ('/' != t[i]) {
      size_t next = t.find('/', i);
      if (std::string::npos == next)
        break;
      i = next;
      continue;
    }
    if (i + 1 == t.size())
      break;
    if ('/' == t[i + 1]) {
      t.erase(i + 1, 1);
      continue;
    }
    // Erasing "/." leaves i on the following '/', so the loop looks at the same position again.
    if (0 == t.compare(i + 1, 2, "./")) {
      t.erase(i, 2);
      continue;
    }
    if (0 == t.compare(i + 1, 3, "../")) {
      if (!stack.empty()) {
        size_t j = stack.back();
        stack.pop_back();
        // For "/a/b/../c", i is 4 and j is 2: five characters from index 3 go, leaving "/a/c". The
        // scan resumes at j, whose '/' now begins the component that moved up.
        t.erase(j + 1, (i + 4) - (j + 1));
        i = j;
      } else {
        // Nothing is left to go up from, so ".." at the root is dropped: "/../x" becomes "/x".
        t.erase(i + 1, 3);
      }
      continue;
    }
    stack.push_back(i);
    size_t next = t.find('/', i + 1);
    if (std::string::npos == next)
      break;
    i = next;
  }
  return true;
}

// Only the slash style is evened out: "a\b" equals "a/b", but "a//b" does not.
bool onnc::operator==(const Path& pL, const Path& pR) { return pL.normalized() == pR.normalized(); }

Path onnc::operator+(const Path& pL, const Path& pR) {
  Path result(pL);
  result.append(pR);
  return result;
}

std::ostream& onnc::operator<<(std::ostream& pOS, const Path& pPath) { return pOS << pPath.native(); }
