#include "vrx/host/ViewerState.h"

#include <nlohmann/json.hpp>

#include "vrx/host/SafeText.h"
#include "vrx/host/Trace.h"

namespace vrx {
namespace host {

namespace {

using nlohmann::json;

constexpr double kFlushEveryMs = 20;            // updates reach the streams at most this late
constexpr std::size_t kFlushBytes = 64 * 1024;  // or once this much is waiting

// The first `bytes` of `text`, cut as every text is (utf8Cut), and at a
// space when one is near (a list's numbers stay whole). The caller marks
// the cut: a value by its whole length beside it, a line by its size.
std::string cutAtWord(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = utf8Cut(text, bytes);
  const std::size_t space = text.rfind(' ', end);
  if (space != std::string::npos && space + 64 >= end) end = space;
  return text.substr(0, end);
}

}  // namespace

std::string sseMessage(const std::string& json) { return "data: " + json + "\n\n"; }

ViewerState::ViewerState(EventFanout& fanout, Encoder encoder)
    : m_fanout(fanout),
      m_encoder(encoder ? std::move(encoder) : Encoder([](const RgbImage& pixels, std::string* png) {
        std::string why;
        return encodePng(pixels, png, &why, PngSpeed::kFast);
      })) {}

// What a new page's starting state is made from, copied under the lock as
// pointers and small fields only.
struct ViewerState::Snapshot {
  bool started = false;
  bool finished = false;
  std::uint64_t now = 0;
  std::shared_ptr<const LiveSession::Model> model;
  std::vector<std::shared_ptr<const Shown>> values;
  std::vector<std::pair<std::uint32_t, std::pair<std::pair<std::size_t, std::size_t>, std::uint64_t>>> images;
  std::vector<Line> recent;
  std::string note;
  std::vector<std::string> changed;
  std::vector<std::uint64_t> stimuli;
  std::uint64_t run = 0;
};

void ViewerState::restart() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_replaying = true;
  ++m_run;  // its frames count from 1 again
  m_recent.clear();
  m_recentBytes = 0;
  m_textTrace.clear();
  m_images.clear();
  m_stimuli.clear();
  m_outbox.clear();
}

void ViewerState::replayed(const std::string& note) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_replaying = false;
  m_note = note;
  m_outbox.clear();
  m_fanout.publish(sseMessage(compactJson(json{{"kind", "reload"}})));
}

void ViewerState::applied(std::uint64_t time) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stimuli.push_back(time);
}

void ViewerState::note(const std::string& noteJson) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_note = noteJson;
  m_outbox += sseMessage(noteJson);
}

void ViewerState::changed(const std::vector<std::string>& files) {
  const std::string message = sseMessage(compactJson(json{{"kind", "changed"}, {"files", files}}));
  std::lock_guard<std::mutex> lock(m_mutex);
  m_changed = files;
  m_outbox += message;
}

void ViewerState::started(const LiveSession::Model& model) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_model = std::make_shared<const LiveSession::Model>(model);
    m_values.clear();
    m_position.clear();
    for (std::size_t i = 0; i < model.items.size(); ++i) {
      m_position[model.items[i].id] = i;
      const std::string& v = i < model.values.size() ? model.values[i] : std::string();
      m_values.push_back(std::make_shared<const Shown>(Shown{cutAtWord(v, kShownValueBytes), v.size()}));
    }
    m_started = true;
    if (m_replaying) return;  // the pages start again once the replay is done
  }
  m_fanout.publish(sseMessage(compactJson(json{{"kind", "reload"}})));  // pages that came early start again
}

void ViewerState::setNow(std::uint64_t now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_now = now;
}

void ViewerState::traced(const std::string& text, const std::string& jsonLine) {
  // A line too long to show whole is shown as its cut text: still one JSON
  // object with its time and kind.
  Line shown;
  if (jsonLine.size() <= kShownLineBytes) {
    shown = std::make_shared<const std::string>(jsonLine);
  } else {
    json cut = {{"kind", "cut"}};
    const json whole = json::parse(jsonLine, nullptr, false);
    if (whole.is_object() && whole.contains("t")) cut["t"] = whole["t"];
    if (whole.is_object() && whole.contains("kind")) cut["kind"] = whole["kind"];
    const std::string plain = whole.is_object() && whole.contains("text") && whole["text"].is_string()
                                  ? whole["text"].get<std::string>() : text;
    cut["text"] = cutAtWord(plain, kShownLineBytes) + " ... (" + std::to_string(plain.size()) + " bytes, shown cut)";
    shown = std::make_shared<const std::string>(compactJson(cut));
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_textTrace += text;
  m_textTrace += '\n';
  m_recent.push_back(shown);
  m_recentBytes += shown->size();
  while (m_recent.size() > kRecentLines || m_recentBytes > kRecentBytes) {
    m_recentBytes -= m_recent.front()->size();
    m_recent.pop_front();
  }
  if (!m_replaying) m_outbox += sseMessage(*shown);
}

void ViewerState::values(std::uint64_t time, const std::vector<std::pair<std::uint32_t, std::string>>& changed) {
  json items = json::object(), lengths = json::object();
  std::vector<std::pair<std::size_t, std::shared_ptr<const Shown>>> shown;
  for (const auto& c : changed) {
    auto value = std::make_shared<const Shown>(Shown{cutAtWord(c.second, kShownValueBytes), c.second.size()});
    items[std::to_string(c.first)] = value->text;
    if (value->length != value->text.size()) lengths[std::to_string(c.first)] = value->length;
    shown.emplace_back(c.first, std::move(value));
  }
  json message = {{"kind", "values"}, {"t", time}, {"items", items}};
  if (!lengths.empty()) message["lengths"] = lengths;
  const std::string text = sseMessage(compactJson(message));
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& v : shown) {
    auto at = m_position.find(static_cast<std::uint32_t>(v.first));
    if (at != m_position.end()) m_values[at->second] = std::move(v.second);
  }
  if (!m_replaying) m_outbox += text;
}

void ViewerState::image(std::uint32_t item, RgbImage pixels) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Image& image = m_images[item];
  // Unchanged pixels keep their encoding: a picture shown again costs nothing.
  if (!image.pixels || image.pixels->width != pixels.width || image.pixels->height != pixels.height ||
      image.pixels->rgb != pixels.rgb)
    image.pixels = std::make_shared<const RgbImage>(std::move(pixels));
  ++image.version;
  if (!m_replaying) m_outbox += sseMessage(compactJson(json{{"kind", "image"}, {"item", item}, {"width", image.pixels->width},
                              {"height", image.pixels->height}, {"version", image.version}}));
}

void ViewerState::status(const std::string& statusJson) {
  const std::string message = sseMessage(statusJson);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_outbox += message;
}

// One publish per batch of updates: the stream threads wake once for all of
// them, so a busy model or a flood of commands does not make the main task
// wait for their lock.
void ViewerState::flush(double wallMs, bool now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_outbox.empty() || (!now && wallMs - m_lastFlush < kFlushEveryMs && m_outbox.size() < kFlushBytes)) return;
  m_lastFlush = wallMs;
  m_fanout.publish(m_outbox);
  m_outbox.clear();
}

void ViewerState::setScenario(const std::string& scenario) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_scenario = scenario;
}

void ViewerState::finish(int code, const std::string& error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_finished = true;
  if (m_scenario.empty()) m_scenario = "duration " + std::to_string(m_now) + "\n";
  m_fanout.publish(sseMessage(compactJson(json{{"kind", "finished"}, {"exit", code}, {"error", code == 0 ? "" : error}})));
}

std::uint64_t ViewerState::join() {
  // The hello describes everything traced so far: what is still waiting in
  // the outbox goes to the other streams first, so that the new one neither
  // misses nor repeats a line. Under the lock only pointers are copied; the
  // hello is made after it, while what is published meanwhile waits for it
  // in the new stream's queue.
  Snapshot s;
  std::uint64_t client;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_outbox.empty()) m_fanout.publish(m_outbox);
    m_outbox.clear();
    client = m_fanout.reserve();
    if (client == 0) return 0;
    s.started = m_started;
    s.finished = m_finished;
    s.now = m_now;
    s.model = m_model;
    s.values = m_values;
    for (const auto& i : m_images) {
      const RgbImage* pixels = i.second.pixels.get();
      if (pixels != nullptr) s.images.push_back({i.first, {{pixels->width, pixels->height}, i.second.version}});
    }
    s.recent.assign(m_recent.begin(), m_recent.end());
    s.note = m_note;
    s.changed = m_changed;
    s.stimuli = m_stimuli;
    s.run = m_run;
  }
  m_fanout.setFirst(client, sseMessage(helloMessage(s)));
  return client;
}

std::string ViewerState::helloMessage(const Snapshot& s) {
  json items = json::array();
  for (std::size_t i = 0; i < s.model->items.size(); ++i) {
    const ItemDefinition& item = s.model->items[i];
    json entry = {{"id", item.id}, {"type", itemTypeName(item.value.type)},
                  {"value", i < s.values.size() ? s.values[i]->text : std::string()}};
    if (i < s.values.size() && s.values[i]->length != s.values[i]->text.size()) entry["length"] = s.values[i]->length;
    items.push_back(std::move(entry));
  }
  json images = json::object();
  for (const auto& i : s.images)
    images[std::to_string(i.first)] = {{"width", i.second.first.first}, {"height", i.second.first.second},
                                       {"version", i.second.second}};
  json components = json::array();
  for (const auto& c : s.model->components) components.push_back({{"label", c.first}, {"plugin", c.second}});
  const json hello = {{"kind", "hello"}, {"started", s.started}, {"finished", s.finished}, {"items", items},
                      {"images", images}, {"stages", s.model->stages}, {"components", components}, {"t", s.now},
                      {"note", json::parse(s.note, nullptr, false)}, {"changed", s.changed}, {"stimuli", s.stimuli},
                      {"run", s.run}};
  // The recent trace lines are JSON objects already: joined as they are.
  std::string text = compactJson(hello);
  text.pop_back();  // the closing brace
  text += ",\"trace\":[";
  for (std::size_t i = 0; i < s.recent.size(); ++i) {
    if (i != 0) text += ',';
    text += *s.recent[i];
  }
  return text + "]}";
}

bool ViewerState::imagePng(std::uint32_t item, std::string* png) {
  std::shared_ptr<const RgbImage> pixels;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_images.find(item);
    if (it == m_images.end() || !it->second.pixels) return false;
    if (it->second.encoded == it->second.pixels) {
      *png = it->second.png;
      return true;
    }
    pixels = it->second.pixels;
  }
  // Encoded without the lock, so the main task publishes on meanwhile; fast,
  // since a page is waiting for it.
  std::string bytes;
  if (!m_encoder(*pixels, &bytes)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_encodes;
  // A rewind or reload meanwhile cleared the images: the bytes go to the
  // page that asked, and only the same pixels still shown keep them.
  auto it = m_images.find(item);
  if (it != m_images.end() && it->second.pixels == pixels) {
    it->second.encoded = pixels;
    it->second.png = bytes;
  }
  *png = std::move(bytes);
  return true;
}

std::uint64_t ViewerState::encodes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_encodes;
}

bool ViewerState::recording(bool scenario, std::string* text) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_finished) return false;
  *text = scenario ? m_scenario : m_textTrace;
  return true;
}

bool ViewerState::isStarted() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_started;
}

bool ViewerState::isFinished() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_finished;
}

std::shared_ptr<const LiveSession::Model> ViewerState::model() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_model;
}

std::string ViewerState::textTrace() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_textTrace;
}

std::uint64_t ViewerState::now() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_now;
}

}  // namespace host
}  // namespace vrx
