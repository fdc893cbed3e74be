// A served runner that cannot start a thread it needs ends with a failure
// of its own, not a plugin's: exit code 4 and one line naming what could
// not be started. The address space is bounded so that a known number of
// threads fit: each thread's stack is as large as the stack limit, set to
// 1 GiB, so the runner's own few hundred MiB are no matter.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/RunnerProcess.h"

namespace {

namespace fs = std::filesystem;

TEST(ViewerThreadsTest, AThreadThatCannotBeStartedIsTheRunnersOwnFailure) {
#ifdef VRX_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve far more address space than any bound here would allow";
#else
  constexpr rlim_t kStack = rlim_t{1} << 30;
  struct Case {
    const char* what;
    rlim_t threadsThatFit;  // besides the main thread: the signal waiter, then the server's two
    bool served;            // the address was printed first
    std::string line;
  };
  const Case cases[] = {
      {"the signal waiter", 0, false,
       "vrx-runner: --serve: the viewer's threads could not be started (Resource temporarily unavailable)\n"},
      {"the watch of the plugin files", 3, true,
       "vrx-runner: viewer: no thread could be started to watch the plugin files (Resource temporarily "
       "unavailable)\n"},
  };
  char pattern[] = "/tmp/vrx-threads-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string scratch = pattern;
  for (const Case& c : cases) {
    const vrx::test::Outcome o = vrx::test::runRunner(
        {"--serve", "127.0.0.1:0", "--plugins", vrx::test::kPlugins, vrx::test::kExamples + "/showcase"}, scratch, 60,
        {}, /*closedFd=*/-1, {{RLIMIT_STACK, kStack}, {RLIMIT_AS, c.threadsThatFit * kStack + (rlim_t{512} << 20)}});
    EXPECT_FALSE(o.timedOut) << c.what;
    EXPECT_EQ(o.exit, 4) << c.what << "\n" << o.err;
    EXPECT_EQ(o.err, c.line) << c.what;
    EXPECT_EQ(o.out.rfind("viewer: open http://127.0.0.1:", 0) == 0, c.served) << c.what << "\n" << o.out;
  }
  fs::remove_all(scratch);
#endif
}

}  // namespace
