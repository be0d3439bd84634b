// cxcrypt status: the machine's FIPS and daemon settings as the library reads
// them, where its files and objects live, and whether the crypto daemon
// answers and how long an exchange with it takes (a configuration request,
// selector 0, on a fresh connection, as the library's requests do).
#include <cstdio>
#include <string>

#include "build_settings.h"
#include "commands.h"
#include "cryptd/internal.h"
#include "cxcrypt.h"
#include "fips_mode.h"
#include "log/paths.h"
#include "platform/byte_order.h"
#include "platform/message_pipe.h"
#include "platform/named_object.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "settings/internal.h"

namespace cx::cli {
namespace {

// Exit statuses beyond 0 (serving) and 2 (usage), one per reason the machine
// cannot serve as set up; when several hold, the first of these is given.
constexpr int kExitNotAnswering = 3;
constexpr int kExitErrorMode = 4;
constexpr int kExitStoreProblem = 5;

#ifdef _WIN32
constexpr const char *kNoRuntimeFolder =
    "none (the pipe and the machine-wide objects are named objects of the system)";
#endif

// What a process started now would read from the settings store, and the
// places a program in this folder writes to. False when the store is
// malformed or missing.
bool print_settings() {
    std::printf("version:         %s\n", build::kVersion);
    std::printf("library:         %s\n", CypInfo());
    std::printf("settings file:   %s\n", os::reg_hive_path().c_str());
    std::string why;
    bool store_ok = true;
    if (os::reg_check_hive(&why) == os::RegStatus::kCorrupt) {
        // A malformed store reads as empty: every setting below is a default.
        std::printf("settings store:  malformed (%s): it reads as empty and refuses changes\n", why.c_str());
        store_ok = false;
    } else {
        os::RegKey *key = nullptr;
        os::RegStatus st = os::reg_open_key(os::reg_hklm(), u"software\\Brisane\\Calyxo", os::kRegQueryValue, &key);
        os::reg_close_key(key);
        if (st == os::RegStatus::kNotFound) {
            std::printf("settings store:  missing (no software\\Brisane\\Calyxo key): every setting is its default\n");
            store_ok = false;
        } else if (st != os::RegStatus::kOk) {
            std::printf("settings store:  cannot be read (error %d)\n", static_cast<int>(st));
            store_ok = false;
        } else {
            std::printf("settings store:  readable\n");
        }
    }
    std::printf("FIPS setting:    %s\n", FipsRegIsEnabled() ? "on" : "off");
    std::u16string message;
    if (FipsRegIsErrorMode()) {
        FipsRegGetErrorModeMessage(&message);
        std::string text = text::utf16_to_utf8(message);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::printf("FIPS error mode: on (%s)\n", text.c_str());
    } else {
        std::printf("FIPS error mode: off\n");
    }
    CryptdRegConfig config{};
    if (CryptdRegGetConfig(&config)) {
        std::printf("daemon settings: enabled=%u EntropyTokenMode=%u DrbgReseedMinutes=%u\n",
                    CryptdRegGetEnabled(), config.entropy_token_mode, config.reseed_minutes);
    } else {
        std::printf("daemon settings: none (KA_CXCRYPTD absent)\n");
    }
    std::string runtime = os::runtime_dir();
#ifdef _WIN32
    std::printf("runtime folder:  %s\n", runtime.empty() ? kNoRuntimeFolder : runtime.c_str());
#else
    std::printf("runtime folder:  %s\n", runtime.c_str());
#endif
    std::printf("request tracing: %s\n", request_tracing_on() ? "on" : "off");
#ifdef _WIN32
    if (std::string why = folder_name_problem(); !why.empty()) std::printf("program folder:  %s\n", why.c_str());
#endif
    std::string logs = log_folder_for(os::exe_path());
    if (logs.empty()) {
        std::printf("log files:       none (the program's path cannot be read)\n");
    } else {
        std::printf("log file:        %s\n", os::join_path(logs, kCryptdLogFileName).c_str());
        std::printf("message file:    %s\n", os::join_path(logs, kCryptdMsgFileName).c_str());
    }
    return store_ok;
}

int run_status() {
    bool store_ok = print_settings();
    int store_exit = store_ok ? kExitOk : kExitStoreProblem;
    std::string ready_name = "Global\\" + text::utf16_to_utf8(os::pipe_last_component(kCryptdPipeName));
    std::printf("pipe:            %s\n", os::pipe_socket_path(kCryptdPipeName).c_str());
    os::named_event ready = os::named_event::open(ready_name);
    bool is_ready = ready && ready.wait(kPipeConnectTimeoutMs) == os::wait_result::signalled;
    std::printf("readiness event: %s\n", !ready ? "absent" : is_ready ? "set" : "not set");

    DaemonState daemon = query_daemon();
    switch (daemon.kind) {
        case DaemonState::kNotAnswering:
            std::printf("daemon:          not answering (%s)\n", daemon.reason.c_str());
            return kExitNotAnswering;
        case DaemonState::kRefused:
            std::printf("daemon:          refused (%s)\n", daemon.reason.c_str());
            return kExitNotAnswering;
        default:
            break;
    }
    std::printf("daemon:          answering as %s\n", build::kDaemonAccount);
    std::printf("exchange:        %.3f ms\n", daemon.exchange_ms);
    if (daemon.kind == DaemonState::kErrorMode) {
        std::printf("daemon state:    FIPS error mode: random bytes are refused to every program on this machine\n");
        // The daemon leaves the mode once the store's "ErrorMode" is gone;
        // it may not have recorded it (a store it could not write).
        std::printf("to leave it:     %s%s\n", kLeaveErrorModeCommand,
                    FipsRegIsErrorMode() ? "" : " (the store holds no error mode: restart the daemon or send it SIGHUP)");
        return kExitErrorMode;
    }
    std::printf("daemon state:    serving\n");
    return store_exit;
}

}  // namespace

void add_status_command(CLI::App &app) {
    CLI::App *cmd = app.add_subcommand("status", "Show the FIPS and daemon settings, the library's files, and whether the crypto daemon answers (with the time of one exchange)");
    cmd->footer("Exit status: 0 when the daemon serves and the settings store is readable; 3 when the daemon "
                "does not answer (or its pipe's server is not the service account); 4 when the daemon is in "
                "FIPS error mode; 5 when the settings store is malformed or missing; 2 on a usage error. "
                "When several hold, the first of 3, 4 and 5 is given.");
    cmd->callback([] { set_exit_status(run_status()); });
}

}  // namespace cx::cli
