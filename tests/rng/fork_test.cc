// A forked child must not repeat its parent's random bytes.
#include <gtest/gtest.h>

#include <string>

#include "cxcrypt.h"
#include "support/child.h"
#include "support/hex.h"

namespace {

std::string draw_hex() {
    unsigned char buf[32];
    EXPECT_EQ(CypGetRandomBytes(buf, sizeof buf), 32);
    return cx::test::to_hex(buf, sizeof buf);
}

TEST(RandomSourceFork, ChildAndParentDrawDifferentBytes) {
    draw_hex();  // the parent's generator is instantiated before the fork
    cx::test::ChildResult child = cx::test::run_in_child([] {
        std::printf("%s", draw_hex().c_str());
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0);
    ASSERT_EQ(child.out.size(), 64u);
    EXPECT_NE(child.out, draw_hex());
}

}  // namespace
