#include "Procedural/NodeFamilies.h"

namespace Animation::Procedural {

void RegisterIKNodes() {}

}  // namespace Animation::Procedural
