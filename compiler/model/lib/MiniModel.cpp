//===- MiniModel.cpp - The mini model and its description -----------------===//
//
// The mini model carries, behind the container header, a 64-byte payload
// header, the description (base64 of a compact JSON document), the task
// records and register command words laid out by a simulation job, and the
// packed constant tensors; the configuration text follows as in the full
// model. The register commands address the packed tensors, the internal
// tensors and the chained commands by their offsets from the start of the
// block area (behind the description). The description names the SHA-256
// digest of the blocks ("blocks_digest"), and the configuration text that of
// the model data ("model_digest").
//
//===----------------------------------------------------------------------===//
#include "CompactJson.h"
#include "ModelBuild.h"
#include "ModelSchema.h"

#include <onnc/Core/PassManager.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/Base64.h>
#include <onnc/Support/FileSystem.h>
#include <onnc/Support/Path.h>
#include <onnc/Support/Sha256.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <onnc/Support/OutputFolder.h>
#include <qelv/common/LittleEndian.h>
#include <qelv/PipelineSteps.h>
#include <qelv/QELVJob.h>
#include <qelv/QELVModel.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTargetType.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/model/ModelPasses.h>
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/common/CodeNames.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qelv {

namespace {

// Turns the model held in the context into a mini model file. The pass lets a QELVJob lay out task
// records and commands and bind the tensor offsets, and buildDescription() then walks the
// operators to tell which tasks touch which tensor. Those walks count tasks with this function,
// extra tasks included, so they agree on where an operator starts. Order matters: offsets are
// bound before the description reads them, its length fixes where the blocks go, and the digests
// come last. Trouble with the working file is merely logged, while a model that cannot be laid out
// or written fails the pass.
int32_t taskCount(const QELVOperator& pOp) {
  return static_cast<int32_t>(pOp.regTasks.size()) + pOp.extraTaskCount;
}

// An empty vector gives null and not [], since nothing is appended that would make an array.
cjson::Value ints(const std::vector<int32_t>& pValues) {
  cjson::Value v;
  for (int32_t x : pValues)
    v.append(x);
  return v;
}

// Takes the first scale and zero point even where the tensor has several; a tensor without them
// gets scale 1 and zero point 0.
cjson::Value quantInfo(const QELVTensor& pTensor) {
  cjson::Value q = cjson::Value::object();
  q["scale"] = cjson::Value::real(pTensor.scales.empty() ? 1.0 : pTensor.scales[0]);
  q["zp"] = pTensor.zeroPoints.empty() ? 0 : pTensor.zeroPoints[0];
  return q;
}

// Without pWithRegister the "addr_regofs" member is left out altogether, not written as 0.
cjson::Value taskInfo(int32_t pStart, int32_t pNumber, uint32_t pRegister, bool pWithRegister) {
  cjson::Value t = cjson::Value::object();
  t["task_name"] = "";
  t["task_start"] = pStart;
  t["task_number"] = pNumber;
  if (pWithRegister)
    t["addr_regofs"] = static_cast<int32_t>(pRegister);
  return t;
}

/// The task infos of one operator's use of tensor pIndex.
void appendTensorTaskInfos(const QELVOperator& pOp, cjson::Value& pArray, int32_t pStart,
                           int32_t pIndex) {
  // Counts patches, not tasks: a task that names the tensor twice counts twice.
  int32_t count = 0;
  uint32_t last = 0;
  for (const auto& task : pOp.regTasks)
    for (const auto& p : task->patches)
      if (p.second.tensorIndex == pIndex) {
        ++count;
        last = static_cast<uint32_t>(p.second.reg);
      }
  if (count == 0)
    return;
  // As many patches as tasks: one entry covers the whole run. Three tasks with one patch each and
  // no extra task give a single entry with task_number 3 and the register patched last.
  if (count == taskCount(pOp)) {
    pArray.append(taskInfo(pStart + pOp.extraTaskCount, count, last, true));
    return;
  }
  int32_t k = 0, e = 0;
  for (const auto& task : pOp.regTasks) {
    // e counts the extra tasks up to and including this one, which shift its number. With pStart
    // 10, a first task without and a second with a positive auxWord1, the second is 10 + 1 + 1 =
    // 12.
    if (static_cast<int32_t>(task->auxWord1) > 0)
      ++e;
    for (const auto& p : task->patches)
      if (p.second.tensorIndex == pIndex)
        pArray.append(taskInfo(pStart + k + e, 1, static_cast<uint32_t>(p.second.reg), true));
    ++k;
  }
}

/// Programs pass-through normalisation into pTask; -1 for an unknown
/// generation.
int32_t fillPassThroughNormalization(QELVRegisterTask& pTask, const QELVTensor& pInput,
                                     TargetGeneration pGeneration) {
  // The channel count comes from the shape before the layout change. Above 4 channels the function
  // returns success and leaves pTask as it was.
  const int32_t c = pInput.preLayoutDims.size() > 1 ? pInput.preLayoutDims[1] : 0;
  if (c > 4)
    return 0;
  const uint32_t type = targetTypeOf(pGeneration);
  switch (type) {
  case kTargetV2:
    pTask.setReg104CBits0_1(1);
    if (c == 1 || c == 4)
      pTask.setReg1180Bits0_32(0xFFFF);
    else if (c == 3)
      pTask.setReg1180Bits0_32(0x0FFF);
    break;
  case kTargetT4:
    pTask.setReg104CBits0_1(1);
    // The low c bits of each non-zero nibble are set: 1 channel gives 0x110011, 3 give 0x770077.
    // Everything that is not 1, 2 or 3 takes the value for 4.
    pTask.setReg108CBits0_32(c == 1 ? 0x110011 : c == 2 ? 0x330033 : c == 3 ? 0x770077 : 0xFF00FF);
    pTask.setReg1094Bits0_32(0);
    break;
  case kTargetT3:
    pTask.setReg104CBits28_4(0);
    pTask.setReg104CBits0_1(1);
    pTask.setReg108CBits0_32(0);
    pTask.setReg1094Bits0_32(0);
    break;
  case kTargetLite: pTask.setReg104CBits0_1_lite(0); break;
  default:
    QELV_LOG_E("Meet unsupported target on normalize: %d", type);
    return -1;
  }
  // Common to the known generations; an unknown one has already returned, so it gets none of these
  // writes.
  pTask.setReg104CBits1_1(0);
  pTask.setReg104CBits3_1(1);
  pTask.setReg1050Bits16_16(1);
  pTask.setReg104CBits4_6(0);
  pTask.setReg1050Bits0_16(0);
  pTask.setReg1054Bits16_16(1);
  pTask.setReg104CBits10_6(0);
  pTask.setReg1054Bits0_16(0);
  pTask.setReg1058Bits16_16(1);
  pTask.setReg104CBits16_6(0);
  pTask.setReg1058Bits0_16(0);
  pTask.setReg105CBits16_16(1);
  pTask.setReg104CBits22_6(0);
  pTask.setReg105CBits0_16(0);
  return 0;
}

/// The nine registers of an input-reading operator, with their compiled and
/// pass-through values.
void appendArgbRegisters(cjson::Value& pList, QELVRegisterTask& pFirst, QELVRegisterTask& pThrough) {
  // Pairs of member pointers keep a register's address and its value together, so one loop serves
  // all nine.
  typedef uint16_t (QELVRegisterTask::*Address)() const;
  typedef uint32_t (QELVRegisterTask::*Raw)() const;
  static const std::pair<Address, Raw> s_Registers[] = {
      {&QELVRegisterTask::getReg104CAddress, &QELVRegisterTask::getReg104CRaw},
      {&QELVRegisterTask::getReg1050Address, &QELVRegisterTask::getReg1050Raw},
      {&QELVRegisterTask::getReg1054Address, &QELVRegisterTask::getReg1054Raw},
      {&QELVRegisterTask::getReg1058Address, &QELVRegisterTask::getReg1058Raw},
      {&QELVRegisterTask::getReg105CAddress, &QELVRegisterTask::getReg105CRaw},
      {&QELVRegisterTask::getReg1180Address, &QELVRegisterTask::getReg1180Raw},
      {&QELVRegisterTask::getReg106CAddress, &QELVRegisterTask::getReg106CRaw},
      {&QELVRegisterTask::getReg108CAddress, &QELVRegisterTask::getReg108CRaw},
      {&QELVRegisterTask::getReg1094Address, &QELVRegisterTask::getReg1094Raw}};
  for (const auto& r : s_Registers) {
    cjson::Value e = cjson::Value::object();
    // The address is asked of pFirst alone and stands for both values, so the two tasks have to be
    // of the same generation. buildDescription() creates its own task for the model's generation.
    e["addr_regofs"] = static_cast<int32_t>((pFirst.*r.first)());
    // The JSON integers are signed 32-bit numbers, so a register value with its top bit set
    // appears negative: 0xFFFFFFFF is written as -1.
    e["org_regval"] = static_cast<int32_t>((pFirst.*r.second)());
    e["pt_regval"] = static_cast<int32_t>((pThrough.*r.second)());
    pList.append(e);
  }
}

// For NC1HWC2, height and width are merged into one row padded to a multiple of 4 when their
// product is not one already. 5 x 5 = 25 becomes 1 x 28, 4 x 4 stays as it is, and 1 x 1 is exempt
// from the padding. Other layouts keep their dimensions.
std::vector<int32_t> nativeShape(const QELVTensor& pT) {
  const std::vector<int32_t>& d = pT.dims;
  if (pT.layout == kLayoutNC1HWC2 && d.size() >= 5) {
    const int32_t hw = d[2] * d[3];
    if (hw % 4 == 0)
      return {d[0], d[1], d[2], d[3], d[4]};
    return {d[0], d[1], 1, hw == 1 ? 1 : (hw + 3) / 4 * 4, d[4]};
  }
  return d;
}

// The shape of the same tensor with its channels last. NC1HWC2 multiplies its two channel parts:
// {1, 2, 7, 7, 16} gives {1, 7, 7, 32}. Other layouts have their channels rounded up to a full
// group.
std::vector<int32_t> nhwcShape(const QELVTensor& pT, TargetGeneration pGeneration) {
  const std::vector<int32_t>& d = pT.dims;
  if (pT.layout == kLayoutNC1HWC2 && d.size() >= 5)
    return {d[0], d[2], d[3], d[1] * d[4]};
  // Missing dimensions count as 1.
  auto at = [&](size_t i) { return i < d.size() ? d[i] : 1; };
  const uint32_t type = targetTypeOf(pGeneration);
  const int32_t width = type == kTargetLite ? 64 : 128;
  const int32_t bytes = getDtypeBytes(pT.elemType);
  // The group is the number of elements in width bits: 128 bits of a 2-byte type hold 8. The lite
  // target takes 4 for 4-byte types, where the general formula would give 2, and a type without a
  // byte size gets 1 to avoid dividing by zero.
  const int32_t E = bytes <= 0 ? 1 : type == kTargetLite && bytes == 4 ? width / 16 : width / 8 / bytes;
  // Rounds up to whole groups: 10 channels in groups of 8 become 16.
  const int32_t c = (at(1) + E - 1) / E * E;
  const int32_t h = d.size() >= 3 ? d[2] : 1;
  const int32_t w = d.size() >= 4 ? d[3] : 1;
  return {at(0), h, w, c};
}

// The members that all tensor records share. Callers overwrite the ones that differ for their
// view, such as dtype, layout or shape. The offset is read here, so the job must have bound the
// tensors before.
cjson::Value tensorRecord(const QELVTensor& pT) {
  cjson::Value r = cjson::Value::object();
  r["name"] = pT.name;
  r["dtype"] = dtypeName(pT.elemType);
  r["layout"] = layoutName(pT.layout);
  r["orig_layout"] = "NCHW";
  r["category"] = categoryText(pT.category);
  r["shape"] = ints(pT.dims);
  r["orig_shape"] = ints(pT.preLayoutDims);
  r["offset"] = static_cast<int32_t>(pT.offset);
  r["quantinfo"] = quantInfo(pT);
  return r;
}

// If nothing was appended, pInfos is still null: the list is then written as null and its count as
// 0.
void finishTaskInfos(cjson::Value& pRecord, const cjson::Value& pInfos) {
  pRecord["taskinfos"] = pInfos;
  pRecord["taskinfo_num"] = static_cast<int32_t>(pInfos.kind() == cjson::Value::kArray ? pInfos.size() : 0);
}

/// The description of the model (after the job bound its tensors);
/// pBlocksDigest: the SHA-256 digest (hexadecimal) of the task, command and
/// weight blocks that it describes, kept under "blocks_digest".
cjson::Value buildDescription(const QELVModel& pModel, const std::string& pBlocksDigest) {
  cjson::Value root = cjson::Value::object();
  // Naming a key is enough to create it as null, so these lists appear in the text even when
  // nothing is appended.
  root["inputs"];
  root["outputs"];
  root["subgraph_tensors"];
  root["operators"];
  root["tasksegs"];
  // The reference is used until the end of the function while other keys are added to root, which
  // std::map allows.
  cjson::Value& argbConfigs = root["argb_configs"];
  // A scratch task that holds the pass-through register values; it is shared by the inputs of all
  // subgraphs and filled anew for inputs of up to 4 channels.
  std::shared_ptr<QELVRegisterTask> through = createRegisterTask(pModel.generation, true);
  int32_t tensors = 0, inputs = 0, operators = 0, outputs = 0, segments = 0;
  // The first task of the next segment. It runs on across the subgraphs, whereas S and s below
  // start from 0 in each one.
  int32_t G = 0;
  for (const auto& graph : pModel.subGraphs) {
    const QELVSubGraph& g = *graph;
    tensors += static_cast<int32_t>(g.tensors.size());
    inputs += static_cast<int32_t>(g.inputs.size());
    operators += static_cast<int32_t>(g.operators.size());

    int32_t S = 0, index = 0;
    for (const auto& op : g.operators) {
      cjson::Value e = cjson::Value::object();
      e["type"] = op->type;
      e["name"] = op->name;
      e["target"] = targetText(op->executionTarget);
      e["inputs"] = ints(op->inputs);
      e["input_num"] = static_cast<int32_t>(op->inputs.size());
      e["outputs"] = ints(op->outputs);
      e["output_num"] = static_cast<int32_t>(op->outputs.size());
      cjson::Value& params = e["params"];
      // The cast holds for this type of parameters only, so type, tag and pointer are all checked
      // first. Other operators leave "params" null.
      if (op->type == "Softmax" && op->paramsType == 18 && op->params) {
        // The axis is written as text, unlike the count beside it.
        params["axis"] = std::to_string(static_cast<fb::SoftmaxParamsT*>(op->params.get())->Axis);
        params["params_num"] = 1;
      }
      e["taskinfo"] = taskInfo(S, taskCount(*op), 0, false);
      root["operators"].append(e);
      // A CPU segment runs it: the model works, the operator is just not
      // accelerated.
      if (op->executionTarget != kRunOnNpu)
        QELV_LOG_I("%s OP runs on the CPU, OP id: %d, OP name: %s", op->type.c_str(), index,
                   qelv::quoted(op->name).c_str());
      // Operators on the CPU are counted here too, as in the walks below.
      S += taskCount(*op);
      ++index;
    }

    for (int32_t in : g.inputs) {
      // at() throws on an index outside the tensor list, where [] would read past it.
      const QELVTensor& t = *g.tensors.at(static_cast<size_t>(in));
      // Has to come before appendArgbRegisters() below, which reads the values out of this task.
      fillPassThroughNormalization(*through, t, pModel.generation);
      cjson::Value r = tensorRecord(t);
      r["dtype"] = "UINT8";
      r["layout"] = "NHWC";
      r["orig_layout"] = "NHWC";
      auto at = [&](size_t i) { return i < t.dims.size() ? t.dims[i] : 1; };
      // Leaves out dimension 1 and takes dimension 4 as the channels: {1, 1, 224, 224, 3} becomes
      // {1, 224, 224, 3}.
      r["shape"] = ints({at(0), at(2), at(3), at(4)});
      r["stride_align_size"] = t.widthAlign;
      cjson::Value infos, argbInfos, argbRegs;
      int32_t s = 0;
      for (const auto& op : g.operators) {
        for (int32_t i : op->inputs) {
          if (i != in)
            continue;
          appendTensorTaskInfos(*op, infos, s, in);
          int32_t matches = 0;
          for (const auto& task : op->regTasks)
            for (const auto& p : task->patches)
              matches += p.second.tensorIndex == in;
          // An operator may list the input without a task that addresses it; it then adds no
          // entry. Otherwise the registers are taken from the operator's first task, nine entries
          // for each use.
          if (matches > 0 && !op->regTasks.empty()) {
            argbInfos.append(taskInfo(s + op->extraTaskCount, matches, 0, false));
            appendArgbRegisters(argbRegs, *op->regTasks.front(), *through);
          }
        }
        // Stands outside the loop over the inputs, so that operators which do not read this tensor
        // move the start on as well.
        s += taskCount(*op);
      }
      finishTaskInfos(r, infos);
      root["inputs"].append(r);
      cjson::Value a = cjson::Value::object();
      a["name"] = t.name;
      // Null when no task addresses the input, with a count of 0 beside it.
      a["taskinfos"] = argbInfos;
      a["taskinfo_num"] = static_cast<int32_t>(argbInfos.kind() == cjson::Value::kArray ? argbInfos.size() : 0);
      a["argb_reginfos"] = argbRegs;
      a["reg_number"] = static_cast<int32_t>(argbRegs.kind() == cjson::Value::kArray ? argbRegs.size() : 0);
      argbConfigs.append(a);
    }

    for (size_t k = 0; k < g.tensors.size(); ++k) {
      const QELVTensor& t = *g.tensors[k];
      cjson::Value r = tensorRecord(t);
      cjson::Value infos;
      // Depends on the order of the category values. Tensors outside this range still get a
      // record, with null task infos.
      if (t.category >= kCategoryInput && t.category <= kCategoryCoeff) {
        int32_t s = 0;
        for (const auto& op : g.operators) {
          for (int32_t i : op->inputs)
            if (i == static_cast<int32_t>(k))
              appendTensorTaskInfos(*op, infos, s, i);
          for (int32_t o : op->outputs)
            if (o == static_cast<int32_t>(k))
              appendTensorTaskInfos(*op, infos, s, o);
          s += taskCount(*op);
        }
      }
      finishTaskInfos(r, infos);
      root["subgraph_tensors"].append(r);
    }

    // Each output yields three records: the native layout as the operators write it, an unpacked
    // NHWC form that lives in a second tensor, and a cast NHWC form at the output's own offset.
    for (int32_t out : g.outputs) {
      const QELVTensor& t = *g.tensors.at(static_cast<size_t>(out));
      // The second tensor is found by name, both in the patches and among the operators' inputs.
      const std::string secondary = t.name + "_cxSecondary";
      cjson::Value native, unpacked, cast;
      int32_t s = 0;
      for (const auto& op : g.operators) {
        // The unpack and cast tasks belong to operators that read the output; the ones for the
        // native record are collected from operators that write it, further down.
        for (int32_t i : op->inputs) {
          if (i != out)
            continue;
          int32_t count = 0;
          uint32_t last = 0;
          for (const auto& task : op->regTasks)
            if (task->name == "_AfterProcUnpack")
              for (const auto& p : task->patches)
                if (p.second.tensorName == secondary) {
                  ++count;
                  last = static_cast<uint32_t>(p.second.reg);
                }
          // The unpack patches are gathered into one entry with the last register, while each cast
          // patch gets an entry of its own.
          if (count > 0)
            unpacked.append(taskInfo(s + op->extraTaskCount, count, last, true));
          // The position among all of the operator's tasks, so it also advances over tasks with
          // other names.
          int32_t k = 0;
          for (const auto& task : op->regTasks) {
            if (task->name == "_AfterProcCast")
              for (const auto& p : task->patches)
                if (p.second.tensorName == t.name)
                  cast.append(taskInfo(s + k, 1, static_cast<uint32_t>(p.second.reg), true));
            ++k;
          }
        }
        for (int32_t o : op->outputs)
          if (o == out)
            appendTensorTaskInfos(*op, native, s, out);
        s += taskCount(*op);
      }
      // Stays 0 when no operator reads a second tensor of that name.
      int32_t secondaryOffset = 0;
      for (const auto& op : g.operators)
        for (int32_t i : op->inputs)
          if (i >= 0 && static_cast<size_t>(i) < g.tensors.size() && g.tensors[i]->name == secondary)
            secondaryOffset = static_cast<int32_t>(g.tensors[i]->offset);

      cjson::Value r1 = tensorRecord(t);
      r1["shape"] = ints(nativeShape(t));
      finishTaskInfos(r1, native);
      cjson::Value r2 = tensorRecord(t);
      r2["layout"] = "NHWC";
      r2["shape"] = ints(nhwcShape(t, pModel.generation));
      r2["offset"] = secondaryOffset;
      finishTaskInfos(r2, unpacked);
      cjson::Value r3 = tensorRecord(t);
      r3["layout"] = "NHWC";
      r3["shape"] = ints(nhwcShape(t, pModel.generation));
      finishTaskInfos(r3, cast);
      root["outputs"].append(r1);
      root["outputs"].append(r2);
      root["outputs"].append(r3);
      // "output_num" therefore counts records: a model with two outputs reports 6.
      outputs += 3;
    }

    // Task segments: runs of NPU tasks closed by an output operator or by
    // an operator of another target.
    int32_t p = 0, x = 0, i = 0;
    // Starts a segment with the members common to both targets; the callers add the task infos.
    auto segment = [&](const char* pTarget, int32_t pOp, int32_t pPingpong) {
      cjson::Value seg = cjson::Value::object();
      seg["target"] = pTarget;
      seg["op_id"] = pOp;
      seg["pingpong"] = pPingpong;
      return seg;
    };
    for (const auto& op : g.operators) {
      if (op->executionTarget == kRunOnNpu) {
        p += taskCount(*op);
        x += op->extraTaskCount;
        if (op->type == "OutputOperator") {
          int64_t f = 0, gg = 0;
          // The first two 64-bit values of the parameter bytes tell how many tasks at the end of
          // the run are optional. memcpy is used because the byte vector promises no alignment;
          // with fewer than 16 bytes both stay 0.
          if (op->paramBytes.size() >= 16) {
            std::memcpy(&f, op->paramBytes.data(), 8);
            std::memcpy(&gg, op->paramBytes.data() + 8, 8);
          }
          if (p > 0) {
            // pPingpong is 1 only if no operator of the run brought extra tasks.
            cjson::Value seg = segment("NPU", i, x <= 0 ? 1 : 0);
            seg["taskinfo_num"] = 3;
            cjson::Value& infos = seg["taskinfos"];
            // Three lengths of the same run, all starting at G: with p = 10, f = 1 and gg = 2 they
            // are 7, 8 and 10. The cast gives the list a single type.
            for (int64_t n : {p - f - gg, p - gg, int64_t(p)}) {
              cjson::Value t = cjson::Value::object();
              t["task_start"] = G;
              t["task_number"] = static_cast<int32_t>(n);
              t["addr_regofs"] = 0;
              infos.append(t);
            }
            root["tasksegs"].append(seg);
            ++segments;
            // Start and counters move on together; otherwise the next segment would repeat these
            // tasks.
            G += p;
            p = x = 0;
          }
        }
      } else {
        // The pending NPU run is closed before the CPU segment is added, which keeps the segments
        // in order of execution. Its op_id is the index of the operator that ends it, here the CPU
        // one.
        if (p > 0) {
          cjson::Value seg = segment("NPU", i, x <= 0 ? 1 : 0);
          seg["taskinfo_num"] = 1;
          cjson::Value t = cjson::Value::object();
          t["task_start"] = G;
          t["task_number"] = p;
          t["addr_regofs"] = 0;
          seg["taskinfos"].append(t);
          root["tasksegs"].append(seg);
          ++segments;
          G += p;
          p = x = 0;
        }
        cjson::Value seg = segment("CPU", i, 1);
        seg["taskinfo_num"] = 0;
        // An empty string where NPU segments hold an array; the count of 0 goes with it.
        seg["taskinfos"] = "";
        root["tasksegs"].append(seg);
        ++segments;
      }
      // Counts operators of both targets, so op_id matches the position in the operator list of
      // the subgraph.
      ++i;
    }
  }
  root["argb_config_num"] = static_cast<int32_t>(argbConfigs.kind() == cjson::Value::kArray ? argbConfigs.size() : 0);
  root["blocks_digest"] = pBlocksDigest;
  root["custom_string"] = pModel.customString;
  root["description"] = pModel.description;
  root["framework_layout"] = layoutName(pModel.frameworkLayout);
  root["framework_name"] = pModel.frameworkName;
  root["input_num"] = inputs;
  root["model_version"] = static_cast<int32_t>(kQelvMiniFileVersion);
  root["operator_num"] = operators;
  root["output_num"] = outputs;
  root["subgraph_tensor_num"] = tensors;
  root["target"] = pModel.target;
  root["target_platform"] = pModel.targetPlatform;
  root["taskseg_num"] = segments;
  root["toolkit_version"] = pModel.toolkitVersion + "(compiler version: " + compilerVersionText() + ")";
  return root;
}

} // namespace

// The working file: the description as text, "temp.json" in the dump
// directory (the working directory when the caller names none), replaced
// on every build. It is replaced only where it is the compiler's own: a
// link, a file of another kind or a file that holds no description stays
// as it stands, and the text goes to a new file of its own first, which
// then takes the name by the output-folder rule; a build never writes
// through what stands there.
const char* const kWorkingFileName = "temp.json";

// Recognises the file by its owner, its kind and the two ends of its text, without parsing it.
bool isOwnWorkingFile(int pFolder, const std::string& pName) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting on a pipe that
  // has no writer.
  const int fd = ::openat(pFolder, pName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  // These two texts follow from the sorted keys: "argb_config_num" is the first and
  // "toolkit_version" the last key of the description. A new key that sorts before or after them
  // makes the compiler's own files unrecognised unless the texts change with it.
  const std::string head = "{\"argb_config_num\":";
  const std::string last = ",\"toolkit_version\":\"";
  // The 2 counts the closing quote and brace. The minimum also keeps tailSize - 2 below from
  // wrapping.
  if (own && st.st_size >= static_cast<off_t>(head.size() + last.size() + 2)) {
    std::string start(head.size(), '\0');
    // At most the last 1024 bytes are read, so the toolkit text with its key has to fit in them.
    const size_t tailSize = static_cast<size_t>(std::min<off_t>(st.st_size, 1024));
    std::string tail(tailSize, '\0');
    // A short read counts as foreign, so a file that shrinks meanwhile is left alone.
    own = ::pread(fd, &start[0], start.size(), 0) == static_cast<ssize_t>(start.size()) && start == head &&
          ::pread(fd, &tail[0], tailSize, st.st_size - static_cast<off_t>(tailSize)) ==
              static_cast<ssize_t>(tailSize) &&
          tail.compare(tailSize - 2, 2, "\"}") == 0 && tail.rfind(last) != std::string::npos;
  } else {
    own = false;
  }
  ::close(fd);
  return own;
}

// Opens the folder for this one write and goes on to the overload below. False means that nothing
// usable was written; the reason is already logged.
bool writeWorkingFile(const onnc::Path& pDir, const std::string& pText) {
  std::string error;
  onnc::files::OutputFolder folder;
  if (!folder.open(pDir.native(), true, false, error)) {
    QELV_LOG_W("the working file %s cannot be written: %s", kWorkingFileName, error.c_str());
    return false;
  }
  return writeWorkingFile(folder, pText);
}

bool writeWorkingFile(const onnc::files::OutputFolder& folder, const std::string& pText) {
  std::string error;
  // Asked about a file that already holds the name. The mode is tested first, so anything but a
  // regular file is turned down without being opened.
  const auto own = [](int pFolder, const std::string& pName, mode_t pMode) {
    return S_ISREG(pMode) && isOwnWorkingFile(pFolder, pName);
  };
  if (!folder.writeFile(
          kWorkingFileName, [&](int pFD) { return onnc::files::writeAll(pFD, pText.data(), pText.size()); },
          error, own)) {
    const std::string path = folder.shown(kWorkingFileName);
    // EEXIST is reported apart from other failures, since here a foreign file holds the name and
    // the user has to move it.
    if (errno == EEXIST)
      QELV_LOG_W("the working file %s is left as it stands: it is no description that the compiler wrote (%s)",
                 qelv::quoted(path).c_str(), error.c_str());
    else
      QELV_LOG_W("the working file %s cannot be written: %s", qelv::quoted(path).c_str(), error.c_str());
    return false;
  }
  return true;
}

namespace {

} // namespace

QELVMiniModelBuildPass::ReturnType QELVMiniModelBuildPass::runOnModule(onnc::Module& pModule) {
  QELV_LOG_D(">>>>>> start: %s", getPassName().data());
  // A missing context gives a null model and ends the pass below, so later uses of m_Context need
  // no check.
  std::shared_ptr<QELVModel> model = m_Context ? m_Context->model : nullptr;
  if (!model || model->subGraphs.empty()) {
    QELV_LOG_E("invalid qelv full model!");
    return kModuleNoChanged;
  }
  // Done before the job and the description look at the targets: the input and output operators
  // then count as part of an NPU run, and an output operator closes its segment with three
  // lengths.
  for (const auto& graph : model->subGraphs)
    for (const auto& op : graph->operators)
      if (op->type == "InputOperator" || op->type == "OutputOperator")
        op->executionTarget = kRunOnNpu;
  const std::string fileName = modelFileName(pModule, "out", ".mini.qelv");

  QELVJob job;
  job.initFromModel(model, model->subGraphs);
  if (job.buildTaskCommandBuffers(model->subGraphs) != 0) {
    QELV_LOG_E("failed to lay out the register commands of the mini model");
    return kPassFailure;
  }
  // The true sizes in bytes; the buffers may be missing when there is nothing to lay out.
  const int32_t L = job.taskBuffer ? static_cast<int32_t>(job.taskBuffer->size) : 0;
  const int32_t C = job.commandBuffer ? static_cast<int32_t>(job.commandBuffer->size) : 0;
  // Both sizes are rounded up to 64: 100 bytes take 128. Offsets use the rounded sizes, copies the
  // true ones.
  const int32_t A = (L + 63) & ~63, B = (C + 63) & ~63;
  const int32_t W = model->assignPackedTensorOffsets();
  const int32_t I = model->getPeakTensorEnd();
  // The block area holds tasks, commands and packed tensors, so the internal tensors begin behind
  // all three, at W + A + B. buildDescription() reads the offsets that are set here.
  job.bindInternalTensors(nullptr, 0, W + A + B, -1);

  // The dump folder is opened once (made where missing, never through a
  // link) and both of the build's files in it are written below that
  // descriptor: what takes its name meanwhile receives nothing.
  onnc::files::OutputFolder dumps;
  std::string dumpError;
  const bool dumpsOpen = dumps.open(m_Context->dumpDir.native(), true, false, dumpError);
  const onnc::Path& out = m_Context->outputPath;
  // With an output path given, a dump folder that cannot be opened costs just the working file;
  // without one there is no place for the model.
  if (!dumpsOpen && out.empty()) {
    QELV_LOG_E("failed to write the mini model %s: %s", qelv::quoted(fileName).c_str(), dumpError.c_str());
    return kPassFailure;
  }
  // The description names the digest of the blocks, which are laid out
  // behind it: it is sized with a digest of as many digits, which takes the
  // blocks' own once they are laid out.
  cjson::Value description = buildDescription(*model, std::string(64, '0'));
  // The length in base64 follows from the length of the text, which the later change of digest
  // does not alter.
  const int32_t D = static_cast<int32_t>(onnc::base64Encode(description.str()).size());

  auto data = std::make_shared<QELVTensor>();
  // The cast makes the whole sum run in 64 bits.
  const uint64_t dataSize = 64 + uint64_t(D) + A + B + W;
  if (data->allocate(dataSize, kCpuMemory, 0) != 0) {
    QELV_LOG_E("failed to hold the mini model (%lu bytes)", static_cast<unsigned long>(dataSize));
    return kPassFailure;
  }
  uint8_t* p = data->bytes();
  // Clears the padding behind tasks and commands too, so that the digests do not depend on
  // leftover memory.
  std::memset(p, 0, dataSize);
  job.uploadPackedTensors(p + 64 + D, 0, A + B, -1);
  // The commands lie A bytes into the block area. This has to happen before the copies below,
  // because a later change to the job's buffers would not reach the file.
  job.offsetReg0010Values(static_cast<uint32_t>(A));
  if (L)
    std::memcpy(p + 64 + D, job.taskBuffer->bytes(), L);
  if (C)
    std::memcpy(p + 64 + D + A, job.commandBuffer->bytes(), C);
  putLe32(p + 0, static_cast<uint32_t>(D));
  putLe32(p + 4, static_cast<uint32_t>(A));
  // Divides the true size L; the rounded A would count the padding as well.
  putLe32(p + 8, static_cast<uint32_t>(L / 40));
  putLe32(p + 12, static_cast<uint32_t>(B));
  putLe32(p + 16, static_cast<uint32_t>(I));
  putLe32(p + 20, static_cast<uint32_t>(W));
  // Taken once tasks, commands and tensors stand in place. It leaves out the description, which
  // carries this digest and so cannot be covered by it.
  description["blocks_digest"] = onnc::sha256Hex(p + 64 + D, A + B + W);
  const std::string described = description.str();
  const std::string text = onnc::base64Encode(described);
  // The blocks already lie at 64 + D, so a text of another length would overlap them or leave a
  // gap.
  if (text.size() != static_cast<size_t>(D)) {
    QELV_LOG_E("the mini model's description took %lu bytes where %d were laid out",
               static_cast<unsigned long>(text.size()), D);
    return kPassFailure;
  }
  std::memcpy(p + 64, text.data(), D);
  // The result is not used: a working file that cannot be written does not stop the build.
  if (dumpsOpen)
    writeWorkingFile(dumps, described);
  else
    QELV_LOG_W("the working file %s cannot be written: %s", kWorkingFileName, dumpError.c_str());
  // The packed tensors now live in this block; the model keeps it.
  model->weightMemory = data;

  onnc::Path path;
  // Without an output path the name goes into the dump folder. A path such as x/foo.qelv that is
  // no directory gives x/foo.mini.qelv, and anything else is taken as a folder for the file name.
  if (out.empty()) {
    path = onnc::Path(dumps.shown(fileName));
  } else if (!onnc::isDirectory(out) && out.extension() == "qelv") {
    path = out.parent() + onnc::Path(out.stem().native() + ".mini.qelv");
  } else {
    path = out + onnc::Path(fileName);
  }

  // The file is laid out once, in the block that the model keeps when the
  // caller takes it from memory: the model data are not held a third time
  // beside the packed block and the kept bytes (DistilBERT's 70 MB file:
  // the pass took 200 MB more at its height, 140 MB now).
  const std::string config = model->buildConfigText(onnc::sha256Hex(p, dataSize));
  // The 72 is made of the 64-byte container header and the 8 bytes that hold the length of the
  // configuration text.
  const uint64_t fileSize = 72 + dataSize + config.size();
  auto bytes = std::make_shared<QELVTensor>();
  if (bytes->allocate(fileSize, kCpuMemory, 0) != 0) {
    QELV_LOG_E("failed to hold the mini model file (%lu bytes)", static_cast<unsigned long>(fileSize));
    return kPassFailure;
  }
  uint8_t* file = bytes->bytes();
  // Clearing the header is enough, as the copies below fill the rest of the file to its last byte.
  std::memset(file, 0, 64);
  putLe64(file, kQelvMagic);
  putLe64(file + 8, kQelvMiniFileVersion);
  putLe64(file + 16, dataSize);
  std::memcpy(file + 64, p, dataSize);
  putLe64(file + 64 + dataSize, config.size());
  std::memcpy(file + 72 + dataSize, config.data(), config.size());
  // Without an output path the file is written below the folder opened earlier, not by its path
  // again. The path is then just for the messages.
  if (out.empty() ? !writeModelFile(dumps, fileName, file, fileSize)
                  : !writeModelFile(path.native(), file, fileSize, true)) {
    QELV_LOG_E("failed to write the mini model %s", qelv::quoted(path.native()).c_str());
    return kPassFailure;
  }
  QELV_LOG_D("Export Mini QELV model to %s", qelv::quoted(path.native()).c_str());
  QELV_LOG_D("<<<<<<<< end: %s", getPassName().data());

  // Kept for the caller only when no output path was given; otherwise the block is released when
  // the pass returns.
  if (out.empty())
    model->miniModelData = std::move(bytes);
  // The context's model has new weight memory and offsets, but pModule itself has not been
  // altered.
  return kModuleNoChanged;
}

namespace {
void addMiniModelBuild(onnc::PassManager& pPM, const PipelineStepArgs& pArgs) {
  pPM.add(new QELVMiniModelBuildPass(pArgs.context), pArgs.backend);
}
} // namespace
QELV_PIPELINE_STEP(QELVMiniModelBuildPass, addMiniModelBuild);

} // namespace qelv
