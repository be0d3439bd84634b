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
// the missing folders of `below` (0755) whatever the umask. A link anywhere in
// `below`, or anything but a regular file, is refused. The descriptor and
// the file's size in *size, or -1 with errno set.
int open_append_anchored(const anchored_path &path, int64_t *size);
// A file of lines that the holder of the writers' lock appends to, kept
// open between lines: the file and its folder as the last walk of its path
// found them. A line takes the kept file while the name in the kept folder
// still names it, for a tenth of a second after the walk; the path is then
// walked again, so that a folder moved away, or a trusted link root
// re-pointed, is followed within that time. A descriptor of the host's that
// took a kept one's number is neither written to nor closed. The Windows
// build keeps nothing: there an open file stands in another writer's rename.
class lines_file {
  public:
    lines_file() = default;
    lines_file(const lines_file &) = delete;
    lines_file &operator=(const lines_file &) = delete;
    ~lines_file() { close(); }

    // The file's descriptor (this object's) and its size, or -1 with errno
    // set: the kept one, or (with keep false, or none kept) opened as
    // open_append_anchored does, and kept when `keep`.
    int open(const anchored_path &path, bool keep, int64_t *size);
    // reopen_rotated on the open file; its successor is not kept.
    int rotate(const anchored_path &path, const char *suffix, int64_t *size);
    void close_unless_kept() {
        if (!kept_) close();
    }
    void close();

  private:
    struct file_id {
        uint64_t dev = 0, ino = 0;
        bool operator==(const file_id &) const = default;
    };
    bool still_named(const anchored_path &path, int64_t *size) const;
    int open_kept(const anchored_path &path, int64_t *size);

    int fd_ = -1;
    int dir_ = -1;  // the file's folder, when kept
    bool kept_ = false;
    file_id file_, folder_;
    uint64_t walk_again_ns_ = 0;
};
// Makes the missing folders of `below` (0755 whatever the umask), following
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
// Cuts what follows the last line feed of the file open as fd (read and
// write) of `size` bytes, when its last byte is not a line feed: the end of a
// line whose writer died in the middle of it. One read of the last byte when
// the file ends whole. Returns the size afterwards.
int64_t cut_unfinished_line(int fd, int64_t size);

// A UTF-8 path as std::filesystem takes it on every system.
inline std::filesystem::path fs_path(const std::string &utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace cx::os
