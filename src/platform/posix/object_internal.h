// Private to the POSIX named objects: the verified object folder, the object
// files, and the descriptors the objects keep between calls.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/named_object.h"

namespace cx::os {

enum class object_kind : uint32_t { any = 0, mutex = 1, event = 2 };

// The file: magic, version, kind, manual reset, then the event's state word.
inline constexpr size_t kObjectLen = 32;
inline constexpr off_t kStateOffset = 16;
// What open_object_file reports for a file that is no whole object of ours
// (cut short, of an older layout, or one another account could change);
// callers see EINVAL.
inline constexpr int kNotAnObject = -1;

void set_error(int *error, int value);

// The object's file name: the name without its "Global\" prefix; false for
// anything that could reach outside the folder or clash with a temporary.
bool object_file_name(std::string_view name, std::string &out);

uid_t daemon_uid();

struct file_id {
    uint64_t dev = 0, ino = 0;
    bool operator==(const file_id &) const = default;
};
file_id id_of(const struct stat &st);

// Opens runtime/global as a verified folder; create makes the missing
// folders where this process may (root, or the runtime folder's owner).
// EPERM: a folder another account owns or may write; ELOOP/ENOTDIR: a link
// or not a folder; ENOENT: not made yet. *problem names the folder refused.
int open_object_dir(const std::string &runtime, bool create, int *error, std::string *problem);

// Opens the object file in the verified folder, checks that no other account
// can change it and that it is whole and of the kind asked for. Writable is
// asked only of files this process may write anyway.
int open_object_file(int gfd, const std::string &file, object_kind kind, bool want_write, int *error,
                     struct stat *st_out = nullptr, uint32_t *manual_reset = nullptr);

// A new object file, whole before any other process can see it: filled under
// a temporary name, then linked into place (a race's loser opens the
// winner's) or, to replace a file, renamed over it. before_link(fd, ctx)
// runs on the filled file.
int make_object_file(int gfd, const std::string &file, object_kind kind, bool manual_reset, bool initially_set,
                     bool replace, int *error, void (*before_link)(int fd, void *ctx) = nullptr,
                     void *ctx = nullptr);

// Whether path still names the file id: one fstatat.
bool still_names(const std::string &path, file_id id);

// A descriptor the library opened and keeps between calls. A host may close
// any descriptor and reuse its number, even for the very same file, so a
// kept one is told ours by its file (device, inode) and by a mark in its
// open file description: the file offset, which these objects never use
// otherwise (they read and write with pread and pwrite), set to a random
// value when the descriptor is opened. A descriptor that is no longer ours
// is forgotten, never closed, locked or written.
struct owned_fd {
    int fd = -1;
    file_id id;
    off_t mark = 0;
};
// Marks fd (just opened by us) as ours; false when it cannot be marked.
bool own_fd(owned_fd &out, int fd);
// True when o.fd is still the descriptor we opened; *st gets its fstat.
bool is_own(const owned_fd &o, struct stat *st = nullptr);
// Closes o.fd when it is still ours, forgets it in any case.
void let_go(owned_fd &o);

// The folder and file of a named object, verified and opened (or made).
// fd -1 with a true result: the object is not made yet and this process may
// not make it (the folders are missing); the handle finds it at its use.
struct opened_object {
    int fd = -1;
    uint32_t manual_reset = 0;
    file_id id;
};
bool create_or_open_file(std::string_view name, object_kind kind, bool manual_reset, bool initially_set,
                         bool want_write, bool may_create, int *error, bool *existed, std::string &file,
                         std::string &runtime, opened_object &out,
                         void (*before_link)(int fd, void *ctx) = nullptr, void *ctx = nullptr);

uint64_t deadline_of(uint32_t timeout_ms);
void sleep_ns(uint64_t ns);

// The two kinds behind a handle (named_mutex.cc, named_event.cc).
struct mutex_entry;
struct event_state;
struct named_object_shared {
    object_kind kind;
    mutex_entry *mutex = nullptr;
    event_state *event = nullptr;
};
void mutex_drop(mutex_entry *e) noexcept;
void event_close(event_state *ev) noexcept;
void mutex_fork_handlers() noexcept;

}  // namespace cx::os
