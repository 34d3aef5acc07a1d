//===- CodeNames.cpp - Names of element-type and layout codes -------------===//
#include <qelv/common/CodeNames.h>

namespace qelv {

// Turns numeric element-type and layout codes into fixed text, by table for the dense codes and by
// switch for the sparse ones. Both lookups return string literals, so the pointer is never null
// and is not to be freed.
const char* dtypeName(int pCode) {
  static const char* const s_Names[] = {"UNDEFINED", "FLOAT",  "UINT8",  "INT8",      "UINT16",
                                        "INT16",     "INT32",  "INT64",  "STRING",    "BOOL",
                                        "FLOAT16",   "DOUBLE", "UINT32", "UINT64",    "COMPLEX64",
                                        "COMPLEX128", "BFLOAT16"};
  // The table's order is the numbering itself, and 16 is its last index; a new name needs both
  // changed.
  if (pCode >= 0 && pCode <= 16)
    return s_Names[pCode];
  return pCode == 64 ? "INT4" : pCode == 65 ? "TF32" : "";
}

const char* layoutName(int pCode) {
  switch (pCode) {
  case 0: return "UNDEFINED";
  case 1: return "NHWC";
  case 2: return "NCHW";
  case 3: return "CHWN";
  case 4: return "HWIO";
  case 5: return "OIHW";
  case 64: return "NC1HWC2";
  case 65: return "O1I1HWI2O2";
  default: return "";
  }
}

} // namespace qelv
