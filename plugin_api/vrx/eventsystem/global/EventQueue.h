// The global event system: events named by a group and an event identifier,
// delivered to listeners registered for that pair.
//
// Threads: any. Deliveries may arrive on any thread; once removeListener has
// returned, none reaches that owner.
#ifndef VRX_EVENTSYSTEM_GLOBAL_EVENTQUEUE_H
#define VRX_EVENTSYSTEM_GLOBAL_EVENTQUEUE_H

#include <cstdint>

#include "vrx/utils/DelegateGen.h"
#include "vrx/utils/smartptr/RefCountedPtr.h"

namespace vrx {
namespace eventsystem {
namespace global {

// The mode numbers the plugins pass to addListener, removeListener and
// sendEvent; what they select is the host's.
constexpr int kAddListenerMode = 2;
constexpr int kRemoveListenerMode = 0;
constexpr int kSendMode = 0;

// An identifier is passed as a reference to a variable holding a pointer to
// its text (36 characters, 8-4-4-4-12 lower-case hexadecimal groups).
using EventId = const char*;

// Parameter kind for integers.
constexpr int kIntegerParameter = 2;

class EventParameter : public InterfaceBase {
 public:
  ~EventParameter() override = default;
  virtual int kind() const = 0;
  virtual void reservedSlot2() {}
  virtual std::int32_t getInteger() const = 0;
  virtual void setInteger(const std::int32_t* value) = 0;
};

class Event : public InterfaceBase {
 public:
  ~Event() override = default;
  virtual const char* group() const = 0;
  virtual const char* event() const = 0;
  virtual void reservedSlot3() {}
  virtual std::uint32_t parameterCount() const = 0;
  virtual void reservedSlot5() {}
  virtual void reservedSlot6() {}
  virtual void reservedSlot7() {}
  // The parameter at `index` if it is of `kind`, else an empty holder.
  virtual RefCountedPtr<EventParameter> getParameter(int kind, std::uint32_t index) = 0;
  // Appends a new parameter of `kind` to the event and returns it.
  virtual RefCountedPtr<EventParameter> parameter(int kind) = 0;
};

using EventListener = Delegate<void(RefCountedPtr<Event>)>;

class EventQueue : public InterfaceBase {
 public:
  static const char* catalogName() { return "vrx::eventsystem::global::EventQueue"; }
  ~EventQueue() override = default;

  virtual RefCountedPtr<Event> createEvent(const EventId& group, const EventId& event) = 0;
  virtual bool sendEvent(const RefCountedPtr<Event>& event, int mode) = 0;
  // The queue keeps its own copy of the listener.
  virtual bool addListener(int mode, const EventId& group, const EventId& event, const void* owner,
                           const EventListener& listener) = 0;
  virtual bool removeListener(int mode, const EventId& group, const EventId& event,
                              const void* owner) = 0;
  virtual void reservedSlot5() {}
  virtual void reservedSlot6() {}
  virtual void signal() = 0;
};

}  // namespace global
}  // namespace eventsystem
}  // namespace vrx

#endif
