// Where the stand-in services say that host memory ran out, or that a request
// went beyond a documented limit, while they were
// making something a plugin asked for (a setting value, an event, a list
// window, a file image). The plugin only sees an empty answer; the runner
// puts these lines into the trace so that a run explains what was not made.
// Thread-safe; one observer per process.
#ifndef VRX_HOST_NOMEMORY_H
#define VRX_HOST_NOMEMORY_H

#include <functional>
#include <string>

namespace vrx {
namespace host {

// The observer gets "out of memory: <what>" or "limit: <what>".
using NoMemoryObserver = std::function<void(const std::string& report)>;
void setNoMemoryObserver(NoMemoryObserver observer);
void reportNoMemory(const std::string& what);
// A request beyond one of the stand-in's documented limits (a list window's
// rows): the plugin gets the answer it would get without memory.
void reportLimit(const std::string& what);

}  // namespace host
}  // namespace vrx

#endif
