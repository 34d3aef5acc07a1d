//===- Path.h - File-system paths -----------------------------------------===//
//
// onnc::Path keeps its text unchanged; '/' is the only separator and nothing
// is checked or converted at construction.
//
//     onnc::Path out = dir + "model.qelv";     // exactly one '/' between parts
//     out.parent();  out.filename();  out.stem();  out.extension();
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_SUPPORT_PATH_H
#define ONNC_SUPPORT_PATH_H

#include <iosfwd>
#include <string>

namespace onnc {

class Path {
public:
  Path() {}
  Path(const char* pText) : m_Text(pText ? pText : "") {}
  Path(const std::string& pText) : m_Text(pText) {}
  Path(size_t pCount, char pC) : m_Text(pCount, pC) {}
  Path(const Path& pOther) = default;
  Path(Path&& pOther) noexcept = default;
  virtual ~Path() {}

  Path& operator=(const Path& pOther) = default;
  Path& operator=(Path&& pOther) noexcept = default;
  Path& assign(const char* pText, size_t pCount) {
    m_Text.assign(pText, pCount);
    return *this;
  }

  const std::string& native() const { return m_Text; }
  std::string& native() { return m_Text; }
  const char* c_str() const { return m_Text.c_str(); }
  size_t size() const { return m_Text.size(); }

  bool empty() const { return m_Text.empty(); }
  bool isAbsolute() const { return !m_Text.empty() && '/' == m_Text[0]; }
  /// ".", "..", "./" and any text of three or more characters starting "../".
  bool isDotReference() const;
  bool equals(const char* pText) const { return m_Text == (pText ? pText : ""); }
  /// strcmp of pText against the text.
  int compare(const char* pText) const;
  bool contains(const Path& pOther) const {
    return std::string::npos != m_Text.find(pOther.m_Text);
  }
  /// The text with every backslash replaced by '/'.
  std::string normalized() const;

  /// The text before the last '/'; without '/', the current working
  /// directory (empty when it cannot be read).
  Path parent() const;
  /// The text before the last '/' that is not the final character.
  Path directoryPart() const;
  /// The text after the last '/'.
  Path filename() const;
  /// The file name, ignoring one final '/'.
  Path lastComponent() const;
  /// The file name up to its last '.'.
  Path stem() const;
  /// The text after the last '.' of the file name; the whole file name
  /// when it has no '.'.
  Path extension() const;

  /// Joins with exactly one '/' between the parts.
  Path& append(const Path& pOther);
  /// Appends '/' unless the text is empty or ends in '/'; returns the
  /// position of the new '/' (0 when nothing changed).
  size_t addTrailingSeparator();
  /// At a '/', removes the '/' characters that directly follow it.
  void collapseSeparators(size_t pPos);

  /// Prefixes the current directory when relative; drops the final '/' of
  /// an existing directory.
  bool makeAbsolute();
  bool assignAbsolute(const Path& pOther);

  /// Makes the text absolute and removes ".", ".." and repeated '/' textually.
  bool canonicalize();

private:
  std::string m_Text;
};

bool operator==(const Path& pL, const Path& pR);
inline bool operator!=(const Path& pL, const Path& pR) { return !(pL == pR); }
Path operator+(const Path& pL, const Path& pR);
std::ostream& operator<<(std::ostream& pOS, const Path& pPath);

bool isSeparator(char pC);

/// Tag object that names the Path value type (the option help prints "path").
const void* pathValueTypeTag();

/// The absolute form of a path.
Path absolutePath(const Path& pPath);

} // namespace onnc

#endif
