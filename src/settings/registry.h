// The machine's settings store below HKEY_LOCAL_MACHINE, shaped like the
// Win32 registry calls (open, create, query, set, delete, enumerate, close)
// so that a Win32 build can put the real registry behind the same names.
//
// The POSIX store is one hive file in regedit's text format
// ("Windows Registry Editor Version 5.00"); its path is CXCRYPT_REGISTRY or
// /etc/calyxo/hklm.reg. Every call reads the file afresh and takes no lock;
// every change rewrites it whole through a temporary file and a rename, so a
// reader sees the old file or the new one, never a mix. Writers serialise on
// "<store>.lock", which opens only for the accounts that may write the store,
// so concurrent writers never lose each other's changes and no other account
// can stall a reader or a writer. A change keeps the file's owner, group and
// mode and every line it does not touch, comments included. Key paths and
// value names compare case-insensitively and keep the case they were created
// with. A missing file holds no keys; a malformed one reads as holding no
// keys and refuses changes (kRegCorrupt) rather than being overwritten.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cx::os {

// Outcomes, with the Win32 error numbers they stand for.
enum class reg_status : int32_t {
    kOk = 0,                 // ERROR_SUCCESS
    kNotFound = 2,           // ERROR_FILE_NOT_FOUND: no such key or value
    kAccessDenied = 5,       // ERROR_ACCESS_DENIED: handle lacks the access, or the file is not writable
    kInvalidHandle = 6,      // ERROR_INVALID_HANDLE
    kOutOfMemory = 14,       // ERROR_OUTOFMEMORY
    kInvalidParameter = 87,  // ERROR_INVALID_PARAMETER: bad path, name or buffer
    kMoreData = 234,         // ERROR_MORE_DATA: the caller's buffer is too small
    kNoMoreItems = 259,      // ERROR_NO_MORE_ITEMS: enumeration index past the end
    kCorrupt = 1009,         // ERROR_BADDB: the hive file is malformed
    kIoError = 1016,         // ERROR_REGISTRY_IO_FAILED: the hive file cannot be read or replaced
};

// Value types, with their Win32 numbers.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegDwordBigEndian = 5;
inline constexpr uint32_t kRegLink = 6;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

// Access rights of a key handle.
inline constexpr uint32_t kRegQueryValue = 0x0001;  // KEY_QUERY_VALUE (also enumeration)
inline constexpr uint32_t kRegSetValue = 0x0002;    // KEY_SET_VALUE (also subkey creation and deletion)
inline constexpr uint32_t kRegAllAccess = kRegQueryValue | kRegSetValue;

// Limits the store enforces on names, as Win32 does.
inline constexpr size_t kRegMaxKeyNameLen = 255;  // one path component, in UTF-16 units
inline constexpr size_t kRegMaxValueNameLen = 16383;

// A key handle: the key's path below HKEY_LOCAL_MACHINE and the access it was
// opened with. Handles hold no file and no lock; the key they name may be
// deleted by someone else, and calls on it then give kNotFound.
struct reg_key;

// The predefined root handle HKEY_LOCAL_MACHINE (all access, never closed).
reg_key *reg_hklm() noexcept;

// Opens an existing subkey of parent (RegOpenKeyExW). An empty subkey opens
// parent itself anew. Path components are separated by '\'.
reg_status reg_open_key(reg_key *parent, std::u16string_view subkey, uint32_t access, reg_key **out) noexcept;

// Opens a subkey, creating it and any missing parent first (RegCreateKeyExW).
// *created, when given, tells whether the key was new.
reg_status reg_create_key(reg_key *parent, std::u16string_view subkey, uint32_t access, reg_key **out,
                          bool *created = nullptr) noexcept;

// Releases a handle (RegCloseKey); the root handle and null are ignored.
void reg_close_key(reg_key *key) noexcept;

// Reads a value (RegQueryValueExW); an empty name is the key's default value.
// type and data may be null. On entry *data_len is the size of data in bytes;
// on return it is the size of the stored data. A buffer that is too small
// gives kMoreData and is left untouched. data without data_len is
// kInvalidParameter. Text values come as stored: UTF-16LE code units.
reg_status reg_query_value(reg_key *key, std::u16string_view name, uint32_t *type, void *data,
                           uint32_t *data_len) noexcept;

// Writes a value, replacing any value of that name (RegSetValueExW).
reg_status reg_set_value(reg_key *key, std::u16string_view name, uint32_t type, const void *data,
                         uint32_t data_len) noexcept;

// Removes a value (RegDeleteValueW).
reg_status reg_delete_value(reg_key *key, std::u16string_view name) noexcept;

// Removes a subkey with everything below it (RegDeleteTreeW). The root
// itself cannot be removed.
reg_status reg_delete_tree(reg_key *parent, std::u16string_view subkey) noexcept;

// Enumeration by index, in the order the hive file keeps (RegEnumKeyExW,
// RegEnumValueW); kNoMoreItems past the end. Each call reads the file
// afresh, so indexes shift when someone changes the key meanwhile.
reg_status reg_enum_key(reg_key *key, uint32_t index, std::u16string *name) noexcept;
reg_status reg_enum_value(reg_key *key, uint32_t index, std::u16string *name, uint32_t *type,
                          std::vector<uint8_t> *data) noexcept;

// --- Hive files, for tools and tests (no Win32 counterpart needed) ---

// The hive file the calls above use.
std::string reg_hive_path();

// Checks the hive file; kOk for a missing or well-formed file, kCorrupt with a
// line number and reason in *error for a malformed one.
reg_status reg_check_hive(std::string *error) noexcept;

// Writes the subkey (with everything below it) to a file in the hive's
// format, as regedit's export does: a new file in file's place, as
// write_new_file makes it, with the permission bits of a plain file that was
// there, else 0644.
reg_status reg_export(reg_key *key, const std::string &file) noexcept;
// What reg_export writes, as text, for a caller that writes it itself.
reg_status reg_export_text(reg_key *key, std::string *text) noexcept;

// Merges a file in the hive's format into the store (regedit's import): its
// keys and values are added or replaced, its deletions carried out. Keys
// outside HKEY_LOCAL_MACHINE are refused.
reg_status reg_import(const std::string &file, std::string *error) noexcept;

// Writes bytes as a new file in path's place, for tools' output files: it is
// made under a temporary name in path's folder (exclusively, with mode's
// permission bits and never a set-uid, set-gid or sticky bit), synced and
// renamed over path. Neither a file that is there already, whoever made it,
// nor the target of a link at path is ever opened or written into.
reg_status write_new_file(const std::string &path, std::string_view bytes, uint32_t mode) noexcept;

}  // namespace cx::os
