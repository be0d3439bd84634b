/*
 * Implements the registry calls over one text file, with no copy of the store kept between calls.
 * Queries parse the file into a local contents, look the handle's path up there and copy the
 * answer out, while changes go through modify, which edits a document and commits it once. A
 * handle carries just a path and access bits, so a call that works on an open key must find that
 * key again in what it has just read. Argument and access checks come first, before the file is
 * touched, and the work that may throw runs inside guarded.
 */
#include "settings/registry.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>

#include "platform/store_file.h"
#include "platform/system.h"
#include "settings/hive_text.h"
#include "settings/registry_guard.h"

namespace cx::os {

// The access bits are the ones the caller asked for, not a statement about the file. A handle
// opened with kRegAllAccess on a file the process may not write is still handed out, and the
// refusal comes from modify at the first change.
struct reg_key {
    std::u16string path;  // below HKEY_LOCAL_MACHINE
    uint32_t access = 0;
};

namespace {

using hive::contents;

constexpr const char *kDefaultHive = "/etc/calyxo/hklm.reg";
// Larger files are not settings; they read as malformed.
constexpr size_t kMaxHiveLen = size_t{64} << 20;

// The root has an empty path, so joining a subkey to it gives a path below HKEY_LOCAL_MACHINE. It
// is a static object, which is why reg_close_key has to leave it alone.
reg_key g_hklm{u"", kRegAllAccess};

// Call this straight after the failing operation, before anything else can overwrite errno. ENOENT
// has no case and would come out as kIoError, so callers for whom a missing file means something
// else test for it first.
reg_status status_of_errno(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
            return reg_status::kAccessDenied;
        case ENOMEM:
            return reg_status::kOutOfMemory;
        default:
            return reg_status::kIoError;
    }
}

// Reads the hive for a query. A missing file is an empty hive; so is a
// malformed one, for readers. Readers take no lock: writers rename a whole
// new file into place, so the file opened is the old one or the new one.
reg_status load_for_reading(contents &hive, hive::parse_error *error = nullptr, bool *malformed = nullptr) {
    // Several paths below return kOk without parsing, so the result has to start out empty.
    hive.keys.clear();
    std::string bytes;
    if (!read_whole_file(reg_hive_path(), kMaxHiveLen, &bytes)) {
        // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist there
        // either.
        if (errno == ENOENT || errno == ENOTDIR) return reg_status::kOk;
        // EFBIG stands for a file over kMaxHiveLen. It is reported through malformed while the
        // status stays kOk, so only a caller that passes malformed can tell such a store from an
        // empty one.
        if (errno != EFBIG) return status_of_errno(errno);
        if (error != nullptr) *error = {0, "file too large"};
        if (malformed != nullptr) *malformed = true;
        return reg_status::kOk;
    }
    // A zero-length file counts as a hive without keys and does not go to the parser.
    if (bytes.empty()) return reg_status::kOk;
    if (!hive::parse(bytes, hive, error)) {
        // Drops whatever the parser stored before it failed, so a query never answers from half a
        // file.
        hive.keys.clear();
        if (malformed != nullptr) *malformed = true;
    }
    return reg_status::kOk;
}

// One change of the store under the writers' lock: the file is read, changed
// by edit as text (lines it does not touch keep their bytes) and replaced
// with the same owner, group and mode. edit sets changed when there is
// something to write.
reg_status modify(const std::function<reg_status(hive::document &, bool &changed)> &edit) {
    // Reading, editing and committing share this one object, so the text being replaced is the
    // text that was edited. Every return before commit leaves the change unwritten.
    file_update update;
    // A store too large to be settings is malformed: it is never replaced.
    if (!update.begin(reg_hive_path(), kMaxHiveLen))
        return errno == EFBIG ? reg_status::kCorrupt : status_of_errno(errno);
    hive::document doc;
    if (!doc.load(update.bytes(), nullptr)) return reg_status::kCorrupt;
    bool changed = false;
    reg_status st = edit(doc, changed);
    // Success without a change also stops here: creating a key that already exists costs no
    // rewrite of the file.
    if (st != reg_status::kOk || !changed) return st;
    return update.commit(doc.bytes()) ? reg_status::kOk : status_of_errno(errno);
}

using detail::guarded;

// Whether a handle may be used for an operation that needs the given access.
reg_status usable(const reg_key *key, uint32_t need) {
    // Every bit of need must be present. A handle with access 1 asked for kRegSetValue gives 1 & 2
    // = 0, which is not 2, so the answer is kAccessDenied.
    if (key == nullptr) return reg_status::kInvalidHandle;
    return (key->access & need) == need ? reg_status::kOk : reg_status::kAccessDenied;
}

// body(hive) over the hive as a reader sees it.
template <typename Body>
reg_status with_hive(Body &&body) noexcept {
    // The hive is local to this call and gone when body returns, so body must copy or move out
    // what the caller is to keep, never hand out a pointer into it. A failed load returns its
    // status without running body.
    return guarded([&] {
        contents h;
        reg_status st = load_for_reading(h);
        return st != reg_status::kOk ? st : body(h);
    });
}

// The full path of parent\subkey; false for a malformed subkey. One trailing
// '\' is tolerated, as in the Win32 calls.
bool subkey_path(const reg_key *parent, std::u16string_view subkey, std::u16string &out) {
    // "A\B\" becomes "A\B", and a lone "\" becomes empty and so names the parent itself. Only one
    // separator is removed; valid_path judges the rest.
    if (!subkey.empty() && subkey.back() == u'\\') subkey.remove_suffix(1);
    if (!hive::valid_path(subkey)) return false;
    out = hive::join(parent->path, subkey);
    return true;
}

// The caller of the public function owns the result and gives it back through reg_close_key.
// Allocation may throw, so this is to be called inside guarded.
reg_key *new_handle(std::u16string path, uint32_t access) {
    reg_key *key = new reg_key;
    key->path = std::move(path);
    key->access = access;
    return key;
}

}  // namespace

// The environment is consulted on each call, and a variable set to nothing counts as unset.
// Building the string may throw, which is why the loads and changes call this from within guarded.
std::string reg_hive_path() {
    const char *env = secure_env("CXCRYPT_REGISTRY");
    return env != nullptr && *env != '\0' ? std::string(env) : std::string(kDefaultHive);
}

reg_key *reg_hklm() noexcept { return &g_hklm; }

// The helper reports failure as false with the reason in errno, which is read at once in the same
// expression.
reg_status write_new_file(const std::string &path, std::string_view bytes, uint32_t mode) noexcept {
    return guarded(
        [&] { return replace_with_new_file(path, bytes, mode) ? reg_status::kOk : status_of_errno(errno); });
}

reg_status reg_open_key(reg_key *parent, std::u16string_view subkey, uint32_t access, reg_key **out) noexcept {
    // Clearing *out first means that any failure leaves a null handle, so a caller may test the
    // handle instead of the status.
    if (out == nullptr) return reg_status::kInvalidParameter;
    *out = nullptr;
    // Opening asks no access bit of parent, and the new handle gets the access requested here
    // rather than the parent's.
    if (parent == nullptr) return reg_status::kInvalidHandle;
    return guarded([&] {
        std::u16string path;
        if (!subkey_path(parent, subkey, path)) return reg_status::kInvalidParameter;
        contents h;
        reg_status st = load_for_reading(h);
        if (st != reg_status::kOk) return st;
        // A malformed store loads as an empty one, so a subkey looked up in it gives kNotFound and
        // not kCorrupt. The handle then takes the spelling the file uses, whatever case the caller
        // wrote.
        if (!hive::key_exists(h, path)) return reg_status::kNotFound;
        *out = new_handle(hive::canonical_path(h, path), access);
        return reg_status::kOk;
    });
}

reg_status reg_create_key(reg_key *parent, std::u16string_view subkey, uint32_t access, reg_key **out,
                          bool *created) noexcept {
    if (out == nullptr) return reg_status::kInvalidParameter;
    *out = nullptr;
    if (reg_status st = usable(parent, kRegSetValue); st != reg_status::kOk) return st;
    return guarded([&] {
        std::u16string path;
        if (!subkey_path(parent, subkey, path)) return reg_status::kInvalidParameter;
        bool is_new = false;
        // The lambda works on path by reference: the spelling it settles on under the lock is the
        // one the handle gets after modify returns.
        reg_status st = modify([&](hive::document &doc, bool &changed) {
            const contents &h = doc.hive();
            // The parent may have been removed since it was opened.
            if (!hive::key_exists(h, parent->path)) return reg_status::kNotFound;
            path = hive::canonical_path(h, path);
            if (!hive::key_exists(h, path)) {
                doc.add_key(path);
                // is_new is for the caller and changed is for modify. For a key that is already
                // there both stay false and the file is left alone.
                is_new = changed = true;
            }
            return reg_status::kOk;
        });
        // On failure *out stays null and *created is not written.
        if (st != reg_status::kOk) return st;
        *out = new_handle(std::move(path), access);
        if (created != nullptr) *created = is_new;
        return reg_status::kOk;
    });
}

void reg_close_key(reg_key *key) noexcept {
    // The root was not made by new, so deleting it would be undefined behaviour.
    if (key != nullptr && key != &g_hklm) delete key;
}

reg_status reg_query_value(reg_key *key, std::u16string_view name, uint32_t *type, void *data,
                           uint32_t *data_len) noexcept {
    if (reg_status st = usable(key, kRegQueryValue); st != reg_status::kOk) return st;
    // A buffer without a length is refused before the file is read, since its size would be
    // unknown.
    if (data != nullptr && data_len == nullptr) return reg_status::kInvalidParameter;
    return with_hive([&](contents &h) {
        hive::key_entry *k = hive::find_key(h, key->path);
        hive::value_entry *v = k != nullptr ? hive::find_value(*k, name) : nullptr;
        // A missing key and a missing value give the same status.
        if (v == nullptr) return reg_status::kNotFound;
        uint32_t len = static_cast<uint32_t>(v->data.size());
        if (type != nullptr) *type = v->type;
        if (data_len == nullptr) return reg_status::kOk;
        // The caller's size must be saved before *data_len is overwritten, or the check below
        // would compare the stored length with itself. With a 4-byte buffer and 8 stored bytes,
        // room is 4, *data_len becomes 8 and the result is kMoreData, with *type already set.
        uint32_t room = *data_len;
        *data_len = len;
        if (data == nullptr) return reg_status::kOk;
        if (room < len) return reg_status::kMoreData;
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (len != 0) std::memcpy(data, v->data.data(), len);
        return reg_status::kOk;
    });
}

reg_status reg_set_value(reg_key *key, std::u16string_view name, uint32_t type, const void *data,
                         uint32_t data_len) noexcept {
    if (reg_status st = usable(key, kRegSetValue); st != reg_status::kOk) return st;
    // Null data is accepted only with length 0, which stores an empty value; the range built from
    // it below is then empty too.
    if ((data == nullptr && data_len != 0) || !hive::valid_value_name(name)) return reg_status::kInvalidParameter;
    return guarded([&] {
        const uint8_t *bytes = static_cast<const uint8_t *>(data);
        return modify([&](hive::document &doc, bool &changed) {
            // A handle may outlive its key, so without this test a write could bring back a key
            // that someone else has deleted.
            if (!hive::key_exists(doc.hive(), key->path)) return reg_status::kNotFound;
            doc.set_value(hive::canonical_path(doc.hive(), key->path),
                          hive::value_entry{std::u16string(name), type,
                                            std::vector<uint8_t>(bytes, bytes + data_len)});
            // Set without comparing old and new, so writing the value that is already there still
            // replaces the file.
            changed = true;
            return reg_status::kOk;
        });
    });
}

reg_status reg_delete_value(reg_key *key, std::u16string_view name) noexcept {
    if (reg_status st = usable(key, kRegSetValue); st != reg_status::kOk) return st;
    return guarded([&] {
        return modify([&](hive::document &doc, bool &changed) {
            // False covers a key that is gone as well as a value that is not there.
            if (!doc.remove_value(key->path, name)) return reg_status::kNotFound;
            changed = true;
            return reg_status::kOk;
        });
    });
}

reg_status reg_delete_tree(reg_key *parent, std::u16string_view subkey) noexcept {
    if (reg_status st = usable(parent, kRegSetValue); st != reg_status::kOk) return st;
    return guarded([&] {
        std::u16string path;
        // The test is on the joined path, so it refuses just the root. An empty subkey on any
        // other handle names that handle's own key, which is then removed with everything below
        // it.
        if (!subkey_path(parent, subkey, path) || path.empty()) return reg_status::kInvalidParameter;
        return modify([&](hive::document &doc, bool &changed) {
            if (!hive::key_exists(doc.hive(), path)) return reg_status::kNotFound;
            changed = doc.remove_tree(path);
            return reg_status::kOk;
        });
    });
}

reg_status reg_enum_key(reg_key *key, uint32_t index, std::u16string *name) noexcept {
    if (reg_status st = usable(key, kRegQueryValue); st != reg_status::kOk) return st;
    if (name == nullptr) return reg_status::kInvalidParameter;
    return with_hive([&](contents &h) {
        if (!hive::key_exists(h, key->path)) return reg_status::kNotFound;
        // The list is built anew for each index, so walking n subkeys parses the file n + 1 times.
        // With 3 names, indexes 0 to 2 succeed and 3 gives kNoMoreItems.
        std::vector<std::u16string> names = hive::subkey_names(h, key->path);
        if (index >= names.size()) return reg_status::kNoMoreItems;
        *name = std::move(names[index]);
        return reg_status::kOk;
    });
}

reg_status reg_enum_value(reg_key *key, uint32_t index, std::u16string *name, uint32_t *type,
                          std::vector<uint8_t> *data) noexcept {
    if (reg_status st = usable(key, kRegQueryValue); st != reg_status::kOk) return st;
    return with_hive([&](contents &h) {
        if (!hive::key_exists(h, key->path)) return reg_status::kNotFound;
        hive::key_entry *k = hive::find_key(h, key->path);
        // A key can exist without an entry of its own, when the file lists only keys below it. It
        // then has no values, which is the end of the enumeration and not an error.
        if (k == nullptr || index >= k->values.size()) return reg_status::kNoMoreItems;
        hive::value_entry &v = k->values[index];
        if (name != nullptr) *name = v.name;
        if (type != nullptr) *type = v.type;
        if (data != nullptr) *data = v.data;
        return reg_status::kOk;
    });
}

reg_status reg_check_hive(std::string *error) noexcept {
    return guarded([&] {
        contents h;
        hive::parse_error pe;
        bool malformed = false;
        // The load returns kOk for a malformed file as well, so the flag and not the status
        // decides the answer.
        reg_status st = load_for_reading(h, &pe, &malformed);
        if (st != reg_status::kOk) return st;
        if (!malformed) return reg_status::kOk;
        if (error != nullptr) {
            *error = hive::describe(pe);
        }
        return reg_status::kCorrupt;
    });
}

reg_status reg_export(reg_key *key, const std::string &file) noexcept {
    // The whole text is built before the output is touched, so a bad handle or a missing key
    // leaves an existing file as it was.
    std::string text;
    reg_status st = reg_export_text(key, &text);
    return st != reg_status::kOk
               ? st
               : guarded([&] { return write_new_file(file, text, plain_file_mode(file, 0644)); });
}

reg_status reg_export_text(reg_key *key, std::string *text) noexcept {
    if (text == nullptr) return reg_status::kInvalidParameter;
    if (reg_status st = usable(key, kRegQueryValue); st != reg_status::kOk) return st;
    return with_hive([&](contents &h) {
        if (!hive::key_exists(h, key->path)) return reg_status::kNotFound;
        contents part;
        // Copies the key itself and its descendants in the order the hive has them, under their
        // full paths.
        for (const hive::key_entry &k : h.keys) {
            if (hive::iequal(k.path, key->path) || hive::is_below(k.path, key->path)) part.keys.push_back(k);
        }
        // An exported key is written even when only its subkeys were.
        if (hive::find_key(part, key->path) == nullptr) {
            // The entry goes to the front so that the key comes before its subkeys.
            part.keys.insert(part.keys.begin(), hive::key_entry{key->path, {}});
        }
        *text = hive::serialize(part);
        return reg_status::kOk;
    });
}

reg_status reg_import(const std::string &file, std::string *error) noexcept {
    return guarded([&] {
        std::string bytes;
        if (!read_whole_file(file, kMaxHiveLen, &bytes))
            return errno == ENOENT ? reg_status::kNotFound : status_of_errno(errno);
        hive::parse_error pe;
        std::vector<hive::change> edits;
        // The import is parsed in full before modify takes the lock, so a syntax error anywhere in
        // it leaves the store untouched.
        if (!hive::parse_edits(bytes, edits, &pe)) {
            if (error != nullptr) {
                *error = hive::describe(pe);
            }
            return reg_status::kCorrupt;
        }
        // The file's changes in its order, as applying it to the hive would.
        return modify([&](hive::document &doc, bool &changed) {
            // All edits go into one document and one commit, so readers see none of the import or
            // all of it. Order matters: removing a key and then setting values in it leaves only
            // the new values. Removing something that is not there is no error, as the results are
            // ignored.
            for (const hive::change &e : edits) {
                switch (e.kind) {
                    case hive::change::kRemoveKey:
                        doc.remove_tree(e.path);
                        break;
                    case hive::change::kAddKey:
                        doc.add_key(hive::canonical_path(doc.hive(), e.path));
                        break;
                    case hive::change::kSetValue:
                        doc.set_value(hive::canonical_path(doc.hive(), e.path), e.value);
                        break;
                    case hive::change::kRemoveValue:
                        doc.remove_value(e.path, e.value.name);
                        break;
                }
            }
            changed = true;
            return reg_status::kOk;
        });
    });
}

}  // namespace cx::os
