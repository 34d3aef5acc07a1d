//===- CEntryPoints.h - C interface of libqelvc ---------------------------===//
#ifndef QELV_BINDING_CENTRYPOINTS_H
#define QELV_BINDING_CENTRYPOINTS_H

#define QELVC_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/// Compiles the ONNX model at pOnnxPath into pOutputPath. 0 on success, 1 on failure.
QELVC_EXPORT int QELVCompiler_build(const char* pTarget, const char* pRequestType,
                                    const char* pOnnxPath, const char* pOutputPath,
                                    const char* pDumpDir, const char* pMeans, const char* pStds,
                                    const char* pOrders, const char* pOptions, int pVerbose);

/// Runs the ONNX model at pOnnxPath on the host interpreter with the "#"-separated
/// input files. 0 on success, 1 on failure.
QELVC_EXPORT int QELVCompiler_simulator(const char* pTarget, const char* pRequestType,
                                        const char* pOnnxPath, const char* pInputFiles,
                                        const char* pDumpDir, const char* pMeans,
                                        const char* pStds, const char* pOrders,
                                        const char* pOptions, int pVerbose);

#ifdef __cplusplus
}
#endif

#endif
