// The settings store replaced, rewritten or cut short by someone else while
// readers read it: readers never crash and never see half a file; they see
// the old content or the new, or no keys when what they find is malformed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fault/fault_util.h"
#include "settings/registry.h"
#include "text/utf.h"
#include "settings/registry.h"
#include "support/child.h"
#include "text/utf.h"

namespace cx {
namespace {

constexpr char16_t kKey[] = u"software\\Brisane\\Calyxo\\KA_TEST";

// A store whose key holds "mark"=MARK and a tail of other keys, so that
// cutting it anywhere past the mark's line leaves a shorter but valid file,
// and cutting inside a string leaves a malformed one.
std::string store_with(const std::string &mark, int tail_keys) {
    std::string s =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_TEST]\r\n"
        "\"mark\"=\"" +
        mark + "\"\r\n";
    for (int i = 0; i < tail_keys; ++i)
        s += "\r\n[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_TAIL" + std::to_string(i) +
             "]\r\n\"text\"=\"" + std::string(40 + i % 50, 'x') + "\"\r\n";
    return s;
}

// The same content as UTF-16LE with its byte-order mark.
std::string as_utf16(const std::string &utf8) {
    std::u16string w = text::utf8_to_utf16(utf8);
    std::string out = "\xFF\xFE";
    for (char16_t c : w) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

enum class Seen { kOld, kNew, kAbsent, kOther };

Seen read_mark(const std::string &old_mark, const std::string &new_mark, std::string *other) {
    os::reg_key *key = nullptr;
    if (os::reg_open_key(os::reg_hklm(), kKey, os::kRegQueryValue, &key) != os::reg_status::kOk)
        return Seen::kAbsent;
    char16_t buf[256] = {};
    uint32_t type = 0, len = sizeof buf;
    os::reg_status st = os::reg_query_value(key, u"mark", &type, buf, &len);
    os::reg_close_key(key);
    if (st == os::reg_status::kNotFound) return Seen::kAbsent;
    std::string value = st == os::reg_status::kOk && type == os::kRegSz
                            ? text::utf16_to_utf8(std::u16string_view(buf, text::u16len(buf)))
                            : "status " + std::to_string(static_cast<int>(st));
    if (value == old_mark) return Seen::kOld;
    if (value == new_mark) return Seen::kNew;
    *other = value;
    return Seen::kOther;
}

// How an outsider changes the file.
enum class Change { kRename, kRewriteInPlace, kTruncate };

struct ChangeCase {
    const char *name;
    Change change;
    bool utf16;
    bool may_be_absent;  // a reader may find a cut, malformed or empty file
};

class HiveChangedWhileRead : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(HiveChangedWhileRead, ReadersSeeOldNewOrNoKeys) {
    const ChangeCase c = GetParam();
    const std::string path = std::getenv("CXCRYPT_REGISTRY");
    const std::string old_mark = "old-mark-aaaaaaaa", new_mark = "new-mark-bbbbbbbbbbbbbbbb";
    auto encode = [&](const std::string &s) { return c.utf16 ? as_utf16(s) : s; };
    const std::string old_file = encode(store_with(old_mark, 200)), new_file = encode(store_with(new_mark, 120));
    ASSERT_TRUE(test::write_file(path, old_file));
    const std::string line_end = c.utf16 ? std::string("\r\0\n\0", 4) : std::string("\r\n");
    std::vector<size_t> line_ends;  // offsets just past each line end
    for (size_t at = old_file.find(line_end); at != std::string::npos; at = old_file.find(line_end, at + 1))
        line_ends.push_back(at + line_end.size());

    // The outsider is a process of its own, as an editor or installer is.
    pid_t changer = fork();
    if (changer == 0) {
        std::mt19937 rng(7);
        for (int round = 0;; ++round) {
            const std::string &content = round % 2 ? new_file : old_file;
            if (c.change == Change::kRename) {
                std::string tmp = path + ".new";
                test::write_file(tmp, content);
                rename(tmp.c_str(), path.c_str());
            } else if (c.change == Change::kRewriteInPlace) {
                int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
                for (size_t done = 0; fd >= 0 && done < content.size(); done += 512) {
                    if (write(fd, content.data() + done, std::min<size_t>(512, content.size() - done)) < 0) break;
                }
                if (fd >= 0) close(fd);
            } else {
                test::write_file(path, old_file);
                // Half the cuts fall anywhere, half at a line end (a shorter
                // file that is still whole).
                size_t cut = round % 2
                                 ? std::uniform_int_distribution<size_t>(0, old_file.size())(rng)
                                 : line_ends[std::uniform_int_distribution<size_t>(0, line_ends.size() - 1)(rng)];
                if (truncate(path.c_str(), static_cast<off_t>(cut)) != 0) _exit(3);
            }
            // Each state stays a moment, so that readers meet every kind.
            usleep(1000);
        }
    }
    ASSERT_GT(changer, 0);

    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    // A reader in another process too, as the daemon and clients read; forked
    // before this process has threads.
    pid_t reader = fork();
    if (reader == 0) {
        std::string ignored;
        int bad = 0;
        while (std::chrono::steady_clock::now() < until) {
            Seen s = read_mark(old_mark, new_mark, &ignored);
            if (s == Seen::kOther || (s == Seen::kAbsent && !c.may_be_absent)) ++bad;
        }
        _exit(bad == 0 ? 0 : 1);
    }
    ASSERT_GT(reader, 0);

    constexpr int kReaders = 4;
    std::atomic<int> old_seen{0}, new_seen{0}, absent{0}, other{0};
    std::string other_value;
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            std::string seen_other;
            // At least the set time, and on a slow machine on until both kinds
            // of content have been met (within a bound that ctest never hits).
            auto met = [&] { return old_seen > 0 && (c.change == Change::kTruncate || new_seen > 0); };
            auto give_up = until + std::chrono::seconds(60);
            for (auto now = std::chrono::steady_clock::now(); now < until || (!met() && now < give_up);
                 now = std::chrono::steady_clock::now()) {
                switch (read_mark(old_mark, new_mark, &seen_other)) {
                    case Seen::kOld:
                        ++old_seen;
                        break;
                    case Seen::kNew:
                        ++new_seen;
                        break;
                    case Seen::kAbsent:
                        ++absent;
                        break;
                    case Seen::kOther:
                        if (other++ == 0) other_value = seen_other;
                        break;
                }
            }
        });
    }
    for (std::thread &t : readers) t.join();
    kill(changer, SIGKILL);
    test::wait_exit(changer);

    EXPECT_EQ(test::wait_exit(reader), 0) << "the reader process saw half a file";
    EXPECT_EQ(other.load(), 0) << "a reader saw " << other_value;
    EXPECT_GT(old_seen.load(), 0);
    if (c.change != Change::kTruncate) {
        EXPECT_GT(new_seen.load(), 0);
    }
    if (!c.may_be_absent) {
        EXPECT_EQ(absent.load(), 0);
    }
    std::printf("%s: old %d, new %d, no keys %d\n", c.name, old_seen.load(), new_seen.load(), absent.load());
}

INSTANTIATE_TEST_SUITE_P(Changes, HiveChangedWhileRead,
                         ::testing::Values(ChangeCase{"Replaced", Change::kRename, false, false},
                                           ChangeCase{"ReplacedUtf16", Change::kRename, true, false},
                                           ChangeCase{"RewrittenInPlace", Change::kRewriteInPlace, false, true},
                                           ChangeCase{"Truncated", Change::kTruncate, false, true},
                                           ChangeCase{"TruncatedUtf16", Change::kTruncate, true, true}),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace cx
