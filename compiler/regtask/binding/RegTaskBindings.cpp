//===- RegTaskBindings.cpp - libqelvc._regtask: register tasks from Python -===//
//
// A test and inspection entry into the register tasks:
//
//     from libqelvc import _regtask as r
//     t = r.create("CORVU T3", True)            # createRegisterTask
//     t.call("setReg1008Bits0_1", 1)            # any operation, by name
//     t.registers()                             # {register: (target, value)}
//     t.commands()                              # emitRegCommands: [(target, register, value)]
//     [r.encode_reg_entry(*e) for e in t.commands()]
//     r.operations()                            # [(slot, name, kind)], slot from the class
//     r.probe("t3")                             # where each operation acts, found by calling it
//
//===----------------------------------------------------------------------===//
#include <qelv/binding/Registrar.h>

#include <qelv/regtask/Interrupt.h>
#include <qelv/regtask/OperationTable.h>
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/regtask/RegCommand.h>

#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>

#include <pybind11/stl.h>

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace {

using qelv::OperationInfo;
using qelv::QELVRegisterTask;
using TaskPtr = std::shared_ptr<QELVRegisterTask>;

struct Task {
  TaskPtr task;
};

const char* kindName(OperationInfo::Kind pKind) {
  switch (pKind) {
  case OperationInfo::kFieldWrite: return "set";
  case OperationInfo::kTensorAddress: return "tensor";
  case OperationInfo::kFieldRead: return "get";
  case OperationInfo::kBlockQuery: return "query";
  case OperationInfo::kMirrorRead: return "mirror";
  case OperationInfo::kRawWrite: return "rawset";
  case OperationInfo::kRawRead: return "rawget";
  case OperationInfo::kAddress: return "address";
  case OperationInfo::kSetRegister: return "setregister";
  case OperationInfo::kGetRegister: return "getregister";
  }
  return "?";
}

OperationInfo lookup(const std::string& pName) {
  OperationInfo op;
  if (!qelv::findOperation(pName, op))
    throw py::key_error("no register-task operation " + pName);
  return op;
}

/// The slot of a virtual member function in the class's operation table
/// (Itanium C++ ABI: a pointer to a virtual member holds 1 + the byte offset
/// of its entry), so the order is read from the compiled class itself.
template <typename Fn> long vtableSlot(Fn pFn) {
  struct Raw {
    uintptr_t ptr;
    ptrdiff_t adj;
  } raw;
  static_assert(sizeof(Fn) == sizeof(Raw), "unexpected member pointer layout");
  std::memcpy(&raw, &pFn, sizeof(raw));
  if ((raw.ptr & 1u) == 0)
    return -1; // not virtual
  return static_cast<long>((raw.ptr - 1) / sizeof(void*));
}

long slotOf(const OperationInfo& pOp) {
  switch (pOp.kind) {
  case OperationInfo::kFieldWrite: return vtableSlot(pOp.fieldWrite);
  case OperationInfo::kTensorAddress: return vtableSlot(pOp.tensorAddress);
  case OperationInfo::kFieldRead: return vtableSlot(pOp.fieldRead);
  case OperationInfo::kBlockQuery: return vtableSlot(pOp.blockQuery);
  case OperationInfo::kMirrorRead: return vtableSlot(pOp.mirrorRead);
  case OperationInfo::kRawWrite: return vtableSlot(pOp.rawWrite);
  case OperationInfo::kRawRead: return vtableSlot(pOp.rawRead);
  case OperationInfo::kAddress: return vtableSlot(pOp.address);
  case OperationInfo::kSetRegister: return vtableSlot(pOp.setRegister);
  case OperationInfo::kGetRegister: return vtableSlot(pOp.getRegister);
  }
  return -1;
}

/// Calls an operation by name with Python arguments.
py::object call(QELVRegisterTask& pTask, const OperationInfo& pOp, const py::args& pArgs) {
  auto u32 = [&](size_t i) { return static_cast<uint32_t>(pArgs[i].cast<int64_t>()); };
  auto need = [&](size_t n) {
    if (pArgs.size() != n)
      throw py::type_error(std::string(pOp.name) + " takes " + std::to_string(n) + " argument(s)");
  };
  switch (pOp.kind) {
  case OperationInfo::kFieldWrite:
    need(1);
    (pTask.*pOp.fieldWrite)(u32(0));
    return py::none();
  case OperationInfo::kTensorAddress:
    if (pArgs.size() != 2 && pArgs.size() != 5)
      throw py::type_error(std::string(pOp.name) + " takes (name, value[, a, b, c])");
    (pTask.*pOp.tensorAddress)(pArgs[0].cast<std::string>(), u32(1),
                               pArgs.size() > 2 ? pArgs[2].cast<int32_t>() : 0,
                               pArgs.size() > 2 ? pArgs[3].cast<int32_t>() : 0,
                               pArgs.size() > 2 ? pArgs[4].cast<int32_t>() : 0);
    return py::none();
  case OperationInfo::kRawWrite:
    need(2);
    (pTask.*pOp.rawWrite)(u32(0), static_cast<uint16_t>(u32(1)));
    return py::none();
  case OperationInfo::kSetRegister:
    need(2);
    (pTask.*pOp.setRegister)(static_cast<uint16_t>(u32(0)), u32(1));
    return py::none();
  case OperationInfo::kGetRegister:
    need(1);
    return py::int_((pTask.*pOp.getRegister)(static_cast<uint16_t>(u32(0))));
  case OperationInfo::kAddress:
    need(0);
    return py::int_((pTask.*pOp.address)());
  default: // the reads without arguments share one signature
    need(0);
    return py::int_((pTask.*pOp.reader())());
  }
}

py::dict registersOf(const QELVRegisterTask& pTask) {
  py::dict out;
  for (const auto& r : pTask.registers)
    out[py::int_(r.first)] = py::make_tuple(r.second.target, r.second.value);
  return out;
}

py::dict probeWrite(const TaskPtr& pFresh, const OperationInfo& pOp, uint32_t pValue) {
  QELVRegisterTask& t = *pFresh;
  uint32_t v = pValue;
  // A debug build refuses a value wider than the field: narrow it until the
  // write is taken (a release build keeps the field's low bits anyway).
  for (;;) {
    try {
      if (pOp.kind == OperationInfo::kFieldWrite)
        (t.*pOp.fieldWrite)(v);
      else if (pOp.kind == OperationInfo::kTensorAddress)
        (t.*pOp.tensorAddress)("probe", v, 1, 2, 3);
      else
        (t.*pOp.rawWrite)(v, 6);
      break;
    } catch (const onnc::FatalError&) {
      if (v == 0)
        throw;
      v >>= 1;
    }
  }
  py::dict d;
  d["registers"] = registersOf(t);
  d["opEnableMask"] = t.opEnableMask;
  d["blockEnableMirror"] = t.blockEnableMirror;
  py::dict patches;
  for (const auto& p : t.patches)
    patches[py::str(p.first)] = py::make_tuple(p.second.tensorName, p.second.reg, p.second.tensorIndex,
                                               p.second.value, p.second.a, p.second.b, p.second.c);
  d["patches"] = patches;
  return d;
}

/// Where each operation acts on a task of pTarget, found by calling it:
/// writes on empty tasks (with all bits set and with 0), reads on tasks whose
/// registers hold chosen bit patterns. Nothing is taken from the tables.
py::list probe(const std::string& pTarget) {
  TaskPtr proto = qelv::createRegisterTask(pTarget, false);
  auto fresh = [&] {
    TaskPtr t = qelv::createRegisterTask(pTarget, false);
    return t;
  };
  // Read probes over every 4-aligned address: one task per address bit
  // (registers with that bit set hold all ones), one with all ones, and one
  // per value bit (every register holds only that bit).
  std::vector<TaskPtr> slices, bits;
  TaskPtr ones = fresh();
  for (uint32_t a = 0; a < 0x10000; a += 4)
    ones->registers[a] = qelv::RegEntry{0, static_cast<uint16_t>(a), 0xFFFFFFFFu};
  for (unsigned k = 2; k < 16; ++k) {
    TaskPtr s = fresh();
    for (uint32_t a = 0; a < 0x10000; a += 4)
      s->registers[a] = qelv::RegEntry{0, static_cast<uint16_t>(a), (a >> k) & 1u ? 0xFFFFFFFFu : 0u};
    slices.push_back(s);
  }
  for (unsigned p = 0; p < 32; ++p) {
    TaskPtr s = fresh();
    for (uint32_t a = 0; a < 0x10000; a += 4)
      s->registers[a] = qelv::RegEntry{0, static_cast<uint16_t>(a), 1u << p};
    bits.push_back(s);
  }
  const void* const* protoTable = *reinterpret_cast<const void* const* const*>(proto.get());
  struct BaseOnly : QELVRegisterTask {};
  BaseOnly base;
  const void* const* baseTable = *reinterpret_cast<const void* const* const*>(&base);

  py::list out;
  for (unsigned i = 0; i < qelv::operationCount(); ++i) {
    OperationInfo op = qelv::operationAt(i);
    long slot = slotOf(op);
    py::dict d;
    d["name"] = op.name;
    d["kind"] = kindName(op.kind);
    d["defined"] = slot >= 0 && protoTable[slot] != baseTable[slot];
    switch (op.kind) {
    case OperationInfo::kFieldWrite:
    case OperationInfo::kTensorAddress:
    case OperationInfo::kRawWrite:
      d["ones"] = probeWrite(fresh(), op, 0xFFFFFFFFu);
      d["zero"] = probeWrite(fresh(), op, 0u);
      break;
    case OperationInfo::kFieldRead:
    case OperationInfo::kRawRead: {
      uint32_t mask = (ones.get()->*op.reader())();
      if (mask == 0)
        break;
      uint32_t reg = 0;
      for (unsigned k = 0; k < slices.size(); ++k)
        if ((slices[k].get()->*op.reader())() != 0)
          reg |= 1u << (k + 2);
      int lsb = -1;
      for (unsigned p = 0; p < 32 && lsb < 0; ++p)
        if ((bits[p].get()->*op.reader())() != 0)
          lsb = static_cast<int>(p);
      d["register"] = reg;
      d["lsb"] = lsb;
      d["mask"] = mask;
      break;
    }
    case OperationInfo::kMirrorRead:
    case OperationInfo::kBlockQuery: {
      TaskPtr t = fresh();
      py::list on;
      for (unsigned p = 0; p < 32; ++p) {
        t->blockEnableMirror = 1u << p;
        if ((t.get()->*op.reader())() != 0)
          on.append(p);
      }
      d["bits"] = on;
      break;
    }
    case OperationInfo::kAddress:
      d["register"] = (proto.get()->*op.address)();
      break;
    default:
      break;
    }
    out.append(d);
  }
  return out;
}

void defineRegTask(py::module_& pParent) {
  py::module_ m = pParent.def_submodule("_regtask", "register tasks, for tests and inspection");

  py::class_<Task>(m, "Task")
      .def("call",
           [](Task& t, const std::string& n, const py::args& a) { return call(*t.task, lookup(n), a); })
      .def("registers", [](const Task& t) { return registersOf(*t.task); })
      .def("put",
           [](Task& t, uint16_t reg, uint32_t value, uint16_t target) {
             t.task->registers[reg] = qelv::RegEntry{target, reg, value};
           },
           py::arg("reg"), py::arg("value"), py::arg("target") = 0,
           "stores an entry directly, without any operation")
      .def("patches",
           [](const Task& t) {
             py::dict out;
             for (const auto& p : t.task->patches)
               out[py::str(p.first)] = py::make_tuple(p.second.tensorName, p.second.reg,
                                                      p.second.tensorIndex, p.second.value, p.second.a,
                                                      p.second.b, p.second.c);
             return out;
           })
      .def("commands",
           [](Task& t) {
             std::vector<qelv::RegEntry> list;
             t.task->emitRegCommands(list);
             std::vector<std::tuple<int, int, uint32_t>> out;
             for (const auto& e : list)
               out.emplace_back(e.target, e.reg, e.value);
             return out;
           })
      .def("assign", [](Task& t, const Task& other) { *t.task = *other.task; },
           "copy assignment: the whole record of other, this task's class kept")
      .def("skipped",
           [](const Task& t, uint16_t target, uint16_t reg, uint32_t value) {
             return qelv::isRegEntrySkipped(*t.task, qelv::RegEntry{target, reg, value});
           })
      .def("interrupt_mask", [](const Task& t) { return qelv::computeInterruptMask(*t.task); })
      .def_property_readonly("generation", [](const Task& t) { return t.task->generation; })
      .def_property("name", [](const Task& t) { return t.task->name; },
                    [](Task& t, const std::string& n) { t.task->name = n; })
      .def_property_readonly("header", [](const Task& t) {
        return py::make_tuple(t.task->surfaceIndex, t.task->surfaceMask, t.task->core,
                              t.task->reserved);
      })
      .def_property("words",
                    [](const Task& t) {
                      const QELVRegisterTask& k = *t.task;
                      return py::make_tuple(k.auxWord0, k.auxWord1, k.opEnableMask,
                                            k.blockEnableMirror, k.emitMask);
                    },
                    [](Task& t, const std::vector<uint32_t>& w) {
                      if (w.size() != 5)
                        throw py::value_error("five flag words");
                      QELVRegisterTask& k = *t.task;
                      k.auxWord0 = w[0];
                      k.auxWord1 = w[1];
                      k.opEnableMask = w[2];
                      k.blockEnableMirror = w[3];
                      k.emitMask = w[4];
                    });

  m.def("create", [](const std::string& target, bool withDefaults) {
    return Task{qelv::createRegisterTask(target, withDefaults)};
  });
  m.def("operations", [] {
    std::vector<std::tuple<long, std::string, std::string>> out;
    for (unsigned i = 0; i < qelv::operationCount(); ++i) {
      OperationInfo op = qelv::operationAt(i);
      out.emplace_back(slotOf(op), op.name, kindName(op.kind));
    }
    return out;
  }, "every operation with its slot in the compiled class's operation table");
  m.def("probe", &probe);
  m.def("field_value_fits", &qelv::fieldValueFits);
  m.def("encode_reg_command", &qelv::encodeRegCommand);
  m.def("encode_reg_entry", [](uint16_t target, uint16_t reg, uint32_t value) {
    return qelv::encodeRegEntry(qelv::RegEntry{target, reg, value});
  });
  m.def("make_fixed_reg_command", &qelv::makeFixedRegCommand);
  m.def("set_reg_command_value", &qelv::setRegCommandValue);
  m.def("compute_reg_amount", &qelv::computeRegAmount);
  m.def("chained_command_count", &qelv::chainedCommandCount);
  m.def("aligned_chained_command_count", &qelv::alignedChainedCommandCount);
  m.def("last_interrupt_group", &qelv::lastInterruptGroup);
  m.def("expand_interrupt_groups", &qelv::expandInterruptGroups);
  m.def("log_interrupt_status", &qelv::logInterruptStatus);
  m.def("set_log_level", [](int level) {
    int old = qelv::Logging::s_GlobalLogLevel;
    qelv::Logging::s_GlobalLogLevel = level;
    return old;
  }, "sets the compiler's log threshold; returns the previous one");
}

} // namespace

QELV_PYBIND_REGISTER(regtask, defineRegTask);
