// The live viewer (vrx-runner --serve): runs a model in real time and serves
// a page that shows it and drives it. Its parts, each testable alone:
//   ViewerAccess   who may use it (token, Host, Origin)
//   ViewerServer   the HTTP front
//   ViewerState    the session protocol: the page's messages and starting state
//   EventFanout    the bounded update streams
//   Pacer, LatenessStats  virtual time paced to the wall clock, and how late it ran
//   PluginFiles    the private copies of the plugin files, and their watch
//   CommandGate    the page's commands admitted, with their HTTP codes, and queued
//   SessionReplay  a rewind's or reload's restart, and the session's stimuli it replays
// This class is the run's LiveSession: on the main task it takes the queued
// commands and turns them into stimuli and pacing in advance().
//
// Rewind and reload rest on one mechanism (SessionReplay): the run is ended
// (its end kept from the session's trace), and a new run of the model
// replays the session's stimuli up to a time at full speed, unseen by the
// pages, which then start again from the state it reached; the session goes
// on live from there. A reload first replays the session on the new files in
// a batch run of its own process (the trial, runTrial): only when that
// succeeds are the session's plugins swapped, so a plugin that does not
// load, crashes or throws leaves the session as it was.
//
// Threads: the HTTP threads never call a host service or a plugin. They
// check commands and queue them (CommandGate); the main task (the thread of
// run) takes them in advance(), publishes updates and keeps the state a new
// page starts from, all under short locks.
#ifndef VRX_HOST_VIEWER_H
#define VRX_HOST_VIEWER_H

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "vrx/host/CommandGate.h"
#include "vrx/host/EventFanout.h"
#include "vrx/host/LatenessStats.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/Pacer.h"
#include "vrx/host/PluginFiles.h"
#include "vrx/host/SessionReplay.h"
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
  // until the page quits or stop() is called. The run's exit code, or
  // kExitRuntime when a thread of the session's could not be started. The
  // trace goes to ViewerOptions::tracePath when set.
  int run(const RunOptions& options, std::string* error);
  // From a signal handler: async-signal-safe (one atomic store).
  void stop() { m_stop.store(true); }

  // LiveSession, main task.
  std::string pluginFile(const std::string& name, const std::string& path) override {
    return m_files.fileFor(name, path);
  }
  void started(const Model& model) override;
  void applied(const Stimulus& stimulus, bool own) override {
    m_replay.applied(stimulus, own);
    m_state.applied(stimulus.time);
  }
  // Any thread (a plugin may send an event from its own).
  void traced(const std::string& text, const std::string& json) override {
    if (!m_replay.discarding()) m_state.traced(text, json);
  }
  void values(std::uint64_t time, const std::vector<std::pair<std::uint32_t, std::string>>& changed) override {
    m_state.values(time, changed);
  }
  void image(std::uint32_t item, RgbImage pixels) override { m_state.image(item, std::move(pixels)); }
  bool advance(std::uint64_t now, std::uint64_t nextDue, std::uint64_t* until, std::vector<Stimulus>* stimuli) override;
  void finished(std::uint64_t end, const std::string& scenario) override {
    if (m_replay.restarting()) return;  // a run ended for a rewind or a reload: the session goes on
    m_state.setNow(end);  // the clock on the pages ends where the recording does
    m_state.setScenario(scenario);
  }

 private:
  // The figures of /api/stats and the pages' status message, at virtual time `now`.
  std::string statusJson(std::uint64_t now) const;
  // Takes the queued commands (under m_commandMutex), up to a rewind or
  // reload: true with it in `restart` when it was taken, which it is only
  // when no stimulus was taken before it.
  bool take(std::uint64_t now, std::uint64_t nextDue, std::vector<Stimulus>* stimuli, ViewerCommand* restart);
  // Main task, no lock held: true when the run is to end for `c`; else the
  // page was told why not.
  bool beginRestart(const ViewerCommand& c, std::uint64_t now);
  // The session replayed to `now` on the staged plugin files in a batch run
  // of its own process: 0, or its exit code with its failure line in `why`.
  int trialRun(std::uint64_t now, std::string* why);
  // The replay reached the restart's time: the pages start again from here.
  void replayed(std::uint64_t now);
  // Before the first run (the watch's thread is not a plugin's). A watch
  // that cannot be had leaves Reload to the page; false with one line in
  // `error` only when its thread could not be started.
  bool watchPluginFiles(std::string* error);
  // The -o file for the run about to start: the first run writes it in
  // place; a replay writes a new file beside it (m_traceNew), which takes its
  // place once the replay reaches its time (traceReplayed), so a stop or a
  // failure before then leaves the session's file as it was.
  void openTrace();
  void traceReplayed();
  void closeTrace();
  // Tells the pages which plugin files differ from the session's; whether any.
  bool showChangedFiles();
  void note(const char* what, bool ok, const std::string& text, const std::string& diff = std::string());
  std::string noteJson(const char* what, bool ok, const std::string& text, const std::string& diff);
  void publishStatus(std::uint64_t now, double wall);
  double wallMs() const;

  ViewerOptions m_options;
  ViewerAccess m_access;
  EventFanout m_fanout;
  ViewerState m_state;
  CommandGate m_gate;
  ViewerServer m_server;
  std::atomic<bool> m_stop{false};

  // The pacing the commands change, and the figures the pages are shown;
  // written by the main task, all under m_commandMutex (taken before the
  // gate's, never after).
  mutable std::mutex m_commandMutex;
  Pacer m_pacer;
  LatenessStats m_lateness;
  bool m_finishRequested = false;  // the main task took a finish or quit
  bool m_quitRequested = false;
  std::uint64_t m_commands = 0;  // stimuli accepted
  double m_lastStatus = 0;       // main task
  std::uint64_t m_restarts = 0;  // rewinds and reloads done (and reloads fallen back)
  double m_restartMs = 0;        // the last one's wall time, from taking its command to going on

  // The restart, main task only.
  RunOptions m_runOptions;
  double m_restartBegan = 0;  // wall ms
  SessionReplay m_replay;
  std::string m_watchFailure;  // told the page once it is there
  std::uint64_t m_notes = 0;
  std::mutex m_changedMutex;
  std::ofstream m_trace;       // main task
  std::string m_traceNew;      // a replay's file while it runs
  std::string m_traceTarget;   // the file it replaces

  PluginFiles m_files;  // last: its watch thread ends before what it calls goes
};

}  // namespace host
}  // namespace vrx

#endif
