//===- Directory.h - Sorted listing of one directory ----------------------===//
//
//     onnc::Directory dir("out");
//     if (dir.status().isGood())
//       for (const onnc::Directory::Entry& e : dir) use(e.path, e.status);
//
// Entries hold the bare names (no "." or ".."), sorted, with the status of
// each name looked up inside the listed directory.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_SUPPORT_DIRECTORY_H
#define ONNC_SUPPORT_DIRECTORY_H

#include <onnc/Support/FileSystem.h>
#include <onnc/Support/Path.h>
#include <onnc/Support/SystemError.h>

#include <cstdint>
#include <vector>

namespace onnc {

class Directory {
public:
  struct Entry {
    Entry() {}
    explicit Entry(const Path& pPath) : path(pPath) { pathStatus(path, status); }
    Entry& operator=(const Path& pPath) {
      path = pPath;
      pathStatus(path, status);
      return *this;
    }
    Path path;
    FileStatus status;
  };

  class iterator {
  public:
    iterator() : m_Dir(nullptr), m_Pos(0) {}
    iterator(const Directory* pDir, uint32_t pPos) : m_Dir(pDir), m_Pos(pPos) {}
    /// A null iterator or a position past the entries is a Fatal diagnostic.
    const Entry& operator*() const;
    const Entry* operator->() const { return &**this; }
    iterator& operator++() {
      ++m_Pos;
      return *this;
    }
    bool operator==(const iterator& pO) const { return m_Dir == pO.m_Dir && m_Pos == pO.m_Pos; }
    bool operator!=(const iterator& pO) const { return !(*this == pO); }
    uint32_t position() const { return m_Pos; }

  private:
    const Directory* m_Dir;
    uint32_t m_Pos;
  };

  Directory();
  explicit Directory(const Path& pPath);
  Directory(const Directory& pOther) = default;
  virtual ~Directory() {}

  /// Drops the listing, takes the path, lists it; returns the status.
  SystemError open(const Path& pPath);
  void clear();

  const Path& path() const { return m_Path; }
  /// 92 before a listing, 0 after a successful one, else the errno.
  const SystemError& status() const { return m_Status; }
  /// Names the listing returned, "." and ".." included.
  uint32_t count() const { return m_Count; }
  size_t size() const { return m_Entries.size(); }
  const std::vector<Entry>& entries() const { return m_Entries; }

  iterator begin() const;
  iterator end() const { return iterator(this, static_cast<uint32_t>(m_Entries.size())); }

private:
  void list();

  Path m_Path;
  SystemError m_Status;
  uint32_t m_Count;
  std::vector<Entry> m_Entries;
};

} // namespace onnc

#endif
