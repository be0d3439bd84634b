// Machine-wide mutexes and events as the system's own Global\ objects.
#include "platform/named_object.h"

#include <errno.h>

#include <utility>

#include "platform/win32/internal.h"

namespace cx::os {

// A handle's object is the system's handle itself.
struct named_object_shared {
    HANDLE handle;
};

namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";

// Every account may wait on the objects and change their state; the other
// rights (changing the access list or the owner) stay with the system
// account and administrators.
constexpr wchar_t kMutexSddl[] = L"D:P(A;;0x001F0001;;;SY)(A;;0x001F0001;;;BA)(A;;0x00100001;;;WD)";
constexpr wchar_t kEventSddl[] = L"D:P(A;;0x001F0003;;;SY)(A;;0x001F0003;;;BA)(A;;0x00100002;;;WD)";
// What a process that opens or finds an existing object asks for.
constexpr DWORD kMutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;
constexpr DWORD kEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;

void set_error(int *error, int value) {
    if (error != nullptr) *error = value;
}

// The errno value that stands for a system error of these calls.
int errno_of(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
            return EACCES;
        case ERROR_INVALID_HANDLE:  // the name belongs to an object of another kind
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return EINVAL;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
            return ENOMEM;
        default:
            return EIO;
    }
}

// "Global\NAME" (with this runtime folder's scope) for NAME or "Global\NAME";
// empty for a name the namespace cannot hold.
bool object_name(std::string_view name, std::wstring &out) {
    if (name.size() >= kGlobalPrefix.size() &&
        CompareStringOrdinal(win32::wide_from_utf8(name.substr(0, kGlobalPrefix.size())).c_str(), -1, L"Global\\",
                             -1, TRUE) == CSTR_EQUAL)
        name.remove_prefix(kGlobalPrefix.size());
    if (name.empty() || name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return false;
    out = L"Global\\" + win32::name_scope() + win32::wide_from_utf8(name);
    return out.size() < MAX_PATH;
}

named_object_shared *wrap(HANDLE h, int *error) {
    if (h == nullptr) {
        set_error(error, errno_of(GetLastError()));
        return nullptr;
    }
    auto *obj = new (std::nothrow) named_object_shared{h};
    if (obj == nullptr) {
        CloseHandle(h);
        set_error(error, ENOMEM);
    }
    return obj;
}

// Runs body; an allocation that fails inside it is ENOMEM and no object.
template <typename Body>
named_object_shared *guarded(int *error, Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error(error, ENOMEM);
        return nullptr;
    }
}

// Creates the object, or opens an existing one with the restricted rights.
template <typename Create>
named_object_shared *create_named(std::string_view name, const wchar_t *sddl, int *error, bool *existed,
                                  Create &&create) noexcept {
    if (existed != nullptr) *existed = false;
    return guarded(error, [&]() -> named_object_shared * {
        std::wstring wname;
        if (!name.empty() && !object_name(name, wname)) {
            set_error(error, EINVAL);
            return nullptr;
        }
        win32::security_descriptor sd(sddl);
        if (!sd.valid()) {
            set_error(error, errno_of(GetLastError()));
            return nullptr;
        }
        HANDLE h = create(sd.attributes(), name.empty() ? nullptr : wname.c_str());
        DWORD err = GetLastError();
        if (h != nullptr && existed != nullptr) *existed = err == ERROR_ALREADY_EXISTS;
        SetLastError(err);
        return wrap(h, error);
    });
}

template <typename Open>
named_object_shared *open_named(std::string_view name, int *error, Open &&open) noexcept {
    return guarded(error, [&]() -> named_object_shared * {
        std::wstring wname;
        if (!object_name(name, wname)) {
            set_error(error, EINVAL);
            return nullptr;
        }
        return wrap(open(wname.c_str()), error);
    });
}

wait_result wait_handle(HANDLE h, uint32_t timeout_ms) {
    switch (WaitForSingleObject(h, timeout_ms)) {
        case WAIT_OBJECT_0:
            return wait_result::signalled;
        case WAIT_ABANDONED:
            return wait_result::abandoned;
        case WAIT_TIMEOUT:
            return wait_result::timeout;
        default:
            return wait_result::failed;
    }
}

}  // namespace

std::string named_object_dir() { return "Global"; }

// The kernel's namespace needs no check of ours.
bool named_object_dir_trusted(std::string *) noexcept { return true; }

void named_object_fork_init() noexcept {}

bool named_object_can_open(std::string_view name) noexcept {
    try {
        std::wstring wname;
        if (!object_name(name, wname)) return false;
        HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, wname.c_str());
        if (h == nullptr) h = OpenEventW(SYNCHRONIZE, FALSE, wname.c_str());
        if (h == nullptr) return false;
        CloseHandle(h);
        return true;
    } catch (...) {
        return false;
    }
}

// A Windows object ends with its last handle; nothing outlives a process.
bool named_object_remove(std::string_view, int *error) noexcept {
    if (error != nullptr) *error = ENOSYS;
    return false;
}

namespace detail {

void named_handle::close() noexcept {
    if (obj_ == nullptr) return;
    CloseHandle(obj_->handle);
    delete std::exchange(obj_, nullptr);
}

}  // namespace detail

named_mutex named_mutex::create(std::string_view name, int *error, bool *existed) noexcept {
    return named_mutex(
        create_named(name, kMutexSddl, error, existed, [](SECURITY_ATTRIBUTES *sa, const wchar_t *n) {
            return CreateMutexExW(sa, n, 0, kMutexAccess);
        }));
}

named_mutex named_mutex::open(std::string_view name, int *error) noexcept {
    return named_mutex(
        open_named(name, error, [](const wchar_t *n) { return OpenMutexW(kMutexAccess, FALSE, n); }));
}

wait_result named_mutex::wait(uint32_t timeout_ms) noexcept {
    return obj_ == nullptr ? wait_result::failed : wait_handle(obj_->handle, timeout_ms);
}

bool named_mutex::release() noexcept { return obj_ != nullptr && ReleaseMutex(obj_->handle) != 0; }

named_event named_event::create(std::string_view name, bool manual_reset, bool initially_set, int *error,
                                bool *existed) noexcept {
    DWORD flags = (manual_reset ? CREATE_EVENT_MANUAL_RESET : 0) | (initially_set ? CREATE_EVENT_INITIAL_SET : 0);
    return named_event(
        create_named(name, kEventSddl, error, existed, [flags](SECURITY_ATTRIBUTES *sa, const wchar_t *n) {
            return CreateEventExW(sa, n, flags, kEventAccess);
        }));
}

named_event named_event::open(std::string_view name, int *error) noexcept {
    return named_event(
        open_named(name, error, [](const wchar_t *n) { return OpenEventW(kEventAccess, FALSE, n); }));
}

wait_result named_event::wait(uint32_t timeout_ms) noexcept {
    return obj_ == nullptr ? wait_result::failed : wait_handle(obj_->handle, timeout_ms);
}

bool named_event::set() noexcept { return obj_ != nullptr && SetEvent(obj_->handle) != 0; }

bool named_event::reset() noexcept { return obj_ != nullptr && ResetEvent(obj_->handle) != 0; }

}  // namespace cx::os
