/*
 * Converts test vectors from hex text to bytes and back; to_hex writes lowercase without
 * separators, so mixed-case or spaced text does not survive a round trip unchanged.
 */
#include "support/hex.h"

#include <stdexcept>

namespace cx::test {

Bytes from_hex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    // Holds the waiting first digit, or -1, since 0 is a real digit: in "4f", 4 waits, then 4 << 4
    // | 15 gives 0x4f.
    int high = -1;
    for (char c : hex) {
        int v = nibble(c);
        if (v < 0) {
            // Skipping leaves high alone, so a separator may split a pair.
            if (c == ' ' || c == '\n' || c == ':') continue;
            throw std::invalid_argument("not a hex digit");
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string to_hex(const void *data, size_t len) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto *p = static_cast<const unsigned char *>(data);
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(kDigits[p[i] >> 4]);
        out.push_back(kDigits[p[i] & 15]);
    }
    return out;
}

}  // namespace cx::test
