// The trace lines the daemon requests write into the message file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cryptd/internal.h"
#include "cryptd/status.h"
#include "log/internal.h"
#include "settings/internal.h"
#include "support/accounts.h"
#include "support/fake_daemon.h"
#include "support/test_main.h"

namespace cx {
namespace {

using namespace cryptd;

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class CryptdTrace : public ::testing::Test {
protected:
    // The program path is set before the log is initialised, and msg_path_ is built from the same
    // folder: messages are expected in logs/fips beside the program.
    void SetUp() override {
        std::string app = test::scratch_dir() + "/app";
        msg_path_ = app + "/logs/fips/CryptdMsg.txt";
        set_log_exe_path_for_testing((app + "/prog").c_str());
        CryptdLogInit();
        ASSERT_EQ(FipsRegSetEnabled(1), settings::kWritten);
    }

    // Reads the whole file anew, in binary so that CR LF stays visible; a file that does not exist
    // yet gives an empty string. Lines pile up during a test, so the counts are running totals.
    std::string messages() const {
        std::ifstream in(msg_path_, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // The diagnostic switch: its existence turns the extra lines on.
    os::named_mutex debug_switch() { return os::named_mutex::create(kCryptdDebugSwitchName); }

    std::string msg_path_;
};

TEST_F(CryptdTrace, RandomBytesWriteOneLinePerCallOnlyWithTheSwitch) {
    CX_REQUIRE_DAEMON();
    test::FakeDaemon daemon(kCryptdPipeName);
    std::vector<unsigned char> buf(2 * kCryptdRandomChunkMax + 1);
    const int32_t size = static_cast<int32_t>(buf.size());
    // Guards the zero count below: a switch already existing would turn the lines on.
    ASSERT_EQ(CryptdIsDebugLogEnabled(), 0);
    ASSERT_EQ(CryptdGetRandomBytes(buf.data(), size, 0, 2000), size);
    EXPECT_EQ(count(messages(), "CryptdGetRandomBytes("), 0u);

    // Kept in a variable so that the switch exists until the test ends.
    os::named_mutex on = debug_switch();
    ASSERT_EQ(CryptdIsDebugLogEnabled(), 1);
    ASSERT_EQ(CryptdGetRandomBytes(buf.data(), size, 0, 2000), size);
    std::string text = messages();
    // One line for the whole call, although 202753 bytes take three exchanges (101376, 101376 and
    // 1).
    EXPECT_EQ(count(text, "CryptdGetRandomBytes("), 1u) << text;
    EXPECT_EQ(count(text, ", bufSize=202753, rbgOptions=0, timeoutMilliseconds=2000) = 202753\r\n"), 1u) << text;
    EXPECT_EQ(count(text, "CryptdGetRandomBytes(pBuf="), 1u) << text;

    // Entropy: no line from the random-bytes request, one of its own from 2 bytes on.
    ASSERT_EQ(CryptdGetRandomBytes(buf.data(), 8, kCryptdRbgEntropy, 2000), 8);
    ASSERT_EQ(CryptdGetEntropyBytes(buf.data(), 1), 1);
    ASSERT_EQ(CryptdGetEntropyBytes(buf.data(), 2), 2);
    text = messages();
    // Still 1 from the call above: neither the entropy option nor the entropy function adds a
    // random-bytes line. The single entropy line checked next is the 2-byte call's.
    EXPECT_EQ(count(text, "CryptdGetRandomBytes("), 1u) << text;
    EXPECT_EQ(count(text, "CryptdGetEntropyBytes("), 1u) << text;
    EXPECT_EQ(count(text, ", bufSize=2) = 2\r\n"), 1u) << text;
    // Failures are traced with their status.
    EXPECT_EQ(CryptdGetRandomBytes(nullptr, 4, 0, 100), kBadArgument);
    // kBadArgument prints as -1; the line is written even though the call is refused before any
    // exchange.
    EXPECT_EQ(count(messages(), "bufSize=4, rbgOptions=0, timeoutMilliseconds=100) = -1\r\n"), 1u);
}

TEST_F(CryptdTrace, ErrorReportsAreLoggedWithTheirFailure) {
    CX_REQUIRE_DAEMON();
    {
        test::FakeDaemon daemon(kCryptdPipeName);
        EXPECT_EQ(CryptdFipsEnterErrorMode(u"abc"), 0);
    }
    std::string text = messages();
    EXPECT_EQ(count(text, "CryptdFipsEnterErrorMode()--> msg =\r\nabc\r\n---\r\n"), 1u) << text;
    EXPECT_EQ(count(text, "failed"), 0u) << text;
    // No daemon is left, yet the message is logged along with the failure, where r=-100 is the
    // kTimeout returned. The narrow argument is UTF-8 and reaches the file as the same bytes.
    EXPECT_EQ(CryptdFipsEnterErrorMode(u"%hs", "x\xC3\xA9"), kTimeout);
    text = messages();
    EXPECT_EQ(count(text, "msg =\r\nx\xC3\xA9\r\n---"), 1u) << text;
    EXPECT_EQ(count(text, "CryptdFipsEnterErrorMode()--> CryptdCallPipeServer() failed. (r=-100)\r\n"), 1u)
        << text;
}

TEST_F(CryptdTrace, ConfigurationRequestsTraceTheirSends) {
    CX_REQUIRE_DAEMON();
    test::FakeDaemon daemon(kCryptdPipeName);
    // 7 is mutate, 8 is commit, 9 and 6 are both verify, and 2 is none of these.
    for (uint32_t selector : {7u, 8u, 9u, 6u, 2u})
        ASSERT_EQ(CryptdConfigurationRequest(selector, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr), kOk);
    std::string text = messages();
    EXPECT_EQ(count(text, "send CRYPTD_CTRL_CMD_ID_CONFIGURATION_MUTATE_STATE_REQ\r\n"), 1u) << text;
    EXPECT_EQ(count(text, "sent CRYPTD_CTRL_CMD_ID_CONFIGURATION_MUTATE_STATE_REQ res=0\r\n"), 1u) << text;
    EXPECT_EQ(count(text, "send CRYPTD_CTRL_CMD_ID_CONFIGURATION_COMMIT_MUTATION_STATE_REQ\r\n"), 1u) << text;
    EXPECT_EQ(count(text, "sent CRYPTD_CTRL_CMD_ID_CONFIGURATION_COMMIT_MUTATION_STATE_REQ res=0\r\n"), 1u)
        << text;
    EXPECT_EQ(count(text, "send CRYPTD_CTRL_CMD_ID_CONFIGURATION_STATE_VERIFY_REQ\r\n"), 2u) << text;
    EXPECT_EQ(count(text, "sent CRYPTD_CTRL_CMD_ID_CONFIGURATION_STATE_VERIFY_REQ"), 0u) << text;
    // Two lines each for mutate and commit and one for each of the two verify requests make 6, so
    // selector 2 leaves no line naming a command.
    EXPECT_EQ(count(text, "CRYPTD_CTRL_CMD_ID"), 6u) << text;
}

}  // namespace
}  // namespace cx
