#include <atomic>
#include <cstring>

#include "frame/internal.h"

// Plain process-wide state without a lock: the host sets both before it uses
// the library from several threads.
// Hidden, so that the forwarders' direct reference to it stays in the ELF
// library; a DLL exports only what its .def names.
extern "C" {
#ifdef _WIN32
CypFipsModeHandler cx_fips_mode_handlers = {};
#else
__attribute__((visibility("hidden"))) CypFipsModeHandler cx_fips_mode_handlers = {};
#endif
}

namespace {
std::atomic<int32_t> g_fips_mode{0};
}  // namespace

extern "C" int32_t CypFipsIsFipsModeEnabled(void) noexcept { return g_fips_mode.load(std::memory_order_relaxed); }

extern "C" void CypFipsSetFipsModeEnabled(int32_t enabled) noexcept {
    g_fips_mode.store(enabled != 0 ? 1 : 0, std::memory_order_relaxed);
}

extern "C" int32_t CypFipsSetFipsModeHandler(const CypFipsModeHandler *handler) noexcept {
    // A null record clears every slot, the same as a record of five nulls.
    CypFipsModeHandler copy{};
    if (handler != nullptr) copy = *handler;
    std::memcpy(&cx_fips_mode_handlers, &copy, sizeof copy);
    return 0;
}
