//===- QELVRegisterTask.h - The register values of one NPU task -----------===//
//
// A register task holds the register values of one NPU task: an ordered map
// from the 16-bit register address to {target, register, value}, five flag
// words and the address patches that the model build resolves. Emitters fill
// it only through its virtual operations (2,345, one slot order for every
// generation, declared in the generated Operations.inc); each generation's
// class (QELVRegisterTask_lite, _v2, _t3, _t4) binds the operations to its
// own registers and fields, and every operation it does not define keeps
// the base body: a write changes nothing, a read returns 0.
//
//     std::shared_ptr<qelv::QELVRegisterTask> t = qelv::createRegisterTask("CORVU v2", true);
//     t->setReg1008Bits0_1(1);               // enables block 1 (0x1008, 0xF008, mirror)
//     t->setReg100CBits4_4(3);               // on V2: bits 4-6 of 0x100C
//     t->setReg1070TensorAddress("input", 0x40);
//     std::vector<qelv::RegEntry> list;
//     t->emitRegCommands(list);              // the task's register commands
//
// Tasks are shared, reference-counted objects made by createRegisterTask (or
// a generation constructor inside std::make_shared); the destructor is not
// virtual (a virtual one would take operation slots) and is protected, so a
// task is only ever destroyed through its concrete class.
//
// A field holds only its own bits: a value wider than its field is kept cut
// to the field's low bits and the field is remembered as cut, since such a
// value is another value on the NPU: an emitter may set up a whole tensor's
// cube and then write each tile's, which fits, and a later write of the whole field (or of the
// register) forgets the cut. Reading a cut field, or making the command
// list of a task that still holds one, is then a fatal error naming the
// operation that wrote it ("setReg4030Bits0_13: the value 0x2327 does not
// fit the 13-bit field (bits 0-12 of register 0x4030)"). Fields marked
// signed in the register tables accept a negative value whose bits above
// the field are all ones.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_REGTASK_QELVREGISTERTASK_H
#define QELV_REGTASK_QELVREGISTERTASK_H

#include <qelv/QELVTargetType.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qelv {

/// One register of a task, 8 bytes. Bit 0 of target set keeps the entry in
/// the map but out of the command list.
struct RegEntry {
  uint16_t target;
  uint16_t reg;
  uint32_t value;
};
static_assert(sizeof(RegEntry) == 8, "a register entry is 8 bytes");

/// A register whose value is a tensor address, resolved by the model build.
struct PatchRecord {
  std::string tensorName;
  int32_t reg = 0;
  int32_t tensorIndex = 0; ///< 0 when recorded; the model build fills it in
  int32_t value = 0;       ///< the value written, unshifted
  int32_t a = 0, b = 0, c = 0;
};

/// One record of a generation's default register table, 10 bytes, packed.
struct __attribute__((packed)) DefaultRegisterRecord {
  uint16_t key;
  uint16_t target;
  uint16_t reg;
  uint32_t value;
};
static_assert(sizeof(DefaultRegisterRecord) == 10, "a default record is 10 bytes");

typedef std::map<uint16_t, RegEntry> RegisterMap;

/// Whether pValue fits a field of pWidth bits: no bit above the field, or,
/// for a two's-complement field, every bit from the field's top bit up set.
bool fieldValueFits(uint32_t pValue, unsigned pWidth, bool pSigned);

/// Whether bits [pLsb, pLsb + pWidth) of register pReg are a two's-complement
/// field of generation pGeneration ("lite", "v2", "t3", "t4"): a field write
/// of its register table that is marked so acts on exactly those bits.
bool twosComplementField(const std::string& pGeneration, uint16_t pReg, unsigned pLsb, unsigned pWidth);

/// A field that was given a value wider than itself (kept cut to its bits).
struct CutField {
  uint16_t reg;
  uint8_t lsb;
  uint8_t width;
  uint32_t value; ///< the value as the emitter gave it
  unsigned slot;  ///< the operation that wrote it
};

/// The map of a default table; the first record of a key wins.
RegisterMap buildDefaultRegisterMap(const DefaultRegisterRecord* pRecords, std::size_t pCount);

class QELVRegisterTask {
public:
  // The record. The first, second and fourth integers are only carried,
  // copied and stored in the model file.
  int32_t surfaceIndex = 0;
  int32_t surfaceMask = 1;
  int32_t core = 1; ///< the NPU core that runs the task: 1, 2 or 3
  int32_t reserved = 0;
  std::string generation; ///< "lite", "v2", "t3" or "t4"
  /// The same generation, set by each generation's constructor.
  TargetGeneration targetGeneration = TargetGeneration::Unknown;
  std::string name;       ///< set by the emitters
  RegisterMap registers;
  uint32_t auxWord0 = 0;          ///< index of the tensor holding the register list
  uint32_t auxWord1 = 0;          ///< index of the linked tensor (found by name)
  uint32_t opEnableMask = 0;      ///< unit flags kept by the enable and bypass writes
  uint32_t blockEnableMirror = 0; ///< bit N-1: block N enabled
  uint32_t emitMask = 0;          ///< interrupt mask, set by emitRegCommands
  std::map<std::string, PatchRecord> patches; ///< key "0x" + lower-case hex register
  std::vector<CutField> cutFields; ///< fields holding a value cut to their bits

#include <qelv/regtask/Operations.inc>

  /// Fills pList (emptied first) with the task's register commands: one head
  /// entry per enabled block, then the registers that are sent, in address
  /// order; sets emitMask. Returns 0.
  int emitRegCommands(std::vector<RegEntry>& pList);

  /// A fatal error naming pLayer (when given) and the first field that
  /// holds a value cut to its bits; nothing when every field fits.
  void checkFieldsFit(const std::string& pLayer = std::string()) const;

  /// Writes bits [pLsb, pLsb + pWidth) of register pReg through
  /// setRegister (the register's other bits, and its other fields' cuts,
  /// kept); a value wider than the field (for a field that the register
  /// table gives as two's complement, one whose bits from the field's top
  /// bit up are not all equal) is remembered as cut, as a field
  /// operation's is, under the name "setField".
  void writeFieldOfRegister(uint16_t pReg, unsigned pLsb, unsigned pWidth, uint32_t pValue);

  /// Records (or replaces) the address patch of register pReg.
  void addAddressPatch(const std::string& pTensorName, uint16_t pReg, int32_t pTensorIndex,
                       int32_t pValue, int32_t pA, int32_t pB, int32_t pC);

  /// The patch key of a register: "0x" and its lower-case hex digits.
  static std::string patchKey(uint16_t pReg);

  QELVRegisterTask(const QELVRegisterTask&) = default;
  /// Copies the whole record; the object keeps its own class (emitters clone
  /// a prepared task of the same generation into a fresh one with it).
  QELVRegisterTask& operator=(const QELVRegisterTask&) = default;

protected:
  QELVRegisterTask() = default;
  ~QELVRegisterTask() = default;

  // The shared bodies of the generated operations. pCheck is the operation's
  // slot times 2, plus 1 for a field that takes two's-complement values.
  void writeField(uint16_t pReg, unsigned pLsb, unsigned pWidth, uint32_t pValue, unsigned pCheck);
  uint32_t readField(uint16_t pReg, unsigned pLsb, unsigned pWidth) const;
  void writeRaw(uint16_t pReg, uint32_t pValue, uint16_t pTarget);
  void storeRegister(uint16_t pReg, uint32_t pValue);
  /// Forgets the cut fields of pReg (its whole value was written).
  void forgetCutFields(uint16_t pReg);
  void writeTensorAddress(uint16_t pReg, unsigned pLsb, unsigned pWidth, const std::string& pTensorName,
                          uint32_t pValue, int32_t pA, int32_t pB, int32_t pC, unsigned pCheck);
  void setMaskBit(unsigned pBit, uint32_t pOn) {
    opEnableMask = (opEnableMask & ~(1u << pBit)) | ((pOn & 1u) << pBit);
  }
};

/// setRegister of each entry in array order (target fields ignored).
void setRegisters(QELVRegisterTask& pTask, const RegEntry* pEntries, std::size_t pCount);

/// A new task of the generation that pTarget names ("CORVU v2", "lite", ...),
/// with a copy of the generation's default registers when pWithDefaults is
/// set, and an empty task name. A target of no generation is a fatal error
/// ("Meet unsupported target: <target>").
std::shared_ptr<QELVRegisterTask> createRegisterTask(const std::string& pTarget, bool pWithDefaults);
/// The same for a generation the caller has already parsed.
std::shared_ptr<QELVRegisterTask> createRegisterTask(TargetGeneration pGeneration, bool pWithDefaults);

/// The name of the operation in slot pSlot ("?" outside the table).
const char* operationName(unsigned pSlot);

} // namespace qelv

#endif
