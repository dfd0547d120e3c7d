#pragma once

#include <string>

namespace vyrsim {

// Writes the bundled example game folder into `folder`: the world file, a humanoid skeleton model
// (glTF, about 60 joints with human joint names including "Camera", "Eye_Target", "L_Eye" and
// "R_Eye"), the skeleton file of "HumanRace", the clips Data/VYR/Animations/Idle.glb (the player's
// own idle) and Wave.glb, and the example blend graphs beside them (ExampleGraphs.h). Returns false
// and fills `error` when a file cannot be written.
bool WriteExampleGame(const std::string& folder, std::string* error);

}  // namespace vyrsim
