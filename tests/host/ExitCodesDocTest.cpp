// The runner manual's exit-code table against vrx/host/ExitCodes.h: every
// code in one is in the other, with the same sentence, so that a code added
// or reworded on one side only fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "vrx/host/ExitCodes.h"

namespace {

// The rows "| N | sentence |" of the manual's "## Exit codes" table.
std::map<int, std::string> manualRows(const std::string& manual, std::string* problem) {
  std::map<int, std::string> rows;
  std::istringstream lines(manual);
  std::string line;
  bool inSection = false;
  while (std::getline(lines, line)) {
    if (line.rfind("## ", 0) == 0) {
      // A heading at another depth, such as "### Notes", does not match "## ", so only a heading
      // of the same level ends the section.
      inSection = line == "## Exit codes";
      continue;
    }
    // A separator row written as "|---|---|" stops here; one written as "| --- | --- |" goes on
    // and is dropped as not a number.
    if (!inSection || line.rfind("| ", 0) != 0) continue;
    const std::size_t bar = line.find(" | ", 2);
    // For "| 12 | Stopped |" bar is 4, so two characters from position 2 give "12". With no bar
    // the length is 0, and the empty code skips the line.
    const std::string code = line.substr(2, bar == std::string::npos ? 0 : bar - 2);
    if (code.empty() || code.find_first_not_of("0123456789") != std::string::npos) continue;  // the heading
    // The sentence starts at bar + 3 and the closing " |" takes two more. "| 3 | |" has 7
    // characters where 8 are needed; without this check the length computed below would wrap
    // around.
    if (line.size() < bar + 5 || line.compare(line.size() - 2, 2, " |") != 0) {
      *problem = "a row that is not \"| N | sentence |\": " + line;
      continue;
    }
    const int n = std::stoi(code);
    // emplace keeps the first row of a repeated code, so the repeat has to be reported through
    // problem.
    if (!rows.emplace(n, line.substr(bar + 3, line.size() - 2 - (bar + 3))).second)
      *problem = "code " + code + " has two rows";
  }
  return rows;
}

TEST(ExitCodesDoc, TheManualsTableIsTheHeadersTable) {
  std::ifstream in(VRX_RUNNER_DOC);
  ASSERT_TRUE(in) << VRX_RUNNER_DOC;
  std::stringstream text;
  text << in.rdbuf();
  std::string problem;
  const std::map<int, std::string> rows = manualRows(text.str(), &problem);
  EXPECT_EQ(problem, "");
  ASSERT_FALSE(rows.empty()) << "no exit-code table in " << VRX_RUNNER_DOC;
  for (const vrx::host::ExitCodeMeaning& m : vrx::host::kExitCodeMeanings) {
    const auto row = rows.find(m.code);
    // An assertion, because the next line dereferences the iterator.
    ASSERT_NE(row, rows.end()) << "exit code " << m.code << " is not in the manual's table";
    EXPECT_EQ(row->second, m.meaning) << "exit code " << m.code;
  }
  for (const auto& row : rows)
    EXPECT_NE(vrx::host::exitCodeMeaning(row.first), nullptr) << "the manual's exit code " << row.first
                                                               << " is not in vrx/host/ExitCodes.h";
}

TEST(ExitCodesDoc, CodesAreDistinctAndInOrder) {
  for (std::size_t i = 1; i < vrx::host::kExitCodeCount; ++i)
    EXPECT_LT(vrx::host::kExitCodeMeanings[i - 1].code, vrx::host::kExitCodeMeanings[i].code) << "entry " << i;
  // The base value itself has no sentence in the table.
  EXPECT_EQ(vrx::host::exitCodeMeaning(vrx::host::kExitStoppedBase), nullptr);
}

}  // namespace
