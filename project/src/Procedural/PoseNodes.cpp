#include "Procedural/NodeFamilies.h"

namespace Animation::Procedural {

void RegisterPoseNodes() {}

}  // namespace Animation::Procedural
