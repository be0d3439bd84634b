// Feeds a buffer to a stepwise export in uneven pieces, so that block
// boundaries fall inside pieces, between them and on empty pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace cx::test {

inline constexpr size_t kPieceSizes[] = {1, 0, 10, 17, 31};

// Calls piece(offset, length) over consecutive pieces covering len bytes,
// cycling through kPieceSizes; stops early when piece returns false.
template <typename PieceFn>
void feed_in_pieces(size_t len, PieceFn &&piece) {
    size_t offset = 0;
    for (size_t i = 0; offset < len; ++i) {
        size_t n = std::min(kPieceSizes[i % std::size(kPieceSizes)], len - offset);
        if (!piece(offset, n)) return;
        offset += n;
    }
}

}  // namespace cx::test
