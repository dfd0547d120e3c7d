#pragma once
// Each node family registers its types (PNodeRegistry::Register) from one function; the registry
// calls them all, once, when it is first used.

namespace Animation::Procedural {

void RegisterEngineNodes();   // EngineNodes.cpp: actor
void RegisterPoseNodes();     // PoseNodes.cpp: anim, pose, base_pose, blend_1d, blend_add, local_to_model, bone get/set
void RegisterValueNodes();    // ValueNodes.cpp: constants, vectors, quaternion products, filters, smooth_rand, var
void RegisterIKNodes();       // IKNodes.cpp: ik_1b, ik_2b_adj
void RegisterPhysicsNodes();  // PhysicsNodes.cpp: spring_props, spring_bone, the three constraints

}  // namespace Animation::Procedural
