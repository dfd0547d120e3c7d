// The whole plug-in under load, as a busy game and hostile callers would drive it: 240 actors
// updated on the game's worker pool, C-interface threads and script threads calling at random
// (non-finite numbers included), 3D dropped and reloaded at any moment, game loads, and the
// plug-in unloaded with loads in flight, session after session. What must hold throughout: no
// non-finite transform in the game's nodes, every accepted custom generator told exactly once that
// it ended (on the main thread), every started sequence ending with exactly one OnSequenceEnd.
//
// Bounded by VYR_SOAK_SECONDS (default 3; each session lasts at most VYR_SOAK_SESSION_SECONDS,
// default 20), so the default run is short; a long soak is the same test with a larger figure
// (see the README).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "API/Api.h"
#include "Child.h"
#include "ClipFile.h"
#include "Platform/ScriptMachine.h"
#include "Platform/SmallWorld.h"
#include "host/PluginHost.h"
#include "host/ScriptHost.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace Plugin::Api;
using RE::BSScript::Variable;

// One child process builds a single small world and keeps it while RunSession loads and unloads
// the plug-in again and again. In a session four caller threads make random calls while the
// calling thread churns 3D, resets the script machine, runs frames and checks the nodes after each
// one. Generate and Detach report into the table behind gGenerators; sequence starts and ends are
// entered in a SequenceBook. The order at the end matters: join the callers, stop every actor, run
// frames so ends arrive, compare the sequence books, unload, and only then compare the generator
// table.
constexpr std::size_t kActors = 240;
constexpr std::uint32_t kFirstActor = 0x100;
// Only the number of names is used here: it sets how many tracks a fitting clip has.
const std::vector<std::string> kJoints{"Root", "Pelvis", "Spine", "Head", "LThigh"};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Text that is no number parses as 0 and gets the fallback, as do negative, infinite and NaN
// values. Only the leading number counts, so "10s" gives 10.
double SecondsFromEnvironment(const char* name, double fallback) {
  const char* text = std::getenv(name);
  const double seconds = text != nullptr ? std::strtod(text, nullptr) : fallback;
  return std::isfinite(seconds) && seconds > 0 ? seconds : fallback;
}

// The second field of statm is the resident size in pages: 2500 pages of 4096 bytes give 10000 kB.
// If the file can't be read the result is 0.
long ResidentKilobytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Entry points looked up afresh after each load. They point into the library, so none may be
// called once the host has unloaded it.
struct Exports {
  PlayAnimationFromGLTFFn play = nullptr;
  GetSkeletonNodesFn nodes = nullptr;
  ReleaseHandleFn release = nullptr;
  AttachClipGeneratorFn attachClip = nullptr;
  AttachCustomGeneratorFn attachCustom = nullptr;
  DetachGeneratorFn detach = nullptr;
};

// Custom generators by slot (the userData points at the slot). A slot counts its detaches.
struct Generators {
  // About a million slots (1048576) for one session. The slot number itself is cast to the
  // userData pointer; it is never dereferenced.
  static constexpr std::size_t kSlots = std::size_t{1} << 20;
  std::unique_ptr<std::atomic<std::uint8_t>[]> detaches{new std::atomic<std::uint8_t>[kSlots]};
  std::unique_ptr<std::atomic<std::uint8_t>[]> accepted{new std::atomic<std::uint8_t>[kSlots]};
  // Runs on past kSlots when the slots are used up, so whoever takes a number must check it before
  // indexing.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> offMainThread{0};
  std::atomic<std::size_t> nanWrites{0};
  // Must be set before the first attach: Detach compares its own thread with it.
  std::thread::id mainThread;

  // Runs at the start of a session, before the plug-in is loaded, so no callback can be counting
  // meanwhile. offMainThread and nanWrites are left alone and add up over the whole run.
  void Clear() {
    for (std::size_t i = 0; i < kSlots; ++i) detaches[i] = accepted[i] = 0;
    next = 0;
  }
};
// Global because the callbacks' userData is taken up by the slot number, leaving no room for a
// pointer to the table.
Generators* gGenerators = nullptr;

// The slot fixes both the joint and the behaviour, so a generator does the same at every call.
// With five transforms, slot 22 writes an infinite translation to joint 2 (22 % 5); slot 77
// divides by both 7 and 11 and writes NaN, as 7 is tested first. The check for size 0 also keeps
// the modulo from dividing by zero.
void Generate(void* userData, void*, float, VYRAPI_TransformArray* transforms) {
  const auto slot = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(userData));
  // A hostile generator: now and then a NaN rotation or an infinite translation.
  if (transforms == nullptr || transforms->size == 0) return;
  VYRAPI_Transform& t = transforms->data[slot % transforms->size];
  if (slot % 7 == 0) {
    t.rotationW = kNaN;
    gGenerators->nanWrites.fetch_add(1, std::memory_order_relaxed);
  } else if (slot % 11 == 0) {
    t.translationX = kInf;
  } else {
    t.rotationW = 1.f;
    t.rotationX = t.rotationY = t.rotationZ = 0.f;
    t.translationX = 0.f;
  }
}

// Counts instead of setting a flag, so that a second call for the same slot shows as 2 against an
// expected 1. The slot isn't range-checked here: callers attach only with slots below kSlots.
void Detach(void* userData, void*, float, VYRAPI_TransformArray*) {
  const auto slot = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(userData));
  if (std::this_thread::get_id() != gGenerators->mainThread) gGenerators->offMainThread.fetch_add(1);
  gGenerators->detaches[slot].fetch_add(1);
}

bool AllFinite(const float* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

// Non-finite values in the actor's nodes (local and world).
bool NodesFinite(RE::Actor& actor) {
  // The smart pointer holds the root for the whole walk.
  const RE::NiPointer<RE::NiAVObject> root = actor.Get3D();
  // An actor without 3D has nothing to check and passes.
  if (!root) return true;
  bool finite = true;
  // Each visit overwrites `finite`, so the result depends on the walk stopping when the callback
  // returns false; otherwise a later good node would hide a bad one.
  RE::ForEachPreOrder(*root, [&](RE::NiAVObject& node) {
    float world[16];
    // The world transform is checked as 16 plain floats; the assert stops the build if its size
    // ever changes.
    static_assert(sizeof(world) == sizeof(node.world));
    std::memcpy(world, &node.world, sizeof(world));
    finite = AllFinite(&node.local.rotate[0][0], 12) && AllFinite(node.local.translate, 3) &&
             std::isfinite(node.local.scale) && AllFinite(world, 16);
    return finite;
  });
  return finite;
}

// Totals over all sessions, for the summary line. `frames` also decides when a late session sends
// its data-loaded message.
struct Counts {
  std::size_t frames = 0, sessions = 0, sequencesStarted = 0, sequenceEnds = 0, generatorsAccepted = 0;
  std::size_t resets = 0, churns = 0;
  long rssAfterFirstSession = 0;
};

// Per actor: sequences started since the last game load and OnSequenceEnd calls delivered.
struct SequenceBook {
  // A script thread holds it shared from raising `started` until the call has returned and a
  // failed start is taken back. If a game load could clear the book in between, taking the start
  // back would leave -1.
  std::shared_mutex epoch;  // shared: a start and its count; unique: a game load
  std::vector<std::atomic<std::int64_t>> started = std::vector<std::atomic<std::int64_t>>(kActors);
  std::vector<std::int64_t> ended = std::vector<std::int64_t>(kActors);
  // Catches a surplus end the moment it arrives. With one start and two ends it is raised, even if
  // a later start would make the totals 2 and 2 again.
  std::atomic<std::size_t> overEnded{0};
  // Leaves overEnded as it is, so a surplus end before a game load still fails the session.
  void Clear() {
    for (auto& s : started) s = 0;
    for (auto& e : ended) e = 0;
  }
};

// One session: load the plug-in, churn for `seconds`, unload with loads in flight. 0 when every
// invariant held; else a line number (CHILD_CHECK).
int RunSession(test::SmallWorld& world, const std::vector<RE::NiPointer<RE::Actor>>& actors, double seconds,
               std::uint32_t seed, Counts& counts) {
  Generators& generators = *gGenerators;
  generators.Clear();
  // Declared before the script host, whose callback refers to it: locals are destroyed in reverse
  // order, so the book outlives the callback on an early return too.
  SequenceBook book;
  vyrsim::PluginHost host;
  std::string error;
  CHILD_CHECK(host.Load(VYR_PLUGIN_LIBRARY, &error));
  host.SendPostLoad();
  // Some sessions play before the game's data has loaded (graphs on the default skeleton).
  const bool lateData = seed % 3 == 0;
  if (!lateData) host.SendDataLoaded();
  Exports api;
  api.play = reinterpret_cast<PlayAnimationFromGLTFFn>(host.FindSymbol("VYRAPI_PlayAnimationFromGLTF"));
  api.nodes = reinterpret_cast<GetSkeletonNodesFn>(host.FindSymbol("VYRAPI_GetSkeletonNodes"));
  api.release = reinterpret_cast<ReleaseHandleFn>(host.FindSymbol("VYRAPI_ReleaseHandle"));
  api.attachClip = reinterpret_cast<AttachClipGeneratorFn>(host.FindSymbol("VYRAPI_AttachClipGenerator"));
  api.attachCustom = reinterpret_cast<AttachCustomGeneratorFn>(host.FindSymbol("VYRAPI_AttachCustomGenerator"));
  api.detach = reinterpret_cast<DetachGeneratorFn>(host.FindSymbol("VYRAPI_DetachGenerator"));
  // A name that isn't found would be a null pointer, caught here before a caller thread can jump
  // through it.
  CHILD_CHECK(api.play && api.nodes && api.release && api.attachClip && api.attachCustom && api.detach);

  // The script side: OnSequenceEnd lines name the actor ("watcher.OnEnd(00000105, "...")").
  auto scriptHost = std::make_unique<vyrsim::ScriptHost>([&](std::string_view line) {
    constexpr std::string_view kEnd = "watcher.OnEnd(";
    if (!line.starts_with(kEnd)) return;
    // The eight characters after the bracket are hexadecimal: "00000105" is 0x105, and less 0x100
    // gives index 5.
    const std::uint32_t formID = static_cast<std::uint32_t>(std::strtoul(std::string(line.substr(kEnd.size(), 8)).c_str(), nullptr, 16));
    // An ID below kFirstActor wraps round to a huge unsigned value, so the single upper bound
    // below rejects it as well.
    const std::size_t index = formID - kFirstActor;
    if (index >= kActors) return;
    ++counts.sequenceEnds;
    if (++book.ended[index] > book.started[index].load()) book.overEnded.fetch_add(1);
  });
  vyrsim::ScriptHost& scripts = *scriptHost;
  scripts.CreateMachine();
  CHILD_CHECK(scripts.AddObject("watcher", "Watcher"));
  // Kept as a callable because the registration is repeated after every machine reset, whereas the
  // watcher object is added once.
  const auto registerWatcher = [&] {
    const std::string words[] = {"watcher", "OnEnd"};
    return scripts.Call("RegisterForSequenceEnd", words);
  };
  CHILD_CHECK(registerWatcher());
  // Fetched once and used by all script callers for the whole session, across resets, so the code
  // relies on ResetMachine keeping this same object.
  RE::BSScript::Internal::VirtualMachine* machine = scripts.Machine();
  const std::optional<RE::BSScript::Signature> startSignature = machine->FindFunction("VYR", "StartSequence");
  CHILD_CHECK(startSignature && startSignature->arguments.size() == 3);
  // The phase array's type is taken from the signature of the registered function, so the arrays
  // built below carry the struct name the plug-in declared.
  const RE::BSScript::TypeInfo phaseArrayType = startSignature->arguments[1];

  // Relaxed reads are enough in the callers: the flag guards no data, and the join orders
  // everything after it.
  std::atomic<bool> stop{false};
  const float odd[] = {0.f, 0.1f, 0.3f, 1.f, -1.f, kNaN, kInf, -kInf, 1e30f};
  // The first two exist, Bad.glb holds text that is no clip, and Missing.glb is never written.
  // Script callers pick from the first four only; the path leading out of the folder goes through
  // the C interface alone.
  const char* files[] = {"Animations/A.glb", "Animations/B.glb", "Animations/Bad.glb", "Animations/Missing.glb",
                         "../outside.glb"};

  // C-interface callers.
  const auto cCaller = [&](std::uint32_t threadSeed) {
    // Each thread has its own engine, as engines can't be shared without a lock. A seed repeats
    // the choices, not the way the threads interleave.
    std::mt19937 rng(threadSeed);
    // One track more than there are joints, so that the clip that is one too long still points at
    // valid tracks.
    std::vector<VYRAPI_JointTrack> tracks(kJoints.size() + 1);
    const float times[] = {0.f, 0.5f};
    const float rotations[] = {0, 0, 0, 1, 0, 0.7071068f, 0, 0.7071068f};
    for (VYRAPI_JointTrack& track : tracks) track = {nullptr, nullptr, 0, times, rotations, 2};
    while (!stop.load(std::memory_order_relaxed)) {
      RE::Actor* actor = rng() % 50 == 0 ? nullptr : actors[rng() % kActors].get();
      const float t = odd[rng() % std::size(odd)];
      switch (rng() % 6) {
        case 0: {
          const VYRAPI_AnimationName name{0, rng() % 4 == 0 ? "Nope" : ""};
          api.play(actor, t, files[rng() % std::size(files)], &name);
          break;
        }
        case 1: {
          const std::size_t slot = generators.next.fetch_add(1);
          // Out of slots: nothing is attached, so no generator runs without a place to be counted.
          if (slot >= Generators::kSlots) break;
          const bool nullGenerate = rng() % 20 == 0;
          // Acceptance is predicted, not read from the call: with an actor and a generate function
          // the attach must succeed, whatever the time (NaN included) and with or without 3D. A
          // refused attach leaves 0 here, so a detach for it is counted as wrong.
          if (actor != nullptr && !nullGenerate) generators.accepted[slot] = 1;
          api.attachCustom(actor, nullGenerate ? nullptr : &Generate, &Detach,
                           reinterpret_cast<void*>(static_cast<std::uintptr_t>(slot)), t);
          break;
        }
        case 2: {
          // The right track count, one too many, or one too few.
          const std::size_t size = kJoints.size() + (rng() % 3) - 1;
          const VYRAPI_Clip clip{tracks.data(), size};
          api.attachClip(actor, &clip, t);
          break;
        }
        case 3: api.detach(actor, t); break;
        case 4: {
          // The handle is released in either case, for the unknown race too.
          const VYRAPI_StringList list = api.nodes(rng() % 2 ? "HumanRace" : "Nope");
          api.release(list.handle);
          break;
        }
        default: std::this_thread::yield(); break;
      }
    }
  };

  // Script callers, through the machine's own threads.
  const auto scriptCaller = [&](std::uint32_t threadSeed) {
    std::mt19937 rng(threadSeed);
    const auto phases = [&](std::size_t count) {
      auto array = std::make_shared<RE::BSScript::Array>();
      array->type = phaseArrayType;
      for (std::size_t i = 0; i < count; ++i) {
        auto phase = std::make_shared<RE::BSScript::Struct>();
        phase->typeName = phaseArrayType.structName;
        // Loop counts run from -1 to 1, so negative and zero counts are tried too.
        phase->fields.emplace_back(RE::BSFixedString("numLoops"), Variable::FromInt(static_cast<int>(rng() % 3) - 1));
        phase->fields.emplace_back(RE::BSFixedString("transitionTime"), Variable::FromFloat(odd[rng() % std::size(odd)]));
        phase->fields.emplace_back(RE::BSFixedString("filePath"),
                                   Variable::FromString(RE::BSFixedString(files[rng() % 4])));
        array->elements.push_back(Variable::FromStruct(std::move(phase)));
      }
      return Variable::FromArray(std::move(array));
    };
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t index = rng() % kActors;
      const Variable actor = Variable::FromActor(actors[index].get());
      const float f = odd[rng() % std::size(odd)];
      switch (rng() % 12) {
        case 0:
        case 1: {
          // Counted before the call: its end may be delivered before the call returns here.
          std::shared_lock lock(book.epoch);
          book.started[index].fetch_add(1);
          const auto result = machine->Call("VYR", "StartSequence", {actor, phases(1 + rng() % 3), Variable::FromBool(true)});
          // A call the machine didn't complete owes no end, so its count is taken back. A
          // completed call always owes one, even when its files are bad or its times non-finite.
          if (result.status != RE::BSScript::Internal::CallStatus::kDone) book.started[index].fetch_sub(1);
          break;
        }
        case 2: {
          std::shared_lock lock(book.epoch);
          // PlayAnimationOnce is booked like a sequence and owes one end; PlayAnimation below is
          // not booked.
          book.started[index].fetch_add(1);
          const auto result = machine->Call(
              "VYR", "PlayAnimationOnce", {actor, Variable::FromString(RE::BSFixedString(files[rng() % 4])), Variable::FromFloat(f)});
          if (result.status != RE::BSScript::Internal::CallStatus::kDone) book.started[index].fetch_sub(1);
          break;
        }
        case 3:
          machine->Call("VYR", "PlayAnimation", {actor, Variable::FromString(RE::BSFixedString(files[rng() % 4])), Variable::FromFloat(f)});
          break;
        case 4: machine->Call("VYR", "StopAnimation", {actor, Variable::FromFloat(f)}); break;
        case 5: {
          auto list = std::make_shared<RE::BSScript::Array>();
          list->type = {RE::BSScript::TypeKind::kActorArray, {}};
          // Zero to four actors, so empty lists are passed as well.
          for (std::size_t i = 0, n = rng() % 5; i < n; ++i)
            list->elements.push_back(Variable::FromActor(actors[rng() % kActors].get()));
          // Half of the non-empty lists name their first actor twice.
          if (!list->elements.empty() && rng() % 2) list->elements.push_back(list->elements.front());
          machine->Call("VYR", "SyncAnimations", {Variable::FromArray(std::move(list))});
          break;
        }
        case 6: machine->Call("VYR", "StopSyncing", {actor}); break;
        case 7: machine->Call("VYR", "AdvanceSequence", {actor, Variable::FromBool(rng() % 2 == 0)}); break;
        // Phases -1 to 2, while sequences have one to three phases, so some indices are out of
        // range.
        case 8: machine->Call("VYR", "SetSequencePhase", {actor, Variable::FromInt(static_cast<int>(rng() % 4) - 1)}); break;
        case 9:
          machine->Call("VYR", "SetActorPosition", {actor, Variable::FromFloat(f), Variable::FromFloat(odd[rng() % std::size(odd)]), Variable::FromFloat(0.f)});
          machine->Call("VYR", "SetPositionLocked", {actor, Variable::FromBool(rng() % 2 == 0)});
          break;
        case 10: machine->Call("VYR", "SetAnimationSpeed", {actor, Variable::FromFloat(f * 100.f)}); break;
        default:
          machine->Call("VYR", "SetBlendGraphVariable", {actor, Variable::FromString(RE::BSFixedString("x")), Variable::FromFloat(f)});
          machine->Call("VYR", "GetCurrentAnimation", {actor});
          machine->Call("VYR", "GetSequencePhase", {actor});
          break;
      }
    }
  };

  std::vector<std::thread> threads;
  // Seed 1 gives 16 and 17 here and 24 and 25 for the script callers. Steps of 16 keep every
  // thread's seed distinct across sessions.
  for (std::uint32_t i = 0; i < 2; ++i) threads.emplace_back(cCaller, seed * 16 + i);
  for (std::uint32_t i = 0; i < 2; ++i) threads.emplace_back(scriptCaller, seed * 16 + 8 + i);

  std::mt19937 rng(seed);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t nonFinite = 0;
  while (std::chrono::steady_clock::now() < until) {
    // 3D lost and back at any moment, several actors a frame.
    for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) {
      RE::Actor* actor = actors[rng() % kActors].get();
      // An actor with 3D loses it half of the time; otherwise Load3D is called, also on an actor
      // that still has its 3D.
      if (actor->Get3D() && rng() % 2) world.world.Set3D(actor, nullptr);
      else world.world.Load3D(actor);
      ++counts.churns;
    }
    // Sent at total frame counts 50, 147, 244 and so on, hence within 97 frames of a session's
    // start if it lasts that long, and then repeated.
    if (lateData && counts.frames % 97 == 50) host.SendDataLoaded();
    if (rng() % 400 == 0) {
      // A game load: no sequence of before it can end after it.
      std::unique_lock lock(book.epoch);
      // The exclusive lock has waited for starts in progress and holds back new ones until the
      // book is empty and the watcher registered again.
      scripts.ResetMachine();
      // Added up before Clear drops them; starts after the last game load are added at the end of
      // the session.
      for (const auto& started : book.started) counts.sequencesStarted += static_cast<std::size_t>(started.load());
      book.Clear();
      registerWatcher();
      ++counts.resets;
    }
    world.world.RunFrame(1.f / 60);
    ++counts.frames;
    // Adds one per bad actor per frame, so an actor that stays bad for ten frames counts ten.
    for (const RE::NiPointer<RE::Actor>& actor : actors) nonFinite += !NodesFinite(*actor);
  }
  // Quiet the callers, end what plays (a stop ends a sequence), let the ends arrive.
  stop = true;
  // No call may come after the stops below, or a new sequence could still be playing when the
  // books are compared.
  for (std::thread& thread : threads) thread.join();
  for (const RE::NiPointer<RE::Actor>& actor : actors) {
    // Actors caught without 3D get it back first, so every one is stopped and updated with its
    // nodes in place.
    if (!actor->Get3D()) world.world.Load3D(actor.get());
    const Variable args[] = {Variable::FromActor(actor.get()), Variable::FromFloat(0.f)};
    machine->Call("VYR", "StopAnimation", {args[0], args[1]});
  }
  // 120 frames are two simulated seconds. An end not delivered by then counts as missing.
  for (int i = 0; i < 120; ++i) {
    world.world.RunFrame(1.f / 60);
    ++counts.frames;
  }
  std::size_t missingEnds = 0;
  for (std::size_t i = 0; i < kActors; ++i) {
    const std::int64_t started = book.started[i].load();
    // Differs in both directions, for lost ends and for surplus ones. Only the first five are
    // printed, but all are counted.
    if (book.ended[i] != started) {
      if (missingEnds < 5)
        std::fprintf(stderr, "actor %zX: %lld sequence(s) started, %lld OnSequenceEnd\n", kFirstActor + i,
                     static_cast<long long>(started), static_cast<long long>(book.ended[i]));
      ++missingEnds;
    }
    counts.sequencesStarted += static_cast<std::size_t>(started);
  }

  // Unload with loads in flight: some plays, then at once the unload.
  for (std::size_t i = 0; i < 20; ++i) {
    const VYRAPI_AnimationName name{0, ""};
    // Actors 0 to 19 get a valid file and actors 20 to 39 a generator. No frame runs before the
    // unload, so the plug-in has to wind these up during the unload itself.
    api.play(actors[i].get(), 0.f, files[i % 2], &name);
    const std::size_t slot = generators.next.fetch_add(1);
    if (slot < Generators::kSlots) {
      generators.accepted[slot] = 1;
      api.attachCustom(actors[i + 20].get(), &Generate, &Detach, reinterpret_cast<void*>(static_cast<std::uintptr_t>(slot)), 0.f);
    }
  }
  // After this `scripts` and `machine` dangle; nothing below may use them.
  scriptHost.reset();  // the natives point into the library
  host.Unload();
  // With RTLD_NOLOAD dlopen loads nothing and returns a handle only if the library is still
  // resident, so null shows that it really left the process.
  CHILD_CHECK(dlopen(VYR_PLUGIN_LIBRARY, RTLD_NOW | RTLD_NOLOAD) == nullptr);
  // The game runs on without the plug-in: a hook or pointer left behind in the world would be met
  // here.
  for (int i = 0; i < 5; ++i) {
    world.world.RunFrame(1.f / 60);
    ++counts.frames;
  }
  // The plug-in is gone: the game's own pose again, finite.
  for (const RE::NiPointer<RE::Actor>& actor : actors) nonFinite += !NodesFinite(*actor);

  std::size_t wrongDetaches = 0;
  // `next` may have passed kSlots, so it is capped before it is used as a bound.
  const std::size_t used = std::min(generators.next.load(), Generators::kSlots);
  for (std::size_t i = 0; i < used; ++i) {
    const unsigned expected = generators.accepted[i].load();
    counts.generatorsAccepted += expected;
    // Compared only after the unload, since generators still attached are due their detach until
    // then. Slots that were refused must show 0.
    if (generators.detaches[i].load() != expected) {
      if (wrongDetaches < 5)
        std::fprintf(stderr, "generator %zu: accepted %u, detached %u time(s)\n", i, expected,
                     static_cast<unsigned>(generators.detaches[i].load()));
      ++wrongDetaches;
    }
  }
  if (nonFinite != 0) std::fprintf(stderr, "%zu actor-frame(s) with non-finite nodes\n", nonFinite);
  if (missingEnds != 0) std::fprintf(stderr, "%zu actor(s) with unmatched sequence ends\n", missingEnds);
  if (wrongDetaches != 0) std::fprintf(stderr, "%zu generator(s) told wrongly\n", wrongDetaches);
  // All counts are printed before the first check, so one failing run reports each kind of
  // mismatch.
  CHILD_CHECK(nonFinite == 0);
  CHILD_CHECK(book.overEnded.load() == 0);
  CHILD_CHECK(missingEnds == 0);
  CHILD_CHECK(wrongDetaches == 0);
  CHILD_CHECK(generators.offMainThread.load() == 0);
  // Taken after one full load and unload, so growth in later sessions can be told from what the
  // first one costs.
  if (++counts.sessions == 1) counts.rssAfterFirstSession = ResidentKilobytes();
  return 0;
}

TEST(PluginSoak, ActorsCallersChurnAndUnloadsKeepEveryPromise) {
  EXPECT_EQ(test::InChild([]() -> int {
              test::TempDir game("vyr-soak");
              const fs::path data = test::WriteGameData(game.Path(), {{"A.glb", 0.4f}, {"B.glb", 1.1f}});
              CHILD_CHECK(!data.empty());
              std::ofstream(data / "Animations" / "Bad.glb") << "not a clip";
              // Loads take a little while, so 3D changes and resets land while they are in flight.
              CHILD_CHECK(setenv("VYR_TEST_LOADER_DELAY_US", "300", 1) == 0);

              Game::WorldOptions options;
              options.gameFolder = game.Path();
              options.animationThreads = 3;
              // Built once and kept through all sessions, so anything an unload leaves behind in
              // the game meets the next load.
              test::SmallWorld world(options);
              std::vector<RE::NiPointer<RE::Actor>> actors;
              // IDs run without gaps from 0x100 to 0x1EF; the script callback relies on this to
              // turn an ID into an index.
              for (std::size_t i = 0; i < kActors; ++i)
                actors.push_back(world.Spawn(kFirstActor + static_cast<std::uint32_t>(i), false, i % 5 != 0));
              Generators generators;
              // RunSession runs on this same thread, and with it every RunFrame and Unload, where
              // detaches are expected.
              generators.mainThread = std::this_thread::get_id();
              gGenerators = &generators;

              const double total = SecondsFromEnvironment("VYR_SOAK_SECONDS", 3.0);
              // One plug-in load per session: a longer one shows memory over one load.
              const double session = SecondsFromEnvironment("VYR_SOAK_SESSION_SECONDS", 20.0);
              const auto start = std::chrono::steady_clock::now();
              const long rssStart = ResidentKilobytes();
              Counts counts;
              for (std::uint32_t seed = 1;; ++seed) {
                const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (elapsed >= total) break;
                // The last session is cut to the time left: a total of 50 with sessions of 20
                // gives 20, 20 and a little under 10, since setup and draining also use up time.
                const int code = RunSession(world, actors, std::min(session, total - elapsed), seed, counts);
                if (code != 0) return code;
              }
              const long rssEnd = ResidentKilobytes();
              std::printf("soak: %.1f s, %zu session(s), %zu frames, %zu 3D changes, %zu game loads, %zu sequences "
                          "started, %zu ends, %zu generators accepted (%zu NaN writes), RSS %ld kB at start, %ld kB after the "
                          "first session, %ld kB at the end\n",
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                          counts.sessions, counts.frames, counts.churns, counts.resets, counts.sequencesStarted,
                          counts.sequenceEnds, counts.generatorsAccepted, generators.nanWrites.load(), rssStart,
                          counts.rssAfterFirstSession, rssEnd);
              gGenerators = nullptr;
              return 0;
            }),
            0);
}

}  // namespace
