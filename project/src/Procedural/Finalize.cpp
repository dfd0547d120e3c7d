#include "Procedural/Finalize.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Procedural/EngineNodes.h"

namespace Animation::Procedural {

namespace {

// Deepest position allowed below the output: chains of up to 101 nodes.
constexpr int kMaxDepth = 100;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

constexpr const char* kDepthMessage = "One or more node chains exceed the max chain depth.";
constexpr const char* kSortMessage = "Failed to sort nodes (either due to a dependency loop or too many nodes.)";
constexpr const char* kInternalMessage = "Internal error: sorted nodes do not match node set.";

const PNode* Linked(std::uint64_t entry) { return reinterpret_cast<const PNode*>(static_cast<std::uintptr_t>(entry)); }

// Positions of the nodes of one node list, by address.
class NodeIndex {
 public:
  explicit NodeIndex(const std::vector<std::unique_ptr<PNode>>& nodes) {
    positions_.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) positions_.emplace(nodes[i].get(), i);
  }
  // A linked input that names no node of the list cannot come from the loader.
  std::size_t Of(const PNode* node) const {
    const auto found = positions_.find(node);
    if (found == positions_.end()) throw GraphLoadError(kInternalMessage);
    return found->second;
  }

 private:
  std::unordered_map<const PNode*, std::size_t> positions_;
};

// The longest chain below each node, computed once per node. It fails exactly when walking every
// path from the output would: some path holds more than kMaxDepth + 1 nodes, or a loop is
// reachable (a node still open is met again). A node met again later is not walked again, which
// keeps graphs that reuse a node along many paths linear.
class DepthWalk {
 public:
  DepthWalk(const std::vector<std::unique_ptr<PNode>>& nodes, const NodeIndex& index)
      : nodes_(nodes), index_(index), state_(nodes.size(), kUnseen), height_(nodes.size(), 0) {}

  void Run(std::size_t output) { Visit(output, 0); }
  bool Reached(std::size_t node) const { return state_[node] == kDone; }

 private:
  enum State : std::uint8_t { kUnseen, kOpen, kDone };

  // Nodes on the longest path starting at `node`, which is reached at `depth` below the output.
  int Visit(std::size_t node, int depth) {
    if (depth > kMaxDepth || state_[node] == kOpen) throw GraphLoadError(kDepthMessage);
    if (state_[node] == kUnseen) {
      state_[node] = kOpen;
      int below = 0;
      for (const std::uint64_t entry : nodes_[node]->inputs) {
        if (entry != 0) below = std::max(below, Visit(index_.Of(Linked(entry)), depth + 1));
      }
      state_[node] = kDone;
      height_[node] = below + 1;
    }
    if (depth + height_[node] - 1 > kMaxDepth) throw GraphLoadError(kDepthMessage);
    return height_[node];
  }

  const std::vector<std::unique_ptr<PNode>>& nodes_;
  const NodeIndex& index_;
  std::vector<State> state_;
  std::vector<int> height_;
};

// Post-order from each node in list order: inputs first, otherwise the order of the first node
// that needs them.
class TopologicalSort {
 public:
  TopologicalSort(const std::vector<std::unique_ptr<PNode>>& nodes, const NodeIndex& index)
      : nodes_(nodes), index_(index), visited_(nodes.size(), false), open_(nodes.size(), false) {
    sorted.reserve(nodes.size());
  }

  void Run() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (!visited_[i]) Visit(i, 0);
    }
  }

  std::vector<std::size_t> sorted;  // list positions, inputs before consumers

 private:
  void Visit(std::size_t node, int depth) {
    if (depth > kMaxDepth) throw GraphLoadError(kSortMessage);
    visited_[node] = true;
    open_[node] = true;
    for (const std::uint64_t entry : nodes_[node]->inputs) {
      if (entry == 0) continue;
      const std::size_t input = index_.Of(Linked(entry));
      if (open_[input]) throw GraphLoadError(kSortMessage);
      if (!visited_[input]) Visit(input, depth + 1);
    }
    open_[node] = false;
    sorted.push_back(node);
  }

  const std::vector<std::unique_ptr<PNode>>& nodes_;
  const NodeIndex& index_;
  std::vector<bool> visited_;
  std::vector<bool> open_;
};

bool IsType(const PNode& node, std::string_view typeName) {
  const PNodeTypeInfo* info = node.GetTypeInfo();
  return info != nullptr && info->typeName == typeName;
}

}  // namespace

void FinalizeGraph(PGraph& graph, const PNode& actor) {
  // 1. Output.
  if (actor.inputs.size() != 1 || actor.inputs[0] == 0) throw GraphLoadError(kInternalMessage);
  const PNode* outputNode = Linked(actor.inputs[0]);

  // 2. Depth walk.
  std::vector<std::unique_ptr<PNode>> linked = std::move(graph.nodes);
  graph.nodes.clear();
  {
    const NodeIndex index(linked);
    DepthWalk walk(linked, index);
    walk.Run(index.Of(outputNode));

    // 3. Pruning, keeping the order.
    std::vector<std::unique_ptr<PNode>> kept;
    kept.reserve(linked.size());
    for (std::size_t i = 0; i < linked.size(); ++i) {
      if (walk.Reached(i)) kept.push_back(std::move(linked[i]));
    }
    linked = std::move(kept);  // destroys the others, the actor among them
  }
  const NodeIndex index(linked);
  const std::size_t count = linked.size();
  const std::size_t output = index.Of(outputNode);

  // 4. Flags. Of equal durations the first stays.
  std::size_t longest = kNone;
  float longestDuration = 0.f;
  for (std::size_t i = 0; i < count; ++i) {
    const PNode& node = *linked[i];
    if (IsType(node, "anim")) {
      if (const auto* animation = dynamic_cast<const IAnimationNode*>(&node)) {
        const float duration = animation->GetAnimationDuration();
        if (longest == kNone || duration > longestDuration) {
          longest = i;
          longestDuration = duration;
        }
      }
    } else if (IsType(node, "base_pose")) {
      graph.usesBasePose = true;
    } else if (IsType(node, "spring_bone")) {
      graph.hasSpringBones = true;
    }
  }

  // 5. Topological sort.
  TopologicalSort sort(linked, index);
  sort.Run();
  const std::vector<std::size_t>& sorted = sort.sorted;
  if (sorted.size() != count) throw GraphLoadError(kInternalMessage);

  // 6. Release nodes. A pose is released right after its last consumer. Built in one pass: the
  // releases that follow sorted position p are grouped (counting sort by last use) in the order
  // of the released nodes' own positions, which is the order inserting them one by one from the
  // highest last use down yields when equal last uses are taken from the latest node first.
  std::vector<std::size_t> lastUse(count, 0);  // by list position, value: sorted position
  for (std::size_t p = 0; p < count; ++p) {
    const PNode& node = *linked[sorted[p]];
    lastUse[sorted[p]] = p;
    for (const std::uint64_t entry : node.inputs) {
      if (entry != 0) lastUse[index.Of(Linked(entry))] = p;
    }
  }
  std::vector<std::size_t> releaseStart(count + 1, 0);  // releases after sorted position p
  const auto isReleased = [&](std::size_t node) {
    const PNodeTypeInfo* info = linked[node]->GetTypeInfo();
    return node != output && info != nullptr && info->outputType == PValueType::Pose;
  };
  for (std::size_t node = 0; node < count; ++node) {
    if (isReleased(node)) ++releaseStart[lastUse[node] + 1];
  }
  for (std::size_t p = 0; p < count; ++p) releaseStart[p + 1] += releaseStart[p];
  std::vector<std::size_t> releaseOf(releaseStart[count]);  // released list positions
  {
    std::vector<std::size_t> fill(releaseStart.begin(), releaseStart.end() - 1);
    for (std::size_t p = 0; p < count; ++p) {
      if (isReleased(sorted[p])) releaseOf[fill[lastUse[sorted[p]]]++] = sorted[p];
    }
  }

  // 7. Indices: the final order is each sorted node followed by the releases after it.
  const std::size_t total = count + releaseOf.size();
  std::vector<std::size_t> finalPosition(count, kNone);
  std::vector<std::unique_ptr<PNode>> releases;
  std::vector<std::size_t> releasePosition;
  releases.reserve(releaseOf.size());
  releasePosition.reserve(releaseOf.size());
  std::size_t next = 0;
  for (std::size_t p = 0; p < count; ++p) {
    finalPosition[sorted[p]] = next++;
    for (std::size_t r = releaseStart[p]; r < releaseStart[p + 1]; ++r) {
      auto release = std::make_unique<PInternalCacheReleaseNode>();
      release->inputs.push_back(finalPosition[releaseOf[r]]);
      releases.push_back(std::move(release));
      releasePosition.push_back(next++);
    }
  }
  for (const auto& node : linked) {
    for (std::uint64_t& entry : node->inputs) {
      entry = (entry == 0) ? PNode::kUnconnected : finalPosition[index.Of(Linked(entry))];
    }
  }
  graph.outputIndex = finalPosition[output];
  graph.longestAnimationIndex = (longest == kNone) ? PGraph::kNone : finalPosition[longest];

  // 8. Reorder.
  std::vector<std::unique_ptr<PNode>> ordered(total);
  const auto place = [&](std::unique_ptr<PNode>& node, std::size_t position) {
    if (position >= total || ordered[position]) throw GraphLoadError(kInternalMessage);
    ordered[position] = std::move(node);
  };
  for (std::size_t i = 0; i < count; ++i) place(linked[i], finalPosition[i]);
  for (std::size_t r = 0; r < releases.size(); ++r) place(releases[r], releasePosition[r]);
  graph.nodes = std::move(ordered);
}

}  // namespace Animation::Procedural
