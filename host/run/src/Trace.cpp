#include "vrx/host/Trace.h"

#include <time.h>

#include <cerrno>
#include <cstring>

#include "vrx/host/CallRecord.h"
#include "vrx/host/SafeText.h"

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
  if (whole.size() <= 2 * kMaxTraceTextBytes) return whole;
  nlohmann::json cut = nlohmann::json::object();
  if (timed) cut["t"] = t;
  cut["kind"] = kind;
  cut["text"] = text;
  cut["fieldBytes"] = whole.size();  // what the fields would have taken
  return compactJson(cut);
}

}  // namespace

void Trace::write(const char* kind, bool timed, const std::string& whole, const nlohmann::json& fields) {
  const std::string cut = whole.size() > kMaxTraceTextBytes ? cutText(whole, kMaxTraceTextBytes, CutMark::kCounted)
                                                             : std::string();
  const std::string& text = cut.empty() ? whole : cut;
  const std::uint64_t t = timed ? now() : 0;
  // A reader that pauses (or another thread's line stuck behind it) holds
  // the run here: that time is not the plugins'.
  OutsideWait outside;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_cut) return;
  if (m_budget != 0 && m_written > m_budget + kShutdownBytes) {
    m_cut = true;
    const std::string note = "trace cut: past its budget of " + std::to_string(m_budget >> 20) +
                             " MiB (--max-trace), the lines after this one are left out";
    m_out << (m_format == TraceFormat::kText ? "t=" + std::to_string(t) + " " + note
                                             : jsonLine("cut", true, t, note, nlohmann::json()))
          << "\n";
    m_out.flush();
    return;
  }
  if (m_out.rdbuf() == nullptr) {  // kept by nobody but the observer
    if (m_observer) {
      const std::string plain = (timed ? "t=" + std::to_string(t) + " " : std::string()) + text;
      m_observer(plain, jsonLine(kind, timed, t, text, fields));
    }
    return;
  }
  const bool wasGood = m_out.good();  // else errno below is not this line's
  errno = 0;
  std::string plain, json;  // both for an observer, which sees them after errno is read
  std::uint64_t bytes = 0;    // of this line, for the budget
  if (m_observer) {
    plain = (timed ? "t=" + std::to_string(t) + " " : std::string()) + text;
    json = jsonLine(kind, timed, t, text, fields);
    const std::string& written = m_format == TraceFormat::kText ? plain : json;
    m_out << written << "\n";
    bytes = written.size() + 1;
  } else if (m_format == TraceFormat::kText) {  // streamed: a commit line may be megabytes
    const std::string time = timed ? "t=" + std::to_string(t) + " " : std::string();
    m_out << time << text << "\n";
    bytes = time.size() + text.size() + 1;
  } else {
    const std::string line = jsonLine(kind, timed, t, text, fields);
    m_out << line << "\n";
    bytes = line.size() + 1;
  }
  m_out.flush();
  const int error = errno;
  if (m_observer) m_observer(plain, json);
  if (m_budget != 0) {
    const std::uint64_t before = m_written;
    m_written += bytes;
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
