// Facts about files the C runtime does not give alike on every system.
#pragma once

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

// A UTF-8 path as std::filesystem takes it on every system.
inline std::filesystem::path fs_path(const std::string &utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace cx::os
