// The --fips-mode flag of the subcommands that bring OpenSSL up through the
// library: the library's FIPS mode flag is set before the first large RSA key
// generation, whose bring-up then loads the FIPS provider from this program's
// folder and routes OpenSSL's random numbers to the crypto daemon. Also what
// the subcommands tell about the FIPS error mode: the daemon's state and the
// reports that a library call made.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace cx::cli {

void add_fips_mode_flag(CLI::App &cmd, bool &fips_mode);

// Sets the library's FIPS mode flag for the rest of the process.
void enter_fips_mode();

// True once the bring-up has made the library's engine OpenSSL's random
// method, which it does only after the FIPS and base providers loaded.
bool fips_rng_engine_installed();

// The command that leaves the FIPS error mode: the daemon re-reads the store
// while in the mode and leaves it once "ErrorMode" is gone or 0.
inline constexpr char kLeaveErrorModeCommand[] =
    "cxcrypt reg delete \"HKLM\\software\\Brisane\\Calyxo\\KA_FIPS\" /v ErrorMode /f";

// A pipe error number (the Win32 numbers the pipe layer reports) in words.
std::string pipe_error_text(uint32_t error);

// The crypto daemon as one status exchange (a configuration request,
// selector 0, on a fresh connection, as the library's requests make) finds it.
struct DaemonState {
    enum Kind { kServing, kErrorMode, kNotAnswering, kRefused } kind = kNotAnswering;
    std::string reason;     // why it is not answering or was refused, in words
    double exchange_ms = 0;  // the exchange's time, when it answered
};
DaemonState query_daemon();

// Watches one library call for FIPS error reports: those that reach the host
// callback (the random source's continuous test) and those the daemon records
// in the settings store. report() tells on standard error, prefixed by who,
// what was reported and how to leave the mode; true when it told something.
class FipsReportWatch {
public:
    FipsReportWatch();
    ~FipsReportWatch();
    FipsReportWatch(const FipsReportWatch &) = delete;
    FipsReportWatch &operator=(const FipsReportWatch &) = delete;

    // expected: a report the caller knows the library made (a short RSA key
    // under the FIPS setting), told even when the store shows no change.
    bool report(const char *who, const char *expected = nullptr);

private:
    bool was_error_mode_;
    std::string old_message_;
};

}  // namespace cx::cli
