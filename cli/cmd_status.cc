// cxcrypt status: the machine's FIPS and daemon settings as the library reads
// them, where its files and objects live, and whether the crypto daemon
// answers and how long an exchange with it takes (a configuration request,
// selector 0, on a fresh connection, as the library's requests do).
#include <chrono>
#include <cstdio>
#include <string>

#include "build_settings.h"
#include "commands.h"
#include "cryptd/internal.h"
#include "cxcrypt.h"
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

// What a process started now would read from the settings store, and the
// places a program in this folder writes to.
void print_settings() {
    std::printf("version:         %s\n", build::kVersion);
    std::printf("library:         %s\n", CypInfo());
    std::printf("settings file:   %s\n", os::reg_hive_path().c_str());
    std::printf("FIPS setting:    %s\n", FipsRegIsEnabled() ? "on" : "off");
    std::u16string message;
    if (FipsRegIsErrorMode()) {
        FipsRegGetErrorModeMessage(&message);
        std::printf("FIPS error mode: on (%s)\n", text::utf16_to_utf8(message).c_str());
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
    std::printf("runtime folder:  %s\n", os::runtime_dir().c_str());
    std::printf("request tracing: %s\n", request_tracing_on() ? "on" : "off");
    std::string logs = log_folder_for(os::exe_path());
    if (logs.empty()) {
        std::printf("log files:       none (the program's path cannot be read)\n");
    } else {
        std::printf("log file:        %s\n", os::join_path(logs, kCryptdLogFileName).c_str());
        std::printf("message file:    %s\n", os::join_path(logs, kCryptdMsgFileName).c_str());
    }
}

int run_status() {
    print_settings();
    std::string ready_name = "Global\\" + text::utf16_to_utf8(os::pipe_last_component(kCryptdPipeName));
    std::printf("pipe:            %s\n", os::pipe_socket_path(kCryptdPipeName).c_str());
    os::named_event ready = os::named_event::open(ready_name);
    bool is_ready = ready && ready.wait(kPipeConnectTimeoutMs) == os::wait_result::signalled;
    std::printf("readiness event: %s\n", !ready ? "absent" : is_ready ? "set" : "not set");

    auto start = std::chrono::steady_clock::now();
    uint32_t error = 0;
    os::PipeEnd *end = os::pipe_open(kCryptdPipeName, &error);
    if (end == nullptr && error == os::kErrorPipeBusy &&
        os::pipe_wait_instance(kCryptdPipeName, kPipeConnectTimeoutMs, &error))
        end = os::pipe_open(kCryptdPipeName, &error);
    // A transaction needs the message read mode; Windows refuses it otherwise.
    if (end != nullptr && !os::pipe_set_message_mode(end, &error)) {
        os::pipe_close(end);
        end = nullptr;
    }
    if (end == nullptr) {
        std::printf("daemon:          not answering (cannot open the pipe, error %u)\n", error);
        return kExitFailure;
    }
    if (!os::pipe_server_runs_as(end, build::kDaemonAccount)) {
        std::printf("daemon:          refused (the pipe's server does not run as %s)\n", build::kDaemonAccount);
        os::pipe_close(end);
        return kExitFailure;
    }
    unsigned char request[kPipeHeaderLen] = {static_cast<unsigned char>(CRYPTD_CTRL_CMD_ID_CONFIGURATION_REQ)};
    unsigned char reply[kPipeMessageMax];
    uint32_t reply_len = 0;
    bool ok = os::pipe_transact(end, request, sizeof request, reply, sizeof reply, &reply_len,
                                kCryptdDefaultTimeoutMs, &error);
    auto elapsed = std::chrono::steady_clock::now() - start;
    os::pipe_close(end);
    if (!ok || reply_len < kPipeHeaderLen || get_le32(reply) != CRYPTD_CTRL_CMD_ID_CONFIGURATION_REQ + 1) {
        std::printf("daemon:          not answering (%s)\n", ok ? "unexpected reply" : "no reply");
        return kExitFailure;
    }
    std::printf("daemon:          answering as %s\n", build::kDaemonAccount);
    std::printf("exchange:        %.3f ms\n",
                std::chrono::duration<double, std::milli>(elapsed).count());
    std::printf("daemon state:    %s\n", get_le32(reply + 8) != 0 ? "FIPS error mode" : "serving");
    return kExitOk;
}

}  // namespace

void add_status_command(CLI::App &app) {
    CLI::App *cmd = app.add_subcommand("status", "Show the FIPS and daemon settings, the library's files, and whether the crypto daemon answers (with the time of one exchange)");
    cmd->callback([] { set_exit_status(run_status()); });
}

}  // namespace cx::cli
