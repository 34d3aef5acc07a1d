//===- GruRegisters.h - The register programme of a GRU step's blend ------===//
//
// The last two tasks of a GRU step, which the Lite and the V2 generations
// write alike over the step's compute zone (slots pZoneBytes apart: z in
// slot 12, the candidate h~ in slot 14, (1 - z) (.) h~ into slot 16, h(t)
// into slot 17). Each generation's emitter makes the task, configures it
// with its own element-wise configurator, calls these and then writes the
// few registers that only it has.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_GRUREGISTERS_H
#define QELV_EMIT_GRUREGISTERS_H

#include <cstdint>
#include <string>

namespace qelv {

class QELVRegisterTask;

namespace recurrent {

/// (1 - z) (.) h~ into slot 16: the first unit computes (z + (-1)) x (-1),
/// the second multiplies by h~ from slot 14.
void writeGruScaleRegisters(QELVRegisterTask& pTask, const std::string& pZone, uint32_t pZoneBytes);

/// h(t) = z (.) h(t-1) + slot 16 into slot 17: the first unit multiplies z
/// by the previous hidden state (pPrevious at pPreviousOffset), the
/// element-wise unit adds slot 16.
void writeGruBlendRegisters(QELVRegisterTask& pTask, const std::string& pZone, uint32_t pZoneBytes,
                            const std::string& pPrevious, uint32_t pPreviousOffset);

} // namespace recurrent
} // namespace qelv

#endif
