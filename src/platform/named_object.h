// Machine-wide named mutexes and events ("Global\NAME" objects).
//
// Shaped after the Win32 calls (create-or-open, wait with a time-out, release,
// set, reset, close) so that a Win32 implementation can sit beside the POSIX
// one. Every process that names the same object shares it; a handle is
// per-process and closing it does not destroy the object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cx::os {

// A wait without a time limit.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class wait_result {
    signalled,  // the event was set, or the mutex is now owned by the caller
    // The mutex is owned by the caller; its last owner died holding it. On
    // POSIX systems only a thread of this process that ended holding it is
    // told apart: another process's death hands the mutex on as signalled,
    // since nothing another account can write decides what a waiter reads.
    abandoned,
    timeout,
    failed,
};

struct named_object_shared;

namespace detail {
// Shared part of both handle kinds: the mapped object, closed with the handle.
class named_handle {
public:
    named_handle() noexcept = default;
    named_handle(const named_handle &) = delete;
    named_handle &operator=(const named_handle &) = delete;
    named_handle(named_handle &&other) noexcept;
    named_handle &operator=(named_handle &&other) noexcept;
    ~named_handle();

    bool valid() const noexcept { return obj_ != nullptr; }
    explicit operator bool() const noexcept { return valid(); }
    // Closes this handle; the object lives on for other handles and processes.
    void close() noexcept;

protected:
    explicit named_handle(named_object_shared *obj) noexcept : obj_(obj) {}
    named_object_shared *obj_ = nullptr;
};
}  // namespace detail

// A recursive mutex, owned by one thread at a time like a Windows mutex: the
// owner may wait on it again and releases it as many times.
class named_mutex : public detail::named_handle {
public:
    named_mutex() noexcept = default;
    // Creates the mutex NAME without an owner, or opens it when it already
    // exists (*existed says which). An empty name makes a private mutex that
    // only this process and its children share. On failure the handle is
    // invalid and *error holds the errno value: EINVAL for a name that is not
    // a plain object name or belongs to an event, EACCES when the process may
    // not create machine-wide objects.
    // On POSIX systems, where only privileged processes make objects, a name
    // whose object folder is not made yet, by a process that may not make
    // it, gives a valid handle all the same: it finds the object at its first
    // use once it is there, and until then its waits take the part of this
    // process alone (no other process can hold an object that is not there).
    static named_mutex create(std::string_view name, int *error = nullptr, bool *existed = nullptr) noexcept;
    // Opens an existing mutex; ENOENT when there is none.
    static named_mutex open(std::string_view name, int *error = nullptr) noexcept;

    // Takes ownership, waiting at most timeout_ms milliseconds.
    wait_result wait(uint32_t timeout_ms = kInfinite) noexcept;
    // Gives up one level of ownership; false when the caller is not the owner.
    bool release() noexcept;

private:
    using named_handle::named_handle;
};

// An event, manual-reset (stays set until reset, wakes every waiter) or
// auto-reset (a successful wait resets it, one waiter passes per set).
// On POSIX systems a named event belongs to the account that made it: set(),
// reset() and the wait that resets an auto-reset event fail in a process
// that may not write it, and it reads as not set once the process that last
// set it has ended or closed that handle.
class named_event : public detail::named_handle {
public:
    named_event() noexcept = default;
    // Creates the event NAME, or opens it when it exists; the reset kind and
    // the initial state apply only to a new event, as on Windows. As for a
    // mutex, a POSIX handle made before the object folder exists finds the
    // event at its use; until then it reads as not set.
    static named_event create(std::string_view name, bool manual_reset, bool initially_set, int *error = nullptr,
                              bool *existed = nullptr) noexcept;
    static named_event open(std::string_view name, int *error = nullptr) noexcept;

    wait_result wait(uint32_t timeout_ms = kInfinite) noexcept;
    bool set() noexcept;
    bool reset() noexcept;

private:
    using named_handle::named_handle;
};

// True when an object of that name exists and can be opened by this process.
bool named_object_can_open(std::string_view name) noexcept;

// Removes the object NAME from the machine, as a switch made by create() is
// turned off: processes that hold it keep their handle, later opens fail.
// False with *error set on failure: ENOENT when there is none, EACCES when
// this process may not remove machine-wide objects (root or the runtime
// folder's owner may), ENOSYS where objects live only while a handle does.
bool named_object_remove(std::string_view name, int *error = nullptr) noexcept;

// The folder that holds the machine-wide objects: runtime_dir()/global.
std::string named_object_dir();

// False when the runtime folder, its pipe/ or global/ is one this process
// refuses to use (another account owns it or may write it, or it is a link);
// *problem then names it. A folder not made yet is no fault.
bool named_object_dir_trusted(std::string *problem = nullptr) noexcept;

// Registers the handlers that carry the mutexes' process-local state across
// fork(). Called at load before any other fork handler of the library: the
// last registered prepares first, and these locks are taken inside every
// other lock of the library, so they must be taken last.
void named_object_fork_init() noexcept;

}  // namespace cx::os
