//===- LittleEndian.h - Little-endian words in byte buffers ---------------===//
//
// The model file, the mini model and the simulation job's command buffers and
// task records hold their words little-endian, whatever the host:
//
//     qelv::putLe32(record + 4, opId);
//     qelv::putLe64(file.data(), kQelvMagic);
//
//===----------------------------------------------------------------------===//
#ifndef QELV_COMMON_LITTLEENDIAN_H
#define QELV_COMMON_LITTLEENDIAN_H

#include <cstdint>

namespace qelv {

inline void putLe32(uint8_t* pOut, uint32_t pValue) {
  for (int i = 0; i < 4; ++i)
    pOut[i] = static_cast<uint8_t>(pValue >> (8 * i));
}

inline void putLe64(uint8_t* pOut, uint64_t pValue) {
  for (int i = 0; i < 8; ++i)
    pOut[i] = static_cast<uint8_t>(pValue >> (8 * i));
}

} // namespace qelv

#endif
