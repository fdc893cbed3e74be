// The trace of a run: one line per event, as text ("t=100 commit: 1=42") or
// as JSON lines ({"t":100,"kind":"commit","text":"commit: 1=42",...}), one
// object per event. Every line is flushed when it is complete, so a crash
// in a plugin loses nothing that was written.
//
// A line is built with a TraceLine: its text with <<, and for JSON extra
// fields with field(). `kind` names the event in JSON (docs/runner.md lists
// them); the text form ignores it.
//
// Threads: lines are made on the main task, and on any thread that logs (a
// plugin's own thread may): write takes the trace's lock, so lines never mix.
// The set-up (clock, observer) belongs to the main task, before the run.
#ifndef VRX_HOST_TRACE_H
#define VRX_HOST_TRACE_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>

#include "vrx/host/SafeText.h"

namespace vrx {
namespace host {

enum class TraceFormat { kText, kJson };

class Trace {
 public:
  Trace(std::ostream& out, TraceFormat format) : m_out(out), m_format(format) {}

  // The virtual time written before each timed line.
  void setClock(std::function<std::uint64_t()> now) { m_now = std::move(now); }
  std::uint64_t now() const { return m_now ? m_now() : 0; }
  TraceFormat format() const { return m_format; }

  // A line's text is cut at kMaxTraceTextBytes (SafeText.h), with a note
  // of how much more there was; a JSON line whose fields take it past twice
  // that keeps its text and gives the fields' size instead of them.
  // Writes one finished line.
  void write(const char* kind, bool timed, const std::string& text, const nlohmann::json& fields);

  // Also hands every line to `observer`, as its text and as its JSON object
  // (the live viewer; batch runs have none and pay nothing for it).
  using Observer = std::function<void(const std::string& text, const std::string& json)>;
  void setObserver(Observer observer) { m_observer = std::move(observer); }
  // Whether lines need their JSON fields.
  bool wantsFields() const { return m_format == TraceFormat::kJson || m_observer != nullptr; }
  // A budget of bytes written (0: none), every byte of every line counted:
  // the line that takes the trace past it calls `over` once (the run then
  // stops). The shutdown's lines still go out after it, up to
  // kShutdownBytes more; lines past those (a plugin that keeps making them
  // inside one call, where the run cannot stop) are left out, and one line
  // says so.
  static constexpr std::uint64_t kShutdownBytes = 256 * 1024;
  void setBudget(std::uint64_t bytes, std::function<void()> over) {
    m_budget = bytes;
    m_over = std::move(over);
  }
  bool overBudget() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_budget != 0 && m_written > m_budget;
  }
  // Why the trace could not be written (a full disk, a closed stdout, a
  // pipe whose reader went away), as "<what> could not be written: <why>";
  // empty while every line went out. A stream without a buffer is a trace
  // nobody keeps (the viewer's without -o): writing to it is not a failure.
  // `failed` is called once, from the thread whose line failed, under the
  // trace's lock (the run then stops).
  void setFailureHandling(std::string what, std::function<void()> failed) {
    m_what = std::move(what);
    m_failed = std::move(failed);
  }
  std::string failure() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure;
  }

 private:
  mutable std::mutex m_mutex;  // one line at a time, whichever thread writes it
  std::ostream& m_out;
  TraceFormat m_format;
  std::function<std::uint64_t()> m_now;
  Observer m_observer;
  std::string m_failure;
  std::uint64_t m_budget = 0, m_written = 0;
  bool m_cut = false;  // past the budget and its shutdown's share: no more lines
  std::function<void()> m_over;
  std::string m_what = "the trace";
  std::function<void()> m_failed;
};

class TraceLine {
 public:
  TraceLine(Trace& trace, const char* kind, bool timed = true) : m_trace(trace), m_kind(kind), m_timed(timed) {}
  ~TraceLine() { m_trace.write(m_kind, m_timed, m_text.str(), m_fields); }
  TraceLine(const TraceLine&) = delete;
  TraceLine& operator=(const TraceLine&) = delete;

  template <class T>
  TraceLine& operator<<(const T& value) {
    m_text << value;
    return *this;
  }
  TraceLine& field(const char* key, nlohmann::json value) {
    if (m_trace.wantsFields()) m_fields[key] = std::move(value);
    return *this;
  }

 private:
  Trace& m_trace;
  const char* m_kind;
  bool m_timed;
  std::ostringstream m_text;
  nlohmann::json m_fields;  // stays null in the text format
};

}  // namespace host
}  // namespace vrx

#endif
