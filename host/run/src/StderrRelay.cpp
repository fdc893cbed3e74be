#include "StderrRelay.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "vrx/host/SafeText.h"

namespace vrx {
namespace host {

StderrRelay::~StderrRelay() {
  if (m_fd >= 0) ::close(m_fd);
}

bool StderrRelay::read() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
    if (n > 0) {
      take(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void StderrRelay::finish() {
  while (read()) {
    pollfd fd{m_fd, POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) break;  // a process the child started still holds the pipe
  }
  if (!m_partial.empty()) line(m_partial), m_partial.clear();
}

void StderrRelay::flush() {
  if (m_haveHeld) write(m_held);
  m_haveHeld = false;
}

std::string StderrRelay::takeHeld() {
  std::string held = m_haveHeld ? m_held : std::string();
  m_haveHeld = false;
  return held;
}

void StderrRelay::take(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n' || m_partial.size() >= kMaxLine) {
      line(m_partial);
      m_partial.clear();
      if (data[i] == '\n') continue;
    }
    m_partial += data[i];
  }
}

void StderrRelay::line(const std::string& text) {
  flush();
  m_held = text;
  m_haveHeld = true;
}

void StderrRelay::write(const std::string& text) {
  const std::string out = reportLine(text) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace host
}  // namespace vrx
