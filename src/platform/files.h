// Facts about files the C runtime does not give alike on every system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace cx::os {

// True when both paths name one existing file (device and inode; on Windows
// volume serial number and file index), links and other names included.
// False when either cannot be opened.
bool same_file(const std::string &a, const std::string &b);

// open(), unlink() and rename() of UTF-8 paths. Windows' narrow calls would
// read them in the ANSI code page; there the wide ones are used.
int open_file(const std::string &path, int flags, int mode = 0);
int remove_file(const std::string &path);
int rename_file(const std::string &from, const std::string &to);

// A file below a folder that is taken as it is (base: the executable's own
// folder), reached through folders and a name (below, '/'-separated) in which
// no link is followed, because another account may have planted one there.
struct anchored_path {
    std::string base;
    std::string below;
    std::string full;  // base '/' below
};
anchored_path make_anchored_path(const std::string &base, const std::string &below);

// Opens an anchored file for reading and appending, creating it (0644) and
// the missing folders of `below` (0755). The umask and a folder's default
// access list narrow those modes as for any new file; nothing widens them
// afterwards, so no file made here is writable by other accounts. A link
// anywhere in `below`, or anything but a regular file, is refused. The
// descriptor and the file's size in *size, or -1 with errno set.
int open_append_anchored(const anchored_path &path, int64_t *size);
// The end of a file: its size and its last byte (-1 when it is empty).
struct file_end {
    int64_t size = 0;
    int last = -1;
};
// The same open, giving the file's end. `near` is where the end is likely
// to be (where this process's last write to the file ended; 0 when
// unknown): a file that ends a little past it gives its end in one read.
int open_append_anchored(const anchored_path &path, int64_t near, file_end *end);
// Makes the missing folders of `below` (0755, narrowed as above), following
// no link. 0 when they are all there, or -1 with errno set.
int make_anchored_folders(const anchored_path &path);
// Opens an anchored file for reading only, with the same refusals; nothing
// is made.
int open_read_anchored(const anchored_path &path, int64_t *size);
// Rotation: moves the anchored file open as fd to its name plus suffix,
// replacing what is there and following no link (errors ignored; nothing
// moves when the name no longer names fd's file), closes fd, and opens the
// file anew as open_append_anchored does. The new descriptor, or -1.
int reopen_rotated(const anchored_path &path, int fd, const char *suffix, int64_t *size);
// Removes the anchored file's name plus suffix (may be ""), following no link.
int remove_anchored(const anchored_path &path, const char *suffix);
// A UTF-8 path as std::filesystem takes it on every system.
inline std::filesystem::path fs_path(const std::string &utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace cx::os
