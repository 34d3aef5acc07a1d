//===- ONNXReader.cpp - Reading an ONNX model into a module ---------------===//
#include <onnc/IRReader/ONNXReader.h>

#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/OutputFolder.h>
#include <onnc/Support/PosixFile.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/common.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace onnc {
namespace onnx {

namespace {

/// Protobuf streams count bytes in int: a model must be smaller than 2 GiB.
const uint64_t kStreamLimit = static_cast<uint64_t>(std::numeric_limits<int>::max()) + 1;

bool parseCoded(::google::protobuf::io::ZeroCopyInputStream& pStream, int32_t pLimit,
                ::onnx::ModelProto& pModel) {
  ::google::protobuf::io::CodedInputStream coded(&pStream);
  coded.SetTotalBytesLimit(pLimit);
  return pModel.ParseFromCodedStream(&coded);
}

// ---------------------------------------------------------------- file chunks
//
// Protobuf reads a packed repeated number field (float_data and the like)
// that the bytes at hand do not hold whole one piece at a time, growing the
// field by doubling: read in the small blocks of a FileInputStream, every
// weight ends with up to twice its size reserved, and each growth holds the
// old and the new block at once. A file is therefore handed to the parser in
// chunks that hold every weight field whole: the field is reserved once, at
// its size. The places of those fields come from a scan of the file's wire
// format (model, graph, initializer); a file the scan does not understand is
// read in plain chunks, and the parser judges it as before.

/// Fields of an initializer that hold its data: float_data, int32_data,
/// int64_data, raw_data, double_data and uint64_data.
bool holdsData(uint32_t pField) {
  return pField == 4 || pField == 5 || pField == 7 || pField == 9 || pField == 10 || pField == 11;
}

/// The byte ranges of an ONNX file's initializer data fields, in file order.
class DataFieldScan {
public:
  DataFieldScan(int pFd, uint64_t pSize) : m_Fd(pFd), m_Size(pSize) {}

  /// False when the bytes are no wire format the scan knows (the ranges
  /// found so far are dropped).
  bool run(std::vector<std::pair<uint64_t, uint64_t>>& pFields) {
    m_Fields.clear();
    const bool ok = walk(0, m_Size, 0);
    if (ok)
      pFields.swap(m_Fields);
    else
      pFields.clear();
    return ok;
  }

private:
  /// Walks the fields in [pBegin, pEnd) of a message at pDepth: 0 the
  /// model, 1 its graph, 2 an initializer.
  bool walk(uint64_t pBegin, uint64_t pEnd, int pDepth) {
    uint64_t at = pBegin;
    while (at < pEnd) {
      uint64_t tag = 0;
      if (!varint(at, pEnd, tag))
        return false;
      const uint32_t field = static_cast<uint32_t>(tag >> 3);
      uint64_t value = 0;
      switch (tag & 7) {
      case 0:
        if (!varint(at, pEnd, value))
          return false;
        break;
      case 1:
        at += 8;
        break;
      case 5:
        at += 4;
        break;
      case 2: {
        if (!varint(at, pEnd, value) || value > pEnd - at)
          return false;
        const uint64_t end = at + value;
        if ((pDepth == 0 && field == 7) || (pDepth == 1 && field == 5)) {
          if (!walk(at, end, pDepth + 1))
            return false;
        } else if (pDepth == 2 && holdsData(field) && value > 0) {
          m_Fields.emplace_back(at, end);
        }
        at = end;
        break;
      }
      default:
        return false; // groups: no ONNX message has them
      }
      if (at > pEnd)
        return false;
    }
    return true;
  }

  bool varint(uint64_t& pAt, uint64_t pEnd, uint64_t& pValue) {
    pValue = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pAt >= pEnd)
        return false;
      int byte = get(pAt++);
      if (byte < 0)
        return false;
      pValue |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80))
        return true;
    }
    return false;
  }

  /// The byte at pAt, read through a window of the file; -1 when it cannot
  /// be read.
  int get(uint64_t pAt) {
    if (pAt < m_WindowAt || pAt >= m_WindowAt + m_WindowSize) {
      m_WindowAt = pAt;
      m_WindowSize = 0;
      ssize_t got;
      do
        got = ::pread(m_Fd, m_Window, sizeof(m_Window), static_cast<off_t>(pAt));
      while (got < 0 && errno == EINTR);
      if (got <= 0)
        return -1;
      m_WindowSize = static_cast<uint64_t>(got);
    }
    return static_cast<unsigned char>(m_Window[pAt - m_WindowAt]);
  }

  int m_Fd;
  uint64_t m_Size;
  std::vector<std::pair<uint64_t, uint64_t>> m_Fields;
  char m_Window[4096];
  uint64_t m_WindowAt = 0, m_WindowSize = 0;
};

/// Hands a regular file to the parser in chunks of about kChunk bytes, each
/// stretched to the end of a data field it would otherwise cut. A chunk is
/// read into a mapping of its own, let go of at the next one: the parser
/// holds no more of the file than that.
class ChunkedFileStream : public ::google::protobuf::io::ZeroCopyInputStream {
public:
  static const uint64_t kChunk = 1u << 20;

  ChunkedFileStream(int pFd, uint64_t pSize, std::vector<std::pair<uint64_t, uint64_t>> pFields)
      : m_Fd(pFd), m_Size(pSize), m_Fields(std::move(pFields)) {}
  ~ChunkedFileStream() override { unmap(); }

  bool Next(const void** pData, int* pSize) override {
    if (m_Used < m_Length) {
      // What BackUp gave back of the last chunk.
      *pData = m_Chunk + m_Used;
      *pSize = static_cast<int>(m_Length - m_Used);
      m_Used = m_Length;
      return true;
    }
    unmap();
    if (m_Next >= m_Size || m_Errno)
      return false;
    const uint64_t end = chunkEnd(m_Next);
    const uint64_t length = end - m_Next;
    void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) {
      m_Errno = errno;
      return false;
    }
    m_Chunk = static_cast<char*>(at);
    m_Mapped = length;
    uint64_t done = 0;
    while (done < length) {
      ssize_t got = ::pread(m_Fd, m_Chunk + done, length - done, static_cast<off_t>(m_Next + done));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0) {
        // A read error, or a file cut short since it was measured: the
        // stream ends at what was read.
        m_Errno = got < 0 ? errno : 0;
        m_Size = m_Next + done;
        break;
      }
      done += static_cast<uint64_t>(got);
    }
    m_Length = done;
    m_Next += done;
    if (done == 0) {
      unmap();
      return false;
    }
    m_Count += static_cast<int64_t>(done);
    m_Used = m_Length;
    *pData = m_Chunk;
    *pSize = static_cast<int>(m_Length);
    return true;
  }

  void BackUp(int pCount) override {
    m_Used -= static_cast<uint64_t>(pCount);
  }

  bool Skip(int pCount) override {
    uint64_t left = static_cast<uint64_t>(pCount);
    const uint64_t inChunk = std::min(left, m_Length - m_Used);
    m_Used += inChunk;
    left -= inChunk;
    if (left == 0)
      return true;
    unmap();
    const uint64_t step = std::min(left, m_Size - m_Next);
    m_Next += step;
    m_Count += static_cast<int64_t>(step);
    return step == left;
  }

  int64_t ByteCount() const override {
    return m_Count - static_cast<int64_t>(m_Length - m_Used);
  }

  /// The errno of a failed read or mapping; 0 when there was none.
  int GetErrno() const { return m_Errno; }

private:
  /// The end of the chunk that starts at pBegin: kChunk bytes on, or the end
  /// of the data field that would cut, or the end of the file. A chunk stays
  /// within what a parser's int counts.
  uint64_t chunkEnd(uint64_t pBegin) {
    uint64_t end = std::min(m_Size, pBegin + kChunk);
    while (m_Field < m_Fields.size() && m_Fields[m_Field].second <= end)
      ++m_Field;
    if (m_Field < m_Fields.size() && m_Fields[m_Field].first < end)
      end = std::min(m_Size, m_Fields[m_Field].second);
    const uint64_t most = static_cast<uint64_t>(std::numeric_limits<int>::max()) & ~uint64_t(4095);
    return std::min(end, pBegin + most);
  }

  void unmap() {
    if (m_Chunk)
      ::munmap(m_Chunk, m_Mapped);
    m_Chunk = nullptr;
    m_Mapped = m_Length = m_Used = 0;
  }

  int m_Fd;
  uint64_t m_Size;
  std::vector<std::pair<uint64_t, uint64_t>> m_Fields;
  size_t m_Field = 0;
  uint64_t m_Next = 0;
  char* m_Chunk = nullptr;
  uint64_t m_Mapped = 0, m_Length = 0, m_Used = 0;
  int64_t m_Count = 0;
  int m_Errno = 0;
};

/// The onnx library's conversion trusts that every graph output names a
/// value of the graph (and dereferences null where one does not): a model
/// whose graph output is no graph input, initializer or node output is
/// refused before the conversion, as a fatal import error.
void checkGraphOutputs(const ::onnx::ModelProto& pModel) {
  const ::onnx::GraphProto& g = pModel.graph();
  std::set<std::string> defined;
  for (const ::onnx::ValueInfoProto& v : g.input())
    defined.insert(v.name());
  for (const ::onnx::TensorProto& t : g.initializer())
    defined.insert(t.name());
  // An output of the empty name is one a node leaves out: it is no value.
  for (const ::onnx::NodeProto& n : g.node())
    for (const std::string& out : n.output())
      if (!out.empty())
        defined.insert(out);
  for (const ::onnx::ValueInfoProto& v : g.output()) {
    if (defined.count(v.name()))
      continue;
    diagnostic::getReporter()->report(
        "Cannot import onnx model: graph output `%0` is no input, initializer or node output "
        "of the graph.",
        diagnostic::Fatal)
        << v.name();
  }
}

// ------------------------------------------------------------ external data

/// The tensors of pGraph (and of the graphs in its nodes' attributes) whose
/// data lies in an external file.
void externalTensors(::onnx::GraphProto& pGraph, std::vector<::onnx::TensorProto*>& pTensors) {
  auto take = [&](::onnx::TensorProto& t) {
    if (t.data_location() == ::onnx::TensorProto::EXTERNAL)
      pTensors.push_back(&t);
  };
  for (::onnx::TensorProto& t : *pGraph.mutable_initializer())
    take(t);
  for (::onnx::SparseTensorProto& s : *pGraph.mutable_sparse_initializer()) {
    take(*s.mutable_values());
    take(*s.mutable_indices());
  }
  for (::onnx::NodeProto& n : *pGraph.mutable_node())
    for (::onnx::AttributeProto& a : *n.mutable_attribute()) {
      if (a.has_t())
        take(*a.mutable_t());
      for (::onnx::TensorProto& t : *a.mutable_tensors())
        take(t);
      if (a.has_g())
        externalTensors(*a.mutable_g(), pTensors);
      for (::onnx::GraphProto& g : *a.mutable_graphs())
        externalTensors(g, pTensors);
    }
}

bool refuseImport(const std::string& pWhy) {
  diagnostic::getReporter()->report("Cannot import onnx model: %0", diagnostic::Error) << pWhy;
  return false;
}

/// A non-negative decimal number, or false.
bool decimal(const std::string& pText, uint64_t& pValue) {
  if (pText.empty() || pText.size() > 19)
    return false;
  pValue = 0;
  for (char c : pText) {
    if (c < '0' || c > '9')
      return false;
    pValue = pValue * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

/// The real path of what pFD was opened as; empty where it is not known.
std::string realPathOf(int pFD) {
  char link[64], real[PATH_MAX];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", pFD);
  const ssize_t n = ::readlink(link, real, sizeof(real) - 1);
  return n > 0 ? std::string(real, static_cast<size_t>(n)) : std::string();
}

/// The file pLocation of the model's folder pFolder (real path
/// pRealFolder) opened once through the file door, with its size, where it
/// is a regular file within the folder; -1 otherwise (reported, naming
/// pTensor).
int openExternalFile(const std::string& pFolder, const std::string& pRealFolder, const std::string& pLocation,
                     const std::string& pTensor, uint64_t& pSize) {
  const std::string shown = "the external data file `" + pLocation + "` of tensor `" + pTensor + "`";
  const int fd = onnc::files::openRegular(pFolder + "/" + pLocation, pSize);
  if (fd < 0) {
    const int why = errno;
    if (why == ENOENT || why == ENOTDIR)
      refuseImport(shown + " does not exist.");
    else if (why == EINVAL)
      refuseImport(shown + " is no regular file.");
    else
      refuseImport(shown + " cannot be opened (" + std::strerror(why) + ").");
    return -1;
  }
  const std::string real = realPathOf(fd);
  const std::string inside = pRealFolder == "/" ? pRealFolder : pRealFolder + "/";
  if (real.empty() || real.compare(0, inside.size(), inside) != 0) {
    ::close(fd);
    refuseImport(shown + " leads out of the model's folder (to `" + real +
                 "`): external data is read only from the model's own folder.");
    return -1;
  }
  return fd;
}

/// The descriptors of the external data files, closed at the end.
struct OpenedFiles {
  std::map<std::string, std::pair<int, uint64_t>> files;
  ~OpenedFiles() {
    for (const auto& f : files)
      ::close(f.second.first);
  }
};

/// Gives every tensor of pModel whose data lies in an external file the data
/// the ONNX standard places there (location, offset, length), from the
/// folder pFolder of the model file: each data file opened once through
/// the file door, each tensor's bytes read through that descriptor. A
/// model given in memory (pFolder null) names no folder: its external
/// tensors are refused. So are a location outside the folder (absolute,
/// `..`, a link leading out of it), what is no regular file and a file
/// shorter than a tensor's offset and length, each naming the tensor.
bool readExternalData(::onnx::ModelProto& pModel, const std::string* pFolder) {
  std::vector<::onnx::TensorProto*> tensors;
  if (pModel.has_graph())
    externalTensors(*pModel.mutable_graph(), tensors);
  if (tensors.empty())
    return true;
  if (!pFolder)
    return refuseImport("tensor `" + tensors.front()->name() +
                        "` keeps its data in an external file, which a model given in memory names no folder for.");
  char realFolder[PATH_MAX];
  if (!::realpath(pFolder->c_str(), realFolder))
    return refuseImport("the folder `" + *pFolder + "` of the model's external data cannot be looked up (" +
                        std::strerror(errno) + ").");
  OpenedFiles opened;
  for (::onnx::TensorProto* t : tensors) {
    std::string location;
    uint64_t offset = 0, length = 0;
    bool hasLength = false;
    for (const ::onnx::StringStringEntryProto& e : t->external_data()) {
      if (e.key() == "location")
        location = e.value();
      else if ((e.key() == "offset" || e.key() == "length") &&
               !decimal(e.value(), e.key() == "offset" ? offset : length))
        return refuseImport("the external data of tensor `" + t->name() + "` has an invalid " + e.key() + " `" +
                            e.value() + "`: it must be a non-negative integer.");
      hasLength = hasLength || e.key() == "length";
    }
    if (location.empty())
      return refuseImport("tensor `" + t->name() + "` keeps its data in an external file but names none.");
    bool up = false;
    for (size_t at = 0; at <= location.size();) {
      const size_t end = std::min(location.find_first_of("/\\", at), location.size());
      up = up || location.compare(at, end - at, "..") == 0;
      at = end + 1;
    }
    if (up || location[0] == '/' || location[0] == '\\' || location.find('\0') != std::string::npos)
      return refuseImport("the external data of tensor `" + t->name() + "` is named `" + location +
                          "`, which leaves the model's folder: a location is a path within that folder.");
    auto file = opened.files.find(location);
    if (file == opened.files.end()) {
      uint64_t size = 0;
      const int fd = openExternalFile(*pFolder, realFolder, location, t->name(), size);
      if (fd < 0)
        return false;
      file = opened.files.emplace(location, std::make_pair(fd, size)).first;
    }
    const uint64_t size = file->second.second;
    const uint64_t end = hasLength ? offset + length : size;
    if (offset > size || end > size || end < offset)
      return refuseImport("the external data of tensor `" + t->name() + "` is bytes " + std::to_string(offset) +
                          " to " + std::to_string(end) + " of `" + location + "`, which holds " +
                          std::to_string(size) + " bytes.");
    // Each tensor's bytes read through the one descriptor of its file.
    std::string data(static_cast<size_t>(end - offset), '\0');
    if (!data.empty() && !onnc::files::readAllAt(file->second.first, offset, &data[0], data.size())) {
      const int why = errno;
      return refuseImport("the external data file `" + location + "` of tensor `" + t->name() +
                          "` cannot be read whole (" + (why ? std::strerror(why) : "it became shorter") + ").");
    }
    t->set_raw_data(std::move(data));
    t->clear_external_data();
    t->set_data_location(::onnx::TensorProto::DEFAULT);
  }
  return true;
}

/// The folder of the model file pPath.
std::string folderOf(const Path& pPath) {
  const std::string& text = pPath.native();
  const size_t slash = text.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? std::string("/") : text.substr(0, slash);
}

/// Gives the parsed model to the module; the weights move into its graph.
void loadModel(::onnx::ModelProto& pModel, Module& pModule) {
  checkGraphOutputs(pModel);
  OnnxModuleLoader loader(pModule);
  loader.load(std::move(pModel));
}

} // namespace

Reader::Reader() : m_TotalBytesLimit(kDefaultTotalBytesLimit) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
}

Reader::~Reader() {}

SystemError Reader::parse(const void* pBuffer, size_t pSize, Module& pModule) const {
  return parse(pBuffer, pSize, pModule, std::function<void()>());
}

SystemError Reader::parse(const void* pBuffer, size_t pSize, Module& pModule,
                          const std::function<void()>& pParsed) const {
  if (pSize >= kStreamLimit) {
    diagnostic::getReporter()->report(
        "The ONNX model is %0 bytes; models of 2 GiB or more cannot be read.", diagnostic::Error)
        << static_cast<unsigned long long>(pSize);
    return kNotParsable;
  }
  // Every refusal says why: the caller has no file name to show.
  if (nullptr == pBuffer && 0 != pSize) {
    diagnostic::getReporter()->report("Cannot parse the onnx model in memory: no bytes given for its %0 bytes.",
                                      diagnostic::Error)
        << static_cast<unsigned long long>(pSize);
    return kNotParsable;
  }
  if (pSize > static_cast<size_t>(std::max(0, m_TotalBytesLimit))) {
    diagnostic::getReporter()->report(
        "Cannot parse the onnx model in memory: it is %0 bytes; the reader takes models of at most %1 bytes.",
        diagnostic::Error)
        << static_cast<unsigned long long>(pSize) << static_cast<long>(m_TotalBytesLimit);
    return kNotParsable;
  }

  ::google::protobuf::io::ArrayInputStream stream(pBuffer, static_cast<int>(pSize));
  ::onnx::ModelProto model;
  if (!parseCoded(stream, m_TotalBytesLimit, model)) {
    diagnostic::getReporter()->report(
        "Cannot parse the onnx model in memory: its %0 bytes are no serialised ONNX model (truncated or damaged).",
        diagnostic::Error)
        << static_cast<unsigned long long>(pSize);
    return kNotParsable;
  }
  if (pParsed)
    pParsed();
  if (!readExternalData(model, nullptr))
    return kNotParsable;
  loadModel(model, pModule);
  return SystemError::Success;
}

SystemError Reader::parse(int pFD, const Path& pPath, Module& pModule) const {
  struct stat st;
  if (pFD < 0 || ::fstat(pFD, &st) != 0 || !S_ISREG(st.st_mode)) {
    onnc::error(62) << pPath.native();
    return kNotParsable;
  }
  return parseOpened(pFD, pPath, pModule);
}

SystemError Reader::parse(const Path& pPath, Module& pModule) const {
  PosixFile file;
  SystemError err = file.open(pPath, PosixFile::ReadOnly, PosixFile::NoPermissionGiven);
  if (!err.isGood())
    return err;
  err = parseOpened(file.fd(), pPath, pModule);
  if (!err.isGood())
    return err;
  return file.close();
}

SystemError Reader::parseOpened(int pFD, const Path& pPath, Module& pModule) const {
  struct stat st;
  const bool regular = 0 == ::fstat(pFD, &st) && S_ISREG(st.st_mode);
  if (regular) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > static_cast<uint64_t>(std::max(0, m_TotalBytesLimit)) || size >= kStreamLimit) {
      onnc::error(62) << pPath.native();
      diagnostic::getReporter()->report(
          "`%0` is %1 bytes; the reader takes models of at most %2 bytes.", diagnostic::Note)
          << pPath.native() << static_cast<unsigned long long>(size)
          << static_cast<long>(m_TotalBytesLimit);
      return kNotParsable;
    }
  }

  ::onnx::ModelProto model;
  bool parsed = false;
  if (regular) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::vector<std::pair<uint64_t, uint64_t>> fields;
    DataFieldScan(pFD, size).run(fields);
    ChunkedFileStream stream(pFD, size, std::move(fields));
    parsed = parseCoded(stream, m_TotalBytesLimit, model);
    if (0 != stream.GetErrno())
      parsed = false;
  } else {
    ::google::protobuf::io::FileInputStream stream(pFD);
    parsed = parseCoded(stream, m_TotalBytesLimit, model);
    // The stream ends at a read error (a directory, an I/O error) as at the
    // end of the file: what it read is no model.
    if (0 != stream.GetErrno())
      parsed = false;
  }
  if (!parsed) {
    onnc::error(62) << pPath.native();
    return kNotParsable;
  }
  const std::string folder = folderOf(pPath);
  if (!readExternalData(model, &folder))
    return kNotParsable;

  loadModel(model, pModule);
  return SystemError::Success;
}

} // namespace onnx

void onnxReaderCleanupHook() {}

} // namespace onnc
