/*
 * Drives vrx::DatapoolRunnable through a small recording subclass, with mocks standing in for the
 * datapool, its loader, the dispatcher and the settings. SetUp builds the mocks and a context that
 * offers the dispatcher and the datapool; a test then calls provideSettings if run() is to find
 * its settings, and make() before it touches the runnable. Hooks of the subclass and actions of
 * the mocks write into one shared list of strings, so a single comparison shows how they
 * interleave. The datapool and dispatcher mocks are strict: a call that no test announced is a
 * failure, which is how the tests prove that nothing happened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DatapoolRunnable.h"
#include "support/CoreFixture.h"
#include "support/FakeContext.h"
#include "support/Mocks.h"

namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;
using vrx::RefCountedPtr;
using vrx::datapool::ItemIdArray;
namespace ItemType = vrx::datapool::ItemType;
using namespace vrx::test;

// Records the plugin steps into the test's call log.
class RecordingRunnable : public vrx::DatapoolRunnable {
 public:
  RecordingRunnable(const RefCountedPtr<vrx::FactoryContext>& c, const RefCountedPtr<vrx::osal::MainTaskDispatcher>& d,
                    const RefCountedPtr<vrx::datapool::Datapool>& p)
      : DatapoolRunnable(c, d, p) {}
  void onItemChanged(vrx::datapool::ItemId id) override { calls->push_back("item " + std::to_string(id)); }
  void onChangesCommitted() override { calls->push_back("committed"); }
  // Gives out the address of the embedded task, so a test can match the exact pointer passed to
  // post() and run the pass by hand.
  vrx::osal::MainTask* changeTask() { return &m_changeTask; }
  // Not owned, and null until make() sets it. A runnable built by the factory keeps the null, so
  // its hooks must not be reached.
  std::vector<std::string>* calls = nullptr;
};

// Appends the ids through the mocked call's first argument, the caller's own array, and answers
// true. The action keeps its own copy of the list, so a temporary may be passed.
ACTION_P(Fill, ids) {
  for (vrx::datapool::ItemId id : ids) arg0.append(id);
  return true;
}

class DatapoolRunnableTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    context = RefCountedPtr<FakeContext>(new FakeContext);
    datapool = RefCountedPtr<StrictMock<MockDatapool>>(new StrictMock<MockDatapool>);
    dispatcher = RefCountedPtr<StrictMock<MockDispatcher>>(new StrictMock<MockDispatcher>);
    settings = RefCountedPtr<NiceMock<MockSettings>>(new NiceMock<MockSettings>);
    context->provide<vrx::osal::MainTaskDispatcher>(RefCountedPtr<vrx::osal::MainTaskDispatcher>(dispatcher));
    context->provide<vrx::datapool::Datapool>(RefCountedPtr<vrx::datapool::Datapool>(datapool));
  }
  // The runnable goes first, while the fixture still holds the mocks it was given, and everything
  // is released before the base teardown. gmock checks a mock's expectations when the mock is
  // destroyed, so a reference left over would put that check off.
  void TearDown() override {
    runnable.reset();
    context.reset();
    datapool.reset();
    dispatcher.reset();
    settings.reset();
    path.reset();
    CoreTest::TearDown();
  }
  // Bypasses the factory and hands the services straight to the constructor. A second call
  // replaces the earlier runnable. The log is attached only after construction, so nothing can be
  // recorded from within the constructor.
  void make() {
    runnable = RefCountedPtr<RecordingRunnable>(new RecordingRunnable(
        RefCountedPtr<vrx::FactoryContext>(context), RefCountedPtr<vrx::osal::MainTaskDispatcher>(dispatcher),
        RefCountedPtr<vrx::datapool::Datapool>(datapool)));
    runnable->calls = &calls;
  }
  // Settings with the model folder and the datapool file; either may be left out.
  void provideSettings(bool folder, bool file) {
    context->provide<vrx::configuration::Settings>(RefCountedPtr<vrx::configuration::Settings>(settings));
    if (folder) {
      RefCountedPtr<NiceMock<MockText>> text(new NiceMock<MockText>);
      ON_CALL(*text, text()).WillByDefault(Return("/models/m"));
      // The default answers only for this name together with this second argument; asking with
      // another number does not get the text.
      ON_CALL(*settings, getValue(::testing::StrEq("vrx.model.default.path"), 3))
          .WillByDefault(Return(RefCountedPtr<vrx::configuration::SettingValue>(text)));
    }
    if (file) {
      path = RefCountedPtr<NiceMock<MockPath>>(new NiceMock<MockPath>);
      ON_CALL(*path, path()).WillByDefault(Invoke([this] {
        calls.push_back("path");
        return "/models/m/datapool.dp";
      }));
      // Only records the base. The answer of path() is fixed and does not depend on it, so the log
      // is what shows that the base was set before the path was read.
      ON_CALL(*path, setBase(_)).WillByDefault(Invoke([this](const char* base) {
        calls.push_back(std::string("setBase ") + base);
      }));
      ON_CALL(*settings, getValue(::testing::StrEq("datapoolFile"), 8))
          .WillByDefault(Return(RefCountedPtr<vrx::configuration::SettingValue>(path)));
    }
  }

  RefCountedPtr<FakeContext> context;
  RefCountedPtr<StrictMock<MockDatapool>> datapool;
  RefCountedPtr<StrictMock<MockDispatcher>> dispatcher;
  RefCountedPtr<NiceMock<MockSettings>> settings;
  RefCountedPtr<NiceMock<MockPath>> path;
  RefCountedPtr<RecordingRunnable> runnable;
  StrictMock<MockLoader> loader;
  // Never cleared by the fixture, so entries of several passes in one test add up.
  std::vector<std::string> calls;
};

// Every listed identifier is handed on, a repeated one as often as it is
// listed, whether its twin comes right before it or further back.
TEST_F(DatapoolRunnableTest, ChangePassRunsStepsInArrayOrderBetweenUpdateAndCommit) {
  make();
  // Skipping neighbouring repeats would log 5, 3, 5, 7 and skipping all ids seen before would log
  // 5, 3, 7; the list tells both apart from the full seven.
  const std::vector<vrx::datapool::ItemId> ids = {5, 5, 3, 5, 7, 7, 7};
  {
    // The sequence orders the mock calls only. The hooks are no mock calls, so their place between
    // update and commit is checked through the log.
    InSequence order;
    EXPECT_CALL(*datapool, update()).WillOnce(Invoke([this] {
      calls.push_back("update");
      return true;
    }));
    EXPECT_CALL(*datapool, getChangedItemIds(_)).WillOnce(Fill(ids));
    EXPECT_CALL(*datapool, commit()).WillOnce(Invoke([this] {
      calls.push_back("commit");
      return true;
    }));
  }
  runnable->handleDatapoolChanges();
  EXPECT_EQ(calls, (std::vector<std::string>{"update", "item 5", "item 5", "item 3", "item 5", "item 7", "item 7",
                                            "item 7", "commit", "committed"}));
}

TEST_F(DatapoolRunnableTest, ChangePassEndsEarlyWhenChangedIdsFailAndCommitsAnEmptyPass) {
  make();
  EXPECT_CALL(*datapool, update()).Times(2).WillRepeatedly(Return(true));
  // The first pass gets a failure; the second succeeds without appending anything, so it has an
  // empty array and still has to commit.
  EXPECT_CALL(*datapool, getChangedItemIds(_)).WillOnce(Return(false)).WillOnce(Return(true));
  EXPECT_CALL(*datapool, commit()).WillOnce(Return(true));
  runnable->handleDatapoolChanges();
  EXPECT_TRUE(calls.empty());  // no step, no commit, no hook
  runnable->handleDatapoolChanges();
  EXPECT_EQ(calls, (std::vector<std::string>{"committed"}));
}

TEST_F(DatapoolRunnableTest, NotificationPostsTheEmbeddedTaskAndAnswersWhatPostAnswered) {
  make();
  // Two notifications with no pass in between post twice, and each answer comes back unchanged, a
  // negative one too.
  EXPECT_CALL(*dispatcher, post(runnable->changeTask(), 16)).WillOnce(Return(77)).WillOnce(Return(-5));
  EXPECT_EQ(runnable->onDatapoolChanged(), 77);
  EXPECT_EQ(runnable->onDatapoolChanged(), -5);
  // The posted task is the change pass.
  EXPECT_CALL(*datapool, update()).WillOnce(Return(true));
  // Failing here ends the pass at once, so no commit has to be announced to the strict mock.
  EXPECT_CALL(*datapool, getChangedItemIds(_)).WillOnce(Return(false));
  runnable->changeTask()->execute();
}

TEST_F(DatapoolRunnableTest, RunLoadsThenRegistersUpdatesAndNotifiesEveryItem) {
  provideSettings(true, true);
  make();
  RefCountedPtr<CountingItem> a(new CountingItem(1)), c(new CountingItem(3));
  vrx::Delegate<int()> handler;
  {
    InSequence order;
    EXPECT_CALL(*datapool, loader()).WillOnce(Invoke([this] {
      calls.push_back("loader");
      return &loader;
    }));
    EXPECT_CALL(loader, load(::testing::StrEq("/models/m/datapool.dp"), 0, 0)).WillOnce(Return(true));
    EXPECT_CALL(*datapool, registerChangeHandler(_)).WillOnce(Invoke([&](const vrx::Delegate<int()>& d) {
      handler = d;
      return true;
    }));
    EXPECT_CALL(*datapool, update()).WillOnce(Return(true));
    EXPECT_CALL(*datapool, getItemIds(_)).WillOnce(Fill(std::vector<vrx::datapool::ItemId>{1, 2, 3}));
    EXPECT_CALL(*datapool, getItem(ItemType::kAny, 1)).WillOnce(Return(RefCountedPtr<vrx::datapool::DatapoolItem>(a)));
    // An identifier without an item yields an empty holder; the pass must step over it and still
    // reach item 3.
    EXPECT_CALL(*datapool, getItem(ItemType::kAny, 2)).WillOnce(Return(RefCountedPtr<vrx::datapool::DatapoolItem>()));
    EXPECT_CALL(*datapool, getItem(ItemType::kAny, 3)).WillOnce(Return(RefCountedPtr<vrx::datapool::DatapoolItem>(c)));
  }
  runnable->run();
  // No "item" or "committed" line appears: the start-up pass notifies the items themselves and
  // does not go through the change hooks.
  EXPECT_EQ(calls, (std::vector<std::string>{"setBase /models/m", "loader", "path"}));
  EXPECT_EQ(a->notified, 1);
  EXPECT_EQ(c->notified, 1);
  // The registered handler is the runnable's notification.
  EXPECT_EQ(handler.context, runnable.raw());
  EXPECT_CALL(*dispatcher, post(runnable->changeTask(), 16)).WillOnce(Return(0));
  EXPECT_EQ(handler.invoke(), 0);
  EXPECT_EQ(a->m_counter.value(), 1);  // the pass released what it fetched
}

TEST_F(DatapoolRunnableTest, StartUpPassSkippedWhenItemIdsFail) {
  provideSettings(true, true);
  make();
  EXPECT_CALL(*datapool, loader()).WillOnce(Return(&loader));
  EXPECT_CALL(loader, load(_, 0, 0)).WillOnce(Return(false));  // the answer is not examined
  EXPECT_CALL(*datapool, registerChangeHandler(_)).WillOnce(Return(true));
  EXPECT_CALL(*datapool, update()).WillOnce(Return(true));
  // With no identifiers to go through, any getItem call would fail on the strict mock.
  EXPECT_CALL(*datapool, getItemIds(_)).WillOnce(Return(false));
  runnable->run();
}

TEST_F(DatapoolRunnableTest, MissingSettingsMakeRunDoNothing) {
  struct Case {
    bool service, folder, file;
  };
  for (const Case c : {Case{false, true, true}, Case{true, false, true}, Case{true, true, false}}) {
    context->services.erase("vrx::configuration::Settings");
    // Defaults set on a mock stay with it. Without a fresh one, the third row would still find the
    // file that the second row had set, and run() would go ahead.
    settings = RefCountedPtr<NiceMock<MockSettings>>(new NiceMock<MockSettings>);
    if (c.service) provideSettings(c.folder, c.file);
    make();
    runnable->run();  // the strict datapool mock fails on any call
    ::testing::Mock::VerifyAndClearExpectations(datapool.raw());
  }
}

TEST_F(DatapoolRunnableTest, AfterStopRunAndQueuedPassesLeaveTheDatapoolAlone) {
  provideSettings(true, true);
  make();
  // The context and the fixture hold references too, so the test compares the count with its
  // earlier value: stop() gives up exactly one.
  const int before = datapool->m_counter.value();
  runnable->stop();
  EXPECT_EQ(datapool->m_counter.value(), before - 1);
  runnable->handleDatapoolChanges();
  runnable->run();
  // The dispatcher is kept: a late notification still posts, harmlessly.
  EXPECT_CALL(*dispatcher, post(runnable->changeTask(), 16)).WillOnce(Return(0));
  runnable->onDatapoolChanged();
}

TEST_F(DatapoolRunnableTest, FactoryStepsResolveDispatcherThenDatapoolAndFailQuietly) {
  using Factory = RefCountedPtr<vrx::InterfaceBase> (*)(const RefCountedPtr<vrx::FactoryContext>&);
  Factory factory = &vrx::createDatapoolRunnable<RecordingRunnable>;
  EXPECT_FALSE(factory(RefCountedPtr<vrx::FactoryContext>()).valid());

  RefCountedPtr<FakeContext> empty(new FakeContext);
  EXPECT_FALSE(factory(RefCountedPtr<vrx::FactoryContext>(empty)).valid());
  // The list ends with the dispatcher: once it is missing, the datapool is not even asked for.
  EXPECT_EQ(empty->resolved, (std::vector<std::string>{"vrx::osal::MainTaskDispatcher"}));

  RefCountedPtr<FakeContext> onlyDispatcher(new FakeContext);
  onlyDispatcher->provide<vrx::osal::MainTaskDispatcher>(RefCountedPtr<vrx::osal::MainTaskDispatcher>(dispatcher));
  const int dispatcherBefore = dispatcher->m_counter.value();
  EXPECT_FALSE(factory(RefCountedPtr<vrx::FactoryContext>(onlyDispatcher)).valid());
  EXPECT_EQ(onlyDispatcher->resolved,
            (std::vector<std::string>{"vrx::osal::MainTaskDispatcher", "vrx::datapool::Datapool"}));
  // The dispatcher had been resolved before the datapool was found missing; its reference must be
  // given back.
  EXPECT_EQ(dispatcher->m_counter.value(), dispatcherBefore);

  vrx_testing_failAllocation(1, false);
  // This context has both services, so the empty result comes from the failed allocation, and the
  // same call succeeds further down. References already taken are returned here as well.
  EXPECT_FALSE(factory(RefCountedPtr<vrx::FactoryContext>(context)).valid());
  EXPECT_EQ(dispatcher->m_counter.value(), dispatcherBefore);

  // One more reference each on context and dispatcher means that the new runnable holds them and
  // the factory left none behind. No settings are provided here, so creation does not depend on
  // them.
  const int contextBefore = context->count();
  RefCountedPtr<vrx::InterfaceBase> made = factory(RefCountedPtr<vrx::FactoryContext>(context));
  ASSERT_TRUE(made.valid());
  EXPECT_TRUE(context->allRequired);
  EXPECT_EQ(context->count(), contextBefore + 1);
  EXPECT_EQ(dispatcher->m_counter.value(), dispatcherBefore + 1);
}

}  // namespace
