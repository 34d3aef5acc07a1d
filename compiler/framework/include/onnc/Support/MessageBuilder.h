//===- MessageBuilder.h - Concatenation of up to two parts ----------------===//
//
// Holds two parts (text or numbers) by value or by pointer and renders them
// only when asked; the referenced objects must outlive the builder.
//
//     onnc::MessageBuilder msg = onnc::MessageBuilder("value ") + onnc::MessageBuilder(42);
//     std::string text = msg.str();      // "value 42"
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_SUPPORT_MESSAGEBUILDER_H
#define ONNC_SUPPORT_MESSAGEBUILDER_H

#include <onnc/ADT/StringRef.h>

#include <cstdint>
#include <iosfwd>
#include <string>

namespace onnc {

class Path;

class MessageBuilder {
public:
  enum Kind : uint8_t {
    NullKind = 0,
    EmptyKind = 1,
    BuilderKind = 2,
    CStringKind = 3,
    StdStringKind = 4,
    StringRefKind = 5,
    PathKind = 6,
    CharKind = 7,
    IntKind = 8,
    UIntKind = 9,
    ULongKind = 10,
    LongKind = 11,
    ULongLongKind = 12,
    LongLongKind = 13,
  };

  MessageBuilder() { setEmpty(); }
  MessageBuilder(const char* pText);
  MessageBuilder(const std::string& pText) : MessageBuilder() { m_Left = part(StdStringKind, &pText); }
  MessageBuilder(const StringRef& pText) : MessageBuilder() { m_Left = part(StringRefKind, &pText); }
  MessageBuilder(const Path& pPath) : MessageBuilder() { m_Left = part(PathKind, &pPath); }
  explicit MessageBuilder(char pC);
  explicit MessageBuilder(unsigned char pC);
  explicit MessageBuilder(int pV);
  explicit MessageBuilder(unsigned pV);
  explicit MessageBuilder(const unsigned long& pV) : MessageBuilder() { m_Left = part(ULongKind, &pV); }
  explicit MessageBuilder(const long& pV) : MessageBuilder() { m_Left = part(LongKind, &pV); }
  explicit MessageBuilder(const unsigned long long& pV) : MessageBuilder() { m_Left = part(ULongLongKind, &pV); }
  explicit MessageBuilder(const long long& pV) : MessageBuilder() { m_Left = part(LongLongKind, &pV); }
  MessageBuilder(const char* pL, const StringRef& pR);
  MessageBuilder(const StringRef& pL, const char* pR);
  MessageBuilder(const MessageBuilder& pL, const MessageBuilder& pR, bool /*concatenate*/);

  bool isNull() const { return NullKind == m_Left.kind; }
  bool isEmpty() const { return EmptyKind == m_Left.kind && EmptyKind == m_Right.kind; }

  std::string str() const;
  void print(std::ostream& pOS) const;

  /// Null when either is null; the other one when one is empty.
  friend MessageBuilder operator+(const MessageBuilder& pL, const MessageBuilder& pR);

private:
  struct Part {
    Kind kind;
    union {
      const void* ptr;
      const char* cstr;
      char c;
      int i;
      unsigned u;
    };
  };
  static Part part(Kind pKind, const void* pPtr) {
    Part p;
    p.kind = pKind;
    p.ptr = pPtr;
    return p;
  }
  void setEmpty() {
    m_Left.kind = EmptyKind;
    m_Left.ptr = nullptr;
    m_Right.kind = EmptyKind;
    m_Right.ptr = nullptr;
  }
  static void printPart(std::ostream& pOS, const Part& pPart);

  Part m_Left;
  Part m_Right;
};

std::ostream& operator<<(std::ostream& pOS, const MessageBuilder& pMsg);

} // namespace onnc

#endif
