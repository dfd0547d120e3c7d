#include "Procedural/NodeFamilies.h"

namespace Animation::Procedural {

void RegisterEngineNodes() {}

}  // namespace Animation::Procedural
