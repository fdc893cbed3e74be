// The run's stderr, relayed by the supervising parent line by line, escaped
// as the runner's own lines. The newest complete line is held back for a
// moment: when the child ends without its own last line right after it,
// what it wrote last (the dynamic loader's complaint, say) goes into the one
// line the parent writes instead of standing beside it; while the child
// lives, a line held for kQuiet goes out (a served runner's one warning must
// not wait for the session's end).
//
// Bounded: a line is cut once, with a note of how much of it was left out,
// at kMaxLine; after kBudget bytes the relay says so once and passes nothing
// more on (it still reads, so the child never blocks on its stderr); what
// is left after the child ended is read for at most kDrain.
//
// Owns the pipe's reading end (non-blocking), closed on destruction.
// Threads: the supervisor's one thread.
#ifndef VRX_HOST_STDERRRELAY_H
#define VRX_HOST_STDERRRELAY_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vrx {
namespace host {

class StderrRelay {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxLine = 4096;  // bytes of a line kept, as a runner line keeps
  static constexpr std::uint64_t kBudget = 1 << 20;  // bytes passed on in all
  static constexpr std::chrono::milliseconds kQuiet{500};
  static constexpr std::chrono::milliseconds kDrain{500};
  static constexpr std::size_t kMaxReadAtOnce = 256 * 1024;  // bytes one read() takes at most

  explicit StderrRelay(int fd) : m_fd(fd) {}
  ~StderrRelay();
  StderrRelay(const StderrRelay&) = delete;
  StderrRelay& operator=(const StderrRelay&) = delete;
  int fd() const { return m_fd; }
  // Reads what is there (at most kMaxReadAtOnce) without waiting; false
  // once the pipe is closed.
  bool read();
  // While the child lives: the held line goes out once it was held kQuiet.
  void passOnQuiet();
  // After the child ended: what is left (for at most kDrain: a process the
  // child started may hold the pipe and keep writing), then the held line
  // is written, or handed back to be folded into the parent's line.
  void finish();
  void flush();
  std::string takeHeld();

 private:
  void take(const char* data, std::size_t size);
  void endLine();
  void write(const std::string& text, std::uint64_t cut);

  int m_fd;
  std::string m_partial;
  std::uint64_t m_partialCut = 0;  // bytes of the line being read past kMaxLine
  std::string m_held;
  std::uint64_t m_heldCut = 0;
  bool m_haveHeld = false;
  Clock::time_point m_heldSince;
  std::uint64_t m_passed = 0;  // bytes passed on
  bool m_overBudget = false;
};

}  // namespace host
}  // namespace vrx

#endif
