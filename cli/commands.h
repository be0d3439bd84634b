// The subcommands of cxcrypt. Each lives in its own file and registers itself
// on the application; main() calls every add_* below.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "platform/named_object.h"

namespace cx::cli {

// One known-answer test of `cxcrypt selftest`: a name for its table line and
// a body that returns true on a pass.
struct self_test {
    std::string name;
    std::function<bool()> run;
};

// Self-test tables, one per subsystem, run in this order.
void add_sym_selftests(std::vector<self_test> &tests);
void add_pk_selftests(std::vector<self_test> &tests);
void add_pk_keygen_selftests(std::vector<self_test> &tests);
void add_rng_selftests(std::vector<self_test> &tests);
void add_x931_selftests(std::vector<self_test> &tests);

void add_dgst_command(CLI::App &app);
void add_hmac_command(CLI::App &app);
void add_enc_commands(CLI::App &app);
void add_genrsa_command(CLI::App &app);
void add_rand_command(CLI::App &app);
void add_reg_command(CLI::App &app);
void add_selftest_command(CLI::App &app);
void add_status_command(CLI::App &app);
void add_trace_command(CLI::App &app);
void add_x509_command(CLI::App &app);

// The request-tracing switch (cmd_trace.cc): whether it is on, and turning it
// on or off with a message prefixed by who on failure; keep, when given,
// holds the switch's handle.
bool request_tracing_on();
bool set_request_tracing(bool on, const char *who, os::named_mutex *keep = nullptr);

// The status a subcommand's callback leaves for main() to return.
void set_exit_status(int code);
int exit_status();

// Exit codes shared by the subcommands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

#ifdef _WIN32
// Why OpenSSL cannot be pointed at the program's folder (no name for it in
// the system's code page and no short name), or empty when it can
// (win32_console.cc).
std::string folder_name_problem();
// The mode of standard output for this command line (win32_console.cc):
// text (LF written as CR LF, as Windows tools write their lines) for the
// commands whose output is text, binary for those that may write data.
int stdout_mode_for(int argc, char **argv);
#endif

}  // namespace cx::cli
