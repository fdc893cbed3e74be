// Every factory of every shipped plugin, loaded from its library, with each
// service it resolves missing in turn: an empty result (a stage, whose log
// is optional, is still made), no leak, nothing logged.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/CoreFixture.h"
#include "vrx/host/HostDatapool.h"
#include "vrx/host/HostEventQueue.h"
#include "vrx/host/HostFactoryContext.h"
#include "vrx/host/HostLog.h"
#include "vrx/host/HostServices.h"
#include "vrx/host/HostResourcer.h"
#include "vrx/host/HostSettings.h"
#include "vrx/host/PluginLibrary.h"
#include "vrx/host/VirtualDispatcher.h"

namespace {

using vrx::RefCountedPtr;
using namespace vrx::host;

// The host's context, with one name made unanswerable, recording what is asked.
class HidingContext : public HostFactoryContext {
 public:
  using HostFactoryContext::HostFactoryContext;
  RefCountedPtr<vrx::InterfaceBase> resolveInterface(const char* name, const RefCountedPtr<vrx::FactoryContext>& c,
                                                     bool required) override {
    // The name is recorded before the refusal, so `asked` holds hidden names as well as answered
    // ones.
    asked.push_back(name);
    // The match is on the whole name, and the base class is not consulted, so `required` plays no
    // part in the refusal.
    if (hidden == name) return RefCountedPtr<vrx::InterfaceBase>();
    return HostFactoryContext::resolveInterface(name, c, required);
  }
  std::string hidden;
  std::vector<std::string> asked;
};

class MissingServices : public vrx::test::CoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MissingServices, EachResolvedServiceMissingGivesAnEmptyResult) {
  std::string error;
  // The parameter is the bare library name: "thermo" opens libthermo.so in the plugin folder.
  auto plugin = PluginLibrary::open(std::string(VRX_PLUGIN_DIR) + "/lib" + GetParam() + ".so", &error);
  ASSERT_TRUE(plugin) << error;
  vrx::Catalog catalog;
  plugin->extendCatalog(&catalog);
  // An empty catalog would skip the loop below and pass without checking a single factory.
  ASSERT_GT(catalog.count, 0u);

  for (const vrx::CatalogEntry& entry : catalog) {
    // Each call builds new services and a new context, so nothing carries over from one hidden
    // name to the next. The checks inside are EXPECT because an ASSERT cannot be used in a lambda
    // that returns a value.
    auto makeContext = [&](const std::string& hidden, RefCountedPtr<HostLog>* log) {
      RefCountedPtr<HidingContext> context(new HidingContext(&catalog));
      context->hidden = hidden;
      HostServices services;
      std::string why;
      EXPECT_TRUE(services.make(&why)) << why;
      // Registration is the same whatever `hidden` says; the gap appears only at lookup.
      EXPECT_TRUE(services.registerWith(*context));
      *log = services.log;
      services.release();  // the context holds them now
      return context;
    };
    // Which services does this factory ask for?
    std::vector<std::string> asked;
    {
      RefCountedPtr<HostLog> log;
      RefCountedPtr<HidingContext> context = makeContext("", &log);
      RefCountedPtr<vrx::InterfaceBase> made = entry.factory(RefCountedPtr<vrx::FactoryContext>(context));
      EXPECT_TRUE(made.valid()) << entry.interfaceName;
      // Copied out because the context goes away with this block.
      asked = context->asked;
      context->clearInstances();
    }
    // "vrx::model::StageProvider" contains "Stage" too, but it is not a stage, so it is ruled out
    // by its full name.
    const bool isStage = std::string(entry.interfaceName).find("Stage") != std::string::npos &&
                         std::string(entry.interfaceName) != "vrx::model::StageProvider";
    // The set drops repeats: a factory that asks for the same service twice gets one run for it.
    for (const std::string& hidden : std::set<std::string>(asked.begin(), asked.end())) {
      const std::uint64_t blocks = vrx_testing_liveBlocks();
      {
        RefCountedPtr<HostLog> log;
        RefCountedPtr<HidingContext> context = makeContext(hidden, &log);
        RefCountedPtr<vrx::InterfaceBase> made = entry.factory(RefCountedPtr<vrx::FactoryContext>(context));
        const bool optional = isStage && hidden == "vrx::diagnostic::Log";
        // This checks both ways: a stage without the log must still be made, and every other
        // combination must give an empty result.
        EXPECT_EQ(made.valid(), optional) << entry.interfaceName << " without " << hidden;
        // Given up before the log is read, so that lines written while it goes away count too.
        made.reset();
        // GoogleTest evaluates the streamed text only on failure, so front() is not reached when
        // there are no lines.
        EXPECT_TRUE(log->lines().empty()) << entry.interfaceName << " without " << hidden << " logged "
                                          << log->lines().front().text;
        context->clearInstances();
      }
      // Compared after the inner block closes, when its log, context and product handles are gone;
      // a handle still alive would look like a leak.
      EXPECT_EQ(vrx_testing_liveBlocks(), blocks) << entry.interfaceName << " without " << hidden;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Plugins, MissingServices,
                         ::testing::Values("thermo", "phaselog", "relay", "rowfeed", "showcase"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
