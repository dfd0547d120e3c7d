#pragma once
// The host's script side: owns the game's script machine, lets a session call the natives bound on
// script object "VYR" with arguments written as words, adds script objects, prints the calls the
// machine queued for script objects, and drops the machine's running data like loading a save.
//
// Words, by the argument type of the bound signature:
//   Int "3", Float "0.5", Bool "true"/"false", String as given;
//   Actor: the form ID of an actor of the world in hex ("14", "0x14"), or "none";
//   Actor[]: "[14,15,none]";
//   VYR#SequencePhase[]: "[{numLoops=1,transitionTime=0.5,filePath=a.glb},none]": the struct has
//     exactly the fields given; a value that does not fit the field's declared type is taken as the
//     type it reads as (Int, Float, Bool, else String), so "numLoops=1.5" holds a Float;
//   ScriptObject: the name of an object added with AddObject, or "none".
//
// Thread: main thread. A Game::World must exist from CreateMachine until the host is destroyed.
// Natives a plug-in bound point into its library: drop the machine (destroy the host, or call
// CreateMachine again) before the plug-in is unloaded.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Platform/ScriptMachine.h"

namespace vyrsim {

class ScriptHost {
 public:
  explicit ScriptHost(std::function<void(std::string_view line)> print);
  ~ScriptHost();
  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;

  // Builds the machine (a previous one and its objects are dropped first), declares the scripts'
  // struct types, has the world deliver queued calls at the end of each frame and drop them on a
  // script reset, then runs the world's script machine set-up (a loaded plug-in binds its natives
  // there).
  void CreateMachine();
  RE::BSScript::Internal::VirtualMachine* Machine() const noexcept { return machine_.get(); }

  // Calls native VYR.<function> with `words` parsed by its signature. Prints each posted error as
  // "error: <text>", then "<function> -> <result>" for a function with a result. False, with the
  // reason in `error` (optional) and nothing called, without a machine, for an unknown function, a
  // wrong number of words or a word that does not fit its type.
  bool Call(std::string_view function, std::span<const std::string> words, std::string* error = nullptr);
  // A script object of class `scriptType` named `name` for later calls. False without a machine,
  // for an empty, taken or "none" name, or an empty type.
  bool AddObject(std::string_view name, std::string_view scriptType, std::string* error = nullptr);
  // Prints each queued call as "<object>.<function>(<args>)", e.g. watcher.OnPhase(00000014, 1, "");
  // references print as eight hex digits, strings quoted. The queue is left empty.
  void DeliverQueuedCalls();
  // The game's DropAllRunningData through its hook point (Game::World::ResetScriptMachine).
  void ResetMachine();

 private:
  std::function<void(std::string_view)> print_;
  std::unique_ptr<RE::BSScript::Internal::VirtualMachine> machine_;
  std::unordered_map<std::string, std::shared_ptr<const RE::BSScript::Object>> objects_;  // by name
  std::unordered_map<std::uint64_t, std::string> names_;                                  // by handle
};

}  // namespace vyrsim
