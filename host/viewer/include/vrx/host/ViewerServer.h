// The viewer's HTTP front: binds the address it is given (the runner's
// default is the loopback address), checks every request with ViewerAccess
// before any route sees it, and serves the compiled-in page, the update
// stream (server-sent events from the fan-out), the images, the commands
// (handed on as they came, answered with what the handler says), the
// recording and the figures.
//
// Event-driven: a few threads serve every connection, so a client that
// sends slowly, stops reading or just holds a socket open costs a socket
// and a bounded buffer, never a thread. Every request is bounded (header
// bytes, body bytes in any transfer encoding, time), and so is the number of
// connections: see ServerLimits.
//
// Threads: its own I/O threads; they never call a host service or a
// plugin, only the state, the fan-out and the two handlers.
#ifndef VRX_HOST_VIEWERSERVER_H
#define VRX_HOST_VIEWERSERVER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "vrx/host/EventFanout.h"
#include "vrx/host/ViewerAccess.h"
#include "vrx/host/ViewerOptions.h"
#include "vrx/host/ViewerState.h"

namespace vrx {
namespace host {

// What one client may cost the server (docs/viewer.md lists them).
struct ServerLimits {
  static constexpr std::size_t kHeaderBytes = 8 * 1024;   // request line and header fields
  static constexpr int kFirstRequestSeconds = 3;           // a new connection's whole first request
  static constexpr int kRequestSeconds = 10;               // a later request, once a header started
  static constexpr int kIdleSeconds = 120;                 // a kept-alive connection between requests
  static constexpr int kWriteSeconds = 10;                 // one answer (not a stream) to go out
  // Open connections: ViewerOptions::maxConnections.
};

class ViewerServer {
 public:
  // A posted command's body to an HTTP status and one line of answer.
  using CommandHandler = std::function<int(const std::string& body, std::string* answer)>;
  // The figures of GET /api/stats, as one JSON object.
  using StatsHandler = std::function<std::string()>;

  ViewerServer(const ViewerOptions& options, ViewerAccess& access, ViewerState& state, EventFanout& fanout,
               CommandHandler command, StatsHandler stats);
  ~ViewerServer();

  // Binds and starts serving (the access learns the port); false with one
  // line in `error`. Once it returns true, stop() stops it.
  bool listen(std::string* error);
  // Ends serving and waits for the server's threads.
  void stop();
  // Bound to an address other machines reach (allowed by the options).
  bool remote() const;
  // The connections open now, and the most open at once since listen()
  // (any thread).
  std::size_t connections() const;
  std::size_t peakConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace host
}  // namespace vrx

#endif
