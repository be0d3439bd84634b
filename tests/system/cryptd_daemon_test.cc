// The daemon client against the real cxcryptd, started in this test's
// private runtime folder and settings store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cryptd/internal.h"
#include "cryptd/status.h"
#include "frame/internal.h"
#include "platform/message_pipe.h"
#include "platform/named_object.h"
#include "platform/system.h"
#include "settings/internal.h"
#include "support/accounts.h"
#include "support/child.h"
#include "support/daemon_process.h"
#include "support/test_main.h"
#include "support/timing.h"

#ifdef _WIN32
#include "platform/win32/internal.h"
// After windows.h.
#include <aclapi.h>
#endif

namespace cx {
namespace {

using namespace cryptd;

class RealDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        CX_REQUIRE_DAEMON();
        ASSERT_TRUE(daemon_.start()) << "cxcryptd did not become ready";
    }
    test::DaemonProcess daemon_;
};

bool all_zero(const std::vector<unsigned char> &bytes) {
    for (unsigned char b : bytes)
        if (b != 0) return false;
    return true;
}

TEST_F(RealDaemon, DeliversRandomBytesAndEntropy) {
    for (int32_t size : {1, 32, kCryptdRandomChunkMax, 2 * kCryptdRandomChunkMax + 1}) {
        std::vector<unsigned char> a(size, 0), b(size, 0);
        ASSERT_EQ(CryptdGetRandomBytes(a.data(), size, 0, 5000), size);
        ASSERT_EQ(CryptdGetRandomBytes(b.data(), size, 0, 5000), size);
        if (size >= 32) {
            EXPECT_FALSE(all_zero(a));
            EXPECT_NE(a, b);
        }
    }
    std::vector<unsigned char> e(64, 0);
    ASSERT_EQ(CryptdGetEntropyBytes(e.data(), 64), 64);
    EXPECT_FALSE(all_zero(e));
    // Options the daemon does not know are refused.
    EXPECT_EQ(CryptdGetRandomBytes(e.data(), 64, 99, 5000), kWrongCount);
}

// Threads that each run exchanges back to back; every one must be answered
// within a time-out that only a lost reply reaches.
void expect_every_request_answered(int threads_count, int requests) {
    std::atomic<int> failures{0}, done{0}, last_failure{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&, t] {
            unsigned char buf[48];
            for (int i = 0; i < requests; ++i) {
                int32_t size = 1 + (t + i) % 48;
                int32_t got = CryptdGetRandomBytes(buf, size, 0, test::kHangMs);
                if (got == size) {
                    ++done;
                } else {
                    ++failures;
                    last_failure = got;
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << "last status " << last_failure.load();
    EXPECT_EQ(done.load(), threads_count * requests);
}

TEST_F(RealDaemon, ManyClientsAtOnceLoseNoReply) { expect_every_request_answered(64, 150); }

// One serving thread takes every client of a steady stream in turn: none
// waits behind clients that came after it (on Windows, listening instances
// that connected later in the worker's wait list were left for whole
// seconds while the first ones kept connecting).
TEST_F(RealDaemon, OneServingThreadAnswersEveryClientOfABurst) {
    ASSERT_EQ(daemon_.stop(), 0);
    ASSERT_TRUE(daemon_.start({"--workers", "1"}));
    expect_every_request_answered(32, 200);
}

TEST_F(RealDaemon, ASlowClientDoesNotHoldUpOthers) {
    // Connections that never send take no serving thread away.
    std::vector<os::pipe_end *> idle;
    for (int i = 0; i < 32; ++i) {
        uint32_t error = 0;
        idle.push_back(os::pipe_open(kCryptdPipeName, &error));
        ASSERT_NE(idle.back(), nullptr) << error;
    }
    // Held up behind them, a request would wait for their 10 s idle time-out
    // (at least): answered within less than that, it was not.
    unsigned char buf[32];
    EXPECT_EQ(CryptdGetRandomBytes(buf, 32, 0, 9000), 32);
    for (os::pipe_end *end : idle) os::pipe_close(end);
}

TEST_F(RealDaemon, FipsReportEntersTheErrorModeForGood) {
    const char *report = "FIPS Error: RSA self-test failed. \xC3\xA9\xE2\x82\xAC";
    EXPECT_EQ(FipsReportError(report), 0);
    // Acknowledged: a direct request succeeds too.
    EXPECT_EQ(CryptdFipsEnterErrorMode(u"%hs", report), 0);
    EXPECT_EQ(FipsRegIsErrorMode(), 1);
    std::string hive = test::read_settings_store();
    EXPECT_NE(hive.find("\"ErrorMode\"=dword:00000001"), std::string::npos) << hive;
    EXPECT_NE(hive.find(report), std::string::npos) << hive;

    unsigned char buf[32];
    EXPECT_EQ(CryptdGetRandomBytes(buf, 32, 0, 5000), kWrongCount);
    EXPECT_EQ(CryptdGetEntropyBytes(buf, 32), kWrongCount);
    EXPECT_EQ(CryptdStringQuery(u"FipsErrorMode", 13), kOk);
    uint32_t r1 = 0, r2 = 0;
    EXPECT_EQ(CryptdConfigurationRequest(0, 0, nullptr, 0, &r1, &r2, nullptr, nullptr), kOk);
    EXPECT_EQ(r2, 1u);

    // A restart keeps the error mode until it is cleared.
    EXPECT_EQ(daemon_.stop(), 0);
    ASSERT_TRUE(daemon_.start());
    EXPECT_EQ(CryptdGetRandomBytes(buf, 32, 0, 5000), kWrongCount);
}

#ifndef _WIN32
// The daemon's FIPS error mode as it answers, waited for up to a bound that a
// loaded machine meets: the signal is handled on another thread.
bool daemon_error_mode_becomes(uint32_t wanted) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        uint32_t r1 = 0, r2 = 0;
        if (CryptdConfigurationRequest(0, 0, nullptr, 0, &r1, &r2, nullptr, nullptr) == kOk && r2 == wanted)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

TEST_F(RealDaemon, HangupReReadsTheStoreAndKeepsServing) {
    ASSERT_EQ(FipsRegSetErrorMode(u"set by hand"), settings::kWritten);
    ASSERT_EQ(kill(daemon_.pid(), SIGHUP), 0);
    EXPECT_TRUE(daemon_error_mode_becomes(1));
    unsigned char buf[32];
    EXPECT_EQ(CryptdGetRandomBytes(buf, 32, 0, 5000), kWrongCount);

    // Cleared in a store that reads: an empty or missing one says nothing.
    test::write_settings_store(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
        "\"ErrorMode\"=dword:00000000\r\n");
    ASSERT_EQ(kill(daemon_.pid(), SIGHUP), 0);
    EXPECT_TRUE(daemon_error_mode_becomes(0));
    EXPECT_EQ(CryptdGetRandomBytes(buf, 32, 0, 5000), 32);
    // Still the daemon that was started, and it stops cleanly.
    EXPECT_EQ(daemon_.stop(), 0);
}
#endif

TEST_F(RealDaemon, AnswersStringQueries) {
    EXPECT_EQ(CryptdStringQuery(u"GetRandomBytes", 14), kOk);
    EXPECT_EQ(CryptdStringQuery(u"GetRandomBytes", 3), kAnswerNo);
    EXPECT_EQ(CryptdStringQuery(u"FipsErrorMode", 13), kAnswerNo);
    EXPECT_EQ(CryptdStringQuery(nullptr, 0), kAnswerNo);
}

TEST_F(RealDaemon, ConfigurationIsStagedCommittedAndVerified) {
    uint32_t r1 = 0, r2 = 0;
    ASSERT_EQ(CryptdConfigurationRequest(1, 0, nullptr, 0, &r1, &r2, nullptr, nullptr), kOk);
    EXPECT_EQ(r1, 2u);     // "EntropyTokenMode" default
    EXPECT_EQ(r2, 1440u);  // "DrbgReseedMinutes" default
    ASSERT_EQ(CryptdConfigurationRequest(8, 0, nullptr, 0, &r1, &r2, nullptr, nullptr), kOk);
    EXPECT_EQ(r1, 0u);  // nothing staged
    ASSERT_EQ(CryptdConfigurationRequest(7, 3, nullptr, 0, &r1, &r2, nullptr, nullptr), kOk);
    EXPECT_EQ(r1, 1u);
    ASSERT_EQ(CryptdConfigurationRequest(9, 3, nullptr, 0, &r1, &r2, nullptr, nullptr), kOk);
    EXPECT_EQ(r1, 0u);  // staged, not yet stored
    ASSERT_EQ(CryptdConfigurationRequest(8, 0, nullptr, 0, &r1, &r2, nullptr, nullptr), kOk);
    EXPECT_EQ(r1, 1u);
    ASSERT_EQ(CryptdConfigurationRequest(6, 3, nullptr, 0, &r1, &r2, nullptr, nullptr), kOk);
    EXPECT_EQ(r1, 1u);
    EXPECT_EQ(r2, 3u);
    EXPECT_EQ(CryptdRegGetEnabled(), 3u);
    // Unknown selectors of request 2 are refused in the result words.
    ASSERT_EQ(CryptdConfigurationRequest(5, 0, nullptr, 0, &r1, &r2, nullptr, nullptr), kOk);
    EXPECT_EQ(r1, 0u);
}

TEST_F(RealDaemon, OrdinaryAccountsGetRandomBytesButMayNotChangeSettings) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a client under another account: Wine runs every process as one user";
#else
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another account";
    test::open_scratch_to_others();
    test::ChildResult child = test::run_in_child([] {
        if (!test::become_nobody()) return 10;
        unsigned char buf[32];
        if (CryptdGetRandomBytes(buf, 32, 0, 5000) != 32) return 11;
        uint32_t r1 = 9, r2 = 0;
        if (CryptdConfigurationRequest(7, 1, nullptr, 0, &r1, &r2, nullptr, nullptr) != 0) return 12;
        if (r1 != 0 || r2 == 0) return 13;
        if (CryptdConfigurationRequest(9, 0, nullptr, 0, &r1, &r2, nullptr, nullptr) != 0 || r1 != 0) return 14;
        return 0;
    });
    EXPECT_EQ(child.exit_code, 0);
#endif
}

#ifdef _WIN32
// Wine does not enforce descriptors: what is checked is what the pipe holds.
TEST_F(RealDaemon, PipeLetsEveryAccountConnectButOnlyTheServiceMakeInstances) {
    std::wstring path = os::win32::wide_from_utf8(os::pipe_socket_path(kCryptdPipeName));
    HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);
    std::map<std::wstring, DWORD> granted;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        wchar_t *sid = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidW(&allowed->SidStart, &sid));
        granted[sid] |= allowed->Mask;
        LocalFree(sid);
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "no inherited entries";
    LocalFree(sd);
    CloseHandle(pipe);

    // Everyone: read, write and the pipe's state, never a new instance.
    const DWORD everyone = FILE_GENERIC_READ | (FILE_GENERIC_WRITE & ~FILE_CREATE_PIPE_INSTANCE);
    EXPECT_EQ(everyone, 0x12019bu);
    std::wstring service = os::win32::process_user_sid(static_cast<DWORD>(daemon_.pid()));
    ASSERT_FALSE(service.empty());
    std::map<std::wstring, DWORD> expected = {{L"S-1-5-18", FILE_ALL_ACCESS},
                                              {L"S-1-5-32-544", FILE_ALL_ACCESS},
                                              {service, FILE_ALL_ACCESS},
                                              {L"S-1-1-0", everyone}};
    EXPECT_EQ(granted, expected);
}
#endif

TEST_F(RealDaemon, StopsCleanlyOnSigterm) {
#ifdef _WIN32
    // The pipe is the system's: it goes with the daemon's last handle.
    uint32_t error = 0;
    os::pipe_end *end = os::pipe_open(kCryptdPipeName, &error);
    ASSERT_NE(end, nullptr) << error;
    os::pipe_close(end);
    EXPECT_TRUE(os::named_object_can_open("Global\\CX_{4E84B682-0B1B-4826-AA4C-9241DE3920F7}"));

    EXPECT_EQ(daemon_.stop(), 0);
    EXPECT_EQ(os::pipe_open(kCryptdPipeName, &error), nullptr);
    // The event goes with the daemon's handle unless someone else holds one.
    {
        os::named_event gone = os::named_event::open("Global\\CX_{A8690EB5-B40F-4438-A4EF-5D5132FC73FE}");
        EXPECT_TRUE(!gone || gone.wait(0) == os::wait_result::timeout);
    }
    unsigned char bytes[8];
    EXPECT_EQ(CryptdGetRandomBytes(bytes, 8, 0, 5000), kTimeout);
    return;
#else
    std::string socket = os::pipe_socket_path(kCryptdPipeName);
    struct stat st {};
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(stat(os::named_object_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(os::named_object_can_open("Global\\CX_{4E84B682-0B1B-4826-AA4C-9241DE3920F7}"));

    EXPECT_EQ(daemon_.stop(), 0);
    EXPECT_NE(stat(socket.c_str(), &st), 0);
#endif
    os::named_event ready = os::named_event::open("Global\\CX_{A8690EB5-B40F-4438-A4EF-5D5132FC73FE}");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready.wait(0), os::wait_result::timeout);
    unsigned char buf[8];
    EXPECT_EQ(CryptdGetRandomBytes(buf, 8, 0, 5000), kTimeout);
}

TEST_F(RealDaemon, StatusCommandTellsWhetherTheDaemonAnswers) {
    // A missing store would make status fail on its own account.
    test::write_settings_store(
        "Windows Registry Editor Version "
        "5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n");
    test::ChildResult up = test::run_program(CXCRYPT_CLI_FILE, {"status"});
    EXPECT_EQ(up.exit_code, 0) << up.out;
    EXPECT_NE(up.out.find("readiness event: set"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("daemon:          answering"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("exchange:        "), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("daemon state:    serving"), std::string::npos) << up.out;
    ASSERT_EQ(daemon_.stop(), 0);
    test::ChildResult down = test::run_program(CXCRYPT_CLI_FILE, {"status"});
    // 3: the daemon does not answer.
    EXPECT_EQ(down.exit_code, 3) << down.out;
#ifdef _WIN32
    // The system's event goes with the daemon's last handle.
    EXPECT_NE(down.out.find("readiness event: absent"), std::string::npos) << down.out;
#else
    EXPECT_NE(down.out.find("readiness event: not set"), std::string::npos) << down.out;
#endif
    EXPECT_NE(down.out.find("not answering"), std::string::npos) << down.out;
}

TEST_F(RealDaemon, ASecondDaemonRefusesToStart) {
    std::vector<std::string> command = test::daemon_command();
    test::ChildResult second =
        test::run_program(command[0], std::vector<std::string>(command.begin() + 1, command.end()));
    EXPECT_EQ(second.exit_code, 1);
    unsigned char buf[8];
    EXPECT_EQ(CryptdGetRandomBytes(buf, 8, 0, 5000), 8);
}

TEST_F(RealDaemon, BadRequestsGetAnErrorReplyOrAClosedConnection) {
    PipeMessageHeader header{};
    // Unknown id: refused in the result words.
    ASSERT_EQ(PipeClientCall(kCryptdPipeName, 40, 0, 0, nullptr, 0, &header, nullptr, nullptr, 2000), kOk);
    EXPECT_EQ(header.word0, 41u);
    EXPECT_EQ(header.word1, 0u);
    // Too many bytes asked for in one exchange.
    ASSERT_EQ(PipeClientCall(kCryptdPipeName, 4, kCryptdRandomChunkMax + 1, 0, nullptr, 0, &header, nullptr,
                             nullptr, 2000),
              kOk);
    EXPECT_EQ(header.word1, 0u);
    // Messages shorter than a header or longer than a pipe message: the
    // connection closes without a reply.
    for (size_t len : {size_t{5}, size_t{kPipeMessageMax + 1}}) {
        uint32_t error = 0;
        os::pipe_end *end = os::pipe_open(kCryptdPipeName, &error);
        ASSERT_NE(end, nullptr);
        // A transaction needs the message read mode, as every client sets it.
        ASSERT_TRUE(os::pipe_set_message_mode(end, &error)) << error;
        std::vector<unsigned char> request(len, 4);
        unsigned char reply[64];
        uint32_t reply_len = 0;
        EXPECT_FALSE(os::pipe_transact(end, request.data(), static_cast<uint32_t>(len), reply, sizeof reply,
                                       &reply_len, 2000, &error));
        EXPECT_EQ(error, os::kErrorBrokenPipe) << len;
        os::pipe_close(end);
    }
    unsigned char buf[64];
    // The daemon is still serving.
    EXPECT_EQ(CryptdGetRandomBytes(buf, 16, 0, 5000), 16);
}

}  // namespace
}  // namespace cx
