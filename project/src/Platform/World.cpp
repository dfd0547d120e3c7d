/*
 * Runs a simulated game session: a registry of forms and actors, and a frame loop that calls the
 * game's functions through hook points. The world looks up a hook point's current target just
 * before calling it, so a replaced function takes effect at the next call. The GameFunctions
 * bodies carry no world argument and reach the live one through a process-wide pointer, which the
 * constructor claims and the destructor clears. Within a frame, local transforms are written in
 * parallel, and the main thread then turns them into world transforms and updates faces. Tasks and
 * script calls come last, after the frame's actor list has been emptied.
 */
#include "Platform/World.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "Platform/Messaging.h"
#include "Platform/Modules.h"
#include "Platform/Tasks.h"

namespace Game {
namespace {

std::atomic<World*> gWorld{nullptr};

constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kPi = 3.14159265358979323846f;

// Has to run before this frame's world transforms are computed, as they overwrite `world` in
// place.
void CopyWorldToPrevious(RE::NiAVObject& root) {
  RE::ForEachPreOrder(root, [](RE::NiAVObject& node) {
    node.previousWorld = node.world;
    return true;
  });
}

// Resetting the locals each time gives the idle pose the same base every frame, so its offsets
// don't pile up on those of the frame before.
void WriteRestPose(RE::NiAVObject& root) {
  RE::ForEachPreOrder(root, [](RE::NiAVObject& node) {
    node.local = node.restLocal;
    return true;
  });
}

// Pre-order: a node's parent has its world of this frame before the node is reached.
void UpdateWorldTransforms(RE::NiAVObject& root, const Rig::Float4x4& placement) {
  RE::ForEachPreOrder(root, [&root, &placement](RE::NiAVObject& node) {
    // The root is recognised by address and takes the placement even if it has a parent node.
    const RE::NiNode* parent = &node == &root ? nullptr : node.GetParent();
    // The parent stands on the left, so the node's local applies first. With an unrotated
    // placement at (100, 0, 0) and a root local that only moves by (0, 0, 5), the root's world
    // position is (100, 0, 5).
    node.world = (parent ? parent->world : placement) * node.local.ToAffine();
    return true;
  });
}

// Scale is fixed at 1, so any sizing has to come from the nodes' locals. With angle (0, 0, pi/2),
// pitch and roll are identity and only the heading turns the actor.
Rig::Float4x4 Placement(const RE::TESObjectREFR& ref) {
  const RE::NiPoint3 p = ref.GetPosition();
  const RE::NiPoint3 a = ref.GetAngle();
  const Rig::Quaternion heading = Rig::QuaternionFromAxisAngle({0, 0, 1}, a.z);
  const Rig::Quaternion pitch = Rig::QuaternionFromAxisAngle({1, 0, 0}, a.x);
  const Rig::Quaternion roll = Rig::QuaternionFromAxisAngle({0, 1, 0}, a.y);
  return Rig::Float4x4::FromAffine({p.x, p.y, p.z}, heading * pitch * roll, {1, 1, 1});
}

// Adds nothing unless both eyes are found. Callers remove the actor's old entry first, so a model
// lacking an eye leaves the actor without an entry.
void AddEyeEntry(EyeTrackingTable& table, const RE::Actor* actor, RE::NiAVObject* root) {
  if (!root) return;
  RE::NiAVObject* left = root->GetObjectByName("L_Eye");
  RE::NiAVObject* right = root->GetObjectByName("R_Eye");
  if (left && right) table.Add(actor, RE::NiPointer<RE::NiAVObject>(left), RE::NiPointer<RE::NiAVObject>(right));
}

// The two weight arrays are kept equal for the indices written here; `index` must lie within both.
void SetBothArrays(RE::BSFaceGenAnimationData& face, std::size_t index, float weight) {
  face.weights[0][index] = weight;
  face.weights[1][index] = weight;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The game's own functions

void GameFunctions::PerformInputProcessing(RE::PlayerCamera*, const RE::InputEvent*) {}

bool GameFunctions::DropAllRunningData(RE::BSScript::Internal::VirtualMachine*) {
  World* world = World::Get();
  if (world && world->onScriptReset_) world->onScriptReset_();
  return true;
}

// The untyped arguments must be exactly what SwitchPlayerPerspective passes: the eye table first,
// then the camera. The view is flipped first, then the player's eye entry is rebuilt from the
// current 3D.
bool GameFunctions::HandlePlayerPerspectiveSwitch(void* handler, void* camera) {
  if (auto* cam = static_cast<RE::PlayerCamera*>(camera)) cam->SetFirstPerson(!cam->IsInFirstPerson());
  auto* table = static_cast<EyeTrackingTable*>(handler);
  World* world = World::Get();
  RE::PlayerCharacter* player = world ? world->GetPlayer() : nullptr;
  if (table && player) {
    table->Remove(player);
    const RE::NiPointer<RE::NiAVObject> root = player->Get3D();
    AddEyeEntry(*table, player, root.get());
  }
  return true;
}

bool GameFunctions::Set3D(RE::Actor* actor, RE::NiAVObject* root, bool, bool) {
  if (!actor) return false;
  RE::NiPointer<RE::NiAVObject> old;  // released after the lock: it may free a whole tree
  {
    std::unique_lock lock(actor->loaded3DMutex_);
    // Setting the same root again reports false and leaves the eye table alone.
    if (actor->loaded3D_.get() == root) return false;
    old = std::move(actor->loaded3D_);
    actor->loaded3D_.reset(root);
    // The face pointer is replaced under the same lock as the root it was taken from, so the two
    // change together.
    actor->face_ = RE::GetFaceAnimationData(root);
  }
  // `old` still holds the previous tree here; it is let go only on return, once the eye entry has
  // been replaced.
  if (World* world = World::Get()) {
    world->EyeTable().Remove(actor);
    AddEyeEntry(world->EyeTable(), actor, root);
  }
  return true;
}

void GameFunctions::UpdateAnimationGraphManager(RE::IAnimationGraphManagerHolder* holder,
                                                RE::BSAnimationUpdateData* data, void*) {
  RE::Actor* actor = RE::Actor::FromGraphHolder(holder);
  // A skipped pose leaves the locals exactly as they were, without even the reset to rest.
  if (!actor || !data || data->ShouldSkipPose()) return;
  const RE::NiPointer<RE::NiAVObject> root = actor->Get3D();
  if (!root) return;
  WriteRestPose(*root);
  // Called from the animation job, so with several threads the idle poses of different actors can
  // run at the same time.
  if (actor->idlePose_) actor->idlePose_(*actor, *root, data->deltaTime);
}

void GameFunctions::UpdateBlinking(RE::BSFaceGenAnimationData* face, float deltaSeconds) {
  if (!face) return;
  constexpr float kPeriod = 4.f, kClosing = 0.2f;
  // A negative delta counts as 0, so the clock never runs backwards. The remainder wraps it: 3.95
  // s plus 0.1 s becomes 0.05 s.
  face->blinkSeconds = std::fmod(face->blinkSeconds + std::max(deltaSeconds, 0.f), kPeriod);
  const float t = face->blinkSeconds;
  // Half a sine wave over the first 0.2 s of each period: 0 at t = 0, 1 at t = 0.1 and 0 from t =
  // 0.2 until the period ends.
  const float weight = t < kClosing ? std::sin(kPi * t / kClosing) : 0.f;
  SetBothArrays(*face, RE::BSFaceGenAnimationData::kBlinkLeft, weight);
  SetBothArrays(*face, RE::BSFaceGenAnimationData::kBlinkRight, weight);
}

bool GameFunctions::UpdateFace(RE::BSFaceGenAnimationData* face, float deltaSeconds, bool) {
  if (!face) return false;
  constexpr float kBreathPeriod = 4.f;
  face->idleSeconds = std::fmod(face->idleSeconds + std::max(deltaSeconds, 0.f), kBreathPeriod);
  // A smooth rise and fall between 0 and 1: 0 at 0 s, 0.5 at 1 s, 1 at 2 s, and 0 again at 4 s. At
  // the peak the jaw weight is 0.06.
  const float breath = 0.5f * (1.f - std::cos(kTwoPi * face->idleSeconds / kBreathPeriod));
  SetBothArrays(*face, 2, 0.05f * breath);    // BrowInnerUp
  SetBothArrays(*face, 40, 0.10f * breath);   // NoseFlareLeft
  SetBothArrays(*face, 41, 0.10f * breath);   // NoseFlareRight
  SetBothArrays(*face, 43, 0.06f * breath);   // JawOpen
  SetBothArrays(*face, 84, 0.08f * breath);   // LipsPart
  // Blinking goes through its own call site instead of a direct call, so a function installed
  // there is used even when this face update is the game's own.
  const auto blink = Host::HookPointTarget<UpdateBlinkingFn>(
      Host::GetCallSiteAddress(kFaceUpdateBodyID, kUpdateBlinkingOffset));
  if (blink) blink(face, deltaSeconds);
  return true;
}

void GameFunctions::ScriptMachineSetup(RE::BSScript::IVirtualMachine*) {}

// ---------------------------------------------------------------------------------------------
// World

World::World(WorldOptions options) : options_(std::move(options)), pool_(options_.animationThreads) {
  World* expected = nullptr;
  // Claimed before the resets below: a second world throws here without disturbing the live one's
  // tasks, listeners, modules or hooks. Its destructor then never runs, so the pointer to the
  // first world stays.
  if (!gWorld.compare_exchange_strong(expected, this, std::memory_order_acq_rel))
    throw std::logic_error("a game world already exists in this process");
  Host::OpenMainThreadTasks();
  Host::ResetMessaging();
  Host::ResetModules();
  Host::ResetHookPoints();
  // Only the addresses are kept. Caching the functions found there would miss hooks installed
  // later.
  inputSlot_ = Host::GetVirtualSlotAddress(kPlayerCameraVtableID, kPerformInputProcessingSlot);
  scriptResetSlot_ = Host::GetVirtualSlotAddress(kScriptMachineVtableID, kDropAllRunningDataSlot);
  perspectiveSlot_ = Host::GetVirtualSlotAddress(kEyeTrackingVtableID, kPerspectiveSwitchSlot);
  set3DSlot_ = Host::GetVirtualSlotAddress(kActorVtableID, kSet3DSlot);
  animationCall_ = Host::GetCallSiteAddress(kActorUpdateID, kUpdateAnimationGraphOffset);
  faceCall_ = Host::GetCallSiteAddress(kFaceUpdateCallerID, kFaceUpdateOffset);
  scriptSetupCall_ = Host::GetCallSiteAddress(kScriptSetupID, kScriptSetupOffset);
}

World::~World() {
  // Closing the queue first destroys waiting tasks while Get still returns this world. The members
  // go afterwards, starting with pool_, declared last, which joins its threads while the actors
  // still exist.
  Host::ShutdownMainThreadTasks();
  gWorld.store(nullptr, std::memory_order_release);
}

World* World::Get() noexcept { return gWorld.load(std::memory_order_acquire); }

std::filesystem::path World::GetGameFolder() const {
  std::lock_guard lock(folderMutex_);
  // Returns a copy made under the lock, so a later SetGameFolder can't change what the caller
  // holds.
  return options_.gameFolder;
}

void World::SetGameFolder(std::filesystem::path folder) {
  std::lock_guard lock(folderMutex_);
  options_.gameFolder = std::move(folder);
}

bool World::AddForm(RE::TESForm* form) {
  if (!form || form->GetFormID() == 0) return false;
  std::unique_lock lock(formsMutex_);
  // The form ID alone decides success. If forms 1 and 2 share an editor ID, both are added, but
  // the name keeps finding form 1. The tables hold plain pointers and own nothing.
  if (!formsByID_.try_emplace(form->GetFormID(), form).second) return false;
  if (!form->GetFormEditorID().empty()) formsByEditorID_.try_emplace(std::string(form->GetFormEditorID()), form);
  return true;
}

void World::RemoveForm(RE::TESForm* form) {
  std::unique_lock lock(formsMutex_);
  formsByID_.erase(form->GetFormID());
  auto it = formsByEditorID_.find(std::string(form->GetFormEditorID()));
  // The name may belong to another form that registered it first; that entry must survive.
  if (it != formsByEditorID_.end() && it->second == form) formsByEditorID_.erase(it);
}

RE::TESForm* World::LookupByID(std::uint32_t formID) const {
  // The lock covers the search only; it doesn't keep the returned form alive.
  std::shared_lock lock(formsMutex_);
  auto it = formsByID_.find(formID);
  return it == formsByID_.end() ? nullptr : it->second;
}

RE::TESForm* World::LookupByEditorID(std::string_view editorID) const {
  if (editorID.empty()) return nullptr;
  std::shared_lock lock(formsMutex_);
  auto it = formsByEditorID_.find(std::string(editorID));
  return it == formsByEditorID_.end() ? nullptr : it->second;
}

RE::TESRace* World::AddRace(std::uint32_t formID, std::string_view editorID, std::string_view skeletonModelPath) {
  auto race = std::make_unique<RE::TESRace>(formID, editorID, skeletonModelPath);
  // On failure the unique_ptr frees the race, and no table refers to it.
  if (!AddForm(race.get())) return nullptr;
  ownedForms_.push_back(std::move(race));
  return static_cast<RE::TESRace*>(ownedForms_.back().get());
}

RE::TESObjectCELL* World::AddCell(std::uint32_t formID, std::string_view editorID, std::string_view name) {
  auto cell = std::make_unique<RE::TESObjectCELL>(formID, editorID, name);
  if (!AddForm(cell.get())) return nullptr;
  ownedForms_.push_back(std::move(cell));
  return static_cast<RE::TESObjectCELL*>(ownedForms_.back().get());
}

RE::NiPointer<RE::Actor> World::SpawnActor(const ActorDesc& desc) {
  if (desc.player && GetPlayer()) return nullptr;
  RE::NiPointer<RE::Actor> actor;
  if (desc.player)
    actor.reset(new RE::PlayerCharacter(desc.formID, desc.editorID, desc.displayName, desc.race,
                                        desc.characterController));
  else
    actor.reset(new RE::Actor(desc.formID, desc.editorID, desc.displayName, desc.race, desc.characterController));
  // On failure the local pointer holds the only reference made here, so the actor goes away on
  // return.
  if (!AddForm(actor.get())) return nullptr;
  actor->parentCell_.store(desc.cell, std::memory_order_release);
  actor->SetAngle(desc.angle);
  actor->SetPosition(desc.position);
  actors_.push_back(actor);
  // Makes room now so that filling the list in RunFrame needs no allocation.
  frameActors_.reserve(actors_.size());
  // Published before the 3D is loaded, so a Set3D hook can already recognise the player. A failed
  // load is not an error: the actor is returned without 3D.
  if (desc.player) player_.store(static_cast<RE::PlayerCharacter*>(actor.get()), std::memory_order_release);
  if (desc.load3D) Load3D(actor.get());
  return actor;
}

bool World::DeleteActor(RE::Actor* actor) {
  auto it = std::find_if(actors_.begin(), actors_.end(),
                         [actor](const RE::NiPointer<RE::Actor>& a) { return a.get() == actor; });
  if (!actor || it == actors_.end()) return false;
  // Done while the actor is still registered and referenced, so a hook sees a complete actor. The
  // hook must not add or remove actors, because `it` is used again below.
  Set3D(actor, nullptr);
  RemoveForm(actor);
  if (GetPlayer() == actor) player_.store(nullptr, std::memory_order_release);
  // Taking the reference out first delays a possible destruction until return, after the list has
  // been updated.
  RE::NiPointer<RE::Actor> released = std::move(*it);
  actors_.erase(it);
  return true;
}

void World::MoveToCell(RE::TESObjectREFR* ref, RE::TESObjectCELL* cell) {
  if (ref && cell) ref->parentCell_.store(cell, std::memory_order_release);
}

bool World::Set3D(RE::Actor* actor, RE::NiPointer<RE::NiAVObject> root) {
  if (!actor) return false;
  const auto set3D = Host::HookPointTarget<Set3DFn>(set3DSlot_);
  // `root` was taken by value and holds its reference throughout the call, which receives only a
  // plain pointer.
  return set3D(actor, root.get(), false, false);
}

bool World::Load3D(RE::Actor* actor) {
  if (!actor || !actor->GetRace()) return false;
  RE::NiPointer<RE::NiAVObject> model = models_.Load(actor->GetRace()->GetSkeletonModelPath());
  if (!model) return false;
  // The result is not passed on: true means a model was found, even if the slot's function refused
  // it.
  Set3D(actor, std::move(model));
  return true;
}

bool World::SwitchPlayerPerspective() {
  const auto handler = Host::HookPointTarget<PerspectiveSwitchFn>(perspectiveSlot_);
  return handler(&eyeTable_, &camera_);
}

bool World::ResetScriptMachine(RE::BSScript::Internal::VirtualMachine* vm) {
  const auto drop = Host::HookPointTarget<DropAllRunningDataFn>(scriptResetSlot_);
  return drop(vm);
}

void World::RunScriptMachineSetup(RE::BSScript::IVirtualMachine* vm) {
  const auto setup = Host::HookPointTarget<ScriptSetupFn>(scriptSetupCall_);
  setup(vm);
}

void World::QueueInputEvent(const RE::InputEvent& event) {
  inputEvents_.push_back(event);
  // A link copied from the caller would point outside this queue; RunFrame sets the links itself.
  inputEvents_.back().next = nullptr;
}

void World::AnimationUpdateJob(void* context, std::size_t index) {
  static_cast<World*>(context)->UpdateActorAnimation(index);
}

// Runs on any pool thread, for a different entry each time, so it should change only its own
// actor. Exceptions must not escape: nothing catches them on a worker thread, and the process
// would terminate.
void World::UpdateActorAnimation(std::size_t index) {
  FrameActor& entry = frameActors_[index];
  CopyWorldToPrevious(*entry.root);
  RE::BSAnimationUpdateData data;
  data.deltaTime = frameDelta_;
  data.SetSkipPose(entry.actor->GameSkipsPose());
  const auto update = Host::HookPointTarget<UpdateAnimationGraphFn>(animationCall_);
  update(entry.actor->AsGraphHolder(), &data, nullptr);
}

void World::RunFrame(float deltaSeconds) {
  // Kept in a member because the pool's job receives only the world and an index.
  frameDelta_ = deltaSeconds;
  using Clock = std::chrono::steady_clock;
  Clock::time_point mark = Clock::now();
  // Each call returns the time since the previous one and restarts the measurement, so the steps'
  // times join without gaps.
  const auto lap = [&mark] {
    const Clock::time_point now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - mark).count();
    mark = now;
    return seconds;
  };

  // 1. Input. Events queued while the camera processes them wait for the next frame.
  if (onInput_) onInput_();
  // Taken after the input callback, so events it queues are still delivered in this frame.
  frameInput_.swap(inputEvents_);
  // Linked only now, as growing the vector earlier could have moved the events. Three events give
  // 0 to 1 and 1 to 2, and the last keeps its null. Writing `i + 1 < size` also avoids wrapping
  // below zero when the list is empty.
  for (std::size_t i = 0; i + 1 < frameInput_.size(); ++i) frameInput_[i].next = &frameInput_[i + 1];
  const auto input = Host::HookPointTarget<PerformInputProcessingFn>(inputSlot_);
  input(&camera_, frameInput_.empty() ? nullptr : frameInput_.data());
  // The chain points into this vector, so input hooks must not keep event pointers beyond the
  // call.
  frameInput_.clear();
  frameTimes_.input = lap();

  // 2. Animation updates. The roots are held for the frame; 3D changes only between frames.
  frameActors_.clear();
  for (const RE::NiPointer<RE::Actor>& actor : actors_)
    if (RE::NiPointer<RE::NiAVObject> root = actor->Get3D()) frameActors_.push_back({actor.get(), std::move(root)});
  // Returns only when all updates are done, which the next step relies on: it reads the locals
  // they wrote.
  pool_.ParallelFor(frameActors_.size(), &World::AnimationUpdateJob, this);
  frameTimes_.animationUpdates = lap();

  // 3. World transforms.
  for (FrameActor& entry : frameActors_) {
    UpdateWorldTransforms(*entry.root, Placement(*entry.actor));
    if (entry.root->ClearTransformUpdateMark()) ++transformUpdates_;
  }
  frameTimes_.worldTransforms = lap();

  // 4. Face updates.
  const auto faceUpdate = Host::HookPointTarget<FaceUpdateFn>(faceCall_);
  for (FrameActor& entry : frameActors_)
    if (entry.actor->face_) faceUpdate(entry.actor->face_, deltaSeconds, false);
  // Drops the root references and plain actor pointers before tasks and script calls run, since
  // those may replace 3D or delete actors.
  frameActors_.clear();
  frameTimes_.faceUpdates = lap();

  // 5. Main-thread tasks; 6. queued script calls.
  Host::RunMainThreadTasks();
  if (onScriptCalls_) onScriptCalls_();
  frameTimes_.rest = lap();
  // Raised last, so callbacks and tasks in the very first frame still read 0.
  ++frameCount_;
}

void World::Shutdown() {
  // Must come before the closing, which destroys waiting tasks unrun. Tasks posted by the ones
  // running here miss this drain and are destroyed too.
  Host::RunMainThreadTasks();
  Host::ShutdownMainThreadTasks();
}

}  // namespace Game
