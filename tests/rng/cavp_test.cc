// The CAVP file reader: sections, cases, repeated names.
#include "support/cavp.h"

#include <gtest/gtest.h>

#include <sstream>

namespace cx::test::cavp {
namespace {

TEST(CavpReader, SplitsSectionsAndCasesKeepingRepeatedNamesInOrder) {
    std::istringstream in(R"(# header comment
[AES-256 use df]
[PredictionResistance = False]
[AdditionalInputLen = 0]

COUNT = 0
Key = 00ff
AdditionalInput = 
AdditionalInput = 0102
COUNT = 1
Key = 11

[Other]
Len = 8
Msg = ab

Len = 16
Msg = abcd
)");
    std::vector<Case> cases = parse(in);
    // The two COUNT lines start one case each, and the blank line under [Other] parts the
    // remaining lines into two more.
    ASSERT_EQ(cases.size(), 4u);
    EXPECT_TRUE(cases[0].in_section("AES-256 use df"));
    ASSERT_NE(cases[0].section_value("PredictionResistance"), nullptr);
    EXPECT_EQ(*cases[0].section_value("PredictionResistance"), "False");
    EXPECT_EQ(cases[0].line, 6);
    EXPECT_EQ(*cases[0].get("Key"), "00ff");
    // A name with nothing after the equals sign is kept as an empty string. Dropping it would move
    // 0102 to index 0 and lose which call the value belongs to.
    EXPECT_EQ(cases[0].all("AdditionalInput"), (std::vector<std::string>{"", "0102"}));
    EXPECT_EQ(*cases[0].get("AdditionalInput", 1), "0102");
    EXPECT_EQ(cases[0].get("AdditionalInput", 2), nullptr);
    EXPECT_EQ(*cases[1].get("COUNT"), "1");
    EXPECT_TRUE(cases[1].in_section("AdditionalInputLen"));

    // A new run of bracket lines replaces the section; blank lines part cases
    // that have no COUNT.
    EXPECT_FALSE(cases[2].in_section("AES-256 use df"));
    EXPECT_TRUE(cases[2].in_section("Other"));
    EXPECT_EQ(*cases[2].get("Msg"), "ab");
    EXPECT_EQ(*cases[3].get("Len"), "16");
    EXPECT_TRUE(cases[3].in_section("Other"));
}

// A file that can't be opened gives an empty vector, not an error, so callers that need vectors
// have to check the count themselves.
TEST(CavpReader, MissingFileGivesNoCases) { EXPECT_TRUE(parse_file("/nonexistent/cavp.rsp").empty()); }

}  // namespace
}  // namespace cx::test::cavp
