// The plugin author's test fixture (VrxSdk::testing): a GoogleTest fixture
// that hosts a plugin's components on the stand-in services, the way the
// runner does, without a model folder or a runner process.
//
//   class MyPluginTest : public vrx::testing::PluginTest {};
//   TEST_F(MyPluginTest, MirrorsItem12) {
//     addPlugin(&vrx_plugin_extendCatalog);     // the plugin's code, linked in
//     setDatapool("11 int 0\n12 int 5\n");
//     startRunnable();
//     set(12, 42);
//     advance(0);
//     EXPECT_EQ(item(11), "42");
//   }
//
// Each test gets a fresh host session (vrx/host/HostSession.h), the one the
// runner hosts plugins on, and starts at virtual time 0 with no allocation
// failure armed, whatever the test before it left; an injection a test arms
// ends with it. TearDown shuts it down in the host's order (the
// runnables it started stopped, last first, every registration ended, every
// component released) and fails the test if any component or host block the
// test made is still alive. Everything runs on the test's thread, which is
// the main task.
//
// The namespace was vrx::testkit before; that name stays as an alias.
#ifndef VRX_TESTING_PLUGINTEST_H
#define VRX_TESTING_PLUGINTEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vrx/core/Testing.h"
#include "vrx/host/HostSession.h"
#include "vrx/host/PngFile.h"
#include "vrx/launcher/Runnable.h"
#include "vrx/plugin/Catalog.h"

namespace vrx {
namespace testing {

// Where a fixture call stands in the author's test, taken as a default
// argument: a failure the fixture reports points at that line, not at the
// fixture's own source.
struct CallSite {
  const char* file;
  int line;
  CallSite(const char* f = __builtin_FILE(), int l = __builtin_LINE()) : file(f), line(l) {}
};

class PluginTest : public ::testing::Test {
 protected:
  struct Commit {
    std::uint64_t time;
    std::map<datapool::ItemId, std::string> items;  // as the trace shows them
  };

  void SetUp() override;
  void TearDown() override;

  // The plugin's catalog entries: from its extend function (the one its
  // VRX_PLUGIN_ENTRY_POINTS names, or vrx_plugin_extendCatalog itself), or
  // one factory at a time.
  void addPlugin(void (*extendCatalog)(Catalog*), CallSite where = CallSite());
  void addFactory(const char* interfaceName, FactoryFunction factory, CallSite where = CallSite());

  // The model: the datapool file's text (written to a file the
  // "datapoolFile" setting names, and loaded into the datapool) and further
  // settings.
  void setDatapool(const std::string& items, CallSite where = CallSite());
  void setTextSetting(const std::string& name, const std::string& value);
  void setPathSetting(const std::string& name, const std::string& value);
  // A file in the model folder (an image, say); returns its path.
  std::string writeModelFile(const std::string& name, const std::string& content);

  // The index-th factory registered under T's catalog name (0 the first;
  // messages number them from #1 as the runner's trace does), called with
  // the fixture's context (empty when the factory gave nothing).
  template <class T>
  RefCountedPtr<T> create(std::size_t index = 0, CallSite where = CallSite()) {
    return RefCountedPtr<T>(createInterface(T::catalogName(), index, where));
  }
  RefCountedPtr<InterfaceBase> createInterface(const char* interfaceName, std::size_t index = 0,
                                               CallSite where = CallSite());
  // Creates the index-th runnable, runs it and runs the tasks due at once;
  // TearDown stops it.
  RefCountedPtr<launcher::Runnable> startRunnable(std::size_t index = 0, CallSite where = CallSite());

  // Stimuli from outside, as a scenario gives them: a write of an item (of
  // the type the overload names) and an event. They take effect in the
  // main-task passes that advance runs.
  void set(datapool::ItemId id, std::int32_t value, CallSite where = CallSite());
  void set(datapool::ItemId id, bool value, CallSite where = CallSite());
  void set(datapool::ItemId id, const std::string& text, CallSite where = CallSite());
  void set(datapool::ItemId id, const std::vector<std::int32_t>& values, CallSite where = CallSite());
  void sendEvent(const std::string& group, const std::string& event, const std::vector<std::int32_t>& integers = {},
                 CallSite where = CallSite());
  // Moves virtual time on by `ms`, running every task due (0: what is due now).
  void advance(std::uint64_t ms);
  std::uint64_t now() const;

  // What happened.
  std::string item(datapool::ItemId id) const;
  // The pixels an image item shows now, as 8-bit RGB rows, row 0 first (a
  // file image decoded, an in-memory one converted to "mem_image" the way
  // the host shows it); width 0 when the item shows none.
  host::RgbImage imagePixels(datapool::ItemId id);
  const std::vector<Commit>& commits() const { return m_commits; }
  const std::vector<std::string>& logLines() const { return m_log; }
  const std::vector<std::string>& events() const { return m_events; }  // "group/event [1, 2]"
  host::HostServices& services() { return m_session->services(); }
  const std::string& modelFolder() const { return m_folder; }

 private:
  void write(datapool::ItemId id, const host::ItemValue& value, CallSite where);

  std::string m_folder;
  // Only its catalog (a host block): the plugin's code is linked into the test.
  std::unique_ptr<host::PluginSet> m_plugins;
  std::ostream m_noTrace{nullptr};
  host::Trace m_trace{m_noTrace, host::TraceFormat::kText};
  std::unique_ptr<host::HostSession> m_session;
  std::vector<Commit> m_commits;
  std::vector<std::string> m_log;
  std::vector<std::string> m_events;
  std::uint64_t m_blocksBefore = 0;
  vrx_assert_handler m_previousAssertHandler = nullptr;
};

// Runs a model folder in-process, as vrx-runner does, with the plugins found
// along `pluginPath`. Returns the runner's exit code; the trace goes to
// `trace`, a failure's line to `error`.
int runModelFolder(const std::string& folder, const std::vector<std::string>& pluginPath, std::string* trace,
                   std::string* error);

// What the host would refuse in the built plugin file at `path`, one line
// each, empty when nothing: a symbol exported beyond the two entry points
// (a function left visible), a missing entry point (hidden, or never
// defined), a version text other than the host's (built against another
// SDK), a catalog entry without a factory. A test of the plugin's code
// linked in sees none of these; this reads the file as the runner does.
std::vector<std::string> checkPluginFile(const std::string& path);

}  // namespace testing

namespace testkit = testing;  // the earlier name
}  // namespace vrx

#endif
