// The viewer's update streams: the main task publishes each update once and
// every stream client gets it through a queue of its own, bounded in bytes.
// A client whose queue is full (a slow or stalled browser) is dropped, its
// stream ends and its queue is freed: the main task never waits for a client.
//
// Threads: publish from the main task, join/take/leave from the HTTP threads;
// one mutex, held only to move pointers (a message is one string shared by
// every queue, and a stream copies its messages out after the lock). The
// wake callback runs on the publishing thread, after the lock.
#ifndef VRX_HOST_EVENTFANOUT_H
#define VRX_HOST_EVENTFANOUT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vrx {
namespace host {

class EventFanout {
 public:
  EventFanout(std::size_t maxClients, std::size_t maxQueuedBytes)
      : m_maxClients(maxClients), m_maxBytes(maxQueuedBytes) {}

  // A new client whose stream starts with `first` (its starting state, which
  // may be larger than the byte bound: it is kept apart from the queue the
  // bound applies to, so a large model's page is not dropped before its
  // first read); 0 when there are already maxClients (or the fan-out is
  // closed).
  std::uint64_t join(const std::string& first);
  // The same with the first message still to come (setFirst): what is
  // published meanwhile waits behind it, so a starting state can be made
  // outside every lock the main task takes.
  std::uint64_t reserve();
  void setFirst(std::uint64_t client, std::string first);
  void leave(std::uint64_t client);
  // Appends `message` to every client's queue, dropping a client it would
  // take past the byte bound.
  void publish(const std::string& message);
  // Waits up to `timeout` (0: not at all) for the client's messages and
  // moves them all into `out` (empty after a timeout). False once the
  // client is dropped or the fan-out is closed: the stream should end.
  bool take(std::uint64_t client, std::string* out, std::chrono::milliseconds timeout);
  // Ends every stream and refuses new ones.
  void close();
  // Called after anything a stream may want to take (a publish, a first
  // message, a drop, the close): an event-driven server's cue to look.
  // Set before any client joins; must not block.
  void setWake(std::function<void()> wake) { m_wake = std::move(wake); }

  std::size_t clients() const;
  std::uint64_t dropped() const;
  std::size_t queuedBytes() const;

 private:
  struct Client {
    std::string first;  // until the first take
    bool firstPending = false;  // reserved, its first message not yet set
    std::deque<std::shared_ptr<const std::string>> queue;  // shared by all the clients
    std::size_t bytes = 0;  // of the queue
    bool dropped = false;
  };
  const std::size_t m_maxClients;
  const std::size_t m_maxBytes;
  mutable std::mutex m_mutex;
  std::condition_variable m_ready;
  std::map<std::uint64_t, Client> m_clients;
  std::uint64_t m_nextId = 1;
  std::uint64_t m_dropped = 0;
  std::size_t m_totalBytes = 0;
  bool m_closed = false;
  std::function<void()> m_wake;
};

}  // namespace host
}  // namespace vrx

#endif
