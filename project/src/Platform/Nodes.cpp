#include "Platform/Nodes.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace RE {
namespace {

constexpr char Lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

NiAVObject::NiAVObject(std::string_view name) : name_(name) {}

NiAVObject::~NiAVObject() = default;

namespace detail {
namespace {
thread_local std::vector<NiAVObject*> tWalkStack;
}

std::vector<NiAVObject*> TakeWalkStack() noexcept { return std::exchange(tWalkStack, {}); }

void ReturnWalkStack(std::vector<NiAVObject*>&& stack) noexcept {
  // A walk inside a walk gives its stack back first; the larger one stays.
  if (stack.capacity() >= tWalkStack.capacity()) tWalkStack = std::move(stack);
}
}  // namespace detail

NiAVObject* NiAVObject::GetObjectByName(std::string_view name) noexcept {
  NiAVObject* found = nullptr;
  ForEachPreOrder(*this, [&](NiAVObject& node) {
    if (EqualsIgnoreCase(node.name_.view(), name)) found = &node;
    return found == nullptr;
  });
  return found;
}

BSFaceGenAnimationData* NiAVObject::CreateFaceAnimationData() {
  if (!faceData_) faceData_ = std::make_unique<BSFaceGenAnimationData>();
  return faceData_.get();
}

void NiAVObject::CopyOwnDataTo(NiAVObject& copy) const {
  copy.name_ = name_;
  copy.local = local;
  copy.restLocal = restLocal;
  copy.world = world;
  copy.previousWorld = previousWorld;
  if (faceData_) copy.faceData_ = std::make_unique<BSFaceGenAnimationData>(*faceData_);
}

NiPointer<NiAVObject> NiAVObject::CloneNodeImpl() const {
  NiPointer<NiAVObject> copy(new NiAVObject());
  CopyOwnDataTo(*copy);
  return copy;
}

NiPointer<NiAVObject> NiAVObject::Clone() const {
  NiPointer<NiAVObject> root = CloneNodeImpl();
  // (source node, its copy): the copies of the source's children are appended to the copy.
  std::vector<std::pair<const NiNode*, NiNode*>> pending;
  if (const NiNode* node = AsNode()) pending.emplace_back(node, root->AsNode());
  while (!pending.empty()) {
    const auto [source, copy] = pending.back();
    pending.pop_back();
    copy->children_.reserve(source->children_.size());
    for (const NiPointer<NiAVObject>& child : source->children_) {
      if (!child) continue;
      NiPointer<NiAVObject> childCopy = child->CloneNodeImpl();
      childCopy->parent_ = copy;
      if (const NiNode* childNode = child->AsNode()) pending.emplace_back(childNode, childCopy->AsNode());
      copy->children_.push_back(std::move(childCopy));
    }
  }
  return root;
}

bool NiNode::AttachChild(NiPointer<NiAVObject> child) {
  if (!child) return false;
  // Only a node with children can be above this one: the walk up is skipped for the rest, so a
  // tree built from the root down (or the leaves up) costs one step per node.
  const NiNode* childNode = child->AsNode();
  if (child.get() == this || (childNode && !childNode->children_.empty()))
    for (const NiAVObject* up = this; up; up = up->parent_)
      if (up == child.get()) return false;
  if (NiNode* old = child->parent_) {
    NiPointer<NiAVObject> keep = old->DetachChild(child.get());
  }
  child->parent_ = this;
  children_.push_back(std::move(child));
  return true;
}

NiPointer<NiAVObject> NiNode::DetachChild(NiAVObject* child) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [child](const NiPointer<NiAVObject>& c) { return c.get() == child; });
  if (it == children_.end()) return nullptr;
  NiPointer<NiAVObject> held = std::move(*it);
  children_.erase(it);
  held->parent_ = nullptr;
  return held;
}

NiNode::~NiNode() {
  // Children still referenced elsewhere must not keep a pointer to this node. A child whose last
  // reference is ours hands its own children over before it goes, so a deep chain is released in
  // a loop, not by one destructor inside the next.
  std::vector<NiPointer<NiAVObject>> pending;
  const auto takeChildren = [&pending](NiNode& node) {
    for (NiPointer<NiAVObject>& child : node.children_) {
      if (!child) continue;
      child->parent_ = nullptr;
      pending.push_back(std::move(child));
    }
    node.children_.clear();
  };
  takeChildren(*this);
  while (!pending.empty()) {
    NiPointer<NiAVObject> child = std::move(pending.back());
    pending.pop_back();
    if (child->GetRefCount() == 1)
      if (NiNode* node = child->AsNode()) takeChildren(*node);
    // `child` goes here, its children (when it was the last reference) already taken.
  }
}

NiPointer<NiAVObject> NiNode::CloneNodeImpl() const {
  NiPointer<NiNode> copy(new NiNode());
  CopyOwnDataTo(*copy);
  return copy;
}

BSFaceGenAnimationData* GetFaceAnimationData(NiAVObject* root) noexcept {
  NiAVObject* faceNode = root ? root->GetObjectByName(kFaceNodeName) : nullptr;
  return faceNode ? faceNode->GetFaceAnimationData() : nullptr;
}

}  // namespace RE
