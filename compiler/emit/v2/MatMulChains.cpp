//===- MatMulChains.cpp - The V2 MatMul as a chain of stages --------------===//
//
// A V2 MatMul runs as a fixed chain of stages around one convolution, one
// batch item at a time, all in one operator record: the operands leave the
// NPU layout, are transposed into a convolution's input and weight, and the
// result is packed again. A first input whose last dim is 1 takes the
// "vector" chain, every other the "matrix" chain (once per matrix of the
// batch item); int8 operands with a zero point are converted to float16
// first and the result back to int8. Every intermediate lives in the
// compute zone behind the output, by its sub-tensor name until the end.
//
//===----------------------------------------------------------------------===//
#include "EmitCoreV2.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/v2/QELVRegisterEmitVisitorV2.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {
namespace v2 {

namespace {

onnc::Tensor& tensorOf(const onnc::Value* pValue) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pValue));
}

int64_t firstZeroPoint(const onnc::Tensor& pTensor) {
  return pTensor.zeroPoint.empty() ? 0 : pTensor.zeroPoint[0];
}

/// One batch item's chain: its tensors, element size and the sub-tensors.
class MatMulChain {
public:
  MatMulChain(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::MatMul& pOp,
              const SubGraphManager& pManager, int32_t pBatch)
      : ctx(pContext), record(pRecord), a(tensorOf(pOp.getInput(0))),
        b(tensorOf(pOp.getInput(1))), y(tensorOf(pOp.getOutput(0))), manager(pManager),
        batch(pBatch) {
    converting = a.kind() == onnc::Value::kInt8 &&
                 (firstZeroPoint(a) != 0 || firstZeroPoint(b) != 0);
    const bool int8 = a.kind() == onnc::Value::kInt8 && !converting;
    bits = int8 ? 8 : 16;
    bytes = int8 ? 1 : 2;
    layoutFlag = int8;
    chainKind = converting ? onnc::Value::kFloat16 : y.kind();
    atomC = pContext.getAtomicC(bits);
    atomK = pContext.getAtomicK(bits);
    // The chain's operands: the float16 copies of int8 operands with a zero
    // point, made first.
    opA = &a;
    opB = &b;
    if (converting) {
      opB = &toHalf("int8_to_fp16_B", b);
      opA = &toHalf("int8_to_fp16_A", a);
    }
  }

  /// Bytes of one batch item of pT at pBytes an element.
  int32_t perBatch(const onnc::Tensor& pT, int32_t pBytes) const {
    const std::array<int64_t, 4> d = dims4Long(pT);
    return alignUp(d[1], ctx.atom_bits / 8 / pBytes) * alignedSurface(ctx, d[2] * d[3]) * pBytes;
  }

  /// The sub-tensor pName (kept until the chain ends) and a fresh view of
  /// it for the next step.
  onnc::Tensor& sub(const std::string& pName) {
    auto it = subs.find(pName);
    if (it == subs.end()) {
      std::unique_ptr<onnc::Tensor> t(
          manager.createSubTensor(y, pName, chainKind));
      it = subs.emplace(pName, std::move(t)).first;
    }
    return *it->second;
  }
  onnc::Tensor& view(const onnc::Tensor& pOf) {
    views.emplace_back(new onnc::Tensor(pOf.kind()));
    aliasTensor(pOf, *views.back());
    return *views.back();
  }

  /// Runs pEmit (false: it could not emit the step), names its new tasks "_" + pName and returns the index of
  /// the first of them.
  template <typename Emit> size_t step(const std::string& pName, onnc::Tensor* pIn,
                                       onnc::Tensor* pOut, Emit pEmit) {
    if (pIn && !pIn->dims.empty())
      pIn->dims[0] = 1;
    if (pOut && !pOut->dims.empty())
      pOut->dims[0] = 1;
    const size_t first = record->regTasks.size();
    if (!pEmit())
      failed = true;
    for (size_t i = first; i < record->regTasks.size(); ++i)
      record->regTasks[i]->name = "_" + pName;
    return first;
  }

  /// Moves an address of the tasks from pFirst on by pBytes (and names
  /// pTensor when given).
  void moveInput(size_t pFirst, const std::string& pTensor, int32_t pBytes) {
    for (size_t i = pFirst; i < record->regTasks.size(); ++i) {
      QELVRegisterTask& t = *record->regTasks[i];
      t.setReg5018TensorAddress(pTensor, t.getReg5018Bits0_32() + static_cast<uint32_t>(pBytes));
    }
  }
  void moveOutput(size_t pFirst, const std::string& pTensor, int32_t pBytes) {
    for (size_t i = pFirst; i < record->regTasks.size(); ++i) {
      QELVRegisterTask& t = *record->regTasks[i];
      t.setReg4020TensorAddress(pTensor, t.getReg4020Bits0_32() + static_cast<uint32_t>(pBytes));
    }
  }

  /// The float16 copy of an int8 operand into the sub-tensor pName; the
  /// int8 tasks read this batch item.
  onnc::Tensor& toHalf(const std::string& pName, onnc::Tensor& pOperand) {
    onnc::Tensor& out = sub(pName);
    onnc::Tensor& in = view(pOperand);
    const int32_t int8Code = ctx.getPrecisionInfo(onnc::Value::kInt8).prec_code;
    const size_t first = step(pName, &in, &out, [&] {
      onnc::cxDataConvert convert;
      setupSubDataConvert(convert, in, out, false);
      emitDataConvert(record, ctx, convert);
      return true;
    });
    for (size_t i = first; i < record->regTasks.size(); ++i) {
      QELVRegisterTask& t = *record->regTasks[i];
      if (static_cast<int32_t>(t.getReg4010Bits26_3()) == int8Code)
        t.setReg5018TensorAddress(pOperand.getName(),
                                  t.getReg5018Bits0_32() +
                                      static_cast<uint32_t>(perBatch(pOperand, 1) * batch));
    }
    return out;
  }

  /// The result of the chain back to int8 into Y at this batch item.
  void toInt8(onnc::Tensor& pResult) {
    onnc::Tensor& in = view(pResult);
    onnc::Tensor out(onnc::Value::kInt8);
    aliasTensor(y, out);
    out.setKind(onnc::Value::kInt8);
    const std::string name = y.getName() + "_fp16_to_int8";
    const int32_t int8Code = ctx.getPrecisionInfo(onnc::Value::kInt8).prec_code;
    const size_t first = step("fp16_to_int8", &in, &out, [&] {
      onnc::cxDataConvert convert;
      setupSubDataConvert(convert, in, out, false);
      emitDataConvert(record, ctx, convert);
      return true;
    });
    sub("fp16_to_int8");
    for (size_t i = first; i < record->regTasks.size(); ++i) {
      QELVRegisterTask& t = *record->regTasks[i];
      if (static_cast<int32_t>(t.getReg4010Bits29_3()) == int8Code) {
        t.setReg5018TensorAddress(name, t.getReg5018Bits0_32());
        t.setReg5038TensorAddress(name, t.getReg5038Bits0_32());
        t.setReg4020TensorAddress(y.getName(), t.getReg4020Bits0_32() +
                                                   static_cast<uint32_t>(perBatch(y, 1) * batch));
      } else {
        t.setReg4020TensorAddress(name, t.getReg4020Bits0_32());
      }
    }
  }

  /// The convolution of pInput by the chain's weight pWeight into pOut.
  size_t conv(onnc::Tensor& pInput, onnc::Tensor& pWeight, onnc::Tensor& pOut,
              const onnc::Tensor& pWeightQuant) {
    copyQuantInfo(pWeightQuant, pWeight);
    return step("conv", &pInput, &pOut, [&] {
      onnc::Conv c;
      setupSubConv(c, pInput, pWeight, pOut, nullptr, false);
      return emitConvChecked(ctx, record, c, nullptr, nullptr, false, false, &c);
    });
  }

  /// The mode-4 step of pIn into the sub-tensor pName.
  size_t unpack(const std::string& pName, onnc::Tensor& pIn) {
    onnc::Tensor& out = sub(pName);
    if (!pIn.dims.empty())
      pIn.dims[0] = 1; // one batch item
    TransposeStep s;
    s.mode = kC1HWC2_T_CHW;
    s.inShape = pIn.dims;
    s.outShape = out.dims;
    return step(pName, &pIn, &out,
                [&] { return emitTransposeStep(ctx, record, pIn, out, s, layoutFlag); });
  }

  /// The mode-7 step of pIn viewed as pShape into the sub-tensor pName.
  size_t pack(const std::string& pName, onnc::Tensor& pIn, const std::vector<int64_t>& pShape) {
    onnc::Tensor& out = sub(pName);
    pIn.dims = pShape;
    TransposeStep s;
    s.mode = kCHW_T_C1HWC2;
    s.inShape = pShape;
    s.outShape = out.dims;
    return step(pName, &pIn, &out,
                [&] { return emitCHW_C1HWC2Step(ctx, record, pIn, out, s, layoutFlag); });
  }

  size_t transpose(const std::string& pName, onnc::Tensor& pIn, const std::vector<int64_t>& pDims) {
    onnc::Tensor& out = sub(pName);
    return step(pName, &pIn, &out, [&] {
      emitABC_T_BAC(ctx, record, pIn, out, pDims);
      return true;
    });
  }

  QELVTargetContext& ctx;
  const OperatorRecord& record;
  onnc::Tensor& a;
  onnc::Tensor& b;
  onnc::Tensor& y;
  const SubGraphManager& manager;
  int32_t batch;
  bool converting = false;
  bool failed = false; ///< a step made no tasks: the chain is incomplete
  int32_t bits = 16, bytes = 2;
  bool layoutFlag = false;
  onnc::Value::Type chainKind = onnc::Value::kFloat16;
  int64_t atomC = 1, atomK = 1;
  onnc::Tensor* opA = nullptr;
  onnc::Tensor* opB = nullptr;
  std::map<std::string, std::unique_ptr<onnc::Tensor>> subs;
  std::vector<std::unique_ptr<onnc::Tensor>> views;
};

} // namespace

bool emitMatMulVectorBatch(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                           const onnc::MatMul& pOp, const SubGraphManager& pManager,
                           int32_t pBatch) {
  MatMulChain c(pContext, pRecord, pOp, pManager, pBatch);
  onnc::Tensor &a = c.a, &b = c.b, &y = c.y;
  onnc::Tensor *opA = c.opA, *opB = c.opB;
  const int64_t atomC = c.atomC, atomK = c.atomK;
  onnc::Tensor* in = &c.view(*opA);
  for (const std::string& name : pManager.subOpOrder) {
    if (name == "unpack") {
      const size_t first = c.unpack(name, *in);
      if (!c.converting)
        c.moveInput(first, a.getName(), c.perBatch(a, c.bytes) * pBatch);
    } else if (name == "transpose") {
      std::vector<int64_t> d = in->dims;
      d.resize(4, 1);
      d[3] = atomC;
      d[2] /= atomC;
      c.transpose(name, *in, d);
    } else if (name == "transpose_1") {
      c.transpose(name, *in, {1, a.dims[2] / atomC, a.dims[1] / atomK, atomC * atomK});
    } else if (name == "conv") {
      onnc::Tensor& input = c.view(*opB);
      const size_t first = c.conv(input, *in, c.sub(name), a);
      if (!c.converting)
        for (size_t i = first; i < pRecord->regTasks.size(); ++i) {
          QELVRegisterTask& t = *pRecord->regTasks[i];
          t.setReg4020TensorAddress(y.getName(),
                                    static_cast<uint32_t>(c.perBatch(y, c.bytes) * pBatch));
          t.setReg1070TensorAddress(b.getName(),
                                    static_cast<uint32_t>(c.perBatch(b, c.bytes) * pBatch));
        }
    } else {
      continue; // the conversions run around the chain
    }
    in = &c.view(c.sub(name));
  }
  if (c.converting)
    c.toInt8(c.sub("conv"));
  pManager.bindSubTensors(pRecord->regTasks, y);
  return !c.failed;
}

bool emitMatMulMatrixBatch(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                           const onnc::MatMul& pOp, const SubGraphManager& pManager,
                           int32_t pBatch) {
  MatMulChain c(pContext, pRecord, pOp, pManager, pBatch);
  onnc::Tensor &a = c.a, &b = c.b, &y = c.y;
  onnc::Tensor *opA = c.opA, *opB = c.opB;
  const int64_t atomC = c.atomC, atomK = c.atomK;
  const std::array<int64_t, 4> da = dims4Long(a), db = dims4Long(b), dy = dims4Long(y);
  size_t first = c.unpack("unpack_A", c.view(*opA));
  if (!c.converting)
    c.moveInput(first, a.getName(), c.perBatch(a, c.bytes) * pBatch);
  first = c.unpack("unpack_B", c.view(*opB));
  if (!c.converting)
    c.moveInput(first, b.getName(), c.perBatch(b, c.bytes) * pBatch);
  // The unpacked operands hold one plane a matrix; every matrix of the
  // batch item is one pass of the chain.
  const std::string unpackedA = y.getName() + "_unpack_A";
  const std::string unpackedB = y.getName() + "_unpack_B";
  for (int64_t k = 0; k < da[1]; ++k) {
    for (const std::string& name : pManager.subOpOrder) {
      if (name == "pack_B") {
        const size_t f = c.pack(name, c.view(c.sub("unpack_B")), {1, db[2], db[3], 1});
        c.moveInput(f, unpackedB, static_cast<int32_t>(db[2] * db[3] * c.bytes * k));
      } else if (name == "transpose") {
        onnc::Tensor& view = c.view(c.sub("unpack_A"));
        view.dims = {1, da[2], da[3], 1};
        const size_t f = c.transpose(name, view, {1, da[2], da[3] / atomC, atomC});
        c.moveInput(f, unpackedA,
                    static_cast<int32_t>(da[2] * (da[3] / atomC) * atomC * c.bytes * k));
      } else if (name == "transpose_1") {
        c.transpose(name, c.view(c.sub("transpose")),
                    {1, da[3] / atomC, da[2] / atomK, atomC * atomK});
      } else if (name == "conv") {
        onnc::Tensor& input = c.view(c.sub("pack_B"));
        if (!c.converting)
          copyQuantInfo(b, input);
        c.conv(input, c.view(c.sub("transpose_1")), c.sub(name), a);
      } else if (name == "unpack_out") {
        const size_t f = c.unpack(name, c.view(c.sub("conv")));
        // Each matrix's result has its own plane of the unpacked output.
        c.moveOutput(f, y.getName() + "_unpack_out",
                     static_cast<int32_t>(dy[2] * dy[3] * c.bytes * k));
      }
    }
  }
  first = c.pack("pack_out", c.view(c.sub("unpack_out")), c.sub("unpack_out").dims);
  if (!c.converting)
    c.moveOutput(first, y.getName(), c.perBatch(y, c.bytes) * pBatch);
  if (c.converting)
    c.toInt8(c.sub("pack_out"));
  pManager.bindSubTensors(pRecord->regTasks, y);
  return !c.failed;
}

void QELVRegisterEmitVisitorV2::visit(const onnc::MatMul& pOp) {
  if (m_Query)
    return;
  onnc::Tensor& a = tensorOf(pOp.getInput(0));
  onnc::Tensor& b = tensorOf(pOp.getInput(1));
  onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  if (!checkMatMul(*m_Context, pOp)) {
    m_Context->reserveTensorMemory(y, 0);
    return;
  }
  OperatorRecord r = newRecord();
  const_cast<onnc::MatMul&>(pOp).emitted = 1;
  const bool converting =
      a.kind() == onnc::Value::kInt8 && (firstZeroPoint(a) != 0 || firstZeroPoint(b) != 0);
  const bool vector = dims4Long(a)[3] == 1;
  SubGraphManager manager(vector ? (converting ? SubGraphManager::kMatMulVectorConverting
                                               : SubGraphManager::kMatMulVectorPlain)
                                 : (converting ? SubGraphManager::kMatMulMatrixConverting
                                               : SubGraphManager::kMatMulMatrixPlain));
  if (vector)
    planMatMul2DSubGraph(*m_Context, a, b, y, manager);
  else
    planMatMulSubGraph(*m_Context, a, b, y, manager);
  manager.computeZoneSize = manager.getComputeZoneSize();
  manager.reservedSize = m_Context->reserveTensorMemory(y, manager.computeZoneSize);
  const int64_t batches = a.dims.empty() ? 1 : a.dims[0];
  bool complete = true;
  for (int32_t i = 0; i < batches && complete; ++i)
    complete = vector ? emitMatMulVectorBatch(*m_Context, r, pOp, manager, i)
                      : emitMatMulMatrixBatch(*m_Context, r, pOp, manager, i);
  // A chain with a step the NPU could not take stays on the CPU whole.
  if (!complete || r->regTasks.empty()) {
    const_cast<onnc::MatMul&>(pOp).emitted = 0;
    return;
  }
  record(pOp, r);
}

} // namespace v2
} // namespace qelv
