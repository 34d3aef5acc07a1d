//===- CEntryPoints.cpp - The compiler's C entry points -------------------===//
//
// QELVCompiler_build and QELVCompiler_simulator take nine strings and the
// verbose level and return 0 on success and 1 on failure. They run their body
// through onnc::runGuarded, so a fatal error inside the compiler becomes the
// failure status instead of ending the host process.
//
// The compiler driver is not part of the library yet: both answer 1 and say so.
//
//===----------------------------------------------------------------------===//
#include <qelv/binding/CEntryPoints.h>

#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>

#include <cstdio>

extern "C" QELVC_EXPORT int QELVCompiler_build(const char* pTarget, const char* pRequestType,
                                               const char* pOnnxPath, const char* pOutputPath,
                                               const char* pDumpDir, const char* pMeans,
                                               const char* pStds, const char* pOrders,
                                               const char* pOptions, int pVerbose) {
  return onnc::runGuarded([&]() -> int {
    qelv::Logging::setLevelForEntry(pVerbose);
    std::fprintf(stderr, "E QELV: QELVCompiler_build: the compiler driver is not built yet\n");
    return 1;
  });
}

extern "C" QELVC_EXPORT int QELVCompiler_simulator(const char* pTarget, const char* pRequestType,
                                                   const char* pOnnxPath, const char* pInputFiles,
                                                   const char* pDumpDir, const char* pMeans,
                                                   const char* pStds, const char* pOrders,
                                                   const char* pOptions, int pVerbose) {
  return onnc::runGuarded([&]() -> int {
    qelv::Logging::setLevelForEntry(pVerbose);
    std::fprintf(stderr,
                 "E QELV: QELVCompiler_simulator: the compiler driver is not built yet\n");
    return 1;
  });
}
