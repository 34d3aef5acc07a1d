//===- LutFields.h - The look-up-table stage of a task --------------------===//
//
// The fields a table activation writes into a task, the same on the Lite
// and V2 generations: the input conversion to table index codes (stage 2:
// multiplier, shift and offset from the table's index scale and midpoint;
// for int8 and int16 data the fixed-point form of the input's scale and zero
// point), the output conversion (table units back to the output's scale),
// the code range of each half table, its density and the slopes beyond the
// range (0x4108-0x412C).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_LUTFIELDS_H
#define QELV_EMIT_LUTFIELDS_H

#include <cstdint>
#include <vector>

namespace onnc {
class Tensor;
}

namespace qelv {
class QELVLut;
class QELVRegisterTask;
class QELVTensor;
struct RegEntry;

/// The table stage of pTask for pInput -> pOutput. pFused: the task's own
/// output conversion (0x4084, 0x4088) already holds the producing stage's
/// scale, which is folded into the table's input scale.
void setupLutOutputFields(QELVLut& pTable, QELVRegisterTask& pTask, const onnc::Tensor& pInput,
                          const onnc::Tensor& pOutput, bool pFused);

/// Appends the register command {target 0, pReg, pValue} of a table upload.
void appendRegEntry(std::vector<RegEntry>& pList, uint16_t pReg, uint32_t pValue);

/// Gives the buffer pSize bytes (a new block only when it holds fewer).
void sizeTensorBuffer(QELVTensor& pBuffer, uint64_t pSize);

} // namespace qelv

#endif
