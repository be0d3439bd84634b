// The settings store over a real hive file: the text format both ways, the
// Win32-shaped calls, and several processes changing the file at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "settings/hive_text.h"
#include "settings/registry.h"
#include "support/child.h"
#include "support/hex.h"

namespace {

using cx::os::reg_key;
using cx::os::reg_status;
namespace os = cx::os;

using Bytes = std::vector<uint8_t>;

// Puts raw bytes at the store's path without going through the registry calls. The stream closes
// on return, so the next call sees the complete text; binary mode keeps line ends as given.
void write_file(const std::string &bytes) {
    std::ofstream out(os::reg_hive_path(), std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Gives the store's exact bytes, for checks on spelling and line ends that the registry calls
// would hide.
std::string read_file() {
    std::ifstream in(os::reg_hive_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes each UTF-16 unit low byte first, as the store's string values hold them: U+20AC becomes
// AC 20. The two closing zero bytes are the string terminator, which counts as part of a value's
// data; pass false for file text or for a value stored without one.
Bytes utf16le(std::u16string_view s, bool terminator = true) {
    Bytes out;
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (terminator) out.insert(out.end(), {0, 0});
    return out;
}

// What a lookup gave. The type and data mean something only when status is kOk.
struct Queried {
    reg_status status = reg_status::kOk;
    uint32_t type = 0;
    Bytes data;
};

// Opens the key, asks for the size with a null buffer, then fetches the data into a buffer of that
// size. kNotFound can mean a missing key or a missing value. The two calls are separate reads, so
// a value that another process makes longer in between would give kMoreData.
Queried query(std::u16string_view path, std::u16string_view name) {
    reg_key *key = nullptr;
    reg_status st = os::reg_open_key(os::reg_hklm(), path, os::kRegQueryValue, &key);
    Queried q;
    q.status = st;
    if (st != reg_status::kOk) return q;
    uint32_t len = 0;
    q.status = os::reg_query_value(key, name, &q.type, nullptr, &len);
    if (q.status == reg_status::kOk) {
        q.data.resize(len);
        q.status = os::reg_query_value(key, name, &q.type, q.data.data(), &len);
    }
    os::reg_close_key(key);
    return q;
}

// Creates the key and any missing parents, then writes one value. The first failure is returned,
// so for a malformed store the caller sees kCorrupt whichever of the two calls reports it.
reg_status set(std::u16string_view path, std::u16string_view name, uint32_t type, const Bytes &data) {
    reg_key *key = nullptr;
    reg_status st = os::reg_create_key(os::reg_hklm(), path, os::kRegAllAccess, &key);
    if (st != reg_status::kOk) return st;
    st = os::reg_set_value(key, name, type, data.data(), static_cast<uint32_t>(data.size()));
    os::reg_close_key(key);
    return st;
}

constexpr char kHeader[] = "Windows Registry Editor Version 5.00\r\n\r\n";

// One readable hive and the value expected from it. Path and name are what the test asks for and
// may differ in case from the file's spelling.
struct WellFormed {
    // Also becomes the end of the test's name, so it must be unique in the list and made of
    // letters, digits and underscores.
    const char *label;
    std::string file;  // after the header line
    std::u16string path;
    std::u16string name;
    uint32_t type;
    Bytes data;
};

// GoogleTest finds this by argument type and prints the label; without it a failure would show the
// struct as raw bytes. It has to stay in the same namespace as the struct.
void PrintTo(const WellFormed &c, std::ostream *out) { *out << c.label; }

class WellFormedFile : public ::testing::TestWithParam<WellFormed> {};

TEST_P(WellFormedFile, GivesTheValue) {
    const WellFormed &c = GetParam();
    write_file(kHeader + c.file);
    std::string error;
    // Checked before the lookup because a malformed store reads as having no keys: the failure
    // would otherwise be a bare kNotFound instead of the parser's reason.
    ASSERT_EQ(os::reg_check_hive(&error), reg_status::kOk) << error;
    Queried q = query(c.path, c.name);
    ASSERT_EQ(q.status, reg_status::kOk);
    EXPECT_EQ(q.type, c.type);
    EXPECT_EQ(cx::test::to_hex(q.data.data(), q.data.size()), cx::test::to_hex(c.data.data(), c.data.size()));
}

// A dword is written as a number and stored low byte first, so dword:2A gives 2A 00 00 00. A hex
// list already holds the bytes in stored order, and the number in its brackets is the type in
// hexadecimal: b is 11, a QWORD. In later_value_wins the second section names the same key and
// value in another case and replaces 1 with 2.
INSTANTIATE_TEST_SUITE_P(
    Types, WellFormedFile,
    ::testing::Values(
        WellFormed{"sz_escapes", "[HKEY_LOCAL_MACHINE\\a]\r\n\"s\"=\"x \\\"q\\\" \\\\ y\"\r\n", u"a", u"s",
                   os::kRegSz, utf16le(u"x \"q\" \\ y")},
        WellFormed{"sz_utf8", "[HKEY_LOCAL_MACHINE\\a]\n\"s\"=\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\"\n", u"a", u"s",
                   os::kRegSz, utf16le(u"gr\u00FC\u00DF \u20AC")},
        WellFormed{"default_value", "[HKEY_LOCAL_MACHINE\\a]\r\n@=\"d\"\r\n", u"a", u"", os::kRegSz,
                   utf16le(u"d")},
        WellFormed{"dword",
                   "[HKEY_LOCAL_MACHINE\\a]\r\n\"d\"=dword:ffffffff\r\n",
                   u"a",
                   u"d",
                   os::kRegDword,
                   {0xff, 0xff, 0xff, 0xff}},
        WellFormed{"dword_short",
                   "[HKEY_LOCAL_MACHINE\\a]\r\n\"d\"=dword:2A\r\n",
                   u"a",
                   u"d",
                   os::kRegDword,
                   {0x2a, 0, 0, 0}},
        WellFormed{"binary_continued",
                   "[HKEY_LOCAL_MACHINE\\a]\r\n\"b\"=hex:01,02,\\\r\n  03,\\\r\n\t04\r\n",
                   u"a",
                   u"b",
                   os::kRegBinary,
                   {1, 2, 3, 4}},
        WellFormed{"binary_empty", "[HKEY_LOCAL_MACHINE\\a]\r\n\"b\"=hex:\r\n", u"a", u"b", os::kRegBinary, {}},
        WellFormed{"qword",
                   "[HKEY_LOCAL_MACHINE\\a]\r\n\"q\"=hex(b):01,00,00,00,00,00,00,80\r\n",
                   u"a",
                   u"q",
                   os::kRegQword,
                   {1, 0, 0, 0, 0, 0, 0, 0x80}},
        WellFormed{"dword_big_endian",
                   "[HKEY_LOCAL_MACHINE\\a]\r\n\"e\"=hex(5):00,00,00,01\r\n",
                   u"a",
                   u"e",
                   os::kRegDwordBigEndian,
                   {0, 0, 0, 1}},
        WellFormed{"expand_sz", "[HKEY_LOCAL_MACHINE\\a]\r\n\"x\"=hex(2):25,00,50,00,25,00,00,00\r\n", u"a", u"x",
                   os::kRegExpandSz, utf16le(u"%P%")},
        WellFormed{"multi_sz",
                   "[HKEY_LOCAL_MACHINE\\a]\r\n\"m\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n",
                   u"a",
                   u"m",
                   os::kRegMultiSz,
                   {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}},
        WellFormed{"none", "[HKEY_LOCAL_MACHINE\\a]\r\n\"n\"=hex(0):\r\n", u"a", u"n", os::kRegNone, {}},
        WellFormed{"later_value_wins",
                   "[HKEY_LOCAL_MACHINE\\a]\r\n\"v\"=dword:1\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"V\"=dword:2\r\n",
                   u"a",
                   u"v",
                   os::kRegDword,
                   {2, 0, 0, 0}},
        WellFormed{"comments_and_spaces",
                   "; settings\r\n\r\n  [HKEY_LOCAL_MACHINE\\a\\b]  \r\n; more\r\n\"v\" = dword:00000003\r\n",
                   u"A\\B",
                   u"V",
                   os::kRegDword,
                   {3, 0, 0, 0}},
        // Only value lines continue: a comment ending in '\' is one line.
        WellFormed{"comment_ending_in_backslash",
                   "[HKEY_LOCAL_MACHINE\\a]\r\n; files live in C:\\\r\n\"enabled\"=dword:00000001\r\n",
                   u"a",
                   u"enabled",
                   os::kRegDword,
                   {1, 0, 0, 0}},
        WellFormed{"comment_backslash_before_key",
                   "[HKEY_LOCAL_MACHINE\\x]\n; see C:\\\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"=dword:5\n",
                   u"a",
                   u"v",
                   os::kRegDword,
                   {5, 0, 0, 0}},
        WellFormed{"commented_out_continued_value",
                   "[HKEY_LOCAL_MACHINE\\a]\r\n;\"b\"=hex:00,\\\r\n;  00,00\r\n\"c\"=dword:2\r\n",
                   u"a",
                   u"c",
                   os::kRegDword,
                   {2, 0, 0, 0}},
        WellFormed{"values_after_removed_key_skipped",
                   "[HKEY_LOCAL_MACHINE\\a]\r\n\"v\"=dword:1\r\n[-HKEY_LOCAL_MACHINE\\gone]\r\n\"w\"=dword:2\r\n",
                   u"a",
                   u"v",
                   os::kRegDword,
                   {1, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<WellFormed> &case_info) { return std::string(case_info.param.label); });

TEST(HiveFile, ReadsUtf16WithBom) {
    std::u16string text =
        u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\w]\r\n\"s\"=\"\u00E9t\u00E9\"\r\n";
    // File text has no closing zero unit, unlike a string value, so the terminator is left off; a
    // NUL would make the file malformed.
    Bytes b = utf16le(text, false);
    // FF FE is the byte order mark of little-endian UTF-16.
    write_file(std::string("\xFF\xFE") + std::string(b.begin(), b.end()));
    Queried q = query(u"w", u"s");
    ASSERT_EQ(q.status, reg_status::kOk);
    EXPECT_EQ(q.data, utf16le(u"\u00E9t\u00E9"));
    // A change rewrites it as UTF-8 and keeps what it held.
    ASSERT_EQ(set(u"w", u"d", os::kRegDword, {1, 0, 0, 0}), reg_status::kOk);
    // The header is 36 characters long. Finding it in the first 36 bytes shows one byte per
    // character and no byte order mark in front.
    EXPECT_EQ(read_file().substr(0, 36), "Windows Registry Editor Version 5.00");
    EXPECT_EQ(query(u"w", u"s").data, utf16le(u"\u00E9t\u00E9"));
}

TEST(HiveFile, ReadsUtf8WithBom) {
    // EF BB BF is the UTF-8 byte order mark; it must be skipped for the header to be recognised.
    write_file(std::string("\xEF\xBB\xBF") + kHeader + "[HKEY_LOCAL_MACHINE\\a]\r\n\"d\"=dword:00000001\r\n");
    EXPECT_EQ(query(u"a", u"d").status, reg_status::kOk);
}

// A change rewrites only the lines it is about: comments, blank lines, line
// ends and other spellings stay byte for byte, and so do the file's owner,
// group and mode.
TEST(HiveFile, ChangesKeepEveryLineTheyDoNotTouch) {
    // The text mixes spellings the writer would not choose itself: a one-digit dword, blanks after
    // a value, a continued hex list and bare LF line ends. A rewrite of the whole file would show
    // up as a difference.
    write_file(
        "Windows Registry Editor Version 5.00\n\n; intro\n\n"
        "[HKEY_LOCAL_MACHINE\\a]\n; about v\n\"v\"=dword:1\n\"keep\"=\"x\"   \n\n"
        "; about b\n[HKEY_LOCAL_MACHINE\\b]\n\"w\"=hex:01,\\\n  02\n");
    const std::string path = os::reg_hive_path();
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    // Another group than root's own, so that keeping it shows.
    const gid_t group = geteuid() == 0 ? 65534 : getegid();
    // An owner of -1 tells chown to leave the owner as it is.
    ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), group), 0);

    ASSERT_EQ(set(u"a", u"v", os::kRegDword, {2, 0, 0, 0}), reg_status::kOk);
    // The key is found as "a" despite the capital, and the new value goes after the key's last
    // value line, ahead of the blank line.
    ASSERT_EQ(set(u"A", u"n", os::kRegSz, utf16le(u"new")), reg_status::kOk);
    // Takes the comment directly above the key with it: "; about b" is missing from the text
    // expected below.
    ASSERT_EQ(os::reg_delete_tree(os::reg_hklm(), u"b"), reg_status::kOk);
    ASSERT_EQ(set(u"c", u"", os::kRegSz, utf16le(u"d")), reg_status::kOk);
    reg_key *a = nullptr;
    ASSERT_EQ(os::reg_open_key(os::reg_hklm(), u"a", os::kRegAllAccess, &a), reg_status::kOk);
    // The name matches "keep" without regard to case, and its line goes together with the trailing
    // blanks.
    EXPECT_EQ(os::reg_delete_value(a, u"KEEP"), reg_status::kOk);
    os::reg_close_key(a);

    // Of the changed lines, only v is respelled: dword:1 became dword:00000002, in the writer's
    // eight-digit form. The new key c stands at the end, and the LF line ends of the file are used
    // for the new lines too.
    EXPECT_EQ(read_file(),
              "Windows Registry Editor Version 5.00\n\n; intro\n\n"
              "[HKEY_LOCAL_MACHINE\\a]\n; about v\n\"v\"=dword:00000002\n\"n\"=\"new\"\n\n"
              "[HKEY_LOCAL_MACHINE\\c]\n@=\"d\"\n\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and the set-id and sticky bits but drops the file type
    // that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, group);
    // Writers' lock: the store's owner and group, open to the classes that
    // may write the store only.
    ASSERT_EQ(lstat((path + ".lock").c_str(), &st), 0);
    // With mode 0640 the group may read the store but not write it, so it gets no access to the
    // lock.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_gid, group);
    // A store its group may write gets a lock its group may take.
    ASSERT_EQ(chmod(path.c_str(), 0664), 0);
    // The lock file already exists with mode 0600; the next write must bring it in line with the
    // store's new mode. Others can read the store at 0664 but still get nothing on the lock.
    ASSERT_EQ(set(u"a", u"v", os::kRegDword, {3, 0, 0, 0}), reg_status::kOk);
    ASSERT_EQ(lstat((path + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST(HiveFile, DeletionsApplyInFileOrder) {
    // Read from top to bottom: a\b\c and a\keep are made, the third section removes a\b with
    // everything below it, and the last one removes x from a\keep. Only y is left there.
    write_file(std::string(kHeader) +
               "[HKEY_LOCAL_MACHINE\\a\\b\\c]\r\n\"v\"=dword:1\r\n"
               "[HKEY_LOCAL_MACHINE\\a\\keep]\r\n\"x\"=dword:1\r\n\"y\"=dword:2\r\n"
               "[-HKEY_LOCAL_MACHINE\\A\\B]\r\n"
               "[HKEY_LOCAL_MACHINE\\a\\keep]\r\n\"X\"=-\r\n");
    EXPECT_EQ(query(u"a\\b\\c", u"v").status, reg_status::kNotFound);
    // The removed key itself is gone, not just the subkey under it.
    EXPECT_EQ(query(u"a\\b", u"v").status, reg_status::kNotFound);
    EXPECT_EQ(query(u"a\\keep", u"x").status, reg_status::kNotFound);
    EXPECT_EQ(query(u"a\\keep", u"y").status, reg_status::kOk);
}

// Each of these reads as holding no keys, and no change may overwrite it.
struct Malformed {
    const char *label;
    // May hold the mark @@GOOD@@, which the test replaces with a sound key before writing the
    // file.
    std::string file;
};

void PrintTo(const Malformed &c, std::ostream *out) { *out << c.label; }

class MalformedFile : public ::testing::TestWithParam<Malformed> {};

// Reading and writing treat a bad file differently: lookups answer kNotFound as if it held no
// keys, while a change fails with kCorrupt and leaves the bytes alone.
TEST_P(MalformedFile, ReadsAsNoKeysAndRefusesChanges) {
    std::string good_key = "[HKEY_LOCAL_MACHINE\\a]\r\n\"ok\"=dword:00000001\r\n";
    std::string file = GetParam().file;
    // The fault follows a good key, so a reader that stopped at the fault
    // would still see "ok".
    if (size_t at = file.find("@@GOOD@@"); at != std::string::npos) file.replace(at, 8, good_key);
    write_file(file);
    std::string written = read_file();
    std::string error;
    EXPECT_EQ(os::reg_check_hive(&error), reg_status::kCorrupt);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(query(u"a", u"ok").status, reg_status::kNotFound);
    reg_key *key = nullptr;
    EXPECT_EQ(os::reg_open_key(os::reg_hklm(), u"a", os::kRegQueryValue, &key), reg_status::kNotFound);
    // A failed open must not hand out a handle.
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(set(u"a", u"new", os::kRegDword, {1, 0, 0, 0}), reg_status::kCorrupt);
    EXPECT_EQ(read_file(), written);
}

// A std::string rather than the array above, so that the cases can join literals to it with +.
const std::string H = kHeader;

INSTANTIATE_TEST_SUITE_P(
    Faults, MalformedFile,
    ::testing::Values(Malformed{"no_header", "[HKEY_LOCAL_MACHINE\\a]\r\n\"ok\"=dword:00000001\r\n"},
                      Malformed{"wrong_header", "Windows Registry Editor Version 6.00\r\n@@GOOD@@"},
                      Malformed{"garbage", std::string("\x7f"
                                                       "ELF\x02\x01\x01\x00\x00\x00\xff\xfe",
                                                       12)},
                      Malformed{"nul_byte", H + "@@GOOD@@" + std::string("\"z\"=dword:1\0\r\n", 14)},
                      Malformed{"bad_utf8", H + "@@GOOD@@\"s\"=\"\xC3\x28\"\r\n"},
                      Malformed{"odd_utf16", "\xFF\xFEW\0i\0n"},
                      Malformed{"unterminated_string", H + "@@GOOD@@\"s\"=\"abc\r\n"},
                      Malformed{"bad_escape", H + "@@GOOD@@\"s\"=\"C:\\temp\"\r\n"},
                      Malformed{"trailing_garbage", H + "@@GOOD@@\"s\"=\"a\" b\r\n"},
                      Malformed{"bad_hex", H + "@@GOOD@@\"b\"=hex:01,zz\r\n"},
                      Malformed{"hex_trailing_comma", H + "@@GOOD@@\"b\"=hex:01,\r\n"},
                      Malformed{"dword_too_long", H + "@@GOOD@@\"d\"=dword:123456789\r\n"},
                      Malformed{"dword_empty", H + "@@GOOD@@\"d\"=dword:\r\n"},
                      Malformed{"bad_hex_type", H + "@@GOOD@@\"b\"=hex(x):01\r\n"},
                      Malformed{"unknown_form", H + "@@GOOD@@\"d\"=qword:1\r\n"},
                      Malformed{"missing_equals", H + "@@GOOD@@\"d\" dword:1\r\n"},
                      Malformed{"value_before_key", H + "\"d\"=dword:1\r\n@@GOOD@@"},
                      Malformed{"other_root", H + "@@GOOD@@[HKEY_CURRENT_USER\\x]\r\n"},
                      Malformed{"empty_component", H + "@@GOOD@@[HKEY_LOCAL_MACHINE\\a\\\\b]\r\n"},
                      Malformed{"unclosed_key", H + "@@GOOD@@[HKEY_LOCAL_MACHINE\\b\r\n"},
                      Malformed{"remove_root", H + "@@GOOD@@[-HKEY_LOCAL_MACHINE]\r\n"},
                      Malformed{"truncated", H + "@@GOOD@@\"e\"=dwo"},
                      Malformed{"continuation_at_end", H + "@@GOOD@@\"b\"=hex:01,\\"}),
    [](const ::testing::TestParamInfo<Malformed> &case_info) { return std::string(case_info.param.label); });

// Every cut and many damaged copies of a good file: each reads whole or as
// no keys, and nothing crashes (the sanitizer build watches the memory).
TEST(HiveFile, DamagedCopiesNeverCrashAReader) {
    unlink(os::reg_hive_path().c_str());
    Bytes blob(200);
    // Since 31 is odd, the 200 products stay distinct after being cut to a byte, which gives the
    // hex list varied digits: index 9 gives 279, stored as 23.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 31);
    ASSERT_EQ(set(u"software\\Brisane\\Calyxo\\KA_FIPS", u"enabled", os::kRegDword, {1, 0, 0, 0}),
              reg_status::kOk);
    ASSERT_EQ(set(u"software\\Brisane\\Calyxo\\KA_FIPS", u"msg", os::kRegSz, utf16le(u"a \"b\" \\ \u00E9")),
              reg_status::kOk);
    ASSERT_EQ(set(u"software\\Brisane\\Calyxo\\KA_CXCRYPTD", u"DrbgState", os::kRegBinary, blob), reg_status::kOk);
    const std::string good = read_file();
    // Accepts either outcome but ties them to the result: a refused text must come with a reason
    // and leave no half-read keys behind. What a successful parse contains is not checked.
    auto check = [](const std::string &bytes) {
        os::hive::contents h;
        os::hive::parse_error error;
        if (!os::hive::parse(bytes, h, &error)) {
            EXPECT_FALSE(error.reason.empty());
            EXPECT_TRUE(h.keys.empty());
        }
    };
    // The bounds are inclusive, so both the empty text and the undamaged one are tried.
    for (size_t cut = 0; cut <= good.size(); ++cut) check(good.substr(0, cut));
    uint32_t seed = 12345;
    // A small generator with a fixed seed, so a run that fails damages the same bytes again next
    // time. Unsigned arithmetic wraps at 2^32 by definition.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 3000; ++round) {
        std::string damaged = good;
        // Damages one to four positions; two hits may fall on the same byte.
        for (int k = 1 + static_cast<int>(next() % 4); k > 0; --k) {
            // The characters are those the format gives a meaning to, plus a NUL and FF, which is
            // never valid in UTF-8. Index 14 is the literal's own closing NUL, so 15 choices stay
            // in bounds. The shift by 8 skips the generator's low bits, which repeat after short
            // cycles.
            damaged[(next() >> 8) % damaged.size()] = "\\\"[]=,:\r\n-@x\0\xff"[(next() >> 8) % 15];
        }
        check(damaged);
    }
    // Through the store: a cut file answers as a whole one or as none.
    for (size_t cut : {good.size() / 3, good.size() / 2, good.size() - 3}) {
        write_file(good.substr(0, cut));
        Queried q = query(u"software\\Brisane\\Calyxo\\KA_FIPS", u"enabled");
        EXPECT_TRUE(q.status == reg_status::kOk || q.status == reg_status::kNotFound);
    }
}

TEST(HiveFile, MissingOrEmptyFileHoldsNoKeysAndAcceptsChanges) {
    unlink(os::reg_hive_path().c_str());
    // The error text is optional; a null pointer means the caller wants the status alone.
    EXPECT_EQ(os::reg_check_hive(nullptr), reg_status::kOk);
    EXPECT_EQ(query(u"a", u"v").status, reg_status::kNotFound);
    // An empty file lacks the header as well, but unlike other texts without one it counts as a
    // store with no keys, not as a malformed one.
    write_file("");
    EXPECT_EQ(os::reg_check_hive(nullptr), reg_status::kOk);
    ASSERT_EQ(set(u"a", u"v", os::kRegDword, {5, 0, 0, 0}), reg_status::kOk);
    EXPECT_EQ(query(u"a", u"v").data, (Bytes{5, 0, 0, 0}));
}

TEST(HiveFile, EveryTypeSurvivesTheRoundTrip) {
    unlink(os::reg_hive_path().c_str());
    Bytes big(300);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    // Several cases do not fit the short forms. Quoted text reads back with a terminator, so a
    // string stored without one needs another spelling, and a two-byte dword written as dword:
    // would come back as four bytes. Such values must still return with their own type and exact
    // data.
    struct Case {
        std::u16string name;
        uint32_t type;
        Bytes data;
    } cases[] = {
        {u"sz", os::kRegSz, utf16le(u"a\"b\\c")},
        {u"sz no terminator", os::kRegSz, utf16le(u"abc", false)},
        {u"sz with line break", os::kRegSz, utf16le(u"a\r\nb")},
        {u"sz odd", os::kRegSz, {0x61}},
        {u"dword", os::kRegDword, {1, 2, 3, 4}},
        {u"dword short", os::kRegDword, {1, 2}},
        {u"binary", os::kRegBinary, big},
        {u"qword", os::kRegQword, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"big endian", os::kRegDwordBigEndian, {0, 0, 0, 9}},
        {u"expand", os::kRegExpandSz, utf16le(u"%X%")},
        {u"multi", os::kRegMultiSz, {0x61, 0, 0, 0, 0, 0}},
        {u"none", os::kRegNone, {}},
        {u"high type", 0x12345678, {7}},
        {u"", os::kRegSz, utf16le(u"default")},
        {u"quote\"name\\", os::kRegDword, {1, 0, 0, 0}},
    };
    // Writes everything before reading anything, so a value that disturbed an earlier one would be
    // noticed.
    for (const Case &c : cases) ASSERT_EQ(set(u"Software\\Round", c.name, c.type, c.data), reg_status::kOk);
    ASSERT_EQ(os::reg_check_hive(nullptr), reg_status::kOk);
    for (const Case &c : cases) {
        Queried q = query(u"software\\round", c.name);
        ASSERT_EQ(q.status, reg_status::kOk);
        EXPECT_EQ(q.type, c.type);
        EXPECT_EQ(q.data, c.data);
    }
    std::string text = read_file();
    // A store made from nothing begins with the header, a blank line and CR LF line ends.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Round]\r\n",
                         0),
              0u);
    EXPECT_NE(text.find("\r\n\"sz\"=\"a\\\"b\\\\c\"\r\n"), std::string::npos);
    // The stored bytes 1, 2, 3, 4 are a little-endian number, so its digits appear in reverse byte
    // order. The big-endian type below is listed byte by byte instead.
    EXPECT_NE(text.find("\r\n\"dword\"=dword:04030201\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n\"big endian\"=hex(5):00,00,00,09\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n@=\"default\"\r\n"), std::string::npos);
    // Long hex lists wrap as regedit wraps them.
    EXPECT_NE(text.find(",\\\r\n  "), std::string::npos);
    std::istringstream lines(text);
    // getline stops at LF and leaves the CR on the line, so 81 allows 80 characters and the CR.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 81u) << line;
}

TEST(HiveFile, ALinkedHiveIsChangedWhereItLives) {
    std::string target = os::reg_hive_path() + ".target";
    unlink(os::reg_hive_path().c_str());
    write_file("");
    ASSERT_EQ(rename(os::reg_hive_path().c_str(), target.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), os::reg_hive_path().c_str()), 0);
    // The change has to be made to the link's target. Putting a new file at the link's own path
    // would turn the link into a plain file and leave the target stale.
    ASSERT_EQ(set(u"a", u"v", os::kRegDword, {1, 0, 0, 0}), reg_status::kOk);
    struct stat st;
    // lstat looks at the link itself, where stat would follow it and report the target.
    ASSERT_EQ(lstat(os::reg_hive_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    std::ifstream in(target, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\"v\"=dword:00000001"), std::string::npos);
    // Takes the link away so that a later test writing to this path does not write through it into
    // the target.
    unlink(os::reg_hive_path().c_str());
}

TEST(Registry, NamesCompareWithoutCaseAndKeepTheirSpelling) {
    unlink(os::reg_hive_path().c_str());
    // U+00C9 and U+00E9 are the capital and small form of one letter, so the match has to fold
    // case beyond ASCII.
    ASSERT_EQ(set(u"Software\\Brisane\\\u00C9t\u00C9", u"Enabled", os::kRegDword, {1, 0, 0, 0}), reg_status::kOk);
    ASSERT_EQ(set(u"SOFTWARE\\brisane\\\u00E9T\u00E9", u"ENABLED", os::kRegDword, {2, 0, 0, 0}), reg_status::kOk);
    // Only the last part is new. The file must show it under the parents' first spelling,
    // Software\Brisane, not under the BRISANE given here.
    ASSERT_EQ(set(u"software\\BRISANE\\new", u"x", os::kRegDword, {3, 0, 0, 0}), reg_status::kOk);
    Queried q = query(u"software\\BRISANE\\\u00C9T\u00E9", u"enabled");
    ASSERT_EQ(q.status, reg_status::kOk);
    EXPECT_EQ(q.data, (Bytes{2, 0, 0, 0}));
    std::string text = read_file();
    EXPECT_NE(text.find(
                  "[HKEY_LOCAL_MACHINE\\Software\\Brisane\\\xC3\x89t\xC3\x89]\r\n\"Enabled\"=dword:00000002"),
              std::string::npos);
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Brisane\\new]"), std::string::npos);
    // The second write changed the data of the existing value and must not have brought in its own
    // spelling of the name.
    EXPECT_EQ(text.find("ENABLED"), std::string::npos);
}

TEST(Registry, QueryFollowsTheWin32BufferRules) {
    unlink(os::reg_hive_path().c_str());
    ASSERT_EQ(set(u"k", u"b", os::kRegBinary, {1, 2, 3, 4, 5}), reg_status::kOk);
    reg_key *key = nullptr;
    // One trailing backslash is tolerated, while the leading and the doubled ones tried further
    // down are refused as kInvalidParameter.
    ASSERT_EQ(os::reg_open_key(os::reg_hklm(), u"k\\", os::kRegQueryValue, &key), reg_status::kOk);
    uint32_t type = 0, len = 0;
    EXPECT_EQ(os::reg_query_value(key, u"b", &type, nullptr, &len), reg_status::kOk);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(type, os::kRegBinary);
    uint8_t small[4] = {9, 9, 9, 9};
    len = sizeof small;
    // Four bytes are too few for five. The call reports the size needed through len and leaves the
    // buffer alone, which the untouched 9 shows.
    EXPECT_EQ(os::reg_query_value(key, u"b", &type, small, &len), reg_status::kMoreData);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(small[0], 9);
    // A buffer without a length is refused, since the call could not know how much fits.
    EXPECT_EQ(os::reg_query_value(key, u"b", &type, small, nullptr), reg_status::kInvalidParameter);
    EXPECT_EQ(os::reg_query_value(key, u"missing", &type, nullptr, &len), reg_status::kNotFound);
    EXPECT_EQ(os::reg_query_value(nullptr, u"b", &type, nullptr, &len), reg_status::kInvalidHandle);
    // A handle opened for querying may not change anything.
    EXPECT_EQ(os::reg_set_value(key, u"b", os::kRegBinary, small, 1), reg_status::kAccessDenied);
    os::reg_close_key(key);
    ASSERT_EQ(os::reg_open_key(os::reg_hklm(), u"k", os::kRegSetValue, &key), reg_status::kOk);
    // The check works in both directions: a handle opened just for setting cannot read, not even
    // the size.
    EXPECT_EQ(os::reg_query_value(key, u"b", &type, nullptr, &len), reg_status::kAccessDenied);
    os::reg_close_key(key);
    EXPECT_EQ(os::reg_open_key(os::reg_hklm(), u"\\k", os::kRegQueryValue, &key), reg_status::kInvalidParameter);
    EXPECT_EQ(os::reg_open_key(os::reg_hklm(), u"k\\\\x", os::kRegQueryValue, &key),
              reg_status::kInvalidParameter);
    EXPECT_EQ(os::reg_open_key(os::reg_hklm(), u"nope", os::kRegQueryValue, &key), reg_status::kNotFound);
}

TEST(Registry, KeysExistThroughTheirSubkeysAndGoWithTheirTree) {
    unlink(os::reg_hive_path().c_str());
    // Only a\b\c and a\d are written. The keys a and a\b exist because something lies below them,
    // and the rest of the test relies on that.
    ASSERT_EQ(set(u"a\\b\\c", u"v", os::kRegDword, {1, 0, 0, 0}), reg_status::kOk);
    ASSERT_EQ(set(u"a\\d", u"v", os::kRegDword, {1, 0, 0, 0}), reg_status::kOk);
    reg_key *a = nullptr;
    ASSERT_EQ(os::reg_open_key(os::reg_hklm(), u"A", os::kRegAllAccess, &a), reg_status::kOk);
    std::u16string name;
    // Enumeration gives the last part of the path, not the whole of it, and names each direct
    // subkey once; index 2 is past the end.
    ASSERT_EQ(os::reg_enum_key(a, 0, &name), reg_status::kOk);
    EXPECT_EQ(name, u"b");
    ASSERT_EQ(os::reg_enum_key(a, 1, &name), reg_status::kOk);
    EXPECT_EQ(name, u"d");
    EXPECT_EQ(os::reg_enum_key(a, 2, &name), reg_status::kNoMoreItems);
    // Starts as true so that the check below proves the call set it to false for a key that
    // already existed.
    bool created = true;
    reg_key *b = nullptr;
    ASSERT_EQ(os::reg_create_key(a, u"B", os::kRegAllAccess, &b, &created), reg_status::kOk);
    EXPECT_FALSE(created);
    os::reg_close_key(b);
    ASSERT_EQ(os::reg_delete_tree(a, u"b"), reg_status::kOk);
    EXPECT_EQ(query(u"a\\b\\c", u"v").status, reg_status::kNotFound);
    EXPECT_EQ(query(u"a\\d", u"v").status, reg_status::kOk);
    EXPECT_EQ(os::reg_delete_tree(a, u"b"), reg_status::kNotFound);
    // An empty path under the root would mean the whole store, so it is refused.
    EXPECT_EQ(os::reg_delete_tree(os::reg_hklm(), u""), reg_status::kInvalidParameter);
    ASSERT_EQ(os::reg_delete_value(a, u"missing"), reg_status::kNotFound);
    os::reg_close_key(a);
}

TEST(Registry, ExportThenImportRestoresTheSubtree) {
    unlink(os::reg_hive_path().c_str());
    ASSERT_EQ(set(u"x\\y", u"v", os::kRegSz, utf16le(u"text")), reg_status::kOk);
    // Stands outside the exported tree, to show that an import adds to the store instead of
    // replacing it.
    ASSERT_EQ(set(u"other", u"w", os::kRegDword, {1, 0, 0, 0}), reg_status::kOk);
    reg_key *x = nullptr;
    // Rights to query are enough for an export.
    ASSERT_EQ(os::reg_open_key(os::reg_hklm(), u"x", os::kRegQueryValue, &x), reg_status::kOk);
    std::string file = os::reg_hive_path() + ".export";
    ASSERT_EQ(os::reg_export(x, file), reg_status::kOk);
    os::reg_close_key(x);
    ASSERT_EQ(os::reg_delete_tree(os::reg_hklm(), u"x"), reg_status::kOk);
    std::string error;
    ASSERT_EQ(os::reg_import(file, &error), reg_status::kOk) << error;
    EXPECT_EQ(query(u"x\\y", u"v").data, utf16le(u"text"));
    EXPECT_EQ(query(u"other", u"w").status, reg_status::kOk);
    std::ofstream(file, std::ios::trunc) << "not a hive";
    EXPECT_EQ(os::reg_import(file, &error), reg_status::kCorrupt);
}

// Two processes, each adding its own values one call at a time: with every
// change a read-modify-write of the whole file, a lost update would drop
// values of the other process.
TEST(RegistryConcurrency, TwoWritersLoseNothing) {
    unlink(os::reg_hive_path().c_str());
    // Under ThreadSanitizer a rewrite costs some eighty times as much, and a
    // writer that polls for the lock beside another writing in a tight loop
    // may wait out the store lock's bound; a tenth of the writes still
    // interleave the two writers many times.
#ifdef __SANITIZE_THREAD__
    constexpr int kPerWriter = 200;
#else
    constexpr int kPerWriter = 1000;
#endif
    // Builds the body of one child process. The tag is the first letter of its value names, so the
    // two writers share the key and the file but no value. A failed write ends the child with
    // status 1.
    auto writer = [](char16_t tag) {
        return [tag] {
            for (int i = 0; i < kPerWriter; ++i) {
                std::u16string name(1, tag);
                for (char c : std::to_string(i % 100)) name.push_back(static_cast<char16_t>(c));
                uint32_t v = static_cast<uint32_t>(i);
                // The counter stays below 65536, so its two low bytes hold it whole and the upper
                // two are zero.
                Bytes data{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), 0, 0};
                if (set(u"software\\Brisane\\Calyxo\\KA_TEST", name, os::kRegDword, data) != reg_status::kOk)
                    return 1;
            }
            return 0;
        };
    };
    pid_t a = fork();
    // _exit ends the child at once, without running the parent's remaining tests or its exit
    // handlers a second time.
    if (a == 0) _exit(writer(u'a')());
    pid_t b = fork();
    if (b == 0) _exit(writer(u'b')());
    int sa = 0, sb = 0;
    waitpid(a, &sa, 0);
    waitpid(b, &sb, 0);
    ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
    ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
    // Each writer's last pass wrote values kPerWriter-100.. under names 0..99.
    for (char16_t tag : {u'a', u'b'}) {
        for (int n = 0; n < 100; ++n) {
            std::u16string name(1, tag);
            for (char c : std::to_string(n)) name.push_back(static_cast<char16_t>(c));
            Queried q = query(u"software\\Brisane\\Calyxo\\KA_TEST", name);
            ASSERT_EQ(q.status, reg_status::kOk) << static_cast<char>(tag) << n;
            uint32_t v = q.data[0] | (q.data[1] << 8);
            // With 1000 writes, name a37 is written ten times, last at i = 937, which is 1000 -
            // 100 + 37. An older number means that a later write was lost.
            EXPECT_EQ(v, static_cast<uint32_t>(kPerWriter - 100 + n));
        }
    }
    EXPECT_EQ(os::reg_check_hive(nullptr), reg_status::kOk);
}

TEST(RegistryConcurrency, ReaderNeverSeesHalfAFile) {
    unlink(os::reg_hive_path().c_str());
    constexpr size_t kBlob = 64 * 1024;
    // Under ThreadSanitizer each parse of the value costs some eighty times as
    // much; twenty versions still interleave many reads with the renames.
#ifdef __SANITIZE_THREAD__
    constexpr int kWrites = 20;
#else
    // Must not exceed 255: the version number is stored as a single byte and compared with kWrites
    // at the end.
    constexpr int kWrites = 200;
#endif
    ASSERT_EQ(set(u"big", u"blob", os::kRegBinary, Bytes(kBlob, 0)), reg_status::kOk);
    struct stat whole;
    // Any version has this size, because the blob's length is fixed and each byte takes two hex
    // digits whatever its value.
    ASSERT_EQ(stat(os::reg_hive_path().c_str(), &whole), 0);
    // Forked before the checking thread below starts, since a child gets a copy of the calling
    // thread alone.
    pid_t w = fork();
    if (w == 0) {
        for (int i = 1; i <= kWrites; ++i) {
            if (set(u"big", u"blob", os::kRegBinary, Bytes(kBlob, static_cast<uint8_t>(i))) != reg_status::kOk)
                _exit(1);
        }
        _exit(0);
    }
    // A reader that takes no lock must find a whole file at the path too:
    // every version of it has the same size.
    std::atomic<bool> stop{false};
    std::atomic<long> wrong_sizes{0};
    // Stops and joins the thread on every way out of the test. A failing ASSERT returns early, and
    // destroying a std::thread that is still joinable would end the whole program.
    struct Joined {
        std::atomic<bool> &stop;
        std::thread thread;
        ~Joined() {
            stop = true;
            thread.join();
        }
    } unlocked{stop, std::thread([&] {
                   while (!stop.load()) {
                       struct stat now;
                       // A moment without a file at the path counts as an error too, not just a
                       // file of another size.
                       if (stat(os::reg_hive_path().c_str(), &now) != 0 || now.st_size != whole.st_size)
                           ++wrong_sizes;
                   }
               })};
    int reads = 0, st = 0;
    uint8_t last = 0;
    for (bool writer_done = false; !writer_done; ++reads) {
        // Asked before the read, not after it, so the last round reads once more when the writer
        // has already exited and must find its final version.
        writer_done = waitpid(w, &st, WNOHANG) == w;
        Queried q = query(u"big", u"blob");
        ASSERT_EQ(q.status, reg_status::kOk) << "after " << reads << " reads";
        ASSERT_EQ(q.data.size(), kBlob);
        // A version is one byte repeated, so two different bytes would mean a mix of two versions.
        for (uint8_t byte : q.data) ASSERT_EQ(byte, q.data[0]);
        // Versions count upward, so a smaller number would mean that a reader was given an older
        // file again.
        EXPECT_GE(q.data[0], last);
        last = q.data[0];
    }
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(last, kWrites);
    EXPECT_EQ(wrong_sizes.load(), 0);
}

}  // namespace
