// Where a run's trace (or a --check listing) goes: a private, close-on-exec
// descriptor that only the process that made it writes, so that nothing a
// plugin starts can put a line into the trace or keep its reader waiting.
//  - A program a plugin runs (a shell, say) never gets it: close-on-exec.
//  - A copy of the process a plugin forks has it closed at the fork (a fork
//    handler), and a copy made without the handlers (a raw clone) writes
//    nothing through it either: every write checks the process id.
//  - Standard output is not the trace: open() points descriptor 1 at
//    stderr, so what plugins print goes where their errors go (through the
//    supervisor, escaped), with or without an -o file.
//
// Ownership: at most one TraceOutput per process; it owns its descriptor.
// Threads: stream() is written under the lock of the Trace that writes it;
// the rest belongs to the main thread, before and after the run.
#ifndef VRX_HOST_TRACEOUTPUT_H
#define VRX_HOST_TRACEOUTPUT_H

#include <sys/types.h>

#include <ostream>
#include <streambuf>
#include <vector>

namespace vrx {
namespace host {

class TraceOutput {
 public:
  TraceOutput();
  ~TraceOutput();
  TraceOutput(const TraceOutput&) = delete;
  TraceOutput& operator=(const TraceOutput&) = delete;

  // Takes `file` (the -o file; made close-on-exec here) as the trace's
  // descriptor, or with -1 a private copy of standard output; either way
  // standard output then points at standard error. Call it before any
  // plugin is loaded. Without a descriptor the stream is failed from the
  // start, as a trace that cannot be written is.
  void open(int file);
  std::ostream& stream() { return m_stream; }
  // Flushes and closes the descriptor; the stream fails when the last bytes
  // or the close did (errno says why).
  void close();

  // The fork handler's: in the new process, closes the descriptor of the
  // process's one TraceOutput and drops what it held.
  static void forgetInForkedCopy();

 private:
  // Bytes to one descriptor, written at each flush (the trace flushes every
  // line). A failed write fails the stream and leaves errno as the write set it.
  class Buffer : public std::streambuf {
   public:
    Buffer();
    void adopt(int fd);
    int fd() const { return m_fd; }
    void forget();  // the descriptor and the bytes held, gone (a forked copy)
    bool drain();

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int sync() override;

   private:
    bool writeAll(const char* data, std::size_t size);
    int m_fd = -1;
    pid_t m_owner = 0;  // the only process that writes
    std::vector<char> m_bytes;
  };

  Buffer m_buffer;
  std::ostream m_stream;
};

}  // namespace host
}  // namespace vrx

#endif
