// The verified object folder and the object files below it.
//
// Another account may hold a mutex or wait on an event, as on Windows, but it
// must never be able to corrupt, truncate or outlive one. So:
// - The folders are refused unless root, the daemon's account or this
//   process's own account owns them and nobody else may write them, and the
//   object files are opened relative to the verified folder without following
//   links.
// - Object files are 0644 and belong to their creator. Nothing read from one
//   is ever taken for a pointer or for lock internals (named_mutex.cc,
//   named_event.cc).
// - No folder descriptor is kept: the folder is opened and verified again
//   whenever an object is looked up, which happens at creation and when an
//   object file was replaced.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "build_settings.h"
#include "platform/posix/object_internal.h"
#include "platform/system.h"

namespace cx::os {

namespace {

// Leaves room in NAME_MAX for the temporary name's dot and suffix.
constexpr size_t kMaxNameLen = 240;
constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr uint32_t kMagic = 0x4F4E5843;  // "CXNO"
constexpr uint32_t kVersion = 2;
// The marks of kept descriptors: offsets no reader of a 32-byte object file
// stands at, and that every file system takes.
constexpr uint64_t kMarkBase = uint64_t{1} << 20;
constexpr uint64_t kMarkSpan = (uint64_t{1} << 30) - kMarkBase;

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

uint64_t random_u64() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value)
        value = monotonic_ns() ^ (static_cast<uint64_t>(getpid()) << 32);
    return value;
}

}  // namespace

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

file_id id_of(const struct stat &st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// See object_internal.h.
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

int open_object_file(int gfd, const std::string &file, object_kind kind, bool want_write, int *error,
                     struct stat *st_out, uint32_t *manual_reset) {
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

int make_object_file(int gfd, const std::string &file, object_kind kind, bool manual_reset, bool initially_set,
                     bool replace, int *error, void (*before_link)(int fd, void *ctx), void *ctx) {
    char tail[24];
    snprintf(tail, sizeof tail, ".%016llx", static_cast<unsigned long long>(random_u64()));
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
        if (before_link != nullptr) before_link(fd, ctx);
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

// The look may pass a link above the verified folders; it only decides
// whether the object is looked up again, which goes through freshly
// verified folders.
bool still_names(const std::string &path, file_id id) {
    struct stat st {};
    return fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && id_of(st) == id;
}

bool own_fd(owned_fd &out, int fd) {
    struct stat st {};
    off_t mark = static_cast<off_t>(kMarkBase + random_u64() % kMarkSpan);
    if (fd < 0 || fstat(fd, &st) != 0 || lseek(fd, mark, SEEK_SET) != mark) return false;
    out = {fd, id_of(st), mark};
    return true;
}

bool is_own(const owned_fd &o, struct stat *st) {
    struct stat local {};
    if (st == nullptr) st = &local;
    return o.fd >= 0 && fstat(o.fd, st) == 0 && id_of(*st) == o.id && lseek(o.fd, 0, SEEK_CUR) == o.mark;
}

void let_go(owned_fd &o) {
    if (is_own(o)) ::close(o.fd);
    o = owned_fd{};
}

bool create_or_open_file(std::string_view name, object_kind kind, bool manual_reset, bool initially_set,
                         bool want_write, bool may_create, int *error, bool *existed, std::string &file,
                         std::string &runtime, opened_object &out, void (*before_link)(int fd, void *ctx),
                         void *ctx) {
    if (existed != nullptr) *existed = false;
    out = opened_object{};
    if (!object_file_name(name, file)) {
        set_error(error, EINVAL);
        return false;
    }
    runtime = runtime_dir();
    int dir_error = 0;
    int gfd = open_object_dir(runtime, may_create, &dir_error, nullptr);
    if (gfd < 0) {
        // The machine's folders are not made yet and this process may not
        // make them: the handle stands for the object all the same and finds
        // it once it is there (made at boot, or by the daemon), as every
        // process that names it will.
        if (dir_error == ENOENT && may_create) return true;
        set_error(error, dir_error);
        return false;
    }
    bool done = false;
    for (int attempt = 0; attempt < 4 && !done; ++attempt) {
        int err = 0;
        struct stat st {};
        int fd = open_object_file(gfd, file, kind, want_write, &err, &st, &out.manual_reset);
        if (fd >= 0) {
            if (existed != nullptr) *existed = true;
            out.fd = fd;
            out.id = id_of(st);
            done = true;
            break;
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
        fd = make_object_file(gfd, file, kind, manual_reset, initially_set, replace, &err, before_link, ctx);
        if (fd >= 0) {
            fstat(fd, &st);
            out.fd = fd;
            out.manual_reset = manual_reset ? 1u : 0u;
            out.id = id_of(st);
            done = true;
            break;
        }
        if (err != EEXIST) {
            set_error(error, err);
            break;
        }
        if (attempt == 3) set_error(error, EAGAIN);
    }
    ::close(gfd);
    return done;
}

uint64_t deadline_of(uint32_t timeout_ms) {
    return timeout_ms == kInfinite ? UINT64_MAX : monotonic_ns() + uint64_t{timeout_ms} * 1'000'000u;
}

void sleep_ns(uint64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string named_object_dir() { return join_path(runtime_dir(), "global"); }

void named_object_fork_init() noexcept { mutex_fork_handlers(); }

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
        if (fstatat(AT_FDCWD, join_path(join_path(runtime, "global"), file).c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
                0 &&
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
    if (obj_->mutex != nullptr) mutex_drop(obj_->mutex);
    if (obj_->event != nullptr) event_close(obj_->event);
    delete obj_;
    obj_ = nullptr;
}

}  // namespace detail

}  // namespace cx::os
