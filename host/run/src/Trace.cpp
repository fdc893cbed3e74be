#include "vrx/host/Trace.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "vrx/host/CallRecord.h"
#include "vrx/host/ModelText.h"

namespace vrx {
namespace host {

namespace {

std::string jsonLine(const char* kind, bool timed, std::uint64_t t, const std::string& text,
                     const nlohmann::json& fields) {
  nlohmann::json line = nlohmann::json::object();
  if (timed) line["t"] = t;
  line["kind"] = kind;
  line["text"] = text;
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) line[it.key()] = it.value();
  std::string whole = compactJson(line);
  if (whole.size() <= 2 * Trace::kMaxLineBytes) return whole;
  nlohmann::json cut = nlohmann::json::object();
  if (timed) cut["t"] = t;
  cut["kind"] = kind;
  cut["text"] = text;
  cut["fieldBytes"] = whole.size();  // what the fields would have taken
  return compactJson(cut);
}

// `text` cut at the line bound (not inside a UTF-8 sequence), with a note.
std::string boundedText(const std::string& text) {
  if (text.size() <= Trace::kMaxLineBytes) return text;
  const std::size_t end = utf8Cut(text, Trace::kMaxLineBytes);
  return text.substr(0, end) + "... (" + std::to_string(text.size() - end) + " more bytes cut)";
}

// A write into a pipe whose reader went away raises SIGPIPE. The runner
// ignores it, but a plugin (or a library it uses) may have put the default
// action back, which would end the run as a crash of whatever plugin call
// was writing. While one lives, SIGPIPE is blocked on this thread, and one
// that the writes raised is taken before it is unblocked: the failed write's
// EPIPE is the trace's failure, the host's own.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &m_pipe, &m_before);
    sigset_t pending;
    m_wasPending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalHeld() {
    if (!m_wasPending) {
      const timespec now{0, 0};
      while (::sigtimedwait(&m_pipe, nullptr, &now) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t m_pipe, m_before;
  bool m_wasPending = false;
};

}  // namespace

void Trace::write(const char* kind, bool timed, const std::string& whole, const nlohmann::json& fields) {
  const std::string cutText = whole.size() > kMaxLineBytes ? boundedText(whole) : std::string();
  const std::string& text = cutText.empty() ? whole : cutText;
  const std::uint64_t t = timed ? now() : 0;
  // A reader that pauses (or another thread's line stuck behind it) holds
  // the run here: that time is not the plugins'.
  OutsideWait outside;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_out.rdbuf() == nullptr) {  // kept by nobody but the observer
    if (m_observer) {
      const std::string plain = (timed ? "t=" + std::to_string(t) + " " : std::string()) + text;
      m_observer(plain, jsonLine(kind, timed, t, text, fields));
    }
    return;
  }
  const bool wasGood = m_out.good();  // else errno below is not this line's
  PipeSignalHeld quietPipe;
  errno = 0;
  std::string plain, json;  // both for an observer, which sees them after errno is read
  if (m_observer) {
    plain = (timed ? "t=" + std::to_string(t) + " " : std::string()) + text;
    json = jsonLine(kind, timed, t, text, fields);
    m_out << (m_format == TraceFormat::kText ? plain : json) << "\n";
  } else if (m_format == TraceFormat::kText) {  // streamed: a commit line may be megabytes
    if (timed) m_out << "t=" << t << " ";
    m_out << text << "\n";
  } else {
    m_out << jsonLine(kind, timed, t, text, fields) << "\n";
  }
  m_out.flush();
  const int error = errno;
  if (m_observer) m_observer(plain, json);
  if (m_budget != 0) {
    const std::uint64_t before = m_written;
    m_written += text.size() + 16;  // the text and the time, near enough for a budget in MiB
    if (before <= m_budget && m_written > m_budget && m_over) m_over();
  }
  if (!m_out && m_failure.empty()) {
    m_failure = m_what + " could not be written" +
                (wasGood && error != 0 ? std::string(": ") + std::strerror(error) : std::string());
    if (m_failed) m_failed();
  }
}

}  // namespace host
}  // namespace vrx
