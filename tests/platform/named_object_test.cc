// Machine-wide named mutexes and events, across threads and processes.
#include "platform/named_object.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "support/accounts.h"
#include "support/child.h"
#include "support/test_main.h"
#include "support/timing.h"

namespace cx::os {
namespace {

namespace fs = std::filesystem;
using cx::test::run_in_child;

std::string unique_name(const char *what) {
    static int counter = 0;
    return "Global\\CX_test_" + std::string(what) + "_" + std::to_string(getpid()) + "_" +
           std::to_string(++counter);
}

// Forks a child running body; returns its pid. The child exits with body's result.
pid_t spawn(const std::function<int()> &body) {
    pid_t pid = fork();
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent, so
    // the child neither prints the parent's pending output again nor goes on into the remaining
    // tests. Bodies return a different number for each failing step, so the exit code in a failure
    // message names the step.
    if (pid == 0) _exit(body());
    return pid;
}

// The list covers parent references, a slash, nothing after the prefix, a leading dot, a further
// backslash, a double dot within a name and a prefix other than Global\. Both creators must report
// EINVAL, and the existence check must say no as well.
TEST(NamedObject, RefusesNamesThatLeaveTheFolder) {
    const char *bad[] = {"Global\\..", "Global\\../escape", "Global\\a/b", "../x", "Global\\", "Global\\.hidden",
                         "a\\b",       "Global\\x..y",      "Local\\thing"};
    for (const char *name : bad) {
        int err = 0;
        EXPECT_FALSE(named_mutex::create(name, &err).valid()) << name;
        EXPECT_EQ(err, EINVAL) << name;
        // Reset, so that the EINVAL left by the mutex call cannot pass for the event's.
        err = 0;
        EXPECT_FALSE(named_event::create(name, true, false, &err).valid()) << name;
        EXPECT_EQ(err, EINVAL) << name;
        EXPECT_FALSE(named_object_can_open(name)) << name;
    }
    // Where the files would land if a slash got through: ../escape climbs from the object folder
    // to the runtime folder, and a/b would need a folder named a beside the objects.
    EXPECT_FALSE(fs::exists(runtime_dir() + "/escape"));
    EXPECT_FALSE(fs::exists(runtime_dir() + "/global/a"));
}

TEST(NamedObject, CreateOpensAnExistingObjectAndKindsDoNotMix) {
    std::string name = unique_name("kinds");
    EXPECT_FALSE(named_object_can_open(name));
    int err = 0;
    EXPECT_FALSE(named_mutex::open(name, &err).valid());
    EXPECT_EQ(err, ENOENT);

    // Starts as the opposite of what is expected, so the check below also proves that create
    // writes it.
    bool existed = true;
    named_mutex first = named_mutex::create(name, &err, &existed);
    ASSERT_TRUE(first.valid()) << err;
    EXPECT_FALSE(existed);
    named_mutex second = named_mutex::create(name, &err, &existed);
    ASSERT_TRUE(second.valid());
    EXPECT_TRUE(existed);
    EXPECT_TRUE(named_mutex::open(name).valid());
    EXPECT_TRUE(named_object_can_open(name));
    // The prefix is the namespace, not part of the file name.
    EXPECT_TRUE(named_object_can_open(name.substr(7)));

    // The name belongs to a mutex by now. Creating an event by it must fail with EINVAL instead of
    // turning the file into an event under its users, and opening one must give an invalid handle.
    err = 0;
    EXPECT_FALSE(named_event::create(name, true, false, &err).valid());
    EXPECT_EQ(err, EINVAL);
    EXPECT_FALSE(named_event::open(name).valid());

    // Closing handles leaves the object for others.
    first.close();
    second.close();
    EXPECT_FALSE(first.valid());
    EXPECT_TRUE(named_object_can_open(name));
}

// The bytes of a genuine object file serve as the template. Variants of it are written under fresh
// names, and just the one that is right in length, content and mode may be opened.
TEST(NamedObject, OnlyWholeObjectFilesCanBeOpened) {
    std::string real = unique_name("real");
    // The handle is a temporary that is gone after this statement. The file stays, so its length
    // and bytes can be read below.
    ASSERT_TRUE(named_event::create(real, true, false).valid());
    std::string real_path = named_object_dir() + "/" + real.substr(7);
    auto object_len = static_cast<size_t>(fs::file_size(real_path));
    std::string bytes(object_len, '\0');
    {
        FILE *f = fopen(real_path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fread(bytes.data(), 1, bytes.size(), f), bytes.size());
        fclose(f);
    }
    // The opens field has two uses: it is the expected result, and it selects the file mode below.
    // The last case has the same bytes as the first and must fail on its mode alone.
    struct Case {
        const char *what;
        std::string contents;
        bool opens;
    } cases[] = {
        {"a copy of an object", bytes, true},
        {"zeros of an object's size", std::string(object_len, '\0'), false},
        {"an object cut short", bytes.substr(0, object_len - 1), false},
        {"an empty file", std::string(), false},
        {"an object others may write", bytes, false},
    };
    for (const Case &c : cases) {
        std::string name = unique_name("file");
        FILE *f = fopen((named_object_dir() + "/" + name.substr(7)).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(c.contents.data(), 1, c.contents.size(), f);
        fclose(f);
        // Set explicitly because the mode fopen gives depends on the umask. 0666 lets other
        // accounts write the file, so its content could be changed by anyone and it must not count
        // as an object.
        chmod((named_object_dir() + "/" + name.substr(7)).c_str(), c.opens ? 0644 : 0666);
        EXPECT_EQ(named_object_can_open(name), c.opens) << c.what;
        // A creator replaces a broken file (one an older version left, say)
        // with a whole object.
        bool existed = false;
        EXPECT_TRUE(named_event::create(name, true, false, nullptr, &existed).valid()) << c.what;
        // A file that had to be replaced is reported as newly made, so existed is true just for
        // the good copy.
        EXPECT_EQ(existed, c.opens) << c.what;
        EXPECT_TRUE(named_object_can_open(name)) << c.what;
    }
}

TEST(NamedObject, FilesAreTheCreatorsAndWorldReadableInAnOwnerOnlyFolder) {
    std::string name = unique_name("perm");
    umask(0077);  // the creator's umask must not narrow the object's mode
    ASSERT_TRUE(named_event::create(name, true, false).valid());
    // The umask belongs to the whole process, so it is widened again before later tests create
    // their files.
    umask(0022);
    struct stat dir {
    }, file{};
    ASSERT_EQ(stat(named_object_dir().c_str(), &dir), 0);
    ASSERT_EQ(stat((named_object_dir() + "/" + name.substr(7)).c_str(), &file), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so
    // equality with 0755 also shows that none of those three is set.
    EXPECT_EQ(dir.st_mode & 07777, 0755u);
    EXPECT_EQ(file.st_mode & 07777, 0644u);
    EXPECT_EQ(file.st_uid, geteuid());
    // No temporary file is left behind.
    int entries = 0;
    // Counts entries whose name starts with a dot. No object can have such a name, as the first
    // test shows, and directory_iterator leaves out the . and .. entries itself, so anything
    // counted is a leftover.
    for (const auto &entry : fs::directory_iterator(named_object_dir()))
        entries += entry.path().filename().string().front() == '.';
    EXPECT_EQ(entries, 0);
}

// The parent makes the mutex as root, then a child drops to an unprivileged account and tries each
// operation. Exit codes 10 to 14 tell which step went wrong.
TEST(NamedObject, UnprivilegedAccountsOpenButDoNotCreate) {
    CX_SKIP_UNLESS_ROOT("to switch to an unprivileged account");
    std::string name = unique_name("unpriv");
    named_mutex mutex = named_mutex::create(name);
    ASSERT_TRUE(mutex.valid());
    // Let the other account reach the private runtime folder; the shared
    // folders above this test's own (/tmp) keep their modes.
    test::open_scratch_to_others(true);
    auto result = run_in_child([&] {
        // The switch is made in the child, so the test process itself stays root for the tests
        // that follow.
        if (!test::become_nobody()) return 10;
        int err = 0;
        // A new name needs a new file in root's 0755 folder, hence EACCES. The same create call
        // with the existing name must behave as an open and succeed.
        if (named_mutex::create(unique_name("new"), &err).valid() || err != EACCES) return 11;
        named_mutex opened = named_mutex::create(name, &err);
        if (!opened.valid()) return 12;
        // Waiting and releasing have to work although mode 0644 gives this account no more than
        // read access to the file.
        if (opened.wait(test::kHangMs) != wait_result::signalled || !opened.release()) return 13;
        // Removing a file takes write permission on its folder, not on the file. If this account
        // could do it, later creators would get a new file while older handles still held the old
        // one.
        if (unlink((named_object_dir() + "/" + name.substr(7)).c_str()) == 0) return 14;
        return 0;
    });
    EXPECT_EQ(result.exit_code, 0);
}

// Eight processes are held at a pipe and let go together, so their create calls collide. They then
// share one counter that nothing but the mutex protects.
TEST(NamedObject, RacingCreatorsShareOneMutex) {
    constexpr int kProcs = 8, kRounds = 200;
    std::string name = unique_name("race");
    // Shared anonymous memory stays common to parent and children after fork; an ordinary variable
    // would be copied, and each child would count for itself. The volatile makes every load and
    // store really happen but gives no exclusion, which is left to the mutex.
    auto *counter = static_cast<volatile int *>(
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    auto *created = static_cast<std::atomic<int> *>(
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    *counter = 0;
    created->store(0);
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; ++i) {
        pids.push_back(spawn([&] {
            char c;
            // A read sees end of file only when every copy of the write end is closed. Each child
            // inherits one and must close it, or it would keep itself and its siblings waiting.
            close(gate[1]);
            if (read(gate[0], &c, 1) != 0) return 20;  // released when the pipe closes
            bool existed = true;
            named_mutex m = named_mutex::create(name, nullptr, &existed);
            if (!m.valid()) return 21;
            if (!existed) created->fetch_add(1);
            for (int r = 0; r < kRounds; ++r) {
                if (m.wait() != wait_result::signalled) return 22;
                int v = *counter;
                // Giving up the processor between the load and the store widens the window in
                // which a second owner would cause a lost update. With 200 rounds this happens 13
                // times, at rounds 0, 16 and so on to 192.
                if (r % 16 == 0) std::this_thread::yield();
                *counter = v + 1;
                if (!m.release()) return 23;
            }
            return 0;
        }));
    }
    close(gate[0]);
    // The parent's write end goes last, after all children are forked; this is the starting shot.
    close(gate[1]);
    for (pid_t pid : pids) EXPECT_EQ(test::wait_exit(pid), 0);
    // 8 processes times 200 rounds make 1600. A smaller number means two owners were inside
    // together and an update was lost.
    EXPECT_EQ(*counter, kProcs * kRounds);
    // Of the eight create calls exactly one may report a new object; two would mean that one
    // creator replaced the other's file.
    EXPECT_EQ(created->load(), 1);
}

TEST(NamedObject, MutexIsRecursiveAndOwnedByOneThread) {
    named_mutex m = named_mutex::create(unique_name("recursive"));
    ASSERT_TRUE(m.valid());
    ASSERT_EQ(m.wait(), wait_result::signalled);
    // The second wait by the same thread succeeds at once and adds a level, so two releases are
    // needed before another thread can get in.
    ASSERT_EQ(m.wait(0), wait_result::signalled);
    // A handle that was never created or opened fails at once; even a zero wait gives failed, not
    // timeout.
    named_mutex invalid;
    EXPECT_EQ(invalid.wait(0), wait_result::failed);
    EXPECT_FALSE(invalid.release());

    // Ownership goes by thread, so the attempt runs in a thread of its own. It first tries a
    // release, which must be refused whether the mutex is held by the caller or free, then waits,
    // and gives back what it got so that the thread does not end as owner.
    auto try_from_other_thread = [&](uint32_t timeout_ms) {
        wait_result r = wait_result::failed;
        bool released_by_other = true;
        std::thread t([&] {
            released_by_other = m.release();
            r = m.wait(timeout_ms);
            if (r == wait_result::signalled) m.release();
        });
        t.join();
        EXPECT_FALSE(released_by_other);
        return r;
    };
    // Trace of the depth: held twice here, so the other thread times out; one release leaves one
    // level and it still times out after 30 ms; the second release frees the mutex; a third has
    // nothing to release. Then the other thread gets it.
    EXPECT_EQ(try_from_other_thread(0), wait_result::timeout);
    EXPECT_TRUE(m.release());
    EXPECT_EQ(try_from_other_thread(30), wait_result::timeout);
    EXPECT_TRUE(m.release());
    EXPECT_FALSE(m.release());
    EXPECT_EQ(try_from_other_thread(0), wait_result::signalled);
}

// The kernel drops a dead process's lock: the next waiter gets the mutex,
// reported as signalled since no other process's state is read.
TEST(NamedObject, DeadOwnerProcessHandsTheMutexOn) {
    std::string name = unique_name("abandon");
    named_mutex m = named_mutex::create(name);
    ASSERT_TRUE(m.valid());
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    pid_t pid = spawn([&] {
        named_mutex mine = named_mutex::open(name);
        if (!mine.valid() || mine.wait() != wait_result::signalled) return 30;
        if (mine.wait() != wait_result::signalled) return 31;  // held twice when it dies
        if (write(held[1], "x", 1) != 1) return 32;
        // The byte is written only once the mutex is held, and pause keeps the child alive as
        // owner, so the parent's timeout below does not depend on how fast the child starts.
        pause();
        return 0;
    });
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    EXPECT_EQ(m.wait(20), wait_result::timeout);
    // An infinite wait blocks until the owner dies, then owns the mutex once.
    std::thread killer([&] {
        // The delay gives the main thread time to block in its infinite wait before the owner is
        // killed.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        kill(pid, SIGKILL);
    });
    EXPECT_EQ(m.wait(), wait_result::signalled);
    killer.join();
    // A death by signal is reported the shell's way, as 128 plus the signal number: 137 for
    // SIGKILL.
    EXPECT_EQ(test::wait_exit(pid), 128 + SIGKILL);
    // The dead owner's two levels do not pass to the new owner: its one wait takes one release,
    // and the second is refused.
    EXPECT_TRUE(m.release());
    EXPECT_FALSE(m.release());
    // A fresh process checks that the release reached the system-wide lock and not just this
    // process's own bookkeeping.
    auto next = run_in_child([&] {
        named_mutex again = named_mutex::open(name);
        return again.wait(test::kHangMs) == wait_result::signalled && again.release() ? 0 : 1;
    });
    EXPECT_EQ(next.exit_code, 0);
}

// A forked child shares the parent's open files, but not its ownership: it
// waits for the parent like any other process.
TEST(NamedObject, ForkedChildDoesNotInheritAHeldMutex) {
    named_mutex m = named_mutex::create(unique_name("fork"));
    ASSERT_TRUE(m.valid());
    ASSERT_EQ(m.wait(), wait_result::signalled);
    // The child uses the parent's own handle, copied by fork, not one it opened by name. Exit code
    // 1 means the child could release the parent's lock, 2 that its wait did not time out.
    auto held = run_in_child([&] {
        if (m.release()) return 1;  // not the child's to release
        return m.wait(50) == wait_result::timeout ? 0 : 2;
    });
    EXPECT_EQ(held.exit_code, 0);
    EXPECT_TRUE(m.release());
    // With the parent's hold gone, the same inherited handle must work for the child as an
    // ordinary mutex, both to take and to release.
    auto free =
        run_in_child([&] { return m.wait(test::kHangMs) == wait_result::signalled && m.release() ? 0 : 1; });
    EXPECT_EQ(free.exit_code, 0);
    // The parent's own lock was left alone by the child's.
    EXPECT_EQ(m.wait(0), wait_result::signalled);
    EXPECT_TRUE(m.release());
}

// An object file removed and made anew, or its whole folder (the daemon
// re-makes its folder after a restart), is found by the handles opened
// before, at their next use. A folder moved away keeps the old files
// linked: a mutex finds the new one within a short while.
TEST(NamedObject, HandlesFindAnObjectMadeAnew) {
    for (bool whole_folder : {false, true}) {
        SCOPED_TRACE(whole_folder ? "folder moved away" : "files removed");
        std::string mname = unique_name("remade_m"), ename = unique_name("remade_e");
        named_mutex m = named_mutex::create(mname);
        named_event e = named_event::create(ename, true, false);
        ASSERT_TRUE(m.valid() && e.valid());
        // Used once before the change, so the handle has already worked with the old file when
        // that is taken away.
        ASSERT_EQ(m.wait(0), wait_result::signalled);
        ASSERT_TRUE(m.release());
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        // Another process makes the change, so the handles here get no notice of it and have to
        // find out by themselves.
        pid_t pid = spawn([&] {
            if (whole_folder) {
                if (rename(named_object_dir().c_str(), (named_object_dir() + ".old").c_str()) != 0) return 40;
            } else {
                for (const std::string &n : {mname, ename})
                    if (unlink((named_object_dir() + "/" + n.substr(7)).c_str()) != 0) return 40;
            }
            // After the rename there is no object folder, so this create has to make the folder as
            // well as the file.
            named_mutex nm = named_mutex::create(mname);
            named_event ne = named_event::create(ename, true, false);
            // The child keeps the new mutex held and is the live setter of the new event. That
            // gives the new objects a state the old ones do not have, by which the parent can tell
            // them apart.
            if (!nm.valid() || !ne.valid() || nm.wait(0) != wait_result::signalled || !ne.set()) return 41;
            if (write(ready[1], "x", 1) != 1) return 42;
            pause();
            return 0;
        });
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        // The new mutex is held by the child and the new event set by it.
        if (whole_folder) {
            // The moved file is still linked and free, so the first waits may still succeed on it.
            // Each such success is given back and tried again until a 50 ms wait times out, which
            // shows that the new, held file was found. The time bound ends the loop if that never
            // happens.
            auto until = std::chrono::steady_clock::now() + test::kHangBound;
            while (m.wait(50) == wait_result::signalled && std::chrono::steady_clock::now() < until)
                EXPECT_TRUE(m.release());
        }
        EXPECT_EQ(m.wait(50), wait_result::timeout);
        EXPECT_EQ(e.wait(test::kHangMs), wait_result::signalled);
        // Killing the child changes both new objects: its lock is dropped, so the mutex can be
        // taken, and its event no longer counts as set, so the wait on it times out.
        kill(pid, SIGKILL);
        EXPECT_EQ(test::wait_exit(pid), 128 + SIGKILL);
        EXPECT_EQ(m.wait(test::kHangMs), wait_result::signalled);
        EXPECT_TRUE(m.release());
        EXPECT_EQ(e.wait(0), wait_result::timeout);
        // Removed so that no second object folder lies about for later tests.
        if (whole_folder) fs::remove_all(named_object_dir() + ".old");
    }
}

// Threads of several processes, some with timed waits: one owner at a time,
// also while a process hands the mutex from thread to thread.
TEST(NamedObject, ThreadsOfSeveralProcessesExcludeEachOther) {
    constexpr int kProcs = 4, kThreads = 4, kRounds = 300;
    std::string name = unique_name("threads");
    named_mutex m = named_mutex::create(name);
    ASSERT_TRUE(m.valid());
    // The plain counter relies on the mutex and shows lost updates; the two atomics show an
    // overlap directly, even one that happens to lose nothing.
    struct Shared {
        int counter;
        std::atomic<int> inside, overlaps;
    };
    auto *shared = static_cast<Shared *>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    // Constructs the atomics in the raw mapped memory. This must come before the first fork, or it
    // could wipe what a child has already counted.
    new (shared) Shared{0, {0}, {0}};
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        pids.push_back(spawn([&] {
            // One handle per process, shared by its four threads, so both hand-overs within a
            // process and those between processes are exercised.
            named_mutex mine = named_mutex::open(name);
            if (!mine.valid()) return 60;
            std::atomic<int> failures{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    for (int r = 0; r < kRounds; ++r) {
                        // Even threads wait without a limit and odd ones with a limit of 60
                        // seconds, which is not meant to run out. Both kinds of wait thus compete
                        // for the same mutex.
                        wait_result got = t % 2 == 0 ? mine.wait() : mine.wait(60000);
                        if (got != wait_result::signalled) {
                            ++failures;
                            return;
                        }
                        // fetch_add returns the value before the addition, so anything but 0 means
                        // another thread was inside at that moment.
                        if (shared->inside.fetch_add(1) != 0) ++shared->overlaps;
                        int v = shared->counter;
                        if (r % 8 == 0) std::this_thread::yield();
                        shared->counter = v + 1;
                        shared->inside.fetch_sub(1);
                        if (!mine.release()) ++failures;
                    }
                });
            }
            for (auto &t : threads) t.join();
            return failures.load() == 0 ? 0 : 61;
        }));
    }
    for (pid_t pid : pids) EXPECT_EQ(test::wait_exit(pid), 0);
    EXPECT_EQ(shared->overlaps.load(), 0);
    // 4 processes times 4 threads times 300 rounds make 4800.
    EXPECT_EQ(shared->counter, kProcs * kThreads * kRounds);
    munmap(shared, sizeof(Shared));
}

// A process whose threads keep taking the mutex one after the other still
// lets another process's waiter in.
TEST(NamedObject, BusyProcessLetsAnotherProcessIn) {
    std::string name = unique_name("busy");
    named_mutex m = named_mutex::create(name);
    ASSERT_TRUE(m.valid());
    // The flag lies in shared memory because both sides set it: the watchdog here to end the
    // child's loops, and the child if it cannot report that it is ready.
    auto *stop = static_cast<std::atomic<int> *>(
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(stop, MAP_FAILED);
    stop->store(0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = spawn([&] {
        named_mutex mine = named_mutex::open(name);
        if (!mine.valid()) return 70;
        std::atomic<long> rounds{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                // Four threads take turns without a pause, so one of them is nearly always ready
                // when another releases. This is the load under which a process could hold on to
                // the lock by passing it among its own threads.
                while (stop->load() == 0) {
                    if (mine.wait() != wait_result::signalled) return;
                    ++rounds;
                    mine.release();
                }
            });
        while (rounds.load() < 1000 && stop->load() == 0) std::this_thread::yield();
        // Sent after 1000 rounds, so the parent starts waiting against threads that are already in
        // full swing. If the byte cannot be sent, the threads are told to stop so that the joins
        // below return.
        if (write(ready[1], "x", 1) != 1) stop->store(1);
        for (auto &t : threads) t.join();
        return rounds.load() >= 1000 ? 0 : 71;
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // An infinite wait, unless the busy process starves it.
    std::atomic<bool> got{false};
    std::thread watchdog([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!got.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Reached either way: after a success it ends the child's threads, and after 20 seconds
        // without one it stops the busy process so that the infinite wait below can return and the
        // test can fail instead of hanging.
        stop->store(1);
    });
    for (int i = 0; i < 20 && stop->load() == 0; ++i) {
        ASSERT_EQ(m.wait(), wait_result::signalled);
        EXPECT_TRUE(m.release());
    }
    // Must be read before got is stored, because the watchdog sets stop itself as soon as it sees
    // got.
    EXPECT_EQ(stop->load(), 0) << "the busy process kept the mutex";
    got.store(true);
    watchdog.join();
    EXPECT_EQ(test::wait_exit(pid), 0);
    munmap(stop, sizeof(int));
}

// Unlike the death of another process, which is reported as signalled, the end of a thread in this
// process is known here and reported as abandoned. The report comes once: after a release the next
// wait is an ordinary signalled one.
TEST(NamedObject, ThreadThatEndsHoldingTheMutexAbandonsIt) {
    named_mutex m = named_mutex::create(unique_name("thread"));
    ASSERT_TRUE(m.valid());
    std::thread([&] { EXPECT_EQ(m.wait(), wait_result::signalled); }).join();
    EXPECT_EQ(m.wait(), wait_result::abandoned);
    EXPECT_TRUE(m.release());
    EXPECT_EQ(m.wait(0), wait_result::signalled);
    EXPECT_TRUE(m.release());
}

// A mutex made before the object folders exist (no daemon ran, nothing made
// at boot, and this process may not make them): a valid handle whose waits
// take this process's part alone, and the object itself once it is made.
TEST(NamedObject, MutexMadeBeforeItsFolderFindsItsObjectOnceMade) {
    std::string base = test::scratch_dir() + "/unmade";
    std::string runtime = base + "/run";
    std::string name = unique_name("early");
    auto result = run_in_child([&] {
        // Set in the child only, so the test process and the later tests keep their own runtime
        // folder.
        setenv("CXCRYPT_RUNTIME_DIR", runtime.c_str(), 1);
        int err = 0;
        named_mutex early = named_mutex::create(name, &err);
        if (!early.valid()) return 10;
        if (early.wait(100) != wait_result::signalled || !early.release()) return 11;
        // Neither the create nor the wait may have made the missing folders on its own.
        if (fs::exists(base)) return 12;
        fs::create_directories(runtime);
        // Explicit modes, so that the umask cannot make the folders differ from what the object
        // code is given elsewhere.
        chmod(base.c_str(), 0755);
        chmod(runtime.c_str(), 0755);
        named_mutex made = named_mutex::create(name);
        if (!made.valid()) return 13;
        int ready[2];
        if (pipe(ready) != 0) return 14;
        pid_t holder = fork();
        if (holder == 0) {
            // The holder locks the object's file with flock directly, without the mutex class. If
            // the early handle is kept out by this, it has really moved on to the file's lock; a
            // descriptor opened for reading is enough for flock.
            int fd = ::open((named_object_dir() + "/" + name.substr(7)).c_str(), O_RDONLY);
            char one = 1;
            if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], &one, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        char one = 0;
        if (read(ready[0], &one, 1) != 1) return 15;
        wait_result held = early.wait(200);
        // The holder is killed and reaped before the result is judged, so that a failing return
        // does not leave it paused for ever.
        kill(holder, SIGKILL);
        test::wait_exit(holder);
        if (held != wait_result::timeout) return 16;
        // The kernel dropped the lock with the holder, so the same early handle must now get the
        // mutex and be able to release it.
        if (early.wait(5000) != wait_result::signalled || !early.release()) return 17;
        return 0;
    });
    EXPECT_EQ(result.exit_code, 0);
}

// A wait that finds its open file still set by a live setter must still see
// that the name now names another file: the state is the new file's.
TEST(NamedObject, EventWaitReadsTheFileTheNameNowNames) {
    std::string name = unique_name("renamed");
    named_event setter = named_event::create(name, true, true);
    named_event waiter = named_event::open(name);
    ASSERT_TRUE(setter.valid() && waiter.valid());
    ASSERT_EQ(waiter.wait(0), wait_result::signalled);
    // Removes the name only. The setter and the waiter still have the old file open, and there the
    // event is still set.
    ASSERT_EQ(unlink((named_object_dir() + "/" + name.substr(7)).c_str()), 0);
    named_event fresh = named_event::create(name, true, false);
    ASSERT_TRUE(fresh.valid());
    EXPECT_EQ(waiter.wait(0), wait_result::timeout);
    // The timeout alone could also come from a waiter that lost its event; being woken by this set
    // proves that it follows the new file.
    ASSERT_TRUE(fresh.set());
    EXPECT_EQ(waiter.wait(0), wait_result::signalled);
}

TEST(NamedObject, ManualResetEventAcrossProcesses) {
    std::string name = unique_name("manual");
    named_event e = named_event::create(name, true, false);
    ASSERT_TRUE(e.valid());
    EXPECT_EQ(e.wait(0), wait_result::timeout);
    auto start = std::chrono::steady_clock::now();
    // A wait with a limit must not return early, so the elapsed time is checked against the full
    // 50 ms on the steady clock.
    EXPECT_EQ(e.wait(50), wait_result::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    // Several waiters in other processes all pass one set.
    std::vector<pid_t> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(spawn([&] {
            named_event mine = named_event::open(name);
            return mine.valid() && mine.wait(20000) == wait_result::signalled ? 0 : 1;
        }));
    }
    // Gives the three processes time to block first, so that the set has to wake them. One that
    // comes late still passes, since the event stays set.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(e.set());
    for (pid_t pid : waiters) EXPECT_EQ(test::wait_exit(pid), 0);
    // It stays set until reset.
    EXPECT_EQ(e.wait(0), wait_result::signalled);
    EXPECT_EQ(e.wait(0), wait_result::signalled);
    auto seen = run_in_child([&] { return named_event::open(name).wait(0) == wait_result::signalled ? 0 : 1; });
    EXPECT_EQ(seen.exit_code, 0);
    ASSERT_TRUE(e.reset());
    EXPECT_EQ(e.wait(0), wait_result::timeout);
    auto after_reset =
        run_in_child([&] { return named_event::open(name).wait(30) == wait_result::timeout ? 0 : 1; });
    EXPECT_EQ(after_reset.exit_code, 0);
    // The existing event keeps its kind and state when created again.
    named_event again = named_event::create(name, false, true);
    // This create asked for an event that starts set, so the timeout shows that its arguments were
    // not applied to the existing object.
    EXPECT_EQ(again.wait(0), wait_result::timeout);
}

// Set counts only while its setter lives: a setter killed with the event set
// leaves it not set, within the wait's bound.
TEST(NamedObject, EventOfADeadSetterIsNotSet) {
    std::string name = unique_name("dead_setter");
    named_event e = named_event::create(name, true, false);
    ASSERT_TRUE(e.valid());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = spawn([&] {
        named_event mine = named_event::open(name);
        // The set is made in the child, through a handle of its own, so the child is the setter
        // whose life counts. The byte goes out after the set, so the parent's first check cannot
        // come too early.
        if (!mine.valid() || !mine.set() || write(ready[1], "x", 1) != 1) return 50;
        pause();
        return 0;
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(e.wait(0), wait_result::signalled);
    kill(pid, SIGKILL);
    EXPECT_EQ(test::wait_exit(pid), 128 + SIGKILL);
    auto start = std::chrono::steady_clock::now();
    // The dead setter has been reaped by now. The wait must time out, and the check after it makes
    // sure that it does so without hanging on the dead process.
    EXPECT_EQ(e.wait(100), wait_result::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::kHangBound);
    // A new setter makes it set again, waking a waiter.
    named_event other = named_event::open(name);
    // The delay lets the main thread start its wait first, so the set has to wake a waiter that
    // has already found the event not set.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        other.set();
    });
    EXPECT_EQ(e.wait(test::kHangMs), wait_result::signalled);
    setter.join();
}

TEST(NamedObject, AutoResetEventLetsOneWaitThroughPerSet) {
    named_event e = named_event::create(unique_name("auto"), false, true);
    ASSERT_TRUE(e.valid());
    // The event starts set, and the first wait uses that up; the second, with no set in between,
    // finds nothing.
    EXPECT_EQ(e.wait(0), wait_result::signalled);
    EXPECT_EQ(e.wait(0), wait_result::timeout);

    // Each set lets one more of the three waiters through, and is used up.
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            if (e.wait(test::kHangMs) == wait_result::signalled) ++passed;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Each set is followed by a wait for its waiter to pass before the next one is made, so sets
    // cannot fall together. After the second set, for example, the count must be exactly 2: the
    // helper accepts more, and the equality check catches a set that let two through.
    for (int sets = 1; sets <= 3; ++sets) {
        ASSERT_TRUE(e.set());
        EXPECT_TRUE(test::eventually([&] { return passed.load() >= sets; }));
        EXPECT_EQ(passed.load(), sets);
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(passed.load(), 3);
    EXPECT_EQ(e.wait(0), wait_result::timeout);
}

// An empty name gives an object that is reached through its handle alone, which a forked child
// inherits. The child's set must be seen here even after the child has exited, unlike a named
// event, whose set ends with its setter.
TEST(NamedObject, UnnamedObjectsArePrivateButSurviveFork) {
    named_event e = named_event::create("", true, false);
    named_mutex m = named_mutex::create("");
    ASSERT_TRUE(e.valid());
    ASSERT_TRUE(m.valid());
    auto child = run_in_child([&] { return e.set() ? 0 : 1; });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(e.wait(0), wait_result::signalled);
    EXPECT_EQ(m.wait(0), wait_result::signalled);
    EXPECT_TRUE(m.release());
}

}  // namespace
}  // namespace cx::os
