//===- EmitTesting.cpp - libqelvc._emit: the register emitters from Python --===//
//
// Test entries into the emission support and the V2 emitter:
//
//     from libqelvc import _emit as e
//     e.float_to_fixed16(0.75)                      # (24576, 15)
//     e.npu_multiply_add(3, 5, 0.5)                 # 6
//     t = e.lut("sigmoid")                          # every field of the table
//     y = e.lut_apply("sigmoid", "float16", x)      # the host emulation
//     e.convert("int8", values, scale, zero_point)  # constant data conversion
//     e.sub_graph(6, {"mask0": 100, ...})           # chain and compute zones
//
//===----------------------------------------------------------------------===//
#include <qelv/binding/Registrar.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Float16.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/LutEmulation.h>
#include <qelv/emit/NewtonLoop.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/emit/SubGraph.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using qelv::QELVLut;

// Builds the table for a kind name; the caller owns it. pSaturating has three states: None keeps
// the default that each branch passes to pick, while True or False overrides it. pParams reaches
// only elu and hardsigmoid, and an unknown kind throws std::invalid_argument, which Python sees as
// ValueError.
std::unique_ptr<QELVLut> makeLut(const std::string& pKind, const std::vector<float>& pParams,
                                 const std::string& pName, py::object pSaturating) {
  const bool given = !pSaturating.is_none();
  const bool sat = given && pSaturating.cast<bool>();
  // With None, tanh gets pick(true) = true and gelu gets pick(false) = false; with False given,
  // both get false. A new kind states its own default here rather than in the Python binding.
  auto pick = [&](bool pDefault) { return given ? sat : pDefault; };
  const std::string name = pName.empty() ? pKind : pName;
  if (pKind == "sigmoid")
    return std::unique_ptr<QELVLut>(new qelv::SigmoidLut(name, pick(true)));
  if (pKind == "tanh")
    return std::unique_ptr<QELVLut>(new qelv::TanhLut(name, pick(true)));
  if (pKind == "softplus")
    return std::unique_ptr<QELVLut>(new qelv::SoftplusLut(name, pick(false)));
  if (pKind == "hardswish")
    return std::unique_ptr<QELVLut>(new qelv::HardSwishLut(name, pick(false)));
  if (pKind == "mish")
    return std::unique_ptr<QELVLut>(new qelv::MishLut(name, pick(false)));
  if (pKind == "swish")
    return std::unique_ptr<QELVLut>(new qelv::SwishLut(name, pick(false)));
  if (pKind == "gelu")
    return std::unique_ptr<QELVLut>(new qelv::GeluLut(name, pick(false)));
  if (pKind == "elu")
    return std::unique_ptr<QELVLut>(new qelv::EluLut(pParams, name, pick(false)));
  if (pKind == "hardsigmoid")
    return std::unique_ptr<QELVLut>(new qelv::HardSigmoidLut(pParams, name, pick(true)));
  // This table is built without arguments, so a name, params or saturating value given with
  // "expneg" has no effect.
  if (pKind == "expneg")
    return std::unique_ptr<QELVLut>(new qelv::ExpNegLut());
  throw std::invalid_argument("no table kind " + pKind);
}

// Copies the fields into Python objects, so the dict stays valid after lut() destroys the table on
// return. The keys are the field names that tests look up; renaming one breaks them without a
// compile error.
py::dict describeLut(const QELVLut& t) {
  py::dict d;
  d["saturating"] = t.saturating;
  d["inputSpan"] = t.inputSpan;
  d["outputFullScale"] = t.outputFullScale;
  d["rightSlopeFixed"] = t.rightSlopeFixed;
  d["leftSlopeFixed"] = t.leftSlopeFixed;
  d["rightSlope"] = t.rightSlope;
  d["leftSlope"] = t.leftSlope;
  d["inputMultiplier"] = t.inputMultiplier;
  d["inputShift"] = t.inputShift;
  d["inputOffset"] = t.inputOffset;
  d["rangeMax"] = t.rangeMax;
  d["rangeMin"] = t.rangeMin;
  d["lowerEnd"] = t.lowerEnd;
  d["upperStart"] = t.upperStart;
  d["midpoint"] = t.midpoint;
  d["outputScale"] = t.outputScale;
  d["inputScale"] = t.inputScale;
  d["upperStep"] = t.upperStep;
  d["lowerStep"] = t.lowerStep;
  d["upperStartIndex"] = t.upperStartIndex;
  d["maxIndex"] = t.maxIndex;
  d["minIndex"] = t.minIndex;
  d["lowerEndIndex"] = t.lowerEndIndex;
  d["upperDensity"] = t.upperDensity;
  d["lowerDensity"] = t.lowerDensity;
  d["upperOrigin"] = t.upperOrigin;
  d["lowerOrigin"] = t.lowerOrigin;
  d["table"] = t.table;
  d["tableDeltas"] = t.tableDeltas;
  d["lowerTable"] = t.lowerTable;
  d["lowerDeltas"] = t.lowerDeltas;
  d["upperTable"] = t.upperTable;
  d["upperDeltas"] = t.upperDeltas;
  d["name"] = t.getName();
  return d;
}

py::dict lut(const std::string& pKind, const std::vector<float>& pParams, const std::string& pName,
             py::object pSaturating, py::object pZeroPoint, float pScale) {
  std::unique_ptr<QELVLut> t = makeLut(pKind, pParams, pName, pSaturating);
  // The fixed-point scale is computed only when a zero point is given, and it must happen before
  // the table is described. A scale passed without a zero point is ignored: lut("tanh", scale=0.5)
  // describes the same table as lut("tanh"). Pass zero_point=0 to have the scale applied.
  if (!pZeroPoint.is_none())
    t->computeFixedScale(pZeroPoint.cast<int32_t>(), pScale);
  return describeLut(*t);
}

/// A tensor holding a copy of the array's bytes, of the element kind.
std::unique_ptr<onnc::Tensor> tensorOf(py::array pValues, onnc::Value::Type pKind,
                                       const std::vector<float>& pScale,
                                       const std::vector<int32_t>& pZeroPoint) {
  std::unique_ptr<onnc::Tensor> t(new onnc::Tensor("t", pKind));
  t->dims.assign(pValues.shape(), pValues.shape() + pValues.ndim());
  // A 0-d array has no dims but still holds one element, so it becomes a tensor of shape {1}. The
  // callers keep the original shape themselves to return a 0-d result.
  if (t->dims.empty())
    t->dims = {1};
  const size_t bytes = static_cast<size_t>(pValues.nbytes());
  // An empty array still asks for one byte, so the tensor has a real buffer; the memcpy below then
  // copies nothing.
  if (t->data->allocate(bytes ? bytes : 1, qelv::kCpuMemory, 0) != 0)
    throw std::runtime_error("no memory");
  // Copies one contiguous block, so the array must be C-contiguous. Both callers see to that
  // before the call; a strided view passed straight in would be read in the wrong order.
  std::memcpy(t->data->bytes(), pValues.data(), bytes);
  t->scale = pScale;
  t->zeroPoint = pZeroPoint;
  return t;
}

// Copies the tensor's bytes into a new array of pShape. The byte count comes from the array, not
// from the tensor, so T must have the width of the elements the buffer holds by now: a shape of
// {2, 3} with int16_t reads 12 bytes.
template <typename T>
py::array_t<T> arrayOf(const onnc::Tensor& pTensor, const std::vector<ssize_t>& pShape) {
  py::array_t<T> out(pShape);
  std::memcpy(out.mutable_data(), pTensor.data->bytes(), static_cast<size_t>(out.nbytes()));
  return out;
}

// Runs one activation over an array and returns a result of the same shape and dtype. The dtype
// string selects the element kind, and the kind then selects which host function runs: the float
// computation or a table emulation.
py::array lutApply(const std::string& pFunction, const std::string& pDtype, py::array pX,
                   const std::vector<float>& pParams, float pInScale, int32_t pInZero,
                   float pOutScale, int32_t pOutZero) {
  onnc::Value::Type kind;
  py::dtype dt;
  if (pDtype == "float") {
    kind = onnc::Value::kFloat;
    dt = py::dtype::of<float>();
  } else if (pDtype == "float16") {
    // Half floats travel as their uint16 bit patterns, in and out: 1.0 is 15360 (0x3C00). The
    // astype below converts values, not bits, so a numpy float16 array has to be viewed as uint16
    // first, or its 1.0 would arrive as the integer 1.
    kind = onnc::Value::kFloat16;
    dt = py::dtype("uint16");
  } else if (pDtype == "int8") {
    kind = onnc::Value::kInt8;
    dt = py::dtype::of<int8_t>();
  } else if (pDtype == "int16") {
    kind = onnc::Value::kInt16;
    dt = py::dtype::of<int16_t>();
  } else {
    throw std::invalid_argument("no element type " + pDtype);
  }
  py::array x = py::array::ensure(pX.attr("astype")(dt), py::array::c_style);
  auto in = tensorOf(x, kind, {pInScale}, {pInZero});
  // The output starts as a second copy of x only to get a buffer of the right shape and size; it
  // differs from the input in its scale and zero point.
  auto out = tensorOf(x, kind, {pOutScale}, {pOutZero});
  // The parameters are read only in the branches that use them, so sigmoid works with an empty
  // list, while elu needs one value and hardsigmoid two. A missing one makes at() throw, which
  // Python sees as IndexError.
  auto p = [&](size_t i) { return pParams.at(i); };
  // At most one of these is true; int16 is the case where all three are false. In the sigmoid
  // chain below it therefore ends at applySigmoidLutQuant.
  const bool f = kind == onnc::Value::kFloat, h = kind == onnc::Value::kFloat16,
             q8 = kind == onnc::Value::kInt8;
  using namespace qelv;
  // Each conditional chain picks a function pointer, which is then called once, so the
  // alternatives in a chain must share one signature. hardswish passes fixed constants instead of
  // pParams, and expneg exists for float16 alone: with another dtype it falls through to the
  // throw.
  if (pFunction == "sigmoid")
    (f ? computeSigmoidFloat
       : h ? applySigmoidLut : q8 ? applySigmoidLutToValue : applySigmoidLutQuant)(*in, *out);
  else if (pFunction == "tanh")
    (f ? computeTanhFloat : h ? applyTanhLut : q8 ? applyTanhLutToValue : applyTanhLutQuant)(
        *in, *out);
  else if (pFunction == "softplus")
    (f ? computeSoftplusFloat : h ? applySoftplusLut : q8 ? applySoftplusLutToValue : applySoftplusLutQuant)(
        *in, *out);
  else if (pFunction == "elu")
    (f ? computeEluFloat : h ? applyEluLut : applyEluLutToValue)(*in, *out, p(0));
  else if (pFunction == "hardsigmoid")
    (f ? computeHardSigmoid<float> : h ? computeHardSigmoid<float16> : computeHardSigmoid<int8_t>)(
        *in, *out, p(0), p(1));
  else if (pFunction == "hardswish")
    (f ? computeHardSwishFloat : h ? applyHardSwishLutFloat16 : applyHardSwishLut)(
        *in, *out, 1.0f / 6.0f, 0.5f);
  else if (pFunction == "mish")
    (f ? computeMishFloat : h ? applyMishLut : q8 ? applyMishLutToValue : applyMishLutQuant)(
        *in, *out);
  else if (pFunction == "swish")
    (f ? computeSwishFloat : h ? applySwishLut : q8 ? applySwishLutToValue : applySwishLutQuant)(
        *in, *out);
  else if (pFunction == "gelu")
    (f ? computeGeluFloat : h ? applyGeluLut : q8 ? applyGeluLutToValue : applyGeluLutQuant)(
        *in, *out);
  else if (pFunction == "expneg" && h)
    applyLutFloat16(*in, *out, ExpNegLut());
  else
    throw std::invalid_argument("no function " + pFunction);
  // The shape comes from x, not from the tensor's dims, which are {1} for a 0-d input.
  std::vector<ssize_t> shape(x.shape(), x.shape() + x.ndim());
  py::array r = py::array(dt, shape);
  std::memcpy(r.mutable_data(), out->data->bytes(), static_cast<size_t>(r.nbytes()));
  return r;
}

// Converts float data as a constant would be. The argument type makes pybind11 turn other numeric
// arrays into contiguous float32 before the body runs.
py::array convert(const std::string& pTo,
                  py::array_t<float, py::array::c_style | py::array::forcecast> pValues,
                  std::vector<float> pScale, std::vector<int32_t> pZeroPoint) {
  auto t = tensorOf(pValues, onnc::Value::kFloat, pScale, pZeroPoint);
  std::vector<ssize_t> shape(pValues.shape(), pValues.shape() + pValues.ndim());
  // The conversion works in place on the tensor, after which its buffer holds the new element
  // type. The arrayOf call after it has to name that same type: three floats take 12 bytes before
  // and 3 after int8.
  if (pTo == "int8") {
    qelv::quantizeTensorToInt8(*t);
    return arrayOf<int8_t>(*t, shape);
  }
  if (pTo == "int16") {
    qelv::quantizeTensorToInt16(*t);
    return arrayOf<int16_t>(*t, shape);
  }
  if (pTo == "int32") {
    qelv::quantizeTensorToInt32(*t);
    return arrayOf<int32_t>(*t, shape);
  }
  // Returned as uint16 bit patterns, as lut_apply takes them, so a result can be passed on to it
  // unchanged.
  if (pTo == "float16") {
    qelv::convertTensorToFp16(*t);
    return arrayOf<uint16_t>(*t, shape);
  }
  throw std::invalid_argument("no conversion to " + pTo);
}

// Returns the two output arguments as (multiplier, shift). For 0.75 they are 24576 and 15, and
// 24576 / 2^15 gives 0.75 again.
py::tuple floatToFixed16(float pValue) {
  int16_t m;
  int32_t s;
  qelv::floatToFixed16(m, s, pValue);
  return py::make_tuple(m, s);
}

py::dict subGraph(int32_t pKind, py::object pSizes) {
  qelv::SubGraphManager m(pKind);
  py::dict d;
  py::list order;
  // Walks the order list and looks each name up, so Python gets the chain in its own order rather
  // than the map's. A name without a map entry throws.
  for (const std::string& n : m.subOpOrder)
    order.append(py::make_tuple(n, m.SubGraphMap.at(n).first, m.SubGraphMap.at(n).second));
  d["order"] = order;
  // Without sizes the dict has no "zones" or "size" key at all. With them, initComputeZoneMap has
  // to come first, since it takes the sizes that the zones are laid out from.
  if (!pSizes.is_none()) {
    m.initComputeZoneMap(pSizes.cast<std::map<std::string, int32_t>>());
    py::dict zones;
    for (const auto& z : m.ComputeZoneMap)
      zones[py::str(z.first)] = py::make_tuple(z.second.first, z.second.second);
    d["zones"] = zones;
    d["size"] = m.getComputeZoneSize();
  }
  return d;
}

/// The square-root loop's scalar model (x x - a, x + x).
struct ScalarSqrt : public qelv::NewtonLoop {
  ScalarSqrt() : qelv::NewtonLoop("sqrt") {}
  // Zero where x is the square root of a. With a = 2 and x = 1 the residual is -1 and the
  // derivative 2, so a Newton step goes to 1 + 1/2 = 1.5, and the next to about 1.4167.
  float residual(float x, float a) const override { return x * x - a; }
  // Does not depend on a, hence the unnamed argument. It is 0 at x = 0, where a Newton step has no
  // defined quotient, so a useful initial estimate is not 0.
  float derivative(float x, float) const override { return x + x; }
};

// Both settings replace the loop's own values and must be in place before simulate runs.
float newtonSqrt(float pA, int32_t pIterations, float pInitial) {
  ScalarSqrt loop;
  loop.iterations = pIterations;
  loop.initialEstimate = pInitial;
  return loop.simulate(pA);
}

// Creates the _emit submodule. defineEmitModel looks it up with attr("_emit") and adds emit_model
// to it, so this function has to run before that one; otherwise the lookup raises AttributeError.
void defineEmit(py::module_& pModule) {
  py::module_ m = pModule.def_submodule("_emit", "the register emitters, for tests");
  m.def("float_to_fixed16", &floatToFixed16, py::arg("x"));
  // The cast names the overload to bind, because the address of an overloaded function is
  // ambiguous without it.
  m.def("npu_multiply_add", static_cast<int32_t (*)(int64_t, int32_t, float)>(&qelv::npuMultiplyAdd),
        py::arg("u"), py::arg("z"), py::arg("x"));
  m.def("compute_auto_pad", &qelv::computeAutoPad, py::arg("input"), py::arg("output"),
        py::arg("kernel"), py::arg("strides"), py::arg("dilation"), py::arg("pads"),
        py::arg("output_padding"), py::arg("auto_pad"));
  m.def("lut", &lut, py::arg("kind"), py::arg("params") = std::vector<float>(),
        py::arg("name") = "", py::arg("saturating") = py::none(),
        py::arg("zero_point") = py::none(), py::arg("scale") = 1.0f);
  m.def("lut_apply", &lutApply, py::arg("function"), py::arg("dtype"), py::arg("x"),
        py::arg("params") = std::vector<float>(), py::arg("in_scale") = 1.0f,
        py::arg("in_zero_point") = 0, py::arg("out_scale") = 1.0f, py::arg("out_zero_point") = 0);
  m.def("convert", &convert, py::arg("to"), py::arg("values"),
        py::arg("scale") = std::vector<float>(), py::arg("zero_point") = std::vector<int32_t>());
  m.def("sub_graph", &subGraph, py::arg("kind"), py::arg("sizes") = py::none());
  m.def("fetch_rnn_map", [](int32_t k) { return qelv::fetchRnnMap(k); }, py::arg("kind"));
  // py::arg takes its default by reference, so the casts hand it temporaries of the types
  // newtonSqrt takes instead of the class constants themselves.
  m.def("newton_sqrt", &newtonSqrt, py::arg("a"),
        py::arg("iterations") = int32_t(qelv::NewtonLoop::kSqrtIterations),
        py::arg("initial") = float(qelv::NewtonLoop::kSqrtInitialEstimate));
}

} // namespace

// defineEmit has internal linkage, so this registration is what makes it reachable from outside.
QELV_PYBIND_REGISTER(emit, defineEmit);
