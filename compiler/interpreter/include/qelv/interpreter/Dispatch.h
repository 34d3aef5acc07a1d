//===- Dispatch.h - Which kernel executes an operator ---------------------===//
//
// The interpreter executes an operator through the executor registered for
// its kind. Each executor is registered from the source file that holds its
// rows or its visit, with a static Dispatch object; nothing else needs an
// edit (the visitor finds it by the operator's kind).
//
// A type table, the usual form: the tensors whose element types decide (the
// columns), then one row per accepted combination with the call of its
// kernel. The first row whose listed types all match is called, once:
//
//     // lib/dispatch/Arithmetic.cpp
//     using namespace qelv::interp;
//     static const Dispatch<onnc::Add> s_Add({in(0), in(1), out(0)}, {
//       {{kFloat, kFloat, kFloat},
//        [](onnc::Add& op, const Context&) {
//          qelv::computeAdd<float>(input(op, 0), input(op, 1), output(op, 0));
//        }},
//       {{kFloat, kFloat16, kAny}, ...},
//     });
//
// kAny leaves a column unexamined; an absent tensor (an optional operand the
// operator does not have, or an omitted one) matches kAny and kAbsent only.
// When no row matches, the run fails with onnc::FatalError naming the
// operator and its element types (a table may print its own log line first,
// see Dispatch::Note): an output left as it was would be reported as a
// result.
//
// A visit with work of its own (operand lists, several kernels in turn):
//
//     static void runTranspose(onnc::Transpose& pOp, const Context& pCtx);
//     static const Dispatch<onnc::Transpose> s_Transpose(&runTranspose);
//
// An executor whose kernels take some attribute values only (a window
// without dilations, an interpolation mode) names them in a check of its
// own, a function of the operator that returns the run's refusal or an
// empty text:
//
//     static std::string maxPoolWindow(const onnc::MaxPool& pOp);
//     static const Dispatch<onnc::MaxPool> s_MaxPool({in(0), out(0)}, {...},
//                                                    Dispatch<onnc::MaxPool>::Note(),
//                                                    &maxPoolWindow);
//
// The run calls it before any row or visit and fails with its text; a
// build calls it through Executor::refusal without running anything, so a
// build and its host run refuse the same operators with the same words. A
// kernel's own refusal belongs in a function of the attributes and dims
// that the kernel calls and the check returns (poolRefusal, resizeRefusal,
// gemmRefusal), so the two cannot drift apart.
//
// Before a row's kernel (not before a visit of its own) every present
// operand is checked to have host storage for its elements, so no kernel
// reads or writes outside a buffer the memory plan gave too little room.
//
// Every operator the interpreter executes is registered this way. The tables
// of the normalisation, pooling, reduction, soft-max, region, resize, shape,
// data-movement and recurrent operators are written (lib/dispatch/NormPool.cpp,
// Shape.cpp, Recurrent.cpp) and call kernels declared weak until they are
// written (PendingKernels.h): writing such a kernel needs no edit of a table.
//
// One executor per kind: a second registration of a kind is recorded
// (duplicateKinds()) and ignored; a test keeps that list empty.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_DISPATCH_H
#define QELV_INTERPRETER_DISPATCH_H

#include <onnc/IR/ComputeOperator.h>
#include <onnc/IR/Compute/Tensor.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <typeinfo>
#include <vector>

namespace qelv {
namespace interp {

/// Element types as the rows write them (ONNX codes); kAny: not examined,
/// kAbsent: the operand must be absent.
enum ElementCode : int8_t {
  kAny = 0,
  kFloat = 1,
  kUint8 = 2,
  kInt8 = 3,
  kInt16 = 5,
  kInt32 = 6,
  kInt64 = 7,
  kBool = 9,
  kFloat16 = 10,
  kAbsent = -1,
};

/// A tensor of the operator that a column names.
struct Slot {
  bool isOutput;
  uint8_t index;
};
constexpr Slot in(unsigned pIndex) { return Slot{false, static_cast<uint8_t>(pIndex)}; }
constexpr Slot out(unsigned pIndex) { return Slot{true, static_cast<uint8_t>(pIndex)}; }

constexpr unsigned kMaxColumns = 6;
typedef std::array<ElementCode, kMaxColumns> Types;

class WeightPacks;

/// What a kernel call receives besides its operator.
struct Context {
  /// The target generation code (0 Lite, 0x46495245 V2, 0x54524548 T3,
  /// 0x54524549 T4).
  uint32_t generation = 0;
  /// The packed convolution weights the run's interpreter keeps (none: each
  /// convolution packs its own).
  WeightPacks* packs = nullptr;
};

/// Fails the run unless every present operand of pOp has host storage for
/// the elements its dims count, or (a weight) kept blocks in pPacks that
/// stand in for it.
void requireStorage(const onnc::ComputeOperator& pOp, const WeightPacks* pPacks = nullptr);
/// The same for one tensor of pOp.
void requireStorage(const onnc::ComputeOperator& pOp, const onnc::Tensor& pTensor,
                    const WeightPacks* pPacks = nullptr);

/// The type-erased side of a registration.
class Executor {
public:
  /// Log line printed when no row matches, before the run fails.
  struct Note {
    const char* text = nullptr;
    int level = 1;
  };

  /// pType: the operator class (its unqualified name is the executor's).
  Executor(const void* pKind, const std::type_info& pType);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  virtual ~Executor();

  virtual void run(onnc::ComputeOperator& pOp, const Context& pContext) const = 0;

  /// The operator class's name ("Add", "ConvActivation").
  const std::string& name() const { return m_Name; }
  const void* kind() const { return m_Kind; }

  /// The columns and rows of a type table (empty for a visit of its own).
  const std::vector<Slot>& columns() const { return m_Columns; }
  const std::vector<Types>& rowTypes() const { return m_RowTypes; }

  /// Why a run of pOp would fail at this executor before any kernel: empty
  /// when a row takes its element types (or the executor has a visit of its
  /// own, which decides at the run) and its attribute check takes them, else
  /// the run's refusal ("The
  /// interpreter has no kernel for ..."). pBuilt: pOp is of a build's
  /// graph, whose initializers may have handed their data over; they count
  /// as present by their dims.
  /// The executor's check of pOp's attributes (see Dispatch) is asked too:
  /// its refusal comes after the element types'.
  std::string refusal(const onnc::ComputeOperator& pOp, bool pBuilt = false) const;
  /// The refusal of the executor's attribute check alone: empty when it has
  /// none or the check takes pOp.
  virtual std::string attributeRefusal(const onnc::ComputeOperator& pOp) const {
    (void)pOp;
    return std::string();
  }
  /// The element types the rows take, for messages: "float, float16 or
  /// int8" where every row has one type throughout, rows as "(float16,
  /// float, float)" where not.
  std::string acceptedTypes() const;

protected:
  /// The index of the first matching row, or -1 (pBuilt as for refusal).
  int match(const onnc::ComputeOperator& pOp, bool pBuilt = false) const;
  /// Fails the run: no row takes the operator's element types.
  [[noreturn]] void refuse(const onnc::ComputeOperator& pOp) const;
  /// Fails the run with the refusal of the attribute check.
  [[noreturn]] static void refuseAttributes(const std::string& pWhy);

  std::vector<Slot> m_Columns;
  std::vector<Types> m_RowTypes;
  Note m_Note;

private:
  const void* m_Kind;
  std::string m_Name;
};

template <typename Op>
class Dispatch : public Executor {
public:
  typedef void (*Call)(Op& pOp, const Context& pContext);
  /// The attributes' check: the run's refusal of pOp, or an empty text.
  typedef std::string (*Check)(const Op& pOp);
  struct Row {
    Types types;
    Call call;
  };

  /// A type table.
  Dispatch(std::initializer_list<Slot> pColumns, std::initializer_list<Row> pRows,
           Note pNote = Note(), Check pCheck = nullptr)
      : Executor(&Op::ID, typeid(Op)), m_Check(pCheck) {
    m_Columns.assign(pColumns.begin(), pColumns.end());
    for (const Row& row : pRows) {
      m_RowTypes.push_back(row.types);
      m_Calls.push_back(row.call);
    }
    m_Note = pNote;
  }

  /// A visit of its own.
  explicit Dispatch(Call pVisit, Check pCheck = nullptr)
      : Executor(&Op::ID, typeid(Op)), m_Visit(pVisit), m_Check(pCheck) {}

  std::string attributeRefusal(const onnc::ComputeOperator& pOp) const override {
    return m_Check ? m_Check(static_cast<const Op&>(pOp)) : std::string();
  }

  void run(onnc::ComputeOperator& pOp, const Context& pContext) const override {
    Op& op = static_cast<Op&>(pOp);
    if (m_Check) {
      const std::string why = m_Check(op);
      if (!why.empty())
        refuseAttributes(why);
    }
    if (m_Visit) {
      m_Visit(op, pContext);
      return;
    }
    const int row = match(pOp);
    if (row < 0)
      refuse(pOp);
    requireStorage(pOp, pContext.packs);
    m_Calls[row](op, pContext);
  }

private:
  std::vector<Call> m_Calls;
  Call m_Visit = nullptr;
  Check m_Check = nullptr;
};

/// The executor of a kind, or null.
const Executor* findExecutor(const void* pKind);
/// Every registered executor, in no particular order.
std::vector<const Executor*> executors();
/// Kinds registered more than once (their later registrations are ignored).
const std::vector<const void*>& duplicateKinds();

/// Runs the operator through the executor of its kind; an operator of a kind
/// without one fails the run ("The interpreter does not support ...").
void execute(onnc::ComputeOperator& pOp, const Context& pContext);

//===----------------------------------------------------------------------===//
// Operands
//===----------------------------------------------------------------------===//

/// Whether the value is the placeholder of an omitted optional operand.
bool isOmitted(const onnc::Value* pValue);

/// Input or output pIndex; the run fails when the operator has none there.
onnc::Tensor& input(onnc::ComputeOperator& pOp, unsigned pIndex);
onnc::Tensor& output(onnc::ComputeOperator& pOp, unsigned pIndex);
/// The same, or null when the operator has no such (or an omitted) operand.
onnc::Tensor* optionalInput(onnc::ComputeOperator& pOp, unsigned pIndex);
onnc::Tensor* optionalOutput(onnc::ComputeOperator& pOp, unsigned pIndex);


/// pConv's convolution (its inputs and attributes) into pOut, an int32
/// tensor of pConv's output dims with a scale and zero point of its own: the
/// values of an int8 or int16 convolution before an activation fused behind
/// it.
void convolveToInt32(onnc::ComputeOperator& pConv, onnc::Tensor& pOut, const Context& pContext);

/// The kernel of the int8 convolutions (and of the int8 Gemm they run) where
/// the tiled 32-bit sums may be taken: kInt8Tiled (the default: the
/// processor's fastest blocks), kInt8TiledAvx2 (the AVX2 forms, also on a
/// processor with AVX-512), kInt8TiledPlain (the blocks without AVX2)
/// or kInt8ElementLoop (one output element at a time, the form the others
/// are checked against).
enum Int8ConvKernel { kInt8Tiled, kInt8TiledPlain, kInt8ElementLoop, kInt8TiledAvx2 };
void setInt8ConvKernel(Int8ConvKernel pKernel);

/// "Conv \"conv1\"": the operator's type and instance name for messages.
std::string describe(const onnc::ComputeOperator& pOp);
/// The printed name of an element code ("float", "int8", ...).
const char* elementName(int pCode);

} // namespace interp
} // namespace qelv

#endif
