#include "settings/registry.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>

#include "platform/store_file.h"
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
constexpr size_t kMaxHiveLen = size_t{64} << 20;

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

// Reads the hive for a query. A missing file is an empty hive; so is a
// malformed one, for readers. Readers take no lock: writers rename a whole
// new file into place, so the file opened is the old one or the new one.
RegStatus load_for_reading(Hive &hive, hive::ParseError *error = nullptr, bool *malformed = nullptr) {
    hive.keys.clear();
    std::string bytes;
    if (!read_whole_file(reg_hive_path(), kMaxHiveLen, &bytes)) {
        if (errno == ENOENT || errno == ENOTDIR) return RegStatus::kOk;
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

// One change of the store under the writers' lock: the file is read, changed
// by edit as text (lines it does not touch keep their bytes) and replaced
// with the same owner, group and mode. edit sets changed when there is
// something to write.
RegStatus modify(const std::function<RegStatus(hive::Document &, bool &changed)> &edit) {
    file_update update;
    // A store too large to be settings is malformed: it is never replaced.
    if (!update.begin(reg_hive_path(), kMaxHiveLen))
        return errno == EFBIG ? RegStatus::kCorrupt : status_of_errno(errno);
    hive::Document doc;
    if (!doc.load(update.bytes(), nullptr)) return RegStatus::kCorrupt;
    bool changed = false;
    RegStatus st = edit(doc, changed);
    if (st != RegStatus::kOk || !changed) return st;
    return update.commit(doc.bytes()) ? RegStatus::kOk : status_of_errno(errno);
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

RegStatus write_new_file(const std::string &path, std::string_view bytes, uint32_t mode) noexcept {
    return guarded([&] { return replace_with_new_file(path, bytes, mode) ? RegStatus::kOk : status_of_errno(errno); });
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
    return st != RegStatus::kOk ? st : guarded([&] { return write_new_file(file, text, plain_file_mode(file, 0644)); });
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
        std::string bytes;
        if (!read_whole_file(file, kMaxHiveLen, &bytes))
            return errno == ENOENT ? RegStatus::kNotFound : status_of_errno(errno);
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
