//===- Npy.h - Reading and writing NumPy .npy and .npz files --------------===//
//
// The host simulation reads its inputs from .npy files and writes its tensor
// dumps as .npy files (format 1.0, one header line, little-endian C order):
//
//     qelv::NpyData a = qelv::npy_load("in.npy");      // throws on a bad file
//     a.shape; a.wordSize; a.dtypeName;                 // {1, 3}, 4, "float32"
//     qelv::npy_save<float>("out.npy", values, {1, 3}, "w");   // 0, or -1
//
// The reader takes format versions 1.0, 2.0 and 3.0 and little-endian or
// byte-order-free data. Big-endian data, Fortran order and compressed .npz
// members are refused with a std::runtime_error that says so; nothing is ever
// misread. Object arrays are refused too (they would need unpickling, which
// this reader never does).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_SIMRUNTIME_NPY_H
#define QELV_SIMRUNTIME_NPY_H

#include <qelv/Float16.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qelv {

struct NpyData {
  std::shared_ptr<std::vector<char>> data; ///< valueCount x wordSize bytes
  std::vector<uint64_t> shape;
  uint64_t wordSize = 0;
  bool fortranOrder = false;
  uint64_t valueCount = 1;
  std::string dtypeName; ///< "float32", "int8", "uint16", ...; "8" for a bool array

  template <typename T> const T* as() const { return reinterpret_cast<const T*>(data->data()); }
  uint64_t numBytes() const { return data ? data->size() : 0; }
};

/// Reads the header of a .npy stream and leaves the stream at the first value.
void parse_npy_header(std::FILE* pFile, uint64_t& pWordSize, std::vector<uint64_t>& pShape,
                      bool& pFortranOrder, std::string& pDtypeName);
/// The same for a .npy image held in memory; pHeaderEnd receives the offset
/// of the first value.
void parse_npy_buffer_header(const char* pBuffer, size_t pSize, uint64_t& pWordSize,
                             std::vector<uint64_t>& pShape, bool& pFortranOrder,
                             std::string& pDtypeName, size_t* pHeaderEnd = nullptr);
NpyData load_the_npy_file(std::FILE* pFile);
/// The file pPath opened to read, once, as a regular file (a link is
/// followed; a FIFO is never waited on, nor a device read): null with pWhy
/// giving the reason ("it is a FIFO, not a regular file", the system's).
std::FILE* openToRead(const std::string& pPath, std::string& pWhy);

NpyData npy_load(const std::string& pPath);
/// Every member of a .npz archive, by array name (".npy" dropped).
std::map<std::string, NpyData> npz_load(const std::string& pPath);
NpyData npz_load(const std::string& pPath, const std::string& pName);

/// The type descriptor of an element type: "|i1", "|u1", "<i2", "<i4",
/// "<i8", "<f4", "<f2".
template <typename T> const char* npyDescriptor();

/// Preamble, length and padded header text of a version 1.0 file (a
/// multiple of 16 bytes, ending in a line feed).
template <typename T> std::vector<char> build_npy_header(const std::vector<uint64_t>& pShape);

/// Writes (mode other than "a") or appends rows to (mode "a") an array
/// file, by the output-folder rule (onnc/Support/OutputFolder.h): a new
/// file, holding the stored rows and the new ones when appending, takes the
/// name; what is no regular file or link there is refused, and rows are
/// appended only to a regular file read through no link. 0, or -1 when the
/// path cannot be written (or, appending, the stored array does not take
/// the new rows): what stood at the name is then left as it was.
template <typename T>
int npy_save(const std::string& pPath, const T* pData, const std::vector<uint64_t>& pShape,
             const std::string& pMode);

} // namespace qelv

#endif
