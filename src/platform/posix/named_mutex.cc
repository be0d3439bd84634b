// Named mutexes: a flock() on the object file, held by the kernel for the
// machine and dropped when its holder dies, under one recursive robust
// pthread mutex per object and process for the threads of the process.
//
// The flock is taken when a thread's ownership goes to depth 1 and released
// when it comes back to 0. The pthread mutex tells a thread of this process
// that ended holding the mutex (EOWNERDEAD: abandoned); its flock belongs to
// the process and passes on with it. Another process's death drops its flock
// and hands the mutex on as signalled: nothing another account can write
// decides what a waiter reads.
//
// A timed wait for another process's flock tries it without blocking every
// millisecond until the bound: a blocking flock can be bounded only by a
// signal, and a library has no signal handler of its own to use in a host.
// Threads of this process never meet there: they queue on the pthread mutex.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/posix/object_internal.h"
#include "platform/system.h"

namespace cx::os {

namespace {

// The pause between tries of a timed wait for another process's flock.
constexpr uint64_t kFlockPollNs = 1'000'000;
// How often the name is looked up again to tell a folder moved away (the
// held file keeps its link then); removal and replacement are told by the
// file's link count at every take.
constexpr uint64_t kPathLookNs = 100'000'000;

}  // namespace

// One per object and process, shared by every handle of the process to it.
// Everything below `lock` is changed only by the thread that owns it.
struct mutex_entry {
    std::string runtime;  // empty for a private mutex
    std::string file;
    std::string path;
    int refs = 0;
    pthread_mutex_t lock;
    std::atomic<uint32_t> owner{0};  // thread id of the owner, 0 for none
    uint32_t depth = 0;
    owned_fd obj;            // the file whose flock is the machine-wide lock; -1: none yet
    bool locked = false;     // obj holds the flock
    bool inherited = false;  // obj is a fork parent's description: reopen before use
    uint64_t next_path_look = 0;
};

namespace {

std::mutex g_mutex_table;
std::vector<mutex_entry *> *g_mutexes = nullptr;

thread_local uint32_t t_thread_id = 0;

uint32_t self_id() {
    if (t_thread_id == 0) t_thread_id = thread_id();
    return t_thread_id;
}

void init_lock(pthread_mutex_t *lock) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

// A fork copies the entries as other threads left them: the child owns
// nothing, its locks start afresh, and its descriptors are the parent's open
// file descriptions (whose flock is the parent's), reopened at their next use.
void before_fork() { g_mutex_table.lock(); }
void after_fork_parent() { g_mutex_table.unlock(); }
void after_fork_child() {
    t_thread_id = 0;
    if (g_mutexes != nullptr)
        for (mutex_entry *e : *g_mutexes) {
            init_lock(&e->lock);
            e->owner = 0;
            e->depth = 0;
            e->locked = false;
            e->inherited = e->obj.fd >= 0;
        }
    g_mutex_table.unlock();
}

// A new private file, shared with the children forked from now on.
bool open_private(mutex_entry &e) {
    int fd = static_cast<int>(syscall(SYS_memfd_create, "cx-mutex", MFD_CLOEXEC));
    if (fd < 0) return false;
    if (!own_fd(e.obj, fd)) {
        ::close(fd);
        return false;
    }
    return true;
}

// Finds the object file anew (verified folders, checked file): false with
// e.obj unset when it cannot be had, and *missing true when that is because
// it is not made yet.
bool open_current(mutex_entry &e, bool *missing) {
    int error = 0;
    int gfd = open_object_dir(e.runtime, false, &error, nullptr);
    if (gfd < 0) {
        *missing = error == ENOENT;
        return false;
    }
    int fd = open_object_file(gfd, e.file, object_kind::mutex, false, &error);
    ::close(gfd);
    if (fd < 0) {
        *missing = error == ENOENT;
        return false;
    }
    if (!own_fd(e.obj, fd)) {
        ::close(fd);
        return false;
    }
    e.next_path_look = monotonic_ns() + kPathLookNs;
    return true;
}

// A descriptor of this process's own on the object, when there is one:
// a child's first use opens its own (the inherited one holds the parent's
// lock), and one the host closed or took over is forgotten and opened anew.
// *missing: there is none because the object is not made yet. *kept: the
// descriptor is the one kept from before, and *st its fstat.
void own_descriptor(mutex_entry &e, bool *missing, bool *kept, struct stat *st) {
    *missing = false;
    *kept = e.obj.fd >= 0 && !e.inherited && is_own(e.obj, st);
    if (*kept) return;
    owned_fd old = e.obj;
    e.obj = owned_fd{};
    if (e.runtime.empty()) {
        // A child opens the file of its parent's memfd again: a description
        // of its own whose lock is told from the parent's.
        if (e.inherited && is_own(old)) {
            char path[64];
            snprintf(path, sizeof path, "/proc/self/fd/%d", old.fd);
            int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && !own_fd(e.obj, fd)) ::close(fd);
        }
        if (e.obj.fd < 0) open_private(e);
    } else {
        open_current(e, missing);
    }
    // Closing the inherited copy leaves the parent's lock held: the open file
    // description lives on in the parent.
    let_go(old);
    e.inherited = false;
}

// Whether the locked file may no longer be the one the name names: it lost
// its last link (removed, or replaced by a rename over it), or, looked at
// now and then, the name leads to another file (its folder was moved away).
bool maybe_replaced(mutex_entry &e, const struct stat &st) {
    if (e.runtime.empty()) return false;
    if (st.st_nlink == 0) return true;
    uint64_t now = monotonic_ns();
    if (now < e.next_path_look) return false;
    e.next_path_look = now + kPathLookNs;
    return !still_names(e.path, e.obj.id);
}

// Takes the flock on fd by the deadline; *at_once: at the first try, with
// no wait (a blocking flock may have waited).
bool take_flock(int fd, uint64_t deadline, bool *at_once) {
    *at_once = deadline != UINT64_MAX;
    for (;;) {
        bool block = deadline == UINT64_MAX;
        if (flock(fd, block ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        *at_once = false;
        uint64_t now = monotonic_ns();
        if (now >= deadline) return false;
        sleep_ns(std::min(kFlockPollNs, deadline - now));
    }
}

// The machine-wide part, taken by the thread that just became the owner at
// depth 1. No object file yet (its folders not made): nobody can hold it,
// and the process-local part is all there is to take.
//
// A kept descriptor is checked before the flock, and that check's fstat
// also tells a file that lost its link: the new one is opened in its place,
// so a replaced file is left at the next take. A flock taken at once needs
// no second look; after a wait the descriptor is looked at again (the host
// may have closed it meanwhile, or the file may have gone while we waited).
bool take_machine_lock(mutex_entry &e, uint64_t deadline) {
    for (int round = 0; round < 8; ++round) {
        bool missing = false, kept = false;
        struct stat st {};
        own_descriptor(e, &missing, &kept, &st);
        if (e.obj.fd < 0) return missing;
        if (kept && maybe_replaced(e, st)) {
            let_go(e.obj);
            continue;
        }
        bool at_once = false;
        if (!take_flock(e.obj.fd, deadline, &at_once)) return false;
        if (!at_once) {
            if (!is_own(e.obj, &st)) continue;
            if (maybe_replaced(e, st)) {
                // The name names another file now (removed and made anew):
                // the new one is taken in its place.
                flock(e.obj.fd, LOCK_UN);
                let_go(e.obj);
                continue;
            }
        }
        e.locked = true;
        return true;
    }
    return false;
}

void release_machine_lock(mutex_entry &e) {
    if (!e.locked) return;
    e.locked = false;
    // The host may have closed ours and opened its own under the number.
    if (is_own(e.obj)) {
        flock(e.obj.fd, LOCK_UN);
    } else {
        e.obj = owned_fd{};
    }
}

timespec clock_in(clockid_t clock, uint64_t ns) {
    timespec at{};
    clock_gettime(clock, &at);
    uint64_t nsec = static_cast<uint64_t>(at.tv_nsec) + ns % 1'000'000'000u;
    at.tv_sec += static_cast<time_t>(ns / 1'000'000'000u + nsec / 1'000'000'000u);
    at.tv_nsec = static_cast<long>(nsec % 1'000'000'000u);
    return at;
}

int lock_by(pthread_mutex_t *lock, uint32_t timeout_ms) {
    if (timeout_ms == kInfinite) return pthread_mutex_lock(lock);
    if (timeout_ms == 0) return pthread_mutex_trylock(lock);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not see pthread_mutex_clocklock: its builds wait
    // in short slices of the realtime clock, the bound kept on the monotonic.
    uint64_t deadline = deadline_of(timeout_ms);
    for (;;) {
        uint64_t now = monotonic_ns();
        if (now >= deadline) return ETIMEDOUT;
        timespec at = clock_in(CLOCK_REALTIME, std::min<uint64_t>(deadline - now, 10'000'000));
        int rc = pthread_mutex_timedlock(lock, &at);
        if (rc != ETIMEDOUT) return rc;
    }
#else
    timespec at = clock_in(CLOCK_MONOTONIC, uint64_t{timeout_ms} * 1'000'000u);
    return pthread_mutex_clocklock(lock, CLOCK_MONOTONIC, &at);
#endif
}

wait_result mutex_wait(mutex_entry &e, uint32_t timeout_ms) {
    uint64_t deadline = deadline_of(timeout_ms);
    uint32_t self = self_id();
    bool mine = e.owner.load() == self;
    int rc = mine ? pthread_mutex_lock(&e.lock) : lock_by(&e.lock, timeout_ms);
    if (mine && rc == 0) {
        ++e.depth;
        return wait_result::signalled;
    }
    wait_result got = wait_result::signalled;
    if (rc == EOWNERDEAD) {
        // A thread of this process ended holding it; the flock it held is
        // the process's and stays taken.
        pthread_mutex_consistent(&e.lock);
        got = wait_result::abandoned;
    } else if (rc == ETIMEDOUT || rc == EBUSY) {
        return wait_result::timeout;
    } else if (rc != 0) {
        return wait_result::failed;
    }
    e.owner.store(self);
    e.depth = 1;
    if (!e.locked && !take_machine_lock(e, deadline)) {
        e.owner.store(0);
        e.depth = 0;
        pthread_mutex_unlock(&e.lock);
        return monotonic_ns() >= deadline ? wait_result::timeout : wait_result::failed;
    }
    return got;
}

bool mutex_release(mutex_entry &e) {
    if (e.owner.load() != self_id() || e.depth == 0) return false;
    if (--e.depth == 0) {
        release_machine_lock(e);
        e.owner.store(0);
    }
    pthread_mutex_unlock(&e.lock);
    return true;
}

// The entry of runtime/file, or a new one adopting the opened file.
mutex_entry *adopt_mutex(const std::string &runtime, const std::string &file, int fd) {
    mutex_fork_handlers();
    std::lock_guard guard(g_mutex_table);
    if (g_mutexes == nullptr) g_mutexes = new (std::nothrow) std::vector<mutex_entry *>;
    if (g_mutexes == nullptr) return nullptr;
    if (!runtime.empty()) {
        for (mutex_entry *e : *g_mutexes) {
            if (e->runtime == runtime && e->file == file) {
                ++e->refs;
                if (fd >= 0) ::close(fd);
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
    init_lock(&e->lock);
    if (fd >= 0 && !own_fd(e->obj, fd)) ::close(fd);
    e->next_path_look = monotonic_ns() + kPathLookNs;
    g_mutexes->push_back(e);
    return e;
}

named_object_shared *mutex_create_or_open(std::string_view name, bool may_create, int *error, bool *existed) {
    if (existed != nullptr) *existed = false;
    std::string file, runtime;
    int fd = -1;
    if (name.empty()) {
        if (!may_create) {
            set_error(error, EINVAL);
            return nullptr;
        }
        fd = static_cast<int>(syscall(SYS_memfd_create, "cx-mutex", MFD_CLOEXEC));
        if (fd < 0) {
            set_error(error, errno);
            return nullptr;
        }
    } else {
        opened_object obj;
        if (!create_or_open_file(name, object_kind::mutex, false, false, false, may_create, error, existed, file,
                                 runtime, obj))
            return nullptr;
        fd = obj.fd;
    }
    mutex_entry *e = adopt_mutex(runtime, file, fd);
    if (e == nullptr) {
        set_error(error, ENOMEM);
        return nullptr;
    }
    auto *shared = new (std::nothrow) named_object_shared{object_kind::mutex, e, nullptr};
    if (shared == nullptr) {
        mutex_drop(e);
        set_error(error, ENOMEM);
    }
    return shared;
}

}  // namespace

void mutex_fork_handlers() noexcept {
    static const int done = pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    (void)done;
}

void mutex_drop(mutex_entry *e) noexcept {
    std::lock_guard guard(g_mutex_table);
    if (--e->refs > 0) return;
    std::erase(*g_mutexes, e);
    let_go(e->obj);
    pthread_mutex_destroy(&e->lock);
    delete e;
}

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
    return mutex_release(*obj_->mutex);
}

}  // namespace cx::os
