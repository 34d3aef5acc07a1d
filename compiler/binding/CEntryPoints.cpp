//===- CEntryPoints.cpp - The compiler's C entry points -------------------===//
//
// QELVCompiler_build and QELVCompiler_simulator take nine strings and the
// verbose level and return 0 on success and 1 on failure. A fatal error
// inside the compiler, and a text that does not convert, become the failure
// status (with their message) instead of ending the host process.
//
//===----------------------------------------------------------------------===//
#include <qelv/binding/CEntryPoints.h>

#include <qelv/QELVCompiler.h>

namespace {

qelv::EntryArguments argumentsOf(const char* pTarget, const char* pRequestType,
                                 const char* pOnnxPath, const char* pOutputOrInputs,
                                 const char* pDumpDir, const char* pMeans, const char* pStds,
                                 const char* pOrders, const char* pOptions, int pVerbose) {
  qelv::EntryArguments args;
  args.target = pTarget;
  args.requestType = pRequestType;
  args.onnxPath = pOnnxPath;
  args.outputOrInputs = pOutputOrInputs;
  args.dumpDir = pDumpDir;
  args.means = pMeans;
  args.stds = pStds;
  args.orders = pOrders;
  args.options = pOptions;
  args.verbose = pVerbose;
  return args;
}

} // namespace

extern "C" QELVC_EXPORT int QELVCompiler_build(const char* pTarget, const char* pRequestType,
                                               const char* pOnnxPath, const char* pOutputPath,
                                               const char* pDumpDir, const char* pMeans,
                                               const char* pStds, const char* pOrders,
                                               const char* pOptions, int pVerbose) {
  return qelv::runBuildEntry(argumentsOf(pTarget, pRequestType, pOnnxPath, pOutputPath, pDumpDir,
                                         pMeans, pStds, pOrders, pOptions, pVerbose));
}

extern "C" QELVC_EXPORT int QELVCompiler_simulator(const char* pTarget, const char* pRequestType,
                                                   const char* pOnnxPath, const char* pInputFiles,
                                                   const char* pDumpDir, const char* pMeans,
                                                   const char* pStds, const char* pOrders,
                                                   const char* pOptions, int pVerbose) {
  return qelv::runSimulatorEntry(argumentsOf(pTarget, pRequestType, pOnnxPath, pInputFiles,
                                             pDumpDir, pMeans, pStds, pOrders, pOptions, pVerbose));
}
