#include "platform/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/system.h"

namespace cx::os {

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

int open_file(const std::string &path, int flags, int mode) { return ::open(path.c_str(), flags, mode); }

int remove_file(const std::string &path) { return ::unlink(path.c_str()); }

int rename_file(const std::string &from, const std::string &to) { return ::rename(from.c_str(), to.c_str()); }

anchored_path make_anchored_path(const std::string &base, const std::string &below) {
    return anchored_path{base, below, join_path(base, below)};
}

namespace {

// O_NONBLOCK: a FIFO planted under the file's name must not stall the writer
// until someone reads it (it is refused after the open).
constexpr int kAppendFlags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
// New files and folders: the umask and a default access list of the folder
// may narrow these; nothing widens them afterwards.
constexpr mode_t kFolderMode = 0755, kFileMode = 0644;

int close_keeping_errno(int fd) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

// Only regular files are appended to; *size receives the size. The size is
// the end's offset: a FIFO or socket has none (ESPIPE), a folder cannot be
// opened for writing, and devices are made by root alone. No time stamp is
// asked for: a file whose times were read gets fine-grained ones at its next
// write, which then writes the inode on every line.
int regular_or_refused(int fd, int64_t *size) {
    if (fd < 0) return -1;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) return close_keeping_errno(fd);
    *size = static_cast<int64_t>(end);
    return fd;
}

// As regular_or_refused, with the last byte. One read from just before
// `near` tells both when the file ends within the buffer after it (a short
// read ends at the end of the file); otherwise a seek and a read of the
// last byte. A FIFO or socket cannot be read at an offset (ESPIPE).
int regular_or_refused(int fd, int64_t near, file_end *end) {
    if (fd < 0) return -1;
    unsigned char buf[4096];
    const int64_t from = near > 0 ? near - 1 : 0;
    ssize_t n = pread(fd, buf, sizeof buf, from);
    if (n < 0) return close_keeping_errno(fd);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
        *end = file_end{from + n, buf[n - 1]};
        return fd;
    }
    if (regular_or_refused(fd, &end->size) < 0) return -1;
    unsigned char last = 0;
    end->last = end->size > 0 && pread(fd, &last, 1, end->size - 1) == 1 ? last : -1;
    return fd;
}

// The folders of the base are the executable's own; made when missing (the
// test hosts' folders) and otherwise taken as they are, links included.
int open_base(const std::string &base, bool create) {
    int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT || !create) return fd;
    for (size_t slash = base.find('/', 1);; slash = base.find('/', slash + 1)) {
        std::string part = base.substr(0, slash);
        ::mkdir(part.c_str(), kFolderMode);
        if (slash == std::string::npos) break;
    }
    return ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// A folder link that no other account could have planted or can replace:
// the link and the folder holding it are root's (or this account's) and that
// folder is writable by no one else, as where a package links its log folder
// elsewhere. Its target is opened without following any further link, and
// must be a folder of the same owners that no one else may write.
int open_trusted_link(int dir, const std::string &name) {
    struct stat link_st {
    }, dir_st{};
    if (fstatat(dir, name.c_str(), &link_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link_st.st_mode) ||
        fstat(dir, &dir_st) != 0) {
        errno = ENOTDIR;
        return -1;
    }
    auto own = [](uid_t uid) { return uid == 0 || uid == geteuid(); };
    if (!own(link_st.st_uid) || !own(dir_st.st_uid) || (dir_st.st_mode & 022) != 0) {
        errno = ELOOP;
        return -1;
    }
    char target[4096];
    ssize_t n = readlinkat(dir, name.c_str(), target, sizeof target - 1);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof target - 1)) {
        errno = ELOOP;
        return -1;
    }
    target[n] = '\0';
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, dir, target, &how, sizeof how));
    // The folder it leads to is held to the same rule: no other account may
    // have put it there or put files in it.
    struct stat target_st {};
    if (fd >= 0 && (fstat(fd, &target_st) != 0 || !own(target_st.st_uid) || (target_st.st_mode & 022) != 0)) {
        ::close(fd);
        errno = ELOOP;
        return -1;
    }
    return fd;
}

// Walks the folders of path.below from the base without following a link
// (but a trusted one, above), making the missing ones with create; the
// descriptor of the last folder, its leaf name in *leaf.
int open_below_folder(const anchored_path &path, bool create, std::string *leaf) {
    int dir = open_base(path.base, create);
    std::string_view rest = path.below;
    while (dir >= 0) {
        size_t slash = rest.find('/');
        if (slash == std::string_view::npos) {
            *leaf = std::string(rest);
            return dir;
        }
        std::string name(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
        if (name.empty() || name == ".") continue;
        // O_PATH with O_NOFOLLOW would open a link itself; O_DIRECTORY then refuses it.
        int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOTDIR) next = open_trusted_link(dir, name);
        if (next < 0 && errno == ENOENT && create &&
            (mkdirat(dir, name.c_str(), kFolderMode) == 0 ||
             errno == EEXIST))  // or made by another writer just now
            next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return close_keeping_errno(dir);
        ::close(dir);
        dir = next;
    }
    return -1;
}

// Opens (or makes) the file leaf in the folder open as dir. O_NOATIME:
// reading the last byte would otherwise make every line write the inode
// twice. Only the file's owner (or root) may ask for it.
int open_leaf(int dir, const std::string &leaf) {
    int fd = openat(dir, leaf.c_str(), kAppendFlags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openat(dir, leaf.c_str(), kAppendFlags);
    if (fd < 0 && errno == ENOENT) {
        fd = openat(dir, leaf.c_str(), kAppendFlags | O_CREAT | O_EXCL, kFileMode);
        if (fd < 0 && errno == EEXIST) fd = openat(dir, leaf.c_str(), kAppendFlags);
    }
    return fd;
}

// Walks to the file, making what is missing.
int open_by_walking(const anchored_path &path) {
    std::string leaf;
    int dir = open_below_folder(path, true, &leaf);
    if (dir < 0) return -1;
    int fd = open_leaf(dir, leaf);
    if (fd < 0) return close_keeping_errno(dir);
    ::close(dir);
    return fd;
}

// The descriptor, not yet checked for a regular file.
int open_append_unchecked(const anchored_path &path) {
    // The usual case in one call: the whole path without a link. The base may
    // hold links, the file may be missing, or the kernel may lack openat2:
    // then the folders are walked one by one. O_NOATIME as in open_leaf.
    open_how how{};
    how.flags = kAppendFlags | O_NOATIME;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.full.c_str(), &how, sizeof how));
    if (fd < 0 && errno == EPERM) {
        how.flags = kAppendFlags;
        fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.full.c_str(), &how, sizeof how));
    }
    if (fd >= 0) return fd;
    // EPERM: a container's filter that does not know the call.
    if (errno != ENOENT && errno != ELOOP && errno != ENOSYS && errno != EPERM) return -1;
    return open_by_walking(path);
}

}  // namespace

int open_append_anchored(const anchored_path &path, int64_t *size) {
    return regular_or_refused(open_append_unchecked(path), size);
}

int open_append_anchored(const anchored_path &path, int64_t near, file_end *end) {
    return regular_or_refused(open_append_unchecked(path), near, end);
}

int make_anchored_folders(const anchored_path &path) {
    std::string leaf;
    int dir = open_below_folder(path, true, &leaf);
    if (dir < 0) return -1;
    ::close(dir);
    return 0;
}

int open_read_anchored(const anchored_path &path, int64_t *size) {
    std::string leaf;
    int dir = open_below_folder(path, false, &leaf);
    if (dir < 0) return -1;
    int fd = openat(dir, leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return close_keeping_errno(dir);
    ::close(dir);
    fd = regular_or_refused(fd, size);
    if (fd >= 0 && lseek(fd, 0, SEEK_SET) != 0) return close_keeping_errno(fd);  // read from the start
    return fd;
}

int reopen_rotated(const anchored_path &path, int fd, const char *suffix, int64_t *size) {
    std::string leaf;
    int dir = open_below_folder(path, false, &leaf);
    if (dir >= 0) {
        struct stat open_st {
        }, named_st{};
        if (fstat(fd, &open_st) == 0 && fstatat(dir, leaf.c_str(), &named_st, AT_SYMLINK_NOFOLLOW) == 0 &&
            open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino) {
            const std::string backup = leaf + suffix;
            unlinkat(dir, backup.c_str(), 0);
            renameat(dir, leaf.c_str(), dir, backup.c_str());
        }
        ::close(dir);
    }
    ::close(fd);
    return open_append_anchored(path, size);
}

int remove_anchored(const anchored_path &path, const char *suffix) {
    std::string leaf;
    int dir = open_below_folder(path, false, &leaf);
    if (dir < 0) return -1;
    int rc = unlinkat(dir, (leaf + suffix).c_str(), 0);
    close_keeping_errno(dir);
    return rc;
}

}  // namespace cx::os
