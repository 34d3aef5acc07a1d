//===- Tensor.h - Tensors and typed tensors -------------------------------===//
//
// onnc::Tensor is the one concrete kind of value: an n-dimensional array with
// an element kind, a shape, a shared byte buffer (qelv::QELVTensor) and the
// quantisation parameters attached to it. TensorT<T, K> only fixes the kind.
// The IR never copies bytes: clone() shares the buffer.
//
//     onnc::FloatTensor* t = graph.addFloatTensor("x");
//     t->setDimensions({1, 3, 224, 224});
//     t->print(os);                          // %x<float>[1, 3, 224, 224]
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_IR_COMPUTE_TENSOR_H
#define ONNC_IR_COMPUTE_TENSOR_H

#include <onnc/IR/Compute/Value.h>
#include <qelv/Float16.h>
#include <qelv/QELVTensor.h>

#include <memory>
#include <string>
#include <vector>

namespace onnc {

class Tensor : public Value {
public:
  typedef std::vector<int64_t> Dimensions;

  Tensor();
  explicit Tensor(Value::Type pKind);
  Tensor(const std::string& pName, Value::Type pKind);
  ~Tensor() override;

  /// %name<kind>[d0, d1, ...]
  void print(std::ostream& pOS) const override;

  /// A new plain Tensor with every field copied and the buffer shared, named
  /// with the suffix "<clone>", without definer or uses. The caller owns it.
  virtual Tensor* clone() const;

  /// A new empty plain Tensor of the same kind named with "<clone>".
  virtual Tensor* create() const;

  const Dimensions& getDimensions() const { return dims; }
  void setDimensions(const Dimensions& pDims) { dims = pDims; }
  size_t getNumOfDimensions() const { return dims.size(); }
  int64_t dimension(size_t pIdx) const { return dims.at(pIdx); }

  const std::shared_ptr<qelv::QELVTensor>& getData() const { return data; }

  /// Gives this tensor pShape's dims and a buffer of pShape's element count
  /// in this tensor's element kind. A buffer whose capacity suffices keeps its
  /// block (only its size changes); otherwise a new block of the buffer's
  /// memory kind replaces it, without the old contents (on failure the
  /// allocation has logged and the buffer is empty).
  void resizeAs(const Tensor& pShape);

  // Fields, read and written directly by the passes and emitters.
  std::shared_ptr<qelv::QELVTensor> data;   ///< the bytes (shared)
  Dimensions dims;                          ///< outermost first
  std::string qmethod;                      ///< "layer" or "channel"
  std::string dtype;                        ///< quantised data type name
  std::vector<float> min;                   ///< range minimum per position
  std::vector<float> max;                   ///< range maximum per position
  std::vector<float> scale;                 ///< scale per position
  std::vector<int32_t> zeroPoint;           ///< zero point per position
  int32_t qmode = 0;                        ///< requantisation mode of the entry (0: none)
  int32_t layoutCountA = 1;                 ///< target layout word
  int32_t layoutCountB = 1;                 ///< width alignment of a model input (elements per atom)
  int32_t qcoeff = 0;                       ///< quantisation coefficient
  bool layoutFlag = false;                  ///< one kernel atomic more in NPU memory (transposed convolutions)
  std::vector<int32_t> layoutExtents;       ///< extents in the target's layout
  bool extentsFlag = false;
  int32_t surfaceCount = 1;                 ///< surfaces of the target layout
  uint8_t layoutCode = 0;                   ///< layout code of layoutExtents (the model build)
  bool quantized = false;                   ///< carries integer quantisation
};

template <typename T, Value::Type K>
class TensorT : public Tensor {
public:
  typedef T ValueType;

  TensorT() : Tensor(K) {}
  explicit TensorT(const std::string& pName) : Tensor(pName, K) {}
  ~TensorT() override {}
};

typedef TensorT<float, Value::kFloat> FloatTensor;
typedef TensorT<unsigned char, Value::kUint8> Uint8Tensor;
typedef TensorT<signed char, Value::kInt8> Int8Tensor;
typedef TensorT<unsigned short, Value::kUint16> Uint16Tensor;
typedef TensorT<short, Value::kInt16> Int16Tensor;
typedef TensorT<int, Value::kInt32> Int32Tensor;
typedef TensorT<long, Value::kInt64> Int64Tensor;
typedef TensorT<std::string, Value::kString> StringTensor;
typedef TensorT<bool, Value::kBoolean> BooleanTensor;
typedef TensorT<qelv::float16, Value::kFloat16> Float16Tensor;
typedef TensorT<double, Value::kDouble> DoubleTensor;
typedef TensorT<unsigned int, Value::kUint32> Uint32Tensor;
typedef TensorT<unsigned long, Value::kUint64> Uint64Tensor;

/// Bytes per element of a kind. A kind without a size (0, string, complex,
/// codes above 15) logs "Meet unsupported tensor kind: N" and throws the
/// compiler's fatal error.
int getElementSize(Value::Type pKind);

/// Product of the dims; 0 (with a warning) for a tensor without dims.
uint64_t getElementCount(const Tensor& pTensor);

} // namespace onnc

#endif
