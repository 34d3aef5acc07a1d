//===- Dispatch.cpp - Which kernel executes an operator -------------------===//
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/PendingKernels.h>
#include <qelv/interpreter/WeightPacks.h>

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/Value.h>
#include <qelv/Fatal.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

namespace qelv {
namespace interp {

namespace {

// Executors enter themselves here as they are constructed and leave as they are destroyed, and
// execute() looks an operator's kind up in the map and runs what it finds. The key is the kind's
// address, so lookup compares pointers and not names. The map holds borrowed pointers and owns no
// executor.
struct Registry {
  std::map<const void*, const Executor*> byKind;
  std::vector<const void*> duplicates;
};

// A function-local static is built on first use, so an executor constructed during static
// initialization finds the registry ready whatever the order of translation units. It is also
// complete before that executor's constructor ends, so it outlives executors with static storage,
// whose destructors still use it.
Registry& registry() {
  static Registry s_Registry;
  return s_Registry;
}

std::string unqualifiedName(const std::type_info& pType) {
  int status = 0;
  // The demangler returns memory from malloc, hence std::free as the deleter. If demangling fails,
  // the mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> text(
      abi::__cxa_demangle(pType.name(), nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && text) ? text.get() : pType.name();
  // Keeps what follows the last "::". For "a::b::Foo" the match is at 4, and substr(6) gives
  // "Foo".
  const size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// An index past the operator's operand count gives null rather than an out-of-range access, so a
// table may have columns for trailing optional operands.
const onnc::Value* slotValue(const onnc::ComputeOperator& pOp, const Slot& pSlot) {
  if (pSlot.isOutput)
    return pSlot.index < pOp.getNumOfOutputs() ? pOp.getOutput(pSlot.index) : nullptr;
  return pSlot.index < pOp.getNumOfInputs() ? pOp.getInput(pSlot.index) : nullptr;
}

/// The element code of a column's tensor; kAbsent when there is none.
int slotCode(const onnc::ComputeOperator& pOp, const Slot& pSlot) {
  // Null needs its own test because isOmitted() answers false for it.
  const onnc::Value* v = slotValue(pOp, pSlot);
  return (!v || isOmitted(v)) ? kAbsent : static_cast<int>(v->kind());
}

/// The same for a graph whose initializers may have handed their data over
/// (a build's, once its weights are in their NPU forms): an initializer
/// that counts elements is present, only the empty stand-in of an omitted
/// operand is absent.
int builtSlotCode(const onnc::ComputeOperator& pOp, const Slot& pSlot) {
  const onnc::Value* v = slotValue(pOp, pSlot);
  const auto* definer = v ? dynamic_cast<const onnc::ComputeOperator*>(v->getDefine()) : nullptr;
  const auto* tensor = dynamic_cast<const onnc::Tensor*>(v);
  if (definer && onnc::Initializer::isKind(definer) && tensor && v->kind() != onnc::Value::kUndefined) {
    // Dims {3, 4} count as present even with the data gone. Dims {0}, or no dims at all, prove
    // nothing here and fall through to slotCode(), which looks at the data.
    bool counts = !tensor->dims.empty();
    for (int64_t d : tensor->dims)
      counts = counts && d > 0;
    if (counts)
      return static_cast<int>(v->kind());
  }
  return slotCode(pOp, pSlot);
}

/// A row's code in messages: a type, "absent" or "any".
const char* codeText(int pCode) {
  return pCode == kAny ? "any" : pCode == kAbsent ? "absent" : elementName(pCode);
}

std::string slotName(const Slot& pSlot) {
  return std::string(pSlot.isOutput ? "output " : "input ") + std::to_string(pSlot.index);
}

} // namespace

// The first executor of a kind keeps the entry, since emplace does not overwrite. A later one is
// only noted in duplicates, so a kind registered three times is listed there twice.
Executor::Executor(const void* pKind, const std::type_info& pType)
    : m_Kind(pKind), m_Name(unqualifiedName(pType)) {
  Registry& r = registry();
  if (!r.byKind.emplace(pKind, this).second)
    r.duplicates.push_back(pKind);
}

Executor::~Executor() {
  Registry& r = registry();
  auto it = r.byKind.find(m_Kind);
  // A duplicate never got into the map, so its destruction must not remove the entry of the
  // executor that did.
  if (it != r.byKind.end() && it->second == this)
    r.byKind.erase(it);
}

// Returns the index of the first row whose columns all fit, or -1. Row order therefore matters: a
// row with kAny placed above a more specific one hides it. Columns from kMaxColumns on are not
// compared.
int Executor::match(const onnc::ComputeOperator& pOp, bool pBuilt) const {
  // The operator's codes are gathered once, before the rows are tried. pBuilt must be set for
  // graphs whose initializers have given up their data, or those weights would read as absent.
  int codes[kMaxColumns];
  for (size_t c = 0; c < m_Columns.size() && c < kMaxColumns; ++c)
    codes[c] = pBuilt ? builtSlotCode(pOp, m_Columns[c]) : slotCode(pOp, m_Columns[c]);
  for (size_t r = 0; r < m_RowTypes.size(); ++r) {
    bool ok = true;
    for (size_t c = 0; ok && c < m_Columns.size() && c < kMaxColumns; ++c) {
      const int want = m_RowTypes[r][c];
      ok = want == kAny || want == codes[c];
    }
    if (ok)
      return static_cast<int>(r);
  }
  return -1;
}

std::string Executor::refusal(const onnc::ComputeOperator& pOp, bool pBuilt) const {
  // An executor without columns places no demand on types, so it goes straight to the attribute
  // check, as does an operator whose types fit a row.
  if (m_Columns.empty() || match(pOp, pBuilt) >= 0)
    return attributeRefusal(pOp);
  std::string types;
  for (size_t c = 0; c < m_Columns.size() && c < kMaxColumns; ++c) {
    const int code = pBuilt ? builtSlotCode(pOp, m_Columns[c]) : slotCode(pOp, m_Columns[c]);
    types += (types.empty() ? "" : ", ") + slotName(m_Columns[c]) + " " + (code == kAbsent ? "absent" : elementName(code));
  }
  return "The interpreter has no kernel for " + describe(pOp) + " with " + types;
}

// Turns the rows into a phrase for messages. Rows (float, float), (int8, int8) and (float, absent)
// become "float, int8 or (float, absent)": a row with one code throughout shrinks to that code,
// and repeated texts are listed once.
std::string Executor::acceptedTypes() const {
  std::vector<std::string> rows;
  for (const Types& row : m_RowTypes) {
    std::string text;
    bool uniform = true;
    for (size_t c = 0; c < m_Columns.size() && c < kMaxColumns; ++c) {
      uniform = uniform && (c == 0 || row[c] == row[0]);
      text += std::string(c ? ", " : "") + codeText(row[c]);
    }
    if (uniform && !m_Columns.empty())
      text = codeText(row[0]);
    else
      text = "(" + text + ")";
    if (std::find(rows.begin(), rows.end(), text) == rows.end())
      rows.push_back(text);
  }
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i)
    out += (i == 0 ? "" : i + 1 == rows.size() ? " or " : ", ") + rows[i];
  return out;
}

// The note has to be logged first because fatal() does not return. Both texts pass through "%s",
// so a percent sign in a name or note is not taken as a format.
void Executor::refuse(const onnc::ComputeOperator& pOp) const {
  if (m_Note.text)
    ::qelv::Logging(m_Note.level).printf("%s", m_Note.text);
  fatal(1, "%s", refusal(pOp).c_str());
}

void Executor::refuseAttributes(const std::string& pWhy) { fatal(1, "%s", pWhy.c_str()); }

void unwrittenKernel(const std::string& pName) {
  fatal(1, "%s is not part of this library yet", pName.c_str());
}

const Executor* findExecutor(const void* pKind) {
  const Registry& r = registry();
  auto it = r.byKind.find(pKind);
  return it == r.byKind.end() ? nullptr : it->second;
}

// The order follows the kinds' addresses, not registration, so it can differ between builds or
// runs.
std::vector<const Executor*> executors() {
  std::vector<const Executor*> all;
  for (const auto& entry : registry().byKind)
    all.push_back(entry.second);
  return all;
}

const std::vector<const void*>& duplicateKinds() { return registry().duplicates; }

// Calls run() without checking types or storage itself; match() and requireStorage() are separate
// steps.
void execute(onnc::ComputeOperator& pOp, const Context& pContext) {
  const Executor* e = findExecutor(pOp.getKindId());
  if (!e)
    fatal(1, "The interpreter does not support %s operators (%s)",
          std::string(pOp.getTypeName().data(), pOp.getTypeName().size()).c_str(),
          describe(pOp).c_str());
  e->run(pOp, pContext);
}

//===----------------------------------------------------------------------===//
// Operands
//===----------------------------------------------------------------------===//

bool isOmitted(const onnc::Value* pValue) {
  // Null is not "omitted"; callers that treat both alike test for null as well.
  if (!pValue)
    return false;
  // The one stand-in of omitted inputs, and an omitted output's own
  // ("<operator>/omitted:<j>").
  if (pValue->kind() == onnc::Value::kUndefined &&
      (pValue->getName().empty() || pValue->getName().find("/omitted:") != std::string::npos))
    return true;
  // The graph clean-up stands an empty constant in for an omitted input.
  const auto* definer = dynamic_cast<const onnc::ComputeOperator*>(pValue->getDefine());
  const auto* tensor = dynamic_cast<const onnc::Tensor*>(pValue);
  // An initializer whose data was handed over also looks like this, which is why builtSlotCode()
  // examines the dims before asking here.
  return definer && onnc::Initializer::isKind(definer) && tensor &&
         (!tensor->data || tensor->data->size == 0);
}

namespace {

// Out of range, null and omitted all come back as null. The optional accessors pass that on, while
// input() and output() end in missing(). The static_cast relies on each operand that is present
// being a Tensor.
onnc::Tensor* operand(onnc::ComputeOperator& pOp, bool pOutput, unsigned pIndex) {
  const unsigned n = pOutput ? pOp.getNumOfOutputs() : pOp.getNumOfInputs();
  if (pIndex >= n)
    return nullptr;
  onnc::Value* v = pOutput ? pOp.getOutput(pIndex) : pOp.getInput(pIndex);
  if (!v || isOmitted(v))
    return nullptr;
  return static_cast<onnc::Tensor*>(v);
}

[[noreturn]] void missing(const onnc::ComputeOperator& pOp, bool pOutput, unsigned pIndex) {
  fatal(1, "%s has no %s %u", describe(pOp).c_str(), pOutput ? "output" : "input", pIndex);
}

} // namespace

onnc::Tensor& input(onnc::ComputeOperator& pOp, unsigned pIndex) {
  onnc::Tensor* t = operand(pOp, false, pIndex);
  if (!t)
    missing(pOp, false, pIndex);
  return *t;
}

onnc::Tensor& output(onnc::ComputeOperator& pOp, unsigned pIndex) {
  onnc::Tensor* t = operand(pOp, true, pIndex);
  if (!t)
    missing(pOp, true, pIndex);
  return *t;
}

onnc::Tensor* optionalInput(onnc::ComputeOperator& pOp, unsigned pIndex) {
  return operand(pOp, false, pIndex);
}

onnc::Tensor* optionalOutput(onnc::ComputeOperator& pOp, unsigned pIndex) {
  return operand(pOp, true, pIndex);
}

void requireStorage(const onnc::ComputeOperator& pOp, const onnc::Tensor& pTensor,
                    const WeightPacks* pPacks) {
  if (pTensor.dims.empty())
    return;
  uint64_t count = 1;
  for (int64_t d : pTensor.dims) {
    // A dimension of zero or less leaves no elements to store, so no buffer is demanded.
    if (d <= 0)
      return;
    count *= static_cast<uint64_t>(d);
  }
  // For dims {2, 3} and an element size of 4, count is 6 and the buffer must hold 24 bytes. A
  // larger buffer is accepted.
  const uint64_t bytes = count * static_cast<uint64_t>(onnc::getElementSize(pTensor.kind()));
  const qelv::QELVTensor* buffer = pTensor.data.get();
  // An input whose buffer has no bytes passes if the packs stand in for it. This must precede the
  // next test, which would reject it.
  if (buffer && !buffer->bytes() && pPacks && pPacks->stoodIn(buffer))
    return;
  if (!buffer || !buffer->bytes() || buffer->memKind != kCpuMemory)
    fatal(1, "%s: tensor '%s' has no host memory for its %llu bytes", describe(pOp).c_str(),
          pTensor.getName().c_str(), static_cast<unsigned long long>(bytes));
  if (buffer->size < bytes)
    fatal(1, "%s: tensor '%s' needs %llu bytes but its memory holds %llu",
          describe(pOp).c_str(), pTensor.getName().c_str(),
          static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(buffer->size));
}

void requireStorage(const onnc::ComputeOperator& pOp, const WeightPacks* pPacks) {
  for (const onnc::Value* v : pOp.getInputs())
    if (v && !isOmitted(v))
      requireStorage(pOp, *static_cast<const onnc::Tensor*>(v), pPacks);
  // Outputs are checked without the packs, so each needs host memory of its own.
  for (const onnc::Value* v : pOp.getOutputs())
    if (v && !isOmitted(v))
      requireStorage(pOp, *static_cast<const onnc::Tensor*>(v));
}

// Gives the type and, if there is one, the quoted instance name, as in Conv "conv1". The 6 is the
// length of "(null)", used when the type name has no data.
std::string describe(const onnc::ComputeOperator& pOp) {
  const onnc::StringRef type = pOp.getTypeName();
  std::string text(type.data() ? type.data() : "(null)", type.data() ? type.size() : 6);
  if (!pOp.getInstanceName().empty())
    text += " \"" + pOp.getInstanceName() + "\"";
  return text;
}

// Codes outside the list give "undefined", so codeText() and refusal() test for kAbsent before
// calling this.
const char* elementName(int pCode) {
  switch (pCode) {
  case kFloat: return "float";
  case kUint8: return "uint8";
  case kInt8: return "int8";
  case 4: return "uint16";
  case kInt16: return "int16";
  case kInt32: return "int32";
  case kInt64: return "int64";
  case 8: return "string";
  case kBool: return "bool";
  case kFloat16: return "float16";
  case 11: return "double";
  case 12: return "uint32";
  case 13: return "uint64";
  default: return "undefined";
  }
}

} // namespace interp
} // namespace qelv
