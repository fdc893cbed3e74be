/*
 * Passes what arrives on a descriptor on to stderr line by line, holding the newest complete line
 * back. read() feeds take(), which cuts the bytes into lines; endLine() sends out the line held
 * before and holds the new one. finish() drains the rest but leaves the last line held, so
 * flush(), passOnQuiet() or takeHeld() has to follow for it to go anywhere.
 */
#include "StderrRelay.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vrx/host/SafeText.h"

namespace vrx {
namespace host {

StderrRelay::~StderrRelay() {
  if (m_fd >= 0) ::close(m_fd);
}

// True means more may come: the pipe is dry for now or the limit is reached. End of file and other
// errors give false. The descriptor has to be non-blocking, or a dry pipe would stall the caller
// here.
bool StderrRelay::read() {
  char buffer[4096];
  // A writer as fast as the pipe never lets it run dry: the supervisor
  // looks at its child again after this much.
  for (std::size_t taken = 0; taken < kMaxReadAtOnce; taken += sizeof buffer) {
    const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
    if (n > 0) {
      take(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

void StderrRelay::passOnQuiet() {
  if (m_haveHeld && Clock::now() - m_heldSince >= kQuiet) flush();
}

void StderrRelay::finish() {
  const Clock::time_point end = Clock::now() + kDrain;
  while (read()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd fd{m_fd, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) break;  // quiet: nothing more comes
  }
  if (!m_partial.empty() || m_partialCut != 0) endLine();
}

void StderrRelay::flush() {
  if (m_haveHeld) write(m_held, m_heldCut);
  m_haveHeld = false;
}

std::string StderrRelay::takeHeld() {
  std::string held = m_haveHeld ? m_held : std::string();
  m_haveHeld = false;
  return held;
}

void StderrRelay::take(const char* data, std::size_t size) {
  // A piece at a time, up to each line's end: a flood costs the supervisor
  // little more than its reads.
  while (size != 0) {
    const char* end = static_cast<const char*>(std::memchr(data, '\n', size));
    const std::size_t piece = end != nullptr ? static_cast<std::size_t>(end - data) : size;
    // The inner min keeps the unsigned subtraction from wrapping. With room for 10 more bytes and
    // a piece of 25, 10 are kept and 15 counted as cut.
    const std::size_t kept = std::min(piece, kMaxLine - std::min(kMaxLine, m_partial.size()));
    m_partial.append(data, kept);
    m_partialCut += piece - kept;
    if (end == nullptr) return;
    endLine();
    data += piece + 1;
    size -= piece + 1;
  }
}

void StderrRelay::endLine() {
  flush();
  m_held.swap(m_partial);
  m_heldCut = m_partialCut;
  m_haveHeld = true;
  m_heldSince = Clock::now();
  m_partial.clear();
  m_partialCut = 0;
}

void StderrRelay::write(const std::string& text, std::uint64_t cut) {
  if (m_overBudget) return;
  std::string out = reportLine(text);
  if (cut != 0) out += " (" + std::to_string(cut) + " more bytes of this line cut)";
  out += "\n";
  // The line that would pass the budget is replaced whole by this notice, and later lines are
  // dropped.
  if (m_passed + out.size() > kBudget) {
    m_overBudget = true;
    out = "vrx-runner: the run's stderr passed " + std::to_string(kBudget >> 20) +
          " MiB: the rest of it is not shown\n";
  }
  m_passed += out.size();
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace host
}  // namespace vrx
