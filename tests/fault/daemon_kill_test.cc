// The crypto daemon killed with SIGKILL while 32 clients are using it:
// every request ends within its time-out, OpenSSL's random numbers (through
// the RAND method and the RAND provider) keep coming from the library's own
// source, no file is damaged, and a new daemon takes over.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cryptd/internal.h"
#include "cxcrypt.h"
#include "fault/fault_util.h"
#include "log/internal.h"
#include "ossl/internal.h"
#include "platform/named_object.h"
#include "settings/internal.h"
#include "settings/registry.h"
#include "support/accounts.h"
#include "support/daemon_process.h"
#include "support/test_main.h"
#include "support/timing.h"

namespace cx {
namespace {

using Clock = std::chrono::steady_clock;

// Slack over a request's own time-out: enough for any loaded machine, so that
// only a request that outlives its time-out by far (a hang) fails.
constexpr long kSlackMs = 30000;

std::atomic<int> g_daemon_served{0}, g_library_served{0};

int32_t counted_daemon(void *buf, int32_t size, uint32_t options, uint32_t timeout_ms) noexcept {
    int32_t r = CryptdGetRandomBytes(buf, size, options, timeout_ms);
    if (r >= 0) ++g_daemon_served;
    return r;
}
int32_t counted_library(unsigned char *out, int32_t len) noexcept {
    ++g_library_served;
    return CypGetRandomBytes(out, len);
}

long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

struct Outcome {
    std::atomic<int> rand_calls{0}, rand_failures{0}, config_calls{0};
    std::atomic<long> worst_rand_ms{0}, worst_config_ms{0};
    std::mutex mutex;
    std::set<uint32_t> committed;  // "enabled" values a commit was acknowledged for
    std::set<uint32_t> attempted;
};

void note_max(std::atomic<long> &worst, long value) {
    long seen = worst.load();
    while (value > seen && !worst.compare_exchange_weak(seen, value)) {
    }
}

TEST(DaemonKilled, ClientsEndInTimeFallBackAndNothingIsDamaged) {
    CX_REQUIRE_DAEMON();
    if (std::string(CXCRYPT_FIPS_APP_FILES_DIR).empty())
        GTEST_SKIP() << "the build was given no FIPS module (CXCRYPT_FIPS_MODULE_DIR)";
    // Trace lines on: the message and log files are written by every request.
    test::write_fips_setting_on();
    const std::string app = test::scratch_dir() + "/app";
    std::filesystem::create_directories(app);
    set_log_exe_path_for_testing((app + "/host").c_str());

    test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start()) << "cxcryptd did not become ready";
    CryptdLogInit();  // the log mutex of this test's runtime folder, made by the daemon
    os::named_mutex debug_switch = os::named_mutex::create(kCryptdDebugSwitchName);
    ASSERT_TRUE(debug_switch.valid());

    // OpenSSL in FIPS mode with the library's RAND method, as a host has it
    // after its first RSA key generation.
    CypFipsSetFipsModeEnabled(1);
    ASSERT_EQ(init_openssl_in_for_testing(CXCRYPT_FIPS_APP_FILES_DIR), 0);
    ASSERT_EQ(RAND_get_rand_method()->bytes, &CryptdRandBytes);
    set_rand_sources_for_testing({counted_daemon, counted_library});
    // OpenSSL has read the bring-up's settings; the daemons started below
    // must not inherit this host's FIPS-only configuration.
    unsetenv("OPENSSL_CONF");
    unsetenv("OPENSSL_MODULES");

    // The RAND provider, in a library context of its own, from a few more.
    OSSL_LIB_CTX *provider_ctx = OSSL_LIB_CTX_new();
    ASSERT_EQ(CryptdRandProviderRegister(provider_ctx), 1);
    EVP_RAND *provider_rand = EVP_RAND_fetch(provider_ctx, "cxt_rng", nullptr);
    ASSERT_NE(provider_rand, nullptr);

    constexpr int kRandClients = 24, kProviderClients = 4, kConfigClients = 4;
    std::atomic<bool> stop{false};
    Outcome out;
    std::vector<std::thread> clients;
    for (int c = 0; c < kRandClients; ++c) {
        clients.emplace_back([&, c] {
            std::vector<unsigned char> buf(1 + (c * 97) % 4096);
            while (!stop.load()) {
                auto t0 = Clock::now();
                int ok = RAND_bytes(buf.data(), static_cast<int>(buf.size()));
                note_max(out.worst_rand_ms, ms_since(t0));
                ++out.rand_calls;
                if (ok != 1) ++out.rand_failures;
            }
        });
    }
    for (int c = 0; c < kProviderClients; ++c) {
        clients.emplace_back([&, c] {
            EVP_RAND_CTX *ctx = EVP_RAND_CTX_new(provider_rand, nullptr);
            bool ready = ctx != nullptr && EVP_RAND_instantiate(ctx, 0, 0, nullptr, 0, nullptr) == 1;
            std::vector<unsigned char> buf(1 + (c * 131) % 4096);
            while (!stop.load()) {
                auto t0 = Clock::now();
                int ok = ready ? EVP_RAND_generate(ctx, buf.data(), buf.size(), 0, 0, nullptr, 0) : 0;
                note_max(out.worst_rand_ms, ms_since(t0));
                ++out.rand_calls;
                if (ok != 1) ++out.rand_failures;
            }
            EVP_RAND_CTX_free(ctx);
        });
    }
    for (int c = 0; c < kConfigClients; ++c) {
        clients.emplace_back([&, c] {
            for (uint32_t value = 100 * (c + 1); !stop.load(); ++value) {
                auto t0 = Clock::now();
                {
                    std::lock_guard lock(out.mutex);
                    out.attempted.insert(value);
                }
                uint32_t r1 = 0, r2 = 0;
                bool staged = CryptdConfigurationRequest(kCryptdSelectorMutate, value, nullptr, 0, &r1, &r2,
                                                         nullptr, nullptr) == 0;
                // Another client may stage between our two requests; what
                // was committed is one of the values staged.
                if (staged &&
                    CryptdConfigurationRequest(kCryptdSelectorCommit, 0, nullptr, 0, &r1, &r2, nullptr, nullptr) ==
                        0 &&
                    r1 != 0) {
                    std::lock_guard lock(out.mutex);
                    out.committed.insert(value);
                }
                note_max(out.worst_config_ms, ms_since(t0));
                ++out.config_calls;
            }
        });
    }

    // Every kind of client has been served before the kill.
    EXPECT_TRUE(test::eventually([&] { return g_daemon_served.load() > 0 && out.config_calls.load() > 0; }));
    const int served_before_kill = g_daemon_served.load();
    ASSERT_EQ(kill(daemon.pid(), SIGKILL), 0);
    auto killed_at = Clock::now();
    EXPECT_TRUE(test::eventually([] { return g_library_served.load() > 0; }));
    const int library_after_kill = g_library_served.load();

    // A new daemon takes over the stale socket and readiness event.
    test::DaemonProcess second;
    ASSERT_TRUE(second.start()) << "a daemon could not start after one was killed";
    // The killed daemon left its readiness event set; wait for real answers.
    unsigned char probe[16];
    EXPECT_TRUE(test::eventually([&] { return CryptdGetRandomBytes(probe, sizeof probe, 0, 5000) >= 0; }));
    // The clients' own requests reach the new daemon.
    const int daemon_at_restart = g_daemon_served.load();
    test::eventually([&] { return g_daemon_served.load() > daemon_at_restart; });
    stop = true;
    auto stopping = Clock::now();
    for (std::thread &t : clients) t.join();
    long join_ms = ms_since(stopping);
    EVP_RAND_free(provider_rand);
    CryptdRandProviderUnregister();
    OSSL_LIB_CTX_free(provider_ctx);

    std::printf(
        "requests: %d random (%d failed), %d configuration; worst %ld ms random, %ld ms "
        "configuration; %d served by the daemon before the kill, %d by the library's source "
        "after it; %ld ms from the kill to the end\n",
        out.rand_calls.load(), out.rand_failures.load(), out.config_calls.load(), out.worst_rand_ms.load(),
        out.worst_config_ms.load(), served_before_kill, library_after_kill, ms_since(killed_at));

    EXPECT_GT(served_before_kill, 0);
    EXPECT_EQ(out.rand_failures.load(), 0);
    EXPECT_GT(library_after_kill, 0) << "the RAND method did not fall back";
    EXPECT_GT(g_daemon_served.load(), daemon_at_restart) << "the new daemon served nothing";
    EXPECT_LE(out.worst_rand_ms.load(), long{kCryptdDefaultTimeoutMs} + kSlackMs);
    EXPECT_LE(out.worst_config_ms.load(), 2 * long{kCryptdConfigTimeoutMs} + kSlackMs);
    EXPECT_LE(join_ms, long{kCryptdConfigTimeoutMs} + kSlackMs);

    // The settings store is whole and holds a value that was written.
    std::string why;
    EXPECT_EQ(os::reg_check_hive(&why), os::reg_status::kOk) << why;
    uint32_t stored = CryptdRegGetEnabled();
    if (!out.committed.empty()) {
        EXPECT_EQ(out.attempted.count(stored), 1u) << stored;
    }
    // Both diagnostic files hold only whole lines.
    for (const char *name : {"CryptdLog.txt", "CryptdMsg.txt"}) {
        std::string path = app + "/logs/fips/" + name;
        std::string data = test::read_file(path);
        EXPECT_FALSE(data.empty()) << path;
        std::vector<test::LogLine> lines;
        EXPECT_TRUE(test::parse_log_lines(data, &lines, &why)) << path << ": " << why;
        EXPECT_FALSE(lines.empty());
    }
    EXPECT_EQ(second.stop(), 0);
}

}  // namespace
}  // namespace cx
