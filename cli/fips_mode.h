// The --fips-mode flag of the subcommands that bring OpenSSL up through the
// library: the library's FIPS mode flag is set before the first large RSA key
// generation, whose bring-up then loads the FIPS provider from this program's
// folder and routes OpenSSL's random numbers to the crypto daemon.
#pragma once

#include <CLI/CLI.hpp>

namespace cx::cli {

void add_fips_mode_flag(CLI::App &cmd, bool &fips_mode);

// Sets the library's FIPS mode flag for the rest of the process.
void enter_fips_mode();

// True once the bring-up has made the library's engine OpenSSL's random
// method, which it does only after the FIPS and base providers loaded.
bool fips_rng_engine_installed();

}  // namespace cx::cli
