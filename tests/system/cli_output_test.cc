// The one output writer of every cxcrypt command that names a file: what is
// at the path decides whether it is written through, replaced by a new file,
// or refused, and a failure never leaves half a file.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/accounts.h"
#include "support/child.h"
#include "support/cli_run.h"
#include "support/test_main.h"

namespace cx {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::read_file;

using test::kNobody;

void spit(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

mode_t umasked(mode_t mode) {
    mode_t mask = umask(0);
    umask(mask);
    return mode & ~mask;
}

// A command that writes an output file, and what its output starts with.
struct Command {
    const char *name;
    std::function<std::vector<std::string>(const std::string &out)> args;
    mode_t mode;  // of a new file
    std::string starts;
};

const std::string kKey = "000102030405060708090a0b0c0d0e0f";

std::vector<Command> commands() {
    return {
        {"rand",
         [](const std::string &out) {
             return std::vector<std::string>{"rand", "32", "--hex", "--out", out};
         },
         0600, ""},
        {"genrsa",
         [](const std::string &out) {
             return std::vector<std::string>{"genrsa", "1024", "-q", "--out", out};
         },
         0600, "-----BEGIN PRIVATE KEY-----\n"},
        {"enc",
         [](const std::string &out) {
             return std::vector<std::string>{"enc", "-aes-128-ecb", "-K", kKey, "-in", "plain", "-out", out};
         },
         0644, ""},
        {"reg export",
         [](const std::string &out) {
             return std::vector<std::string>{"reg", "export", "HKLM\\software\\Brisane\\Calyxo", out, "/y"};
         },
         0644, "Windows Registry Editor Version 5.00"},
    };
}

class CliOutput : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::scratch_dir() + "/out-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        spit(dir_ + "/plain", std::string(32, 'p'));
        test::write_settings_store(
            "Windows Registry Editor Version "
            "5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
            "\"enabled\"=dword:00000000\r\n");
    }

    // A device, or a link to standard output. As root, nodes of the test's
    // own with the same numbers: a writer that replaced them must not take
    // the machine's /dev with it.
    std::string device(const char *name) {
        std::string dev = std::string("/dev/") + name;
        if (geteuid() != 0) return dev;
        std::string own = dir_ + "/" + name;
        fs::remove(own);
        if (std::string(name) == "stdout") {
            fs::create_symlink("/proc/self/fd/1", own);
            return own;
        }
        struct stat st {};
        if (stat(dev.c_str(), &st) != 0 || mknod(own.c_str(), S_IFCHR | 0666, st.st_rdev) != 0) return {};
        return own;
    }

    CliRun run(const Command &c, const std::string &out) {
        return test::run_cli(CXCRYPT_CLI_FILE, c.args(out), test::in_dir(dir_));
    }

    std::string dir_;
};

TEST_F(CliOutput, DevicesAndPipesAreWrittenThrough) {
    const std::string null = device("null"), stdout_link = device("stdout");
    ASSERT_FALSE(null.empty());
    for (const Command &c : commands()) {
        CliRun r = run(c, null);
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        EXPECT_TRUE(fs::is_character_file(null)) << c.name;

        // Standard output is a file here: the bytes land in it, where the
        // shell's redirection put them, and it is not replaced.
        CliRun out = run(c, stdout_link);
        EXPECT_TRUE(fs::is_symlink(stdout_link)) << c.name;
        EXPECT_EQ(out.exit_code, 0) << c.name << ": " << out.err;
        EXPECT_TRUE(out.out.rfind(c.starts, 0) == 0 && out.out.size() > c.starts.size())
            << c.name << ": " << out.out;

        const std::string fifo = dir_ + "/fifo";
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string got;
        std::thread reader([&] { got = read_file(fifo); });
        CliRun through = run(c, fifo);
        // A command that never opened the FIFO must not leave the reader waiting.
        int release = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (release >= 0) close(release);
        reader.join();
        EXPECT_EQ(through.exit_code, 0) << c.name << ": " << through.err;
        EXPECT_TRUE(got.rfind(c.starts, 0) == 0 && got.size() > c.starts.size()) << c.name;
        EXPECT_TRUE(fs::is_fifo(fifo)) << c.name;
    }
}

TEST_F(CliOutput, AFileOfTheCallerIsReplacedByANewFile) {
    for (const Command &c : commands()) {
        const std::string file = dir_ + "/mine";
        // Set-id bits and a wider mode are not carried over; a tighter mode is.
        for (mode_t old_mode : {mode_t{04755}, mode_t{0640}}) {
            spit(file, "old\n");
            ASSERT_EQ(chmod(file.c_str(), old_mode), 0);
            struct stat before {};
            ASSERT_EQ(stat(file.c_str(), &before), 0);
            // Someone who had the old file open keeps what it held.
            int held = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            CliRun r = run(c, file);
            EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
            struct stat after {};
            ASSERT_EQ(lstat(file.c_str(), &after), 0);
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_NE(after.st_ino, before.st_ino) << c.name;
            EXPECT_EQ(after.st_mode & 07777, umasked(c.mode) & (old_mode & 0777))
                << c.name << " over " << std::oct << old_mode;
            EXPECT_EQ(after.st_uid, geteuid());
            EXPECT_EQ(read_file(file).rfind(c.starts, 0), 0u) << c.name;
            char buf[8] = {};
            EXPECT_EQ(pread(held, buf, sizeof buf, 0), 4) << c.name;
            close(held);
        }
        // A link of the caller's to its own file: the file beside the
        // target is replaced, and the link stays a link.
        fs::remove(dir_ + "/link");
        fs::create_symlink("mine", dir_ + "/link");
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
        CliRun r = run(c, "link");
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        EXPECT_TRUE(fs::is_symlink(dir_ + "/link"));
        EXPECT_EQ(read_file(file).rfind(c.starts, 0), 0u) << c.name;
        // A file of the caller's that others may write is refused.
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        spit(file, "old\n");
        r = run(c, file);
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_TRUE(contains(r.err, "other accounts may write it")) << c.name << ": " << r.err;
        EXPECT_EQ(read_file(file), "old\n");
        fs::remove(file);
    }
    // Nothing is left beside them.
    for (const fs::directory_entry &e : fs::directory_iterator(dir_))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// What another account plants in a folder like /tmp where root is about to
// write: a file of its own that it may read, or a link to a root-only file.
TEST_F(CliOutput, WhatAnotherAccountPlantedIsRefusedAndLeftAsItWas) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    ASSERT_TRUE(test::open_scratch_to_others());
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const std::string shared = dir_ + "/shared";
    fs::create_directories(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string private_dir = dir_ + "/private";
    fs::create_directories(private_dir);
    ASSERT_EQ(chmod(private_dir.c_str(), 0700), 0);
    const std::string target = private_dir + "/target";
    spit(target, "root's own\n");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);

    struct Planted {
        const char *name;
        bool link;
        const char *told;
    };
    const Planted planted[] = {{"theirs", false, "belongs to another account"},
                               {"link", true, "could have been made by another account"}};
    for (const Planted &p : planted) {
        const std::string path = shared + "/" + p.name;
        test::ChildResult made = test::run_in_child([&] {
            if (!test::become_nobody()) return 1;
            if (p.link) return symlink(target.c_str(), path.c_str()) == 0 ? 0 : 1;
            umask(0);
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            return fd >= 0 && write(fd, "planted\n", 8) == 8 ? 0 : 1;
        });
        ASSERT_EQ(made.exit_code, 0) << p.name;
        for (const Command &c : commands()) {
            CliRun r = run(c, path);
            EXPECT_EQ(r.exit_code, 1) << c.name << " over " << p.name;
            EXPECT_TRUE(contains(r.err, p.told)) << c.name << " over " << p.name << ": " << r.err;
            struct stat st {};
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kNobody);
            EXPECT_EQ(S_ISLNK(st.st_mode), p.link);
            if (!p.link) {
                EXPECT_EQ(read_file(path), "planted\n") << c.name;
            }
            EXPECT_EQ(read_file(target), "root's own\n") << c.name;
        }
    }
    // Root's own link in the shared folder is root's to follow.
    ASSERT_EQ(symlink(target.c_str(), (shared + "/roots-link").c_str()), 0);
    CliRun r = run(commands()[0], shared + "/roots-link");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(target).size(), 65u);
    for (const fs::directory_entry &e : fs::directory_iterator(shared))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST_F(CliOutput, AFullDiskLeavesTheOldFileWhole) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full";
    const std::string full = device("full");
    ASSERT_FALSE(full.empty());
    for (const Command &c : commands()) {
        CliRun r = run(c, full);
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_TRUE(contains(r.err, "No space left on device")) << c.name << ": " << r.err;
        EXPECT_TRUE(fs::is_character_file(full)) << c.name;
    }
    // A file system that fills up under the new file: a small tmpfs in a
    // mount namespace of the child's own.
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "a tmpfs needs root and unshare";
    const std::string small = dir_ + "/small";
    fs::create_directories(small);
    std::string script = "mount -t tmpfs -o size=16k tmpfs '" + small + "' || exit 77; cd '" + small +
                         "'; printf old > f; '" CXCRYPT_CLI_FILE
                         "' rand 100000 --out f; echo \"rc=$?\"; cat f; echo; ls -A";
    test::ChildResult r = test::run_program("/usr/bin/unshare", {"-m", "/bin/sh", "-c", script});
    if (r.exit_code == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
    EXPECT_EQ(r.out, "rc=1\nold\nf\n");
}

}  // namespace
}  // namespace cx
