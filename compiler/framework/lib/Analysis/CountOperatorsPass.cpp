//===- CountOperatorsPass.cpp ---------------------------------------------===//
#include <onnc/Analysis/CountOperatorsPass.h>

#include <onnc/Analysis/Statistics.h>
#include <onnc/Core/ModuleHooks.h>
#include <onnc/Support/IOStream.h>

#include <algorithm>
#include <iomanip>

using namespace onnc;

// Tallies the operators of a module by type and prints the tally as a table on standard output.
// Each run adds to counters in the global statistics and to m_Total without clearing either first,
// so a second run builds on the first. The column widths are worked out before printing, because
// the print methods read them from the members.
CountOperatorsPass::CountOperatorsPass(const std::string& pPrefix, const char* pSeparator)
    : m_OpWidth(8), m_CountWidth(6), m_Total(0), m_Separator(pSeparator ? pSeparator : " | "),
      m_Prefix(pPrefix) {}

Pass::ReturnType CountOperatorsPass::runOnModule(Module& pModule) {
  int width = 8; // "Operator"
  modulehooks::forEachRootOperator(pModule, [&](StringRef pType, bool pIsBoundary) {
    if (pIsBoundary)
      return;
    std::string type = pType.str();
    Counter counter = Counter::get(type, "count for " + type, 0, true);
    ++counter;
    ++m_Total;
    width = std::max(width, static_cast<int>(type.size()));
  });
  m_OpWidth = width;
  // A total of 99999 has five digits and fits in 6 columns with one to spare; from 100000 on the
  // column widens to 11.
  m_CountWidth = (m_Total < 100000) ? 6 : 11;
  print(stdoutStream(), nullptr);
  return kModuleNoChanged;
}

void CountOperatorsPass::printHeader(BasicOStream& pOS) const {
  pOS << m_Prefix << std::setw(m_OpWidth) << "Operator" << m_Separator << std::setw(m_CountWidth)
      << "Count" << m_Separator << std::setw(m_CountWidth) << "Description" << std::endl;
}

namespace {
// The "-+" falls under the space and bar of the default separator " | "; a different separator
// does not change the rule.
void printRule(BasicOStream& pOS, const std::string& pPrefix, int pOpWidth, int pCountWidth) {
  pOS << pPrefix << std::string(pOpWidth, '-') << "-+" << std::string(pCountWidth, '-')
      << std::endl;
}
} // anonymous namespace

void CountOperatorsPass::printFooter(BasicOStream& pOS) const {
  printRule(pOS, m_Prefix, m_OpWidth, m_CountWidth);
  pOS << m_Prefix << std::setw(m_OpWidth) << "Total" << m_Separator << std::setw(m_CountWidth)
      << m_Total << std::endl;
}

void CountOperatorsPass::print(BasicOStream& pOS, const Module* pModule) const {
  printHeader(pOS);
  printRule(pOS, m_Prefix, m_OpWidth, m_CountWidth);
  // This walks the global counters, so ones made by other code are listed too, while m_Total
  // covers what this pass has counted.
  auto range = globalStatistics()->counters();
  for (CounterIterator it = range.first; it != range.second; ++it) {
    Counter c = *it;
    pOS << m_Prefix << std::setw(m_OpWidth) << c.name() << m_Separator << std::setw(m_CountWidth)
        << c.value() << m_Separator << std::setw(m_CountWidth) << c.description() << std::endl;
  }
  printFooter(pOS);
}
