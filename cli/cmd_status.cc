// cxcrypt status: the machine's FIPS and daemon settings as the library reads
// them, where its files and objects live, and whether the crypto daemon
// answers and how long an exchange with it takes (a configuration request,
// selector 0, on a fresh connection, as the library's requests do).
#include <cstdio>
#include <memory>
#include <vector>
#include <string>

#include "build_settings.h"
#include "commands.h"
#include "cryptd/internal.h"
#include "cxcrypt.h"
#include "fips_mode.h"
#include "io.h"
#include "log/paths.h"
#include "platform/byte_order.h"
#include "platform/message_pipe.h"
#include "platform/named_object.h"
#include "platform/system.h"
#include "settings/internal.h"
#include "settings/registry.h"
#include "text/utf.h"
#include "tls_suites.h"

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

// A JSON string of text, which is made valid UTF-8 first.
std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : escape_text(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string json_bool(bool b) { return b ? "true" : "false"; }

std::string json_list(const std::vector<std::string> &items) {
    std::string out = "[";
    for (const std::string &item : items) out += (out.size() > 1 ? ", " : "") + json_string(item);
    return out + "]";
}

// The lines of status, or the same fields as one JSON object whose names
// stay as they are (documented in cxcrypt(1)).
class status_out {
public:
    explicit status_out(bool json) : json_(json) {}
    // A line "LABEL TEXT" (label padded to 17 columns); value is the field's
    // JSON, given by key.
    void line(const char *label, const char *key, const std::string &text, const std::string &value) {
        if (!json_) {
            std::printf("%-17s%s\n", label, text.c_str());
            return;
        }
        field(key, value);
    }
    // A field of the JSON object alone.
    void field(const char *key, const std::string &value) {
        if (json_) fields_ += std::string(fields_.empty() ? "" : ",\n") + "  " + json_string(key) + ": " + value;
    }
    int finish(int exit_code) {
        field("exit_code", std::to_string(exit_code));
        if (json_) std::printf("{\n%s\n}\n", fields_.c_str());
        return exit_code;
    }

private:
    bool json_;
    std::string fields_;
};

// What a process started now would read from the settings store, and the
// places a program in this folder writes to. False when the store is
// malformed or cannot be read; a missing one means the defaults.
bool print_settings(status_out &out) {
    out.line("version:", "version", build::kVersion, json_string(build::kVersion));
    out.line("library:", "library", CypInfo(), json_string(CypInfo()));
    out.line("settings file:", "settings_file", os::reg_hive_path(), json_string(os::reg_hive_path()));
    std::string why;
    bool store_ok = true;
    std::string state, text;
    if (os::reg_check_hive(&why) == os::reg_status::kCorrupt) {
        // A malformed store reads as empty: every setting below is a default.
        state = "malformed";
        text = "malformed (" + why + "): it reads as empty and refuses changes";
        store_ok = false;
    } else {
        os::reg_key *key = nullptr;
        os::reg_status st =
            os::reg_open_key(os::reg_hklm(), u"software\\Brisane\\Calyxo", os::kRegQueryValue, &key);
        os::reg_close_key(key);
        if (st == os::reg_status::kNotFound) {
            // As after a fresh install: the defaults are the settings.
            state = "missing";
            text = "missing (no software\\Brisane\\Calyxo key): every setting is its default";
        } else if (st != os::reg_status::kOk) {
            state = "unreadable";
            text = "cannot be read (error " + std::to_string(static_cast<int>(st)) + ")";
            store_ok = false;
        } else {
            state = text = "readable";
        }
    }
    out.line("settings store:", "settings_store", text, json_string(state));
    out.field("settings_store_detail", json_string(text));
    bool fips = FipsRegIsEnabled() != 0;
    out.line("FIPS setting:", "fips_setting", fips ? "on" : "off", json_bool(fips));
    std::u16string message;
    if (FipsRegIsErrorMode()) {
        FipsRegGetErrorModeMessage(&message);
        std::string msg = text::utf16_to_utf8(message);
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
        out.line("FIPS error mode:", "fips_error_mode", "on (" + escape_text(msg) + ")", json_bool(true));
        out.field("fips_error_mode_message", json_string(msg));
    } else {
        out.line("FIPS error mode:", "fips_error_mode", "off", json_bool(false));
        out.field("fips_error_mode_message", "null");
    }
    CryptdRegConfig config{};
    if (CryptdRegGetConfig(&config)) {
        uint32_t enabled = CryptdRegGetEnabled();
        out.line("daemon settings:", "daemon_settings",
                 "enabled=" + std::to_string(enabled) +
                     " EntropyTokenMode=" + std::to_string(config.entropy_token_mode) +
                     " DrbgReseedMinutes=" + std::to_string(config.reseed_minutes),
                 "{\"enabled\": " + std::to_string(enabled) +
                     ", \"EntropyTokenMode\": " + std::to_string(config.entropy_token_mode) +
                     ", \"DrbgReseedMinutes\": " + std::to_string(config.reseed_minutes) + "}");
    } else {
        out.line("daemon settings:", "daemon_settings", "none (KA_CXCRYPTD absent)", "null");
    }
    std::string runtime = os::runtime_dir();
#ifdef _WIN32
    out.line("runtime folder:", "runtime_folder", runtime.empty() ? kNoRuntimeFolder : runtime,
             runtime.empty() ? "null" : json_string(runtime));
#else
    out.line("runtime folder:", "runtime_folder", runtime, json_string(runtime));
#endif
    bool tracing = request_tracing_on();
    out.line("request tracing:", "request_tracing", tracing ? "on" : "off", json_bool(tracing));
    tls_suites tls = fips_tls_suites();
    if (!tls.error.empty()) {
        out.line("FIPS TLS suites:", "fips_tls_suites", "unknown (" + tls.error + ")", "null");
        out.field("tls_warning", json_string(tls.error));
        out.field("fips_tls_missing", "null");
    } else {
        out.line("FIPS TLS suites:", "fips_tls_suites", joined(tls.offered), json_list(tls.offered));
        if (!tls.missing.empty())
            out.line("TLS warning:", "tls_warning", missing_suites_warning(tls),
                     json_string(missing_suites_warning(tls)));
        else
            out.field("tls_warning", "null");
        out.field("fips_tls_missing", json_list(tls.missing));
    }
#ifdef _WIN32
    if (std::string problem = folder_name_problem(); !problem.empty())
        out.line("program folder:", "program_folder", problem, json_string(problem));
#endif
    std::string logs = log_folder_for(os::exe_path());
    if (logs.empty()) {
        out.line("log files:", "log_file", "none (the program's path cannot be read)", "null");
        out.field("message_file", "null");
    } else {
        std::string log = os::join_path(logs, kCryptdLogFileName), msg = os::join_path(logs, kCryptdMsgFileName);
        out.line("log file:", "log_file", log, json_string(log));
        out.line("message file:", "message_file", msg, json_string(msg));
    }
    return store_ok;
}

int run_status(bool json) {
    status_out out(json);
    bool store_ok = print_settings(out);
    int store_exit = store_ok ? kExitOk : kExitStoreProblem;
    std::string ready_name = "Global\\" + text::utf16_to_utf8(os::pipe_last_component(kCryptdPipeName));
    std::string pipe = os::pipe_socket_path(kCryptdPipeName);
    out.line("pipe:", "pipe", pipe, json_string(pipe));
    os::named_event ready = os::named_event::open(ready_name);
    bool is_ready = ready && ready.wait(kPipeConnectTimeoutMs) == os::wait_result::signalled;
    const char *event = !ready ? "absent" : is_ready ? "set" : "not set";
    out.line("readiness event:", "readiness_event", event, json_string(event));

    daemon_state daemon = query_daemon();
    if (daemon.kind == daemon_state::kNotAnswering || daemon.kind == daemon_state::kRefused) {
        const char *word = daemon.kind == daemon_state::kRefused ? "refused" : "not answering";
        out.line("daemon:", "daemon", std::string(word) + " (" + daemon.reason + ")", json_string(word));
        out.field("daemon_reason", json_string(daemon.reason));
        out.field("daemon_account", "null");
        out.field("exchange_ms", "null");
        out.field("daemon_state", "null");
        out.field("to_leave_it", "null");
        return out.finish(kExitNotAnswering);
    }
    out.line("daemon:", "daemon", std::string("answering as ") + build::kDaemonAccount, json_string("answering"));
    out.field("daemon_reason", "null");
    out.field("daemon_account", json_string(build::kDaemonAccount));
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.3f", daemon.exchange_ms);
    out.line("exchange:", "exchange_ms", std::string(ms) + " ms", ms);
    if (daemon.kind == daemon_state::kErrorMode) {
        out.line("daemon state:", "daemon_state",
                 "FIPS error mode: the daemon refuses random bytes and entropy to these requests; programs then "
                 "draw from the library's own generator, and cxcrypt rand and genrsa say so",
                 json_string("fips error mode"));
        // The daemon leaves the mode once the store's "ErrorMode" is gone;
        // it may not have recorded it (a store it could not write).
        std::string leave =
            std::string(kLeaveErrorModeCommand) +
            (FipsRegIsErrorMode() ? ""
                                  : " (the store holds no error mode: restart the daemon or send it "
                                    "SIGHUP)");
        out.line("to leave it:", "to_leave_it", leave, json_string(leave));
        return out.finish(kExitErrorMode);
    }
    out.line("daemon state:", "daemon_state", "serving", json_string("serving"));
    out.field("to_leave_it", "null");
    return out.finish(store_exit);
}

}  // namespace

void add_status_command(CLI::App &app) {
    CLI::App *cmd = app.add_subcommand("status",
                                       "Show the FIPS and daemon settings, the library's files, and whether the "
                                       "crypto daemon answers (with the time of one exchange)");
    cmd->footer(
        "Exit status: 0 when the daemon serves and the settings store is readable; 3 when the daemon "
        "does not answer (or its pipe's server is not the service account); 4 when the daemon is in "
        "FIPS error mode; 5 when the settings store is malformed or cannot be read (a missing store "
        "means the defaults); 2 on a usage error. "
        "When several hold, the first of 3, 4 and 5 is given.");
    auto json = std::make_shared<bool>(false);
    cmd->add_flag("--json", *json,
                  "print the same fields as one JSON object (names in cxcrypt(1)), with the same exit status");
    cmd->callback([json] { set_exit_status(run_status(*json)); });
}

}  // namespace cx::cli
