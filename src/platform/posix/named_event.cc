// Named events: a state word in the object file that only the file's owner
// (the setter, the daemon) can write, read by everyone through a read-only
// shared mapping and waited on with a shared futex on it.
//
// An event counts as set only while its setter lives: the setter holds an
// OFD write lock on the file, which only a descriptor open for writing can
// take. A handle finds its object again by name when the file was replaced
// (the daemon re-makes them after the folder was removed), and a descriptor
// the host closed or took over is forgotten and opened anew; the one it
// replaces is closed once no thread of the process uses it.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/posix/object_internal.h"
#include "platform/system.h"

namespace cx::os {

namespace {

// Slices of a wait, so that an event made anew, or a setter that died while
// the word stayed set, is seen within one.
constexpr uint64_t kEventSliceNs = 20'000'000;

}  // namespace

// A handle's view of an event.
struct event_state {
    std::string runtime;  // empty for a private event
    std::string file;
    std::string path;
    // Finding the file anew, set and reset; guards `own`, `lock` and `retired`.
    std::mutex refresh;
    std::atomic<int> fd{-1};  // own.fd, read without the lock
    owned_fd own;
    std::atomic<uint64_t> dev{0}, ino{0};
    std::atomic<bool> manual_reset{true};
    // Threads using fd now: a replaced descriptor is closed only once none is.
    std::atomic<int> users{0};
    std::vector<owned_fd> retired;
    std::atomic<bool> has_retired{false};
    // The setter's lock, on a descriptor of its own: the lock lives as long
    // as its open file description, and a mapping of that description would
    // keep it after a SIGKILL until the killed process's memory is torn
    // down, which the kernel may do tens of milliseconds after the reaping.
    owned_fd lock;
    std::atomic<bool> setter_here{false};
    std::atomic<bool> gone{false};  // the name names no event file now
    std::atomic<uint32_t> *private_word = nullptr;
    // The file's state word, mapped read-only for the handle's life. A
    // replaced file is mapped over it at the same address, so a reader
    // meanwhile reads one file or the other and never an unmapped page.
    std::atomic<void *> map{nullptr};
};

namespace {

int futex(const void *addr, int op, uint32_t value, const timespec *timeout) {
    return static_cast<int>(syscall(SYS_futex, addr, op, value, timeout, nullptr, 0));
}

void futex_wake_all(std::atomic<uint32_t> *word) { futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

void futex_wait(const void *word, uint32_t value, uint64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
    futex(word, FUTEX_WAIT, value, &ts);
}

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

// Whether a live process holds the setter's lock: an OFD write lock, which
// a read-only descriptor cannot take, so no other account can fake one.
bool other_setter_alive(int fd) {
    short found = F_UNLCK;
    return setter_lock(fd, F_OFD_GETLK, &found) == 0 && found == F_WRLCK;
}

// The setter's lock on a new open file description of fd's file, never
// mapped; false when another holds the lock.
bool take_setter_lock(int fd, owned_fd &out) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // The magic link names the very file fd is open on, whatever its path.
    int lock_fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (lock_fd < 0) return false;
    if (setter_lock(lock_fd, F_OFD_SETLK, nullptr) != 0 || !own_fd(out, lock_fd)) {
        ::close(lock_fd);
        return false;
    }
    return true;
}

void drop_setter_lock_locked(event_state &ev) {
    ev.setter_here.store(false);
    let_go(ev.lock);
}

// Maps fd's state page read-only at the handle's address (a new one when it
// has none yet). Only trusted files of the full size are mapped (checked when
// they were opened), so no other account can shrink the mapping under us.
bool map_state(event_state &ev, int fd) {
    void *at = ev.map.load();
    void *p = mmap(at, kObjectLen, PROT_READ, MAP_SHARED | (at != nullptr ? MAP_FIXED : 0), fd, 0);
    if (p == MAP_FAILED) return false;
    ev.map.store(p);
    return true;
}

const std::atomic<uint32_t> *state_word(const event_state &ev) {
    if (ev.private_word != nullptr) return ev.private_word;
    return reinterpret_cast<const std::atomic<uint32_t> *>(static_cast<const char *>(ev.map.load()) +
                                                           kStateOffset);
}

// Closes the replaced descriptors once no thread uses one. With the lock held.
void close_retired_locked(event_state &ev) {
    if (ev.retired.empty() || ev.users.load() != 0) return;
    for (owned_fd &o : ev.retired) let_go(o);
    ev.retired.clear();
    ev.has_retired.store(false);
}

// Takes fresh (opened and checked) as the handle's file. With the lock held.
bool adopt_file_locked(event_state &ev, int fresh, const struct stat &st, uint32_t manual_reset) {
    owned_fd next;
    if (!own_fd(next, fresh) || !map_state(ev, fresh)) {
        ::close(fresh);
        return false;
    }
    if (ev.own.fd >= 0) {
        ev.retired.push_back(ev.own);
        ev.has_retired.store(true);
    }
    ev.own = next;
    ev.dev.store(static_cast<uint64_t>(st.st_dev));
    ev.ino.store(static_cast<uint64_t>(st.st_ino));
    ev.fd.store(fresh);
    ev.manual_reset.store(manual_reset != 0);
    drop_setter_lock_locked(ev);
    close_retired_locked(ev);
    return true;
}

// Looks the name up again and takes the file it names when that is not the
// handle's own descriptor of it. With the lock held.
void refresh_locked(event_state &ev) {
    file_id held{ev.dev.load(), ev.ino.load()};
    if (ev.own.fd >= 0 && still_names(ev.path, held) && is_own(ev.own)) {
        ev.gone.store(false);
        close_retired_locked(ev);
        return;
    }
    int fresh = -1;
    struct stat st {};
    uint32_t manual = 0;
    int gfd = open_object_dir(ev.runtime, false, nullptr, nullptr);
    if (gfd >= 0) {
        fresh = open_object_file(gfd, ev.file, object_kind::event, true, nullptr, &st, &manual);
        ::close(gfd);
    }
    if (fresh < 0) {
        ev.gone.store(true);
        return;
    }
    if (!adopt_file_locked(ev, fresh, st, manual)) {
        ev.gone.store(true);
        return;
    }
    ev.gone.store(false);
}

void refresh_event(event_state &ev) {
    if (ev.runtime.empty()) return;
    // Another thread already finding it, or a fork that copied the lock
    // held: this use goes on with the file it has.
    std::unique_lock guard(ev.refresh, std::try_to_lock);
    if (guard.owns_lock()) refresh_locked(ev);
}

// The handle's descriptor, counted as in use until done_with().
int use_fd(event_state &ev) {
    ev.users.fetch_add(1);
    return ev.fd.load();
}
void done_with(event_state &ev) { ev.users.fetch_sub(1); }

// Whether the handle's descriptor still names its file and that file still
// has a name: one fstat, cheaper than the path lookup of refresh_event. A
// file removed or renamed over has none; a number the host took over names
// another file. (A host's own descriptor of the very same file answers these
// read-only questions as ours would; it is never written, locked or closed.)
bool still_linked(event_state &ev) {
    if (ev.runtime.empty()) return true;
    if (ev.gone.load()) return false;
    int fd = use_fd(ev);
    struct stat st {};
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 0 &&
              id_of(st) == file_id{ev.dev.load(), ev.ino.load()};
    done_with(ev);
    return ok;
}

bool setter_alive(event_state &ev) {
    if (ev.private_word != nullptr || ev.setter_here.load()) return true;
    int fd = use_fd(ev);
    bool alive = fd >= 0 && other_setter_alive(fd);
    done_with(ev);
    return alive;
}

// Clears an auto-reset event's word if it is set, through a writable
// mapping made for the call: true for the one waiter that cleared it.
bool take_auto_reset(event_state &ev, bool *taken) {
    uint32_t expected = 1;
    if (ev.private_word != nullptr) {
        *taken = ev.private_word->compare_exchange_strong(expected, 0);
        return true;
    }
    std::lock_guard guard(ev.refresh);
    if (!is_own(ev.own) || (fcntl(ev.own.fd, F_GETFL) & O_ACCMODE) != O_RDWR) return false;
    void *p = mmap(nullptr, kObjectLen, PROT_READ | PROT_WRITE, MAP_SHARED, ev.own.fd, 0);
    if (p == MAP_FAILED) return false;
    auto *word = reinterpret_cast<std::atomic<uint32_t> *>(static_cast<char *>(p) + kStateOffset);
    *taken = word->compare_exchange_strong(expected, 0);
    munmap(p, kObjectLen);
    return true;
}

wait_result event_wait(event_state &ev, uint32_t timeout_ms) {
    uint64_t deadline = deadline_of(timeout_ms);
    if (ev.has_retired.load()) {
        std::unique_lock guard(ev.refresh, std::try_to_lock);
        if (guard.owns_lock()) close_retired_locked(ev);
    }
    // The first pass trusts the open file while it still has a name; only
    // when it reads not set is the name looked up (which also finds a folder
    // moved away and made anew) before the wait gives up or sleeps. A set
    // event is always its setter's own file, alive: no other account can
    // write it or hold its lock.
    for (int pass = 0;; ++pass) {
        if (pass > 0 || !still_linked(ev)) refresh_event(ev);
        bool gone = ev.gone.load() || (ev.private_word == nullptr && ev.map.load() == nullptr);
        uint32_t word = gone ? 0 : state_word(ev)->load();
        if (word != 0 && setter_alive(ev)) {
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
        uint64_t slice = std::min(deadline - now, kEventSliceNs);
        if (gone) {
            sleep_ns(slice);
        } else {
            futex_wait(state_word(ev), word, slice);
        }
    }
}

struct relock_ctx {
    owned_fd *lock;
    bool *taken;
};

bool event_write(event_state &ev, uint32_t value) {
    if (ev.private_word != nullptr) {
        ev.private_word->store(value);
        if (value != 0) futex_wake_all(ev.private_word);
        return true;
    }
    std::lock_guard guard(ev.refresh);
    if (!is_own(ev.own)) refresh_locked(ev);
    if (!is_own(ev.own) || (fcntl(ev.own.fd, F_GETFL) & O_ACCMODE) != O_RDWR) return false;
    // A lock whose descriptor the host closed is gone with it.
    if (ev.setter_here.load() && !is_own(ev.lock)) {
        ev.lock = owned_fd{};
        ev.setter_here.store(false);
    }
    if (value != 0 && !ev.setter_here.load()) {
        owned_fd lock;
        if (!take_setter_lock(ev.own.fd, lock)) {
            if (other_setter_alive(ev.own.fd)) return false;
            // A read lock squats on the file (any account can take one): a
            // fresh file, locked before anyone else can open it, replaces it.
            int gfd = open_object_dir(ev.runtime, false, nullptr, nullptr);
            if (gfd < 0) return false;
            bool taken = false;
            relock_ctx ctx{&lock, &taken};
            int err = 0;
            int fresh = make_object_file(
                gfd, ev.file, object_kind::event, ev.manual_reset.load(), false, true, &err,
                [](int f, void *c) {
                    auto *rc = static_cast<relock_ctx *>(c);
                    *rc->taken = take_setter_lock(f, *rc->lock);
                },
                &ctx);
            ::close(gfd);
            struct stat st {};
            bool adopted = false;
            if (fresh >= 0) {
                if (taken && fstat(fresh, &st) == 0)
                    adopted =
                        adopt_file_locked(ev, fresh, st, ev.manual_reset.load() ? 1 : 0);  // closes on failure
                else
                    ::close(fresh);
            }
            if (!adopted) {
                let_go(lock);
                return false;
            }
        }
        ev.lock = lock;
        ev.setter_here.store(true);
    }
    if (pwrite(ev.own.fd, &value, sizeof value, kStateOffset) != static_cast<ssize_t>(sizeof value)) return false;
    if (value != 0) futex_wake_all(const_cast<std::atomic<uint32_t> *>(state_word(ev)));
    return true;
}

struct create_ctx {
    bool initially_set;
    owned_fd lock;
    bool taken = false;
};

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
        void *p = mmap(nullptr, sizeof(std::atomic<uint32_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                       -1, 0);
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
    create_ctx ctx{initially_set, {}, false};
    bool ok = create_or_open_file(
        name, object_kind::event, manual_reset, initially_set, true, may_create, error, existed, ev->file,
        ev->runtime, o,
        [](int fd, void *c) {
            // Taken on the new file before it can be seen.
            auto *cc = static_cast<create_ctx *>(c);
            let_go(cc->lock);
            cc->taken = cc->initially_set && take_setter_lock(fd, cc->lock);
        },
        &ctx);
    if (!ok) {
        let_go(ctx.lock);
        delete obj;
        delete ev;
        return nullptr;
    }
    // A lock taken on a file that lost the race to another creator's.
    if (ctx.taken && (o.fd < 0 || !(ctx.lock.id == o.id))) {
        let_go(ctx.lock);
        ctx.taken = false;
    }
    ev->path = join_path(join_path(ev->runtime, "global"), ev->file);
    ev->manual_reset.store(manual_reset);
    if (o.fd < 0) {
        // Not made yet: the wait finds it when it is there.
        ev->gone.store(true);
        return obj;
    }
    struct stat st {};
    if (fstat(o.fd, &st) != 0 || !adopt_file_locked(*ev, o.fd, st, o.manual_reset)) {
        set_error(error, errno != 0 ? errno : EIO);
        let_go(ctx.lock);
        if (ev->map.load() != nullptr) munmap(ev->map.load(), kObjectLen);
        delete obj;
        delete ev;
        return nullptr;
    }
    if (ctx.taken) {
        ev->lock = ctx.lock;
        ev->setter_here.store(true);
    }
    return obj;
}

}  // namespace

void event_close(event_state *ev) noexcept {
    if (ev->private_word != nullptr) munmap(ev->private_word, sizeof(std::atomic<uint32_t>));
    if (ev->map.load() != nullptr) munmap(ev->map.load(), kObjectLen);
    let_go(ev->own);
    let_go(ev->lock);
    for (owned_fd &o : ev->retired) let_go(o);
    delete ev;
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
