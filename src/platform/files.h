// Facts about files the C runtime does not give alike on every system.
#pragma once

#include <string>

namespace cx::os {

// True when both paths name one existing file (device and inode; on Windows
// volume serial number and file index), links and other names included.
// False when either cannot be opened.
bool same_file(const std::string &a, const std::string &b);

}  // namespace cx::os
