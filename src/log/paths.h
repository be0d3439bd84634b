// Where the diagnostic files live: below the executable's folder. Shared by
// the log writer and by tools that show the paths.
#pragma once

#include <string>
#include <string_view>

namespace cx {

inline constexpr char kCryptdLogFileName[] = "CryptdLog.txt";
inline constexpr char kCryptdMsgFileName[] = "CryptdMsg.txt";

// The log folder of an executable: its folder joined with logs and fips, as
// a full path. Empty when the path is empty or does not fit the 228-unit
// buffer the folder is derived in: a cut path would name another folder.
std::string log_folder_for(std::string_view exe_path);

}  // namespace cx
