/*
 * Creates named events, keeps a list of listeners and delivers sent events on the sender's own
 * thread. An event holds a group, a name and a growing list of integer parameters, guarded by its
 * own mutex. Listeners are matched by group and name, and a serial number tells them apart while a
 * send is under way. The queue's state sits under one recursive mutex, so a listener or observer
 * may call back into the queue on the same thread, while other threads wait until the delivery has
 * ended.
 */
#include "vrx/host/NoMemory.h"
#include "vrx/host/HostEventQueue.h"
#include "vrx/host/PluginCall.h"

#include <algorithm>

namespace vrx {
namespace host {

namespace {

using eventsystem::global::EventParameter;
using eventsystem::global::kIntegerParameter;

class IntegerParameter : public EventParameter {
 public:
  int kind() const override { return kIntegerParameter; }
  std::int32_t getInteger() const override { return m_value; }
  // Null leaves the value as it was, so a parameter that was never set reads as 0.
  void setInteger(const std::int32_t* value) override {
    if (value != nullptr) m_value = *value;
  }

 private:
  std::int32_t m_value = 0;
};

class HostEvent : public eventsystem::global::Event {
 public:
  HostEvent(std::string group, std::string event) : m_group(std::move(group)), m_event(std::move(event)) {}
  const char* group() const override { return m_group.c_str(); }
  const char* event() const override { return m_event.c_str(); }
  std::uint32_t parameterCount() const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::uint32_t>(m_parameters.size());
  }
  // Gives an empty pointer for an index past the end or a parameter of another kind, so the result
  // must be tested. The index counts parameters in the order they were added.
  RefCountedPtr<EventParameter> getParameter(int kind, std::uint32_t index) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_parameters.size() || m_parameters[index]->kind() != kind) return RefCountedPtr<EventParameter>();
    return m_parameters[index];
  }
  // Appends a new parameter on each call instead of looking one up. The event and the caller share
  // the object, so the caller fills it in afterwards: two calls give indexes 0 and 1, both holding
  // 0 until set.
  RefCountedPtr<EventParameter> parameter(int kind) override {
    if (kind != kIntegerParameter) return RefCountedPtr<EventParameter>();
    RefCountedPtr<EventParameter> made(new IntegerParameter);
    if (!made.valid()) {
      reportNoMemory("event queue: no parameter for event " + m_event);
      return made;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_parameters.push_back(made);
    return made;
  }

 private:
  std::string m_group;
  std::string m_event;
  mutable std::mutex m_mutex;
  std::vector<RefCountedPtr<EventParameter>> m_parameters;
};

}  // namespace

RefCountedPtr<HostEventQueue::Event> HostEventQueue::createEvent(const EventId& group, const EventId& event) {
  if (group == nullptr || event == nullptr) return RefCountedPtr<Event>();
  RefCountedPtr<Event> made(new HostEvent(group, event));
  if (!made.valid()) reportNoMemory(std::string("event queue: no event ") + event);
  return made;
}

// The mode is ignored. A valid event gives true even when no listener matches, so the result does
// not tell whether anyone received it.
bool HostEventQueue::sendEvent(const RefCountedPtr<Event>& event, int /*mode*/) {
  if (!event.valid()) return false;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_sendObserver) m_sendObserver(*event.raw());
  const std::string group = event->group();
  const std::string name = event->event();
  // The listeners registered when the send began, by serial: a listener may
  // remove itself or others, or add new ones, while we deliver. A removed
  // one is not called any more; one added during delivery waits for the next.
  std::vector<std::uint64_t> serials;
  for (const Listener& l : m_listeners) {
    if (l.group == group && l.event == name) serials.push_back(l.serial);
  }
  for (std::uint64_t serial : serials) {
    // The list is searched afresh for each serial, as the previous call may have changed it. With
    // serials 4, 5 and 6, if listener 4 removes 5, the search for 5 finds nothing and 6 is called
    // next.
    for (const Listener& l : m_listeners) {
      if (l.serial != serial) continue;
      // Copied, because a listener that removes itself destroys l while it is still running.
      const eventsystem::global::EventListener delegate = l.delegate;
      PluginCall call("event listener", reinterpret_cast<const void*>(delegate.function));
      delegate.invoke(event);
      // The loop must end here: after the call its iterators may no longer be valid.
      break;
    }
  }
  return true;
}

// Duplicates are accepted: a listener added twice gets two serials and is called twice per send.
bool HostEventQueue::addListener(int /*mode*/, const EventId& group, const EventId& event, const void* owner,
                                 const eventsystem::global::EventListener& listener) {
  if (group == nullptr || event == nullptr || !listener.isSet()) return false;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_listeners.push_back(Listener{group, event, owner, listener, m_nextSerial++});
  const std::pair<std::string, std::string> pair(group, event);
  // Keeps each pair once, in order of first registration. Removing or discarding listeners leaves
  // this list alone.
  if (std::find(m_listened.begin(), m_listened.end(), pair) == m_listened.end()) m_listened.push_back(pair);
  return true;
}

std::vector<std::pair<std::string, std::string>> HostEventQueue::listened() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_listened;
}

// Removes every entry with this owner, group and name; the delegate itself is not compared.
// Returns false when nothing matched.
bool HostEventQueue::removeListener(int /*mode*/, const EventId& group, const EventId& event, const void* owner) {
  if (group == nullptr || event == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  bool removed = false;
  for (auto it = m_listeners.begin(); it != m_listeners.end();) {
    if (it->owner == owner && it->group == group && it->event == event) {
      it = m_listeners.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

void HostEventQueue::signal() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Counted before the observer runs, so an observer that asks for signals() sees this one
  // included.
  ++m_signals;
  if (m_signalObserver) m_signalObserver();
}

// Adds one parameter per integer, so the index of a parameter equals its position in the vector.
// If one cannot be made, the partly filled event is dropped and an empty pointer returned.
RefCountedPtr<HostEventQueue::Event> HostEventQueue::makeEvent(const std::string& group, const std::string& event,
                                                               const std::vector<std::int32_t>& integers) {
  RefCountedPtr<Event> made(new HostEvent(group, event));
  if (!made.valid()) {
    reportNoMemory("event queue: no event " + event);
    return made;
  }
  for (std::int32_t v : integers) {
    RefCountedPtr<EventParameter> p = made->parameter(kIntegerParameter);
    if (!p.valid()) return RefCountedPtr<Event>();
    p->setInteger(&v);
  }
  return made;
}

std::size_t HostEventQueue::listenerCount() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_listeners.size();
}

void HostEventQueue::discardListeners() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_listeners.clear();
}

std::uint64_t HostEventQueue::signals() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_signals;
}

void HostEventQueue::setSendObserver(std::function<void(const Event&)> observer) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_sendObserver = std::move(observer);
}

void HostEventQueue::setSignalObserver(std::function<void()> observer) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_signalObserver = std::move(observer);
}

// Integers 3 and 7 come out as "group/event [3, 7]"; a parameter that cannot be read as an integer
// shows as "?".
std::string HostEventQueue::describe(const Event& event) {
  Event& e = const_cast<Event&>(event);
  std::string out = std::string(e.group()) + "/" + e.event() + " [";
  const std::uint32_t n = e.parameterCount();
  for (std::uint32_t i = 0; i < n; ++i) {
    RefCountedPtr<EventParameter> p = e.getParameter(kIntegerParameter, i);
    out += (i ? ", " : "") + (p.valid() ? std::to_string(p->getInteger()) : std::string("?"));
  }
  return out + "]";
}

}  // namespace host
}  // namespace vrx
