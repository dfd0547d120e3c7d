/*
 * Turns text words into typed script values, calls natives on a script machine with them, and
 * prints results and queued script calls as text. CreateMachine has to come first: Call and
 * AddObject refuse without a machine, while DeliverQueuedCalls and ResetMachine do nothing. Call
 * looks up the native's signature, parses the words by its argument types, and reaches the machine
 * only when all of them fit. AddObject fills two maps, name to object for reading words and handle
 * to name for printing; FormatValue uses the second for results and queued calls alike.
 */
#include "host/ScriptHost.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Forms.h"
#include "Platform/World.h"

namespace vyrsim {

namespace {

using RE::BSScript::Array;
using RE::BSScript::Struct;
using RE::BSScript::TypeInfo;
using RE::BSScript::TypeKind;
using RE::BSScript::Variable;
using RE::BSScript::Internal::StructField;

constexpr std::string_view kScriptObject = "VYR";

// `error` may be null, so the refusal paths need no test of their own.
void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// from_chars stops at the first character it cannot use, so the end test is what refuses "3x" and
// "1.5". A number outside 32 bits, such as "2147483648", gives an error code and is refused, not
// wrapped.
std::optional<std::int32_t> ParseInt(std::string_view word) {
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return value;
}

// "nan" and "inf" are not numbers here, as in the rest of a session.
std::optional<float> ParseFloat(std::string_view word) {
  float value = 0.f;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // from_chars itself accepts "nan" and "inf"; only the isfinite test keeps them out.
  if (ec != std::errc() || end != word.data() + word.size() || word.empty() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<bool> ParseBool(std::string_view word) {
  if (word == "true") return true;
  if (word == "false") return false;
  return std::nullopt;
}

// Splits "[a,b,{c,d}]" into "a", "b", "{c,d}" (commas inside braces stay); null when not bracketed.
std::optional<std::vector<std::string_view>> SplitList(std::string_view word, char open, char close) {
  // front() and back() need a non-empty word, so the size test comes first. The items returned are
  // views into `word`, whose text has to outlive them.
  if (word.size() < 2 || word.front() != open || word.back() != close) return std::nullopt;
  const std::string_view inner = word.substr(1, word.size() - 2);
  std::vector<std::string_view> items;
  // "[]" is a list of no items; without this return the last push_back would make it a list of one
  // empty item.
  if (inner.empty()) return items;
  int depth = 0;
  std::size_t start = 0;
  // For "[a,b,{c,d}]" the inner text is "a,b,{c,d}": the commas at 1 and 3 cut off "a" and "b" and
  // leave start at 4, the comma inside the braces is met at depth 1 and skipped, and the rest,
  // "{c,d}", is added after the loop.
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '{') ++depth;
    if (inner[i] == '}') --depth;
    if (inner[i] == ',' && depth == 0) {
      items.push_back(inner.substr(start, i - start));
      start = i + 1;
    }
  }
  // No comma follows the last item. A trailing comma, as in "[14,]", therefore gives an empty last
  // item, which the array parsers refuse.
  items.push_back(inner.substr(start));
  return items;
}

// Names the expected type in the message for a word that does not fit. Struct types show their
// declared name, as in "VYR#SequencePhase[]".
std::string TypeName(const TypeInfo& type) {
  switch (type.kind) {
    case TypeKind::kInt: return "Int";
    case TypeKind::kFloat: return "Float";
    case TypeKind::kBool: return "Bool";
    case TypeKind::kString: return "String";
    case TypeKind::kObject: return "ScriptObject";
    case TypeKind::kActor: return "Actor";
    case TypeKind::kReference: return "ObjectReference";
    case TypeKind::kActorArray: return "Actor[]";
    case TypeKind::kStructArray: return std::string(type.structName.view()) + "[]";
    case TypeKind::kStruct: return std::string(type.structName.view());
    case TypeKind::kNone: break;
  }
  return "None";
}

// The value `text` reads as when it is given no type: Int, Float, Bool, else String.
Variable InferValue(std::string_view text) {
  // The order matters: "1" would also read as a Float, so Int is tried first. "1.5" fails as Int
  // and becomes a Float, and so does "2147483648", which is too large for an Int.
  if (const auto i = ParseInt(text)) return Variable::FromInt(*i);
  if (const auto f = ParseFloat(text)) return Variable::FromFloat(*f);
  if (const auto b = ParseBool(text)) return Variable::FromBool(*b);
  return Variable::FromString(RE::BSFixedString(text));
}

// "none" gives an optional that holds an empty Variable, a valid argument; nullopt means that the
// word is refused.
std::optional<Variable> ParseActor(std::string_view word) {
  if (word == "none") return Variable();
  std::string_view digits = word;
  // from_chars takes no "0x" in base 16, so the prefix is cut off first. "14" and "0x14" both give
  // form ID 20; a bare "0x" leaves no digits and is refused below.
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  std::uint32_t formID = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), formID, 16);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  RE::Actor* actor = RE::TESForm::LookupByID<RE::Actor>(formID);
  if (actor == nullptr) return std::nullopt;
  return Variable::FromActor(actor);
}

// "[14,none,15]".
std::optional<Variable> ParseActorArray(std::string_view word, const TypeInfo& type) {
  const auto items = SplitList(word, '[', ']');
  if (!items) return std::nullopt;
  auto array = std::make_shared<Array>();
  // The array carries the signature's type, so "[]" still makes an array of the right type with no
  // elements.
  array->type = type;
  for (const std::string_view item : *items) {
    std::optional<Variable> actor = ParseActor(item);
    // One bad item refuses the whole array, so a call is not made with a shortened list.
    if (!actor) return std::nullopt;
    array->elements.push_back(std::move(*actor));
  }
  return Variable::FromArray(std::move(array));
}

// "[{field=value,...},none]": each struct holds exactly the fields given. A value is read as the
// field's declared type when it fits, else as the type it reads as.
std::optional<Variable> ParseStructArray(std::string_view word, const TypeInfo& type,
                                         const std::vector<StructField>& declared) {
  const auto items = SplitList(word, '[', ']');
  if (!items) return std::nullopt;
  auto array = std::make_shared<Array>();
  array->type = type;
  for (const std::string_view item : *items) {
    if (item == "none") {
      array->elements.emplace_back();
      continue;
    }
    const auto fields = SplitList(item, '{', '}');
    if (!fields) return std::nullopt;
    auto value = std::make_shared<Struct>();
    value->typeName = type.structName;
    for (const std::string_view field : *fields) {
      const std::size_t equals = field.find('=');
      // A field needs a name before its '='. The value may be empty, and only the first '='
      // splits, so "filePath=a=b" keeps "a=b".
      if (equals == std::string_view::npos || equals == 0) return std::nullopt;
      const std::string_view name = field.substr(0, equals), text = field.substr(equals + 1);
      Variable fieldValue = InferValue(text);
      // Only Float and String need the declared type: "transitionTime=1" would otherwise stay an
      // Int, and "filePath=3" an Int instead of text. Text that fits a declared Int or Bool is
      // already inferred as that. Without a matching declaration the inferred value stands.
      for (const StructField& d : declared) {
        if (d.name != name) continue;
        if (d.type.kind == TypeKind::kFloat)
          if (const auto f = ParseFloat(text)) fieldValue = Variable::FromFloat(*f);
        if (d.type.kind == TypeKind::kString) fieldValue = Variable::FromString(RE::BSFixedString(text));
      }
      // Fields keep the order typed, and a name given twice is stored twice.
      value->fields.emplace_back(RE::BSFixedString(name), std::move(fieldValue));
    }
    array->elements.push_back(Variable::FromStruct(std::move(value)));
  }
  return Variable::FromArray(std::move(array));
}

// Calls itself for array elements and struct fields, passing `names` down so that script objects
// print by name at any depth.
std::string FormatValue(const Variable& value, const std::unordered_map<std::uint64_t, std::string>& names) {
  const TypeInfo type = value.GetType();
  switch (type.kind) {
    case TypeKind::kInt: return fmt::format("{}", value.GetInt());
    case TypeKind::kFloat: return fmt::format("{}", value.GetFloat());
    case TypeKind::kBool: return value.GetBool() ? "true" : "false";
    case TypeKind::kString: return fmt::format("\"{}\"", value.GetString().view());
    case TypeKind::kActor: return fmt::format("{:08X}", value.GetActor()->GetFormID());
    case TypeKind::kReference: return fmt::format("{:08X}", value.GetReferenceFormID());
    case TypeKind::kObject: {
      const auto it = names.find(value.GetObject()->GetHandle());
      // A handle that AddObject did not record prints as sixteen hex digits.
      return it != names.end() ? it->second : fmt::format("{:016X}", value.GetObject()->GetHandle());
    }
    case TypeKind::kActorArray:
    case TypeKind::kStructArray: {
      std::string text = "[";
      for (const Variable& element : value.GetArray()->elements) {
        // The text starts as one bracket, so a longer text means that an element is already there
        // and a comma is due.
        if (text.size() > 1) text += ",";
        text += FormatValue(element, names);
      }
      return text + "]";
    }
    case TypeKind::kStruct: {
      std::string text = "{";
      for (const auto& [field, fieldValue] : value.GetStruct()->fields) {
        if (text.size() > 1) text += ",";
        text += fmt::format("{}={}", field.view(), FormatValue(fieldValue, names));
      }
      return text + "}";
    }
    case TypeKind::kNone: break;
  }
  return "none";
}

}  // namespace

// `print` must hold a callable: Call and DeliverQueuedCalls invoke it without a test, and an empty
// std::function throws.
ScriptHost::ScriptHost(std::function<void(std::string_view line)> print) : print_(std::move(print)) {}

// The world's callbacks hold `this` and a raw machine pointer, so they are cleared here, before
// the members they use are destroyed. Without a machine this host has set none.
ScriptHost::~ScriptHost() {
  if (machine_ == nullptr) return;
  if (Game::World* world = Game::World::Get()) {
    world->SetScriptCallsCallback({});
    world->SetScriptResetCallback({});
  }
}

void ScriptHost::CreateMachine() {
  // The host's references to script objects go before the machine that made them, and the recorded
  // handles with them, so no old handle can name an object of the next machine.
  objects_.clear();
  names_.clear();
  machine_.reset();
  machine_ = std::make_unique<RE::BSScript::Internal::VirtualMachine>();
  // What script VYR declares.
  machine_->DefineStruct("VYR#SequencePhase", {{"numLoops", {TypeKind::kInt, {}}},
                                               {"transitionTime", {TypeKind::kFloat, {}}},
                                               {"filePath", {TypeKind::kString, {}}}});
  Game::World* world = Game::World::Get();
  // Without a world the machine exists, but no callback is set and the set-up is not run.
  if (world == nullptr) return;
  world->SetScriptCallsCallback([this] { DeliverQueuedCalls(); });
  // The callback holds the raw pointer, not the host, so each new machine must set it again.
  RE::BSScript::Internal::VirtualMachine* machine = machine_.get();
  world->SetScriptResetCallback([machine] { machine->DropAllRunningData(); });
  // Runs last, once the struct type is defined and the callbacks are set.
  world->RunScriptMachineSetup(machine_.get());
}

bool ScriptHost::Call(std::string_view function, std::span<const std::string> words, std::string* error) {
  if (machine_ == nullptr) {
    SetError(error, "no script machine");
    return false;
  }
  // A copy of the signature, used again after the call to decide whether a result is printed.
  const std::optional<RE::BSScript::Signature> signature = machine_->FindFunction(kScriptObject, function);
  if (!signature) {
    SetError(error, fmt::format("unknown script function {}.{}", kScriptObject, function));
    return false;
  }
  if (words.size() != signature->arguments.size()) {
    SetError(error, fmt::format("{}.{} takes {} argument(s), not {}", kScriptObject, function,
                                signature->arguments.size(), words.size()));
    return false;
  }

  std::vector<Variable> arguments;
  arguments.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    const TypeInfo& type = signature->arguments[i];
    const std::string_view word = words[i];
    // Stays empty until a case accepts the word; the test after the switch turns an empty one into
    // the error.
    std::optional<Variable> value;
    switch (type.kind) {
      case TypeKind::kInt:
        if (const auto v = ParseInt(word)) value = Variable::FromInt(*v);
        break;
      case TypeKind::kFloat:
        if (const auto v = ParseFloat(word)) value = Variable::FromFloat(*v);
        break;
      case TypeKind::kBool:
        if (const auto v = ParseBool(word)) value = Variable::FromBool(*v);
        break;
      case TypeKind::kString: value = Variable::FromString(RE::BSFixedString(word)); break;
      case TypeKind::kActor: value = ParseActor(word); break;
      case TypeKind::kObject:
        if (word == "none") {
          value = Variable();
        } else if (const auto it = objects_.find(std::string(word)); it != objects_.end()) {
          value = Variable::FromObject(it->second);
        }
        break;
      case TypeKind::kActorArray: value = ParseActorArray(word, type); break;
      case TypeKind::kStructArray:
        // If the machine does not know the struct, the declared list is empty and each field takes
        // its inferred type.
        value =
            ParseStructArray(word, type, machine_->FindStruct(type.structName).value_or(std::vector<StructField>{}));
        break;
      // These types have no word form, so a native that takes one is refused whatever the word.
      case TypeKind::kReference:
      case TypeKind::kStruct:
      case TypeKind::kNone: break;
    }
    if (!value) {
      SetError(error, fmt::format("argument {} of {}: '{}' does not fit {}", i + 1, function, word, TypeName(type)));
      return false;
    }
    arguments.push_back(std::move(*value));
  }

  // Reached only with every word parsed, so a refused word leaves the machine untouched.
  const RE::BSScript::Internal::CallResult result = machine_->Call(kScriptObject, function, std::move(arguments));
  if (result.status != RE::BSScript::Internal::CallStatus::kDone) {
    SetError(error, fmt::format("the script machine refused the call of {}", function));
    return false;
  }
  // Posted errors are printed but do not fail the call: it ran, so the method still returns true.
  for (const RE::BSScript::Internal::PostedError& posted : result.errors) print_(fmt::format("error: {}", posted.text));
  if (signature->result.kind != TypeKind::kNone)
    print_(fmt::format("{} -> {}", function, FormatValue(result.result, names_)));
  return true;
}

bool ScriptHost::AddObject(std::string_view name, std::string_view scriptType, std::string* error) {
  if (machine_ == nullptr) {
    SetError(error, "no script machine");
    return false;
  }
  // "none" is reserved because Call reads it as no object.
  if (name.empty() || name == "none" || scriptType.empty()) {
    SetError(error, "a script object needs a name other than 'none' and a script type");
    return false;
  }
  // Tested before CreateObject, so a taken name does not create an object in the machine.
  if (objects_.contains(std::string(name))) {
    SetError(error, fmt::format("script object '{}' exists already", name));
    return false;
  }
  std::shared_ptr<const RE::BSScript::Object> object = machine_->CreateObject(scriptType);
  // The handle is read before the next line moves `object` away.
  names_.emplace(object->GetHandle(), std::string(name));
  objects_.emplace(std::string(name), std::move(object));
  return true;
}

void ScriptHost::DeliverQueuedCalls() {
  if (machine_ == nullptr) return;
  // Takes the calls out of the machine first, then prints from that list.
  for (const RE::BSScript::Internal::QueuedCall& call : machine_->TakeQueuedCalls()) {
    const auto it = names_.find(call.handle);
    std::string line = it != names_.end() ? it->second : fmt::format("{:016X}", call.handle);
    line += fmt::format(".{}(", call.functionName.view());
    for (std::size_t i = 0; i < call.arguments.size(); ++i) {
      if (i > 0) line += ", ";
      line += FormatValue(call.arguments[i], names_);
    }
    print_(line + ")");
  }
}

// Goes through the world instead of calling DropAllRunningData directly, so the reset passes the
// game's hook point.
void ScriptHost::ResetMachine() {
  if (machine_ == nullptr) return;
  if (Game::World* world = Game::World::Get()) world->ResetScriptMachine(machine_.get());
}

}  // namespace vyrsim
