// One run of a model folder on a host session, shared by the batch run
// (ModelRun.cpp) and the live run (LiveRun.cpp): the folder read, the
// plugins loaded, a session made and observed for the trace, the scenario's
// stimuli applied, and the checks at the end.
#ifndef VRX_HOST_RUN_SRC_RUN_H
#define VRX_HOST_RUN_SRC_RUN_H

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "vrx/core/Testing.h"
#include "vrx/host/FrameWriter.h"
#include "vrx/host/HostSession.h"
#include "vrx/host/ModelFolder.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/PluginSet.h"
#include "vrx/host/Trace.h"

namespace vrx {
namespace host {

// Commit figures for soak runs (--stats).
struct RunStats {
  std::uint64_t commits = 0, blocksAfterTenth = 0, highestAfterTenth = 0;
  void noteCommit() {
    if (++commits < 10) return;
    const std::uint64_t live = vrx_testing_liveBlocks();
    if (commits == 10) blocksAfterTenth = live;
    highestAfterTenth = std::max(highestAfterTenth, live);
  }
  void print() const {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr,
                 "stats: %llu commits, peak live host blocks %llu, live host blocks after the 10th commit %llu, "
                 "highest after it %llu, peak resident memory %ld kB\n",
                 static_cast<unsigned long long>(commits), static_cast<unsigned long long>(vrx_testing_peakLiveBlocks()),
                 static_cast<unsigned long long>(blocksAfterTenth), static_cast<unsigned long long>(highestAfterTenth),
                 usage.ru_maxrss);
  }
};

// The steps, in order: read the folder, load the plugins, make the session
// and observe it, enter the stages, create and run the runnables, play,
// shut down (also from the destructor): the session first, then the plugins
// are unloaded.
class Run {
 public:
  Run(const RunOptions& options, std::ostream& out, LiveSession* live);
  ~Run();

  int execute(std::string* error);

  // The services' blocks by catalog name and the plugins' names, known once
  // the session is made: what a block still alive after the run may be.
  struct Held {
    std::vector<std::pair<const void*, std::string>> services;
    std::vector<std::string> plugins;
  };
  const Held& held() const { return m_held; }

 private:
  TraceLine line(const char* kind) { return TraceLine(m_trace, kind); }
  HostServices& services() { return m_session.services(); }
  static void onAllocationFailure(unsigned size, const void* caller, void* context);
  int loadPlugins(std::string* error);
  int makeSession(std::string* error);
  void observeServices();
  // Applies one stimulus; tasks due before its time run first.
  void apply(const Stimulus& s);
  int play(std::string* error);
  int playLive(std::string* error);  // LiveRun.cpp
  int endOfPlay(std::string* error);
  void showImages(const std::vector<datapool::ItemId>& ids);  // LiveRun.cpp
  void shutDown();

  RunOptions m_options;
  Trace m_trace;
  ModelFolder m_folder;
  PluginSet m_plugins;     // outlives the session
  HostSession m_session;
  FrameWriter m_frames;
  std::ofstream m_listeners;  // --listeners, made before the run, written after it
  RunStats m_stats;
  LiveSession* m_live;
  std::uint64_t m_appliedUpTo = 0;  // time of the last stimulus applied
  std::set<datapool::ItemId> m_touched;  // live: items committed or set since the last step
  std::mutex m_misuseMutex;
  std::vector<std::string> m_misuse;  // calls off the main task, under m_misuseMutex
  bool m_shutDown = false;
  const std::size_t m_threadsAtStart = processThreads();  // before any plugin is loaded
  std::size_t m_strayThreads = 0;  // plugin threads still running at the shutdown
  Held m_held;
};

// Runs `options`' model batch (live null) or live, with the host's block
// accounting around it: the run's exit code, one line in `error`.
int runWith(const RunOptions& options, std::ostream& out, LiveSession* live, std::string* error);

}  // namespace host
}  // namespace vrx

#endif
