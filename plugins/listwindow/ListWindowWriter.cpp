/*
 * Resizes a windowed list, positions its window, then writes row texts one by one through a single
 * stack buffer. The window comes from the list and may be empty; the flag and length are set by
 * then, and no row is written.
 */
#include "ListWindowWriter.h"

#include <cstdio>

namespace rowfeed {

const char* rowText(std::uint32_t row, char (&buffer)[kRowTextSize]) {
  switch (row) {
    case 0: return "6.5.0.134162";
    case 1: return "Tarnwell Systems GmbH";
    case 2: return "ORVANE VRX";
    default:
      std::snprintf(buffer, sizeof buffer, "line %d", static_cast<int>(static_cast<std::int32_t>(row)));
      return buffer;
  }
}

void writeListWindow(const vrx::RefCountedPtr<vrx::datapool::DatapoolList>& list, std::uint32_t first,
                     std::uint32_t count, std::uint32_t total) {
  list->setWindowed(true);
  list->setLength(total);
  vrx::RefCountedPtr<vrx::datapool::ListWindow> window = list->window();
  if (!window.valid()) return;
  window->setRange(first, count);
  std::uint32_t end = first + count;  // wraps on purpose
  if (total < end) end = total;
  char buffer[kRowTextSize];
  // With first 4294967295 and count 2, end wraps to 1 and the loop writes nothing.
  for (std::uint32_t r = first; r < end; ++r) {
    const char* text = rowText(r, buffer);  // the list copies the text
    list->setAt(r, &text);
  }
}

}  // namespace rowfeed
