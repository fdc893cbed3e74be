// Test support: records kit assertion reports instead of aborting, and checks
// that every host block allocated during a test is returned.
#ifndef VRX_TESTS_COREFIXTURE_H
#define VRX_TESTS_COREFIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vrx/core/Testing.h"

namespace vrx {
namespace test {

struct AssertReport {
  std::string expression;
  std::string path;
  int line;
  bool operator==(const AssertReport& o) const {
    return expression == o.expression && path == o.path && line == o.line;
  }
};

inline std::ostream& operator<<(std::ostream& os, const AssertReport& r) {
  return os << "\"" << r.expression << "\" at " << r.path << ":" << r.line;
}

class AssertRecorder {
 public:
  AssertRecorder() {
    reports().clear();
    m_previous = vrx_testing_setAssertHandler(&record);
  }
  ~AssertRecorder() { vrx_testing_setAssertHandler(m_previous); }

  static std::vector<AssertReport>& reports() {
    static std::vector<AssertReport> all;
    return all;
  }

 private:
  static void record(const char* expression, const char* path, int line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    reports().push_back({expression, path, line});
  }
  vrx_assert_handler m_previous;
};

// Base fixture: no leaked host blocks, no unexpected assertion reports, no
// failure injection left behind.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { m_blocksBefore = vrx_testing_liveBlocks(); }
  void TearDown() override {
    vrx_testing_failAllocation(0, false);
    EXPECT_EQ(vrx_testing_liveBlocks(), m_blocksBefore) << "host blocks leaked by the test";
    EXPECT_EQ(m_recorder.reports().size(), m_expectedReports)
        << "unexpected assertion reports, first: "
        << (m_recorder.reports().empty() ? AssertReport{"", "", 0} : m_recorder.reports().front());
  }
  // Declares the reports the test expects and returns them.
  const std::vector<AssertReport>& takeReports() {
    m_expectedReports = m_recorder.reports().size();
    return m_recorder.reports();
  }

  AssertRecorder m_recorder;
  std::uint64_t m_blocksBefore = 0;
  std::size_t m_expectedReports = 0;
};

}  // namespace test
}  // namespace vrx

#endif
