//===- Directory.cpp ------------------------------------------------------===//
#include <onnc/Support/Directory.h>

#include <onnc/Diagnostic/Diagnostic.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

using namespace onnc;

const Directory::Entry& Directory::iterator::operator*() const {
  if (nullptr == m_Dir) {
    fatal(29);
  } else if (m_Pos >= m_Dir->m_Entries.size()) {
    fatal(30) << m_Pos << static_cast<unsigned>(m_Dir->m_Entries.size());
  }
  return m_Dir->m_Entries[m_Pos];
}

Directory::Directory() : m_Status(SystemError::NotStartedYet), m_Count(0) {}

Directory::Directory(const Path& pPath)
    : m_Path(pPath), m_Status(SystemError::NotStartedYet), m_Count(0) {
  list();
}

SystemError Directory::open(const Path& pPath) {
  clear();
  m_Path = pPath;
  list();
  return m_Status;
}

void Directory::clear() {
  m_Path = Path();
  m_Status = SystemError::NotStartedYet;
  m_Count = 0;
  m_Entries.clear();
}

Directory::iterator Directory::begin() const {
  if (m_Status.isGood())
    return iterator(this, 0);
  return end();
}

void Directory::list() {
  struct dirent** names = nullptr;
  int n = ::scandir(m_Path.empty() ? "." : m_Path.c_str(), &names, nullptr, ::alphasort);
  if (n < 0) {
    m_Status = errno;
    return;
  }
  m_Count = static_cast<uint32_t>(n);
  m_Status = SystemError::Success;
  for (int i = 0; i < n; ++i) {
    const char* name = names[i]->d_name;
    if (0 != std::strcmp(name, ".") && 0 != std::strcmp(name, "..")) {
      Entry entry;
      entry.path = Path(name);
      // The status of the name inside the listed directory.
      pathStatus(m_Path.empty() ? entry.path : m_Path + entry.path, entry.status);
      m_Entries.push_back(entry);
    }
    std::free(names[i]);
  }
  std::free(names);
}
