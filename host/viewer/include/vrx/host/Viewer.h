// The live viewer (vrx-runner --serve): runs a model in real time and serves
// a page that shows it and drives it.
//
// Security: the server binds the address it is given (the runner's default
// is the loopback address). Every request must carry the session token (in
// the URL opened first, then the cookie that page sets, or an X-Vrx-Token
// header), and its Host, and Origin when present, must name the served
// address: another local user, a web page or a rebound DNS name cannot drive
// the model. Bodies are bounded, so are the stream clients, the queued
// commands and each client's queue; a malformed command gets 400 and one
// line, leaving the model untouched.
//
// Threads: the HTTP threads never call a host service or a plugin. They
// check commands and queue them; the main task (the thread of run) takes
// them in advance(), publishes updates into the clients' bounded queues and
// keeps the state a new page starts from, all under short locks.
#ifndef VRX_HOST_VIEWER_H
#define VRX_HOST_VIEWER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vrx/host/EventFanout.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/Pacer.h"
#include "vrx/host/ViewerCommand.h"

namespace httplib {
class Server;
}

namespace vrx {
namespace host {

struct ViewerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::size_t maxClients = 64;              // update streams at once
  std::size_t maxBodyBytes = 64 * 1024;     // one command
  std::size_t maxQueuedBytes = 4u << 20;    // one client's queue
  std::size_t maxPendingCommands = 10000;   // waiting for the main task
  double speed = 1.0;
  bool paused = false;
};

class Viewer : public LiveSession {
 public:
  explicit Viewer(ViewerOptions options);
  ~Viewer();

  // Binds and starts serving; false with one line in `error`.
  bool listen(std::string* error);
  // The address to open, with the session token.
  std::string url() const;
  // Runs the model until the page finishes it, then serves the recording
  // until the page quits or stop() is called. The run's exit code.
  int run(const RunOptions& options, std::ostream& trace, std::string* error);
  // From a signal handler: async-signal-safe (one atomic store).
  void stop() { m_stop.store(true); }

  // LiveSession, main task.
  void started(const Model& model) override;
  void traced(const std::string& text, const std::string& json) override;
  void values(const std::vector<std::pair<std::uint32_t, std::string>>& changed) override;
  void image(std::uint32_t item, std::uint32_t width, std::uint32_t height, std::string png) override;
  bool advance(std::uint64_t now, std::uint64_t nextDue, std::uint64_t* until, std::vector<Stimulus>* stimuli) override;
  void finished(const std::string& scenario) override;

 private:
  struct Image {
    std::string png;
    std::uint32_t width = 0, height = 0;
    std::uint64_t version = 0;
  };
  void routes();
  // One line why a request may not pass; "" when it may.
  std::string refusal(const std::string& host, const std::string& origin, const std::string& token) const;
  // An answer to a posted command: HTTP status, and one line.
  int command(const std::string& body, std::string* answer);
  std::string helloMessage() const;  // under m_stateMutex
  std::string statusJson(std::uint64_t now) const;
  void publishStatus(std::uint64_t now, double wall);
  void flush(double wall, bool now);
  double wallMs() const;

  ViewerOptions m_options;
  std::string m_token;
  std::unique_ptr<httplib::Server> m_server;
  std::thread m_serverThread;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  EventFanout m_fanout;

  // Commands, from the HTTP threads to the main task.
  mutable std::mutex m_commandMutex;
  std::condition_variable m_wake;
  std::vector<ViewerCommand> m_pending;
  Pacer m_pacer;
  bool m_finishQueued = false;     // a finish or quit was accepted: no more stimuli
  bool m_finishRequested = false;  // the main task took it
  bool m_quitRequested = false;
  std::uint64_t m_commands = 0;  // stimuli accepted
  // How late due work ran (ms past its wall time), in 0.1 ms buckets up to
  // 100 ms and one bucket beyond: constant memory and cost however long the
  // session runs.
  static constexpr std::size_t kLatenessBuckets = 1001;
  std::vector<std::uint64_t> m_lateness = std::vector<std::uint64_t>(kLatenessBuckets, 0);
  std::uint64_t m_latenessCount = 0;
  double m_latenessMax = 0;
  double m_lastStatus = 0;

  // What a new page starts from; written by the main task.
  mutable std::mutex m_stateMutex;
  bool m_started = false;
  bool m_finished = false;
  Model m_model;
  std::map<std::uint32_t, std::string> m_values;
  std::map<std::uint32_t, Image> m_images;
  std::deque<std::string> m_recent;  // last trace lines (JSON)
  std::string m_textTrace;           // the whole text trace: expected.trace
  std::string m_scenario;            // set when finished
  std::uint64_t m_now = 0;
  std::string m_outbox;    // updates not yet published
  double m_lastFlush = 0;  // wall ms
};

}  // namespace host
}  // namespace vrx

#endif
