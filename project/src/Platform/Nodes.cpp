#include "Platform/Nodes.h"

#include <algorithm>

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

NiAVObject* NiAVObject::GetObjectByName(std::string_view name) noexcept {
  if (EqualsIgnoreCase(name_.view(), name)) return this;
  if (NiNode* node = AsNode()) {
    for (const NiPointer<NiAVObject>& child : node->GetChildren())
      if (NiAVObject* found = child ? child->GetObjectByName(name) : nullptr) return found;
  }
  return nullptr;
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

NiPointer<NiAVObject> NiAVObject::CloneTreeImpl() const {
  NiPointer<NiAVObject> copy(new NiAVObject());
  CopyOwnDataTo(*copy);
  return copy;
}

NiPointer<NiAVObject> NiAVObject::Clone() const { return CloneTreeImpl(); }

bool NiNode::AttachChild(NiPointer<NiAVObject> child) {
  if (!child) return false;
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
  // Children still referenced elsewhere must not keep a pointer to this node.
  for (NiPointer<NiAVObject>& child : children_)
    if (child) child->parent_ = nullptr;
}

NiPointer<NiAVObject> NiNode::CloneTreeImpl() const {
  NiPointer<NiNode> copy(new NiNode());
  CopyOwnDataTo(*copy);
  copy->children_.reserve(children_.size());
  for (const NiPointer<NiAVObject>& child : children_) {
    if (!child) continue;
    NiPointer<NiAVObject> childCopy = child->Clone();
    childCopy->parent_ = copy.get();
    copy->children_.push_back(std::move(childCopy));
  }
  return copy;
}

BSFaceGenAnimationData* GetFaceAnimationData(NiAVObject* root) noexcept {
  NiAVObject* faceNode = root ? root->GetObjectByName(kFaceNodeName) : nullptr;
  return faceNode ? faceNode->GetFaceAnimationData() : nullptr;
}

}  // namespace RE
