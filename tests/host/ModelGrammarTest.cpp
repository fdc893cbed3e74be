// The model files' text grammar on its own: lines and comments, tokens and
// quoting, numbers, and the item values of the datapool file and the
// scenario, each as a table of inputs and what they must give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vrx/datapool/Datapool.h"
#include "vrx/host/HostDatapool.h"
#include "vrx/host/ModelFiles.h"
#include "vrx/host/FileRead.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/SafeText.h"

namespace {

using namespace vrx::host;
namespace ItemType = vrx::datapool::ItemType;

// "word" for a bare token, "<text>" for a quoted one.
std::string show(const std::vector<Token>& tokens) {
  std::string out;
  // The bar between tokens makes the split itself visible: two words joined by mistake would show
  // as one piece, so a table entry checks boundaries as well as contents.
  for (std::size_t i = 0; i < tokens.size(); ++i)
    out += (i ? "|" : "") + (tokens[i].quoted ? "<" + tokens[i].text + ">" : tokens[i].text);
  return out;
}

TEST(ModelGrammarTest, TokensQuotingAndEscapes) {
  struct Case {
    const char* text;
    const char* tokens;  // nullptr: refused
    const char* why;
  } cases[] = {
      {"at 10 set 3 1 -2", "at|10|set|3|1|-2", ""},
      {"  a\t\tb  ", "a|b", ""},
      {R"(1 text "two words")", "1|text|<two words>", ""},
      {R"("a\"b" "c\\d")", R"(<a"b>|<c\d>)", ""},
      {R"("line\nnext" "tab\there")", "<line\nnext>|<tab\there>", ""},
      {R"("")", "<>", ""},
      {R"("\x1B[1m\x9b" "\u202E\u009b")", "<\x1b[1m\x9b>|<\xe2\x80\xae\xc2\x9b>", ""},
      {R"("\x4")", nullptr, "\\x in text takes two hexadecimal digits"},
      {R"("\xg0")", nullptr, "\\x in text takes two hexadecimal digits"},
      {R"("\u12")", nullptr, "\\u in text takes four hexadecimal digits"},
      {R"("\uD800")", nullptr, "\\u in text names a surrogate, not a character"},
      {R"("open)", nullptr, "text without its closing quote"},
      {R"("bad\q")", nullptr, "unknown escape \\q in text"},
      {R"("a"b)", nullptr, "text is followed by other characters"},
      {R"(ab"c)", nullptr, "quote inside a word: 'ab\"c'"},
  };
  // An accepted row compares the tokens and uses the reason only as failure output; a refused row
  // compares the reason word for word and ignores whatever tokens were left behind.
  for (const Case& c : cases) {
    std::vector<Token> tokens;
    std::string why;
    const bool ok = tokenize(c.text, &tokens, &why);
    if (c.tokens == nullptr) {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_EQ(why, c.why) << c.text;
    } else {
      EXPECT_TRUE(ok) << c.text << ": " << why;
      EXPECT_EQ(show(tokens), c.tokens) << c.text;
    }
  }
}

// What the trace writes of a text, the grammar reads back as the same bytes:
// every byte alone and inside text, C1 and bidirectional controls, invalid
// UTF-8. A recorded session's texts replay as they were.
TEST(ModelGrammarTest, EveryByteRoundTripsThroughAQuotedText) {
  std::vector<std::string> texts;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    // The count-and-character constructor keeps the zero byte; building from a C string would give
    // an empty text for b = 0.
    texts.push_back(std::string(1, static_cast<char>(b)));
    // The second copy of the byte follows a real backslash. For b = 'n' the text ends in a
    // backslash and an n, which must come back as those two characters and not as a line break.
    texts.push_back("a" + std::string(1, static_cast<char>(b)) + "b\\" + std::string(1, static_cast<char>(b)));
  }
  // The literal is split after \x9b because a hex escape takes every hex digit that follows, and
  // the 2 would be read as part of it. The later bytes include an encoded surrogate (ed a0 80) and
  // an overlong form (c0 af), both invalid UTF-8 that has to survive unchanged.
  texts.push_back("\xc2\x9b" "2J \xe2\x80\xae \xe2\x81\xa6 caf\xc3\xa9 \xf0\x9f\x98\x80 \xed\xa0\x80 \xc0\xaf \"q\"");
  for (const std::string& text : texts) {
    std::vector<Token> tokens;
    std::string why;
    const std::string quoted = quoteText(text);
    ASSERT_TRUE(tokenize(quoted, &tokens, &why)) << quoted << ": " << why;
    // One token exactly: a blank or quote that slipped through unescaped would split the text or
    // end it early. It is an assertion because the next lines index tokens[0].
    ASSERT_EQ(tokens.size(), 1u) << quoted;
    EXPECT_EQ(tokens[0].text, text) << quoted;
    EXPECT_TRUE(tokens[0].quoted);
  }
}

TEST(ModelGrammarTest, LinesCommentsAndTheirNumbers) {
  std::vector<TextLine> lines;
  std::string error;
  // One input covers a comment line, an empty line, a line of blanks, a CRLF ending, a # inside
  // quotes and a last line without a line break.
  ASSERT_TRUE(splitModelLines("f", "# head\n\n  a 1  # tail\r\nb \"#not\" # yes\n   \nc\nd \"say \\\"#1\\\" twice\" # c",
                              &lines, &error))
      << error;
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].text, "d \"say \\\"#1\\\" twice\"");  // an escaped quote does not end the text
  EXPECT_EQ(lines[0].number, 3);
  EXPECT_EQ(lines[0].text, "a 1");
  EXPECT_EQ(lines[1].number, 4);
  EXPECT_EQ(lines[1].text, "b \"#not\"");
  EXPECT_EQ(lines[2].number, 6);
  EXPECT_EQ(lines[2].text, "c");
  lines.clear();
  // The explicit length of 12 carries the text past its zero byte; from the bare literal the
  // string would stop after "bad" and nothing would be refused.
  EXPECT_FALSE(splitModelLines("f", std::string("ok\nbad\0byte\n", 12), &lines, &error));
  EXPECT_EQ(error, "f:2: contains a NUL byte");
}

// The limits are tested on both sides, 2147483647 against 2147483648 and -2147483648 against
// -2147483649. Hexadecimal takes no sign and does not wrap into the negatives, so 0x80000000 is
// refused and not read as INT32_MIN.
TEST(ModelGrammarTest, ThirtyTwoBitIntegers) {
  struct Case {
    const char* token;
    bool ok;
    std::int32_t value;
  } cases[] = {
      {"0", true, 0},           {"-1", true, -1},
      {"2147483647", true, 2147483647}, {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0}, {"-2147483649", false, 0},
      {"", false, 0},           {"12a", false, 0},
      {"1.5", false, 0},        {" 1", false, 0},
      {"99999999999999999999999", false, 0},
      {"010", false, 0},        {"00", false, 0},
      {"01", false, 0},         {"-01", false, 0},
      {"-00", false, 0},
      {"-0", true, 0},          {"+1", false, 0},
      {"0x10", true, 16},       {"0X7fffffff", true, 2147483647},
      {"0x80000000", false, 0}, {"-0x1", false, 0},
      {"0x", false, 0},         {"0xg", false, 0},
      {"-", false, 0},
  };
  for (const Case& c : cases) {
    // The start value appears in no row, so a parse that reports success without storing a result
    // fails the comparison below. For refused tokens the value column is only a filler and is not
    // compared.
    std::int32_t v = 12345;
    EXPECT_EQ(parseInt32(c.token, &v), c.ok) << "'" << c.token << "'";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.token;
    }
  }
  std::uint32_t u = 0;
  EXPECT_TRUE(parseUint32("4294967295", &u));
  EXPECT_EQ(u, 4294967295u);
  EXPECT_FALSE(parseUint32("-1", &u));
  EXPECT_FALSE(parseUint32("4294967296", &u));
  // The unsigned parser takes all 32 bits in hexadecimal, unlike parseInt32, which stops at
  // 0x7fffffff.
  EXPECT_TRUE(parseUint32("0xFFFFFFFF", &u));
  EXPECT_EQ(u, 4294967295u);
  std::uint64_t big = 0;
  EXPECT_TRUE(parseUint64("18446744073709551615", &big));
  EXPECT_EQ(big, 18446744073709551615ull);
  // This is 2 to the power 64, one more than the largest value, and must be refused rather than
  // wrap to 0.
  EXPECT_FALSE(parseUint64("18446744073709551616", &big));
}

// The listeners file reads back as the pairs written, whatever their names
// hold; plain identifiers stay bare words.
TEST(ModelGrammarTest, ListenersFileRoundTrips) {
  const EventNames listened = {
      {"b0000000-0000-4000-8000-000000000000", "b0000000-0000-4000-8000-00000000000a"},
      {"group", "spaced name"},
      {"", "tab\tand \"quote\" # not a comment"},
      {"esc\x1b[2J", "csi\xc2\x9b raw\x9b\xff"},
      {"back\\slash", "line\nbreak\r"},
  };
  const std::string file = writeListeners(listened);
  // A search with rfind from position 0 can match only at the start, so this pins the first two
  // lines, their order, and which names are written bare and which quoted.
  EXPECT_EQ(file.rfind("b0000000-0000-4000-8000-000000000000 b0000000-0000-4000-8000-00000000000a\ngroup \"spaced name\"\n", 0),
            0u)
      << file;
  EventNames back;
  std::string error;
  ASSERT_TRUE(parseListeners("listeners", file, &back, &error)) << error << "\n" << file;
  EXPECT_EQ(back, listened) << file;
  // A bare name with a blank in it would look like this, three words on a line, which is why such
  // names have to be quoted when written.
  EXPECT_FALSE(parseListeners("listeners", "a b c\n", &back, &error));
  EXPECT_EQ(error, "listeners:1: expected '<group> <event>'");
}

// One datapool line's value, as the item of that line describes it.
std::string datapoolValue(const std::string& line) {
  std::vector<ItemDefinition> items;
  std::string error;
  // A refusal is returned as text too, so one expected column in the table serves accepted and
  // refused lines alike.
  if (!parseDatapoolFile("p.dp", line + "\n", &items, &error)) return "refused: " + error;
  // Checked access: a parse that succeeded without giving an item throws here and fails the test
  // instead of reading past the end.
  const ItemValue& v = items.at(0).value;
  switch (v.type) {
    // A boolean is held in the same integer field as an int, so true shows as 1 and false as 0.
    case ItemType::kBoolean:
    case ItemType::kInteger: return std::to_string(v.integer);
    case ItemType::kText: return "<" + v.text + ">";
    case ItemType::kIntegerList: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.integers.size(); ++i) out += (i ? "," : "") + std::to_string(v.integers[i]);
      return out + "]";
    }
    // Only the number of texts is shown, so a table row for a textlist does not check what the
    // texts hold.
    case ItemType::kTextList: return std::to_string(v.texts.size()) + " texts";
    default: return "image";
  }
}

// Quoting is part of a value's type here: a text must be quoted, and a quoted "2" is no integer
// even though its characters are digits. An int without a value is accepted and becomes 0.
TEST(ModelGrammarTest, DatapoolFileValues) {
  struct Case {
    const char* line;
    const char* value;
  } cases[] = {
      {"1 int -5", "-5"},
      {"1 int", "0"},
      {"1 bool true", "1"},
      {"1 bool 1", "1"},
      {"1 bool false", "0"},
      {"1 bool 0", "0"},
      {"1 bool yes", "refused: p.dp:1: item 1: 'yes' is not a boolean (0, 1, true, false)"},
      {"1 text \"a\\nb\"", "<a\nb>"},
      {"1 text bare", "refused: p.dp:1: item 1: a text takes one quoted value"},
      {"1 intlist 1 -2 3", "[1,-2,3]"},
      {"1 intlist 1 \"2\"", "refused: p.dp:1: item 1: '2' is not a 32-bit integer"},
      {"1 textlist \"a\" \"b\"", "2 texts"},
      {"1 image", "image"},
      {"1 image 3", "refused: p.dp:1: item 1: an image takes no value"},
      {"1 float 2", "refused: p.dp:1: item 1: unknown type 'float' (int, bool, text, image, intlist, textlist)"},
      // Input echoed in a refusal stays on one line and never drives a terminal.
      {"1 \"in\\nt\" 2", "refused: p.dp:1: item 1: unknown type 'in\\nt' (int, bool, text, image, intlist, textlist)"},
      {"1 int \x1b[2J", "refused: p.dp:1: item 1: '\\x1B[2J' is not a 32-bit integer"},
  };
  for (const Case& c : cases) EXPECT_EQ(datapoolValue(c.line), c.value) << c.line;
}

// A refusal quotes its input short and on one line (SafeTextTest has the
// echo's own cases).
TEST(ModelGrammarTest, EchoedInputIsOneShortLine) {
  // One mebibyte in the place of the type name, which the refusal would otherwise repeat in full;
  // the bound of 200 characters covers the whole message, file and line included.
  const std::string huge(1 << 20, 'w');
  std::vector<ItemDefinition> items;
  std::string error;
  EXPECT_FALSE(parseDatapoolFile("p.dp", "1 " + huge + "\n", &items, &error));
  EXPECT_LT(error.size(), 200u);
  EXPECT_EQ(error.find('\n'), std::string::npos);
  // A file outside the model folder: where, but not what.
  EXPECT_FALSE(parseDatapoolFile("/etc/p", "1 secret-word\n", &items, &error, false));
  EXPECT_EQ(error, "/etc/p:1: not a datapool file line (not shown: the file lies outside the model folder)");
}

// The scenario writes values through the same grammar, checked against the
// items of the datapool file when the model is read.
TEST(ModelGrammarTest, ScenarioValues) {
  // The ids 1 to 6 stand for one item of each type; id 9 in the table is deliberately absent.
  std::vector<ItemDefinition> items;
  std::string error;
  ASSERT_TRUE(parseDatapoolFile("p.dp", "1 int\n2 bool\n3 text\n4 intlist\n5 image\n6 textlist\n", &items, &error))
      << error;
  struct Case {
    const char* stimulus;
    const char* value;
  } cases[] = {
      {"at 0 set 1 7", "7"},
      {"at 0 set 1 7 8", "refused: s.cfg:2: item 1: an int takes one 32-bit integer"},
      {"at 0 set 1", "refused: s.cfg:2: item 1: an int takes one 32-bit integer"},
      {"at 0 set 2 true", "1"},
      {"at 0 set 2 0", "0"},
      {"at 0 set 2 \"true\"", "refused: s.cfg:2: item 2: 'true' is not a boolean (0, 1, true, false)"},
      {"at 0 set 3 \"x\\ny\"", "<x\ny>"},
      {"at 0 set 4 4 -4", "[4,-4]"},
      {"at 0 set 5", "refused: s.cfg:2: item 5: a scenario cannot write an image"},
      {"at 0 set 6 \"a\"", "refused: s.cfg:2: item 6: a scenario cannot write a textlist"},
      {"at 0 set 9 1", "refused: s.cfg:2: item 9 is not in the datapool file"},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    ASSERT_TRUE(parseScenario("s.cfg", std::string("duration 1\n") + c.stimulus + "\n", &scenario, &error)) << error;
    std::string got;
    if (!checkScenarioValues("s.cfg", items, true, &scenario, &error)) {
      got = "refused: " + error;
    } else {
      // The value is read only after the check, which is the step that knows the item's type and
      // gets the scenario by pointer to work on.
      const ItemValue& v = scenario.stimuli.at(0).value;
      if (v.type == ItemType::kText) {
        got = "<" + v.text + ">";
      } else if (v.type == ItemType::kIntegerList) {
        got = "[";
        for (std::size_t i = 0; i < v.integers.size(); ++i) got += (i ? "," : "") + std::to_string(v.integers[i]);
        got += "]";
      } else {
        got = std::to_string(v.integer);
      }
    }
    EXPECT_EQ(got, c.value) << c.stimulus;
  }
}

// A number written with a leading zero is refused wherever a number goes,
// and the refusal says that this is why (010 looks fine to a reader).
TEST(ModelGrammarTest, ALeadingZeroIsNamedInTheRefusal) {
  std::vector<ItemDefinition> items;
  std::string error;
  ASSERT_TRUE(parseDatapoolFile("p.dp", "1 int\n2 intlist\n", &items, &error)) << error;
  // The hint repeats the number without its extra zeros but with its sign: -007 gives -7, and 00
  // gives 0. The last rows are refused for other reasons, a bad digit or a time above the limit,
  // and must carry no hint.
  struct Case {
    const char* file;  // "dp" or "cfg"
    const char* content;
    const char* error;
  } cases[] = {
      {"cfg", "duration 010\n",
       "s.cfg:1: expected 'duration <t>' with t at most 31536000000 (a number has no leading zero: 10)"},
      {"cfg", "duration 10\nat 05 set 1 1\n", "s.cfg:2: '05' is not a time (a number has no leading zero: 5)"},
      {"cfg", "duration 10\nat 5 set 01 1\n",
       "s.cfg:2: expected 'at <t> set <id> <value>...' (a number has no leading zero: 1)"},
      {"cfg", "duration 10\nat 5 set 1 -007\n",
       "s.cfg:2: item 1: '-007' is not a 32-bit integer (a number has no leading zero: -7)"},
      {"cfg", "duration 10\nat 5 set 2 1 00\n",
       "s.cfg:2: item 2: '00' is not a 32-bit integer (a number has no leading zero: 0)"},
      {"cfg",
       "duration 10\nat 5 event 00000000-0000-0000-0000-000000000001 00000000-0000-0000-0000-000000000002 08\n",
       "s.cfg:2: '08' is not a 32-bit integer (a number has no leading zero: 8)"},
      {"dp", "012 int\n", "p.dp:1: expected '<id> <type> [<value>...]' (a number has no leading zero: 12)"},
      {"dp", "1 int 0100\n", "p.dp:1: item 1: '0100' is not a 32-bit integer (a number has no leading zero: 100)"},
      // Not a leading zero: nothing added.
      {"dp", "1 int 0x\n", "p.dp:1: item 1: '0x' is not a 32-bit integer"},
      {"dp", "1 int 1a\n", "p.dp:1: item 1: '1a' is not a 32-bit integer"},
      {"cfg", "duration 99999999999\n", "s.cfg:1: expected 'duration <t>' with t at most 31536000000"},
  };
  for (const Case& c : cases) {
    // Without this, a refusal that failed to set its message could be compared against the text
    // left by the row before.
    error.clear();
    if (std::string(c.file) == "dp") {
      std::vector<ItemDefinition> parsed;
      EXPECT_FALSE(parseDatapoolFile("p.dp", c.content, &parsed, &error)) << c.content;
    } else {
      Scenario scenario;
      // A scenario may be refused at either stage, by the parser or by the check against the
      // items. The check runs only on what parsed, and the comparison after the branches covers
      // the message of both.
      if (parseScenario("s.cfg", c.content, &scenario, &error)) {
        EXPECT_FALSE(checkScenarioValues("s.cfg", items, true, &scenario, &error)) << c.content;
      }
    }
    EXPECT_EQ(error, c.error) << c.content;
  }
}

// The join is purely textual. A slash is added only when the folder is not empty and does not
// already end in one: an empty folder must give "pool.dp", since "/pool.dp" would point at the
// root. An empty path still gets the slash, so "m" gives "m/".
TEST(ModelGrammarTest, PathsAreTakenInsideTheModelFolderUnlessAbsolute) {
  struct Case {
    const char* folder;
    const char* path;
    const char* taken;
  } cases[] = {
      {"m", "pool.dp", "m/pool.dp"},  {"m/", "pool.dp", "m/pool.dp"},     {"/a/m", "sub/x.png", "/a/m/sub/x.png"},
      {"m", "/etc/x", "/etc/x"},      {"", "pool.dp", "pool.dp"},         {"m", "", "m/"},
      {"m", "../x", "m/../x"},  // a path still leaves the folder this way: the readers check where it lies
  };
  for (const Case& c : cases) EXPECT_EQ(vrx::host::pathInFolder(c.folder, c.path), c.taken) << c.folder << " " << c.path;
}

}  // namespace
