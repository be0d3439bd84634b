// The Win32 operating-system layer against the real system calls (under
// Wine in CI). Wine does not enforce security descriptors and runs every
// process as one user, so these tests check that the descriptors are built
// as intended (read back as SDDL) and that the server check compares SIDs;
// that another account is really refused can only be seen on Windows.
#include <gtest/gtest.h>

#include "platform/win32/internal.h"
// After windows.h.
#include <aclapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_pipe.h"
#include "platform/named_object.h"
#include "platform/system.h"
#include "settings/registry.h"
#include "support/test_main.h"
#include "text/utf.h"

namespace cx::os {
namespace {

std::string unique_name(const char *what) {
    static int counter = 0;
    return "Global\\CX_test_" + std::string(what) + "_" + std::to_string(process_id()) + "_" +
           std::to_string(++counter);
}

// The DACL of a kernel object as SDDL.
std::wstring dacl_of(HANDLE h) {
    // The handle needs READ_CONTROL for this call. The system allocates both the descriptor and
    // the text, and each is freed with LocalFree. On failure a bracketed phrase is returned that
    // equals no SDDL, so the comparison fails with a readable reason.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return L"(unreadable)";
    wchar_t *text = nullptr;
    std::wstring out = L"(unconvertible)";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
        out = text;
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

// An SDDL text in the system's own spelling, for comparing with a read-back.
std::wstring normalised(const wchar_t *sddl) {
    // The text is turned into a binary descriptor and back, so rights written as numbers and
    // rights the system prints as letters compare equal. The failure text differs from those of
    // dacl_of, so two failures cannot pass for a match.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
        return L"(bad SDDL)";
    wchar_t *text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
    // The pointer is still null if the second conversion failed; an empty string is returned then,
    // and LocalFree accepts null.
    std::wstring out = text != nullptr ? text : L"";
    LocalFree(text);
    LocalFree(sd);
    return out;
}

std::wstring kernel_name(const std::string &name) {
    return L"Global\\" + win32::name_scope() + win32::wide_from_utf8(name.substr(7));
}

TEST(Win32NamedObject, DescriptorsGiveEveryoneWaitAndStateChangeOnly) {
    // System and administrators: every right of the object; everyone:
    // SYNCHRONIZE and the kind's MODIFY_STATE.
    std::string mutex_name = unique_name("sd_mutex"), event_name = unique_name("sd_event");
    named_mutex m = named_mutex::create(mutex_name);
    named_event e = named_event::create(event_name, true, false);
    ASSERT_TRUE(m.valid());
    ASSERT_TRUE(e.valid());
    // The masks for everyone add up from SYNCHRONIZE, 0x100000, and the right to change the state:
    // 0x1 for a mutex gives 0x100001, and 0x2 for an event gives 0x100002. The P marks the list as
    // protected, so no inherited entries are added.
    struct Case {
        std::string name;
        const wchar_t *expected;
    } cases[] = {
        {mutex_name, L"D:P(A;;0x1f0001;;;SY)(A;;0x1f0001;;;BA)(A;;0x100001;;;WD)"},
        {event_name, L"D:P(A;;0x1f0003;;;SY)(A;;0x1f0003;;;BA)(A;;0x100002;;;WD)"},
    };
    for (const Case &c : cases) {
        // READ_CONTROL is all that reading the descriptor takes. A name held by one kind of object
        // cannot be opened as the other, so trying the mutex first and then the event finds the
        // right one without a kind in the table.
        HANDLE h = OpenMutexW(READ_CONTROL, FALSE, kernel_name(c.name).c_str());
        if (h == nullptr) h = OpenEventW(READ_CONTROL, FALSE, kernel_name(c.name).c_str());
        ASSERT_NE(h, nullptr) << c.name;
        EXPECT_EQ(dacl_of(h), normalised(c.expected)) << c.name;
        CloseHandle(h);
    }
}

TEST(Win32NamedObject, NamesKindsAndExistence) {
    std::string name = unique_name("kinds");
    int err = 0;
    // Starts true, so the EXPECT_FALSE after the first create shows that the call wrote it.
    bool existed = true;
    EXPECT_FALSE(named_mutex::open(name, &err).valid());
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(named_object_can_open(name));
    named_mutex first = named_mutex::create(name, &err, &existed);
    ASSERT_TRUE(first.valid());
    EXPECT_FALSE(existed);
    named_mutex second = named_mutex::create(name, &err, &existed);
    ASSERT_TRUE(second.valid());
    EXPECT_TRUE(existed);
    EXPECT_TRUE(named_object_can_open(name));
    // The name belongs to a mutex: no event by it.
    EXPECT_FALSE(named_event::create(name, true, false, &err).valid());
    EXPECT_EQ(err, EINVAL);
    // A further backslash after the prefix is refused, as the kernel uses that character to
    // separate directories in object names. The error is an errno value, the same as on the other
    // platforms.
    EXPECT_FALSE(named_mutex::create("Global\\a\\b", &err).valid());
    EXPECT_EQ(err, EINVAL);
}

TEST(Win32NamedObject, MutexIsRecursiveAndAbandonedByAnEndedOwner) {
    std::string name = unique_name("abandon");
    named_mutex m = named_mutex::create(name);
    ASSERT_TRUE(m.valid());
    std::thread([&] {
        // The thread's own handle is closed when its function returns, but closing a handle does
        // not release a mutex. It is the end of the owning thread that makes Windows mark the
        // mutex abandoned.
        named_mutex mine = named_mutex::open(name);
        ASSERT_EQ(mine.wait(), wait_result::signalled);
        ASSERT_EQ(mine.wait(0), wait_result::signalled);
    }).join();  // ends holding it twice
    EXPECT_EQ(m.wait(1000), wait_result::abandoned);
    // An abandoned wait does give ownership. It counts as one level whatever the dead thread held,
    // so one release works and a second is refused.
    EXPECT_TRUE(m.release());
    EXPECT_FALSE(m.release());
    std::atomic<int> other{-1};
    ASSERT_EQ(m.wait(), wait_result::signalled);
    // Has to be another thread, since a wait by the owner would succeed as one more level. The
    // result comes back through the atomic because the thread's return value is lost.
    std::thread([&] { other = static_cast<int>(named_mutex::open(name).wait(100)); }).join();
    EXPECT_EQ(other.load(), static_cast<int>(wait_result::timeout));
    EXPECT_TRUE(m.release());
}

TEST(Win32NamedObject, ManualAndAutoResetEvents) {
    // Starts set and stays so through both waits until it is reset. The automatic one starts not
    // set, and its single set lets exactly one wait through.
    named_event manual = named_event::create(unique_name("manual"), true, true);
    named_event automatic = named_event::create(unique_name("auto"), false, false);
    ASSERT_TRUE(manual.valid() && automatic.valid());
    EXPECT_EQ(manual.wait(0), wait_result::signalled);
    EXPECT_EQ(manual.wait(0), wait_result::signalled);
    EXPECT_TRUE(manual.reset());
    EXPECT_EQ(manual.wait(50), wait_result::timeout);
    EXPECT_TRUE(automatic.set());
    EXPECT_EQ(automatic.wait(0), wait_result::signalled);
    EXPECT_EQ(automatic.wait(0), wait_result::timeout);
}

// The registry below this test's own store root.
TEST(Win32Registry, ValuesKeepTheirTypesAndSizes) {
    reg_key *key = nullptr;
    ASSERT_EQ(reg_create_key(reg_hklm(), u"software\\CXTest\\Types", kRegAllAccess, &key), reg_status::kOk);
    // Raw registry data: numbers are little-endian, and the string is "1" in UTF-16 followed by
    // its two-byte terminator, four bytes in all.
    const uint8_t dword[4] = {1, 0, 0, 0}, qword[8] = {1, 0, 0, 0, 0, 0, 0, 0}, sz[4] = {'1', 0, 0, 0};
    ASSERT_EQ(reg_set_value(key, u"d", kRegDword, dword, 4), reg_status::kOk);
    ASSERT_EQ(reg_set_value(key, u"q", kRegQword, qword, 8), reg_status::kOk);
    ASSERT_EQ(reg_set_value(key, u"s", kRegSz, sz, 4), reg_status::kOk);
    reg_close_key(key);

    // Read through the legacy open, as the settings reader does.
    ASSERT_EQ(reg_open_key(reg_hklm(), u"SOFTWARE\\cxtest\\types", kRegAllAccess, &key), reg_status::kOk);
    struct Case {
        const char16_t *name;
        uint32_t type, len;
    } cases[] = {{u"d", kRegDword, 4}, {u"q", kRegQword, 8}, {u"s", kRegSz, 4}};
    for (const Case &c : cases) {
        // Four bytes hold the dword and the string but not the eight-byte qword. For that one the
        // query must report kMoreData, put the needed 8 in len and leave the 0xAA filling alone.
        uint8_t buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        uint32_t type = 0, len = sizeof buf;
        reg_status st = reg_query_value(key, c.name, &type, buf, &len);
        EXPECT_EQ(st, c.len > 4 ? reg_status::kMoreData : reg_status::kOk);
        EXPECT_EQ(len, c.len);
        if (st == reg_status::kOk) {
            EXPECT_EQ(type, c.type);
        } else {
            EXPECT_EQ(buf[0], 0xAA) << "a buffer too small stays untouched";
        }
    }
    uint32_t len = 0;
    // With neither type nor buffer wanted, a missing value is still told apart from one that is
    // merely too long.
    EXPECT_EQ(reg_query_value(key, u"missing", nullptr, nullptr, &len), reg_status::kNotFound);
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Indexes count from 0, so 1 is the second of the three values and 3 is one past the last. The
    // vector is sized by the call, so the eight bytes arrive whole here.
    ASSERT_EQ(reg_enum_value(key, 1, &name, &type, &data), reg_status::kOk);
    EXPECT_EQ(name, u"q");
    EXPECT_EQ(data.size(), 8u);
    EXPECT_EQ(reg_enum_value(key, 3, &name, &type, &data), reg_status::kNoMoreItems);
    reg_close_key(key);

    // Opened with the right to query only, so the write must be refused by the rights of the
    // handle, even though the account itself may write here.
    ASSERT_EQ(reg_open_key(reg_hklm(), u"software\\CXTest", kRegQueryValue, &key), reg_status::kOk);
    EXPECT_EQ(reg_set_value(key, u"x", kRegDword, dword, 4), reg_status::kAccessDenied);
    reg_close_key(key);
    // The whole tree goes, including the Types key below it, which the next line checks. An empty
    // path would stand for the root itself and is refused.
    EXPECT_EQ(reg_delete_tree(reg_hklm(), u"software\\CXTest"), reg_status::kOk);
    EXPECT_EQ(reg_open_key(reg_hklm(), u"software\\CXTest\\Types", kRegQueryValue, &key), reg_status::kNotFound);
    EXPECT_EQ(reg_delete_tree(reg_hklm(), u""), reg_status::kInvalidParameter);
}

TEST(Win32Registry, ImportAppliesAFileAndExportWritesItBack) {
    std::string file = join_path(cx::test::scratch_dir(), "import.reg");
    // The order of the lines matters: the Gone key is made and then deleted by the minus before
    // its name, and the drop value is set and then removed by the bare minus. An importer that
    // ignored either form would leave something behind for the checks below.
    std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\software\\CXImport\\Gone]\r\n\"v\"=dword:00000001\r\n\r\n"
        "[-HKEY_LOCAL_MACHINE\\software\\CXImport\\Gone]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\software\\CXImport\\Kept]\r\n\"enabled\"=dword:00000001\r\n"
        "\"drop\"=\"x\"\r\n\"drop\"=-\r\n";
    // Binary mode keeps the line ends as written; text mode would turn each \r\n into \r\r\n.
    FILE *f = _wfopen(win32::wide_from_utf8(file).c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    std::string why;
    ASSERT_EQ(reg_import(file, &why), reg_status::kOk) << why;
    reg_key *key = nullptr;
    EXPECT_EQ(reg_open_key(reg_hklm(), u"software\\CXImport\\Gone", kRegQueryValue, &key), reg_status::kNotFound);
    ASSERT_EQ(reg_open_key(reg_hklm(), u"software\\CXImport\\Kept", kRegQueryValue, &key), reg_status::kOk);
    uint32_t len = 0;
    EXPECT_EQ(reg_query_value(key, u"drop", nullptr, nullptr, &len), reg_status::kNotFound);
    // Written over the file that was imported. The original spells the Kept section in the same
    // way, so a failed export is caught by the status, not by the text search.
    EXPECT_EQ(reg_export(key, file), reg_status::kOk);
    reg_close_key(key);
    f = _wfopen(win32::wide_from_utf8(file).c_str(), L"rb");
    ASSERT_NE(f, nullptr);
    char buf[512] = {};
    // One byte less than the buffer, so the zero from the initialiser still ends the string. The
    // search works on single-byte text, so an export in UTF-16 would not match.
    fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_NE(std::string(buf).find(
                  "[HKEY_LOCAL_MACHINE\\software\\CXImport\\Kept]\r\n\"enabled\"=dword:00000001"),
              std::string::npos)
        << buf;

    // A file without the expected first line must be reported as corrupt.
    std::string bad = file + ".bad";
    f = _wfopen(win32::wide_from_utf8(bad).c_str(), L"wb");
    fputs("not a registry file\r\n", f);
    fclose(f);
    EXPECT_EQ(reg_import(bad, &why), reg_status::kCorrupt);
    EXPECT_EQ(reg_delete_tree(reg_hklm(), u"software\\CXImport"), reg_status::kOk);
    DeleteFileW(win32::wide_from_utf8(file).c_str());
    DeleteFileW(win32::wide_from_utf8(bad).c_str());
}

TEST(Win32System, PathsTimeAndMachineFacts) {
    std::string exe = exe_path();
    ASSERT_GT(exe.size(), 4u);
    EXPECT_EQ(exe.substr(exe.size() - 4), ".exe");
    // The folder comes without a trailing backslash: with one added it must equal the beginning of
    // the full path.
    EXPECT_EQ(exe_dir() + "\\", exe.substr(0, exe_dir().size() + 1));
    // Both kinds of slash end a folder and are kept as they are; a name with neither comes back
    // whole.
    EXPECT_EQ(dir_of("C:\\a\\b.exe"), "C:\\a");
    EXPECT_EQ(dir_of("C:/a/b.exe"), "C:/a");
    EXPECT_EQ(dir_of("b.exe"), "b.exe");
    // The separator is added only if the folder does not end in one already.
    EXPECT_EQ(join_path("C:\\a", "b"), "C:\\a\\b");
    EXPECT_EQ(join_path("C:\\a\\", "b"), "C:\\a\\b");
    EXPECT_EQ(full_path("C:\\a\\x\\..\\.\\b"), "C:\\a\\b");

    unsigned char ms[kMemoryStatusLen] = {};
    memory_status(ms);
    // The first byte holds the length of the record, and the 64-bit total starts at offset 8. It
    // is copied out with memcpy because the byte buffer need not be aligned for a 64-bit read.
    EXPECT_EQ(ms[0], kMemoryStatusLen);
    uint64_t total = 0;
    std::memcpy(&total, ms + 8, 8);
    EXPECT_GT(total, 0u);

    char user[64];
    // Goes in as the room in the buffer and comes out as the length including the terminator, so a
    // five-letter name gives 6. Room for 1 holds no more than the terminator and must fail.
    uint32_t size = sizeof user;
    ASSERT_TRUE(user_name(user, &size));
    EXPECT_EQ(size, std::strlen(user) + 1);
    uint32_t tiny = 1;
    EXPECT_FALSE(user_name(user, &tiny));

    wall_time t = now();
    EXPECT_GT(t.unix_seconds, 1700000000);
    EXPECT_LT(t.millisecond, 1000u);
    local_time l = to_local(t);
    EXPECT_GE(l.year, 2023);
    uint64_t a = monotonic_ns();
    Sleep(20);
    // Asks for 15 ms after a sleep of 20, since Sleep may return a little early by the system's
    // clock tick.
    EXPECT_GE(monotonic_ns() - a, 15000000u);

    ASSERT_TRUE(set_env("CX_TEST_ENV", "v1"));
    char buf[8] = {};
    // Read back through the Win32 call to show that the process environment was changed and not
    // just the C runtime's copy. The result is the length without the terminator, 2 for "v1".
    EXPECT_EQ(GetEnvironmentVariableA("CX_TEST_ENV", buf, sizeof buf), 2u);
    EXPECT_STREQ(secure_env("CX_TEST_ENV"), "v1");
}

TEST(Win32Text, ConvertsWithTheSystemConverter) {
    EXPECT_EQ(text::utf16_to_utf8(u"gr\u00fc\u00df \U0001F600"), "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80");
    // Half a surrogate pair has no UTF-8 form and becomes the replacement character U+FFFD, the
    // bytes ef bf bd. The byte ff, which cannot occur in UTF-8, becomes the same character the
    // other way round.
    EXPECT_EQ(text::utf16_to_utf8(std::u16string(1, u'\xD800')), "\xef\xbf\xbd");
    EXPECT_EQ(text::utf8_to_utf16("a\xff"), u"a\uFFFD");
    // Room for two units: the letter takes one, and the emoji needs two where one is left, so the
    // conversion stops and returns 1.
    char16_t out[2];
    // No half of a pair at the end of a full buffer.
    EXPECT_EQ(text::utf8_to_utf16("a\xf0\x9f\x98\x80", out, 2), 1u);
}

// A server on this process's own scoped pipe name, answering each request
// with its bytes reversed; `hold` keeps replies back until released.
class Win32Pipe : public ::testing::Test {
protected:
    void start(int backlog = 8) {
        // A new number for each start, so a test does not meet a pipe left closing by the one
        // before it.
        name_ = u"\\\\.\\pipe\\cx-test-" +
                text::utf8_to_utf16(std::to_string(process_id()) + "-" + std::to_string(++counter_));
        uint32_t error = 0;
        server_ = pipe_server::create(name_, backlog, &error);
        ASSERT_NE(server_, nullptr) << error;
        // The server's run call does not return until it is stopped, so it gets a thread of its
        // own.
        thread_ = std::thread([this] {
            server_->run(2, [this](const unsigned char *req, size_t len, bool truncated, const pipe_peer &peer,
                                   std::vector<unsigned char> &reply) {
                // The lock guards hold_ and the last_ fields, which the handler shares with the
                // test's thread. While hold_ is set, the request has been taken but its reply is
                // held back.
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [this] { return !hold_; });
                last_peer_ = peer;
                last_truncated_ = truncated;
                reply.assign(req, req + len);
                std::reverse(reply.begin(), reply.end());
                return true;
            });
        });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_);
        hold_ = false;
        cv_.notify_all();
    }
    void TearDown() override {
        // The order matters: a handler still waiting for hold_ to clear would keep the server from
        // finishing, so it is let go first; then the server is stopped, and only then can the join
        // return.
        release();
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    // Returns an end that the caller must give to pipe_close. A client end starts in byte mode,
    // where a short read just returns part of the data; message mode is what makes it report
    // kErrorMoreData.
    pipe_end *connect() {
        uint32_t error = 0;
        pipe_end *end = pipe_open(name_, &error);
        EXPECT_NE(end, nullptr) << error;
        if (end != nullptr) {
            EXPECT_TRUE(pipe_set_message_mode(end, &error)) << error;
        }
        return end;
    }

    static inline int counter_ = 0;
    std::u16string name_;
    std::unique_ptr<pipe_server> server_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool hold_ = false;
    pipe_peer last_peer_;
    bool last_truncated_ = false;
};

// Waits for a pending operation and takes its result.
bool finish(pipe_end *end, pipe_overlapped *ov, uint32_t *done, uint32_t *error) {
    // If the five seconds run out, error keeps the value it had before, usually that of the
    // pending call.
    if (pipe_wait_io(end, ov, 5000) != wait_result::signalled) return false;
    return pipe_io_result(end, ov, done, error);
}

TEST_F(Win32Pipe, WholeMessagesBothWaysAndTooLongForTheBuffer) {
    start();
    for (uint32_t size : {1u, 12u, 102400u}) {
        // A new connection for each size, because a read that was too short leaves the rest of its
        // message in the pipe, where it would be taken for the next reply.
        pipe_end *end = connect();
        ASSERT_NE(end, nullptr);
        std::vector<unsigned char> msg(size);
        for (uint32_t i = 0; i < size; ++i) msg[i] = static_cast<unsigned char>(i * 7);
        pipe_overlapped w{io_event_create(false)}, r{io_event_create(false)};
        uint32_t done = 0, error = 0;
        // An overlapped write may complete at once or report that it is pending; both are fine,
        // and done must give the full size either way.
        if (!pipe_write(end, msg.data(), size, &done, &w, &error)) {
            ASSERT_EQ(error, kErrorIoPending);
            ASSERT_TRUE(finish(end, &w, &done, &error)) << error;
        }
        EXPECT_EQ(done, size);
        std::vector<unsigned char> got(size);
        // One unit short of the message: the read fails with kErrorMoreData.
        uint32_t cap = size > 1 ? size - 1 : size;
        bool ok = pipe_read(end, got.data(), cap, &done, &r, &error);
        // Pending is not a failure yet. The final error may come from the read itself or from
        // finish, and the checks below accept both routes.
        if (!ok && error == kErrorIoPending) ok = finish(end, &r, &done, &error);
        if (size > 1) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, kErrorMoreData);
        } else {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(done, 1u);
        }
        io_event_close(w.event);
        io_event_close(r.event);
        pipe_close(end);
    }
    // The last request was the one of 102400 bytes, so this shows that the server took even that
    // one whole.
    EXPECT_FALSE(last_truncated_);
    EXPECT_EQ(last_peer_.pid, process_id());
    EXPECT_EQ(last_peer_.uid, 0u) << "a client of the server's own account";
}

TEST_F(Win32Pipe, TransactAndServerAccount) {
    start();
    pipe_end *end = connect();
    ASSERT_NE(end, nullptr);
    // The server runs in this very process, so its account must be the one this process runs as.
    std::string self = win32::utf8_from_wide(win32::process_user_sid(GetCurrentProcessId()));
    ASSERT_FALSE(self.empty());
    EXPECT_TRUE(pipe_server_runs_as(end, self.c_str()));
    // S-1-5-18 is the local system account. The check is left out when the tests themselves run as
    // that account, since the answer would rightly be yes.
    if (self != "S-1-5-18") {
        EXPECT_FALSE(pipe_server_runs_as(end, "S-1-5-18"));
    }
    // A well-formed SID of some other account, so the refusal comes from comparing and not from
    // failing to parse.
    EXPECT_FALSE(pipe_server_runs_as(end, "S-1-5-21-1-2-3-4"));
    unsigned char reply[8] = {};
    uint32_t len = 0, error = 0;
    // Sends the request and takes the reply in one call. The reversed text shows that the answer
    // came from the handler and is not the request echoed.
    ASSERT_TRUE(pipe_transact(end, "abc", 3, reply, sizeof reply, &len, 5000, &error)) << error;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(reply), len), "cba");
    pipe_close(end);
}

TEST_F(Win32Pipe, PendingReadWakesOnItsEventAndIsCancelled) {
    // Set before the server thread exists, so no lock is needed yet.
    hold_ = true;
    start();
    pipe_end *end = connect();
    ASSERT_NE(end, nullptr);
    pipe_overlapped w{io_event_create(false)}, r{io_event_create(false)};
    uint32_t done = 0, error = 0;
    if (!pipe_write(end, "x", 1, &done, &w, &error)) {
        ASSERT_TRUE(finish(end, &w, &done, &error));
    }
    unsigned char buf[16];
    // The reply is held back, so nothing can be there to read and the call has to stay pending.
    ASSERT_FALSE(pipe_read(end, buf, sizeof buf, &done, &r, &error));
    ASSERT_EQ(error, kErrorIoPending);
    EXPECT_EQ(pipe_wait_io(end, &r, 100), wait_result::timeout);
    // Asking for the result does not wait: while the read is unfinished it fails with
    // kErrorIoIncomplete.
    EXPECT_FALSE(pipe_io_result(end, &r, &done, &error));
    EXPECT_EQ(error, kErrorIoIncomplete);
    // A disconnect from another thread signals the record's event.
    std::thread([&] { io_event_set(r.event); }).join();
    EXPECT_EQ(pipe_wait_io(end, &r, 5000), wait_result::signalled);
    // The event was set by hand, so the read itself is still under way and still refers to buf and
    // the record. It must be cancelled before either goes away and before the event is closed.
    pipe_cancel_io(end, &r);
    EXPECT_FALSE(r.pending);
    io_event_close(w.event);
    io_event_close(r.event);
    pipe_close(end);
}

TEST_F(Win32Pipe, BusyWhenEveryInstanceIsTaken) {
    hold_ = true;
    // A backlog of 1 leaves a single instance, which the first client takes up.
    start(1);
    pipe_end *first = connect();
    ASSERT_NE(first, nullptr);
    uint32_t error = 0;
    EXPECT_EQ(pipe_open(name_, &error), nullptr);
    EXPECT_EQ(error, kErrorPipeBusy);
    // The first client stays connected, so no instance comes free within the 100 ms, and the wait
    // ends with its timeout error.
    EXPECT_FALSE(pipe_wait_instance(name_, 100, &error));
    EXPECT_EQ(error, kErrorSemTimeout);
    // A second server for the same name is refused.
    EXPECT_EQ(pipe_server::create(name_, 1, &error), nullptr);
    EXPECT_EQ(error, kErrorPipeBusy);
    pipe_close(first);
    // A name nobody serves gives a different error from a busy one, so a caller can tell a missing
    // server from one worth waiting for.
    EXPECT_EQ(pipe_open(u"\\\\.\\pipe\\cx-nobody-serves-this", &error), nullptr);
    EXPECT_EQ(error, kErrorFileNotFound);
    EXPECT_FALSE(pipe_wait_instance(u"\\\\.\\pipe\\cx-nobody-serves-this", 100, &error));
}

}  // namespace
}  // namespace cx::os
