#pragma once

#include <string>

namespace cx::test {

// This test process's private folder; CXCRYPT_REGISTRY and CXCRYPT_RUNTIME_DIR
// point inside it.
const std::string &scratch_dir();

// The folder of the NIST known-answer files, or empty when this checkout has
// none beside it.
std::string vectors_dir();

}  // namespace cx::test

// Skips the current test when the known-answer folder is absent.
#define CX_REQUIRE_VECTORS()                                                            \
    do {                                                                                \
        if (::cx::test::vectors_dir().empty())                                          \
            GTEST_SKIP() << "known-answer folder " CXCRYPT_VECTORS_DIR " is not present"; \
    } while (0)
