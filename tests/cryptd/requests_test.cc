// The daemon requests against the scriptable fake daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "cryptd/internal.h"
#include "cryptd/status.h"
#include "frame/internal.h"
#include "support/accounts.h"
#include "support/fake_daemon.h"
#include "support/timing.h"

namespace cx {
namespace {

using namespace cryptd;
using test::FakeAction;
using test::FakeDaemon;
using test::FakeRequest;

// Copies a payload into UTF-16 units, since a byte buffer need not be aligned for char16_t. A sent
// terminator stays in the result as a unit: 10 bytes give 5 units, "abc", line feed and zero.
std::u16string payload_text(const FakeRequest &request) {
    std::u16string text(request.payload.size() / 2, u'\0');
    std::memcpy(text.data(), request.payload.data(), text.size() * 2);
    return text;
}

TEST(CryptdGetRandomBytes, ArgumentsAreCheckedBeforeAnyExchange) {
    FakeDaemon daemon(kCryptdPipeName);
    unsigned char buf[4];
    // Zero bytes is a success that asks nothing; a negative size, or a null buffer with bytes to
    // fill, is refused. The fake exists during all three calls, so zero connections shows that the
    // checks come first.
    EXPECT_EQ(CryptdGetRandomBytes(buf, 0, 0, 1000), 0);
    EXPECT_EQ(CryptdGetRandomBytes(buf, -1, 0, 1000), kBadArgument);
    EXPECT_EQ(CryptdGetRandomBytes(nullptr, 4, 0, 1000), kBadArgument);
    EXPECT_EQ(daemon.connections(), 0);
}

TEST(CryptdGetRandomBytes, LargeRequestsGoInChunksOfOneExchangeEach) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName);
    const int32_t size = 2 * kCryptdRandomChunkMax + 1;
    std::vector<unsigned char> buf(size, 0);
    ASSERT_EQ(CryptdGetRandomBytes(buf.data(), size, 7, 2000), size);
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 3u);
    const uint32_t chunks[] = {101376, 101376, 1};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].word0, CRYPTD_CTRL_CMD_ID_GET_RANDOM_BYTES_REQ);
        EXPECT_EQ(requests[i].word1, chunks[i]);
        EXPECT_EQ(requests[i].word2, 7u);
        EXPECT_TRUE(requests[i].payload.empty());
    }
    // Each chunk lands at its own place: the fake's pattern restarts per chunk.
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[kCryptdRandomChunkMax], 1);
    EXPECT_EQ(buf[2 * kCryptdRandomChunkMax], 1);
    // The fake's default pattern starts 1, 8, and the buffer began as zeros, so these values can
    // only come from a copied reply.
    EXPECT_EQ(buf[1], 8);
}

TEST(CryptdGetEntropyBytes, AsksForEntropy) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName);
    unsigned char buf[16];
    ASSERT_EQ(CryptdGetEntropyBytes(buf, sizeof buf), 16);
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].word1, 16u);
    EXPECT_EQ(requests[0].word2, kCryptdRbgEntropy);
}

// One scripted reply and the result it must lead to. The deltas are relative to the chunk asked
// for, so the count in the reply and the bytes really sent can be made to disagree.
struct RandomReplyCase {
    const char *name;
    uint32_t id;
    int count_delta;    // result 1 = chunk + this
    int payload_delta;  // payload = chunk + this bytes
    int32_t expected;
};

class CryptdGetRandomBytesReply : public ::testing::TestWithParam<RandomReplyCase> {};

TEST_P(CryptdGetRandomBytesReply, IsChecked) {
    CX_REQUIRE_DAEMON();
    const RandomReplyCase &c = GetParam();
    FakeDaemon daemon(kCryptdPipeName, [&](const FakeRequest &request) {
        FakeAction action;
        action.word0 = c.id;
        action.word1 = request.word1 + c.count_delta;
        action.payload.assign(request.word1 + c.payload_delta, 0xEE);
        return action;
    });
    std::vector<unsigned char> buf(2 * kCryptdRandomChunkMax, 0);
    // The first chunk fails; nothing more is asked.
    EXPECT_EQ(CryptdGetRandomBytes(buf.data(), static_cast<int32_t>(buf.size()), 0, 2000), c.expected);
    // Only the good case expects a positive result, the full 202752 bytes from two exchanges. The
    // buffer has room for that second chunk in every case, so a call going on after a bad reply
    // would show here.
    EXPECT_EQ(daemon.requests().size(), c.expected > 0 ? 2u : 1u);
}

// The right reply id is 5. A count one short is refused even though the payload agrees with it,
// and so is a full count with a byte missing; a byte too many has a status of its own.
INSTANTIATE_TEST_SUITE_P(Cases, CryptdGetRandomBytesReply,
                         ::testing::Values(RandomReplyCase{"good", 5, 0, 0, 2 * kCryptdRandomChunkMax},
                                           RandomReplyCase{"wrong_id", 3, 0, 0, kWrongReplyId},
                                           RandomReplyCase{"count_one_short", 5, -1, -1, kWrongCount},
                                           RandomReplyCase{"count_claimed_bytes_missing", 5, 0, -1, kWrongCount},
                                           RandomReplyCase{"payload_longer_than_chunk", 5, 0, 1, kReplyTooLong}),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

TEST(CryptdGetRandomBytes, WithoutDaemonFailsAfterTheReadinessWait) {
    unsigned char buf[32];
    // A reply time-out of twice the hang bound: ending within the bound means
    // the call gave up after the readiness wait, not after the time-out.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CryptdGetRandomBytes(buf, sizeof buf, 0, 2 * test::kHangMs), kTimeout);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(100));
    EXPECT_LT(took, test::kHangBound);
}

TEST(CryptdFipsEnterErrorMode, SendsTheMessageWithLineFeedAndTerminator) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName);
    EXPECT_EQ(CryptdFipsEnterErrorMode(nullptr), 0);
    EXPECT_EQ(CryptdFipsEnterErrorMode(u"abc"), 0);
    // A message that already ends in a line feed gets no second one: 4 letters, line feed and
    // terminator make the 6 units expected below.
    EXPECT_EQ(CryptdFipsEnterErrorMode(u"done\n"), 0);
    EXPECT_EQ(CryptdFipsEnterErrorMode(u"FIPS Error: %ws: Failed to obtain entropy.", u"x931_add_seed_entropy"),
              0);
    EXPECT_EQ(CryptdFipsEnterErrorMode(u"%hs=%d%%", "narrow", 42), 0);
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].word0, CRYPTD_CTRL_CMD_ID_FIPS_ENTER_ERROR_MODE_REQ);
    EXPECT_EQ(requests[0].word1, 0u);
    EXPECT_EQ(requests[0].word2, 0u);
    EXPECT_EQ(requests[0].payload.size(), 4u);
    // The length is given because the string ends in a zero unit, which a constructor taking just
    // the pointer would treat as the end and leave out.
    EXPECT_EQ(payload_text(requests[0]), std::u16string(u"\n\0", 2));
    EXPECT_EQ(requests[1].payload.size(), 10u);
    EXPECT_EQ(payload_text(requests[1]), std::u16string(u"abc\n\0", 5));
    EXPECT_EQ(payload_text(requests[2]), std::u16string(u"done\n\0", 6));
    EXPECT_EQ(payload_text(requests[3]),
              std::u16string(u"FIPS Error: x931_add_seed_entropy: Failed to obtain entropy.\n\0", 62));
    EXPECT_EQ(payload_text(requests[4]), std::u16string(u"narrow=42%\n\0", 12));
}

TEST(CryptdFipsEnterErrorMode, LongMessagesAreCutButKeepTheirLineFeed) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName);
    std::u16string text(10000, u'x');
    EXPECT_EQ(CryptdFipsEnterErrorMode(u"%s", text.c_str()), 0);
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::u16string sent = payload_text(requests[0]);
    // 8191 letters, the line feed and the terminator: of the 10000 letters the last one kept is at
    // index 8190, the line feed at 8191 and the terminator at 8192.
    ASSERT_EQ(sent.size(), 8193u);
    EXPECT_EQ(sent.substr(8190), std::u16string(u"x\n\0", 3));
}

TEST(CryptdFipsEnterErrorMode, WrongReplyIdIsPositive100AndNoDaemonIsTheTransportStatus) {
    CX_REQUIRE_DAEMON();
    {
        // The inner scope ends the fake before the second call, which then finds no daemon and
        // returns the transport's status unchanged.
        FakeDaemon daemon(kCryptdPipeName, [](const FakeRequest &) {
            FakeAction action;
            action.word0 = 5;
            return action;
        });
        EXPECT_EQ(CryptdFipsEnterErrorMode(u"abc"), kReportWrongReplyId);
    }
    EXPECT_EQ(CryptdFipsEnterErrorMode(u"abc"), kTimeout);
}

struct ConfigCase {
    uint32_t selector;
    uint32_t command_id;
};

// Selectors 7, 8 and 9 have commands 10, 12 and 14, 6 shares the command of 9, and the others
// tried here (0, 3, 10) fall to command 2. The selector itself travels in word 1, so requests
// sharing a command can still be told apart.
TEST(CryptdConfigurationRequest, SelectorPicksTheRequest) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName, [](const FakeRequest &request) {
        FakeAction action;
        // A reply is accepted when its id is the request's id plus one, so 10 is answered by 11.
        // The other words are derived from the request to show which result lands in which out.
        action.word0 = request.word0 + 1;
        action.word1 = request.word1 * 10;
        action.word2 = request.word2 + 1;
        action.payload = {1, 2, 3};
        return action;
    });
    const ConfigCase cases[] = {{7, 10}, {8, 12}, {9, 14}, {6, 14}, {0, 2}, {3, 2}, {10, 2}};
    const unsigned char payload[2] = {0x42, 0x43};
    for (const ConfigCase &c : cases) {
        // size goes in as the room in reply, 8 bytes, and comes back as the bytes received, 3.
        uint32_t r1 = 0, r2 = 0, size = 8;
        unsigned char reply[8] = {};
        ASSERT_EQ(CryptdConfigurationRequest(c.selector, 5, payload, 2, &r1, &r2, reply, &size), kOk)
            << "selector " << c.selector;
        EXPECT_EQ(r1, c.selector * 10);
        EXPECT_EQ(r2, 6u);
        EXPECT_EQ(size, 3u);
        EXPECT_EQ(reply[2], 3);
    }
    EXPECT_EQ(CryptdConfigurationRequest(7, 5, nullptr, 0, nullptr, nullptr, nullptr, nullptr), kOk);
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(requests[i].word0, cases[i].command_id);
        EXPECT_EQ(requests[i].word1, cases[i].selector);
        EXPECT_EQ(requests[i].word2, 5u);
        EXPECT_EQ(requests[i].payload, std::vector<unsigned char>(payload, payload + 2));
    }
}

TEST(CryptdConfigurationRequest, WrongReplyIdLeavesTheOutsAlone) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName, [](const FakeRequest &request) {
        FakeAction action;
        action.word0 = request.word0;  // not id + 1
        action.word1 = 77;
        return action;
    });
    // A start value other than the reply's 77 and other than 0, so that both a copied result and a
    // cleared one would be noticed.
    uint32_t r1 = 1;
    EXPECT_EQ(CryptdConfigurationRequest(8, 0, nullptr, 0, &r1, nullptr, nullptr, nullptr), kWrongReplyId);
    EXPECT_EQ(r1, 1u);
}

TEST(CryptdStringQuery, AnswerIsResultOne) {
    CX_REQUIRE_DAEMON();
    uint32_t answer = 1;
    uint32_t reply_id = 7;
    // The handler holds answer and reply_id by reference, so assigning them between calls changes
    // the next reply.
    FakeDaemon daemon(kCryptdPipeName, [&](const FakeRequest &) {
        FakeAction action;
        action.word0 = reply_id;
        action.word1 = answer;
        return action;
    });
    EXPECT_EQ(CryptdStringQuery(u"abcd", 3), kOk);
    answer = 0;
    EXPECT_EQ(CryptdStringQuery(u"abcd", 3), kAnswerNo);
    // answer is still 0 here, so getting the id error instead of kAnswerNo shows that a wrong id
    // outranks the answer.
    reply_id = 9;
    EXPECT_EQ(CryptdStringQuery(u"abcd", 3), kWrongReplyId);
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].word0, CRYPTD_CTRL_CMD_ID_STRING_QUERY_REQ);
    // Of the 4 letters only the given length of 3 is sent, without a terminator; the comparison
    // would fail on an extra zero unit.
    EXPECT_EQ(payload_text(requests[0]), u"abc");
}

TEST(CryptdCallPipeServer, MissingDescriptorsAreBadArguments) {
    CryptdRequest request{};
    CryptdReply reply{};
    EXPECT_EQ(CryptdCallPipeServer(nullptr, &reply, 0), kBadArgument);
    EXPECT_EQ(CryptdCallPipeServer(&request, nullptr, 0), kBadArgument);
}

TEST(FipsReportError, SendsTheTextAsWideWithALineFeed) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName);
    EXPECT_EQ(FipsReportError("FIPS Error: RSA self-test failed."), 0);
    // Characters of 2, 3 and 4 UTF-8 bytes. The last takes two UTF-16 units, which makes 20 units
    // of text and 22 with line feed and terminator.
    EXPECT_EQ(FipsReportError("Fehler: \xC3\xBC \xE2\x82\xAC \xF0\x9F\x94\x91 100%s"), 0);
    EXPECT_EQ(FipsReportError(nullptr), 0);
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(payload_text(requests[0]), std::u16string(u"FIPS Error: RSA self-test failed.\n\0", 35));
    // Non-ASCII arrives as UTF-16 (a surrogate pair for the key), and '%' stays text.
    EXPECT_EQ(payload_text(requests[1]), std::u16string(u"Fehler: \u00FC \u20AC \U0001F511 100%s\n\0", 22));
    EXPECT_EQ(payload_text(requests[2]), std::u16string(u"\n\0", 2));
}

TEST(FipsReportError, LongTextIsCutAndTerminated) {
    CX_REQUIRE_DAEMON();
    FakeDaemon daemon(kCryptdPipeName);
    std::string text(1500, 'y');
    EXPECT_EQ(FipsReportError(text.c_str()), 0);
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The cut comes much earlier than for formatted messages: 1023 units of text, then line feed
    // and terminator, 1025 in all.
    EXPECT_EQ(payload_text(requests[0]), std::u16string(1023, u'y') + std::u16string(u"\n\0", 2));
}

int g_enter_error_mode_calls = 0;
int32_t count_enter_error_mode(const char16_t *) {
    ++g_enter_error_mode_calls;
    return 0;
}

TEST(FipsReportError, ReturnsZeroWithoutDaemonAndLeavesTheHostCallbackAlone) {
    CX_REQUIRE_DAEMON();
    CypFipsModeHandler handler{};
    handler.EnterErrorMode = count_enter_error_mode;
    CypFipsSetFipsModeHandler(&handler);
    // No daemon is running yet. The failure is swallowed and 0 returned, where
    // CryptdFipsEnterErrorMode would return kTimeout.
    EXPECT_EQ(FipsReportError("FIPS Error: Trying to create RSA key < 1024 bits."), 0);
    EXPECT_EQ(g_enter_error_mode_calls, 0);
    FakeDaemon daemon(kCryptdPipeName);
    EXPECT_EQ(FipsReportError("FIPS Error: failed to initialize RNG engine."), 0);
    EXPECT_EQ(g_enter_error_mode_calls, 0);
    EXPECT_EQ(daemon.requests().size(), 1u);
    // The host's way does not reach the daemon either.
    CypFipsEnterErrorMode(u"DRBG continuous test failed (-1)\n");
    EXPECT_EQ(g_enter_error_mode_calls, 1);
    EXPECT_EQ(daemon.connections(), 1);
    // The handler is set for the whole process, so it is taken out before later tests run and
    // before the local object goes away.
    CypFipsSetFipsModeHandler(nullptr);
}

}  // namespace
}  // namespace cx
