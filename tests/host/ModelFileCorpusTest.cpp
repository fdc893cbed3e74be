// Replays the corpus of small model files kept for the fuzzers: the good ones
// parse, every broken one is refused with one line naming the file and the
// line of the offending entry.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <set>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vrx/host/HostDatapool.h"
#include "vrx/host/HostSettings.h"
#include "vrx/host/ModelFiles.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/ElfExports.h"
#include "vrx/host/PluginLibrary.h"

namespace {

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool parse(const std::string& kind, const std::string& path, const std::string& content, std::string* error) {
  if (kind == "settings") {
    std::map<std::string, vrx::host::SettingEntry> values;
    return vrx::host::parseSettingsFile(path, content, &values, error);
  }
  if (kind == "datapool") {
    std::vector<vrx::host::ItemDefinition> items;
    return vrx::host::parseDatapoolFile(path, content, &items, error);
  }
  if (kind == "model") {
    vrx::host::ModelFile model;
    return vrx::host::parseModelFile(path, content, &model, error);
  }
  vrx::host::Scenario scenario;
  return vrx::host::parseScenario(path, content, &scenario, error);
}

TEST(ModelFileCorpusTest, GoodFilesParseAndBrokenOnesAreRefusedWithFileAndLine) {
  std::size_t replayed = 0;
  for (const std::string kind : {"settings", "datapool", "scenario", "model"}) {
    const std::vector<std::string> files = filesIn(std::string(VRX_CORPUS_DIR) + "/" + kind);
    ASSERT_FALSE(files.empty()) << kind;
    for (const std::string& path : files) {
      std::string content, error;
      ASSERT_TRUE(vrx::host::readModelFile(path, &content, &error)) << error;
      const bool good = path.substr(path.rfind('/') + 1).rfind("ok-", 0) == 0;
      EXPECT_EQ(parse(kind, path, content, &error), good) << path << ": " << error;
      if (!good) {
        EXPECT_EQ(error.rfind(path + ":", 0), 0u) << error;
        const std::string rest = error.substr(path.size() + 1);
        EXPECT_TRUE(!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) << "no line in: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      }
      ++replayed;
    }
  }
  EXPECT_GE(replayed, 20u);
}

// The export reader's corpus: crafted and damaged ELF files are refused with
// one line naming the file, the good one lists its exports.
// The sanitizers reserve far more address space than any bound would allow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kBoundAddressSpace = false;
#else
constexpr bool kBoundAddressSpace = true;
#endif

// A huge file (sparse: it costs no disk) is refused from its size alone,
// before a byte of it is read; in a child whose address space is bounded, so
// that reading it would fail at once instead of taking the machine's memory.
TEST(ModelFileCorpusTest, AHugeFileIsRefusedBeforeItIsRead) {
  const std::string path = ::testing::TempDir() + "vrx-sparse-" + std::to_string(getpid()) + ".dp";
  { std::ofstream(path.c_str()); }
  ASSERT_EQ(truncate(path.c_str(), 1ll << 40), 0);  // 1 TiB
  auto readUnderALimit = [&path] {
    if (kBoundAddressSpace) {
      struct rlimit limit = {512u << 20, 512u << 20};
      setrlimit(RLIMIT_AS, &limit);
    }
    std::string content, error;
    const bool read = vrx::host::readModelFile(path, &content, &error);
    std::fprintf(stderr, "%s\n", error.c_str());
    std::_Exit(!read && content.empty() ? 0 : 1);
  };
  EXPECT_EXIT(readUnderALimit(), ::testing::ExitedWithCode(0), "larger than 4194304 bytes");
  std::remove(path.c_str());
}

// The export reader against readelf on real libraries: the same names,
// unique symbols (libstdc++ has many) included.
TEST(ModelFileCorpusTest, ExportsAreTheOnesReadelfLists) {
  if (std::system("readelf --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no readelf";
  std::vector<std::string> libraries;
  for (const void* code : {reinterpret_cast<const void*>(&std::terminate), reinterpret_cast<const void*>(&::hypot),
                           reinterpret_cast<const void*>(&::strlen)}) {
    Dl_info info;
    if (dladdr(code, &info) != 0 && info.dli_fname != nullptr) libraries.push_back(info.dli_fname);
  }
  ASSERT_FALSE(libraries.empty());
  for (const std::string& path : libraries) {
    std::vector<std::string> read;
    std::string error;
    ASSERT_TRUE(vrx::host::exportedSymbols(path, &read, &error)) << error;
    const std::set<std::string> ours(read.begin(), read.end());
    // Num: Value Size Type Bind Vis Ndx Name[@version]
    FILE* pipe = popen(("readelf --dyn-syms -W '" + path + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> theirs;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      std::istringstream row(buffer);
      std::string num, value, size, type, bind, vis, ndx, name;
      if (!(row >> num >> value >> size >> type >> bind >> vis >> ndx >> name) || num.back() != ':') continue;
      if (ndx == "UND" || vis != "DEFAULT" || (bind != "GLOBAL" && bind != "WEAK" && bind != "UNIQUE")) continue;
      theirs.insert(name.substr(0, name.find('@')));
    }
    pclose(pipe);
    EXPECT_FALSE(theirs.empty()) << path;
    EXPECT_EQ(ours, theirs) << path;
  }
}

TEST(ModelFileCorpusTest, ElfCorpusIsReadOrRefusedWithOneLine) {
  const std::vector<std::string> files = filesIn(std::string(VRX_CORPUS_DIR) + "/elf");
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    std::vector<std::string> symbols;
    std::string error;
    const bool good = path.substr(path.rfind('/') + 1).rfind("ok-", 0) == 0;
    EXPECT_EQ(vrx::host::exportedSymbols(path, &symbols, &error), good) << path << ": " << error;
    if (!good) {
      EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
  }
}

}  // namespace
