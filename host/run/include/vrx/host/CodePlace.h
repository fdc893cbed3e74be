// Naming a place in a plugin's code for a report: its function and source
// line from the library's debug information, read with libdw, which is
// opened the first time a report asks (a run that reports nothing never
// loads it). Not for a signal handler: it allocates and opens files.
#ifndef VRX_HOST_CODEPLACE_H
#define VRX_HOST_CODEPLACE_H

#include <cstdint>
#include <string>

namespace vrx {
namespace host {

struct CodePlace {
  std::string function;  // demangled; empty when unknown
  std::string source;    // "file.cpp:42" (file name only); empty when unknown
};

// The place `offset` bytes into the library at `path` (an offset from its
// load address, as the dynamic loader's base gives it). Empty without libdw
// or debug information.
CodePlace describeCode(const std::string& path, std::uintptr_t offset);

}  // namespace host
}  // namespace vrx

#endif
