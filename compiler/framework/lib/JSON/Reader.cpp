//===- Reader.cpp - Scanner and parser of JSON text -----------------------===//
#include <onnc/JSON/Reader.h>

#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/OutputFolder.h>
#include <onnc/Support/Path.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

using namespace onnc;
using namespace onnc::json;

namespace {

enum TokenKind {
  TokEnd,
  TokString,
  TokLBracket,
  TokRBracket,
  TokLBrace,
  TokRBrace,
  TokComma,
  TokColon,
  TokInteger,
  TokFloat,
  TokBool,
  TokNull,
};

struct Token {
  TokenKind kind = TokEnd;
  std::string text; // decoded string text
  int64_t integer = 0;
  long double floating = 0;
  bool boolean = false;
  unsigned line = 1, column = 1, endLine = 1, endColumn = 1;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void appendUtf8(std::string& pOut, uint32_t pCode) {
  if (pCode < 0x80) {
    pOut.push_back(static_cast<char>(pCode));
  } else if (pCode < 0x800) {
    pOut.push_back(static_cast<char>(0xC0 | (pCode >> 6)));
    pOut.push_back(static_cast<char>(0x80 | (pCode & 0x3F)));
  } else if (pCode < 0x10000) {
    pOut.push_back(static_cast<char>(0xE0 | (pCode >> 12)));
    pOut.push_back(static_cast<char>(0x80 | ((pCode >> 6) & 0x3F)));
    pOut.push_back(static_cast<char>(0x80 | (pCode & 0x3F)));
  } else {
    pOut.push_back(static_cast<char>(0xF0 | (pCode >> 18)));
    pOut.push_back(static_cast<char>(0x80 | ((pCode >> 12) & 0x3F)));
    pOut.push_back(static_cast<char>(0x80 | ((pCode >> 6) & 0x3F)));
    pOut.push_back(static_cast<char>(0x80 | (pCode & 0x3F)));
  }
}

bool readHex4(StringRef pText, size_t pPos, uint32_t& pCode) {
  if (pPos + 4 > pText.size())
    return false;
  pCode = 0;
  for (size_t i = pPos; i < pPos + 4; ++i) {
    char c = pText[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    pCode = pCode * 16 + d;
  }
  return true;
}

/// Decodes the body of a string token (between its quotes).
std::string decodeString(StringRef pBody) {
  std::string out;
  out.reserve(pBody.size());
  for (size_t i = 0; i < pBody.size(); ++i) {
    char c = pBody[i];
    if ('\\' != c || i + 1 >= pBody.size()) {
      out.push_back(c);
      continue;
    }
    char e = pBody[i + 1];
    switch (e) {
    case '"': out.push_back('"'); ++i; continue;
    case '\\': out.push_back('\\'); ++i; continue;
    case '/': out.push_back('/'); ++i; continue;
    case 'b': out.push_back('\b'); ++i; continue;
    case 'f': out.push_back('\f'); ++i; continue;
    case 'n': out.push_back('\n'); ++i; continue;
    case 'r': out.push_back('\r'); ++i; continue;
    case 't': out.push_back('\t'); ++i; continue;
    case 'u': {
      uint32_t code = 0;
      if (!readHex4(pBody, i + 2, code))
        break;
      size_t consumed = 6;
      if (code >= 0xD800 && code < 0xDC00) {
        uint32_t low = 0;
        if (i + 8 <= pBody.size() && pBody[i + 6] == '\\' && pBody[i + 7] == 'u' &&
            readHex4(pBody, i + 8, low) && low >= 0xDC00 && low < 0xE000) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          consumed = 12;
        }
      }
      appendUtf8(out, code);
      i += consumed - 1;
      continue;
    }
    default:
      break;
    }
    // An unknown escape stays as written.
    out.push_back(c);
    out.push_back(e);
    ++i;
  }
  return out;
}

class Scanner {
public:
  explicit Scanner(StringRef pText) : m_Text(pText), m_Pos(0), m_Line(1), m_Column(1) {}

  /// The next token; false with pError set on a bad token.
  bool next(Token& pToken, std::string& pError) {
    while (m_Pos < m_Text.size()) {
      const size_t start = m_Pos;
      pToken.line = m_Line;
      pToken.column = m_Column;
      char c = m_Text[m_Pos];

      if ('"' == c) {
        size_t end = findStringEnd(m_Pos);
        if (StringRef::npos != end) {
          pToken.kind = TokString;
          pToken.text = decodeString(m_Text.slice(start + 1, end));
          advance(end + 1 - start);
          return finish(pToken);
        }
        advance(1); // a quote without a closing quote starts nothing
        continue;
      }
      switch (c) {
      case '[': pToken.kind = TokLBracket; advance(1); return finish(pToken);
      case ']': pToken.kind = TokRBracket; advance(1); return finish(pToken);
      case '{': pToken.kind = TokLBrace; advance(1); return finish(pToken);
      case '}': pToken.kind = TokRBrace; advance(1); return finish(pToken);
      case ',': pToken.kind = TokComma; advance(1); return finish(pToken);
      case ':': pToken.kind = TokColon; advance(1); return finish(pToken);
      default: break;
      }
      if (matches("true") || matches("True")) {
        pToken.kind = TokBool;
        pToken.boolean = true;
        advance(4);
        return finish(pToken);
      }
      if (matches("false") || matches("False")) {
        pToken.kind = TokBool;
        pToken.boolean = false;
        advance(5);
        return finish(pToken);
      }
      if (matches("null")) {
        pToken.kind = TokNull;
        advance(4);
        return finish(pToken);
      }
      size_t intLen = integerLength(m_Pos), floatLen = floatLength(m_Pos);
      if (intLen > 0 && intLen >= floatLen) {
        std::string text = m_Text.substr(m_Pos, intLen).str();
        errno = 0;
        long long value = std::strtoll(text.c_str(), nullptr, 10);
        advance(intLen);
        finish(pToken);
        if (ERANGE == errno || value > INT32_MAX || value < INT32_MIN) {
          pError = "integer " + text + " does not fit in 32 bits";
          return false;
        }
        pToken.kind = TokInteger;
        pToken.integer = value;
        return true;
      }
      if (floatLen > 0) {
        std::string text = m_Text.substr(m_Pos, floatLen).str();
        pToken.kind = TokFloat;
        pToken.floating = std::strtod(text.c_str(), nullptr);
        advance(floatLen);
        return finish(pToken);
      }
      // Blanks, tabs, line feeds and every character that starts no token.
      advance(1);
    }
    pToken.kind = TokEnd;
    pToken.line = pToken.endLine = m_Line;
    pToken.column = pToken.endColumn = m_Column;
    return true;
  }

private:
  bool finish(Token& pToken) {
    pToken.endLine = m_Line;
    pToken.endColumn = m_Column;
    return true;
  }

  void advance(size_t pN) {
    for (size_t i = 0; i < pN && m_Pos < m_Text.size(); ++i, ++m_Pos) {
      if ('\n' == m_Text[m_Pos]) {
        ++m_Line;
        m_Column = 1;
      } else {
        ++m_Column;
      }
    }
  }

  bool matches(const char* pWord) const {
    return m_Text.substr(m_Pos).startsWith(pWord);
  }

  size_t findStringEnd(size_t pQuote) const {
    for (size_t i = pQuote + 1; i < m_Text.size(); ++i) {
      if ('\\' == m_Text[i]) {
        if (i + 1 >= m_Text.size())
          return StringRef::npos;
        ++i;
        continue;
      }
      if ('"' == m_Text[i])
        return i;
    }
    return StringRef::npos;
  }

  /// Optional sign, one or more digits.
  size_t integerLength(size_t pPos) const {
    size_t i = pPos;
    if (i < m_Text.size() && ('+' == m_Text[i] || '-' == m_Text[i]))
      ++i;
    size_t digits = i;
    while (i < m_Text.size() && isDigit(m_Text[i]))
      ++i;
    return (i > digits) ? i - pPos : 0;
  }

  /// [+-]? [0-9]* \.? [0-9]* ([eE][+-]?[0-9]+)? with at least one character.
  size_t floatLength(size_t pPos) const {
    size_t i = pPos;
    const size_t n = m_Text.size();
    if (i < n && ('+' == m_Text[i] || '-' == m_Text[i]))
      ++i;
    while (i < n && isDigit(m_Text[i]))
      ++i;
    if (i < n && '.' == m_Text[i])
      ++i;
    while (i < n && isDigit(m_Text[i]))
      ++i;
    if (i < n && ('e' == m_Text[i] || 'E' == m_Text[i])) {
      size_t j = i + 1;
      if (j < n && ('+' == m_Text[j] || '-' == m_Text[j]))
        ++j;
      size_t digits = j;
      while (j < n && isDigit(m_Text[j]))
        ++j;
      if (j > digits)
        i = j;
    }
    return i - pPos;
  }

  StringRef m_Text;
  size_t m_Pos;
  unsigned m_Line;
  unsigned m_Column;
};

enum Expect {
  TopValue,
  TopEnd,
  ObjKeyOrEnd,
  ObjKey,
  ObjColon,
  ObjValue,
  ObjCommaOrEnd,
  ArrValueOrEnd,
  ArrValue,
  ArrCommaOrEnd,
};

struct Frame {
  Value container; // an object or an array value
  std::string key;
};

void reportParseError(const std::string& pInput, const Token& pToken, const std::string& pMessage) {
  error(8) << pInput << pToken.line << pToken.column << pToken.endLine << pToken.endColumn
           << pMessage;
}

} // anonymous namespace

const unsigned Reader::MaxDepth;

Reader::Reader() {}

Reader::~Reader() {}

int Reader::read(const Path& pPath, Value& pResult, struct stat* pRead, std::string* pWhy) {
  uint64_t size = 0;
  mode_t kind = 0;
  const int fd = files::openRegular(pPath.native(), size, false, &kind);
  if (fd < 0) {
    if (nullptr != pWhy)
      *pWhy = files::whyNotRead(errno, kind);
    return 1;
  }
  if (nullptr != pRead && 0 != ::fstat(fd, pRead))
    *pRead = {};
  std::string text(static_cast<size_t>(size), '\0');
  const bool failed = !files::readAllAt(fd, 0, &text[0], text.size());
  ::close(fd);
  // A file that opens but cannot be read whole (an I/O error, a file cut
  // while it is read) is no document.
  if (failed)
    fatal(9) << pPath.native() << "input in flex scanner failed";
  if (!parseText(text, pPath.native(), pResult)) {
    error(7) << pPath.native();
    return 2;
  }
  return 0;
}

bool Reader::parse(const std::string& pText, Value& pResult) {
  return parse(StringRef(pText), pResult);
}

bool Reader::parse(StringRef pText, Value& pResult) {
  if (!parseText(pText, "FROM STRING", pResult)) {
    error(7) << "given string";
    return false;
  }
  return true;
}

bool Reader::parseText(StringRef pText, const std::string& pInputName, Value& pResult) {
  Scanner scanner(pText);
  std::vector<Frame> stack;
  Expect expect = TopValue;
  Value result;
  Token token;
  std::string scanError;

  // Places a finished value into the enclosing container (or the result).
  auto deliver = [&](Value&& pValue) {
    if (stack.empty()) {
      result = std::move(pValue);
      expect = TopEnd;
      return;
    }
    Frame& top = stack.back();
    if (top.container.isObject()) {
      bool existed = false;
      Value& member = top.container.asObject().obtain(top.key, existed);
      if (!existed)
        member = std::move(pValue); // a repeated key keeps its first value
      expect = ObjCommaOrEnd;
    } else {
      top.container.asArray().push_back(std::move(pValue));
      expect = ArrCommaOrEnd;
    }
  };

  while (true) {
    if (!scanner.next(token, scanError)) {
      reportParseError(pInputName, token, scanError);
      return false;
    }
    const bool wantsValue =
        (TopValue == expect || ObjValue == expect || ArrValueOrEnd == expect || ArrValue == expect);

    if (TokEnd == token.kind) {
      if (TopValue == expect)
        return true; // nothing to read: the output stays as it was
      if (TopEnd == expect) {
        pResult = std::move(result);
        return true;
      }
      reportParseError(pInputName, token, "syntax error");
      return false;
    }

    if (wantsValue) {
      switch (token.kind) {
      case TokInteger: deliver(Value(static_cast<int64_t>(token.integer))); continue;
      case TokFloat: deliver(Value(token.floating)); continue;
      case TokBool: deliver(Value(token.boolean)); continue;
      case TokNull: deliver(Value(Notation::NullKind)); continue;
      case TokString: deliver(Value(token.text)); continue;
      case TokLBrace:
      case TokLBracket:
        if (stack.size() >= MaxDepth) {
          reportParseError(pInputName, token, "memory exhausted");
          return false;
        }
        stack.push_back(Frame());
        if (TokLBrace == token.kind) {
          stack.back().container = Value(new Object());
          expect = ObjKeyOrEnd;
        } else {
          stack.back().container = Value(new Array());
          expect = ArrValueOrEnd;
        }
        continue;
      case TokRBracket:
        if (ArrValueOrEnd == expect)
          break; // an empty array closes below
        reportParseError(pInputName, token, "syntax error");
        return false;
      default:
        reportParseError(pInputName, token, "syntax error");
        return false;
      }
    }

    switch (expect) {
    case ObjKeyOrEnd:
    case ObjKey:
      if (TokString == token.kind) {
        stack.back().key = token.text;
        expect = ObjColon;
        continue;
      }
      if (TokRBrace == token.kind && ObjKeyOrEnd == expect)
        break;
      reportParseError(pInputName, token, "syntax error");
      return false;
    case ObjColon:
      if (TokColon == token.kind) {
        expect = ObjValue;
        continue;
      }
      reportParseError(pInputName, token, "syntax error");
      return false;
    case ObjCommaOrEnd:
      if (TokComma == token.kind) {
        expect = ObjKey;
        continue;
      }
      if (TokRBrace == token.kind)
        break;
      reportParseError(pInputName, token, "syntax error");
      return false;
    case ArrValueOrEnd:
    case ArrCommaOrEnd:
      if (TokComma == token.kind && ArrCommaOrEnd == expect) {
        expect = ArrValue;
        continue;
      }
      if (TokRBracket == token.kind)
        break;
      reportParseError(pInputName, token, "syntax error");
      return false;
    default:
      reportParseError(pInputName, token, "syntax error");
      return false;
    }

    // A closing brace or bracket: the container is finished.
    Value finished = std::move(stack.back().container);
    stack.pop_back();
    deliver(std::move(finished));
  }
}
