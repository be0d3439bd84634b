#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "platform/file_flags.h"
#include "platform/system.h"

#include "platform/win32/internal.h"

namespace cx::os {

namespace {

// Volume and file index of a file: the same pair is the same file. No access
// is asked for, so that files open elsewhere, and folders, can be read too.
bool file_identity(const std::wstring &path, BY_HANDLE_FILE_INFORMATION *info) {
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
}

}  // namespace

// False as well when either path cannot be opened, so a missing file does not even match itself.
bool same_file(const std::string &a, const std::string &b) {
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    return file_identity(win32::wide_from_utf8(a), &ia) && file_identity(win32::wide_from_utf8(b), &ib) &&
           ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

int open_file(const std::string &path, int flags, int mode) {
    return _wopen(win32::wide_from_utf8(path).c_str(), flags, mode);
}

int remove_file(const std::string &path) { return _wunlink(win32::wide_from_utf8(path).c_str()); }

int rename_file(const std::string &from, const std::string &to) {
    return _wrename(win32::wide_from_utf8(from).c_str(), win32::wide_from_utf8(to).c_str());
}

anchored_path make_anchored_path(const std::string &base, const std::string &below) {
    return anchored_path{base, below, join_path(base, below)};
}

namespace {

// Only regular files are read or appended to; *size receives the size.
int regular_or_refused(int fd, int64_t *size) {
    struct _stat64 st {};
    if (fd < 0) return -1;
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        _close(fd);
        return -1;
    }
    *size = st.st_size;
    return fd;
}

}  // namespace

// The folders' access lists keep other accounts out; the file is opened by name.
int open_append_anchored(const anchored_path &path, int64_t *size) {
    const int flags = _O_RDWR | _O_APPEND | _O_CREAT | kOpenPrivate;
    int fd = open_file(path.full, flags, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        std::error_code ec;
        // The error is dropped because the second open decides the result.
        std::filesystem::create_directories(fs_path(dir_of(path.full)), ec);
        fd = open_file(path.full, flags, _S_IREAD | _S_IWRITE);
    }
    return regular_or_refused(fd, size);
}

int open_append_anchored(const anchored_path &path, int64_t, file_end *end) {
    int fd = open_append_anchored(path, &end->size);
    unsigned char last = 0;
    end->last = fd >= 0 && end->size > 0 && _lseeki64(fd, end->size - 1, SEEK_SET) >= 0 && _read(fd, &last, 1) == 1
                    ? last
                    : -1;
    return fd;
}

int make_anchored_folders(const anchored_path &path) {
    std::error_code ec;
    std::filesystem::create_directories(fs_path(dir_of(path.full)), ec);
    return ec ? -1 : 0;
}

int open_read_anchored(const anchored_path &path, int64_t *size) {
    return regular_or_refused(open_file(path.full, _O_RDONLY | kOpenPrivate), size);
}

// The caller's fd is gone whatever happens; use only the returned one.
int reopen_rotated(const anchored_path &path, int fd, const char *suffix, int64_t *size) {
    // An open file cannot be renamed here: closed first.
    _close(fd);
    // _wrename fails when the target exists, so the earlier rotated file goes first. If the rename
    // fails, the append open picks up the old file again and *size is its present length.
    remove_file(path.full + suffix);
    rename_file(path.full, path.full + suffix);
    return open_append_anchored(path, size);
}

int remove_anchored(const anchored_path &path, const char *suffix) { return remove_file(path.full + suffix); }

}  // namespace cx::os
