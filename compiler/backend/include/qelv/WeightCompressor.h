//===- WeightCompressor.h - Compressed weight streams ---------------------===//
//
// When the option compress is on, the weight-transpose pass hands each weight
// to a WeightCompressor: its bytes are interleaved among the generation's
// blocks, every block is analysed and coded as the bit stream the NPU's
// weight decompressor reads, the result is decoded again and compared with
// the source, and the operator's register tasks are programmed with the
// block sizes and addresses.
//
//     WeightCompressor job;                // filled by the pass
//     job.prepareInput();
//     if (job.analyseAllBlocks() <= weightBytes) {
//       auto out = qelv::compressTensorData(job);
//       auto metas = qelv::makeWeightMetas(job);
//       qelv::verifyDecompress2(*out, *job.source, *metas);   // Lite, V2
//       qelv::transposeWeightsForTarget(tasks, out, job.source, job.target);
//     }
//
// Two formats: the run-length format of Lite and V2 (per block a run mode
// with a table of zero-run lengths, or a direct mode) and the group format of
// T3 and T4 (groups of eight bytes coded by their common bit width). Codes
// are the prefix code 00, 10, 111, 110, 011, 0101, 01001, 01000 (written
// least significant bit first), code 0 going to the most frequent class.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_WEIGHTCOMPRESSOR_H
#define QELV_WEIGHTCOMPRESSOR_H

#include <cstdint>
#include <memory>
#include <vector>

struct QELVTargetContext;

namespace onnc {
class Tensor;
} // namespace onnc

namespace qelv {
class QELVRegisterTask;
class QELVTensor;
} // namespace qelv

/// What the analysis found for one block.
struct WeightBlockInfo {
  WeightBlockInfo();

  int32_t runTable[16];      ///< run mode: table run lengths minus one, ascending
  int32_t reserved[2];
  int32_t candidates[18];    ///< every candidate run length minus one, ascending
  int32_t specialRuns[2];    ///< the two candidates coded without a table index
  int32_t candidateUses[18]; ///< run symbols per candidate (specials bitwise inverted)
  int32_t candidateCount;    ///< K = 2^b + 2
  int32_t runSymbols;
  int32_t codeOfClass[9];    ///< code 0..7 of each class, 8 for the one left without
  uint8_t classOfCode[9];    ///< class of code k; [8] the class left without a code
  int32_t dataWords;
  int32_t headerWords;
  int32_t totalWords;        ///< header + data rounded up to 16: the block's stride
  int32_t offset;            ///< subtracted from every element
  uint8_t tableBits;         ///< b, run mode only
  uint8_t directMode;        ///< run-length format: 1 direct, 0 run mode
  uint8_t raw;               ///< group format: stored uncompressed
};

struct WeightCompressor {
  QELVTargetContext* target = nullptr;
  std::shared_ptr<qelv::QELVTensor> source;
  std::shared_ptr<qelv::QELVTensor> working;
  std::vector<WeightBlockInfo> blocks;
  uint8_t elemType = 0;
  uint8_t wide = 0;       ///< 16-bit weights
  uint8_t rotate = 0;     ///< 16-bit floats: words rotated left by one bit
  int32_t blockCount = 0;
  int32_t unitBytes = 0;  ///< bytes handed to one block before the next
  int32_t blockLength = 0;
  int32_t totalBytes = 0; ///< source bytes rounded up to 4 x blockCount
  int32_t validBytes = 0;
  int32_t totalWords = 0;
  int32_t compressedBytes = 0;

  /// Makes and fills the interleaved working copy (false when it cannot be
  /// allocated; logged).
  bool prepareInput();
  /// Analyses every block; the compressed bytes (rounded up to the atom).
  int32_t analyseAllBlocks();

  void analyseRunLengthBlock(int pBlock);
  void analyseGroupBlock(int pBlock);
  void encodeRunLengthBlock(int pBlock, uint8_t* pOut) const;
  void encodeGroupBlock(int pBlock, uint8_t* pOut) const;

  /// Bytes of one block in the working copy.
  int32_t blockBytes() const { return blockCount ? totalBytes / blockCount : 0; }
  /// Whether the generation codes blocks in the run-length format.
  bool usesRunLength() const;
};

namespace qelv {

/// The job of one weight, filled as the weight-transpose pass fills it:
/// the context's block count and interleave unit, the wide flag for element
/// types 5, 10 and 16, the rotate flag for 10 and 16, the total bytes (the
/// source size rounded up to 4 x block count), the block length (halved for
/// 16-bit weights on Lite and V2) and one default record per block.
WeightCompressor makeWeightCompressor(QELVTargetContext& pContext,
                                      const std::shared_ptr<QELVTensor>& pSource, uint8_t pElemType);

/// What the decode check needs of a compression.
struct metas {
  std::vector<WeightBlockInfo> blocks;
  int32_t blockCount = 0;
  int32_t blockLength = 0;
  uint8_t rotate = 0;
  uint8_t wide = 0;
};

/// Process-wide figures of the weight compression (never reset).
struct CompressionStatistics {
  int64_t compressedBytes = 0; ///< compressed bytes of every compressed weight
  int64_t sourceBytes = 0;     ///< their bytes before compression
  int64_t storedBytes = 0;     ///< (compressed - source) of them, plus every weight's bytes
  int64_t allWeightBytes = 0;  ///< bytes of every weight laid out
};
CompressionStatistics& compressionStatistics();

/// The compressed stream of the job's blocks (compressed = 1, with the block
/// vectors); null when the buffer cannot be allocated (logged).
std::shared_ptr<QELVTensor> compressTensorData(WeightCompressor& pJob);
std::shared_ptr<metas> makeWeightMetas(const WeightCompressor& pJob);

/// Decode every block and compare it with the source (run-length format,
/// then group format). A difference or a wrong block length is logged and
/// ends the compilation (onnc::FatalError). 0 when every block matches.
int verifyDecompress2(const QELVTensor& pCompressed, const QELVTensor& pSource, const metas& pMetas);
int verifyDecompress(const QELVTensor& pCompressed, const QELVTensor& pSource, const metas& pMetas);

/// Programs the register tasks of the weight's operator with the compressed
/// blocks; 0 (also for a generation it does not know).
int transposeWeightsForTarget(const std::vector<std::shared_ptr<QELVRegisterTask>>& pTasks,
                              const std::shared_ptr<QELVTensor>& pCompressed,
                              const std::shared_ptr<QELVTensor>& pWeight,
                              QELVTargetContext* pContext);

/// A zero bias of pChannels output channels (by default the weight's first
/// dimension) for a convolution without one (float32 for a float weight,
/// int32 with the weight's scales times the input scale otherwise). 0.
int makeZeroBias(const onnc::Tensor& pInput, const onnc::Tensor& pWeight, onnc::Tensor& pBias,
                 int64_t pChannels = -1);

} // namespace qelv

#endif
