//===- RegisterTaskTest.cpp - The register-task record and factory --------===//
//
// What the Python sweeps (tests/test_regtask.py) cannot see from outside:
// the factory's classes and its fatal error, the base bodies of every
// operation, copy assignment across classes, the default maps' isolation and
// the debug build's check of values wider than their field.
//
//===----------------------------------------------------------------------===//
#include <qelv/regtask/OperationTable.h>
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/regtask/QELVRegisterTask_lite.h>
#include <qelv/regtask/QELVRegisterTask_t3.h>
#include <qelv/regtask/QELVRegisterTask_t4.h>
#include <qelv/regtask/QELVRegisterTask_v2.h>

#include <onnc/Support/FatalError.h>

#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <functional>

#include <memory>
#include <string>

using namespace qelv;

namespace {

struct BaseTask : QELVRegisterTask {};

TEST(RegisterTaskFactory, MakesTheTaskOfEachGeneration) {
  struct {
    const char* target;
    const char* generation;
    size_t defaults;
  } cases[] = {{"CORVU Lite", "lite", 196}, {"CORVU v2", "v2", 187}, {"CORVU T3", "t3", 192},
               {"corvu_t4", "t4", 199}};
  for (const auto& c : cases) {
    std::shared_ptr<QELVRegisterTask> t = createRegisterTask(c.target, true);
    EXPECT_EQ(c.generation, t->generation) << c.target;
    EXPECT_EQ("", t->name);
    EXPECT_EQ(c.defaults, t->registers.size()) << c.target;
    EXPECT_TRUE(createRegisterTask(c.target, false)->registers.empty()) << c.target;
    EXPECT_EQ(std::make_tuple(0, 1, 1, 0),
              std::make_tuple(t->surfaceIndex, t->surfaceMask, t->core, t->reserved));
  }
  EXPECT_NE(nullptr, dynamic_cast<QELVRegisterTask_t3*>(createRegisterTask("t3", false).get()));
}

TEST(RegisterTaskFactory, UnknownTargetIsAFatalError) {
  // Printed before the throw: the call's own standard error names it.
  const std::string err = qelv::testing::expectFatal([] { createRegisterTask("zq1530", true); },
                                                     "Meet unsupported target: zq1530");
  EXPECT_NE(std::string::npos, err.find("Meet unsupported target: zq1530")) << err;
}

TEST(RegisterTask, BaseOperationsDoNothing) {
  BaseTask t;
  t.registers[0x1004] = RegEntry{0, 0x1004, 0x5A};
  t.blockEnableMirror = 0x7F;
  for (unsigned i = 0; i < operationCount(); ++i) {
    OperationInfo op = operationAt(i);
    uint32_t result = 0;
    switch (op.kind) {
    case OperationInfo::kFieldWrite: (t.*op.fieldWrite)(1); break;
    case OperationInfo::kTensorAddress: (t.*op.tensorAddress)("x", 1, 2, 3, 4); break;
    case OperationInfo::kRawWrite: (t.*op.rawWrite)(1, 0); break;
    case OperationInfo::kSetRegister: (t.*op.setRegister)(0x1008, 1); break;
    case OperationInfo::kGetRegister: result = (t.*op.getRegister)(0x1004); break;
    case OperationInfo::kAddress: result = (t.*op.address)(); break;
    default: result = (t.*op.reader())(); break;
    }
    EXPECT_EQ(0u, result) << op.name;
  }
  ASSERT_EQ(1u, t.registers.size());
  EXPECT_EQ(0x5Au, t.registers[0x1004].value);
  EXPECT_TRUE(t.patches.empty());
  EXPECT_EQ(0u, t.opEnableMask);
}

TEST(RegisterTask, AssignmentCopiesTheRecordAndKeepsTheClass) {
  std::shared_ptr<QELVRegisterTask> v2 = createRegisterTask("v2", true);
  v2->name = "_prectrans";
  v2->core = 2;
  v2->setReg1008Bits0_1(1);
  v2->setReg1070TensorAddress("input", 0x40, 1, 2, 3);
  std::shared_ptr<QELVRegisterTask> t3 = createRegisterTask("t3", false);
  *t3 = *v2;
  EXPECT_EQ("v2", t3->generation);
  EXPECT_EQ("_prectrans", t3->name);
  EXPECT_EQ(2, t3->core);
  EXPECT_EQ(v2->registers.size(), t3->registers.size());
  EXPECT_EQ(v2->blockEnableMirror, t3->blockEnableMirror);
  EXPECT_EQ(v2->opEnableMask, t3->opEnableMask);
  ASSERT_EQ(1u, t3->patches.count("0x1070"));
  // Still a T3 task: 0x1010 bit 31 is T3's place of setReg1010Bits0_1.
  t3->setReg1010Bits0_1(1);
  EXPECT_EQ(0x80000000u, t3->registers[0x1010].value);
  *t3 = *t3;
  EXPECT_EQ(v2->registers.size(), t3->registers.size());
}

TEST(RegisterTask, DefaultMapsStayUnchanged) {
  std::shared_ptr<QELVRegisterTask> a = createRegisterTask("lite", true);
  a->setReg104CBits1_1(1);
  a->setRegister(0x1000, 7);
  EXPECT_EQ(197u, a->registers.size());
  EXPECT_EQ(196u, QELVRegisterTask_lite::defaultRegisters().size());
  EXPECT_EQ(0x8u, QELVRegisterTask_lite::defaultRegisters().at(0x104C).value);
  EXPECT_EQ(0x8u, createRegisterTask("lite", true)->getReg104CRaw());
}

TEST(RegisterTask, CommandListOfAnUnknownGeneration) {
  std::shared_ptr<QELVRegisterTask> t = createRegisterTask("v2", true);
  t->setReg1008Bits0_1(1);
  t->setReg1020Bits0_11(5);
  t->targetGeneration = TargetGeneration::Unknown;
  std::vector<RegEntry> list;
  const std::string err = qelv::testing::stderrOf([&] { EXPECT_EQ(0, t->emitRegCommands(list)); });
  EXPECT_NE(std::string::npos, err.find("Unknown platform")) << err;
  // Only the head entry of 0x1004, then the registers as usual.
  ASSERT_LE(2u, list.size());
  EXPECT_EQ(0x1004, list[0].reg);
  EXPECT_EQ(0x100C, list[1].reg);
  size_t n = 0;
  for (const RegEntry& e : list)
    n += e.reg == 0x1020 && e.value == 5;
  EXPECT_EQ(1u, n);
}

TEST(RegisterTask, SetRegistersWritesEachEntryInOrder) {
  std::shared_ptr<QELVRegisterTask> t = createRegisterTask("t3", false);
  const RegEntry entries[] = {{1, 0x1008, 1}, {0, 0x4040, 0}, {0, 0x4040, 0x41}};
  setRegisters(*t, entries, 3);
  EXPECT_EQ(0u, t->registers.at(0x1008).target);
  EXPECT_EQ(0x41u, t->getRegister(0x4040));
  EXPECT_EQ(1u, t->isBlock1Enabled());
  EXPECT_EQ(1u << 1, t->opEnableMask); // block 1 on; 0x4040 bits 0 and 6 written 1 last
}

TEST(RegisterTask, V2FieldWritesBesideTheOperations) {
  QELVRegisterTask_v2 t(false);
  t.setReg5000Bits16_2(3);
  t.setReg6000Bits0_1(1);
  t.setReg7000Bits16_1(1);
  EXPECT_EQ(0x30000u, t.registers.at(0x5000).value);
  EXPECT_EQ(0u, t.registers.at(0x5000).target);
  EXPECT_EQ(3u, t.getReg5000Bits16_2());
  EXPECT_EQ(1u, t.registers.at(0x6000).value);
  EXPECT_EQ(0x10000u, t.registers.at(0x7000).value);
}

TEST(RegisterTask, PatchKeys) {
  EXPECT_EQ("0x111c", QELVRegisterTask::patchKey(0x111C));
  EXPECT_EQ("0x701c", QELVRegisterTask::patchKey(0x701C));
  EXPECT_EQ("0x0", QELVRegisterTask::patchKey(0));
}

TEST(RegisterTask, FieldValueFits) {
  EXPECT_TRUE(fieldValueFits(1, 1, false));
  EXPECT_FALSE(fieldValueFits(2, 1, false));
  EXPECT_TRUE(fieldValueFits(0xFFFFFFFFu, 32, false));
  EXPECT_TRUE(fieldValueFits(0x0FFFFFFFu, 28, false));
  EXPECT_FALSE(fieldValueFits(0x10000000u, 28, false));
  // A two's-complement field takes negative values, and only sign-extended ones.
  EXPECT_TRUE(fieldValueFits(static_cast<uint32_t>(-5), 28, true));
  EXPECT_TRUE(fieldValueFits(static_cast<uint32_t>(-(1 << 27)), 28, true));
  EXPECT_FALSE(fieldValueFits(static_cast<uint32_t>(-(1 << 27) - 1), 28, true));
  EXPECT_FALSE(fieldValueFits(static_cast<uint32_t>(-5), 28, false));
}

TEST(RegisterTask, ValueWiderThanItsField) {
  std::shared_ptr<QELVRegisterTask> t = createRegisterTask("v2", false);
  // The field keeps its bits and the cut is remembered, to be refused where
  // the task's commands are made.
  t->setReg0030Bits12_1(3);
  EXPECT_EQ(0x1000u, t->registers[0x0030].value);
  std::vector<RegEntry> list;
  const std::string message = qelv::testing::fatalMessageOf([&] { t->emitRegCommands(list); });
  EXPECT_NE(std::string::npos, message.find("setReg0030Bits12_1: the value 0x3 does not fit the 1-bit field"))
      << message;
  // The surface jump of 0x504C takes negative values on every build.
  t->setReg504CBits3_29(static_cast<uint32_t>(-3));
  EXPECT_EQ(static_cast<uint32_t>(-3) << 4, t->registers[0x504C].value);
  EXPECT_EQ(0x0FFFFFFDu, t->getReg504CBits3_29());
}

// A cut field is a fatal error where it is read or sent, unless a later write
// of the whole field or register gave it a value that fits.
TEST(RegisterTask, CutFieldsAreRefusedWhereTheyAreReadOrSent) {
  struct Case {
    const char* name;
    const char* generation;
    std::function<void(QELVRegisterTask&)> writes;
    const char* refusal; ///< what making the task's commands says
  };
  const char* const none = "(no fatal error)";
  const char* const wide = "setReg403CBits0_13: the value 0x2327 does not fit the 13-bit field "
                           "(bits 0-12 of register 0x403C)";
  const std::vector<Case> cases = {
      {"a value that fits", "v2", [](QELVRegisterTask& t) { t.setReg403CBits0_13(0x1FFF); }, none},
      {"a wide value left", "v2", [](QELVRegisterTask& t) { t.setReg403CBits0_13(8999); }, wide},
      {"a wide value, then the tile's", "v2", [](QELVRegisterTask& t) {
         t.setReg403CBits0_13(8999);
         t.setReg403CBits0_13(1023);
       }, none},
      {"a wide value, then the whole register", "v2", [](QELVRegisterTask& t) {
         t.setReg403CBits0_13(8999);
         t.setRegister(0x403C, 5);
       }, none},
      {"a wide value, then another field of its register", "v2", [](QELVRegisterTask& t) {
         t.setReg403CBits0_13(8999);
         t.setReg403CBits16_13(1);
       }, wide},
      {"a wide value read back", "v2", [](QELVRegisterTask& t) {
         t.setReg403CBits0_13(8999);
         t.setReg5014Bits0_13(t.getReg403CBits0_13());
       }, wide},
      {"a count of none written as -1", "v2", [](QELVRegisterTask& t) { t.setReg4058Bits16_11(0u - 1u); },
       "setReg4058Bits16_11: the value 0xffffffff does not fit the 11-bit field (bits 16-26 of register 0x4058)"},
      {"an address above 28 bits", "t4",
       [](QELVRegisterTask& t) { t.setReg4020TensorAddress("y", 0x10000000u, 0, 0, 0); },
       "setReg4020TensorAddress: the value 0x10000000 does not fit the 28-bit field (bits 4-31 of register 0x4018)"},
      {"an address of 28 bits", "t4",
       [](QELVRegisterTask& t) { t.setReg4020TensorAddress("y", 0x0FFFFFF0u, 0, 0, 0); }, none},
      // Offsets and zero points are two's-complement fields.
      {"a negative input offset", "lite", [](QELVRegisterTask& t) { t.setReg1050Bits0_16(0u - 128u); }, none},
      {"a negative input offset of V2", "v2", [](QELVRegisterTask& t) { t.setReg105CBits0_16(0u - 9u); }, none},
      {"an input offset below 16 bits", "lite", [](QELVRegisterTask& t) { t.setReg1054Bits0_16(0u - 40000u); },
       "setReg1054Bits0_16: the value 0xffff63c0 does not fit the 16-bit field (bits 0-15 of register 0x1054)"},
      {"a negative input zero point", "lite", [](QELVRegisterTask& t) { t.setReg1068Bits16_16(0u - 7u); }, none},
      {"a negative pool pad value", "lite", [](QELVRegisterTask& t) { t.setReg6044Bits0_19(0u - 128u); }, none},
      {"four zero points of a pool pad", "lite", [](QELVRegisterTask& t) { t.setReg6050Bits0_19(0u - 512u); }, none},
      {"a pool pad value of T3", "t3", [](QELVRegisterTask& t) { t.setReg605CBits0_19(0u - 128u); }, none},
      {"a negated zero point of T4", "t4", [](QELVRegisterTask& t) { t.setReg4074Bits0_32(0u - 31u); }, none},
      // A field of a whole-register write (the emitters' setField).
      {"a wide field of a register", "t3",
       [](QELVRegisterTask& t) { t.writeFieldOfRegister(0x6034, 8, 4, 0x13); },
       "setField: the value 0x13 does not fit the 4-bit field (bits 8-11 of register 0x6034)"},
      {"a wide field of a register, then the tile's", "t3", [](QELVRegisterTask& t) {
         t.writeFieldOfRegister(0x6034, 8, 4, 0x13);
         t.writeFieldOfRegister(0x6034, 8, 4, 7);
       }, none},
      {"a wide field of a register, then another of its fields", "t4", [](QELVRegisterTask& t) {
         t.writeFieldOfRegister(0x6034, 0, 3, 0x13);
         t.writeFieldOfRegister(0x6034, 16, 4, 1);
       }, "setField: the value 0x13 does not fit the 3-bit field (bits 0-2 of register 0x6034)"},
      // Two's complement where the generation's table marks those bits so.
      {"a negative value of a two's-complement field of a register", "t3",
       [](QELVRegisterTask& t) { t.writeFieldOfRegister(0x6044, 0, 19, 0u - 128u); }, none},
      {"a negative value of other bits of that register", "t3",
       [](QELVRegisterTask& t) { t.writeFieldOfRegister(0x6044, 0, 18, 0u - 128u); },
       "setField: the value 0xffffff80 does not fit the 18-bit field (bits 0-17 of register 0x6044)"},
      {"a negative value of those bits on a generation that has them unsigned", "v2",
       [](QELVRegisterTask& t) { t.writeFieldOfRegister(0x6044, 0, 19, 0u - 128u); },
       "setField: the value 0xffffff80 does not fit the 19-bit field (bits 0-18 of register 0x6044)"},
      {"a negative value of an unsigned field of a register", "t3",
       [](QELVRegisterTask& t) { t.writeFieldOfRegister(0x118C, 0, 16, 0u - 1u); },
       "setField: the value 0xffffffff does not fit the 16-bit field (bits 0-15 of register 0x118C)"},
      // The requantisation multipliers, sign-extended, on every generation.
      {"a negative output multiplier of Lite", "lite", [](QELVRegisterTask& t) { t.setReg4084Bits0_16(0u - 16384u); }, none},
      {"a negative output multiplier of V2", "v2", [](QELVRegisterTask& t) { t.setReg4084Bits0_16(0u - 32768u); }, none},
      {"a negative output multiplier of T3", "t3", [](QELVRegisterTask& t) { t.setReg4084Bits0_16(0u - 1u); }, none},
      {"a negated operand multiplier of T3", "t3", [](QELVRegisterTask& t) { t.setReg4078Bits0_16(0u - 20000u); }, none},
      {"a negated operand multiplier of T4", "t4", [](QELVRegisterTask& t) { t.setReg4078Bits0_16(0u - 20000u); }, none},
      {"a multiplier past 16 bits", "t3", [](QELVRegisterTask& t) { t.setReg4084Bits0_16(0u - 32769u); },
       "setReg4084Bits0_16: the value 0xffff7fff does not fit the 16-bit field (bits 0-15 of register 0x4084)"},
      {"an unsigned field takes no negative value", "lite",
       [](QELVRegisterTask& t) { t.setReg1050Bits16_16(0u - 1u); },
       "setReg1050Bits16_16: the value 0xffffffff does not fit the 16-bit field (bits 16-31 of register 0x1050)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<QELVRegisterTask> t = createRegisterTask(c.generation, false);
    std::vector<RegEntry> list;
    EXPECT_EQ(c.refusal, qelv::testing::fatalMessageOf([&] {
                c.writes(*t);
                t->emitRegCommands(list);
              }));
  }
  // The model builder names the layer whose task holds the cut.
  std::shared_ptr<QELVRegisterTask> t = createRegisterTask("v2", false);
  t->setReg403CBits0_13(8999);
  EXPECT_EQ(std::string("conv_7: ") + wide, qelv::testing::fatalMessageOf([&] { t->checkFieldsFit("conv_7"); }));
}

} // namespace
