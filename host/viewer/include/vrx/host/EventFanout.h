// The viewer's update streams: the main task publishes each update once and
// every stream client gets it through a queue of its own, bounded in bytes.
// A client whose queue is full (a slow or stalled browser) is dropped, its
// stream ends and its queue is freed: the main task never waits for a client.
//
// Threads: publish from the main task, join/take/leave from the HTTP threads;
// one mutex, held only to move pointers (a message is one string shared by
// every queue, and a stream copies its messages out after the lock).
#ifndef VRX_HOST_EVENTFANOUT_H
#define VRX_HOST_EVENTFANOUT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
  void leave(std::uint64_t client);
  // Appends `message` to every client's queue, dropping a client it would
  // take past the byte bound.
  void publish(const std::string& message);
  // Waits up to `timeout` for the client's messages and moves them all into
  // `out` (empty after a timeout). False once the client is dropped or the
  // fan-out is closed: the stream should end.
  bool take(std::uint64_t client, std::string* out, std::chrono::milliseconds timeout);
  // Ends every stream and refuses new ones.
  void close();

  std::size_t clients() const;
  std::uint64_t dropped() const;
  std::size_t queuedBytes() const;

 private:
  struct Client {
    std::string first;  // until the first take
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
};

}  // namespace host
}  // namespace vrx

#endif
