// Operator classes: defaults, printing, copies, kind ids and visitor dispatch.
#include <gtest/gtest.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Module.h>
#include <onnc/IR/SecondaryNode.h>

#include <sstream>

using namespace onnc;

namespace {

// Gives only the attribute text, without operator name or operands. The const reference lets
// callers pass a temporary such as Conv().
template <typename Op>
std::string attrs(const Op& pOp) {
  std::ostringstream os;
  pOp.printAttributes(os);
  return os.str();
}

// Fixes the exact text, including attribute order and spacing. Strings are quoted, empty lists
// print as [], and booleans print as 0 or 1.
TEST(Operator, PrintAttributesExamples) {
  EXPECT_EQ(attrs(Conv()),
            "<auto_pad: \"NOTSET\", dilations: [], group: 1, kernel_shape: [], pads: [], strides: []>");
  // The stored epsilon is the float 1e-5f widened to double, about 9.9999997e-06. The printed text
  // rounds it to 1e-05, so the text alone cannot show which of the two is stored.
  EXPECT_EQ(attrs(BatchNormalization()), "<epsilon: 1e-05, momentum: 0.9>");
  EXPECT_EQ(attrs(Transpose()), "<perm: []>");
  EXPECT_EQ(attrs(Reshape()), "");
  EXPECT_EQ(attrs(Resize()),
            "<coordinate_transformation_mode: \"half_pixel\", cubic_coeff_a: -0.75, "
            "exclude_outside: 0, extrapolation_value: 0, mode: \"nearest\", "
            "nearest_mode: \"round_prefer_floor\">");
  EXPECT_EQ(attrs(cxReorg()), "<stride: 2, reverse: 0, from: \"caffe\">");
  EXPECT_EQ(attrs(cxProposal()),
            "<Base_size: 16, Feat_stride: 16, Min_size: 16, Post_nms_topn: 300, "
            "Pre_nms_topn: 6000, Image_size: [], Ratio: [], Scale: [], nms_thresh: 0.7, "
            "From: \"\">");
  // The operator also has an output_layout attribute, "snc" by default, which this text leaves
  // out. The same holds for cxLSTM below and its "sbnc".
  EXPECT_EQ(attrs(cxGRU()),
            "<activation_alpha: [], activation_beta: [], activations: [], clip: 0, "
            "direction: \"forward\", hidden_size: 0, linear_before_reset: 0, has_dropout: 0>");
  EXPECT_EQ(attrs(cxLSTM()),
            "<activation_alpha: [], activation_beta: [], activations: [], clip: 0, "
            "direction: \"forward\", hidden_size: 0, input_forget: 0, has_dropout: 0>");
  EXPECT_EQ(attrs(cxLayerNorm()), "<ElementwiseAffine: 0, Eps: 0, NormalizedShape: []>");
  // An empty pair of brackets is not the same as no text at all: cxAfterProc and cxSecondary print
  // "<>", while operators such as cxGelu print nothing.
  EXPECT_EQ(attrs(cxAfterProc()), "<>");
  EXPECT_EQ(attrs(cxSecondary()), "<>");
  EXPECT_EQ(attrs(cxGelu()), "");
  EXPECT_EQ(attrs(cxHardSwish()), "");
  EXPECT_EQ(attrs(cxMish()), "");
  EXPECT_EQ(attrs(cxSwish()), "");
  EXPECT_EQ(attrs(Add()), "");
  EXPECT_EQ(attrs(GRU()),
            "<activation_alpha: [], activation_beta: [], activations: [], clip: 0, "
            "direction: \"forward\", hidden_size: 0, linear_before_reset: 0>");
  EXPECT_EQ(attrs(ConvTranspose()),
            "<auto_pad: \"NOTSET\", dilations: [], group: 1, kernel_shape: [], "
            "output_padding: [], output_shape: [], pads: [], strides: []>");
  EXPECT_EQ(attrs(Initializer()), "<unimplemented>");
  EXPECT_EQ(attrs(Gemm()), "<alpha: 1, beta: 1, transA: 0, transB: 0>");
  EXPECT_EQ(attrs(Cast(IntAttr(6))), "<to: 6>");
  StringsAttr acts({"Sigmoid", "Tanh"});
  LSTM lstm;
  lstm.activations = acts;
  // Whole numbers lose their fraction in print: 2.0 comes out as 2, while 0.5 stays as it is.
  lstm.activation_alpha = FloatsAttr({0.5, 2.0});
  EXPECT_EQ(attrs(lstm),
            "<activation_alpha: [0.5, 2], activation_beta: [], activations: [\"Sigmoid\", "
            "\"Tanh\"], clip: 0, direction: \"forward\", hidden_size: 0, input_forget: 0>");
}

// An operator line reads outputs, then "=", the name with its attributes, then the inputs in
// brackets in slot order. Add has no attributes, so its bracket follows the name directly.
TEST(Operator, OperatorLine) {
  Tensor y("y", Value::kFloat), x("x", Value::kFloat), w("w", Value::kFloat16);
  y.dims = {1, 16, 8, 8};
  x.dims = {1, 3, 8, 8};
  w.dims = {2, 3};
  Add add;
  add.addInput(x);
  add.addInput(w);
  add.addOutput(y);
  std::ostringstream os;
  add.print(os);
  EXPECT_EQ(os.str(), "%y<float>[1, 16, 8, 8] = Add(%x<float>[1, 3, 8, 8], %w<float16>[2, 3])");
  add.removeAllInputs();
  add.removeAllOutputs();

  Initializer init;
  Tensor c("c", Value::kInt8);
  // The tensor set here is printed as the operator's output. With no inputs the brackets stay
  // empty, and a tensor without dimensions shows [].
  init.setTensor(c);
  std::ostringstream is;
  init.print(is);
  EXPECT_EQ(is.str(), "%c<int8>[] = Initializer<unimplemented>()");
}

// Most defaults checked here start as a float and are widened, so they differ from the double
// literal of the same digits: 1e-5f widened is not 1e-5. The comparisons are exact on purpose,
// since a tolerance would hide the difference.
TEST(Operator, DefaultsAreWidenedSinglePrecision) {
  EXPECT_EQ(BatchNormalization().epsilon.value(), static_cast<double>(1e-5f));
  EXPECT_NE(BatchNormalization().epsilon.value(), 1e-5);
  EXPECT_EQ(cxLRN(IntAttr(5)).alpha.value(), static_cast<double>(1e-4f));
  EXPECT_EQ(LeakyRelu().alpha.value(), static_cast<double>(0.01f));
  // Here the default is the double 0.7 itself, not a widened 0.7f.
  EXPECT_EQ(cxProposal().nms_thresh.value(), 0.7);
  EXPECT_EQ(LpNormalization().axis.value(), -1);
  EXPECT_EQ(ArgMax().keepdims.value(), 1);
  EXPECT_EQ(cxGRU().output_layout.value(), "snc");
  EXPECT_EQ(cxLSTM().output_layout.value(), "sbnc");
  EXPECT_EQ(cxDataConvert().input_type.value(), "int8");
  EXPECT_EQ(cxDataConvert().output_type.value(), "float16");
}

// An attribute's kind tag is independent of its value: setKind turns the tag into kString while
// the integer 4 stays. Both the constructor and the copy must carry the tag over instead of
// resetting it from the attribute's class.
TEST(Operator, ConstructorsCopyKindAndValue) {
  IntAttr odd(int64_t(4));
  odd.setKind(Attribute::kString);
  // The arguments follow the order in which the attributes print: auto_pad, dilations, group,
  // kernel_shape, pads, strides. `odd` is therefore the group.
  Conv conv(StringAttr("SAME_UPPER"), IntsAttr({1, 1}), odd, IntsAttr({3, 3}), IntsAttr(),
            IntsAttr({2, 2}));
  EXPECT_EQ(conv.group.kind(), Attribute::kString);
  EXPECT_EQ(conv.group.value(), 4);
  Conv copy(conv);
  EXPECT_EQ(copy.group.kind(), Attribute::kString);
  EXPECT_EQ(copy.kernel_shape.value(), (std::vector<int64_t>{3, 3}));

  cxReorg reorg(IntAttr(4), BoolAttr(true), StringAttr("darknet"));
  EXPECT_EQ(reorg.stride.value(), 4);
  EXPECT_TRUE(reorg.reverse.value());
  EXPECT_EQ(reorg.from.value(), "darknet");

  // The short constructor takes only kernel_shape and leaves the others at their defaults.
  AveragePool pool(IntsAttr({2, 2}));
  EXPECT_EQ(pool.kernel_shape.value(), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(pool.auto_pad.value(), "NOTSET");
}

// Copying an operator does not copy its emission state: `emitted` starts again at 0, and so do the
// params of cxAfterProc, where the 9 in slot 2 is not taken over.
TEST(Operator, CopiesStartUnemitted) {
  MatMul mm;
  mm.emitted = 1;
  Softmax sm;
  sm.emitted = 1;
  cxLayerNorm ln;
  ln.emitted = 1;
  cxAfterProc ap;
  ap.params[2] = 9;
  EXPECT_EQ(MatMul(mm).emitted, 0);
  EXPECT_EQ(Softmax(sm).emitted, 0);
  EXPECT_EQ(cxLayerNorm(ln).emitted, 0);
  EXPECT_EQ(cxAfterProc(ap).params[2], 0);

  CustomOperator custom("Conv");
  // The copy keeps the type name "Conv" but not the attributes, which are null in it. Code that
  // copies a custom operator has to carry them over itself.
  custom.attributes["k"] = 3;
  CustomOperator copy(custom);
  EXPECT_TRUE(copy.attributes.is_null());
  EXPECT_EQ(copy.getTypeName().str(), "Conv");
}

// isKind goes by the kind id, not by the type name: a CustomOperator named "Conv" is no Conv.
// Related classes such as Softmax and cxSoftmax13 have separate ids, and a null pointer is of no
// kind.
TEST(Operator, KindIdsDecide) {
  CustomOperator custom("Conv");
  Conv conv;
  cxSoftmax13 sm13;
  cxLSTM cxl;
  InputOperator in;
  EXPECT_EQ(custom.getTypeName().str(), "Conv");
  EXPECT_FALSE(Conv::isKind(&custom));
  EXPECT_TRUE(CustomOperator::isKind(&custom));
  EXPECT_TRUE(Conv::isKind(&conv));
  EXPECT_FALSE(Softmax::isKind(&sm13));
  EXPECT_FALSE(LSTM::isKind(&cxl));
  EXPECT_FALSE(Initializer::isKind(&in));
  EXPECT_FALSE(Conv::isKind(nullptr));
  EXPECT_FALSE(cxSecondary::isKind(nullptr));
}

// Overrides only the const overload. The using declaration keeps the other visit overloads
// visible, which a declaration of the same name would otherwise hide.
struct ConstConvVisitor : public CustomVisitor<ConstConvVisitor> {
  using ComputeVisitor::visit;
  void visit(const Conv&) override { ++constVisits; }
  int constVisits = 0;
};

// The counterpart of the visitor above: it overrides only the overload for a mutable Conv, so it
// shows which accept calls reach that one.
struct MutableConvVisitor : public CustomVisitor<MutableConvVisitor> {
  using ComputeVisitor::visit;
  void visit(Conv&) override { ++visits; }
  int visits = 0;
};

TEST(Visitor, DispatchAndForwarding) {
  Conv conv;
  const Conv& cconv = conv;
  ConstConvVisitor cv;
  conv.accept(cv);
  // The const reference selects the read-only accept, which calls the const visit directly. With
  // the forwarded call before it, the count is 2.
  cconv.accept(cv);
  EXPECT_EQ(cv.constVisits, 2);  // non-const dispatch forwards to the const visit

  MutableConvVisitor mv;
  conv.accept(mv);
  cconv.accept(mv);
  EXPECT_EQ(mv.visits, 1);  // the read-only accept does not reach visit(Conv&)

  Relu relu;
  relu.accept(cv);  // unhandled kind: nothing happens
  EXPECT_EQ(cv.constVisits, 2);

  ComputeVisitor base;
  // A custom visitor has no name of its own: both report the one of ComputeVisitor, so the name
  // cannot tell visitors apart.
  EXPECT_EQ(cv.getName(), mv.getName());
  EXPECT_EQ(cv.getName(), base.getName());
}

TEST(ComputeGraph, AddCxDataConvert) {
  Module module;
  ComputeGraph* g = module.createComputeGraph("g");
  ComputeOperator* op = g->addCxDataConvert();
  // isKind is false for null, so this also stops the test if no operator was created.
  ASSERT_TRUE(cxDataConvert::isKind(op));
  EXPECT_EQ(g->tail(), op);
  EXPECT_TRUE(g->hasOperator(op));
}

} // namespace

namespace {

// The answer depends on both operator and generation. Two of the values need the node for Softmax
// and for the output, two only for the output, and the last two for neither. Conv needs none in
// any case.
TEST(SecondaryNode, ByTargetGeneration) {
  Softmax sm;
  OutputOperator out;
  Conv conv;
  // The match is exact, not a range: 0x54524548 gives true for both operators, while 0x54524549,
  // one higher, gives false for both.
  struct Case { uint32_t gen; bool softmax, output; };
  for (Case c : {Case{0x54524548u, true, true}, Case{0x54524545u, true, true},
                 Case{0u, false, true}, Case{0x46495245u, false, true},
                 Case{0x54524549u, false, false}, Case{7u, false, false}}) {
    EXPECT_EQ(needsSecondaryNode(&sm, c.gen), c.softmax) << std::hex << c.gen;
    EXPECT_EQ(needsSecondaryNode(&out, c.gen), c.output) << std::hex << c.gen;
    EXPECT_FALSE(needsSecondaryNode(&conv, c.gen));
  }
}

} // namespace
