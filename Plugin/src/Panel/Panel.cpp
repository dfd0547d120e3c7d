#include "Panel/Panel.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Animation/Sequencer.h"
#include "Procedural/ProceduralGenerator.h"
#include "Rig/Math.h"

namespace Panel {

namespace {

using namespace BetterConsole;
using Animation::Graph;
using Animation::GraphManager;

// One host's panel: a copy of its drawing table and its own selections and input. `drawing` is
// written once, before `claimed` is set, by Receive (under gReceiveMutex); everything else is
// touched only by that host's drawing thread.
struct HostPanel {
  TableEntry drawing[kDrawTableSize] = {};
  std::atomic<bool> claimed{false};
  std::size_t index = 0;
  std::uint32_t selectedTab = 0;
  GraphManager::GraphListing actorList;
  std::uint32_t selectedActor = 0;
  char fileInput[kFileInputSize] = {};
  // The path text the input was last filled from. The address is compared, never dereferenced;
  // the text as well, since a saved file replaced in place can keep its address.
  const char* fileInputSource = nullptr;
  std::string fileInputSourceText;
  bool fileInputCommitted = false;  // refill at the next draw, whatever the source
};

HostPanel gHosts[kMaxHosts];
std::mutex gReceiveMutex;
// The panel the running draw function draws (item-label functions get no user data of ours).
thread_local HostPanel* tHost = nullptr;

template <class Fn>
Fn Draw(std::size_t index) {
  return EntryAs<Fn>(tHost->drawing, index);
}

constexpr std::size_t kUsedDrawEntries[] = {kSeparator, kText,       kButton,     kCheckbox,      kInputText,
                                            kSplitBegin, kSplitNext, kSplitEnd,   kLayoutBegin,   kLayoutEnd,
                                            kSliderInt,  kSliderFloat, kSelectionList, kTabBar};

bool SameFunctions(const TableEntry* a, const TableEntry* b) {
  for (const std::size_t index : kUsedDrawEntries)
    if (a[index] != b[index]) return false;
  return true;
}

std::uint32_t ListCount(std::size_t size) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

const char* ActorLabel(const void* /*userData*/, std::uint32_t index, char* buffer, std::uint32_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  buffer[0] = '\0';
  if (tHost != nullptr && index < tHost->actorList.size()) {
    if (const RE::TESObjectREFR* ref = tHost->actorList[index].first.get())
      std::snprintf(buffer, size, "%s (%08X)", ref->GetDisplayFullName(), static_cast<unsigned>(ref->GetFormID()));
  }
  return buffer;
}

const char* FileLabel(const void* /*userData*/, std::uint32_t index, char* buffer, std::uint32_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  buffer[0] = '\0';
  if (tHost == nullptr) return buffer;
  const auto& items = InitFileList().data[tHost->index].items;
  if (index < items.size())
    std::snprintf(buffer, size, "%s (%s)", items[index].first.file.c_str(), items[index].first.skeleton.c_str());
  return buffer;
}

const char* TrueFalse(bool value) { return value ? "True" : "False"; }

void Separator() { Draw<SeparatorFn>(kSeparator)(); }

// The "Animation File" input of a graph without 3D: the file it will start when the 3D returns.
void DrawFileInput(Graph& graph) {
  const std::string* source = graph.savedAnimation ? &graph.savedAnimation->file : nullptr;
  const char* address = source ? source->c_str() : nullptr;
  HostPanel& host = *tHost;
  if (host.fileInputCommitted || address != host.fileInputSource || (source && *source != host.fileInputSourceText)) {
    host.fileInputCommitted = false;
    const std::size_t length = source ? std::min<std::size_t>(source->size(), kFileInputSize - 1) : 0;
    if (length > 0) std::memcpy(host.fileInput, source->data(), length);
    host.fileInput[length] = '\0';
    host.fileInputSource = address;
    host.fileInputSourceText = source ? *source : std::string();
  }
  if (Draw<InputTextFn>(kInputText)("Animation File", host.fileInput, kFileInputSize, true)) {
    host.fileInput[kFileInputSize - 1] = '\0';  // whatever the widget wrote
    graph.savedAnimation = std::make_unique<Animation::FileID>(std::string_view(host.fileInput), std::string_view());
    host.fileInputCommitted = true;  // show what was stored (lower-cased), even should the address repeat
  }
}

void DrawGeneratorSection(Graph& graph) {
  const auto text = Draw<TextFn>(kText);
  Separator();
  text("Generator");
  Separator();
  Animation::Generator* generator = graph.generator.get();
  if (generator == nullptr) {
    text("Has Generator: False");
    return;
  }
  text("Has Generator: True");
  Draw<CheckboxFn>(kCheckbox)("Paused", &generator->paused);
  const auto slider = Draw<SliderFloatFn>(kSliderFloat);
  auto* procedural = generator->GetType() == Animation::GeneratorType::Procedural
                         ? dynamic_cast<Animation::ProceduralGenerator*>(generator)
                         : nullptr;
  if (procedural == nullptr) {
    slider("Current Time Ratio", &generator->localTime, 0.f, 1.f);
    return;
  }
  text("Blend Graph Variables:");
  for (const auto& variable : procedural->instance.variables) {
    float value = variable.node->GetValue(variable.data);
    if (slider(variable.name.c_str(), &value, -10000.f, 10000.f)) variable.node->SetValue(variable.data, value);
  }
}

void DrawSequenceSection(Graph& graph) {
  const auto text = Draw<TextFn>(kText);
  Separator();
  text("Sequence");
  Separator();
  Animation::Sequencer* sequencer = graph.sequencer.get();
  if (sequencer == nullptr) {
    text("Has Sequence: False");
    return;
  }
  text("Has Sequence: True");
  const auto slider = Draw<SliderIntFn>(kSliderInt);
  slider("Loops Remaining in Phase", &sequencer->loopsRemaining, -1, 50);
  const std::size_t count = sequencer->phases.size();
  const auto lastPhase = static_cast<std::int32_t>(
      std::min<std::size_t>(count > 0 ? count - 1 : 0, std::numeric_limits<std::int32_t>::max()));
  auto phase = static_cast<std::int32_t>(std::min<std::size_t>(sequencer->CurrentPhase(), lastPhase));
  if (slider("Current Phase", &phase, 0, lastPhase)) {
    if (phase >= 0) sequencer->SetPhase(static_cast<std::size_t>(phase));
    sequencer = graph.sequencer.get();  // the jump may have ended the sequence
    if (sequencer == nullptr) return;
  }
  text("Preloading Next Animation: %s", TrueFalse(sequencer->HasFlag(Animation::Sequencer::PreloadInFlight)));
  Separator();
  text("Current Phase Data");
  Separator();
  if (sequencer->current >= sequencer->phases.size()) return;
  const Animation::Sequencer::PhaseData& current = sequencer->phases[sequencer->current];
  text("File Path: %s", current.file.file.c_str());
  text("Total Loops: %i", static_cast<int>(current.loopCount));
  text("Transition Time: %.2f", static_cast<double>(current.transitionTime));
}

// A tab's layout: the list in the first pane (`share` of the width), the selected entry's details
// in the second. An index past the end draws no details and is left as it is.
template <class List, class DrawDetails>
bool DrawListAndDetails(float share, std::uint32_t* selected, const List& items, ItemLabelFn label,
                        DrawDetails drawDetails) {
  Draw<LayoutBeginFn>(kLayoutBegin)(1.f, 0.f);
  Draw<SplitBeginFn>(kSplitBegin)(share, 20.f);
  Draw<SelectionListFn>(kSelectionList)(selected, nullptr, ListCount(items.size()), label);
  Draw<SplitNextFn>(kSplitNext)();
  if (*selected < items.size()) drawDetails(items[*selected]);
  Draw<SplitEndFn>(kSplitEnd)();
  return Draw<LayoutEndFn>(kLayoutEnd)();
}

bool DrawActorsTab(HostPanel& host) {
  GraphManager::GetSingleton().GetAllGraphs(host.actorList);
  // The counted actor references last for this draw only, so a closed panel keeps no actor alive.
  struct Release {
    HostPanel& host;
    ~Release() { host.actorList.clear(); }
  } release{host};
  return DrawListAndDetails(0.3f, &host.selectedActor, host.actorList, &ActorLabel,
                            [](const auto& entry) { DrawActorGraphInfo(entry); });
}

bool DrawFilesTab(HostPanel& host) {
  ListTabData& list = InitFileList().data[host.index];
  AnimationsTabData::Refresh(list);
  return DrawListAndDetails(0.5f, &list.selected, list.items, &FileLabel,
                            [](const auto& entry) { DrawAnimationInfo(entry); });
}

bool DrawHost(HostPanel& host) noexcept {
  if (!host.claimed.load(std::memory_order_acquire)) return false;
  struct Current {
    explicit Current(HostPanel& panel) { tHost = &panel; }
    ~Current() { tHost = nullptr; }
  } current(host);
  try {
    const bool tabResult = Draw<TabBarFn>(kTabBar)(kTabNames, 2, &host.selectedTab);
    switch (host.selectedTab) {
      case 0:
        return DrawActorsTab(host);
      case 1:
        return DrawFilesTab(host);
      default:
        return tabResult;
    }
  } catch (...) {
    // Out of memory while copying a list: skip the frame rather than take the host down.
    host.actorList.clear();
    return false;
  }
}

template <std::size_t I>
bool DrawHostSlot(void* /*context*/) noexcept {
  return DrawHost(gHosts[I]);
}

template <std::size_t... I>
constexpr std::array<DrawFn, sizeof...(I)> MakeDrawFunctions(std::index_sequence<I...>) {
  return {&DrawHostSlot<I>...};
}
constexpr std::array<DrawFn, kMaxHosts> kDrawFunctions = MakeDrawFunctions(std::make_index_sequence<kMaxHosts>());

}  // namespace

bool Receive(const void* apiRecord) {
  if (apiRecord == nullptr) return false;
  ApiRecord record;
  std::memcpy(&record, apiRecord, sizeof record);
  if (record.drawing == nullptr || record.callbacks == nullptr) return false;
  for (const std::size_t index : kUsedDrawEntries)
    if (record.drawing[index] == nullptr) return false;
  const auto registerMod = EntryAs<RegisterModFn>(record.callbacks, kRegisterMod);
  const auto registerDraw = EntryAs<RegisterDrawCallbackFn>(record.callbacks, kRegisterDrawCallback);
  if (registerMod == nullptr || registerDraw == nullptr) return false;
  InitFileList();
  std::size_t slot = kMaxHosts;
  {
    std::lock_guard lock(gReceiveMutex);
    // A host is known by its drawing functions, not by where its table lives: a host object made
    // again (a new table at another address) keeps its panel.
    for (std::size_t i = 0; i < kMaxHosts && slot == kMaxHosts; ++i)
      if (gHosts[i].claimed.load(std::memory_order_relaxed) && SameFunctions(gHosts[i].drawing, record.drawing)) slot = i;
    for (std::size_t i = 0; i < kMaxHosts && slot == kMaxHosts; ++i) {
      HostPanel& host = gHosts[i];
      if (host.claimed.load(std::memory_order_relaxed)) continue;
      std::copy(record.drawing, record.drawing + kDrawTableSize, host.drawing);
      host.index = i;
      host.claimed.store(true, std::memory_order_release);
      slot = i;
    }
  }
  if (slot == kMaxHosts) return false;
  const std::uint32_t handle = registerMod(kModName);
  return registerDraw(handle, kDrawFunctions[slot]);
}

bool DrawPanel(void* context) noexcept { return kDrawFunctions[0](context); }

void DrawActorGraphInfo(const GraphManager::GraphListing::value_type& entry) {
  const auto text = Draw<TextFn>(kText);
  RE::TESObjectREFR* ref = entry.first.get();
  if (ref == nullptr) return;
  text("Actor: %s (%08X)", ref->GetDisplayFullName(), static_cast<unsigned>(ref->GetFormID()));
  if (Draw<ButtonFn>(kButton)("Stop Animation")) GraphManager::GetSingleton().DetachGenerator(ref->As<RE::Actor>(), 1.f);

  // Declared before the lock, so the lock is released before a last reference drops the graph.
  const std::shared_ptr<Graph> graph = entry.second.lock();
  if (!graph) return;
  std::lock_guard lock(graph->mutex);
  const bool has3D = !graph->HasFlag(Graph::NoActor3D);
  Separator();
  text("Loaded: %s", TrueFalse(has3D));
  text("Memory Usage: %.2f KB", static_cast<double>(EstimateMemoryUsage(*graph)) / 1024.0);
  if (has3D)
    DrawGeneratorSection(*graph);
  else
    DrawFileInput(*graph);
  DrawSequenceSection(*graph);
}

void DrawAnimationInfo(const Animation::FileManager::LoadedFile& entry) {
  const auto text = Draw<TextFn>(kText);
  text("Animation: %s (%s)", entry.first.file.c_str(), entry.first.skeleton.c_str());
  const std::shared_ptr<Animation::IAnimationFile> file = entry.second.lock();
  if (!file) return;
  text("In-Memory Size: %.2f KB", static_cast<double>(file->GetMemoryUsage()) / 1024.0);
  text("Time-to-Load: %.3f ms", static_cast<double>(file->loadTime));
  const auto* clip = dynamic_cast<const Animation::IBasicAnimation*>(file.get());
  text("Has Face Animation: %s", TrueFalse(clip != nullptr && clip->HasFaceAnimation()));
  // The owners besides this draw's own reference.
  text("Use Count: %i", static_cast<int>(file.use_count() - 1));
}

std::size_t EstimateMemoryUsage(const Graph& graph) {
  std::size_t bytes = sizeof(Graph) + graph.nodes.size() * sizeof(void*);
  if (graph.sequencer) bytes += sizeof(Animation::Sequencer);
  if (graph.generator) bytes += graph.generator->GetMemoryUsage();
  if (const Animation::LoadedData* data = graph.loadedData.get()) {
    bytes += sizeof(Animation::LoadedData);
    bytes += data->controlledJoints.size() / 8;
    bytes += data->pool.storage.capacity() * sizeof(Rig::SoaTransform);
    bytes += data->events.size() * sizeof(decltype(data->events)::value_type);
    bytes += data->localMatrices.size() * sizeof(Rig::Float4x4);
    if (data->eyes) bytes += sizeof(Animation::Face::EyeTargetNodes);
  }
  if (graph.savedAnimation) bytes += sizeof(Animation::FileID);
  return bytes;
}

// ---- AnimationsTabData

AnimationsTabData::AnimationsTabData() { AttachTo(Animation::FileManager::GetSingleton().LoadEvents()); }

AnimationsTabData::~AnimationsTabData() { Detach(); }

bool AnimationsTabData::OnEvent(const Animation::FileLoadUnloadEvent& /*event*/) {
  for (ListTabData& list : data) list.dirty.store(true, std::memory_order_release);
  return false;
}

void AnimationsTabData::Refresh(ListTabData& data) {
  // Cleared before the copy: an event arriving during it triggers another refresh next frame.
  if (!data.dirty.exchange(false, std::memory_order_acq_rel)) return;
  std::optional<Animation::AnimID> remembered;
  if (data.selected < data.items.size()) remembered = data.items[data.selected].first;
  Animation::FileManager& manager = Animation::FileManager::GetSingleton();
  data.items.clear();
  data.items = manager.GetLoadedFiles();
  if (!remembered) return;
  for (std::size_t i = 0; i < data.items.size(); ++i) {
    if (data.items[i].first == *remembered) {
      data.selected = static_cast<std::uint32_t>(i);
      break;
    }
  }
}

AnimationsTabData& InitFileList() {
  static AnimationsTabData tab;
  return tab;
}

}  // namespace Panel
