#include "log/paths.h"

#include "platform/system.h"
#include "text/utf.h"

namespace cx {
namespace {
// Room for the executable's path, terminator included.
constexpr size_t kExePathUnits = 228;
}  // namespace

std::string log_base_for(std::string_view exe_path) {
    std::string path(exe_path);
    std::u16string units = text::utf8_to_utf16(exe_path);
    if (units.size() >= kExePathUnits) {
        // A path that does not fit is read cut to the buffer; the cut at the
        // last separator below then names one of its existing ancestors.
        units.resize(kExePathUnits - 1);
        // Half of a pair cut in two would be no character at all.
        if (units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
        path = text::utf16_to_utf8(units);
    }
    return os::dir_of(path);
}

std::string log_folder_for(std::string_view exe_path) {
    if (exe_path.empty()) return {};
    return os::full_path(os::join_path(os::join_path(log_base_for(exe_path), "logs"), "fips"));
}

}  // namespace cx
