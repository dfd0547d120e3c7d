/*
 * Tests the functions that scripts call under the name "VYR" by running them on a script machine
 * inside the test process. A test wraps its inputs as typed script values, passes them to Run and
 * compares the returned value and posted errors. Effects that outlast the call are read back by
 * visiting the actor's graph, or by running world frames until a background load or a phase change
 * has come through. Events take the other way: the graph manager dispatches them and they end up
 * as calls queued on the machine, which the tests drain and compare as text. Graphs, event
 * registrations and loaded files are reached through singletons, so the fixture clears the
 * registrations around each test.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Animation/FileManager.h"
#include "Animation/GraphManager.h"
#include "Animation/SyncInstance.h"
#include "Hooks/Hooks.h"
#include "Hooks/ClipWorld.h"
#include "Hooks/Probe.h"
#include "Papyrus/EventManager.h"
#include "Papyrus/VYRScript.h"
#include "Platform/ScriptMachine.h"
#include "Platform/SmallWorld.h"
#include "support/LogCapture.h"

namespace {

using Animation::Graph;
using Animation::GraphManager;
using RE::BSFixedString;
using RE::BSScript::ErrorSeverity;
using RE::BSScript::TypeInfo;
using RE::BSScript::TypeKind;
using RE::BSScript::Variable;
using RE::BSScript::Internal::CallResult;
using RE::BSScript::Internal::CallStatus;
using RE::BSScript::Internal::VirtualMachine;

GraphManager& Manager() { return GraphManager::GetSingleton(); }

// Builders for script values. The type they attach matters as much as the number: I(2) placed in a
// Float field is read as 0 and not as 2, so pick the builder that matches the declared type unless
// the mismatch is the point of the test.
Variable I(std::int32_t v) { return Variable::FromInt(v); }
Variable F(float v) { return Variable::FromFloat(v); }
Variable B(bool v) { return Variable::FromBool(v); }
Variable S(const char* v) { return Variable::FromString(v); }
Variable A(const RE::NiPointer<RE::Actor>& actor) { return Variable::FromActor(actor.get()); }
// A default-constructed Variable is the script's none. The tests use it as a missing actor, a
// missing receiver and a missing array element.
const Variable kNone;

// Elements are taken as they come, so a kNone may sit among the actors. The array's own type is
// set explicitly and therefore stays an actor array whatever it holds.
Variable Actors(std::vector<Variable> elements) {
  auto array = std::make_shared<RE::BSScript::Array>();
  array->type = {TypeKind::kActorArray, {}};
  array->elements = std::move(elements);
  return Variable::FromArray(std::move(array));
}
// Takes the fields as a raw list so that a test can leave one out, give it the wrong type or
// change the order. The type name has to stay the same as the one CreateMachine defines.
Variable Phase(std::vector<std::pair<BSFixedString, Variable>> fields) {
  auto phase = std::make_shared<RE::BSScript::Struct>();
  phase->typeName = "VYR#SequencePhase";
  phase->fields = std::move(fields);
  return Variable::FromStruct(std::move(phase));
}
// A complete and correctly typed phase. The parameters run file, loops, transition, while the
// struct lists the file last.
Variable Phase(const char* file, std::int32_t loops, float transition) {
  return Phase({{"numLoops", I(loops)}, {"transitionTime", F(transition)}, {"filePath", S(file)}});
}
// Accepts kNone elements and an empty list, both of which StartSequence has to refuse.
Variable Phases(std::vector<Variable> elements) {
  auto array = std::make_shared<RE::BSScript::Array>();
  array->type = {TypeKind::kStructArray, "VYR#SequencePhase"};
  array->elements = std::move(elements);
  return Variable::FromArray(std::move(array));
}

// A value as text, type included, so a wrong type cannot pass for a right value.
std::string Show(const Variable& v) {
  // Form IDs are printed in hexadecimal without a prefix, so the actor spawned as 0x14 reads "Ref
  // 14". Arrays and structs all collapse to "other", which means two different ones would compare
  // as equal here.
  switch (v.GetType().kind) {
    case TypeKind::kInt: return fmt::format("Int {}", v.GetInt());
    case TypeKind::kFloat: return fmt::format("Float {}", v.GetFloat());
    case TypeKind::kBool: return v.GetBool() ? "Bool true" : "Bool false";
    case TypeKind::kString: return fmt::format("String \"{}\"", v.GetString().view());
    case TypeKind::kReference: return fmt::format("Ref {:X}", v.GetReferenceFormID());
    case TypeKind::kNone: return "None";
    default: return "other";
  }
}

// A plain copy of one sequence phase that stays usable after the visit to the graph has ended. The
// defaulted comparison is exact, also for the transition time, and since NaN never equals itself,
// a NaN stored in a phase would fail a comparison with 0.
struct PhaseView {
  std::string file, id;
  std::int32_t loops;
  float transition;
  friend bool operator==(const PhaseView&, const PhaseView&) = default;
};

// Gives each test a fresh script machine with the functions bound, two actors without graphs, and
// helpers to call functions, run frames and read back phases or queued calls.
class ScriptFunctionsTest : public test::ClipWorldTest {
 protected:
  // The base class comes first because the spawning below uses its world. Registrations are
  // cleared before the new machine exists, so no receiver left from an earlier test can get an
  // event. The form IDs 0x14 and 0x15 reappear in the expected calls as "Ref 14" and "Ref 15".
  void SetUp() override {
    ClipWorldTest::SetUp();
    ASSERT_TRUE(Hooks::InstallAll());
    Papyrus::EventManager::GetSingleton().ClearRegistrations();
    CreateMachine();
    ASSERT_TRUE(Papyrus::VYRScript::RegisterFunctions(vm_.get()));
    a_ = w_.Spawn(0x14);
    b_ = w_.Spawn(0x15);
  }
  // Members are destroyed only after TearDown returns, so the registrations are dropped while the
  // machine and its objects still exist.
  void TearDown() override {
    ClipWorldTest::TearDown();
    Papyrus::EventManager::GetSingleton().ClearRegistrations();
  }
  // Leaves a machine that knows the phase struct but has no functions bound; the caller runs
  // RegisterFunctions afterwards. The binding test uses this to start over with refusals in place.
  void CreateMachine() {
    // Destroys the old machine first. Assigning alone would construct the new one while the old
    // one was still alive.
    vm_.reset();
    vm_ = std::make_unique<VirtualMachine>(4);
    ASSERT_TRUE(vm_->DefineStruct("VYR#SequencePhase", {{"numLoops", {TypeKind::kInt, {}}},
                                                        {"transitionTime", {TypeKind::kFloat, {}}},
                                                        {"filePath", {TypeKind::kString, {}}}}));
  }
  // Expects the call to complete but returns the result either way, so the caller can still look
  // at errors and value. A refusal by a function also counts as kDone: it shows up in the errors,
  // not in the status.
  CallResult Run(std::string_view function, std::vector<Variable> arguments) {
    CallResult call = vm_->Call("VYR", function, std::move(arguments));
    EXPECT_EQ(call.status, CallStatus::kDone) << function;
    return call;
  }
  // Runs a frame before each check, so at least one frame passes even if the condition already
  // holds. The limit is 2000 frames of 0.05 seconds, or 100 seconds of world time. The
  // one-millisecond sleep gives background loading real time to finish, since frames alone could
  // use up the limit within moments. The condition runs once per frame and may have side effects,
  // such as draining the call queue.
  bool FramesUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      w_.world.RunFrame(0.05f);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Copies the phases while the graph is being visited instead of handing out pointers into it.
  // The result is empty when the graph has no sequencer, so a test that compares two results
  // should first make sure that there are phases.
  std::vector<PhaseView> PhasesOf(RE::Actor* actor) {
    std::vector<PhaseView> phases;
    Manager().VisitGraph(
        actor,
        [&](Graph* graph) {
          if (graph->sequencer)
            for (const auto& p : graph->sequencer->phases)
              phases.push_back({p.file.file, p.file.id, p.loopCount, p.transitionTime});
          return true;
        },
        false);
    return phases;
  }
  // Each queued call as "<type>.<function>(<args>)", sorted: receivers of one event have no order.
  std::vector<std::string> TakeCalls(bool sorted = true) {
    std::vector<std::string> calls;
    // Taking the calls empties the queue, so each use reports only what was queued since the last
    // one. A test that gathers calls over several frames has to add them up itself.
    for (const auto& call : vm_->TakeQueuedCalls()) {
      std::string line = fmt::format("{}#{}.{}(", call.typeName.view(), call.handle, call.functionName.view());
      for (std::size_t i = 0; i < call.arguments.size(); ++i) line += (i ? ", " : "") + Show(call.arguments[i]);
      calls.push_back(line + ")");
    }
    if (sorted) std::sort(calls.begin(), calls.end());
    return calls;
  }
  // Builds the same text as TakeCalls and has to change together with it. The handle is part of
  // the text, so two objects of the same script type are told apart.
  static std::string Expect(const RE::BSScript::Object& o, std::string_view function, std::string_view args) {
    return fmt::format("{}#{}.{}({})", o.GetTypeName().view(), o.GetHandle(), function, args);
  }

  std::unique_ptr<VirtualMachine> vm_;
  RE::NiPointer<RE::Actor> a_, b_;
};

TEST_F(ScriptFunctionsTest, BindsTheTwentyFunctionsWithTheScriptsSignaturesForWorkerThreads) {
  // The types that the signatures below are made of. The empty one stands for functions that
  // return nothing.
  const TypeInfo actor{TypeKind::kActor, {}}, str{TypeKind::kString, {}}, flt{TypeKind::kFloat, {}},
      boolean{TypeKind::kBool, {}}, integer{TypeKind::kInt, {}}, object{TypeKind::kObject, {}}, none{},
      actors{TypeKind::kActorArray, {}}, phases{TypeKind::kStructArray, "VYR#SequencePhase"};
  struct Case {
    const char* name;
    std::vector<TypeInfo> arguments;
    TypeInfo result;
  };
  // Row order matters: the second half of the test walks the warnings in parallel with this table,
  // so a row must stand where RegisterFunctions binds its function.
  const Case cases[] = {
      {"PlayAnimation", {actor, str, flt}, none},
      {"PlayAnimationOnce", {actor, str, flt}, none},
      {"StopAnimation", {actor, flt}, boolean},
      {"SyncAnimations", {actors}, none},
      {"StopSyncing", {actor}, none},
      {"StartSequence", {actor, phases, boolean}, none},
      {"AdvanceSequence", {actor, boolean}, boolean},
      {"SetSequencePhase", {actor, integer}, boolean},
      {"GetSequencePhase", {actor}, integer},
      {"SetPositionLocked", {actor, boolean}, none},
      {"SetActorPosition", {actor, flt, flt, flt}, none},
      {"SetAnimationSpeed", {actor, flt}, boolean},
      {"GetAnimationSpeed", {actor}, flt},
      {"GetCurrentAnimation", {actor}, str},
      {"SetBlendGraphVariable", {actor, str, flt}, boolean},
      {"GetBlendGraphVariable", {actor, str}, flt},
      {"RegisterForPhaseBegin", {object, str}, none},
      {"RegisterForSequenceEnd", {object, str}, none},
      {"UnregisterForPhaseBegin", {object}, none},
      {"UnregisterForSequenceEnd", {object}, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto signature = vm_->FindFunction("VYR", c.name);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(signature->arguments, c.arguments);
    EXPECT_EQ(signature->result, c.result);
    EXPECT_TRUE(vm_->IsCallableFromTasklets("VYR", c.name));
  }

  // Refusing every name shows the order of binding, one warning per function naming it and "VYR".
  CreateMachine();
  for (const Case& c : cases) vm_->SetBindingRefused(c.name, true);
  // Two names are let through, the third and the eighteenth of the table. That both end up bound
  // shows that a refusal does not stop the binding of later functions, and RegisterFunctions still
  // returns true.
  vm_->SetBindingRefused("StopAnimation", false);
  vm_->SetBindingRefused("RegisterForSequenceEnd", false);
  test::LogCapture log;
  EXPECT_TRUE(Papyrus::VYRScript::RegisterFunctions(vm_.get()));
  const std::vector<std::string> warnings = log.Messages('W');
  // Twenty functions less the two allowed ones leaves 18. This is an ASSERT because the loop below
  // indexes the warnings, and w runs up to 17.
  ASSERT_EQ(warnings.size(), 18u);
  std::size_t w = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    if (name == "StopAnimation" || name == "RegisterForSequenceEnd") {
      EXPECT_TRUE(vm_->IsCallableFromTasklets("VYR", c.name));
      continue;
    }
    EXPECT_FALSE(vm_->FindFunction("VYR", c.name).has_value());
    // The spaces around the name keep "PlayAnimation" from being found in a warning about
    // "PlayAnimationOnce".
    EXPECT_NE(warnings[w].find(" " + name + " "), std::string::npos) << warnings[w];
    EXPECT_NE(warnings[w].find("VYR"), std::string::npos) << warnings[w];
    // Advances only for refused functions; the two allowed ones leave no warning and skip this
    // through the continue above.
    ++w;
  }
  EXPECT_FALSE(Papyrus::VYRScript::RegisterFunctions(nullptr));
}

// One call with its expected outcome. The message must not be a null pointer, because its first
// character is read to tell whether a message is expected. An empty result in a table row is a
// none value, meaning that the function returns nothing.
struct DefaultCase {
  const char* function;
  std::vector<Variable> arguments;
  const char* message;  // "" = none
  Variable result;
};

// The call gave the case's result and posted its message (once, severity 0), or none.
void ExpectResultAndMessage(const CallResult& call, const DefaultCase& c) {
  EXPECT_EQ(Show(call.result), Show(c.result));
  if (*c.message == '\0') {
    EXPECT_TRUE(call.errors.empty());
    return;
  }
  // A failed ASSERT leaves only this helper, so the caller's loop goes on with its next case. It
  // also guards the access to the first error below.
  ASSERT_EQ(call.errors.size(), 1u);
  EXPECT_EQ(call.errors[0].text, c.message);
  EXPECT_EQ(call.errors[0].severity, ErrorSeverity::kInfo);
}

// With a none actor or receiver: the exact message at severity 0 and the default, no graph made.
TEST_F(ScriptFunctionsTest, NoneArgumentsPostTheirMessageAndReturnTheDefault) {
  const char* kPlay = "Cannot play an animation on a none actor.";
  const char* kRegister = "Cannot register a none script for an event.";
  const char* kUnregister = "Cannot unregister a none script.";
  // In the SyncAnimations row the none stands between two valid actors. As the graph count must
  // still be zero afterwards, the list has to be refused as a whole, without making a graph for
  // the actor in front of the none.
  const DefaultCase cases[] = {
      {"PlayAnimation", {kNone, S("a.glb"), F(0.5f)}, kPlay, {}},
      {"PlayAnimationOnce", {kNone, S("a.glb"), F(0.5f)}, kPlay, {}},
      {"StopAnimation", {kNone, F(1.f)}, "", B(false)},
      {"SyncAnimations", {Actors({A(a_), kNone, A(b_)})}, "Cannot sync a none actor.", {}},
      {"StopSyncing", {kNone}, "Cannot stop syncing a none actor.", {}},
      // The actor is checked before the (empty) array.
      {"StartSequence", {kNone, Phases({}), B(false)}, "Cannot start sequence on a none actor.", {}},
      {"AdvanceSequence", {kNone, B(true)}, "Cannot advance sequence on a none actor.", B(false)},
      {"SetSequencePhase", {kNone, I(0)}, "Cannot set sequence phase on a none actor.", B(false)},
      {"GetSequencePhase", {kNone}, "Cannot get sequence phase for a none actor.", I(-1)},
      {"SetPositionLocked", {kNone, B(true)}, "", {}},
      {"SetActorPosition", {kNone, F(1), F(2), F(3)}, "", {}},
      {"SetAnimationSpeed", {kNone, F(50)}, "", B(false)},
      {"GetAnimationSpeed", {kNone}, "", F(0)},
      {"GetCurrentAnimation", {kNone}, "", S("")},
      {"SetBlendGraphVariable", {kNone, S("v"), F(1)}, "", B(false)},
      {"GetBlendGraphVariable", {kNone, S("v")}, "", F(0)},
      {"RegisterForPhaseBegin", {kNone, S("F")}, kRegister, {}},
      {"RegisterForSequenceEnd", {kNone, S("F")}, kRegister, {}},
      {"UnregisterForPhaseBegin", {kNone}, kUnregister, {}},
      {"UnregisterForSequenceEnd", {kNone}, kUnregister, {}},
  };
  for (const DefaultCase& c : cases) {
    SCOPED_TRACE(c.function);
    ExpectResultAndMessage(Run(c.function, c.arguments), c);
    // Checked after each call and not once at the end, so a graph made by mistake is reported
    // under the function that made it.
    EXPECT_EQ(Manager().CountGraphs(), std::make_pair(std::size_t{0}, std::size_t{0}));
  }
  // The relay stayed empty: an event reaches nobody.
  Manager().DispatchEvent({false, a_, 0, {}});
  EXPECT_TRUE(TakeCalls().empty());
}

// An actor without a graph: defaults, silently, and nothing creates a graph.
TEST_F(ScriptFunctionsTest, WithoutAGraphFunctionsReturnTheirDefaultSilently) {
  // PlayAnimation, PlayAnimationOnce and StartSequence are left out because they do create a
  // graph. SyncAnimations is here with a single actor, which makes none, whereas the syncing test
  // further down passes two actors without graphs and finds both with one.
  const DefaultCase cases[] = {
      {"StopAnimation", {A(a_), F(1.f)}, "", B(false)},
      {"SyncAnimations", {Actors({A(a_)})}, "", {}},
      {"StopSyncing", {A(a_)}, "", {}},
      {"AdvanceSequence", {A(a_), B(false)}, "", B(false)},
      {"SetSequencePhase", {A(a_), I(0)}, "", B(false)},
      {"GetSequencePhase", {A(a_)}, "", I(-1)},
      {"SetPositionLocked", {A(a_), B(false)}, "", {}},
      {"SetActorPosition", {A(a_), F(1), F(2), F(3)}, "", {}},
      {"SetAnimationSpeed", {A(a_), F(50)}, "", B(false)},
      {"GetAnimationSpeed", {A(a_)}, "", F(0)},
      {"GetCurrentAnimation", {A(a_)}, "", S("")},
      {"SetBlendGraphVariable", {A(a_), S("v"), F(1)}, "", B(false)},
      {"GetBlendGraphVariable", {A(a_), S("v")}, "", F(0)},
  };
  for (const DefaultCase& c : cases) {
    SCOPED_TRACE(c.function);
    const CallResult call = Run(c.function, c.arguments);
    EXPECT_EQ(Show(call.result), Show(c.result));
    EXPECT_TRUE(call.errors.empty());
    EXPECT_EQ(Manager().CountGraphs(), std::make_pair(std::size_t{0}, std::size_t{0}));
  }
}

TEST_F(ScriptFunctionsTest, PhasesConvertFieldByFieldAndAFieldOfAnotherTypeReadsAsZero) {
  EXPECT_TRUE(Run("StartSequence",
                  {A(a_),
                   Phases({Phase({{"numLoops", F(1.5f)}, {"transitionTime", I(2)}, {"filePath", S("Seq/Walk.GLB")}}),
                           Phase("b.glb", -1, 0.25f),
                           // Field order is the struct's business, not the reader's.
                           Phase({{"filePath", S("c.glb")}, {"transitionTime", F(0.75f)}, {"numLoops", I(3)}})}),
                   B(true)})
                  .errors.empty());
  // In the first phase both numbers have the wrong type, so 1.5 does not become 1 loop and 2 does
  // not become 2 seconds: each reads as 0. The loop count of -1 passes through unchanged, and file
  // names arrive in lower case.
  EXPECT_EQ(PhasesOf(a_.get()),
            (std::vector<PhaseView>{{"seq/walk.glb", "", 0, 0.f}, {"b.glb", "", -1, 0.25f}, {"c.glb", "", 3, 0.75f}}));

  // PlayAnimationOnce is a one-phase sequence that plays its file once.
  EXPECT_TRUE(Run("PlayAnimationOnce", {A(b_), S("Once.glb"), F(0.4f)}).errors.empty());
  EXPECT_EQ(PhasesOf(b_.get()), (std::vector<PhaseView>{{"once.glb", "", 0, 0.4f}}));
}

TEST_F(ScriptFunctionsTest, StartSequenceRefusesAnEmptyOrIncompleteArrayAndLeavesTheActorAlone) {
  // Gives the first actor a sequence to lose while the second stays without a graph, so each bad
  // array is tried against both states.
  Run("StartSequence", {A(a_), Phases({Phase("keep1.glb", -1, 0.5f), Phase("keep2.glb", 0, 0.5f)}), B(false)});
  const std::vector<PhaseView> kept = PhasesOf(a_.get());
  // Without this check, comparing the phases before and after would also pass if the first call
  // had stored nothing and both lists were empty.
  ASSERT_EQ(kept.size(), 2u);
  const std::string kMissing = "One or more phases are missing struct data, cannot start sequence.";
  struct Case {
    const char* name;
    Variable phases;
    std::string message;
  };
  // A missing field refuses the whole array, unlike a field of the wrong type, which reads as
  // zero. Several cases put the bad element after a good one, so a sequence started from the good
  // part would be noticed.
  const Case cases[] = {
      {"empty", Phases({}), "Cannot start an empty sequence."},
      {"one none element", Phases({Phase("x.glb", 0, 1.f), kNone, Phase("y.glb", 0, 1.f)}), kMissing},
      {"no filePath", Phases({Phase({{"numLoops", I(0)}, {"transitionTime", F(1)}})}), kMissing},
      {"no numLoops", Phases({Phase("x.glb", 0, 1.f), Phase({{"transitionTime", F(1)}, {"filePath", S("y.glb")}})}),
       kMissing},
      {"no transitionTime", Phases({Phase({{"numLoops", I(0)}, {"filePath", S("y.glb")}})}), kMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (RE::Actor* actor : {a_.get(), b_.get()}) {
      const CallResult call = Run("StartSequence", {Variable::FromActor(actor), c.phases, B(false)});
      ASSERT_EQ(call.errors.size(), 1u);
      EXPECT_EQ(call.errors[0].text, c.message);
      EXPECT_EQ(call.errors[0].severity, ErrorSeverity::kInfo);
    }
    EXPECT_EQ(PhasesOf(a_.get()), kept);
    // The refusal has to come before a graph is made for an actor that had none.
    EXPECT_EQ(Manager().GetGraph(b_.get(), false), nullptr);
  }
}

TEST_F(ScriptFunctionsTest, SequencePhaseQueriesAndJumps) {
  // The loop count of -1 keeps a phase playing, so the index changes here only when a call asks
  // for it.
  Run("StartSequence",
      {A(a_), Phases({Phase("p0.glb", -1, 0.f), Phase("p1.glb", -1, 0.f), Phase("p2.glb", -1, 0.f)}), B(false)});
  auto phaseOf = [this](const RE::NiPointer<RE::Actor>& actor) {
    return Run("GetSequencePhase", {A(actor)}).result.GetInt();
  };
  ASSERT_TRUE(FramesUntil([&] { return Run("GetCurrentAnimation", {A(a_)}).result.GetString() == "p0.glb"; }));
  EXPECT_EQ(phaseOf(a_), 0);

  // A negative index is out of range once sign-extended: nothing changes, but a sequence exists.
  EXPECT_EQ(Show(Run("SetSequencePhase", {A(a_), I(-1)}).result), "Bool true");
  // Index 7 lies beyond the three phases, yet the result is true. The return value tells whether
  // the actor has a sequence, not whether the jump took place.
  EXPECT_EQ(Show(Run("SetSequencePhase", {A(a_), I(7)}).result), "Bool true");
  // A few frames give a wrongly accepted jump the time to show up in the index.
  for (int i = 0; i < 5; ++i) w_.world.RunFrame(0.05f);
  EXPECT_EQ(phaseOf(a_), 0);

  EXPECT_EQ(Show(Run("SetSequencePhase", {A(a_), I(2)}).result), "Bool true");
  // The index and the current file are waited for one after the other, because the file may still
  // have to load once the phase has changed. Phase 1 is skipped.
  ASSERT_TRUE(FramesUntil([&] { return phaseOf(a_) == 2; }));
  EXPECT_TRUE(FramesUntil([&] { return Run("GetCurrentAnimation", {A(a_)}).result.GetString() == "p2.glb"; }));

  // Advancing from the last phase ends the sequence.
  EXPECT_EQ(Show(Run("AdvanceSequence", {A(a_), B(false)}).result), "Bool true");
  ASSERT_TRUE(FramesUntil([&] { return phaseOf(a_) == -1; }));
  // The call that ended the sequence returned true; with the index at -1 there is nothing left to
  // advance.
  EXPECT_EQ(Show(Run("AdvanceSequence", {A(a_), B(false)}).result), "Bool false");

  // A single animation is no sequence; its file is the current animation.
  Run("PlayAnimation", {A(b_), S("Idle/Walk.glb"), F(0.2f)});
  ASSERT_TRUE(FramesUntil([&] { return Run("GetCurrentAnimation", {A(b_)}).result.GetString() == "idle/walk.glb"; }));
  EXPECT_EQ(phaseOf(b_), -1);
  EXPECT_EQ(Show(Run("SetSequencePhase", {A(b_), I(0)}).result), "Bool false");
  EXPECT_EQ(Show(Run("StopAnimation", {A(b_), F(0.5f)}).result), "Bool true");
}

// Only the latest request counts: PlayAnimation X then StartSequence [Y] before X arrives plays Y
// as phase 0 even when Y (cached) is there first and X arrives later; with X = Y the graph still
// falls idle after the sequence.
TEST_F(ScriptFunctionsTest, AStartSequenceWithdrawsAPlayAnimationStillLoading) {
  // Loads the sequence's file ahead of time, so that it can start while the gate holds back the
  // other load.
  const auto cached = Animation::FileManager::GetSingleton().GetAnimationNow(
      Animation::FileID("y.glb", ""), Settings::GetSkeleton(a_.get())->name, false);
  ASSERT_NE(cached, nullptr);
  for (const char* play : {"x/gate.glb", "y.glb"}) {
    SCOPED_TRACE(play);
    test::ClipGate().Close();
    Run("PlayAnimation", {A(a_), S(play), F(0.f)});
    const bool slow = std::string_view(play) != "y.glb";
    // The cached file needs no loading, so there would be no load to wait for at the gate in the
    // second round.
    if (slow) {
      ASSERT_TRUE(test::ClipGate().WaitEntered());  // X is loading
    }
    Run("StartSequence", {A(a_), Phases({Phase("y.glb", -1, 0.f)}), B(false)});
    // The gate is still closed here. In the first round this shows that the sequence starts
    // without waiting for the earlier request to load.
    ASSERT_TRUE(FramesUntil([&] { return Run("GetCurrentAnimation", {A(a_)}).result.GetString() == "y.glb"; }));
    test::ClipGate().Open();
    // Lets the withdrawn load finish before the frames below, which would reveal it taking over
    // from the sequence.
    Animation::FileManager::GetSingleton().WaitUntilIdle();
    for (int i = 0; i < 5; ++i) {
      w_.world.RunFrame(0.05f);
      EXPECT_EQ(Run("GetCurrentAnimation", {A(a_)}).result.GetString(), "y.glb");
      EXPECT_EQ(Run("GetSequencePhase", {A(a_)}).result.GetInt(), 0);
    }
    // Advanced past its only phase, the sequence ends, the blend back takes a second, the graph goes.
    EXPECT_EQ(Show(Run("AdvanceSequence", {A(a_), B(false)}).result), "Bool true");
    // Waiting until the graph is gone also lets the second round start from an actor without one.
    ASSERT_TRUE(FramesUntil([&] { return Manager().GetGraph(a_.get(), false) == nullptr; }));
  }
}

TEST_F(ScriptFunctionsTest, SpeedIsAPercentAndPositionCallsReachTheGraph) {
  // The probe is attached directly, so the test has a generator at once and needs no file to load.
  auto counts = std::make_shared<test::ProbeCounts>();
  ASSERT_TRUE(Manager().AttachGenerator(a_.get(), test::Probe(counts), 0.f));
  EXPECT_EQ(Show(Run("SetAnimationSpeed", {A(a_), F(50)}).result), "Bool true");
  float speed = 0.f;
  RE::NiPoint3 position;
  bool controls = true;
  // Copies the state out during the visit. The locals hold a snapshot, so read has to be called
  // again after each change.
  auto read = [&] {
    Manager().VisitGraph(
        a_.get(),
        [&](Graph* graph) {
          speed = graph->generator->speed;
          position = graph->lockedPosition;
          controls = graph->HasFlag(Graph::ControlsPosition);
          return true;
        },
        false);
  };
  read();
  // 50 percent is stored as a factor of 0.5 and comes back multiplied by 100. The speed
  // comparisons allow for rounding in that conversion, while the coordinates below are stored as
  // given and compared exactly.
  EXPECT_FLOAT_EQ(speed, 0.5f);
  EXPECT_FLOAT_EQ(Run("GetAnimationSpeed", {A(a_)}).result.GetFloat(), 50.f);

  Run("SetActorPosition", {A(a_), F(1.5f), F(-2.f), F(30.f)});
  // Unlocking after setting the position also shows that the stored position survives the loss of
  // control.
  Run("SetPositionLocked", {A(a_), B(false)});
  read();
  EXPECT_EQ(position.x, 1.5f);
  EXPECT_EQ(position.y, -2.f);
  EXPECT_EQ(position.z, 30.f);
  EXPECT_FALSE(controls);
  Run("SetPositionLocked", {A(a_), B(true)});
  read();
  EXPECT_TRUE(controls);

  // A generator handed in from outside has no file name.
  EXPECT_EQ(Show(Run("GetCurrentAnimation", {A(a_)}).result), "String \"\"");
  // Not a blend graph: its variables cannot be set or read.
  EXPECT_EQ(Show(Run("SetBlendGraphVariable", {A(a_), S("v"), F(1)}).result), "Bool false");
  EXPECT_EQ(Show(Run("GetBlendGraphVariable", {A(a_), S("v")}).result), "Float 0");
}

// Positions, speeds and variables that are not finite are refused with a message and change
// nothing; transition times that are not finite count as 0 seconds.
TEST_F(ScriptFunctionsTest, NonFiniteNumbersAreRefusedOrCountAsZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  auto counts = std::make_shared<test::ProbeCounts>();
  ASSERT_TRUE(Manager().AttachGenerator(a_.get(), test::Probe(counts), 0.f));
  // A known position for the refused calls to leave alone. Each coordinate is then given a bad
  // value in turn, next to finite ones that must not be stored either.
  Run("SetActorPosition", {A(a_), F(1.f), F(2.f), F(3.f)});
  const char* kPosition = "Cannot set a position that is not a finite number.";
  const char* kSpeed = "Cannot set an animation speed that is not a finite number.";
  const char* kValue = "Cannot set a blend graph variable to a value that is not a finite number.";
  const DefaultCase cases[] = {
      {"SetActorPosition", {A(a_), F(nan), F(0), F(0)}, kPosition, {}},
      {"SetActorPosition", {A(a_), F(0), F(-inf), F(0)}, kPosition, {}},
      {"SetActorPosition", {A(a_), F(0), F(0), F(inf)}, kPosition, {}},
      {"SetAnimationSpeed", {A(a_), F(nan)}, kSpeed, B(false)},
      {"SetAnimationSpeed", {A(a_), F(inf)}, kSpeed, B(false)},
      {"SetBlendGraphVariable", {A(a_), S("v"), F(nan)}, kValue, B(false)},
      {"SetBlendGraphVariable", {A(a_), S("v"), F(-inf)}, kValue, B(false)},
      // A none actor is ignored silently, as with finite numbers.
      {"SetActorPosition", {kNone, F(nan), F(0), F(0)}, "", {}},
      {"SetAnimationSpeed", {kNone, F(nan)}, "", B(false)},
  };
  for (const DefaultCase& c : cases) {
    SCOPED_TRACE(c.function);
    ExpectResultAndMessage(Run(c.function, c.arguments), c);
    Manager().VisitGraph(
        a_.get(),
        [](Graph* graph) {
          EXPECT_EQ(graph->lockedPosition.x, 1.f);
          EXPECT_EQ(graph->lockedPosition.y, 2.f);
          EXPECT_EQ(graph->lockedPosition.z, 3.f);
          // No call in the table carries an accepted speed, so the generator must still be at 1.
          EXPECT_EQ(graph->generator->speed, 1.f);
          return true;
        },
        false);
  }

  // Transition times: stored as 0 in a sequence's phases, and a play or a stop with one ends its
  // blend (the graph falls idle and goes).
  Run("StartSequence", {A(b_), Phases({Phase("a.glb", 0, nan), Phase("b.glb", 0, -inf)}), B(false)});
  EXPECT_EQ(PhasesOf(b_.get()), (std::vector<PhaseView>{{"a.glb", "", 0, 0.f}, {"b.glb", "", 0, 0.f}}));
  Run("PlayAnimationOnce", {A(b_), S("Once.glb"), F(inf)});
  EXPECT_EQ(PhasesOf(b_.get()), (std::vector<PhaseView>{{"once.glb", "", 0, 0.f}}));
  Run("PlayAnimation", {A(b_), S("Loop.glb"), F(nan)});
  EXPECT_TRUE(FramesUntil([&] { return Show(Run("GetCurrentAnimation", {A(b_)}).result) == "String \"loop.glb\""; }));
  // Comparisons with NaN are false, so a blend that kept such a duration might never count as
  // finished. The wait below ends only when the graph has gone.
  EXPECT_EQ(Show(Run("StopAnimation", {A(b_), F(nan)}).result), "Bool true");
  EXPECT_TRUE(FramesUntil([&] { return Manager().GetGraph(b_.get(), false) == nullptr; }));
}

// A failure under a script function ends there: the machine gets the function's default.
TEST_F(ScriptFunctionsTest, AFailureInsideAFunctionGivesItsDefault) {
  auto counts = std::make_shared<test::ProbeCounts>();
  auto probe = test::Probe(counts);
  // Set before the probe is moved into the graph, because the local pointer is given up there. The
  // exception is raised while GetCurrentAnimation asks the generator for its file, and Run still
  // expects the call to complete.
  probe->onSourceFile = [] { throw std::runtime_error("a generator failed"); };
  ASSERT_TRUE(Manager().AttachGenerator(a_.get(), std::move(probe), 0.f));
  const CallResult call = Run("GetCurrentAnimation", {A(a_)});
  EXPECT_EQ(Show(call.result), "String \"\"");
  // The graph's lock was released on the way out.
  EXPECT_EQ(Show(Run("SetAnimationSpeed", {A(a_), F(50)}).result), "Bool true");
}

TEST_F(ScriptFunctionsTest, SyncingPutsTheGraphsInOneGroupLedByTheFirst) {
  EXPECT_TRUE(Run("SyncAnimations", {Actors({A(a_), A(b_)})}).errors.empty());
  std::shared_ptr<Animation::SyncInstance> groupA, groupB;
  // The lambda stores the group and then uses the comma operator to return true from the same
  // expression.
  Manager().VisitGraph(
      a_.get(), [&](Graph* g) { return (groupA = g->syncInstance), true; }, false);
  Manager().VisitGraph(
      b_.get(), [&](Graph* g) { return (groupB = g->syncInstance), true; }, false);
  ASSERT_NE(groupA, nullptr);
  // Compares the pointers: both graphs must share one instance, not hold two equal ones.
  EXPECT_EQ(groupA, groupB);

  Run("StopSyncing", {A(b_)});
  Manager().VisitGraph(
      b_.get(), [&](Graph* g) { return (groupB = g->syncInstance), true; }, false);
  // The variable held the shared group until the visit just above, so a null here was really read
  // from the graph.
  EXPECT_EQ(groupB, nullptr);
}

TEST_F(ScriptFunctionsTest, RegistrationsReplaceAndEachEventReachesItsReceiversWithItsArguments) {
  auto watcher = vm_->CreateObject("WatcherScript"), ender = vm_->CreateObject("EnderScript"),
       both = vm_->CreateObject("BothScript");
  Run("RegisterForPhaseBegin", {Variable::FromObject(watcher), S("A")});
  // The same object registers twice for one event. The later function name replaces the first, so
  // the watcher gets a single call to "B" and none to "A".
  Run("RegisterForPhaseBegin", {Variable::FromObject(watcher), S("B")});
  Run("RegisterForPhaseBegin", {Variable::FromObject(both), S("OnPhase")});
  Run("RegisterForSequenceEnd", {Variable::FromObject(both), S("OnEnd")});
  Run("RegisterForSequenceEnd", {Variable::FromObject(ender), S("Finished")});

  // A phase index is narrowed to Int on the way.
  Manager().DispatchEvent({false, a_, 0x1'0000'0003ull, {}});
  // TakeCalls sorts, so the expected list has to be written in sorted order too: BothScript before
  // WatcherScript.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{Expect(*both, "OnPhase", "Ref 14, Int 3, String \"\""),
                                                   Expect(*watcher, "B", "Ref 14, Int 3, String \"\"")}));
  Manager().DispatchEvent({true, b_, 0, {}});
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{Expect(*both, "OnEnd", "Ref 15, String \"\""),
                                                   Expect(*ender, "Finished", "Ref 15, String \"\"")}));

  // A real sequence of two phases: both phase begins, then one end, in that order.
  Run("UnregisterForPhaseBegin", {Variable::FromObject(watcher)});
  Run("UnregisterForSequenceEnd", {Variable::FromObject(ender)});
  Run("StartSequence", {A(a_), Phases({Phase("one.glb", 0, 0.f), Phase("two.glb", 0, 0.f)}), B(false)});
  std::vector<std::string> calls;
  ASSERT_TRUE(FramesUntil([&] {
    // Keeps the queue's order, since sorting would put OnEnd before OnPhase. The calls are
    // collected across frames because each take empties the queue.
    for (std::string& call : TakeCalls(false)) calls.push_back(std::move(call));
    return calls.size() >= 3;
  }));
  EXPECT_EQ(calls, (std::vector<std::string>{Expect(*both, "OnPhase", "Ref 14, Int 0, String \"\""),
                                             Expect(*both, "OnPhase", "Ref 14, Int 1, String \"\""),
                                             Expect(*both, "OnEnd", "Ref 14, String \"\"")}));
}

TEST_F(ScriptFunctionsTest, UnregisteringAndLoadingASaveEndRegistrations) {
  auto watcher = vm_->CreateObject("WatcherScript"), stranger = vm_->CreateObject("StrangerScript");
  Run("RegisterForPhaseBegin", {Variable::FromObject(watcher), S("OnPhase")});
  Run("RegisterForSequenceEnd", {Variable::FromObject(watcher), S("OnEnd")});

  // Unregistering one that never registered, or from the other event, leaves the rest.
  EXPECT_TRUE(Run("UnregisterForPhaseBegin", {Variable::FromObject(stranger)}).errors.empty());
  // The watcher is registered for both events and gives up only the end, so of the two events
  // below just the phase begin reaches it.
  Run("UnregisterForSequenceEnd", {Variable::FromObject(watcher)});
  Manager().DispatchEvent({false, a_, 1, {}});
  Manager().DispatchEvent({true, a_, 0, {}});
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{Expect(*watcher, "OnPhase", "Ref 14, Int 1, String \"\"")}));

  // The script machine drops its running data (a save loads): every registration is gone.
  Run("RegisterForSequenceEnd", {Variable::FromObject(watcher), S("OnEnd")});
  // The functions stay bound and the watcher object stays usable after the reset; only the
  // registrations have to be made anew.
  w_.world.ResetScriptMachine(vm_.get());
  Manager().DispatchEvent({false, a_, 1, {}});
  Manager().DispatchEvent({true, a_, 0, {}});
  EXPECT_TRUE(TakeCalls().empty());

  // Scripts register again after the load.
  Run("RegisterForSequenceEnd", {Variable::FromObject(watcher), S("OnEnd")});
  Manager().DispatchEvent({true, b_, 0, {}});
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{Expect(*watcher, "OnEnd", "Ref 15, String \"\"")}));
}

// Script threads call at once, on their own actors and objects and with none arguments: each call
// sees only its own message, and every change lands on its own graph and registration.
TEST_F(ScriptFunctionsTest, NativesCalledFromManyThreadsAtOnceKeepTheirEffectsApart) {
  constexpr int kThreads = 8, kRounds = 20;
  std::vector<RE::NiPointer<RE::Actor>> actors;
  std::vector<std::shared_ptr<const RE::BSScript::Object>> objects;
  // Actors and objects are all created before the first thread starts, so the threads themselves
  // only call functions.
  for (int t = 0; t < kThreads; ++t) {
    actors.push_back(w_.Spawn(0x40 + t));
    objects.push_back(vm_->CreateObject(fmt::format("Script{}", t)));
  }
  // Threads count their mismatches here, and the main thread checks the total once after joining
  // them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. Everything else
    // is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const Variable actor = A(actors[t]), object = Variable::FromObject(objects[t]);
      for (int i = 0; i < kRounds; ++i) {
        vm_->Call("VYR", "PlayAnimationOnce", {actor, S("loop.glb"), F(0.f)});
        vm_->Call("VYR", "SetActorPosition", {actor, F(float(t)), F(float(i)), F(0.f)});
        vm_->Call("VYR", "SetAnimationSpeed", {actor, F(float(10 * t))});
        vm_->Call("VYR", "RegisterForPhaseBegin", {object, Variable::FromString(fmt::format("Round{}", i))});
        const CallResult none = vm_->Call("VYR", "GetSequencePhase", {kNone});
        // A message posted by another thread's call would show up as a second error or a different
        // text.
        if (none.errors.size() != 1 || none.errors[0].text != "Cannot get sequence phase for a none actor." ||
            none.result.GetInt() != -1)
          ++wrong;
        // No frames run while the threads work, so the sequence that this thread has just started
        // must still be in phase 0.
        if (vm_->Call("VYR", "GetSequencePhase", {actor}).result.GetInt() != 0) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);

  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    RE::NiPoint3 position;
    ASSERT_TRUE(Manager().VisitGraph(
        actors[t].get(), [&](Graph* g) { return (position = g->lockedPosition), true; }, false));
    EXPECT_EQ(position.x, float(t));
    // The last round is number 19, and both the position and the registered name must come from
    // it. Each object registered 20 times but is expected to get one call, to "Round19".
    EXPECT_EQ(position.y, float(kRounds - 1));
    EXPECT_EQ(PhasesOf(actors[t].get()), (std::vector<PhaseView>{{"loop.glb", "", 0, 0.f}}));
    expected.push_back(Expect(*objects[t], fmt::format("Round{}", kRounds - 1), "Ref 14, Int 2, String \"\""));
  }
  std::sort(expected.begin(), expected.end());
  // The event concerns an actor that no thread touched. Registrations belong to the receiving
  // object and not to an actor, so all eight objects are called.
  Manager().DispatchEvent({false, a_, 2, {}});
  EXPECT_EQ(TakeCalls(), expected);
}

}  // namespace
