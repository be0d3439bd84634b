// The daemon pipe transport against the scriptable fake daemon.
#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cryptd/internal.h"
#include "cryptd/status.h"
#include "log/internal.h"
#include "platform/named_object.h"
#include "support/accounts.h"
#include "support/child.h"
#include "support/fake_daemon.h"
#include "support/files.h"
#include "support/timing.h"

namespace cx {
namespace {

using namespace cryptd;

#ifndef _WIN32
// The scheduler state of one of this process's threads ('R', 'S', ...).
char thread_state(pid_t tid) {
    std::string stat = test::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}
#endif
using test::FakeAction;
using test::FakeDaemon;
using test::FakeOptions;
using test::FakeRequest;
using Clock = std::chrono::steady_clock;

// The fixed 11 and 22 differ from each other and from the 1 and 2 that call() sends, so a swapped
// or echoed header word shows up in the checks.
FakeAction reply_with(uint32_t id, std::vector<unsigned char> payload) {
    FakeAction action;
    action.word0 = id;
    action.word1 = 11;
    action.word2 = 22;
    action.payload = std::move(payload);
    return action;
}

// The 60 s delay outlasts the longest read time-out used with it, 10 s, so the client's own
// time-out or a disconnect has to end the wait.
FakeAction never_reply(const FakeRequest &) {
    FakeAction action;
    action.delay_ms = 60000;
    return action;
}

long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

int32_t call(uint32_t word0, const void *payload, uint32_t payload_len, PipeMessageHeader *header, void *buf,
             uint32_t *size, uint32_t timeout_ms = 2000) {
    return PipeClientCall(kCryptdPipeName, word0, 1, 2, payload, payload_len, header, buf, size, timeout_ms);
}

TEST(PipeClientCall, MissingNameOrHeaderIsBadArgument) {
    PipeMessageHeader header{};
    EXPECT_EQ(PipeClientCall(nullptr, 4, 0, 0, nullptr, 0, &header, nullptr, nullptr, 100), kBadArgument);
    EXPECT_EQ(PipeClientCall(kCryptdPipeName, 4, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, 100), kBadArgument);
}

TEST(PipeClientCall, RequestIsFramedAsOneLittleEndianMessage) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName);
    const unsigned char payload[3] = {0xAA, 0xBB, 0xCC};
    PipeMessageHeader header{};
    ASSERT_EQ(PipeClientCall(kCryptdPipeName, 0x01020304, 0x0A0B0C0D, 7, payload, 3, &header, nullptr, nullptr,
                             2000),
              kOk);
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].length, 15u);
    EXPECT_EQ(requests[0].word0, 0x01020304u);
    EXPECT_EQ(requests[0].word1, 0x0A0B0C0Du);
    EXPECT_EQ(requests[0].word2, 7u);
    EXPECT_EQ(requests[0].payload, std::vector<unsigned char>(payload, payload + 3));
    EXPECT_EQ(header.word0, 0x01020305u);
}

TEST(PipeClientCall, HeaderOnlyReplyGivesSizeZero) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName, [](const FakeRequest &) { return reply_with(9, {}); });
    PipeMessageHeader header{};
    unsigned char buf[16];
    uint32_t size = sizeof buf;
    ASSERT_EQ(call(8, nullptr, 0, &header, buf, &size), kOk);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(header.word0, 9u);
    EXPECT_EQ(header.word1, 11u);
    EXPECT_EQ(header.word2, 22u);
}

TEST(PipeClientCall, PayloadWithoutBufferIsDropped) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName,
                      [](const FakeRequest &) { return reply_with(5, std::vector<unsigned char>(64, 1)); });
    PipeMessageHeader header{};
    uint32_t size = 1234;
    EXPECT_EQ(call(4, nullptr, 0, &header, nullptr, &size), kOk);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(header.word0, 5u);
    header = {};
    EXPECT_EQ(call(4, nullptr, 0, &header, nullptr, nullptr), kOk);
    EXPECT_EQ(header.word1, 11u);
}

TEST(PipeClientCall, PayloadLongerThanBufferFailsAfterTheHeader) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName,
                      [](const FakeRequest &) { return reply_with(5, std::vector<unsigned char>(100, 3)); });
    PipeMessageHeader header{};
    std::vector<unsigned char> buf(99, 0);
    uint32_t size = 99;
    EXPECT_EQ(call(4, nullptr, 0, &header, buf.data(), &size), kReplyTooLong);
    EXPECT_EQ(header.word0, 5u);
    EXPECT_EQ(buf, std::vector<unsigned char>(99, 0));
    size = 100;
    buf.resize(100);
    EXPECT_EQ(call(4, nullptr, 0, &header, buf.data(), &size), kOk);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(buf, std::vector<unsigned char>(100, 3));
}

TEST(PipeClientCall, LargestPayloadIsSentAndOneMoreIsRefusedUnwritten) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName);
    std::vector<unsigned char> payload(kPipePayloadMax + 1, 0x5A);
    PipeMessageHeader header{};
    EXPECT_EQ(call(2, payload.data(), kPipePayloadMax, &header, nullptr, nullptr), kOk);
    EXPECT_EQ(call(2, payload.data(), kPipePayloadMax + 1, &header, nullptr, nullptr), kPayloadTooLong);
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].length, size_t{kPipeMessageMax});
}

struct BadReplyCase {
    const char *name;
    FakeAction action;
    int32_t expected;
    // 0 means the case has no second status.
    int32_t expected_if_pending = 0;  // the status when the read had to wait
};

class PipeClientBadReply : public ::testing::TestWithParam<BadReplyCase> {};

TEST_P(PipeClientBadReply, FailsWithItsStatus) {
    CX_REQUIRE_DAEMON();
    const BadReplyCase &c = GetParam();
    FakeDaemon daemon(kCryptdPipeName, [&](const FakeRequest &) { return c.action; });
    PipeMessageHeader header{};
    std::vector<unsigned char> buf(kPipePayloadMax);
    uint32_t size = kPipePayloadMax;
    int32_t status = call(4, nullptr, 0, &header, buf.data(), &size);
    if (c.expected_if_pending != 0 && status == c.expected_if_pending) return;
    EXPECT_EQ(status, c.expected);
}

// Sends the bytes as they are, with no header words set, so a case can make a message shorter than
// a header.
FakeAction raw(std::vector<unsigned char> bytes) {
    FakeAction action;
    action.raw = std::move(bytes);
    return action;
}

// The connection ends without a message, which the client must report as kReadBroken; never_reply
// keeps it open and leads to a time-out instead.
FakeAction closing() {
    FakeAction action;
    action.reply = false;
    return action;
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeClientBadReply,
                         ::testing::Values(BadReplyCase{"eleven_bytes", raw(std::vector<unsigned char>(11, 5)),
                                                        kReplyTooShort},
                                           BadReplyCase{"empty_message", raw({}), kReplyTooShort},
                                           BadReplyCase{"longer_than_a_message",
                                                        raw(std::vector<unsigned char>(kPipeMessageMax + 1, 5)),
                                                        kReadFailed, kPendingReadFailed},
                                           BadReplyCase{"closed_without_reply", closing(), kReadBroken}),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

TEST(PipeClientCall, LargestReplyIsDelivered) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName, [](const FakeRequest &) {
        return reply_with(5, std::vector<unsigned char>(kPipePayloadMax, 9));
    });
    PipeMessageHeader header{};
    std::vector<unsigned char> buf(kPipePayloadMax);
    uint32_t size = kPipePayloadMax;
    EXPECT_EQ(call(4, nullptr, 0, &header, buf.data(), &size), kOk);
    EXPECT_EQ(size, kPipePayloadMax);
    EXPECT_EQ(buf.back(), 9);
}

TEST(PipeClientCall, ShortReplyTimeOutsAreRaisedToTheFloor) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName, never_reply);
    for (uint32_t timeout : {0u, 50u}) {
        PipeMessageHeader header{};
        auto start = Clock::now();
        EXPECT_EQ(call(4, nullptr, 0, &header, nullptr, nullptr, timeout), kTimeout);
        long ms = elapsed_ms(start);
        EXPECT_GE(ms, 100) << "time-out " << timeout;
        EXPECT_LT(ms, long{test::kHangMs}) << "time-out " << timeout;
    }
}

TEST(PipeClientCall, SlowReplyWithinTheTimeOutArrives) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName, [](const FakeRequest &) {
        FakeAction action = reply_with(5, {1, 2});
        action.delay_ms = 150;
        return action;
    });
    PipeMessageHeader header{};
    unsigned char buf[2];
    uint32_t size = 2;
    EXPECT_EQ(call(4, nullptr, 0, &header, buf, &size, test::kHangMs), kOk);
    EXPECT_EQ(size, 2u);
}

TEST(PipeClientCall, NoReadinessEventFailsWithoutOpeningThePipe) {
    FakeOptions options;
    options.signal_ready = false;
    FakeDaemon daemon(kCryptdPipeName, test::fake_good_reply, options);
    PipeMessageHeader header{};
    // Within the hang bound under a reply time-out twice as long: the
    // readiness wait gave up, not the reply's time-out.
    auto start = Clock::now();
    EXPECT_EQ(call(4, nullptr, 0, &header, nullptr, nullptr, 2 * test::kHangMs), kTimeout);
    EXPECT_GE(elapsed_ms(start), 100);
    EXPECT_LT(elapsed_ms(start), long{test::kHangMs});
    EXPECT_EQ(daemon.connections(), 0);
}

TEST(PipeClientCall, ReadinessWithoutPipeFailsToOpen) {
    FakeOptions options;
    // The event is signalled but nothing listens, so the client gets past the readiness wait and
    // fails at the open, with a status other than kTimeout.
    options.listen = false;
    FakeDaemon daemon(kCryptdPipeName, test::fake_good_reply, options);
    PipeMessageHeader header{};
    EXPECT_EQ(call(4, nullptr, 0, &header, nullptr, nullptr), kOpenFailed);
}

TEST(PipeClientCall, AllInstancesBusyPastTheWaitFails) {
    FakeOptions options;
    // With nothing accepted and no backlog, the one connection held below fills the server, and
    // the client finds no free instance.
    options.accept = false;
    options.backlog = 0;
    FakeDaemon daemon(kCryptdPipeName, test::fake_good_reply, options);
    int held = daemon.occupy_instance();
    ASSERT_GE(held, 0);
    PipeMessageHeader header{};
    auto start = Clock::now();
    EXPECT_EQ(call(4, nullptr, 0, &header, nullptr, nullptr), kWaitInstanceFailed);
    // Accepts a wait that ends a few milliseconds short of 100.
    EXPECT_GE(elapsed_ms(start), 95);
    close(held);
}

TEST(PipeClientCall, AnInstanceFreedDuringTheWaitIsTaken) {
    CX_REQUIRE_DAEMON();
    FakeOptions options;
    options.backlog = 0;
    options.accept = false;
    FakeDaemon daemon(kCryptdPipeName, test::fake_good_reply, options);
    int held = daemon.occupy_instance();
    ASSERT_GE(held, 0);
    PipeClient client;
    ASSERT_EQ(PipeClientInit(&client), kOk);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        daemon.accept_pending();
    });
    EXPECT_EQ(PipeClientConnect(&client, kCryptdPipeName, test::kHangMs), kOk);
    release.join();
    PipeClientDisconnect(&client);
    PipeClientDestroy(&client);
    close(held);
}

// The client must refuse a server that runs as another user, and reports it with the same
// kOpenFailed as a pipe that can't be opened.
TEST(PipeClientCall, ServerUnderAnotherAccountFailsThePeerCheck) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a server process under another account: Wine runs every process as one user, "
                    "and on Windows that takes a second account's credentials";
#else
    // Listening under uid 65534 means changing user, which an ordinary account may not do.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
    FakeOptions options;
    options.listen_uid = 65534;
    FakeDaemon daemon(kCryptdPipeName, test::fake_good_reply, options);
    PipeMessageHeader header{};
    EXPECT_EQ(call(4, nullptr, 0, &header, nullptr, nullptr), kOpenFailed);
#endif
}

TEST(PipeClient, DisconnectWakesAPendingRead) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName, never_reply);
    PipeClient client;
    ASSERT_EQ(PipeClientInit(&client), kOk);
    ASSERT_EQ(PipeClientConnect(&client, kCryptdPipeName, 100), kOk);
    ASSERT_EQ(PipeClientSend(&client, 4, 1, 0, nullptr, 0), kOk);
    int32_t result = 0;
    auto start = Clock::now();
#ifdef _WIN32
    std::thread reader([&] {
        unsigned char buf[64];
        result = PipeClientRead(&client, buf, sizeof buf, 2 * test::kHangMs);
    });
    // Once the reader holds the read lock it is inside its read.
    EXPECT_TRUE(test::eventually([&] {
        if (!client.read_lock->try_lock()) return true;
        client.read_lock->unlock();
        return false;
    }));
#else
    std::atomic<pid_t> reader_tid{0};
    std::thread reader([&] {
        reader_tid = gettid();
        unsigned char buf[64];
        result = PipeClientRead(&client, buf, sizeof buf, 2 * test::kHangMs);
    });
    // Once the reader sleeps it waits inside its read, for nothing else in
    // it can block. (Taking its lock to find out would race with its own
    // timed take of it, which ThreadSanitizer does not see.)
    EXPECT_TRUE(test::eventually([&] {
        pid_t tid = reader_tid.load();
        return tid != 0 && thread_state(tid) == 'S';
    }));
#endif
    PipeClientDisconnect(&client);
    reader.join();
    EXPECT_EQ(result, kClosing);
    EXPECT_LT(elapsed_ms(start), long{test::kHangMs});
    EXPECT_EQ(client.pipe.load(), nullptr);
    unsigned char buf[4];
    EXPECT_EQ(PipeClientRead(&client, buf, sizeof buf, 100), kBadArgument);
    PipeClientDestroy(&client);
    EXPECT_EQ(client.read_lock, nullptr);
    EXPECT_EQ(client.read_overlapped.event, nullptr);

    // The wake-up signal stays with that record: later exchanges on this
    // thread, whose reads have to wait, are not woken by it.
    FakeDaemon slow(kCryptdPipeName, [](const FakeRequest &request) {
        FakeAction action = test::fake_good_reply(request);
        action.delay_ms = 50;
        return action;
    });
    PipeMessageHeader header{};
    unsigned char reply[8];
    for (int i = 0; i < 2; ++i) {
        uint32_t size = sizeof reply;
        EXPECT_EQ(call(4, nullptr, 0, &header, reply, &size), kOk);
    }
}

// The client keeps the readiness event open between exchanges: a restarted
// server, and an event made anew after its file was removed, must both be
// seen, and a server gone must still cost the readiness wait.
TEST(PipeClientCall, ReadinessFollowsServerRestartsAndEventsMadeAnew) {
    CX_REQUIRE_DAEMON();
    const std::string event_name = "CX_{A8690EB5-B40F-4438-A4EF-5D5132FC73FE}";
    for (bool remove_event : {false, true}) {
        SCOPED_TRACE(remove_event ? "event file made anew" : "same event file");
        PipeMessageHeader header{};
        {
            FakeDaemon first(kCryptdPipeName);
            ASSERT_EQ(call(4, nullptr, 0, &header, nullptr, nullptr), kOk);
        }
        EXPECT_EQ(call(4, nullptr, 0, &header, nullptr, nullptr), kTimeout);
        if (remove_event) {
#ifdef _WIN32
            // A Windows event has no file: it is made anew once its last
            // handle is closed, so none may be left open here.
            ASSERT_FALSE(os::named_object_can_open("Global\\" + event_name));
#else
            ASSERT_EQ(unlink((os::named_object_dir() + "/" + event_name).c_str()), 0);
#endif
        }
        FakeDaemon second(kCryptdPipeName);
        EXPECT_EQ(call(4, nullptr, 0, &header, nullptr, nullptr), kOk);
    }
}

#ifndef _WIN32
// The readiness wait keeps nothing per daemon restart, whether the daemon
// finds its event file or makes it anew.
TEST(PipeClientCall, DaemonRestartsAddNoDescriptor) {
    CX_REQUIRE_DAEMON();
    const std::string event_file = os::named_object_dir() + "/CX_{A8690EB5-B40F-4438-A4EF-5D5132FC73FE}";
    auto open_descriptors = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    PipeMessageHeader header{};
    size_t before = 0;
    for (int round = 0; round < 40; ++round) {
        {
            FakeDaemon daemon(kCryptdPipeName);
            ASSERT_EQ(call(4, nullptr, 0, &header, nullptr, nullptr), kOk) << round;
        }
        ASSERT_EQ(call(4, nullptr, 0, &header, nullptr, nullptr), kTimeout) << round;
        if (round % 2 == 1) {
            ASSERT_EQ(unlink(event_file.c_str()), 0);
        }
        if (round == 1) before = open_descriptors();
    }
    EXPECT_EQ(open_descriptors(), before);
}
#endif

#ifndef _WIN32
// A server that sends its reply and closes at once: a non-blocking receive
// can find the queue still empty and the peer's close already made, and
// report an end of file while the reply is queued. Each round spins on the
// read as the server sends and closes; no reply may be lost.
TEST(PipeClient, AReplySentJustBeforeTheServerClosesIsRead) {
    constexpr char16_t kName[] = u"\\\\.\\pipe\\cx-send-then-close";
    std::string path = os::pipe_socket_path(kName);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    unlink(path.c_str());
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    constexpr int kRounds = 20000;
    std::thread server([&] {
        for (int i = 0; i < kRounds; ++i) {
            int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            unsigned char request[16];
            if (recv(c, request, sizeof request, 0) == 1) {
                unsigned char reply[44] = {5};
                send(c, reply, sizeof reply, MSG_NOSIGNAL);
            }
            close(c);
        }
    });
    int lost = 0;
    for (int i = 0; i < kRounds; ++i) {
        uint32_t error = 0;
        os::pipe_end *end = os::pipe_open(kName, &error);
        ASSERT_NE(end, nullptr) << error;
        os::pipe_overlapped ov;
        unsigned char go = 1, reply[64];
        uint32_t done = 0;
        ASSERT_TRUE(os::pipe_write(end, &go, 1, &done, &ov, &error));
        os::pipe_overlapped read_ov;
        bool got = os::pipe_read(end, reply, sizeof reply, &done, &read_ov, &error);
        while (!got && (error == os::kErrorIoPending || error == os::kErrorIoIncomplete))
            got = os::pipe_io_result(end, &read_ov, &done, &error);
        if (!got || done != 44) ++lost;
        os::pipe_close(end);
    }
    server.join();
    close(listener);
    unlink(path.c_str());
    EXPECT_EQ(lost, 0) << "of " << kRounds;
}
#endif

// An initialised record without a pipe must refuse I/O at once. Each call has a usable buffer, and
// the second receive adds a valid header, so there the missing pipe is what gets refused.
TEST(PipeClient, OperationsOnAnUnconnectedRecord) {
    PipeClient client;
    ASSERT_EQ(PipeClientInit(&client), kOk);
    unsigned char buf[4];
    PipeMessageHeader header{};
    EXPECT_EQ(PipeClientRead(&client, buf, 4, 100), kBadArgument);
    EXPECT_EQ(PipeClientWrite(&client, buf, 4, 100), kBadArgument);
    EXPECT_EQ(PipeClientReceive(&client, nullptr, buf, nullptr, 100), kBadArgument);
    EXPECT_EQ(PipeClientReceive(&client, &header, buf, nullptr, 100), kBadArgument);
    EXPECT_EQ(PipeClientConnect(&client, nullptr, 100), kBadArgument);
    PipeClientDestroy(&client);
    // Destroy takes away the connect lock, so a later connect fails there, before it waits for any
    // daemon.
    EXPECT_EQ(PipeClientConnect(&client, kCryptdPipeName, 100), kConnectLockFailed);
}

TEST(CreateGlobalNamedEvent, NamesTheEventAfterTheLastComponent) {
    os::named_event event = CreateGlobalNamedEvent(nullptr, true, true, u"\\\\.\\pipe\\Some_Pipe trailing");
    ASSERT_TRUE(event);
    EXPECT_TRUE(os::named_object_can_open("Global\\Some_Pipe"));
    EXPECT_EQ(event.wait(0), os::wait_result::signalled);
    os::named_event plain = CreateGlobalNamedEvent(nullptr, true, false, u"NoBackslash");
    EXPECT_TRUE(plain);
    EXPECT_TRUE(os::named_object_can_open("Global\\NoBackslash"));
    // No component: an unnamed event, which a connect waits on in vain.
    os::named_event unnamed = CreateGlobalNamedEvent(nullptr, true, false, u"\\\\.\\pipe\\");
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed.wait(0), os::wait_result::timeout);
}

#ifndef _WIN32
// An unprivileged host on a machine whose object folder was not made yet (no
// daemon ran, nothing made at boot): the load prints nothing on standard
// output, and an exchange waits for the readiness event and times out as for
// a daemon that is not running.
TEST(PipeClientCall, UnprivilegedHostBeforeTheObjectsAreMadeWaitsAndPrintsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged account";
    char dir[] = "/tmp/cx-unmade-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    chmod(dir, 0755);
    ASSERT_EQ(mkdir((std::string(dir) + "/bare").c_str(), 0755), 0);
    // The runtime folder without global/, and no runtime folder at all.
    for (const std::string &runtime : {std::string(dir) + "/bare", std::string(dir) + "/missing"}) {
        auto result = test::run_in_child([&] {
            setenv("CXCRYPT_RUNTIME_DIR", runtime.c_str(), 1);
            if (!test::become_nobody()) return 10;
            CryptdLogInit();  // what the library does at load
            PipeMessageHeader header{};
            auto start = Clock::now();
            int32_t status =
                PipeClientCall(kCryptdPipeName, 4, 16, 0, nullptr, 0, &header, nullptr, nullptr, 1000);
            std::printf("status=%d waited=%s\n", status, elapsed_ms(start) >= 99 ? "yes" : "no");
            return 0;
        });
        EXPECT_EQ(result.exit_code, 0) << runtime;
        EXPECT_EQ(result.out, "status=-100 waited=yes\n") << runtime;
    }
    // global/ made, the event not: the exchange waits the same way.
    std::string runtime = std::string(dir) + "/made";
    ASSERT_EQ(mkdir(runtime.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((runtime + "/global").c_str(), 0755), 0);
    auto result = test::run_in_child([&] {
        setenv("CXCRYPT_RUNTIME_DIR", runtime.c_str(), 1);
        if (!test::become_nobody()) return 10;
        PipeMessageHeader header{};
        auto start = Clock::now();
        int32_t status = PipeClientCall(kCryptdPipeName, 4, 16, 0, nullptr, 0, &header, nullptr, nullptr, 1000);
        std::printf("status=%d waited=%s\n", status, elapsed_ms(start) >= 99 ? "yes" : "no");
        return 0;
    });
    EXPECT_EQ(result.out, "status=-100 waited=yes\n");
    std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace cx
