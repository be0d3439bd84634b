// cxcrypt: the command-line front door to the library, for people.
#include <algorithm>
#include <map>
#include <cctype>
#include <cstdio>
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
#include "usage_message.h"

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
    for (CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; })) names.merge(long_names(*sub));
    return names;
}

// The options of one command (with the program's own): each name and
// whether it takes a value.
struct option_names {
    std::map<std::string, bool> longs;  // without "--"
    std::map<char, bool> shorts;
};

void add_names(const CLI::App &app, option_names &names) {
    for (const CLI::Option *opt : app.get_options()) {
        bool value = opt->get_items_expected_min() > 0;
        for (const std::string &name : opt->get_lnames()) names.longs[name] = value;
        for (const std::string &name : opt->get_snames()) names.shorts[name[0]] = value;
    }
}

// The first word that names no option of the command: the parser would
// read "-hmac" as -h -m -a -c (a call for help), or report another fault
// first (a missing argument). Values of options and everything after "--" are not options.
std::string first_unknown_option(const std::vector<std::string> &args, const option_names &names) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--") break;
        if (a.size() < 2 || a[0] != '-' || std::isdigit(static_cast<unsigned char>(a[1]))) continue;
        if (a[1] == '-') {
            size_t eq = a.find('=');
            auto it = names.longs.find(a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
            if (it == names.longs.end()) return a.substr(0, eq);
            if (it->second && eq == std::string::npos) ++i;
            continue;
        }
        // One letter, or one that takes a value with the value after it
        // ("-e3"); a run of one-letter flags is taken for a typo of a long
        // name rather than read as "-h -m -a -c".
        auto it = names.shorts.find(a[1]);
        if (it == names.shorts.end() || (a.size() > 2 && !it->second)) return a;
        if (it->second && a.size() == 2) ++i;
    }
    return {};
}

// The message, then where the usage is told, each line as every message.
int usage_error(const std::string &message, const std::string &command) {
    cx::cli::print_error("%s", message.c_str());
    cx::cli::print_error("see 'cxcrypt %s--help'", command.empty() ? "" : (command + " ").c_str());
    return cx::cli::kExitUsage;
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
    std::string command = argc > 1 ? argv[1] : "";
    bool known_command = false;
    for (CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; }))
        known_command = known_command || sub->get_name() == command;
    if (!known_command) command.clear();
    if (argc == 1 || (!known_command && argv[1][0] != '-')) {
        int status = usage_error(argc == 1 ? std::string("a command is needed")
                                           : "unknown command '" + std::string(argv[1]) + "'",
                                 "");
        return cx::cli::flush_output() ? status : cx::cli::kExitFailure;
    }
    std::set<std::string> longs = long_names(app);
    std::vector<std::string> args = command == "reg" ? std::vector<std::string>(argv + 1, argv + argc)
                                                     : cx::cli::normalise_args(argc, argv, longs);
    int status = cx::cli::kExitOk;
    option_names names;
    add_names(app, names);
    for (CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; }))
        if (sub->get_name() == command) add_names(*sub, names);
    std::vector<std::string> after_command(args.begin() + (command.empty() ? 0 : 1), args.end());
    if (std::string unknown = command == "reg" ? std::string() : first_unknown_option(after_command, names);
        !unknown.empty()) {
        status = usage_error("unknown option '" + unknown + "'", command);
        return cx::cli::flush_output() ? status : cx::cli::kExitFailure;
    }
    std::reverse(args.begin(), args.end());
    try {
        app.parse(args);
        // Each subcommand leaves its exit status here through its callback.
        status = cx::cli::exit_status();
    } catch (const CLI::CallForHelp &) {
        std::string text = app.help();
        if (text.empty() || text.back() != '\n') text += '\n';
        std::fputs(text.c_str(), stdout);
    } catch (const CLI::CallForAllHelp &) {
        std::string text = app.help("", CLI::AppFormatMode::All);
        if (text.empty() || text.back() != '\n') text += '\n';
        std::fputs(text.c_str(), stdout);
    } catch (const CLI::CallForVersion &e) {
        // Through stdio, so that a failed write is told with its reason.
        std::printf("%s\n", e.what());
    } catch (const CLI::ParseError &e) {
        status = e.get_exit_code() == 0 ? cx::cli::kExitOk : usage_error(cx::cli::usage_message(e), command);
    }
    // Output that never arrived is a failure, whatever the command thought.
    if (!cx::cli::flush_output() && status == cx::cli::kExitOk) status = cx::cli::kExitFailure;
    return status;
}
