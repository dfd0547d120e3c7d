/*
 * Builds a simulated world from the world.json of a game folder. LoadWorld works in two stages.
 * First it parses and checks the races, cells and actors into plain lists and loads the skeleton
 * models, with the helpers throwing Problem on bad data. Then it creates the world and adds races,
 * cells and actors in that order, because actors refer to the other two. Faults that show only on
 * adding, such as a form ID already taken, end the second stage. A failure returns null with the
 * reason in `error`.
 */
#include "game/WorldFile.h"

#include <simdjson.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <optional>
#include <vector>

#include "Serialization/GltfModel.h"
#include "Util/Ascii.h"
#include "Util/Json.h"
#include "Util/Paths.h"

namespace vyrsim {

namespace {
// Looked up in an actor's loaded model, and added under the root when the model has none.
constexpr const char* kFaceNodeName = "FaceGenNode";

struct RaceDesc {
  std::uint32_t formID = 0;
  std::string editorID;
  // May be empty: the race then has no model, and LoadWorld loads and registers nothing for it.
  std::string skeletonModel;
};
// Race and cell stay names until the second stage of LoadWorld, when the forms exist and `desc`
// can point to them.
struct ActorEntry {
  Game::ActorDesc desc;
  std::string race;
  std::string cell;
  bool has3D = true;
  bool hasFace = false;
  std::string idleClip;
};

// A failure while reading the file: `where` names the element, `what` the problem.
struct Problem {
  // Holds no file path; LoadWorld puts that in front when it catches the problem.
  std::string text;
};

// A JSON number is taken by its value, a string as hexadecimal: 20, "14" and "0x14" are the same
// ID, but the number 14 is not.
std::uint32_t ParseFormID(simdjson::dom::element value, const std::string& where) {
  if (value.is_uint64() || value.is_int64()) {
    // A negative number turns into a huge unsigned one, so the upper bound below refuses it: -1
    // becomes 0xFFFFFFFFFFFFFFFF.
    const uint64_t id = value.is_uint64() ? uint64_t(value.get_uint64()) : uint64_t(int64_t(value.get_int64()));
    if (id == 0 || id > 0xFFFFFFFFull) throw Problem{where + ": form ID must be between 1 and 0xFFFFFFFF"};
    return static_cast<std::uint32_t>(id);
  }
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) throw Problem{where + ": form ID must be a number or a hex string"};
  std::string digits(text);
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
  // Checked before strtoul, which would accept leading spaces and signs and stop quietly at the
  // first other character. Eight digits at most keep the value within 32 bits. A bare "0x" keeps
  // its prefix and fails here on the 'x'.
  if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw Problem{where + ": form ID \"" + std::string(text) + "\" is not hexadecimal"};
  const auto id = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
  if (id == 0) throw Problem{where + ": form ID must not be 0"};
  return id;
}

// Names and paths reach C strings, file names and the console: a NUL would cut them short (an
// editor ID "R\u0000x" listed as "R"), other control bytes would reach the terminal.
void CheckName(std::string_view text, const std::string& what) {
  // The cast matters where char is signed: the bytes of a UTF-8 name from 0x80 up would be
  // negative and count as control bytes.
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      throw Problem{fmt::format("{} holds the control byte 0x{:02X}", what, static_cast<unsigned char>(c))};
}

// An absent optional key gives an empty string, the same as a key set to "". A required key must
// be present and not empty.
std::string String(simdjson::dom::object object, const char* key, const std::string& where, bool required) {
  simdjson::dom::element value;
  if (object[key].get(value) != simdjson::SUCCESS) {
    if (required) throw Problem{where + ": missing \"" + key + "\""};
    return {};
  }
  std::string_view text;
  // Applies to optional keys too: a key that is present with null or a number is an error, not a
  // missing value.
  if (value.get_string().get(text) != simdjson::SUCCESS) throw Problem{where + ": \"" + key + "\" must be a string"};
  CheckName(text, where + ": \"" + key + "\"");
  if (required && text.empty()) throw Problem{where + ": \"" + key + "\" is empty"};
  return std::string(text);
}

bool Bool(simdjson::dom::object object, const char* key, bool fallback, const std::string& where) {
  simdjson::dom::element value;
  // Only an absent key takes the fallback; 0, 1 or "true" is refused below.
  if (object[key].get(value) != simdjson::SUCCESS) return fallback;
  bool b = false;
  if (value.get_bool().get(b) != simdjson::SUCCESS) throw Problem{where + ": \"" + key + "\" must be true or false"};
  return b;
}

RE::NiPoint3 Vector(simdjson::dom::object object, const char* key, const std::string& where) {
  simdjson::dom::element value;
  if (object[key].get(value) != simdjson::SUCCESS) return {};
  simdjson::dom::array array;
  // The size check also keeps the loop below within the three slots of `v`.
  if (value.get_array().get(array) != simdjson::SUCCESS || array.size() != 3)
    throw Problem{where + ": \"" + key + "\" must be an array of 3 numbers"};
  float v[3];
  size_t i = 0;
  for (simdjson::dom::element e : array) {
    double d = 0;
    // get_double converts integers as well, so [0, 0, 0] is accepted.
    if (e.get_double().get(d) != simdjson::SUCCESS)
      throw Problem{where + ": \"" + key + "\" must be an array of 3 numbers"};
    // Checked as the game holds it: 1e39 is a finite double but not a finite float.
    v[i] = static_cast<float>(d);
    if (!std::isfinite(v[i]))
      throw Problem{where + ": \"" + key + "\"[" + std::to_string(i) + "] is out of range for a float"};
    ++i;
  }
  return {v[0], v[1], v[2]};
}

// The elements of an optional array (none when the key is absent).
std::vector<simdjson::dom::element> Array(simdjson::dom::object root, const char* key) {
  simdjson::dom::element value;
  if (root[key].get(value) != simdjson::SUCCESS) return {};
  simdjson::dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) throw Problem{std::string("\"") + key + "\" must be an array"};
  // These elements are light handles into the parsed document, so the parser must outlive them.
  return std::vector<simdjson::dom::element>(array.begin(), array.end());
}

simdjson::dom::object Object(simdjson::dom::element e, const std::string& where) {
  simdjson::dom::object object;
  if (e.get_object().get(object) != simdjson::SUCCESS) throw Problem{where + ": must be an object"};
  return object;
}
}  // namespace

std::unique_ptr<Game::World> LoadWorld(const std::filesystem::path& gameFolder, std::string* error,
                                       std::vector<IdleClip>* idleClips) {
  const std::filesystem::path file = gameFolder / "world.json";
  std::vector<RaceDesc> races;
  std::vector<std::string> cells;
  std::vector<ActorEntry> actors;
  std::map<std::string, RE::NiPointer<RE::NiAVObject>> models;  // by the race's model path
  // Helpers that throw Problem must be called inside this block, since the second stage lies
  // outside it. The handlers for simdjson_error and bad_alloc stand before the one for
  // std::exception, their base class, or they would never be reached.
  try {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(file, ec);
    if (ec || !std::filesystem::exists(status)) throw Problem{"cannot read the file"};
    // Keeps a directory or a device from being read as if it were the world file.
    if (!std::filesystem::is_regular_file(status)) throw Problem{"not a regular file"};
    // Checked before loading, so an oversized file is never read into memory. If the size query
    // fails it returns the largest possible value, which is refused here as well.
    if (std::filesystem::file_size(file, ec) > kMaxWorldFileBytes)
      throw Problem{"larger than " + std::to_string(kMaxWorldFileBytes >> 20) + " MiB"};
    simdjson::padded_string text;
    if (Util::LoadJsonText(file, text) != simdjson::SUCCESS) throw Problem{"cannot read the file"};
    // Owns the document that the elements and string views below point into; what is kept after
    // this block is copied into std::string or plain values.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (const auto e = parser.parse(text).get(root); e != simdjson::SUCCESS)
      throw Problem{std::string("invalid JSON: ") + simdjson::error_message(e)};
    const simdjson::dom::object top = Object(root, "the top level");

    size_t index = 0;
    for (simdjson::dom::element e : Array(top, "races")) {
      const std::string where = "races[" + std::to_string(index++) + "]";
      const simdjson::dom::object o = Object(e, where);
      simdjson::dom::element id;
      if (o["formId"].get(id) != simdjson::SUCCESS) throw Problem{where + ": missing \"formId\""};
      // Braces evaluate from left to right, so a bad form ID is reported before a bad editor ID.
      RaceDesc race{ParseFormID(id, where), String(o, "editorId", where, true), String(o, "skeletonModel", where, false)};
      // Actors name their race by editor ID, so a duplicate would make that name ambiguous. The
      // comparison is case-sensitive.
      for (size_t other = 0; other < races.size(); ++other)
        if (races[other].editorID == race.editorID)
          throw Problem{where + ": editor ID \"" + race.editorID + "\" is taken by races[" + std::to_string(other) + "]"};
      races.push_back(std::move(race));
    }
    index = 0;
    for (simdjson::dom::element e : Array(top, "cells")) {
      std::string_view name;
      if (e.get_string().get(name) != simdjson::SUCCESS)
        throw Problem{"cells[" + std::to_string(index) + "]: must be a string"};
      const std::string where = "cells[" + std::to_string(index) + "]";
      CheckName(name, where);
      // A cell's name is its editor ID: it must not hide another cell or a race.
      for (size_t other = 0; other < cells.size(); ++other)
        if (cells[other] == name)
          throw Problem{where + ": cell name \"" + std::string(name) + "\" is taken by cells[" + std::to_string(other) + "]"};
      // This is why the races must be read before the cells.
      for (size_t other = 0; other < races.size(); ++other)
        if (races[other].editorID == name)
          throw Problem{where + ": cell name \"" + std::string(name) + "\" is the editor ID of races[" + std::to_string(other) + "]"};
      cells.emplace_back(name);
      ++index;
    }
    index = 0;
    for (simdjson::dom::element e : Array(top, "actors")) {
      const std::string where = "actors[" + std::to_string(index++) + "]";
      const simdjson::dom::object o = Object(e, where);
      ActorEntry a;
      simdjson::dom::element id;
      if (o["formId"].get(id) != simdjson::SUCCESS) throw Problem{where + ": missing \"formId\""};
      a.desc.formID = ParseFormID(id, where);
      a.desc.displayName = String(o, "name", where, false);
      a.desc.editorID = String(o, "editorId", where, false);
      a.race = String(o, "race", where, true);
      a.cell = String(o, "cell", where, false);
      a.desc.position = Vector(o, "position", where);
      a.desc.angle = Vector(o, "rotation", where);
      a.desc.player = Bool(o, "player", false, where);
      a.desc.characterController = Bool(o, "characterController", true, where);
      a.has3D = Bool(o, "has3D", true, where);
      a.hasFace = Bool(o, "hasFace", false, where);
      a.idleClip = String(o, "idleClip", where, false);
      // This check lets the second stage look the race up by name and use the result without
      // testing it.
      bool raceKnown = false;
      for (const RaceDesc& r : races) raceKnown = raceKnown || r.editorID == a.race;
      if (!raceKnown) throw Problem{where + ": unknown race \"" + a.race + "\""};
      // An empty name means no cell. Known names are ensured here because the map lookup in the
      // second stage would quietly insert a null cell for an unknown one.
      if (!a.cell.empty() && std::find(cells.begin(), cells.end(), a.cell) == cells.end())
        throw Problem{where + ": unknown cell \"" + a.cell + "\""};
      actors.push_back(std::move(a));
    }
    // Models are loaded once the three lists have passed their checks, so a mistake in world.json
    // is reported before any model file is opened.
    for (size_t i = 0; i < races.size(); ++i) {
      const RaceDesc& r = races[i];
      // The key is the lower-cased path, so races whose paths differ only in case share one load.
      // In the example world both races name the same model, which is read once.
      if (r.skeletonModel.empty() || models.count(Util::ToLowerAscii(r.skeletonModel))) continue;
      // Inside the game's Data folder only (no absolute path, no ".." above it).
      const std::optional<std::filesystem::path> resolved = Util::ResolveDataPath(gameFolder / "Data", r.skeletonModel);
      if (!resolved)
        throw Problem{"races[" + std::to_string(i) + "]: \"skeletonModel\" \"" + r.skeletonModel +
                      "\" is not a path inside the Data folder"};
      const std::filesystem::path& modelPath = *resolved;
      std::string modelError;
      RE::NiPointer<RE::NiAVObject> model = Serialization::LoadSceneNodes(modelPath, &modelError);
      // Returns directly instead of throwing Problem, because the message must name the model file
      // and not world.json.
      if (!model) {
        *error = modelPath.string() + ": " + modelError;
        return nullptr;
      }
      models[Util::ToLowerAscii(r.skeletonModel)] = model;
    }
  } catch (const Problem& p) {
    *error = file.string() + ": " + p.text;
    return nullptr;
  } catch (const simdjson::simdjson_error& e) {
    *error = file.string() + ": " + e.what();
    return nullptr;
  } catch (const std::bad_alloc&) {
    *error = file.string() + ": out of memory";
    return nullptr;
  } catch (const std::exception& e) {
    *error = file.string() + ": " + e.what();
    return nullptr;
  }

  Game::WorldOptions options;
  options.gameFolder = gameFolder;
  auto world = std::make_unique<Game::World>(options);
  // Returns a null pointer for LoadWorld to pass on; the partly built world is destroyed as the
  // function returns.
  const auto fail = [&](std::string text) {
    *error = file.string() + ": " + std::move(text);
    return nullptr;
  };
  for (const RaceDesc& r : races) {
    // The model is registered under the race's own spelling but fetched by the lower-cased key it
    // was stored with above.
    if (!r.skeletonModel.empty()) world->Models().Register(r.skeletonModel, models[Util::ToLowerAscii(r.skeletonModel)]);
    if (!world->AddRace(r.formID, r.editorID, r.skeletonModel)) return fail("race \"" + r.editorID + "\": form ID taken");
  }
  std::map<std::string, RE::TESObjectCELL*> cellByName;
  // Cells have no form ID in the file, so they are numbered upward from here, and the loop below
  // skips IDs already in use. If a race holds 0xFF000000, the first cell gets 0xFF000001. Actors
  // come later, so an actor given one of these IDs fails as taken.
  std::uint32_t cellID = 0xFF000000u;
  for (const std::string& name : cells) {
    while (world->LookupByID(cellID)) ++cellID;
    RE::TESObjectCELL* cell = world->AddCell(cellID++, name, name);
    if (!cell) return fail("cell \"" + name + "\" could not be added");
    cellByName[name] = cell;
  }
  for (ActorEntry& a : actors) {
    a.desc.race = RE::TESForm::LookupByEditorID<RE::TESRace>(a.race);
    a.desc.cell = a.cell.empty() ? nullptr : cellByName[a.cell];
    // An actor with a face is spawned without 3D, because its face node has to be prepared first;
    // the block below then sets the 3D. `hasFace` has no effect when `has3D` is false.
    a.desc.load3D = a.has3D && !a.hasFace;
    RE::NiPointer<RE::Actor> actor = world->SpawnActor(a.desc);
    if (!actor)
      return fail(fmt::format("actor {:08X}: form ID taken{}", a.desc.formID, a.desc.player ? " or a second player" : ""));
    if (a.has3D && a.hasFace) {
      // Null when the race was declared without a skeleton model, which is an error only for an
      // actor that needs a face.
      RE::NiPointer<RE::NiAVObject> root = world->Models().Load(a.desc.race->GetSkeletonModelPath());
      if (!root) return fail(fmt::format("actor {:08X}: its race has no skeleton model", a.desc.formID));
      RE::NiAVObject* faceNode = root->GetObjectByName(kFaceNodeName);
      // A node can be added only if the root can hold children; otherwise the actor gets its 3D
      // without face data.
      if (!faceNode && root->AsNode()) {
        RE::NiPointer<RE::NiAVObject> made(new RE::NiNode(kFaceNodeName));
        root->AsNode()->AttachChild(made);
        faceNode = made.get();
      }
      if (faceNode) faceNode->CreateFaceAnimationData();
      // Comes last so that the actor receives a tree whose face data already exists.
      world->Set3D(actor.get(), root);
    }
  }
  // Filled only once everything else has succeeded, and appended to, so entries the caller already
  // had remain. The clips are just listed by actor ID and path; nothing here opens them or checks
  // that they exist.
  if (idleClips)
    for (const ActorEntry& a : actors)
      if (!a.idleClip.empty()) idleClips->push_back({a.desc.formID, a.idleClip});
  return world;
}

}  // namespace vyrsim
