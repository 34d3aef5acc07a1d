//===- Reports.h - The compiler's per-operator and memory reports ---------===//
//
// Text reports that the model build and the memory statistics logs at
// level D:
//
//     formatOperatorPerfRow(nullptr, nullptr, "", 0);        // the header line
//     formatOperatorPerfRow(graph, op, "CORVU v2", 3);       // one operator
//     formatSramAllocation(region, "Internal");              // an SRAM region
//     formatMemoryStatistics(model->subGraphs);              // tables, totals
//
//===----------------------------------------------------------------------===//
#ifndef QELV_MODEL_REPORTS_H
#define QELV_MODEL_REPORTS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct QELVProfiler;

namespace qelv {

class QELVOperator;
class QELVSubGraph;
class QELVTensor;

/// One line of the operator table (the header for a null sub-graph): ID,
/// type, element type, target, shapes, estimated DDR/NPU/total cycles (0
/// without a MAC rate), time, MAC usage (Conv operators), read and written
/// KB, full name. pWorkLoad adds a work-load column, which this build has no
/// counters for ("\").
std::string formatOperatorPerfRow(const QELVSubGraph* pGraph, const QELVOperator* pOp,
                                  const std::string& pTarget, int pId, int64_t pTime = 0,
                                  int pRate = 0, int pNpuClock = 0, int pDdrClock = 0,
                                  uint32_t pCoreMask = 0, int pWorkLoad = 0);

/// The DDR cycles of pBytes at the profile's bandwidth (efficiency x DDR
/// clock x 2 for a known target x width factor), rounded up; 0 without
/// bandwidth.
int32_t calcDdrCycles(const QELVProfiler& pProfile, int32_t pBytes, int pNpuClock, int pDdrClock,
                      float pEfficiency);
/// a x b (x 2 when the flag's low byte is set), 32-bit unsigned.
uint32_t calcDdrBandwidth(uint32_t pA, uint32_t pB, uint32_t pFlag);

/// "Total allocated <label> SRAM Size: <n>, Addr: [0x<a>, 0x<a + n>)"
/// between two rules of 75 "-" (logged); "" for an empty region.
std::string formatSramAllocation(const std::shared_ptr<QELVTensor>& pRegion,
                                 const std::string& pLabel);

/// Logs the internal and weight tensor tables of the sub-graphs and returns
/// (and logs) the totals: memory sizes and predicted read/write amounts.
/// pTables, when given, receives the tables' text.
std::string formatMemoryStatistics(const std::vector<std::shared_ptr<QELVSubGraph>>& pGraphs,
                                   std::string* pTables = nullptr);

} // namespace qelv

#endif
