// The served session's plugin files: private copies that a rebuild of the
// original never changes, generations for a reload, and the watch that tells
// a settled change.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vrx/host/PluginFiles.h"

namespace {

namespace fs = std::filesystem;
using vrx::host::PluginFiles;

std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PluginFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vrx-plugin-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    original = folder + "/libx.so";
    write("first build");
  }
  void TearDown() override { fs::remove_all(folder); }
  // As a build writes its output: a new file renamed over the old one.
  void write(const std::string& text) {
    std::ofstream(folder + "/.next") << text;
    fs::rename(folder + "/.next", original);
  }
  std::string folder, original;
};

TEST_F(PluginFilesTest, ASessionRunsOnCopiesAndAReloadOnANewGenerationOfThem) {
  std::string copy;
  {
    PluginFiles files;
    copy = files.fileFor("x", original);
    EXPECT_NE(copy, original);
    EXPECT_EQ(fs::path(copy).filename(), "libx.so") << "the trace names the file";
    EXPECT_EQ(contents(copy), "first build");
    EXPECT_EQ(files.fileFor("x", original), copy) << "one copy for every run of the session";
    EXPECT_TRUE(files.changed().empty());

    std::ofstream(original, std::ios::trunc) << "rewritten in place";
    EXPECT_EQ(contents(copy), "first build") << "the session's library changed under it";
    EXPECT_EQ(files.changed(), std::vector<std::string>{"libx.so"});

    std::string why;
    ASSERT_TRUE(files.stage(&why)) << why;
    ASSERT_EQ(files.staged().size(), 1u);
    const std::string staged = files.staged().front().second;
    EXPECT_EQ(contents(staged), "rewritten in place");
    EXPECT_EQ(files.fileFor("x", original), staged) << "a reload's run loads the staged copy";
    EXPECT_EQ(files.withOriginals("plugin " + staged + " is not a plugin"), "plugin " + original + " is not a plugin");
    files.discard();
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(files.fileFor("x", original), copy) << "a refused reload goes on with the copy it had";

    ASSERT_TRUE(files.stage(&why)) << why;
    const std::string next = files.staged().front().second;
    files.commit();
    EXPECT_EQ(files.fileFor("x", original), next);
    EXPECT_FALSE(fs::exists(copy)) << "the old generation stays behind";
    EXPECT_TRUE(files.changed().empty());

    fs::remove(original);
    EXPECT_EQ(files.changed(), std::vector<std::string>{"libx.so"}) << "a missing original differs";
    EXPECT_FALSE(files.stage(&why));
    EXPECT_NE(why.find("libx.so: cannot be opened (No such file or directory)"), std::string::npos) << why;
    EXPECT_EQ(files.fileFor("x", original), next);
  }
  EXPECT_FALSE(fs::exists(fs::path(copy).parent_path().parent_path().parent_path())) << "the copies outlive the session";
}

// Each settled change that differs is told; a change undone is told once,
// as nothing changed.
TEST_F(PluginFilesTest, TheWatchTellsEverySettledChange) {
  std::mutex mutex;
  std::condition_variable told;
  std::vector<std::vector<std::string>> reports;
  PluginFiles files;
  std::string why;
  ASSERT_TRUE(files.watch(50, [&](const std::vector<std::string>& changed) {
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(changed);
    told.notify_all();
  }, &why)) << why;
  files.fileFor("x", original);
  const auto waitFor = [&](std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return told.wait_for(lock, std::chrono::seconds(10), [&] { return reports.size() >= count; });
  };
  write("second build");
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(reports[0], std::vector<std::string>{"libx.so"});
  write("third build");
  ASSERT_TRUE(waitFor(2)) << "a second change of a file not reloaded yet was not told";
  EXPECT_EQ(reports[1], std::vector<std::string>{"libx.so"});
  write("first build");
  ASSERT_TRUE(waitFor(3));
  EXPECT_EQ(reports[2], std::vector<std::string>()) << "back to the session's own file";
}

// An original replaced by what is no plugin file: a directory, a FIFO (an
// open for reading would wait for a writer), a link to an endless device, a
// file past the size bound. The watch tells it as a change, a stage refuses
// it with one line, and the session keeps the copy it runs on; a rebuild is
// staged as ever. Each case runs in a child process with an alarm and, where
// no sanitizer reserves the address space, a bound on it: a watch or a
// stage that blocks, throws or reads without end fails its case instead of
// hanging the test program or taking the machine's memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kBoundAddressSpace = false;
#else
constexpr bool kBoundAddressSpace = true;
#endif

TEST_F(PluginFilesTest, OnlyARegularFileWithinTheBoundIsCopiedOrCompared) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* kind;
    std::function<void()> replace;  // puts it where the original was
    std::string outcome;            // what the child prints, as a pattern
  };
  const std::string told = "told \\[libx.so\\]; ";
  const std::string refused = told + "stage refused: plugin 'x': [^ ]*/libx.so: ";
  const Case cases[] = {
      {"a rebuild", [this] { write("second build"); }, told + "staged \"second build\""},
      {"a directory", [this] { fs::remove(original), fs::create_directory(original); },
       refused + "is a directory, not a file"},
      {"a FIFO", [this] { fs::remove(original), mkfifo(original.c_str(), 0600); }, refused + "is a FIFO, not a file"},
      {"a link to /dev/zero", [this] { fs::remove(original), fs::create_symlink("/dev/zero", original); },
       refused + "is a character device, not a file"},
      {"a file past the bound",
       [this] {
         write("");  // sparse: it costs no disk
         fs::resize_file(original, vrx::host::kMaxPluginFileBytes + 1);
       },
       refused + "larger than " + std::to_string(vrx::host::kMaxPluginFileBytes) + " bytes"},
  };
  for (const Case& c : cases) {
    write("first build");
    const auto exercise = [&] {
      alarm(30);
      if (kBoundAddressSpace) {
        const struct rlimit limit = {512u << 20, 512u << 20};
        setrlimit(RLIMIT_AS, &limit);
      }
      std::mutex mutex;
      std::condition_variable tell;
      std::vector<std::vector<std::string>> reports;
      std::string line;
      {
        PluginFiles files;
        std::string why;
        if (!files.watch(20, [&](const std::vector<std::string>& changed) {
              std::lock_guard<std::mutex> lock(mutex);
              reports.push_back(changed);
              tell.notify_all();
            }, &why))
          std::fprintf(stderr, "no watch: %s\n", why.c_str()), std::_Exit(1);
        const std::string copy = files.fileFor("x", original);
        c.replace();
        {
          std::unique_lock<std::mutex> lock(mutex);
          tell.wait_for(lock, std::chrono::seconds(10), [&] { return !reports.empty(); });
          line = "told [";
          for (const std::string& name : reports.empty() ? std::vector<std::string>() : reports.front()) line += name;
          line += "]; ";
        }
        if (files.stage(&why)) {
          line += "staged \"" + contents(files.staged().front().second) + "\"";
          files.discard();
        } else {
          line += "stage refused: " + why;
        }
        if (files.fileFor("x", original) != copy || contents(copy) != "first build")
          line += "; the session's copy is gone";
      }
      std::fprintf(stderr, "%s\n", line.c_str());
      std::_Exit(0);
    };
    EXPECT_EXIT(exercise(), ::testing::ExitedWithCode(0), c.outcome) << c.kind;
    fs::remove_all(original);
  }
}

}  // namespace
