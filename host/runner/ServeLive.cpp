// --serve in vrx-runner-live: the live viewer on [ADDR:]PORT (Serve.h).
#include <iostream>
#include <string>
#include <system_error>

#include "Serve.h"
#include "vrx/host/SafeText.h"
#include "vrx/host/StopSignals.h"
#include "vrx/host/Viewer.h"

namespace vrx::runner {
namespace {

// SIGINT, SIGTERM and SIGHUP while serving (each ends the session as the
// page's end does), taken as every process of the runner takes them
// (StopSignals.h): blocked before the first thread starts, so that each
// inherits the mask, and taken by one thread that waits for them.
class StopSignals {
 public:
  explicit StopSignals(vrx::host::Viewer& viewer) : m_waiter([&viewer](int) { viewer.stop(); }) {}

 private:
  vrx::host::StopSignalBlock m_blocked;  // before the waiter: every thread starts with them blocked
  vrx::host::StopSignalThread m_waiter;
};

}  // namespace

int handOverServing(char**, std::string*) { return kServeHere; }

// The trace goes to the -o file when one was named (written anew when the
// session is rewound or reloaded), else only to the page.
int serveModel(const CommandLine& line, std::string* error) try {
  const std::string& where = line.serve;
  vrx::host::ViewerOptions viewer;
  const std::size_t colon = where.rfind(':');
  std::string port = where;
  if (colon != std::string::npos) {
    viewer.address = where.substr(0, colon);
    port = where.substr(colon + 1);
    if (viewer.address.size() > 2 && viewer.address.front() == '[' && viewer.address.back() == ']')
      viewer.address = viewer.address.substr(1, viewer.address.size() - 2);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535 || viewer.address.empty()) {
    *error = "--serve " + where + ": expected [ADDR:]PORT, for example 8080 or 127.0.0.1:8080";
    return vrx::host::kExitUsage;
  }
  viewer.port = std::stoi(port);
  viewer.speed = line.speed;
  viewer.paused = line.paused;
  viewer.maxClients = line.maxClients;
  viewer.allowRemote = line.allowRemote;
  viewer.autoReload = line.reload == "auto";
  viewer.tracePath = line.tracePath;
  if (line.watchdogGiven) viewer.watchdogSeconds = line.supervision.watchdogSeconds;
  vrx::host::Viewer server(viewer);
  // Stoppable from the moment anyone can know the address.
  StopSignals stops(server);
  if (!server.listen(error)) return vrx::host::kExitUsage;
  if (server.remote())
    std::cerr << "viewer: warning: serving " << vrx::host::lineSafe(viewer.address)
              << " to other machines: whoever reaches it with the token drives the model, over plain HTTP"
              << std::endl;
  std::cout << "viewer: open " << server.url() << std::endl;
  return server.run(line.options, error);
} catch (const std::system_error& e) {
  // The signal waiter's or the server's threads could not be made (the
  // process's thread or address-space limit): the runner's own failure.
  *error = "--serve: the viewer's threads could not be started (" + vrx::host::lineSafe(e.code().message()) + ")";
  return vrx::host::kExitRuntime;
}

}  // namespace vrx::runner
