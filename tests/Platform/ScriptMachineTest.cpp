/*
 * Checks the script machine from the outside: natives are bound under an object and function name,
 * called through Call, and judged by the status, result, stack ID and errors that come back.
 * Binding has to precede a call, and struct types have to be defined before a signature names
 * them. Natives run on the machine's threads rather than in the test, so what they leave behind is
 * read after Call returns or is guarded by an atomic or a mutex. A second path,
 * DispatchMethodCall, runs nothing here: it fills a queue that the tests empty with
 * TakeQueuedCalls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ScriptMachine.h"
#include "Platform/SmallWorld.h"

namespace {

using RE::BSFixedString;
using RE::BSScript::ErrorSeverity;
using RE::BSScript::IVirtualMachine;
using RE::BSScript::Signature;
using RE::BSScript::StackID;
using RE::BSScript::TypeInfo;
using RE::BSScript::TypeKind;
using RE::BSScript::Variable;
using RE::BSScript::Internal::CallStatus;
using RE::BSScript::Internal::VirtualMachine;
using Pair = RE::BSScript::StructArray<"T#Pair">;

// The struct name takes part in comparison and binding checks, so it stays empty except for the
// struct kinds.
TypeInfo T(TypeKind kind, const char* structName = "") { return {kind, BSFixedString(structName)}; }

// The elements are stored as given, without a check against the type.
std::shared_ptr<RE::BSScript::Array> MakeArray(TypeInfo type, std::vector<Variable> elements) {
  auto array = std::make_shared<RE::BSScript::Array>();
  array->type = std::move(type);
  array->elements = std::move(elements);
  return array;
}

// What the typed native below received.
struct Received {
  std::int32_t i = 0;
  float f = 0.f;
  bool b = false;
  std::string s;
  // Not an owning pointer: the tests compare it while their own NiPointer keeps the actor alive.
  RE::Actor* actor = nullptr;
  std::uint64_t objectHandle = 0;
  std::vector<RE::Actor*> actors;
  std::vector<std::string> pairNames;  // "" for a none element
};
// Global because Everything is bound as a plain function pointer and can capture nothing. A test
// reads it after Call has returned, when the native is no longer writing.
Received gReceived;

// The parameter list is itself under test: binding derives the script signature from it. The
// machine and stack ID come first and are not script arguments, which leaves eight, from Int to
// struct array.
std::int32_t Everything(IVirtualMachine&, StackID, std::int32_t i, float f, bool b, BSFixedString s, RE::Actor* actor,
                        const RE::BSScript::Object* object, std::vector<RE::Actor*> actors, Pair pairs) {
  // Clears what an earlier call left; without it pairNames would grow across calls, since it is
  // filled by push_back.
  gReceived = {};
  gReceived.i = i;
  gReceived.f = f;
  gReceived.b = b;
  gReceived.s = std::string(s.view());
  gReceived.actor = actor;
  // A none object arrives as a null pointer and is recorded as handle 0.
  gReceived.objectHandle = object ? object->GetHandle() : 0;
  gReceived.actors = actors;
  // Elements are pointers, null for none. A missing field is recorded as "" as well, so Find's
  // result is checked before use.
  for (const RE::BSScript::Struct* pair : pairs.elements) {
    const Variable* name = pair ? pair->Find("name") : nullptr;
    gReceived.pairNames.push_back(name ? std::string(name->GetString().view()) : "");
  }
  return i * 2;
}

// The smallest typed native: no script arguments and no result.
void Nothing(IVirtualMachine&, StackID) {}

class ScriptMachineTest : public ::testing::Test {
 protected:
  // Runs before each test body, because binding Everything is refused while T#Pair is undefined.
  void SetUp() override {
    ASSERT_TRUE(vm_.DefineStruct("T#Pair", {{"name", T(TypeKind::kString)}, {"count", T(TypeKind::kInt)}}));
  }
  // Declared before the machine, so it is destroyed after it and the world outlives whatever the
  // machine still holds.
  test::SmallWorld w_;
  VirtualMachine vm_{4};
};

TEST_F(ScriptMachineTest, ATypedNativeGetsItsSignatureFromItsParametersAndReceivesTheValues) {
  ASSERT_TRUE(vm_.BindNativeFunction("Obj", "Everything", &Everything));
  const Signature expected{
      {T(TypeKind::kInt), T(TypeKind::kFloat), T(TypeKind::kBool), T(TypeKind::kString), T(TypeKind::kActor),
       T(TypeKind::kObject), T(TypeKind::kActorArray), T(TypeKind::kStructArray, "T#Pair")},
      T(TypeKind::kInt)};
  const auto signature = vm_.FindFunction("Obj", "Everything");
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(signature->arguments, expected.arguments);
  EXPECT_EQ(signature->result, expected.result);
  EXPECT_FALSE(vm_.FindFunction("obj", "Everything").has_value()) << "names are exact";

  auto a = w_.Spawn(0x14), b = w_.Spawn(0x15);
  auto object = vm_.CreateObject("Watcher");
  auto pair = std::make_shared<RE::BSScript::Struct>();
  pair->typeName = "T#Pair";
  // Listed in the opposite order to DefineStruct; the native finds the field by name, not by
  // position.
  pair->fields = {{"count", Variable::FromInt(3)}, {"name", Variable::FromString("left")}};
  // Both arrays contain a none element, in the middle of the actors and at the front of the pairs,
  // to show that none keeps its place instead of being dropped. The result is -21 * 2 = -42.
  auto call = vm_.Call(
      "Obj", "Everything",
      {Variable::FromInt(-21), Variable::FromFloat(0.25f), Variable::FromBool(true), Variable::FromString("Walk.glb"),
       Variable::FromActor(a.get()), Variable::FromObject(object),
       Variable::FromArray(MakeArray(T(TypeKind::kActorArray),
                                     {Variable::FromActor(b.get()), Variable(), Variable::FromActor(a.get())})),
       Variable::FromArray(MakeArray(T(TypeKind::kStructArray, "T#Pair"), {Variable(), Variable::FromStruct(pair)}))});
  ASSERT_EQ(call.status, CallStatus::kDone);
  // Stack ID 0 is what a refused call reports, so a call that ran must have another.
  EXPECT_NE(call.stackID, 0u);
  EXPECT_EQ(call.result.GetInt(), -42);
  EXPECT_EQ(gReceived.i, -21);
  EXPECT_EQ(gReceived.f, 0.25f);
  EXPECT_TRUE(gReceived.b);
  EXPECT_EQ(gReceived.s, "Walk.glb");
  EXPECT_EQ(gReceived.actor, a.get());
  EXPECT_EQ(gReceived.objectHandle, object->GetHandle());
  EXPECT_EQ(gReceived.actors, (std::vector<RE::Actor*>{b.get(), nullptr, a.get()}));
  EXPECT_EQ(gReceived.pairNames, (std::vector<std::string>{"", "left"}));

  // None fits every reference type; a none array arrives empty.
  call = vm_.Call("Obj", "Everything",
                  {Variable::FromInt(1), Variable::FromFloat(0.f), Variable::FromBool(false), Variable::FromString(""),
                   Variable(), Variable(), Variable(), Variable()});
  ASSERT_EQ(call.status, CallStatus::kDone);
  EXPECT_EQ(gReceived.actor, nullptr);
  EXPECT_EQ(gReceived.objectHandle, 0u);
  EXPECT_TRUE(gReceived.actors.empty());
  EXPECT_TRUE(gReceived.pairNames.empty());
}

TEST_F(ScriptMachineTest, RefusesDuplicateMalformedAndSwitchedOffBindings) {
  const RE::BSScript::NativeFunction native = [](IVirtualMachine&, StackID, std::span<const Variable>) {
    return Variable();
  };
  // Gives the "duplicate" case below something to collide with.
  ASSERT_TRUE(vm_.BindNativeFunction("Obj", "Taken", Signature{}, native));
  struct Case {
    const char* name;
    const char* object;
    const char* function;
    Signature signature;
    bool withNative;
  };
  // The malformed cases that have a function name share "F", so one lookup after the loop shows
  // that no refusal left a binding behind. A plain Reference is refused as a parameter type,
  // although queued calls may carry one.
  const Case cases[] = {
      {"duplicate", "Obj", "Taken", {}, true},
      {"empty object", "", "F", {}, true},
      {"empty function", "Obj", "", {}, true},
      {"no native", "Obj", "F", {}, false},
      {"None argument", "Obj", "F", {{T(TypeKind::kNone)}, {}}, true},
      {"reference argument", "Obj", "F", {{T(TypeKind::kReference)}, {}}, true},
      {"undefined struct", "Obj", "F", {{T(TypeKind::kStructArray, "T#Missing")}, {}}, true},
      {"struct array without its name", "Obj", "F", {{T(TypeKind::kStructArray)}, {}}, true},
      {"struct name on an Int", "Obj", "F", {{T(TypeKind::kInt, "T#Pair")}, {}}, true},
      {"undefined struct result", "Obj", "F", {{}, T(TypeKind::kStruct, "T#Missing")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(vm_.BindNativeFunction(c.object, c.function, c.signature, c.withNative ? native : nullptr));
  }
  EXPECT_FALSE(vm_.FindFunction("Obj", "F").has_value());
  // The cast selects the overload for typed functions: a null pointer must be refused there too,
  // not wrapped into a native that crashes when called.
  EXPECT_FALSE(vm_.BindNativeFunction("Obj", "Nothing", static_cast<void (*)(IVirtualMachine&, StackID)>(nullptr)));

  // The same name on another object is another function; the switch refuses a name on any object.
  EXPECT_TRUE(vm_.BindNativeFunction("Other", "Taken", Signature{}, native));
  // The switch acts at binding time and can be undone: the same binding that fails here succeeds
  // once it is cleared.
  vm_.SetBindingRefused("Nothing", true);
  EXPECT_FALSE(vm_.BindNativeFunction("Obj", "Nothing", &Nothing));
  EXPECT_FALSE(vm_.BindNativeFunction("Other", "Nothing", &Nothing));
  vm_.SetBindingRefused("Nothing", false);
  EXPECT_TRUE(vm_.BindNativeFunction("Obj", "Nothing", &Nothing));

  // Natives start out unmarked, and the mark can be set only on a function that is already bound.
  EXPECT_FALSE(vm_.IsCallableFromTasklets("Obj", "Nothing"));
  EXPECT_TRUE(vm_.SetCallableFromTasklets("Obj", "Nothing", true));
  EXPECT_TRUE(vm_.IsCallableFromTasklets("Obj", "Nothing"));
  EXPECT_FALSE(vm_.SetCallableFromTasklets("Obj", "Unbound", true));
}

TEST_F(ScriptMachineTest, ACallWithAnUnknownNameOrArgumentsThatDoNotFitRunsNothing) {
  // Atomic because the native increments it on a script thread.
  std::atomic<int> runs{0};
  ASSERT_TRUE(vm_.BindNativeFunction("Obj", "F", Signature{{T(TypeKind::kInt), T(TypeKind::kActor)}, {}},
                                     [&](IVirtualMachine&, StackID, std::span<const Variable>) {
                                       ++runs;
                                       return Variable();
                                     }));
  struct Case {
    const char* name;
    const char* function;
    std::vector<Variable> arguments;
    CallStatus status;
  };
  // Each case has one fault and is otherwise a valid call. Types must match exactly: Float 1.0 is
  // not converted to Int, and none fits the Actor parameter but not the Int one.
  const Case cases[] = {
      {"unknown", "G", {Variable::FromInt(1), Variable()}, CallStatus::kUnknownFunction},
      {"too few", "F", {Variable::FromInt(1)}, CallStatus::kBadArguments},
      {"too many", "F", {Variable::FromInt(1), Variable(), Variable()}, CallStatus::kBadArguments},
      {"Float for Int", "F", {Variable::FromFloat(1.f), Variable()}, CallStatus::kBadArguments},
      {"None for Int", "F", {Variable(), Variable()}, CallStatus::kBadArguments},
      {"Int for Actor", "F", {Variable::FromInt(1), Variable::FromInt(2)}, CallStatus::kBadArguments},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto call = vm_.Call("Obj", c.function, c.arguments);
    EXPECT_EQ(call.status, c.status);
    EXPECT_EQ(call.stackID, 0u);
  }
  EXPECT_EQ(runs, 0);
  // The counterpart to the refusals: a fitting call does reach the native, so the zero count above
  // means something.
  EXPECT_EQ(vm_.Call("Obj", "F", {Variable::FromInt(1), Variable()}).status, CallStatus::kDone);
  EXPECT_EQ(runs, 1);
}

// Many callers at once: each call runs on a script thread with its own stack and gets back exactly
// the errors it posted; errors for a stack that is not running go nowhere.
TEST_F(ScriptMachineTest, CallersOnSeveralThreadsEachGetTheirOwnStackResultAndErrors) {
  const std::thread::id testThread = std::this_thread::get_id();
  std::atomic<bool> ranOnCaller{false};
  ASSERT_TRUE(vm_.BindNativeFunction("Obj", "Echo", Signature{{T(TypeKind::kInt)}, T(TypeKind::kInt)},
                                     [&](IVirtualMachine& vm, StackID stack, std::span<const Variable> arguments) {
                                       const std::int32_t n = arguments[0].GetInt();
                                       vm.PostError("first " + std::to_string(n), stack, ErrorSeverity::kInfo);
                                       // Must reach no caller: the check for exactly two errors
                                       // per call fails if this one lands in a caller's list.
                                       vm.PostError("stray", stack + 1'000'000, ErrorSeverity::kError);
                                       vm.PostError("second " + std::to_string(n), stack, ErrorSeverity::kWarning);
                                       if (std::this_thread::get_id() == testThread) ranOnCaller = true;
                                       return Variable::FromInt(n * 2);
                                     }));
  ASSERT_TRUE(vm_.SetCallableFromTasklets("Obj", "Echo", true));

  constexpr int kThreads = 8, kCalls = 50;
  // One list per caller, sized before the threads start, so each thread appends to its own without
  // a lock.
  std::vector<std::vector<StackID>> stacks(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Unique across callers because i stays below 1000: thread 3, call 7 sends 3007 and must
        // get 6014 back. A result or error delivered to the wrong caller therefore shows up as a
        // mismatch.
        const int n = t * 1000 + i;
        const auto call = vm_.Call("Obj", "Echo", {Variable::FromInt(n)});
        const bool ok =
            call.status == CallStatus::kDone && call.result.GetInt() == 2 * n && call.errors.size() == 2 &&
            call.errors[0].text == "first " + std::to_string(n) && call.errors[0].severity == ErrorSeverity::kInfo &&
            call.errors[1].text == "second " + std::to_string(n) && call.errors[1].severity == ErrorSeverity::kWarning;
        if (!ok) ++wrong;
        stacks[t].push_back(call.stackID);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(ranOnCaller);
  std::set<StackID> unique;
  for (const auto& list : stacks) unique.insert(list.begin(), list.end());
  // 8 threads times 50 calls must give 400 different IDs; a reused one would shrink the set.
  EXPECT_EQ(unique.size(), std::size_t{kThreads * kCalls});
  EXPECT_FALSE(unique.contains(0));
}

// A marked native runs beside another call of itself; an unmarked one never does.
TEST_F(ScriptMachineTest, OnlyNativesMarkedForWorkerThreadsRunConcurrently) {
  std::mutex mutex;
  std::condition_variable changed;
  // Both are guarded by the mutex while natives run: inside counts the calls currently in the
  // native, most keeps the highest count seen.
  int inside = 0, most = 0;
  // Waits for a second caller to come in; alone, it gives up after `patience`.
  const auto meeting = [&](std::chrono::milliseconds patience) -> RE::BSScript::NativeFunction {
    // The patience is captured by value since it is a parameter of the outer lambda and is gone
    // when the native runs; the rest are locals of the test, which outlive the calls.
    return [&, patience](IVirtualMachine&, StackID, std::span<const Variable>) {
      std::unique_lock lock(mutex);
      most = std::max(most, ++inside);
      changed.notify_all();
      // Waiting releases the mutex, which lets the second call in. The condition looks at most
      // rather than inside, because the other call may have left again before this one wakes, and
      // most does not fall back.
      const bool met = changed.wait_for(lock, patience, [&] { return most >= 2; });
      --inside;
      return Variable::FromBool(met);
    };
  };
  // Marked calls must meet however slowly the other thread starts: the limit only reports a hang.
  // An unmarked call gives the other one a while to come in wrongly; a late one cannot fail the test.
  ASSERT_TRUE(vm_.BindNativeFunction("Obj", "Marked", Signature{{}, T(TypeKind::kBool)},
                                     meeting(std::chrono::seconds(60))));
  ASSERT_TRUE(vm_.BindNativeFunction("Obj", "Unmarked", Signature{{}, T(TypeKind::kBool)},
                                     meeting(std::chrono::milliseconds(200))));
  ASSERT_TRUE(vm_.SetCallableFromTasklets("Obj", "Marked", true));

  for (const char* function : {"Marked", "Unmarked"}) {
    SCOPED_TRACE(function);
    // Needs no lock: both calls of the previous round have returned by now.
    most = 0;
    bool met[2] = {false, false};
    std::thread other([&] { met[0] = vm_.Call("Obj", function, {}).result.GetBool(); });
    met[1] = vm_.Call("Obj", function, {}).result.GetBool();
    other.join();
    const bool marked = std::string_view(function) == "Marked";
    // Marked: both calls see each other, so both return true and most is 2. Unmarked: each waits
    // out its 200 ms alone and returns false, so most stays 1.
    EXPECT_EQ(met[0] && met[1], marked);
    EXPECT_EQ(most, marked ? 2 : 1);
  }
}

TEST_F(ScriptMachineTest, QueuedCallsKeepTheirOrderUntilTakenAndADropDiscardsThem) {
  auto actor = w_.Spawn(0x14);
  constexpr int kThreads = 4, kCalls = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The handle carries the sender's number and the Int argument its position, so the queue can
      // be checked per thread afterwards: handle 0x100000002 came from thread 2.
      for (int i = 0; i < kCalls; ++i)
        vm_.DispatchMethodCall(0x1'0000'0000ull + t, "Watcher", "OnPhase",
                               {Variable::FromReference(actor.get()), Variable::FromInt(i), Variable::FromString("")});
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Handle 0 and an empty function name are refused; neither may add to the 400 calls counted
  // below.
  EXPECT_FALSE(vm_.DispatchMethodCall(0, "Watcher", "OnPhase", {}));
  EXPECT_FALSE(vm_.DispatchMethodCall(7, "Watcher", "", {}));

  const auto calls = vm_.TakeQueuedCalls();
  ASSERT_EQ(calls.size(), std::size_t{kThreads * kCalls});
  // The next position expected from each thread. Order is checked within a thread only, as the
  // interleaving between threads varies from run to run.
  std::vector<int> next(kThreads, 0);
  for (const auto& call : calls) {
    const auto t = static_cast<int>(call.handle - 0x1'0000'0000ull);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(call.typeName, "Watcher");
    EXPECT_EQ(call.functionName, "OnPhase");
    ASSERT_EQ(call.arguments.size(), 3u);
    EXPECT_EQ(call.arguments[0].GetType().kind, TypeKind::kReference);
    EXPECT_EQ(call.arguments[0].GetReferenceFormID(), 0x14u);
    EXPECT_EQ(call.arguments[1].GetInt(), next[t]++);
  }
  // Taking hands over the queue and leaves it empty.
  EXPECT_TRUE(vm_.TakeQueuedCalls().empty());

  vm_.DispatchMethodCall(5, "Watcher", "OnEnd", {});
  vm_.DropAllRunningData();
  EXPECT_TRUE(vm_.TakeQueuedCalls().empty());
}

TEST_F(ScriptMachineTest, ObjectsHaveDistinctWideHandlesAndThereIsOneMachineAtATime) {
  auto a = vm_.CreateObject("Watcher"), b = vm_.CreateObject("Watcher");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->GetHandle(), b->GetHandle());
  // Handles go beyond 32 bits, so storing one in a 32-bit integer would lose part of it.
  EXPECT_GT(a->GetHandle(), 0xFFFF'FFFFull);
  EXPECT_EQ(a->GetTypeName(), "Watcher");
  EXPECT_EQ(vm_.FindObject(b->GetHandle()), b);
  EXPECT_EQ(vm_.FindObject(b->GetHandle() + 100), nullptr);
  EXPECT_EQ(vm_.CreateObject(""), nullptr);

  EXPECT_EQ(VirtualMachine::GetSingleton(), &vm_);
  // The fixture's machine is still alive, so the constructor must throw, and the failed attempt
  // must not disturb the registered singleton.
  EXPECT_THROW(VirtualMachine second, std::logic_error);
  EXPECT_EQ(VirtualMachine::GetSingleton(), &vm_);
}

TEST(ScriptMachine, StructTypesRefuseEmptyRepeatedAndUntypedFields) {
  // A plain TEST rather than the fixture: the fixture already owns a machine, and a second one
  // cannot be constructed beside it.
  VirtualMachine vm(1);
  EXPECT_FALSE(vm.DefineStruct("", {}));
  EXPECT_FALSE(vm.DefineStruct("S#A", {{"x", T(TypeKind::kInt)}, {"x", T(TypeKind::kFloat)}}));
  EXPECT_FALSE(vm.DefineStruct("S#A", {{"", T(TypeKind::kInt)}}));
  EXPECT_FALSE(vm.DefineStruct("S#A", {{"x", T(TypeKind::kNone)}}));
  // Succeeds under the name refused three times above, so a refused definition reserves nothing.
  EXPECT_TRUE(vm.DefineStruct("S#A", {{"x", T(TypeKind::kInt)}}));
  // A defined type cannot be redefined; the lookup below still finds the single field x, not y.
  EXPECT_FALSE(vm.DefineStruct("S#A", {{"y", T(TypeKind::kInt)}}));
  const auto fields = vm.FindStruct("S#A");
  ASSERT_TRUE(fields.has_value());
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ((*fields)[0].name, "x");
  EXPECT_FALSE(vm.FindStruct("S#B").has_value());
}

}  // namespace
