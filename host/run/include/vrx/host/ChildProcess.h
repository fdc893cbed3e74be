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

// The descriptor number a program started with a descriptor handed over
// finds it as (the runner's --outcome-fd 3).
constexpr int kHandedOverFd = 3;

// `args[0]` run with `args`; its process id, or -1 when it could not be
// started. `handOver`, when not -1, is the program's descriptor
// kHandedOverFd; it must not be kHandedOverFd itself in this process (open
// it close-on-exec, above 3).
pid_t startProgram(std::vector<std::string> args, const std::string& outPath, const std::string& errPath,
                   int handOver = -1);

}  // namespace host
}  // namespace vrx

#endif
