/*
 * Flattens a tree of raw joints into the parallel arrays of the runtime skeleton and answers
 * lookups on them. Build checks the joint count, then AddJoints walks the tree depth first,
 * filling the parent array and a list of raw joints in the same order. Names and rest poses are
 * filled from that list, so one index means the same joint in all three arrays.
 */
#include "Rig/Skeleton.h"

#include "Rig/RawSkeleton.h"
#include "Rig/SkeletonBuilder.h"

namespace Rig {

namespace {
int CountJoints(const std::vector<RawSkeleton::Joint>& joints) {
  int n = 0;
  for (const RawSkeleton::Joint& j : joints) n += 1 + CountJoints(j.children);
  return n;
}

// A root with children A and C, where A has a child B, gives the order root, A, B, C and the
// parents -1, 0, 1, 0.
void AddJoints(const std::vector<RawSkeleton::Joint>& joints, int16_t parent, std::vector<const RawSkeleton::Joint*>& order,
               std::vector<int16_t>& parents) {
  for (const RawSkeleton::Joint& j : joints) {
    const auto index = static_cast<int16_t>(order.size());
    order.push_back(&j);
    parents.push_back(parent);
    AddJoints(j.children, index, order, parents);
  }
}
}  // namespace

int RawSkeleton::NumJoints() const { return CountJoints(roots); }

bool RawSkeleton::Validate() const { return NumJoints() <= Skeleton::kMaxJoints; }

int Skeleton::FindJoint(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return static_cast<int>(i);
  return -1;
}

bool Skeleton::IsLeaf(int joint) const {
  const int next = joint + 1;
  // In this order a first child comes directly after its parent, so one entry decides.
  return next >= NumJoints() || parents_[static_cast<size_t>(next)] != joint;
}

size_t Skeleton::Size() const {
  size_t bytes = sizeof(*this) + parents_.capacity() * sizeof(int16_t) + restPoses_.capacity() * sizeof(SoaTransform) +
                 names_.capacity() * sizeof(std::string);
  for (const std::string& n : names_) bytes += n.capacity() + 1;
  return bytes;
}

std::unique_ptr<Skeleton> SkeletonBuilder::Build(const RawSkeleton& raw) {
  // Must precede AddJoints: the limit keeps its indices within int16.
  if (!raw.Validate()) return nullptr;
  auto skeleton = std::unique_ptr<Skeleton>(new Skeleton());
  std::vector<const RawSkeleton::Joint*> order;
  const int count = raw.NumJoints();
  order.reserve(static_cast<size_t>(count));
  skeleton->parents_.reserve(static_cast<size_t>(count));
  AddJoints(raw.roots, Skeleton::kNoParent, order, skeleton->parents_);

  skeleton->names_.reserve(order.size());
  // NumSoaJoints counts parents_, so this has to follow AddJoints. Five joints take two records,
  // and lanes 1 to 3 of the second stay identity.
  skeleton->restPoses_.assign(static_cast<size_t>(skeleton->NumSoaJoints()), SoaTransform::Identity());
  for (size_t i = 0; i < order.size(); ++i) {
    const RawSkeleton::Joint& j = *order[i];
    skeleton->names_.push_back(j.name);
    SoaTransform& soa = skeleton->restPoses_[i / 4];
    const int lane = static_cast<int>(i % 4);
    SetLane(soa.translation, lane, j.transform.translation);
    SetLane(soa.rotation, lane, Normalize(j.transform.rotation));
    SetLane(soa.scale, lane, j.transform.scale);
  }
  return skeleton;
}

}  // namespace Rig
