// The internal diagnostic print writes exactly what printf would, nothing more.
#include <gtest/gtest.h>

#include "frame/internal.h"
#include "support/child.h"

namespace {

TEST(DebugPrint, FormatsLikePrintfWithNothingAdded) {
    cx::test::ChildResult r = cx::test::run_in_child([] {
        cx::DebugPrint("Failed to create gCryptdLogMute! (e=%u)\n", 5u);
        cx::DebugPrint("%s|%5d|%.2f", "no newline", 42, 1.5);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Failed to create gCryptdLogMute! (e=5)\nno newline|   42|1.50");
}

}  // namespace
