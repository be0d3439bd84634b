#include <cstdarg>
#include <cstdio>

#include "frame/internal.h"

namespace cx {

void DebugPrint(const char *format, ...) noexcept {
    // vfprintf locks stdout for the call, so concurrent lines do not interleave.
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

}  // namespace cx
