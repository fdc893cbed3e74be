#include "vrx/host/TraceOutput.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace vrx {
namespace host {

namespace {

// The process's one TraceOutput, for the fork handler. Written on the main
// thread before and after the run; read by the handler in a new process,
// where only the forking thread exists.
TraceOutput* g_output = nullptr;

void onForkInChild() { TraceOutput::forgetInForkedCopy(); }

constexpr std::size_t kBufferBytes = 64 * 1024;

// A write into a pipe whose reader went away raises SIGPIPE. The runner
// ignores it, but a plugin (or a library it uses) may have put the default
// action back, which would end the run as a crash of whatever plugin call
// was writing. So the thread that writes the trace has SIGPIPE blocked, once
// and for good (the runner's processes take EPIPE, not the signal, in any
// case; a child the process layer starts begins with no signal blocked),
// and the SIGPIPE a failed write raised is taken at once: the write's EPIPE
// is the trace's failure, the host's own. Nothing of it on a write that
// goes through.
sigset_t pipeSignal() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  return pipe;
}
void holdPipeSignal() {
  thread_local bool held = false;
  if (held) return;
  const sigset_t pipe = pipeSignal();
  held = ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
}
void takeRaisedPipeSignal() {
  const sigset_t pipe = pipeSignal();
  const timespec now{0, 0};
  while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
  }
}

}  // namespace

TraceOutput::Buffer::Buffer() : m_bytes(kBufferBytes) { setp(m_bytes.data(), m_bytes.data() + m_bytes.size()); }

void TraceOutput::Buffer::adopt(int fd) {
  m_fd = fd;
  m_owner = ::getpid();
}

void TraceOutput::Buffer::forget() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  setp(m_bytes.data(), m_bytes.data() + m_bytes.size());
}

bool TraceOutput::Buffer::writeAll(const char* data, std::size_t size) {
  // Not this process's trace any more (a copy a plugin made): the bytes go nowhere.
  if (m_fd < 0 || ::getpid() != m_owner) return true;
  holdPipeSignal();
  while (size > 0) {
    const ssize_t n = ::write(m_fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      takeRaisedPipeSignal();
      errno = EPIPE;
    }
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool TraceOutput::Buffer::drain() {
  const std::size_t held = static_cast<std::size_t>(pptr() - pbase());
  setp(m_bytes.data(), m_bytes.data() + m_bytes.size());
  return writeAll(m_bytes.data(), held);
}

TraceOutput::Buffer::int_type TraceOutput::Buffer::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize TraceOutput::Buffer::xsputn(const char* data, std::streamsize size) {
  const std::size_t n = static_cast<std::size_t>(size);
  if (n <= static_cast<std::size_t>(epptr() - pptr())) {
    std::memcpy(pptr(), data, n);
    pbump(static_cast<int>(n));
    return size;
  }
  // A long text (a commit line of megabytes) goes out as it is.
  if (!drain() || !writeAll(data, n)) return 0;
  return size;
}

int TraceOutput::Buffer::sync() { return drain() ? 0 : -1; }

TraceOutput::TraceOutput() : m_stream(&m_buffer) {
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, &onForkInChild); });
  g_output = this;
}

TraceOutput::~TraceOutput() {
  close();
  if (g_output == this) g_output = nullptr;
}

void TraceOutput::open(int file) {
  const int fd = file >= 0 ? file : ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd < 0) {
    m_stream.setstate(std::ios::badbit);
    return;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  m_buffer.adopt(fd);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

void TraceOutput::close() {
  const int fd = m_buffer.fd();
  if (fd < 0) return;
  m_stream.flush();
  errno = 0;
  if (::close(fd) != 0 && errno != EINTR) m_stream.setstate(std::ios::badbit);
  m_buffer.adopt(-1);
}

void TraceOutput::forgetInForkedCopy() {
  if (g_output != nullptr) g_output->m_buffer.forget();
}

}  // namespace host
}  // namespace vrx
