// The live viewer (vrx-runner --serve): runs a model in real time and serves
// a page that shows it and drives it. Its parts, each testable alone:
//   ViewerAccess   who may use it (token, Host, Origin)
//   ViewerServer   the HTTP front
//   ViewerState    the session protocol: the page's messages and starting state
//   EventFanout    the bounded update streams
//   Pacer, LatenessStats  virtual time paced to the wall clock, and how late it ran
// This class is the run's LiveSession: it queues the page's commands and,
// on the main task, turns them into stimuli and pacing in advance().
//
// Threads: the HTTP threads never call a host service or a plugin. They
// check commands and queue them; the main task (the thread of run) takes
// them in advance(), publishes updates and keeps the state a new page starts
// from, all under short locks. A malformed command gets 400 and one line,
// leaving the model untouched; the queue is bounded.
#ifndef VRX_HOST_VIEWER_H
#define VRX_HOST_VIEWER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vrx/host/EventFanout.h"
#include "vrx/host/LatenessStats.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/Pacer.h"
#include "vrx/host/ViewerAccess.h"
#include "vrx/host/ViewerCommand.h"
#include "vrx/host/ViewerOptions.h"
#include "vrx/host/ViewerServer.h"
#include "vrx/host/ViewerState.h"

namespace vrx {
namespace host {

class Viewer : public LiveSession {
 public:
  explicit Viewer(ViewerOptions options);
  ~Viewer();

  // Binds and starts serving; false with one line in `error`.
  bool listen(std::string* error) { return m_server.listen(error); }
  // Serving other machines too (ViewerOptions::allowRemote).
  bool remote() const { return m_server.remote(); }
  // The address to open, with the session token.
  std::string url() const { return m_access.url(); }
  // Runs the model until the page finishes it, then serves the recording
  // until the page quits or stop() is called. The run's exit code.
  int run(const RunOptions& options, std::ostream& trace, std::string* error);
  // From a signal handler: async-signal-safe (one atomic store).
  void stop() { m_stop.store(true); }

  // LiveSession, main task.
  void started(const Model& model) override {
    {
      std::lock_guard<std::mutex> lock(m_commandMutex);
      m_budget = RecordingBudget(model.scenarioStimuli, model.scenarioBytes);
    }
    m_state.started(model);
  }
  void traced(const std::string& text, const std::string& json) override { m_state.traced(text, json); }
  void values(std::uint64_t time, const std::vector<std::pair<std::uint32_t, std::string>>& changed) override {
    m_state.values(time, changed);
  }
  void image(std::uint32_t item, RgbImage pixels) override { m_state.image(item, std::move(pixels)); }
  bool advance(std::uint64_t now, std::uint64_t nextDue, std::uint64_t* until, std::vector<Stimulus>* stimuli) override;
  void finished(std::uint64_t end, const std::string& scenario) override {
    m_state.setNow(end);  // the clock on the pages ends where the recording does
    m_state.setScenario(scenario);
  }

 private:
  // A posted command: HTTP status, and one line (HTTP threads).
  int command(const std::string& body, std::string* answer);
  // The figures of /api/stats and the pages' status message, at virtual time `now`.
  std::string statusJson(std::uint64_t now) const;
  // Takes the queued commands in arrival order (under m_commandMutex).
  void take(std::uint64_t now, std::uint64_t nextDue, std::vector<Stimulus>* stimuli);
  void publishStatus(std::uint64_t now, double wall);
  double wallMs() const;

  ViewerOptions m_options;
  ViewerAccess m_access;
  EventFanout m_fanout;
  ViewerState m_state;
  ViewerServer m_server;
  std::atomic<bool> m_stop{false};

  // Commands, from the HTTP threads to the main task, and the pacing they
  // change; all under m_commandMutex.
  mutable std::mutex m_commandMutex;
  std::condition_variable m_wake;
  std::vector<ViewerCommand> m_pending;
  Pacer m_pacer;
  LatenessStats m_lateness;
  bool m_finishQueued = false;     // a finish or quit was accepted: no more stimuli
  bool m_finishRequested = false;  // the main task took it
  bool m_quitRequested = false;
  std::uint64_t m_commands = 0;  // stimuli accepted
  RecordingBudget m_budget;      // what the recording may still take
  double m_lastStatus = 0;       // main task
};

}  // namespace host
}  // namespace vrx

#endif
