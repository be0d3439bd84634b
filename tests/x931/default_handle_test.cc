// Through the shared library, as a host sees it: the default generator is
// ready when the library is loaded.
#include <gtest/gtest.h>

#include <cstring>

#include "cxcrypt.h"

namespace {

TEST(DefaultDrbg, ReadyAtLoad) {
    unsigned char a[20] = {}, b[20] = {};
    EXPECT_EQ(CypDrbgGetRandBytes(nullptr, a, sizeof a), 20);
    EXPECT_EQ(CypDrbgGetRandBytes(nullptr, b, sizeof b), 20);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    // Already set up: init on the default handle changes nothing.
    EXPECT_EQ(CypDrbgInit(nullptr, nullptr, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(CypDrbgDoKatTests(nullptr, 0), 0);
}

}  // namespace
