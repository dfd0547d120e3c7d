#pragma once
// Scene nodes of the game: `RE::NiAVObject` (any node) and `RE::NiNode` (a node with children),
// with the game's 64-byte local transform `RE::NiTransform`.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "Platform/Api.h"
#include "Platform/FaceData.h"
#include "Platform/FixedString.h"
#include "Platform/RefCount.h"
#include "Rig/Math.h"

namespace RE {

struct NiPoint3 {
  float x = 0.f, y = 0.f, z = 0.f;
  friend constexpr bool operator==(NiPoint3, NiPoint3) = default;
};

// A node's local transform, parent space, game units. Three rotation rows of four floats (the
// fourth of each is padding), then translation and one uniform scale: byte for byte a
// `Rig::Float4x4` in which row r is matrix column r, the translation is column 3 and the scale sits
// where column 3's w would be. A pose written by the system holds the scaled axes and scale 1.
struct alignas(16) NiTransform {
  float rotate[3][4];
  float translate[3];
  float scale;

  static NiTransform Identity() noexcept {
    return {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}, {0, 0, 0}, 1.f};
  }
  // The same 64 bytes viewed as a matrix (column 3's w is the scale, not 1).
  Rig::Float4x4 AsMatrix() const noexcept {
    Rig::Float4x4 m;
    std::memcpy(&m, this, sizeof(m));
    return m;
  }
  static NiTransform FromMatrix(const Rig::Float4x4& m) noexcept {
    NiTransform t;
    std::memcpy(&t, &m, sizeof(t));
    return t;
  }
  // The affine matrix the node stands for: axis columns times the uniform scale, column 3 = (t, 1).
  Rig::Float4x4 ToAffine() const noexcept {
    const Rig::SimdFloat4 s = Rig::simd::Splat(scale);
    Rig::Float4x4 m = AsMatrix();
    m.cols[0] = Rig::simd::Mul(m.cols[0], s);
    m.cols[1] = Rig::simd::Mul(m.cols[1], s);
    m.cols[2] = Rig::simd::Mul(m.cols[2], s);
    m.cols[3] = Rig::simd::SetLane(m.cols[3], 3, 1.f);
    return m;
  }
};
static_assert(sizeof(NiTransform) == 64 && sizeof(NiTransform) == sizeof(Rig::Float4x4));
static_assert(offsetof(NiTransform, rotate) == 0 && offsetof(NiTransform, translate) == 48 &&
              offsetof(NiTransform, scale) == 60);

class NiNode;

// A scene node: name, parent (a raw back pointer, maintained by NiNode::AttachChild), local,
// world and previous-world transforms, the transform-update mark and optional face data.
// Thread: the tree is built and changed on the main thread between frames; during an actor's
// animation update only that update touches its nodes' transforms; the world update (main
// thread) writes `world` and `previousWorld`. Reference counted: hold it through NiPointer.
class VYR_GAME_API NiAVObject : public NiRefObject {
 public:
  explicit NiAVObject(std::string_view name = {});

  const BSFixedString& GetName() const noexcept { return name_; }
  void SetName(std::string_view name) { name_ = BSFixedString(name); }
  NiNode* GetParent() const noexcept { return parent_; }

  virtual NiNode* AsNode() noexcept { return nullptr; }
  const NiNode* AsNode() const noexcept { return const_cast<NiAVObject*>(this)->AsNode(); }

  // First node of this subtree (this node included, pre-order, children in order) whose name
  // equals `name` ignoring ASCII letter case; null when none.
  NiAVObject* GetObjectByName(std::string_view name) noexcept;
  const NiAVObject* GetObjectByName(std::string_view name) const noexcept {
    return const_cast<NiAVObject*>(this)->GetObjectByName(name);
  }

  // Asks the game to recompute world transforms from the locals (set after writing a pose). The
  // world update runs every frame anyway; it counts and clears the mark.
  void MarkForTransformUpdate() noexcept { transformUpdateMarked_.store(true, std::memory_order_relaxed); }
  bool IsMarkedForTransformUpdate() const noexcept { return transformUpdateMarked_.load(std::memory_order_relaxed); }
  bool ClearTransformUpdateMark() noexcept { return transformUpdateMarked_.exchange(false, std::memory_order_relaxed); }

  // Face data owned by this node (the model's face node), or null.
  BSFaceGenAnimationData* GetFaceAnimationData() noexcept { return faceData_.get(); }
  // Gives this node face data (all weights 0) unless it has some; returns it. Do it on the model
  // prototype (or before the tree becomes an actor's 3D): Set3D looks the face up once.
  BSFaceGenAnimationData* CreateFaceAnimationData();

  // Deep copy of this subtree: names, transforms, face data; the copy's root has no parent.
  // Iterative: any depth.
  NiPointer<NiAVObject> Clone() const;

  // Local transform, written by the game's pose and by the system's pose.
  NiTransform local = NiTransform::Identity();
  // The model's rest local: what the game's own animation writes when it has no idle pose.
  NiTransform restLocal = NiTransform::Identity();
  // Model-to-world matrix of this frame, and of the frame before (copied before each update).
  Rig::Float4x4 world = Rig::Float4x4::Identity();
  Rig::Float4x4 previousWorld = Rig::Float4x4::Identity();

 protected:
  ~NiAVObject() override;
  // Copies this node's own data (not its children) into `copy`.
  void CopyOwnDataTo(NiAVObject& copy) const;
  // A new node of this node's kind with its own data and no children.
  virtual NiPointer<NiAVObject> CloneNodeImpl() const;

 private:
  friend class NiNode;

  BSFixedString name_;
  NiNode* parent_ = nullptr;
  std::atomic<bool> transformUpdateMarked_{false};
  std::unique_ptr<BSFaceGenAnimationData> faceData_;
};

// A node with children, which it holds by counted references in order.
// Thread: as NiAVObject.
class VYR_GAME_API NiNode : public NiAVObject {
 public:
  explicit NiNode(std::string_view name = {}) : NiAVObject(name) {}

  NiNode* AsNode() noexcept override { return this; }

  const std::vector<NiPointer<NiAVObject>>& GetChildren() const noexcept { return children_; }
  // Appends `child`, first detaching it from its previous parent. Null, this node or one of its
  // ancestors is refused (false).
  bool AttachChild(NiPointer<NiAVObject> child);
  // Removes `child` if it is a child of this node; returns the reference it held (null otherwise).
  NiPointer<NiAVObject> DetachChild(NiAVObject* child);

 protected:
  // Releases the subtree without recursing on its depth.
  ~NiNode() override;
  NiPointer<NiAVObject> CloneNodeImpl() const override;

 private:
  friend class NiAVObject;

  std::vector<NiPointer<NiAVObject>> children_;
};

// Calls `visit(node)` for every node of the subtree of `root` in pre-order (the root first,
// children in order), without recursing on its depth; `visit` returns false to stop the walk. The
// tree must not change during the walk. No allocation once the calling thread has walked a tree
// as large (the stack is kept per thread; a walk inside a walk gets its own).
template <class Visit>
void ForEachPreOrder(NiAVObject& root, Visit&& visit);

namespace detail {
// The calling thread's kept walk stack (empty), and giving it back.
VYR_GAME_API std::vector<NiAVObject*> TakeWalkStack() noexcept;
VYR_GAME_API void ReturnWalkStack(std::vector<NiAVObject*>&& stack) noexcept;
}  // namespace detail

template <class Visit>
void ForEachPreOrder(NiAVObject& root, Visit&& visit) {
  std::vector<NiAVObject*> stack = detail::TakeWalkStack();
  stack.push_back(&root);
  while (!stack.empty()) {
    NiAVObject* node = stack.back();
    stack.pop_back();
    if (!visit(*node)) break;
    if (NiNode* asNode = node->AsNode()) {
      const std::vector<NiPointer<NiAVObject>>& children = asNode->GetChildren();
      for (auto child = children.rbegin(); child != children.rend(); ++child)
        if (*child) stack.push_back(child->get());
    }
  }
  stack.clear();
  detail::ReturnWalkStack(std::move(stack));
}

// The name of the node that owns a model's face data.
inline constexpr std::string_view kFaceNodeName = "FaceGenNode";

// The face data reached from a 3D root through its face node (kFaceNodeName); null when the model
// has no face node or the node has no face data.
VYR_GAME_API BSFaceGenAnimationData* GetFaceAnimationData(NiAVObject* root) noexcept;

}  // namespace RE
