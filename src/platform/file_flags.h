// Flags for the C runtime's open() of the library's own files.
#pragma once

#include <fcntl.h>

namespace cx::os {

// Added to every open(): the descriptor is not inherited by child processes,
// and on Windows the runtime does no text-mode translation (the files' line
// ends are written exactly as they are stored).
#ifdef _WIN32
inline constexpr int kOpenPrivate = O_NOINHERIT | O_BINARY;
#else
inline constexpr int kOpenPrivate = O_CLOEXEC;
#endif

}  // namespace cx::os
