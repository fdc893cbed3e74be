/*
 * Counts latenesses in buckets a tenth of a millisecond wide, so quantiles need no stored samples.
 */
#include "vrx/host/LatenessStats.h"

#include <algorithm>
#include <cmath>

namespace vrx {
namespace host {

void LatenessStats::add(double ms) {
  const double late = std::max(0.0, ms);  // NaN counts as on time
  ++m_buckets[static_cast<std::size_t>(std::min(late * 10.0, static_cast<double>(kBuckets - 1)))];
  ++m_count;
  m_max = std::max(m_max, late);
}

double LatenessStats::quantile(double p) const {
  if (m_count == 0) return 0;
  const std::uint64_t rank = static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(m_count)));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i + 1 < m_buckets.size(); ++i) {
    seen += m_buckets[i];
    // The bucket's upper edge, capped by the maximum: a lone 0.25 ms lands in bucket 2, and its
    // edge 0.3 becomes 0.25.
    if (seen >= rank) return std::min(static_cast<double>(i + 1) / 10.0, m_max);
  }
  return m_max;
}

}  // namespace host
}  // namespace vrx
