/*
 * Copies each published message to the queue of every client not dropped, and hands a client its
 * backlog as one string. A stream starts with reserve, gets its opening text from setFirst and is
 * then drained by take; what is published between the first two waits behind that text. One mutex
 * guards the clients and byte totals, and waiters and m_wake are signalled after it is released.
 */
#include "vrx/host/EventFanout.h"

namespace vrx {
namespace host {

std::uint64_t EventFanout::join(const std::string& first) {
  const std::uint64_t id = reserve();
  if (id != 0) setFirst(id, first);
  return id;
}

std::uint64_t EventFanout::reserve() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::size_t live = 0;
  // Dropped clients stay in the map until leave, but free their place here at once.
  for (const auto& c : m_clients) live += c.second.dropped ? 0 : 1;
  if (m_closed || live >= m_maxClients) return 0;
  const std::uint64_t id = m_nextId++;
  m_clients[id].firstPending = true;
  return id;
}

void EventFanout::setFirst(std::uint64_t client, std::string first) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_clients.find(client);
    if (it == m_clients.end() || !it->second.firstPending) return;
    it->second.firstPending = false;
    if (it->second.dropped) return;
    // Counted in the total but not in the client's own bytes, so a large opening text uses up none
    // of its queue limit.
    m_totalBytes += first.size();
    it->second.first = std::move(first);
  }
  m_ready.notify_all();
  if (m_wake) m_wake();
}

void EventFanout::leave(std::uint64_t client) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_clients.find(client);
  if (it == m_clients.end()) return;
  m_totalBytes -= it->second.bytes + it->second.first.size();
  m_clients.erase(it);
}

void EventFanout::publish(const std::string& message) {
  // One copy shared by every queue: the main task's cost per client is a
  // pointer, whatever the size of the batch.
  const std::shared_ptr<const std::string> shared = std::make_shared<const std::string>(message);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_clients) {
      Client& c = entry.second;
      if (c.dropped) continue;
      // With a limit of 100 and 80 bytes queued, a message of 20 still fits and one of 21 drops
      // the client.
      if (c.bytes + message.size() > m_maxBytes) {
        c.dropped = true;
        ++m_dropped;
        m_totalBytes -= c.bytes + c.first.size();
        c.bytes = 0;
        std::deque<std::shared_ptr<const std::string>>().swap(c.queue);
        std::string().swap(c.first);
        continue;
      }
      c.queue.push_back(shared);
      c.bytes += message.size();
      m_totalBytes += message.size();
    }
  }
  m_ready.notify_all();
  if (m_wake) m_wake();
}

// False means the stream is over; true with an empty `out` means nothing came within the timeout.
bool EventFanout::take(std::uint64_t client, std::string* out, std::chrono::milliseconds timeout) {
  out->clear();
  std::deque<std::shared_ptr<const std::string>> messages;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto ready = [&] {
      auto it = m_clients.find(client);
      return m_closed || it == m_clients.end() || it->second.dropped ||
             (!it->second.firstPending && (!it->second.first.empty() || !it->second.queue.empty()));
    };
    if (timeout.count() > 0) m_ready.wait_for(lock, timeout, ready);
    auto it = m_clients.find(client);
    if (m_closed || it == m_clients.end() || it->second.dropped) return false;
    if (it->second.firstPending) return true;  // its starting state is still being made
    // Only moved under the lock; the copying is done after it, so neither the
    // main task's publish nor a new page's join waits for it.
    Client& c = it->second;
    if (!c.first.empty()) *out = std::move(c.first), c.first = std::string();
    messages.swap(c.queue);
    // `out` was cleared on entry, so its size here is that of the opening text alone; the queued
    // messages must be appended only after this.
    m_totalBytes -= c.bytes + out->size();
    c.bytes = 0;
  }
  for (const auto& m : messages) out->append(*m);
  return true;
}

// Ends streams without draining them: take returns false from now on, even with messages queued.
void EventFanout::close() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
  }
  m_ready.notify_all();
  if (m_wake) m_wake();
}

std::size_t EventFanout::clients() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::size_t live = 0;
  for (const auto& c : m_clients) live += c.second.dropped ? 0 : 1;
  return live;
}

std::uint64_t EventFanout::dropped() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dropped;
}

std::size_t EventFanout::queuedBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_totalBytes;
}

}  // namespace host
}  // namespace vrx
