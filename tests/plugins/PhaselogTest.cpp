/*
 * Checks the stages and stage providers that the phaselog factories build, and the catalog that
 * lists those factories. The tests call the factory functions directly with a fake context, which
 * records the services resolved through it and can hand out a host log. Log lines show when a
 * stage is created and destroyed, while the reference counts of context and log show what it holds
 * in between. The log is reachable from a stage after a test has passed it to provide.
 */
#include <gtest/gtest.h>

#include "Phaselog.h"
#include "support/CoreFixture.h"
#include "support/FakeContext.h"
#include "vrx/host/HostLog.h"

namespace {

using vrx::FactoryContext;
using vrx::InterfaceBase;
using vrx::RefCountedPtr;
using vrx::host::HostLog;
using vrx::host::LogLine;
using vrx::test::FakeContext;

class PhaselogTest : public vrx::test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    context = RefCountedPtr<FakeContext>(new FakeContext);
    log = RefCountedPtr<HostLog>(new HostLog);
  }
  void TearDown() override {
    context.reset();
    log.reset();
    CoreTest::TearDown();
  }
  RefCountedPtr<FakeContext> context;
  RefCountedPtr<HostLog> log;
};

TEST_F(PhaselogTest, EachStageLogsLoadedThenUnloadedAndReleasesItsReferences) {
  struct Case {
    vrx::FactoryFunction factory;
    std::string name;
  };
  const Case cases[] = {{&phaselog::createPreparedStage, "vrx::model::PreparedStage"},
                        {&phaselog::createEarlyStage, "phaselog::EarlyStage"},
                        {&phaselog::createLateStage, "phaselog::LateStage"}};
  // Must come before the counts are taken, so that the reference the context keeps on the log is
  // part of the baseline.
  context->provide<vrx::diagnostic::Log>(RefCountedPtr<vrx::diagnostic::Log>(log));
  for (const Case& c : cases) {
    log->clear();
    const int contextBefore = context->count();
    const int logBefore = log->m_counter.value();
    // The temporary context pointer is gone once this statement ends, so the extra count checked
    // below is the stage's own reference.
    RefCountedPtr<InterfaceBase> stage = c.factory(RefCountedPtr<FactoryContext>(context));
    ASSERT_TRUE(stage.valid()) << c.name;
    EXPECT_EQ(context->count(), contextBefore + 1) << c.name;
    EXPECT_EQ(log->m_counter.value(), logBefore + 1) << c.name;
    EXPECT_EQ(log->lines(), (std::vector<LogLine>{{2, " " + c.name + " stage has been loaded"}}));
    // Drops the last reference. The unloaded line therefore has to come from the stage's
    // destruction, while it can still reach the log.
    stage.reset();
    EXPECT_EQ(log->lines(), (std::vector<LogLine>{{2, " " + c.name + " stage has been loaded"},
                                                  {2, " " + c.name + " stage has been unloaded"}}));
    EXPECT_EQ(context->count(), contextBefore) << c.name;
    EXPECT_EQ(log->m_counter.value(), logBefore) << c.name;
  }
}

TEST_F(PhaselogTest, StagesWorkSilentlyWithoutLogAndNeedAContext) {
  for (vrx::FactoryFunction f : {&phaselog::createPreparedStage, &phaselog::createEarlyStage, &phaselog::createLateStage}) {
    RefCountedPtr<InterfaceBase> stage = f(RefCountedPtr<FactoryContext>(context));
    EXPECT_TRUE(stage.valid());
    EXPECT_FALSE(f(RefCountedPtr<FactoryContext>()).valid());
  }
  // Three entries for six factory calls: a call with a context looks the log up once, and a call
  // with an empty context fails without a lookup.
  EXPECT_EQ(context->resolved, (std::vector<std::string>(3, "vrx::diagnostic::Log")));
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(PhaselogTest, ProvidersIgnoreTheContextAndAnswerTheirTexts) {
  // An empty context makes the stage factories fail, but the providers are built without one.
  RefCountedPtr<vrx::model::StageProvider> early(phaselog::createEarlyStageProvider(RefCountedPtr<FactoryContext>()));
  RefCountedPtr<vrx::model::StageProvider> late(phaselog::createLateStageProvider(RefCountedPtr<FactoryContext>()));
  ASSERT_TRUE(early.valid());
  ASSERT_TRUE(late.valid());
  EXPECT_STREQ(early->previousStage(), "vrx::model::InitializedStage");
  EXPECT_STREQ(early->nextStage(), "vrx::model::PreparedStage");
  EXPECT_STREQ(early->stageName(), "phaselog::EarlyStage");
  EXPECT_STREQ(late->previousStage(), "vrx::model::LoadedStage");
  EXPECT_STREQ(late->nextStage(), "vrx::model::RunningStage");
  EXPECT_STREQ(late->stageName(), "phaselog::LateStage");
}

TEST_F(PhaselogTest, EveryFactoryYieldsEmptyWhenHostMemoryRunsOut) {
  context->provide<vrx::diagnostic::Log>(RefCountedPtr<vrx::diagnostic::Log>(log));
  for (vrx::FactoryFunction f : {&phaselog::createEarlyStageProvider, &phaselog::createLateStageProvider,
                                 &phaselog::createPreparedStage, &phaselog::createEarlyStage,
                                 &phaselog::createLateStage}) {
    // Makes the next allocation fail. It is armed inside the loop so that the failure hits the
    // factory under test in that round.
    vrx_testing_failAllocation(1, false);
    EXPECT_FALSE(f(RefCountedPtr<FactoryContext>(context)).valid());
  }
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(PhaselogTest, CatalogHasFiveEntriesInOrder) {
  vrx::Catalog catalog;
  phaselog::extendCatalog(&catalog);
  // Stops the test on a wrong count, because the loop below indexes five entries.
  ASSERT_EQ(catalog.count, 5u);
  const char* names[] = {"vrx::model::StageProvider", "vrx::model::StageProvider", "vrx::model::PreparedStage",
                         "phaselog::EarlyStage", "phaselog::LateStage"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(catalog.data[i].interfaceName, names[i]) << i;
  // The first two entries share one interface name, so the factory pointer is what tells early
  // from late.
  EXPECT_EQ(catalog.data[0].factory, &phaselog::createEarlyStageProvider);
  EXPECT_EQ(catalog.data[1].factory, &phaselog::createLateStageProvider);
}

}  // namespace
