#include "vrx/testing/PluginTest.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vrx/core/Testing.h"
#include "vrx/host/ModelRun.h"

namespace vrx {
namespace testkit {

namespace ItemType = datapool::ItemType;

void PluginTest::SetUp() {
  m_blocksBefore = vrx_testing_liveBlocks();
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  m_folder = ::testing::TempDir() + "vrx-plugin-test-" + std::to_string(getpid()) + "-" + info->test_suite_name() +
             "-" + info->name();
  std::system(("rm -rf '" + m_folder + "' && mkdir -p '" + m_folder + "'").c_str());
  m_catalog.reset(new Catalog);
  m_context = RefCountedPtr<host::HostFactoryContext>(new host::HostFactoryContext(m_catalog.get()));
  std::string error;
  ASSERT_TRUE(m_context.valid() && m_services.make(&error)) << error;
  ASSERT_TRUE(m_services.registerWith(*m_context));
  m_services.settings->set(configuration::kModelFolderSetting, configuration::kSettingText, m_folder);
  m_services.log->setSink([this](const host::LogLine& line) { m_log.push_back(line.text); });
  m_services.datapool->setCommitObserver([this](const std::vector<datapool::ItemId>& ids) {
    Commit commit{now(), {}};
    for (datapool::ItemId id : ids) commit.items[id] = m_services.datapool->describe(id);
    m_commits.push_back(commit);
  });
  m_services.datapool->setImageDescriber(
      [this](resourcer::ResourceHandle handle) { return m_services.resourcer->describe(handle); });
  m_services.eventQueue->setSendObserver(
      [this](const eventsystem::global::Event& e) { m_events.push_back(host::HostEventQueue::describe(e)); });
}

void PluginTest::TearDown() {
  for (auto it = m_started.rbegin(); it != m_started.rend(); ++it) (*it)->stop();
  m_services.shutDown();
  m_started.clear();
  if (m_context.valid()) m_context->clearInstances();
  m_context.reset();
  m_services.release();
  m_catalog.reset();
  std::system(("rm -rf '" + m_folder + "'").c_str());
  EXPECT_EQ(vrx_testing_liveBlocks(), m_blocksBefore)
      << "host blocks the test's components allocated are still alive after every component was released";
}

void PluginTest::addPlugin(void (*extendCatalog)(Catalog*)) { extendCatalog(m_catalog.get()); }

void PluginTest::addFactory(const char* interfaceName, FactoryFunction factory) {
  ASSERT_TRUE(m_catalog->append(CatalogEntry{interfaceName, factory}));
}

void PluginTest::setDatapool(const std::string& items) {
  const std::string path = writeModelFile("datapool.dp", items);
  setPathSetting(configuration::kDatapoolFileSetting, "datapool.dp");
  // Loaded now as well, for components that use items without loading the
  // file themselves; a datapool runnable's own load gives the same items.
  std::string error;
  EXPECT_TRUE(m_services.datapool->loadFile(path, &error)) << error;
}

void PluginTest::setTextSetting(const std::string& name, const std::string& value) {
  m_services.settings->set(name, configuration::kSettingText, value);
}

void PluginTest::setPathSetting(const std::string& name, const std::string& value) {
  m_services.settings->set(name, configuration::kSettingFilePath, value);
}

std::string PluginTest::writeModelFile(const std::string& name, const std::string& content) {
  const std::string path = m_folder + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

RefCountedPtr<InterfaceBase> PluginTest::createInterface(const char* interfaceName, std::size_t index) {
  const std::vector<FactoryFunction> factories = m_context->factoriesFor(interfaceName);
  if (index >= factories.size()) {
    ADD_FAILURE() << "no factory #" << index << " for " << interfaceName << " in the catalog";
    return RefCountedPtr<InterfaceBase>();
  }
  return factories[index](RefCountedPtr<FactoryContext>(m_context));
}

RefCountedPtr<launcher::Runnable> PluginTest::startRunnable(std::size_t index) {
  RefCountedPtr<launcher::Runnable> runnable = create<launcher::Runnable>(index);
  if (!runnable.valid()) {
    ADD_FAILURE() << "runnable #" << index << " was not created";
    return runnable;
  }
  runnable->run();
  m_started.push_back(runnable);
  advance(0);
  return runnable;
}

void PluginTest::write(datapool::ItemId id, const host::ItemValue& value) {
  std::string why;
  EXPECT_TRUE(m_services.datapool->writeExternal(id, value, &why)) << why;
}

void PluginTest::set(datapool::ItemId id, std::int32_t value) {
  host::ItemValue v;
  v.type = ItemType::kInteger;
  v.integer = value;
  write(id, v);
}

void PluginTest::set(datapool::ItemId id, bool value) {
  host::ItemValue v;
  v.type = ItemType::kBoolean;
  v.integer = value ? 1 : 0;
  write(id, v);
}

void PluginTest::set(datapool::ItemId id, const std::string& text) {
  host::ItemValue v;
  v.type = ItemType::kText;
  v.text = text;
  write(id, v);
}

void PluginTest::set(datapool::ItemId id, const std::vector<std::int32_t>& values) {
  host::ItemValue v;
  v.type = ItemType::kIntegerList;
  v.integers = values;
  write(id, v);
}

void PluginTest::sendEvent(const std::string& group, const std::string& event,
                           const std::vector<std::int32_t>& integers) {
  RefCountedPtr<eventsystem::global::Event> e = m_services.eventQueue->makeEvent(group, event, integers);
  ASSERT_TRUE(e.valid());
  m_services.eventQueue->sendEvent(e, eventsystem::global::kSendMode);
}

void PluginTest::advance(std::uint64_t ms) { m_services.dispatcher->runUntil(m_services.dispatcher->now() + ms); }

std::uint64_t PluginTest::now() const { return m_services.dispatcher->now(); }

std::string PluginTest::item(datapool::ItemId id) const { return m_services.datapool->describe(id); }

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

}  // namespace testkit
}  // namespace vrx
