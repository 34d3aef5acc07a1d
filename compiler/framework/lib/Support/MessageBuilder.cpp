//===- MessageBuilder.cpp -------------------------------------------------===//
#include <onnc/Support/MessageBuilder.h>

#include <onnc/Support/Path.h>

#include <ostream>
#include <sstream>

using namespace onnc;

// Builds a message as a binary tree of parts and formats it only when print() or str() walks that
// tree. Joining copies no text: strings, paths, wide integers and nested builders are held by
// address, so they must outlive the printing.
MessageBuilder::MessageBuilder(const char* pText) : MessageBuilder() {
  if (nullptr != pText && '\0' != *pText) {
    m_Left.kind = CStringKind;
    m_Left.cstr = pText;
  } else if (nullptr == pText) {
    // Unlike "", a null pointer is kept as a C string part, and printing it sets failbit.
    m_Left.kind = CStringKind;
    m_Left.cstr = nullptr;
  }
}

MessageBuilder::MessageBuilder(char pC) : MessageBuilder() {
  m_Left.kind = CharKind;
  m_Left.c = pC;
}

// Goes through char so that the value prints as a character: 65 gives "A" in ASCII, not "65".
MessageBuilder::MessageBuilder(unsigned char pC) : MessageBuilder(static_cast<char>(pC)) {}

MessageBuilder::MessageBuilder(int pV) : MessageBuilder() {
  m_Left.kind = IntKind;
  m_Left.i = pV;
}

MessageBuilder::MessageBuilder(unsigned pV) : MessageBuilder() {
  m_Left.kind = UIntKind;
  m_Left.u = pV;
}

MessageBuilder::MessageBuilder(const char* pL, const StringRef& pR) : MessageBuilder() {
  m_Left.kind = CStringKind;
  m_Left.cstr = pL;
  m_Right = part(StringRefKind, &pR);
}

MessageBuilder::MessageBuilder(const StringRef& pL, const char* pR) : MessageBuilder() {
  m_Left = part(StringRefKind, &pL);
  m_Right.kind = CStringKind;
  m_Right.cstr = pR;
}

MessageBuilder::MessageBuilder(const MessageBuilder& pL, const MessageBuilder& pR, bool) {
  // An operand with one part is copied in, and only one with two parts is pointed to. For a + b +
  // c, the outer node points to the node of a and b on its left and holds c itself on its right.
  m_Left = (EmptyKind == pL.m_Right.kind) ? pL.m_Left : part(BuilderKind, &pL);
  m_Right = (EmptyKind == pR.m_Right.kind) ? pR.m_Left : part(BuilderKind, &pR);
}

MessageBuilder onnc::operator+(const MessageBuilder& pL, const MessageBuilder& pR) {
  // One null operand makes the whole sum null, and print() then writes nothing of either side.
  if (pL.isNull() || pR.isNull()) {
    MessageBuilder null;
    null.m_Left.kind = MessageBuilder::NullKind;
    return null;
  }
  // Handing back a copy of the other operand avoids a needless level and a pointer to that
  // operand.
  if (pL.isEmpty())
    return pR;
  if (pR.isEmpty())
    return pL;
  return MessageBuilder(pL, pR, true);
}

void MessageBuilder::printPart(std::ostream& pOS, const Part& pPart) {
  switch (pPart.kind) {
  case BuilderKind: static_cast<const MessageBuilder*>(pPart.ptr)->print(pOS); break;
  case CStringKind:
    // Streaming a null char pointer is undefined behaviour, so the stream is marked as failed
    // instead.
    if (nullptr == pPart.cstr)
      pOS.setstate(std::ios_base::failbit);
    else
      pOS << pPart.cstr;
    break;
  case StdStringKind: pOS << *static_cast<const std::string*>(pPart.ptr); break;
  case StringRefKind: pOS << *static_cast<const StringRef*>(pPart.ptr); break;
  case PathKind: pOS << static_cast<const Path*>(pPart.ptr)->native(); break;
  case CharKind: pOS << pPart.c; break;
  case IntKind: pOS << pPart.i; break;
  case UIntKind: pOS << pPart.u; break;
  case ULongKind: pOS << *static_cast<const unsigned long*>(pPart.ptr); break;
  case LongKind: pOS << *static_cast<const long*>(pPart.ptr); break;
  case ULongLongKind: pOS << *static_cast<const unsigned long long*>(pPart.ptr); break;
  case LongLongKind: pOS << *static_cast<const long long*>(pPart.ptr); break;
  // An EmptyKind part ends here and writes nothing, as the right side of a single-part message
  // does.
  default: break;
  }
}

void MessageBuilder::print(std::ostream& pOS) const {
  if (isNull())
    return;
  printPart(pOS, m_Left);
  printPart(pOS, m_Right);
}

std::string MessageBuilder::str() const {
  std::ostringstream os;
  print(os);
  return os.str();
}

std::ostream& onnc::operator<<(std::ostream& pOS, const MessageBuilder& pMsg) {
  pMsg.print(pOS);
  return pOS;
}
