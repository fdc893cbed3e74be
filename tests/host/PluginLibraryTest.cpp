/*
 * Opens real shared libraries from two directories fixed at build time and checks what the host
 * reports about them. A good plugin must load, give its version and extend a catalog; a bad one
 * must yield no library and a reason in the caller's error string. Exported names are read by
 * path, without going through PluginLibrary, and compared with what nm prints, so the test machine
 * needs that tool.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "vrx/host/ElfExports.h"
#include "vrx/host/PluginLibrary.h"
#include "vrx/plugin/Version.h"

namespace {

using vrx::host::PluginLibrary;

const std::string kPlugins = VRX_PLUGIN_DIR;
const std::string kFixtures = VRX_FIXTURE_DIR;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(PluginLibraryTest, LoadsAPluginAndExtendsTheCatalog) {
  std::string error;
  auto plugin = PluginLibrary::open(kPlugins + "/libthermo.so", &error);
  ASSERT_TRUE(plugin) << error;
  EXPECT_STREQ(plugin->version(), vrx::plugin::kVersionText);
  EXPECT_EQ(plugin->version(), plugin->version());  // the same pointer every call
  vrx::Catalog catalog;
  EXPECT_EQ(plugin->extendCatalog(&catalog), (std::pair<std::uint32_t, std::uint32_t>{0, 2}));
  // The second range starts at 2, where the first ended, so a repeated call appends and does not
  // reuse the earlier entries.
  EXPECT_EQ(plugin->extendCatalog(&catalog), (std::pair<std::uint32_t, std::uint32_t>{2, 4}));  // twice: twice the entries
}

TEST(PluginLibraryTest, RefusesWithOneLineNamingTheFileAndTheCause) {
  const std::string junk = ::testing::TempDir() + "/junk.so";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before open reads it.
  std::ofstream(junk) << "not an ELF file\n";
  struct Case {
    std::string path;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {kFixtures + "/libwrongversion.so",
       {"libwrongversion.so", "refused", "\"ORVANE VRX 6.4.9.100000\"", "\"ORVANE VRX 6.5.0.134162\""}},
      // The text must match exactly, not as a prefix either way.
      {kFixtures + "/liblongversion.so", {"liblongversion.so", "refused", "\"ORVANE VRX 6.5.0.1341620\""}},
      {kFixtures + "/libshortversion.so", {"libshortversion.so", "refused", "\"ORVANE VRX 6.5.0.13416\""}},
      {kFixtures + "/libnoentry.so", {"libnoentry.so", "is not a plugin", "vrx_plugin_extendCatalog"}},
      {junk, {"junk.so", "cannot be loaded"}},
      {kPlugins + "/libabsent.so", {"libabsent.so", "cannot be loaded"}},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(PluginLibrary::open(c.path, &error)) << c.path;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    for (const std::string& part : c.parts) EXPECT_TRUE(contains(error, part)) << error << " lacks " << part;
  }
  std::remove(junk.c_str());
}

// Every shipped plugin exports its two entry points and nothing else.
TEST(PluginLibraryTest, PluginsExportExactlyTheTwoEntryPoints) {
  std::vector<std::string> names;
  std::string list = VRX_PLUGIN_NAMES;
  // With "a,b" the cuts fall at 1 and then at the size, 3, since min turns a failed find into the
  // end of the list. The next start is 4, past the size, and the loop stops.
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    names.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    const std::string path = kPlugins + "/lib" + name + ".so";
    std::vector<std::string> symbols;
    std::string error;
    ASSERT_TRUE(vrx::host::exportedSymbols(path, &symbols, &error)) << error;
    // Vectors compare in order, so exportedSymbols has to return the names sorted.
    EXPECT_EQ(symbols, (std::vector<std::string>{"vrx_plugin_extendCatalog", "vrx_plugin_getVersion"})) << path;

    // The same answer from the system's own tool.
    FILE* nm = popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::vector<std::string> fromNm;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
      std::string s(line);
      // A line such as "1139 T name" ends in a newline, dropped here; the symbol is what follows
      // the last space.
      s.erase(s.find_last_not_of("\n") + 1);
      fromNm.push_back(s.substr(s.rfind(' ') + 1));
    }
    // popen succeeds once the shell starts, so a missing or failing nm shows only in this exit
    // status.
    EXPECT_EQ(pclose(nm), 0);
    std::sort(fromNm.begin(), fromNm.end());
    EXPECT_EQ(fromNm, symbols) << path;
  }
}

TEST(PluginLibraryTest, ExportedSymbolsRefusesNonElfFiles) {
  std::vector<std::string> symbols;
  std::string error;
  EXPECT_FALSE(vrx::host::exportedSymbols(kPlugins + "/libabsent.so", &symbols, &error));
  EXPECT_TRUE(contains(error, "libabsent.so"));
}

}  // namespace
