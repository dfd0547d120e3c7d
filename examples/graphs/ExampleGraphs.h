#pragma once
// The blend graphs shipped with the example game: one small ".bt" file per family of nodes, each a
// working recipe a user can copy. Pure text generation; any thread.

#include <string>
#include <utility>
#include <vector>

namespace examples {

// The joints and clips the example graphs name. The defaults are the example game's humanoid
// (Z up, facing +Y, arms along ±X) and its two clips; another rig of the same layout gets the same
// graphs by naming its own joints.
struct ExampleRig {
  std::string idleClip = "Idle.glb";  // relative to the graph's folder
  std::string waveClip = "Wave.glb";  // animates the right arm
  std::string head = "Head";
  std::string reachStart = "L_UpperArm";  // the arm that reaches: start, middle and end joints
  std::string reachMid = "L_Forearm";
  std::string reachEnd = "L_Hand";
  std::string springBone = "R_Hand";  // swings on a spring while the wave moves the arm
  float springLever[3] = {-1.f, 0.f, 0.f};  // from the spring bone towards its mass, bone frame
};

// (relative path under Data/VYR/Animations, JSON text) of every example graph, in a fixed order:
// IdleWave.bt (a script variable "Blend" fading between the two clips), LookAt.bt (the head aims at
// a point moved by "LookX"), Reach.bt (two-bone IK of an arm to a point moved by "ReachX/Y/Z"),
// HandSpring.bt (the waving hand swings on a spring inside a cone), HeadSway.bt (a smoothed random
// walk turns the head).
std::vector<std::pair<std::string, std::string>> ExampleBlendGraphs(const ExampleRig& rig = ExampleRig{});

}  // namespace examples
