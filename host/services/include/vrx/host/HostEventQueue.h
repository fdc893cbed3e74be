// The stand-in host's global event queue. Listeners are keyed by group,
// event and owner; sendEvent delivers synchronously, on the sender's thread,
// to every listener that matched when the send began, in registration order,
// unless it was removed meanwhile. The queue's lock is held for the whole
// delivery, so once removeListener returns no delivery reaches that owner any
// more (a listener may itself send, add or remove: the lock is recursive).
// Mode arguments are accepted and not used.
#ifndef VRX_HOST_HOSTEVENTQUEUE_H
#define VRX_HOST_HOSTEVENTQUEUE_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vrx/eventsystem/global/EventQueue.h"

namespace vrx {
namespace host {

class HostEventQueue : public eventsystem::global::EventQueue {
 public:
  using EventId = eventsystem::global::EventId;
  using Event = eventsystem::global::Event;

  RefCountedPtr<Event> createEvent(const EventId& group, const EventId& event) override;
  bool sendEvent(const RefCountedPtr<Event>& event, int mode) override;
  bool addListener(int mode, const EventId& group, const EventId& event, const void* owner,
                   const eventsystem::global::EventListener& listener) override;
  bool removeListener(int mode, const EventId& group, const EventId& event, const void* owner) override;
  void signal() override;

  // Host side: an event with integer parameters, as a scenario sends it.
  RefCountedPtr<Event> makeEvent(const std::string& group, const std::string& event,
                                 const std::vector<std::int32_t>& integers);
  std::size_t listenerCount() const;
  // Drops every listener (shutdown, before the listeners' owners go).
  void discardListeners();
  std::uint64_t signals() const;
  // Observers: every sendEvent (before delivery) and every signal.
  void setSendObserver(std::function<void(const Event&)> observer);
  void setSignalObserver(std::function<void()> observer);
  // "group/event [1, 2]" for the trace.
  static std::string describe(const Event& event);
  // Every (group, event) a listener was ever added for, in order of first addition.
  std::vector<std::pair<std::string, std::string>> listened() const;

 private:
  struct Listener {
    std::string group;
    std::string event;
    const void* owner;
    eventsystem::global::EventListener delegate;
    std::uint64_t serial;  // order of registration, unique
  };
  mutable std::recursive_mutex m_mutex;
  std::vector<Listener> m_listeners;
  std::uint64_t m_nextSerial = 0;
  std::vector<std::pair<std::string, std::string>> m_listened;
  std::uint64_t m_signals = 0;
  std::function<void(const Event&)> m_sendObserver;
  std::function<void()> m_signalObserver;
};

}  // namespace host
}  // namespace vrx

#endif
