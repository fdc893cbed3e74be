// The stand-in host's log: printf-style formatting, every line kept with its
// level for tests and handed to an optional sink (the runner's trace).
// Thread-safe.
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
  void log(int level, const char* format, ...) override __attribute__((format(printf, 3, 4)));

  std::vector<LogLine> lines() const;
  void clear();
  using Sink = std::function<void(const LogLine&)>;
  void setSink(Sink sink);

 private:
  mutable std::mutex m_mutex;
  std::vector<LogLine> m_lines;
  Sink m_sink;
};

}  // namespace host
}  // namespace vrx

#endif
