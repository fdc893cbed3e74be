// The viewer's HTTP front against clients that misbehave, on the loopback
// address: connections that trickle or hold still, endless headers and
// bodies, a page that stops reading. The server runs in this process with
// the parts it serves; the test plays the main task where one is needed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vrx/host/ViewerServer.h"

namespace {

using namespace std::chrono_literals;
using vrx::host::ServerLimits;

// A socket connected to the loopback address, closed at the end.
class Socket {
 public:
  explicit Socket(int port, int receiveBuffer = 0) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) return;
    if (receiveBuffer > 0) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(m_fd);
      m_fd = -1;
    }
  }
  ~Socket() {
    if (m_fd >= 0) close(m_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

  bool ok() const { return m_fd >= 0; }
  bool send(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Whether bytes (or the end) are waiting within `limit`.
  bool readable(std::chrono::milliseconds limit) {
    pollfd p = {m_fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  // Reads until `text` has arrived, the peer ends or `limit` passes.
  std::string readUntil(const std::string& text, std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(left)) break;
      char buffer[4096];
      const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Reads whatever has arrived, without waiting; how many bytes.
  std::size_t drain() {
    char buffer[65536];
    std::size_t got = 0;
    ssize_t n;
    while (readable(0ms) && (n = recv(m_fd, buffer, sizeof buffer, 0)) > 0) got += static_cast<std::size_t>(n);
    return got;
  }
  // Waits up to `limit` for the peer to close; true when it did.
  bool closedWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(left)) return false;
      char buffer[4096];
      if (recv(m_fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
  }
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

class ViewerServerTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kQueueBound = 256 * 1024;  // a page's, in the fan-out

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.listen(&error)) << error;
    const std::string url = access.url();
    port = std::stoi(url.substr(url.rfind(':') + 1));
    token = url.substr(url.find("token=") + 6);
    host = "127.0.0.1:" + std::to_string(port);
  }
  std::string request(const std::string& target, const std::string& extra = std::string()) const {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nX-Vrx-Token: " + token + "\r\n" + extra + "\r\n";
  }
  int pageStatus() const {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    auto res = client.Get("/?token=" + token);
    return res ? res->status : -1;
  }

  vrx::host::ViewerOptions options;
  vrx::host::ViewerAccess access{"127.0.0.1"};
  vrx::host::EventFanout fanout{8, kQueueBound};
  vrx::host::ViewerState state{fanout};
  vrx::host::ViewerServer server{options, access, state, fanout,
                                 [](const std::string&, std::string* answer) { return *answer = "queued", 202; },
                                 [] { return std::string("{}"); }};
  int port = 0;
  std::string token, host;
};

// Connections that never send, or send a header a byte at a time, cost the
// server a socket each, not a thread: the page still loads beside them.
TEST_F(ViewerServerTest, HalfOpenAndTricklingConnectionsDoNotKeepThePageAway) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Both ends of each connection are in this process.
  const std::size_t each = std::min<std::size_t>(500, (limit.rlim_cur - 256) / 4);
  std::vector<Socket> idle, trickling;
  for (std::size_t i = 0; i < each; ++i) {
    idle.emplace_back(port);
    trickling.emplace_back(port);
    ASSERT_TRUE(idle.back().ok() && trickling.back().ok()) << i;
    ASSERT_TRUE(trickling.back().send("GET / HTTP/1.1\r\nX-"));
  }
  double slowest = 0;
  for (int load = 0; load < 10; ++load) {
    for (Socket& s : trickling) s.send("a");  // a header that never ends
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pageStatus(), 200) << "page load " << load << " beside " << 2 * each << " held connections";
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // How long is the machine's figure (scripts/viewer-load judges it).
  std::printf("viewer held connections: %zu, slowest of 10 page loads %.1f ms\n", 2 * each, slowest);
  // Unproven connections are given a few seconds for their first request.
  EXPECT_TRUE(idle.front().closedWithin(std::chrono::seconds(ServerLimits::kFirstRequestSeconds + 20)));
  EXPECT_TRUE(trickling.front().closedWithin(std::chrono::seconds(ServerLimits::kFirstRequestSeconds + 20)));
}

// A kept-alive page's connection serves request after request, and it
// outlives the deadline a new connection's first request has.
TEST_F(ViewerServerTest, AProvenConnectionStaysAndANewOneMustSpeakSoon) {
  Socket page(port), silent(port);
  ASSERT_TRUE(page.ok() && silent.ok());
  ASSERT_TRUE(silent.send("GET / HTTP/1.1\r\nHost: "));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(page.send(request("/api/stats"))) << i;
    const std::string answer = page.readUntil("{}", 10s);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << answer;
  }
  EXPECT_TRUE(silent.closedWithin(std::chrono::seconds(ServerLimits::kFirstRequestSeconds + 20)));
  ASSERT_TRUE(page.send(request("/api/stats")));
  EXPECT_EQ(page.readUntil("{}", 10s).rfind("HTTP/1.1 200", 0), 0u) << "the page's connection was closed with it";
}

// Whatever a client sends, the server reads a bounded amount before it
// answers and closes: headers without and with the token, bodies with a
// length and chunked.
TEST_F(ViewerServerTest, HeadersAndBodiesAreBoundedInEveryForm) {
  struct Case {
    const char* what;
    std::string start;  // then `filler` until the server answers
    std::string filler;
    const char* status;
  };
  const std::string hostLine = "Host: " + host + "\r\n", tokenLine = "X-Vrx-Token: " + token + "\r\n";
  std::string manyLines;
  for (int i = 0; i < 4096; ++i) manyLines += "X-More: 12345678\r\n";
  const std::vector<Case> cases = {
      {"a header line without end, no token", "GET / HTTP/1.1\r\nX-Long: ", std::string(64 * 1024, 'a'), "431"},
      {"header lines without end, token", "GET /api/stats HTTP/1.1\r\n" + hostLine + tokenLine, manyLines, "431"},
      {"a body longer than its bound", "POST /api/command HTTP/1.1\r\n" + hostLine + tokenLine +
       "Content-Length: 1000000000\r\n\r\n", std::string(64 * 1024, 'b'), "413"},
      {"a chunked body without end", "POST /api/command HTTP/1.1\r\n" + hostLine + tokenLine +
       "Transfer-Encoding: chunked\r\n\r\n", "1000\r\n" + std::string(0x1000, 'c') + "\r\n", "413"},
  };
  for (const Case& c : cases) {
    Socket s(port);
    ASSERT_TRUE(s.ok() && s.send(c.start)) << c.what;
    std::size_t sent = c.start.size();
    const std::size_t most = 256u << 20;
    while (sent < most && !s.readable(0ms) && s.send(c.filler)) sent += c.filler.size();
    const std::string answer = s.readUntil("\r\n\r\n", 10s);
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.what << ": " << answer;
    // What the kernel buffers on both sides, and no more.
    EXPECT_LT(sent, 32u << 20) << c.what << ": the server read on";
    EXPECT_TRUE(s.closedWithin(20s)) << c.what;
  }
}

// A page that stops reading is dropped once its queue reaches the bound,
// its connection closed and its queue freed; the others go on.
TEST_F(ViewerServerTest, AStalledPageIsDroppedAtItsBound) {
  Socket stalled(port, 4096), reading(port);
  ASSERT_TRUE(stalled.ok() && reading.ok());
  ASSERT_TRUE(stalled.send(request("/api/stream")) && reading.send(request("/api/stream")));
  ASSERT_NE(stalled.readUntil("\"kind\":\"hello\"", 10s).find("text/event-stream"), std::string::npos);
  ASSERT_NE(reading.readUntil("\"kind\":\"hello\"", 10s).find("text/event-stream"), std::string::npos);
  const std::string message = vrx::host::sseMessage("\"" + std::string(16 * 1024, 'm') + "\"");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::size_t published = 0, received = 0;
  while (fanout.dropped() == 0 && std::chrono::steady_clock::now() < deadline && published < 100000) {
    fanout.publish(message);  // the main task's part
    ++published;
    // The reading page keeps up: it takes what came before more is published.
    while (received < published * message.size() && std::chrono::steady_clock::now() < deadline)
      if (reading.readable(5ms)) received += reading.drain();
  }
  ASSERT_EQ(fanout.dropped(), 1u) << "after " << published << " messages";
  EXPECT_EQ(fanout.clients(), 1u);
  EXPECT_LE(fanout.queuedBytes(), kQueueBound);
  EXPECT_TRUE(stalled.closedWithin(30s)) << "the dropped page's connection stayed open";
  fanout.publish(vrx::host::sseMessage("\"after\""));
  EXPECT_NE(reading.readUntil("after", 30s).find("after"), std::string::npos);
}

// The same server with a small connection bound, so that a flood past it
// stays small.
class BoundedServerTest : public ViewerServerTest {
 protected:
  static constexpr std::size_t kBound = 8;
  BoundedServerTest() { options.maxConnections = kBound; }

  // A connection that showed the token: its answer came.
  Socket proven() const {
    Socket s(port);
    EXPECT_TRUE(s.ok() && s.send(request("/api/stats")));
    EXPECT_EQ(s.readUntil("{}", 10s).rfind("HTTP/1.1 200", 0), 0u);
    return s;
  }
  template <typename Condition>
  static bool waitFor(Condition condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

// A flood of new connections from four threads, some silent, some asking
// with the token and holding on: never one open past the bound, and the
// bound is reached.
TEST_F(BoundedServerTest, AFloodNeverOpensOneConnectionPastTheBound) {
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::vector<Socket>> held(kThreads);
  std::vector<std::thread> flood;
  for (int t = 0; t < kThreads; ++t) {
    flood.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        held[t].emplace_back(port);
        Socket& s = held[t].back();
        if (!s.ok() || i % 2 == 0) continue;  // silent
        if (s.send(request("/api/stats"))) s.readUntil("{}", 5s);  // answered, or closed as over the bound
      }
    });
  }
  for (std::thread& t : flood) t.join();
  EXPECT_EQ(server.peakConnections(), kBound) << "connections open at once, of " << kThreads * kEach;
  EXPECT_LE(server.connections(), kBound);
}

// Over the bound the oldest connection that has not shown the token gives
// way, one for each newcomer; one that has shown it never does, and when
// every one has, the newcomer is closed unanswered.
TEST_F(BoundedServerTest, TheOldestUnprovenConnectionGivesWayAndAProvenOneNever) {
  std::vector<Socket> pages;
  for (std::size_t i = 0; i + 2 < kBound; ++i) pages.push_back(proven());
  Socket older(port), younger(port);
  ASSERT_TRUE(older.ok() && younger.ok());
  ASSERT_TRUE(waitFor([&] { return server.connections() == kBound; }, 20s)) << server.connections();

  pages.push_back(proven());  // the oldest silent one made room
  EXPECT_TRUE(older.closedWithin(20s));
  pages.push_back(proven());  // the other one: not the same one again
  EXPECT_TRUE(younger.closedWithin(20s));
  EXPECT_EQ(server.connections(), kBound);

  Socket late(port);
  ASSERT_TRUE(late.ok() && late.send(request("/api/stats")));
  EXPECT_EQ(late.readUntil("HTTP/1.1", 20s), "") << "answered past the bound";
  EXPECT_TRUE(late.closedWithin(20s));
  EXPECT_EQ(server.peakConnections(), kBound);
  for (Socket& page : pages) {
    ASSERT_TRUE(page.send(request("/api/stats")));
    EXPECT_EQ(page.readUntil("{}", 10s).rfind("HTTP/1.1 200", 0), 0u) << "a page's connection gave way";
  }
}

// A refused request's body is never read as a request, but its connection
// lingers reading it: closed with those bytes unread, the socket would
// reset, and a client could lose the answer. A client that sends a whole
// request at once, longer than the server reads with its header (but under
// the linger's bound), gets the answer and then a clean end.
TEST_F(ViewerServerTest, ARefusedRequestsAnswerArrivesThoughItsBodyIsNotRead) {
  std::string body;
  for (int i = 0; i < 128; ++i) body += "1000\r\n" + std::string(0x1000, 'x') + "\r\n";  // 512 KB in chunks
  body += "0\r\n\r\n";
  for (const std::string& refused :
       {std::string("POST /api/command HTTP/1.1\r\nHost: ") + host + "\r\n",                      // no token
        "POST /api/command HTTP/1.1\r\nHost: evil.example\r\nX-Vrx-Token: " + token + "\r\n"}) {  // foreign Host
    Socket s(port);
    ASSERT_TRUE(s.ok());
    s.send(refused + "Transfer-Encoding: chunked\r\n\r\n" + body);
    std::string got;
    char buffer[4096];
    ssize_t n = -1;
    while (s.readable(10s) && (n = recv(s.fd(), buffer, sizeof buffer, 0)) > 0)
      got.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << refused << got;
    EXPECT_EQ(n, 0) << refused << "the connection was reset: " << std::strerror(errno);
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &size);
    EXPECT_EQ(error, 0) << refused << "the connection was reset: " << std::strerror(error);
  }
}

// Who passes: the token as the query's own `token` parameter (not one
// whose name or value merely holds it), at most one Origin and one Host.
TEST_F(ViewerServerTest, OnlyTheTokenParameterAndOneHostAndOriginPass) {
  const std::string origin = "Origin: http://" + host + "\r\n";
  struct Case {
    std::string target;
    std::string fields;  // after Host
    const char* status;
  };
  const std::vector<Case> cases = {
      {"/api/stats?token=" + token, "", "200"},
      {"/api/stats?a=1&token=" + token, "", "200"},
      {"/api/stats?token=" + token + "&b=2", "", "200"},
      {"/api/stats?tokens=" + token, "", "403"},
      {"/api/stats?xtoken=" + token, "", "403"},
      {"/api/stats?Token=" + token, "", "403"},
      {"/api/stats?a=token=" + token, "", "403"},
      {"/api/stats?token" + token, "", "403"},
      {"/api/stats", "X-Vrx-Token: " + token + "\r\n" + origin, "200"},
      {"/api/stats", "X-Vrx-Token: " + token + "\r\n" + origin + origin, "403"},
      {"/api/stats", "X-Vrx-Token: " + token + "\r\nHost: " + host + "\r\n", "403"},
  };
  for (const Case& c : cases) {
    Socket s(port);
    ASSERT_TRUE(s.ok() && s.send("GET " + c.target + " HTTP/1.1\r\nHost: " + host + "\r\n" + c.fields + "\r\n"));
    const std::string answer = s.readUntil("\r\n\r\n", 10s);
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.target << " " << c.fields << answer;
  }
}

// Every answer forbids being shown in another page's frame, where a click
// of the user's on that page could drive this one.
TEST_F(ViewerServerTest, NoAnswerMayBeFramed) {
  for (const std::string& sent :
       {"GET /?token=" + token + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", request("/"), request("/api/stats"),
        request("/api/image/3"), request("/api/nothing"), request("/api/scenario.cfg"), request("/api/stream"),
        "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", std::string("GET / HTTP/1.1\r\n\x01\r\n\r\n")}) {
    Socket s(port);
    ASSERT_TRUE(s.ok() && s.send(sent));
    const std::string answer = s.readUntil("\r\n\r\n", 10s);
    ASSERT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << sent;
    const std::string header = answer.substr(0, answer.find("\r\n\r\n"));
    EXPECT_NE(header.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << sent << header;
    EXPECT_NE(header.find("frame-ancestors 'none'"), std::string::npos) << sent << header;
  }
}

// A Transfer-Encoding that does not end in chunked leaves the body's end
// unknown: the request is refused and the connection closed, so that what
// follows never runs as a request of its own.
TEST_F(ViewerServerTest, ATransferEncodingNotEndingInChunkedIsRefusedAndCloses) {
  const std::string next = request("/api/stats");
  struct Case {
    const char* encoding;
    std::string body;
    const char* status;
  } cases[] = {
      {"gzip", next, "400"},
      {"xchunked", next, "400"},
      {"chunked, gzip", next, "400"},
      {"identity", next, "400"},
      {"chunked", "2\r\n{}\r\n0\r\n\r\n" + next, "202"},  // then the next request, on the same connection
  };
  for (const Case& c : cases) {
    Socket s(port);
    ASSERT_TRUE(s.ok() && s.send("POST /api/command HTTP/1.1\r\nHost: " + host + "\r\nX-Vrx-Token: " + token +
                                 "\r\nTransfer-Encoding: " + c.encoding + "\r\n\r\n" + c.body));
    std::string answers = s.readUntil("{}", 10s);
    EXPECT_EQ(answers.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.encoding << ": " << answers;
    const bool refused = std::string(c.status) == "400";
    if (refused) {
      EXPECT_TRUE(s.closedWithin(20s)) << c.encoding;
    }
    EXPECT_EQ(answers.find("HTTP/1.1 200") != std::string::npos, !refused) << c.encoding << ": " << answers;
  }
}

}  // namespace
