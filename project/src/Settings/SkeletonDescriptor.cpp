/*
 * Keeps an editable joint list and turns it into a runtime skeleton. The list and an index from
 * lower-cased name to list position change together in AddNode, and nothing here removes or
 * reorders nodes, so an indexed position stays right. BuildRuntime only reads them: it links nodes
 * by parent name, copies the trees into the builder's raw form, then clears the control bit of
 * joints marked uncontrolled.
 */
#include "Settings/SkeletonDescriptor.h"

#include "Rig/SkeletonBuilder.h"
#include "Util/Ascii.h"

namespace Settings {

namespace {
// Both pointers are borrowed: node points into the descriptor's list and children into the joints
// vector of BuildRuntime, so neither may grow while these are in use.
struct PointerJoint {
  const SkeletonNode* node;
  std::vector<PointerJoint*> children;
};

// Iterative, so a deep chain in a file cannot exhaust the stack.
Rig::RawSkeleton::Joint ConvertJoint(const PointerJoint& top) {
  struct Frame {
    const PointerJoint* joint;
    Rig::RawSkeleton::Joint* raw;
  };
  Rig::RawSkeleton::Joint root{top.node->name, top.node->restTransform, {}};
  std::vector<Frame> stack{{&top, &root}};
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    frame.raw->children.reserve(frame.joint->children.size());
    for (const PointerJoint* child : frame.joint->children)
      frame.raw->children.push_back({child->node->name, child->node->restTransform, {}});
    // Addresses are taken only after the last push_back, so no growth can move a child that a
    // frame points to.
    for (size_t i = 0; i < frame.joint->children.size(); ++i)
      stack.push_back({frame.joint->children[i], &frame.raw->children[i]});
  }
  return root;
}
}  // namespace

// The pointer goes into the list, so an AddNode that appends can invalidate it. Renaming a node
// through it leaves the index on the old name.
SkeletonNode* SkeletonDescriptor::FindNode(std::string_view name) {
  const auto it = indexByLowerName_.find(Util::ToLowerAscii(name));
  return it == indexByLowerName_.end() ? nullptr : &nodes_[it->second];
}

void SkeletonDescriptor::AddNode(std::string_view name, std::string_view parent, const Rig::Transform& restTransform,
                                 std::optional<bool> controlled) {
  const bool isControlled = Util::EqualsIgnoreCaseAscii(name, "Camera") ? false : controlled.value_or(true);
  // The current size is the position a new node will get: with 3 nodes, a new name maps to 3 and
  // emplace_back creates nodes_[3]. A known name keeps its old position and the list does not
  // grow.
  const auto [it, inserted] = indexByLowerName_.try_emplace(Util::ToLowerAscii(name), nodes_.size());
  if (inserted) nodes_.emplace_back();
  SkeletonNode& node = nodes_[it->second];
  node.name = std::string(name);
  node.parent = std::string(parent);
  node.controlled = isControlled;
  node.restTransform = restTransform;
}

std::unique_ptr<Animation::OzzSkeleton> SkeletonDescriptor::BuildRuntime(std::string_view name) const {
  if (nodes_.empty()) return nullptr;
  // Beyond the joint limit the builder refuses anyway; stop before building the hierarchy.
  if (nodes_.size() > static_cast<size_t>(Rig::Skeleton::kMaxJoints)) return nullptr;

  std::vector<PointerJoint> joints(nodes_.size());
  for (size_t i = 0; i < nodes_.size(); ++i) joints[i].node = &nodes_[i];
  std::vector<PointerJoint*> roots;
  // An empty parent skips the lookup, so a node that itself has an empty name never adopts the
  // parentless ones. Children and roots both keep list order.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const auto parent = nodes_[i].parent.empty() ? indexByLowerName_.end()
                                                 : indexByLowerName_.find(Util::ToLowerAscii(nodes_[i].parent));
    if (parent != indexByLowerName_.end())
      joints[parent->second].children.push_back(&joints[i]);
    else
      roots.push_back(&joints[i]);
  }
  // Joints on a parent cycle are reachable from no root and are left out.
  Rig::RawSkeleton raw;
  raw.roots.reserve(roots.size());
  for (const PointerJoint* root : roots) raw.roots.push_back(ConvertJoint(*root));

  auto skeleton = std::make_unique<Animation::OzzSkeleton>();
  skeleton->data = Rig::SkeletonBuilder::Build(raw);
  if (!skeleton->data) return nullptr;
  skeleton->name = std::string(name);
  for (int j = 0; j < skeleton->data->NumJoints(); ++j) skeleton->controlledJoints.set(static_cast<size_t>(j));

  // Runtime joints are matched by name because their order comes from the builder, not from the
  // list. try_emplace keeps the lowest index when names differ only in case.
  std::unordered_map<std::string, int> firstJointByLowerName;
  const auto names = skeleton->data->JointNames();
  for (size_t j = 0; j < names.size(); ++j) firstJointByLowerName.try_emplace(Util::ToLowerAscii(names[j]), static_cast<int>(j));
  for (const SkeletonNode& node : nodes_) {
    if (node.controlled) continue;
    const auto it = firstJointByLowerName.find(Util::ToLowerAscii(node.name));
    // A node left out of the hierarchy has no runtime joint, so a miss is normal here.
    if (it != firstJointByLowerName.end()) skeleton->controlledJoints.reset(static_cast<size_t>(it->second));
  }
  return skeleton;
}

}  // namespace Settings
