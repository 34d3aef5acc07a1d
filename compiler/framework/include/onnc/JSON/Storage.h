//===- Storage.h - One JSON document read from text or a file -------------===//
//
//     onnc::json::Storage doc("{ \"a\": 1 }");
//     if (doc.hasDocument()) doc.rootGroup().get("a", 0);
//     onnc::json::Storage conf(path, onnc::json::Storage::WriteBack);  // rewritten at destruction
//
// Read failures are reported as errors (diagnostic engine) and leave the
// storage without a document; nothing throws.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_JSON_STORAGE_H
#define ONNC_JSON_STORAGE_H

#include <onnc/ADT/StringRef.h>
#include <onnc/JSON/Group.h>
#include <onnc/JSON/Value.h>
#include <onnc/Support/Path.h>

#include <iosfwd>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace onnc {
namespace json {

class Storage {
public:
  enum AccessMode : unsigned { ReadOnly = 0, WriteBack = 1 };
  struct EmptyTag {};

  /// An empty object document.
  Storage();
  /// No document at all.
  explicit Storage(EmptyTag);
  Storage(const Path& pPath, unsigned pMode);
  explicit Storage(StringRef pText);
  explicit Storage(const std::string& pText);
  /// A null pointer reports "can not read NULL json string".
  explicit Storage(const char* pText);
  virtual ~Storage();

  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  /// Reads a file into a storage without a document.
  void open(const Path& pPath, unsigned pMode);
  /// Reads JSON text into a storage without a document.
  void read(StringRef pText);
  /// Drops the document without writing the file.
  void discard();

  bool hasDocument() const { return nullptr != m_RootGroup; }
  unsigned mode() const { return m_Mode; }
  const Path& path() const { return m_Path; }
  Group rootGroup() const { return Group(&const_cast<Value&>(m_Root).asObject()); }
  Value& rootValue() { return m_Root; }

  /// The document with two-space indentation (no final newline).
  void print(std::ostream& pOS) const;
  /// In write-back mode rewrites the file that was read, by the
  /// output-folder rule (onnc/Support/OutputFolder.h): a new file holding
  /// the document takes its name, where that name still holds the regular
  /// file read (not through a link). False, with an error reported naming
  /// the file and the reason, when it cannot be written; what stands at the
  /// name is then left as it was.
  bool writeBack();

  Group child(StringRef pName) const { return rootGroup().child(pName); }
  bool hasChild(StringRef pName) const { return rootGroup().hasChild(pName); }
  bool eraseChild(StringRef pName) { return rootGroup().eraseChild(pName); }
  std::vector<StringRef> childNames() const { return rootGroup().childNames(); }
  void childNames(std::vector<StringRef>& pNames) const { rootGroup().childNames(pNames); }
  /// Stores a deep copy of the group's object (replacing a member).
  void putChild(StringRef pName, Group pGroup);
  /// Stores a deep copy unless the name is present.
  void addChild(StringRef pName, Group pGroup);
  /// Inserts an empty object unless the name is present; returns the child.
  Group addChild(StringRef pName);

private:
  void reset();

  Group* m_RootGroup;
  unsigned m_Mode;
  Path m_Path;
  Value m_Root;
  struct stat m_Read {};
};

} // namespace json
} // namespace onnc

#endif
