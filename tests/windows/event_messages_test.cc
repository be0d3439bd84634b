// cxcryptd.exe holds the Event Log message table its registration names:
// each id the daemon reports has its text (the line itself), and its
// severity gives the event's type.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "cxcryptd_messages.h"

namespace {

TEST(EventMessages, EveryIdHasItsLineAndTheTypeItsSeverityGives) {
    HMODULE daemon = LoadLibraryExA(CXCRYPT_DAEMON_FILE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(daemon, nullptr);
    const struct {
        DWORD id;
        DWORD severity;  // 1 information, 2 warning, 3 error
    } ids[] = {{CXCRYPTD_STARTED, 1},
               {CXCRYPTD_STOPPED, 1},
               {CXCRYPTD_ERROR_MODE_ENTERED, 3},
               {CXCRYPTD_ERROR_MODE_LEFT, 1},
               {CXCRYPTD_SETTINGS_REFUSED, 2},
               {CXCRYPTD_IN_ERROR_MODE, 2},
               {CXCRYPTD_FAILURE, 3},
               {CXCRYPTD_NOTICE, 1}};
    DWORD previous = 0;
    for (const auto &m : ids) {
        SCOPED_TRACE(m.id);
        EXPECT_EQ(m.id >> 30, m.severity);
        EXPECT_GT(m.id & 0xFFFF, previous & 0xFFFF) << "event ids are distinct";
        previous = m.id;
        char text[256];
        const char *line = "a line of the daemon";
        DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(line)};
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, daemon, m.id, 0x409,
                                 text, sizeof text, reinterpret_cast<va_list *>(args));
        ASSERT_GT(n, 0u) << "no message " << m.id << " (error " << GetLastError() << ")";
        EXPECT_EQ(std::string(text, n), std::string(line) + "\r\n");
    }
    FreeLibrary(daemon);
}

}  // namespace
