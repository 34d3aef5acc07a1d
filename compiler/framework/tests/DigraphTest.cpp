//===- DigraphTest.cpp ----------------------------------------------------===//
#include <onnc/ADT/Digraph.h>

#include <gtest/gtest.h>

#include <string>

using namespace onnc;

namespace {
// Checks the order in which the breadth-first and depth-first iterators visit small graphs. Node
// and Arc pass themselves to their library bases as template arguments, which is why Arc is
// declared ahead of Node. Each test builds a graph with one-letter names, and walk() joins the
// visited letters into a string to compare.
struct Arc;
struct Node : DigraphNode<Node, Arc> {
  char name = '?';
};
struct Arc : DigraphArc<Node, Arc> {};

// Walk selects the iterator, so both orders run through the same loop.
template <typename Walk>
std::string walk(Node* pStart) {
  std::string order;
  for (digraph::PolicyNodeIterator<Walk, NonConstTraits<Node>> it(pStart); !it.isEnd(); ++it)
    order.push_back(it->name);
  return order;
}
} // anonymous namespace

TEST(DigraphTest, DiamondOrders) {
  Digraph<Node, Arc> g;
  Node *a = g.addNode(), *b = g.addNode(), *c = g.addNode(), *d = g.addNode();
  a->name = 'a', b->name = 'b', c->name = 'c', d->name = 'd';
  g.connect(*a, *b);
  g.connect(*a, *c);
  g.connect(*b, *d);
  g.connect(*c, *d);
  EXPECT_EQ("abcd", walk<digraph::BFSIterator>(a));
  // A plain depth-first walk would give "abdc"; here d waits until both of its predecessors, b and
  // c, have been visited.
  EXPECT_EQ("abcd", walk<digraph::DFSIterator>(a));
  EXPECT_EQ("d", walk<digraph::BFSIterator>(d)); // no out-arcs
  EXPECT_EQ(a, g.head());
  EXPECT_EQ(b, a->getNext());
  EXPECT_EQ(a->getFirstOut()->getTarget(), b);
  EXPECT_EQ(a->getLastOut()->getTarget(), c);
}

TEST(DigraphTest, UnreachablePredecessorBlocksANode) {
  Digraph<Node, Arc> g;
  Node *a = g.addNode(), *b = g.addNode(), *x = g.addNode(), *c = g.addNode();
  a->name = 'a', b->name = 'b', x->name = 'x', c->name = 'c';
  g.connect(*a, *b);
  g.connect(*x, *b); // x is never reached from a
  g.connect(*b, *c);
  // b has an unvisited predecessor in x, so it is held back, and c behind it is never reached
  // either.
  EXPECT_EQ("a", walk<digraph::BFSIterator>(a));
  EXPECT_EQ("a", walk<digraph::DFSIterator>(a));
}

TEST(DigraphTest, DepthFirstGoesDeepFirst) {
  Digraph<Node, Arc> g;
  Node *a = g.addNode(), *b = g.addNode(), *c = g.addNode(), *e = g.addNode();
  a->name = 'a', b->name = 'b', c->name = 'c', e->name = 'e';
  g.connect(*a, *b);
  g.connect(*a, *c);
  g.connect(*b, *e);
  EXPECT_EQ("abce", walk<digraph::BFSIterator>(a));
  // Depth-first follows b to e before it returns to c, while breadth-first finishes b and c first.
  EXPECT_EQ("abec", walk<digraph::DFSIterator>(a));
  // Two arcs between the same nodes: the target is visited once.
  g.connect(*c, *e);
  Digraph<Node, Arc> h;
  Node *p = h.addNode(), *q = h.addNode();
  p->name = 'p', q->name = 'q';
  h.connect(*p, *q);
  // The second arc gives q two incoming arcs from the same node; q must be neither held back nor
  // visited twice.
  h.connect(*p, *q);
  EXPECT_EQ("pq", walk<digraph::BFSIterator>(p));
}
