//===- Transpose.cpp - Host transposes ------------------------------------===//
//
// Transpose moves the elements of its input into its output by a plain
// gather (an odometer over the output with the input's permuted strides);
// the fused ReshapeTranspose transposes the Reshape's input seen in the
// shape whose transpose has the output's dims. Elements move as raw bits;
// int8 and int16 codes are then rewritten where the output's parameters
// differ from the input's (a fused Reshape's own grid is its output's).
//
//===----------------------------------------------------------------------===//
#include "Movement.h"

#include <qelv/emit/FusedOperators.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/Kernels.h>
#include <qelv/interpreter/QELVBaseInterpreterVisitor.h>

#include <algorithm>
#include <cstring>

namespace qelv {

using namespace interp;

void computeStrides(int64_t* pStrides, const int64_t* pDims, int pCount) {
  if (pCount < 1)
    return;
  pStrides[pCount - 1] = 1;
  for (int k = pCount - 1; k >= 1; --k)
    pStrides[k - 1] = pStrides[k] * pDims[k];
  for (int k = 0; k < pCount; ++k)
    if (pDims[k] <= 1)
      pStrides[k] = 0;
}

namespace {

/// The same transpose on fewer axes: axes of extent 1 dropped, and axes
/// that follow each other in the output as in the input merged into one.
/// pDims / pPerm become the input's dims and the output's order of them.
void simplify(Ints& pDims, Ints& pPerm) {
  const int r = static_cast<int>(pPerm.size());
  // The input axes kept, renumbered in their order.
  std::vector<int64_t> rank(static_cast<size_t>(r), -1);
  Ints dims;
  for (int k = 0; k < r; ++k)
    if (pDims[k] > 1) {
      rank[k] = static_cast<int64_t>(dims.size());
      dims.push_back(pDims[k]);
    }
  Ints order;
  for (int j = 0; j < r; ++j)
    if (rank[pPerm[j]] >= 0)
      order.push_back(rank[pPerm[j]]);
  // Runs of consecutive input axes in the output's order: one axis each.
  std::vector<Ints> runs;
  for (int64_t a : order) {
    if (!runs.empty() && runs.back().back() + 1 == a)
      runs.back().push_back(a);
    else
      runs.push_back({a});
  }
  // The merged axes in input order; the output takes them in run order.
  std::vector<size_t> byFirst(runs.size());
  for (size_t i = 0; i < runs.size(); ++i)
    byFirst[i] = i;
  std::sort(byFirst.begin(), byFirst.end(),
            [&](size_t a, size_t b) { return runs[a].front() < runs[b].front(); });
  pDims.assign(runs.size(), 1);
  pPerm.assign(runs.size(), 0);
  for (size_t i = 0; i < byFirst.size(); ++i) {
    for (int64_t a : runs[byFirst[i]])
      pDims[i] *= dims[static_cast<size_t>(a)];
    pPerm[byFirst[i]] = static_cast<int64_t>(i);
  }
}

template <typename E>
void gather(const E* pX, E* pY, const Ints& pDimsGiven, const Ints& pPermGiven) {
  int64_t n = 1;
  for (size_t k = 0; k < pPermGiven.size(); ++k)
    n *= pDimsGiven[k];
  if (n < 1)
    return;
  Ints pDims = pDimsGiven, pPerm = pPermGiven;
  simplify(pDims, pPerm);
  const int r = static_cast<int>(pPerm.size());
  if (r <= 1) { // the elements in their order
    std::memmove(pY, pX, static_cast<size_t>(n) * sizeof(E));
    return;
  }
  std::vector<int64_t> strides(r), permuted(r), extents(r), counter(r, 0);
  computeStrides(strides.data(), pDims.data(), r);
  for (int j = 0; j < r; ++j)
    permuted[j] = strides[pPerm[j]];
  for (int j = 0; j < r; ++j)
    extents[j] = pDims[pPerm[j]];
  const int64_t inner = extents[r - 1], step = permuted[r - 1];
  int64_t i = 0;
  while (i < n) {
    int64_t base = 0;
    for (int j = 0; j + 1 < r; ++j)
      base += counter[j] * permuted[j];
    if (step == 1) { // a run of the input's last axis: one copy
      std::memcpy(pY + i, pX + base, static_cast<size_t>(inner) * sizeof(E));
      i += inner;
    } else {
      for (int64_t c = 0; c < inner; ++c, ++i)
        pY[i] = pX[base + c * step];
    }
    for (int j = r - 1; j-- > 0;) {
      if (++counter[j] < extents[j])
        break;
      counter[j] = 0;
    }
  }
}

/// Ends the run unless pPerm is a permutation of the pRank axes.
void checkPerm(const onnc::ComputeOperator& pOp, const Ints& pPerm, size_t pRank) {
  std::vector<bool> seen(pPerm.size(), false);
  bool ok = pPerm.size() == pRank;
  for (int64_t p : pPerm) {
    ok = ok && p >= 0 && p < static_cast<int64_t>(pPerm.size()) && !seen[p];
    if (ok)
      seen[p] = true;
  }
  if (!ok)
    fatal(1, "%s: perm %s is no permutation of the %zu axes of its input",
          describe(pOp).c_str(), dimsText(pPerm).c_str(), pRank);
}

int sizeOfKind(int pKind) { return onnc::getElementSize(static_cast<onnc::Value::Type>(pKind)); }

/// X's elements moved into Y by pPerm over X seen in pShape, int8 and int16
/// codes rewritten on Y's grid where its parameters are not X's.
void transposeInto(const onnc::Tensor& pX, onnc::Tensor& pY, const Ints& pShape, const Ints& pPerm) {
  transposeElements(pX.data->bytes(), pY.data->bytes(), pShape, pPerm, sizeOfKind(pX.kind()));
  const bool int8 = pX.kind() == onnc::Value::kInt8, int16 = pX.kind() == onnc::Value::kInt16;
  if ((!int8 && !int16) || sameQuant(pX, pY))
    return;
  int64_t n = 1;
  for (int64_t d : pShape)
    n *= d;
  if (int8)
    requantizeRun(elements<int8_t>(pY), elements<int8_t>(pY), n, quantOf(pX), quantOf(pY));
  else
    requantizeRun(elements<int16_t>(pY), elements<int16_t>(pY), n, quantOf(pX), quantOf(pY));
}

void transposeOp(onnc::Transpose& pOp, const Context&) {
  const Tensor& x = input(pOp, 0);
  Tensor& y = output(pOp, 0);
  checkPerm(pOp, pOp.perm.value(), x.dims.size());
  transposeInto(x, y, x.dims, pOp.perm.value());
}

/// Equal input and output types of a raw transpose.
#define QELV_TRANSPOSE_ROW(T) {{T, T}, &transposeOp}

const Dispatch<onnc::Transpose> s_Transpose({in(0), out(0)}, {
    QELV_TRANSPOSE_ROW(kFloat), QELV_TRANSPOSE_ROW(kFloat16), QELV_TRANSPOSE_ROW(kInt8),
    QELV_TRANSPOSE_ROW(kInt16), QELV_TRANSPOSE_ROW(kInt32), QELV_TRANSPOSE_ROW(kInt64),
    QELV_TRANSPOSE_ROW(kBool), QELV_TRANSPOSE_ROW(kUint8),
});

} // namespace

void transposeElements(const void* pX, void* pY, const Ints& pDims, const Ints& pPerm,
                       int pElementSize) {
  switch (pElementSize) {
  case 1: gather(static_cast<const uint8_t*>(pX), static_cast<uint8_t*>(pY), pDims, pPerm); break;
  case 2: gather(static_cast<const uint16_t*>(pX), static_cast<uint16_t*>(pY), pDims, pPerm); break;
  case 4: gather(static_cast<const uint32_t*>(pX), static_cast<uint32_t*>(pY), pDims, pPerm); break;
  case 8: gather(static_cast<const uint64_t*>(pX), static_cast<uint64_t*>(pY), pDims, pPerm); break;
  default: fatal(1, "Transpose: elements of %d bytes", pElementSize);
  }
}

void QELVBaseInterpreterVisitor::visit(ReshapeTranspose& pOp) {
  if (pOp.reshape.getNumOfInputs() == 0 || !pOp.transpose || pOp.transpose->getNumOfOutputs() == 0)
    fatal(1, "%s: the fused Reshape has no input or the Transpose no output",
          describe(pOp).c_str());
  Tensor& x = *pOp.reshape.getInputTensor(0);
  Tensor& z = *pOp.transpose->getOutputTensor(0);
  const Ints& perm = pOp.transpose->perm.value();
  checkPerm(pOp, perm, z.dims.size());
  // The shape whose transpose by perm has Z's dims.
  Ints shape = z.dims;
  for (size_t i = 0; i < perm.size(); ++i)
    shape[perm[i]] = z.dims[i];
  int64_t n = 1;
  for (int64_t d : shape)
    n *= d;
  if (x.kind() != z.kind() || n != countOf(x))
    fatal(1, "%s: input %s of %s cannot be seen as %s of %s", describe(pOp).c_str(),
          dimsText(x.dims).c_str(), onnc::Value::typeName(x.kind()), dimsText(shape).c_str(),
          onnc::Value::typeName(z.kind()));
  requireStorage(pOp, x);
  requireStorage(pOp, z);
  transposeInto(x, z, shape, perm);
}

} // namespace qelv
