// A benchmark main that prints, after the runs, the exponent of a power-law
// fit, time = a * n^k, for every family of cases "Name/n": least squares on
// log-log axes over the medians of the repetitions. k = 1 is linear, 2
// quadratic. `--csv FILE` writes the medians as "case,n,ms" lines.
#ifndef VRX_BENCH_POWERFIT_H
#define VRX_BENCH_POWERFIT_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vrx {
namespace bench {

// Keeps every repetition's time by case and n, beside the console.
class FitReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const std::string name = run.benchmark_name();
      const std::size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      m_times[name.substr(0, slash)][std::stol(name.substr(slash + 1))].push_back(run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::map<long, std::vector<double>>> m_times;  // in each case's time unit
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

inline int runWithPowerFit(int argc, char** argv) {
  std::string csv;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--csv") == 0) {
      csv = argv[i + 1];
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FitReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::ofstream out;
  if (!csv.empty()) {
    out.open(csv);
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", csv.c_str());
      return 1;
    }
    out << "case,n,ms\n";
  }
  for (const auto& family : reporter.m_times) {
    if (family.second.size() < 2) continue;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const double m = static_cast<double>(family.second.size());
    for (const auto& entry : family.second) {
      const double t = median(entry.second);
      if (out.is_open()) out << family.first << "," << entry.first << "," << t << "\n";
      const double x = std::log(static_cast<double>(entry.first)), y = std::log(t);
      sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double k = (m * sxy - sx * sy) / (m * sxx - sx * sx);
    std::printf("%s: power-law fit from n = %ld to %ld: time ~ n^%.3f\n", family.first.c_str(),
                family.second.begin()->first, family.second.rbegin()->first, k);
  }
  return 0;
}

}  // namespace bench
}  // namespace vrx

#endif
