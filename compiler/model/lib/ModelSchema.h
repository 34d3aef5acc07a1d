//===- ModelSchema.h - The generated model table code ---------------------===//
//
// The FlatBuffers code generated from schema/qelv_model.fbs (a large header:
// include it only where the table is written or read) and the helpers that
// move an operator's parameter record between its native form and the table.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_MODEL_MODELSCHEMA_H
#define QELV_MODEL_MODELSCHEMA_H

#include <qelv/model/qelv_model_generated.h>

#include <cstdint>
#include <memory>

namespace qelv {

namespace fb = ::qelv::base::from_compiler;

/// The largest member number of the parameter union.
static const uint8_t kMaxParamsType = 66;

/// Packs a native parameter record (type 0 or above 66: nothing).
flatbuffers::Offset<void> packOperatorParams(flatbuffers::FlatBufferBuilder& pBuilder,
                                             uint8_t pType, const void* pRecord);

/// A new native record of member pType from its table, absent fields at
/// their defaults; null for type 0 and types above 66.
std::shared_ptr<void> unpackOperatorParams(const void* pTable, uint8_t pType);

/// A new native record of member pType with every field at its default.
std::shared_ptr<void> makeOperatorParams(uint8_t pType);

} // namespace qelv

#endif
