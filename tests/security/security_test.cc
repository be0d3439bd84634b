// Security checks as tests: a pipe server under another account is refused
// before any request reaches it; the machine-wide objects can be used but not
// made, removed or re-owned by other accounts; no random byte, key or secret
// reaches a log line or standard output; set-uid processes ignore settings
// from the environment.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cryptd/internal.h"
#include "cryptd/status.h"
#include "cxcrypt.h"
#include "fault/fault_util.h"
#include "log/internal.h"
#include "ossl/internal.h"
#include "platform/message_pipe.h"
#include "platform/named_object.h"
#include "platform/system.h"
#include "support/accounts.h"
#include "support/child.h"
#include "support/daemon_process.h"
#include "support/hex.h"
#include "support/test_main.h"
#include "support/timing.h"
#include "text/utf.h"

namespace cx {
namespace {

namespace fs = std::filesystem;
using namespace cryptd;

using test::kNobody;

// Lets another account reach this test's private folder; the shared folder
// above it keeps its mode.

// A server on the daemon pipe that listens as another account, accepts
// every connection and counts the bytes it is sent.
class Squatter {
public:
    explicit Squatter(uid_t uid) {
        std::string path = os::pipe_socket_path(kCryptdPipeName);
        fs::create_directories(fs::path(path).parent_path());
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr = test::daemon_pipe_address();
        unlink(path.c_str());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || pipe(report_) != 0)
            return;
        ready_ =
            os::named_event::create("Global\\" + text::utf16_to_utf8(os::pipe_last_component(kCryptdPipeName)),
                                    true, true);
        ready_.set();
        pid_ = fork();
        if (pid_ == 0) {
            // The peer check sees the account that called listen().
            if (!test::become_account(uid, uid == kNobody ? test::kNogroup : uid) || listen(fd_, 64) != 0)
                _exit(1);
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                char buf[4096];
                ssize_t n = recv(c, buf, sizeof buf, 0);
                uint32_t got[2] = {1, n > 0 ? static_cast<uint32_t>(n) : 0};
                if (write(report_[1], got, sizeof got) != sizeof got) _exit(2);
                close(c);
            }
        }
        close(report_[1]);
        // Wait until it listens, so that clients find a server.
        test::eventually([&] {
            int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            bool up = connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
            close(probe);
            return up;
        });
    }
    ~Squatter() {
        test::end_process(&pid_, SIGKILL);
        if (fd_ >= 0) close(fd_);
        close(report_[0]);
        ready_.reset();
    }
    // Connections taken and bytes received since the last call, not
    // counting the constructor's probe.
    std::pair<uint32_t, uint32_t> seen() {
        std::pair<uint32_t, uint32_t> total{0, 0};
        fcntl(report_[0], F_SETFL, O_NONBLOCK);
        uint32_t got[2];
        while (read(report_[0], got, sizeof got) == sizeof got) {
            total.first += got[0];
            total.second += got[1];
        }
        if (total.first > 0 && !probe_counted_) {
            --total.first;
            probe_counted_ = true;
        }
        return total;
    }

private:
    int fd_ = -1;
    int report_[2] = {-1, -1};
    pid_t pid_ = -1;
    // Stays false while drains come back empty, so the correction is made exactly once however
    // often seen() is called early.
    bool probe_counted_ = false;
    os::named_event ready_;
};

TEST(PeerCheck, ServerUnderAnotherAccountGetsNothingSecretAndRandomBytesFallBack) {
    CX_SKIP_UNLESS_ROOT("to listen as another account");
    Squatter squatter(kNobody);
    unsigned char buf[64] = {};
    uint32_t r1 = 0, r2 = 0;
    EXPECT_EQ(CryptdGetRandomBytes(buf, sizeof buf, 0, 5000), kOpenFailed);
    EXPECT_EQ(CryptdGetEntropyBytes(buf, sizeof buf), kOpenFailed);
    EXPECT_EQ(CryptdFipsEnterErrorMode(u"a report for the daemon only"), kOpenFailed);
    EXPECT_EQ(CryptdConfigurationRequest(kCryptdSelectorMutate, 1, "x", 1, &r1, &r2, nullptr, nullptr),
              kOpenFailed);
    EXPECT_EQ(CryptdStringQuery(u"GetRandomBytes", 14), kOpenFailed);
    // OpenSSL's requests are served by the library's own generator instead.
    EXPECT_EQ(CryptdRandBytes(buf, sizeof buf), 1);
    EXPECT_TRUE(std::any_of(std::begin(buf), std::end(buf), [](unsigned char b) { return b != 0; }));
    // The squatter reports each connection once the client has closed it.
    uint32_t connections = 0, bytes = 0;
    test::eventually([&] {
        auto seen = squatter.seen();
        connections += seen.first;
        bytes += seen.second;
        return connections >= 6;
    });
    EXPECT_GE(connections, 6u) << "the clients never reached the squatter";
    // A request for random bytes, its three words alone, goes out before the
    // peer check; no other request reaches a server of another account.
    EXPECT_EQ(bytes, 3u * 12) << "a request with a payload reached a server of another account";
}

TEST(NamedObjects, OtherAccountsUseTheDaemonsObjectsButCannotMakeRemoveOrReownThem) {
    CX_SKIP_UNLESS_ROOT("to run the daemon and switch accounts");
    test::open_scratch_to_others(true);
    test::DaemonProcess daemon;
    ASSERT_TRUE(daemon.start());
    const std::string global = os::named_object_dir();
    const std::string ready = "Global\\" + text::utf16_to_utf8(os::pipe_last_component(kCryptdPipeName));
    const std::string ready_file = global + "/" + ready.substr(7);
    const std::string mutex_file = global + "/" + std::string(kCryptdLogMutexName).substr(7);
    // A manual event of root's, which the other account may wait on but not signal.
    const std::string signal_name = "Global\\CX_security_signal";
    os::named_event signal = os::named_event::create(signal_name, true, false);
    ASSERT_TRUE(signal.valid());

    struct stat st {};
    ASSERT_EQ(stat(global.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    for (const std::string &file : {ready_file, mutex_file}) {
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << file;
        EXPECT_EQ(st.st_uid, 0u) << file;
    }

    auto child = test::run_in_child([&] {
        if (!test::become_nobody()) return 99;
        std::string failures;
        auto expect = [&](bool ok, const char *what) {
            if (!ok) failures += std::string("FAILED: ") + what + "\n";
        };
        int err = 0;
        os::named_mutex log_mutex = os::named_mutex::create(kCryptdLogMutexName, &err);
        expect(log_mutex.valid(), "opens the log mutex");
        expect(log_mutex.wait(test::kHangMs) == os::wait_result::signalled && log_mutex.release(),
               "waits on and releases it");
        os::named_event ready_event = os::named_event::open(ready, &err);
        expect(ready_event.valid() && ready_event.wait(test::kHangMs) == os::wait_result::signalled,
               "waits on the readiness event");
        os::named_event to_signal = os::named_event::open(signal_name, &err);
        expect(to_signal.valid() && !to_signal.set() && !to_signal.reset(), "cannot signal or reset an event");
        unsigned char buf[32];
        expect(CryptdGetRandomBytes(buf, sizeof buf, 0, 5000) == 32, "is served by the daemon");

        expect(!os::named_mutex::create("Global\\CX_made_by_nobody", &err).valid() && err == EACCES,
               "cannot create an object");
        expect(!os::named_event::create("Global\\CX_made_by_nobody", true, false, &err).valid() && err == EACCES,
               "cannot create an event");
        for (const std::string &file : {ready_file, mutex_file}) {
            expect(unlink(file.c_str()) != 0 && errno == EACCES, "cannot remove an object");
            expect(chmod(file.c_str(), 0600) != 0 && errno == EPERM, "cannot change an object's mode");
            expect(chown(file.c_str(), kNobody, kNobody) != 0 && errno == EPERM, "cannot take an object over");
            expect(rename(file.c_str(), (file + ".moved").c_str()) != 0 && errno == EACCES,
                   "cannot move an object away");
        }
        expect(open((global + "/planted").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666) < 0 && errno == EACCES,
               "cannot plant a file among the objects");
        expect(chmod(global.c_str(), 0777) != 0 && errno == EPERM, "cannot open the objects' folder");
        std::printf("%s", failures.c_str());
        return failures.empty() ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code, 0) << child.out;
    EXPECT_EQ(signal.wait(0), os::wait_result::timeout);
    EXPECT_EQ(daemon.stop(), 0);
}

// Whether a byte string shows up: raw, or as hex digits in either case; in
// 8-byte windows, so that a partial copy is found too.
bool leaks(const std::string &haystack, const std::vector<unsigned char> &secret) {
    const size_t w = std::min<size_t>(8, secret.size());
    for (size_t i = 0; i + w <= secret.size(); ++i) {
        std::vector<unsigned char> part(secret.begin() + i, secret.begin() + i + w);
        std::string raw(part.begin(), part.end()), lower = test::to_hex(part), upper = lower;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        for (const std::string &needle : {raw, lower, upper})
            if (haystack.find(needle) != std::string::npos) return true;
    }
    return false;
}

TEST(NoSecretsInOutput, RandomBytesKeysAndPasswordsReachNoLogLineOrStandardOutput) {
    CX_REQUIRE_DAEMON();
    test::write_fips_setting_on();
    const std::string app = test::scratch_dir() + "/app";
    fs::create_directories(app);
    // The daemon's own log, standard error in the foreground, kept in a file.
    const std::string daemon_log = test::scratch_dir() + "/daemon.log";
    int saved_err = dup(STDERR_FILENO);
    int log_fd = open(daemon_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(log_fd, STDERR_FILENO);
    test::DaemonProcess daemon;
    bool started = daemon.start();
    dup2(saved_err, STDERR_FILENO);
    close(saved_err);
    close(log_fd);
    ASSERT_TRUE(started);
    // Every diagnostic line on.
    os::named_mutex debug_switch = os::named_mutex::create(kCryptdDebugSwitchName);
    ASSERT_TRUE(debug_switch.valid());

    // The secrets go to a file as they are made; the child's standard output
    // is what the test checks.
    const std::string secrets_file = test::scratch_dir() + "/secrets";
    test::ChildResult child = test::run_in_child([&] {
        set_log_exe_path_for_testing((app + "/host").c_str());
        CryptdLogInit();
        std::string secrets;
        auto keep = [&secrets](const char *name, const unsigned char *p, size_t n) {
            secrets += std::string(name) + " " + test::to_hex(std::vector<unsigned char>(p, p + n)) + "\n";
        };
        unsigned char buf[64];
        if (CypGetRandomBytes(buf, sizeof buf) < 0) return 10;
        keep("CypGetRandomBytes", buf, sizeof buf);
        if (CryptdGetRandomBytes(buf, sizeof buf, 0, 5000) != 64) return 11;
        keep("CryptdGetRandomBytes", buf, sizeof buf);
        if (CryptdGetEntropyBytes(buf, sizeof buf) != 64) return 12;
        keep("CryptdGetEntropyBytes", buf, sizeof buf);
        if (CryptdRandBytes(buf, sizeof buf) != 1) return 13;
        keep("CryptdRandBytes", buf, sizeof buf);
        if (CypDrbgGetRandBytes(nullptr, buf, sizeof buf) < 0) return 14;
        keep("CypDrbgGetRandBytes", buf, sizeof buf);
        unsigned char key[32], data[32], out[64];
        int32_t out_len = 0;
        CypGetRandomBytes(key, sizeof key);
        CypGetRandomBytes(data, sizeof data);
        keep("AES key", key, sizeof key);
        keep("AES plaintext", data, sizeof data);
        if (CypAesEcbEncrypt(out, &out_len, data, sizeof data, key, 256) < 0) return 15;
        uint32_t mac_len = 0;
        if (CypHmac(EVP_sha256(), key, sizeof key, data, sizeof data, out, &mac_len) == nullptr) return 16;
        // A FIPS report travels to the daemon and into the files, as it should.
        CryptdFipsEnterErrorMode(u"report %d", 7);
        test::write_file(secrets_file, secrets);
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << child.out;

    // The command line, copied beside its own log folder: rand prints its
    // bytes on purpose, so only the files are checked for those; keys given
    // to enc and hmac must show up nowhere.
    const std::string cli_dir = test::scratch_dir() + "/cli";
    fs::create_directories(cli_dir);
    const std::string cli = cli_dir + "/cxcrypt";
    fs::copy_file(CXCRYPT_CLI_FILE, cli);
    std::vector<unsigned char> cli_key(32);
    CypGetRandomBytes(cli_key.data(), 32);
    const std::string key_hex = test::to_hex(cli_key);
    test::write_file(cli_dir + "/in", std::string(96, 'p'));
    test::ChildResult rand = test::run_program(cli, {"rand", "--hex", "48"});
    ASSERT_EQ(rand.exit_code, 0);
    test::ChildResult enc = test::run_program(cli, {"enc", "-aes-256-ecb", "-K", key_hex, "--in", cli_dir + "/in",
                                                    "--out", cli_dir + "/out"});
    EXPECT_EQ(enc.exit_code, 0);
    test::ChildResult hmac = test::run_program(cli, {"hmac", "-sha256", "--key", key_hex, cli_dir + "/in"});
    EXPECT_EQ(hmac.exit_code, 0);

    std::string files;
    for (const std::string &dir : {app + "/logs", cli_dir + "/logs"}) {
        std::error_code ec;
        for (const auto &entry : fs::recursive_directory_iterator(dir, ec))
            if (entry.is_regular_file()) files += test::read_file(entry.path()) + "\n";
    }
    files += test::read_file(daemon_log);
    EXPECT_NE(files.find("CryptdGetRandomBytes(pBuf="), std::string::npos) << "no trace line was written";
    EXPECT_NE(files.find("report 7"), std::string::npos);

    std::string secrets = test::read_file(secrets_file);
    std::vector<std::pair<std::string, std::vector<unsigned char>>> all;
    for (size_t pos = 0; pos < secrets.size();) {
        size_t end = secrets.find('\n', pos);
        std::string line = secrets.substr(pos, end - pos);
        size_t sp = line.rfind(' ');
        all.emplace_back(line.substr(0, sp), test::from_hex(line.substr(sp + 1)));
        pos = end + 1;
    }
    std::string rand_hex = rand.out.substr(0, rand.out.find('\n'));
    all.emplace_back("cxcrypt rand", test::from_hex(rand_hex));
    // The search finds what is there: rand's bytes on its own output.
    ASSERT_TRUE(leaks(rand.out, all.back().second));
    for (const auto &[name, bytes] : all) {
        EXPECT_FALSE(leaks(files, bytes)) << name << " found in the diagnostic files";
        EXPECT_FALSE(leaks(child.out + enc.out + hmac.out, bytes)) << name << " found on standard output";
    }
    EXPECT_FALSE(leaks(files, cli_key)) << "the key given to cxcrypt found in the diagnostic files";
    EXPECT_FALSE(leaks(rand.out + enc.out + hmac.out, cli_key))
        << "the key given to cxcrypt found on standard output";
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(SetUid, SettingsFromTheEnvironmentAreIgnored) {
    CX_SKIP_UNLESS_ROOT("to make a set-uid program");
    test::write_fips_setting_on();
    test::open_scratch_to_others();
    const std::string dir = test::scratch_dir() + "/suid";
    fs::create_directories(dir);
    chmod(dir.c_str(), 0755);
    const std::string plain = dir + "/probe", setuid = dir + "/probe-setuid";
    fs::copy_file(SETUID_PROBE_PATH, plain);
    fs::copy_file(SETUID_PROBE_PATH, setuid);
    ASSERT_EQ(chown(setuid.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(setuid.c_str(), 04755), 0);
    const std::string store = std::getenv("CXCRYPT_REGISTRY"), runtime = test::scratch_dir() + "/planted-run";
    const std::vector<std::string> env = {"CXCRYPT_REGISTRY=" + store, "CXCRYPT_RUNTIME_DIR=" + runtime};

    // Without set-uid the settings are taken, which shows the probe reads them.
    test::ChildResult p = test::run_program(plain, {}, env);
    EXPECT_EQ(p.out, "euid=0 runtime=" + runtime + " registry=" + store + " fips=1\n");

    test::ChildResult s = test::run_program(setuid, {}, env);
    ASSERT_EQ(s.exit_code, 0);
    if (s.out.rfind("euid=0 ", 0) == 0) GTEST_SKIP() << "the scratch folder's file system ignores set-uid bits";
    const std::string expected = "euid=65534 runtime=/run/calyxo registry=/etc/calyxo/hklm.reg fips=";
    EXPECT_EQ(s.out.substr(0, expected.size()), expected) << s.out;
    if (!fs::exists("/etc/calyxo/hklm.reg")) {
        EXPECT_EQ(s.out, expected + "0\n");
    }
}

}  // namespace
}  // namespace cx
