// A file that readers read whole, without a lock, and writers replace whole:
// a writer makes the new content under a temporary name beside the file and
// renames it into place, so a reader sees the old file or the new one, never
// a mix. Writers serialise on "<file>.lock", which opens only for the
// accounts that may write the file, so concurrent writers never lose each
// other's changes and no other account can stall a reader or a writer.
// The settings store's hive file is one (POSIX only: on Windows the store is
// the system's registry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cx::os {

// Reads the whole file at path, of at most max_len bytes. False with errno
// set: ENOENT or ENOTDIR when there is no file, EFBIG when it is longer.
bool read_whole_file(const std::string &path, size_t max_len, std::string *bytes);

// One writer's read-change-replace of a file, under the writers' lock from
// begin() to the end of its life.
class file_update {
public:
    file_update() = default;
    file_update(const file_update &) = delete;
    file_update &operator=(const file_update &) = delete;
    ~file_update();

    // Takes the writers' lock of the file at path (a file reached through a
    // symbolic link is replaced where it lives, not by a file in place of the
    // link), removes the temporary file a writer that died left, and reads
    // the file, of at most max_len bytes; a missing file reads as empty.
    // False with errno set: EFBIG for a longer file, EACCES for an account
    // that may not write the file (or a lock file that is a link), EIO when
    // the lock cannot be had.
    bool begin(const std::string &path, size_t max_len);

    bool exists() const { return exists_; }
    const std::string &bytes() const { return bytes_; }

    // Replaces the file with bytes, keeping its owner, group and mode (0644
    // for a new file): made under a temporary name beside it, synced, renamed
    // over it, its folder synced. False with errno set.
    bool commit(std::string_view bytes);

private:
    std::string path_;
    int lock_fd_ = -1;
    bool exists_ = false;
    uint32_t mode_ = 0644;
    uint32_t uid_ = 0;
    uint32_t gid_ = 0;
    std::string bytes_;
};

// Writes bytes as a new file in path's place, for tools' output files: it is
// made under a temporary name in path's folder (exclusively, with mode's
// permission bits and never a set-uid, set-gid or sticky bit), synced and
// renamed over path. Neither a file that is there already, whoever made it,
// nor the target of a link at path is ever opened or written into. False
// with errno set.
bool replace_with_new_file(const std::string &path, std::string_view bytes, uint32_t mode);

// The permission bits (without set-uid, set-gid or sticky) of the plain file
// at path, or fallback when there is none there (a link is not followed).
uint32_t plain_file_mode(const std::string &path, uint32_t fallback);

}  // namespace cx::os
