#pragma once
// The game's own idle animation in the simulated world: an actor may loop a clip of its own, which
// the game writes into the actor's nodes every frame before the system's hook runs.

#include <memory>

#include "Animation/OzzAnimation.h"
#include "Platform/Forms.h"
#include "Settings/OzzSkeleton.h"

namespace vyrsim {

// From now on the actor's game pose is `clip` at the actor's own looping clock: every joint of
// `skeleton` whose node the actor's 3D has is written (nodes are found again when the 3D
// changes). Thread: main thread, between frames.
void SetGameIdle(RE::Actor& actor, std::shared_ptr<Animation::OzzAnimation> clip,
                 std::shared_ptr<Animation::OzzSkeleton> skeleton);

}  // namespace vyrsim
