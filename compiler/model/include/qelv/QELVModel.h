//===- QELVModel.h - The compiled model -----------------------------------===//
//
// A compilation ends in one qelv::QELVModel: the model-wide facts (target,
// description, framework facts from the ONNX metadata, batch size) and its
// sub-graphs. A sub-graph lists every tensor the compiled program refers to,
// the compiled operators in execution order with their register tasks, the
// tensor indexes of the model's inputs and outputs and one normalisation
// record per input. Operators, address patches and the model file name
// tensors by their index in the sub-graph's tensor list; index 0 of a built
// sub-graph is an empty placeholder.
//
// The model build pass makes the model and leaves it in the target context;
// the export pass writes it as a ".qelv" file (serialize / exportModel), the
// mini model build writes the reduced form. The reader half (mapModelFile,
// parseQELV, loadFromFile, ...) rebuilds the same objects from a file:
//
//     qelv::QELVModel m;
//     std::shared_ptr<qelv::QELVTensor> bytes = std::make_shared<qelv::QELVTensor>();
//     if (!m.serialize(bytes)) { ... }                    // no sub-graph
//     qelv::QELVModel back;
//     if (back.setModelBuffer(bytes->bytes(), bytes->size) == 0 &&
//         back.buildFromContainer(back.modelBuffer->bytes(), back.modelBuffer->size, false)) { ... }
//
// Everything is held by shared pointers; tensors and operators are shared
// with the target context's maps that produced them.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QELVMODEL_H
#define QELV_QELVMODEL_H

#include <onnc/Support/OutputFolder.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetOptions.h>
#include <qelv/QELVTargetType.h>
#include <qelv/QELVTensor.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qelv {

/// Memory categories of the tensors of a compiled sub-graph.
enum TensorCategory : uint8_t {
  kCategoryNone = 0,
  kCategoryInput = 1,    ///< model input (internal region)
  kCategoryOutput = 2,   ///< model output (internal region)
  kCategoryInternal = 3, ///< other operator result (internal region)
  kCategoryWeight = 4,   ///< constant prepared by an emitter (packed region)
  kCategoryCoeff = 5,    ///< constant copied from the IR (packed region)
  kCategoryLut = 6,      ///< look-up table
  kCategoryRegCmd = 7,   ///< register command words of one task
};

/// Layout codes of a tensor's dimension list.
enum TensorLayout : uint8_t {
  kLayoutUndefined = 0,
  kLayoutNHWC = 1,
  kLayoutNCHW = 2,
  kLayoutCHWN = 3,
  kLayoutHWIO = 4,
  kLayoutOIHW = 5,
  kLayoutNC1HWC2 = 64,
  kLayoutO1I1HWI2O2 = 65,
};

/// Container versions.
enum : uint64_t {
  kQelvFileVersion = 2,          ///< full model
  kQelvMiniFileVersion = 4099,   ///< mini model (4096 + 3)
};

/// "QELV" and four zero bytes, read as one little-endian u64.
static const uint64_t kQelvMagic = 0x564C4551ull;

/// The compiler version written into every model (1.4.0).
static const uint32_t kCompilerVersionNumber = 10400;
/// "1.4.0 (<build tag>)".
const std::string& compilerVersionText();

/// What parseQELV found in a container.
struct ModelFileInfo {
  uint64_t magic = 0;
  uint64_t version = 0;
  uint64_t exportDataSize = 0;
  const uint8_t* modelData = nullptr; ///< into the parsed bytes
  uint64_t configSize = 0;
  const char* configText = nullptr;   ///< released before parseQELV returns
};

class QELVSubGraph {
public:
  std::vector<std::shared_ptr<QELVTensor>> tensors;     ///< position = tensor index
  std::vector<std::shared_ptr<QELVOperator>> operators; ///< execution order
  std::vector<int32_t> inputs;                          ///< per model input, its tensor index
  std::vector<int32_t> outputs;                         ///< per model output, its tensor index
  std::vector<std::shared_ptr<QELVNormalize>> normalizes;
};

class QELVModel {
public:
  QELVModel() = default;
  QELVModel(const QELVModel&) = delete;
  QELVModel& operator=(const QELVModel&) = delete;
  ~QELVModel();

  // ------------------------------------------------------------ writing
  /// The full container (header, model table, configuration text) into
  /// pOut (a new CPU tensor when null). False, with pOut untouched, when the
  /// model has no sub-graph or the bytes cannot be had.
  bool serialize(std::shared_ptr<QELVTensor>& pOut) const;
  /// serialize() for the model's last use: each tensor lets go of the bytes
  /// it owns once the table holds them, so the records and the table are
  /// not held whole at once. The bytes written are serialize()'s; the
  /// tensors keep everything but their data.
  bool serializeReleasing(std::shared_ptr<QELVTensor>& pOut);
  /// serialize() and write the bytes to pPath, replacing the file as a
  /// whole: false when nothing could be written (no partial file is left).
  /// (pMake: a missing folder of pPath is made, never a link.)
  bool exportModel(const std::string& pPath, bool pMake = false) const;
  /// The compact configuration text ("null" when the model does not have
  /// exactly one sub-graph). pModelDigest: the SHA-256 digest (hexadecimal)
  /// of the model data that the text describes in the file, kept under
  /// "model_digest" so that a reader sees a text put beside other model
  /// data; none is kept when it is empty.
  std::string buildConfigText(const std::string& pModelDigest = std::string()) const;

  // ------------------------------------------------------------ helpers
  /// Packs the tensors of categories 4 and 5 at 64-byte boundaries (their
  /// sizes are rounded up to 64); the weight area's size.
  int32_t assignPackedTensorOffsets();
  /// End of the highest tensor of categories 1 to 3 (0 when none).
  int32_t getPeakTensorEnd() const;
  /// Dumps the constant inputs of every operator into pDir.
  void dumpPackedTensors(const std::string& pDir) const;

  // ------------------------------------------------------------ reading
  bool mapModelFile();
  void unmapModelFile();
  bool readModelFile(const std::string& pPath, int pOffset, size_t pSize, bool pWholeFile);
  int setModelBuffer(const void* pData, size_t pSize);
  /// Maps pPath and builds the objects from the container in it. 0 on
  /// success, 1 on failure (logged).
  int loadFromFile(const std::string& pPath, bool pExternalWeights);
  /// Checks a container (parseQELV) and builds from the model table in it.
  bool buildFromContainer(const uint8_t* pData, size_t pSize, bool pExternalWeights);
  /// Builds from a model table (the FlatBuffers buffer itself).
  bool buildFromBuffer(const uint8_t* pData, size_t pSize, bool pExternalWeights);
  /// Copies the weights (categories 4 and 5) into caller memory.
  int loadWeightsToMemory(const std::vector<std::shared_ptr<QELVSubGraph>>& pSubGraphs,
                          void* pAddress, uint64_t pDeviceAddress, int32_t pOffset, int32_t pFd);
  /// Binds the weights to equal tensors of models loaded before, packing
  /// the rest into one new block.
  int loadSharedWeights(const std::vector<std::shared_ptr<QELVSubGraph>>& pLoaded,
                        const std::vector<std::shared_ptr<QELVSubGraph>>& pSubGraphs);

  // ------------------------------------------------------------ members
  std::string target;          ///< target string of the compilation ("CORVU v2")
  /// The generation of target: the compilation's, or parsed once when a
  /// model file is read.
  qelv::TargetGeneration generation = qelv::TargetGeneration::Unknown;
  std::string description;     ///< the ONNX model's doc string
  std::string frameworkName;   ///< metadata framework_name
  int8_t frameworkLayout = 0;  ///< 1 NHWC, 2 NCHW, 0 otherwise
  std::string customString;
  std::string targetPlatform;
  std::string toolkitVersion;
  std::string inputInfo;
  std::string outputInfo;
  std::string modelPath;       ///< reader: the file to map
  int mapFd = 0;
  uint64_t mapLength = 0;
  bool mapped = false;
  void* mapAddress = nullptr;
  ModelFileInfo fileInfo;
  int batchSize = 1;
  uint32_t compilerVersion = 0; ///< reader: the version stored in the file
  uint64_t fileVersion = 0;     ///< reader: container version of the last file parsed
  std::vector<std::shared_ptr<QELVSubGraph>> subGraphs;
  bool modelInMemory = false;
  bool removeWeight = false;    ///< metadata remove_weight = "true"
  std::shared_ptr<QELVTensor> weightMemory;
  std::shared_ptr<QELVTensor> cpuConstMemory;
  std::shared_ptr<QELVTensor> sharedWeightMemory;
  std::shared_ptr<QELVTensor> modelBuffer;
  std::shared_ptr<QELVTensor> miniModelData; ///< the mini model file's bytes (built in memory)
  /// The loader refuses a model for another generation than the device's;
  /// host tools that only inspect a file turn this off.
  bool checkPlatform = true;

private:
  bool serializeTable(std::shared_ptr<QELVTensor>& pOut, bool pRelease) const;
};

/// Container check: fills pInfo and the model's fileVersion; false (logged)
/// for a container that is too small, has a wrong magic, sizes past its end
/// or a configuration text that is not one JSON value.
bool parseQELV(QELVModel& pModel, const uint8_t* pData, size_t pSize, ModelFileInfo& pInfo);
/// The model table's root when the FlatBuffers verifier accepts the buffer.
const void* verifyModelBuffer(const uint8_t* pData, size_t pSize);
/// Verification and the table's version check; the reason in pError.
bool checkModelVersion(const uint8_t* pData, size_t pSize, std::string& pError);
/// The container version (bytes 8 to 15) of a file; 0 when unreadable.
uint64_t readModelFileVersion(QELVModel& pModel, const std::string& pPath);
bool readFileBytes(const std::string& pPath, std::vector<uint8_t>& pBytes);
/// Writes pSize bytes to pPath by the output-folder rule
/// (onnc/Support/OutputFolder.h): its folder opened once, a new file filled
/// through its own descriptor then put in place of a regular file or link;
/// false (nothing left behind, the reason logged) when any step fails.
/// With pMake a missing folder is made (never a link).
bool writeModelFile(const std::string& pPath, const void* pData, size_t pSize, bool pMake = false);
/// The same as the file pName of the folder pFolder, opened once by the
/// caller.
bool writeModelFile(const onnc::files::OutputFolder& pFolder, const std::string& pName, const void* pData,
                    size_t pSize);
/// The folder and the name of pPath ("" for the working directory).
void splitPath(const std::string& pPath, std::string& pFolder, std::string& pName);

/// Empty marker files, one per register task, in pDir.
void dumpRegisterTreeFiles(const std::string& pDir,
                           const std::vector<std::shared_ptr<QELVSubGraph>>& pSubGraphs);

} // namespace qelv

#endif
