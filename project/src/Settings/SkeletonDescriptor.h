#pragma once
// The editable description a runtime skeleton is built from: an ordered list of joints with their
// parent names, rest transforms and controlled flags. Offline; one thread at a time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Rig/Transform.h"
#include "Settings/OzzSkeleton.h"

namespace Settings {

struct SkeletonNode {
  std::string name;
  std::string parent;  // empty = no parent
  bool controlled = true;
  Rig::Transform restTransform;
};

class SkeletonDescriptor {
 public:
  // A node named "Camera" (any letter case) is never controlled; otherwise `controlled` when given,
  // else true. A name equal to an earlier node's ignoring ASCII case overwrites that node in place.
  void AddNode(std::string_view name, std::string_view parent, const Rig::Transform& restTransform,
               std::optional<bool> controlled = std::nullopt);

  // Null for an empty list or a hierarchy the Rig builder refuses (more than 1024 joints). Each
  // node hangs under the first node whose name equals its parent ignoring ASCII case; the others
  // are roots in list order. Every joint is controlled except the first runtime joint matching
  // (ignoring case) each node marked uncontrolled.
  std::unique_ptr<Animation::OzzSkeleton> BuildRuntime(std::string_view name) const;

  const std::vector<SkeletonNode>& Nodes() const { return nodes_; }
  SkeletonNode* FindNode(std::string_view name);

 private:
  std::vector<SkeletonNode> nodes_;
  std::unordered_map<std::string, size_t> indexByLowerName_;  // first (and only) node per folded name
};

}  // namespace Settings
