#include "vrx/host/ViewerState.h"

#include <nlohmann/json.hpp>

#include "vrx/host/ModelText.h"
#include "vrx/host/Trace.h"

namespace vrx {
namespace host {

namespace {

using nlohmann::json;

constexpr std::size_t kRecentLines = 2000;      // trace lines a new page starts with
constexpr double kFlushEveryMs = 20;            // updates reach the streams at most this late
constexpr std::size_t kFlushBytes = 64 * 1024;  // or once this much is waiting

}  // namespace

std::string sseMessage(const std::string& json) { return "data: " + json + "\n\n"; }

void ViewerState::started(const LiveSession::Model& model) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_model = model;
    for (std::size_t i = 0; i < model.items.size(); ++i) m_values[model.items[i].id] = model.values[i];
    m_started = true;
  }
  m_fanout.publish(sseMessage(json{{"kind", "reload"}}.dump()));  // pages that came early start again
}

void ViewerState::setNow(std::uint64_t now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_now = now;
}

void ViewerState::traced(const std::string& text, const std::string& jsonLine) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_textTrace += text;
  m_textTrace += '\n';
  m_recent.push_back(jsonLine);
  if (m_recent.size() > kRecentLines) m_recent.pop_front();
  m_outbox += sseMessage(jsonLine);
}

void ViewerState::values(const std::vector<std::pair<std::uint32_t, std::string>>& changed) {
  json items = json::object();
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& c : changed) {
    m_values[c.first] = c.second;
    items[std::to_string(c.first)] = c.second;
  }
  m_outbox += sseMessage(compactJson(json{{"kind", "values"}, {"t", m_now}, {"items", items}}));
}

void ViewerState::image(std::uint32_t item, RgbImage pixels) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Image& image = m_images[item];
  // Unchanged pixels keep their encoding: a picture shown again costs nothing.
  if (!image.pixels || image.pixels->width != pixels.width || image.pixels->height != pixels.height ||
      image.pixels->rgb != pixels.rgb)
    image.pixels = std::make_shared<const RgbImage>(std::move(pixels));
  ++image.version;
  m_outbox += sseMessage(json{{"kind", "image"}, {"item", item}, {"width", image.pixels->width},
                              {"height", image.pixels->height}, {"version", image.version}}.dump());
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
  // misses nor repeats a line.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_outbox.empty()) m_fanout.publish(m_outbox);
  m_outbox.clear();
  return m_fanout.join(sseMessage(helloMessage()));
}

std::string ViewerState::helloMessage() const {
  json items = json::array();
  for (const ItemDefinition& item : m_model.items) {
    auto value = m_values.find(item.id);
    items.push_back({{"id", item.id}, {"type", itemTypeName(item.value.type)},
                     {"value", value != m_values.end() ? value->second : ""}});
  }
  json images = json::object();
  for (const auto& i : m_images)
    images[std::to_string(i.first)] = {
        {"width", i.second.pixels->width}, {"height", i.second.pixels->height}, {"version", i.second.version}};
  json components = json::array();
  for (const auto& c : m_model.components) components.push_back({{"label", c.first}, {"plugin", c.second}});
  const json hello = {{"kind", "hello"}, {"started", m_started}, {"finished", m_finished}, {"items", items},
                      {"images", images}, {"stages", m_model.stages}, {"components", components}, {"t", m_now}};
  // The recent trace lines are JSON objects already: joined as they are, not
  // parsed again, since the main task waits for this lock.
  std::string text = compactJson(hello);
  text.pop_back();  // the closing brace
  text += ",\"trace\":[";
  for (std::size_t i = 0; i < m_recent.size(); ++i) text += (i ? "," : "") + m_recent[i];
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
  std::string bytes, why;
  if (!encodePng(*pixels, &bytes, &why, PngSpeed::kFast)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_encodes;
  Image& image = m_images[item];
  if (image.pixels == pixels) {
    image.encoded = pixels;
    image.png = bytes;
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

std::uint64_t ViewerState::now() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_now;
}

}  // namespace host
}  // namespace vrx
