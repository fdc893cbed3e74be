// writeListWindow: fills the visible window of a windowed text list. Shared
// by rowfeed and the showcase. Main task only.
#ifndef ROWFEED_LISTWINDOWWRITER_H
#define ROWFEED_LISTWINDOWWRITER_H

#include <cstdint>

#include "vrx/datapool/Datapool.h"

namespace rowfeed {

// Marks the list windowed with `total` rows, sets the window to (first,
// count) and writes the rows from first up to min(total, first + count),
// the sum wrapping in 32 bits. Rows outside are not touched.
void writeListWindow(const vrx::RefCountedPtr<vrx::datapool::DatapoolList>& list, std::uint32_t first,
                     std::uint32_t count, std::uint32_t total);

// Holds "line " with a sign, ten digits and the end.
constexpr std::size_t kRowTextSize = 24;
// The text of row r: three fixed rows, then "line %d".
const char* rowText(std::uint32_t row, char (&buffer)[kRowTextSize]);

}  // namespace rowfeed

#endif
