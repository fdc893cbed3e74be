#include "vrx/testing/PluginTest.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vrx/core/Testing.h"
#include "vrx/host/CallRecord.h"
#include "vrx/host/ChildProcess.h"
#include "vrx/host/CodePlace.h"
#include "vrx/host/ElfExports.h"
#include "vrx/host/FatalSignal.h"
#include "vrx/plugin/EntryPoints.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/PluginCall.h"
#include "vrx/host/PluginSet.h"
#include "vrx/host/SafeText.h"
#include "vrx/host/Supervisor.h"

namespace vrx {
namespace testing {

namespace ItemType = datapool::ItemType;

namespace {

// The test running now, "Suite.Name", for a crash's line; written in SetUp
// and read by the signal handler, which may not allocate.
char g_runningTest[256];

// The crash's frames, named. A signal handler may not allocate or read debug
// information, so the handler only writes each frame as "file+0xoffset"
// into the environment of a new process of this same test binary, which
// names them (startup below) while the crashed one waits. Buffers are static:
// the handler runs once.
constexpr const char kFramesVariable[] = "VRX_TESTING_CRASH_FRAMES";
char g_framesText[16384];

void appendText(std::size_t* at, const char* text) {
  for (; *text != '\0' && *at + 1 < sizeof g_framesText; ++text) g_framesText[(*at)++] = *text;
  g_framesText[*at] = '\0';
}

void nameCrashFrames(const void* pc) {
  void* frames[48];
  const int n = ::backtrace(frames, 48);
  int first = 0;  // the handler's own frames come first: start at the interrupted code
  while (first < n && frames[first] != pc) ++first;
  if (first == n) first = 0;
  std::size_t at = 0;
  appendText(&at, kFramesVariable);
  appendText(&at, "=");
  for (int i = first; i < n; ++i) {
    Dl_info info;
    if (dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
    // A return address points past its call, except the interrupted one.
    const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(frames[i]) -
                                  reinterpret_cast<std::uintptr_t>(info.dli_fbase) - (i == first ? 0 : 1);
    char hex[24];
    int digits = 0;
    for (std::uintptr_t v = offset; digits == 0 || v != 0; v >>= 4) hex[digits++] = "0123456789abcdef"[v & 15];
    char number[24] = "+0x";
    for (int d = 0; d < digits; ++d) number[3 + d] = hex[digits - 1 - d];
    number[3 + digits] = '\0';
    appendText(&at, info.dli_fname);
    appendText(&at, number);
    appendText(&at, "\n");
  }
  char* const environment[] = {g_framesText, nullptr};
  char program[] = "/proc/self/exe";
  char* const arguments[] = {program, nullptr};
  // Started and waited for without allocating: this runs in the handler.
  const host::ChildSetup setup;  // the standard descriptors shared: its lines go to the test's stderr
  const pid_t child = host::startProgram(setup, arguments, environment);
  if (child > 0) host::waitChild(child, host::Wait::kBlock);
}

// In that new process, before main: the frames of the test's own code and
// of what it links, by function and source line, up to the test framework's.
const bool g_crashFramesNamed = [] {
  const char* frames = std::getenv(kFramesVariable);
  if (frames == nullptr) return false;
  std::string out;
  std::istringstream lines(frames);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t plus = line.rfind("+0x");
    if (plus == std::string::npos) continue;
    const std::string file = line.substr(0, plus);
    if (file.compare(0, 5, "/lib/") == 0 || file.compare(0, 9, "/usr/lib/") == 0) continue;  // the system's
    const host::CodePlace place = host::describeCode(file, std::strtoull(line.c_str() + plus + 3, nullptr, 16));
    if (place.function.empty()) continue;  // no debug information
    if (place.function.find("testing::internal::") != std::string::npos) break;  // the test framework's from here on
    out += "  at " + place.function + (place.source.empty() ? "" : " (" + place.source + ")") + "\n";
  }
  ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
  std::_Exit(0);
}();

// A fatal signal in a test: one line naming the test and the plugin call
// it was in, "[  CRASHED ] Suite.Name: plugin P, in PHASE, at t=N: crashed:
// segmentation fault", the test's frames, then the signal's own end, so
// that the test binary still fails as it would have. Nothing here allocates.
const char* crashLinePrefix() {
  static char prefix[sizeof g_runningTest + 32];
  std::size_t n = 0;
  for (const char* part : {"[  CRASHED ] ", static_cast<const char*>(g_runningTest), ": "})
    for (; *part != '\0' && n + 1 < sizeof prefix; ++part) prefix[n++] = *part;
  prefix[n] = '\0';
  return prefix;
}

void installCrashLine() {
  static const bool installed = [] {
    host::FatalSignalReport report;
    report.linePrefix = &crashLinePrefix;
    report.afterLine = &nameCrashFrames;
    report.exitWithCode = false;
    void* warm[1];
    ::backtrace(warm, 1);  // its first call loads the unwinder: not in the handler
    host::installFatalSignalReport(report);
    (void)g_crashFramesNamed;
    return true;
  }();
  (void)installed;
}

// A failure found in the plugin's code rather than at a fixture call: at
// the test's own line.
void failInTest(const std::string& message) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test != nullptr && test->file() != nullptr) {
    ADD_FAILURE_AT(test->file(), test->line()) << message;
  } else {
    ADD_FAILURE() << message;
  }
}

// A kit assertion (a broken precondition: what follows it may fault) ends
// the test binary as the core's own handler does, but with one line that
// names the test and the plugin call, like a crash's.
void onAssertion(const char* expression, const char* path, int line) {
  const std::string text = std::string("[  ASSERT  ] ") + g_runningTest + ": " + host::describeRunningPluginCall() +
                           ": kit assertion failed: " + (expression ? expression : "?") + " at " +
                           (path ? path : "?") + ":" + std::to_string(line) + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  ::signal(SIGABRT, SIG_DFL);  // the crash line would only repeat it
  std::abort();
}

}  // namespace

void PluginTest::SetUp() {
  // The core and the call marks are the process's: what an earlier test
  // left in them (an injection armed and never reached, its virtual time)
  // is not this test's.
  vrx_testing_failAllocation(0, false);
  m_blocksBefore = vrx_testing_liveBlocks();
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::snprintf(g_runningTest, sizeof g_runningTest, "%s.%s", info->test_suite_name(), info->name());
  installCrashLine();
  m_previousAssertHandler = vrx_testing_setAssertHandler(&onAssertion);
  vrx_testing_trackBlocks(true);  // blocks still alive at the end are named
  m_folder = ::testing::TempDir() + "vrx-plugin-test-" + std::to_string(getpid()) + "-" + info->test_suite_name() +
             "-" + info->name();
  std::error_code failed;
  std::filesystem::remove_all(m_folder, failed);
  std::filesystem::create_directories(m_folder, failed);
  ASSERT_FALSE(failed) << "the test's model folder " << m_folder << " could not be made: " << failed.message();
  m_plugins.reset(new host::PluginSet);
  m_session.reset(new host::HostSession(*m_plugins, m_trace));
  std::string error;
  ASSERT_TRUE(m_session->make(&error)) << error;
  host::HostServices& services = m_session->services();
  host::PluginCall::setTime(services.dispatcher->now());  // a failure line names this session's time
  services.settings->set(configuration::kModelFolderSetting, configuration::kSettingText, m_folder);
  services.log->setSink([this](const host::LogLine& line) { m_log.push_back(line.text); });
  services.datapool->setCommitObserver([this](const std::vector<datapool::ItemId>& ids) {
    Commit commit{now(), {}};
    for (datapool::ItemId id : ids) commit.items[id] = m_session->services().datapool->describe(id);
    m_commits.push_back(commit);
  });
  // A wrong-type read or write fails the test: the typed helpers only answer false.
  services.datapool->setTypeMismatchObserver([](const std::string& report) { failInTest(report); });
  services.datapool->setImageDescriber(
      [this](resourcer::ResourceHandle handle) { return m_session->services().resourcer->describe(handle); });
  services.eventQueue->setSendObserver(
      [this](const eventsystem::global::Event& e) { m_events.push_back(host::HostEventQueue::describe(e)); });
}

void PluginTest::TearDown() {
  vrx_testing_failAllocation(0, false);  // an injection the test armed ends with it, before the shutdown
  host::ComponentLedger ledger;
  if (m_session) {
    m_session->shutDown();
    ledger = m_session->ledger();  // what was made, to name what is still alive
  }
  m_session.reset();
  m_plugins.reset();
  vrx_testing_trackBlocks(false);
  vrx_testing_setAssertHandler(m_previousAssertHandler);
  std::error_code failed;
  std::filesystem::remove_all(m_folder, failed);
  if (failed) failInTest("the test's model folder " + m_folder + " could not be removed: " + failed.message());
  const std::uint64_t alive = vrx_testing_liveBlocks();
  if (alive != m_blocksBefore) {
    std::string named;
    for (const std::string& block : ledger.aliveBlocks()) named += (named.empty() ? ": " : "; ") + block;
    failInTest(std::to_string(alive - m_blocksBefore) +
               " host blocks the test made are still alive after every component was released" + named);
  }
}

// Entries the runner would refuse at load are a failure here too, taken back
// out of the catalog.
void PluginTest::addPlugin(void (*extendCatalog)(Catalog*), CallSite where) {
  Catalog& catalog = m_plugins->catalog();
  const std::uint32_t first = catalog.count;
  extendCatalog(&catalog);
  const std::string refusal = host::catalogRefusal("under test", catalog, first, catalog.count);
  if (!refusal.empty()) {
    catalog.count = first;
    ADD_FAILURE_AT(where.file, where.line) << refusal;
  }
}

void PluginTest::addFactory(const char* interfaceName, FactoryFunction factory, CallSite where) {
  const std::string name = interfaceName != nullptr ? interfaceName : "";
  if (factory == nullptr) {
    ADD_FAILURE_AT(where.file, where.line) << "addFactory(\"" << name << "\"): no factory";
  } else if (!m_plugins->catalog().append(CatalogEntry{interfaceName, factory})) {
    ADD_FAILURE_AT(where.file, where.line) << "addFactory(\"" << name << "\"): no host memory for the catalog entry";
  }
}

void PluginTest::setDatapool(const std::string& items, CallSite where) {
  const std::string path = writeModelFile("datapool.dp", items);
  setPathSetting(configuration::kDatapoolFileSetting, "datapool.dp");
  // Loaded now as well, for components that use items without loading the
  // file themselves; a datapool runnable's own load gives the same items.
  std::string error;
  if (!services().datapool->loadFile(path, &error)) ADD_FAILURE_AT(where.file, where.line) << error;
}

void PluginTest::setTextSetting(const std::string& name, const std::string& value) {
  services().settings->set(name, configuration::kSettingText, value);
}

void PluginTest::setPathSetting(const std::string& name, const std::string& value) {
  services().settings->set(name, configuration::kSettingFilePath, value);
}

std::string PluginTest::writeModelFile(const std::string& name, const std::string& content) {
  const std::string path = m_folder + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

RefCountedPtr<InterfaceBase> PluginTest::createInterface(const char* interfaceName, std::size_t index,
                                                         CallSite where) {
  const std::vector<FactoryFunction> factories = m_session->context().factoriesFor(interfaceName);
  if (index >= factories.size()) {
    ADD_FAILURE_AT(where.file, where.line) << "no factory #" << index + 1 << " for " << interfaceName << " in the catalog (it has "
                  << factories.size() << ")";
    return RefCountedPtr<InterfaceBase>();
  }
  RefCountedPtr<InterfaceBase> made = m_session->callFactory(factories[index]);
  m_session->noteMade(made.raw(), interfaceName);  // named if the test leaves it alive
  return made;
}

RefCountedPtr<launcher::Runnable> PluginTest::startRunnable(std::size_t index, CallSite where) {
  const std::size_t factories = m_session->context().factoriesFor(launcher::Runnable::catalogName()).size();
  RefCountedPtr<launcher::Runnable> runnable = create<launcher::Runnable>(index, where);
  if (!runnable.valid()) {
    // Without such a factory createInterface has said so already.
    if (index < factories)
      ADD_FAILURE_AT(where.file, where.line) << m_session->notCreatedText("runnable #" + std::to_string(index + 1));
    return runnable;
  }
  {
    host::PluginCall call("run", host::codeOf(runnable.raw()));  // names the phase in a failure
    runnable->run();
  }
  m_session->adoptRunnable("runnable #" + std::to_string(index + 1), runnable);
  advance(0);
  return runnable;
}

void PluginTest::write(datapool::ItemId id, const host::ItemValue& value, CallSite where) {
  std::string why;
  if (!services().datapool->writeExternal(id, value, &why)) ADD_FAILURE_AT(where.file, where.line) << why;
}

void PluginTest::set(datapool::ItemId id, std::int32_t value, CallSite where) {
  host::ItemValue v;
  v.type = ItemType::kInteger;
  v.integer = value;
  write(id, v, where);
}

void PluginTest::set(datapool::ItemId id, bool value, CallSite where) {
  host::ItemValue v;
  v.type = ItemType::kBoolean;
  v.integer = value ? 1 : 0;
  write(id, v, where);
}

void PluginTest::set(datapool::ItemId id, const std::string& text, CallSite where) {
  host::ItemValue v;
  v.type = ItemType::kText;
  v.text = text;
  write(id, v, where);
}

void PluginTest::set(datapool::ItemId id, const std::vector<std::int32_t>& values, CallSite where) {
  host::ItemValue v;
  v.type = ItemType::kIntegerList;
  v.integers = values;
  write(id, v, where);
}

void PluginTest::sendEvent(const std::string& group, const std::string& event,
                           const std::vector<std::int32_t>& integers, CallSite where) {
  RefCountedPtr<eventsystem::global::Event> e = services().eventQueue->makeEvent(group, event, integers);
  if (!e.valid()) {
    ADD_FAILURE_AT(where.file, where.line) << "sendEvent: no host memory for the event";
    return;
  }
  services().eventQueue->sendEvent(e, eventsystem::global::kSendMode);
}

void PluginTest::advance(std::uint64_t ms) { services().dispatcher->runUntil(services().dispatcher->now() + ms); }

std::uint64_t PluginTest::now() const { return m_session->services().dispatcher->now(); }

std::string PluginTest::item(datapool::ItemId id) const { return m_session->services().datapool->describe(id); }

host::RgbImage PluginTest::imagePixels(datapool::ItemId id) {
  host::RgbImage image;
  const resourcer::ResourceHandle handle = services().datapool->imageHandle(id);
  if (handle == 0 || !services().resourcer->pixels(handle, &image)) image = host::RgbImage();
  return image;
}

int runModelFolder(const std::string& folder, const std::vector<std::string>& pluginPath, std::string* trace,
                   std::string* error) {
  host::RunOptions options;
  options.modelDir = folder;
  options.pluginPath = pluginPath;
  std::ostringstream out;
  const int code = host::runModel(options, out, error);
  *trace = out.str();
  return code;
}

std::vector<std::string> checkPluginFile(const std::string& path) {
  std::vector<std::string> problems;
  std::vector<std::string> symbols;
  std::string why;
  if (!host::exportedSymbols(path, &symbols, &why)) return {why};
  for (const std::string& s : symbols)
    if (s != plugin::kGetVersionSymbol && s != plugin::kExtendCatalogSymbol)
      problems.push_back(path + " exports " + host::lineSafe(s) + " beyond the two entry points");
  // Loaded as the runner loads it: the entry points, the version, the catalog.
  host::PluginSet plugins;
  if (!plugins.load(path, path, &why)) problems.push_back(why);
  return problems;
}

}  // namespace testing
}  // namespace vrx
