// A forked child must not repeat its parent's random bytes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cxcrypt.h"
#include "rng/internal.h"
#include "rng/status.h"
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

// The host's error-mode callback runs while the random source's lock is
// held; a fork() there must not wait for that lock on its own thread.
int g_callback_child_status = -1;

int32_t fork_in_callback(const char16_t *) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid > 0) waitpid(pid, &g_callback_child_status, 0);
    return 0;
}

// The same block every time: the continuous test fails on the second one.
int32_t constant_generate(cx::rng::ctr_drbg_state *, unsigned char *out, int32_t out_len, const unsigned char *,
                          int32_t) {
    std::memset(out, 0x42, static_cast<size_t>(out_len));
    return 0;
}

TEST(RandomSourceFork, ForkInsideTheErrorModeCallbackCompletes) {
    cx::test::ChildResult r = cx::test::run_in_child([] {
        // A fork that deadlocks is ended by the alarm instead of the suite.
        alarm(60);
        CypFipsModeHandler handler{};
        handler.EnterErrorMode = fork_in_callback;
        CypFipsSetFipsModeHandler(&handler);
        cx::rng::ctr_drbg_set_generate_for_testing(constant_generate);
        unsigned char out[64];
        int32_t failed = CypGetRandomBytes(out, sizeof out);
        cx::rng::ctr_drbg_set_generate_for_testing(nullptr);
        // The lock was released on the way out: the source serves again.
        int32_t served = CypGetRandomBytes(out, sizeof out);
        std::printf("%d %d %d", failed,
                    WIFEXITED(g_callback_child_status) ? WEXITSTATUS(g_callback_child_status) : -1, served);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, cx::rng::kContinuousTestMessage + std::to_string(cx::rng::kContinuousTestFailed) + " 0 64");
}

}  // namespace
