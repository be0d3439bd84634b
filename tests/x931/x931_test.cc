// The X9.31 step against the NIST example values, the DT layout and the
// built-in known-answer test.
#include <gtest/gtest.h>

#include <cstring>

#include "rng/x931_internal.h"
#include "support/cavp.h"
#include "support/hex.h"
#include "support/test_main.h"

namespace {

using cx::rng::kX931BlockLen;
using cx::rng::x931_next_block;
using cx::test::Bytes;
using cx::test::from_hex;
using cx::test::to_hex;

std::vector<cx::test::cavp::Case> cases_in(const char *section) {
    std::vector<cx::test::cavp::Case> cases;
    for (auto &c : cx::test::cavp::parse_file(cx::test::vectors_dir() + "/x931_aes128.txt"))
        if (c.in_section(section)) cases.push_back(std::move(c));
    return cases;
}

Bytes field(const cx::test::cavp::Case &c, const char *name) {
    const std::string *value = c.get(name);
    EXPECT_NE(value, nullptr) << name << " missing in the case at line " << c.line;
    Bytes b = value != nullptr ? from_hex(*value) : Bytes();
    EXPECT_EQ(b.size(), kX931BlockLen) << name << " at line " << c.line;
    b.resize(kX931BlockLen);
    return b;
}

// DT as one 128-bit big-endian number, plus one.
void increment_be(Bytes &dt) {
    for (size_t i = dt.size(); i-- > 0;)
        if (++dt[i] != 0) break;
}

// Each case runs its Steps (1 when absent) from Key, DT and V, DT incremented
// after every step; R is the last step's output. Both on OpenSSL's cipher
// context and on the low-level AES functions.
void check_section(const char *section, size_t expected_cases) {
    auto cases = cases_in(section);
    EXPECT_EQ(cases.size(), expected_cases) << "cases in [" << section << "]";
    for (bool low_level : {false, true}) {
        SCOPED_TRACE(low_level ? "low-level AES" : "cipher context");
        cx::rng::aes_ecb_force_low_level_for_testing(low_level);
        for (const auto &c : cases) {
            Bytes key = field(c, "Key"), dt = field(c, "DT"), v = field(c, "V");
            const std::string *steps_text = c.get("Steps");
            int steps = steps_text != nullptr ? std::stoi(*steps_text) : 1;
            Bytes r(kX931BlockLen);
            for (int i = 0; i < steps; ++i) {
                x931_next_block(key.data(), dt.data(), v.data(), r.data());
                increment_be(dt);
            }
            EXPECT_EQ(to_hex(r), to_hex(field(c, "R"))) << "case at line " << c.line;
        }
    }
    cx::rng::aes_ecb_force_low_level_for_testing(false);
}

TEST(X931Step, NistSingleSteps) {
    CX_REQUIRE_VECTORS();
    check_section("VST", 2);
}

TEST(X931Step, NistMonteCarlo) {
    CX_REQUIRE_VECTORS();
    check_section("MCT", 1);
}

TEST(X931Dt, SecondsAndMicrosecondsLittleEndianTwice) {
    unsigned char dt[kX931BlockLen];
    cx::rng::x931_dt_from_time(CypTimeOfDay{0x65920080u, 250000u}, dt);
    EXPECT_EQ(to_hex(dt, sizeof dt), "8000926590d003008000926590d00300");
}

TEST(X931Kat, PassesAndForcedFailureFails) {
    EXPECT_EQ(cx::rng::x931_kat(0), 0);
    EXPECT_EQ(cx::rng::x931_kat(1), -1);
    EXPECT_EQ(cx::rng::x931_kat(-7), -1);
}

}  // namespace
