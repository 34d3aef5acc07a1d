//===- ModelBuild.h - Shared steps of the model passes --------------------===//
#ifndef QELV_MODEL_MODELBUILD_H
#define QELV_MODEL_MODELBUILD_H

#include <qelv/model/Reports.h>

#include <cstddef>
#include <cstdint>
#include <onnc/Support/OutputFolder.h>
#include <onnc/Support/Path.h>
#include <string>
#include <vector>

struct QELVTargetContext;

namespace onnc {
class ComputeOperator;
class Module;
class Tensor;
} // namespace onnc

namespace qelv {

class QELVModel;
class QELVOperator;
class QELVSubGraph;
namespace cjson {
class Value;
}

/// The configuration document of a container (part of every container
/// after the model data); false (pOut untouched) unless the model has
/// exactly one sub-graph whose input and output indexes name tensors.
bool buildConfigJson(const QELVModel& pModel, cjson::Value& pOut);

/// The parameter record and parameter bytes of a compiled operator from its
/// IR operator. 0.
int fillOperatorParams(const onnc::ComputeOperator& pOp, QELVOperator& pNpu);

/// The parameter bytes of the fused Transpose/Reshape pairs; false for any
/// other operator.
bool fillFusedParamBytes(const onnc::ComputeOperator& pOp, std::vector<uint8_t>& pBytes);

/// Whether the operator is compiled for the NPU: a key of the context's
/// operator map, except a cxDataConvert whose input comes from no compiled
/// operator and which does not merely relabel an RNN-layout tensor.
bool isNpuOperator(const QELVTargetContext& pContext, const onnc::ComputeOperator* pOp);

/// The texts of an operator's execution target and of a tensor category in
/// a mini model's description ("" for a code without one).
const char* targetText(int pCode);
const char* categoryText(int pCode);

/// The longest file name in bytes that the file systems take (NAME_MAX).
constexpr size_t kFileNameBytes = 255;

/// pName + pSuffix as a file name: unchanged within kFileNameBytes; else
/// pName cut at a character's start, "-" and 16 hex digits of its SHA-256,
/// then pSuffix, kFileNameBytes long at most, so that two long names that
/// share their start still name two files.
std::string fileNameWithin(const std::string& pName, const std::string& pSuffix);

/// The file name a model of the module is written under: the ONNX graph's
/// name lower-cased, with every character that would leave the directory
/// ("/", "\\") replaced by "_", followed by pSuffix (cut and made unique
/// by fileNameWithin); pFallback + pSuffix without a graph.
std::string modelFileName(const onnc::Module& pModule, const std::string& pFallback,
                          const std::string& pSuffix);

/// The mini model build's working file "temp.json" (the description as
/// text): whether what stands at pName in the folder opened as pFolder is
/// a regular file of this user that holds a description such as the build
/// writes (a compact object from "argb_config_num" to "toolkit_version",
/// its last member), read through one descriptor that follows no link.
bool isOwnWorkingFile(int pFolder, const std::string& pName);
/// Writes pText as "temp.json" in pDir (made when missing, never a link;
/// "" is the working directory), replacing only a working file of the
/// compiler's own; false (logged as a warning, nothing left behind)
/// otherwise.
bool writeWorkingFile(const onnc::Path& pDir, const std::string& pText);
/// The same, below the folder pFolder opened once by the caller.
bool writeWorkingFile(const onnc::files::OutputFolder& pFolder, const std::string& pText);

} // namespace qelv

#endif
