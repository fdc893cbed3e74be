// The live viewer's settings (vrx-runner --serve and its options).
#ifndef VRX_HOST_VIEWEROPTIONS_H
#define VRX_HOST_VIEWEROPTIONS_H

#include <cstddef>
#include <string>

namespace vrx {
namespace host {

struct ViewerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::size_t maxClients = 64;              // update streams at once
  std::size_t maxBodyBytes = 64 * 1024;     // one command
  std::size_t maxQueuedBytes = 4u << 20;    // one client's queue
  std::size_t maxPendingCommands = 10000;   // waiting for the main task
  // Connections open at once (fewer when the descriptor limit is lower):
  // the oldest one that has not shown the token gives way to a new one.
  std::size_t maxConnections = 4096;
  double speed = 1.0;
  bool paused = false;
  bool allowRemote = false;  // an address that is not the loopback one (refused without it)
  std::string tracePath;     // the session's trace as a batch run writes it; replaced whole at a rewind or reload
  // Reloading: a changed plugin file is taken once it has been left alone
  // this long; with autoReload without waiting for the page's Reload.
  double settleMs = 300;
  bool autoReload = false;
  double watchdogSeconds = 5;  // the trial run's watchdog before a reload (the runner's --watchdog)
  std::string runnerPath;      // the program of the trial run; empty: this one
};

}  // namespace host
}  // namespace vrx

#endif
