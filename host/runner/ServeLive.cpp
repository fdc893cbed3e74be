// --serve in vrx-runner-live: the live viewer on [ADDR:]PORT (Serve.h).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "Serve.h"
#include "vrx/host/SafeText.h"
#include "vrx/host/Viewer.h"

namespace vrx::runner {
namespace {

// SIGINT, SIGTERM and SIGHUP while serving (each ends the session as the
// page's end does): blocked in every thread (set before the
// first one starts, so each inherits it) and taken by one thread that waits
// for them, instead of a handler that runs on whichever thread the kernel
// picks. A sanitizer runtime puts a handler off until that thread enters
// one of its interceptors, which a thread of its own never does: a stop
// could wait for ever.
class StopSignals {
 public:
  explicit StopSignals(vrx::host::Viewer& viewer) {
    sigemptyset(&m_stops);
    sigaddset(&m_stops, SIGINT);
    sigaddset(&m_stops, SIGTERM);
    sigaddset(&m_stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &m_stops, &m_before);
    m_waiter = std::thread([this, &viewer] {
      const timespec poll{0, 50 * 1000 * 1000};  // how soon the end of serving is seen
      while (!m_done.load())
        if (sigtimedwait(&m_stops, nullptr, &poll) > 0) viewer.stop();
    });
  }
  ~StopSignals() {
    m_done.store(true);
    m_waiter.join();
    const timespec now{0, 0};
    while (sigtimedwait(&m_stops, nullptr, &now) > 0) {
    }  // serving is over: a stop that came after the last look has nothing left to stop
    pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
  }

 private:
  sigset_t m_stops, m_before;
  std::atomic<bool> m_done{false};
  std::thread m_waiter;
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
