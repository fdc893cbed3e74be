#include "vrx/host/ViewerServer.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vrx/host/SafeText.h"

namespace vrx {
namespace host {

extern const char* const kViewerPage;  // ViewerPage.cpp, made from page/viewer.html

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr int kIoThreads = 2;  // an image encoding on one leaves the other serving
constexpr int kStreamWriteSeconds = 30;  // one stream write; a stalled page is usually dropped at its bound first
constexpr int kLingerSeconds = 1;                 // reading what a refused client still sends
constexpr std::size_t kLingerBytes = 1u << 20;    // and at most this much of it
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);  // after the process ran out of descriptors

// No other page may show this one's answers in a frame, where a click of the
// user's on that page would drive the session: both fields, for browsers
// that know only the older one.
const char* const kPageSecurity =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
    "frame-ancestors 'none'";
const char* const kNoFraming = "frame-ancestors 'none'";

std::string queryParameter(beast::string_view query, beast::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const beast::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
    if (amp == beast::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::string();
}

std::size_t fieldCount(const Request& req, http::field field) {
  auto range = req.equal_range(field);
  return static_cast<std::size_t>(std::distance(range.first, range.second));
}

// As many connections as the descriptor limit allows, up to the bound; the
// soft limit is raised to what the bound needs where the hard one allows.
std::size_t connectionBound(std::size_t wanted) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::min<std::size_t>(wanted, 256);
  const rlim_t want = wanted + 256;
  if (limit.rlim_cur < want) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const rlim_t spare = 128;  // plugins, the trace, the model's files
  if (limit.rlim_cur <= spare + 16) return 16;
  return std::min<std::size_t>(wanted, static_cast<std::size_t>(limit.rlim_cur - spare));
}

// The names a Host header may carry for a server bound to `address`: the
// address itself (every address of this machine's interfaces for the
// wildcard one), the loopback names, and the machine's host name.
std::vector<std::string> reachableNames(const asio::ip::address& address) {
  std::vector<std::string> names = {"127.0.0.1", "localhost", "[::1]"};
  auto add = [&names](const asio::ip::address& a) {
    names.push_back(a.is_v6() ? "[" + a.to_string() + "]" : a.to_string());
  };
  if (address.is_unspecified()) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET)
          add(asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr)));
        if (i->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
          asio::ip::address_v6::bytes_type bytes;
          std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, bytes.size());
          const asio::ip::address_v6 v6(bytes);
          if (!v6.is_link_local()) add(v6);
        }
      }
      freeifaddrs(list);
    }
  } else {
    add(address);
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') names.push_back(host);
  return names;
}

class Connection;

}  // namespace

struct ViewerServer::Impl {
  Impl(const ViewerOptions& options, ViewerAccess& access, ViewerState& state, EventFanout& fanout,
       CommandHandler command, StatsHandler stats)
      : options(options), access(access), state(state), fanout(fanout), command(std::move(command)),
        stats(std::move(stats)) {}

  // Takes the next connection. One at a time: a newcomer over the bound is
  // served only once the connection it replaces is closed, and the next
  // one is taken after it, so no flood opens more than the bound (and the
  // one being looked at).
  void accept();
  // Registers and starts a new connection (any thread).
  void admit(tcp::socket socket);
  void wake();
  // A new connection is over the bound: the oldest one that has not shown
  // the token yet and is not giving way already, now marked as giving way;
  // null when every one has shown it.
  std::shared_ptr<Connection> makeRoom();

  const ViewerOptions& options;
  ViewerAccess& access;
  ViewerState& state;
  EventFanout& fanout;
  CommandHandler command;
  StatsHandler stats;
  std::size_t maxConnections = 0;
  std::size_t peak = 0;  // the most connections open at once, under the mutex

  // Declared before the I/O context: the connections its handlers still
  // hold when it is destroyed unregister themselves here.
  mutable std::mutex mutex;
  std::list<std::weak_ptr<Connection>> open;              // in accept order
  std::map<std::uint64_t, std::weak_ptr<Connection>> streams;  // by fan-out client
  std::atomic<bool> wakePosted{false};
  std::atomic<bool> stopped{false};
  bool remote = false;  // bound to an address other machines reach

  asio::io_context io{kIoThreads};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  std::vector<std::thread> threads;
};

namespace {

// One client connection, on its own strand: requests one at a time, each
// bounded in header bytes, body bytes and time; or, after GET /api/stream,
// the stream of updates until either side ends it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ViewerServer::Impl& server, tcp::socket socket)
      : m_server(server), m_stream(std::move(socket)),
        m_buffer(ServerLimits::kHeaderBytes + server.options.maxBodyBytes + 16 * 1024) {}

  ~Connection() {
    if (m_client != 0) m_server.fanout.leave(m_client);
    std::lock_guard<std::mutex> lock(m_server.mutex);
    if (m_client != 0) m_server.streams.erase(m_client);
    if (m_registered) m_server.open.erase(m_self);
  }

  // Under the server's mutex: its place among the open connections.
  void registered(std::list<std::weak_ptr<Connection>>::iterator self) {
    m_self = self;
    m_registered = true;
  }
  // On its strand.
  void start() {
    if (!m_closed) readHeader();  // it may have given way already
  }
  bool proven() const { return m_proven.load(); }
  beast::tcp_stream::executor_type executor() { return m_stream.get_executor(); }
  // Under the server's mutex: chosen to give way, once.
  bool leaving() const { return m_leaving; }
  void setLeaving() { m_leaving = true; }
  // From any thread: ends the connection on its own strand, then serves the
  // newcomer it gives way to and lets the server take the next one.
  void giveWay(tcp::socket newcomer) {
    asio::post(m_stream.get_executor(), [self = shared_from_this(), newcomer = std::move(newcomer)]() mutable {
      self->close();
      self->m_server.admit(std::move(newcomer));
      self->m_server.accept();
    });
  }
  // From any thread: a stream looks for updates.
  void pumpSoon() {
    asio::post(m_stream.get_executor(), [self = shared_from_this()] { self->pump(); });
  }

 private:
  void readHeader() {
    m_parser.emplace();
    m_parser->header_limit(static_cast<std::uint32_t>(ServerLimits::kHeaderBytes));
    m_parser->body_limit(m_server.options.maxBodyBytes);
    // A new connection must show its whole first request at once; a proven
    // page's connection may wait between requests.
    m_stream.expires_after(std::chrono::seconds(m_proven ? ServerLimits::kIdleSeconds
                                                          : ServerLimits::kFirstRequestSeconds));
    http::async_read_header(m_stream, m_buffer, *m_parser,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return failed(ec);
    const Request& req = m_parser->get();
    // A body ends at its length or at the end of a last chunked coding; with
    // any other transfer coding its end is unknown, and what follows must
    // not be read as the next request.
    if (req.count(http::field::transfer_encoding) != 0 && !m_parser->chunked())
      return answer(http::status::bad_request, "malformed request: a Transfer-Encoding must end in chunked", false);
    const beast::string_view target = req.target();
    const std::size_t mark = target.find('?');
    const std::string token = m_server.access.requestToken(
        queryParameter(mark == beast::string_view::npos ? beast::string_view() : target.substr(mark + 1), "token"),
        std::string(req["X-Vrx-Token"]), std::string(req[http::field::cookie]));
    // One Host and at most one Origin: with two, which one a check reads is
    // not what the other side of a proxy reads.
    const std::string why =
        fieldCount(req, http::field::host) != 1 || fieldCount(req, http::field::origin) > 1
            ? "forbidden: one Host header and at most one Origin header"
            : m_server.access.refusal(std::string(req[http::field::host]), std::string(req[http::field::origin]),
                                      token);
    if (!why.empty()) return answer(http::status::forbidden, why, false);  // its body is never read
    m_proven = true;
    m_stream.expires_after(std::chrono::seconds(ServerLimits::kRequestSeconds));
    if (m_parser->is_done()) return route();
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      m_interim = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(m_stream, asio::buffer(m_interim), [self = shared_from_this()](beast::error_code e, std::size_t) {
        if (e) return self->failed(e);
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->failed(ec);
      self->route();
    });
  }

  void failed(beast::error_code ec) {
    if (ec == http::error::header_limit)
      return answer(http::status::request_header_fields_too_large,
                    "request header too large: at most " + std::to_string(ServerLimits::kHeaderBytes) + " bytes", false);
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
      return answer(http::status::payload_too_large,
                    "request body too large: at most " + std::to_string(m_server.options.maxBodyBytes) + " bytes",
                    false);
    const bool parsing = &ec.category() == &http::make_error_code(http::error::end_of_stream).category();
    if (parsing && ec != http::error::end_of_stream && ec != http::error::partial_message)
      return answer(http::status::bad_request, "malformed request", false);
    close();  // the client left, or its time ran out: nobody to answer
  }

  void route() {
    const Request& req = m_parser->get();
    const beast::string_view target = req.target();
    const beast::string_view path = target.substr(0, target.find('?'));
    const bool get = req.method() == http::verb::get;
    if (get && path == "/") return page(target.find('?') != beast::string_view::npos &&
                                        !queryParameter(target.substr(target.find('?') + 1), "token").empty());
    if (get && path == "/api/stream") return startStream();
    if (get && path.substr(0, 11) == "/api/image/" && path.size() > 11 && path.size() <= 21 &&
        path.substr(11).find_first_not_of("0123456789") == beast::string_view::npos) {
      const std::uint64_t id = std::stoull(std::string(path.substr(11)));
      std::string png;
      if (id > 0xFFFFFFFFu || !m_server.state.imagePng(static_cast<std::uint32_t>(id), &png))
        return answer(http::status::not_found, "no image for item " + std::to_string(id), true);
      return send(http::status::ok, std::move(png), "image/png", {{"Cache-Control", "no-store"}});
    }
    if (req.method() == http::verb::post && path == "/api/command") {
      std::string line;
      const int status = m_server.command(req.body(), &line);
      return answer(static_cast<http::status>(status), line, true);
    }
    if (get && (path == "/api/scenario.cfg" || path == "/api/expected.trace")) {
      const bool scenario = path == "/api/scenario.cfg";
      std::string text;
      if (!m_server.state.recording(scenario, &text))
        return answer(http::status::conflict, "the session is still running: finish it first", true);
      return send(http::status::ok, std::move(text), "text/plain; charset=utf-8",
                  {{"Content-Disposition", std::string("attachment; filename=\"") +
                                               (scenario ? "scenario.cfg" : "expected.trace") + "\""}});
    }
    if (get && path == "/api/stats") return send(http::status::ok, m_server.stats(), "application/json", {});
    answer(http::status::not_found, "not found", true);
  }

  void page(bool tokenInUrl) {
    std::vector<std::pair<std::string, std::string>> fields = {{"Cache-Control", "no-store"},
                                                               {"Content-Security-Policy", kPageSecurity}};
    if (tokenInUrl)  // from now on the cookie carries it
      fields.emplace_back("Set-Cookie", m_server.access.cookieName() + "=" + m_server.access.token() +
                                            "; Path=/; HttpOnly; SameSite=Strict");
    send(http::status::ok, kViewerPage, "text/html; charset=utf-8", fields);
  }

  // One line of text; `keep` false closes the connection after it.
  void answer(http::status status, const std::string& line, bool keep) {
    send(status, line + "\n", "text/plain; charset=utf-8", {}, keep);
  }

  void send(http::status status, std::string body, const char* type,
            const std::vector<std::pair<std::string, std::string>>& fields, bool keep = true) {
    const unsigned version = m_parser ? m_parser->get().version() : 11;
    m_response = std::make_shared<Response>(status, version == 10 ? 10 : 11);
    m_response->set(http::field::content_type, type);
    m_response->set(http::field::x_frame_options, "DENY");
    m_response->set("Content-Security-Policy", kNoFraming);
    for (const auto& f : fields) m_response->set(f.first, f.second);
    m_response->body() = std::move(body);
    m_response->keep_alive(keep && m_proven && m_parser && m_parser->get().keep_alive());
    m_response->prepare_payload();
    m_stream.expires_after(std::chrono::seconds(ServerLimits::kWriteSeconds));
    http::async_write(m_stream, *m_response, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!self->m_response->keep_alive()) return self->linger();
      self->m_response.reset();
      self->readHeader();
    });
  }

  // After a last answer: the client may still be sending what was refused.
  // Closing with its bytes unread would reset the connection and could lose
  // the answer on its way, so the rest is read and dropped for a moment
  // (bounded in bytes and time), then the connection closes.
  void linger() {
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    m_stream.expires_after(std::chrono::seconds(kLingerSeconds));
    drain();
  }
  void drain() {
    m_stream.async_read_some(asio::buffer(m_ignored), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->m_drained += n;
      if (ec || self->m_drained > kLingerBytes) return self->close();
      self->drain();
    });
  }

  // The update stream: a header, then the fan-out's messages as they come;
  // a read kept pending sees the page go away at once.
  void startStream() {
    const std::uint64_t client = m_server.state.join();
    if (client == 0)
      return answer(http::status::service_unavailable,
                    "too many clients: at most " + std::to_string(m_server.options.maxClients) + " update streams",
                    true);
    {
      std::lock_guard<std::mutex> lock(m_server.mutex);
      m_client = client;
      m_server.streams[client] = weak_from_this();
    }
    m_stream.expires_never();
    m_interim = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                            "X-Frame-Options: DENY\r\nContent-Security-Policy: ") +
                kNoFraming + "\r\nConnection: close\r\n\r\n";
    m_writing = true;
    asio::async_write(m_stream, asio::buffer(m_interim), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->m_writing = false;
      if (ec) return self->close();
      self->watch();
      self->pump();
    });
  }

  void watch() {
    m_stream.socket().async_read_some(asio::buffer(m_ignored),
                                      [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
  }

  void pump() {
    if (m_closed || m_writing || m_client == 0) return;
    if (!m_server.fanout.take(m_client, &m_out, std::chrono::milliseconds(0))) {
      close();  // dropped at its bound, or the server closes
      malloc_trim(0);  // a dropped page's queue was large: give it back
      return;
    }
    if (m_out.empty()) return;  // the next wake brings more
    m_writing = true;
    m_stream.expires_after(std::chrono::seconds(kStreamWriteSeconds));
    asio::async_write(m_stream, asio::buffer(m_out), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->m_writing = false;
      if (ec) return self->close();
      self->m_stream.expires_never();
      self->m_out = std::string();
      self->pump();
    });
  }

  // Its descriptor is free from here: it no longer counts against the bound.
  void close() {
    if (m_closed) return;
    m_closed = true;
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.close();
    std::lock_guard<std::mutex> lock(m_server.mutex);
    if (m_registered) m_server.open.erase(m_self);
    m_registered = false;
  }

  ViewerServer::Impl& m_server;
  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  std::shared_ptr<Response> m_response;  // while it is written
  std::string m_interim;                 // a raw header being written
  // Under the server's mutex.
  std::list<std::weak_ptr<Connection>>::iterator m_self;
  bool m_registered = false;  // counted among the open connections
  bool m_leaving = false;     // giving way to a newcomer
  std::atomic<bool> m_proven{false};  // a request showed the token
  bool m_closed = false;
  // The update stream.
  std::uint64_t m_client = 0;
  bool m_writing = false;
  std::string m_out;
  char m_ignored[4096];
  std::size_t m_drained = 0;  // bytes read and dropped after a last answer
};

}  // namespace

void ViewerServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (stopped.load() || ec == asio::error::operation_aborted) return;
    if (ec) {  // out of descriptors, most likely: look again soon, without spinning
      acceptRetry.expires_after(kAcceptRetry);
      acceptRetry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    // The I/O library makes its sockets without close-on-exec: a program
    // started beside them (the trial's runner) must hold none of them.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    socket.set_option(tcp::no_delay(true), ec);  // small answers and stream messages go out at once
    std::size_t count;
    {
      std::lock_guard<std::mutex> lock(mutex);
      count = open.size();
    }
    if (count < maxConnections) {
      admit(std::move(socket));
    } else if (std::shared_ptr<Connection> victim = makeRoom()) {
      return victim->giveWay(std::move(socket));  // which takes the next one
    } else {
      socket.close(ec);  // every open connection showed the token
    }
    accept();
  });
}

void ViewerServer::Impl::admit(tcp::socket socket) {
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  {
    std::lock_guard<std::mutex> lock(mutex);
    connection->registered(open.insert(open.end(), connection));
    peak = std::max(peak, open.size());
  }
  // On its strand, as a giveWay chosen meanwhile is.
  asio::dispatch(connection->executor(), [connection] { connection->start(); });
}

std::shared_ptr<Connection> ViewerServer::Impl::makeRoom() {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& weak : open) {
    std::shared_ptr<Connection> c = weak.lock();
    if (c && !c->proven() && !c->leaving()) {
      c->setLeaving();
      return c;
    }
  }
  return nullptr;
}

void ViewerServer::Impl::wake() {
  // Called on the main task for every publish: one post at a time, however
  // many publishes come before it runs.
  if (wakePosted.exchange(true)) return;
  asio::post(io, [this] {
    wakePosted.store(false);
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& s : streams)
        if (auto c = s.second.lock()) live.push_back(std::move(c));
    }
    for (const auto& c : live) c->pumpSoon();
  });
}

ViewerServer::ViewerServer(const ViewerOptions& options, ViewerAccess& access, ViewerState& state,
                           EventFanout& fanout, CommandHandler command, StatsHandler stats)
    : m_impl(new Impl(options, access, state, fanout, std::move(command), std::move(stats))) {}

ViewerServer::~ViewerServer() {
  stop();
  m_impl->fanout.setWake(nullptr);  // the run is over: nobody publishes now
}

bool ViewerServer::listen(std::string* error) {
  Impl& s = *m_impl;
  const std::string where = lineSafe(s.options.address) + ":" + std::to_string(s.options.port);
  beast::error_code ec;
  tcp::resolver resolver(s.io);
  const auto found = resolver.resolve(s.options.address, std::to_string(s.options.port),
                                      tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (!ec && found.empty()) ec = asio::error::host_not_found;
  if (!ec && !s.options.allowRemote && !found.begin()->endpoint().address().is_loopback()) {
    *error = "--serve: " + where + " is not a loopback address: other machines could reach it; "
             "add --allow-remote to serve them";
    return false;
  }
  if (!ec) {
    const tcp::endpoint endpoint = found.begin()->endpoint();
    s.remote = !endpoint.address().is_loopback();
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) ::fcntl(s.acceptor.native_handle(), F_SETFD, FD_CLOEXEC);  // as each connection's, below
    if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(endpoint, ec);
    if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    *error = "--serve: cannot listen on " + where + " (" + lineSafe(ec.message()) + ")";
    return false;
  }
  s.access.setPort(s.acceptor.local_endpoint().port());
  if (s.remote) s.access.setHostNames(reachableNames(s.acceptor.local_endpoint().address()));
  s.maxConnections = connectionBound(s.options.maxConnections);
  s.fanout.setWake([&s] { s.wake(); });
  s.accept();
  for (int i = 0; i < kIoThreads; ++i) s.threads.emplace_back([&s] { s.io.run(); });
  return true;
}

void ViewerServer::stop() {
  Impl& s = *m_impl;
  if (s.stopped.exchange(true)) return;
  s.io.stop();
  for (std::thread& t : s.threads) t.join();
  s.threads.clear();
  beast::error_code ignored;
  s.acceptor.close(ignored);
}

bool ViewerServer::remote() const { return m_impl->remote; }

std::size_t ViewerServer::connections() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->open.size();
}

std::size_t ViewerServer::peakConnections() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->peak;
}

}  // namespace host
}  // namespace vrx
