//===- CountOperatorsPass.h - Census of a module's operators --------------===//
//
// Counts the operators of each type of the root compute graph into counters
// of the process-wide statistics and prints the table of all counters with
// this instance's total to standard output. Changes nothing in the module.
//
//     pm.add(new onnc::CountOperatorsPass("", "|"));
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_ANALYSIS_COUNTOPERATORSPASS_H
#define ONNC_ANALYSIS_COUNTOPERATORSPASS_H

#include <onnc/Core/Pass.h>

#include <cstdint>
#include <string>

namespace onnc {

class CountOperatorsPass : public CustomPass<CountOperatorsPass, ModulePass> {
public:
  /// pSeparator goes between the columns (" | " when null); pPrefix starts
  /// every line.
  explicit CountOperatorsPass(const std::string& pPrefix = "", const char* pSeparator = " | ");
  ~CountOperatorsPass() override {}

  StringRef getPassName() const override { return "CountOperatorsPass"; }
  ReturnType runOnModule(Module& pModule) override;
  void print(BasicOStream& pOS, const Module* pModule) const override;

  void printHeader(BasicOStream& pOS) const;
  void printFooter(BasicOStream& pOS) const;

  uint64_t total() const { return m_Total; }
  int operatorColumnWidth() const { return m_OpWidth; }
  int countColumnWidth() const { return m_CountWidth; }

private:
  int m_OpWidth;
  int m_CountWidth;
  uint64_t m_Total;
  const char* m_Separator;
  std::string m_Prefix;
};

} // namespace onnc

#endif
