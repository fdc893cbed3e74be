#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Rowfeed.h"
#include "support/DatapoolPluginTest.h"
#include "support/Mocks.h"
#include "support/RecordingList.h"
#include "vrx/host/HostDatapool.h"
#include "vrx/host/VirtualDispatcher.h"

namespace {

using vrx::RefCountedPtr;
using vrx::host::HostDatapool;
using vrx::host::VirtualDispatcher;
using namespace vrx::test;
using Strings = std::vector<std::string>;

class RowfeedTest : public CoreTest {};

TEST_F(RowfeedTest, WindowWriterSizesSetsTheWindowAndWritesOnlyItsRows) {
  struct Case {
    std::uint32_t first, count, total;
    Strings rows;
  };
  const Case cases[] = {
      {0, 10, 999, {"0=6.5.0.134162", "1=Tarnwell Systems GmbH", "2=ORVANE VRX", "3=line 3", "4=line 4", "5=line 5",
                    "6=line 6", "7=line 7", "8=line 8", "9=line 9"}},
      {500, 3, 999, {"500=line 500", "501=line 501", "502=line 502"}},
      {990, 20, 999, {"990=line 990", "991=line 991", "992=line 992", "993=line 993", "994=line 994",
                      "995=line 995", "996=line 996", "997=line 997", "998=line 998"}},
      {0, 5, 0, {}},
      {7, 0, 999, {}},
      {999, 5, 999, {}},
      {1200, 5, 999, {}},
      {0xFFFFFFFFu, 2, 999, {}},  // the end wraps to 1
      {2147483646u, 2, 0xFFFFFFFFu, {"2147483646=line 2147483646", "2147483647=line 2147483647"}},
      {2147483648u, 1, 0xFFFFFFFFu, {"2147483648=line -2147483648"}},  // printed as a signed number
  };
  for (const Case& c : cases) {
    RefCountedPtr<RecordingList> list(new RecordingList);
    rowfeed::writeListWindow(RefCountedPtr<vrx::datapool::DatapoolList>(list), c.first, c.count, c.total);
    const std::string label = std::to_string(c.first) + "+" + std::to_string(c.count) + " of " + std::to_string(c.total);
    EXPECT_EQ(list->calls, (Strings{"setWindowed 1", "setLength " + std::to_string(c.total), "window",
                                    "setRange " + std::to_string(c.first) + " " + std::to_string(c.count)}))
        << label;
    EXPECT_EQ(list->rows, c.rows) << label;
  }
}

TEST_F(RowfeedTest, NoWindowMeansNoRows) {
  RefCountedPtr<RecordingList> list(new RecordingList);
  list->hasWindow = false;
  rowfeed::writeListWindow(RefCountedPtr<vrx::datapool::DatapoolList>(list), 0, 10, 999);
  EXPECT_EQ(list->calls, (Strings{"setWindowed 1", "setLength 999", "window"}));
  EXPECT_TRUE(list->rows.empty());
}

using RowfeedRunnableTest = DatapoolPluginTest<rowfeed::RowfeedRunnable>;

TEST_F(RowfeedRunnableTest, EachTriggerRewritesTheWindowFromTheThreeIntegers) {
  for (vrx::datapool::ItemId trigger : {0u, 1u, 4u}) {
    load("0 int 2\n1 int 4\n3 textlist\n4 int 10000000\n");
    runnable->onItemChanged(trigger);
    EXPECT_EQ(datapool->describe(3), "length 10000000 window 4+2 {4: \"line 4\", 5: \"line 5\"}") << trigger;
  }
}

TEST_F(RowfeedRunnableTest, MissingIntegersCountAsZero) {
  load("0 int 2\n1 int 4\n3 textlist \"a\" \"b\"\n");  // no total: the list is emptied
  runnable->onItemChanged(1);
  EXPECT_EQ(datapool->describe(3), "length 0 window 4+2 {}");
  load("3 textlist \"a\"\n4 int 5\n");  // no first row, no count: window (0, 0)
  runnable->onItemChanged(4);
  EXPECT_EQ(datapool->describe(3), "length 5 window 0+0 {}");
}

TEST_F(RowfeedRunnableTest, WithoutTheListOrForOtherIdsNothingIsWritten) {
  load("0 int 2\n1 int 4\n4 int 10\n");
  std::vector<vrx::datapool::ItemId> written;
  datapool->setCommitObserver([&](const std::vector<vrx::datapool::ItemId>& ids) { written = ids; });
  runnable->onItemChanged(0);
  datapool->commit();
  EXPECT_TRUE(written.empty());

  RefCountedPtr<::testing::StrictMock<MockDatapool>> strict(new ::testing::StrictMock<MockDatapool>);
  RefCountedPtr<rowfeed::RowfeedRunnable> r = over(strict);
  for (vrx::datapool::ItemId id : {2u, 3u, 5u, 19u}) r->onItemChanged(id);
}

}  // namespace
