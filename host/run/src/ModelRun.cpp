#include "vrx/host/ModelRun.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "Run.h"
#include "vrx/host/FailureRecord.h"
#include "vrx/host/FileRead.h"
#include "vrx/host/SafeText.h"
#include "vrx/host/NoMemory.h"
#include "vrx/host/PluginCall.h"
#include "vrx/host/PluginSet.h"
#include "vrx/host/PngFile.h"

namespace vrx {
namespace host {

namespace {

// A leak ends the run as a failure of its own kind (exit code 4).
void noteLeak(const std::string& line) {
  FailureRecord failure = runFailure(kExitRuntime, line);
  failure.kind = FailureRecord::kLeak;
  noteRunFailure(failure);
}
std::atomic<bool> g_strayThreads{false};  // set once, by the run that found them
}  // namespace

bool strayThreadsLeft() { return g_strayThreads.load(); }

Run::Run(const RunOptions& options, std::ostream& out, LiveSession* live)
    : m_options(options), m_trace(out, options.format), m_session(m_plugins, m_trace), m_live(live) {
  m_trace.setClock([this] { return services().dispatcher.valid() ? services().dispatcher->now() : 0; });
  if (m_live != nullptr)
    m_trace.setObserver([this](const std::string& text, const std::string& json) { m_live->traced(text, json); });
  m_session.allowMissing(options.allowMissing);
  m_trace.setBudget(options.maxTraceBytes, [this] {
    if (services().dispatcher.valid()) services().dispatcher->halt();
  });
  // A batch trace that cannot be written (a reader that went away, a full
  // disk) ends the run there, as the host's own failure: nobody sees what it
  // would do next. A live session goes on for its page and says it at its end.
  if (m_live == nullptr)
    m_trace.setFailureHandling("the trace", [this] {
      if (services().dispatcher.valid()) services().dispatcher->halt();
    });
}

bool locatePlugin(const RunOptions& options, const std::string& name, std::string* path, std::string* error) {
  for (const auto& given : options.pluginFiles) {
    if (given.first != name) continue;
    *path = given.second;
    return true;
  }
  return findPlugin(name, options.modelDir, options.pluginPath, path, error);
}

Run::~Run() {
  shutDown();
  vrx_testing_setFailureObserver(nullptr, nullptr);
}

int Run::loadPlugins(std::string* error) {
  for (const std::string& name : m_folder.model.plugins) {
    std::string path;
    if (!locatePlugin(m_options, name, &path, error)) return kExitPlugin;
    if (m_live != nullptr) path = m_live->pluginFile(name, path);
    if (!m_plugins.load(name, path, error)) return kExitPlugin;
    const PluginSet::Loaded& plugin = m_plugins.plugins().back();
    // The version text and the catalog names are the plugin's memory: a
    // wild pointer or a text without its end faults here, named by this mark.
    PluginCall reading("reading its version text and catalog", nullptr, name.c_str());
    const char* version = plugin.library->version();
    line("load") << "load plugin " << lineSafe(name) << ": " << lineSafe(fileName(path)) << ", version "
                 << quoteText(version != nullptr ? version : "") << ", " << plugin.endEntry - plugin.firstEntry
                 << " catalog entries";
    const Catalog& catalog = m_plugins.catalog();
    for (std::uint32_t i = plugin.firstEntry; i < plugin.endEntry; ++i) {
      const char* interface = catalog.data[i].interfaceName;
      line("catalog").field("plugin", name).field("index", i)
          << "  catalog " << i << ": " << (interface != nullptr ? lineSafe(interface) : "(no name)");
    }
  }
  return kExitOk;
}

int Run::makeSession(std::string* error) {
  const bool made = m_session.make(error, [this](HostServices& services) {
    for (const auto& setting : m_folder.settings)
      services.settings->set(setting.first, setting.second.kind, setting.second.value);
    services.settings->set(configuration::kModelFolderSetting, configuration::kSettingText, m_folder.absoluteDir);
    services.datapool->setModelFolder(m_options.modelDir);
    // The folder read parsed the datapool file already; a plugin loading it
    // unchanged gets those items.
    // A batch run needs them for nothing else.
    if (m_folder.hasDatapool)
      services.datapool->prepare(m_folder.datapoolStamp, m_live != nullptr ? m_folder.datapool : std::move(m_folder.datapool));
  });
  if (!made) return kExitRuntime;
  HostServices& s = services();
  m_held.services = {{dynamic_cast<const void*>(s.log.raw()), diagnostic::Log::catalogName()},
                     {dynamic_cast<const void*>(s.settings.raw()), configuration::Settings::catalogName()},
                     {dynamic_cast<const void*>(s.datapool.raw()), datapool::Datapool::catalogName()},
                     {dynamic_cast<const void*>(s.dispatcher.raw()), osal::MainTaskDispatcher::catalogName()},
                     {dynamic_cast<const void*>(s.eventQueue.raw()), eventsystem::global::EventQueue::catalogName()},
                     {dynamic_cast<const void*>(s.resourcer.raw()), resourcer::Resourcer::catalogName()}};
  for (const PluginSet::Loaded& p : m_plugins.plugins()) m_held.plugins.push_back(p.name);
  observeServices();
  return kExitOk;
}

// What the services report becomes trace lines; calls off the main task are
// collected and fail the run.
void Run::observeServices() {
  services().log->setSink([this](const LogLine& l) {
    line("log").field("level", l.level).field("message", l.text) << "log[" << l.level << "] " << quoteText(l.text);
  });
  setNoMemoryObserver([this](const std::string& report) {
    line(report.compare(0, 6, "limit:") == 0 ? "limit" : "out-of-memory") << "host: " << report;
  });
  // Reported from whatever thread made the call.
  auto misuse = [this](const std::string& report) {
    std::lock_guard<std::mutex> lock(m_misuseMutex);
    m_misuse.push_back(report);
  };
  services().datapool->checkMainTask(std::this_thread::get_id(), misuse);
  services().datapool->setTypeMismatchObserver([this](const std::string& report) { line("type-mismatch") << report; });
  services().resourcer->checkMainTask(std::this_thread::get_id(), misuse);
  services().datapool->setCommitObserver([this](const std::vector<datapool::ItemId>& ids) {
    const bool json = m_trace.wantsFields();
    nlohmann::json items = json ? nlohmann::json::object() : nlohmann::json();
    TraceLine commit(m_trace, "commit");
    commit << "commit:";
    if (ids.empty()) commit << " nothing";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string value = services().datapool->describe(ids[i]);
      commit << (i ? "," : "") << " " << ids[i] << "=" << value;
      if (json) items[std::to_string(ids[i])] = value;
    }
    if (json) commit.field("items", std::move(items));
    m_frames.written(ids, services());
    if (m_live != nullptr) {
      showImages(ids);
      m_touched.insert(ids.begin(), ids.end());
    }
    m_stats.noteCommit();
  });
  services().datapool->setImageDescriber([this](resourcer::ResourceHandle h) { return services().resourcer->describe(h); });
  services().eventQueue->setSendObserver([this](const eventsystem::global::Event& e) {
    auto& event = const_cast<eventsystem::global::Event&>(e);
    line("event").field("group", event.group()).field("event", event.event())
        << "event " << lineSafe(HostEventQueue::describe(e));
  });
  services().eventQueue->setSignalObserver([this] { line("signal") << "signal"; });
}

void Run::apply(const Stimulus& s) {
  // Tasks due before a stimulus run first; stimuli of one time are all
  // applied before the tasks they cause run.
  if (s.time != m_appliedUpTo) services().dispatcher->runUntil(s.time);
  m_appliedUpTo = s.time;
  PluginCall::setTime(s.time);
  if (s.kind == Stimulus::kSet) {
    {
      TraceLine set = line("scenario-set");
      set.field("item", s.item);
      set << "scenario set " << s.item;
      if (!s.words.empty()) set << " " << lineSafe(s.words);
    }
    // The file was checked against the datapool file; a refusal here means
    // no plugin loaded that file (a runnable that was not made, say).
    std::string why;
    if (m_live != nullptr) m_touched.insert(s.item);
    if (!services().datapool->writeExternal(s.item, s.value, &why))
      line("scenario-refused").field("item", s.item) << "scenario set " << s.item << " refused: " << why;
  } else {
    RefCountedPtr<eventsystem::global::Event> event = services().eventQueue->makeEvent(s.group, s.event, s.integers);
    line("scenario-event") << "scenario event";
    if (event.valid()) services().eventQueue->sendEvent(event, 0);
  }
}

int Run::play(std::string* error) {
  for (const Stimulus& s : m_folder.scenario.stimuli) {
    if (services().dispatcher->halted()) break;
    apply(s);
  }
  services().dispatcher->runUntil(m_folder.scenario.duration);
  PluginCall::setTime(m_folder.scenario.duration);
  return endOfPlay(error);
}

int Run::endOfPlay(std::string* error) {
  if (m_trace.overBudget()) {
    PluginCall::setTime(services().dispatcher->now());
    *error = "the trace reached its budget of " + std::to_string(m_options.maxTraceBytes >> 20) +
             " MiB at t=" + std::to_string(services().dispatcher->now()) + " (--max-trace): the run stopped there";
    return kExitRuntime;
  }
  if (const osal::MainTask* task = services().dispatcher->stalled()) {
    PluginCall::setTime(services().dispatcher->now());
    FailureRecord failure;
    failure.kind = FailureRecord::kNoReturn;
    failure.exitCode = kExitNoReturn;
    placePluginCall(&failure, "main-task task", codeOf(task), "");
    setField(failure.message, "more than " + std::to_string(VirtualDispatcher::kMaxTasksAtOneTime) +
                                  " tasks at one virtual time: virtual time stands still (a task that posts itself "
                                  "with no delay?)");
    noteRunFailure(failure);
    *error = failureLine(failure);
    return kExitNoReturn;
  }
  const std::string loadError = services().datapool->loadError();
  if (!loadError.empty()) {
    *error = loadError;
    return kExitRuntime;
  }
  if (!m_frames.error().empty()) {
    *error = m_frames.error();
    return kExitRuntime;
  }
  return kExitOk;
}

void Run::shutDown() {
  if (m_shutDown) return;
  m_shutDown = true;
  setNoMemoryObserver(nullptr);
  m_session.shutDown();
  // Every host thread the run started is gone now: any thread more than at
  // the start is one a plugin started and did not join. Its code may still
  // run, so the libraries stay loaded (unloading them under it would crash
  // the process at a moment nobody can predict).
  // A thread that was just joined may still be listed for a moment (the
  // join returns before the kernel has released it): only one that is still
  // there after a short while counts.
  std::size_t now = processThreads();
  for (int look = 0; now > m_threadsAtStart && look < 100; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    now = processThreads();
  }
  m_strayThreads = now > m_threadsAtStart ? now - m_threadsAtStart : 0;
  if (m_strayThreads != 0) {
    g_strayThreads.store(true);
    m_plugins.keepAllLoaded();
  } else {
    m_plugins.unloadAll();
  }
}

// A host block that could not be had, traced where it happened, so that a
// run without it explains itself whatever the code that asked does next.
void Run::onAllocationFailure(unsigned size, const void* caller, void* context) {
  Run* run = static_cast<Run*>(context);
  const std::string plugin = run->m_plugins.pluginOfCode(caller);
  run->line("out-of-memory") << "host: out of memory: no " << size << "-byte host block for "
                             << (plugin.empty() ? std::string("the host") : "plugin " + lineSafe(plugin));
}

int Run::execute(std::string* error) {
  vrx_testing_setFailureObserver(&Run::onAllocationFailure, this);
  TraceLine(m_trace, "model", false).field("model", fileName(m_options.modelDir))
      << "model " << lineSafe(fileName(m_options.modelDir));
  if (!readModelFolder(m_options.modelDir, &m_folder, error, m_options.scenarioFile)) return kExitBadModel;
  if (!m_options.framesDir.empty() && !m_frames.open(m_options.framesDir, error)) return kExitUsage;
  if (!m_options.listenersFile.empty()) {  // made before the run, as the frames folder is
    errno = 0;
    m_listeners.open(m_options.listenersFile, std::ios::out | std::ios::trunc);
    if (!m_listeners) {
      *error = "--listeners " + lineSafe(m_options.listenersFile) + ": cannot be written" +
               (errno != 0 ? std::string(" (") + std::strerror(errno) + ")" : std::string());
      return kExitUsage;
    }
  }
  int code = loadPlugins(error);
  if (code == kExitOk) code = makeSession(error);
  if (code != kExitOk) return code;
  // A trace that failed before the run had a clock (while the plugins
  // loaded) ends it here, as a later failure ends it at its line.
  if (m_live == nullptr && !m_trace.failure().empty()) services().dispatcher->halt();
  m_session.enterStages();
  m_session.createRunnables();
  m_session.runRunnables();
  code = m_live != nullptr ? playLive(error) : play(error);
  std::string listenersFailure;
  if (m_listeners.is_open()) {
    if (services().eventQueue.valid()) m_listeners << writeListeners(services().eventQueue->listened());
    errno = 0;
    m_listeners.close();
    if (!m_listeners)
      listenersFailure = "--listeners " + lineSafe(m_options.listenersFile) + ": could not be written" +
                         (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
  }
  shutDown();
  TraceLine(m_trace, "end", false) << "end";
  std::string misuse;
  {
    std::lock_guard<std::mutex> lock(m_misuseMutex);
    if (!m_misuse.empty()) misuse = m_misuse.front();
  }
  std::string stray;
  if (m_strayThreads != 0) {
    stray = std::to_string(m_strayThreads) +
            (m_strayThreads == 1 ? " thread that a plugin started still runs" : " threads that plugins started still run") +
            " at the end of the run (never joined): the plugins stay loaded";
    if (!m_session.leak().empty()) stray += "; " + m_session.leak();
  }
  const std::string* failure = nullptr;
  if (code == kExitOk && !stray.empty()) failure = &stray;
  if (code == kExitOk && failure == nullptr && !misuse.empty()) failure = &misuse;
  if (code == kExitOk && failure == nullptr && !m_session.leak().empty()) failure = &m_session.leak();
  if (failure != nullptr) {
    *error = *failure;
    code = kExitRuntime;
    if (failure == &m_session.leak()) noteLeak(*error);
  }
  if (code == kExitOk && !m_session.notCreated().empty()) {
    *error = m_session.notCreated();
    code = kExitNotCreated;
  }
  // Lines that did not reach their file or pipe: the run's result is not
  // what the caller sees. The trace's failure comes first among the host's
  // own: it also ended the run early, so what went wrong after it may be
  // only that.
  const std::string traceFailure = m_trace.failure();
  if (!traceFailure.empty() && (code == kExitOk || code == kExitNotCreated || code == kExitRuntime)) {
    *error = traceFailure;
    code = kExitRuntime;
  }
  if (!listenersFailure.empty() && (code == kExitOk || code == kExitNotCreated)) {
    *error = listenersFailure;
    code = kExitRuntime;
  }
  if (m_options.stats) m_stats.print();
  return code;
}


// The one frame of every run: host block accounting around it, an escaped
// exception turned into the failure line, the blocks-left line at the end.
std::size_t processThreads() {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer starts a thread of its own with the first thread a
  // program makes: made now, it is counted in every count, not only later.
  // The join returns before the kernel has let go of the thread, which is
  // listed until then: the first count (a run's count at its start) waits
  // for it to go, or it would hold one thread too many and a plugin's
  // thread left running at the end would go unseen.
  static const bool started = [] {
    std::atomic<long> warm{0};
    std::thread([&warm] { warm.store(static_cast<long>(::syscall(SYS_gettid))); }).join();
    const std::string listed = "/proc/self/task/" + std::to_string(warm.load());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::access(listed.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    return true;
  }();
  (void)started;
#endif
  // The folder of this process's threads, opened once (before any plugin is
  // loaded: a run counts at its start) and read again from its start each
  // time: a plugin that took every free descriptor must not hide the thread
  // it left running. Opened again in a new process (it names the opener's).
  static std::mutex mutex;
  static int tasks = -1;
  static pid_t openedBy = 0;
  std::lock_guard<std::mutex> lock(mutex);
  if (tasks < 0 || openedBy != ::getpid()) {
    if (tasks >= 0) ::close(tasks);
    tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    openedBy = ::getpid();
  }
  if (tasks < 0 || ::lseek(tasks, 0, SEEK_SET) != 0) return 0;
  std::size_t count = 0;
  alignas(dirent64) char entries[4096];
  for (;;) {
    const ssize_t n = ::getdents64(tasks, entries, sizeof entries);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const dirent64* entry = reinterpret_cast<const dirent64*>(entries + at);
      count += entry->d_name[0] != '.';
      at += entry->d_reclen;
    }
  }
  return count;
}

namespace {
// "; the host's vrx::diagnostic::Log is still held (by plugin misbehave: a
// reference taken and never given back)" for the services among the blocks
// still alive; nothing when none is one.
std::string heldServices(const Run::Held& held) {
  const std::vector<TrackedBlock> alive = trackedBlocks();
  std::string names;
  for (const auto& service : held.services)
    if (std::any_of(alive.begin(), alive.end(), [&](const TrackedBlock& b) { return b.block == service.first; }))
      names += (names.empty() ? "" : ", ") + service.second;
  if (names.empty()) return std::string();
  std::string plugins;
  for (const std::string& p : held.plugins) plugins += (plugins.empty() ? "" : ", ") + lineSafe(p);
  return "; the host's " + names + (names.find(',') == std::string::npos ? " is" : " are") + " still held (by " +
         (held.plugins.size() == 1 ? "plugin " : "one of the plugins ") + plugins +
         ": a reference taken and never given back)";
}
}  // namespace

int runWith(const RunOptions& options, std::ostream& out, LiveSession* live, std::string* error) {
  const std::uint64_t blocksBefore = vrx_testing_liveBlocks();
  vrx_testing_resetPeak();
  vrx_testing_trackBlocks(true);
  int code = kExitOk;
  PluginCall::setTime(0);
  clearEscapedCall();
  clearRunFailure();
  Run::Held held;
  {
    std::unique_ptr<Run> run(new Run(options, out, live));
    try {
      code = run->execute(error);
    } catch (...) {
      // An exception escaped a plugin: what it was in the middle of is
      // unknown, so nothing more of it is called. The run is left as it is
      // (its memory included) and the trace ends with the line that says why.
      EscapedCall call;
      FailureRecord failure;
      failure.kind = FailureRecord::kException;
      failure.exitCode = kExitPluginThrew;
      if (escapedCall(&call)) placePluginCall(&failure, call.phase, call.code, call.plugin);
      else failure.call = FailureRecord::kTheHost;
      PluginCall::forgetAll();
      const std::string what = "exception: " + lineSafe(currentExceptionText());
      setField(failure.message, what.substr(0, utf8Cut(what, sizeof failure.message - 1)));
      noteRunFailure(failure);
      *error = failureLine(failure);
      {
        Trace trace(out, options.format);
        trace.setClock([] { return PluginCall::time(); });
        TraceLine(trace, "failed").field("error", *error) << "failed: " << *error;
      }
      // DELIBERATE LEAK: destroying the run would call into the plugin that
      // threw (stop, release, destructors) in an unknown state. The runner
      // exits right after with the failure's code and leaves the memory, the
      // plugins' libraries and the services to the system; an in-process
      // caller (runModelFolder) gets the failure and keeps that run's leak.
      (void)run.release();
      vrx_testing_setFailureObserver(nullptr, nullptr);
      vrx_testing_trackBlocks(false);
      return kExitPluginThrew;
    }
    held = run->held();
  }
  vrx_testing_trackBlocks(false);
  // Everything the run made, in the host and in the plugins, is gone now.
  const std::uint64_t left = vrx_testing_liveBlocks() - blocksBefore;
  if (code == kExitOk || code == kExitNotCreated) {
    Trace trace(out, options.format);
    if (live != nullptr)
      trace.setObserver([live](const std::string& text, const std::string& json) { live->traced(text, json); });
    TraceLine(trace, "blocks-left", false).field("blocks", left) << "host blocks left: " << left;
    const std::string failure = trace.failure();
    if (!failure.empty()) {
      *error = failure;
      return kExitRuntime;
    }
  }
  if ((code == kExitOk || code == kExitNotCreated) && left != 0) {
    *error = std::to_string(left) + " host blocks were not released" + heldServices(held);
    code = kExitRuntime;
    noteLeak(*error);
  }
  return code;
}


int runModel(const RunOptions& options, std::ostream& out, std::string* error) {
  return runWith(options, out, nullptr, error);
}


}  // namespace host
}  // namespace vrx
