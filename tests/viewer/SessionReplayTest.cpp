// The session's replay alone, the runs played by the test: which of the
// session's stimuli a rewind keeps, how the replay hands them back to the
// run, and how a reload whose replay fails falls back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vrx/host/ModelRun.h"
#include "vrx/host/SessionReplay.h"

namespace {

using vrx::host::SessionReplay;
using vrx::host::Stimulus;
using Kind = SessionReplay::Kind;

Stimulus setAt(std::uint64_t time) {
  Stimulus s;
  s.time = time;
  s.item = 0;
  s.words = std::to_string(time);
  return s;
}

std::vector<std::uint64_t> times(const std::vector<Stimulus>& stimuli) {
  std::vector<std::uint64_t> out;
  for (const Stimulus& s : stimuli) out.push_back(s.time);
  return out;
}

// The run's side of a replay: steps from `now` until the replay reaches its
// time, checking that each step hands over the stimuli of (now, until] in
// order; every stimulus it applied, as the run applies them.
std::vector<Stimulus> replayAll(SessionReplay& replay, std::uint64_t now = 0) {
  std::vector<Stimulus> applied;
  for (int steps = 0; steps < 100000; ++steps) {
    std::uint64_t until = now;
    std::vector<Stimulus> due;
    if (!replay.step(now, &until, &due)) return applied;
    EXPECT_GT(until, now);
    for (const Stimulus& s : due) {
      EXPECT_GT(s.time, now) << "a stimulus before the step";
      EXPECT_LE(s.time, until) << "a stimulus after the step";
      applied.push_back(s);
      replay.applied(s, false);
    }
    now = until;
  }
  ADD_FAILURE() << "the replay never reached its time";
  return applied;
}

// The session's stimuli at 500, 1000 and 1500, the scenario's own at 100
// and 1200: a rewind keeps the session's up to its time, that time
// included, drops the rest, and never replays the scenario's own (the new
// run applies those itself).
TEST(SessionReplayTest, ARewindKeepsTheSessionsStimuliUpToItsTime) {
  struct Case {
    std::uint64_t to;
    std::vector<std::uint64_t> kept;
    std::size_t dropped;
  } cases[] = {
      {0, {}, 3}, {499, {}, 3}, {500, {500}, 2}, {1000, {500, 1000}, 1}, {1499, {500, 1000}, 1},
      {1500, {500, 1000, 1500}, 0}, {2600, {500, 1000, 1500}, 0},
  };
  for (const Case& c : cases) {
    SessionReplay replay;
    for (std::uint64_t t : {100, 500, 1000, 1200, 1500}) replay.applied(setAt(t), t == 100 || t == 1200);
    replay.beginRewind(c.to);
    EXPECT_TRUE(replay.restarting());
    EXPECT_EQ(replay.runEnded(vrx::host::kExitOk, ""), Kind::kRewind) << c.to;
    EXPECT_EQ(times(replay.replayed()), c.kept) << c.to;
    EXPECT_EQ(times(replayAll(replay)), c.kept) << "the replay hands back what it kept, to " << c.to;
    const SessionReplay::Note note = replay.reached(c.to, [] { return std::string("unused"); });
    EXPECT_FALSE(replay.replaying());
    EXPECT_EQ(note.text, "rewound to t=" + std::to_string(c.to) + "; " + std::to_string(c.kept.size()) +
                             " stimuli kept, " + std::to_string(c.dropped) + " dropped");
    EXPECT_STREQ(note.what, "rewind");
    EXPECT_TRUE(note.ok);
    EXPECT_TRUE(note.paused) << "a rewound session goes on paused";
  }
}

// A second rewind judges the stimuli of the run that replayed the first:
// the ones it replayed and the ones applied live after it, each once.
TEST(SessionReplayTest, ARewindAfterARewindCountsEachStimulusOnce) {
  SessionReplay replay;
  for (std::uint64_t t : {500, 1000, 1500}) replay.applied(setAt(t), false);
  replay.beginRewind(1200);
  ASSERT_EQ(replay.runEnded(vrx::host::kExitOk, ""), Kind::kRewind);
  replay.applied(setAt(100), true);  // the new run's scenario stimulus
  replayAll(replay);
  replay.reached(1200, [] { return std::string(); });
  replay.applied(setAt(1300), false);  // live again
  replay.applied(setAt(1400), false);
  replay.beginRewind(1300);
  ASSERT_EQ(replay.runEnded(vrx::host::kExitOk, ""), Kind::kRewind);
  EXPECT_EQ(times(replay.replayed()), (std::vector<std::uint64_t>{500, 1000, 1300}));
  replayAll(replay);
  EXPECT_EQ(replay.reached(1300, [] { return std::string(); }).text, "rewound to t=1300; 3 stimuli kept, 1 dropped");
}

// A reload whose replay fails before its time falls back: one more run
// replays the same stimuli (not only those the failed run got to) on the
// files the session had, and the note says why. Should that run fail too,
// the session ends.
TEST(SessionReplayTest, AReloadWhoseReplayFailsFallsBackToTheSameStimuli) {
  SessionReplay replay;
  for (std::uint64_t t : {500, 1500}) replay.applied(setAt(t), false);
  replay.beginReload(2000, false, "old");
  ASSERT_EQ(replay.runEnded(vrx::host::kExitOk, ""), Kind::kReload);
  std::uint64_t until = 0;
  std::vector<Stimulus> due;
  ASSERT_TRUE(replay.step(0, &until, &due));
  ASSERT_EQ(times(due), std::vector<std::uint64_t>{500});
  replay.applied(due[0], false);  // then the run on the new files crashes
  EXPECT_EQ(replay.runEnded(vrx::host::kExitPluginCrashed, "crashed: segmentation fault"), Kind::kFallBack);
  EXPECT_EQ(times(replayAll(replay)), (std::vector<std::uint64_t>{500, 1500}));
  bool traceAsked = false;
  const SessionReplay::Note note = replay.reached(2000, [&] {
    traceAsked = true;
    return std::string();
  });
  EXPECT_EQ(note.kind, Kind::kFallBack);
  EXPECT_STREQ(note.what, "reload");
  EXPECT_FALSE(note.ok);
  EXPECT_EQ(note.text, "reload refused, the session goes on with the plugins it had: crashed: segmentation fault");
  EXPECT_FALSE(note.paused) << "the session goes on as it went before the reload";
  EXPECT_FALSE(traceAsked) << "no difference is shown for files not taken";

  SessionReplay again;
  again.applied(setAt(500), false);
  again.beginReload(2000, true, "old");
  ASSERT_EQ(again.runEnded(vrx::host::kExitOk, ""), Kind::kReload);
  ASSERT_EQ(again.runEnded(vrx::host::kExitPluginCrashed, "crashed"), Kind::kFallBack);
  EXPECT_EQ(again.runEnded(vrx::host::kExitPluginCrashed, "crashed"), Kind::kNone);
}

// The session ends with a run not left for a restart, and with the replay
// of a rewind that fails before its time: there is nothing to go back to.
TEST(SessionReplayTest, ARunNotLeftForARestartOrAFailedRewindEndsTheSession) {
  SessionReplay replay;
  replay.applied(setAt(500), false);
  EXPECT_FALSE(replay.restarting());
  EXPECT_EQ(replay.runEnded(vrx::host::kExitOk, ""), Kind::kNone);
  replay.beginRewind(600);
  ASSERT_EQ(replay.runEnded(vrx::host::kExitOk, ""), Kind::kRewind);
  EXPECT_EQ(replay.runEnded(vrx::host::kExitPluginThrew, "exception"), Kind::kNone);
}

// A reload taken: the note names the first line of the trace that differs,
// and how the run left for it ended when that failed.
TEST(SessionReplayTest, AReloadsNoteShowsTheFirstDifferenceAndTheEndOfTheRunBefore) {
  SessionReplay replay;
  replay.applied(setAt(5), false);
  replay.beginReload(10, true, "load plugin p\nt=5 commit: 1=6\nend\n");
  ASSERT_EQ(replay.runEnded(vrx::host::kExitRuntime, "plugin p leaks a component"), Kind::kReload);
  replayAll(replay);
  const SessionReplay::Note note = replay.reached(10, [] { return std::string("load plugin p\nt=5 commit: 1=7\n"); });
  EXPECT_TRUE(note.ok);
  EXPECT_EQ(note.kind, Kind::kReload);
  EXPECT_EQ(note.text,
            "reloaded the plugins and replayed the session to t=10; the run before it ended with: plugin p leaks a "
            "component");
  EXPECT_EQ(note.diff, "first difference at line 2 (t=5): \"t=5 commit: 1=6\" became \"t=5 commit: 1=7\"");
  EXPECT_TRUE(note.paused);
}

}  // namespace
