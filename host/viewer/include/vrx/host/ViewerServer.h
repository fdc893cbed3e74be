// The viewer's HTTP front: binds the address it is given (the runner's
// default is the loopback address), checks every request with ViewerAccess
// before any route sees it, and serves the compiled-in page, the update
// stream (server-sent events from the fan-out), the images, the commands
// (handed on as they came, answered with what the handler says), the
// recording and the figures. Bodies are bounded, so are the stream clients.
//
// Threads: its own accept thread and worker threads; they never call a host
// service or a plugin, only the state, the fan-out and the two handlers.
#ifndef VRX_HOST_VIEWERSERVER_H
#define VRX_HOST_VIEWERSERVER_H

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "vrx/host/EventFanout.h"
#include "vrx/host/ViewerAccess.h"
#include "vrx/host/ViewerOptions.h"
#include "vrx/host/ViewerState.h"

namespace httplib {
class Server;
}

namespace vrx {
namespace host {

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

 private:
  void routes();

  const ViewerOptions& m_options;
  ViewerAccess& m_access;
  ViewerState& m_state;
  EventFanout& m_fanout;
  CommandHandler m_command;
  StatsHandler m_stats;
  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
};

}  // namespace host
}  // namespace vrx

#endif
