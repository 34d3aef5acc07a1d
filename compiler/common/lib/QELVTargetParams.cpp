//===- QELVTargetParams.cpp - The hardware description of each generation ===//
//
// The blocks themselves are generated from compiler/common/targets.table
// (lib/TargetTables.cpp of the build tree).
//
//===----------------------------------------------------------------------===//
#include <qelv/QELVTargetParams.h>

#include <onnc/Support/FatalError.h>

namespace qelv {

namespace {

/// "lite, v2, t3 or t4": the tags of the target description.
std::string tagList() {
  std::string list;
  for (unsigned i = 0; i < kNumTargetGenerations; ++i) {
    if (i)
      list += i + 1 == kNumTargetGenerations ? " or " : ", ";
    list += generationTag(static_cast<TargetGeneration>(i));
  }
  return list;
}

} // namespace

void selectTargetParams(QELVTargetParams& pParams, TargetGeneration pGeneration,
                        const std::string& pTargetText) {
  if (makeTargetParams(pParams, pGeneration))
    return;
  // The parse has logged the text; the empty block has no sizes to compile
  // with (every division by atom_bits or cbuf_entry_bytes).
  onnc::fatalError("unknown CORVU target '" + pTargetText +
                   "': the target text must name a generation (" + tagList() + ")");
}

void selectTargetParams(QELVTargetParams& pParams, const std::string& pTarget) {
  selectTargetParams(pParams, parseTargetGeneration(pTarget), pTarget);
}

} // namespace qelv
