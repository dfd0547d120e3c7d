#include "Procedural/NodeFamilies.h"

namespace Animation::Procedural {

void RegisterValueNodes() {}

}  // namespace Animation::Procedural
