//===- Install.cpp - The runtime's services for the host interpreter ------===//
//
// The interpreter pass links without this layer; it finds input loading,
// normalisation, dumps, the top-N report and the element-type conversions
// in qelv::simulationServices(), which this initialiser fills.
//
//===----------------------------------------------------------------------===//
#include <qelv/interpreter/SimulationServices.h>
#include <qelv/simruntime/DtypeConvert.h>
#include <qelv/simruntime/InputPrep.h>
#include <qelv/simruntime/TensorDump.h>
#include <qelv/simruntime/TopN.h>

namespace qelv {

namespace {

void dumpService(const SimulationServices::TensorPtr& pView, const std::string& pDirectory,
                 int pIndex, const std::string& pOperatorType,
                 const SimulationServices::TensorPtr& pNative) {
  dumpTensor(pView, pDirectory, pIndex, pOperatorType, pNative);
}

const bool s_Installed = [] {
  SimulationServices& s = simulationServices();
  s.loadInputTensor = &loadInputTensor;
  s.normalizeInput = &normalizeInput;
  s.updateInput = &updateInput;
  s.printTopN = &printTopN;
  s.dumpTensor = &dumpService;
  s.convertInt8ToFp16 = &convertInt8ToFp16;
  s.convertInt8ToFloat = &convertInt8ToFloat;
  s.convertFp16ToInt8 = &convertFp16ToInt8;
  s.convertFp16ToFloat = &convertTensorDtype<float16, float>;
  s.convertFloatToFp16 = &convertTensorDtype<float, float16>;
  return true;
}();

} // namespace


} // namespace qelv
