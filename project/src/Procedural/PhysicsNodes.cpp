#include "Procedural/NodeFamilies.h"

namespace Animation::Procedural {

void RegisterPhysicsNodes() {}

}  // namespace Animation::Procedural
