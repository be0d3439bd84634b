#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cx::os {

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

int open_file(const std::string &path, int flags, int mode) { return ::open(path.c_str(), flags, mode); }

int remove_file(const std::string &path) { return ::unlink(path.c_str()); }

int rename_file(const std::string &from, const std::string &to) { return ::rename(from.c_str(), to.c_str()); }

}  // namespace cx::os
