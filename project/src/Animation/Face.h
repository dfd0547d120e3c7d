#pragma once
// Face animation and eye tracking of an animated actor.
//
// Face: the game computes an actor's 104 face morph weights in its own face update, later in the
// frame than the graph's update, so a graph never writes them itself. It shares a small guarded
// record (the stub) with the process-wide registry; the face update handler finds the stub by the
// face's key and lets it fade from what the game showed into the animation's weights and back.
// The face key is the face data reached from the actor's 3D root (RE::GetFaceAnimationData), null
// when that 3D has no face. Keys are only compared, never dereferenced by the registry.
//
// Eyes: for skeletons named "HumanRace" (any letter case) the graph redirects the actor's entry of
// the game's eye-tracking table from its two eye nodes to the "Eye_Target" node and restores it
// before the 3D is rebound or the graph goes.
//
// Lock order: graph mutex → registry lock → a stub's mutex; graph mutex → the game's eye-table
// lock. The face handlers take only the registry lock and then a stub's mutex; nothing here takes
// a graph's mutex.

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "Animation/IAnimationFile.h"
#include "Platform/EyeTracking.h"
#include "Platform/FaceData.h"
#include "Platform/Nodes.h"
#include "Util/Guarded.h"

namespace Animation::Face {

static_assert(kFaceMorphCount == RE::BSFaceGenAnimationData::kMorphCount);

// The face morph state one graph shares with the face update: the weights its generator writes
// and the fade between the game's face and them. Weights are in the game's morph channel order.
// Thread: only through GuardedGraphStub, with its mutex held (writers: the graph's generator under
// the graph's mutex; reader: the face update handler).
struct GraphStub {
  static constexpr std::int32_t kSteady = 0;     // the animation's weights are shown
  static constexpr std::int32_t kFadingIn = 1;   // from startWeights into morphWeights
  static constexpr std::int32_t kFadingOut = 2;  // from morphWeights back to the game's weights

  std::int32_t state = kSteady;
  float fadeDuration = 0.f;  // seconds of the current fade
  float fadeElapsed = 0.f;   // seconds of the current fade done
  std::array<float, kFaceMorphCount> startWeights{};  // the face's weights when the fade-in began
  std::array<float, kFaceMorphCount> morphWeights{};  // written by the generator each frame

  // Restarts a fade-in from the face's current weights (array 0). A duration of 0 (or not
  // finite, or negative) shows morphWeights at the next Apply.
  void StartFadeIn(float durationSeconds, const RE::BSFaceGenAnimationData& face) noexcept;
  // Fades from morphWeights back to the game's freshly computed weights over the duration.
  void StartFadeOut(float durationSeconds) noexcept;
  // Advances the fade by `dtSeconds` and writes both of the face's weight arrays; call it right
  // after the game's face update (a fade-out blends towards what the game just computed). Returns
  // true once a fade-out has ended, leaving the game's weights untouched from then on.
  // Allocates nothing.
  bool Apply(float dtSeconds, RE::BSFaceGenAnimationData& face) noexcept;
};

// A stub with the std::mutex that guards it; created with make_shared, shared by one graph and
// the registry.
using GuardedGraphStub = Util::Guarded<GraphStub>;
using GraphStubPtr = std::shared_ptr<GuardedGraphStub>;

// Which faces the system drives: `animatedFaces` (game blinking suppressed) and `stubs` (the
// face's weights come from a stub), both keyed by face key. One process-wide instance
// (GetSingleton); separate instances exist only for tests.
// Thread: any; every member takes `lock` itself (exclusive to change the tables, shared to read
// them or to start a fade-out). Never call one while holding a stub's mutex.
class FaceAnimationRegistry {
 public:
  using FaceKey = const RE::BSFaceGenAnimationData*;

  FaceAnimationRegistry() = default;
  FaceAnimationRegistry(const FaceAnimationRegistry&) = delete;
  FaceAnimationRegistry& operator=(const FaceAnimationRegistry&) = delete;

  // Created on first use.
  static FaceAnimationRegistry& GetSingleton();

  // The face of a graph's 3D changed from `oldKey` to `newKey`. Takes old's stub (if any) and
  // puts it under new, replacing new's entry; moves old's animated mark to new. Either may be
  // null: re-keying to null forgets old entirely. Allocates nothing.
  void Rekey(FaceKey oldKey, FaceKey newKey);
  // Suppresses the game's blinking for `key` (null: nothing).
  void AddAnimatedFace(FaceKey key);
  // Makes `stub` the entry of `key`, replacing another one (null key or stub: nothing).
  void RegisterStub(FaceKey key, GraphStubPtr stub);
  // Starts the fade-out of key's stub, if it has one.
  void StartFadeOut(FaceKey key, float durationSeconds);
  // Forgets every face (the script machine dropped its data, together with all graphs).
  void Clear();

  // The blink handler's work, instead of the game's blink function: for an animated face, zero
  // both weight arrays' blink entries and return true (the game's function must not run); false
  // for any other face. Allocates nothing.
  bool OnBlinkUpdate(RE::BSFaceGenAnimationData& face);
  // The face update handler's work, after the game's face update: ApplyStub, then
  // EraseFinishedStub with what it returned. Allocates nothing.
  void OnFaceUpdate(RE::BSFaceGenAnimationData& face, float dtSeconds);
  // Its two steps. ApplyStub applies the face's stub (GraphStub::Apply, under the shared lock and
  // the stub's mutex) and returns it when its fade-out has ended, else null. EraseFinishedStub
  // then erases key's entry only while it still is `finished`: a stub registered for the face
  // after the lock was dropped stays.
  GraphStubPtr ApplyStub(RE::BSFaceGenAnimationData& face, float dtSeconds);
  void EraseFinishedStub(FaceKey key, const GraphStubPtr& finished);

  bool IsAnimatedFace(FaceKey key) const;
  // The stub registered for `key`, or null.
  GraphStubPtr FindStub(FaceKey key) const;

 private:
  struct Tables {
    std::unordered_set<FaceKey> animatedFaces;
    std::unordered_map<FaceKey, GraphStubPtr> stubs;
  };
  Util::Guarded<Tables, std::shared_mutex> lock_;
};

// Graph::AttachFace on the graph's `faceStub` and `faceKey` (call it with the graph's mutex held,
// only while the graph has its LoadedData).
// attach: nothing without a face key. A held stub restarts its fade-in from the face's current
// weights and is made key's entry again if the registry lost it (a faceless 3D in between drops
// it); otherwise a new stub is created, fading in, stored in `faceStub` and registered under the
// key. The caller then hands `faceStub` to its generator.
// detach: nothing without a held stub; otherwise key's stub starts fading out and `faceStub` is
// dropped (the registry alone keeps it until the fade-out ends).
void AttachFace(GraphStubPtr& faceStub, RE::BSFaceGenAnimationData* faceKey, bool attach, float durationSeconds,
                FaceAnimationRegistry& registry = FaceAnimationRegistry::GetSingleton());

// True for the skeleton whose actors get eye redirection: "HumanRace" in any ASCII letter case.
bool UsesEyeTargets(std::string_view skeletonName) noexcept;

// The eye nodes of a graph's 3D (LoadedData's `eyes`), each held by a counted reference from
// Lookup until the next Lookup or destruction, so a node the table gets back on restore is
// always alive. Null when missing. Thread: the graph's, under its mutex.
struct EyeTargetNodes {
  RE::NiPointer<RE::NiAVObject> left;    // "L_Eye"
  RE::NiPointer<RE::NiAVObject> right;   // "R_Eye"
  RE::NiPointer<RE::NiAVObject> target;  // "Eye_Target"

  // Looks the three nodes up in root's subtree (the game's find-by-name: ASCII case-insensitive,
  // root included, first in pre-order), replacing the earlier ones; a null root clears them.
  // True when all three were found.
  bool Lookup(RE::NiAVObject* root);
};

// Graph::ApplyEyeTargets: under the table's lock, points the first entry holding (left, right)
// at (target, target). Nothing (false) without eyes, a table, all three nodes, or such an entry.
bool ApplyEyeTargets(const EyeTargetNodes* eyes,
                     Game::EyeTrackingTable* table = Game::EyeTrackingTable::GetSingleton());
// Graph::RestoreEyeTargets: under the table's lock, gives the first entry holding (target, target)
// back (left, right). Nothing (false) without eyes, a table, all three nodes, or such an entry.
bool RestoreEyeTargets(const EyeTargetNodes* eyes,
                       Game::EyeTrackingTable* table = Game::EyeTrackingTable::GetSingleton());

}  // namespace Animation::Face
