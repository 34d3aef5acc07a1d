//===- RecurrentChain.h - Proxy steps of V2 recurrent layers --------------===//
//
// The V2 recurrent layers emit every gate computation through an ordinary
// V2 emitter on a proxy operator (the chain of qelv/emit/RecurrentLayer.h):
// this chain runs the proxies through the V2 convolution, Add, Mul,
// narrowing, table and clear-pad copy emitters.
//
//===----------------------------------------------------------------------===//
#ifndef QELVC_EMIT_V2_RECURRENTCHAIN_H
#define QELVC_EMIT_V2_RECURRENTCHAIN_H

#include <qelv/emit/v2/RecurrentSteps.h>
#include <qelv/emit/v2/V2Emitters.h>

#include "RecurrentCommon.h"

namespace qelv {
namespace v2 {
namespace recurrent {

/// The proxy steps of one direction of one batch item on V2.
class Chain : public qelv::recurrent::Chain {
public:
  using qelv::recurrent::Chain::Chain;

protected:
  /// The step patches of the LSTM chain (qelv::recurrent::LstmChain).
  void configureLstm(const onnc::LSTM& pLstm, const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep,
                     int32_t pFirst, int32_t pGate, const std::string& pName);
  void configureLstm(const onnc::cxLSTM& pLstm, const onnc::ComputeOperator* pProxy,
                     const RNNStepRecord& pStep, int32_t pFirst, int32_t pGate, const std::string& pName);
  QELV_RECURRENT_CHAIN_EMITTERS
};

} // namespace recurrent
} // namespace v2
} // namespace qelv

#endif
