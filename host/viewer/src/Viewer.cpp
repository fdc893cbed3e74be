#include "vrx/host/Viewer.h"

#include <sys/resource.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "vrx/host/ModelText.h"

namespace vrx {
namespace host {

extern const char* const kViewerPage;  // ViewerPage.cpp, made from page/viewer.html

namespace {

using nlohmann::json;

constexpr std::size_t kRecentLines = 2000;     // trace lines a new page starts with
constexpr double kStatusEveryMs = 100;         // clock updates to the pages
constexpr double kFlushEveryMs = 20;           // updates reach the streams at most this late
constexpr std::size_t kFlushBytes = 64 * 1024;  // or once this much is waiting
constexpr auto kStopPoll = std::chrono::milliseconds(50);  // how soon stop() is seen

std::string randomToken() {
  std::random_device device;
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t word = device();
    for (int b = 0; b < 8; ++b) token += digits[(word >> (4 * b)) & 0xF];
  }
  return token;
}

// Compares without stopping at the first difference.
bool sameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookieToken(const std::string& cookies) {
  const std::string key = "vrx_token=";
  for (std::size_t at = cookies.find(key); at != std::string::npos; at = cookies.find(key, at + 1)) {
    if (at != 0 && cookies[at - 1] != ' ' && cookies[at - 1] != ';') continue;
    const std::size_t end = cookies.find(';', at);
    return cookies.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
  }
  return std::string();
}

bool isLoopback(const std::string& address) { return address == "127.0.0.1" || address == "localhost" || address == "::1"; }

void oneLine(httplib::Response& res, int status, const std::string& line) {
  res.status = status;
  res.set_content(line + "\n", "text/plain; charset=utf-8");
}

std::string sse(const std::string& json) { return "data: " + json + "\n\n"; }

// Upper edge (ms) of the 0.1 ms bucket holding the p-quantile; the last
// bucket holds everything from 100 ms on and answers `max`.
double percentile(const std::vector<std::uint64_t>& buckets, std::uint64_t count, double p, double max) {
  if (count == 0) return 0;
  const std::uint64_t rank = static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(count)));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i + 1 < buckets.size(); ++i) {
    seen += buckets[i];
    if (seen >= rank) return std::min(static_cast<double>(i + 1) / 10.0, max);
  }
  return max;
}

}  // namespace

Viewer::Viewer(ViewerOptions options)
    : m_options(std::move(options)),
      m_token(randomToken()),
      m_server(new httplib::Server),
      m_fanout(m_options.maxClients, m_options.maxQueuedBytes),
      m_pacer([this] { return wallMs(); }) {
  m_pacer.setSpeed(m_options.speed);
  if (m_options.paused) m_pacer.pause();
}

Viewer::~Viewer() {
  m_fanout.close();
  if (m_server) m_server->stop();
  if (m_serverThread.joinable()) m_serverThread.join();
}

double Viewer::wallMs() const {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::string Viewer::url() const {
  const std::string host = m_options.address.find(':') != std::string::npos ? "[" + m_options.address + "]" : m_options.address;
  return "http://" + host + ":" + std::to_string(m_port) + "/?token=" + m_token;
}

std::string Viewer::refusal(const std::string& host, const std::string& origin, const std::string& token) const {
  const std::string port = ":" + std::to_string(m_port);
  std::vector<std::string> hosts = {m_options.address + port};
  if (m_options.address.find(':') != std::string::npos) hosts = {"[" + m_options.address + "]" + port};
  if (isLoopback(m_options.address)) hosts = {"127.0.0.1" + port, "localhost" + port, "[::1]" + port};
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end())
    return "forbidden: Host " + echo(host) + " is not the served address";
  if (!origin.empty() && std::find(hosts.begin(), hosts.end(),
                                   origin.compare(0, 7, "http://") == 0 ? origin.substr(7) : std::string()) == hosts.end())
    return "forbidden: Origin " + echo(origin) + " is not the served page";
  if (token.empty()) return "forbidden: no session token (open the address the runner printed)";
  if (!sameSecret(token, m_token)) return "forbidden: wrong session token";
  return std::string();
}

bool Viewer::listen(std::string* error) {
  httplib::Server& server = *m_server;
  const std::size_t threads = m_options.maxClients + 16;  // every stream holds a thread
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_payload_max_length(m_options.maxBodyBytes);
  server.set_read_timeout(5);
  server.set_write_timeout(5);
  server.set_tcp_nodelay(true);  // small answers and stream messages go out at once
  routes();
  if (m_options.port == 0) {
    m_port = server.bind_to_any_port(m_options.address);
  } else {
    m_port = server.bind_to_port(m_options.address, m_options.port) ? m_options.port : -1;
  }
  if (m_port <= 0) {
    *error = "--serve: cannot listen on " + lineSafe(m_options.address) + ":" + std::to_string(m_options.port);
    return false;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  m_serverThread = std::thread([&server, ended] {
    server.listen_after_bind();
    ended->store(true);
  });
  // The server's stop() does nothing until its accept loop runs, and a stop
  // that did nothing would leave the join waiting forever: the viewer is
  // only handed out once it can be stopped (or its loop already ended).
  while (!server.is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void Viewer::routes() {
  httplib::Server& server = *m_server;
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string token = req.has_param("token") ? req.get_param_value("token") : req.get_header_value("X-Vrx-Token");
    if (token.empty()) token = cookieToken(req.get_header_value("Cookie"));
    const std::string why = refusal(req.get_header_value("Host"), req.get_header_value("Origin"), token);
    if (why.empty()) return httplib::Server::HandlerResponse::Unhandled;
    oneLine(res, 403, why);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("token"))  // from now on the cookie carries it
      res.set_header("Set-Cookie", "vrx_token=" + m_token + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'");
    res.set_content(kViewerPage, "text/html; charset=utf-8");
  });
  server.Get("/api/stream", [this](const httplib::Request&, httplib::Response& res) {
    std::uint64_t client = 0;
    {
      // The hello describes everything traced so far: what is still waiting
      // in the outbox goes to the other streams first, so that the new one
      // neither misses nor repeats a line.
      std::lock_guard<std::mutex> lock(m_stateMutex);
      if (!m_outbox.empty()) m_fanout.publish(m_outbox);
      m_outbox.clear();
      client = m_fanout.join(sse(helloMessage()));
    }
    if (client == 0) {
      oneLine(res, 503, "too many clients: at most " + std::to_string(m_options.maxClients) + " update streams");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client](std::size_t, httplib::DataSink& sink) {
          std::string out;
          if (!m_fanout.take(client, &out, std::chrono::seconds(1))) return false;
          if (out.empty()) out = ": idle\n\n";  // finds closed connections
          return sink.write(out.data(), out.size());
        },
        [this, client](bool) { m_fanout.leave(client); });
  });
  server.Get(R"(/api/image/(\d{1,10}))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::uint64_t id = std::stoull(req.matches[1].str());
    std::lock_guard<std::mutex> lock(m_stateMutex);
    auto it = id <= 0xFFFFFFFFu ? m_images.find(static_cast<std::uint32_t>(id)) : m_images.end();
    if (it == m_images.end()) return oneLine(res, 404, "no image for item " + std::to_string(id));
    res.set_header("Cache-Control", "no-store");
    res.set_content(it->second.png, "image/png");
  });
  server.Post("/api/command", [this](const httplib::Request& req, httplib::Response& res) {
    std::string answer;
    const int status = command(req.body, &answer);
    oneLine(res, status, answer);
  });
  auto download = [this](const char* name, bool scenario) {
    return [this, name, scenario](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m_stateMutex);
      if (!m_finished) return oneLine(res, 409, "the session is still running: finish it first");
      res.set_header("Content-Disposition", std::string("attachment; filename=\"") + name + "\"");
      res.set_content(scenario ? m_scenario : m_textTrace, "text/plain; charset=utf-8");
    };
  };
  server.Get("/api/scenario.cfg", download("scenario.cfg", true));
  server.Get("/api/expected.trace", download("expected.trace", false));
  server.Get("/api/stats", [this](const httplib::Request&, httplib::Response& res) {
    std::uint64_t now = 0;
    {
      std::lock_guard<std::mutex> lock(m_stateMutex);
      now = m_now;
    }
    res.set_content(statusJson(now), "application/json");
  });
}

int Viewer::command(const std::string& body, std::string* answer) {
  ViewerCommand c;
  if (!parseViewerCommand(body, &c, answer)) return 400;
  if (c.kind == ViewerCommand::kStimulus) {
    Model model;
    {
      std::lock_guard<std::mutex> lock(m_stateMutex);
      if (m_finished) return *answer = "the session has ended", 409;
      if (!m_started) return *answer = "the model is still starting", 503;
    }
    // Items are fixed once the run started; read without copying under the lock.
    if (!makeStimulus(c.words, 1, m_model.items, m_model.hasDatapool, &c.stimulus, answer)) return 400;
  }
  {
    std::lock_guard<std::mutex> lock(m_commandMutex);
    // Once a finish is queued the session's stimuli are complete: a later
    // one would be answered and never applied.
    if (m_finishQueued && c.kind == ViewerCommand::kStimulus) return *answer = "the session has ended", 409;
    if (m_pending.size() >= m_options.maxPendingCommands)
      return *answer = "too many commands waiting for the model", 503;
    m_pending.push_back(c);
    if (c.kind == ViewerCommand::kFinish || c.kind == ViewerCommand::kQuit) m_finishQueued = true;
  }
  m_wake.notify_all();
  *answer = "queued";
  return 202;
}

void Viewer::started(const Model& model) {
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_model = model;
    for (std::size_t i = 0; i < model.items.size(); ++i) m_values[model.items[i].id] = model.values[i];
    m_started = true;
  }
  m_fanout.publish(sse(json{{"kind", "reload"}}.dump()));  // pages that came early start again
}

void Viewer::traced(const std::string& text, const std::string& jsonLine) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  m_textTrace += text;
  m_textTrace += '\n';
  m_recent.push_back(jsonLine);
  if (m_recent.size() > kRecentLines) m_recent.pop_front();
  m_outbox += sse(jsonLine);
}

void Viewer::values(const std::vector<std::pair<std::uint32_t, std::string>>& changed) {
  json items = json::object();
  std::lock_guard<std::mutex> lock(m_stateMutex);
  for (const auto& c : changed) {
    m_values[c.first] = c.second;
    items[std::to_string(c.first)] = c.second;
  }
  m_outbox += sse(json{{"kind", "values"}, {"t", m_now}, {"items", items}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Viewer::image(std::uint32_t item, std::uint32_t width, std::uint32_t height, std::string png) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  Image& image = m_images[item];
  image.png = std::move(png);
  image.width = width;
  image.height = height;
  ++image.version;
  m_outbox += sse(json{{"kind", "image"}, {"item", item}, {"width", width}, {"height", height},
                       {"version", image.version}}.dump());
}

std::string Viewer::helloMessage() const {
  json items = json::array();
  for (const ItemDefinition& item : m_model.items) {
    auto value = m_values.find(item.id);
    items.push_back({{"id", item.id}, {"type", itemTypeName(item.value.type)},
                     {"value", value != m_values.end() ? value->second : ""}});
  }
  json images = json::object();
  for (const auto& i : m_images)
    images[std::to_string(i.first)] = {{"width", i.second.width}, {"height", i.second.height}, {"version", i.second.version}};
  json components = json::array();
  for (const auto& c : m_model.components) components.push_back({{"label", c.first}, {"plugin", c.second}});
  const json hello = {{"kind", "hello"}, {"started", m_started}, {"finished", m_finished}, {"items", items},
                      {"images", images}, {"stages", m_model.stages}, {"components", components}, {"t", m_now}};
  // The recent trace lines are JSON objects already: joined as they are, not
  // parsed again, since the main task waits for this lock.
  std::string text = hello.dump(-1, ' ', false, json::error_handler_t::replace);
  text.pop_back();  // the closing brace
  text += ",\"trace\":[";
  for (std::size_t i = 0; i < m_recent.size(); ++i) text += (i ? "," : "") + m_recent[i];
  return text + "]}";
}

std::string Viewer::statusJson(std::uint64_t now) const {
  std::vector<std::uint64_t> lateness;
  std::uint64_t lateCount = 0;
  double lateMax = 0;
  double speed = 1;
  bool paused = false;
  std::uint64_t commands = 0;
  {
    std::lock_guard<std::mutex> lock(m_commandMutex);
    lateness = m_lateness;
    lateCount = m_latenessCount;
    lateMax = m_latenessMax;
    speed = m_pacer.speed();
    paused = m_pacer.paused();
    commands = m_commands;
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  json status = {{"kind", "status"}, {"t", now}, {"speed", speed}, {"paused", paused},
                 {"clients", m_fanout.clients()}, {"dropped", m_fanout.dropped()},
                 {"queuedBytes", m_fanout.queuedBytes()}, {"commands", commands},
                 {"lateness", {{"count", lateCount}, {"p50", percentile(lateness, lateCount, 0.5, lateMax)},
                               {"p99", percentile(lateness, lateCount, 0.99, lateMax)}, {"max", lateMax}}},
                 {"peakResidentKb", usage.ru_maxrss}};
  return status.dump();
}

void Viewer::publishStatus(std::uint64_t now, double wall) {
  if (wall - m_lastStatus < kStatusEveryMs) return;
  m_lastStatus = wall;
  const std::string status = sse(statusJson(now));
  std::lock_guard<std::mutex> lock(m_stateMutex);
  m_outbox += status;
}

// One publish per batch of updates: the stream threads wake once for all of
// them, so a busy model or a flood of commands does not make the main task
// wait for their lock.
void Viewer::flush(double wall, bool now) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (m_outbox.empty() || (!now && wall - m_lastFlush < kFlushEveryMs && m_outbox.size() < kFlushBytes)) return;
  m_lastFlush = wall;
  m_fanout.publish(m_outbox);
  m_outbox.clear();
}

bool Viewer::advance(std::uint64_t now, std::uint64_t nextDue, std::uint64_t* until, std::vector<Stimulus>* stimuli) {
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_now = now;
  }
  std::unique_lock<std::mutex> lock(m_commandMutex);
  for (;;) {
    if (m_stop.load() || m_finishRequested) return false;
    // Commands first, in arrival order. Stimuli take effect at the next
    // whole millisecond not yet run, all of one batch together.
    std::vector<ViewerCommand> commands;
    commands.swap(m_pending);
    for (const ViewerCommand& c : commands) {
      switch (c.kind) {
        case ViewerCommand::kStimulus:
          stimuli->push_back(c.stimulus);
          stimuli->back().time = now + 1;
          ++m_commands;
          break;
        case ViewerCommand::kPause: m_pacer.pause(); break;
        case ViewerCommand::kResume: m_pacer.resume(); break;
        case ViewerCommand::kSpeed: m_pacer.setSpeed(c.speed); break;
        case ViewerCommand::kStep: m_pacer.stepTo(std::max(m_pacer.allowed(), now) + c.stepMs); break;
        case ViewerCommand::kStepToNextTask:
          if (nextDue != UINT64_MAX) m_pacer.stepTo(nextDue);
          break;
        case ViewerCommand::kFinish: m_finishRequested = true; break;
        case ViewerCommand::kQuit: m_finishRequested = m_quitRequested = true; break;
      }
    }
    // A finish ends the run once the stimuli queued before it are applied:
    // every stimulus answered 202 is in the recording.
    if (m_finishRequested) {
      if (stimuli->empty()) return false;
      *until = now + 1;
      return true;
    }
    // Paused, stimuli still apply: they move the clock by the one ms they need.
    if (!stimuli->empty() && m_pacer.paused() && m_pacer.allowed() <= now) m_pacer.stepTo(now + 1);
    const double wall = wallMs();
    const std::uint64_t allowed = m_pacer.allowed();
    if (allowed > now || !stimuli->empty()) {
      *until = std::max(allowed, now + (stimuli->empty() ? 0 : 1));
      if (nextDue <= *until && !m_pacer.paused()) {
        const double late = std::max(0.0, wall - m_pacer.wallAt(nextDue));
        ++m_lateness[static_cast<std::size_t>(std::min(late * 10.0, static_cast<double>(kLatenessBuckets - 1)))];
        ++m_latenessCount;
        m_latenessMax = std::max(m_latenessMax, late);
      }
      lock.unlock();
      publishStatus(*until, wall);
      flush(wall, false);
      return true;
    }
    // Nothing allowed yet: sleep until the next task is due, a command comes
    // or the clock on the pages needs updating.
    lock.unlock();
    publishStatus(now, wall);
    flush(wall, true);
    lock.lock();
    const double wakeAt =
        nextDue == UINT64_MAX ? wall + kStatusEveryMs : std::min(m_pacer.wallAt(nextDue), wall + kStatusEveryMs);
    const double wait = std::max(0.0, std::min(wakeAt - wall, static_cast<double>(kStopPoll.count())));
    m_wake.wait_for(lock, std::chrono::microseconds(static_cast<std::int64_t>(wait * 1000)),
                    [this] { return !m_pending.empty() || m_stop.load(); });
  }
}

void Viewer::finished(const std::string& scenario) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  m_scenario = scenario;
}

int Viewer::run(const RunOptions& options, std::ostream& trace, std::string* error) {
  const int code = runModelLive(options, *this, trace, error);
  flush(wallMs(), true);
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_finished = true;
    if (m_scenario.empty()) m_scenario = "duration " + std::to_string(m_now) + "\n";
    m_fanout.publish(sse(json{{"kind", "finished"}, {"exit", code}, {"error", code == 0 ? "" : *error}}.dump(
        -1, ' ', false, json::error_handler_t::replace)));
  }
  // The recording stays downloadable until the page quits or a signal comes.
  std::unique_lock<std::mutex> lock(m_commandMutex);
  while (!m_stop.load() && !m_quitRequested) {
    m_wake.wait_for(lock, kStopPoll);
    for (const ViewerCommand& c : m_pending) m_quitRequested = m_quitRequested || c.kind == ViewerCommand::kQuit;
    m_pending.clear();
  }
  lock.unlock();
  m_fanout.close();
  m_server->stop();
  if (m_serverThread.joinable()) m_serverThread.join();
  return code;
}

}  // namespace host
}  // namespace vrx
