// The diagnostic files: line form, the FIPS gate, rotation, the front-ends.
// The FIPS setting is read once per process, so every write runs in a child.
#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "log/internal.h"
#include "support/child.h"
#include "support/files.h"
#include "support/test_main.h"
#include "text/utf.h"

namespace cx {
namespace {

namespace fs = std::filesystem;

const os::local_time kFixedTime{2024, 3, 7, 14, 5, 9, 42};
const std::string kFixedPrefix = "2024-03-07 14:05:09.042 [  431,   88] - ";

using test::read_file;
using test::write_file;

// Writes the machine's FIPS setting into this test's hive file.
void set_fips_setting(const char *enabled) {
    if (enabled == nullptr) {
        test::write_settings_store("");
        return;
    }
    test::write_settings_store(std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                                           "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
                                           "\"enabled\"=dword:") +
                               enabled + "\r\n");
}

class LogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = test::scratch_dir() + "/app";
        folder_ = app_ + "/logs/fips";
        log_ = folder_ + "/CryptdLog.txt";
        msg_ = folder_ + "/CryptdMsg.txt";
        set_log_exe_path_for_testing((app_ + "/prog").c_str());
        CryptdLogInit();  // the mutex in this test's runtime folder
        set_fips_setting("00000001");
    }
    void TearDown() override { fs::remove_all(app_); }

    // Runs body in a child whose FIPS setting is read afresh; returns what
    // it printed. With fixed, the prefix carries kFixedPrefix.
    std::string in_child(const std::function<void()> &body, bool fixed = true) {
        auto result = test::run_in_child([&] {
            if (fixed) set_log_prefix_for_testing(&kFixedTime, 431, 88);
            body();
            return 0;
        });
        EXPECT_EQ(result.exit_code, 0);
        return result.out;
    }

    std::string app_, folder_, log_, msg_;
};

TEST_F(LogFiles, LinesTakeThePrefixTheTildeRuleAndTextModeLineEnds) {
    const std::string P = kFixedPrefix;
    struct Case {
        const char *message;
        std::string expected;
    } cases[] = {
        {"hello", P + "hello\r\n"},  {"ends\n", P + "ends\r\n"}, {"\n", P + "\r\n"},
        {"a\nb", P + "a\r\nb\r\n"},  {"~text", "text\r\n"},      {"~", "\r\n"},
        {"~a\n~b\n", "a\r\n~b\r\n"}, {"cr\r\n", P + "cr\r\r\n"},  // text mode adds CR to every LF
        {"x~y", P + "x~y\r\n"},
    };
    for (const Case &c : cases) {
        std::string out = in_child([&] { CryptdLogA(c.message); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(read_file(log_), c.expected) << c.message;
        fs::remove(log_);
    }
}

TEST_F(LogFiles, IdentifiersWidenTheirColumnsInsteadOfBeingCut) {
    in_child(
        [] {
            set_log_prefix_for_testing(&kFixedTime, 1234567, 4000000000u);
            CryptdLogA("wide");
        },
        false);
    EXPECT_EQ(read_file(log_), "2024-03-07 14:05:09.042 [1234567,4000000000] - wide\r\n");
}

TEST_F(LogFiles, RealPrefixCarriesTheWritersTimeAndIds) {
    std::string out = in_child(
        [] {
            CryptdMsgA("m1");
            CryptdLogA("l1");
            std::printf("%u %u", os::process_id(), os::thread_id());
        },
        false);
    // On Linux the main thread's id is the process id; on Windows it is not.
    const std::string pid = out.substr(0, out.find(' ')), tid = out.substr(out.find(' ') + 1);
    const std::string id = "\\[ *" + pid + ", *" + tid + "\\] - ";
    const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} " + id;
    // A message lands once in each file, the log file taking its own line.
    EXPECT_TRUE(std::regex_match(read_file(msg_), std::regex(stamp + "m1\r\n"))) << read_file(msg_);
    EXPECT_TRUE(std::regex_match(read_file(log_), std::regex(stamp + "m1\r\n" + stamp + "l1\r\n")))
        << read_file(log_);
}

#ifndef _WIN32
// The ids are kept between lines: a fork child must not write its parent's.
TEST_F(LogFiles, ForkChildLinesCarryTheChildsIds) {
    std::string out = in_child(
        [] {
            CryptdLogA("parent");
            pid_t child = fork();
            if (child == 0) {
                CryptdLogA("child");
                _exit(0);
            }
            int status = 0;
            waitpid(child, &status, 0);
            std::printf("%u %d", os::process_id(), static_cast<int>(child));
        },
        false);
    const std::string parent = out.substr(0, out.find(' ')), child = out.substr(out.find(' ') + 1);
    auto line = [](const std::string &id, const char *text) {
        return "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[ *" + id + ", *" + id + "\\] - " + text +
               "\r\n";
    };
    EXPECT_TRUE(std::regex_match(read_file(log_), std::regex(line(parent, "parent") + line(child, "child"))))
        << read_file(log_);
}
#endif

TEST_F(LogFiles, EmptyMessageTakesNoLockAndCreatesNothing) {
    std::string out = in_child([] {
        if (CryptdLogWrite(gCryptdLogPath, nullptr, "") != 0) std::exit(1);
        if (CryptdLogWrite(gCryptdLogPath, nullptr, nullptr) != 0) std::exit(2);
        CryptdLogA("");
        CryptdMsgA("");
        CryptdLogW(u"");
        CryptdLogPrintfA("%s", "");
    });
    EXPECT_EQ(out, "");  // a lock attempt on the null handle would have printed
    EXPECT_FALSE(fs::exists(app_ + "/logs"));
}

TEST_F(LogFiles, FipsSettingOffOrAbsentWritesNothing) {
    for (const char *setting : {"00000000", static_cast<const char *>(nullptr)}) {
        set_fips_setting(setting);
        std::string out = in_child([] {
            if (CryptdLogWrite(gCryptdLogPath, nullptr, "x") != 0) std::exit(1);
            CryptdLogA("a");
            CryptdLogW(u"w");
            CryptdMsgA("m");
            CryptdMsgW(u"mw");
            CryptdLogPrintfA("%d", 1);
            CryptdLogPrintfW(u"%d", 2);
            CryptdMsgPrintfA("%d", 3);
            CryptdMsgPrintfW(u"%d", 4);
            CryptdLogSeparator(0);
            CryptdMsgSeparator(0);
        });
        EXPECT_EQ(out, "");
        EXPECT_FALSE(fs::exists(app_ + "/logs")) << (setting ? setting : "absent");
    }
}

TEST_F(LogFiles, WideTextIsStoredAsUtf8) {
    in_child([] {
        CryptdLogW(u"caf\u00e9 \U0001F600");
        CryptdMsgW(u"\u4e2d");
        CryptdLogPrintfW(u"%ws|%s|%hs|%d", u"\u00e9", u"w", "n\xc3\xa9", 5);
        CryptdMsgPrintfA("%s|%ws|%S", "a", u"\u00e9", u"\u20ac");
        CryptdMsgPrintfW(u"%ws()--> msg =\n%s---\n", u"CryptdFipsEnterErrorMode", u"report\n");
    });
    const std::string P = kFixedPrefix;
    EXPECT_EQ(read_file(log_), P + "caf\xc3\xa9 \xf0\x9f\x98\x80\r\n" + P + "\xe4\xb8\xad\r\n" + P +
                                   "\xc3\xa9|w|n\xc3\xa9|5\r\n" + P + "a|\xc3\xa9|\xe2\x82\xac\r\n" + P +
                                   "CryptdFipsEnterErrorMode()--> msg =\r\nreport\r\n---\r\n");
    EXPECT_EQ(read_file(msg_), P + "\xe4\xb8\xad\r\n" + P + "a|\xc3\xa9|\xe2\x82\xac\r\n" + P +
                                   "CryptdFipsEnterErrorMode()--> msg =\r\nreport\r\n---\r\n");
}

TEST_F(LogFiles, PrintfOutputIsCutAt8191Units) {
    in_child([] {
        std::string narrow(9000, 'a');
        std::u16string wide(9000, u'\u00e9');
        CryptdLogPrintfA("%s", narrow.c_str());
        CryptdMsgPrintfW(u"%s", wide.c_str());
    });
    std::string wide_cut;
    for (int i = 0; i < 8191; ++i) wide_cut += "\xc3\xa9";
    EXPECT_EQ(read_file(log_), kFixedPrefix + std::string(8191, 'a') + "\r\n" + kFixedPrefix + wide_cut + "\r\n");
    EXPECT_EQ(read_file(msg_), kFixedPrefix + wide_cut + "\r\n");
}

TEST_F(LogFiles, RotatesOnlyWhenTheFileIsPastOneMebibyte) {
    for (size_t size : {size_t{1048576}, size_t{1048577}}) {
        fs::create_directories(folder_);
        // Whole lines: an unfinished last line would be ended first.
        const std::string old = std::string(size - 2, 'x') + "\r\n";
        write_file(log_, old);
        write_file(log_ + ".bak", "an older backup");
        in_child([] { CryptdLogA("next"); });
        if (size > kCryptdLogRotateLen) {
            EXPECT_EQ(read_file(log_ + ".bak"), old);
            EXPECT_EQ(read_file(log_), kFixedPrefix + "next\r\n");
        } else {
            EXPECT_EQ(read_file(log_ + ".bak"), "an older backup");
            EXPECT_EQ(read_file(log_), old + kFixedPrefix + "next\r\n");
        }
        fs::remove_all(app_);
    }
}

// Every line opens its file and closes it again: whatever another party did
// to the file between two lines, the next one goes to the file its name
// names now, after an unfinished last line (its writer died in the middle of
// it) ended with the line end it lacked. Nothing written is taken away.
TEST_F(LogFiles, ALineGoesToTheFileItsNameNamesAfterAnUnfinishedLineIsEnded) {
    const std::string P = kFixedPrefix, one = P + "one\r\n";
    struct Case {
        const char *what;
        std::function<void(const std::string &)> meddle;
        std::string expected;
    } cases[] = {
        {"appended to",
         [](const std::string &log) { std::ofstream(log, std::ios::app | std::ios::binary) << "torn"; },
         one + "torn\r\n" + P + "two\r\n"},
        {"appended to at length",
         [](const std::string &log) {
             std::ofstream(log, std::ios::app | std::ios::binary) << std::string(9000, 'y') + "\r\n" + "torn";
         },
         one + std::string(9000, 'y') + "\r\ntorn\r\n" + P + "two\r\n"},
        {"cut between CR and LF",
         [](const std::string &log) { std::ofstream(log, std::ios::app | std::ios::binary) << "half\r"; },
         one + "half\r\n" + P + "two\r\n"},
        {"made shorter", [](const std::string &log) { write_file(log, "x\r\npartial"); },
         "x\r\npartial\r\n" + P + "two\r\n"},
        {"last byte changed",
         [](const std::string &log) {
             std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(-1, std::ios::end);
             f.put('x');
         },
         P + "one\rx\r\n" + P + "two\r\n"},
        {"removed", [](const std::string &log) { fs::remove(log); }, P + "two\r\n"},
        {"renamed away and made anew",
         [](const std::string &log) {
             fs::rename(log, log + ".bak");
             write_file(log, "new\r\n");
         },
         "new\r\n" + P + "two\r\n"},
        {"left alone", [](const std::string &) {}, one + P + "two\r\n"},
    };
    for (const Case &c : cases) {
        const std::string log = log_;
        in_child([&] {
            CryptdLogA("one");
            c.meddle(log);
            CryptdLogA("two");
        });
        EXPECT_EQ(read_file(log_), c.expected) << c.what;
        fs::remove_all(app_);
    }
}

// An unfinished line in a file due for rotation goes to the backup ended.
TEST_F(LogFiles, AnUnfinishedLineGoesToTheBackupEnded) {
    fs::create_directories(folder_);
    const std::string old = std::string(kCryptdLogRotateLen, 'x') + "\r\ntorn";
    write_file(log_, old);
    in_child([] { CryptdLogA("next"); });
    EXPECT_EQ(read_file(log_ + ".bak"), old + "\r\n");
    EXPECT_EQ(read_file(log_), kFixedPrefix + "next\r\n");
}

#ifndef _WIN32
// Nothing stays open between lines: a host that closes every descriptor and
// reuses the numbers has nothing of the writer's to lose, and a folder moved
// away is made again by the very next line.
TEST_F(LogFiles, NothingStaysOpenBetweenLines) {
    const std::string app = app_, folder = folder_;
    auto result = test::run_in_child([&] {
        set_log_prefix_for_testing(&kFixedTime, 431, 88);
        auto open_below_app = [&] {
            int n = 0;
            for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
                std::error_code ec;
                const std::string target = fs::read_symlink(entry.path(), ec).string();
                n += target.rfind(app, 0) == 0;
            }
            return n;
        };
        CryptdLogA("one");
        CryptdMsgA("m");
        if (open_below_app() != 0) return 1;
        fs::rename(folder, folder + ".old");
        CryptdLogA("two");
        return open_below_app() != 0 ? 2 : 0;
    });
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(folder_ + ".old/CryptdLog.txt"), kFixedPrefix + "one\r\n" + kFixedPrefix + "m\r\n");
    EXPECT_EQ(read_file(log_), kFixedPrefix + "two\r\n");
}

// A line's time is read with the mutex held, so that the lines of all
// writers stand in the order of their times. The clock looks whether the
// mutex's lock is taken when it is read.
bool g_clock_read_unlocked = false;
os::local_time clock_that_looks_at_the_lock() {
    const std::string file = os::named_object_dir() + "/" + (kCryptdLogMutexName + 7);
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) == 0) g_clock_read_unlocked = true;
    if (fd >= 0) close(fd);
    return kFixedTime;
}

TEST_F(LogFiles, TheTimeOfALineIsReadWithTheMutexHeld) {
    auto result = test::run_in_child([] {
        set_log_clock_for_testing(clock_that_looks_at_the_lock);
        CryptdLogA("one");
        CryptdMsgPrintfA("%s", "two");
        return g_clock_read_unlocked ? 1 : 0;
    });
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    // The clock's time, behind which the real ids stand.
    const std::string stamp = "2024-03-07 14:05:09\\.042 \\[ *\\d+, *\\d+\\] - ";
    EXPECT_TRUE(std::regex_match(read_file(log_), std::regex(stamp + "one\r\n" + stamp + "two\r\n")))
        << read_file(log_);
    EXPECT_TRUE(std::regex_match(read_file(msg_), std::regex(stamp + "two\r\n"))) << read_file(msg_);
}
#endif

TEST_F(LogFiles, SeparatorIsAsWideAsThePrefixPlusTheExtra) {
    ASSERT_EQ(kFixedPrefix.size(), 40u);
    const std::pair<int64_t, size_t> cases[] = {{0, 40},
                                                {7, 47},
                                                {-40, 0},
                                                {-1000, 0},
                                                {int64_t{1} << 40, kCryptdLogPrintfUnits - 3}};
    for (auto [extra, width] : cases) {
        in_child([extra = extra] { CryptdLogSeparator(extra); });
        EXPECT_EQ(read_file(log_), std::string(width, '-') + "\r\n") << extra;
        fs::remove(log_);
    }
    // With the real clock and ids, as long as the prefix of a line written then.
    in_child(
        [] {
            CryptdLogA("x");
            CryptdMsgSeparator(0);
        },
        false);
    std::string log = read_file(log_);
    size_t prefix_len = log.find(" - x\r\n") + 3;
    EXPECT_EQ(log.substr(prefix_len + 3), std::string(prefix_len, '-') + "\r\n");
    EXPECT_EQ(read_file(msg_), std::string(prefix_len, '-') + "\r\n");
}

TEST_F(LogFiles, ClearDeletesFileAndBackupAndCopyDuplicatesTheLog) {
    EXPECT_EQ(CryptdLogCopy(nullptr), kLogCopyNoDestination);
    EXPECT_EQ(CryptdLogCopy(u""), kLogCopyNoDestination);
    std::u16string dest = text::utf8_to_utf16(test::scratch_dir() + "/copy.txt");
    EXPECT_EQ(CryptdLogCopy(dest.c_str()), kLogCopyFailed);  // no log file yet

    in_child([] { CryptdMsgA("line"); });
    write_file(test::scratch_dir() + "/copy.txt", std::string(5000, 'g'));
    EXPECT_EQ(CryptdLogCopy(dest.c_str()), kLogOk);
    EXPECT_EQ(read_file(test::scratch_dir() + "/copy.txt"), kFixedPrefix + "line\r\n");
    // Onto itself or into a folder fails and leaves the log alone.
    std::u16string self = text::utf8_to_utf16(log_);
    EXPECT_EQ(CryptdLogCopy(self.c_str()), kLogCopyFailed);
    std::u16string dir = text::utf8_to_utf16(folder_);
    EXPECT_EQ(CryptdLogCopy(dir.c_str()), kLogCopyFailed);
    EXPECT_EQ(read_file(log_), kFixedPrefix + "line\r\n");

    write_file(log_ + ".bak", "b");
    write_file(msg_ + ".bak", "b");
    EXPECT_EQ(CryptdLogClear(), 0);
    EXPECT_FALSE(fs::exists(log_));
    EXPECT_FALSE(fs::exists(log_ + ".bak"));
    EXPECT_TRUE(fs::exists(msg_));
    EXPECT_EQ(CryptdMsgClear(), 0);
    EXPECT_FALSE(fs::exists(msg_));
    EXPECT_FALSE(fs::exists(msg_ + ".bak"));
    EXPECT_EQ(CryptdLogClear(), 0);  // nothing left to delete
}

TEST_F(LogFiles, WithoutAMutexHandleTheWriterSaysSoAndStillWrites) {
    std::string out = in_child([] {
        if (CryptdLogWrite(gCryptdLogPath, nullptr, "unlocked") != kLogOk) std::exit(1);
    });
    EXPECT_EQ(out, "CryptdMutexLock(): hMutex is NULL.\nCryptdMutexUnlock(): hMutex is NULL.\n");
    EXPECT_EQ(read_file(log_), kFixedPrefix + "unlocked\r\n");
}

TEST_F(LogFiles, FolderThatCannotBeMadeFailsTheWrite) {
    fs::create_directories(app_);
    write_file(app_ + "/logs", "a file where the folder belongs");
    std::string out = in_child([] {
        if (CryptdLogWrite(gCryptdLogPath, gCryptdLogMute, "lost") != kLogOpenFailed) std::exit(1);
        if (CryptdLogA("lost") != 0) std::exit(2);
    });
    EXPECT_EQ(out, "");
}

TEST_F(LogFiles, ExecutablePathThatDoesNotFitIsCutToItsBuffer) {
    // The path buffer holds 227 UTF-16 units and the terminator: a longer
    // path is cut to 227 units and then at its last separator, which leaves
    // its own folder or one of its ancestors.
    const std::string base = test::scratch_dir() + "/exe";
    // base extended to the given number of UTF-16 units (each unit one "d"
    // or one two-byte character), a separator every 100 units.
    auto extend = [](std::string dir, size_t units, const std::string &unit) {
        for (size_t n = text::utf8_to_utf16(dir).size(); n < units; ++n)
            dir += n % 100 == 0 ? std::string("/") : unit;
        return dir;
    };
    auto logs_folders = [&] {
        int n = 0;
        for (const auto &entry : fs::recursive_directory_iterator(test::scratch_dir()))
            n += entry.is_directory() && entry.path().filename() == "logs";
        return n;
    };
    const std::string parent = extend(base + "/", 200, "d");
    struct Case {
        const char *name;
        std::string dir, file, logs_below;
    } cases[] = {
        {"227 units", extend(base + "/", 222, "d"), "prog", extend(base + "/", 222, "d")},
        {"227 units, two-byte characters", extend(base + "/", 222, "\xc3\xa9"), "prog",
         extend(base + "/", 222, "\xc3\xa9")},
        // The cut falls in the file name: the own folder.
        {"228 units, 218 of them the folder", extend(base + "/", 218, "d"), "prognames",
         extend(base + "/", 218, "d")},
        {"228 units, 223 of them the folder", extend(base + "/", 223, "d"), "prog", extend(base + "/", 223, "d")},
        // The cut falls in the folder's last name: its parent.
        {"260 units", parent + "/" + std::string(54, 'd'), "prog", parent},
    };
    // The folder names are UTF-8: Windows would read a narrow path in its ANSI code page.
    auto utf8_path = [](const std::string &s) { return fs::path(std::u8string(s.begin(), s.end())); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string exe = c.dir + "/" + c.file;
        ASSERT_EQ(std::string_view(c.name).substr(0, 3), std::to_string(text::utf8_to_utf16(exe).size()));
        fs::create_directories(utf8_path(c.dir));
        set_log_exe_path_for_testing(exe.c_str());
        ASSERT_NE(gCryptdLogPath, nullptr);
        auto result = test::run_in_child(
            [&] { return CryptdLogWrite(gCryptdLogPath, gCryptdLogMute, "y") == kLogOk ? 0 : 1; });
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_TRUE(fs::exists(utf8_path(c.logs_below + "/logs/fips/CryptdLog.txt")));
        EXPECT_EQ(logs_folders(), 1);
        fs::remove_all(base);
    }
}

}  // namespace
}  // namespace cx
