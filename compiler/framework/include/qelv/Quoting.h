//===- Quoting.h - A name as a log or message line writes it --------------===//
//
// The one quoting rule of the toolkit's lines, the same as the package's
// (qelv/api/quoting.py): a name (a path, a tensor's or a graph's name, any
// text of a user's or of a model's) between single quotes, written so that
// it can neither break the line, nor hide itself, nor change what the line
// reads:
//
//     QELV_LOG_W("cannot find the tensor %s", qelv::quoted(name).c_str());
//
// A control character, a line or paragraph separator, a format character
// (a byte-order mark, a zero-width space), a private or unassigned code
// point and every byte that is no part of a UTF-8 character is written as
// its escape (\n, \x1b, \u2028, \ufeff, \xff ...); where one is written,
// every backslash of the name is doubled. Standard library only: the
// separate tools build it too.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QUOTING_H
#define QELV_QUOTING_H

#include <string>

namespace qelv {

/// pName between single quotes, escaped as the file's head says.
std::string quoted(const std::string& pName);

/// pLine as a log line writes it: what quoted() escapes written as its
/// escape, without quotes, a backslash as it stands, so that a name quoted
/// in the line reads as quoted() wrote it and no raw text can break the line.
std::string shownLine(const std::string& pLine);

} // namespace qelv

#endif
