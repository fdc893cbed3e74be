/*
 * Loads item tables from text into a host datapool, changes them from the plugin side and from
 * outside, and compares what the pool then describes and reports. Outside writes go through
 * writeExternal, wait for update and are read with getChangedItemIds; writes through held item
 * objects are gathered until commit hands their identifiers to an observer. Several tests hold
 * item objects across a second load or clearItems to pin down whose values they show. Others count
 * heap bytes and host blocks, or make an allocation fail. The last tests cover the settings file
 * and how its paths are resolved.
 */
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/CoreFixture.h"
#include "vrx/host/HostDatapool.h"
#include "vrx/host/HostSettings.h"
#include "vrx/host/ModelText.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime, which counts the heap itself.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

// Heap bytes in use, large blocks (mapped on their own) included.
std::size_t heapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // mallinfo2 counts in size_t; the fields of the older mallinfo are int and wrap on a large heap.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

using vrx::RefCountedPtr;
using vrx::datapool::ItemId;
using vrx::host::HostDatapool;
using vrx::host::ItemValue;
namespace ItemType = vrx::datapool::ItemType;

class HostDatapoolTest : public vrx::test::CoreTest {
 protected:
  // The pool is made after the base fixture is set up and released before it is torn down, so the
  // pool's whole life lies inside the base fixture's.
  void SetUp() override {
    CoreTest::SetUp();
    pool = RefCountedPtr<HostDatapool>(new HostDatapool);
  }
  void TearDown() override {
    pool.reset();
    CoreTest::TearDown();
  }

 public:
  // Public because the tests are derived classes that form &HostDatapoolTest::onChange, and C++
  // does not let a derived class take a protected member's address through the base's name.
  int onChange() {
    ++notifications;
    return 0;
  }
  RefCountedPtr<HostDatapool> pool;
  int notifications = 0;
};

TEST_F(HostDatapoolTest, BrokenFilesGiveOneLineNamingFileLineAndItem) {
  struct Case {
    const char* content;
    const char* error;
  };
  const Case cases[] = {
      {"0 int 1\n1 flt 2\n", "pool.dp:2: item 1: unknown type 'flt' (int, bool, text, image, intlist, textlist)"},
      {"0 int 1\n0 text \"x\"\n", "pool.dp:2: item 0: already defined on line 1"},
      {"5 int 2147483648\n", "pool.dp:1: item 5: '2147483648' is not a 32-bit integer"},
      {"5 text \"no end\n", "pool.dp:1: text without its closing quote"},
      {"5 text unquoted\n", "pool.dp:1: item 5: a text takes one quoted value"},
      {"5 bool maybe\n", "pool.dp:1: item 5: 'maybe' is not a boolean (0, 1, true, false)"},
      {"-1 int 0\n", "pool.dp:1: expected '<id> <type> [<value>...]'"},
      {"5\n", "pool.dp:1: expected '<id> <type> [<value>...]'"},
      {"5 image 3\n", "pool.dp:1: item 5: an image takes no value"},
      {"5 intlist 1 x\n", "pool.dp:1: item 5: 'x' is not a 32-bit integer"},
      {"5 textlist \"a\" b\n", "pool.dp:1: item 5: list texts must be quoted: 'b'"},
      {"5 text \"bad \\q\"\n", "pool.dp:1: unknown escape \\q in text"},
      // The first broken line in file order, and a second definition before
      // what its own line says about the value, whatever the numbering.
      {"0 int 1\n0 int x\n", "pool.dp:2: item 0: already defined on line 1"},
      {"0 int 1\n0 int 2\n1 nope\n", "pool.dp:2: item 0: already defined on line 1"},
      {"0 int 1\n1 flt\n0 int 2\n", "pool.dp:2: item 1: unknown type 'flt' (int, bool, text, image, intlist, textlist)"},
      {"3 int 1\n1 int 1\n# gap\n3 int 2\n1 int 5\n", "pool.dp:4: item 3: already defined on line 1"},
      {"9 int 1\n5 int 1\n7 int 1\n5 int x\n9 int 1\n", "pool.dp:4: item 5: already defined on line 2"},
      {"9 int 1\n5 int 1\n7 int x\n5 int 1\n", "pool.dp:3: item 7: 'x' is not a 32-bit integer"},
  };
  for (const Case& c : cases) {
    std::vector<vrx::host::ItemDefinition> items;
    std::string error;
    // The call is unqualified and still finds the function in vrx::host, through the
    // ItemDefinition in the vector's type.
    EXPECT_FALSE(parseDatapoolFile("pool.dp", c.content, &items, &error)) << c.content;
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(HostDatapoolTest, OverlongListIsRefused) {
  std::string line = "7 intlist";
  // The <= makes one element more than the limit: 65537 values against a maximum of 65536.
  for (std::size_t i = 0; i <= vrx::host::kMaxListElements; ++i) line += " 1";
  std::vector<vrx::host::ItemDefinition> items;
  std::string error;
  EXPECT_FALSE(parseDatapoolFile("pool.dp", line, &items, &error));
  EXPECT_EQ(error, "pool.dp:1: item 7: list longer than 65536");
}

TEST_F(HostDatapoolTest, FailedLoadKeepsThePreviousItems) {
  std::string error;
  ASSERT_TRUE(pool->loadContent("a.dp", "1 int 5\n", &error));
  EXPECT_FALSE(pool->loadContent("b.dp", "2 int 6\n3 nope\n", &error));
  EXPECT_EQ(pool->loadError(), "b.dp:2: item 3: unknown type 'nope' (int, bool, text, image, intlist, textlist)");
  EXPECT_EQ(pool->describe(1), "5");
  // describe gives an empty string for an identifier the pool does not have.
  EXPECT_EQ(pool->describe(2), "");
}

TEST_F(HostDatapoolTest, ItemsAnswerOnlyTheirOwnTypeOrAny) {
  std::string error;
  ASSERT_TRUE(pool->loadContent("a.dp", "1 int 5\n2 bool true\n3 text \"t\"\n4 intlist 1\n5 textlist\n", &error));
  struct Case {
    ItemId id;
    int type;
    bool found;
  };
  // A type matches exactly or through kAny, with no conversion: a boolean is not given out as an
  // integer, nor an integer list as a text list. Item 5 has no elements and is still found.
  const Case cases[] = {{1, ItemType::kInteger, true},       {1, ItemType::kText, false},  {1, ItemType::kAny, true},
                        {2, ItemType::kBoolean, true},       {2, ItemType::kInteger, false}, {3, ItemType::kText, true},
                        {4, ItemType::kIntegerList, true},   {4, ItemType::kTextList, false}, {5, ItemType::kTextList, true},
                        {9, ItemType::kAny, false}};
  for (const Case& c : cases) EXPECT_EQ(pool->getItem(c.type, c.id).valid(), c.found) << c.id << " as " << c.type;
}

TEST_F(HostDatapoolTest, OutsideWritesAreNotifiedAndReportedByTheNextUpdateOnce) {
  std::string error;
  ASSERT_TRUE(pool->loadContent("a.dp", "1 int 5\n2 intlist\n", &error));
  pool->registerChangeHandler(vrx::bind<&HostDatapoolTest::onChange>(this));
  ItemValue v;
  v.type = ItemType::kInteger;
  v.integer = 9;
  ASSERT_TRUE(pool->writeExternal(1, v, &error));
  // The same value written again still notifies, hence two notifications, but the item is reported
  // once after update.
  ASSERT_TRUE(pool->writeExternal(1, v, &error));
  EXPECT_EQ(notifications, 2);
  EXPECT_EQ(pool->describe(1), "5");  // applied by update, on the main task
  v.type = ItemType::kText;
  // A write of the wrong type is refused at once rather than at the next update, and so is one for
  // the unknown item 8. Neither may disturb the accepted value 9.
  EXPECT_FALSE(pool->writeExternal(1, v, &error));
  EXPECT_EQ(error, "item 1 is int, not text");
  EXPECT_FALSE(pool->writeExternal(8, v, &error));

  pool->update();
  EXPECT_EQ(pool->describe(1), "9");
  vrx::datapool::ItemIdArray ids;
  ASSERT_TRUE(pool->getChangedItemIds(ids));
  ASSERT_EQ(ids.count, 1u);
  EXPECT_EQ(ids.data[0], 1u);
  vrx::datapool::ItemIdArray again;
  // Reading the changes takes them: the second call succeeds too, with an empty array.
  ASSERT_TRUE(pool->getChangedItemIds(again));
  EXPECT_EQ(again.count, 0u);
}

TEST_F(HostDatapoolTest, CommitReportsPassWritesInFirstWriteOrderWithoutNotifying) {
  std::string error;
  ASSERT_TRUE(pool->loadContent("a.dp", "1 int 5\n2 intlist\n3 bool 0\n", &error));
  pool->registerChangeHandler(vrx::bind<&HostDatapoolTest::onChange>(this));
  std::vector<std::vector<ItemId>> commits;
  pool->setCommitObserver([&](const std::vector<ItemId>& ids) { commits.push_back(ids); });
  RefCountedPtr<vrx::datapool::DatapoolList> list(pool->getItem(ItemType::kIntegerList, 2));
  RefCountedPtr<vrx::datapool::DatapoolValue> value(pool->getItem(ItemType::kInteger, 1));
  RefCountedPtr<vrx::datapool::DatapoolValue> flag(pool->getItem(ItemType::kBoolean, 3));
  // Item 2 is written first, then 1, then 2 again, then 3. The second append does not move or
  // repeat item 2, so commit reports 2, 1, 3.
  list->append(4);
  std::int32_t seven = 7;
  value->set(&seven);
  list->append(5);
  const std::uint8_t on = 1;
  flag->set(&on);
  pool->commit();
  // A commit with nothing written still calls the observer, with an empty list, which is the {} in
  // the expected value.
  pool->commit();
  EXPECT_EQ(commits, (std::vector<std::vector<ItemId>>{{2, 1, 3}, {}}));
  EXPECT_EQ(pool->describe(2), "[4, 5]");
  EXPECT_EQ(pool->describe(3), "true");
  // The handler is for writes from outside; a pass's own writes must not call it.
  EXPECT_EQ(notifications, 0);
}

// The item table finds items by position when the identifiers are
// consecutive and through an index otherwise; both must answer the same.
TEST_F(HostDatapoolTest, EveryIdentifierLayoutFindsExactlyItsItemsAndKeepsArrivalAndFirstWriteOrder) {
  struct Layout {
    const char* name;
    std::vector<ItemId> ids;  // in file order
    std::vector<ItemId> absent;
  };
  // The absent identifiers lie just beside the present ones, where an error of one in a position
  // or index would show. In "both ends", 0xFFFFFFFF followed by 0 would look consecutive to 32-bit
  // arithmetic that wraps around, yet 1 and 0xFFFFFFFE must not be found.
  const Layout layouts[] = {
      {"from 0", {0, 1, 2, 3}, {4, 5, 0xFFFFFFFFu}},
      {"from 11", {11, 12, 13}, {0, 10, 14, 0xFFFFFFFFu}},
      {"one item", {7}, {6, 8, 0}},
      {"sparse, unsorted", {42, 7, 1000, 3}, {0, 4, 8, 41, 43, 999, 1001}},
      {"both ends", {0xFFFFFFFFu, 0}, {1, 0xFFFFFFFEu}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    std::string content, error;
    for (ItemId id : layout.ids) content += std::to_string(id) + " int 0\n";
    // The same pool is loaded again for each layout, so items left over from the previous layout
    // would be found among the absent ones or in the list of all identifiers.
    ASSERT_TRUE(pool->loadContent("a.dp", content, &error)) << error;
    std::vector<std::vector<ItemId>> commits;
    pool->setCommitObserver([&](const std::vector<ItemId>& ids) { commits.push_back(ids); });

    std::vector<ItemId> sorted = layout.ids;
    // getItemIds answers in ascending order whatever the file's order: 42, 7, 1000, 3 comes back
    // as 3, 7, 42, 1000.
    std::sort(sorted.begin(), sorted.end());
    vrx::datapool::ItemIdArray all;
    ASSERT_TRUE(pool->getItemIds(all));
    EXPECT_EQ(std::vector<ItemId>(all.data, all.data + all.count), sorted);

    ItemValue v;
    v.type = ItemType::kInteger;
    for (ItemId id : layout.absent) {
      EXPECT_FALSE(pool->getItem(ItemType::kAny, id).valid()) << id;
      EXPECT_FALSE(pool->writeExternal(id, v, &error)) << id;
    }
    // Two passes: the marks of the first must not hide the second's changes.
    for (std::int32_t round = 1; round <= 2; ++round) {
      // Outside writes arrive in reverse file order, so for the sparse layout 3, 1000, 7, 42. That
      // is neither file order nor ascending order, so a report in either of those would fail.
      std::vector<ItemId> arrival(layout.ids.rbegin(), layout.ids.rend());
      for (ItemId id : arrival) {
        // The remainder keeps the value within 32 signed bits: 4294967295 % 1000 is 295, so round
        // 1 writes 296. Adding the round makes the second pass's values differ from the first's.
        v.integer = static_cast<std::int32_t>(id % 1000) + round;
        ASSERT_TRUE(pool->writeExternal(id, v, &error)) << id;
      }
      v.integer = static_cast<std::int32_t>(arrival.front() % 1000) + round;
      // The item that arrived first is written once more, with the same value; it must keep its
      // first place and appear once.
      ASSERT_TRUE(pool->writeExternal(arrival.front(), v, &error));  // a second write of one item
      pool->update();
      vrx::datapool::ItemIdArray changed;
      ASSERT_TRUE(pool->getChangedItemIds(changed));
      EXPECT_EQ(std::vector<ItemId>(changed.data, changed.data + changed.count), arrival);
      // The items are written in file order, the reverse of the arrival order above. The commit
      // below must therefore follow these writes and not the outside ones that update applied.
      for (ItemId id : layout.ids) {
        RefCountedPtr<vrx::datapool::DatapoolValue> item(pool->getItem(ItemType::kInteger, id));
        ASSERT_TRUE(item.valid()) << id;
        EXPECT_EQ(item->value(), static_cast<std::int32_t>(id % 1000) + round) << id;
        const std::int32_t twice = 2 * round;
        item->set(&twice);
        item->set(&twice);
      }
      pool->commit();
      // One commit gives one call of the observer, so the count equals the round.
      ASSERT_EQ(commits.size(), static_cast<std::size_t>(round));
      EXPECT_EQ(commits.back(), layout.ids);  // first-write order, each once
    }
  }
}

TEST_F(HostDatapoolTest, AHeldItemIsOneObjectAndKeepsItsValueWhenItsLoadGoes) {
  std::string error;
  ASSERT_TRUE(pool->loadContent("a.dp", "4 text \"a\"\n1 int 5\n", &error)) << error;
  RefCountedPtr<vrx::datapool::DatapoolValue> number(pool->getItem(ItemType::kInteger, 1));
  RefCountedPtr<vrx::datapool::DatapoolValue> text(pool->getItem(ItemType::kText, 4));
  // An assertion, since the lines below use both objects.
  ASSERT_TRUE(number.valid() && text.valid());
  EXPECT_EQ(pool->getItem(ItemType::kAny, 1).get(), number.get()) << "a second holder gets the same object";
  const std::int32_t six = 6;
  number->set(&six);
  // Let go and asked again: a new object with the value the first one wrote.
  number.reset();
  // The first object was the only holder's and is gone, so the 6 it wrote must have been stored in
  // the loaded table and not just in the object.
  number = RefCountedPtr<vrx::datapool::DatapoolValue>(pool->getItem(ItemType::kInteger, 1));
  EXPECT_EQ(number->value(), 6);
  EXPECT_EQ(pool->describe(1), "6");

  // The new file has the same identifiers in another order and with other values. An object that
  // still looked into the pool's current table would show 9 or "b".
  ASSERT_TRUE(pool->loadContent("b.dp", "1 int 9\n4 text \"b\"\n", &error)) << error;
  EXPECT_EQ(number->value(), 6) << "the held object keeps the value of its load";
  const char* shown = nullptr;
  // The text is asked for again after each change, so the check is of what the object answers now,
  // not of a pointer taken earlier.
  text->get(&shown);
  EXPECT_STREQ(shown, "a");
  EXPECT_EQ(pool->describe(1), "9");
  EXPECT_EQ(pool->describe(4), "\"b\"");
  RefCountedPtr<vrx::datapool::DatapoolValue> fresh(pool->getItem(ItemType::kInteger, 1));
  // The old object is still held, yet the pool makes a new one for the new load; two objects for
  // item 1 now exist side by side.
  EXPECT_NE(fresh.get(), number.get());
  EXPECT_EQ(fresh->value(), 9);
  // clearItems takes the table away from the pool, while both held objects must go on answering.
  pool->clearItems();
  text->get(&shown);
  EXPECT_STREQ(shown, "a");
  EXPECT_EQ(fresh->value(), 9) << "and so does one held past the shutdown";
}

TEST_F(HostDatapoolTest, ALoadOfThePreparedFileTakesItsItemsUnlessTheFileChanged) {
  // The process identifier keeps test processes that run at the same time from sharing the file.
  const std::string file = ::testing::TempDir() + "prepared-" + std::to_string(getpid()) + ".dp";
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before its stamp is taken or it is loaded.
  const auto write = [&file](const char* text) { std::ofstream(file, std::ios::trunc) << text; };
  write("1 int 5\n");
  // A table that differs from the file shows which one the load took.
  auto prepared = std::make_shared<vrx::host::DatapoolTable>();
  std::string error;
  ASSERT_TRUE(prepared->parse("prepared", "1 int 6\n", &error)) << error;
  // The stamp ties the table to the file as it is now. The table says 6 and the file 5, so the
  // described value tells where the load got its items.
  pool->prepare(vrx::host::stampOf(file), prepared);
  ASSERT_TRUE(pool->loadFile(file, &error)) << error;
  EXPECT_EQ(pool->describe(1), "6");
  ASSERT_TRUE(pool->loadFile(file, &error)) << error;
  EXPECT_EQ(pool->describe(1), "5") << "taken once, then the file is read";

  pool->prepare(vrx::host::stampOf(file), prepared);
  // The new text is 9 bytes where the old one was 8, so the file's size changes even if its time
  // does not visibly move on.
  write("1 int 77\n");
  ASSERT_TRUE(pool->loadFile(file, &error)) << error;
  // 77 can only come from the file: the prepared table, now out of date, still says 6.
  EXPECT_EQ(pool->describe(1), "77");
  std::remove(file.c_str());
}

TEST_F(HostDatapoolTest, AMillionItemsLoadAndOneMoreIsRefused) {
  std::string content;
  // Identifiers run from 0 to 1048575, one line each. An int without a value is accepted.
  for (std::uint32_t i = 0; i < vrx::host::kMaxDatapoolItems; ++i) content += std::to_string(i) + " int\n";
  std::string error;
  ASSERT_TRUE(pool->loadContent("pool.dp", content, &error)) << error;
  const std::int32_t last = static_cast<std::int32_t>(vrx::host::kMaxDatapoolItems - 1);
  // The last item is written and read back, which shows that the table reaches its upper end and
  // not merely that the load returned true.
  ASSERT_TRUE(pool->writeExternal(vrx::host::kMaxDatapoolItems - 1, ItemValue{ItemType::kInteger, last, {}, {}, {}}, &error))
      << error;
  pool->update();
  EXPECT_EQ(pool->describe(vrx::host::kMaxDatapoolItems - 1), std::to_string(last));

  content += std::to_string(vrx::host::kMaxDatapoolItems) + " int\n";
  EXPECT_FALSE(pool->loadContent("pool.dp", content, &error));
  EXPECT_EQ(error, "pool.dp:1048577: more than 1048576 items");
  // Nothing but line ends: there is no item to count or refuse, so only the size, one byte over
  // the limit, can fail the load.
  EXPECT_FALSE(pool->loadContent("pool.dp", std::string(vrx::host::kMaxDatapoolFileBytes + 1, '\n'), &error));
  EXPECT_EQ(error, "pool.dp: file is larger than 67108864 bytes");
}

TEST_F(HostDatapoolTest, AnItemOfAnEarlierLoadIsStillReportedOnceByCommit) {
  std::string error;
  ASSERT_TRUE(pool->loadContent("a.dp", "1 int 5\n", &error));
  RefCountedPtr<vrx::datapool::DatapoolValue> old(pool->getItem(ItemType::kInteger, 1));
  ASSERT_TRUE(pool->loadContent("b.dp", "2 int 0\n", &error));
  std::vector<std::vector<ItemId>> commits;
  pool->setCommitObserver([&](const std::vector<ItemId>& ids) { commits.push_back(ids); });
  RefCountedPtr<vrx::datapool::DatapoolValue> now(pool->getItem(ItemType::kInteger, 2));
  const std::int32_t x = 3;
  // Item 1 belongs to the replaced load and item 2 to the current one. Both go into one list in
  // first-write order, and the third write must not add item 1 again, even though the pool no
  // longer has it.
  old->set(&x);
  now->set(&x);
  old->set(&x);
  pool->commit();
  EXPECT_EQ(commits, (std::vector<std::vector<ItemId>>{{1, 2}}));
}

TEST_F(HostDatapoolTest, WindowedTextListStoresOnlyItsWindow) {
  std::string error;
  ASSERT_TRUE(pool->loadContent("a.dp", "3 textlist\n", &error));
  RefCountedPtr<vrx::datapool::DatapoolList> list(pool->getItem(ItemType::kTextList, 3));
  EXPECT_FALSE(list->window().valid());  // not windowed yet
  list->setWindowed(true);
  list->setLength(10000000);
  RefCountedPtr<vrx::datapool::ListWindow> window = list->window();
  ASSERT_TRUE(window.valid());
  // Taken once the window exists, so that only storing rows could change the figure.
  const auto bytesBefore = vrx_testing_liveBytes();
  window->setRange(9999990, 4);
  // Twelve rows are offered, 9999988 to 9999999, and the window covers 9999990 to 9999993. The two
  // before it and the six after it must be dropped.
  for (std::uint32_t r = 9999988; r < 10000000; ++r) {
    // The string ends with each turn of the loop, so the list has to keep a copy for describe to
    // show the rows afterwards.
    std::string text = "row " + std::to_string(r);
    const char* p = text.c_str();
    list->setAt(r, &p);
  }
  EXPECT_EQ(pool->describe(3),
            "length 10000000 window 9999990+4 {9999990: \"row 9999990\", 9999991: \"row 9999991\", "
            "9999992: \"row 9999992\", 9999993: \"row 9999993\"}");
  EXPECT_EQ(vrx_testing_liveBytes(), bytesBefore);  // rows live outside the host allocator, and only 4 of them
  // Moving the window lets go of the rows outside the new range, here all four. The length stays
  // as it was.
  window->setRange(0, 2);
  EXPECT_EQ(pool->describe(3), "length 10000000 window 0+2 {}");
}

// A list item costs what an integer item costs plus a few bytes an element,
// loaded and notified as a start-up pass does: the elements are kept packed,
// and a list's object is made only while a plugin holds it.
TEST_F(HostDatapoolTest, ListItemsCostWhatIntegerItemsCostPlusTheirElements) {
  struct Case {
    const char* name;
    const char* value;  // after "<id>"
    std::size_t elements;
  };
  // The int items must stay first: their cost per item is the measure for the cases after them.
  const Case cases[] = {
      {"int items", " int 7", 0},
      {"empty text lists", " textlist", 0},
      {"text lists of two", " textlist \"ab\" \"cd\"", 2},
      {"empty integer lists", " intlist", 0},
      {"integer lists of two", " intlist 1 2", 2},
  };
  constexpr std::uint32_t kItems = 20000;
  double intItem = 0;
  for (const Case& c : cases) {
    std::string content, error;
    for (std::uint32_t i = 0; i < kItems; ++i) content += std::to_string(i) + c.value + "\n";
    // The file text and the pool are both made before the counts are taken, so neither is charged
    // to the items.
    RefCountedPtr<HostDatapool> fresh(new HostDatapool);
    const auto blocks = vrx_testing_liveBlocks();
    const std::size_t before = heapBytes();
    ASSERT_TRUE(fresh->loadContent("pool.dp", content, &error)) << error;
    // No result is kept, so each item's object has a holder only for the length of its statement,
    // as the block count below requires.
    for (ItemId id = 0; id < kItems; ++id) fresh->getItem(ItemType::kAny, id)->notify();
    // The subtraction is done in double, so a heap that shrank would give a negative figure and
    // not wrap to a huge one.
    const double perItem = (static_cast<double>(heapBytes()) - static_cast<double>(before)) / kItems;
    if (intItem == 0) intItem = perItem;
    // The allowance is 16 bytes an item and 12 an element: an empty list may cost 16 bytes more
    // than an int item, a list of two 16 + 24 = 40.
    EXPECT_LE(perItem, intItem + 16 + 12.0 * c.elements) << c.name << " against " << intItem << " bytes an int item";
    EXPECT_EQ(vrx_testing_liveBlocks(), blocks) << c.name << ": no host object is left for an item no plugin holds";
  }
}

// A list's object comes and goes with its holders until it is written; what
// was written, through the list or from outside, stays for the load, and an
// object held past its load keeps the elements it had.
TEST_F(HostDatapoolTest, AListKeepsWhatWasWrittenWhoeverHoldsItsObject) {
  std::string error;
  ASSERT_TRUE(pool->loadContent("a.dp", "1 intlist 1 2\n2 textlist \"a\" \"b\"\n3 intlist 9\n", &error));
  {
    // Both lists are held only inside this block; what is described after it has to come from the
    // pool and not from these objects.
    RefCountedPtr<vrx::datapool::DatapoolList> ints(pool->getItem(ItemType::kIntegerList, 1));
    RefCountedPtr<vrx::datapool::DatapoolList> texts(pool->getItem(ItemType::kTextList, 2));
    EXPECT_EQ(ints->length(), 2u);
    EXPECT_EQ(ints->at(1), 2);
    EXPECT_EQ(texts->length(), 2u);
    ints->append(3);
    const char* c = "c";
    texts->setAt(1, &c);
  }
  // Item 1 was changed by an append and item 2 by replacing an element, and both changes outlive
  // their objects.
  EXPECT_EQ(pool->describe(1), "[1, 2, 3]");
  EXPECT_EQ(pool->describe(2), "length 2 {0: \"a\", 1: \"c\"}");
  RefCountedPtr<vrx::datapool::DatapoolList> again(pool->getItem(ItemType::kIntegerList, 1));
  EXPECT_EQ(again->at(2), 3) << "the written list is the one asked for again";

  ItemValue outside;
  outside.type = ItemType::kIntegerList;
  outside.integers = {7, 8};
  ASSERT_TRUE(pool->writeExternal(3, outside, &error)) << error;
  // No object of item 3 exists when the outside value arrives, so update has to put the elements 7
  // and 8 where a list object made later finds them.
  pool->update();
  EXPECT_EQ(pool->describe(3), "[7, 8]");
  EXPECT_EQ(RefCountedPtr<vrx::datapool::DatapoolList>(pool->getItem(ItemType::kIntegerList, 3))->at(1), 8);

  RefCountedPtr<vrx::datapool::DatapoolList> unwritten(pool->getItem(ItemType::kTextList, 2));
  RefCountedPtr<vrx::datapool::DatapoolList> held(pool->getItem(ItemType::kIntegerList, 3));
  // b.dp empties item 1, gives item 3 another element and leaves item 2 out. The three objects
  // held from a.dp must show none of this.
  ASSERT_TRUE(pool->loadContent("b.dp", "1 intlist\n3 intlist 5\n", &error));
  EXPECT_EQ(again->length(), 3u) << "held past its load";
  EXPECT_EQ(held->at(0), 7);
  EXPECT_EQ(pool->describe(3), "[5]");
  // Taken from the second load and left unchanged, so its one element is still the one from the
  // file when clearItems comes.
  RefCountedPtr<vrx::datapool::DatapoolList> fresh(pool->getItem(ItemType::kIntegerList, 3));  // never written
  pool->clearItems();
  EXPECT_EQ(fresh->length(), 1u);
  EXPECT_EQ(fresh->at(0), 5) << "an unwritten list held past the shutdown keeps its load's elements";
  EXPECT_EQ(unwritten->length(), 2u);
  EXPECT_EQ(again->at(2), 3);
}

// A window refused for want of memory leaves the list without one: the trace
// must not go on showing the range of an earlier pass, nor keep its rows.
TEST_F(HostDatapoolTest, ARefusedWindowShowsNoWindowAndKeepsNoRows) {
  std::string error;
  ASSERT_TRUE(pool->loadContent("a.dp", "3 textlist\n", &error));
  RefCountedPtr<vrx::datapool::DatapoolList> list(pool->getItem(ItemType::kTextList, 3));
  list->setWindowed(true);
  // The largest 32-bit length, so that range arithmetic is tested at its upper edge.
  list->setLength(0xFFFFFFFFu);
  RefCountedPtr<vrx::datapool::ListWindow> window = list->window();
  ASSERT_TRUE(window.valid()) << "a list of any 32-bit length gets a window";
  // The range ends at 4294967285 + 10 = 4294967295, exactly the list's length and the largest
  // value 32 bits hold. Row 4294967292 lies inside it.
  window->setRange(4294967285u, 10);
  const char* text = "kept";
  list->setAt(4294967292u, &text);
  EXPECT_EQ(pool->describe(3), "length 4294967295 window 4294967285+10 {4294967292: \"kept\"}");
  // The next request for a window is made to fail while the first window is still held; the line
  // after it switches the failure off again.
  vrx_testing_failAllocation(1, false);
  EXPECT_FALSE(list->window().valid());
  vrx_testing_failAllocation(0, false);
  EXPECT_EQ(pool->describe(3), "length 4294967295 window none {}");
  // This row was inside the old range, so keeping it now would mean that range was still in use.
  list->setAt(4294967292u, &text);
  EXPECT_EQ(pool->describe(3), "length 4294967295 window none {}") << "no row is kept without a window";
  // The held window gives the list a range again, but it starts empty: "kept" does not come back.
  window->setRange(5, 1);  // a window given earlier still moves it
  EXPECT_EQ(pool->describe(3), "length 4294967295 window 5+1 {}");
}

TEST_F(HostDatapoolTest, IdentifierArraysGrowThroughTheHostAllocatorAndSurviveFailure) {
  std::string error;
  ASSERT_TRUE(pool->loadContent("a.dp", "1 int 1\n2 int 2\n", &error));
  // The two items are marked without changing a value; update then makes them the changes to be
  // read.
  pool->markNotified(1);
  pool->markNotified(2);
  pool->update();
  {
    vrx::datapool::ItemIdArray ids;
    // The array has to grow to take the identifiers, and that allocation fails. The call must
    // return false, leave the array empty and not use up the changes.
    vrx_testing_failAllocation(1, false);
    EXPECT_FALSE(pool->getChangedItemIds(ids));
    EXPECT_EQ(ids.count, 0u);
  }
  vrx::datapool::ItemIdArray ids;
  // Counted after the block above has ended, so the failed array plays no part in either figure.
  const auto blocks = vrx_testing_liveBlocks();
  const auto calls = vrx_testing_allocationCalls();
  ASSERT_TRUE(pool->getChangedItemIds(ids));  // the changes were kept
  EXPECT_EQ(vrx_testing_liveBlocks(), blocks + 1);
  EXPECT_EQ(vrx_testing_allocationCalls(), calls + 1);  // one allocation: no growth in between that could fail
  // The room is for 8 identifiers although 2 are needed, so one allocation is enough here.
  EXPECT_EQ(ids.capacity, 8u);
  ASSERT_EQ(ids.count, 2u);
  EXPECT_EQ(ids.data[0], 1u);
  EXPECT_EQ(ids.data[1], 2u);
}

TEST(HostSettingsTest, ParsesKindsAndRefusesBrokenLines) {
  struct Case {
    const char* content;
    const char* error;  // empty: parses
  };
  // A text value is unquoted and may hold spaces, while a name may not. A name is taken whatever
  // its kind, so a path cannot reuse the name of a text.
  const Case cases[] = {
      {"path datapoolFile = pool.dp\ntext title = Hello world\n", ""},
      {"flag x = 1\n", "s.cfg:1: setting kind must be 'text' or 'path', not 'flag'"},
      {"text x\n", "s.cfg:1: expected 'text <name> = <value>'"},
      {"path x =\n", "s.cfg:1: setting 'x': empty file path"},
      {"text a b = 1\n", "s.cfg:1: setting name must be one word"},
      {"text a = 1\npath a = b\n", "s.cfg:2: setting 'a' is given twice"},
  };
  for (const Case& c : cases) {
    std::map<std::string, vrx::host::SettingEntry> values;
    std::string error;
    // The expected result follows from the case: true where no message is given, false otherwise.
    EXPECT_EQ(vrx::host::parseSettingsFile("s.cfg", c.content, &values, &error), *c.error == '\0') << c.content;
    EXPECT_EQ(error, c.error);
  }
}

TEST(HostSettingsTest, ValuesOfTheAskedKindAndPathsResolvedAgainstTheFolder) {
  RefCountedPtr<vrx::host::HostSettings> settings(new vrx::host::HostSettings);
  settings->set("file", vrx::configuration::kSettingFilePath, "sub/pool.dp");
  settings->set("abs", vrx::configuration::kSettingFilePath, "/etc/pool.dp");
  settings->set("name", vrx::configuration::kSettingText, "demo");
  // Asking for the wrong kind gives the same answer as asking for a missing name, so a path is not
  // handed out as text.
  EXPECT_FALSE(settings->getValue("file", vrx::configuration::kSettingText).valid());
  EXPECT_FALSE(settings->getValue("missing", vrx::configuration::kSettingFilePath).valid());
  RefCountedPtr<vrx::configuration::SettingText> name(settings->getValue("name", vrx::configuration::kSettingText));
  EXPECT_STREQ(name->text(), "demo");
  RefCountedPtr<vrx::configuration::SettingPath> file(settings->getValue("file", vrx::configuration::kSettingFilePath));
  EXPECT_STREQ(file->path(), "sub/pool.dp");
  // The base is joined with a slash that neither part had: "/models/m" and "sub/pool.dp" give
  // "/models/m/sub/pool.dp". Before setBase the path reads as it was set.
  file->setBase("/models/m");
  EXPECT_STREQ(file->path(), "/models/m/sub/pool.dp");
  RefCountedPtr<vrx::configuration::SettingPath> fresh(settings->getValue("file", vrx::configuration::kSettingFilePath));
  EXPECT_STREQ(fresh->path(), "sub/pool.dp");  // each caller resolves its own copy
  RefCountedPtr<vrx::configuration::SettingPath> abs(settings->getValue("abs", vrx::configuration::kSettingFilePath));
  // An absolute path ignores the base, here one that ends in a slash.
  abs->setBase("/models/m/");
  EXPECT_STREQ(abs->path(), "/etc/pool.dp");
}

}  // namespace
