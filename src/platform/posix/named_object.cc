// Named objects as small files below runtime_dir()/global.
//
// Another account may hold a mutex or wait on an event, as on Windows, but it
// must never be able to corrupt, truncate or outlive one. So:
// - The folders are refused unless root, the daemon's account or this
//   process's own account owns them and nobody else may write them, and the
//   object files are opened relative to the verified folder without following
//   links.
// - Object files are 0644 and belong to their creator. Nothing read from one
//   is ever taken for a pointer or for lock internals: a mutex is a flock()
//   on the file, held by the kernel and dropped when its holder dies; an
//   event is a plain state word that only the file's owner can write, waited
//   on with a shared futex on a read-only mapping.
// - An event counts as set only while its setter lives: the setter holds an
//   OFD write lock on the file, which only a descriptor open for writing can
//   take.
// - A handle finds its object again by name at its next use when the file was
//   replaced (the daemon re-makes them after the folder was removed).
#include "platform/named_object.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "platform/system.h"

namespace cx::os {

enum class object_kind : uint32_t { any = 0, mutex = 1, event = 2 };

namespace {

constexpr uint32_t kMagic = 0x4F4E5843;  // "CXNO"
constexpr uint32_t kVersion = 2;
// The file: magic, version, kind, manual reset, then the event's state word.
constexpr size_t kObjectLen = 32;
constexpr off_t kStateOffset = 16;
// Leaves room in NAME_MAX for the temporary name's dot and suffix.
constexpr size_t kMaxNameLen = 240;
constexpr std::string_view kGlobalPrefix = "Global\\";
// Slices of the waits that poll: a mutex held in another process, an event
// whose setter died or whose file was replaced under the wait.
constexpr uint64_t kEventSliceNs = 20'000'000;
constexpr uint64_t kMaxBackoffNs = 4'000'000;
constexpr uint64_t kThreadCheckNs = 50'000'000;
// What open_object_file reports for a file that is no whole object of ours
// (cut short, of an older layout, or one another account could change);
// callers see EINVAL.
constexpr int kNotAnObject = -1;

void set_error(int *error, int value) {
    if (error != nullptr) *error = value;
}

// The object's file name: the name without its "Global\" prefix. Anything
// that could reach outside the folder, or clash with a temporary file, is
// refused.
bool object_file_name(std::string_view name, std::string &out) {
    if (name.size() >= kGlobalPrefix.size() &&
        strncasecmp(name.data(), kGlobalPrefix.data(), kGlobalPrefix.size()) == 0)
        name.remove_prefix(kGlobalPrefix.size());
    if (name.empty() || name.size() > kMaxNameLen || name.front() == '.') return false;
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    if (name.find("..") != std::string_view::npos) return false;
    out.assign(name);
    return true;
}

uid_t daemon_uid() {
    static const uid_t uid = [] {
        // No account lookup for the default, which runs at library load.
        if (std::string_view(build::kDaemonAccount) == "root") return uid_t{0};
        passwd pw;
        passwd *found = nullptr;
        char buf[4096];
        if (getpwnam_r(build::kDaemonAccount, &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
            return uid_t{0};
        return found->pw_uid;
    }();
    return uid;
}

// Root, the daemon's account and this process's own: the accounts whose
// folders and files this process trusts.
bool trusted_owner(uid_t uid) { return uid == 0 || uid == daemon_uid() || uid == geteuid(); }

bool trusted_dir(const struct stat &st) {
    return S_ISDIR(st.st_mode) && trusted_owner(st.st_uid) && (st.st_mode & 022) == 0;
}

// A mapped or locked file that no other account can shrink or rewrite.
bool trusted_file(const struct stat &st) {
    return S_ISREG(st.st_mode) && trusted_owner(st.st_uid) && (st.st_mode & 022) == 0 &&
           st.st_size == static_cast<off_t>(kObjectLen);
}

struct file_id {
    uint64_t dev = 0, ino = 0;
    bool operator==(const file_id &) const = default;
};

file_id id_of(const struct stat &st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Opens runtime_dir/global as a verified folder; create makes the missing
// folders where this process may (root, or the runtime folder's owner).
// EPERM: a folder another account owns or may write; ELOOP/ENOTDIR: a link or
// not a folder. *problem names the folder refused.
int open_object_dir(const std::string &runtime, bool create, int *error, std::string *problem) {
    bool root = geteuid() == 0;
    auto fail = [&](int err, const std::string &what) {
        set_error(error, err);
        if (problem != nullptr) *problem = what;
        return -1;
    };
    int rfd = ::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rfd < 0 && errno == ENOENT && create && root) {
        // Another process may make it meanwhile: its folder is as good.
        bool made = mkdir(runtime.c_str(), 0755) == 0;
        rfd = ::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (made && rfd >= 0 && fchmod(rfd, 0755) != 0) {
        }
    }
    if (rfd < 0) return fail(errno, runtime);
    struct stat rst {};
    if (fstat(rfd, &rst) != 0 || !trusted_dir(rst)) {
        ::close(rfd);
        return fail(EPERM, runtime);
    }
    // pipe/ is the daemon's, but a folder another account could fill is
    // refused here too, so that the client never trusts a runtime folder the
    // daemon would refuse.
    struct stat pst {};
    if (fstatat(rfd, "pipe", &pst, AT_SYMLINK_NOFOLLOW) == 0 && !trusted_dir(pst)) {
        ::close(rfd);
        return fail(EPERM, join_path(runtime, "pipe"));
    }
    int gfd = openat(rfd, "global", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (gfd < 0 && errno == ENOENT && create && (root || rst.st_uid == geteuid())) {
        bool made = mkdirat(rfd, "global", 0755) == 0;
        gfd = openat(rfd, "global", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (made && gfd >= 0 && fchmod(gfd, 0755) != 0) {
        }
    }
    int open_errno = errno;
    ::close(rfd);
    std::string global = join_path(runtime, "global");
    if (gfd < 0) return fail(open_errno, global);
    struct stat gst {};
    if (fstat(gfd, &gst) != 0 || !trusted_dir(gst)) {
        ::close(gfd);
        return fail(EPERM, global);
    }
    return gfd;
}

// Replaces the descriptor number old_fd by fresh_fd's file in one step, so
// that a thread using old_fd meanwhile sees one file or the other, never a
// closed or reused number.
void swap_descriptor(int old_fd, int fresh_fd) {
    if (fresh_fd == old_fd) return;
    while (dup3(fresh_fd, old_fd, O_CLOEXEC) < 0 && (errno == EINTR || errno == EBUSY)) {
    }
    ::close(fresh_fd);
}

// Opens the object file in the verified folder, checks that no other account
// can change it and that it is whole and of the kind asked for. Writable is
// asked only of files this process may write anyway.
int open_object_file(int gfd, const std::string &file, object_kind kind, bool want_write,
                     int *error, struct stat *st_out = nullptr, uint32_t *manual_reset = nullptr) {
    int fd = openat(gfd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        set_error(error, errno);
        return -1;
    }
    struct stat st {};
    uint32_t head[4] = {};
    if (fstat(fd, &st) != 0 || !trusted_file(st) ||
        pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) || head[0] != kMagic ||
        head[1] != kVersion) {
        ::close(fd);
        set_error(error, kNotAnObject);
        return -1;
    }
    if (kind != object_kind::any && head[2] != static_cast<uint32_t>(kind)) {
        ::close(fd);
        set_error(error, EINVAL);
        return -1;
    }
    if (want_write && (geteuid() == 0 || st.st_uid == geteuid())) {
        int wfd = openat(gfd, file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat wst {};
        if (wfd >= 0 && fstat(wfd, &wst) == 0 && id_of(wst) == id_of(st)) {
            ::close(fd);
            fd = wfd;
        } else if (wfd >= 0) {
            ::close(wfd);
        }
    }
    if (st_out != nullptr) *st_out = st;
    if (manual_reset != nullptr) *manual_reset = head[3];
    return fd;
}

// Whether path still names the file id: one fstatat. The look may pass a
// link above the verified folders; it only decides whether the object is
// looked up again, which goes through freshly verified folders.
bool still_names(const std::string &path, file_id id) {
    struct stat st {};
    return fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && id_of(st) == id;
}

// Opens the object again through its folders verified anew (they may have
// been removed and made again); the folder descriptor number gfd then
// stands for the new folder.
int reopen_object(const std::string &runtime, const std::string &file, int gfd, object_kind kind,
                  bool want_write, struct stat *st, uint32_t *manual_reset = nullptr) {
    int fresh_dir = open_object_dir(runtime, false, nullptr, nullptr);
    if (fresh_dir >= 0) swap_descriptor(gfd, fresh_dir);
    return open_object_file(gfd, file, kind, want_write, nullptr, st, manual_reset);
}

bool fd_writable(int fd) { return (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR; }

// A new object file, whole before any other process can see it: filled under
// a temporary name, then linked into place (a race's loser opens the
// winner's) or, to replace a file, renamed over it. before_link runs on the
// filled file (the setter takes its lock there).
template <typename BeforeLink>
int make_object_file(int gfd, const std::string &file, object_kind kind, bool manual_reset,
                     bool initially_set, bool replace, int *error, BeforeLink &&before_link) {
    uint64_t suffix = 0;
    if (getrandom(&suffix, sizeof suffix, GRND_NONBLOCK) != sizeof suffix)
        suffix = monotonic_ns() ^ static_cast<uint64_t>(getpid());
    char tail[24];
    snprintf(tail, sizeof tail, ".%016llx", static_cast<unsigned long long>(suffix));
    std::string tmp = "." + file + tail;
    int fd = openat(gfd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        set_error(error, errno);
        return -1;
    }
    uint32_t words[kObjectLen / 4] = {kMagic, kVersion, static_cast<uint32_t>(kind), manual_reset ? 1u : 0u,
                                      initially_set ? 1u : 0u};
    int rc = 0;
    if (pwrite(fd, words, sizeof words, 0) != static_cast<ssize_t>(sizeof words)) {
        rc = errno != 0 ? errno : EIO;
    } else {
        // A root creator gives the file to the daemon's account, which sets
        // and resets the events it serves.
        if (geteuid() == 0 && daemon_uid() != 0 && fchown(fd, daemon_uid(), static_cast<gid_t>(-1)) != 0) {
        }
        before_link(fd);
        if (fchmod(fd, 0644) != 0) {
            rc = errno;
        } else if (replace ? renameat(gfd, tmp.c_str(), gfd, file.c_str()) != 0
                           : linkat(gfd, tmp.c_str(), gfd, file.c_str(), 0) != 0) {
            rc = errno;
        }
    }
    unlinkat(gfd, tmp.c_str(), 0);
    if (rc != 0) {
        ::close(fd);
        set_error(error, rc);
        return -1;
    }
    return fd;
}

// The folder and file of a named object, verified and opened (or made).
struct opened_object {
    int gfd = -1;
    int fd = -1;
    uint32_t manual_reset = 0;
    file_id id;
};

template <typename BeforeLink>
bool create_or_open_file(std::string_view name, object_kind kind, bool manual_reset, bool initially_set,
                         bool want_write, bool may_create, int *error, bool *existed, std::string &file,
                         std::string &runtime, opened_object &out, BeforeLink &&before_link) {
    if (existed != nullptr) *existed = false;
    if (!object_file_name(name, file)) {
        set_error(error, EINVAL);
        return false;
    }
    runtime = runtime_dir();
    int gfd = open_object_dir(runtime, may_create, error, nullptr);
    if (gfd < 0) return false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        int err = 0;
        struct stat st {};
        int fd = open_object_file(gfd, file, kind, want_write, &err, &st, &out.manual_reset);
        if (fd >= 0) {
            if (existed != nullptr) *existed = true;
            out = {gfd, fd, out.manual_reset, id_of(st)};
            return true;
        }
        // A file of the other kind is a name in use, as on Windows.
        bool replace = err == kNotAnObject;
        if ((err != ENOENT && !replace) || !may_create) {
            set_error(error, replace ? EINVAL : err);
            break;
        }
        struct stat gst {};
        if (geteuid() != 0 && (fstat(gfd, &gst) != 0 || gst.st_uid != geteuid())) {
            set_error(error, replace ? EINVAL : EACCES);
            break;
        }
        // A broken file in the folder (one left by an older version, say)
        // is replaced whole by a creator, who may write the folder anyway.
        fd = make_object_file(gfd, file, kind, manual_reset, initially_set, replace, &err, before_link);
        if (fd >= 0) {
            fstat(fd, &st);
            out = {gfd, fd, manual_reset ? 1u : 0u, id_of(st)};
            return true;
        }
        if (err != EEXIST) {
            set_error(error, err);
            break;
        }
    }
    if (error != nullptr && *error == 0) *error = EAGAIN;
    ::close(gfd);
    return false;
}

uint64_t deadline_of(uint32_t timeout_ms) {
    return timeout_ms == kInfinite ? UINT64_MAX : monotonic_ns() + uint64_t{timeout_ms} * 1'000'000u;
}

void sleep_ns(uint64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- mutexes ------------------------------------------------------------

// Consecutive owners in this process that one flock serves while other
// threads of the process wait for it; then it is dropped, so that another
// process's waiter gets its turn.
constexpr uint32_t kMaxHandovers = 32;
// The pauses of an infinite wait for another process's flock: from 2 us,
// doubled up to kMaxBackoffNs, sixteen of them (about 25 ms in all), then a
// blocking wait.
constexpr uint64_t kFirstFlockPauseNs = 2'000;
constexpr int kFlockPauseRounds = 16;
// How often the name is looked up again to tell a folder moved away (the
// held file keeps its link then); removal and replacement are told by the
// held file's link count at every take.
constexpr uint64_t kPathLookNs = 100'000'000;
// How long a waiter woken by a release, but beaten to the mutex by a thread
// that came back for it, watches the owner before it sleeps again: about
// two log lines' file calls. Sleeping at once would make the next release
// pay for waking it again, in every line.
constexpr uint64_t kSpinNs = 10'000;

int futex(const void *addr, int op, uint32_t value, const timespec *timeout);

// One per object and process, shared by every handle of the process to it:
// the process-local owner (a thread and its depth, as a Windows mutex is
// owned) and the descriptor whose flock is the machine-wide lock.
struct mutex_entry {
    std::string runtime;  // empty for a private mutex
    std::string file;
    std::string path;
    int refs = 0;
    std::mutex state;
    // Waiters sleep on this word (a futex private to the process); a
    // release that wakes one bumps it first.
    std::atomic<uint32_t> wake_seq{0};
    int gfd = -1;
    int fd = -1;
    file_id held;             // the file fd is open on
    uint64_t next_path_look = 0;
    bool inherited = false;   // fd is a fork parent's: reopen before use
    bool locked = false;      // fd holds the flock
    std::atomic<uint32_t> owner{0};  // thread id, 0 for none; set with state held
    uint32_t depth = 0;
    uint32_t waiters = 0;     // threads asleep (or about to be) on wake_seq
    bool waking = false;      // a waiter was woken and has not looked yet
    uint32_t handovers = 0;   // owners served by the flock since it was taken
};

std::mutex g_mutex_table;
std::vector<mutex_entry *> *g_mutexes = nullptr;

// The calling thread's id, asked of the kernel once per thread.
thread_local uint32_t t_thread_id = 0;

uint32_t self_id() {
    if (t_thread_id == 0) t_thread_id = thread_id();
    return t_thread_id;
}

// A fork copies the table and the entries' locks in whatever state other
// threads left them: they are all held across the fork, and the child starts
// owning nothing (its descriptors are reopened at their next use, since a
// flock belongs to the open file description the parent shares).
void before_fork() {
    g_mutex_table.lock();
    if (g_mutexes != nullptr)
        for (mutex_entry *e : *g_mutexes) e->state.lock();
}
void after_fork_parent() {
    if (g_mutexes != nullptr)
        for (mutex_entry *e : *g_mutexes) e->state.unlock();
    g_mutex_table.unlock();
}
void after_fork_child() {
    t_thread_id = 0;
    if (g_mutexes != nullptr)
        for (mutex_entry *e : *g_mutexes) {
            e->owner = 0;
            e->depth = 0;
            e->waiters = 0;
            e->waking = false;
            e->locked = false;
            e->handovers = 0;
            e->inherited = e->fd >= 0;
            e->state.unlock();
        }
    g_mutex_table.unlock();
}

void register_fork_handlers() {
    static const int done = pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    (void)done;
}

// A descriptor of the entry's own in this process; a child's first use
// opens its own, leaving the parent's lock alone.
bool own_descriptor(mutex_entry &e) {
    if (!e.inherited) return true;
    int fresh = -1;
    if (e.runtime.empty()) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", e.fd);
        fresh = ::open(path, O_RDONLY | O_CLOEXEC);
    } else {
        struct stat st {};
        fresh = open_object_file(e.gfd, e.file, object_kind::mutex, false, nullptr, &st);
        if (fresh >= 0) e.held = id_of(st);
    }
    if (fresh < 0) return false;
    // Closing the inherited copy leaves the parent's lock held: the open
    // file description lives on in the parent.
    swap_descriptor(e.fd, fresh);
    e.inherited = false;
    return true;
}

bool thread_gone(uint32_t tid) {
    return syscall(SYS_tgkill, getpid(), static_cast<pid_t>(tid), 0) != 0 && errno == ESRCH;
}

// Whether the locked file may no longer be the one the name names: it lost
// its last link (removed, or replaced by a rename over it), or, looked at
// now and then, the name leads to another file (its folder was moved away).
bool maybe_replaced(mutex_entry &e) {
    if (e.runtime.empty()) return false;
    struct stat st {};
    if (fstat(e.fd, &st) == 0 && st.st_nlink == 0) return true;
    uint64_t now = monotonic_ns();
    if (now < e.next_path_look) return false;
    e.next_path_look = now + kPathLookNs;
    return !still_names(e.path, e.held);
}

// The name no longer names the locked file (removed and made anew): the
// new file is taken in its place. Runs with the process-local ownership
// held, so no other thread of the process uses the descriptor.
bool switch_to_current_file(mutex_entry &e) {
    if (!maybe_replaced(e)) return false;
    struct stat now {};
    int fresh = reopen_object(e.runtime, e.file, e.gfd, object_kind::mutex, false, &now);
    // None there: the lock taken is the one every holder of it shares.
    if (fresh < 0) return false;
    if (id_of(now) == e.held) {
        ::close(fresh);
        return false;
    }
    e.held = id_of(now);
    e.next_path_look = 0;
    flock(e.fd, LOCK_UN);
    swap_descriptor(e.fd, fresh);
    return true;
}

// Takes the flock by the deadline: non-blocking tries with a growing pause,
// so that a bound holds whoever holds the lock; an infinite wait blocks in
// the kernel once the short pauses are over. A blocked flock waiter is woken
// with every other one at each release, and they all retry under one lock
// of the kernel's: a busy mutex spent its time there, not in its holders.
bool take_flock(int fd, uint64_t deadline) {
    uint64_t pause = deadline == UINT64_MAX ? kFirstFlockPauseNs : 50'000;
    for (int round = 0;; ++round) {
        bool block = deadline == UINT64_MAX && round > kFlockPauseRounds;
        if (flock(fd, block ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        uint64_t now = monotonic_ns();
        if (now >= deadline) return false;
        sleep_ns(std::min(pause, deadline - now));
        pause = std::min(pause * 2, kMaxBackoffNs);
    }
}

// The flock on the file the name names now.
bool take_current_flock(mutex_entry &e, uint64_t deadline) {
    for (int round = 0; round < 8; ++round) {
        if (!take_flock(e.fd, deadline)) return false;
        if (!switch_to_current_file(e)) return true;
    }
    flock(e.fd, LOCK_UN);
    return false;
}

// Wakes one sleeping waiter, unless one was woken and has not looked yet:
// a waiter that finds the mutex taken again only sleeps again. Called with
// e.state held; the wake itself goes out after the caller lets it go.
bool pick_waiter(mutex_entry &e) {
    if (e.waiters == 0 || e.waking) return false;
    e.waking = true;
    e.wake_seq.fetch_add(1);
    return true;
}

void wake_waiter(mutex_entry &e) { futex(&e.wake_seq, FUTEX_WAKE_PRIVATE, 1, nullptr); }

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Watches the owner for at most kSpinNs; true when it let go meanwhile.
bool spin_until_free(const mutex_entry &e) {
    uint64_t until = monotonic_ns() + kSpinNs;
    for (unsigned i = 1;; ++i) {
        if (e.owner.load(std::memory_order_relaxed) == 0) return true;
        if (i % 64 == 0 && monotonic_ns() >= until) return false;
        cpu_relax();
    }
}

wait_result mutex_wait(mutex_entry &e, uint32_t timeout_ms) {
    uint64_t deadline = deadline_of(timeout_ms);
    uint32_t self = self_id();
    std::unique_lock lock(e.state);
    if (e.owner == self) {
        ++e.depth;
        return wait_result::signalled;
    }
    wait_result got = wait_result::signalled;
    if (e.owner != 0) {
        ++e.waiters;
        // The owner is looked at when the wait starts and after each slice
        // in which no release woke this thread.
        bool look_at_owner = true;
        while (e.owner != 0) {
            // A thread of this process that ended holding the mutex left it
            // abandoned; its flock is this process's and passes on with it.
            if (look_at_owner && thread_gone(e.owner)) {
                got = wait_result::abandoned;
                break;
            }
            uint64_t now = monotonic_ns();
            if (now >= deadline) {
                --e.waiters;
                return wait_result::timeout;
            }
            uint64_t slice = std::min(deadline - now, kThreadCheckNs);
            timespec ts{static_cast<time_t>(slice / 1'000'000'000u), static_cast<long>(slice % 1'000'000'000u)};
            uint32_t seen = e.wake_seq.load();
            lock.unlock();
            look_at_owner = futex(&e.wake_seq, FUTEX_WAIT_PRIVATE, seen, &ts) != 0 && errno == ETIMEDOUT;
            // Still the woken waiter while it spins: releases wake nobody.
            if (!look_at_owner) spin_until_free(e);
            lock.lock();
            e.waking = false;
        }
        --e.waiters;
    }
    e.owner = self;
    e.depth = 1;
    // Handed over with the flock still held by this process.
    if (e.locked) return got;
    bool taken = false;
    if (own_descriptor(e)) {
        lock.unlock();
        taken = take_current_flock(e, deadline);
        lock.lock();
    }
    if (!taken) {
        e.owner = 0;
        e.depth = 0;
        bool wake = pick_waiter(e);
        lock.unlock();
        if (wake) wake_waiter(e);
        return monotonic_ns() >= deadline ? wait_result::timeout : wait_result::failed;
    }
    e.locked = true;
    e.handovers = 0;
    return got;
}

bool mutex_release(mutex_entry &e) {
    uint32_t self = self_id();
    std::unique_lock lock(e.state);
    if (e.owner != self || e.depth == 0) return false;
    if (--e.depth > 0) return true;
    e.owner = 0;
    if (e.waiters > 0 && e.handovers < kMaxHandovers) {
        ++e.handovers;
    } else {
        flock(e.fd, LOCK_UN);
        e.locked = false;
    }
    bool wake = pick_waiter(e);
    lock.unlock();
    if (wake) wake_waiter(e);
    return true;
}

// The entry of runtime/file, or a new one adopting the opened file.
mutex_entry *adopt_mutex(const std::string &runtime, const std::string &file, opened_object &obj) {
    register_fork_handlers();
    std::lock_guard lock(g_mutex_table);
    if (g_mutexes == nullptr) g_mutexes = new (std::nothrow) std::vector<mutex_entry *>;
    if (g_mutexes == nullptr) return nullptr;
    if (!runtime.empty()) {
        for (mutex_entry *e : *g_mutexes) {
            if (e->runtime == runtime && e->file == file) {
                ++e->refs;
                ::close(obj.fd);
                ::close(obj.gfd);
                return e;
            }
        }
    }
    auto *e = new (std::nothrow) mutex_entry;
    if (e == nullptr) return nullptr;
    e->runtime = runtime;
    e->file = file;
    if (!runtime.empty()) e->path = join_path(join_path(runtime, "global"), file);
    e->refs = 1;
    e->gfd = obj.gfd;
    e->fd = obj.fd;
    e->held = obj.id;
    e->next_path_look = monotonic_ns() + kPathLookNs;
    g_mutexes->push_back(e);
    return e;
}

void drop_mutex(mutex_entry *e) {
    std::lock_guard lock(g_mutex_table);
    if (--e->refs > 0) return;
    std::erase(*g_mutexes, e);
    if (e->fd >= 0) ::close(e->fd);
    if (e->gfd >= 0) ::close(e->gfd);
    delete e;
}

// ---- events -------------------------------------------------------------

// A handle's view of an event. The descriptor number stays the handle's for
// its life; a replaced file is swapped in under it (see swap_descriptor).
struct event_state {
    std::string runtime;  // empty for a private event
    std::string file;
    std::string path;
    std::mutex refresh;  // finding the file anew, set and reset
    std::atomic<int> gfd{-1};
    std::atomic<int> fd{-1};
    std::atomic<uint64_t> dev{0}, ino{0};
    std::atomic<bool> manual_reset{true};
    // The setter's lock, on a descriptor of its own: the lock lives as long
    // as its open file description, and a mapping of that description would
    // keep it after a SIGKILL until the killed process's memory is torn
    // down, which the kernel may do tens of milliseconds after the reaping.
    std::atomic<int> lock_fd{-1};
    std::atomic<bool> gone{false};    // the name names no event file now
    std::atomic<uint32_t> *private_word = nullptr;
    // The file's state word, mapped read-only for the handle's life. A
    // replaced file is mapped over it at the same address, so a reader
    // meanwhile reads one file or the other and never an unmapped page.
    void *map = nullptr;
};

int futex(const void *addr, int op, uint32_t value, const timespec *timeout) {
    return static_cast<int>(syscall(SYS_futex, addr, op, value, timeout, nullptr, 0));
}

void futex_wake_all(std::atomic<uint32_t> *word) {
    futex(word, FUTEX_WAKE, INT_MAX, nullptr);
}

// Waits while *word holds value, at most ns.
void futex_wait(const void *word, uint32_t value, uint64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
    futex(word, FUTEX_WAIT, value, &ts);
}

// Whether a live process holds the setter's lock: an OFD write lock, which
// a read-only descriptor cannot take, so no other account can fake one.
// A write lock on the file's first byte, or the lock that stands in its way.
int setter_lock(int fd, int cmd, short *found) {
    struct ::flock range;
    memset(&range, 0, sizeof range);
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_len = 1;
    int rc = fcntl(fd, cmd, &range);
    if (found != nullptr) *found = range.l_type;
    return rc;
}

bool other_setter_alive(int fd) {
    short found = F_UNLCK;
    return setter_lock(fd, F_OFD_GETLK, &found) == 0 && found == F_WRLCK;
}

bool setter_alive(event_state &ev, int fd) { return ev.lock_fd.load() >= 0 || other_setter_alive(fd); }

// The setter's lock on a new open file description of fd's file, never
// mapped: its descriptor, or -1 when another holds the lock.
int take_setter_lock(int fd) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // The magic link names the very file fd is open on, whatever its path.
    int lock_fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (lock_fd < 0) return -1;
    if (setter_lock(lock_fd, F_OFD_SETLK, nullptr) != 0) {
        ::close(lock_fd);
        return -1;
    }
    return lock_fd;
}

void drop_setter_lock(event_state &ev) {
    int lock_fd = ev.lock_fd.exchange(-1);
    if (lock_fd >= 0) ::close(lock_fd);
}

// Maps fd's state page read-only at the handle's address (a new one when it
// has none yet). Only trusted files of the full size are mapped (checked when
// they were opened), so no other account can shrink the mapping under us.
bool map_state(event_state &ev, int fd) {
    int flags = MAP_SHARED | (ev.map != nullptr ? MAP_FIXED : 0);
    void *p = mmap(ev.map, kObjectLen, PROT_READ, flags, fd, 0);
    if (p == MAP_FAILED) return false;
    ev.map = p;
    return true;
}

const std::atomic<uint32_t> *state_word(const event_state &ev) {
    if (ev.private_word != nullptr) return ev.private_word;
    return reinterpret_cast<const std::atomic<uint32_t> *>(static_cast<const char *>(ev.map) + kStateOffset);
}

bool adopt_file(event_state &ev, int fresh, const struct stat &st, uint32_t manual_reset) {
    if (!map_state(ev, fresh)) {
        ::close(fresh);
        return false;
    }
    int old = ev.fd.load();
    if (old < 0) {
        ev.fd.store(fresh);
    } else {
        swap_descriptor(old, fresh);
    }
    ev.dev.store(static_cast<uint64_t>(st.st_dev));
    ev.ino.store(static_cast<uint64_t>(st.st_ino));
    ev.manual_reset.store(manual_reset != 0);
    drop_setter_lock(ev);
    return true;
}

// Checks that the name still names the handle's file and opens the new one
// when it was replaced. One fstatat in the common case.
void refresh_event(event_state &ev) {
    if (ev.runtime.empty()) return;
    if (still_names(ev.path, file_id{ev.dev.load(), ev.ino.load()})) {
        ev.gone.store(false);
        return;
    }
    // Another thread already finding it, or a fork that copied the lock
    // held: this use goes on with the file it has.
    std::unique_lock lock(ev.refresh, std::try_to_lock);
    if (!lock.owns_lock()) return;
    struct stat fst {};
    uint32_t manual = 0;
    int fresh = reopen_object(ev.runtime, ev.file, ev.gfd.load(), object_kind::event, true, &fst, &manual);
    if (fresh < 0) {
        ev.gone.store(true);
        return;
    }
    if (id_of(fst) == file_id{ev.dev.load(), ev.ino.load()}) {
        ::close(fresh);
    } else if (!adopt_file(ev, fresh, fst, manual)) {
        ev.gone.store(true);
        return;
    }
    ev.gone.store(false);
}

// Clears an auto-reset event's word if it is set, through a writable
// mapping made for the call: true for the one waiter that cleared it.
bool take_auto_reset(event_state &ev, bool *taken) {
    uint32_t expected = 1;
    if (ev.private_word != nullptr) {
        *taken = ev.private_word->compare_exchange_strong(expected, 0);
        return true;
    }
    int fd = ev.fd.load();
    if (!fd_writable(fd)) return false;
    void *p = mmap(nullptr, kObjectLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    auto *word = reinterpret_cast<std::atomic<uint32_t> *>(static_cast<char *>(p) + kStateOffset);
    *taken = word->compare_exchange_strong(expected, 0);
    munmap(p, kObjectLen);
    return true;
}

// Whether the handle's file still has a name: one fstat, cheaper than the
// path lookup of refresh_event. A file removed or renamed over has none.
bool still_linked(event_state &ev) {
    if (ev.runtime.empty()) return true;
    struct stat st {};
    return !ev.gone.load() && fstat(ev.fd.load(), &st) == 0 && st.st_nlink > 0;
}

wait_result event_wait(event_state &ev, uint32_t timeout_ms) {
    uint64_t deadline = deadline_of(timeout_ms);
    // The first pass trusts the open file while it still has a name; only
    // when it reads not set is the name looked up (which also finds a folder
    // moved away and made anew) before the wait gives up or sleeps. A set
    // event is always its setter's own file, alive: no other account can
    // write it or hold its lock.
    for (int pass = 0;; ++pass) {
        if (pass > 0 || !still_linked(ev)) refresh_event(ev);
        bool gone = ev.gone.load();
        uint32_t word = gone ? 0 : state_word(ev)->load();
        bool set = word != 0 && (ev.private_word != nullptr || setter_alive(ev, ev.fd.load()));
        if (set) {
            if (ev.manual_reset.load()) return wait_result::signalled;
            // An auto-reset event passes the one waiter that clears it.
            bool taken = false;
            if (!take_auto_reset(ev, &taken)) return wait_result::failed;
            if (taken) return wait_result::signalled;
            continue;
        }
        if (pass == 0) continue;
        uint64_t now = monotonic_ns();
        if (timeout_ms == 0 || now >= deadline) return wait_result::timeout;
        // In slices, so that a file made anew, or a setter that died while
        // the word stayed set, is seen within one.
        uint64_t slice = std::min(deadline - now, kEventSliceNs);
        if (gone) {
            sleep_ns(slice);
        } else {
            futex_wait(state_word(ev), word, slice);
        }
    }
}

bool event_write(event_state &ev, uint32_t value) {
    if (ev.private_word != nullptr) {
        ev.private_word->store(value);
        if (value != 0) futex_wake_all(ev.private_word);
        return true;
    }
    std::lock_guard lock(ev.refresh);
    int fd = ev.fd.load();
    if (!fd_writable(fd)) return false;
    if (value != 0 && ev.lock_fd.load() < 0) {
        int lock_fd = take_setter_lock(fd);
        if (lock_fd < 0 && !other_setter_alive(fd)) {
            // A read lock squats on the file (any account can take one): a
            // fresh file, locked before anyone else can open it, replaces it.
            int err = 0;
            int fresh = make_object_file(ev.gfd.load(), ev.file, object_kind::event, ev.manual_reset.load(),
                                         false, true, &err, [&](int f) { lock_fd = take_setter_lock(f); });
            struct stat st {};
            if (fresh < 0 || fstat(fresh, &st) != 0 || !adopt_file(ev, fresh, st, ev.manual_reset.load() ? 1 : 0)) {
                if (fresh >= 0) ::close(fresh);
                if (lock_fd >= 0) ::close(lock_fd);
                return false;
            }
            fd = ev.fd.load();
        }
        ev.lock_fd.store(lock_fd);
    }
    if (pwrite(fd, &value, sizeof value, kStateOffset) != static_cast<ssize_t>(sizeof value)) return false;
    if (value != 0) futex_wake_all(const_cast<std::atomic<uint32_t> *>(state_word(ev)));
    return true;
}

}  // namespace

// The per-handle object: a mutex entry or an event view.
struct named_object_shared {
    object_kind kind;
    mutex_entry *mutex = nullptr;
    event_state *event = nullptr;
};

namespace {

named_object_shared *wrap_mutex(mutex_entry *e, int *error) {
    if (e == nullptr) {
        set_error(error, ENOMEM);
        return nullptr;
    }
    auto *obj = new (std::nothrow) named_object_shared{object_kind::mutex, e, nullptr};
    if (obj == nullptr) {
        drop_mutex(e);
        set_error(error, ENOMEM);
    }
    return obj;
}

named_object_shared *mutex_create_or_open(std::string_view name, bool may_create, int *error,
                                          bool *existed) {
    if (existed != nullptr) *existed = false;
    std::string file, runtime;
    opened_object obj;
    if (name.empty()) {
        if (!may_create) {
            set_error(error, EINVAL);
            return nullptr;
        }
        int fd = static_cast<int>(syscall(SYS_memfd_create, "cx-mutex", MFD_CLOEXEC));
        if (fd < 0) {
            set_error(error, errno);
            return nullptr;
        }
        obj.fd = fd;
        return wrap_mutex(adopt_mutex({}, {}, obj), error);
    }
    if (!create_or_open_file(name, object_kind::mutex, false, false, false, may_create, error, existed,
                             file, runtime, obj, [](int) {}))
        return nullptr;
    return wrap_mutex(adopt_mutex(runtime, file, obj), error);
}

named_object_shared *event_create_or_open(std::string_view name, bool manual_reset, bool initially_set,
                                          bool may_create, int *error, bool *existed) {
    if (existed != nullptr) *existed = false;
    auto *ev = new (std::nothrow) event_state;
    auto *obj = ev == nullptr ? nullptr : new (std::nothrow) named_object_shared{object_kind::event, nullptr, ev};
    if (obj == nullptr) {
        delete ev;
        set_error(error, ENOMEM);
        return nullptr;
    }
    if (name.empty() && may_create) {
        void *p = mmap(nullptr, sizeof(std::atomic<uint32_t>), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            set_error(error, errno);
            delete obj;
            delete ev;
            return nullptr;
        }
        ev->private_word = new (p) std::atomic<uint32_t>(initially_set ? 1 : 0);
        ev->manual_reset.store(manual_reset);
        return obj;
    }
    opened_object o;
    int lock_fd = -1;
    if (!create_or_open_file(name, object_kind::event, manual_reset, initially_set, true, may_create, error,
                             existed, ev->file, ev->runtime, o,
                             [&](int fd) {
                                 // Taken on the new file before it can be seen.
                                 if (lock_fd >= 0) ::close(lock_fd);
                                 lock_fd = initially_set ? take_setter_lock(fd) : -1;
                             })) {
        if (lock_fd >= 0) ::close(lock_fd);
        delete obj;
        delete ev;
        return nullptr;
    }
    // A lock taken on a file that lost the race to another creator's.
    struct stat st {};
    if (lock_fd >= 0 && (fstat(lock_fd, &st) != 0 || !(id_of(st) == o.id))) {
        ::close(lock_fd);
        lock_fd = -1;
    }
    ev->path = join_path(join_path(ev->runtime, "global"), ev->file);
    ev->gfd.store(o.gfd);
    ev->fd.store(o.fd);
    if (!map_state(*ev, o.fd)) {
        set_error(error, errno);
        if (lock_fd >= 0) ::close(lock_fd);
        delete obj;
        ::close(o.fd);
        ::close(o.gfd);
        delete ev;
        return nullptr;
    }
    ev->dev.store(o.id.dev);
    ev->ino.store(o.id.ino);
    ev->manual_reset.store(o.manual_reset != 0);
    ev->lock_fd.store(lock_fd);
    return obj;
}

}  // namespace

std::string named_object_dir() { return join_path(runtime_dir(), "global"); }

void named_object_fork_init() noexcept { register_fork_handlers(); }

bool named_object_dir_trusted(std::string *problem) noexcept {
    try {
        int error = 0;
        int gfd = open_object_dir(runtime_dir(), false, &error, problem);
        if (gfd < 0) return error == ENOENT;  // nothing there yet is no fault
        ::close(gfd);
        return true;
    } catch (...) {
        return false;
    }
}

bool named_object_can_open(std::string_view name) noexcept {
    // The checks of an open, without keeping anything.
    try {
        std::string file;
        if (!object_file_name(name, file)) return false;
        // Mostly asked of an object that is not there (the debug switch, on
        // every request): one look settles that before the folders are checked.
        std::string runtime = runtime_dir();
        struct stat st {};
        if (fstatat(AT_FDCWD, join_path(join_path(runtime, "global"), file).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT)
            return false;
        int gfd = open_object_dir(runtime, false, nullptr, nullptr);
        if (gfd < 0) return false;
        int fd = open_object_file(gfd, file, object_kind::any, false, nullptr);
        ::close(gfd);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    } catch (...) {
        return false;
    }
}

bool named_object_remove(std::string_view name, int *error) noexcept {
    try {
        std::string file;
        if (!object_file_name(name, file)) {
            set_error(error, EINVAL);
            return false;
        }
        int gfd = open_object_dir(runtime_dir(), false, error, nullptr);
        if (gfd < 0) return false;
        // Only a whole object of ours goes; the folder's write bit, which only
        // its trusted owner has, decides who may remove it.
        int open_error = 0;
        int fd = open_object_file(gfd, file, object_kind::any, false, &open_error);
        bool ok = fd >= 0 && unlinkat(gfd, file.c_str(), 0) == 0;
        if (fd < 0)
            set_error(error, open_error == kNotAnObject ? EINVAL : open_error);
        else if (!ok)
            set_error(error, errno);
        if (fd >= 0) ::close(fd);
        ::close(gfd);
        return ok;
    } catch (...) {
        set_error(error, ENOMEM);
        return false;
    }
}

namespace detail {

void named_handle::close() noexcept {
    if (obj_ == nullptr) return;
    if (obj_->mutex != nullptr) drop_mutex(obj_->mutex);
    if (event_state *ev = obj_->event) {
        if (ev->private_word != nullptr) munmap(ev->private_word, sizeof(std::atomic<uint32_t>));
        if (ev->map != nullptr) munmap(ev->map, kObjectLen);
        if (ev->fd.load() >= 0) ::close(ev->fd.load());
        drop_setter_lock(*ev);
        if (ev->gfd.load() >= 0) ::close(ev->gfd.load());
        delete ev;
    }
    delete obj_;
    obj_ = nullptr;
}

}  // namespace detail

named_mutex named_mutex::create(std::string_view name, int *error, bool *existed) noexcept {
    try {
        return named_mutex(mutex_create_or_open(name, true, error, existed));
    } catch (...) {
        set_error(error, ENOMEM);
        return named_mutex();
    }
}

named_mutex named_mutex::open(std::string_view name, int *error) noexcept {
    try {
        return named_mutex(mutex_create_or_open(name, false, error, nullptr));
    } catch (...) {
        set_error(error, ENOMEM);
        return named_mutex();
    }
}

wait_result named_mutex::wait(uint32_t timeout_ms) noexcept {
    if (obj_ == nullptr) return wait_result::failed;
    try {
        return mutex_wait(*obj_->mutex, timeout_ms);
    } catch (...) {
        return wait_result::failed;
    }
}

bool named_mutex::release() noexcept {
    if (obj_ == nullptr) return false;
    try {
        return mutex_release(*obj_->mutex);
    } catch (...) {
        return false;
    }
}

named_event named_event::create(std::string_view name, bool manual_reset, bool initially_set, int *error,
                                bool *existed) noexcept {
    try {
        return named_event(event_create_or_open(name, manual_reset, initially_set, true, error, existed));
    } catch (...) {
        set_error(error, ENOMEM);
        return named_event();
    }
}

named_event named_event::open(std::string_view name, int *error) noexcept {
    if (name.empty()) {
        set_error(error, EINVAL);
        return named_event();
    }
    try {
        return named_event(event_create_or_open(name, true, false, false, error, nullptr));
    } catch (...) {
        set_error(error, ENOMEM);
        return named_event();
    }
}

wait_result named_event::wait(uint32_t timeout_ms) noexcept {
    if (obj_ == nullptr) return wait_result::failed;
    try {
        return event_wait(*obj_->event, timeout_ms);
    } catch (...) {
        return wait_result::failed;
    }
}

bool named_event::set() noexcept {
    if (obj_ == nullptr) return false;
    try {
        return event_write(*obj_->event, 1);
    } catch (...) {
        return false;
    }
}

bool named_event::reset() noexcept {
    if (obj_ == nullptr) return false;
    try {
        return event_write(*obj_->event, 0);
    } catch (...) {
        return false;
    }
}

}  // namespace cx::os
