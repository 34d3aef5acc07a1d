// Tensor text files: one number a line, each in its shortest form that reads
// back to the same value (NumPy's genfromtxt and loadtxt read them too).
#include "VecMath.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <unistd.h>
#include <memory>
#include <vector>

namespace qelv {
namespace vecmath {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f)
      std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void raiseOSError(const std::string& path) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

// Writes the elements as text, a buffer at a time.
template <class T>
void writeAll(std::FILE* f, const T* p, py::ssize_t n, bool& ok) {
  std::vector<char> buf(1 << 16);
  size_t used = 0;
  for (py::ssize_t i = 0; i < n; ++i) {
    if (buf.size() - used < 64) {
      if (std::fwrite(buf.data(), 1, used, f) != used) {
        ok = false;
        return;
      }
      used = 0;
    }
    char* first = buf.data() + used;
    auto res = std::to_chars(first, buf.data() + buf.size() - 1, p[i]);
    used = static_cast<size_t>(res.ptr - buf.data());
    buf[used++] = '\n';
  }
  ok = std::fwrite(buf.data(), 1, used, f) == used;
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

  File f;
  if (fd >= 0) {
    const int own = ::dup(fd);
    if (own < 0)
      raiseOSError(path);
    f.reset(::fdopen(own, "w"));
    if (!f)
      ::close(own);
  } else {
    f.reset(std::fopen(path.c_str(), "w"));
  }
  if (!f)
    raiseOSError(path);
  bool ok = true;
  {
    py::gil_scoped_release nogil;
    if (kind == 'f') {
      if (size == 2)
        writeAll(f.get(), halves.data(), n, ok);
      else if (size == 4)
        writeAll(f.get(), static_cast<const float*>(data), n, ok);
      else
        writeAll(f.get(), static_cast<const double*>(data), n, ok);
    } else if (kind == 'i') {
      if (size == 1)
        writeAll(f.get(), static_cast<const std::int8_t*>(data), n, ok);
      else if (size == 2)
        writeAll(f.get(), static_cast<const std::int16_t*>(data), n, ok);
      else if (size == 4)
        writeAll(f.get(), static_cast<const std::int32_t*>(data), n, ok);
      else
        writeAll(f.get(), static_cast<const std::int64_t*>(data), n, ok);
    } else if (kind == 'u') {
      if (size == 1)
        writeAll(f.get(), static_cast<const std::uint8_t*>(data), n, ok);
      else if (size == 2)
        writeAll(f.get(), static_cast<const std::uint16_t*>(data), n, ok);
      else if (size == 4)
        writeAll(f.get(), static_cast<const std::uint32_t*>(data), n, ok);
      else
        writeAll(f.get(), static_cast<const std::uint64_t*>(data), n, ok);
    } else {
      writeAll(f.get(), static_cast<const std::uint8_t*>(data), n, ok);
    }
  }
  if (!ok)
    raiseOSError(path);
  std::FILE* raw = f.release();
  if (std::fclose(raw) != 0)
    raiseOSError(path);
}

}  // namespace

void savetxt(const std::string& path, const py::object& a) { writeText(path, -1, a); }

void savetxtTo(int fd, const py::object& a) {
  if (fd < 0)
    throw py::value_error("libvecmath.savetxt: no descriptor " + std::to_string(fd));
  writeText("<descriptor " + std::to_string(fd) + ">", fd, a);
}

py::array loadtxt(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f)
    raiseOSError(path);
  std::string text;
  {
    char buf[1 << 16];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f.get())) > 0)
      text.append(buf, got);
    if (std::ferror(f.get()))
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
