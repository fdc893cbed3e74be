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

/// The mode numbers the plugins pass to addListener, removeListener and
/// sendEvent; what they select is the host's.
constexpr int kAddListenerMode = 2;     ///< For addListener.
constexpr int kRemoveListenerMode = 0;  ///< For removeListener.
constexpr int kSendMode = 0;            ///< For sendEvent.

/// An identifier is passed as a reference to a variable holding a pointer to
/// its text (36 characters, 8-4-4-4-12 lower-case hexadecimal groups).
using EventId = const char*;

/// Parameter kind for integers.
constexpr int kIntegerParameter = 2;

/// One parameter of an event.
class EventParameter : public InterfaceBase {
 public:
  ~EventParameter() override = default;
  /// kIntegerParameter.
  virtual int kind() const = 0;
  virtual void reservedSlot2() {}  ///< Placeholder that keeps the later slots in place.
  /// The integer.
  virtual std::int32_t getInteger() const = 0;
  /// Sets the integer from `value`.
  virtual void setInteger(const std::int32_t* value) = 0;
};

/// An event: a group and an event identifier, and integer parameters.
class Event : public InterfaceBase {
 public:
  ~Event() override = default;
  /// The group identifier's text.
  virtual const char* group() const = 0;
  /// The event identifier's text.
  virtual const char* event() const = 0;
  virtual void reservedSlot3() {}  ///< Placeholder that keeps the later slots in place.
  /// How many parameters it carries.
  virtual std::uint32_t parameterCount() const = 0;
  virtual void reservedSlot5() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot6() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot7() {}  ///< Placeholder that keeps the later slots in place.
  /// The parameter at `index` if it is of `kind`, else an empty holder.
  virtual RefCountedPtr<EventParameter> getParameter(int kind, std::uint32_t index) = 0;
  /// Appends a new parameter of `kind` to the event and returns it.
  virtual RefCountedPtr<EventParameter> parameter(int kind) = 0;
};

/// What addListener calls for each event delivered: on the sending thread.
using EventListener = Delegate<void(RefCountedPtr<Event>)>;

/// The host's event queue; any thread.
class EventQueue : public InterfaceBase {
 public:
  /// The name it is registered and resolved by.
  static const char* catalogName() { return "vrx::eventsystem::global::EventQueue"; }
  ~EventQueue() override = default;

  /// A new event without parameters; empty without host memory.
  virtual RefCountedPtr<Event> createEvent(const EventId& group, const EventId& event) = 0;
  /// Delivers `event` at once, on this thread, to every listener of its group
  /// and event.
  virtual bool sendEvent(const RefCountedPtr<Event>& event, int mode) = 0;
  /// The queue keeps its own copy of the listener.
  virtual bool addListener(int mode, const EventId& group, const EventId& event, const void* owner,
                           const EventListener& listener) = 0;
  /// Removes `owner`'s listener; after it returns no delivery reaches it.
  virtual bool removeListener(int mode, const EventId& group, const EventId& event,
                              const void* owner) = 0;
  virtual void reservedSlot5() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot6() {}  ///< Placeholder that keeps the later slots in place.
  /// Tells the host that a pass of changes is complete.
  virtual void signal() = 0;
};

}  // namespace global
}  // namespace eventsystem
}  // namespace vrx

#endif
