// The run's stderr, relayed by the supervising parent line by line, escaped
// as the runner's own lines. The newest complete line is held back: when the
// child ends without its own last line, what it wrote last (the dynamic
// loader's complaint, say) goes into the one line the parent writes instead
// of standing beside it.
//
// Owns the pipe's reading end (non-blocking), closed on destruction.
// Threads: the supervisor's one thread.
#ifndef VRX_HOST_STDERRRELAY_H
#define VRX_HOST_STDERRRELAY_H

#include <cstddef>
#include <string>

namespace vrx {
namespace host {

class StderrRelay {
 public:
  explicit StderrRelay(int fd) : m_fd(fd) {}
  ~StderrRelay();
  StderrRelay(const StderrRelay&) = delete;
  StderrRelay& operator=(const StderrRelay&) = delete;
  int fd() const { return m_fd; }
  // Reads what is there without waiting; false once the pipe is closed.
  bool read();
  // After the child ended: what is left, then the held line is written, or
  // handed back to be folded into the parent's line.
  void finish();
  void flush();
  std::string takeHeld();

 private:
  static constexpr std::size_t kMaxLine = 64 * 1024;  // a longer one is relayed in pieces
  void take(const char* data, std::size_t size);
  void line(const std::string& text);
  static void write(const std::string& text);

  int m_fd;
  std::string m_partial;
  std::string m_held;
  bool m_haveHeld = false;
};

}  // namespace host
}  // namespace vrx

#endif
