#include "settings/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <thread>

#include "platform/system.h"
#include "settings/hive_text.h"

namespace cx::os {

struct RegKey {
    std::u16string path;  // below HKEY_LOCAL_MACHINE
    uint32_t access = 0;
};

namespace {

using hive::Hive;

constexpr const char *kDefaultHive = "/etc/calyxo/hklm.reg";
// Larger files are not settings; they read as malformed.
constexpr off_t kMaxHiveLen = 64L << 20;

RegKey g_hklm{u"", kRegAllAccess};

RegStatus status_of_errno(int err) {
    switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
        return RegStatus::kAccessDenied;
    case ENOMEM:
        return RegStatus::kOutOfMemory;
    default:
        return RegStatus::kIoError;
    }
}

int open_retrying(const char *path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// How long a writer waits for the store's lock. Only accounts that may write
// the store can hold it; one that holds it for longer is stuck, and the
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

// The store's lock file gives read and write to exactly the classes (owner,
// group, others) that may write the store, so that an account that can only
// read the store cannot open the lock, let alone hold it.
mode_t lock_mode(mode_t store_mode) {
    mode_t mode = 0;
    if (store_mode & S_IWUSR) mode |= S_IRUSR | S_IWUSR;
    if (store_mode & S_IWGRP) mode |= S_IRGRP | S_IWGRP;
    if (store_mode & S_IWOTH) mode |= S_IROTH | S_IWOTH;
    return mode;
}

// The whole content of an open file.
bool read_all(int fd, std::string &out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (st.st_size > kMaxHiveLen) {
        errno = EFBIG;
        return false;
    }
    out.clear();
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            if (out.size() > static_cast<size_t>(kMaxHiveLen)) {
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

bool write_all(int fd, const std::string &data) {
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

struct Fd {
    int fd = -1;
    ~Fd() {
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

// Reads the hive for a query. A missing file is an empty hive; so is a
// malformed one, for readers. Readers take no lock: writers rename a whole
// new file into place, so the file opened is the old one or the new one.
RegStatus load_for_reading(Hive &hive, hive::ParseError *error = nullptr, bool *malformed = nullptr) {
    hive.keys.clear();
    std::string path = reg_hive_path();
    Fd f;
    f.fd = open_retrying(path.c_str(), O_RDONLY);
    if (f.fd < 0) return errno == ENOENT || errno == ENOTDIR ? RegStatus::kOk : status_of_errno(errno);
    std::string bytes;
    if (!read_all(f.fd, bytes)) {
        if (errno != EFBIG) return status_of_errno(errno);
        if (error != nullptr) *error = {0, "file too large"};
        if (malformed != nullptr) *malformed = true;
        return RegStatus::kOk;
    }
    if (bytes.empty()) return RegStatus::kOk;
    if (!hive::parse(bytes, hive, error)) {
        hive.keys.clear();
        if (malformed != nullptr) *malformed = true;
    }
    return RegStatus::kOk;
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
// existing file or link is written into). When a store writer makes it
// (lock_fd, the writers' lock it holds), the name is noted in the lock file
// first, so that the next holder removes the file should this writer die
// before it is renamed.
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
        Fd dir;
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
// set, that file's owner and group, synced, renamed over path, folder synced.
RegStatus replace_file(const std::string &path, std::string_view bytes, mode_t mode,
                       const struct stat *keep_owner = nullptr, int lock_fd = -1) {
    std::string tmp;
    int fd = make_temp(path, lock_fd, tmp);
    if (fd < 0) return status_of_errno(errno);
    if (keep_owner != nullptr && (keep_owner->st_uid != geteuid() || keep_owner->st_gid != getegid())) {
        // Before fchmod, which chown would undo in part. An account that may
        // not give a file away still keeps the group where it can.
        bool kept = fchown(fd, keep_owner->st_uid, keep_owner->st_gid) == 0 ||
                    fchown(fd, static_cast<uid_t>(-1), keep_owner->st_gid) == 0;
        (void)kept;
    }
    bool ok = fchmod(fd, mode & 07777) == 0 && write_all(fd, std::string(bytes)) && fsync(fd) == 0;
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
        return status_of_errno(err);
    }
    // The new file is in place, but only a synced folder keeps the rename
    // over a crash: a folder that cannot be synced is a failed write.
    Fd dir;
    dir.fd = open_retrying(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir.fd < 0 || fsync(dir.fd) != 0) return status_of_errno(errno);
    return RegStatus::kOk;
}

// Takes the writers' lock of the store at path: an exclusive lock on
// "<store>.lock", which has the store's owner and group and opens only for
// the classes that may write the store (lock_mode). Readers take no lock, and
// an account that may only read the store cannot open this file, so it can
// stall no one. Writers hold it for one read-change-replace of the store.
RegStatus lock_store(const std::string &path, Fd &lock) {
    std::string lock_path = path + ".lock";
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct stat store;
        bool exists = stat(path.c_str(), &store) == 0;
        mode_t mode = lock_mode(exists ? store.st_mode : 0644);
        Fd f;
        f.fd = open_retrying(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, mode);
        if (f.fd < 0 && errno == ENOENT && attempt == 0) {
            make_dirs(parent_dir(path));
            continue;
        }
        if (f.fd < 0) return errno == ELOOP ? RegStatus::kAccessDenied : status_of_errno(errno);
        struct stat held;
        if (fstat(f.fd, &held) != 0 || !S_ISREG(held.st_mode)) return RegStatus::kIoError;
        // Whoever may (its owner, or root) keeps the lock file in step with
        // the store's owner, group and mode, whatever the umask made of it.
        if (geteuid() == 0 && exists && (held.st_uid != store.st_uid || held.st_gid != store.st_gid)) {
            if (fchown(f.fd, store.st_uid, store.st_gid) != 0) return status_of_errno(errno);
        }
        if ((geteuid() == 0 || held.st_uid == geteuid()) && (held.st_mode & 07777) != mode) {
            if (fchmod(f.fd, mode) != 0) return status_of_errno(errno);
        }
        if (!lock_bounded(f.fd)) return RegStatus::kIoError;
        // A lock file removed while we waited locks nothing any more.
        struct stat now;
        if (lstat(lock_path.c_str(), &now) != 0 || now.st_ino != held.st_ino || now.st_dev != held.st_dev) continue;
        lock.fd = f.fd;
        f.fd = -1;
        return RegStatus::kOk;
    }
    return RegStatus::kIoError;
}

// One change of the store under the writers' lock: the file is read, changed
// by edit as text (lines it does not touch keep their bytes) and replaced
// with the same owner, group and mode. edit sets changed when there is
// something to write.
RegStatus modify(const std::function<RegStatus(hive::Document &, bool &changed)> &edit) {
    std::string path = reg_hive_path();
    // A hive reached through a symbolic link is replaced where it lives,
    // not by a file in place of the link.
    if (char *real = realpath(path.c_str(), nullptr)) {
        path = real;
        free(real);
    }
    Fd lock;
    if (RegStatus st = lock_store(path, lock); st != RegStatus::kOk) return st;
    remove_stale_temp(path, lock.fd);
    Fd f;
    f.fd = open_retrying(path.c_str(), O_RDONLY);
    if (f.fd < 0 && errno != ENOENT) return status_of_errno(errno);
    struct stat old;
    std::string bytes;
    if (f.fd >= 0) {
        if (fstat(f.fd, &old) != 0) return RegStatus::kIoError;
        if (!read_all(f.fd, bytes)) return errno == EFBIG ? RegStatus::kCorrupt : status_of_errno(errno);
        // Changes stay with the accounts that may write the store itself.
        if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return status_of_errno(errno);
    }
    hive::Document doc;
    if (!doc.load(bytes, nullptr)) return RegStatus::kCorrupt;
    bool changed = false;
    RegStatus st = edit(doc, changed);
    if (st != RegStatus::kOk || !changed) return st;
    return f.fd >= 0 ? replace_file(path, doc.bytes(), old.st_mode, &old, lock.fd)
                     : replace_file(path, doc.bytes(), 0644, nullptr, lock.fd);
}

// Runs body, turning an allocation failure into a status: nothing may throw
// out of the store.
template <typename Body>
RegStatus guarded(Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return RegStatus::kOutOfMemory;
    } catch (...) {
        return RegStatus::kIoError;
    }
}

// Whether a handle may be used for an operation that needs the given access.
RegStatus usable(const RegKey *key, uint32_t need) {
    if (key == nullptr) return RegStatus::kInvalidHandle;
    return (key->access & need) == need ? RegStatus::kOk : RegStatus::kAccessDenied;
}

// body(hive) over the hive as a reader sees it.
template <typename Body>
RegStatus with_hive(Body &&body) noexcept {
    return guarded([&] {
        Hive h;
        RegStatus st = load_for_reading(h);
        return st != RegStatus::kOk ? st : body(h);
    });
}

// The full path of parent\subkey; false for a malformed subkey. One trailing
// '\' is tolerated, as in the Win32 calls.
bool subkey_path(const RegKey *parent, std::u16string_view subkey, std::u16string &out) {
    if (!subkey.empty() && subkey.back() == u'\\') subkey.remove_suffix(1);
    if (!hive::valid_path(subkey)) return false;
    out = hive::join(parent->path, subkey);
    return true;
}

// An export over an existing file keeps its permission bits (without set-uid,
// set-gid or sticky); a link or anything else gets a plain 0644 file.
mode_t export_mode(const std::string &file) {
    struct stat st;
    return lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_mode & 0777 : 0644;
}

RegKey *new_handle(std::u16string path, uint32_t access) {
    RegKey *key = new RegKey;
    key->path = std::move(path);
    key->access = access;
    return key;
}

}  // namespace

std::string reg_hive_path() {
    const char *env = secure_env("CXCRYPT_REGISTRY");
    return env != nullptr && *env != '\0' ? std::string(env) : std::string(kDefaultHive);
}

RegKey *reg_hklm() noexcept { return &g_hklm; }

RegStatus write_new_file(const std::string &path, std::string_view bytes, uint32_t mode) noexcept {
    return guarded([&] { return replace_file(path, bytes, static_cast<mode_t>(mode) & 0777); });
}

RegStatus reg_open_key(RegKey *parent, std::u16string_view subkey, uint32_t access, RegKey **out) noexcept {
    if (out == nullptr) return RegStatus::kInvalidParameter;
    *out = nullptr;
    if (parent == nullptr) return RegStatus::kInvalidHandle;
    return guarded([&] {
        std::u16string path;
        if (!subkey_path(parent, subkey, path)) return RegStatus::kInvalidParameter;
        Hive h;
        RegStatus st = load_for_reading(h);
        if (st != RegStatus::kOk) return st;
        if (!hive::key_exists(h, path)) return RegStatus::kNotFound;
        *out = new_handle(hive::canonical_path(h, path), access);
        return RegStatus::kOk;
    });
}

RegStatus reg_create_key(RegKey *parent, std::u16string_view subkey, uint32_t access, RegKey **out,
                         bool *created) noexcept {
    if (out == nullptr) return RegStatus::kInvalidParameter;
    *out = nullptr;
    if (RegStatus st = usable(parent, kRegSetValue); st != RegStatus::kOk) return st;
    return guarded([&] {
        std::u16string path;
        if (!subkey_path(parent, subkey, path)) return RegStatus::kInvalidParameter;
        bool is_new = false;
        RegStatus st = modify([&](hive::Document &doc, bool &changed) {
            const Hive &h = doc.hive();
            // The parent may have been removed since it was opened.
            if (!hive::key_exists(h, parent->path)) return RegStatus::kNotFound;
            path = hive::canonical_path(h, path);
            if (!hive::key_exists(h, path)) {
                doc.add_key(path);
                is_new = changed = true;
            }
            return RegStatus::kOk;
        });
        if (st != RegStatus::kOk) return st;
        *out = new_handle(std::move(path), access);
        if (created != nullptr) *created = is_new;
        return RegStatus::kOk;
    });
}

void reg_close_key(RegKey *key) noexcept {
    if (key != nullptr && key != &g_hklm) delete key;
}

RegStatus reg_query_value(RegKey *key, std::u16string_view name, uint32_t *type, void *data,
                          uint32_t *data_len) noexcept {
    if (RegStatus st = usable(key, kRegQueryValue); st != RegStatus::kOk) return st;
    if (data != nullptr && data_len == nullptr) return RegStatus::kInvalidParameter;
    return with_hive([&](Hive &h) {
        hive::Key *k = hive::find_key(h, key->path);
        hive::Value *v = k != nullptr ? hive::find_value(*k, name) : nullptr;
        if (v == nullptr) return RegStatus::kNotFound;
        uint32_t len = static_cast<uint32_t>(v->data.size());
        if (type != nullptr) *type = v->type;
        if (data_len == nullptr) return RegStatus::kOk;
        uint32_t room = *data_len;
        *data_len = len;
        if (data == nullptr) return RegStatus::kOk;
        if (room < len) return RegStatus::kMoreData;
        if (len != 0) std::memcpy(data, v->data.data(), len);
        return RegStatus::kOk;
    });
}

RegStatus reg_set_value(RegKey *key, std::u16string_view name, uint32_t type, const void *data,
                        uint32_t data_len) noexcept {
    if (RegStatus st = usable(key, kRegSetValue); st != RegStatus::kOk) return st;
    if ((data == nullptr && data_len != 0) || !hive::valid_value_name(name)) return RegStatus::kInvalidParameter;
    return guarded([&] {
        const uint8_t *bytes = static_cast<const uint8_t *>(data);
        return modify([&](hive::Document &doc, bool &changed) {
            if (!hive::key_exists(doc.hive(), key->path)) return RegStatus::kNotFound;
            doc.set_value(hive::canonical_path(doc.hive(), key->path),
                          hive::Value{std::u16string(name), type, std::vector<uint8_t>(bytes, bytes + data_len)});
            changed = true;
            return RegStatus::kOk;
        });
    });
}

RegStatus reg_delete_value(RegKey *key, std::u16string_view name) noexcept {
    if (RegStatus st = usable(key, kRegSetValue); st != RegStatus::kOk) return st;
    return guarded([&] {
        return modify([&](hive::Document &doc, bool &changed) {
            if (!doc.remove_value(key->path, name)) return RegStatus::kNotFound;
            changed = true;
            return RegStatus::kOk;
        });
    });
}

RegStatus reg_delete_tree(RegKey *parent, std::u16string_view subkey) noexcept {
    if (RegStatus st = usable(parent, kRegSetValue); st != RegStatus::kOk) return st;
    return guarded([&] {
        std::u16string path;
        if (!subkey_path(parent, subkey, path) || path.empty()) return RegStatus::kInvalidParameter;
        return modify([&](hive::Document &doc, bool &changed) {
            if (!hive::key_exists(doc.hive(), path)) return RegStatus::kNotFound;
            changed = doc.remove_tree(path);
            return RegStatus::kOk;
        });
    });
}

RegStatus reg_enum_key(RegKey *key, uint32_t index, std::u16string *name) noexcept {
    if (RegStatus st = usable(key, kRegQueryValue); st != RegStatus::kOk) return st;
    if (name == nullptr) return RegStatus::kInvalidParameter;
    return with_hive([&](Hive &h) {
        if (!hive::key_exists(h, key->path)) return RegStatus::kNotFound;
        std::vector<std::u16string> names = hive::subkey_names(h, key->path);
        if (index >= names.size()) return RegStatus::kNoMoreItems;
        *name = std::move(names[index]);
        return RegStatus::kOk;
    });
}

RegStatus reg_enum_value(RegKey *key, uint32_t index, std::u16string *name, uint32_t *type,
                         std::vector<uint8_t> *data) noexcept {
    if (RegStatus st = usable(key, kRegQueryValue); st != RegStatus::kOk) return st;
    return with_hive([&](Hive &h) {
        if (!hive::key_exists(h, key->path)) return RegStatus::kNotFound;
        hive::Key *k = hive::find_key(h, key->path);
        if (k == nullptr || index >= k->values.size()) return RegStatus::kNoMoreItems;
        hive::Value &v = k->values[index];
        if (name != nullptr) *name = v.name;
        if (type != nullptr) *type = v.type;
        if (data != nullptr) *data = v.data;
        return RegStatus::kOk;
    });
}

RegStatus reg_check_hive(std::string *error) noexcept {
    return guarded([&] {
        Hive h;
        hive::ParseError pe;
        bool malformed = false;
        RegStatus st = load_for_reading(h, &pe, &malformed);
        if (st != RegStatus::kOk) return st;
        if (!malformed) return RegStatus::kOk;
        if (error != nullptr) {
            *error = hive::describe(pe);
        }
        return RegStatus::kCorrupt;
    });
}

RegStatus reg_export(RegKey *key, const std::string &file) noexcept {
    std::string text;
    RegStatus st = reg_export_text(key, &text);
    return st != RegStatus::kOk ? st : guarded([&] { return write_new_file(file, text, export_mode(file)); });
}

RegStatus reg_export_text(RegKey *key, std::string *text) noexcept {
    if (text == nullptr) return RegStatus::kInvalidParameter;
    if (RegStatus st = usable(key, kRegQueryValue); st != RegStatus::kOk) return st;
    return with_hive([&](Hive &h) {
        if (!hive::key_exists(h, key->path)) return RegStatus::kNotFound;
        Hive part;
        for (const hive::Key &k : h.keys) {
            if (hive::iequal(k.path, key->path) || hive::is_below(k.path, key->path)) part.keys.push_back(k);
        }
        // An exported key is written even when only its subkeys were.
        if (hive::find_key(part, key->path) == nullptr) {
            part.keys.insert(part.keys.begin(), hive::Key{key->path, {}});
        }
        *text = hive::serialize(part);
        return RegStatus::kOk;
    });
}

RegStatus reg_import(const std::string &file, std::string *error) noexcept {
    return guarded([&] {
        Fd f;
        f.fd = open_retrying(file.c_str(), O_RDONLY);
        if (f.fd < 0) return errno == ENOENT ? RegStatus::kNotFound : status_of_errno(errno);
        std::string bytes;
        if (!read_all(f.fd, bytes)) return status_of_errno(errno);
        hive::ParseError pe;
        std::vector<hive::Edit> edits;
        if (!hive::parse_edits(bytes, edits, &pe)) {
            if (error != nullptr) {
                *error = hive::describe(pe);
            }
            return RegStatus::kCorrupt;
        }
        // The file's changes in its order, as applying it to the hive would.
        return modify([&](hive::Document &doc, bool &changed) {
            for (const hive::Edit &e : edits) {
                switch (e.kind) {
                case hive::Edit::kRemoveKey:
                    doc.remove_tree(e.path);
                    break;
                case hive::Edit::kAddKey:
                    doc.add_key(hive::canonical_path(doc.hive(), e.path));
                    break;
                case hive::Edit::kSetValue:
                    doc.set_value(hive::canonical_path(doc.hive(), e.path), e.value);
                    break;
                case hive::Edit::kRemoveValue:
                    doc.remove_value(e.path, e.value.name);
                    break;
                }
            }
            changed = true;
            return RegStatus::kOk;
        });
    });
}

}  // namespace cx::os
