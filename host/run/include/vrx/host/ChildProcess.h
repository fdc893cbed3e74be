// Starting another program (a runner of a run of its own: the explorer's
// runs, the viewer's trial before a reload) without fork: safe from a process
// with threads. Its standard input is /dev/null; its output and errors go to
// the files named ("/dev/null" to drop them).
//
// Threads: any thread.
#ifndef VRX_HOST_CHILDPROCESS_H
#define VRX_HOST_CHILDPROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vrx {
namespace host {

// `args[0]` run with `args`; its process id, or -1 when it could not be
// started.
pid_t startProgram(std::vector<std::string> args, const std::string& outPath, const std::string& errPath);

}  // namespace host
}  // namespace vrx

#endif
