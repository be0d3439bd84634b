// cxcrypt reg against this test's own settings store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "settings/registry.h"
#include "support/child.h"
#include "support/cli_run.h"
#include "support/test_main.h"

namespace {

namespace os = cx::os;

// Runs the CLI as a child process with "reg" put in front of the given words. The list is taken by
// value, so the insert changes a private copy and callers can pass a literal. An empty list gives
// a bare "cxcrypt reg".
cx::test::ChildResult reg(std::vector<std::string> args) {
    args.insert(args.begin(), "reg");
    return cx::test::run_program(CXCRYPT_CLI_FILE, args);
}

// Reads the store in binary mode, so tests can tell CR LF from LF and compare exact bytes. A
// missing store gives an empty string, not a failure.
std::string hive_text() {
    std::ifstream in(os::reg_hive_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::string kFips = "HKLM\\software\\Brisane\\Calyxo\\KA_FIPS";

TEST(CliReg, AddQueryDeleteRoundTrip) {
    // Starts with no store, whatever an earlier test left at this path. The result of unlink is
    // ignored because an absent file is just as good.
    unlink(os::reg_hive_path().c_str());
    auto r = reg({"add", kFips, "/v", "enabled", "/t", "REG_DWORD", "/d", "1", "/f"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "The operation completed successfully.\n");
    // Data that looks like a path or a switch is data.
    EXPECT_EQ(reg({"add", kFips, "-v", "Path", "/d", "/usr/lib/x \"q\""}).exit_code, 0);
    EXPECT_EQ(reg({"add", kFips, "/v", "dash", "/d", "-abc", "/f"}).exit_code, 0);
    // The type name is accepted in lower case and the digits in mixed case. The key Sub does not
    // exist yet; add makes it.
    EXPECT_EQ(reg({"add", kFips + "\\Sub", "/v", "b", "/t", "reg_binary", "/d", "01ABff"}).exit_code, 0);
    // 0x100000000 is 2^32, one more than 32 bits can hold, so a value cut to a DWORD would come
    // back as 0.
    EXPECT_EQ(reg({"add", kFips, "/v", "q", "/t", "REG_QWORD", "/d", "0x100000000"}).exit_code, 0);
    // The C++ literal holds a backslash followed by a zero, the two characters that part the
    // strings "a" and "b" on the command line and again in the query output.
    EXPECT_EQ(reg({"add", kFips, "/v", "m", "/t", "REG_MULTI_SZ", "/d", "a\\0b"}).exit_code, 0);

    r = reg({"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Brisane\\Calyxo\\KA_FIPS"});
    EXPECT_EQ(r.exit_code, 0);
    // Values come in the order they were added. The heading keeps the upper-case SOFTWARE of the
    // question, although the store spells it in lower case, and the subkey is listed by path
    // without its values.
    EXPECT_EQ(r.out,
              "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Brisane\\Calyxo\\KA_FIPS\n"
              "    enabled    REG_DWORD    0x1\n"
              "    Path    REG_SZ    /usr/lib/x \"q\"\n"
              "    dash    REG_SZ    -abc\n"
              "    q    REG_QWORD    0x100000000\n"
              "    m    REG_MULTI_SZ    a\\0b\n"
              "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Brisane\\Calyxo\\KA_FIPS\\Sub\n\n");
    // The store holds "Sub" and "b". Both names are found regardless of case, and the value is
    // printed under the name as it was asked for, B.
    r = reg({"query", kFips + "\\sub", "/v", "B"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("    B    REG_BINARY    01ABFF\n"), std::string::npos) << r.out;
    // The file keeps the spelling of the first add, with the long root name in place of HKLM, and
    // the later adds left the first value directly under its key line.
    EXPECT_NE(hive_text().find(
                  "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n\"enabled\"=dword:00000001\r\n"),
              std::string::npos);

    EXPECT_EQ(reg({"delete", kFips, "/v", "Path", "/f"}).exit_code, 0);
    EXPECT_EQ(reg({"query", kFips, "/v", "Path"}).exit_code, 1);
    // Removing the subkey must leave its parent alone, which the last query of "enabled" confirms.
    EXPECT_EQ(reg({"delete", kFips + "\\Sub", "/f"}).exit_code, 0);
    EXPECT_EQ(reg({"query", kFips + "\\Sub"}).exit_code, 1);
    EXPECT_EQ(reg({"query", kFips, "/v", "enabled"}).exit_code, 0);
}

TEST(CliReg, ChangesNothingWithoutForceWhenNotAsked) {
    unlink(os::reg_hive_path().c_str());
    ASSERT_EQ(reg({"add", kFips, "/v", "enabled", "/t", "REG_DWORD", "/d", "1", "/f"}).exit_code, 0);
    std::string before = hive_text();
    // Tests run without a terminal on standard input: no one can say yes.
    if (isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal";
    // Replacing an existing value needs a yes, just like the two deletions below. With nobody to
    // answer, the command gives up with status 1, the status of a failed operation rather than of
    // wrong usage.
    EXPECT_EQ(reg({"add", kFips, "/v", "enabled", "/t", "REG_DWORD", "/d", "0"}).exit_code, 1);
    EXPECT_EQ(reg({"delete", kFips, "/v", "enabled"}).exit_code, 1);
    EXPECT_EQ(reg({"delete", kFips}).exit_code, 1);
    EXPECT_EQ(hive_text(), before);
}

TEST(CliReg, RefusesBadInputWithUsageStatus) {
    unlink(os::reg_hive_path().c_str());
    // The first element spells out its type so that the braced lists after it can convert to it.
    // Among the cases, 4294967296 is 2^32, one past the largest DWORD, "abc" has half a byte too
    // many, and /d comes without /v or /ve to say which value it is for.
    for (std::vector<std::string> args : {std::vector<std::string>{"add", "HKCU\\x"},
                                          {"add", "HKLM\\x", "/v", "d", "/t", "REG_DWORD", "/d", "4294967296"},
                                          {"add", "HKLM\\x", "/v", "d", "/t", "REG_DWORD", "/d", "-1"},
                                          {"add", "HKLM\\x", "/v", "b", "/t", "REG_BINARY", "/d", "abc"},
                                          {"add", "HKLM\\x", "/v", "d", "/t", "REG_WORD"},
                                          {"add", "HKLM\\x", "/v"},
                                          {"add", "HKLM\\x", "/d", "1"},
                                          {"delete", "HKLM", "/f"},
                                          {"export", "HKLM\\x"},
                                          {"frobnicate", "HKLM\\x"},
                                          {}}) {
        auto r = reg(args);
        // The bare "reg" case has no first word, so args[0] may be read only after the check for
        // an empty list.
        EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "" : args[0]) << " " << args.size();
    }
    // Usage errors are found before the store is touched: none of these commands may have created
    // it.
    EXPECT_EQ(access(os::reg_hive_path().c_str(), F_OK), -1);
}

TEST(CliReg, NamesAMalformedStoreAndLeavesItAlone) {
    {
        // The block closes the stream, and so flushes it, before the child process reads the
        // store.
        std::ofstream out(os::reg_hive_path(), std::ios::trunc);
        out << "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\a]\n\"x\"=dword:zz\n";
    }
    std::string before = hive_text();
    auto r = reg({"query", "HKLM\\a"});
    EXPECT_EQ(r.exit_code, 1);
    // An add that took the unreadable store for an empty one would replace it with a fresh file
    // and lose what was there.
    EXPECT_EQ(reg({"add", "HKLM\\a", "/v", "y", "/d", "1", "/f"}).exit_code, 1);
    EXPECT_EQ(hive_text(), before);
}

// The shipped example store keeps its notes through changes: turning the
// FIPS setting on adds its one line, and turning it off again (deleting the
// value) gives back the example as shipped.
TEST(CliReg, ChangesKeepTheExampleStoresComments) {
    std::string example;
    {
        std::ifstream in(CXCRYPT_EXAMPLE_STORE, std::ios::binary);
        example.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Guards the comparisons below: if the example could not be read, the string would be empty
    // and they would prove nothing about its comments.
    ASSERT_NE(example.find("; Settings store of the CXCrypt library"), std::string::npos);
    // The temporary stream is closed at the end of this statement, so the whole example is on disk
    // before the CLI runs.
    std::ofstream(os::reg_hive_path(), std::ios::binary | std::ios::trunc) << example;

    ASSERT_EQ(reg({"add", kFips, "/v", "enabled", "/t", "REG_DWORD", "/d", "1", "/f"}).exit_code, 0);
    std::string changed = hive_text();
    const std::string added = "\"enabled\"=dword:00000001\n";
    // The line itself, not the commented-out one of the example.
    size_t at = changed.find("\n" + added);
    ASSERT_NE(at, std::string::npos) << changed;
    // The search matched the line end before the new line as well; stepping over it puts the
    // position on the first byte of the added text.
    ++at;
    // Cuts the added line out again. What is left must equal the example byte for byte, so the key
    // line was already there and the new line ends in LF like its surroundings.
    EXPECT_EQ(changed.substr(0, at) + changed.substr(at + added.size()), example);
    auto r = reg({"query", kFips, "/v", "enabled"});
    EXPECT_NE(r.out.find("REG_DWORD    0x1"), std::string::npos) << r.out;

    ASSERT_EQ(reg({"delete", kFips, "/v", "enabled", "/f"}).exit_code, 0);
    EXPECT_EQ(hive_text(), example);
}

TEST(CliReg, ExportThenImport) {
    unlink(os::reg_hive_path().c_str());
    ASSERT_EQ(reg({"add", kFips, "/v", "enabled", "/t", "REG_DWORD", "/d", "7", "/f"}).exit_code, 0);
    std::string file = cx::test::scratch_dir() + "/fips.reg";
    ASSERT_EQ(reg({"export", "HKLM\\software\\Brisane", file, "/y"}).exit_code, 0);
    ASSERT_EQ(reg({"delete", "HKLM\\software", "/f"}).exit_code, 0);
    // Shows that the value is really gone, so the 7 found after the import can only come from the
    // exported file.
    EXPECT_EQ(reg({"query", kFips}).exit_code, 1);
    ASSERT_EQ(reg({"import", file}).exit_code, 0);
    auto r = reg({"query", kFips, "/v", "enabled"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("REG_DWORD    0x7"), std::string::npos);
    EXPECT_EQ(reg({"import", cx::test::scratch_dir() + "/missing.reg"}).exit_code, 1);
}

// Does what reg() does, but through run_cli, whose result also carries the error output that the
// tests below check.
cx::test::CliRun reg_run(std::vector<std::string> args) {
    args.insert(args.begin(), "reg");
    return cx::test::run_cli(CXCRYPT_CLI_FILE, args);
}

TEST(CliReg, HelpOfEachVerb) {
    for (const char *verb : {"query", "add", "delete", "export", "import"}) {
        for (const char *help : {"--help", "/?", "-h"}) {
            cx::test::CliRun r = reg_run({verb, help});
            EXPECT_EQ(r.exit_code, 0) << verb << " " << help;
            // Searching backwards from position 0 can match only at the very start, so the usage
            // line must be the first thing printed.
            EXPECT_EQ(r.out.rfind(std::string("Usage:\n  cxcrypt reg ") + verb + " ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("CXCRYPT_REGISTRY"), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
    EXPECT_EQ(reg_run({"query", kFips, "/?"}).exit_code, 0);
}

TEST(CliReg, DefaultValueFirstPromptsNameTheirSwitchAndOpenFailuresSayWhy) {
    unlink(os::reg_hive_path().c_str());
    // The names are added in neither alphabetical order nor with the default first, so the output
    // below shows both rules: the default value leads, the others keep the order of adding.
    for (std::vector<std::string> add : {std::vector<std::string>{"/v", "zeta", "/d", "z"},
                                         {"/ve", "/d", "the default"},
                                         {"/v", "alpha", "/d", "a"}}) {
        // Completes the command around the switches: the first round runs "reg add", the key, then
        // /v zeta /d z /f.
        add.insert(add.begin(), {"add", kFips});
        add.push_back("/f");
        ASSERT_EQ(reg_run(add).exit_code, 0);
    }
    cx::test::CliRun q = reg_run({"query", kFips});
    EXPECT_EQ(q.out,
              "\nHKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS\n"
              "    (Default)    REG_SZ    the default\n"
              "    zeta    REG_SZ    z\n"
              "    alpha    REG_SZ    a\n\n");

    // run_cli gives /dev/null for standard input: nobody is there to say yes.
    std::string file = cx::test::scratch_dir() + "/exported.reg";
    // Makes the file that the next export, run without /y, would have to replace.
    ASSERT_EQ(reg_run({"export", kFips, file, "/y"}).exit_code, 0);
    cx::test::CliRun again = reg_run({"export", kFips, file});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("use /y to go ahead"), std::string::npos) << again.err;
    cx::test::CliRun del = reg_run({"delete", kFips, "/v", "zeta"});
    EXPECT_NE(del.err.find("use /f to go ahead"), std::string::npos) << del.err;

    for (const std::string &bad : {std::string("nope.reg"), cx::test::scratch_dir()}) {
        cx::test::CliRun r = reg_run({"import", bad});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "ERROR: Cannot open " + bad + ": " +
                             (bad == "nope.reg" ? "No such file or directory" : "Is a directory") + ".\n");
    }
}

}  // namespace

namespace {

// cxcrypt status shows the settings after their ranges, the error mode with
// its message, and where the files and objects live.
TEST(CliStatus, ShowsSettingsAfterTheirRanges) {
    {
        // Two of the daemon's numbers lie outside what status accepts: EntropyTokenMode 3 is shown
        // as 0 and DrbgReseedMinutes 0 as 1, while enabled=7 is shown as stored.
        std::ofstream hive(os::reg_hive_path(), std::ios::binary | std::ios::trunc);
        hive << "Windows Registry Editor Version 5.00\r\n\r\n"
                "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
                "\"enabled\"=dword:00000001\r\n\"ErrorMode\"=dword:00000001\r\n"
                "\"ErrorModeMsg\"=\"FIPS Error: RSA self-test failed.\"\r\n\r\n"
                "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_CXCRYPTD]\r\n"
                "\"enabled\"=dword:00000007\r\n\"EntropyTokenMode\"=dword:00000003\r\n"
                "\"DrbgReseedMinutes\"=dword:00000000\r\n";
    }
    cx::test::ChildResult r = cx::test::run_program(CXCRYPT_CLI_FILE, {"status"});
    // Looks for each piece on its own, so the order of the lines is not checked.
    // CXCRYPT_RUNTIME_DIR must be set in the environment, since the result of getenv goes straight
    // into a string.
    for (const std::string &line :
         {"settings file:   " + os::reg_hive_path(), std::string("FIPS setting:    on"),
          std::string("FIPS error mode: on (FIPS Error: RSA self-test failed.)"),
          std::string("daemon settings: enabled=7 EntropyTokenMode=0 DrbgReseedMinutes=1"),
          "runtime folder:  " + std::string(getenv("CXCRYPT_RUNTIME_DIR")),
          std::string("/logs/fips/CryptdLog.txt"), std::string("/logs/fips/CryptdMsg.txt"),
          std::string("daemon:          not answering")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " missing from:\n" << r.out;
    // No daemon runs for this test: 3, the daemon does not answer.
    EXPECT_EQ(r.exit_code, 3);

    unlink(os::reg_hive_path().c_str());
    r = cx::test::run_program(CXCRYPT_CLI_FILE, {"status"});
    EXPECT_NE(r.out.find("FIPS setting:    off\nFIPS error mode: off\n"
                         "daemon settings: none (KA_CXCRYPTD absent)\n"),
              std::string::npos)
        << r.out;
}

}  // namespace
