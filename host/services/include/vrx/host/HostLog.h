// The stand-in host's log: printf-style formatting; each line goes to the
// sink (the runner's trace) when one is set, else it is kept with its level
// for tests. Bounded: a line holds at most kMaxLogLineBytes (SafeText.h:
// the rest is cut, and the line says how much), and at most kMaxKeptLines
// lines are kept (the oldest go first), so a plugin that logs without end
// costs constant memory.
// Thread-safe: lines from several threads reach the sink one at a time.
#ifndef VRX_HOST_HOSTLOG_H
#define VRX_HOST_HOSTLOG_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vrx/diagnostic/Log.h"

namespace vrx {
namespace host {

struct LogLine {
  int level;
  std::string text;
  bool operator==(const LogLine& o) const { return level == o.level && text == o.text; }
};

class HostLog : public diagnostic::Log {
 public:
  static constexpr std::size_t kMaxKeptLines = 100000;

  void log(int level, const char* format, ...) override __attribute__((format(printf, 3, 4)));

  std::vector<LogLine> lines() const;
  void clear();
  using Sink = std::function<void(const LogLine&)>;
  void setSink(Sink sink);

 private:
  mutable std::mutex m_mutex;
  // Only while there is no sink; a ring once full, the oldest at m_oldest.
  std::vector<LogLine> m_lines;
  std::size_t m_oldest = 0;
  Sink m_sink;
};

}  // namespace host
}  // namespace vrx

#endif
