#include "vrx/host/ViewerServer.h"

#include <httplib.h>

#include <atomic>
#include <chrono>

#include "vrx/host/ModelText.h"

namespace vrx {
namespace host {

extern const char* const kViewerPage;  // ViewerPage.cpp, made from page/viewer.html

namespace {

void oneLine(httplib::Response& res, int status, const std::string& line) {
  res.status = status;
  res.set_content(line + "\n", "text/plain; charset=utf-8");
}

}  // namespace

ViewerServer::ViewerServer(const ViewerOptions& options, ViewerAccess& access, ViewerState& state,
                           EventFanout& fanout, CommandHandler command, StatsHandler stats)
    : m_options(options),
      m_access(access),
      m_state(state),
      m_fanout(fanout),
      m_command(std::move(command)),
      m_stats(std::move(stats)),
      m_server(new httplib::Server) {}

ViewerServer::~ViewerServer() { stop(); }

bool ViewerServer::listen(std::string* error) {
  httplib::Server& server = *m_server;
  const std::size_t threads = m_options.maxClients + 16;  // every stream holds a thread
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_payload_max_length(m_options.maxBodyBytes);
  server.set_read_timeout(5);
  server.set_write_timeout(5);
  server.set_tcp_nodelay(true);  // small answers and stream messages go out at once
  server.set_keep_alive_max_count(1u << 20);  // a page's connection lasts as long as the page wants it
  routes();
  int port = -1;
  if (m_options.port == 0) {
    port = server.bind_to_any_port(m_options.address);
  } else {
    port = server.bind_to_port(m_options.address, m_options.port) ? m_options.port : -1;
  }
  if (port <= 0) {
    *error = "--serve: cannot listen on " + lineSafe(m_options.address) + ":" + std::to_string(m_options.port);
    return false;
  }
  m_access.setPort(port);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  m_thread = std::thread([&server, ended] {
    server.listen_after_bind();
    ended->store(true);
  });
  // The server's stop() does nothing until its accept loop runs, and a stop
  // that did nothing would leave the join waiting forever: the server is
  // only handed out once it can be stopped (or its loop already ended).
  while (!server.is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void ViewerServer::stop() {
  if (m_server) m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

void ViewerServer::routes() {
  httplib::Server& server = *m_server;
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string token = m_access.requestToken(req.get_param_value("token"), req.get_header_value("X-Vrx-Token"),
                                                    req.get_header_value("Cookie"));
    // One Host and at most one Origin: with two, which one a check reads is
    // not what the other side of a proxy reads.
    const std::string why = req.get_header_value_count("Host") != 1 || req.get_header_value_count("Origin") > 1
                                ? "forbidden: one Host header and at most one Origin header"
                                : m_access.refusal(req.get_header_value("Host"), req.get_header_value("Origin"), token);
    if (why.empty()) return httplib::Server::HandlerResponse::Unhandled;
    oneLine(res, 403, why);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("token"))  // from now on the cookie carries it
      res.set_header("Set-Cookie", m_access.cookieName() + "=" + m_access.token() + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'");
    res.set_content(kViewerPage, "text/html; charset=utf-8");
  });
  server.Get("/api/stream", [this](const httplib::Request&, httplib::Response& res) {
    const std::uint64_t client = m_state.join();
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
    std::string png;
    if (id > 0xFFFFFFFFu || !m_state.imagePng(static_cast<std::uint32_t>(id), &png))
      return oneLine(res, 404, "no image for item " + std::to_string(id));
    res.set_header("Cache-Control", "no-store");
    res.set_content(png, "image/png");
  });
  server.Post("/api/command", [this](const httplib::Request& req, httplib::Response& res) {
    std::string answer;
    const int status = m_command(req.body, &answer);
    oneLine(res, status, answer);
  });
  auto download = [this](const char* name, bool scenario) {
    return [this, name, scenario](const httplib::Request&, httplib::Response& res) {
      std::string text;
      if (!m_state.recording(scenario, &text)) return oneLine(res, 409, "the session is still running: finish it first");
      res.set_header("Content-Disposition", std::string("attachment; filename=\"") + name + "\"");
      res.set_content(text, "text/plain; charset=utf-8");
    };
  };
  server.Get("/api/scenario.cfg", download("scenario.cfg", true));
  server.Get("/api/expected.trace", download("expected.trace", false));
  server.Get("/api/stats", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(m_stats(), "application/json");
  });
}

}  // namespace host
}  // namespace vrx
