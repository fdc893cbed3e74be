// The trace's descriptor is written by the process that opened it alone: a
// copy of the process made by fork has it closed (the fork handler), so it
// neither writes a byte nor keeps the trace's reader waiting while it lives
// on; a copy made by a raw clone, which runs no handler, still holds it but
// writes nothing through it. Each case runs in a process of its own, since
// opening a TraceOutput points descriptor 1 at stderr.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "vrx/host/TraceOutput.h"

namespace {

using vrx::host::TraceOutput;

pid_t forkCopy() { return ::fork(); }
// A copy the C library knows nothing of: no fork handler runs in it.
pid_t cloneCopy() { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr)); }

struct Traced {
  std::string bytes;  // what the trace's reader got
  bool ended = false;  // the reader saw the end while the copy still lived (when it lives on)
  bool ran = false;    // the case ran to its end
};

// Writes "first\n" to a trace on a pipe; a copy made by `copy` writes
// "copy\n" through the same stream and, with `livesOn`, stays until the
// reader has read to the end; then "last\n" and the trace is closed.
Traced traceWithACopy(pid_t (*copy)(), bool livesOn) {
  Traced traced;
  int trace[2], release[2];
  if (::pipe(trace) != 0 || ::pipe(release) != 0) return traced;
  const pid_t isolated = ::fork();
  if (isolated == 0) {
    ::close(trace[0]);
    ::close(release[1]);
    TraceOutput output;
    output.open(trace[1]);
    output.stream() << "first\n" << std::flush;
    const pid_t child = copy();
    if (child == 0) {
      output.stream() << "copy\n" << std::flush;
      char c;
      if (livesOn) (void)::read(release[0], &c, 1);  // until the reader is done
      ::_exit(0);
    }
    if (child < 0) ::_exit(2);
    int status = 0;
    if (!livesOn) ::waitpid(child, &status, 0);
    output.stream() << "last\n" << std::flush;
    output.close();
    if (livesOn) ::waitpid(child, &status, 0);
    ::_exit(output.stream() ? 0 : 3);
  }
  ::close(trace[1]);
  ::close(release[0]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{trace[0], POLLIN, 0};
    if (::poll(&fd, 1, 50) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(trace[0], buffer, sizeof buffer);
    if (n <= 0) {
      traced.ended = n == 0;
      break;
    }
    traced.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(release[1]);  // the copy may go now
  ::close(trace[0]);
  int status = 0;
  traced.ran = isolated > 0 && ::waitpid(isolated, &status, 0) == isolated && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
  return traced;
}

TEST(TraceOutputTest, ACopyOfTheProcessWritesNothingIntoTheTrace) {
  const Traced forked = traceWithACopy(&forkCopy, true);
  EXPECT_TRUE(forked.ran) << "fork";
  EXPECT_EQ(forked.bytes, "first\nlast\n") << "fork";
  EXPECT_TRUE(forked.ended) << "fork: the copy, living on, kept the trace's reader waiting";

  const Traced cloned = traceWithACopy(&cloneCopy, false);
  EXPECT_TRUE(cloned.ran) << "raw clone";
  EXPECT_EQ(cloned.bytes, "first\nlast\n") << "raw clone";
}

}  // namespace
