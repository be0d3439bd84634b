#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "platform/win32/internal.h"

namespace cx::os {

namespace {

// Volume and file index of a file: the same pair is the same file. No access
// is asked for, so that files open elsewhere, and folders, can be read too.
bool file_identity(const std::wstring &path, BY_HANDLE_FILE_INFORMATION *info) {
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
}

}  // namespace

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

}  // namespace cx::os
