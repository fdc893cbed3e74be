// @NAME@'s model folder, run in-process as the runner runs it: its trace is
// the expected one.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vrx/testing/PluginTest.h"

namespace {

TEST(@NAME@Model, TheModelGivesItsExpectedTrace) {
  std::string trace, error;
  ASSERT_EQ(vrx::testing::runModelFolder(MODEL_DIR, {PLUGIN_DIR}, &trace, &error), 0) << error;
  std::ifstream file(std::string(MODEL_DIR) + "/expected.trace");
  std::stringstream expected;
  expected << file.rdbuf();
  EXPECT_EQ(trace, expected.str());
}

// The built library as the host reads it: only the two entry points
// exported, the host's version text, a catalog the host takes.
TEST(@NAME@Model, TheLibraryIsOneTheHostLoads) {
  EXPECT_EQ(vrx::testing::checkPluginFile(std::string(PLUGIN_DIR) + "/lib@NAME@.so"), std::vector<std::string>{});
}

}  // namespace
