// A host that daemonises between library calls: it closes every descriptor
// above standard error and opens files of its own, which take the numbers the
// library had. The library must neither write to, lock, unlock nor close any
// of them, and its daemon exchanges must go on working.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cryptd/internal.h"
#include "cxcrypt.h"
#include "frame/internal.h"
#include "log/internal.h"
#include "platform/named_object.h"
#include "support/accounts.h"
#include "support/child.h"
#include "support/daemon_process.h"
#include "support/test_main.h"
#include "text/utf.h"

namespace cx {
namespace {

struct HostFile {
    int fd;
    std::string path;
    dev_t dev;
    ino_t ino;
    std::string content;  // what the file held when opened (empty: not read)
    bool locked;          // the host holds an flock on it
};

// The host's side: its files, opened after closing everything the library had.
class Host {
public:
    explicit Host(std::string dir) : dir_(std::move(dir)) {}

    // Closes 3..1023, then opens the host's pid-file, every object file the
    // library uses, and data files, so that they take the lowest numbers. The
    // host holds an flock on its pid-file and on each data file.
    void daemonise() {
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        files_.clear();
        std::string pid = dir_ + "/host.pid";
        int pfd = open(pid.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (pfd < 0 || flock(pfd, LOCK_EX | LOCK_NB) != 0) fail("pid-file lock");
        add(pfd, pid, "", true);
        std::string global = os::named_object_dir();
        if (DIR *d = opendir(global.c_str())) {
            std::vector<std::string> names;
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(global + "/" + e->d_name);
            closedir(d);
            for (const std::string &path : names)
                add(open(path.c_str(), O_RDONLY | O_CLOEXEC), path, read_all(path), false);
        }
        for (int i = 0; files_.size() < 40; ++i) {
            std::string path = dir_ + "/data" + std::to_string(i);
            std::string text = "host data " + std::to_string(i) + "\n";
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
                flock(fd, LOCK_EX | LOCK_NB) != 0)
                fail("data file");
            add(fd, path, text, true);
        }
    }

    // Every host descriptor still names its file with its content, and the
    // host's flocks are still held.
    void check(const std::string &after) {
        for (const HostFile &f : files_) {
            struct stat st {};
            if (fstat(f.fd, &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) {
                fail(after + ": descriptor " + std::to_string(f.fd) + " no longer names " + f.path);
                continue;
            }
            if (f.content.empty()) continue;
            std::string got(f.content.size() + 16, '\0');
            ssize_t n = pread(f.fd, got.data(), got.size(), 0);
            if (n < 0 || got.substr(0, static_cast<size_t>(n)) != f.content)
                fail(after + ": reading " + f.path + " through " + std::to_string(f.fd) + " gave other bytes");
        }
        for (const HostFile &f : files_) {
            if (!f.locked) continue;
            pid_t child = fork();
            if (child == 0) {
                int fd = open(f.path.c_str(), O_RDONLY);
                _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
            }
            int status = 0;
            waitpid(child, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                fail(after + ": the host's flock on " + f.path + " was let go");
        }
    }

    void fail(const std::string &what) { failures_ += what + "\n"; }
    const std::string &failures() const { return failures_; }

private:
    static std::string read_all(const std::string &path) {
        std::string out;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char buf[256];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        if (fd >= 0) close(fd);
        return out;
    }
    void add(int fd, const std::string &path, const std::string &content, bool locked) {
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            fail("cannot open " + path);
            return;
        }
        files_.push_back({fd, path, st.st_dev, st.st_ino, content, locked});
    }

    std::string dir_;
    std::vector<HostFile> files_;
    std::string failures_;
};

struct Step {
    const char *what;
    std::function<std::string()> run;  // empty when the call did what it should
};

// Runs each step, daemonising before it and checking the host's files after;
// then the last step, which may leave the daemon refusing random bytes.
int run_steps(Host &host, const std::vector<Step> &steps, int rounds, const Step &last) {
    auto run = [&](const Step &step) {
        host.daemonise();
        std::string problem = step.run();
        if (!problem.empty()) host.fail(std::string(step.what) + ": " + problem);
        host.check(step.what);
    };
    for (int round = 0; round < rounds; ++round)
        for (const Step &step : steps) run(step);
    run(last);
    if (!host.failures().empty()) {
        std::printf("%s", host.failures().c_str());
        return 1;
    }
    return 0;
}

std::string random_from_daemon() {
    unsigned char buf[32];
    int32_t got = CryptdGetRandomBytes(buf, sizeof buf, 0, 5000);
    return got == 32 ? "" : "daemon exchange gave " + std::to_string(got);
}

class HostDescriptors : public ::testing::Test {
protected:
    void SetUp() override {
        CX_REQUIRE_DAEMON();
        dir_ = test::scratch_dir() + "/host";
        mkdir(dir_.c_str(), 0755);
        // A store of its own: an error mode a report left in another test's
        // would have the daemon refuse random bytes.
        test::write_settings_store("");
        ASSERT_TRUE(daemon_.start());
    }
    void set_fips_setting(bool on) {
        test::write_settings_store(on ? "Windows Registry Editor Version 5.00\r\n\r\n"
                                        "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
                                        "\"enabled\"=dword:00000001\r\n"
                                      : "");
    }
    std::string dir_;
    test::DaemonProcess daemon_;
};

TEST_F(HostDescriptors, NoCallTouchesTheHostsDescriptors) {
    set_fips_setting(false);
    auto child = test::run_in_child([&] {
        Host host(dir_);
        // The library's handles take the lowest numbers, which the host's
        // files take next.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        os::named_mutex mutex = os::named_mutex::create(kCryptdLogMutexName);
        std::string ready_name = "Global\\" + text::utf16_to_utf8(os::pipe_last_component(kCryptdPipeName));
        os::named_event ready = os::named_event::open(ready_name);
        drbg_handle drbg{};
        std::vector<Step> steps = {
            {"random bytes", random_from_daemon},
            {"entropy bytes",
             [] {
                 unsigned char buf[48];
                 int32_t got = CryptdGetEntropyBytes(buf, sizeof buf);
                 return got == 48 ? std::string() : "gave " + std::to_string(got);
             }},
            {"named mutex",
             [&] {
                 if (mutex.wait(2000) != os::wait_result::signalled) return std::string("wait failed");
                 // Recursion and release at depth 0.
                 if (mutex.wait(2000) != os::wait_result::signalled) return std::string("second wait failed");
                 bool ok = mutex.release() && mutex.release();
                 return ok ? std::string() : std::string("release failed");
             }},
            {"named event",
             [&] {
                 return ready.wait(2000) == os::wait_result::signalled ? std::string()
                                                                       : std::string("daemon not ready");
             }},
            {"trace switch", [] { return CryptdIsDebugLogEnabled() == 0 ? std::string() : "switch on"; }},
            {"x931",
             [&] {
                 unsigned char out[64];
                 if (CypDrbgInit(&drbg, nullptr, nullptr, 0, nullptr, 0) != 0) return std::string("init failed");
                 int32_t rc = CypDrbgGetRandBytes(&drbg, out, sizeof out);
                 CypDrbgCleanup(&drbg);
                 return rc == static_cast<int32_t>(sizeof out) ? std::string() : "get gave " + std::to_string(rc);
             }},
            {"keygen",
             [] {
                 RSA *key = CypRsaGenerateKey(1024, RSA_F4, nullptr);
                 unsigned char buf[16];
                 bool ok = key != nullptr && RAND_bytes(buf, sizeof buf) == 1;
                 CypRsaFree(key);
                 return ok ? random_from_daemon() : std::string("keygen failed");
             }},
        };
        return run_steps(host, steps, 2, {"FIPS report", [] {
                                              FipsReportError("FIPS Error: host descriptors test.");
                                              return std::string();
                                          }});
    });
    EXPECT_EQ(child.exit_code, 0) << child.out;
}

// The log writer's lines with the FIPS setting on: keygen reports and traced
// exchanges.
TEST_F(HostDescriptors, LogLinesLeaveTheHostsDescriptorsAlone) {
    set_fips_setting(true);
    os::named_mutex trace_switch = os::named_mutex::create(kCryptdDebugSwitchName);
    ASSERT_TRUE(trace_switch.valid());
    auto child = test::run_in_child([&] {
        Host host(dir_);
        std::vector<Step> steps = {
            {"traced exchange", random_from_daemon},
            {"log line",
             [] {
                 CryptdMsgPrintfA("host descriptors test line\n");
                 return std::string();
             }},
        };
        return run_steps(host, steps, 2, {"keygen report", [] {
                                              RSA *key = CypRsaGenerateKey(512, RSA_F4, nullptr);
                                              CypRsaFree(key);
                                              return std::string();
                                          }});
    });
    EXPECT_EQ(child.exit_code, 0) << child.out;
}

}  // namespace
}  // namespace cx
