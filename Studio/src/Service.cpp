/*
 * Answers the studio's requests: each one is checked for admission, then matched by method and
 * path to a handler that returns a complete response. Handlers validate their input on the
 * server's thread and hand whatever touches the game or the panel to the main thread, where one
 * task does the whole action and builds its answer. Panel actions work by queueing a control and
 * drawing, so the order of queueing and drawing inside a task matters. File requests stay off the
 * main thread and share one process-wide count of running analyses.
 */
#include "Service.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "Analyser.h"
#include "Json.h"
#include "MainThread.h"
#include "Platform/Console.h"
#include "Scene.h"

namespace Studio {

namespace {

constexpr std::size_t kMaxLabel = 256;
constexpr std::size_t kMaxListedFiles = 4096;
constexpr int kMaxConcurrentAnalyses = 2;

// Calls to File() now using the offline tool, over all server threads.
std::atomic<int> gAnalyses{0};

Response Json200(std::string body) {
  Response response;
  response.body = std::move(body);
  return response;
}

Response Unanswered() { return Error(503, "the game did not answer in time (is it running frames?)"); }

// A main-thread answer, or 503 when the game did not run the work in time.
Response Answer(std::chrono::milliseconds timeout, std::function<Response()> work) {
  // An empty result means the wait ran out. The handlers' closures hold copies of what they need,
  // so none refers to the stack of the waiting request.
  std::optional<Response> response = OnMainThread<Response>(std::move(work), timeout);
  return response ? std::move(*response) : Unanswered();
}

// A missing parameter and an empty one look the same to the caller. The map allows repeated keys;
// one of the values is then used.
std::string Param(const Request& request, const char* name) {
  const auto it = request.params.find(name);
  return it == request.params.end() ? std::string() : it->second;
}

// The cast matters where char is signed: bytes of UTF-8 text above 0x7F would be negative there
// and count as control characters.
bool HasControlCharacters(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The request body as an object, or the 400 that says why not.
std::optional<Json::Object> Body(const Request& request, Response* refusal) {
  std::optional<Json::Object> body = Json::Object::Parse(request.body);
  if (!body) *refusal = Error(400, "the body is not a JSON object");
  return body;
}

// A form ID from the body's "actor": a whole number from 1 to 2^32 - 1.
std::optional<std::uint32_t> ActorField(const Json::Object& body) {
  const std::optional<double> id = body.GetNumber("actor");
  // The range is tested before the cast, because converting a double outside the target's range is
  // undefined. 20.0 gives form ID 20; 20.5, 0 and 4294967296 are refused.
  if (!id || !std::isfinite(*id) || *id < 1 || *id > 4294967295.0 || std::floor(*id) != *id) return std::nullopt;
  return static_cast<std::uint32_t>(*id);
}

std::string ConsoleLinesJson(const std::vector<std::string>& lines) {
  std::string out = "[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ',';
    Json::AppendString(out, lines[i]);
  }
  return out + "]";
}

// Main thread: the panel's list index of the actor (its label ends in "(%08X)"), after a draw on
// the actors tab; nullopt when the actor has no graph.
std::optional<std::uint32_t> FindActorInPanel(PanelMirror& panel, std::uint32_t formID) {
  // Queued before the draw below, which is the one that acts on it; the list is searched in what
  // that same draw returns.
  panel.Queue({PanelControlKind::Tab, {}, 0.0, {}});
  char suffix[16];
  // Eight hex digits in upper case, padded with zeros: form ID 20 gives "(00000014)", ten
  // characters and the terminator in a buffer of sixteen.
  std::snprintf(suffix, sizeof suffix, "(%08X)", static_cast<unsigned>(formID));
  for (const PanelWidget& widget : panel.Draw()) {
    if (widget.kind != PanelWidget::Kind::List) continue;
    for (std::size_t i = 0; i < widget.items.size(); ++i) {
      const std::string& item = widget.items[i];
      if (item.size() >= std::strlen(suffix) && item.compare(item.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
        return static_cast<std::uint32_t>(i);
    }
    // Only the first list drawn is searched; a later list with a matching label does not count.
    break;
  }
  return std::nullopt;
}

// Main thread: queues the selection of the actor in the panel's list for the next draw; the
// refusal when there is no such actor (404) or it has no graph (409).
std::optional<Response> QueueActorSelection(PanelMirror& panel, std::uint32_t formID) {
  // Here nullopt is the success. The index found is a position in the list as just drawn, so the
  // caller must draw next in the same main-thread task, before the list can change and the
  // position mean another actor.
  if (!ActorExists(formID)) return Error(404, "unknown actor");
  const std::optional<std::uint32_t> index = FindActorInPanel(panel, formID);
  if (!index) return Error(409, "the actor has no animation graph");
  panel.Queue({PanelControlKind::Item, {}, static_cast<double>(*index), {}});
  return std::nullopt;
}

// A data-folder-relative path a request may name: relative, forward slashes, no "." or ".."
// component, no control characters; the file must exist inside the folder.
std::optional<std::filesystem::path> ResolveDataFile(const std::filesystem::path& dataFolder, std::string_view text) {
  // The leading slash has to go before the join below: appending an absolute path to a folder with
  // operator/ drops the folder. The size limit is in bytes.
  if (text.empty() || text.size() > 512 || HasControlCharacters(text) || text.find('\\') != std::string_view::npos ||
      text.front() == '/')
    return std::nullopt;
  std::filesystem::path relative(text);
  // An empty component comes from a trailing slash: "clips/" splits into "clips" and "".
  for (const auto& part : relative)
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path full = dataFolder / relative;
  const std::filesystem::path canonical = std::filesystem::canonical(full, ec);
  const std::filesystem::path root = std::filesystem::canonical(dataFolder, ec);
  // The second canonical call overwrites the error of the first, but a failed first call leaves an
  // empty path, which the regular-file test rejects. So a missing file and a missing data folder
  // both end here.
  if (ec || !std::filesystem::is_regular_file(canonical, ec)) return std::nullopt;
  // A symbolic link out of the folder is refused as well.
  const auto mismatch = std::mismatch(root.begin(), root.end(), canonical.begin(), canonical.end());
  // The paths are compared by component, not by character: with the root /game/Data/VYR, a file in
  // /game/Data/VYR2 differs at the last root component, though its text starts the same. The root
  // must be used up entirely for the file to lie inside it.
  if (mismatch.first != root.end()) return std::nullopt;
  // The joined path, not the resolved one.
  return full;
}

// ASCII letters only, whatever the locale; the bytes of other UTF-8 characters stay as they are.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The size test must come first: a shorter text would make the subtraction wrap around and substr
// throw.
bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// One to 64 ASCII letters, digits or underscores. The name becomes an argument of the offline
// tool, and with '-' left out it cannot read as an option.
bool ValidRace(std::string_view race) {
  return !race.empty() && race.size() <= 64 && std::all_of(race.begin(), race.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// The message is quoted as JSON, so it may itself hold quotes, as the handlers' messages do.
Response Error(int status, std::string_view message) {
  Response response;
  response.status = status;
  response.body = "{\"error\":" + Json::Quote(message) + "}";
  return response;
}

// Differences are gathered with OR instead of returning at the first one, and unequal lengths set
// the result beforehand. The loop covers the shorter text only, so no index runs past either end.
// Two empty texts are equal, which is why Admits tests for an empty configured token itself.
bool SameSecret(std::string_view a, std::string_view b) {
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

// The panel and the broadcast are kept by reference and must outlive the service.
Service::Service(ServiceConfig config, PanelMirror& panel, Broadcast& broadcast)
    : config_(std::move(config)), panel_(panel), broadcast_(broadcast) {}

// Writes the refusal only when it returns false. Each test stands alone, so a valid token does not
// make up for a wrong Host or Origin.
bool Service::Admits(const Request& request, Response* refusal) const {
  const std::string port = std::to_string(config_.port);
  if (request.host != "127.0.0.1:" + port && request.host != "localhost:" + port) {
    *refusal = Error(403, "the Host header must name 127.0.0.1:" + port);
    return false;
  }
  // Browsers name the page a request comes from; only the studio's own page may act ("null", a
  // sandboxed or file page, is another origin too). Tools that send no Origin are not browsers.
  if (!request.origin.empty() && request.origin != "http://" + request.host) {
    *refusal = Error(403, "requests from pages of other origins are refused");
    return false;
  }
  // The header wins over the query parameter when both are given. The parameter is held in a named
  // local because the reference below may bind to it. Without a configured token nobody is
  // admitted.
  const std::string query = Param(request, "token");
  const std::string& offered = request.token.empty() ? query : request.token;
  if (config_.token.empty() || !SameSecret(offered, config_.token)) {
    *refusal = Error(403, "a valid token is required");
    return false;
  }
  return true;
}

// Admission comes before the size and the address, so a request without a valid token gets 403
// whatever it asks for. Method and path must both match a line below; what falls through is sorted
// into 405 or 404 at the end.
Response Service::Handle(const Request& request) const {
  Response refusal;
  if (!Admits(request, &refusal)) return refusal;
  if (request.body.size() > kMaxBodyBytes) return Error(413, "the body is too large");
  const std::string& path = request.path;
  const bool get = request.method == "GET", post = request.method == "POST";
  if (get && (path == "/" || path == "/index.html")) return Page();
  // Eight is the length of "/static/": "/static/studio.js" asks for "studio.js".
  if (get && path.rfind("/static/", 0) == 0) return Asset(std::string_view(path).substr(8));
  if (get && path == "/api/state") return State();
  if (get && path == "/api/events") {
    // Carries no events itself: the stream flag tells the server to keep the connection open and
    // feed it.
    Response response;
    response.contentType = "text/event-stream";
    response.stream = true;
    return response;
  }
  if (post && path == "/api/console") return Console(request);
  if (post && path == "/api/panel") return PanelControl(request);
  if (post && path == "/api/select") return Select(request);
  if (post && path == "/api/variable") return Variable(request);
  if (get && path == "/api/files") return Files();
  if (get && path == "/api/file") return File(request);
  if (post && path == "/api/quit") return Quit();
  // A new address belongs here as well as in the dispatch above, or a wrong method on it answers
  // 404 instead of 405. The static files are not listed, so a POST to one of them gets 404.
  static constexpr const char* kKnown[] = {"/", "/index.html", "/api/state", "/api/events", "/api/console",
                                           "/api/panel", "/api/select", "/api/variable", "/api/files",
                                           "/api/file", "/api/quit"};
  for (const char* known : kKnown)
    if (path == known) return Error(405, "method not allowed");
  return Error(404, "no such address");
}

// Fills the token into the page on each request. The search resumes behind the inserted token, so
// inserted text is not scanned again. A missing page file passes Asset's error on unchanged.
Response Service::Page() const {
  Response response = Asset("index.html");
  if (response.status != 200) return response;
  // The page reaches every other address with the token it was opened with.
  const std::string marker = "{{TOKEN}}";
  for (std::size_t at = response.body.find(marker); at != std::string::npos;
       at = response.body.find(marker, at + config_.token.size()))
    response.body.replace(at, marker.size(), config_.token);
  return response;
}

// The requested name is only compared with the table, and the path is built from the table's own
// entry, so no request text reaches the file system. A new page file has to be added here with its
// type before it can be served. Files are read anew on each request, so an edited one shows on
// reload.
Response Service::Asset(std::string_view name) const {
  static constexpr std::pair<const char*, const char*> kAssets[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"studio.js", "text/javascript"},
      {"studio.css", "text/css"},
      {"three.module.min.js", "text/javascript"},
      {"OrbitControls.js", "text/javascript"},
      {"CSS2DRenderer.js", "text/javascript"},
  };
  for (const auto& [file, type] : kAssets) {
    if (name != file) continue;
    std::ifstream in(config_.assets / file, std::ios::binary);
    if (!in) return Error(404, "the studio's page files are not installed beside it");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    Response response;
    response.contentType = type;
    response.body = std::move(bytes).str();
    return response;
  }
  return Error(404, "no such file");
}

// Everything is gathered in one main-thread task, so the actors, the panel and the console lines
// belong to the same moment. The draw here is a full one: controls still waiting in the panel's
// queue act during it.
Response Service::State() const {
  PanelMirror* panel = &panel_;
  return Answer(config_.mainThreadTimeout, [panel] {
    std::uint64_t from = 0;
    const std::vector<std::string> lines = RE::ConsoleLog::GetSingleton()->GetHistorySince(from);
    // The history is read from its start and only the tail is sent: of 250 lines, those at index
    // 50 to 249.
    const std::size_t keep = std::min<std::size_t>(lines.size(), 200);
    std::string body = "{\"actors\":" + ListActors() + ",\"panel\":" + PanelMirror::ToJson(panel->Draw()) +
                       ",\"console\":" + ConsoleLinesJson({lines.end() - static_cast<std::ptrdiff_t>(keep), lines.end()}) +
                       "}";
    return Json200(std::move(body));
  });
}

Response Service::Console(const Request& request) const {
  Response refusal;
  const std::optional<Json::Object> body = Body(request, &refusal);
  if (!body) return refusal;
  const std::optional<std::string> line = body->GetString("line");
  if (!line) return Error(400, "\"line\" must be a string");
  if (line->size() > kMaxConsoleLine) return Error(413, "the console line is too long");
  // This covers line breaks too, so one request is one console line.
  if (HasControlCharacters(*line)) return Error(400, "the console line holds control characters");
  return Answer(config_.mainThreadTimeout, [text = *line] {
    RE::ConsoleLog* log = RE::ConsoleLog::GetSingleton();
    // The cursor must be taken before Execute and read right after it, in the same task: the
    // answer then holds the lines printed in between. What a command prints in a later frame is
    // not in it.
    std::uint64_t cursor = UINT64_MAX;
    log->GetHistorySince(cursor);  // the next line's number
    const bool ran = log->Execute(text);
    const std::vector<std::string> lines = log->GetHistorySince(cursor);
    return Json200(std::string("{\"ran\":") + (ran ? "true" : "false") + ",\"lines\":" + ConsoleLinesJson(lines) + "}");
  });
}

Response Service::PanelControl(const Request& request) const {
  Response refusal;
  const std::optional<Json::Object> body = Body(request, &refusal);
  if (!body) return refusal;
  const std::optional<std::string> kind = body->GetString("kind");
  static constexpr std::pair<const char*, PanelControlKind> kKinds[] = {
      {"press", PanelControlKind::Press}, {"toggle", PanelControlKind::Toggle}, {"slider", PanelControlKind::Slider},
      {"text", PanelControlKind::Text},   {"tab", PanelControlKind::Tab},       {"item", PanelControlKind::Item}};
  // A missing kind matches no entry and so gets the same 400 as an unknown one.
  const auto found = std::find_if(std::begin(kKinds), std::end(kKinds),
                                  [&](const auto& entry) { return kind && *kind == entry.first; });
  if (found == std::end(kKinds)) return Error(400, "\"kind\" must be press, toggle, slider, text, tab or item");
  // Qualified because inside this method the plain name finds the method, not the type.
  Studio::PanelControl control;
  control.kind = found->second;
  control.label = body->GetString("label").value_or("");
  if (control.label.size() > kMaxLabel) return Error(400, "the label is too long");
  // A slider needs its new value, a tab or an item its index. For the other kinds a missing value
  // becomes 0.
  const bool needsValue = control.kind == PanelControlKind::Slider || control.kind == PanelControlKind::Tab ||
                          control.kind == PanelControlKind::Item;
  const std::optional<double> value = body->GetNumber("value");
  if (needsValue && (!value || !std::isfinite(*value))) return Error(400, "\"value\" must be a finite number");
  control.value = value.value_or(0.0);
  if (control.kind == PanelControlKind::Text) {
    const std::optional<std::string> text = body->GetString("text");
    if (!text) return Error(400, "\"text\" must be a string");
    // The limit is four times the label's: 1024 bytes.
    if (text->size() > kMaxLabel * 4 || HasControlCharacters(*text)) return Error(400, "the text is too long or holds control characters");
    control.text = *text;
  }
  PanelMirror* panel = &panel_;
  // Mutable so the control can be moved out of the closure. Queueing and drawing in one task makes
  // the answer show the panel from the draw in which the control could act.
  return Answer(config_.mainThreadTimeout, [panel, control = std::move(control)]() mutable {
    panel->Queue(std::move(control));
    return Json200("{\"panel\":" + PanelMirror::ToJson(panel->Draw()) + "}");
  });
}

// Takes two draws: the first, inside QueueActorSelection, finds the actor's place in the list; the
// second applies the selection and is the one sent back.
Response Service::Select(const Request& request) const {
  Response refusal;
  const std::optional<Json::Object> body = Body(request, &refusal);
  if (!body) return refusal;
  const std::optional<std::uint32_t> actor = ActorField(*body);
  if (!actor) return Error(400, "\"actor\" must be a form ID (a whole number)");
  PanelMirror* panel = &panel_;
  return Answer(config_.mainThreadTimeout, [panel, id = *actor] {
    if (std::optional<Response> unselected = QueueActorSelection(*panel, id)) return std::move(*unselected);
    return Json200("{\"panel\":" + PanelMirror::ToJson(panel->Draw()) + "}");
  });
}

// Reads a variable, or sets it when a value is given, by way of the panel's slider. Setting takes
// three draws in one task: one to find the actor in the list, one to select it and show its
// sliders, one in which the slider moves. Reading stops after the second. The actor stays selected
// in the panel afterwards.
Response Service::Variable(const Request& request) const {
  Response refusal;
  const std::optional<Json::Object> body = Body(request, &refusal);
  if (!body) return refusal;
  const std::optional<std::uint32_t> actor = ActorField(*body);
  if (!actor) return Error(400, "\"actor\" must be a form ID (a whole number)");
  const std::optional<std::string> name = body->GetString("name");
  if (!name || name->empty() || name->size() > kMaxLabel) return Error(400, "\"name\" must be a variable's name");
  const std::optional<double> value = body->GetNumber("value");
  // Has() keeps apart a missing value, which means read only, and one that is present but no
  // finite number, which is refused.
  if (body->Has("value") && (!value || !std::isfinite(*value))) return Error(400, "\"value\" must be a finite number");
  PanelMirror* panel = &panel_;
  return Answer(config_.mainThreadTimeout, [panel, id = *actor, name = *name, value] {
    if (std::optional<Response> unselected = QueueActorSelection(*panel, id)) return std::move(*unselected);
    // Selected in this draw; the variable's slider, named as the graph names it (in any letter
    // case), acts in the next one.
    const auto findSlider = [&name](const std::vector<PanelWidget>& widgets) -> const PanelWidget* {
      // Sliders count only after the heading of the variables, so one of the same name drawn
      // earlier is passed over. The pointer returned points into the given list and lasts only as
      // long as that list is unchanged.
      bool listed = false;
      for (const PanelWidget& widget : widgets) {
        if (widget.kind == PanelWidget::Kind::Text && widget.label == "Blend Graph Variables:") listed = true;
        if (listed && widget.kind == PanelWidget::Kind::SliderFloat && Lower(widget.label) == Lower(name)) return &widget;
      }
      return nullptr;
    };
    std::vector<PanelWidget> widgets = panel->Draw();
    const PanelWidget* slider = findSlider(widgets);
    if (slider != nullptr && value) {
      // The control carries the label as drawn, not the name as requested, because the panel finds
      // its widget by label and the letter case may differ.
      panel->Queue({PanelControlKind::Slider, slider->label, *value, {}});
      widgets = panel->Draw();
      // Assigning the new widgets left the old pointer dangling, so the slider is looked up again;
      // this also picks up the value after the change. If it is gone from the new draw, the answer
      // is 404.
      slider = findSlider(widgets);
    }
    if (slider != nullptr) {
      std::string out = "{\"name\":" + Json::Quote(slider->label) + ",\"value\":";
      Json::AppendNumber(out, static_cast<float>(slider->value));
      return Json200(out + ",\"panel\":" + PanelMirror::ToJson(widgets) + "}");
    }
    return Error(404, "the actor's generator has no such blend-graph variable");
  });
}

// An error while walking ends the walk and the names found so far are sent; a data folder that
// cannot be opened gives an empty list. Linked folders are not entered, as the iterator does not
// follow them by default.
Response Service::Files() const {
  std::string out = "{\"files\":[";
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::recursive_directory_iterator it(config_.dataFolder, std::filesystem::directory_options::none, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator() && names.size() < kMaxListedFiles; it.increment(ec)) {
    // Depth 0 is the data folder itself, so a file under eight nested folders is still listed and
    // one under nine is not. Folders at that depth are not entered either.
    if (it.depth() > 8) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    // Named as found (a link by its own name, not its target's), and only what File() would
    // open: a link out of the folder is not listed.
    std::string name = it->path().lexically_relative(config_.dataFolder).generic_string();
    if (ResolveDataFile(config_.dataFolder, name)) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting makes the answer the same from call to call while the
  // folder is unchanged.
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    Json::AppendString(out, names[i]);
  }
  return Json200(out + "]}");
}

Response Service::File(const Request& request) const {
  const std::string text = Param(request, "path");
  const std::optional<std::filesystem::path> file = ResolveDataFile(config_.dataFolder, text);
  if (!file) return Error(404, "no such file in the data folder");
  std::string race = Param(request, "race");
  if (race.empty()) race = "HumanRace";
  if (!ValidRace(race)) return Error(400, "\"race\" must be a race's editor ID");
  // Only the test of the ending uses the lower-case name, so "Walk.GLB" counts as a clip; the tool
  // and the answer get the name as requested.
  const std::string lower = Lower(text);
  const bool graph = EndsWith(lower, ".bt");
  const bool clip = EndsWith(lower, ".glb") || EndsWith(lower, ".gltf") || EndsWith(lower, ".glb.gz") ||
                    EndsWith(lower, ".gltf.gz");
  std::string out = "{\"path\":" + Json::Quote(text) + ",\"race\":" + Json::Quote(race);
  // Files of other kinds are answered before a slot is taken, so they never meet the busy answer.
  if (!graph && !clip) return Json200(out + ",\"kind\":\"other\"}");
  if (config_.tool.empty()) return Json200(out + ",\"kind\":\"" + (graph ? "graph" : "clip") + "\",\"error\":\"no offline tool\"}");
  // fetch_add returns the count before the addition: callers that see 0 or 1 go on, one that sees
  // 2 takes its own addition back and is refused. Adding and testing in one step keeps two threads
  // from both taking the last slot.
  if (gAnalyses.fetch_add(1) >= kMaxConcurrentAnalyses) {
    gAnalyses.fetch_sub(1);
    return Error(503, "the offline tool is busy; ask again");
  }
  // The game's folder is two levels above the data folder: /game/Data/VYR gives /game.
  const std::string game = config_.dataFolder.parent_path().parent_path().string();
  // A clip: inspect's report as JSON. A graph: check's report as text, and its description as
  // JSON for the drawing.
  const std::vector<std::string> where{"--game", game, "--race", race};
  // A name that starts with '-' would read as one of the tool's options.
  const std::string named = text.front() == '-' ? "./" + text : text;
  std::vector<std::string> first{graph ? "check" : "inspect", named};
  first.insert(first.end(), where.begin(), where.end());
  if (!graph) first.push_back("--json");
  const ToolRun run = RunTool(config_.tool, first);
  ToolRun description;
  // A graph is described only after its check succeeded. Both runs happen one after the other
  // within the same slot, so a graph may hold it for twice as long as a clip.
  if (graph && run.exitCode == 0) {
    std::vector<std::string> second{"check", named};
    second.insert(second.end(), where.begin(), where.end());
    second.push_back("--json");
    description = RunTool(config_.tool, second);
  }
  gAnalyses.fetch_sub(1);
  out += graph ? ",\"kind\":\"graph\"" : ",\"kind\":\"clip\"";
  // A failed analysis is still a 200: whether the tool started, its exit code and whether it ran
  // out of time travel in the body, beside its output.
  out += ",\"ran\":" + std::string(run.started ? "true" : "false") + ",\"exitCode\":" + std::to_string(run.exitCode);
  out += ",\"timedOut\":" + std::string(run.timedOut ? "true" : "false") + ",\"output\":" + Json::Quote(run.output);
  // The description goes out as a JSON string holding the tool's text, not as a nested object, so
  // the page has to parse it a second time. When the second run fails, the string is empty.
  if (graph) out += ",\"graph\":" + Json::Quote(description.exitCode == 0 ? description.output : std::string());
  return Json200(out + "}");
}

// Goes through the console like a typed line, but reads no body: the method, the address and the
// admission are all that is asked for.
Response Service::Quit() const {
  return Answer(config_.mainThreadTimeout, [] {
    const bool ran = RE::ConsoleLog::GetSingleton()->Execute("qqq");
    return Json200(std::string("{\"ran\":") + (ran ? "true" : "false") + "}");
  });
}

}  // namespace Studio
