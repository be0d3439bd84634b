// A repeated X9.31 block is reported to the crypto daemon when, and only when,
// the machine's FIPS setting is on. The setting is read once per process, so
// each case runs in a child started after the settings file is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cryptd/internal.h"
#include "cxcrypt.h"
#include "settings/internal.h"
#include "support/accounts.h"
#include "support/child.h"
#include "support/daemon_process.h"
#include "support/fake_daemon.h"
#include "support/test_main.h"
#include "text/utf.h"
#include "x931/x931_fixture.h"

namespace {

using namespace cx::test::x931;

void write_fips_setting(bool enabled) {
    cx::test::write_settings_store(std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                                               "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
                                               "\"enabled\"=dword:0000000") +
                                   (enabled ? '1' : '0') + "\r\n");
}

// The payload of request 8: the message, a line feed and the terminating
// zero, as UTF-16LE.
cx::test::Bytes utf16le_z(const std::u16string &text) {
    cx::test::Bytes out;
    for (char16_t c : text) {
        out.push_back(static_cast<unsigned char>(c & 0xFF));
        out.push_back(static_cast<unsigned char>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// A caller's generator whose second block repeats its first: the result of
// that request.
int32_t forced_repeat() {
    script_start();
    queue_repeat();
    drbg_handle h{};
    if (CypDrbgInit(&h, nullptr, kKey.data(), 16, kSeed.data(), 16) != 0) return 1;
    unsigned char out[32];
    int32_t rc = CypDrbgGetRandBytes(&h, out, sizeof out);
    CypDrbgCleanup(&h);
    script_stop();
    return rc;
}

const std::u16string kReport =
    u"FIPS Error: x931_get_random_bytes: RNG returned the same sequence of bytes on "
    u"consecutive requests.";

TEST(X931Report, RepeatedBlockReachesTheDaemonOnlyWithTheFipsSetting) {
    CX_REQUIRE_DAEMON();
    const cx::test::Bytes expected = utf16le_z(kReport + u"\n");
    for (bool enabled : {true, false}) {
        write_fips_setting(enabled);
        cx::test::ChildResult r = cx::test::run_in_child([&] {
            cx::test::FakeDaemon daemon(cx::kCryptdPipeName);
            int32_t rc = forced_repeat();
            if (rc != -999) {
                std::printf("result %d\n", rc);
                return 2;
            }
            int reports = 0;
            for (const cx::test::FakeRequest &q : daemon.requests()) {
                if (q.word0 != cx::CRYPTD_CTRL_CMD_ID_FIPS_ENTER_ERROR_MODE_REQ) continue;
                ++reports;
                if (q.payload != expected) {
                    std::printf("payload %s\n", cx::test::to_hex(q.payload).c_str());
                    return 3;
                }
            }
            std::printf("%d report(s)\n", reports);
            return reports == (enabled ? 1 : 0) ? 0 : 4;
        });
        EXPECT_EQ(r.exit_code, 0) << "FIPS setting " << enabled << ": " << r.out;
    }
}

TEST(X931Report, RealDaemonEntersTheErrorMode) {
    CX_REQUIRE_DAEMON();
    write_fips_setting(true);
    cx::test::ChildResult r = cx::test::run_in_child([] {
        cx::test::DaemonProcess daemon;
        if (!daemon.start()) return 1;
        int32_t rc = forced_repeat();
        if (rc != -999) {
            std::printf("result %d\n", rc);
            return 2;
        }
        // The daemon records the error mode and its message in the settings.
        if (cx::FipsRegIsErrorMode() != 1) return 3;
        std::string hive = cx::test::read_settings_store();
        std::printf("%s\n", hive.c_str());
        return hive.find(cx::text::utf16_to_utf8(kReport)) != std::string::npos ? 0 : 4;
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

}  // namespace
