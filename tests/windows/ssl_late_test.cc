// CXCryptDLL.dll loads in a folder without libssl: libssl is bound at the
// first TLS call, from the folder once it is there.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child.h"
#include "support/test_main.h"

namespace {

namespace fs = std::filesystem;

TEST(SslLateBinding, LibraryLoadsWithoutLibsslAndBindsItAtTheFirstTlsCall) {
    const fs::path bin = fs::path(CXCRYPT_LIBRARY_FILE).parent_path();
    const fs::path dir = fs::path(cx::test::scratch_dir()) / "host";
    fs::create_directories(dir);
    for (const fs::path &from :
         {fs::path(SSL_LATE_HOST), fs::path(CXCRYPT_LIBRARY_FILE), bin / "libcrypto-3-x64.dll"})
        fs::copy_file(from, dir / from.filename(), fs::copy_options::overwrite_existing);
    const std::string host = (dir / fs::path(SSL_LATE_HOST).filename()).string();
    // Only the host's own folder and the system's: not the build folder that
    // the test's own search path names.
    const std::vector<std::string> env{"PATH=C:\\windows\\system32;C:\\windows", "WINEPATH="};

    cx::test::ChildResult without = cx::test::run_program(host, {"without"}, env);
    EXPECT_EQ(without.exit_code, 0) << without.out;

    fs::copy_file(bin / "libssl-3-x64.dll", dir / "libssl-3-x64.dll", fs::copy_options::overwrite_existing);
    cx::test::ChildResult with = cx::test::run_program(host, {"with"}, env);
    EXPECT_EQ(with.exit_code, 0) << with.out;
}

// A libssl planted in the working folder and in a folder on PATH is never
// mapped by the library's late binding, with or without libssl of its own
// beside the host.
TEST(SslLateBinding, PlantedLibsslInTheWorkingFolderOrOnPathIsNeverLoaded) {
    const fs::path bin = fs::path(CXCRYPT_LIBRARY_FILE).parent_path();
    const fs::path scratch = fs::absolute(cx::test::scratch_dir());
    const fs::path dir = scratch / "app";
    const fs::path work = scratch / "work";
    const fs::path on_path = scratch / "on-path";
    const fs::path mark = scratch / "planted-dll-ran";
    for (const fs::path &d : {dir, work, on_path}) fs::create_directories(d);
    for (const fs::path &from :
         {fs::path(SSL_LATE_HOST), fs::path(CXCRYPT_LIBRARY_FILE), bin / "libcrypto-3-x64.dll"})
        fs::copy_file(from, dir / from.filename(), fs::copy_options::overwrite_existing);
    for (const fs::path &d : {work, on_path})
        fs::copy_file(PLANTED_LIBSSL, d / "libssl-3-x64.dll", fs::copy_options::overwrite_existing);
    const std::string host = (dir / fs::path(SSL_LATE_HOST).filename()).string();
    const std::vector<std::string> env{"PATH=" + on_path.string() + ";C:\\windows\\system32;C:\\windows",
                                       "WINEPATH=", "CXCRYPT_PLANTED_MARK=" + mark.string()};

    // The planted file does mark itself when something loads it.
    {
        SetEnvironmentVariableA("CXCRYPT_PLANTED_MARK", mark.string().c_str());
        HMODULE planted = LoadLibraryW((work / "libssl-3-x64.dll").wstring().c_str());
        ASSERT_NE(planted, nullptr);
        FreeLibrary(planted);
        ASSERT_TRUE(fs::exists(mark)) << "the planted DLL left no mark";
        fs::remove(mark);
        SetEnvironmentVariableA("CXCRYPT_PLANTED_MARK", nullptr);
    }

    const fs::path before = fs::current_path();
    fs::current_path(work);
    cx::test::ChildResult without = cx::test::run_program(host, {"without"}, env);
    fs::copy_file(bin / "libssl-3-x64.dll", dir / "libssl-3-x64.dll", fs::copy_options::overwrite_existing);
    cx::test::ChildResult with = cx::test::run_program(host, {"with"}, env);
    fs::current_path(before);

    EXPECT_EQ(without.exit_code, 0) << without.out;
    EXPECT_EQ(with.exit_code, 0) << with.out;
    EXPECT_FALSE(fs::exists(mark)) << "a TLS call mapped the libssl planted in the working folder or on PATH";
}

}  // namespace
