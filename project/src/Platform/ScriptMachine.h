#pragma once
// The game's script machine as plug-ins and the host reach it: native global functions bound on a
// script object by name with a typed signature, run on a pool of script threads with an error log
// per script stack; script objects with 64-bit handles and script type names; struct types; and a
// queue of calls to script objects that the host drains.
//
// `IVirtualMachine` is what a plug-in sees; `Internal::VirtualMachine` is the machine itself with
// the host's side (running natives, objects, struct types, draining the queue).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Api.h"
#include "Platform/FixedString.h"
#include "Platform/Forms.h"

namespace RE::BSScript {

// Identifies one running script call (its stack); 0 is never a running stack.
using StackID = std::uint32_t;

// Severity of an error posted to a stack's log; kInfo is the lowest.
enum class ErrorSeverity : std::int32_t { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// Script value types. kReference is an object reference packed by form ID (arguments of queued
// calls only); arrays hold Actors or structs of one named struct type.
enum class TypeKind : std::uint8_t {
  kNone,
  kInt,
  kFloat,
  kBool,
  kString,
  kObject,
  kActor,
  kReference,
  kActorArray,
  kStructArray,
  kStruct,
};

struct TypeInfo {
  TypeKind kind = TypeKind::kNone;
  BSFixedString structName;  // kStruct and kStructArray: the struct type, e.g. "VYR#SequencePhase"

  friend bool operator==(const TypeInfo& a, const TypeInfo& b) noexcept {
    return a.kind == b.kind && a.structName == b.structName;
  }
};

// A script object (an instance of a script class). Handles are unique per machine and above 2^32.
class Object {
 public:
  Object(std::uint64_t handle, BSFixedString typeName) : handle_(handle), typeName_(std::move(typeName)) {}
  std::uint64_t GetHandle() const noexcept { return handle_; }
  const BSFixedString& GetTypeName() const noexcept { return typeName_; }

 private:
  std::uint64_t handle_;
  BSFixedString typeName_;
};

struct Array;
struct Struct;

// One script value; default-constructed it is None (a none object, actor, array or struct).
// Copies share arrays, structs and objects. Thread: like a std::string (one writer, any readers).
class Variable {
 public:
  Variable() noexcept = default;
  static Variable FromInt(std::int32_t value) { return Variable(value); }
  static Variable FromFloat(float value) { return Variable(value); }
  static Variable FromBool(bool value) { return Variable(value); }
  static Variable FromString(BSFixedString value) { return Variable(std::move(value)); }
  // Null gives None. The value holds a counted reference to the actor.
  static Variable FromActor(Actor* actor) { return actor ? Variable(NiPointer<Actor>(actor)) : Variable(); }
  static Variable FromObject(std::shared_ptr<const Object> object) {
    return object ? Variable(std::move(object)) : Variable();
  }
  // The reference's form ID; null gives None.
  static Variable FromReference(const TESObjectREFR* reference) {
    return reference ? Variable(ReferenceID{reference->GetFormID()}) : Variable();
  }
  static Variable FromArray(std::shared_ptr<const Array> array) {
    return array ? Variable(std::move(array)) : Variable();
  }
  static Variable FromStruct(std::shared_ptr<const Struct> value) {
    return value ? Variable(std::move(value)) : Variable();
  }

  bool IsNone() const noexcept { return value_.index() == 0; }
  // kNone for None; an array's or struct's type carries its struct name.
  TypeInfo GetType() const;

  // The value when this holds that type, else 0, 0.0, false, "", 0 or null.
  std::int32_t GetInt() const noexcept { return Get<std::int32_t>(0); }
  float GetFloat() const noexcept { return Get<float>(0.f); }
  bool GetBool() const noexcept { return Get<bool>(false); }
  BSFixedString GetString() const noexcept { return Get<BSFixedString>({}); }
  Actor* GetActor() const noexcept { return Get<NiPointer<Actor>>(nullptr).get(); }
  std::uint32_t GetReferenceFormID() const noexcept { return Get<ReferenceID>({}).formID; }
  const Object* GetObject() const noexcept { return Get<std::shared_ptr<const Object>>(nullptr).get(); }
  const Array* GetArray() const noexcept { return Get<std::shared_ptr<const Array>>(nullptr).get(); }
  const Struct* GetStruct() const noexcept { return Get<std::shared_ptr<const Struct>>(nullptr).get(); }

 private:
  struct ReferenceID {
    std::uint32_t formID = 0;
  };
  using Value =
      std::variant<std::monostate, std::int32_t, float, bool, BSFixedString, NiPointer<Actor>, ReferenceID,
                   std::shared_ptr<const Object>, std::shared_ptr<const Array>, std::shared_ptr<const Struct>>;
  template <class T>
  explicit Variable(T value) : value_(std::in_place_type<T>, std::move(value)) {}
  template <class T>
  T Get(T fallback) const noexcept {
    const T* value = std::get_if<T>(&value_);
    return value ? *value : fallback;
  }

  Value value_;
};

// An array value: Actor values or None for kActorArray, struct values or None for kStructArray.
struct Array {
  TypeInfo type;  // kActorArray, or kStructArray with the struct's name
  std::vector<Variable> elements;
};

// A struct value. Fields are named; a field's value may hold a type other than the one its struct
// type declares (old saves and mismatched scripts do that), so readers check what they get.
struct Struct {
  BSFixedString typeName;
  std::vector<std::pair<BSFixedString, Variable>> fields;

  // The field named `name` (case-sensitive), or null when the struct has none.
  const Variable* Find(std::string_view name) const noexcept {
    for (const auto& [fieldName, value] : fields)
      if (fieldName == name) return &value;
    return nullptr;
  }
};

inline TypeInfo Variable::GetType() const {
  switch (value_.index()) {
    case 1: return {TypeKind::kInt, {}};
    case 2: return {TypeKind::kFloat, {}};
    case 3: return {TypeKind::kBool, {}};
    case 4: return {TypeKind::kString, {}};
    case 5: return {TypeKind::kActor, {}};
    case 6: return {TypeKind::kReference, {}};
    case 7: return {TypeKind::kObject, {}};
    case 8: return GetArray()->type;
    case 9: return {TypeKind::kStruct, GetStruct()->typeName};
    default: return {};
  }
}

// What a bound native takes and gives.
struct Signature {
  std::vector<TypeInfo> arguments;
  TypeInfo result;  // kNone: no result
};

class IVirtualMachine;
// A type-erased native: receives arguments already checked against its signature (count and
// types; None only where an object, actor, array or struct is expected) and returns a value of its
// result type (None for no result).
using NativeFunction =
    std::function<Variable(IVirtualMachine& vm, StackID stackID, std::span<const Variable> arguments)>;

// ---- Typed natives. A native `R f(IVirtualMachine&, StackID, Args...)` is bound with its
// signature derived from R and Args:
//   void → no result; std::int32_t → Int; float → Float; bool → Bool; BSFixedString → String;
//   Actor* → Actor (null = none); const Object* → ScriptObject (null = none);
//   std::vector<Actor*> → Actor[] (a none array arrives empty, a none element as null);
//   StructArray<"Name"> → Name[] (the same for struct elements).

// A struct type name usable as a template argument: StructArray<"VYR#SequencePhase">.
template <std::size_t N>
struct FixedName {
  char text[N]{};
  constexpr FixedName(const char (&name)[N]) {  // NOLINT: implicit for template arguments
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  constexpr std::string_view View() const { return {text, N - 1}; }
};

template <FixedName Name>
struct StructArray {
  static constexpr std::string_view kStructName = Name.View();
  std::vector<const Struct*> elements;  // null = a none element
};

template <class T>
struct ScriptType;

template <>
struct ScriptType<std::int32_t> {
  static TypeInfo Type() { return {TypeKind::kInt, {}}; }
  static std::int32_t From(const Variable& v) { return v.GetInt(); }
  static Variable To(std::int32_t value) { return Variable::FromInt(value); }
};
template <>
struct ScriptType<float> {
  static TypeInfo Type() { return {TypeKind::kFloat, {}}; }
  static float From(const Variable& v) { return v.GetFloat(); }
  static Variable To(float value) { return Variable::FromFloat(value); }
};
template <>
struct ScriptType<bool> {
  static TypeInfo Type() { return {TypeKind::kBool, {}}; }
  static bool From(const Variable& v) { return v.GetBool(); }
  static Variable To(bool value) { return Variable::FromBool(value); }
};
template <>
struct ScriptType<BSFixedString> {
  static TypeInfo Type() { return {TypeKind::kString, {}}; }
  static BSFixedString From(const Variable& v) { return v.GetString(); }
  static Variable To(BSFixedString value) { return Variable::FromString(std::move(value)); }
};
template <>
struct ScriptType<Actor*> {
  static TypeInfo Type() { return {TypeKind::kActor, {}}; }
  static Actor* From(const Variable& v) { return v.GetActor(); }
};
template <>
struct ScriptType<const Object*> {
  static TypeInfo Type() { return {TypeKind::kObject, {}}; }
  static const Object* From(const Variable& v) { return v.GetObject(); }
};
template <>
struct ScriptType<std::vector<Actor*>> {
  static TypeInfo Type() { return {TypeKind::kActorArray, {}}; }
  static std::vector<Actor*> From(const Variable& v) {
    std::vector<Actor*> actors;
    if (const Array* array = v.GetArray()) {
      actors.reserve(array->elements.size());
      for (const Variable& element : array->elements) actors.push_back(element.GetActor());
    }
    return actors;
  }
};
template <FixedName Name>
struct ScriptType<StructArray<Name>> {
  static TypeInfo Type() { return {TypeKind::kStructArray, BSFixedString(Name.View())}; }
  static StructArray<Name> From(const Variable& v) {
    StructArray<Name> structs;
    if (const Array* array = v.GetArray()) {
      structs.elements.reserve(array->elements.size());
      for (const Variable& element : array->elements) structs.elements.push_back(element.GetStruct());
    }
    return structs;
  }
};

// The machine as a plug-in uses it. Thread: every operation from any thread.
class VYR_GAME_API IVirtualMachine {
 public:
  IVirtualMachine() = default;
  IVirtualMachine(const IVirtualMachine&) = delete;
  IVirtualMachine& operator=(const IVirtualMachine&) = delete;
  virtual ~IVirtualMachine();

  // Binds a non-latent global native `functionName` on script object `objectName`. False (nothing
  // bound) for a duplicate (same object and function name), a malformed binding (an empty name, no
  // function, a None argument, a struct type that is not defined, a struct name on another type)
  // or a name the machine refuses.
  virtual bool BindNativeFunction(std::string_view objectName, std::string_view functionName, Signature signature,
                                  NativeFunction native) = 0;
  // Lets a bound native run on the script threads concurrently with others; an unmarked native
  // runs one call at a time, as the game would run it on its main thread. False when the function
  // is not bound.
  virtual bool SetCallableFromTasklets(std::string_view objectName, std::string_view functionName, bool callable) = 0;
  // Appends `text` to the error log of stack `stackID`; dropped when that stack is not running.
  virtual void PostError(std::string_view text, StackID stackID, ErrorSeverity severity) = 0;
  // Queues a call of `functionName` on the object (`handle`, `typeName`) with `arguments`, to run
  // when the machine next runs script code (the host drains it). False, nothing queued, for handle
  // 0 or an empty function name. Never runs script code itself; the queue's lock is a leaf.
  virtual bool DispatchMethodCall(std::uint64_t handle, const BSFixedString& typeName,
                                  const BSFixedString& functionName, std::vector<Variable> arguments) = 0;

  // Binds a typed native (see ScriptType); same result as the erased form.
  template <class R, class... Args>
  bool BindNativeFunction(std::string_view objectName, std::string_view functionName,
                          R (*native)(IVirtualMachine&, StackID, Args...));

 private:
  template <class R, class... Args, std::size_t... I>
  static Variable Invoke(R (*native)(IVirtualMachine&, StackID, Args...), IVirtualMachine& vm, StackID stackID,
                         std::span<const Variable> arguments, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
      native(vm, stackID, ScriptType<std::remove_cvref_t<Args>>::From(arguments[I])...);
      return {};
    } else {
      return ScriptType<R>::To(native(vm, stackID, ScriptType<std::remove_cvref_t<Args>>::From(arguments[I])...));
    }
  }
};

template <class R, class... Args>
bool IVirtualMachine::BindNativeFunction(std::string_view objectName, std::string_view functionName,
                                         R (*native)(IVirtualMachine&, StackID, Args...)) {
  if (native == nullptr) return false;
  Signature signature;
  signature.arguments = {ScriptType<std::remove_cvref_t<Args>>::Type()...};
  if constexpr (!std::is_void_v<R>) signature.result = ScriptType<R>::Type();
  return BindNativeFunction(objectName, functionName, std::move(signature),
                            [native](IVirtualMachine& vm, StackID stackID, std::span<const Variable> arguments) {
                              return Invoke(native, vm, stackID, arguments, std::index_sequence_for<Args...>{});
                            });
}

namespace Internal {

struct PostedError {
  std::string text;
  ErrorSeverity severity = ErrorSeverity::kInfo;
};

// A call queued by DispatchMethodCall.
struct QueuedCall {
  std::uint64_t handle = 0;
  BSFixedString typeName;
  BSFixedString functionName;
  std::vector<Variable> arguments;
};

struct StructField {
  BSFixedString name;
  TypeInfo type;
};

enum class CallStatus : std::uint8_t {
  kDone,             // the native ran
  kUnknownFunction,  // nothing bound under that object and function name
  kBadArguments,     // wrong count, or a value of the wrong type (None only where a reference fits)
};

struct CallResult {
  CallStatus status = CallStatus::kUnknownFunction;
  StackID stackID = 0;              // the call's own stack; 0 when it did not run
  Variable result;                  // None for no result
  std::vector<PostedError> errors;  // posted to the call's stack, in order
};

// The machine. One per process at a time (constructing a second while one lives throws
// std::logic_error); natives run on `scriptThreads` threads of its own. Thread: any, except that a
// native must not Call back into the machine (its thread is one of the pool's), and destruction
// waits for calls already submitted.
class VYR_GAME_API VirtualMachine final : public IVirtualMachine {
 public:
  explicit VirtualMachine(unsigned scriptThreads = 4);
  ~VirtualMachine() override;

  // The live machine, or null.
  static VirtualMachine* GetSingleton() noexcept;

  using IVirtualMachine::BindNativeFunction;
  bool BindNativeFunction(std::string_view objectName, std::string_view functionName, Signature signature,
                          NativeFunction native) override;
  bool SetCallableFromTasklets(std::string_view objectName, std::string_view functionName, bool callable) override;
  void PostError(std::string_view text, StackID stackID, ErrorSeverity severity) override;
  bool DispatchMethodCall(std::uint64_t handle, const BSFixedString& typeName, const BSFixedString& functionName,
                          std::vector<Variable> arguments) override;

  // ---- The host's side
  // Declares struct type `name` with its fields (what the scripts declare). False for an empty or
  // taken name, an empty or repeated field name, or a None field type.
  bool DefineStruct(std::string_view name, std::vector<StructField> fields);
  // The declared fields of a struct type; empty when there is no such type.
  std::optional<std::vector<StructField>> FindStruct(std::string_view name) const;
  // The signature a function was bound with; empty when it is not bound.
  std::optional<Signature> FindFunction(std::string_view objectName, std::string_view functionName) const;
  bool IsCallableFromTasklets(std::string_view objectName, std::string_view functionName) const;
  // Test switch: while set, binding a function named `functionName` (on any object) is refused.
  void SetBindingRefused(std::string_view functionName, bool refused);

  // A new script object of class `typeName` with a fresh handle; null for an empty type name.
  std::shared_ptr<const Object> CreateObject(std::string_view typeName);
  // The object created with `handle`, or null.
  std::shared_ptr<const Object> FindObject(std::uint64_t handle) const;

  // Runs the native on a script thread with a stack of its own and waits for it. Several callers
  // may call at once; marked natives then run concurrently.
  CallResult Call(std::string_view objectName, std::string_view functionName, std::vector<Variable> arguments);

  // Every call queued so far, in queue order; the queue is left empty.
  std::vector<QueuedCall> TakeQueuedCalls();
  // The machine's part of loading a save: calls not yet delivered are dropped. (The game's hook
  // point for this is Game::World::ResetScriptMachine.)
  void DropAllRunningData();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Internal
}  // namespace RE::BSScript
