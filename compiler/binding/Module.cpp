//===- Module.cpp - The importable module libqelvc ------------------------===//
#include <qelv/binding/Registrar.h>

PYBIND11_MODULE(libqelvc, m) {
  qelv::binding::defineAll(m);
}
