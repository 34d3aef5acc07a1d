//===- TensorDump.h - Dumps of the tensors of a host simulation -----------===//
//
// The interpreter writes the tensors it computes into its dump directory as
// .npy files (and, when QELV_DUMP_TXT_TENSOR is non-zero, as hexadecimal
// .tensor files of the NPU buffer). The names are what the package looks
// for, e.g. for operator 7, a Conv, writing tensor "blk1/conv:0":
//
//     dumps/007_Conv_blk1_conv_0_shape_1_16_56_56_float.npy
//     dumps/007_Conv_blk1_conv_0_shape_1_16_56_56_to_1_1_56_56_16_sa1_float.tensor
//
// Every "/", ":", "." and ";" of the tensor name and of the operator type
// becomes "_", so a dump never leaves its directory. QELV_DUMP_QUANT chooses
// the float view (0, the default), the stored values (another value) or both
// (2). A dump never stops the run: a failure is one error line and that file
// is skipped.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_SIMRUNTIME_TENSORDUMP_H
#define QELV_SIMRUNTIME_TENSORDUMP_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qelv {

class QELVTensor;

/// The .npy dumps of a run kept in memory instead of written: while one is
/// set on a thread (setDumpCapture), the dumps that thread makes are added
/// to it, each under the file name it would have had, and no file is
/// written (hexadecimal dumps neither).
struct DumpCapture {
  struct File {
    std::string name;            ///< the file name, without the directory
    int elemType = 0;            ///< the element type of the data
    std::vector<uint64_t> shape; ///< the array's shape
    std::vector<char> bytes;     ///< the elements, row-major
  };
  std::vector<File> files;
};
/// Sets the calling thread's capture (nullptr: dumps are files again).
void setDumpCapture(DumpCapture* pCapture);

/// Writes the dump files of pTensor (the user view). pNative describes the
/// tensor's layout on the NPU (no buffer); empty: the tensor itself.
void dumpTensor(const std::shared_ptr<QELVTensor>& pTensor, const std::string& pDumpDir,
                int pIndex, const std::string& pOpType, std::shared_ptr<QELVTensor> pNative);
/// The ".npy" file of one view (pQuantMode 0: float view).
void dumpNpyTensor(const std::shared_ptr<QELVTensor>& pTensor, const std::string& pDumpDir,
                   const std::string& pStem, int pQuantMode);
/// The tensor to write as .npy: the tensor itself, a converted copy, or empty
/// (logged) for an element type that cannot be dumped.
std::shared_ptr<QELVTensor> toDumpableTensor(const std::shared_ptr<QELVTensor>& pTensor,
                                             int pQuantMode);
/// The ".tensor" file of the tensor in its native layout.
void dumpTextTensor(const std::shared_ptr<QELVTensor>& pTensor, const std::string& pDumpDir,
                    const std::string& pFileStem, const std::shared_ptr<QELVTensor>& pNative);

/// "%03d_<type>_<name>_shape_<d0>_<d1>..." with the unsafe characters of
/// the type and the name replaced.
std::string dumpStem(int pIndex, const std::string& pOpType, const std::string& pName,
                     const std::vector<int32_t>& pShape);
/// The name with every "/", ":", "." and ";" replaced by "_".
std::string safeDumpName(const std::string& pName);
/// The lower-case element-type word of file names ("float", "int8", ...).
std::string dumpTypeWord(int pType);

/// Hexadecimal text dumps: one line of 32 digits per 16 bytes, the group
/// read as one little-endian 128-bit number. By element type: 8-bit (UINT8,
/// INT8, BOOL), 16-bit (INT16, FLOAT16, BFLOAT16), 32-bit (FLOAT, INT32),
/// 64-bit (UINT64); others "Meet unsupported dtype for txt tensor dump: %d".
/// The file is written by the output-folder rule (onnc/Support/OutputFolder.h):
/// a new file takes the name, after what a regular file there held with
/// pAppend (which then replaces only that file). False, with an error line
/// naming the file and the system's reason, where it cannot be written whole:
/// what stood at the name is then left as it was.
bool writeHexTensorDump(int8_t pType, const void* pData, int32_t pByteCount,
                        const std::string& pPath, bool pAppend);
bool writeHexDump8(const void* pData, int32_t pByteCount, const std::string& pPath, bool pAppend);
bool writeHexDump16(const void* pData, int32_t pByteCount, const std::string& pPath, bool pAppend);
bool writeHexDump32(const void* pData, int32_t pByteCount, const std::string& pPath, bool pAppend);
bool writeHexDump64(const void* pData, int32_t pByteCount, const std::string& pPath, bool pAppend);

/// Joins the per-batch dump directories <dump dir>0, <dump dir>1, ... (the
/// dump directory from QELV_DUMP_DIR, default "dumps") into the dump
/// directory: each listed .npy name gets one array of the whole batch, each
/// .tensor name the batches' lines one after another, "_shape_1" and
/// "_to_1" becoming the batch count. The per-batch directories are removed.
/// 0, or -1 when something could not be removed. npy_load's errors pass.
int mergeBatchDumps(int32_t pBatchCount);

} // namespace qelv

#endif
