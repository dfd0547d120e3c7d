#pragma once
// Turns a freshly linked node set into the evaluation order of a PGraph.

#include <stdexcept>

#include "Procedural/PGraph.h"

namespace Animation::Procedural {

// A load that cannot finish; what() is the line the loader logs.
class GraphLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `graph.nodes` hold every node of the file (file order, `actor` among them) with their inputs
// linked: each entry a PNode* of a node in `graph.nodes` as an integer, 0 for an unconnected
// optional slot. Finds the output (the source of the actor's slot), refuses a graph in which a
// path from the output is longer than 101 nodes or reaches a loop, drops every node the output
// does not depend on (the actor node included), sets the flags, sorts inputs before consumers,
// inserts a release node after the last consumer of every pose but the output's, and rewrites
// every input as a position in the new order (PNode::kUnconnected for none).
// Throws GraphLoadError with the line to log; `graph` is then in no usable state. Linear in nodes
// plus connections; recursion never deeper than the depth limit.
void FinalizeGraph(PGraph& graph, const PNode& actor);

}  // namespace Animation::Procedural
