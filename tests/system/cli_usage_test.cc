// The command line as a script author meets it: a typo is never success,
// every message starts with "cxcrypt: ", status --json parses, and the
// smaller conventions of the standard tools hold.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/test_main.h"

namespace cx {
namespace {

namespace fs = std::filesystem;
using test::CliRun;

// Runs cxcrypt with given arguments and input through cxcrypt(), and compares the exit code,
// standard output and standard error in the returned CliRun with what a script would rely on.
// Usage errors must give 2, while a failed write or a refused job gives 1. Some tests take the
// expected result from sha256sum or have python3 read the output, and skip where that tool is not
// installed. Files go under the scratch folder, and the reg test empties the settings store before
// using it.
bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

CliRun cxcrypt(const std::vector<std::string> &args, const test::CliInput &in = {}) {
    return test::run_cli(CXCRYPT_CLI_FILE, args, in);
}

// Every line of standard error starts "cxcrypt: ".
void expect_prefixed(const std::string &err, const std::string &what) {
    std::istringstream lines(err);
    // getline drops the newline, so the last line's ending adds no empty line, but a blank line
    // between messages fails. Empty err passes with nothing compared, which is why callers also
    // check the first line themselves.
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("cxcrypt: ", 0), 0u) << what << ": " << err;
}

// The option loop below runs over these names, so a new command is covered only once it is added
// here. reg is not among them: its options in these tests begin with a slash.
const std::vector<std::string> kCommands = {"selftest", "dgst", "hmac",   "enc",   "dec",
                                            "x509",     "rand", "status", "trace", "genrsa"};

TEST(CliUsage, AnUnknownOptionInAnySpellingIsAUsageError) {
    for (const std::string &command : kCommands) {
        // Several of these start like something valid: -hexdump extends -hex, which rand accepts.
        // Matching by prefix, or reading the first letter as a short option with an attached
        // value, would let them through.
        for (const std::string option : {"-hmac", "-hash", "-hexdump", "-hmm", "--bogus", "-Z"}) {
            std::string line = command + " " + option;
            // rand takes 4 as its count, so there the option is the only thing wrong with the
            // command line.
            CliRun r = cxcrypt({command, option, "4"});
            EXPECT_EQ(r.exit_code, 2) << line;
            EXPECT_EQ(r.out, "") << line;
            // The closing quote and newline in the expected text pin the whole option: a message
            // naming just '-h' for -hexdump would not match.
            EXPECT_EQ(r.err.rfind("cxcrypt: unknown option '" + option + "'\n", 0), 0u) << line << ": " << r.err;
            expect_prefixed(r.err, line);
        }
    }
    // As OpenSSL's users type it.
    CliRun r = cxcrypt({"dgst", "-hmac", "secret", "/dev/null"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "cxcrypt: unknown option '-hmac'\ncxcrypt: see 'cxcrypt dgst --help'\n");
    // Known single-dash long names and a short option's attached value still work.
    EXPECT_EQ(cxcrypt({"rand", "-hex", "4"}).exit_code, 0);
    EXPECT_EQ(cxcrypt({"genrsa", "-e3", "-q", "512"}).exit_code, 0);
}

TEST(CliUsage, EveryUsageMessageStartsWithTheProgramsName) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    // The first four cases fix the complete first line. The last two give only the prefix, so
    // their wording may change freely.
    const Case cases[] = {
        {{}, "cxcrypt: a command is needed\n"},
        {{"bogus"}, "cxcrypt: unknown command 'bogus'\n"},
        {{"rand", "--no-such-option", "4"}, "cxcrypt: unknown option '--no-such-option'\n"},
        {{"rand", "4", "5"}, "cxcrypt: unexpected argument '5'\n"},
        {{"rand"}, "cxcrypt: "},
        {{"trace", "maybe"}, "cxcrypt: "},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += " " + a;
        CliRun r = cxcrypt(c.args);
        EXPECT_EQ(r.exit_code, 2) << line;
        EXPECT_EQ(r.err.rfind(c.first_line, 0), 0u) << line << ": " << r.err;
        expect_prefixed(r.err, line);
    }
}

TEST(CliUsage, HelpAndVersionEndTheirLinesAndTellAFailedWrite) {
    for (const std::string command : {"status", "genrsa", "rand", "dgst"}) {
        CliRun r = cxcrypt({command, "--help"});
        EXPECT_EQ(r.exit_code, 0) << command;
        // This has to be an ASSERT, since back() on an empty string is undefined.
        ASSERT_FALSE(r.out.empty()) << command;
        EXPECT_EQ(r.out.back(), '\n') << command;
    }
    // Placed after the help loop so that those checks still run where the device does not exist.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full";
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--version"}, {"status", "--help"}}) {
        // /dev/full can be opened but refuses each write, so the error may not show until buffered
        // text is flushed. The exit code must therefore be settled after that flush.
        CliRun r = cxcrypt(args, test::CliInput().append_to("/dev/full"));
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.err, "cxcrypt: write error: No space left on device\n") << args[0];
    }
}

TEST(CliStatus, JsonHoldsEveryFieldOfTheTextWithTheSameExitCode) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
    CliRun text = cxcrypt({"status"});
    // The temporary stream is destroyed at the end of the next statement, which flushes and closes
    // the file before python3 opens it.
    const std::string json_file = test::scratch_dir() + "/status.json";
    { std::ofstream(json_file) << cxcrypt({"status", "--json"}).out; }
    // A CliRun for the exit code alone. Text and JSON come from separate runs, so the state that
    // status reports must stay the same between them.
    CliRun again = cxcrypt({"status", "--json"});
    EXPECT_EQ(again.exit_code, text.exit_code);
    // Python's json reads it; every field's name is there, and the values
    // agree with the text.
    const std::string script =
        "import json, sys\n"
        "d = json.load(open(sys.argv[1]))\n"
        "names = ['version', 'library', 'settings_file', 'settings_store', 'settings_store_detail',\n"
        "         'fips_setting', 'fips_error_mode', 'fips_error_mode_message', 'daemon_settings',\n"
        "         'runtime_folder', 'request_tracing', 'fips_tls_suites', 'tls_warning', 'fips_tls_missing',\n"
        "         'log_file', 'message_file', 'pipe', 'readiness_event', 'daemon', 'daemon_reason',\n"
        "         'daemon_account', 'exchange_ms', 'daemon_state', 'to_leave_it', 'exit_code']\n"
        "missing = [n for n in names if n not in d]\n"
        "print('missing=' + ','.join(missing))\n"
        "print('version=' + d['version'])\n"
        "print('fips_setting=' + str(d['fips_setting']))\n"
        "print('suites=' + ' '.join(d['fips_tls_suites']))\n"
        "print('exit_code=' + str(d['exit_code']))\n";
    // With -c, the argument after the script becomes sys.argv[1]. The script indexes some fields
    // directly, so the lack of one of those ends it with a KeyError and a nonzero exit code.
    CliRun parsed = test::run_cli("/usr/bin/python3", {"-c", script, json_file});
    ASSERT_EQ(parsed.exit_code, 0) << parsed.err << test::read_file(json_file);
    // The newline makes this match only an empty list: "missing=pipe" would not contain it.
    EXPECT_TRUE(contains(parsed.out, "missing=\n")) << parsed.out;
    // Returns the rest of the line after the label, or "?" if the label is absent. Labels include
    // their padding: "version:" and nine spaces are 17 characters, so a label at offset 0 has its
    // value at 17. Changing the column width of the text output therefore breaks these lookups.
    auto text_value = [&](const std::string &label) {
        size_t at = text.out.find(label);
        if (at == std::string::npos) return std::string("?");
        at += label.size();
        return text.out.substr(at, text.out.find('\n', at) - at);
    };
    EXPECT_TRUE(contains(parsed.out, "version=" + text_value("version:         ") + "\n")) << parsed.out;
    // Python prints a JSON true as True, so "on" is translated before comparing, and other text
    // counts as False.
    EXPECT_TRUE(contains(parsed.out, std::string("fips_setting=") +
                                         (text_value("FIPS setting:    ") == "on" ? "True" : "False") + "\n"))
        << parsed.out;
    EXPECT_TRUE(contains(parsed.out, "suites=" + text_value("FIPS TLS suites: ") + "\n")) << parsed.out;
    EXPECT_TRUE(contains(parsed.out, "exit_code=" + std::to_string(text.exit_code) + "\n")) << parsed.out;
}

TEST(CliDgst, TagLinesAsSha256sumAndChecksOnlyLinesOfTheDigestInUse) {
    if (access("/usr/bin/sha256sum", X_OK) != 0) GTEST_SKIP() << "needs sha256sum";
    const std::string dir = test::scratch_dir() + "/tag";
    fs::create_directories(dir);
    std::ofstream(dir + "/f") << "hello\n";
    // Both tools run inside dir, so the bare name f appears in both outputs and they can be
    // compared byte for byte.
    CliRun ours = cxcrypt({"dgst", "--tag", "f"}, test::in_dir(dir));
    EXPECT_EQ(ours.exit_code, 0);
    EXPECT_EQ(ours.out, test::run_cli("/usr/bin/sha256sum", {"--tag", "f"}, test::in_dir(dir)).out);
    std::ofstream(dir + "/sums256") << ours.out;
    EXPECT_EQ(cxcrypt({"dgst", "-c", "sums256"}, test::in_dir(dir)).out, "f: OK\n");
    // A SHA1 line under SHA-256 is no line of this check, as for sha256sum.
    std::ofstream(dir + "/sums1") << cxcrypt({"dgst", "--sha1", "--tag", "f"}, test::in_dir(dir)).out;
    CliRun other = cxcrypt({"dgst", "-c", "sums1"}, test::in_dir(dir));
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_EQ(other.exit_code, test::run_cli("/usr/bin/sha256sum", {"-c", "sums1"}, test::in_dir(dir)).exit_code);
    EXPECT_TRUE(contains(other.err, "no properly formatted checksum lines found")) << other.err;
    // The same file passes once --sha1 is named, so the refusal above came from the choice of
    // digest and not from a malformed line.
    EXPECT_EQ(cxcrypt({"dgst", "--sha1", "-c", "sums1"}, test::in_dir(dir)).out, "f: OK\n");
}

TEST(CliReg, TakesAPipedAnswerAsRegExeDoes) {
    const std::string key = "HKLM\\software\\Brisane\\Calyxo\\KA_FIPS";
    test::write_settings_store("");
    // /f answers the overwrite question in advance. The later steps build on this value: "n" must
    // leave 1 in place, "y" must replace it with 2, and the delete then removes it.
    ASSERT_EQ(cxcrypt({"reg", "add", key, "/v", "enabled", "/t", "REG_DWORD", "/d", "1", "/f"}).exit_code, 0);
    CliRun no = cxcrypt({"reg", "add", key, "/v", "enabled", "/t", "REG_DWORD", "/d", "2"},
                        test::CliInput().from_pipe("n\n"));
    EXPECT_EQ(no.exit_code, 1);
    EXPECT_TRUE(contains(test::read_settings_store(), "dword:00000001"));
    CliRun yes = cxcrypt({"reg", "add", key, "/v", "enabled", "/t", "REG_DWORD", "/d", "2"},
                         test::CliInput().from_pipe("y\n"));
    EXPECT_EQ(yes.exit_code, 0) << yes.err;
    EXPECT_TRUE(contains(test::read_settings_store(), "dword:00000002"));
    CliRun del = cxcrypt({"reg", "delete", key, "/v", "enabled"}, test::CliInput().from_pipe("yes\n"));
    EXPECT_EQ(del.exit_code, 0) << del.err;
    EXPECT_FALSE(contains(test::read_settings_store(), "\"enabled\""));
}

TEST(CliGenrsa, WarnsAboveSixteenThousandBitsAsOpensslDoes) {
    // The output that cannot be made ends it before any key is made.
    CliRun r = cxcrypt({"genrsa", "99999", "--out", "/nonexistent-folder/key.pem"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "warning: more than 16384 bits is not recommended")) << r.err;
    // The limit itself is still quiet; the warning begins above 16384.
    EXPECT_FALSE(contains(cxcrypt({"genrsa", "16384", "--out", "/nonexistent-folder/key.pem"}).err, "warning"));
}

TEST(CliEnc, ToStandardOutputWholeOrNotAtAll) {
    const std::string key = "000102030405060708090a0b0c0d0e0f";
    // A MiB and a half block from a pipe: nothing reaches standard output.
    std::string data(1024 * 1024 + 8, 'x');
    // The input is 1048584 bytes, which is 65536 whole blocks of 16 and 8 bytes over. Through a
    // pipe the odd length shows only at the end, so output must be held back until then.
    CliRun r = cxcrypt({"enc", "-aes-128-ecb", "-K", key}, test::CliInput().from_pipe(data));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.size(), 0u);
    EXPECT_TRUE(contains(r.err, "nothing was written")) << r.err;
    data.resize(1024 * 1024);
    r = cxcrypt({"enc", "-aes-128-ecb", "-K", key}, test::CliInput().from_pipe(data));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Equal sizes show that no padding is added: a padding block would make it 1048592 bytes.
    EXPECT_EQ(r.out.size(), data.size());
}

}  // namespace
}  // namespace cx
