// How late due work ran (ms past the wall time it was due), kept in 0.1 ms
// buckets up to 100 ms and one bucket beyond: constant memory and cost
// however long a session runs. Quantiles answer the upper edge of their
// bucket (the maximum for the last one).
//
// Threads: not thread-safe; the viewer keeps it under its command lock.
#ifndef VRX_HOST_LATENESSSTATS_H
#define VRX_HOST_LATENESSSTATS_H

#include <cstdint>
#include <vector>

namespace vrx {
namespace host {

class LatenessStats {
 public:
  void add(double ms);
  std::uint64_t count() const { return m_count; }
  double max() const { return m_max; }
  // The p-quantile (0 < p <= 1); 0 when nothing was added.
  double quantile(double p) const;

 private:
  static constexpr std::size_t kBuckets = 1001;
  std::vector<std::uint64_t> m_buckets = std::vector<std::uint64_t>(kBuckets, 0);
  std::uint64_t m_count = 0;
  double m_max = 0;
};

}  // namespace host
}  // namespace vrx

#endif
