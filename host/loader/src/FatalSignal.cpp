/*
 * Reports a crash from inside the signal handler and then ends the process. Everything the handler
 * needs is static and set up beforehand: the caller's report options, the record it fills and a
 * flag that lets a single thread report. The record is offered to the supervisor first, and stderr
 * is used only when there is none.
 */
#include "vrx/host/FatalSignal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "vrx/host/CallRecord.h"
#include "vrx/host/ExitCodes.h"
#include "vrx/host/FailureRecord.h"
#include "vrx/host/PluginSet.h"

namespace vrx {
namespace host {

namespace {

FatalSignalReport g_report;
// Never cleared, since the process does not outlive a report.
std::atomic<bool> g_reporting{false};
FailureRecord g_failure;  // static: the handler may run on a small stack

// Loops because write may take only part of the text.
void writeAll(const char* text, std::size_t size) {
  while (size != 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, size);
    if (n <= 0) return;  // nowhere to say it: the supervisor, if any, has the record
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

void onFatalSignal(int signal, siginfo_t*, void* context) {
  if (g_reporting.exchange(true)) {
    for (;;) ::pause();  // another thread reports, and ends the process
  }
  const void* pc = interruptedCode(context);
  // Done before the failure is handed over, so the stack is already recorded when the supervisor
  // sees the failure.
  recordBacktrace(pc);
  FailureRecord& failure = g_failure;
  failure.kind = FailureRecord::kCrash;
  failure.exitCode = kExitPluginCrashed;
  failure.signal = signal;
  placeFault(&failure, pc);
  setField(failure.message, sizeof failure.message, "crashed: ");
  // The signal's name goes over the terminator of "crashed: ", at offset 9, with the field size
  // reduced to match.
  const std::size_t at = std::strlen(failure.message);
  setField(failure.message + at, sizeof failure.message - at, signalName(signal));
  if (!handToSupervisor(failure)) {
    if (publishedCalls() != nullptr) {
      // Supervised, but the shared record takes nothing (a wild write
      // reached it): dying of the signal says it to the supervisor.
      ::signal(signal, SIG_DFL);
      ::raise(signal);  // taken when the handler returns
      return;
    }
    const char* prefix = g_report.linePrefix != nullptr ? g_report.linePrefix() : "vrx-runner: ";
    char line[1024];
    std::size_t n = 0;
    // Leaves at least two bytes, for the formatter's terminator and the newline.
    for (; prefix != nullptr && prefix[n] != '\0' && n + 2 < sizeof line; ++n) line[n] = prefix[n];
    // The size passed holds back one byte, so the newline, which replaces the terminator, lands at
    // index 1022 at the latest.
    n += formatFailureLine(failure, line + n, sizeof line - n - 1);
    line[n++] = '\n';
    writeAll(line, n);
  }
  if (g_report.afterLine != nullptr) g_report.afterLine(pc);
  // _exit runs no exit handlers and flushes no stdio, which could fault or hang in a crashed
  // process.
  if (g_report.exitWithCode) ::_exit(failure.exitCode);
  ::signal(signal, SIG_DFL);
  ::raise(signal);  // taken when the handler returns
}

}  // namespace

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "segmentation fault";
    case SIGBUS: return "bus error";
    case SIGFPE: return "arithmetic fault";
    case SIGILL: return "illegal instruction";
    case SIGABRT: return "abort";
    case SIGTRAP: return "trace trap (SIGTRAP)";
    case SIGSYS: return "bad system call (SIGSYS)";
    case SIGXCPU: return "CPU time limit (SIGXCPU)";
    case SIGXFSZ: return "file size limit (SIGXFSZ)";
    case SIGUSR1: return "signal SIGUSR1";
    case SIGUSR2: return "signal SIGUSR2";
    case SIGPIPE: return "broken pipe (SIGPIPE)";
    case SIGALRM: return "alarm (SIGALRM)";
    case SIGHUP: return "hang-up (SIGHUP)";
    case SIGINT: return "interrupted (SIGINT)";
    case SIGTERM: return "terminated (SIGTERM)";
    case SIGKILL: return "killed (SIGKILL)";
    default: return "fatal signal";
  }
}

void installFatalSignalReport(const FatalSignalReport& report) {
  // Stored before the handlers are installed, as a signal may come right after.
  g_report = report;
  if (report.alternateStack) {
    // Static because the kernel keeps using it after this call. sigaltstack covers the calling
    // thread only.
    static char alternateStack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    sigaltstack(&stack, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = &onFatalSignal;
  // SA_SIGINFO supplies the context that interruptedCode reads; without SA_ONSTACK the handler
  // would start on the overflowed stack.
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | (report.alternateStack ? SA_ONSTACK : 0);
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(signal, &action, nullptr);
  prepareBacktrace();
}

}  // namespace host
}  // namespace vrx
