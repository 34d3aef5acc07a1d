//===- SystemError.h - Result value of file and system operations ---------===//
#ifndef ONNC_SUPPORT_SYSTEMERROR_H
#define ONNC_SUPPORT_SYSTEMERROR_H

#include <iosfwd>

namespace onnc {

/// 0 on success, otherwise an errno value or one of the framework's codes.
class SystemError {
public:
  enum Code {
    Success = 0,
    NotStartedYet = 92,
    BadAddressString = 93,
  };

  SystemError(int pCode = Success) : m_Code(pCode) {}
  virtual ~SystemError() {}

  int code() const { return m_Code; }
  bool isGood() const { return Success == m_Code; }
  bool isFailure() const { return Success != m_Code; }

  SystemError& operator=(int pCode) {
    m_Code = pCode;
    return *this;
  }

  /// The message of the code ("Execution successfully", the framework's own
  /// texts for 92 and 93, else the system's text).
  const char* message() const;

  /// Writes the message, nothing else.
  virtual void print(std::ostream& pOS) const;

private:
  int m_Code;
};

inline bool operator==(const SystemError& pL, const SystemError& pR) {
  return pL.code() == pR.code();
}
inline bool operator!=(const SystemError& pL, const SystemError& pR) {
  return pL.code() != pR.code();
}
inline bool operator==(const SystemError& pL, int pR) { return pL.code() == pR; }
inline bool operator!=(const SystemError& pL, int pR) { return pL.code() != pR; }

std::ostream& operator<<(std::ostream& pOS, const SystemError& pErr);

} // namespace onnc

#endif
