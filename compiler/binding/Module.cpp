//===- Module.cpp - The importable module libqelvc ------------------------===//
#include <qelv/binding/Registrar.h>

PYBIND11_MODULE(libqelvc, m) {
  m.doc() = "QELV compiler library: compiles ONNX models for the CORVU NPUs";
  qelv::binding::defineAll(m);
}
