// What fork() copies of the X9.31 generators: a child must never return its
// parent's bytes, nor start with a generator's lock held by a thread it does
// not have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cxcrypt.h"
#include "support/child.h"
#include "support/hex.h"
#include "x931/x931_fixture.h"

namespace {

using cx::test::to_hex;
using namespace cx::test::x931;

// A child stuck on a lock is ended by the alarm instead of hanging the suite.
constexpr unsigned kChildBoundSeconds = 60;

std::string draw_hex(drbg_handle *h) {
    unsigned char out[16];
    EXPECT_EQ(CypDrbgGetRandBytes(h, out, sizeof out), 16);
    return to_hex(out, sizeof out);
}

class X931Fork : public ::testing::Test {
protected:
    void TearDown() override {
        script_stop();
        CypDrbgCleanup(&own_);
    }
    drbg_handle own_{};
};

// Every step at the same DT, as parent and child within one millisecond of
// the real clock: only V tells their outputs apart.
TEST_F(X931Fork, ChildNeverDrawsItsParentsBytes) {
    ASSERT_EQ(CypDrbgInit(&own_, nullptr, kKey.data(), 16, nullptr, 0), 0);
    script_start();
    for (drbg_handle *h : {static_cast<drbg_handle *>(nullptr), &own_}) {
        SCOPED_TRACE(h == nullptr ? "default handle" : "caller's handle");
        draw_hex(h);
        for (int fork_count = 0; fork_count < 3; ++fork_count) {
            cx::test::ChildResult child = cx::test::run_in_child([h] {
                alarm(kChildBoundSeconds);
                std::printf("%s", draw_hex(h).c_str());
                return 0;
            });
            ASSERT_EQ(child.exit_code, 0);
            ASSERT_EQ(child.out.size(), 32u);
            EXPECT_NE(child.out, draw_hex(h));
        }
    }
}

// A child that gives a generator its own key and seed after the fork gets
// the bytes of that key and seed: the fork's re-seeding is for copied V only.
TEST_F(X931Fork, ChildThatSetsItsOwnSeedGetsItsBytes) {
    ASSERT_EQ(CypDrbgInit(&own_, nullptr, kKey.data(), 16, nullptr, 0), 0);
    script_start();
    draw_hex(&own_);
    const Block other_key = block_of("000102030405060708090a0b0c0d0e0f");
    struct Case {
        const char *label;
        bool set_key;
    } cases[] = {{"seed", false}, {"key, then seed", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const Block key = c.set_key ? other_key : kKey;
        cx::test::ChildResult child = cx::test::run_in_child([&] {
            alarm(kChildBoundSeconds);
            if (c.set_key && CypDrbgSetRandKey(&own_, other_key.data(), 16) != 0) return 2;
            if (CypDrbgSetRandSeed(&own_, kSeed.data(), 16) != 0) return 3;
            std::printf("%s", draw_hex(&own_).c_str());
            return 0;
        });
        ASSERT_EQ(child.exit_code, 0);
        Model expected{key, kSeed};
        EXPECT_EQ(child.out, to_hex(expected.output(16)));
    }
}

// Threads hold the default generator's lock at any moment; the fork must
// not leave a child with it taken.
TEST_F(X931Fork, ForkWhileThreadsDrawLeavesNoChildStuck) {
    std::atomic<bool> stop{false};
    std::atomic<long> draws{0};
    std::vector<std::thread> drawers;
    for (int i = 0; i < 4; ++i) {
        drawers.emplace_back([&] {
            unsigned char out[64];
            while (!stop.load()) {
                CypDrbgGetRandBytes(nullptr, out, sizeof out);
                draws.fetch_add(1);
            }
        });
    }
    for (int fork_count = 0; fork_count < 20; ++fork_count) {
        SCOPED_TRACE(fork_count);
        cx::test::ChildResult child = cx::test::run_in_child([] {
            alarm(kChildBoundSeconds);
            unsigned char out[16];
            std::printf("%d", CypDrbgGetRandBytes(nullptr, out, sizeof out));
            return 0;
        });
        EXPECT_EQ(child.exit_code, 0);
        EXPECT_EQ(child.out, "16");
        // One stuck child tells enough; each costs the whole bound.
        if (HasFailure()) break;
    }
    stop = true;
    for (std::thread &t : drawers) t.join();
    EXPECT_GT(draws.load(), 0);
}

}  // namespace
