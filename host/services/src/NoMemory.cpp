/*
 * Passes out-of-memory and limit reports to one process-wide observer, and drops them when none is
 * set. The observer runs with g_mutex held, so it must not report or replace itself.
 */
#include "vrx/host/NoMemory.h"

#include <mutex>

namespace vrx {
namespace host {

namespace {
std::mutex g_mutex;
NoMemoryObserver g_observer;
}  // namespace

void setNoMemoryObserver(NoMemoryObserver observer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_observer = std::move(observer);
}

void reportNoMemory(const std::string& what) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_observer) g_observer("out of memory: " + what);
}

void reportLimit(const std::string& what) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_observer) g_observer("limit: " + what);
}

}  // namespace host
}  // namespace vrx
