// Named objects as small files below runtime_dir()/global, mapped MAP_SHARED
// and holding process-shared robust pthread objects. The folder is 0755 and
// belongs to a privileged account, so only such accounts create objects; the
// files are 0666 so that every account may wait, release, set and reset.
#include "platform/named_object.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

#include "platform/system.h"

namespace cx::os {

enum class object_kind : uint32_t { any = 0, mutex = 1, event = 2 };

// The layout of an object file. Objects are created whole in a temporary file
// and linked into place, so a file that can be opened is always initialised.
struct named_object_shared {
    uint32_t magic;
    uint32_t version;
    object_kind kind;
    uint32_t manual_reset;  // events
    pthread_mutex_t lock;   // the mutex itself, or the guard of an event's state
    union {
        pthread_cond_t cond;  // events: waits on CLOCK_MONOTONIC
        // Mutexes: the owning thread (0: none), read by every thread, and
        // its depth of ownership, used by the owner only, so that a release
        // by another thread is refused before it reaches the unlock.
        struct {
            uint32_t owner;
            uint32_t depth;
        } held;
    };
    uint32_t signalled;  // events, under lock
};

namespace {

constexpr uint32_t kMagic = 0x4F4E5843;  // "CXNO"
constexpr uint32_t kVersion = 1;
constexpr size_t kObjectLen = sizeof(named_object_shared);
// Leaves room in NAME_MAX for the temporary name's dot and suffix.
constexpr size_t kMaxNameLen = 240;
constexpr std::string_view kGlobalPrefix = "Global\\";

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

// Creates the objects' folder when it is missing and this process may: root,
// or the owner of the runtime folder (a private one, as tests use).
void ensure_object_dir(const std::string &dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) return;
    std::string runtime = runtime_dir();
    bool root = geteuid() == 0;
    if (root && mkdir(runtime.c_str(), 0755) == 0) chmod(runtime.c_str(), 0755);
    if (stat(runtime.c_str(), &st) != 0) return;
    if (!root && st.st_uid != geteuid()) return;
    if (mkdir(dir.c_str(), 0755) == 0) chmod(dir.c_str(), 0755);
}

int init_shared(named_object_shared *obj, object_kind kind, bool manual_reset, bool initially_set) {
    pthread_mutexattr_t ma;
    if (int rc = pthread_mutexattr_init(&ma); rc != 0) return rc;
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&ma, kind == object_kind::mutex ? PTHREAD_MUTEX_RECURSIVE
                                                              : PTHREAD_MUTEX_NORMAL);
    int rc = pthread_mutex_init(&obj->lock, &ma);
    pthread_mutexattr_destroy(&ma);
    if (rc != 0) return rc;
    if (kind == object_kind::event) {
        pthread_condattr_t ca;
        if ((rc = pthread_condattr_init(&ca)) != 0) return rc;
        pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
        pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
        rc = pthread_cond_init(&obj->cond, &ca);
        pthread_condattr_destroy(&ca);
        if (rc != 0) return rc;
        obj->manual_reset = manual_reset ? 1 : 0;
        obj->signalled = initially_set ? 1 : 0;
    }
    obj->kind = kind;
    obj->version = kVersion;
    obj->magic = kMagic;
    return 0;
}

named_object_shared *map_fd(int fd) {
    void *p = mmap(nullptr, kObjectLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<named_object_shared *>(p);
}

named_object_shared *open_existing(const std::string &path, object_kind kind, int *error) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        set_error(error, errno);
        return nullptr;
    }
    struct stat st {};
    named_object_shared *obj = nullptr;
    if (fstat(fd, &st) != 0) {
        set_error(error, errno);
    } else if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kObjectLen)) {
        set_error(error, EINVAL);
    } else if ((obj = map_fd(fd)) == nullptr) {
        set_error(error, errno);
    } else if (obj->magic != kMagic || obj->version != kVersion ||
               (kind != object_kind::any && obj->kind != kind)) {
        munmap(obj, kObjectLen);
        obj = nullptr;
        set_error(error, EINVAL);
    }
    ::close(fd);
    return obj;
}

named_object_shared *create_private(object_kind kind, bool manual_reset, bool initially_set,
                                    int *error) {
    void *p = mmap(nullptr, kObjectLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        set_error(error, errno);
        return nullptr;
    }
    auto *obj = static_cast<named_object_shared *>(p);
    if (int rc = init_shared(obj, kind, manual_reset, initially_set); rc != 0) {
        munmap(p, kObjectLen);
        set_error(error, rc);
        return nullptr;
    }
    return obj;
}

// Fills a temporary file and links it into place, so that no process ever
// sees a half-made object; the loser of a race opens the winner's.
named_object_shared *create_or_open(std::string_view name, object_kind kind, bool manual_reset,
                                    bool initially_set, int *error, bool *existed) {
    if (existed != nullptr) *existed = false;
    if (name.empty()) return create_private(kind, manual_reset, initially_set, error);
    std::string file;
    if (!object_file_name(name, file)) {
        set_error(error, EINVAL);
        return nullptr;
    }
    std::string dir = named_object_dir();
    std::string path = join_path(dir, file);
    for (int attempt = 0; attempt < 4; ++attempt) {
        int err = 0;
        if (named_object_shared *obj = open_existing(path, kind, &err)) {
            if (existed != nullptr) *existed = true;
            return obj;
        }
        if (err != ENOENT) {
            set_error(error, err);
            return nullptr;
        }
        ensure_object_dir(dir);
        std::string tmp = join_path(dir, "." + file + ".XXXXXX");
        int fd = mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0) {
            set_error(error, errno);
            return nullptr;
        }
        named_object_shared *obj = nullptr;
        int rc = 0;
        // The blocks are reserved before the file is mapped: on a full file
        // system, filling a sparse mapping would raise SIGBUS in the caller.
        if (fchmod(fd, 0666) != 0) {
            rc = errno;
        } else if ((rc = posix_fallocate(fd, 0, static_cast<off_t>(kObjectLen))) != 0) {
        } else if ((obj = map_fd(fd)) == nullptr) {
            rc = errno;
        } else if ((rc = init_shared(obj, kind, manual_reset, initially_set)) == 0 &&
                   link(tmp.c_str(), path.c_str()) != 0) {
            rc = errno;
        }
        ::close(fd);
        unlink(tmp.c_str());
        if (rc == 0) return obj;
        if (obj != nullptr) munmap(obj, kObjectLen);
        if (rc != EEXIST) {
            set_error(error, rc);
            return nullptr;
        }
    }
    set_error(error, EAGAIN);
    return nullptr;
}

named_object_shared *open_named(std::string_view name, object_kind kind, int *error) {
    std::string file;
    if (!object_file_name(name, file)) {
        set_error(error, EINVAL);
        return nullptr;
    }
    return open_existing(join_path(named_object_dir(), file), kind, error);
}

// Deadline on CLOCK_MONOTONIC, the clock of the events' condition variables.
timespec deadline_after(uint32_t timeout_ms) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += timeout_ms / 1000;
    ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// A lock with a time-out on the monotonic clock. The wall-clock timed lock is
// taken in short slices, so that a change of the system time can stretch a
// wait by one slice at most.
int timed_lock(pthread_mutex_t *m, uint32_t timeout_ms) {
    constexpr uint64_t kSliceNs = 50000000;
    uint64_t end = monotonic_ns() + uint64_t{timeout_ms} * 1000000u;
    for (;;) {
        uint64_t now = monotonic_ns();
        if (now >= end) return pthread_mutex_trylock(m);
        uint64_t slice = end - now < kSliceNs ? end - now : kSliceNs;
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        uint64_t nsec = static_cast<uint64_t>(ts.tv_nsec) + slice;
        ts.tv_sec += static_cast<time_t>(nsec / 1000000000u);
        ts.tv_nsec = static_cast<long>(nsec % 1000000000u);
        int rc = pthread_mutex_timedlock(m, &ts);
        if (rc != ETIMEDOUT) return rc;
    }
}

// Locks a robust mutex; a dead owner's lock is made consistent and reported
// as abandoned, and the caller owns it either way.
wait_result lock_robust(pthread_mutex_t *m, uint32_t timeout_ms) {
    int rc;
    if (timeout_ms == kInfinite) {
        rc = pthread_mutex_lock(m);
    } else if (timeout_ms == 0) {
        rc = pthread_mutex_trylock(m);
    } else {
        rc = timed_lock(m, timeout_ms);
    }
    switch (rc) {
        case 0:
            return wait_result::signalled;
        case EOWNERDEAD:
            pthread_mutex_consistent(m);
            return wait_result::abandoned;
        case EBUSY:
        case ETIMEDOUT:
            return wait_result::timeout;
        default:
            return wait_result::failed;
    }
}

}  // namespace

std::string named_object_dir() { return join_path(runtime_dir(), "global"); }

bool named_object_can_open(std::string_view name) noexcept {
    // The same checks as an open, with the head read instead of mapped: an
    // unmapping costs a threaded process far more than the read.
    try {
        std::string file;
        if (!object_file_name(name, file)) return false;
        int fd = ::open(join_path(named_object_dir(), file).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        static_assert(offsetof(named_object_shared, magic) == 0 &&
                      offsetof(named_object_shared, version) == sizeof(uint32_t));
        struct stat st {};
        uint32_t head[2] = {};
        bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  st.st_size == static_cast<off_t>(kObjectLen) &&
                  pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                  head[0] == kMagic && head[1] == kVersion;
        ::close(fd);
        return ok;
    } catch (...) {
        return false;
    }
}

namespace detail {

void named_handle::close() noexcept {
    if (obj_ != nullptr) munmap(obj_, kObjectLen);
    obj_ = nullptr;
}

}  // namespace detail

named_mutex named_mutex::create(std::string_view name, int *error, bool *existed) noexcept {
    return named_mutex(create_or_open(name, object_kind::mutex, false, false, error, existed));
}

named_mutex named_mutex::open(std::string_view name, int *error) noexcept {
    return named_mutex(open_named(name, object_kind::mutex, error));
}

wait_result named_mutex::wait(uint32_t timeout_ms) noexcept {
    if (obj_ == nullptr) return wait_result::failed;
    wait_result result = lock_robust(&obj_->lock, timeout_ms);
    if (result == wait_result::signalled || result == wait_result::abandoned) {
        uint32_t self = thread_id();
        uint32_t owner = __atomic_load_n(&obj_->held.owner, __ATOMIC_RELAXED);
        // An abandoned mutex comes to the waiter with a depth of one.
        if (result == wait_result::abandoned || owner != self) {
            __atomic_store_n(&obj_->held.owner, self, __ATOMIC_RELAXED);
            obj_->held.depth = 1;
        } else {
            ++obj_->held.depth;
        }
    }
    return result;
}

bool named_mutex::release() noexcept {
    if (obj_ == nullptr || __atomic_load_n(&obj_->held.owner, __ATOMIC_RELAXED) != thread_id())
        return false;
    if (--obj_->held.depth == 0) __atomic_store_n(&obj_->held.owner, 0, __ATOMIC_RELAXED);
    return pthread_mutex_unlock(&obj_->lock) == 0;
}

named_event named_event::create(std::string_view name, bool manual_reset, bool initially_set,
                                int *error, bool *existed) noexcept {
    return named_event(
        create_or_open(name, object_kind::event, manual_reset, initially_set, error, existed));
}

named_event named_event::open(std::string_view name, int *error) noexcept {
    return named_event(open_named(name, object_kind::event, error));
}

wait_result named_event::wait(uint32_t timeout_ms) noexcept {
    if (obj_ == nullptr) return wait_result::failed;
    // The state lock is held only for a few instructions, so it is taken
    // without the time-out; a holder that died leaves it abandoned, which
    // harms no state.
    if (lock_robust(&obj_->lock, kInfinite) == wait_result::failed) return wait_result::failed;
    timespec deadline{};
    if (timeout_ms != kInfinite) deadline = deadline_after(timeout_ms);
    bool failed = false;
    while (obj_->signalled == 0 && timeout_ms != 0) {
        int rc = timeout_ms == kInfinite ? pthread_cond_wait(&obj_->cond, &obj_->lock)
                                         : pthread_cond_timedwait(&obj_->cond, &obj_->lock, &deadline);
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&obj_->lock);
        } else if (rc == ETIMEDOUT) {
            break;
        } else if (rc != 0) {
            failed = true;
            break;
        }
    }
    wait_result result = wait_result::timeout;
    if (failed) {
        result = wait_result::failed;
    } else if (obj_->signalled != 0) {
        if (obj_->manual_reset == 0) obj_->signalled = 0;
        result = wait_result::signalled;
    }
    pthread_mutex_unlock(&obj_->lock);
    return result;
}

bool named_event::set() noexcept {
    if (obj_ == nullptr || lock_robust(&obj_->lock, kInfinite) == wait_result::failed) return false;
    obj_->signalled = 1;
    // Every waiter wakes and checks the flag: an auto-reset event lets the
    // first one through, and a waiter that died cannot swallow the wake-up.
    pthread_cond_broadcast(&obj_->cond);
    pthread_mutex_unlock(&obj_->lock);
    return true;
}

bool named_event::reset() noexcept {
    if (obj_ == nullptr || lock_robust(&obj_->lock, kInfinite) == wait_result::failed) return false;
    obj_->signalled = 0;
    pthread_mutex_unlock(&obj_->lock);
    return true;
}

}  // namespace cx::os
