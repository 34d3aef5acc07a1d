//===- Reports.cpp - The compiler's per-operator and memory reports -------===//
#include <qelv/model/Reports.h>

#include <qelv/Logging.h>
#include <qelv/QELVHwConfig.h>
#include <qelv/QELVModel.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetType.h>
#include <qelv/QELVTensor.h>
#include <qelv/Support/StringUtils.h>
#include <qelv/common/TensorHelpers.h>

#include <algorithm>
#include <cmath>

namespace qelv {

namespace {

// Turns sub-graphs into plain-text reports: a fixed-width performance row per operator, a line for
// an SRAM region, and tables of tensor placement with memory totals. For a performance row, the
// byte count gathered while the shapes are printed feeds the DDR cycle estimate, and the multiply
// count of a convolution feeds the NPU estimate. The memory report walks the graphs once,
// collecting totals and non-owning rows, and then lays the rows out in a second step. Columns are
// padded but never cut, so an overlong text shifts what follows it. No state is kept between
// calls.
std::string padded(const std::string& pText, size_t pWidth) {
  return pText.size() >= pWidth ? pText : pText + std::string(pWidth - pText.size(), ' ');
}
std::string rightAligned(const std::string& pText, size_t pWidth) {
  return pText.size() >= pWidth ? pText : std::string(pWidth - pText.size(), ' ') + pText;
}

// Gives null both for an index outside the list and for an empty slot, so callers need a single
// test. The graph keeps ownership of the tensor.
const QELVTensor* tensorAt(const QELVSubGraph& pGraph, int32_t pIndex) {
  if (pIndex < 0 || static_cast<size_t>(pIndex) >= pGraph.tensors.size())
    return nullptr;
  return pGraph.tensors[static_cast<size_t>(pIndex)].get();
}

/// The shapes of the tensors, "," between them ("\" for none), and their
/// bytes added to pBytes.
std::string shapesAndBytes(const QELVSubGraph& pGraph, const std::vector<int32_t>& pIndexes,
                           bool pLongUsesOrigin, double& pBytes) {
  std::string text;
  for (int32_t index : pIndexes) {
    const QELVTensor* t = tensorAt(pGraph, index);
    if (!t)
      continue;
    text += shapeToString(t->preLayoutDims) + ",";
    // The printed shape is the pre-layout one, but bytes are normally counted from dims. Only
    // inputs with seven or more dims are counted by their pre-layout shape.
    const std::vector<int32_t>& counted =
        pLongUsesOrigin && t->dims.size() >= 7 ? t->preLayoutDims : t->dims;
    const int32_t width = getDtypeBytes(t->elemType);
    // Adds to pBytes rather than setting it, so one variable can collect inputs and outputs over
    // two calls. A negative element width counts as zero instead of lowering the sum.
    pBytes += static_cast<double>(getShapeProduct(counted, 0, -1)) * std::max(width, 0);
  }
  if (!text.empty())
    text.pop_back();
  return text.empty() ? "\\" : text;
}

} // namespace

// Only the low byte of pFlag is tested; when it is nonzero the product is doubled. A clock of 1000
// and a factor of 4 give 4000, or 8000 with the flag set.
uint32_t calcDdrBandwidth(uint32_t pA, uint32_t pB, uint32_t pFlag) {
  return (pFlag & 0xFF) ? pA * pB * 2u : pA * pB;
}

int32_t calcDdrCycles(const QELVProfiler& pProfile, int32_t pBytes, int pNpuClock, int pDdrClock,
                      float pEfficiency) {
  const int32_t product = static_cast<int32_t>(
      calcDdrBandwidth(static_cast<uint32_t>(pDdrClock), static_cast<uint32_t>(pProfile.ddrFactor),
                       pProfile.valid));
  // With a product of 8000 and an efficiency of 0.7 the bandwidth is 5600; 1000 bytes at an NPU
  // clock of 1000 then take 1000000 / 5600 = 178.57, rounded up to 179 cycles.
  const int32_t bandwidth =
      static_cast<int32_t>(std::nearbyint(pEfficiency * static_cast<float>(product)));
  // Guards the division below; a zero clock, factor or efficiency reports no cycles.
  if (bandwidth == 0)
    return 0;
  const float v = static_cast<float>(pBytes) * static_cast<float>(pNpuClock) /
                  static_cast<float>(bandwidth);
  return static_cast<int32_t>(std::ceil(v));
}

std::string formatOperatorPerfRow(const QELVSubGraph* pGraph, const QELVOperator* pOp,
                                  const std::string& pTarget, int pId, int64_t pTime, int pRate,
                                  int pNpuClock, int pDdrClock, uint32_t pCoreMask,
                                  int pWorkLoad) {
  static const size_t s_Widths[] = {4, 16, 8, 6, 44, 22, 14, 14, 14, 14, 14, 38, 14, 16};
  std::vector<std::string> fields;
  // A null graph or operator asks for the header row. It has the same 14 fields in the same order
  // as a data row, which s_Widths and the index test in the final loop depend on.
  if (!pGraph || !pOp) {
    fields = {"ID",         "OpType",     "DataType",     "Target",   "InputShape",
              "OutputShape", "DDR Cycles", "NPU Cycles", "Total Cycles", "Time(us)",
              "MacUsage(%)", "WorkLoad(0/1/2)-ImproveTherical", "RW(KB)", "FullName"};
  } else {
    static const char* const s_Targets[] = {"CPU", "GPU", "NPU", "RGA", "DSP"};
    const QELVSubGraph& g = *pGraph;
    const QELVOperator& op = *pOp;
    const bool isInput = op.type == "InputOperator";
    double bytes = 0;
    const std::vector<int32_t> none;
    const std::string inputs = shapesAndBytes(g, isInput ? none : op.inputs, true, bytes);
    const std::string outputs = shapesAndBytes(g, op.outputs, false, bytes);
    std::string dtype = "\\";
    // The type comes from the first input, except that an InputOperator or an operator without
    // inputs uses its first output.
    const QELVTensor* typed = !op.inputs.empty() && !isInput ? tensorAt(g, op.inputs[0])
                              : !op.outputs.empty()          ? tensorAt(g, op.outputs[0])
                                                             : nullptr;
    if (typed)
      dtype = getDtypeName(static_cast<int8_t>(typed->elemType));

    int64_t macs = 0;
    std::string usage = "\\";
    if (op.type.compare(0, 4, "Conv") == 0 && op.inputs.size() >= 2 && !op.outputs.empty()) {
      const QELVTensor* w = tensorAt(g, op.inputs[1]);
      const QELVTensor* y = tensorAt(g, op.outputs[0]);
      // The weight shape already includes the output channels, so only dims 0, 2 and 3 of the
      // output are multiplied in. Weights of 64x3x3x3 (1728) and an output of 1x64x112x112 give
      // 1728 * 12544 = 21676032.
      if (w && y && y->preLayoutDims.size() >= 4)
        macs = getShapeProduct(w->preLayoutDims, 0, -1) * y->preLayoutDims[0] *
               y->preLayoutDims[2] * y->preLayoutDims[3];
      // Each of these can be zero, and a zero rate, clock or time would make the divisor zero; the
      // column then keeps its "\". With 21676032 operations, a rate of 1024, a clock of 1000 and a
      // time of 50 the result is 42.34. Values of 100 or more print as 99.00.
      if (pRate && pNpuClock && macs && pTime) {
        const double u = static_cast<double>(macs) * 100.0 /
                         (static_cast<double>(static_cast<int32_t>(pRate * pNpuClock)) *
                          static_cast<double>(pTime));
        usage = formatString("%.2f", u < 100.0 ? u : 99.0);
      }
    }

    QELVProfiler profile;
    profile.targetType = QELVHwConfig(pTarget).target_type;
    profile.valid = profile.targetType != kTargetUnknown;
    profile.judgeDDR();
    profile.initNPU();
    int32_t ddr = 0, npu = 0, total = 0;
    // Without a rate all three cycle columns stay 0, which also keeps the division of macs below
    // from dividing by zero.
    if (pRate) {
      ddr = calcDdrCycles(profile, static_cast<int32_t>(bytes), pNpuClock, pDdrClock, 0.7f);
      npu = static_cast<int32_t>(macs / pRate);
      total = profile.combineCycles(ddr, npu, 0).first;
    }
    std::string work = "\\";
    (void)pCoreMask;
    const size_t target = op.executionTarget;
    fields = {std::to_string(pId),
              op.type,
              dtype,
              target < 5 ? s_Targets[target] : "",
              inputs,
              outputs,
              std::to_string(ddr),
              std::to_string(npu),
              std::to_string(total),
              formatString("%ld", static_cast<long>(pTime)),
              usage,
              work,
              formatString("%.2f", bytes * (1.0 / 1024.0)),
              op.name};
  }
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Field 11 is the WorkLoad column; it is dropped from header and data rows alike, so both
    // calls must pass the same pWorkLoad to line up.
    if (i == 11 && !pWorkLoad)
      continue;
    line += padded(fields[i], s_Widths[i]) + (i + 1 < fields.size() ? " " : "");
  }
  return line + "\n";
}

std::string formatSramAllocation(const std::shared_ptr<QELVTensor>& pRegion,
                                 const std::string& pLabel) {
  // A missing or empty region returns an empty string and logs nothing.
  if (!pRegion || pRegion->size == 0)
    return std::string();
  const std::string rule(75, '-');
  const unsigned long long start = pRegion->deviceAddress;
  // The range is half-open: a start of 0x1000 and a size of 512 print as [0x1000, 0x1200). The
  // dashed rules go to the log only, not into the returned text.
  const std::string line = formatString("Total allocated %s SRAM Size: %llu, Addr: [0x%llx, 0x%llx)",
                                        pLabel.c_str(), static_cast<unsigned long long>(pRegion->size),
                                        start, start + pRegion->size);
  QELV_LOG_D("%s", rule.c_str());
  QELV_LOG_D("%s", line.c_str());
  QELV_LOG_D("%s", rule.c_str());
  return line + "\n";
}

namespace {

// One use of a tensor as an operator's input. The pointers are borrowed from the graphs, which
// must outlive the row.
struct Row {
  int id;
  const QELVOperator* op;
  const QELVTensor* tensor;
};

// Categories outside 1 to 5 are neither internal nor weight, so they get no table row.
bool isInternal(const QELVTensor& pTensor) { return pTensor.category >= 1 && pTensor.category <= 3; }
bool isWeight(const QELVTensor& pTensor) { return pTensor.category == 4 || pTensor.category == 5; }

/// The native shape: dims, an NC1HWC2 C1 recomputed from the NPU size.
std::vector<int32_t> nativeShape(const QELVTensor& pTensor) {
  std::vector<int32_t> d = pTensor.dims;
  if (d.size() == 5) {
    // The product is taken in 64 bits, and a zero dimension leaves C1 as it was. For N, H, W, C2
    // of 1, 112, 112, 16 it is 200704, so an NPU size of 401408 gives a C1 of 2.
    const int64_t per = static_cast<int64_t>(d[0]) * d[2] * d[3] * d[4];
    if (per != 0)
      d[1] = static_cast<int32_t>(pTensor.npuByteSize / per);
  }
  return d;
}

// Works in two passes: the first finds the column widths and whether an SRAM column is needed, the
// second prints. pEnd is the end offset to be marked with a star.
std::string table(const std::vector<Row>& pRows, bool pNative, int32_t pEnd) {
  size_t u = 4, t = 8, o = 12, n = 12;
  bool sram = false;
  for (const Row& r : pRows) {
    u = std::max(u, r.op->type.size());
    t = std::max(t, r.tensor->name.size());
    o = std::max(o, shapeToString(r.tensor->preLayoutDims).size());
    n = std::max(n, shapeToString(nativeShape(*r.tensor)).size());
    sram = sram || r.tensor->usableSize != 0;
  }
  // The constants 16 and 17 count the fixed columns and the separating spaces, so that each "+"
  // falls under a "|" of the header. Changing a column width means changing them too.
  std::string rule = std::string(u + t + o + (pNative ? n + 17 : 16), '-') + "+" + std::string(33, '-');
  if (sram)
    rule += "-+" + std::string(11, '-');
  rule += "\n";
  std::string header = padded("ID", 3) + " " + padded("User", u) + " " + padded("Tensor", t) + " " +
                       padded("DataType", 8) + " " + padded("OrigShape", o);
  if (pNative)
    header += " " + padded("NativeShape", n);
  header += " | " + rightAligned("[Start", 10) + " " + rightAligned("End)", 10) + " " +
            rightAligned("Size", 10);
  if (sram)
    header += " | " + rightAligned("SramHit", 10);
  std::string text = rule + header + "\n" + rule;
  for (const Row& r : pRows) {
    const QELVTensor& x = *r.tensor;
    const unsigned long long start = x.deviceAddress + x.offset;
    std::string line = padded(std::to_string(r.id), 3) + " " + padded(r.op->type, u) + " " +
                       padded(x.name, t) + " " + padded(getDtypeName(static_cast<int8_t>(x.elemType)), 8) +
                       " " + padded(shapeToString(x.preLayoutDims), o);
    if (pNative)
      line += " " + padded(shapeToString(nativeShape(x)), n);
    // The star compares the offset without the device address, since pEnd is counted from zero,
    // while the printed start and end include that address.
    line += formatString(" | 0x%08llx%c0x%08llx 0x%08x", start,
                         static_cast<int32_t>(x.offset) + x.npuByteSize == pEnd ? '*' : ' ',
                         start + static_cast<unsigned long long>(x.npuByteSize),
                         static_cast<unsigned>(x.npuByteSize));
    // In the native table only category 3 shows an SRAM figure, matching the rule by which
    // formatMemoryStatistics adds up sramRw.
    if (sram)
      line += (pNative && x.category != 3)
                  ? " | " + padded("\\", 8)
                  : formatString(" | 0x%08llx", static_cast<unsigned long long>(x.usableSize));
    text += line + "\n";
  }
  return text + rule;
}

} // namespace

std::string formatMemoryStatistics(const std::vector<std::shared_ptr<QELVSubGraph>>& pGraphs,
                                   std::string* pTables) {
  int32_t internal = 0, weight = 0, internalRw = 0, weightRw = 0, sramRw = 0;
  std::vector<Row> internalRows, weightRows;
  int id = 0;
  for (const auto& g : pGraphs) {
    if (!g)
      continue;
    for (const auto& t : g->tensors) {
      if (!t)
        continue;
      // Internal tensors may share space, so their size is the highest end offset. Weights are
      // summed, with the running total rounded up to 64: sizes 100 and 64 give 128 and then 192.
      if (isInternal(*t))
        internal = std::max(internal, static_cast<int32_t>(t->offset) + t->npuByteSize);
      else if (isWeight(*t))
        weight = (weight + t->npuByteSize + 63) / 64 * 64;
    }
    for (const auto& op : g->operators) {
      if (!op)
        continue;
      if (op->type != "InputOperator" && op->type != "OutputOperator") {
        // Traffic is counted per use: a tensor written by one operator and read by two adds its
        // size three times. Whatever is not internal counts as weight traffic.
        for (const std::vector<int32_t>* list : {&op->inputs, &op->outputs})
          for (int32_t index : *list)
            if (const QELVTensor* t = tensorAt(*g, index)) {
              (isInternal(*t) ? internalRw : weightRw) += t->npuByteSize;
              if (t->category == 3 || !isInternal(*t))
                sramRw += static_cast<int32_t>(t->usableSize);
            }
      }
      // Rows come from inputs only, here including those of an OutputOperator. A tensor read by
      // several operators gets a row for each, and one that is never read gets none.
      for (int32_t index : op->inputs)
        if (const QELVTensor* t = tensorAt(*g, index)) {
          if (isInternal(*t) && t->npuByteSize != 0)
            internalRows.push_back({id, op.get(), t});
          else if (isWeight(*t))
            weightRows.push_back({id, op.get(), t});
        }
      // Numbering runs on across sub-graphs and skips null operators.
      ++id;
    }
  }
  // The internal table is printed even without rows, whereas the weight table is left out when
  // empty.
  std::string text = table(internalRows, true, internal);
  bool sram = false;
  for (const Row& r : internalRows)
    sram = sram || r.tensor->usableSize != 0;
  if (!weightRows.empty()) {
    text += table(weightRows, false, weight);
    for (const Row& r : weightRows)
      sram = sram || r.tensor->usableSize != 0;
  }
  QELV_LOG_D("%s", text.c_str());
  // The tables reach the caller only through pTables, which may be null; the return value holds
  // just the totals.
  if (pTables)
    *pTables = text;
  std::string totals = formatString("Total Weight Memory Size: %d\n", weight);
  appendFormat(totals, "Total Internal Memory Size: %d\n", internal);
  appendFormat(totals, "Predict Internal Memory RW Amount: %d\n", internalRw);
  appendFormat(totals, "Predict Weight Memory RW Amount: %d\n", weightRw);
  // The SRAM line appears only if some listed row has a nonzero usableSize, the same test that
  // gives a table its SRAM column.
  if (sram)
    appendFormat(totals, "Predict SRAM Hit RW Amount: %d\n", sramRw);
  const std::string rule(40, '-');
  QELV_LOG_D("%s", rule.c_str());
  QELV_LOG_D("%s", totals.c_str());
  QELV_LOG_D("%s", rule.c_str());
  return totals;
}

} // namespace qelv
