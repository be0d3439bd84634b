// cxcrypt: the command-line front door to the library, for people.
#include <algorithm>
#include <set>
#include <string_view>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

#include "build_settings.h"
#include "commands.h"
#include "io.h"

namespace cx::cli {
namespace {
int g_exit_status = kExitOk;
}  // namespace

void set_exit_status(int code) { g_exit_status = code; }
int exit_status() { return g_exit_status; }

}  // namespace cx::cli

namespace {

// Every long option name of the application and its subcommands.
std::set<std::string> long_names(CLI::App &app) {
    std::set<std::string> names;
    for (const CLI::Option *opt : app.get_options())
        for (const std::string &name : opt->get_lnames()) names.insert(name);
    for (CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; }))
        names.merge(long_names(*sub));
    return names;
}

}  // namespace

int main(int argc, char **argv) {
#ifdef _WIN32
    // Data passes through as it is: text mode writes LF as CR LF and ends
    // its reading at a 0x1A byte. Text output ends its lines as Windows
    // tools do.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), cx::cli::stdout_mode_for(argc, argv));
#endif
    CLI::App app{"cxcrypt - command-line front end of the CXCrypt library", "cxcrypt"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("cxcrypt ") + cx::build::kVersion);
    cx::cli::add_selftest_command(app);
    cx::cli::add_dgst_command(app);
    cx::cli::add_hmac_command(app);
    cx::cli::add_enc_commands(app);
    cx::cli::add_x509_command(app);
    cx::cli::add_rand_command(app);
    cx::cli::add_status_command(app);
    cx::cli::add_trace_command(app);
    cx::cli::add_reg_command(app);
    cx::cli::add_genrsa_command(app);

    // CLI11 takes arguments in reverse order from a vector.
    // reg reads its own reg.exe-style arguments, whose data may start with '-'.
    std::vector<std::string> args = argc > 1 && std::string_view(argv[1]) == "reg"
                                        ? std::vector<std::string>(argv + 1, argv + argc)
                                        : cx::cli::normalise_args(argc, argv, long_names(app));
    std::reverse(args.begin(), args.end());
    int status = cx::cli::kExitOk;
    try {
        app.parse(args);
        // Each subcommand leaves its exit status here through its callback.
        status = cx::cli::exit_status();
    } catch (const CLI::ParseError &e) {
        status = app.exit(e) == 0 ? cx::cli::kExitOk : cx::cli::kExitUsage;
    }
    // Output that never arrived is a failure, whatever the command thought.
    if (!cx::cli::flush_output() && status == cx::cli::kExitOk) status = cx::cli::kExitFailure;
    return status;
}
