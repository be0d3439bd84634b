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
struct daemon_state {
    enum state_kind { kServing, kErrorMode, kNotAnswering, kRefused } kind = kNotAnswering;
    std::string reason;      // why it is not answering or was refused, in words
    double exchange_ms = 0;  // the exchange's time, when it answered
};
daemon_state query_daemon();

// When the daemon is in FIPS error mode (for this account or the machine),
// tells on standard error, prefixed by who, that the random numbers of this
// run came from the library's own generator instead.
void warn_if_daemon_refuses(const char *who);

// Watches library calls for FIPS error reports. Only evidence of this
// process counts as its report: a report that reached its host callback (the
// random source's continuous test), or one the caller knows the library made
// for its own request (a short RSA key under the FIPS setting). The daemon's
// state, as this process's own query finds it before and after, tells only
// what became of a report, or that the mode was entered meanwhile, which is
// never claimed: another program may have reported. report() tells on
// standard error, prefixed by who, what was reported and how to leave the
// mode; true when this process reported. Texts from the store are shown
// escaped (escape_text).
class fips_report_watch {
public:
    fips_report_watch();
    ~fips_report_watch();
    fips_report_watch(const fips_report_watch &) = delete;
    fips_report_watch &operator=(const fips_report_watch &) = delete;

    // expected: a report the caller knows the library made for this run.
    bool report(const char *who, const char *expected = nullptr);

private:
    daemon_state::state_kind daemon_before_;
};

// The library's report for a short RSA key under the FIPS setting, as it
// sends it to the daemon.
inline constexpr char kShortKeyReport[] = "FIPS Error: Trying to create RSA key < 1024 bits.";
// Its report for a key whose pairwise test failed, as it sends it; keys of
// this many bytes or more always fail the test's sign-verify half.
inline constexpr char kPairwiseTestReport[] = "FIPS Error: RSA self-test failed.";
inline constexpr int kPairwiseSignVerifyLimit = 272;

}  // namespace cx::cli
