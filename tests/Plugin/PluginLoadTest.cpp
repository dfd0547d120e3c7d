// The plug-in library as the script extender sees it: its exports, its version record, and what a
// start does (hooks, log, messages). Each start runs in a forked child, since a start is a process
// start: the library's static initialisation (the hook registrations) runs once per load.

#include <dlfcn.h>
#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "Child.h"
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "API/Api.h"
#include "Commands/CommandFrameworkApi.h"
#include "Platform/Hooks.h"
#include "Platform/Messaging.h"
#include "Platform/Modules.h"
#include "Platform/ScriptMachine.h"
#include "ClipFile.h"
#include "Platform/SmallWorld.h"
#include "Platform/World.h"
#include "host/PluginHost.h"

namespace {

namespace fs = std::filesystem;

using test::InChild;

// One hook the library is expected to install. The order of the rows in kHookTable matters too:
// NormalStart turns it into the expected log order, and some tests pick rows by index (0 is the
// camera hook, 4 is Actor::Set3D).
struct HookRow {
  const char* name;
  bool callSite;
  std::uint64_t id;
  // Read according to callSite: the byte offset of a call instruction from the function's address,
  // or the index of an entry in a table of 8-byte function pointers.
  std::size_t slotOrOffset;
};

// The installation order and the log names of the library's hooks.
constexpr HookRow kHookTable[] = {
    {"PlayerCamera::PerformInputProcessing", false, 428955, 1},
    {"BSScript::Internal::VirtualMachine::DropAllRunningData", false, 447253, 7},
    {"IAnimationGraphManagerHolder::UpdateAnimationGraphManager", true, 118488, 0x61},
    {"::HandlePlayerPerspectiveSwitchForEyeTracking", false, 422984, 1},
    {"Actor::Set3D", false, 422688, 168},
    {"BSFaceGenAnimationData::UpdateBlinking", true, 113796, 0x147},
    {"BSFaceGenAnimationData::Update", true, 113883, 0xE0},
};

// Resolves the row's ID to an address and steps from there to the patched place. Actor::Set3D has
// slot 168, so its hook point lies 8 * 168 = 1344 bytes past the base;
// BSFaceGenAnimationData::UpdateBlinking is a call site, so its 0x147 is added as it stands.
std::uintptr_t HookPointAddress(const HookRow& row) {
  const std::uintptr_t base = Host::GetAddressOfID(row.id);
  return row.callSite ? base + row.slotOrOffset : base + 8 * row.slotOrOffset;
}

// The address is given relative to the module base, as the library logs it, so the text does not
// depend on where the module happens to be mapped.
std::string ExpectedLine(const HookRow& row) {
  return fmt::format("Applied {} {} hook at {:X}", row.name, row.callSite ? "call" : "vfunc",
                     HookPointAddress(row) - Host::GetGameModuleBase());
}

// What the tests compare of a log line. The time and the thread id differ from run to run, so
// ParseLogLine checks their form and drops them.
struct LogLine {
  char level;
  std::string text;
};

// Gives each test its own documents folder and points the library's log there through the
// environment, which forked children inherit. A test runs the plug-in in a child with Start or
// InChild, then reads the log in the parent once the child has ended.
class PluginLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mapped before the fork, so parent and child agree on every address.
    ASSERT_NE(Host::GetGameModuleBase(), 0u);
    // The process id keeps test processes that run side by side out of each other's folders.
    // Removing the folder first clears what an earlier process with the same id may have left.
    documents_ = fs::temp_directory_path() / fmt::format("vyr_plugin_test_{}", getpid());
    fs::remove_all(documents_);
    fs::create_directories(documents_);
    setenv("XDG_DOCUMENTS_DIR", documents_.c_str(), 1);
    // A value inherited from the caller's shell would switch the stderr sink on in every test;
    // only the sink's own test sets it.
    unsetenv("VYR_LOG_STDERR");
  }
  void TearDown() override {
    unsetenv("XDG_DOCUMENTS_DIR");
    fs::remove_all(documents_);
  }

  // "[HH:MM:SS.mmm] [ttttt] [L] message": the time, the thread id centred in at least five columns,
  // the level letter.
  static bool ParseLogLine(const std::string& line, LogLine* out) {
    // True when n digits stand at `at`. The bound is tested before each character is read, so a
    // line that ends early fails instead of being read past its end.
    const auto digits = [&](size_t at, size_t n) {
      for (size_t i = at; i < at + n; ++i)
        if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
      return true;
    };
    // "[HH:MM:SS.mmm] [" fills columns 0 to 15, so the length test comes first: it makes the fixed
    // indexes below valid and keeps compare from throwing on a short line.
    if (line.size() < 16 || line[0] != '[' || !digits(1, 2) || line[3] != ':' || !digits(4, 2) || line[6] != ':' ||
        !digits(7, 2) || line[9] != '.' || !digits(10, 3) || line.compare(13, 3, "] [") != 0)
      return false;
    // The thread id starts at column 16 and has no fixed width, so the remaining columns count
    // from its closing bracket. With the seven-digit id 1234567 the bracket is at 23, the level
    // letter at 26 and the message starts at 29.
    const size_t threadEnd = line.find(']', 16);
    if (threadEnd == std::string::npos || threadEnd - 16 < 5) return false;
    const size_t level = threadEnd + 3;
    // The length test has to come before line[level] is read. It asks for the letter and the two
    // characters after it, so a line with an empty message still passes.
    if (line.compare(threadEnd, 3, "] [") != 0 || level + 3 > line.size() || line[level] < 'A' || line[level] > 'Z' ||
        line.compare(level + 1, 2, "] ") != 0)
      return false;
    *out = {line[level], line.substr(level + 3)};
    return true;
  }

  // Follows the folder that SetUp exports in XDG_DOCUMENTS_DIR. The test of the HOME fallback
  // builds its own path, which has a Documents level in between.
  fs::path LogPath() const { return documents_ / "My Games" / "Starfield" / "SFSE" / "Logs" / "VyrkelSF.log"; }

  // Every line of the log, checked against the line pattern.
  std::vector<LogLine> ReadLog() const {
    // EXPECT and not ASSERT, since gtest's fatal assertions need a function returning void. A log
    // that cannot be opened gives an empty list, which the caller's comparison then reports as
    // well.
    std::ifstream in(LogPath());
    EXPECT_TRUE(in) << LogPath();
    std::vector<LogLine> lines;
    for (std::string line; std::getline(in, line);) {
      LogLine parsed;
      EXPECT_TRUE(ParseLogLine(line, &parsed)) << line;
      lines.push_back(parsed);
    }
    return lines;
  }

  // A start with a fresh world: `before` runs after the world exists and before the load, `after`
  // once the load succeeded (both return 0 when their checks held).
  int Start(const std::function<int()>& before = {}, const std::function<int(vyrsim::PluginHost&)>& after = {}) {
    // The body runs on the child's copy of the test's memory. `before` and `after` can hand each
    // other values through captured variables, but the parent gets back only the exit status and
    // whatever was written to files.
    return InChild([&]() -> int {
      // Declared before the host, so it is destroyed after it.
      Game::World world(worldOptions_);
      if (before) {
        if (const int code = before()) return code;
      }
      vyrsim::PluginHost host;
      std::string error;
      CHILD_CHECK(host.Load(VYR_PLUGIN_LIBRARY, &error));
      const int code = after ? after(host) : 0;
      // Runs while the library is still loaded, as NoLeaksSoFar requires. Handing it `code` means
      // that a failure of the leak tracer itself ends the child with the result of the test's
      // checks, so it neither hides a failed check nor counts as a leak.
      const bool leaked = !test::NoLeaksSoFar(code);
      host.Unload();
      // A failed check takes precedence over a leak: a body that returned early may not have
      // released what it held, so the leak would only be a consequence.
      return code != 0 ? code : leaked ? test::kChildLeaked : 0;
    });
  }

  fs::path documents_;
  // Start builds the child's world from these, so a test has to change them before it calls Start.
  Game::WorldOptions worldOptions_;
};

std::vector<std::string> Texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> texts;
  for (const LogLine& line : lines) texts.push_back(line.text);
  return texts;
}

// Eight lines for a start in which nothing is refused: the module offset, then one line for each
// hook. Hook i is therefore at index i + 1, which matters to tests that remove a line. The parent
// can compute the addresses because SetUp mapped the module before the fork.
std::vector<std::string> NormalStart() {
  std::vector<std::string> expected{fmt::format("Starfield Offset: {:X}", Host::GetGameModuleBase())};
  for (const HookRow& row : kHookTable) expected.push_back(ExpectedLine(row));
  return expected;
}

// Defined global symbols of the library file's dynamic symbol table, read from the ELF image.
std::set<std::string> DynamicExports(const fs::path& library) {
  std::ifstream in(library, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  // A library that is missing or too short gives an empty set, so the comparison with the expected
  // names fails instead of a header being read past the end of the image.
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  // The headers and symbols are copied out with memcpy, since a string's buffer promises no
  // alignment for them.
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    std::memcpy(&sections[i], image.data() + header.e_shoff + i * sizeof(Elf64_Shdr), sizeof(Elf64_Shdr));
  }
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_DYNSYM) continue;
    // In ELF, sh_link of a symbol table is the index of the string table that holds its names;
    // st_name is then an offset into that table.
    const Elf64_Shdr& strings = sections[section.sh_link];
    for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= section.sh_size; offset += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, image.data() + section.sh_offset + offset, sizeof symbol);
      const unsigned binding = ELF64_ST_BIND(symbol.st_info);
      // Undefined entries are what the library imports. Weak definitions count as exports because
      // dlsym finds them just like global ones, so an inline function that slipped out would show
      // up here.
      if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
      names.insert(image.data() + strings.sh_offset + symbol.st_name);
    }
  }
  return names;
}

TEST_F(PluginLoadTest, OnlyTheEntryTheRecordThePanelReceiverAndTheCInterfaceAreExported) {
  // The whole set is compared, so an additional export fails the test just as a missing one does.
  // A deliberate change to the exports has to be made here too.
  EXPECT_EQ(DynamicExports(VYR_PLUGIN_LIBRARY),
            (std::set<std::string>{"BetterConsoleReceiver", "SFSEPlugin_Load", "SFSEPlugin_Version", "VYRAPI_AttachClipGenerator",
                                   "VYRAPI_AttachCustomGenerator", "VYRAPI_DetachGenerator", "VYRAPI_GetFeatureLevel",
                                   "VYRAPI_GetSkeletonNodes", "VYRAPI_PlayAnimationFromGLTF", "VYRAPI_ReleaseHandle"}));
  EXPECT_EQ(InChild([] {
              void* handle = dlopen(VYR_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
              CHILD_CHECK(handle != nullptr);
              // Shows that lookups through this handle work, so that the null results below mean
              // the symbols are hidden.
              CHILD_CHECK(dlsym(handle, "SFSEPlugin_Load") != nullptr);
              // Internal functions of the plug-in and of the core it carries stay hidden.
              CHILD_CHECK(dlsym(handle, "_ZN4Util10Trampoline12ProcessHooksEv") == nullptr);
              // The mangled names spell out namespace and parameter types, so they have to follow
              // a rename or a changed signature of these functions; otherwise null says nothing
              // about their visibility.
              CHILD_CHECK(dlsym(handle, "_ZN6Plugin13OnSFSEMessageEPN4Host7MessageE") == nullptr);
              CHILD_CHECK(dlsym(handle, "_ZN8Settings20BuildDefaultSkeletonEv") == nullptr);
              return 0;
            }),
            0);
}

// The game's module table lists a loaded plug-in by its name with its public exports, for other
// modules (the companion tool finds the panel receiver there); the companion tool exports only
// its opener.
TEST_F(PluginLoadTest, TheLoadedPlugInIsListedInTheModuleTableAndTheStudioExportsOnlyItsOpener) {
  EXPECT_EQ(DynamicExports(VYR_STUDIO_LIBRARY), std::set<std::string>{"OpenStudio"});
  EXPECT_EQ(InChild([] {
              Game::World world;
              vyrsim::PluginHost host;
              // The control for the lookup after the load: the entry in the module table comes
              // from the host's load and, as checked at the end, goes again with Unload.
              CHILD_CHECK(Host::GetModuleHandle("VyrkelSF.dll") == nullptr);
              CHILD_CHECK(host.Load(VYR_PLUGIN_LIBRARY));
              const Host::ModuleHandle module = Host::GetModuleHandle("VyrkelSF.dll");
              CHILD_CHECK(module != nullptr);
              for (const char* name : {"BetterConsoleReceiver", "VYRAPI_GetFeatureLevel", "VYRAPI_DetachGenerator"})
                CHILD_CHECK(reinterpret_cast<void*>(Host::GetModuleExport(module, name)) == host.FindSymbol(name));
              // The loader's entry is a dynamic export of the library file, yet it is not among
              // the exports the module table lists.
              CHILD_CHECK(Host::GetModuleExport(module, "SFSEPlugin_Load") == nullptr);
              host.Unload();
              CHILD_CHECK(Host::GetModuleHandle("VyrkelSF.dll") == nullptr);
              return 0;
            }),
            0);
}

// Linux lists one directory under /proc/self/task for each thread of the process.
std::size_t ThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Loading the library, before its entry runs, creates the file manager and its worker; unloading
// stops and joins it.
TEST_F(PluginLoadTest, LoadingStartsTheFileWorkerAndUnloadingJoinsIt) {
  EXPECT_EQ(InChild([] {
              // Counted in the child and compared as a difference, so threads that already run
              // there, whatever started them, do not matter.
              const std::size_t before = ThreadCount();
              void* handle = dlopen(VYR_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
              CHILD_CHECK(handle != nullptr);
              // dlopen returns only after the static initialisers have run, so the worker is
              // expected at once and no waiting is needed.
              CHILD_CHECK(ThreadCount() == before + 1);
              CHILD_CHECK(dlclose(handle) == 0);
              CHILD_CHECK(ThreadCount() == before);
              return 0;
            }),
            0);
}

TEST_F(PluginLoadTest, VersionRecordHasTheExtenderLayout) {
  EXPECT_EQ(InChild([] {
              void* handle = dlopen(VYR_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
              CHILD_CHECK(handle != nullptr);
              const auto* bytes = static_cast<const unsigned char*>(dlsym(handle, "SFSEPlugin_Version"));
              CHILD_CHECK(bytes != nullptr);
              // Reads through memcpy from a byte offset, so the checks depend on the record's
              // layout in memory and not on a struct declaration that could change along with it.
              auto u32 = [bytes](std::size_t offset) {
                std::uint32_t value;
                std::memcpy(&value, bytes + offset, 4);
                return value;
              };
              CHILD_CHECK(u32(0) == 1);
              // Packs 1, 2 and 3 with two decimal digits for each of the lower parts: 10203.
              CHILD_CHECK(u32(4) == 1 * 10000 + 2 * 100 + 3);
              CHILD_CHECK(std::strcmp(reinterpret_cast<const char*>(bytes + 8), "VyrkelSF") == 0);
              // The second text field takes 256 bytes from offset 264 and must hold its terminator
              // within them; it ends at 520, where the next number starts.
              CHILD_CHECK(std::memchr(bytes + 264, '\0', 256) != nullptr);
              CHILD_CHECK(u32(520) == 2);
              CHILD_CHECK(u32(524) == 8);
              // The remaining 76 bytes, 19 numbers, have to be zero.
              for (std::size_t offset = 528; offset < 604; offset += 4) CHILD_CHECK(u32(offset) == 0);
              return 0;
            }),
            0);
}

TEST_F(PluginLoadTest, NormalStartInstallsEveryHookAndLogsItInTableOrder) {
  // Filled by `before` and read by `after`, both in the same child; the parent's vector stays
  // empty.
  std::vector<std::uintptr_t> gameFunctions;
  ASSERT_EQ(Start(
                [&] {
                  for (const HookRow& row : kHookTable)
                    gameFunctions.push_back(Host::ReadHookPoint(HookPointAddress(row)));
                  return 0;
                },
                [&](vyrsim::PluginHost& host) {
                  // The script functions were handed to the registration facility, once.
                  CHILD_CHECK(host.ScriptRegistrations().size() == 1);
                  // The game's own function went out of every hook point.
                  for (std::size_t i = 0; i < gameFunctions.size(); ++i) {
                    CHILD_CHECK(gameFunctions[i] != 0);
                    // A changed value shows that the hook point was rewritten. The comparison with
                    // Set3D below ties the computed addresses to the game's real table, since
                    // reading some unrelated word would not give that function.
                    CHILD_CHECK(Host::ReadHookPoint(HookPointAddress(kHookTable[i])) != gameFunctions[i]);
                  }
                  CHILD_CHECK(gameFunctions[4] == Host::FunctionAddress(&Game::GameFunctions::Set3D));
                  // Three call-site stubs of 14 bytes, from the extender's pool.
                  CHILD_CHECK(vyrsim::PluginHost::BranchPoolUsed() == 42);
                  return 0;
                }),
            0);
  const std::vector<LogLine> lines = ReadLog();
  EXPECT_EQ(Texts(lines), NormalStart());
  for (const LogLine& line : lines) EXPECT_EQ(line.level, 'I') << line.text;
}

TEST_F(PluginLoadTest, EveryStartTruncatesTheLog) {
  fs::create_directories(LogPath().parent_path());
  // The temporary stream closes at the end of the statement, so the old line is in the file before
  // the child starts. The second start then shows that the library's own log is replaced too:
  // appending would leave 16 lines instead of 8.
  std::ofstream(LogPath()) << "a line from an earlier session\n";
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(Texts(ReadLog()), NormalStart());
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(Texts(ReadLog()), NormalStart());
}

TEST_F(PluginLoadTest, WithoutXdgFolderTheLogGoesToHomeDocuments) {
  unsetenv("XDG_DOCUMENTS_DIR");
  const char* home = std::getenv("HOME");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string savedHome = home != nullptr ? home : "";
  setenv("HOME", documents_.c_str(), 1);
  const int code = Start();
  // HOME is put back before the status is asserted: a failing ASSERT leaves the test at once, and
  // later tests would run with the changed HOME.
  setenv("HOME", savedHome.c_str(), 1);
  ASSERT_EQ(code, 0);
  const fs::path log = documents_ / "Documents" / "My Games" / "Starfield" / "SFSE" / "Logs" / "VyrkelSF.log";
  std::ifstream in(log);
  std::string first;
  ASSERT_TRUE(std::getline(in, first)) << log;
  EXPECT_NE(first.find(fmt::format("Starfield Offset: {:X}", Host::GetGameModuleBase())), std::string::npos) << first;
}

TEST_F(PluginLoadTest, StderrSinkRepeatsTheLogWhenAsked) {
  const fs::path captured = documents_ / "stderr.txt";
  setenv("VYR_LOG_STDERR", "1", 1);
  const int code = Start([&] {
    // Done in the child and before the load, so everything the library writes to stderr lands in
    // the file while the parent's stderr stays as it was. Messages of failed checks in this child
    // go there too.
    CHILD_CHECK(std::freopen(captured.c_str(), "w", stderr) != nullptr);
    return 0;
  });
  unsetenv("VYR_LOG_STDERR");
  ASSERT_EQ(code, 0);
  std::ifstream in(captured);
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) {
    // Keeps only info lines and cuts off all up to the message; 6 is the length of the searched
    // text. Anything else on stderr is skipped.
    const auto level = line.find("] [I] ");
    if (level != std::string::npos) texts.push_back(line.substr(level + 6));
  }
  EXPECT_EQ(texts, NormalStart());
  EXPECT_EQ(Texts(ReadLog()), NormalStart());
}

// A game folder holding one skeleton file: message 2 loads it (and logs so), nothing else may.
TEST_F(PluginLoadTest, MessagesOtherThanTheTwoChangeNothing) {
  const fs::path skeletons = documents_ / "game" / "Data" / "VYR" / "Skeletons";
  fs::create_directories(skeletons);
  std::ofstream(skeletons / "HumanRace.json") << R"({"nodes": ["Root", "Pelvis", "Head"]})";
  worldOptions_.gameFolder = documents_ / "game";
  ASSERT_EQ(Start({},
                  [this](vyrsim::PluginHost& host) {
                    const auto nodes =
                        reinterpret_cast<Plugin::Api::GetSkeletonNodesFn>(host.FindSymbol("VYRAPI_GetSkeletonNodes"));
                    CHILD_CHECK(nodes != nullptr);
                    std::vector<std::uintptr_t> points;
                    for (const HookRow& row : kHookTable) points.push_back(Host::ReadHookPoint(HookPointAddress(row)));
                    // The size of the log shows an added line whatever its text or level.
                    const auto size = fs::file_size(LogPath());
                    host.Send(Host::kPostPostLoad);
                    host.Send(Host::kPostDataLoad);
                    // Without the command framework loaded, message 0 does nothing either.
                    host.SendPostLoad();
                    for (std::size_t i = 0; i < points.size(); ++i) {
                      CHILD_CHECK(Host::ReadHookPoint(HookPointAddress(kHookTable[i])) == points[i]);
                    }
                    CHILD_CHECK(fs::file_size(LogPath()) == size);
                    // Asked before the data-loaded message, so an empty list here and three nodes
                    // afterwards pin the loading to that message.
                    CHILD_CHECK(nodes("HumanRace").size == 0);
                    // The control: the data-loaded message is the one that loads skeletons.
                    host.SendDataLoaded();
                    const VYRAPI_StringList loaded = nodes("HumanRace");
                    CHILD_CHECK(loaded.size == 3);
                    const auto release =
                        reinterpret_cast<Plugin::Api::ReleaseHandleFn>(host.FindSymbol("VYRAPI_ReleaseHandle"));
                    CHILD_CHECK(release != nullptr);
                    // The list is given back before Start runs its leak check.
                    release(loaded.handle);
                    return 0;
                  }),
            0);
  std::vector<std::string> expected = NormalStart();
  expected.push_back("Loaded HumanRace skeleton.");
  EXPECT_EQ(Texts(ReadLog()), expected);
}

// The command framework's registrations, seen from its stand-in.
std::vector<std::string> gCommandWords;
// Stands in for the framework's registration function. A null handler is recorded under another
// word, so the comparison with "vyr" fails for it. The list is filled in the child only and so
// starts empty for every test.
bool RecordCommand(const char* word, CommandFramework::CommandHandler handler) {
  gCommandWords.emplace_back(handler != nullptr ? word : "(no handler)");
  return true;
}

TEST_F(PluginLoadTest, PostLoadRegistersTheConsoleCommandWhenTheFrameworkIsLoaded) {
  ASSERT_EQ(Start(
                [] {
                  // The framework has to be in the module table before the plug-in's post-load
                  // message arrives, so it is put there ahead of the load.
                  Host::LoadModule(CommandFramework::kModuleName,
                                   {Host::MakeExport(CommandFramework::kRegisterCommandExport, &RecordCommand)});
                  return 0;
                },
                [](vyrsim::PluginHost& host) {
                  CHILD_CHECK(gCommandWords.empty());
                  host.Send(Host::kPostPostLoad);
                  host.SendDataLoaded();
                  CHILD_CHECK(gCommandWords.empty());
                  host.SendPostLoad();
                  CHILD_CHECK(gCommandWords == std::vector<std::string>{"vyr"});
                  return 0;
                }),
            0);
  EXPECT_EQ(Texts(ReadLog()), NormalStart());
}

// The plug-in hands its functions to the script-registration facility at load; they are bound
// when the game sets up its script machine, not before, and run from the library.
TEST_F(PluginLoadTest, ScriptMachineSetUpBindsTheLibrarysScriptFunctions) {
  using RE::BSScript::TypeKind;
  using RE::BSScript::Variable;
  ASSERT_EQ(Start({},
                  [](vyrsim::PluginHost&) {
                    Game::World* world = Game::World::Get();
                    CHILD_CHECK(world != nullptr);
                    // Local to this callback, so it is gone before Start unloads the library that
                    // its bound functions point into.
                    RE::BSScript::Internal::VirtualMachine vm(2);
                    CHILD_CHECK(vm.DefineStruct("VYR#SequencePhase", {{"numLoops", {TypeKind::kInt, {}}},
                                                                      {"transitionTime", {TypeKind::kFloat, {}}},
                                                                      {"filePath", {TypeKind::kString, {}}}}));
                    // The control: having been handed over at load, the functions are still not
                    // bound until the machine is set up.
                    CHILD_CHECK(!vm.FindFunction("VYR", "PlayAnimation").has_value());
                    world->RunScriptMachineSetup(&vm);
                    for (const char* name :
                         {"PlayAnimation", "PlayAnimationOnce", "StopAnimation", "SyncAnimations", "StopSyncing",
                          "StartSequence", "AdvanceSequence", "SetSequencePhase", "GetSequencePhase",
                          "SetPositionLocked", "SetActorPosition", "SetAnimationSpeed", "GetAnimationSpeed",
                          "GetCurrentAnimation", "SetBlendGraphVariable", "GetBlendGraphVariable",
                          "RegisterForPhaseBegin", "RegisterForSequenceEnd", "UnregisterForPhaseBegin",
                          "UnregisterForSequenceEnd"}) {
                      CHILD_CHECK(vm.IsCallableFromTasklets("VYR", name));
                    }
                    // A none actor makes the function answer with its own error text, which proves
                    // that the bound code is the library's without needing an actor or an
                    // animation file.
                    const RE::BSScript::Internal::CallResult call =
                        vm.Call("VYR", "PlayAnimation", {Variable(), Variable::FromString("a.glb"), Variable::FromFloat(0.5f)});
                    CHILD_CHECK(call.status == RE::BSScript::Internal::CallStatus::kDone);
                    CHILD_CHECK(call.errors.size() == 1);
                    CHILD_CHECK(call.errors[0].text == "Cannot play an animation on a none actor.");
                    CHILD_CHECK(call.errors[0].severity == RE::BSScript::ErrorSeverity::kInfo);
                    return 0;
                  }),
            0);
  // Every binding was accepted: nothing beyond the normal start was logged.
  EXPECT_EQ(Texts(ReadLog()), NormalStart());
}

// The library's event relay is attached from its load, and the script-reset hook clears it: a
// phase begin reaches the registered script, and after the machine dropped its running data only
// a script that registered again hears of the next one.
TEST_F(PluginLoadTest, SequenceEventsReachRegisteredScriptsUntilTheMachineDropsItsData) {
  using RE::BSScript::TypeKind;
  using RE::BSScript::Variable;
  const fs::path game = documents_ / "game";
  ASSERT_FALSE(test::WriteRaceData(game).empty());
  // A blend graph that holds the game's own pose: nothing to load but itself.
  std::ofstream(game / "Data" / "VYR" / "Still.bt")
      << R"({"version": 1, "nodes": [{"type": "actor", "id": 0, "inputs": {"input": [1]}},
                                     {"type": "base_pose", "id": 1}]})";
  // Uses InChild directly because it needs a SmallWorld with a spawned actor, which Start does not
  // create. The order Start keeps is therefore repeated by hand: machine gone, leak check, then
  // unload.
  EXPECT_EQ(InChild([&]() -> int {
              test::SmallWorld world(game);
              const RE::NiPointer<RE::Actor> actor = world.Spawn(0x20);
              CHILD_CHECK(actor && actor->Get3D());
              vyrsim::PluginHost host;
              CHILD_CHECK(host.Load(VYR_PLUGIN_LIBRARY));
              host.SendDataLoaded();
              {
                // Dropped before the library goes: its natives point into it.
                RE::BSScript::Internal::VirtualMachine vm(2);
                CHILD_CHECK(vm.DefineStruct("VYR#SequencePhase", {{"numLoops", {TypeKind::kInt, {}}},
                                                                  {"transitionTime", {TypeKind::kFloat, {}}},
                                                                  {"filePath", {TypeKind::kString, {}}}}));
                world.world.RunScriptMachineSetup(&vm);
                // Plays the graph once and returns the first calls the machine queued for scripts.
                const auto playAndListen = [&] {
                  vm.Call("VYR", "PlayAnimationOnce",
                          {Variable::FromActor(actor.get()), Variable::FromString("Still.bt"), Variable::FromFloat(0.f)});
                  std::vector<RE::BSScript::Internal::QueuedCall> calls;
                  // The graph may take a while to load outside the frame loop, so each empty frame
                  // is followed by a pause of 1 ms. That allows at least 3 seconds of real time
                  // over 3000 frames. If no call comes, the list is empty and the size check of
                  // the caller fails.
                  for (int frame = 0; frame < 3000 && calls.empty(); ++frame) {
                    world.world.RunFrame(1.f / 30);
                    calls = vm.TakeQueuedCalls();
                    if (calls.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  }
                  return calls;
                };
                const auto isPhaseZeroFor = [&](const RE::BSScript::Internal::QueuedCall& call,
                                                const RE::BSScript::Object& object) {
                  // Handle and type name identify the receiving script, which is how a call for
                  // the first script is told from one for the second. The first two arguments are
                  // the actor, by its form ID 0x20, and phase number 0.
                  return call.handle == object.GetHandle() && call.typeName == object.GetTypeName() &&
                         call.functionName == "OnPhase" && call.arguments.size() == 3 &&
                         call.arguments[0].GetReferenceFormID() == 0x20 &&
                         call.arguments[1].GetType().kind == TypeKind::kInt && call.arguments[1].GetInt() == 0 &&
                         call.arguments[2].GetType().kind == TypeKind::kString && call.arguments[2].GetString().empty();
                };
                const auto first = vm.CreateObject("FirstScript"), second = vm.CreateObject("SecondScript");
                vm.Call("VYR", "RegisterForPhaseBegin", {Variable::FromObject(first), Variable::FromString("OnPhase")});
                auto calls = playAndListen();
                CHILD_CHECK(calls.size() == 1 && isPhaseZeroFor(calls[0], *first));

                // The first script does not register again after this. Exactly one call, for the
                // second script, then shows that the old registration is gone and that the relay
                // still works.
                world.world.ResetScriptMachine(&vm);
                vm.Call("VYR", "RegisterForPhaseBegin", {Variable::FromObject(second), Variable::FromString("OnPhase")});
                calls = playAndListen();
                CHILD_CHECK(calls.size() == 1 && isPhaseZeroFor(calls[0], *second));
              }
              CHILD_CHECK(test::NoLeaksSoFar());
              host.Unload();
              return 0;
            }),
            0);
}

TEST_F(PluginLoadTest, RefusedListenerStillLoadsAndLogsAnError) {
  ASSERT_EQ(Start(
                [] {
                  // Set once the world exists and before the load, so it is in force when the
                  // library registers its listener.
                  Host::SetListenerRegistrationRefused(true);
                  return 0;
                },
                [](vyrsim::PluginHost&) {
                  CHILD_CHECK(Host::ReadHookPoint(HookPointAddress(kHookTable[0])) !=
                              Host::FunctionAddress(&Game::GameFunctions::PerformInputProcessing));
                  return 0;
                }),
            0);
  const std::vector<LogLine> lines = ReadLog();
  // Fatal, because the lines below take the last element off and look at it. The error has to
  // follow all the hook lines; only its level is checked, not its wording.
  ASSERT_EQ(lines.size(), NormalStart().size() + 1);
  std::vector<std::string> texts = Texts(lines);
  texts.pop_back();
  EXPECT_EQ(texts, NormalStart());
  EXPECT_EQ(lines.back().level, 'E');
}

TEST_F(PluginLoadTest, UnwritableTablePageLeavesTheSlotAndLogsNothingForIt) {
  // Index 4 is Actor::Set3D; the erase below relies on the same position.
  const HookRow& set3D = kHookTable[4];
  ASSERT_EQ(Start(
                [&] {
                  Host::SetUnprotectRefused(HookPointAddress(set3D), true);
                  return 0;
                },
                [&](vyrsim::PluginHost&) {
                  // The slot still holds the game's own function, so the refused hook was left out
                  // altogether.
                  CHILD_CHECK(Host::ReadHookPoint(HookPointAddress(set3D)) ==
                              Host::FunctionAddress(&Game::GameFunctions::Set3D));
                  return 0;
                }),
            0);
  std::vector<std::string> expected = NormalStart();
  // Skips the offset line (1) and the four hooks before Set3D (4), which removes index 5. The two
  // hooks after it stay expected: one refused page must not stop the rest of the installation.
  expected.erase(expected.begin() + 1 + 4);
  EXPECT_EQ(Texts(ReadLog()), expected);
}

}  // namespace
