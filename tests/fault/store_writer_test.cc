// Writers of the settings store that die or cannot finish: a writer killed
// between making its new file and renaming it leaves nothing for good (the
// next writer removes what it left), and a folder that cannot be synced after
// the rename is a failed write, not a success.
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fault/fault_util.h"
#include "settings/registry.h"
#include "settings/registry.h"
#include "support/accounts.h"
#include "support/child.h"
#include "support/test_main.h"

namespace cx {
namespace {

using os::reg_status;

// Names in the store's folder that a writer's new file takes: the store's
// name, a dot and six letters or digits.
std::vector<std::string> temp_files() {
    std::string path = os::reg_hive_path();
    size_t slash = path.rfind('/');
    std::string folder = path.substr(0, slash), base = path.substr(slash + 1);
    std::vector<std::string> found;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) return found;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() == base.size() + 7 && name.compare(0, base.size() + 1, base + ".") == 0 &&
            name.substr(base.size() + 1) != "lock")
            found.push_back(name);
    }
    closedir(dir);
    return found;
}

reg_status set_text(const char16_t *name, const std::u16string &text) {
    os::reg_key *key = nullptr;
    reg_status st = os::reg_create_key(os::reg_hklm(), u"software\\StoreWriterTest", os::kRegAllAccess, &key);
    if (st != reg_status::kOk) return st;
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    st = os::reg_set_value(key, name, os::kRegSz, bytes.data(), static_cast<uint32_t>(bytes.size()));
    os::reg_close_key(key);
    return st;
}

TEST(StoreWriters, WhatAKilledWriterLeftIsRemovedByTheNextOne) {
    unlink(os::reg_hive_path().c_str());
    // A large store, so that a writer spends its time writing the new file.
    const std::u16string big(1 << 18, u'x');
    ASSERT_EQ(set_text(u"big", big), reg_status::kOk);
    std::string path = os::reg_hive_path();
    std::string folder = path.substr(0, path.rfind('/'));
    int left_behind = 0;
    for (int round = 0; round < 20 && left_behind < 3; ++round) {
        int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
        pid_t writer = fork();
        if (writer == 0) {
            for (unsigned i = 0;; ++i)
                set_text(u"counter", std::u16string(1, static_cast<char16_t>(u'a' + i % 26)));
        }
        ASSERT_GT(writer, 0);
        // Killed as soon as its new file appears, before it can be renamed.
        pollfd p{watch, POLLIN, 0};
        bool made = poll(&p, 1, 20000) == 1;
        kill(writer, SIGKILL);
        test::wait_exit(writer);
        close(watch);
        ASSERT_TRUE(made) << "the writer made no file";
        left_behind += !temp_files().empty();
        // The next writer finds what the killed one left and removes it.
        ASSERT_EQ(set_text(u"after", u"round"), reg_status::kOk) << round;
        EXPECT_EQ(temp_files(), std::vector<std::string>()) << "round " << round;
    }
    // The kills fell where they mean something.
    EXPECT_GT(left_behind, 0);
    // Files of that shape that no writer noted are not the store's to remove.
    std::string other = os::reg_hive_path() + ".export";
    ASSERT_TRUE(test::write_file(other, "kept"));
    ASSERT_EQ(set_text(u"after", u"export"), reg_status::kOk);
    EXPECT_EQ(test::read_file(other), "kept");
    unlink(other.c_str());
}

TEST(StoreWriters, AFolderThatCannotBeSyncedAfterTheRenameIsAFailedWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
    // A folder its writer may add to and rename in, but not open: the sync
    // of the folder after the rename cannot be had.
    std::string folder = test::scratch_dir() + "/unsyncable";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0300), 0);
    test::open_scratch_to_others();
    std::string store = folder + "/hklm.reg";
    test::ChildResult child = test::run_in_child([&] {
        if (!test::become_nobody()) return 10;
        setenv("CXCRYPT_REGISTRY", store.c_str(), 1);
        reg_status st = set_text(u"v", u"written");
        if (st == reg_status::kOk) return 11;
        // The new file is in place all the same: what failed is its keeping.
        os::reg_key *key = nullptr;
        if (os::reg_open_key(os::reg_hklm(), u"software\\StoreWriterTest", os::kRegQueryValue, &key) !=
            reg_status::kOk)
            return 12;
        os::reg_close_key(key);
        return 0;
    });
    EXPECT_EQ(child.exit_code, 0);
}

}  // namespace
}  // namespace cx
