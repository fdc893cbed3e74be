// A served session's restarts. A rewind or a reload ends the run (its end
// is not the session's), and a new run of the model replays the session's
// stimuli up to a time at full speed; the session goes on live from there.
//   rewind to T   the session's stimuli after T are dropped; the session
//                 goes on paused at T
//   reload at T   the run on the new files replays every stimulus to T; when
//                 that run fails before T, the session falls back: one more
//                 run replays the same stimuli on the files it had
// The model scenario's own stimuli are never replayed from here: each run
// applies them again at their times.
//
// This class keeps the restart's state and the session's stimuli; the
// viewer ends and starts the runs, and says what the pages see.
//
// Threads: the main task, but for discarding() (any thread: a plugin's
// thread may trace while the run ends).
#ifndef VRX_HOST_SESSIONREPLAY_H
#define VRX_HOST_SESSIONREPLAY_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vrx/host/ModelFiles.h"

namespace vrx {
namespace host {

class SessionReplay {
 public:
  enum class Kind { kNone, kRewind, kReload, kFallBack };

  // Each stimulus as the running run applies it, the scenario's own (`own`)
  // too, in the order of the recording.
  void applied(const Stimulus& stimulus, bool own) { m_applied.emplace_back(stimulus, own); }
  // Every stimulus the running run applied, in order (what a trial replays).
  std::vector<Stimulus> appliedStimuli() const;

  // The run now going is to end for a rewind to `to` (at most the session's
  // time).
  void beginRewind(std::uint64_t to);
  // ... or for a reload at `now`: `paused` says how the session goes on after
  // it, `trace` is the session's text trace before it.
  void beginReload(std::uint64_t now, bool paused, std::string trace);
  // A restart was begun: the run now ending is left for it.
  bool restarting() const { return m_restart != Kind::kNone; }
  // The lines of a run ending for a restart are not the session's.
  bool discarding() const { return m_discarding.load(); }
  // A run is about to start.
  void runStarting() { m_discarding = false; }

  // A run ended, with `code` and its failure line, not stopped. The kind of
  // the replay the next run is to make, or kNone when the session ends (a
  // run not left for a restart, or one that did not reach the time of a
  // rewind or of a fallen back reload). kFallBack: the staged files are to
  // be dropped.
  Kind runEnded(int code, const std::string& failure);

  bool replaying() const { return m_replaying; }
  // While replaying: false once `now` reached the replay's time; else true
  // with the run's next step, to `until`, and the stimuli due by then.
  bool step(std::uint64_t now, std::uint64_t* until, std::vector<Stimulus>* stimuli);
  // The session's stimuli the replay applies again (admitted once already).
  const std::vector<Stimulus>& replayed() const { return m_replay; }

  struct Note {
    Kind kind = Kind::kNone;
    const char* what = "rewind";  // "rewind" or "reload"
    bool ok = true;
    std::string text;
    std::string diff;    // a reload's: the first line of the trace that differs
    bool paused = true;  // how the session goes on
  };
  // The replay reached `now`: what the pages are told. `trace` gives the
  // session's text trace now (asked for by a reload only).
  Note reached(std::uint64_t now, const std::function<std::string()>& trace);

 private:
  Kind m_restart = Kind::kNone;  // asked for: the run now ending is left for it
  Kind m_replayKind = Kind::kNone;
  std::uint64_t m_to = 0;
  bool m_paused = false;
  std::atomic<bool> m_discarding{false};
  std::vector<std::pair<Stimulus, bool>> m_applied;  // this run's stimuli, and whether the scenario's own
  bool m_replaying = false;
  std::vector<Stimulus> m_replay;  // the session's stimuli to apply again, in order
  std::size_t m_replayNext = 0;
  std::size_t m_dropped = 0;      // the session's stimuli after the rewind's time
  std::string m_oldTrace;         // the session's trace before a reload
  std::string m_restartFailure;   // how the run left for the restart ended, when it failed
  std::string m_reloadFailure;    // why the reloaded files failed (kFallBack)
};

}  // namespace host
}  // namespace vrx

#endif
