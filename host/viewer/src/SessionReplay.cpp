#include "vrx/host/SessionReplay.h"

#include <algorithm>
#include <sstream>

#include "vrx/host/ModelRun.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/SafeText.h"

namespace vrx {
namespace host {

namespace {

constexpr std::uint64_t kReplayStepMs = 1000;  // a replay's steps, in virtual ms: how soon a stop is seen
constexpr std::size_t kShownDiffBytes = 300;   // of each line the reload's note quotes

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string shownLine(const std::string& line) {
  return quoteText(cutText(line, kShownDiffBytes, CutMark::kEllipsis));
}

// "same trace", or the first line at which the trace `after` differs from
// `before`, with its time.
std::string firstDifference(const std::string& before, const std::string& after) {
  const std::vector<std::string> a = lines(before), b = lines(after);
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "same trace";
  const std::string& at = i < b.size() ? b[i] : a[i];
  std::string time;
  if (at.compare(0, 2, "t=") == 0) time = " (" + at.substr(0, at.find(' ')) + ")";
  return "first difference at line " + std::to_string(i + 1) + time + ": " +
         (i < a.size() ? shownLine(a[i]) : std::string("no line")) + " became " +
         (i < b.size() ? shownLine(b[i]) : std::string("no line"));
}

}  // namespace

std::vector<Stimulus> SessionReplay::appliedStimuli() const {
  std::vector<Stimulus> all;
  for (const auto& a : m_applied) all.push_back(a.first);
  return all;
}

void SessionReplay::beginRewind(std::uint64_t to) {
  m_restart = Kind::kRewind;
  m_to = to;
  m_paused = true;
  m_discarding = true;
}

void SessionReplay::beginReload(std::uint64_t now, bool paused, std::string trace) {
  m_restart = Kind::kReload;
  m_to = now;
  m_paused = paused;
  m_oldTrace = std::move(trace);
  m_discarding = true;
}

SessionReplay::Kind SessionReplay::runEnded(int code, const std::string& failure) {
  if (m_replaying) {
    // The new run ended before its replay reached the session's time. On
    // reloaded files: the session goes on with the files it had. Else
    // nothing is left to go on with.
    if (m_replayKind != Kind::kReload) return Kind::kNone;
    m_reloadFailure = failure;
    m_restart = Kind::kFallBack;
  } else if (m_restart == Kind::kNone) {
    return Kind::kNone;
  } else if (code != kExitOk) {
    m_restartFailure = failure;
  }
  // The run that ended for a restart is replaced: the session's stimuli up
  // to the restart's time are to be replayed (a fallback replays the ones
  // its reload did).
  if (m_restart != Kind::kFallBack) {
    m_replay.clear();
    m_dropped = 0;
    for (const auto& a : m_applied) {
      if (a.second) continue;  // the scenario's own apply again at their times
      if (a.first.time <= m_to)
        m_replay.push_back(a.first);
      else
        ++m_dropped;
    }
  }
  m_replayKind = m_restart;
  m_restart = Kind::kNone;
  m_applied.clear();
  m_replayNext = 0;
  m_replaying = true;
  return m_replayKind;
}

bool SessionReplay::step(std::uint64_t now, std::uint64_t* until, std::vector<Stimulus>* stimuli) {
  if (now >= m_to) return false;
  *until = std::min(m_to, now + kReplayStepMs);
  while (m_replayNext < m_replay.size() && m_replay[m_replayNext].time <= *until)
    stimuli->push_back(m_replay[m_replayNext++]);
  return true;
}

SessionReplay::Note SessionReplay::reached(std::uint64_t now, const std::function<std::string()>& trace) {
  m_replaying = false;
  Note note;
  note.kind = m_replayKind;
  note.paused = m_paused;
  switch (m_replayKind) {
    case Kind::kRewind:
      note.text = "rewound to t=" + std::to_string(now) + "; " + std::to_string(m_replay.size()) +
                  " stimuli kept, " + std::to_string(m_dropped) + " dropped";
      break;
    case Kind::kReload:
      note.what = "reload";
      note.diff = firstDifference(m_oldTrace, trace());
      note.text = "reloaded the plugins and replayed the session to t=" + std::to_string(now);
      break;
    default:
      note.what = "reload";
      note.ok = false;
      note.text = "reload refused, the session goes on with the plugins it had: " + m_reloadFailure;
      break;
  }
  if (!m_restartFailure.empty()) note.text += "; the run before it ended with: " + m_restartFailure;
  m_restartFailure.clear();
  m_oldTrace.clear();
  return note;
}

}  // namespace host
}  // namespace vrx
