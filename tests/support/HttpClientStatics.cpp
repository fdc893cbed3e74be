// The HTTP client library is the system's, built without the thread checker.
// It reads a response's status line with a function-local static regular
// expression, and the inline check guarding that static's first use is
// invisible to the checker: two client threads making their first request at
// once are reported as a race on the expression (one thread built it, the
// other reads it, and the checker saw no order between them). One request on
// the main thread before any test starts a thread makes that first use happen
// before every other, so a report left is one of ours.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace {

class HttpClientStatics : public ::testing::Environment {
 public:
  void SetUp() override {
    httplib::Server server;
    const int port = server.bind_to_any_port("127.0.0.1");  // listening from here on
    ASSERT_GT(port, 0) << "no loopback port for the HTTP client's first request";
    std::thread serving([&] { server.listen_after_bind(); });
    httplib::Client client("127.0.0.1", port);
    const auto answer = client.Get("/");  // any status: the status line was read
    server.stop();
    serving.join();
    ASSERT_TRUE(answer) << "the HTTP client's first request got no answer: " << httplib::to_string(answer.error());
  }
};

const ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new HttpClientStatics);

}  // namespace
