// Where the diagnostic files live: below the executable's folder. Shared by
// the log writer and by tools that show the paths.
#pragma once

#include <string>
#include <string_view>

namespace cx {

inline constexpr char kCryptdLogFileName[] = "CryptdLog.txt";
inline constexpr char kCryptdMsgFileName[] = "CryptdMsg.txt";

// The log folder of an executable: its folder joined with logs and fips, as
// a full path. A path that does not fit the 228-unit buffer (terminator
// included) the folder is derived in is cut to 227 UTF-16 units first, so its
// folder is the one its cut names: its own or an ancestor. Empty when the
// path is empty.
std::string log_folder_for(std::string_view exe_path);
// The folder the log folder lies below, as the executable's path names it:
// its folder, or the ancestor that the cut of a path too long to fit leaves.
std::string log_base_for(std::string_view exe_path);

}  // namespace cx
