// The settings store as the system's registry below HKEY_LOCAL_MACHINE.
//
// In the build whose tests run under Wine, CXCRYPT_REGISTRY set makes the
// store's root a key of its own below HKEY_LOCAL_MACHINE\SOFTWARE\CXCryptStores,
// named after the setting's hash, so that processes given different settings
// (tests side by side) never see each other's keys. Otherwise, and always in
// the release build, the root is HKEY_LOCAL_MACHINE itself: the library lives
// in other people's processes, whose environment must not move the
// machine's FIPS setting.
#include "settings/registry.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>

#include "platform/system.h"
#include "platform/win32/internal.h"
#include "settings/hive_text.h"
#include "settings/registry_guard.h"

namespace cx::os {

// The system's handle and, for exports, the path the key was opened by.
struct reg_key {
    // Owned by this object and closed in reg_close_key. Null only in g_hklm, so calls must go
    // through handle_of instead of reading it directly.
    HKEY handle;
    // Counted from the store's root, not from the parent: opening B below a key with path A gives
    // A\B. Empty for the root.
    std::u16string path;
};

namespace {

constexpr wchar_t kStoresKey[] = L"SOFTWARE\\CXCryptStores";

// The first group of codes is cast, which works only while those reg_status enumerators carry the
// same numbers as the system's codes. A code listed there without an equal enumerator would yield
// a status with no name. The rest are folded by meaning, and an unlisted code becomes kIoError.
reg_status status_of(LSTATUS rc) {
    switch (rc) {
        case ERROR_SUCCESS:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_ACCESS_DENIED:
        case ERROR_INVALID_HANDLE:
        case ERROR_OUTOFMEMORY:
        case ERROR_INVALID_PARAMETER:
        case ERROR_MORE_DATA:
        case ERROR_NO_MORE_ITEMS:
        case ERROR_BADDB:
        case ERROR_REGISTRY_IO_FAILED:
            return static_cast<reg_status>(rc);
        case ERROR_PATH_NOT_FOUND:
            return reg_status::kNotFound;
        case ERROR_NOT_ENOUGH_MEMORY:
            return reg_status::kOutOfMemory;
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_NAME:
            return reg_status::kInvalidParameter;
        default:
            return reg_status::kIoError;
    }
}

using detail::guarded;

// The system's rights for the store's access bits.
REGSAM sam_of(uint32_t access) {
    // Bits other than these two are ignored, so an access of 0 asks for no rights. Setting values
    // also brings the right to create subkeys and to delete, but not to read: a caller wanting
    // both must pass both bits.
    REGSAM sam = 0;
    if (access & kRegQueryValue) sam |= KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS;
    if (access & kRegSetValue) sam |= KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE;
    return sam;
}

std::string store_name() {
#if CXCRYPT_TEST_SWITCHES
    const char *env = secure_env("CXCRYPT_REGISTRY");
    return env != nullptr ? std::string(env) : std::string();
#else
    return {};
#endif
}

// The store's own key for CXCRYPT_REGISTRY, or empty for the machine's root.
std::wstring store_subkey() {
    std::string name = store_name();
    if (name.empty()) return {};
    // This is 64-bit FNV-1a: xor the byte in, then multiply, with the product wrapping modulo
    // 2^64. Changing either constant or the order would give existing settings other key names.
    uint64_t h = 0xcbf29ce484222325u;
    // Taken as unsigned char so that a byte above 0x7F is not sign-extended and does not flip the
    // upper bits of h.
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001b3u;
    }
    wchar_t hex[17];
    // Highest four bits first: i = 0 shifts by 60, i = 15 by 0. Leading zeros are kept, so the
    // name is 16 digits long whatever the hash.
    for (int i = 0; i < 16; ++i) hex[i] = L"0123456789abcdef"[(h >> (60 - 4 * i)) & 0xF];
    hex[16] = L'\0';
    return std::wstring(kStoresKey) + L"\\" + hex;
}

// The root handle of this process's store; the setting is read once.
HKEY root_handle() {
    // Initialisation of a function's static runs once even when several threads arrive together.
    // The handle opened here is kept for the life of the process; reg_close_key does not touch it.
    static const HKEY root = [] {
        std::wstring sub = store_subkey();
        if (sub.empty()) return HKEY_LOCAL_MACHINE;
        HKEY h = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                            nullptr) != ERROR_SUCCESS)
            return HKEY_LOCAL_MACHINE;
        return h;
    }();
    return root;
}

// Stands for the root and is recognised by its address, not its contents. It has static storage,
// so it must not reach delete.
reg_key g_hklm{nullptr, {}};

// The root is resolved at the time of use, so handing out reg_hklm() opens nothing; the first call
// that needs the handle does.
HKEY handle_of(reg_key *key) { return key == &g_hklm ? root_handle() : key->handle; }

// A subkey path as the calls take it: one trailing '\' is tolerated, a
// leading one or an empty component is not.
bool subkey_name(std::u16string_view subkey, std::wstring &out) {
    // "A\B\" becomes "A\B". Both "" and a lone "\" end up empty and are accepted, meaning the
    // parent key itself; a caller that cannot allow that has to test out for emptiness, as
    // reg_delete_tree does.
    if (!subkey.empty() && subkey.back() == u'\\') subkey.remove_suffix(1);
    if (!subkey.empty() && !hive::valid_path(subkey)) return false;
    out = win32::wide(subkey);
    return true;
}

// Takes over h: it belongs to the new reg_key on success and is closed here when the allocation
// returns null, so callers must not close it after this call.
reg_status new_handle(HKEY h, const reg_key *parent, const std::wstring &name, reg_key **out) {
    *out = new (std::nothrow) reg_key{h, hive::join(parent->path, std::u16string(name.begin(), name.end()))};
    if (*out != nullptr) return reg_status::kOk;
    RegCloseKey(h);
    return reg_status::kOutOfMemory;
}

// Reads the value whole: its size first, then into a buffer that fits, again
// while it keeps growing under us.
reg_status read_value(HKEY h, const std::wstring &name, uint32_t *type, std::vector<uint8_t> &data) {
    // If the first query says 10 bytes and the value grows to 14 before the second, that one
    // answers ERROR_MORE_DATA and the next round sizes the buffer anew.
    for (;;) {
        DWORD t = 0, len = 0;
        LSTATUS rc = RegQueryValueExW(h, name.c_str(), nullptr, &t, nullptr, &len);
        if (rc != ERROR_SUCCESS) return status_of(rc);
        data.resize(len);
        DWORD got = len;
        rc = RegQueryValueExW(h, name.c_str(), nullptr, &t, data.data(), &got);
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS) return status_of(rc);
        // The value may also have shrunk between the two queries, so the length is cut to what the
        // second one delivered. The type comes from that same query and therefore matches the
        // bytes.
        data.resize(got);
        if (type != nullptr) *type = t;
        return reg_status::kOk;
    }
}

// Adds the key at path and everything below it to part.
reg_status export_tree(HKEY h, const std::u16string &path, hive::contents &part) {
    DWORD subkeys = 0, max_subkey = 0, values = 0, max_name = 0, max_data = 0;
    // The maximum name lengths are in characters without the terminating null, the maximum data
    // length is in bytes. The buffers below add room for the terminator.
    LSTATUS rc = RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeys, &max_subkey, nullptr, &values, &max_name,
                                  &max_data, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return status_of(rc);
    // A key goes in before its subkeys, so parents precede children in part. The reference points
    // into part.keys, to which the recursive calls append; use it only before them, since an
    // append may move the entries.
    hive::key_entry &key = part.keys.emplace_back(hive::key_entry{path, {}});
    std::vector<wchar_t> name(max_name + 2);
    std::vector<uint8_t> data(max_data + 2);
    for (DWORD i = 0;; ++i) {
        // Both lengths are read as capacities and overwritten with the actual sizes, so they are
        // set again for every value. Without that, a short value would shrink the room offered to
        // the next one.
        DWORD name_len = static_cast<DWORD>(name.size()), data_len = static_cast<DWORD>(data.size()), type = 0;
        rc = RegEnumValueW(h, i, name.data(), &name_len, nullptr, &type, data.data(), &data_len);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        // A value that has outgrown the buffers since they were sized ends the export with an
        // error instead of being cut short.
        if (rc != ERROR_SUCCESS) return status_of(rc);
        key.values.push_back(hive::value_entry{std::u16string(name.begin(), name.begin() + name_len), type,
                                               std::vector<uint8_t>(data.begin(), data.begin() + data_len)});
    }
    // The names are collected in full first, so the enumeration is finished before the walk
    // descends and other keys are opened.
    std::vector<std::u16string> children;
    std::vector<wchar_t> child(max_subkey + 2);
    for (DWORD i = 0;; ++i) {
        DWORD len = static_cast<DWORD>(child.size());
        rc = RegEnumKeyExW(h, i, child.data(), &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) return status_of(rc);
        children.emplace_back(child.begin(), child.begin() + len);
    }
    for (const std::u16string &c : children) {
        HKEY sub = nullptr;
        rc = RegOpenKeyExW(h, win32::wide(c).c_str(), 0, KEY_READ, &sub);
        if (rc == ERROR_FILE_NOT_FOUND) continue;  // removed meanwhile
        if (rc != ERROR_SUCCESS) return status_of(rc);
        reg_status st = export_tree(sub, hive::join(path, c), part);
        // Closed before st is looked at, so a failure deeper down releases the handle on every
        // level on its way up.
        RegCloseKey(sub);
        if (st != reg_status::kOk) return st;
    }
    return reg_status::kOk;
}

// Paths in a change start at the store's root, whichever key an export was taken from.
reg_status apply(const hive::change &e) {
    std::wstring path = win32::wide(e.path);
    HKEY root = root_handle();
    switch (e.kind) {
        case hive::change::kRemoveKey: {
            LSTATUS rc = RegDeleteTreeW(root, path.c_str());
            // A key that is already gone counts as removed, so importing the same removal twice
            // succeeds.
            return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? reg_status::kOk : status_of(rc);
        }
        case hive::change::kAddKey: {
            HKEY h = nullptr;
            // Creates missing parents along the path and simply opens a key that exists, so adding
            // one twice is no error and keeps its values.
            LSTATUS rc = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr);
            if (rc == ERROR_SUCCESS) RegCloseKey(h);
            return status_of(rc);
        }
        case hive::change::kSetValue:
        case hive::change::kRemoveValue: {
            HKEY h = nullptr;
            // Opens without creating: the key must exist already or come from an earlier change in
            // the list. A missing key is an error even when removing a value, while a missing
            // value in an existing key is not.
            LSTATUS rc = RegOpenKeyExW(root, path.c_str(), 0, KEY_SET_VALUE, &h);
            if (rc != ERROR_SUCCESS) return status_of(rc);
            std::wstring name = win32::wide(e.value.name);
            if (e.kind == hive::change::kSetValue)
                rc = RegSetValueExW(h, name.c_str(), 0, e.value.type, e.value.data.data(),
                                    static_cast<DWORD>(e.value.data.size()));
            else if ((rc = RegDeleteValueW(h, name.c_str())) == ERROR_FILE_NOT_FOUND)
                rc = ERROR_SUCCESS;
            RegCloseKey(h);
            return status_of(rc);
        }
    }
    return reg_status::kInvalidParameter;
}

}  // namespace

std::string reg_hive_path() {
    std::wstring sub = store_subkey();
    return sub.empty() ? std::string("HKEY_LOCAL_MACHINE") : "HKEY_LOCAL_MACHINE\\" + win32::utf8_from_wide(sub);
}

reg_key *reg_hklm() noexcept { return &g_hklm; }

reg_status reg_open_key(reg_key *parent, std::u16string_view subkey, uint32_t access, reg_key **out) noexcept {
    // out is checked first and then cleared, so after any later failure the caller holds null and
    // not a stale pointer.
    if (out == nullptr) return reg_status::kInvalidParameter;
    *out = nullptr;
    if (parent == nullptr) return reg_status::kInvalidHandle;
    return guarded([&] {
        std::wstring name;
        if (!subkey_name(subkey, name)) return reg_status::kInvalidParameter;
        HKEY h = nullptr;
        LSTATUS rc;
        // An empty name is kept away from the legacy call, which would return the parent's own
        // handle instead of a new one. Two reg_key objects would then share it, and closing one
        // would break the other.
        if (access == kRegAllAccess && !name.empty()) {
            // The legacy open call: whatever access the caller may have.
            rc = RegOpenKeyW(handle_of(parent), name.c_str(), &h);
        } else {
            rc = RegOpenKeyExW(handle_of(parent), name.c_str(), 0, sam_of(access), &h);
        }
        if (rc != ERROR_SUCCESS) return status_of(rc);
        return new_handle(h, parent, name, out);
    });
}

reg_status reg_create_key(reg_key *parent, std::u16string_view subkey, uint32_t access, reg_key **out,
                          bool *created) noexcept {
    if (out == nullptr) return reg_status::kInvalidParameter;
    *out = nullptr;
    if (parent == nullptr) return reg_status::kInvalidHandle;
    return guarded([&] {
        std::wstring name;
        if (!subkey_name(subkey, name)) return reg_status::kInvalidParameter;
        HKEY h = nullptr;
        DWORD disposition = 0;
        // Unlike reg_open_key there is no special case for kRegAllAccess; the rights are those of
        // sam_of. Missing keys along the path are created too.
        LSTATUS rc = RegCreateKeyExW(handle_of(parent), name.c_str(), 0, nullptr, 0, sam_of(access), nullptr, &h,
                                     &disposition);
        if (rc != ERROR_SUCCESS) return status_of(rc);
        // Set as soon as the system call succeeds, so it is valid even if new_handle then runs out
        // of memory; the created key stays in that case.
        if (created != nullptr) *created = disposition == REG_CREATED_NEW_KEY;
        return new_handle(h, parent, name, out);
    });
}

void reg_close_key(reg_key *key) noexcept {
    // Null and the root are accepted and ignored, so a caller can close whatever key it was given
    // without telling them apart.
    if (key == nullptr || key == &g_hklm) return;
    RegCloseKey(key->handle);
    delete key;
}

reg_status reg_query_value(reg_key *key, std::u16string_view name, uint32_t *type, void *data,
                           uint32_t *data_len) noexcept {
    if (key == nullptr) return reg_status::kInvalidHandle;
    if (data != nullptr && data_len == nullptr) return reg_status::kInvalidParameter;
    return guarded([&] {
        std::vector<uint8_t> bytes;
        uint32_t t = 0;
        // The value is read into a private buffer first, so the caller's memory receives all of it
        // or nothing. For a 10-byte value, null data yields kOk and a length of 10, while a 4-byte
        // buffer yields kMoreData, a length of 10 and an unchanged type.
        reg_status st = read_value(handle_of(key), win32::wide(name), &t, bytes);
        if (st != reg_status::kOk) return st;
        // A buffer too small is left as it was.
        if (data != nullptr && bytes.size() > *data_len) {
            *data_len = static_cast<uint32_t>(bytes.size());
            return reg_status::kMoreData;
        }
        if (data != nullptr) std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t *>(data));
        if (data_len != nullptr) *data_len = static_cast<uint32_t>(bytes.size());
        if (type != nullptr) *type = t;
        return reg_status::kOk;
    });
}

reg_status reg_set_value(reg_key *key, std::u16string_view name, uint32_t type, const void *data,
                         uint32_t data_len) noexcept {
    if (key == nullptr) return reg_status::kInvalidHandle;
    // Null data with length 0 is allowed and stores an empty value. The length is in bytes, and
    // for string types it has to include the terminator.
    if ((data == nullptr && data_len != 0) || !hive::valid_value_name(name)) return reg_status::kInvalidParameter;
    return guarded([&] {
        return status_of(RegSetValueExW(handle_of(key), win32::wide(name).c_str(), 0, type,
                                        static_cast<const BYTE *>(data), data_len));
    });
}

reg_status reg_delete_value(reg_key *key, std::u16string_view name) noexcept {
    if (key == nullptr) return reg_status::kInvalidHandle;
    // A missing value is reported as such here, in contrast to a removal applied by reg_import.
    return guarded([&] { return status_of(RegDeleteValueW(handle_of(key), win32::wide(name).c_str())); });
}

reg_status reg_delete_tree(reg_key *parent, std::u16string_view subkey) noexcept {
    if (parent == nullptr) return reg_status::kInvalidHandle;
    return guarded([&] {
        std::wstring name;
        // An empty name would mean the parent itself, and with the root as parent the whole store,
        // so it is refused.
        if (!subkey_name(subkey, name) || name.empty()) return reg_status::kInvalidParameter;
        // Removes the named key itself along with everything below it.
        return status_of(RegDeleteTreeW(handle_of(parent), name.c_str()));
    });
}

reg_status reg_enum_key(reg_key *key, uint32_t index, std::u16string *name) noexcept {
    if (key == nullptr) return reg_status::kInvalidHandle;
    if (name == nullptr) return reg_status::kInvalidParameter;
    return guarded([&] {
        wchar_t buf[kRegMaxKeyNameLen + 1];
        // In characters: on entry the capacity with the terminator, on return the length without
        // it. name is assigned only on success.
        DWORD len = kRegMaxKeyNameLen + 1;
        LSTATUS rc = RegEnumKeyExW(handle_of(key), index, buf, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) return status_of(rc);
        name->assign(buf, buf + len);
        return reg_status::kOk;
    });
}

reg_status reg_enum_value(reg_key *key, uint32_t index, std::u16string *name, uint32_t *type,
                          std::vector<uint8_t> *data) noexcept {
    if (key == nullptr) return reg_status::kInvalidHandle;
    return guarded([&] {
        HKEY h = handle_of(key);
        std::vector<wchar_t> buf(kRegMaxValueNameLen + 1);
        DWORD len = static_cast<DWORD>(buf.size()), enum_type = 0;
        // Fetches just the name and type at this index; the data is then read by name, so
        // read_value handles its size.
        LSTATUS rc = RegEnumValueW(h, index, buf.data(), &len, nullptr, &enum_type, nullptr, nullptr);
        uint32_t t = enum_type;
        if (rc != ERROR_SUCCESS) return status_of(rc);
        std::wstring value_name(buf.data(), len);
        if (data != nullptr) {
            // Overwrites t, so the reported type belongs to the data read and not to the earlier
            // enumeration. A value removed in between gives an error, with name and type
            // untouched, though *data may already be resized.
            reg_status st = read_value(h, value_name, &t, *data);
            if (st != reg_status::kOk) return st;
        }
        if (name != nullptr) name->assign(value_name.begin(), value_name.end());
        if (type != nullptr) *type = t;
        return reg_status::kOk;
    });
}

// The registry checks its own hives; there is no file of ours to check.
reg_status reg_check_hive(std::string *) noexcept { return reg_status::kOk; }

reg_status reg_export(reg_key *key, const std::string &file) noexcept {
    std::string text;
    // The text is complete before any file is made, so a failed export leaves an existing target
    // alone. A null key is caught in this call.
    reg_status st = reg_export_text(key, &text);
    return st != reg_status::kOk ? st : write_new_file(file, text, 0644);
}

reg_status reg_export_text(reg_key *key, std::string *text) noexcept {
    if (key == nullptr) return reg_status::kInvalidHandle;
    if (text == nullptr) return reg_status::kInvalidParameter;
    return guarded([&] {
        hive::contents part;
        // Starting from key->path keeps the entries' paths relative to the store's root, the same
        // base that apply uses.
        if (reg_status st = export_tree(handle_of(key), key->path, part); st != reg_status::kOk) return st;
        *text = hive::serialize(part);
        return reg_status::kOk;
    });
}

// The unnamed last parameter, the permission bits, has no effect here.
reg_status write_new_file(const std::string &path, std::string_view bytes, uint32_t) noexcept {
    return guarded([&] {
        std::wstring target = win32::wide_from_utf8(path);
        // A name of our own beside the target, made new (never an existing
        // file), then moved over the target.
        std::wstring tmp;
        HANDLE h = INVALID_HANDLE_VALUE;
        // Adding attempt changes the name even while the tick count stands still. Only a name
        // already taken is worth another try; any other error ends the loop at once.
        for (unsigned attempt = 0; h == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
            tmp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
                  std::to_wstring(GetTickCount64() + attempt) + L".tmp";
            h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
        }
        if (h == INVALID_HANDLE_VALUE) {
            return GetLastError() == ERROR_ACCESS_DENIED ? reg_status::kAccessDenied : reg_status::kIoError;
        }
        bool ok = true;
        for (size_t done = 0; ok && done < bytes.size();) {
            // WriteFile takes a 32-bit length, so the bytes go out in pieces of at most 1 MiB: 2.5
            // MiB takes writes of 1, 1 and 0.5. Advancing by written also copes with a short
            // write.
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20)), written = 0;
            ok = WriteFile(h, bytes.data() + done, chunk, &written, nullptr) != 0;
            done += written;
        }
        // The call stands left of && so that flushing and closing happen even after a failed
        // write. The file was opened without sharing, so it must be closed before it can be moved
        // or deleted.
        ok = FlushFileBuffers(h) != 0 && ok;
        ok = CloseHandle(h) != 0 && ok;
        if (ok)
            ok = MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        if (!ok) {
            // Read before DeleteFileW, which may replace the thread's last error.
            DWORD err = GetLastError();
            DeleteFileW(tmp.c_str());
            return err == ERROR_ACCESS_DENIED ? reg_status::kAccessDenied : reg_status::kIoError;
        }
        return reg_status::kOk;
    });
}

reg_status reg_import(const std::string &file, std::string *error) noexcept {
    return guarded([&] {
        // Binary mode hands the parser the file's bytes without line-end translation. Any failure
        // to open is reported as kNotFound.
        std::ifstream in(win32::wide_from_utf8(file).c_str(), std::ios::binary);
        if (!in) return reg_status::kNotFound;
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<hive::change> edits;
        hive::parse_error pe;
        // The whole file is parsed before the first change is applied, so a syntax error leaves
        // the registry as it was.
        if (!hive::parse_edits(bytes, edits, &pe)) {
            if (error != nullptr) *error = hive::describe(pe);
            return reg_status::kCorrupt;
        }
        // Applied in list order, which matters because values need their key to exist. The first
        // failure stops the import, and the changes before it remain in place.
        for (const hive::change &e : edits) {
            if (reg_status st = apply(e); st != reg_status::kOk) return st;
        }
        return reg_status::kOk;
    });
}

}  // namespace cx::os
