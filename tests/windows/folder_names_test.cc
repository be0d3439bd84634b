// The programs and the library installed in folders whose names are not
// ASCII: what OpenSSL is handed still names the folder (the file-system code
// page, or the short name where that cannot hold it), so FIPS mode comes up.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "win_process.h"

namespace {

namespace fs = std::filesystem;

struct ProgramRun {
    DWORD exit_code = 0xFFFFFFFF;
    std::string out;
};

// The program by its long wide name, so that the process sees that name as
// its own (a narrow or short name would hide what is tested).
ProgramRun run_wide(const fs::path &program, const std::wstring &args) {
    ProgramRun run;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return run;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION process;
    const bool started = cx::test::start_wide(program.wstring(), args, write_end,
                                              program.parent_path().wstring().c_str(), &process);
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return run;
    }
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) run.out.append(buf, n);
    CloseHandle(read_end);
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &run.exit_code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return run;
}

TEST(FolderNames, SelftestInFipsModePassesInFoldersWithNonAsciiNames) {
    const fs::path bin = fs::path(CXCRYPT_CLI_FILE).parent_path();
    const fs::path app_files = fs::path(CXCRYPT_FIPS_APP_FILES_DIR);
    // One name the ANSI code page holds, one it cannot (short name), with a space.
    for (const wchar_t *name : {L"C:\\Pr\u00fcfung", L"C:\\\u65e5\u672c\u8a9e \u30c6\u30b9\u30c8"}) {
        const fs::path dir(name);
        const std::u8string shown = dir.u8string();
        SCOPED_TRACE(std::string(shown.begin(), shown.end()));
        fs::remove_all(dir);
        ASSERT_TRUE(fs::create_directories(dir));
        for (const char *f : {"cxcrypt.exe", "CXCryptDLL.dll", "libcrypto-3-x64.dll", "libssl-3-x64.dll"})
            fs::copy_file(bin / f, dir / f);
        for (const char *f : {"fips.dll", "fipsmodule.cnf", "legacy.dll"}) fs::copy_file(app_files / f, dir / f);

        ProgramRun run = run_wide(dir / "cxcrypt.exe", L"selftest --fips-mode");
        EXPECT_EQ(run.exit_code, 0u) << run.out;
        EXPECT_NE(run.out.find("selftest: 21 passed, 0 failed"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Failed to load FIPS provider"), std::string::npos) << run.out;
        fs::remove_all(dir);
    }
}

}  // namespace
