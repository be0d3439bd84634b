#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#endif
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>

#include "io.h"
#include "platform/files.h"
#include "platform/system.h"

namespace cx::cli {
namespace {

bool is_std_name(const std::string &path) { return path.empty() || path == "-"; }

std::string shown(const std::string &path) { return quote_name(is_std_name(path) ? "-" : path); }

void print_errno(const std::string &path, int err) {
    print_error("%s: %s", shown(path).c_str(), std::strerror(err));
}

bool same_regular_file(const struct stat &a, const struct stat &b) {
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_ino != 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

#ifndef _WIN32

mode_t new_file_mode(output_privacy privacy) {
    mode_t mask = umask(0);
    umask(mask);
    return (privacy == output_privacy::kPrivate ? 0600 : 0644) & ~mask;
}

// Where a path leads, its links followed under the rule above.
struct output_target {
    int dir_fd = -1;   // the folder that holds the last name (O_PATH)
    std::string leaf;  // that name
    bool exists = false;
    bool through_link = false;  // the last name is a link the kernel follows
    struct stat st {};          // what is there (followed), when it exists
};

class owned_fd {
public:
    explicit owned_fd(int fd = -1) : fd_(fd) {}
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    ~owned_fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

bool may_be_written_by_others(const struct stat &st) {
    return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != getegid());
}

bool ours_or_roots(uid_t uid) { return uid == 0 || uid == geteuid(); }

// The link named leaf in the folder could have been planted by another
// account: it is not ours or root's, or its folder is not, or another
// account may change the folder's names (write without the sticky bit).
bool plantable_link(int dir_fd, const struct stat &link) {
    struct stat dir {};
    if (fstat(dir_fd, &dir) != 0) return true;
    if (!ours_or_roots(link.st_uid) || !ours_or_roots(dir.st_uid)) return true;
    return may_be_written_by_others(dir) && (dir.st_mode & S_ISVTX) == 0;
}

std::deque<std::string> components(std::string_view path) {
    std::deque<std::string> out;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") out.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Walks path one name at a time from the root or the working folder, so that
// every link on the way is judged before it is followed. False with a
// message.
bool resolve(const std::string &path, output_target &t) {
    owned_fd cur(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0) {
        print_errno(path, errno);
        return false;
    }
    std::deque<std::string> parts = components(path);
    if (parts.empty()) {
        print_errno(path, EISDIR);
        return false;
    }
    for (int links = 0; !parts.empty();) {
        std::string name = std::move(parts.front());
        parts.pop_front();
        bool last = parts.empty();
        struct stat st {};
        if (fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            if (err != ENOENT || !last) {
                print_errno(path, err);
                return false;
            }
            t.leaf = name;
            t.dir_fd = cur.release();
            return true;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) {
                print_errno(path, ELOOP);
                return false;
            }
            if (plantable_link(cur.get(), st)) {
                print_error("%s: the link %s could have been made by another account; it is not followed",
                            shown(path).c_str(), quote_name(name).c_str());
                return false;
            }
            struct stat followed {};
            if (last && fstatat(cur.get(), name.c_str(), &followed, 0) == 0 && !S_ISREG(followed.st_mode) &&
                !S_ISDIR(followed.st_mode)) {
                // A device or pipe behind a link the kernel resolves (the
                // /proc links behind /dev/stdout name no path of their own).
                t.leaf = name;
                t.exists = t.through_link = true;
                t.st = followed;
                t.dir_fd = cur.release();
                return true;
            }
            std::string to(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096, '\0');
            ssize_t n = readlinkat(cur.get(), name.c_str(), to.data(), to.size());
            if (n <= 0 || static_cast<size_t>(n) >= to.size()) {
                print_errno(path, n < 0 ? errno : ENOENT);
                return false;
            }
            to.resize(static_cast<size_t>(n));
            if (to[0] == '/') cur.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            std::deque<std::string> more = components(to);
            // A link to "/" or "." names its folder.
            if (more.empty() && last) {
                print_errno(path, EISDIR);
                return false;
            }
            parts.insert(parts.begin(), more.begin(), more.end());
            continue;
        }
        if (last) {
            t.leaf = name;
            t.exists = true;
            t.st = st;
            t.dir_fd = cur.release();
            return true;
        }
        if (!S_ISDIR(st.st_mode)) {
            print_errno(path, ENOTDIR);
            return false;
        }
        int next = openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            print_errno(path, errno);
            return false;
        }
        cur.reset(next);
    }
    print_errno(path, EISDIR);
    return false;
}

// Writes through a socket at the name: connected as a stream, else as
// datagrams.
int connect_socket(const output_target &t) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string at = "/proc/self/fd/" + std::to_string(t.dir_fd) + "/" + t.leaf;
    if (at.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
        int err = errno;
        close(fd);
        errno = err;
        if (err != EPROTOTYPE) return -1;
    }
    return -1;
}

// A device, FIFO or socket, opened as it is (never made, never truncated).
int open_through(const output_target &t) {
    if (S_ISSOCK(t.st.st_mode)) return connect_socket(t);
    int fd = openat(t.dir_fd, t.leaf.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (t.through_link ? 0 : O_NOFOLLOW));
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != t.st.st_dev || st.st_ino != t.st.st_ino)) {
        // Something else took the name meanwhile.
        close(fd);
        errno = EAGAIN;
        return -1;
    }
    return fd;
}

// A new file of ours beside leaf, under a name nobody else uses.
int make_temporary(int dir_fd, const std::string &leaf, mode_t mode, std::string &tmp) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char r[6] = {};
        if (!os::system_random(r, sizeof r)) r[0] = static_cast<unsigned char>(attempt);
        tmp = "." + leaf + ".";
        for (unsigned char c : r) tmp += kLetters[c % (sizeof kLetters - 1)];
        int fd = openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            // Exactly the mode asked, whatever the umask let through.
            if (fchmod(fd, mode) != 0) {
                int err = errno;
                close(fd);
                unlinkat(dir_fd, tmp.c_str(), 0);
                errno = err;
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

#endif  // !_WIN32

}  // namespace

#ifndef _WIN32

bool output_file::open(const std::string &path, output_privacy privacy, std::FILE *input,
                       const std::string &input_path) {
    discard();
    name_ = is_std_name(path) ? "-" : path;
    struct stat in_st {
    }, out_st{};
    bool in_known = input != nullptr && fstat(fileno(input), &in_st) == 0;
    bool stdout_known = fstat(STDOUT_FILENO, &out_st) == 0;
    if (is_std_name(path)) {
        if (in_known && stdout_known && same_regular_file(in_st, out_st)) {
            print_error("%s: input file is output file", shown(path).c_str());
            return false;
        }
        f_ = stdout;
        return true;
    }
    (void)input_path;
    output_target t;
    if (!resolve(path, t)) return false;
    owned_fd dir(t.dir_fd);
    if (t.exists) {
        if (in_known && same_regular_file(in_st, t.st)) {
            print_error("%s: input file is output file", shown(path).c_str());
            return false;
        }
        // The file standard output is open on (/dev/stdout into a file):
        // written at its place there, as the shell's redirection meant.
        if (stdout_known && same_regular_file(out_st, t.st)) {
            f_ = stdout;
            return true;
        }
        if (S_ISDIR(t.st.st_mode)) {
            print_errno(path, EISDIR);
            return false;
        }
        bool through = S_ISCHR(t.st.st_mode) || S_ISFIFO(t.st.st_mode) || S_ISSOCK(t.st.st_mode);
        if (!through && !S_ISREG(t.st.st_mode)) {
            print_error("%s: not a file, device, FIFO or socket; it is left as it was", shown(path).c_str());
            return false;
        }
        // Only the privileged make devices; FIFOs, sockets and files may be
        // anyone's.
        if (!S_ISCHR(t.st.st_mode) && t.st.st_uid != geteuid()) {
            print_error("%s: it belongs to another account (uid %lu); it is left as it was", shown(path).c_str(),
                        static_cast<unsigned long>(t.st.st_uid));
            return false;
        }
        if (S_ISREG(t.st.st_mode) && may_be_written_by_others(t.st)) {
            print_error("%s: other accounts may write it; it is left as it was", shown(path).c_str());
            return false;
        }
        if (through) {
            int fd = open_through(t);
            if (fd < 0 || (f_ = fdopen(fd, "wb")) == nullptr) {
                print_errno(path, errno);
                if (fd >= 0) close(fd);
                return false;
            }
            return true;
        }
    }
    // A replaced file lends its permission bits only where they are tighter.
    mode_t mode = new_file_mode(privacy);
    if (t.exists) mode &= t.st.st_mode & 0777;
    // The folder as a real descriptor: the rename and its sync go through it.
    owned_fd folder(openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int base = folder.get() >= 0 ? folder.get() : dir.get();
    std::string tmp;
    int fd = make_temporary(base, t.leaf, mode, tmp);
    if (fd < 0) {
        print_errno(path, errno);
        return false;
    }
    f_ = fdopen(fd, "wb");
    if (f_ == nullptr) {
        print_errno(path, errno);
        close(fd);
        unlinkat(base, tmp.c_str(), 0);
        return false;
    }
    dir_fd_ = folder.get() >= 0 ? folder.release() : dir.release();
    leaf_ = t.leaf;
    tmp_ = tmp;
    return true;
}

bool output_file::put_in_place() {
    if (renameat(dir_fd_, tmp_.c_str(), dir_fd_, leaf_.c_str()) != 0) {
        print_errno(name_, errno);
        return false;
    }
    tmp_.clear();
    // The new name lasts once the folder is on disk too.
    if (fsync(dir_fd_) != 0 && errno != EBADF && errno != EINVAL) {
        print_error("%s: the folder could not be synced: %s", shown(name_).c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void output_file::discard() {
    if (f_ != nullptr && f_ != stdout) close_output_stream(f_);
    f_ = nullptr;
    if (!tmp_.empty() && dir_fd_ >= 0) unlinkat(dir_fd_, tmp_.c_str(), 0);
    tmp_.clear();
    if (dir_fd_ >= 0) close(dir_fd_);
    dir_fd_ = -1;
}

#else  // _WIN32

// Windows files carry no POSIX owner or mode; the folder's access list
// governs a new file, and rename() does not replace one.
bool output_file::open(const std::string &path, output_privacy, std::FILE *input, const std::string &input_path) {
    discard();
    name_ = is_std_name(path) ? "-" : path;
    struct stat in_st {
    }, out_st{};
    bool in_known = input != nullptr && fstat(fileno(input), &in_st) == 0;
    bool out_known = is_std_name(path) ? fstat(fileno(stdout), &out_st) == 0 : stat(path.c_str(), &out_st) == 0;
    bool same = !is_std_name(path) && !is_std_name(input_path)
                    ? out_known && S_ISREG(out_st.st_mode) && os::same_file(input_path, path)
                    : in_known && out_known && same_regular_file(in_st, out_st);
    if (same) {
        print_error("%s: input file is output file", shown(path).c_str());
        return false;
    }
    if (is_std_name(path)) {
        f_ = stdout;
        return true;
    }
    if (out_known && S_ISDIR(out_st.st_mode)) {
        print_errno(path, EISDIR);
        return false;
    }
    if (out_known && !S_ISREG(out_st.st_mode)) {
        f_ = std::fopen(path.c_str(), "wb");
        if (f_ == nullptr) print_errno(path, errno);
        return f_ != nullptr;
    }
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0 || (f_ = fdopen(fd, "wb")) == nullptr) {
        print_errno(path, errno);
        if (fd >= 0) {
            close(fd);
            os::remove_file(tmp);
        }
        return false;
    }
    leaf_ = path;
    tmp_ = tmp;
    return true;
}

bool output_file::put_in_place() {
    if (os::rename_file(tmp_, leaf_) != 0 && (os::remove_file(leaf_) != 0 || os::rename_file(tmp_, leaf_) != 0)) {
        print_errno(name_, errno);
        return false;
    }
    tmp_.clear();
    return true;
}

void output_file::discard() {
    if (f_ != nullptr && f_ != stdout) close_output_stream(f_);
    f_ = nullptr;
    if (!tmp_.empty()) os::remove_file(tmp_);
    tmp_.clear();
}

#endif  // _WIN32

bool output_file::commit() {
    if (f_ == nullptr) return false;
    if (f_ == stdout) {
        f_ = nullptr;
        return flush_output(stdout);
    }
    bool ok = flush_output(f_, name_);
#ifdef _WIN32
    if (ok && !tmp_.empty() && _commit(fileno(f_)) != 0) {
#else
    if (ok && !tmp_.empty() && fsync(fileno(f_)) != 0) {
#endif
        print_error("%s: write error: %s", shown(name_).c_str(), std::strerror(errno));
        ok = false;
    }
    std::FILE *f = f_;
    f_ = nullptr;
    if (close_output_stream(f) != 0 && ok) {
        print_error("%s: write error: %s", shown(name_).c_str(), std::strerror(errno));
        ok = false;
    }
    if (ok && !tmp_.empty()) ok = put_in_place();
    discard();
    return ok;
}

}  // namespace cx::cli
