// The stop event of a Windows daemon: a console program has no signals, and
// other processes cannot send console events to one without a console.
#pragma once

#include <cstdint>
#include <string>

namespace cx::daemon {

// Set, the event of this name stops the daemon of that process id.
inline std::string stop_event_name(uint32_t pid) { return "Global\\CXCryptdStop-" + std::to_string(pid); }

}  // namespace cx::daemon
