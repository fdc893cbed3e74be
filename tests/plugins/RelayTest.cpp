/*
 * Checks the two rules of RelayRunnable: a change of item 3 writes its doubled list to item 2, and
 * a change of item 0 copies its integer to item 1. The first tests load a datapool from text and
 * call onItemChanged directly. A later one goes through change notifications, the dispatcher's
 * queue and the commit, and the last fixture starts the plugin from its catalog.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Relay.h"
#include "support/DatapoolPluginTest.h"
#include "support/Mocks.h"
#include "vrx/host/HostDatapool.h"
#include "vrx/host/VirtualDispatcher.h"
#include "vrx/testing/PluginTest.h"

namespace {

using vrx::RefCountedPtr;
using vrx::host::HostDatapool;
using vrx::host::VirtualDispatcher;
using namespace vrx::test;

using RelayTest = DatapoolPluginTest<relay::RelayRunnable>;

TEST_F(RelayTest, ListRuleDoublesUpToTheFirstZeroWrappingIn32Bits) {
  struct Case {
    const char* source;
    const char* target;
  };
  // Doubling keeps the low 32 bits: 1073741824 gives 2^31, read as -2147483648, and -1073741825
  // gives -2147483650, which wraps to 2147483646. A zero ends the list and is not copied, so "5 0
  // 7" gives [10].
  const Case cases[] = {
      {"1 2 3", "[2, 4, 6]"},
      {"5 0 7", "[10]"},
      {"0 9", "[]"},
      {"", "[]"},
      {"-3", "[-6]"},
      {"1073741824", "[-2147483648]"},
      {"-1073741825 2147483647", "[2147483646, -2]"},
  };
  for (const Case& c : cases) {
    // The target starts with 99 98, so an expected [] proves that the old content was removed.
    load(std::string("2 intlist 99 98\n3 intlist ") + c.source + "\n");
    runnable->onItemChanged(3);
    EXPECT_EQ(datapool->describe(2), c.target) << "source [" << c.source << "]";
  }
}

TEST_F(RelayTest, MirrorRuleCopiesItemZeroOrZeroWhenItIsMissing) {
  load("0 int 42\n1 int 5\n");
  runnable->onItemChanged(0);
  EXPECT_EQ(datapool->describe(1), "42");
  load("1 int 5\n");
  runnable->onItemChanged(0);
  EXPECT_EQ(datapool->describe(1), "0");
  load("0 int 42\n1 text \"not an int\"\n");  // wrong type counts as missing
  runnable->onItemChanged(0);
  EXPECT_EQ(datapool->describe(1), "\"not an int\"");
}

TEST_F(RelayTest, MissingListsWriteNothing) {
  // A missing source leaves the target alone, unlike an empty source list, which empties it.
  load("2 intlist 7 7\n");  // no source
  runnable->onItemChanged(3);
  EXPECT_EQ(datapool->describe(2), "[7, 7]");
  load("3 intlist 1 2\n");  // no target
  runnable->onItemChanged(3);
  EXPECT_EQ(datapool->describe(3), "[1, 2]");
}

TEST_F(RelayTest, OtherIdentifiersNeverTouchTheDatapool) {
  // A strict mock fails the test on any call without an expectation, and none is set here.
  RefCountedPtr<::testing::StrictMock<MockDatapool>> strict(new ::testing::StrictMock<MockDatapool>);
  RefCountedPtr<relay::RelayRunnable> r = over(strict);
  // Items 1 and 2 are the rules' own targets, so a write by the runnable does not trigger it
  // again.
  for (vrx::datapool::ItemId id : {1u, 2u, 4u, 11u, 0xFFFFFFFFu}) r->onItemChanged(id);
}

TEST_F(RelayTest, BothRulesInOnePassBeforeTheSingleCommit) {
  load("0 int 3\n1 int 0\n2 intlist\n3 intlist 4 5\n");
  std::vector<std::vector<vrx::datapool::ItemId>> commits;
  datapool->setCommitObserver([&](const std::vector<vrx::datapool::ItemId>& ids) { commits.push_back(ids); });
  std::string error;
  vrx::host::ItemValue list;
  list.type = vrx::datapool::ItemType::kIntegerList;
  list.integers = {8};
  vrx::host::ItemValue value;
  value.type = vrx::datapool::ItemType::kInteger;
  value.integer = 9;
  // Outside writes now reach the runnable, which queues a pass instead of applying the rules at
  // once.
  datapool->registerChangeHandler(vrx::bind<&relay::RelayRunnable::onDatapoolChanged>(runnable.raw()));
  ASSERT_TRUE(datapool->writeExternal(3, list, &error));
  ASSERT_TRUE(datapool->writeExternal(0, value, &error));
  EXPECT_EQ(dispatcher->queued(), 1u);  // two notifications, one queued pass
  dispatcher->runUntil(0);
  ASSERT_EQ(commits.size(), 1u);
  // Item 3 was written before item 0, so its target 2 comes before target 1.
  EXPECT_EQ(commits[0], (std::vector<vrx::datapool::ItemId>{2, 1}));
  EXPECT_EQ(datapool->describe(2), "[16]");
  EXPECT_EQ(datapool->describe(1), "9");
}

TEST_F(RelayTest, CatalogHasOneRunnable) {
  vrx::Catalog catalog;
  relay::extendCatalog(&catalog);
  ASSERT_EQ(catalog.count, 1u);
  EXPECT_STREQ(catalog.data[0].interfaceName, "vrx::launcher::Runnable");
  EXPECT_EQ(catalog.data[0].factory, &relay::createRelayRunnable);
}

// The whole plugin through its own catalog on the SDK's fixture: the factory,
// run, the change passes driven by outside writes, and the commits.
class RelayPluginTest : public vrx::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    addPlugin(&relay::extendCatalog);
    // Targets start at 0 and empty, so the values in the start-up commit must come from the rules.
    setDatapool("0 int 7\n1 int 0\n2 intlist\n3 intlist 1 2 3\n");
  }
};

TEST_F(RelayPluginTest, MirrorsAndDoublesWhatIsWrittenFromOutside) {
  startRunnable();
  ASSERT_EQ(commits().size(), 1u);  // the start-up pass
  EXPECT_EQ(commits()[0].items, (std::map<vrx::datapool::ItemId, std::string>{{1, "7"}, {2, "[2, 4, 6]"}}));
  set(0, std::int32_t{42});
  set(3, std::vector<std::int32_t>{1073741824, -3, 100});
  // Lets the virtual clock move on so that the queued pass runs; the doubled 1073741824 wraps to a
  // negative number here too.
  advance(100);
  EXPECT_EQ(item(1), "42");
  EXPECT_EQ(item(2), "[-2147483648, -6, 200]");
  EXPECT_EQ(commits().size(), 2u);  // both writes in one pass
}

}  // namespace
