#include "platform/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "platform/hive_text.h"
#include "platform/system.h"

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

bool lock_retrying(int fd, int op) {
    while (flock(fd, op) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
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
// malformed one, for readers.
RegStatus load_for_reading(Hive &hive, hive::ParseError *error = nullptr, bool *malformed = nullptr) {
    hive.keys.clear();
    std::string path = reg_hive_path();
    Fd f;
    f.fd = open_retrying(path.c_str(), O_RDONLY);
    if (f.fd < 0) return errno == ENOENT || errno == ENOTDIR ? RegStatus::kOk : status_of_errno(errno);
    if (!lock_retrying(f.fd, LOCK_SH)) return RegStatus::kIoError;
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

// Replaces the file at path by a complete new one: temporary file in the same
// folder, synced, renamed over it, folder synced.
RegStatus replace_file(const std::string &path, const std::string &bytes, mode_t mode) {
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return status_of_errno(errno);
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
    if (!ok) {
        unlink(tmp.c_str());
        return status_of_errno(err);
    }
    Fd dir;
    dir.fd = open_retrying(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir.fd >= 0) fsync(dir.fd);
    return RegStatus::kOk;
}

// One change of the store: the hive is read under an exclusive lock on the
// file, changed by edit, and written back before the lock goes. edit sets
// changed when there is something to write.
RegStatus modify(const std::function<RegStatus(Hive &, bool &changed)> &edit) {
    std::string path = reg_hive_path();
    // A hive reached through a symbolic link is replaced where it lives,
    // not by a file in place of the link.
    if (char *real = realpath(path.c_str(), nullptr)) {
        path = real;
        free(real);
    }
    for (int attempt = 0;; ++attempt) {
        Fd f;
        f.fd = open_retrying(path.c_str(), O_RDWR | O_CREAT, 0644);
        if (f.fd < 0 && errno == ENOENT && attempt == 0) {
            make_dirs(parent_dir(path));
            continue;
        }
        if (f.fd < 0) return status_of_errno(errno);
        if (!lock_retrying(f.fd, LOCK_EX)) return RegStatus::kIoError;
        // A writer that renamed a new file into place while we waited has
        // left us holding the lock of a file nobody reads any more.
        struct stat held, current;
        if (fstat(f.fd, &held) != 0) return RegStatus::kIoError;
        if (stat(path.c_str(), &current) != 0 || held.st_ino != current.st_ino || held.st_dev != current.st_dev) {
            continue;
        }
        std::string bytes;
        if (!read_all(f.fd, bytes)) return errno == EFBIG ? RegStatus::kCorrupt : status_of_errno(errno);
        Hive h;
        if (!bytes.empty() && !hive::parse(bytes, h, nullptr)) return RegStatus::kCorrupt;
        bool changed = false;
        RegStatus st = edit(h, changed);
        if (st != RegStatus::kOk || !changed) return st;
        return replace_file(path, hive::serialize(h), held.st_mode);
    }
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
        RegStatus st = modify([&](Hive &h, bool &changed) {
            // The parent may have been removed since it was opened.
            if (!hive::key_exists(h, parent->path)) return RegStatus::kNotFound;
            path = hive::canonical_path(h, path);
            if (!hive::key_exists(h, path)) {
                hive::ensure_key(h, path);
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
        return modify([&](Hive &h, bool &changed) {
            if (!hive::key_exists(h, key->path)) return RegStatus::kNotFound;
            hive::Key &k = hive::ensure_key(h, hive::canonical_path(h, key->path));
            hive::Value *v = hive::find_value(k, name);
            if (v == nullptr) {
                k.values.push_back(hive::Value{std::u16string(name), type, {}});
                v = &k.values.back();
            }
            v->type = type;
            v->data.assign(bytes, bytes + data_len);
            changed = true;
            return RegStatus::kOk;
        });
    });
}

RegStatus reg_delete_value(RegKey *key, std::u16string_view name) noexcept {
    if (RegStatus st = usable(key, kRegSetValue); st != RegStatus::kOk) return st;
    return guarded([&] {
        return modify([&](Hive &h, bool &changed) {
            hive::Key *k = hive::find_key(h, key->path);
            hive::Value *v = k != nullptr ? hive::find_value(*k, name) : nullptr;
            if (v == nullptr) return RegStatus::kNotFound;
            k->values.erase(k->values.begin() + (v - k->values.data()));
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
        return modify([&](Hive &h, bool &changed) {
            if (!hive::key_exists(h, path)) return RegStatus::kNotFound;
            changed = hive::remove_tree(h, path);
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
        struct stat st_old;
        mode_t mode = stat(file.c_str(), &st_old) == 0 ? st_old.st_mode : 0644;
        return replace_file(file, hive::serialize(part), mode);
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
        Hive check;
        if (!hive::parse(bytes, check, &pe)) {
            if (error != nullptr) {
                *error = hive::describe(pe);
            }
            return RegStatus::kCorrupt;
        }
        return modify([&](Hive &h, bool &changed) {
            if (!hive::parse(bytes, h, nullptr)) return RegStatus::kCorrupt;
            changed = true;
            return RegStatus::kOk;
        });
    });
}

}  // namespace cx::os
