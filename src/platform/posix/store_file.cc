#include "platform/store_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/system.h"

namespace cx::os {
namespace {

int open_retrying(const char *path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// How long a writer waits for the writers' lock. Only accounts that may write
// the file can hold it; one that holds it for longer is stuck, and the
// change fails rather than stalling its caller for good.
constexpr auto kStoreLockWait = std::chrono::seconds(10);
constexpr auto kStoreLockPoll = std::chrono::milliseconds(10);

bool lock_bounded(int fd) {
    auto deadline = std::chrono::steady_clock::now() + kStoreLockWait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, kStoreLockPoll);
    }
}

// The lock file gives read and write to exactly the classes (owner, group,
// others) that may write the file, so that an account that can only read the
// file cannot open the lock, let alone hold it.
mode_t lock_mode(mode_t file_mode) {
    mode_t mode = 0;
    if (file_mode & S_IWUSR) mode |= S_IRUSR | S_IWUSR;
    if (file_mode & S_IWGRP) mode |= S_IRGRP | S_IWGRP;
    if (file_mode & S_IWOTH) mode |= S_IROTH | S_IWOTH;
    return mode;
}

// The whole content of an open file, of at most max_len bytes.
bool read_all(int fd, size_t max_len, std::string &out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > max_len) {
        errno = EFBIG;
        return false;
    }
    out.clear();
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            if (out.size() > max_len) {
                errno = EFBIG;
                return false;
            }
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

bool write_all(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

struct owned_fd {
    int fd = -1;
    ~owned_fd() {
        if (fd >= 0) close(fd);
    }
};

std::string parent_dir(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void make_dirs(const std::string &dir) {
    if (dir.empty() || dir == "/" || dir == ".") return;
    if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return;
    if (errno != ENOENT) return;
    make_dirs(parent_dir(dir));
    mkdir(dir.c_str(), 0755);
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A temporary name beside path: its name, a dot and six letters or digits.
bool is_temp_name(const std::string &base, std::string_view name) {
    if (name.size() != base.size() + 7 || name.substr(0, base.size()) != base || name[base.size()] != '.')
        return false;
    for (size_t i = base.size() + 1; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Makes a new file under a temporary name beside path (O_EXCL, so no
// existing file or link is written into). When a writer makes it (lock_fd,
// the writers' lock it holds), the name is noted in the lock file first, so
// that the next holder removes the file should this writer die before it is
// renamed.
int make_temp(const std::string &path, int lock_fd, std::string &tmp) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (!system_random(random, sizeof random)) {
            errno = EIO;
            return -1;
        }
        tmp = path + ".";
        for (unsigned char r : random) tmp += kLetters[r % (sizeof kLetters - 1)];
        if (lock_fd >= 0) {
            std::string name = base_name(tmp);
            if (ftruncate(lock_fd, 0) != 0 ||
                pwrite(lock_fd, name.data(), name.size(), 0) != static_cast<ssize_t>(name.size()))
                return -1;
        }
        int fd = open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Removes the temporary file that the last holder of the writers' lock
// noted and left: it died between making the file and renaming it.
void remove_stale_temp(const std::string &path, int lock_fd) {
    char noted[256];
    ssize_t n = pread(lock_fd, noted, sizeof noted, 0);
    if (n <= 0 || static_cast<size_t>(n) == sizeof noted) return;
    std::string_view name(noted, static_cast<size_t>(n));
    if (is_temp_name(base_name(path), name)) {
        owned_fd dir;
        dir.fd = open_retrying(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY);
        std::string leaf(name);
        struct stat st;
        if (dir.fd >= 0 && fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(dir.fd, leaf.c_str(), 0);
    }
    if (ftruncate(lock_fd, 0) != 0) {
    }
}

// Replaces the file at path by a complete new one: made under a temporary
// name in the same folder (make_temp), given mode and, when keep_owner is
// set, that owner and group, synced, renamed over path, folder synced.
bool replace_file(const std::string &path, std::string_view bytes, mode_t mode, bool keep_owner = false,
                  uid_t uid = 0, gid_t gid = 0, int lock_fd = -1) {
    std::string tmp;
    int fd = make_temp(path, lock_fd, tmp);
    if (fd < 0) return false;
    if (keep_owner && (uid != geteuid() || gid != getegid())) {
        // Before fchmod, which chown would undo in part. An account that may
        // not give a file away still keeps the group where it can.
        bool kept = fchown(fd, uid, gid) == 0 || fchown(fd, static_cast<uid_t>(-1), gid) == 0;
        (void)kept;
    }
    bool ok = fchmod(fd, mode & 07777) == 0 && write_all(fd, bytes) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) unlink(tmp.c_str());
    if (lock_fd >= 0 && ftruncate(lock_fd, 0) != 0) {
    }
    if (!ok) {
        errno = err;  // for callers that name the cause
        return false;
    }
    // The new file is in place, but only a synced folder keeps the rename
    // over a crash: a folder that cannot be synced is a failed write.
    owned_fd dir;
    dir.fd = open_retrying(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY);
    return dir.fd >= 0 && fsync(dir.fd) == 0;
}

// Takes the writers' lock of the file at path: an exclusive lock on
// "<file>.lock", which has the file's owner and group and opens only for the
// classes that may write the file (lock_mode). Readers take no lock, and an
// account that may only read the file cannot open this one, so it can stall
// no one. Writers hold it for one read-change-replace of the file.
bool lock_store(const std::string &path, owned_fd &lock) {
    std::string lock_path = path + ".lock";
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct stat store;
        bool exists = stat(path.c_str(), &store) == 0;
        mode_t mode = lock_mode(exists ? store.st_mode : 0644);
        owned_fd f;
        f.fd = open_retrying(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, mode);
        if (f.fd < 0 && errno == ENOENT && attempt == 0) {
            make_dirs(parent_dir(path));
            continue;
        }
        if (f.fd < 0) {
            if (errno == ELOOP) errno = EACCES;
            return false;
        }
        struct stat held;
        if (fstat(f.fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            errno = EIO;
            return false;
        }
        // Whoever may (its owner, or root) keeps the lock file in step with
        // the file's owner, group and mode, whatever the umask made of it.
        if (geteuid() == 0 && exists && (held.st_uid != store.st_uid || held.st_gid != store.st_gid)) {
            if (fchown(f.fd, store.st_uid, store.st_gid) != 0) return false;
        }
        if ((geteuid() == 0 || held.st_uid == geteuid()) && (held.st_mode & 07777) != mode) {
            if (fchmod(f.fd, mode) != 0) return false;
        }
        if (!lock_bounded(f.fd)) {
            errno = EIO;
            return false;
        }
        // A lock file removed while we waited locks nothing any more.
        struct stat now;
        if (lstat(lock_path.c_str(), &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev)
            continue;
        lock.fd = f.fd;
        f.fd = -1;
        return true;
    }
    errno = EIO;
    return false;
}

}  // namespace

bool read_whole_file(const std::string &path, size_t max_len, std::string *bytes) {
    owned_fd f;
    f.fd = open_retrying(path.c_str(), O_RDONLY);
    return f.fd >= 0 && read_all(f.fd, max_len, *bytes);
}

file_update::~file_update() {
    if (lock_fd_ >= 0) close(lock_fd_);
}

bool file_update::begin(const std::string &path, size_t max_len) {
    path_ = path;
    if (char *real = realpath(path.c_str(), nullptr)) {
        path_ = real;
        free(real);
    }
    owned_fd lock;
    if (!lock_store(path_, lock)) return false;
    lock_fd_ = std::exchange(lock.fd, -1);
    remove_stale_temp(path_, lock_fd_);
    owned_fd f;
    f.fd = open_retrying(path_.c_str(), O_RDONLY);
    if (f.fd < 0 && errno != ENOENT) return false;
    exists_ = f.fd >= 0;
    bytes_.clear();
    if (!exists_) return true;
    struct stat old;
    if (fstat(f.fd, &old) != 0) {
        errno = EIO;
        return false;
    }
    mode_ = old.st_mode;
    uid_ = old.st_uid;
    gid_ = old.st_gid;
    if (!read_all(f.fd, max_len, bytes_)) return false;
    // Changes stay with the accounts that may write the file itself.
    return faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) == 0;
}

bool file_update::commit(std::string_view bytes) {
    return exists_ ? replace_file(path_, bytes, mode_, true, uid_, gid_, lock_fd_)
                   : replace_file(path_, bytes, 0644, false, 0, 0, lock_fd_);
}

bool replace_with_new_file(const std::string &path, std::string_view bytes, uint32_t mode) {
    return replace_file(path, bytes, static_cast<mode_t>(mode) & 0777);
}

uint32_t plain_file_mode(const std::string &path, uint32_t fallback) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_mode & 0777 : fallback;
}

}  // namespace cx::os
