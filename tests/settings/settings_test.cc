// The FIPS and daemon settings read through a real hive file. Answers that
// a process keeps once read are taken in child processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>

#include "settings/internal.h"
#include "support/child.h"
#include "support/test_main.h"

namespace {

namespace os = cx::os;
namespace settings = cx::settings;

// Puts the registry export header and its blank line before body, so callers pass key and value
// lines alone, each ended with CRLF.
void write_hive(const std::string &body) {
    cx::test::write_settings_store("Windows Registry Editor Version 5.00\r\n\r\n" + body);
}

// Key header lines that the cases extend with value lines. A hive made from one of them alone
// lacks the other subkey, which is how the "subkey absent" cases are built.
const std::string kFips = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brisane\\Calyxo\\KA_FIPS]\r\n";
const std::string kCryptd = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brisane\\Calyxo\\KA_CXCRYPTD]\r\n";

// Runs body in a child process and returns its exit status.
int in_child(const std::function<int()> &body) { return cx::test::run_in_child(body).exit_code; }

// expected is compared with a child's exit status, so it holds the answer of FipsRegIsEnabled
// itself, 0 or 1.
struct EnabledCase {
    const char *label;
    std::string hive;
    int expected;
};

// GoogleTest finds this by argument-dependent lookup and shows the label for a failing case in
// place of the struct's raw bytes.
void PrintTo(const EnabledCase &c, std::ostream *out) { *out << c.label; }

class FipsSetting : public ::testing::TestWithParam<EnabledCase> {};

// The hive has to be written before the child starts, and each case needs its own child: the first
// answer sticks to a process, so asking here would fix it for the cases that follow.
TEST_P(FipsSetting, IsOnForANonzeroDwordOnly) {
    write_hive(GetParam().hive);
    EXPECT_EQ(in_child([] { return cx::FipsRegIsEnabled(); }), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FipsSetting,
    ::testing::Values(EnabledCase{"dword_0", kFips + "\"enabled\"=dword:00000000\r\n", 0},
                      EnabledCase{"dword_1", kFips + "\"enabled\"=dword:00000001\r\n", 1},
                      EnabledCase{"dword_ffffffff", kFips + "\"enabled\"=dword:ffffffff\r\n", 1},
                      EnabledCase{"name_case", kFips + "\"ENABLED\"=dword:00000001\r\n", 1},
                      EnabledCase{"sz_1", kFips + "\"enabled\"=\"1\"\r\n", 0},
                      EnabledCase{"qword_1", kFips + "\"enabled\"=hex(b):01,00,00,00,00,00,00,00\r\n", 0},
                      EnabledCase{"big_endian_1", kFips + "\"enabled\"=hex(5):00,00,00,01\r\n", 0},
                      EnabledCase{"binary_4", kFips + "\"enabled\"=hex:01,00,00,00\r\n", 0},
                      EnabledCase{"dword_3_bytes", kFips + "\"enabled\"=hex(4):01,00,00\r\n", 0},
                      EnabledCase{"dword_5_bytes", kFips + "\"enabled\"=hex(4):01,00,00,00,00\r\n", 0},
                      EnabledCase{"value_absent", kFips, 0},
                      EnabledCase{"subkey_absent", kCryptd + "\"enabled\"=dword:00000001\r\n", 0},
                      EnabledCase{"malformed", kFips + "\"enabled\"=dword:00000001\r\n\"x\"=\"\r\n", 0}),
    [](const ::testing::TestParamInfo<EnabledCase> &case_info) { return std::string(case_info.param.label); });

TEST(FipsSetting, FirstAnswerStaysForTheProcess) {
    // Without a hive the child's first read answers 0, and that is the answer it has to keep.
    unlink(os::reg_hive_path().c_str());
    int rc = in_child([] {
        // Exit codes 10 to 12 tell which step failed in the child; they can't be mistaken for an
        // answer of 0 or 1.
        if (cx::FipsRegIsEnabled() != 0) return 10;
        if (cx::FipsRegSetEnabled(1) != settings::kWritten) return 11;
        uint32_t stored = 0;
        if (cx::FipsRegGetEnabled(&stored) != settings::kRead || stored != 1) return 12;
        return cx::FipsRegIsEnabled();
    });
    // 0 here is the kept answer: the child had already stored 1 and read it back through the
    // uncached call.
    EXPECT_EQ(rc, 0);
    // A process started afterwards sees the change, and keeps it in turn.
    EXPECT_EQ(in_child([] {
                  // Packs two answers into one exit status: 1 before the write and 1 after it give
                  // 11, while an answer that followed the write would give 10.
                  int first = cx::FipsRegIsEnabled();
                  cx::FipsRegSetEnabled(0);
                  return first * 10 + cx::FipsRegIsEnabled();
              }),
              11);
}

TEST(FipsSetting, UncachedReadTellsWhetherTheSubkeyOpened) {
    unlink(os::reg_hive_path().c_str());
    // Starts nonzero so that the 0 expected below proves the call cleared it, even when it reports
    // kNotRead.
    uint32_t v = 7;
    EXPECT_EQ(cx::FipsRegGetEnabled(&v), settings::kNotRead);
    EXPECT_EQ(v, 0u);
    // A string is no usable dword, but the subkey opens. The result is therefore kRead with the
    // value 0, and kRead alone doesn't mean that a number was found.
    write_hive(kFips + "\"enabled\"=\"1\"\r\n");
    v = 7;
    EXPECT_EQ(cx::FipsRegGetEnabled(&v), settings::kRead);
    EXPECT_EQ(v, 0u);
    // These calls can run in the test process itself because FipsRegGetEnabled reads the store
    // anew each time. The full 32-bit value comes back, not reduced to 1.
    ASSERT_EQ(cx::FipsRegSetEnabled(0xFFFFFFFF), settings::kWritten);
    EXPECT_EQ(cx::FipsRegGetEnabled(&v), settings::kRead);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(cx::FipsRegGetEnabled(nullptr), settings::kNotRead);
}

TEST(RegGetDwordValue, ClearsTheOutValueWhenUnusable) {
    write_hive(kFips + "\"enabled\"=dword:0000002a\r\n\"text\"=\"42\"\r\n");
    os::reg_key *key = cx::RegOpenSubkey(os::reg_hklm(), cx::kFipsSubkey);
    ASSERT_NE(key, nullptr);
    uint32_t v = 0;
    EXPECT_EQ(cx::RegGetDwordValue(key, u"Enabled", &v), 1);
    EXPECT_EQ(v, 42u);
    v = 5;
    EXPECT_EQ(cx::RegGetDwordValue(key, u"text", &v), 0);
    EXPECT_EQ(v, 0u);
    v = 5;
    EXPECT_EQ(cx::RegGetDwordValue(key, u"missing", &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(cx::RegGetDwordValue(key, u"enabled", nullptr), 0);
    os::reg_close_key(key);
    EXPECT_EQ(cx::RegOpenSubkey(os::reg_hklm(), u"software\\Brisane\\Calyxo\\KA_NONE"), nullptr);
}

// values is appended to the daemon's key header, so the subkey exists in each case and just its
// values vary.
struct ConfigCase {
    const char *label;
    std::string values;
    uint32_t mode;
    uint32_t minutes;
};

void PrintTo(const ConfigCase &c, std::ostream *out) { *out << c.label; }

class DaemonConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(DaemonConfig, AppliesDefaultsAndRanges) {
    write_hive(kCryptd + GetParam().values);
    // 99 is not expected in any case, so a field that the call left unset would show up.
    cx::CryptdRegConfig config{99, 99};
    ASSERT_EQ(cx::CryptdRegGetConfig(&config), 1);
    EXPECT_EQ(config.entropy_token_mode, GetParam().mode);
    EXPECT_EQ(config.reseed_minutes, GetParam().minutes);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DaemonConfig,
    ::testing::Values(ConfigCase{"both_absent", "", 2, 1440},
                      ConfigCase{"minutes_0", "\"DrbgReseedMinutes\"=dword:00000000\r\n", 2, 1},
                      ConfigCase{"minutes_1", "\"DrbgReseedMinutes\"=dword:00000001\r\n", 2, 1},
                      ConfigCase{"minutes_1440", "\"DrbgReseedMinutes\"=dword:000005a0\r\n", 2, 1440},
                      ConfigCase{"minutes_1441", "\"DrbgReseedMinutes\"=dword:000005a1\r\n", 2, 1440},
                      ConfigCase{"minutes_max", "\"DrbgReseedMinutes\"=dword:ffffffff\r\n", 2, 1440},
                      ConfigCase{"minutes_sz", "\"DrbgReseedMinutes\"=\"5\"\r\n", 2, 1440},
                      ConfigCase{"mode_0", "\"EntropyTokenMode\"=dword:00000000\r\n", 0, 1440},
                      ConfigCase{"mode_1", "\"EntropyTokenMode\"=dword:00000001\r\n", 1, 1440},
                      ConfigCase{"mode_3", "\"EntropyTokenMode\"=dword:00000003\r\n", 0, 1440},
                      ConfigCase{"mode_qword", "\"EntropyTokenMode\"=hex(b):01,00,00,00,00,00,00,00\r\n", 2,
                                 1440}),
    [](const ::testing::TestParamInfo<ConfigCase> &case_info) { return std::string(case_info.param.label); });

TEST(DaemonConfigRecord, LeftAloneWithoutTheSubkey) {
    // With only the FIPS key in the hive, the call returns 0 and fills in no defaults, so the 7
    // and 8 must survive. Callers have to check the result before using the record.
    write_hive(kFips);
    cx::CryptdRegConfig config{7, 8};
    EXPECT_EQ(cx::CryptdRegGetConfig(&config), 0);
    EXPECT_EQ(config.entropy_token_mode, 7u);
    EXPECT_EQ(config.reseed_minutes, 8u);
    EXPECT_EQ(cx::CryptdRegGetConfig(nullptr), 0);
}

struct TokenCase {
    const char *label;
    std::string hive;
    int expected;  // bit 0: mode 1, bit 1: mode 2, bit 2: neither
};

void PrintTo(const TokenCase &c, std::ostream *out) { *out << c.label; }

class EntropyTokenTests : public ::testing::TestWithParam<TokenCase> {};

TEST_P(EntropyTokenTests, AnswerOnceAndKeep) {
    write_hive(GetParam().hive);
    int got = in_child([] {
        // Gives each of the three answers its own bit, so an overlap or a gap would show: mode 1
        // alone yields 1, mode 2 yields 2, neither yields 4.
        int bits = cx::CryptdRegIsEntropyTokenMode1() | (cx::CryptdRegIsEntropyTokenMode2() << 1) |
                   (cx::CryptdRegIsEntropyTokenModeOther() << 2);
        // A change afterwards does not reach this process.
        unlink(os::reg_hive_path().c_str());
        // Recreates the subkey without an EntropyTokenMode value, which a fresh process would read
        // as mode 2. A process that read again would thus turn a 1 or a 4 into 2.
        cx::CryptdRegSetEnabled(1);
        int again = cx::CryptdRegIsEntropyTokenMode1() | (cx::CryptdRegIsEntropyTokenMode2() << 1) |
                    (cx::CryptdRegIsEntropyTokenModeOther() << 2);
        // Adding 100 marks an answer that changed: 102 would mean that it moved to mode 2.
        return again == bits ? bits : 100 + again;
    });
    EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, EntropyTokenTests,
    ::testing::Values(TokenCase{"subkey_absent", kFips, 4}, TokenCase{"value_absent", kCryptd, 2},
                      TokenCase{"mode_0", kCryptd + "\"EntropyTokenMode\"=dword:00000000\r\n", 4},
                      TokenCase{"mode_1", kCryptd + "\"EntropyTokenMode\"=dword:00000001\r\n", 1},
                      TokenCase{"mode_2", kCryptd + "\"EntropyTokenMode\"=dword:00000002\r\n", 2},
                      TokenCase{"mode_3", kCryptd + "\"EntropyTokenMode\"=dword:00000003\r\n", 4},
                      TokenCase{"mode_sz", kCryptd + "\"EntropyTokenMode\"=\"1\"\r\n", 2}),
    [](const ::testing::TestParamInfo<TokenCase> &case_info) { return std::string(case_info.param.label); });

TEST(ErrorMode, SetWritesTheMessageWithTheFlag) {
    unlink(os::reg_hive_path().c_str());
    EXPECT_EQ(cx::FipsRegIsErrorMode(), 0);
    ASSERT_EQ(cx::FipsRegSetErrorMode(u"FIPS Error: \u00E9"), settings::kWritten);
    EXPECT_EQ(cx::FipsRegIsErrorMode(), 1);
    os::reg_key *key = cx::RegOpenSubkey(os::reg_hklm(), cx::kFipsSubkey);
    ASSERT_NE(key, nullptr);
    char16_t text[32] = {};
    uint32_t len = sizeof text, type = 0;
    ASSERT_EQ(os::reg_query_value(key, u"ErrorModeMsg", &type, text, &len), os::reg_status::kOk);
    EXPECT_EQ(type, os::kRegSz);
    EXPECT_EQ(std::u16string(text, len / 2), std::u16string(u"FIPS Error: \u00E9\0", 14));
    ASSERT_EQ(cx::FipsRegSetErrorMode(nullptr), settings::kWritten);
    len = sizeof text;
    ASSERT_EQ(os::reg_query_value(key, u"ErrorModeMsg", &type, text, &len), os::reg_status::kOk);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(text[0], u'\0');
    os::reg_close_key(key);
    write_hive(kFips + "\"ErrorMode\"=dword:00000000\r\n");
    EXPECT_EQ(cx::FipsRegIsErrorMode(), 0);
    write_hive(kFips + "\"ErrorMode\"=\"1\"\r\n");
    EXPECT_EQ(cx::FipsRegIsErrorMode(), 0);
}

TEST(ErrorMode, MessageReadsBackAsText) {
    unlink(os::reg_hive_path().c_str());
    // A failed read must leave the caller's string as it was, whereas the dword readers clear
    // their out value.
    std::u16string msg = u"unchanged";
    EXPECT_EQ(cx::FipsRegGetErrorModeMessage(&msg), 0);
    EXPECT_EQ(msg, u"unchanged");
    ASSERT_EQ(cx::FipsRegSetErrorMode(u"FIPS Error: RSA self-test failed.\n\u00E9"), settings::kWritten);
    EXPECT_EQ(cx::FipsRegGetErrorModeMessage(&msg), 1);
    EXPECT_EQ(msg, u"FIPS Error: RSA self-test failed.\n\u00E9");
    write_hive(kFips + "\"ErrorModeMsg\"=dword:00000001\r\n");
    EXPECT_EQ(cx::FipsRegGetErrorModeMessage(&msg), 0);
    EXPECT_EQ(cx::FipsRegGetErrorModeMessage(nullptr), 0);
}

TEST(DaemonEnabled, ReturnedAsStored) {
    unlink(os::reg_hive_path().c_str());
    EXPECT_EQ(cx::CryptdRegGetEnabled(), 0u);
    // 7 shows that the number is passed through rather than reduced to 0 or 1. A missing or
    // wrongly typed value reads as 0.
    ASSERT_EQ(cx::CryptdRegSetEnabled(7), settings::kWritten);
    EXPECT_EQ(cx::CryptdRegGetEnabled(), 7u);
    write_hive(kCryptd + "\"enabled\"=hex(b):01,00,00,00,00,00,00,00\r\n");
    EXPECT_EQ(cx::CryptdRegGetEnabled(), 0u);
}

TEST(DrbgState, ReadGivesItsThreeResults) {
    // Builds a value of n bytes in which byte i is 0xa0 + i % 10; n = 3 gives a0,a1,a2. The check
    // below recomputes the same pattern.
    auto hex_value = [](const char *type, size_t n) {
        std::string s = "\"DrbgState\"=" + std::string(type) + ":";
        for (size_t i = 0; i < n; ++i) s += (i ? ",a" : "a") + std::to_string(i % 10);
        return s + "\r\n";
    };
    // The size limit wins over the type: a 130-byte string is unreadable, while a short string or
    // a qword is of the wrong type. Fewer than 128 bytes is accepted, and the result doesn't tell
    // how many were copied.
    struct {
        const char *label;
        std::string hive;
        int32_t result;
        size_t copied;
    } cases[] = {
        {"128 bytes", kCryptd + hex_value("hex", 128), settings::kDrbgStateOk, 128},
        {"64 bytes", kCryptd + hex_value("hex", 64), settings::kDrbgStateOk, 64},
        {"129 bytes", kCryptd + hex_value("hex", 129), settings::kDrbgStateUnreadable, 0},
        {"string", kCryptd + "\"DrbgState\"=\"state\"\r\n", settings::kDrbgStateWrongType, 0},
        {"qword", kCryptd + hex_value("hex(b)", 8), settings::kDrbgStateWrongType, 0},
        {"big string", kCryptd + hex_value("hex(1)", 130), settings::kDrbgStateUnreadable, 0},
        {"value absent", kCryptd, settings::kDrbgStateUnreadable, 0},
        {"subkey absent", kFips, settings::kDrbgStateUnreadable, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        write_hive(c.hive);
        uint8_t state[settings::kDrbgStateLen];
        // 0x55 lies outside the a0 to a9 pattern, so it exposes any byte written past the copied
        // ones, such as the last 64 of the "64 bytes" case.
        std::memset(state, 0x55, sizeof state);
        EXPECT_EQ(cx::CryptdRegGetDrbgState(state), c.result);
        for (size_t i = 0; i < sizeof state; ++i) {
            uint8_t want = i < c.copied ? static_cast<uint8_t>(0xa0 + i % 10) : 0x55;
            ASSERT_EQ(state[i], want) << i;
        }
    }
    EXPECT_EQ(cx::CryptdRegGetDrbgState(nullptr), settings::kDrbgStateUnreadable);
}

TEST(DrbgState, WriteNeedsTheSubkeyAndStores128Bytes) {
    unlink(os::reg_hive_path().c_str());
    uint8_t state[settings::kDrbgStateLen];
    // Multiplying by 7 modulo 256 gives 128 different bytes, so a shifted or swapped byte would
    // fail the comparison.
    for (size_t i = 0; i < sizeof state; ++i) state[i] = static_cast<uint8_t>(i * 7);
    // Unlike CryptdRegSetEnabled, this write doesn't create the subkey. It fails and leaves none
    // behind, so the hive below has to supply one first.
    EXPECT_EQ(cx::CryptdRegSetDrbgState(state), settings::kWriteFailed);
    EXPECT_EQ(cx::RegOpenSubkey(os::reg_hklm(), cx::kCryptdSubkey), nullptr);
    write_hive(kCryptd);
    ASSERT_EQ(cx::CryptdRegSetDrbgState(state), settings::kWritten);
    uint8_t back[settings::kDrbgStateLen] = {};
    ASSERT_EQ(cx::CryptdRegGetDrbgState(back), settings::kDrbgStateOk);
    EXPECT_EQ(std::memcmp(state, back, sizeof state), 0);
    EXPECT_EQ(cx::CryptdRegSetDrbgState(nullptr), settings::kWriteFailed);
}

}  // namespace
