#include "Platform/RefCount.h"

namespace RE {

NiRefObject::~NiRefObject() = default;

}  // namespace RE
