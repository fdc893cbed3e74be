/*
 * Checks how a window of rows is written into a text list, and how RowfeedRunnable drives that
 * from datapool items. writeListWindow is first run against a recording list that shows the calls
 * and rows, then against the host datapool, which limits how many rows a window may cover. The
 * runnable tests use item 0 as the row count, item 1 as the first row, item 4 as the total and
 * item 3 as the list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Rowfeed.h"
#include "support/DatapoolPluginTest.h"
#include "support/Mocks.h"
#include "support/RecordingList.h"
#include "vrx/host/HostDatapool.h"
#include "vrx/host/NoMemory.h"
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
  // Rows run from first up to the smaller of first + count and total, with the sum taken in 32
  // bits. For 990 + 20 of 999 the end 1010 is cut to 999, so rows 990 to 998 are written. The
  // first three rows have fixed texts.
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
    // The order is part of the check: windowed mode, length, window, then range. The range carries
    // the count as asked, such as 20 for 990+20, even where fewer rows or none follow.
    EXPECT_EQ(list->calls, (Strings{"setWindowed 1", "setLength " + std::to_string(c.total), "window",
                                    "setRange " + std::to_string(c.first) + " " + std::to_string(c.count)}))
        << label;
    EXPECT_EQ(list->rows, c.rows) << label;
  }
}

TEST_F(RowfeedTest, NoWindowMeansNoRows) {
  RefCountedPtr<RecordingList> list(new RecordingList);
  // With no window to write into, the function stops after asking for it, so no range is set
  // either.
  list->hasWindow = false;
  rowfeed::writeListWindow(RefCountedPtr<vrx::datapool::DatapoolList>(list), 0, 10, 999);
  EXPECT_EQ(list->calls, (Strings{"setWindowed 1", "setLength 999", "window"}));
  EXPECT_TRUE(list->rows.empty());
}

using RowfeedRunnableTest = DatapoolPluginTest<rowfeed::RowfeedRunnable>;

TEST_F(RowfeedRunnableTest, EachTriggerRewritesTheWindowFromTheThreeIntegers) {
  for (vrx::datapool::ItemId trigger : {0u, 1u, 4u}) {
    // Reloading gives an empty list for each trigger, so every one of the three items has to fill
    // the window by itself.
    load("0 int 2\n1 int 4\n3 textlist\n4 int 10000000\n");
    runnable->onItemChanged(trigger);
    EXPECT_EQ(datapool->describe(3), "length 10000000 window 4+2 {4: \"line 4\", 5: \"line 5\"}") << trigger;
  }
}

// The signed cast matches the printed form of high rows: row 2147483648 reads "line -2147483648".
std::string expectedRow(std::uint32_t r) {
  const char* fixed[] = {"6.5.0.134162", "Tarnwell Systems GmbH", "ORVANE VRX"};
  return r < 3 ? fixed[r] : "line " + std::to_string(static_cast<std::int32_t>(r));
}

// The host bounds the rows a window covers, not the count asked for: a huge
// count on a short list is the whole list, kept as asked.
TEST_F(RowfeedRunnableTest, TheHostBoundsTheRowsAWindowCoversNotTheCountAskedFor) {
  struct Case {
    std::uint32_t first, count, total;
    // Equal bounds mean that no row is expected.
    std::uint32_t rowsFrom, rowsTo;  // rows expected written: [rowsFrom, rowsTo)
    bool limit;
  };
  // The bound of 4096 applies to the rows that exist inside the window. With first 10, count
  // 0xFFFFFFF0 and total 4106, the end 4294967290 does not wrap and is cut to 4106, which leaves
  // exactly 4096 rows and passes. With count 5000 of 10000000, all 5000 rows exist and the window
  // is refused.
  const Case cases[] = {
      {0, 0xFFFFFFFFu, 5, 0, 5, false},
      {0, 0xFFFFFFFFu, 999, 0, 999, false},
      {997, 0xFFFFFFFFu, 999, 0, 0, false},       // first + count wraps to 996: no row
      {0xFFFFFFFFu, 2, 999, 0, 0, false},         // wraps to 1: no row
      {0, 0xFFFFFFFFu, 4096, 0, 4096, false},     // exactly the bound
      {10, 0xFFFFFFFFu, 4106, 0, 0, false},        // wraps to 9: no row
      {10, 0xFFFFFFF0u, 4106, 10, 4106, false},
      {0, 0xFFFFFFFFu, 4097, 0, 0, true},         // the rows that exist exceed it
      {0, 5000, 10000000, 0, 0, true},
      {9999990, 100000000, 10000000, 9999990, 10000000, false},
      // Lists of any 32-bit length get a window: small ones near their ends.
      {16777212, 10, 16777217, 16777212, 16777217, false},                // 2^24 + 1
      {2147483645, 5, 2147483647, 2147483645, 2147483647, false},         // 2^31 - 1
      {2147483648u, 3, 0xFFFFFFFFu, 2147483648u, 2147483651u, false},     // rows printed as negative numbers
      {0xFFFFFFFAu, 5, 0xFFFFFFFFu, 0xFFFFFFFAu, 0xFFFFFFFFu, false},     // 2^32 - 1: up to its last row
      {0xFFFFFFF0u, 5000, 0xFFFFFFFFu, 0, 0, false},                      // wraps to 4984: no row
      {0xFFFF0000u, 5000, 0xFFFFFFFFu, 0, 0, true},                       // 5,000 rows that exist
  };
  for (const Case& c : cases) {
    std::vector<std::string> limits;
    vrx::host::setNoMemoryObserver([&](const std::string& report) { limits.push_back(report); });
    load("3 textlist\n");
    RefCountedPtr<vrx::datapool::DatapoolList> list(datapool->getItem(vrx::datapool::ItemType::kTextList, 3));
    rowfeed::writeListWindow(list, c.first, c.count, c.total);
    // The observer captures limits by reference, so it has to be removed before that vector goes
    // out of scope at the end of the round.
    vrx::host::setNoMemoryObserver(nullptr);
    const std::string label = std::to_string(c.first) + "+" + std::to_string(c.count) + " of " + std::to_string(c.total);
    std::string rows;
    for (std::uint32_t r = c.rowsFrom; r < c.rowsTo; ++r)
      rows += (rows.empty() ? "" : ", ") + std::to_string(r) + ": \"" + expectedRow(r) + "\"";
    // A refused window keeps its first row but shows a count of 0, while an accepted one keeps the
    // count as asked.
    const std::string window = c.limit ? std::to_string(c.first) + "+0" : std::to_string(c.first) + "+" + std::to_string(c.count);
    EXPECT_EQ(datapool->describe(3), "length " + std::to_string(c.total) + " window " + window + " {" + rows + "}")
        << label;
    EXPECT_EQ(limits.size(), c.limit ? 1u : 0u) << label;
  }
}

TEST_F(RowfeedRunnableTest, MissingIntegersCountAsZero) {
  // The total counts as 0, so the old rows "a" and "b" disappear although the window is still set
  // to 4+2.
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
  // Commits by hand so that a write left pending by onItemChanged would reach the observer.
  datapool->commit();
  EXPECT_TRUE(written.empty());

  RefCountedPtr<::testing::StrictMock<MockDatapool>> strict(new ::testing::StrictMock<MockDatapool>);
  RefCountedPtr<rowfeed::RowfeedRunnable> r = over(strict);
  // Item 3 is the list the runnable writes, so its own output does not start another fill. The
  // strict mock fails on any datapool call.
  for (vrx::datapool::ItemId id : {2u, 3u, 5u, 19u}) r->onItemChanged(id);
}

}  // namespace
