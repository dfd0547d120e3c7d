/*
 * Builds the timeline's JSON by working the panel as a user would: queue a tab or list selection,
 * draw, then read the answer out of the widgets that come back. Each actor's widgets are reduced
 * to a few values and compared with last_, the state kept from the previous sample, which turns
 * differences into events. Actors that left the list are then closed and forgotten. The page's
 * selections are noted before the walk and queued again after it.
 */
#include "Timeline.h"

#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include "Json.h"

namespace Studio {

namespace {

using Kind = PanelWidget::Kind;

// The form ID at the end of a panel list label "Name (0000ABCD)".
std::optional<std::uint32_t> FormIDOf(const std::string& label) {
  // Ten characters are the shortest ending that fits: two parentheses and eight digits. In "Ed
  // (0000ABCD)", 13 characters long, the digits start at 13 - 9 = 4.
  if (label.size() < 10 || label.back() != ')') return std::nullopt;
  const std::string hex = label.substr(label.size() - 9, 8);
  unsigned value = 0;
  char end = 0;
  // The trailing %c catches leftovers: "0000ABCG" stops at the G and gives two conversions, so it
  // is refused.
  if (std::sscanf(hex.c_str(), "%8x%c", &value, &end) != 1) return std::nullopt;
  return value;
}

// Returns a pointer into widgets, valid only while that vector lives, or null when nothing
// matches; a null label takes the first widget of the kind.
const PanelWidget* Find(const std::vector<PanelWidget>& widgets, Kind kind, const char* label = nullptr) {
  for (const PanelWidget& w : widgets)
    if (w.kind == kind && (label == nullptr || w.label == label)) return &w;
  return nullptr;
}

bool HasText(const std::vector<PanelWidget>& widgets, const char* text) {
  for (const PanelWidget& w : widgets)
    if (w.kind == Kind::Text && w.label == text) return true;
  return false;
}

std::string TextAfter(const std::vector<PanelWidget>& widgets, const std::string& prefix) {
  for (const PanelWidget& w : widgets)
    if (w.kind == Kind::Text && w.label.rfind(prefix, 0) == 0) return w.label.substr(prefix.size());
  return {};
}

}  // namespace

std::string Timeline::Sample(PanelMirror& panel) {
  if (!panel.IsConnected()) return "[]";
  // Where the page's panel stands, to put it back afterwards.
  const PanelWidget* tabs = nullptr;
  const std::vector<PanelWidget> page = panel.Draw();
  tabs = Find(page, Kind::Tabs);
  const std::uint32_t pageTab = tabs != nullptr ? tabs->selected : 0;
  panel.Queue({PanelControlKind::Tab, {}, 0.0, {}});
  const std::vector<PanelWidget> first = panel.Draw();
  const PanelWidget* list = Find(first, Kind::List);
  // Without a list there is nothing to compare, so last_ stays as it is and no stop is reported.
  if (list == nullptr) {
    panel.Queue({PanelControlKind::Tab, {}, static_cast<double>(pageTab), {}});
    panel.Draw();
    return "[]";
  }
  const std::uint32_t pageActor = list->selected;
  const std::vector<std::string> labels = list->items;

  std::string out = "[";
  std::set<std::uint32_t> seen;
  // i also counts labels without a form ID, because it is the list index queued as the selection.
  for (std::uint32_t i = 0; i < labels.size(); ++i) {
    const std::optional<std::uint32_t> id = FormIDOf(labels[i]);
    if (!id) continue;
    panel.Queue({PanelControlKind::Item, {}, static_cast<double>(i), {}});
    const std::vector<PanelWidget> details = panel.Draw();
    Last now;
    now.generator = HasText(details, "Has Generator: True");
    const PanelWidget* ratio = Find(details, Kind::SliderFloat, "Current Time Ratio");
    now.clip = now.generator && ratio != nullptr;
    if (const PanelWidget* phase = Find(details, Kind::SliderInt, "Current Phase")) now.phase = static_cast<int>(phase->value);
    now.file = TextAfter(details, "File Path: ");
    const auto before = last_.find(*id);
    std::string event;
    if (before == last_.end() || !before->second.generator) {
      if (now.generator) event = "play";
    } else if (!now.generator) {
      event = "stop";
    } else if (before->second.clip != now.clip) {
      event = "play";
    }
    // Runs last so that a new phase replaces the event chosen above: an actor first seen with a
    // generator in phase 0 reports "phase 0", not "play".
    if (now.phase >= 0 && (before == last_.end() || before->second.phase != now.phase)) event = "phase " + std::to_string(now.phase);
    std::string state = !now.generator ? "blending back or idle" : now.clip ? "clip" : "blend graph";
    if (now.phase >= 0) state += ", sequence phase " + std::to_string(now.phase) + (now.file.empty() ? "" : " (" + now.file + ")");
    if (seen.size() > 0) out += ',';
    seen.insert(*id);
    out += "{\"id\":" + std::to_string(*id) + ",\"name\":";
    Json::AppendString(out, labels[i]);
    out += ",\"state\":";
    Json::AppendString(out, state);
    out += ",\"ratio\":";
    if (now.clip)
      Json::AppendNumber(out, ratio->value);
    else
      out += "null";
    out += ",\"phase\":" + std::to_string(now.phase) + ",\"event\":";
    if (event.empty())
      out += "null";
    else
      Json::AppendString(out, event);
    out += '}';
    last_[*id] = std::move(now);
  }
  // Actors whose graph went away stopped.
  for (auto it = last_.begin(); it != last_.end();) {
    if (seen.count(it->first) != 0) {
      ++it;
      continue;
    }
    // Only an actor last seen with a generator gets a stop entry; the others are dropped silently.
    if (it->second.generator) {
      if (!seen.empty() || out.size() > 1) out += ',';
      out += "{\"id\":" + std::to_string(it->first) + ",\"name\":\"\",\"state\":\"no graph\",\"ratio\":null,\"phase\":-1,\"event\":\"stop\"}";
    }
    it = last_.erase(it);
  }
  out += ']';
  // The actor is put back while the first tab, where the list was read, is still selected; the tab
  // follows.
  panel.Queue({PanelControlKind::Item, {}, static_cast<double>(pageActor), {}});
  panel.Draw();
  if (pageTab != 0) {
    panel.Queue({PanelControlKind::Tab, {}, static_cast<double>(pageTab), {}});
    panel.Draw();
  }
  return out;
}

}  // namespace Studio
