/*
 * Formats printf-style messages into lines and either hands them to a sink or keeps the latest
 * ones in a ring of kMaxKeptLines. Formatting happens before the lock is taken; the sink, the
 * lines and the ring position share one mutex. The sink runs with that mutex held, and it is not
 * recursive, so a sink must not call back into the same log.
 */
#include "vrx/host/HostLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "vrx/host/SafeText.h"

namespace vrx {
namespace host {

void HostLog::log(int level, const char* format, ...) {
  LogLine line{level, std::string()};
  if (format != nullptr) {
    char small[256];
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so a second pass needs its own copy, taken beforehand.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    // A length of 255 still fits, with the ending zero. A negative length means a formatting error
    // and leaves the text empty, but the line is still logged.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
      line.text.assign(small, static_cast<std::size_t>(n));
    } else if (n >= 0) {
      // Formatted only one byte past the bound: enough to see whether the
      // bound falls inside a character, which then goes whole.
      const std::size_t whole = static_cast<std::size_t>(n);
      const std::size_t formatted = std::min(whole, kMaxLogLineBytes + 1);
      // One extra byte for the ending zero that vsnprintf writes; the second resize drops it
      // again.
      line.text.resize(formatted + 1);
      std::vsnprintf(&line.text[0], line.text.size(), format, again);
      line.text.resize(formatted);
      line.text = cutText(line.text, kMaxLogLineBytes, CutMark::kCounted, whole);
    }
    va_end(again);
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_sink) {
    m_sink(line);
    return;
  }
  if (m_lines.size() < kMaxKeptLines) {
    m_lines.push_back(std::move(line));
    return;
  }
  // The ring is full, so the oldest line is replaced. With room for three, d after a, b, c gives
  // d, b, c and m_oldest 1; lines() then returns b, c, d.
  m_lines[m_oldest] = std::move(line);
  m_oldest = (m_oldest + 1) % kMaxKeptLines;
}

std::vector<LogLine> HostLog::lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<LogLine> inOrder(m_lines.begin() + static_cast<std::ptrdiff_t>(m_oldest), m_lines.end());
  inOrder.insert(inOrder.end(), m_lines.begin(), m_lines.begin() + static_cast<std::ptrdiff_t>(m_oldest));
  return inOrder;
}

void HostLog::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.clear();
  // Must go back to 0 with the lines, since lines() uses it as an offset into them.
  m_oldest = 0;
}

void HostLog::setSink(Sink sink) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sink = std::move(sink);
}

}  // namespace host
}  // namespace vrx
