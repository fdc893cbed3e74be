/*
 * Stop signals are taken synchronously: StopSignalBlock keeps them pending, and takeStop collects
 * them one at a time, called directly or by StopSignalThread's waiter. The block must exist before
 * other threads start, since they inherit its mask; a thread without it could receive the signal's
 * ordinary action.
 */
#include "vrx/host/StopSignals.h"

#include <pthread.h>

#include <utility>

namespace vrx {
namespace host {

sigset_t stopSignalSet() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  return stops;
}

StopSignalBlock::StopSignalBlock(bool children) : m_blocked(stopSignalSet()) {
  if (children) sigaddset(&m_blocked, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &m_blocked, &m_before);
}

StopSignalBlock::~StopSignalBlock() {
  // A zero wait only polls. Whatever is still pending is discarded before the old mask returns, or
  // restoring it would deliver a late stop.
  const timespec now{0, 0};
  while (::sigtimedwait(&m_blocked, nullptr, &now) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
}

int takeStop(std::chrono::milliseconds wait) {
  sigset_t taken = stopSignalSet(), mask;
  // SIGCHLD too when this thread blocks it: a child's end cuts the wait short.
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGCHLD) == 1) sigaddset(&taken, SIGCHLD);
  const long long ms = wait.count() < 0 ? 0 : wait.count();
  // 1250 ms becomes 1 s and 250000000 ns, as the nanoseconds must stay below one second.
  const timespec limit{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000 * 1000};
  const int signal = ::sigtimedwait(&taken, nullptr, &limit);
  // A timeout, an interrupted wait and a child's end all give 0.
  return signal > 0 && signal != SIGCHLD ? signal : 0;
}

StopSignalThread::StopSignalThread(std::function<void(int)> onStop) {
  m_waiter = std::thread([this, onStop = std::move(onStop)] {
    const std::chrono::milliseconds look(50);  // how soon the end of the process's work is seen
    while (!m_done.load())
      if (const int signal = takeStop(look)) onStop(signal);
  });
}

StopSignalThread::~StopSignalThread() {
  // The join can last one 50 ms look, plus an onStop call under way.
  m_done.store(true);
  m_waiter.join();
}

}  // namespace host
}  // namespace vrx
