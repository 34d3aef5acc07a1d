// Compute graph: node list, arcs, walks, topological sort.
#include <gtest/gtest.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/FatalError.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>

using namespace onnc;

namespace {

// Builds graphs by hand. op() connects operators through their tensors only; the arcs that the
// walks follow have to be added with addOperand.
struct GraphTest : public ::testing::Test {
  Module module;
  ComputeGraph* g = module.createComputeGraph("g");
  int counter = 0;

  // The counter keeps names unique, because addFloatTensor returns null for a name already taken.
  Tensor* tensor() { return g->addFloatTensor("t" + std::to_string(counter++)); }

  /// An operator reading pInputs and producing one new tensor.
  template <typename Op>
  Op* op(std::initializer_list<Tensor*> pInputs) {
    Op* o = g->addOperator<Op>();
    for (Tensor* t : pInputs)
      o->addInput(*t);
    o->addOutput(*tensor());
    return o;
  }

  // The operators in node list order, which is the order that topologicalSort rewrites.
  std::vector<ComputeOperator*> order() {
    std::vector<ComputeOperator*> out;
    for (ComputeOperator& o : *g)
      out.push_back(&o);
    return out;
  }
};

TEST_F(GraphTest, SortKeepsASortedGraphAndSortsAReversedChain) {
  InputOperator* in = g->addOperator<InputOperator>();
  in->setTensor(*tensor());
  Relu* a = op<Relu>({in->getOutputTensor(0)});
  Sigmoid* b = op<Sigmoid>({a->getOutputTensor(0)});
  Tanh* c = op<Tanh>({b->getOutputTensor(0)});
  std::vector<ComputeOperator*> sorted{in, a, b, c};
  // An empty result means that every operator was placed.
  EXPECT_TRUE(g->topologicalSort().empty());
  EXPECT_EQ(order(), sorted);

  // Consumers first: a fresh graph listing the chain backwards.
  ComputeGraph* r = module.createComputeGraph("reversed");
  Tensor* t0 = r->addFloatTensor("r0");
  Tensor* t1 = r->addFloatTensor("r1");
  Tensor* t2 = r->addFloatTensor("r2");
  // The chain runs r0 to r1 to r2, but the list starts with the reader of r2 and ends with the
  // definer of r0, so the sort has to reverse it completely.
  Relu* last = r->addOperator<Relu>();
  last->addInput(*t2);
  Relu* mid = r->addOperator<Relu>();
  mid->addInput(*t1);
  mid->addOutput(*t2);
  Relu* first = r->addOperator<Relu>();
  first->addInput(*t0);
  first->addOutput(*t1);
  Initializer* init = r->addOperator<Initializer>();
  init->setTensor(*t0);
  r->topologicalSort();
  std::vector<ComputeOperator*> got;
  for (ComputeOperator& o : *r)
    got.push_back(&o);
  EXPECT_EQ(got, (std::vector<ComputeOperator*>{init, first, mid, last}));
  EXPECT_EQ(r->head(), init);
  EXPECT_EQ(r->tail(), last);
  // The links are rebuilt with the order: the former tail is now the head and must have nothing
  // before it.
  EXPECT_EQ(init->getPrevNode(), nullptr);
}

TEST_F(GraphTest, SortKeepsIndependentBranchesInterleaved) {
  InputOperator* in = g->addOperator<InputOperator>();
  in->setTensor(*tensor());
  Tensor* x = in->getOutputTensor(0);
  Relu* a1 = op<Relu>({x});
  Tanh* b1 = op<Tanh>({x});
  Relu* a2 = op<Relu>({a1->getOutputTensor(0)});
  Tanh* b2 = op<Tanh>({b1->getOutputTensor(0)});
  Add* join = op<Add>({a2->getOutputTensor(0), b2->getOutputTensor(0)});
  // Finishing one branch before the other would also be a valid order. The sort must keep the
  // listed one when no dependency forces a change.
  std::vector<ComputeOperator*> listed{in, a1, b1, a2, b2, join};
  g->topologicalSort();
  EXPECT_EQ(order(), listed);
}

TEST_F(GraphTest, SortReportsWhatItCannotPlace) {
  Tensor* orphan = tensor();  // no definer
  InputOperator* in = g->addOperator<InputOperator>();
  in->setTensor(*tensor());
  // Stuck can never be placed since nothing defines orphan, and after fails only because it reads
  // stuck's output.
  Add* stuck = op<Add>({in->getOutputTensor(0), orphan});
  Relu* after = op<Relu>({stuck->getOutputTensor(0)});
  // A cycle: p reads q's output and q reads p's.
  Tensor* pq = tensor();
  Relu* p = g->addOperator<Relu>();
  Relu* q = g->addOperator<Relu>();
  p->addInput(*pq);
  Tensor* qp = tensor();
  p->addOutput(*qp);
  q->addInput(*qp);
  q->addOutput(*pq);
  // Listed last but depending only on in, so it has to move ahead of the operators that cannot be
  // placed.
  Sigmoid* ok = op<Sigmoid>({in->getOutputTensor(0)});

  std::vector<ComputeOperator*> unplaced = g->topologicalSort();
  EXPECT_EQ(unplaced, (std::vector<ComputeOperator*>{stuck, after, p, q}));
  // Nothing is dropped: the placed ones first, then the others in their order.
  EXPECT_EQ(order(), (std::vector<ComputeOperator*>{in, ok, stuck, after, p, q}));
  EXPECT_EQ(g->getNumOfOperators(), 6u);
}

TEST_F(GraphTest, SortPlacesAShuffledGraphAfterItsProducers) {
  // A layered network (every operator reads two operators of the layer
  // before), listed in a shuffled order.
  struct Spec {
    int left, right;  // producers (-1: the graph input)
  };
  std::vector<Spec> specs;
  for (int layer = 0; layer < 6; ++layer)
    for (int k = 0; k < 5; ++k) {
      // Index of the first operator in the layer before. For layer 2 and k = 4 the base is 5, so
      // the producers are 5 + 4 = 9 and 5 + 6 % 5 = 6.
      int base = (layer - 1) * 5;
      specs.push_back(layer ? Spec{base + k, base + (k + 2) % 5} : Spec{-1, -1});
    }
  std::vector<size_t> listing(specs.size());
  for (size_t i = 0; i < listing.size(); ++i)
    listing[i] = i;
  // The constant seed gives the same listing in every run with the same standard library, so a
  // failure can be repeated.
  std::mt19937 rng(11);
  std::shuffle(listing.begin(), listing.end(), rng);

  // The outputs exist before any operator does, because in the shuffled listing a consumer is
  // often added before its producer.
  std::vector<Tensor*> outs(specs.size());
  for (Tensor*& t : outs)
    t = tensor();
  Tensor* x = tensor();
  // Indexed by spec number, not by position in the listing, so that left and right can be looked
  // up directly.
  std::vector<ComputeOperator*> ops(specs.size());
  InputOperator* in = nullptr;
  for (size_t i : listing) {
    // The input operator goes in just before entry 15 of the 30, so operators that read x are
    // likely to stand on both sides of it.
    if (!in && i == listing[listing.size() / 2])
      in = g->addOperator<InputOperator>();  // the producer of x, mid-list
    Add* a = g->addOperator<Add>();
    a->addInput(specs[i].left < 0 ? *x : *outs[specs[i].left]);
    a->addInput(specs[i].right < 0 ? *x : *outs[specs[i].right]);
    a->addOutput(*outs[i]);
    ops[i] = a;
  }
  // x gets its definer only now, after its readers were added.
  in->setTensor(*x);

  EXPECT_TRUE(g->topologicalSort().empty());
  std::vector<ComputeOperator*> sorted = order();
  ASSERT_EQ(sorted.size(), specs.size() + 1);
  // Everything depends on the input directly or through earlier layers, so no other operator can
  // come first.
  EXPECT_EQ(sorted.front(), in);
  std::map<const ComputeOperator*, size_t> at;
  for (size_t i = 0; i < sorted.size(); ++i)
    at[sorted[i]] = i;
  // Checks each edge on its own, as many orders are valid for this network.
  for (size_t i = 0; i < specs.size(); ++i)
    for (int p : {specs[i].left, specs[i].right})
      EXPECT_LT(p < 0 ? at[in] : at[ops[p]], at[ops[i]]) << "operator " << i;
  // The node links agree with the order both ways.
  EXPECT_EQ(g->tail(), sorted.back());
  for (size_t i = 1; i < sorted.size(); ++i)
    EXPECT_EQ(sorted[i]->getPrevNode(), sorted[i - 1]);
  // Sorting again changes nothing.
  EXPECT_TRUE(g->topologicalSort().empty());
  EXPECT_EQ(order(), sorted);
}

TEST_F(GraphTest, SortOfAnEmptyGraph) {
  EXPECT_TRUE(g->topologicalSort().empty());
  EXPECT_EQ(g->head(), nullptr);
}

TEST_F(GraphTest, EraseUnlinksOperatorsAndArcs) {
  InputOperator* in = g->addOperator<InputOperator>();
  in->setTensor(*tensor());
  Relu* a = op<Relu>({in->getOutputTensor(0)});
  Relu* b = op<Relu>({a->getOutputTensor(0)});
  // The last argument is the input index at the consumer. These arcs are separate from the inputs
  // that op() has already added.
  g->addOperand(*a, *in->getOutputTensor(0), 0);
  g->addOperand(*b, *a->getOutputTensor(0), 0);
  // A second arc out of in, past a and straight to b, which has to survive the removal of a.
  ComputeOperand* extra = g->addOperand(*b, *in->getOutputTensor(0), 1);
  EXPECT_EQ(module.getComputeOperands().size(), 3u);
  EXPECT_EQ(b->getFirstIn()->getNextIn(), extra);

  // The operator is taken off its tensors before it is erased from the graph.
  a->removeAllInputs();
  a->removeAllOutputs();
  g->erase(*a);
  // The arcs from in to a and from a to b are gone, and only extra is left of the three.
  EXPECT_EQ(module.getComputeOperands().size(), 1u);
  // With its neighbours removed, extra moves up to be the first arc at both of its ends.
  EXPECT_EQ(in->getFirstOut(), extra);
  EXPECT_EQ(b->getFirstIn(), extra);
  EXPECT_EQ(order(), (std::vector<ComputeOperator*>{in, b}));

  ComputeGraph* other = module.createComputeGraph("other");
  // A graph refuses an operator that it does not hold, and the operator stays in its own graph.
  EXPECT_THROW(other->erase(*in), FatalError);
  EXPECT_TRUE(g->hasOperator(in));
  g->erase(*in);
  g->erase(*b);
  EXPECT_EQ(g->head(), nullptr);
  EXPECT_EQ(g->tail(), nullptr);
  EXPECT_TRUE(module.getComputeOperands().empty());
}

TEST_F(GraphTest, WalksFollowDependencies) {
  // Diamond a -> b, a -> c, b -> d, c -> d.
  InputOperator* a = g->addOperator<InputOperator>();
  a->setTensor(*tensor());
  Relu* b = op<Relu>({a->getOutputTensor(0)});
  Tanh* c = op<Tanh>({a->getOutputTensor(0)});
  Add* d = op<Add>({b->getOutputTensor(0), c->getOutputTensor(0)});
  g->addOperand(*b, *a->getOutputTensor(0), 0);
  g->addOperand(*c, *a->getOutputTensor(0), 0);
  g->addOperand(*d, *b->getOutputTensor(0), 0);
  g->addOperand(*d, *c->getOutputTensor(0), 1);
  std::vector<ComputeOperator*> bfs, dfs;
  for (auto it = g->bfs_begin(); !it.isEnd(); ++it)
    bfs.push_back(&*it);
  for (auto it = g->dfs_begin(); !it.isEnd(); ++it)
    dfs.push_back(&*it);
  // Both walks list d once although two arcs lead to it.
  EXPECT_EQ(bfs, (std::vector<ComputeOperator*>{a, b, c, d}));
  // A plain depth-first walk would go from b straight to d. Here d waits until c, its other
  // producer, has been visited.
  EXPECT_EQ(dfs, (std::vector<ComputeOperator*>{a, b, c, d}));
}

TEST_F(GraphTest, ValuesAndPrinting) {
  Tensor* x = g->addFloatTensor("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(g->addFloatTensor("x"), nullptr);
  // Lives on the stack and is refused because the name is taken, so the module keeps pointing at
  // the first x.
  FloatTensor dup("x");
  EXPECT_FALSE(g->addValue(&dup));
  EXPECT_EQ(module.getValue("x"), x);

  Relu* r = g->addOperator<Relu>();
  r->addInput(*x);
  Tanh* t = g->addOperator<Tanh>();
  t->addInput(*x);
  std::ostringstream os;
  g->print(os);
  // Neither operator has outputs, so each line starts with the bare equals sign. The brackets are
  // empty because x has no dims, and no newline follows the last operator.
  EXPECT_EQ(os.str(), " = Relu(%x<float>[])\n = Tanh(%x<float>[])");
  r->removeAllInputs();
  t->removeAllInputs();
}

} // namespace
