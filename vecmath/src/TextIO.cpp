// Tensor text files: one number a line, each in its shortest form that reads
// back to the same value (NumPy's genfromtxt and loadtxt read them too).
//
// A file named by its path is written by the writers' one door
// (onnc::files::writePath: its folder opened once, a new file that takes the
// name, never written through a link) and read once through one descriptor
// as a regular file.
#include "VecMath.h"

#include <onnc/Support/OutputFolder.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace qelv {
namespace vecmath {

namespace {

[[noreturn]] void raiseOSError(const std::string& path) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

// An OSError of errno `err` whose text is the door's line (it names the file).
[[noreturn]] void raiseOSError(int err, const std::string& line) {
  py::object error = py::reinterpret_steal<py::object>(
      PyObject_CallFunction(PyExc_OSError, "is", err, line.c_str()));
  if (!error)
    throw py::error_already_set();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// Writes the elements as text through `fd`, a buffer at a time; false (errno
// set) on a failed or short write.
template <class T>
bool writeAll(int fd, const T* p, py::ssize_t n) {
  std::vector<char> buf(1 << 16);
  size_t used = 0;
  for (py::ssize_t i = 0; i < n; ++i) {
    if (buf.size() - used < 64) {
      if (!onnc::files::writeAll(fd, buf.data(), used))
        return false;
      used = 0;
    }
    char* first = buf.data() + used;
    auto res = std::to_chars(first, buf.data() + buf.size() - 1, p[i]);
    used = static_cast<size_t>(res.ptr - buf.data());
    buf[used++] = '\n';
  }
  return onnc::files::writeAll(fd, buf.data(), used);
}

inline float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t man = h & 0x3ffu;
  if (exp == 0x1fu)
    return floatOf(sign | 0x7f800000u | (man << 13));
  if (exp == 0) {
    if (man == 0)
      return floatOf(sign);
    // Subnormal: value man * 2^-24, exact in float.
    float f = static_cast<float>(man) * (1.0f / 16777216.0f);
    return floatOf(bitsOf(f) | sign);
  }
  return floatOf(sign | ((exp + 112u) << 23) | (man << 13));
}

// Writes the text of `a` to the file `path`, or with `fd` >= 0 through a
// duplicate of that descriptor at its offset (`path` then only names it).
void writeText(const std::string& path, int fd, const py::object& a) {
  py::array arr = py::array::ensure(a, py::array::c_style);
  if (!arr)
    throw py::error_already_set();
  const py::dtype dt = arr.dtype();
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  const py::ssize_t n = arr.size();
  const void* data = arr.data();
  // Check the element type before the file is touched.
  if (!((kind == 'f' && (size == 2 || size == 4 || size == 8)) ||
        ((kind == 'i' || kind == 'u') && (size == 1 || size == 2 || size == 4 || size == 8)) ||
        kind == 'b'))
    throw py::type_error("libvecmath.savetxt: unsupported element type " + dtypeName(arr));

  std::vector<float> halves;
  if (kind == 'f' && size == 2) {
    const auto* h = static_cast<const std::uint16_t*>(data);
    halves.resize(static_cast<size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i)
      halves[i] = halfToFloat(h[i]);
  }

  const onnc::files::Filler fill = [&](int out) {
    if (kind == 'f') {
      if (size == 2)
        return writeAll(out, halves.data(), n);
      if (size == 4)
        return writeAll(out, static_cast<const float*>(data), n);
      return writeAll(out, static_cast<const double*>(data), n);
    }
    if (kind == 'i') {
      if (size == 1)
        return writeAll(out, static_cast<const std::int8_t*>(data), n);
      if (size == 2)
        return writeAll(out, static_cast<const std::int16_t*>(data), n);
      if (size == 4)
        return writeAll(out, static_cast<const std::int32_t*>(data), n);
      return writeAll(out, static_cast<const std::int64_t*>(data), n);
    }
    if (kind == 'u') {
      if (size == 1)
        return writeAll(out, static_cast<const std::uint8_t*>(data), n);
      if (size == 2)
        return writeAll(out, static_cast<const std::uint16_t*>(data), n);
      if (size == 4)
        return writeAll(out, static_cast<const std::uint32_t*>(data), n);
      return writeAll(out, static_cast<const std::uint64_t*>(data), n);
    }
    return writeAll(out, static_cast<const std::uint8_t*>(data), n);
  };
  bool ok = false;
  int err = 0;
  std::string line;
  {
    py::gil_scoped_release nogil;
    // A descriptor handed by the caller (the Python door's new file) is
    // written at its offset; a path goes through the door.
    ok = fd >= 0 ? fill(fd) : onnc::files::writePath(path, fill, line);
    err = errno;
  }
  if (!ok) {
    if (fd >= 0) {
      errno = err;
      raiseOSError(path);
    }
    raiseOSError(err, line);
  }
}

}  // namespace

void savetxt(const std::string& path, const py::object& a) { writeText(path, -1, a); }

void savetxtTo(int fd, const py::object& a) {
  if (fd < 0)
    throw py::value_error("libvecmath.savetxt: no descriptor " + std::to_string(fd));
  writeText("<descriptor " + std::to_string(fd) + ">", fd, a);
}

py::array loadtxt(const std::string& path) {
  uint64_t length = 0;
  const int in = onnc::files::openRegular(path, length);
  if (in < 0)
    raiseOSError(path);
  std::string text(static_cast<size_t>(length), '\0');
  errno = 0;
  const bool read = onnc::files::readAllAt(in, 0, text.data(), text.size());
  const int err = errno;
  ::close(in);
  if (!read) {
    // errno 0: the file became shorter while it was read.
    errno = err != 0 ? err : EIO;
    raiseOSError(path);
  }
  std::vector<double> values;
  const char* p = text.data();
  const char* end = p + text.size();
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f'; };
  while (true) {
    while (p < end && space(*p))
      ++p;
    if (p == end)
      break;
    const char* tok = p;
    while (p < end && !space(*p))
      ++p;
    const char* first = tok;
    if (*first == '+' && first + 1 < p && first[1] != '-')
      ++first;
    double v;
    auto res = std::from_chars(first, p, v);
    if (res.ec == std::errc::result_out_of_range) {
      // Beyond the range of doubles: what strtod gives (infinity or zero).
      v = std::strtod(std::string(first, p).c_str(), nullptr);
    } else if (res.ec != std::errc() || res.ptr != p) {
      throw py::value_error("libvecmath.loadtxt: '" + std::string(tok, p) + "' in " + path +
                            " is not a number");
    }
    values.push_back(v);
  }
  py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
  if (!values.empty())
    std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
  return std::move(out);
}

}  // namespace vecmath
}  // namespace qelv
