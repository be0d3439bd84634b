// Known-answer test of the X9.31 AES-128 generator behind the DRBG handles,
// through the library's exports.
#include "commands.h"
#include "cxcrypt.h"

namespace cx::cli {

void add_x931_selftests(std::vector<self_test> &tests) {
    // The forced failure must be caught too, or a passing test proves nothing.
    tests.push_back({"X9.31 AES-128 generator",
                     [] { return CypDrbgDoKatTests(nullptr, 0) == 0 && CypDrbgDoKatTests(nullptr, 1) == -1; }});
}

}  // namespace cx::cli
