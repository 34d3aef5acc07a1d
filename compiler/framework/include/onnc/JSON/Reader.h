//===- Reader.h - JSON text reader ----------------------------------------===//
//
//     onnc::json::Reader reader;
//     onnc::json::Value doc;
//     if (!reader.parse(text, doc)) ...       // reports "Error parsing JSON file: given string"
//     int rc = reader.read(path, doc);        // 0 read, 1 cannot open (no regular file), 2 parse error
//
// Accepted text: JSON values; objects and arrays may be empty, trailing
// commas are not accepted; "True"/"False" are booleans too; characters that
// start no token (letters, carriage returns, ...) are skipped. Integers must
// fit in 32 bits. String escapes (\" \\ \/ \b \f \n \r \t \uXXXX) are
// decoded; an unknown escape is kept as written. A repeated key keeps its
// first value. An empty text parses successfully and leaves the output
// unchanged.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_JSON_READER_H
#define ONNC_JSON_READER_H

#include <onnc/ADT/StringRef.h>
#include <onnc/JSON/Value.h>

#include <string>

#include <sys/stat.h>

namespace onnc {

class Path;

namespace json {

class Reader {
public:
  /// Nesting deeper than this fails with "memory exhausted".
  static const unsigned MaxDepth = 5000;

  Reader();
  virtual ~Reader();

  /// Reads the file once through one descriptor, as a regular file: 0 on
  /// success, 1 when it cannot be opened or is no regular file (a symbolic
  /// link at the name is not followed, a FIFO is not waited on, a folder is
  /// refused; nothing is reported, pWhy gets the reason), 2 after reporting a
  /// parse error (diagnostics 8 and 7). A file that opens but cannot be read
  /// is a Fatal diagnostic (9). pRead, when given, gets the status of the
  /// file that was read (its identity).
  int read(const Path& pPath, Value& pResult, struct stat* pRead = nullptr, std::string* pWhy = nullptr);

  /// Parses the text; false after reporting a parse error.
  bool parse(const std::string& pText, Value& pResult);
  bool parse(StringRef pText, Value& pResult);

private:
  bool parseText(StringRef pText, const std::string& pInputName, Value& pResult);
};

} // namespace json
} // namespace onnc

#endif
