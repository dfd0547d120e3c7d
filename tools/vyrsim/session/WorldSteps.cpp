// The session's world instructions: frames, 3D unload and load, position, cell, pose.

#include <charconv>
#include <cstdio>
#include <string>
#include <utility>

#include "Platform/Tasks.h"
#include "Rig/Math.h"
#include "Util/Ascii.h"
#include "session/SessionRunner.h"

namespace vyrsim {

namespace {
std::string Shortest(float value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}
}  // namespace

bool SessionRunner::RunWorldStep(const SessionStep& step, RE::Actor* actor) {
  switch (step.op) {
    case SessionOp::Frames:
      RunFrames(step.frames, step.seconds);
      return true;
    case SessionOp::Unload:
      world_.Set3D(actor, nullptr);
      return true;
    case SessionOp::Load:
      return Load3D(step, *actor);
    case SessionOp::Move:
      actor->SetPosition({step.position[0], step.position[1], step.position[2]});
      return true;
    case SessionOp::Cell:
      world_.MoveToCell(actor, Cell(step.text));
      return true;
    case SessionOp::Pose:
      PrintPose(*actor, step.text);
      return true;
    default:
      return true;
  }
}

void SessionRunner::RunFrames(int frames, float seconds) {
  for (int i = 0; i < frames; ++i) RunFrame(seconds);
}

void SessionRunner::RunFrame(float seconds) {
  const float dt = seconds < 0.f ? options_.frameSeconds : seconds;
  // What the plug-in set off since the last frame (a file to load) lands at the end of this one:
  // its loads are announced, however slow; other threads are waited for until they sleep.
  if (!waitedTooLong_ && !Host::WaitForBackgroundWork(10.0)) {
    waitedTooLong_ = true;
    std::fprintf(stderr, "vyrsim: the plug-in's loading takes too long; frames no longer wait for it\n");
  }
  otherThreads_.WaitUntilAsleep();
  world_.RunFrame(dt);
  gameSeconds_ += double(dt);
  ++framesRun_;
  ReleaseKeys(dt);
  if (recorder_ && (framesRun_ % recordStride_ == 0 || framesRun_ == 1)) recorder_->Record(float(gameSeconds_));
  if (totalFrames_ > kProgressAbove && (framesRun_ % ((totalFrames_ + 9) / 10) == 0 || framesRun_ == totalFrames_)) {
    std::fprintf(stderr, "vyrsim: %llu of %llu frames (%.0f%%), %.1f s of game time\n",
                 static_cast<unsigned long long>(framesRun_), static_cast<unsigned long long>(totalFrames_),
                 100.0 * double(framesRun_) / double(totalFrames_), gameSeconds_);
  }
}

bool SessionRunner::Load3D(const SessionStep& step, RE::Actor& actor) {
  if (!hasFace_.count(actor.GetFormID())) {
    if (!world_.Load3D(&actor)) return Bad(step.line, "the skeleton model does not load");
    return true;
  }
  // As the world file does for actors with a face: the face node (made when the model lacks
  // one) gets its face data before the 3D is set, since Set3D looks the face up once.
  RE::NiPointer<RE::NiAVObject> root = world_.Models().Load(actor.GetRace()->GetSkeletonModelPath());
  if (!root) return Bad(step.line, "the skeleton model does not load");
  RE::NiAVObject* faceNode = root->GetObjectByName(RE::kFaceNodeName);
  if (!faceNode && root->AsNode()) {
    RE::NiPointer<RE::NiAVObject> made(new RE::NiNode(RE::kFaceNodeName));
    root->AsNode()->AttachChild(made);
    faceNode = made.get();
  }
  if (faceNode) faceNode->CreateFaceAnimationData();
  world_.Set3D(&actor, std::move(root));
  return true;
}

void SessionRunner::PrintPose(RE::Actor& actor, const std::string& only) {
  const RE::NiPointer<RE::NiAVObject> root = actor.Get3D();
  for (const std::string& name : JointNames(actor)) {
    if (!only.empty() && !Util::EqualsIgnoreCaseAscii(name, only)) continue;
    const RE::NiAVObject* node = root ? root->GetObjectByName(name) : nullptr;
    if (!node) {
      std::printf("%s missing\n", name.c_str());
    } else {
      Rig::Float4x4 m = node->local.AsMatrix();
      m.cols[3] = Rig::simd::SetLane(m.cols[3], 3, 1.f);
      Rig::Float3 t, s;
      Rig::Quaternion q;
      if (Rig::ToAffine(m, &t, &q, &s))
        std::printf("%s %s %s %s %s %s %s %s %s\n", name.c_str(), Shortest(t.x).c_str(), Shortest(t.y).c_str(),
                    Shortest(t.z).c_str(), Shortest(q.x).c_str(), Shortest(q.y).c_str(), Shortest(q.z).c_str(),
                    Shortest(q.w).c_str(), Shortest(node->local.scale).c_str());
      else
        std::printf("%s degenerate\n", name.c_str());
    }
    if (!only.empty()) break;
  }
}

}  // namespace vyrsim
