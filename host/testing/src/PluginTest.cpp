#include "vrx/testing/PluginTest.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vrx/core/Testing.h"
#include "vrx/host/ModelRun.h"

namespace vrx {
namespace testing {

namespace ItemType = datapool::ItemType;

void PluginTest::SetUp() {
  m_blocksBefore = vrx_testing_liveBlocks();
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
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
  services.settings->set(configuration::kModelFolderSetting, configuration::kSettingText, m_folder);
  services.log->setSink([this](const host::LogLine& line) { m_log.push_back(line.text); });
  services.datapool->setCommitObserver([this](const std::vector<datapool::ItemId>& ids) {
    Commit commit{now(), {}};
    for (datapool::ItemId id : ids) commit.items[id] = m_session->services().datapool->describe(id);
    m_commits.push_back(commit);
  });
  // A wrong-type read or write fails the test: the typed helpers only answer false.
  services.datapool->setTypeMismatchObserver([](const std::string& report) { ADD_FAILURE() << report; });
  services.datapool->setImageDescriber(
      [this](resourcer::ResourceHandle handle) { return m_session->services().resourcer->describe(handle); });
  services.eventQueue->setSendObserver(
      [this](const eventsystem::global::Event& e) { m_events.push_back(host::HostEventQueue::describe(e)); });
}

void PluginTest::TearDown() {
  if (m_session) m_session->shutDown();
  m_session.reset();
  m_plugins.reset();
  std::error_code failed;
  std::filesystem::remove_all(m_folder, failed);
  EXPECT_FALSE(failed) << "the test's model folder " << m_folder << " could not be removed: " << failed.message();
  EXPECT_EQ(vrx_testing_liveBlocks(), m_blocksBefore)
      << "host blocks the test's components allocated are still alive after every component was released";
}

// Entries the runner would refuse at load are a failure here too, taken back
// out of the catalog.
void PluginTest::addPlugin(void (*extendCatalog)(Catalog*)) {
  Catalog& catalog = m_plugins->catalog();
  const std::uint32_t first = catalog.count;
  extendCatalog(&catalog);
  const std::string refusal = host::catalogRefusal("under test", catalog, first, catalog.count);
  if (!refusal.empty()) {
    catalog.count = first;
    ADD_FAILURE() << refusal;
  }
}

void PluginTest::addFactory(const char* interfaceName, FactoryFunction factory) {
  ASSERT_NE(factory, nullptr) << "addFactory(\"" << (interfaceName != nullptr ? interfaceName : "") << "\"): no factory";
  ASSERT_TRUE(m_plugins->catalog().append(CatalogEntry{interfaceName, factory}));
}

void PluginTest::setDatapool(const std::string& items) {
  const std::string path = writeModelFile("datapool.dp", items);
  setPathSetting(configuration::kDatapoolFileSetting, "datapool.dp");
  // Loaded now as well, for components that use items without loading the
  // file themselves; a datapool runnable's own load gives the same items.
  std::string error;
  EXPECT_TRUE(services().datapool->loadFile(path, &error)) << error;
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

RefCountedPtr<InterfaceBase> PluginTest::createInterface(const char* interfaceName, std::size_t index) {
  const std::vector<FactoryFunction> factories = m_session->context().factoriesFor(interfaceName);
  if (index >= factories.size()) {
    ADD_FAILURE() << "no factory #" << index + 1 << " for " << interfaceName << " in the catalog (it has "
                  << factories.size() << ")";
    return RefCountedPtr<InterfaceBase>();
  }
  return m_session->callFactory(factories[index]);
}

RefCountedPtr<launcher::Runnable> PluginTest::startRunnable(std::size_t index) {
  const std::size_t factories = m_session->context().factoriesFor(launcher::Runnable::catalogName()).size();
  RefCountedPtr<launcher::Runnable> runnable = create<launcher::Runnable>(index);
  if (!runnable.valid()) {
    // Without such a factory createInterface has said so already.
    if (index < factories) ADD_FAILURE() << m_session->notCreatedText("runnable #" + std::to_string(index + 1));
    return runnable;
  }
  runnable->run();
  m_session->adoptRunnable("runnable #" + std::to_string(index + 1), runnable);
  advance(0);
  return runnable;
}

void PluginTest::write(datapool::ItemId id, const host::ItemValue& value) {
  std::string why;
  EXPECT_TRUE(services().datapool->writeExternal(id, value, &why)) << why;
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
  RefCountedPtr<eventsystem::global::Event> e = services().eventQueue->makeEvent(group, event, integers);
  ASSERT_TRUE(e.valid());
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

}  // namespace testing
}  // namespace vrx
