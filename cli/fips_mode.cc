#include "fips_mode.h"

#include <openssl/rand.h>

#include "cxcrypt.h"

namespace cx::cli {

void add_fips_mode_flag(CLI::App &cmd, bool &fips_mode) {
    cmd.add_flag("--fips-mode", fips_mode,
                 "set the library's FIPS mode flag first: OpenSSL is brought up on the FIPS provider "
                 "beside this program and draws its random numbers from the crypto daemon");
}

void enter_fips_mode() { CypFipsSetFipsModeEnabled(1); }

bool fips_rng_engine_installed() {
    // The engine is not in OpenSSL's engine list; its method replacing
    // OpenSSL's own is what shows it.
    const RAND_METHOD *method = RAND_get_rand_method();
    return method != nullptr && method != RAND_OpenSSL();
}

}  // namespace cx::cli
