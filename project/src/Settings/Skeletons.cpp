/*
 * Loads skeleton files into a registry keyed by race editor ID and answers lookups from it,
 * falling back to one shared default object. A file passes through size checks, JSON parsing into
 * a descriptor, completion from the race's model and the runtime build; a failure on the way is
 * stored as a refusal text instead. The registry's mutex guards both maps and is held only for map
 * access, not while files or models are read. The default object lives outside the registry and
 * has no joints until BuildDefaultSkeleton has run.
 */
#include "Settings/Skeletons.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "Platform/Forms.h"
#include "Platform/Models.h"
#include "Settings/SkeletonDescriptor.h"
#include "Util/Ascii.h"
#include "Util/DataFolder.h"
#include "Util/Json.h"
#include "Util/Log.h"

namespace Settings {

namespace {
// The mutex guards both maps. A name can be in both: a reload that fails records a refusal and
// leaves the earlier skeleton registered.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Animation::OzzSkeleton>> skeletons;
  std::unordered_map<std::string, std::string> refusals;  // why a race's file was not registered
};

Registry& GetRegistry() {
  static Registry registry;
  return registry;
}

// The pointer is never reseated, so it can be read without the registry's lock and compared to
// recognise the default object.
const std::shared_ptr<Animation::OzzSkeleton>& DefaultSkeleton() {
  static const auto skeleton = std::make_shared<Animation::OzzSkeleton>();
  return skeleton;
}

// Lets a caller record the reason and return nothing in one statement; `why` may be null.
std::optional<SkeletonDescriptor> Refuse(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return std::nullopt;
}

// The first control byte of `name` (below 0x20, or 0x7F), or -1.
int ControlByte(std::string_view name) {
  // The cast matters where char is signed: byte 0xC3 of a UTF-8 name would be -61 and count as
  // below 0x20, while as unsigned it is 195 and passes.
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return static_cast<unsigned char>(c);
  return -1;
}

std::optional<SkeletonDescriptor> ReadSkeletonFile(const std::filesystem::path& path, std::string* why) {
  std::error_code ec;
  // A missing file or a failed status query also yields false, so both end here.
  if (!std::filesystem::is_regular_file(path, ec)) return Refuse(why, "not a regular file");
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return Refuse(why, "cannot read the file");
  // Checked before loading, so an oversized file is never read into memory. Exactly 1048576 bytes
  // still pass; one more is refused as "larger than 1 MiB".
  if (size > kMaxSkeletonFileBytes) return Refuse(why, "larger than " + std::to_string(kMaxSkeletonFileBytes >> 20) + " MiB");
  simdjson::padded_string text;
  if (Util::LoadJsonText(path, text) != simdjson::SUCCESS) return Refuse(why, "cannot read the file");
  return ParseSkeletonFile(std::string_view(text.data(), text.size()), why);
}
// Takes hierarchy and rest pose of the listed joints from the race's skeleton model.
void CompleteFromModel(SkeletonDescriptor& descriptor, std::string_view raceEditorID) {
  // Without a race or a model the descriptor stays as parsed: each joint is a root with an
  // identity rest transform.
  const RE::TESRace* race = RE::TESForm::LookupByEditorID<RE::TESRace>(raceEditorID);
  if (!race) return;
  const RE::NiPointer<RE::NiAVObject> model = RE::LoadModel(race->GetSkeletonModelPath());
  if (!model) return;
  // The game's find-by-name answers each name with the first pre-order match ignoring case; one
  // index of the model gives the same answers without a walk per listed joint.
  std::unordered_map<std::string, const RE::NiAVObject*> byName;
  // The stack and the index hold raw pointers; `model` keeps the tree alive until the function
  // returns.
  std::vector<const RE::NiAVObject*> stack{model.get()};
  while (!stack.empty()) {
    const RE::NiAVObject* at = stack.back();
    stack.pop_back();
    // Children are pushed last to first, so the first child is popped next: for children A and B,
    // A's whole subtree comes before B. try_emplace then keeps the first match in that order.
    byName.try_emplace(Util::ToLowerAscii(at->GetName().view()), at);
    if (const RE::NiNode* node = at->AsNode())
      for (auto child = node->GetChildren().rbegin(); child != node->GetChildren().rend(); ++child)
        if (*child) stack.push_back(child->get());
  }
  // A copy, because Nodes() refers to the very list that AddNode writes to in the loop.
  const std::vector<SkeletonNode> listed = descriptor.Nodes();
  for (const SkeletonNode& node : listed) {
    const auto found = byName.find(Util::ToLowerAscii(node.name));
    // A listed joint that the model lacks keeps its empty parent and identity rest transform.
    if (found == byName.end()) continue;
    const RE::NiAVObject* gameNode = found->second;
    std::string parent;
    // The parent is the direct one in the model, listed or not. If the file does not list it,
    // BuildRuntime finds no such node and makes this joint a root.
    if (const RE::NiNode* gameParent = gameNode->GetParent()) parent = std::string(gameParent->GetName().view());
    Rig::Transform rest;
    // The stored rows are the matrix's columns: the rest rotation is the quaternion of the matrix.
    rest.rotation = Rig::QuaternionFromMatrix3(gameNode->local.AsMatrix());
    rest.translation = {gameNode->local.translate[0], gameNode->local.translate[1], gameNode->local.translate[2]};
    // The name is already listed, so this overwrites the node in place and list order is kept.
    // With no flag given, the joint is controlled unless it is the camera.
    descriptor.AddNode(node.name, parent, rest);
  }
}
}  // namespace

std::optional<SkeletonDescriptor> ParseSkeletonFile(std::string_view text, std::string* why) {
  try {
    // simdjson may read past the end of its input, so the text is copied into a buffer with the
    // padding it requires. Buffer and parser must outlive the values read from them; AddNode
    // copies each name.
    const simdjson::padded_string padded(Util::SkipByteOrderMark(text));
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    if (parser.iterate(padded).get(doc) != simdjson::SUCCESS) return Refuse(why, "malformed JSON");
    // Reading stops once "nodes" is read; a fault anywhere else must still refuse the file.
    if (Util::ValidateJsonDocument(doc) != simdjson::SUCCESS) return Refuse(why, "malformed JSON or not an object");
    simdjson::ondemand::object root;
    if (doc.get_object().get(root) != simdjson::SUCCESS) return Refuse(why, "malformed JSON or not an object");
    simdjson::ondemand::array nodes;
    if (root.find_field_unordered("nodes").get_array().get(nodes) != simdjson::SUCCESS)
      return Refuse(why, "malformed JSON or no \"nodes\" array");
    SkeletonDescriptor descriptor;
    size_t index = 0;
    for (auto element : nodes) {
      std::string_view name;
      if (element.get_string().get(name) != simdjson::SUCCESS)
        return Refuse(why, "malformed JSON or nodes[" + std::to_string(index) + "] is not a string");
      // A control byte (a NUL above all) would make the name bind to another joint's.
      if (const int c = ControlByte(name); c >= 0)
        return Refuse(why, fmt::format("nodes[{}] holds the control byte 0x{:02X}", index, c));
      descriptor.AddNode(name, {}, Rig::Transform::Identity());
      // Past the limit the file cannot build; the list is not worth reading on.
      if (descriptor.Nodes().size() > static_cast<size_t>(Rig::Skeleton::kMaxJoints)) break;
      // Counts array elements, not joints, so messages give the position in the file: ["A", "a",
      // 5] is refused at nodes[2] though the descriptor holds one joint.
      ++index;
    }
    return descriptor;
  } catch (const std::exception&) {
    return Refuse(why, "out of memory");
  }
}

std::optional<std::string> GetSkeletonFileRefusal(std::string_view raceEditorID) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  const auto it = registry.refusals.find(std::string(raceEditorID));
  if (it == registry.refusals.end()) return std::nullopt;
  // The text is copied while the lock is held, so a later load cannot change what the caller got.
  return it->second;
}

void BuildDefaultSkeleton() {
  // Filled once: the game may report its data loaded again, and other threads read the object
  // without the lock (graphs, the C interface); replacing its runtime skeleton then would free
  // what they are reading. Every build yields the same one-joint skeleton anyway.
  static std::once_flag filled;
  std::call_once(filled, [] {
    SkeletonDescriptor descriptor;
    descriptor.AddNode("Root", {}, Rig::Transform::Identity(), true);
    std::unique_ptr<Animation::OzzSkeleton> built = descriptor.BuildRuntime("DEFAULT");
    // Returning normally still uses up the flag, so a failed build is not retried and the default
    // object stays at zero joints.
    if (!built) return;
    Animation::OzzSkeleton& target = *DefaultSkeleton();
    // The existing object is filled rather than replaced, so pointers handed out earlier stay
    // valid and still compare equal to the default.
    target.data = std::move(built->data);
    target.controlledJoints = built->controlledJoints;
    target.name = std::move(built->name);
  });
}

void LoadBaseSkeletons() {
  static const std::filesystem::path folder = Util::GetDataFolder() / "Skeletons";
  LoadSkeletonsFrom(folder);
}

void LoadSkeletonsFrom(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  // The error_code forms report a folder that cannot be read without throwing; skeletons
  // registered before the error stay.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::filesystem::directory_entry& entry = *it;
    std::error_code statError;
    // A failed status query skips just this entry, not the rest of the folder.
    if (!entry.exists(statError) || statError || entry.is_directory(statError) || statError) continue;
    if (entry.path().extension() != ".json") continue;
    // The stem serves as registry key, race editor ID and skeleton name: "WolfRace.json" gives
    // "WolfRace".
    const std::string stem = entry.path().stem().string();
    Registry& registry = GetRegistry();
    // Takes the lock itself, so it must not be called with the mutex held: std::mutex is not
    // recursive.
    const auto refuse = [&registry, &stem](std::string why) {
      std::lock_guard lock(registry.mutex);
      registry.refusals[stem] = std::move(why);
    };
    std::string why;
    std::optional<SkeletonDescriptor> descriptor = ReadSkeletonFile(entry.path(), &why);
    if (!descriptor) {
      refuse(std::move(why));
      continue;
    }
    CompleteFromModel(*descriptor, stem);
    std::unique_ptr<Animation::OzzSkeleton> skeleton = descriptor->BuildRuntime(stem);
    if (!skeleton) {
      // BuildRuntime returns a bare null, so the reason is worked out from the joint count: 0 is
      // an empty list, 1025 is over the limit, and anything between was refused by the Rig
      // builder.
      const size_t joints = descriptor->Nodes().size();
      refuse(joints == 0 ? std::string("it lists no joints")
             : joints > static_cast<size_t>(Rig::Skeleton::kMaxJoints)
                 ? "it lists more than " + std::to_string(Rig::Skeleton::kMaxJoints) + " joints"
                 : std::string("its skeleton does not build"));
      VYR_LOG_INFO("Failed to load {} skeleton.", stem);
      continue;
    }
    {
      // Both maps change under one lock, so no reader sees the new skeleton beside an old refusal.
      // Holders of a replaced skeleton keep it alive through their shared_ptr.
      std::lock_guard lock(registry.mutex);
      registry.skeletons[stem] = std::shared_ptr<Animation::OzzSkeleton>(std::move(skeleton));
      registry.refusals.erase(stem);
    }
    VYR_LOG_INFO("Loaded {} skeleton.", stem);
  }
}

std::shared_ptr<Animation::OzzSkeleton> GetSkeleton(std::string_view name) {
  Registry& registry = GetRegistry();
  {
    std::lock_guard lock(registry.mutex);
    const auto it = registry.skeletons.find(std::string(name));
    if (it != registry.skeletons.end()) return it->second;
  }
  return DefaultSkeleton();
}

std::shared_ptr<Animation::OzzSkeleton> GetSkeleton(const RE::Actor* actor) {
  const RE::TESRace* race = actor ? actor->GetRace() : nullptr;
  if (!race) return DefaultSkeleton();
  const std::string_view editorID = race->GetFormEditorID();
  if (editorID.empty()) return DefaultSkeleton();
  return GetSkeleton(editorID);
}

std::vector<std::shared_ptr<Animation::OzzSkeleton>> GetRegisteredSkeletons() {
  std::vector<std::shared_ptr<Animation::OzzSkeleton>> out;
  {
    Registry& registry = GetRegistry();
    std::lock_guard lock(registry.mutex);
    out.reserve(registry.skeletons.size());
    for (const auto& entry : registry.skeletons) out.push_back(entry.second);
  }
  // The map has no fixed order. Each name equals its unique key, so sorting by name gives the same
  // order every time; it runs on copies, outside the lock.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  return out;
}

bool IsDefaultSkeleton(const std::shared_ptr<Animation::OzzSkeleton>& skeleton) {
  // Compares identity, not names: a skeleton registered from a file "DEFAULT.json" is not the
  // default object, and a null pointer gives false.
  return skeleton == DefaultSkeleton();
}

}  // namespace Settings
