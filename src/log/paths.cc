#include "log/paths.h"

#include "platform/system.h"
#include "platform/text.h"

namespace cx {
namespace {
// Room for the executable's path, terminator included.
constexpr size_t kExePathUnits = 228;
}  // namespace

std::string log_folder_for(std::string_view exe_path) {
    if (exe_path.empty() || text::utf8_to_utf16(exe_path).size() >= kExePathUnits) return {};
    std::string folder = os::dir_of(exe_path);
    return os::full_path(os::join_path(os::join_path(folder, "logs"), "fips"));
}

}  // namespace cx
