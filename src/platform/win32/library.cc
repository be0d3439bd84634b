#include "platform/library.h"

#include "platform/files.h"
#include "platform/win32/internal.h"

namespace cx::os {

bool load_library_if_mapped(const std::string &path, const void *symbol) {
    HMODULE mapped = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(symbol), &mapped))
        return false;
    wchar_t mapped_path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(mapped, mapped_path, sizeof mapped_path / sizeof mapped_path[0]);
    if (n == 0 || n >= sizeof mapped_path / sizeof mapped_path[0]) return false;
    if (!same_file(path, win32::utf8_from_wide(std::wstring_view(mapped_path, n)))) return false;
    // The same file as the module already mapped: one more reference to that
    // module, never given back. Nothing is looked up by name, so no search
    // can map another file.
    HMODULE again = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(symbol), &again) != 0;
}

std::string module_dir_of(const void *address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return {};
    wchar_t file[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(module, file, sizeof file / sizeof file[0]);
    if (n == 0 || n >= sizeof file / sizeof file[0]) return {};
    std::wstring_view whole(file, n);
    size_t slash = whole.find_last_of(L"\\/");
    return slash == std::wstring_view::npos ? std::string() : win32::utf8_from_wide(whole.substr(0, slash));
}

void *load_library(const char *name) {
    std::wstring path = win32::wide_from_utf8(name);
    // A bare name would go through the default search, the working folder
    // and PATH among it.
    const bool absolute = path.size() > 2 && ((path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
                                              (path[0] == L'\\' && path[1] == L'\\'));
    if (!absolute) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void *library_symbol(void *library, const char *symbol) {
    if (library == nullptr) return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), symbol));
}

bool pin_module_of(const void *address) {
    HMODULE module = nullptr;
    // A pinned module stays loaded until the process ends, whatever
    // FreeLibrary calls follow.
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              static_cast<LPCWSTR>(address), &module) != 0;
}

}  // namespace cx::os
