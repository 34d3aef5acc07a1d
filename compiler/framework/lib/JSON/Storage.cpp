//===- Storage.cpp --------------------------------------------------------===//
#include <onnc/JSON/Storage.h>

#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/JSON/Reader.h>
#include <onnc/Support/FileSystem.h>
#include <onnc/Support/IOStream.h>

#include <onnc/Support/OutputFolder.h>
#include <qelv/Quoting.h>

#include <sstream>

using namespace onnc;
using namespace onnc::json;

// Holds one JSON document, loaded from a file or from text, and wraps its root object in a Group.
// open() and read() fill m_Root through Reader and create m_RootGroup only when the root is an
// object, so a null m_RootGroup marks a storage without a document. While a document is held both
// return at once, and discard() has to come first. The destructor calls writeBack(), which
// rewrites the file only in WriteBack mode.
Storage::Storage() : m_RootGroup(nullptr), m_Mode(ReadOnly) { read("{ }"); }

Storage::Storage(EmptyTag) : m_RootGroup(nullptr), m_Mode(ReadOnly) {}

Storage::Storage(const Path& pPath, unsigned pMode) : m_RootGroup(nullptr), m_Mode(ReadOnly) {
  open(pPath, pMode);
}

Storage::Storage(StringRef pText) : m_RootGroup(nullptr), m_Mode(ReadOnly) { read(pText); }

Storage::Storage(const std::string& pText) : m_RootGroup(nullptr), m_Mode(ReadOnly) {
  read(StringRef(pText));
}

Storage::Storage(const char* pText) : m_RootGroup(nullptr), m_Mode(ReadOnly) {
  if (nullptr == pText) {
    diagnostic::getReporter()->report("can not read NULL json string", diagnostic::Error);
    return;
  }
  read(StringRef(pText));
}

Storage::~Storage() {
  // Has to run before the delete, since writeBack() tests m_RootGroup to tell whether there is a
  // document. Its result is dropped here, so a failure shows only in the report.
  writeBack();
  delete m_RootGroup;
}

void Storage::open(const Path& pPath, unsigned pMode) {
  if (nullptr != m_RootGroup)
    return;
  m_Mode = pMode;
  m_Path = pPath;
  m_Root.clear();
  m_Read = {};
  Reader reader;
  std::string why;
  int rc = reader.read(m_Path, m_Root, &m_Read, &why);
  if (1 == rc) {
    diagnostic::getReporter()->report("can not open configuration file:%0", diagnostic::Error)
        << qelv::quoted(m_Path.native()) + ": " + why;
    return;
  }
  // A read that succeeds but yields no value becomes an empty object, so members can be added and
  // written back. m_Root owns the new Object.
  if (0 == rc && m_Root.isUndefined())
    m_Root.set(new Object());
  if (0 == rc && m_Root.isObject()) {
    m_RootGroup = new Group(&m_Root.asObject());
    return;
  }
  diagnostic::getReporter()->report("can not parse configuration file:%0", diagnostic::Error)
      << m_Path.native();
}

void Storage::read(StringRef pText) {
  if (nullptr == pText.data() || nullptr != m_RootGroup)
    return;
  m_Mode = ReadOnly;
  m_Path = Path();
  m_Root.clear();
  Reader reader;
  if (reader.parse(pText, m_Root) && m_Root.isObject()) {
    m_RootGroup = new Group(&m_Root.asObject());
    return;
  }
  diagnostic::getReporter()->report("can not read json string:%0", diagnostic::Error)
      << pText.str();
}

// Drops the document without writing it back, unsaved changes included. Afterwards open() or
// read() can load another.
void Storage::discard() {
  delete m_RootGroup;
  m_RootGroup = nullptr;
  m_Mode = ReadOnly;
  m_Path = Path();
  m_Root.clear();
}

void Storage::print(std::ostream& pOS) const {
  BasicIndentOStream os(pOS);
  BasicIndentOStreamBuf::setIndentWidth(2);
  BasicIndentOStreamBuf::setIndentChar(' ');
  m_Root.print(os);
}

bool Storage::writeBack() {
  if (WriteBack != m_Mode)
    return true;
  // Without a document (a failed read) the file is left as it is.
  if (nullptr == m_RootGroup)
    return true;
  if (!S_ISREG(m_Read.st_mode))
    return true;
  // The document is rendered in memory before the folder is opened, so the write gets finished
  // text of known length.
  std::ostringstream text;
  print(text);
  const std::string document = text.str();
  std::string name, error;
  files::OutputFolder folder;
  if (!folder.openFolderOf(m_Path.native(), name, error) ||
      !folder.writeFile(
          name, [&](int pFD) { return files::writeAll(pFD, document.data(), document.size()); }, error,
          files::onlyTheFileRead(m_Read))) {
    diagnostic::getReporter()->report("can not write back configuration file:%0", diagnostic::Error) << error;
    return false;
  }
  return true;
}

void Storage::putChild(StringRef pName, Group pGroup) {
  m_Root.asObject().write(pName, Value(pGroup.object()));
}

void Storage::addChild(StringRef pName, Group pGroup) {
  m_Root.asObject().insert(pName, Value(pGroup.object()));
}

Group Storage::addChild(StringRef pName) {
  // A member that already exists is kept as it is, and its group is returned.
  if (!m_Root.asObject().contains(pName))
    m_Root.asObject().insert(pName, Value(Object()));
  return child(pName);
}
