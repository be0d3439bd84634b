// Hex helpers for known-answer tests; comparisons print both sides in hex.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cx::test {

using Bytes = std::vector<unsigned char>;

Bytes from_hex(std::string_view hex);
std::string to_hex(const void *data, size_t len);
inline std::string to_hex(const Bytes &b) { return to_hex(b.data(), b.size()); }
inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace cx::test
