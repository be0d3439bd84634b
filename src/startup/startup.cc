// Load-time start-up of the library, in one place so that its order does not
// depend on the order of static initialisers across files:
//   1. the entropy counter, 2. the default DRBG handle,
//   3. the random-source lock, 4. the diagnostic log paths and mutex.
// It sits above every other module of the library and wires them: the
// layers below the daemon client report FIPS failures through the path set
// here.

#include "cryptd/internal.h"
#include "frame/internal.h"
#include "log/internal.h"
#include "platform/named_object.h"
#include "rng/aes_ecb.h"
#include "rng/internal.h"
#include "rng/x931_internal.h"

namespace {

__attribute__((constructor)) void cxcrypt_load() {
    // Fork handlers first of all: see named_object_fork_init.
    cx::os::named_object_fork_init();
    // Before step 2, whose X9.31 step may report.
    cx::SetFipsReport(cx::CryptdFipsEnterErrorModeV);
    cx::rng::entropy_counter_init();  // 1
    // Its one X9.31 step on the low-level AES functions: the same bytes,
    // without starting OpenSSL's configuration at load in every host.
    cx::rng::aes_ecb_low_level_only(true);
    cx::rng::drbg_setup_default();  // 2
    cx::rng::aes_ecb_low_level_only(false);
    // g_rng_lock itself is a constinit std::mutex, usable before any code of
    // the library runs; its start-up only guards it across fork().
    cx::rng::rng_lock_init();  // 3
    cx::CryptdLogInit();       // 4
}

}  // namespace
