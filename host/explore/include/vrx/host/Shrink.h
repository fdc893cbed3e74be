// The explorer's first shrinking step: delta debugging over a list (a
// scenario's stimuli), on its own so that which lists it tries can be tested
// without running a plugin. The caller's `fails` runs one candidate and says
// whether it fails the same way; it also keeps its own budget of runs.
//
// Threads: whichever calls it; `fails` is called on that thread, one at a time.
#ifndef VRX_RUNNER_SHRINK_H
#define VRX_RUNNER_SHRINK_H

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace vrx {
namespace runner {

// A smaller list that `fails` holds for, the items kept in their order: the
// list is cut into parts (2 first), each part is tried without it (the last
// part too); a success starts again with one part fewer, none with twice as
// many, until the parts are single items. A last single item is tried
// without it as well.
template <class T, class Fails>
std::vector<T> shrinkList(std::vector<T> items, Fails fails) {
  std::size_t parts = 2;
  while (items.size() >= 2) {
    const std::size_t chunk = (items.size() + parts - 1) / parts;
    bool smaller = false;
    for (std::size_t from = 0; from < items.size() && !smaller; from += chunk) {
      std::vector<T> candidate = items;
      candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(from),
                      candidate.begin() + static_cast<std::ptrdiff_t>(std::min(from + chunk, items.size())));
      if (fails(candidate)) {
        items = std::move(candidate);
        parts = std::max<std::size_t>(2, parts - 1);
        smaller = true;
      }
    }
    if (smaller) continue;
    if (parts >= items.size()) break;
    parts = std::min(items.size(), parts * 2);
  }
  if (items.size() == 1 && fails(std::vector<T>())) items.clear();
  return items;
}

}  // namespace runner
}  // namespace vrx

#endif
