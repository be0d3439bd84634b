// Load-time start-up of the library, in one place so that its order does not
// depend on the order of static initialisers across files:
//   1. the entropy counter, 2. the default DRBG handle,
//   3. the random-source lock, 4. the diagnostic log paths and mutex.

#include "log/internal.h"
#include "rng/internal.h"

namespace {

__attribute__((constructor)) void cxcrypt_load() {
    cx::rng::entropy_counter_init();  // 1
    // 3 has nothing to run: g_rng_lock is a constinit std::mutex, usable
    // before any code of the library runs.
    cx::CryptdLogInit();  // 4
}

}  // namespace
