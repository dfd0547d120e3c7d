#pragma once

namespace vyrsim {

// Builds a five-joint arm, samples two clips, blends them and prints the local rotations and
// model-space positions at a few times. Returns the process exit code.
int RunRigDemo();

}  // namespace vyrsim
