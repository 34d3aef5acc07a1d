//===- LiteTestSupport.h - Fixtures of the Lite emitter tests -------------===//
#ifndef QELVC_EMIT_TESTS_LITETESTSUPPORT_H
#define QELVC_EMIT_TESTS_LITETESTSUPPORT_H

#include "V2TestSupport.h"

namespace qelv {
namespace litetest {

using namespace v2test;

inline std::unique_ptr<QELVTargetContext> makeLiteContext() {
  QELVTargetParams params;
  selectTargetParams(params, "CORVU Lite");
  QELVTargetOptions options;
  options.setTarget("CORVU Lite");
  return std::unique_ptr<QELVTargetContext>(new QELVTargetContext(params, options));
}

/// One expected register field: (address, lowest bit, width, value).
struct Field {
  uint16_t reg;
  unsigned lsb, width;
  uint32_t value;
};

inline void expectFields(const QELVRegisterTask& pTask, const std::vector<Field>& pFields,
                         const std::string& pCase) {
  for (const Field& f : pFields)
    EXPECT_EQ(f.value, field(pTask, f.reg, f.lsb, f.width))
        << pCase << ": 0x" << std::hex << f.reg << " bits " << std::dec << f.lsb << "+" << f.width;
}

} // namespace litetest
} // namespace qelv

#endif
