//===- CodeNames.h - Names of element-type and layout codes ---------------===//
//
// The upper-case names that logs, the model description and the model
// report give element-type codes ("FLOAT16") and layout codes ("NC1HWC2").
//
//===----------------------------------------------------------------------===//
#ifndef QELV_COMMON_CODENAMES_H
#define QELV_COMMON_CODENAMES_H

namespace qelv {

/// The ONNX element-type name of a code (also 64 "INT4", 65 "TF32"); "" for
/// another code.
const char* dtypeName(int pCode);
/// The layout's name (0 "UNDEFINED" ... 64 "NC1HWC2", 65 "O1I1HWI2O2"); ""
/// for another code.
const char* layoutName(int pCode);

} // namespace qelv

#endif
