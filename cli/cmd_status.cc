// cxcrypt status: does the crypto daemon answer, and how long does an
// exchange with it take? Asks for the daemon's status (configuration request,
// selector 0) on a fresh connection, as the library's requests do.
#include <chrono>
#include <cstdio>
#include <string>

#include "build_settings.h"
#include "commands.h"
#include "cryptd/internal.h"
#include "platform/message_pipe.h"
#include "platform/named_object.h"
#include "platform/text.h"

namespace cx::cli {
namespace {

uint32_t le32(const unsigned char *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

int run_status() {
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
    if (!ok || reply_len < kPipeHeaderLen || le32(reply) != CRYPTD_CTRL_CMD_ID_CONFIGURATION_REQ + 1) {
        std::printf("daemon:          not answering (%s)\n", ok ? "unexpected reply" : "no reply");
        return kExitFailure;
    }
    std::printf("daemon:          answering as %s\n", build::kDaemonAccount);
    std::printf("exchange:        %.3f ms\n",
                std::chrono::duration<double, std::milli>(elapsed).count());
    std::printf("fips error mode: %s\n", le32(reply + 8) != 0 ? "yes" : "no");
    return kExitOk;
}

}  // namespace

void add_status_command(CLI::App &app) {
    CLI::App *cmd = app.add_subcommand("status", "Check that the crypto daemon answers, and time one exchange");
    cmd->callback([] { set_exit_status(run_status()); });
}

}  // namespace cx::cli
