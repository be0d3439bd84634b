#include "platform/library.h"

#include "platform/win32/internal.h"

namespace cx::os {

namespace {

// Volume and file index of a file: the same pair is the same file.
bool file_identity(const std::wstring &path, BY_HANDLE_FILE_INFORMATION *info) {
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
}

}  // namespace

bool load_library_if_mapped(const std::string &path, const void *symbol) {
    HMODULE mapped = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(symbol), &mapped))
        return false;
    wchar_t mapped_path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(mapped, mapped_path, sizeof mapped_path / sizeof mapped_path[0]);
    if (n == 0 || n >= sizeof mapped_path / sizeof mapped_path[0]) return false;
    BY_HANDLE_FILE_INFORMATION wanted{}, have{};
    if (!file_identity(win32::wide_from_utf8(path), &wanted) || !file_identity(mapped_path, &have))
        return false;
    if (wanted.dwVolumeSerialNumber != have.dwVolumeSerialNumber ||
        wanted.nFileIndexHigh != have.nFileIndexHigh || wanted.nFileIndexLow != have.nFileIndexLow)
        return false;
    // The same file as the module already mapped: the loader only counts
    // another reference to it, which is never given back.
    return LoadLibraryA(path.c_str()) != nullptr;
}

}  // namespace cx::os
