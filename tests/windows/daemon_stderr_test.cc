// cxcryptd --foreground with its standard error in a file: each line reaches
// the file as it is logged, while the daemon runs, not at its exit; the start
// line names the account the daemon runs as.
#include <windows.h>
#define SECURITY_WIN32
#include <secext.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/system.h"
#include "support/daemon_process.h"
#include "support/test_main.h"
#include "win_process.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DaemonStandardError, LinesReachAFileWhileTheDaemonRuns) {
    const fs::path log = fs::path(cx::test::scratch_dir()) / "daemon-stderr.txt";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileW(log.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::wstring args = L"--foreground --runtime-dir \"" + fs::path(cx::os::runtime_dir()).wstring() + L"\"";
    if (const char *registry = cx::os::secure_env("CXCRYPT_REGISTRY"))
        args += L" --registry \"" + fs::path(registry).wstring() + L"\"";
    PROCESS_INFORMATION process;
    ASSERT_TRUE(cx::test::start_wide(fs::path(cx::test::daemon_path()).wstring(), args, file, nullptr, &process));
    CloseHandle(file);

    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen && std::chrono::steady_clock::now() < deadline &&
           WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
        seen = read_file(log).find("cxcryptd: started: ") != std::string::npos;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const bool running = WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    EXPECT_TRUE(running) << read_file(log);
    EXPECT_TRUE(seen) << "no start line in the file while the daemon ran: " << read_file(log);

    // This process's account (the daemon's, here), as DOMAIN\name.
    char account[512];
    ULONG account_len = sizeof account;
    ASSERT_TRUE(GetUserNameExA(NameSamCompatible, account, &account_len));
    // The log shows a backslash escaped, as it shows every text it is given.
    std::string shown;
    for (const char *c = account; *c != '\0'; ++c) shown += *c == '\\' ? std::string("\\\\") : std::string(1, *c);
    EXPECT_NE(read_file(log).find(" as " + shown + " (uid "), std::string::npos) << read_file(log);
}

}  // namespace
