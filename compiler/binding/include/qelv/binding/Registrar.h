//===- Registrar.h - Adding definitions to the libqelvc module ------------===//
//
// Any layer can add its own functions and classes to the Python module
// libqelvc without editing the binding files. In a source file of the layer:
//
//     #include <qelv/binding/Registrar.h>
//
//     static void defineIR(pybind11::module_& m) {
//       m.def("ir_selftest", [] { return 0; });
//     }
//     QELV_PYBIND_REGISTER(ir, defineIR);
//
// and in the layer's CMakeLists.txt (the file is compiled into the module,
// not into the layer's static library, so it sees the pybind11 headers):
//
//     target_sources(libqelvc PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/binding/IRBindings.cpp)
//
// Definitions run when the module is imported, ordered by their names.
// A function that can end the compilation wraps its body in onnc::runGuarded
// (onnc/Support/FatalError.h) so that a FatalError becomes its failure status.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_BINDING_REGISTRAR_H
#define QELV_BINDING_REGISTRAR_H

#include <pybind11/pybind11.h>

namespace qelv {
namespace binding {

typedef void (*DefineFn)(pybind11::module_&);

/// Records one definition function; a static object of this type registers
/// at load time.
class Registration {
public:
  Registration(const char* pName, DefineFn pDefine);
};

/// Runs every registered definition on the module, ordered by name.
void defineAll(pybind11::module_& pModule);

} // namespace binding
} // namespace qelv

#define QELV_PYBIND_REGISTER(NAME, FN)                                                         \
  static const ::qelv::binding::Registration qelvPybindRegistration_##NAME(#NAME, FN)

#endif
