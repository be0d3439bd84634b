// cxcrypt dgst, hmac, enc and dec against the standard tools they follow:
// sha256sum's lines, checks, messages and exit codes; openssl's MACs and
// enc command lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/test_main.h"

namespace {

namespace fs = std::filesystem;
using cx::test::CliInput;
using cx::test::CliRun;
using cx::test::in_dir;
using cx::test::read_file;
using cx::test::run_cli;

// Takes a full path, since access doesn't search PATH. Tests that need a reference tool skip
// themselves when it isn't installed.
bool have(const char *tool) { return access(tool, X_OK) == 0; }

CliRun cxcrypt(const std::vector<std::string> &args, const CliInput &in = {}) {
    return run_cli(CXCRYPT_CLI_FILE, args, in);
}

// A fresh folder of this test's own, as the working folder of both tools.
std::string fresh_dir(const std::string &name) {
    // The folder is emptied first, so files left by an earlier run can't affect a test that counts
    // entries or expects a name to be missing. Two tests must not use the same name, or one would
    // delete the other's files.
    std::string dir = cx::test::scratch_dir() + "/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

using cx::test::write_file;

// Messages compared with the standard tool's: the same words after the name.
std::string as_sha256sum(std::string err) {
    // Replaces nine characters with eleven and searches on from the same place. The loop ends
    // because the new text doesn't contain the old: "cxcrypt: missing: ..." becomes "sha256sum:
    // missing: ..." and isn't found again.
    for (size_t at = 0; (at = err.find("cxcrypt: ", at)) != std::string::npos;) err.replace(at, 9, "sha256sum: ");
    return err;
}

// Exit code, standard output and messages must all agree. Only the messages of cxcrypt are
// rewritten, so a program name on standard output would show up as a difference.
void expect_same(const CliRun &mine, const CliRun &theirs, const std::string &what) {
    EXPECT_EQ(mine.exit_code, theirs.exit_code) << what;
    EXPECT_EQ(mine.out, theirs.out) << what;
    EXPECT_EQ(as_sha256sum(mine.err), theirs.err) << what;
}

// Names that sum lines must escape, one that messages must quote, a folder
// and a missing file.
const std::vector<std::string> kAwkwardNames = {"plain",     "back\\slash", "new\nline", "carriage\rreturn",
                                                "it's here", "folder",      "missing"};

// Of the names in the list, "folder" becomes a directory and "missing" is deliberately not
// created. The others get contents that include their own name, so a digest printed beside the
// wrong file is noticed.
std::string awkward_dir(const std::string &name) {
    std::string dir = fresh_dir(name);
    for (const std::string &n : kAwkwardNames) {
        if (n == "folder") {
            fs::create_directory(dir + "/" + n);
        } else if (n != "missing") {
            write_file(dir + "/" + n, "contents of " + n);
        }
    }
    return dir;
}

TEST(CliDgst, PrintsLinesAndMessagesAsSha256sum) {
    if (!have("/usr/bin/sha256sum")) GTEST_SKIP() << "needs sha256sum";
    std::string dir = awkward_dir("dgst_lines");
    std::vector<std::string> names = kAwkwardNames;
    std::vector<std::string> args = {"dgst"};
    args.insert(args.end(), names.begin(), names.end());
    // Both tools run in the same folder with the same relative names, so the names in their output
    // can be compared byte for byte.
    expect_same(cxcrypt(args, in_dir(dir)), run_cli("/usr/bin/sha256sum", names, in_dir(dir)), "files");
    // With no file named, both read standard input.
    expect_same(cxcrypt({"dgst"}, in_dir(dir).from_file(dir + "/plain")),
                run_cli("/usr/bin/sha256sum", {}, in_dir(dir).from_file(dir + "/plain")), "stdin");
}

TEST(CliDgst, Sha256UnlessNamedAndTheLastDigestNamedCounts) {
    std::string dir = fresh_dir("dgst_choice");
    write_file(dir + "/f", "abc");
    struct Case {
        std::vector<std::string> flags;
        const char *tool;
    };
    // The rows mix one and two dashes and put the winning digest last. In the final row three are
    // named and --sha1 decides, so the reference is sha1sum.
    for (const Case &c : std::vector<Case>{{{}, "/usr/bin/sha256sum"},
                                           {{"--sha1"}, "/usr/bin/sha1sum"},
                                           {{"--sha1", "--sha256"}, "/usr/bin/sha256sum"},
                                           {{"-sha256", "-sha512"}, "/usr/bin/sha512sum"},
                                           {{"--sha512", "-sha384", "--sha1"}, "/usr/bin/sha1sum"}}) {
        // Leaves out just this row, so the others are still checked where one of the tools is
        // absent.
        if (!have(c.tool)) continue;
        std::vector<std::string> args = {"dgst"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.push_back("f");
        CliRun mine = cxcrypt(args, in_dir(dir));
        EXPECT_EQ(mine.exit_code, 0) << mine.err;
        EXPECT_EQ(mine.out, run_cli(c.tool, {"f"}, in_dir(dir)).out) << c.tool;
    }
}

TEST(CliDgst, ChecksAsSha256sum) {
    if (!have("/usr/bin/sha256sum")) GTEST_SKIP() << "needs sha256sum";
    std::string dir = awkward_dir("dgst_check");
    write_file(dir + "/changed", "before");
    write_file(dir + "/gone", "soon gone");
    std::vector<std::string> listed = {"plain",     "back\\slash", "new\nline", "carriage\rreturn",
                                       "it's here", "changed",     "gone"};
    std::string sums = run_cli("/usr/bin/sha256sum", listed, in_dir(dir)).out;
    std::string tagged = run_cli("/usr/bin/sha256sum", {"--tag", "plain", "gone"}, in_dir(dir)).out;
    write_file(dir + "/changed", "after");
    fs::remove(dir + "/gone");
    write_file(dir + "/all.sums", sums + "not a sum line\n\n# a comment\r\n" + tagged);
    write_file(dir + "/good.sums", run_cli("/usr/bin/sha256sum", {"plain", "new\nline"}, in_dir(dir)).out);
    write_file(dir + "/none.sums", "nothing here\n");
    write_file(dir + "/missing.sums",
               run_cli("/usr/bin/sha256sum", {"plain"}, in_dir(dir)).out +
                   "0000000000000000000000000000000000000000000000000000000000000000  nope\n");
    write_file(dir + "/binary.sums", run_cli("/usr/bin/sha256sum", {"-b", "plain"}, in_dir(dir)).out);

    struct Case {
        std::vector<std::string> args;
    };
    for (const Case &c : std::vector<Case>{{{"all.sums"}},
                                           {{"--quiet", "all.sums"}},
                                           {{"--status", "all.sums"}},
                                           {{"--warn", "all.sums"}},
                                           {{"--strict", "good.sums", "none.sums"}},
                                           {{"good.sums"}},
                                           {{"--strict", "good.sums"}},
                                           {{"none.sums", "no.such.sums"}},
                                           {{"--ignore-missing", "missing.sums"}},
                                           {{"missing.sums"}},
                                           {{"binary.sums"}},
                                           {{"-"}}}) {
        std::vector<std::string> theirs = {"-c"};
        theirs.insert(theirs.end(), c.args.begin(), c.args.end());
        std::vector<std::string> mine = {"dgst"};
        mine.insert(mine.end(), theirs.begin(), theirs.end());
        CliInput in = in_dir(dir).from_file(dir + "/all.sums");
        std::string what;
        for (const std::string &a : c.args) what += a + " ";
        expect_same(cxcrypt(mine, in), run_cli("/usr/bin/sha256sum", theirs, in), what);
    }
    // Only the good lines: --strict leaves the status alone.
    EXPECT_EQ(cxcrypt({"dgst", "--check", "--strict", "good.sums"}, in_dir(dir)).exit_code, 0);
}

// Usage errors exit with 2, while a file that can't be read gives 1 in the tests below. Nothing
// may reach standard output, not even the digest of the file that was named.
TEST(CliDgst, CheckOptionsWithoutCheckAreUsageErrors) {
    CliRun r = cxcrypt({"dgst", "--quiet", "/dev/null"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the program name.
    EXPECT_EQ(r.err.rfind("cxcrypt: ", 0), 0u) << r.err;
}

// The MAC of each file, as `openssl dgst -mac HMAC` gives it.
std::string openssl_mac(const std::string &dir, const std::string &digest, const std::string &key_hex,
                        const std::string &file) {
    // -r puts the digest first on the line, followed by a space and the file name, so the MAC can
    // be cut off at the first space.
    std::vector<std::string> args = {"dgst", "-" + digest, "-r"};
    // An empty key goes in as an empty -hmac argument, any other as hex digits through -macopt.
    if (key_hex.empty()) {
        args.insert(args.end(), {"-hmac", ""});
    } else {
        args.insert(args.end(), {"-mac", "HMAC", "-macopt", "hexkey:" + key_hex});
    }
    args.push_back(file);
    std::string out = run_cli("/usr/bin/openssl", args, in_dir(dir)).out;
    return out.substr(0, out.find(' '));
}

TEST(CliHmac, EmptyKeysAndSeveralFilesAsOpensslDgst) {
    if (!have("/usr/bin/openssl")) GTEST_SKIP() << "needs openssl";
    std::string dir = fresh_dir("hmac_files");
    write_file(dir + "/a", "first file");
    write_file(dir + "/b", "");
    fs::create_directory(dir + "/folder");
    struct Case {
        std::vector<std::string> digest_flags;
        std::string openssl_digest;
        std::string key_hex;
    };
    // Where two digests are named the last counts, so "--sha512 -sha3-256" is compared with
    // sha3-256. The first row names none and expects SHA-256, and the first and last rows use an
    // empty key.
    for (const Case &c : std::vector<Case>{{{}, "sha256", ""},
                                           {{"--sha1"}, "sha1", "00"},
                                           {{"--sha512", "-sha3-256"}, "sha3-256", "0102030405060708090a0b0c"},
                                           {{"--sha384"}, "sha384", ""}}) {
        std::vector<std::string> args = {"hmac"};
        args.insert(args.end(), c.digest_flags.begin(), c.digest_flags.end());
        // The folder and the missing file stand between and after the good ones, so the run must
        // go on past an error.
        args.insert(args.end(), {"--key", c.key_hex, "a", "folder", "b", "missing"});
        CliRun r = cxcrypt(args, in_dir(dir));
        // One unreadable file is enough for exit code 1, even though the MACs of "a" and "b" are
        // still printed.
        EXPECT_EQ(r.exit_code, 1) << c.openssl_digest;
        EXPECT_EQ(r.out, openssl_mac(dir, c.openssl_digest, c.key_hex, "a") + "  a\n" +
                             openssl_mac(dir, c.openssl_digest, c.key_hex, "b") + "  b\n")
            << c.openssl_digest;
        EXPECT_EQ(r.err, "cxcrypt: folder: Is a directory\ncxcrypt: missing: No such file or directory\n");
    }
    // Standard input named as "-" is printed under that name, with the same MAC as the file it
    // comes from.
    CliRun in = cxcrypt({"hmac", "--key", "", "-"}, in_dir(dir).from_file(dir + "/a"));
    EXPECT_EQ(in.out, openssl_mac(dir, "sha256", "", "a") + "  -\n");
}

TEST(CliHex, ErrorsNameTheCharacterAndItsPosition) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    std::string k128 = "000102030405060708090a0b0c0d0e0f";
    for (const Case &c :
         std::vector<Case>{{{"hmac", "--key", "01x3", "/dev/null"}, "'x' at position 3 is not a hex digit"},
                           {{"hmac", "--key", "abc", "/dev/null"}, "an odd number of hex digits (3)"},
                           {{"hmac", "--key", "00\t1", "/dev/null"}, "byte 0x09 at position 3 is not a hex digit"},
                           {{"enc", "-aes-128-ecb", "-K", "0001020304050607z8090a0b0c0d0e0f", "-in", "/dev/null"},
                            "'z' at position 17 is not a hex digit"},
                           {{"enc", "-aes-128-ecb", "-K", "0001", "-in", "/dev/null"},
                            "-K must be 32 hex digits: 4 given"},
                           {{"dec", "-aes-128-cbc", "-K", k128, "-iv", "0g", "-in", "/dev/null"},
                            "'g' at position 2 is not a hex digit"}}) {
        CliRun r = cxcrypt(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("cxcrypt: ", 0), 0u) << r.err;
    }
}

// 64 hex digits for the 32 bytes of an AES-256 key, and below it 32 digits for the 16-byte IV. A
// changed length would turn the tests that use them into usage errors.
const std::string kKey256 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kIv = "0f0e0d0c0b0a09080706050403020100";

TEST(CliEnc, TakesOpensslEncCommandLines) {
    if (!have("/usr/bin/openssl")) GTEST_SKIP() << "needs openssl";
    std::string dir = fresh_dir("enc_openssl");
    std::string plain(64, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
    write_file(dir + "/plain", plain);
    std::vector<std::string> cbc = {"-aes-256-cbc", "-nopad", "-K", kKey256, "-iv", kIv};

    std::vector<std::string> ref_args = {"enc"};
    ref_args.insert(ref_args.end(), cbc.begin(), cbc.end());
    ref_args.insert(ref_args.end(), {"-in", "plain"});
    std::string expected = run_cli("/usr/bin/openssl", ref_args, in_dir(dir)).out;
    ASSERT_EQ(expected.size(), plain.size());

    // The same command line, with a file, with standard input and output, and with -e on dec.
    CliRun file = cxcrypt(ref_args, in_dir(dir));
    EXPECT_EQ(file.exit_code, 0) << file.err;
    EXPECT_EQ(file.out, expected);
    std::vector<std::string> piped = {"enc"};
    piped.insert(piped.end(), cbc.begin(), cbc.end());
    CliRun pipe = cxcrypt(piped, in_dir(dir).from_pipe(plain));
    EXPECT_EQ(pipe.out, expected) << pipe.err;
    std::vector<std::string> dec_e = {"dec", "-e"};
    dec_e.insert(dec_e.end(), cbc.begin(), cbc.end());
    dec_e.insert(dec_e.end(), {"-in", "plain", "-out", "cipher"});
    EXPECT_EQ(cxcrypt(dec_e, in_dir(dir)).exit_code, 0);
    EXPECT_EQ(read_file(dir + "/cipher"), expected);

    // -d decrypts, the last of -e and -d counting.
    std::vector<std::string> back = {"enc", "-e", "-d"};
    back.insert(back.end(), cbc.begin(), cbc.end());
    back.insert(back.end(), {"-in", "cipher"});
    EXPECT_EQ(cxcrypt(back, in_dir(dir)).out, plain);

    // ECB takes no IV: a warning, and the IV plays no part.
    CliRun ecb = cxcrypt({"enc", "-aes-256-ecb", "-K", kKey256, "-iv", kIv, "-in", "plain"}, in_dir(dir));
    EXPECT_EQ(ecb.exit_code, 0);
    EXPECT_NE(ecb.err.find("warning"), std::string::npos) << ecb.err;
    EXPECT_EQ(ecb.out, run_cli("/usr/bin/openssl",
                               {"enc", "-aes-256-ecb", "-nopad", "-K", kKey256, "-in", "plain"}, in_dir(dir))
                           .out);
}

TEST(CliEnc, RefusesAnOutputThatIsTheInput) {
    std::string dir = fresh_dir("enc_same");
    std::string plain(48, 'p');
    write_file(dir + "/data", plain);
    fs::create_symlink("data", dir + "/link");
    fs::create_hard_link(dir + "/data", dir + "/hard");
    std::vector<std::string> base = {"-aes-256-cbc", "-K", kKey256, "-iv", kIv};
    for (const std::vector<std::string> &ends : {std::vector<std::string>{"--in", "data", "--out", "data"},
                                                 {"--in", "data", "--out", "./data"},
                                                 {"--in", "data", "--out", "link"},
                                                 {"--in", "link", "--out", dir + "/hard"}}) {
        for (const char *verb : {"enc", "dec"}) {
            std::vector<std::string> args = {verb};
            args.insert(args.end(), base.begin(), base.end());
            args.insert(args.end(), ends.begin(), ends.end());
            CliRun r = cxcrypt(args, in_dir(dir));
            EXPECT_EQ(r.exit_code, 1) << verb << " " << ends[3];
            EXPECT_NE(r.err.find("input file is output file"), std::string::npos) << r.err;
            EXPECT_EQ(read_file(dir + "/data"), plain) << verb << " " << ends[3];
        }
    }
    // Standard input and output on one file (opened to append, so the shell truncated nothing).
    std::vector<std::string> args = {"enc"};
    args.insert(args.end(), base.begin(), base.end());
    CliRun r = cxcrypt(args, in_dir(dir).from_file(dir + "/data").append_to(dir + "/data"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("input file is output file"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir + "/data"), plain);
}

TEST(CliEnc, RefusedInputLeavesNoOutputAndAnExistingFileUntouched) {
    std::string dir = fresh_dir("enc_refused");
    std::string odd(40, 'x');  // two blocks and a half
    write_file(dir + "/odd", odd);
    write_file(dir + "/kept", "what was there");
    std::vector<std::string> base = {"enc", "-aes-256-cbc", "-K", kKey256, "-iv", kIv};
    struct Case {
        std::string out;
        bool from_pipe;
    };
    for (const Case &c : std::vector<Case>{{"new", false}, {"new", true}, {"kept", false}, {"kept", true}}) {
        std::vector<std::string> args = base;
        if (!c.from_pipe) args.insert(args.end(), {"--in", "odd"});
        args.insert(args.end(), {"--out", c.out});
        CliInput in = in_dir(dir);
        if (c.from_pipe) in.from_pipe(odd);
        CliRun r = cxcrypt(args, in);
        std::string what = c.out + (c.from_pipe ? " from a pipe" : " from a file");
        EXPECT_EQ(r.exit_code, 1) << what;
        EXPECT_NE(r.err.find("input is 40 bytes, not a whole number of 16-byte blocks"), std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(dir + "/new")) << what;
        EXPECT_EQ(read_file(dir + "/kept"), "what was there") << what;
        // No temporary file is left beside them either.
        size_t entries = 0;
        for ([[maybe_unused]] const fs::directory_entry &e : fs::directory_iterator(dir)) ++entries;
        EXPECT_EQ(entries, 2u) << what;
    }
}

TEST(CliEnc, AFileWrittenOverKeepsItsModeAndALinkStaysALink) {
    std::string dir = fresh_dir("enc_mode");
    write_file(dir + "/plain", std::string(32, 'a'));
    write_file(dir + "/target", "old");
    chmod((dir + "/target").c_str(), 0640);
    fs::create_symlink("target", dir + "/link");
    CliRun r =
        cxcrypt({"enc", "-aes-256-cbc", "-K", kKey256, "-iv", kIv, "--in", "plain", "--out", "link"}, in_dir(dir));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir + "/link"));
    EXPECT_EQ(fs::file_size(dir + "/target"), 32u);
    struct stat st {};
    ASSERT_EQ(stat((dir + "/target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A device is written in place, never replaced.
    EXPECT_EQ(cxcrypt({"enc", "-aes-256-cbc", "-K", kKey256, "-iv", kIv, "--in", "plain", "--out", "/dev/null"},
                      in_dir(dir))
                  .exit_code,
              0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

}  // namespace
