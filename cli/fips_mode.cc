/*
 * Finds out whether the crypto daemon is in FIPS error mode and tells the user what this process
 * had to do with it. query_daemon makes one exchange over the daemon's pipe and sorts the result
 * into a state. A fips_report_watch takes that state when it is built, collects what the library
 * tells its host callback meanwhile, and in report() queries again and compares. The collected
 * text is a global behind a mutex and the library's handler is replaced on each construction, so
 * watches must not overlap.
 */
#include "fips_mode.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "build_settings.h"
#include "cryptd/internal.h"
#include "cxcrypt.h"
#include "io.h"
#include "platform/byte_order.h"
#include "platform/message_pipe.h"
#include "settings/internal.h"
#include "text/utf.h"

namespace cx::cli {
namespace {

// Reports that reached the host callback while a watch was installed.
std::mutex g_reports_mutex;
// Holds the reports of the current watch, appended in order of arrival; guarded by
// g_reports_mutex.
std::u16string g_host_reports;

// May run under the random source's lock: it only records.
int32_t record_host_report(const char16_t *message) {
    std::lock_guard<std::mutex> guard(g_reports_mutex);
    // A null message adds nothing, so such a call leaves no evidence for report().
    if (message != nullptr) g_host_reports += message;
    return 0;
}

// Drops line ends at the tail only: "failed\r\n" becomes "failed", while breaks inside the text
// stay.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string stored_message() {
    std::u16string message;
    FipsRegGetErrorModeMessage(&message);
    return trimmed(text::utf16_to_utf8(message));
}

}  // namespace

// The parser writes to fips_mode later, so the variable must outlive the parse.
void add_fips_mode_flag(CLI::App &cmd, bool &fips_mode) {
    cmd.add_flag("--fips-mode", fips_mode,
                 "set the library's FIPS mode flag first: OpenSSL is brought up on the FIPS provider "
                 "beside this program and draws its random numbers from the crypto daemon");
}

void enter_fips_mode() { CypFipsSetFipsModeEnabled(1); }

bool fips_rng_engine_installed() {
    // The engine is not in OpenSSL's engine list; its method replacing
    // OpenSSL's own is what shows it.
    const RAND_METHOD *method = RAND_get_rand_method();
    return method != nullptr && method != RAND_OpenSSL();
}

// The number is kept beside the words, as in "access to the pipe is denied (error 5)". A number
// without words gives just "error 1234".
std::string pipe_error_text(uint32_t error) {
    const char *words = nullptr;
    switch (error) {
        case os::kErrorFileNotFound:
            words = "no daemon serves the pipe";
            break;
        case 5:
            words = "access to the pipe is denied";
            break;
        case os::kErrorNotEnoughMemory:
            words = "out of memory or descriptors";
            break;
        case os::kErrorGenFailure:
            words = "the connection failed";
            break;
        case os::kErrorInvalidParameter:
            words = "invalid request";
            break;
        case os::kErrorBrokenPipe:
            words = "the daemon closed the connection";
            break;
        case os::kErrorSemTimeout:
            words = "the daemon did not answer in time";
            break;
        case os::kErrorInvalidName:
            words = "the pipe's name is not usable here";
            break;
        case os::kErrorPipeBusy:
            words = "every instance of the pipe stayed busy";
            break;
        case os::kErrorNoData:
            words = "the daemon is closing the connection";
            break;
        case os::kErrorPipeNotConnected:
            words = "the daemon dropped the connection";
            break;
        case os::kErrorMoreData:
            words = "the reply was longer than a message";
            break;
        default:
            break;
    }
    char text[128];
    if (words != nullptr)
        std::snprintf(text, sizeof text, "%s (error %u)", words, error);
    else
        std::snprintf(text, sizeof text, "error %u", error);
    return text;
}

// The state starts as kNotAnswering, so the early returns for a failed open, exchange or reply
// need to fill in the reason only. Nothing is printed here.
daemon_state query_daemon() {
    daemon_state state;
    // The clock starts before the open, so exchange_ms includes any wait for a free pipe instance.
    auto start = std::chrono::steady_clock::now();
    uint32_t error = 0;
    os::pipe_end *end = os::pipe_open(kCryptdPipeName, &error);
    // A busy pipe gets one wait and one more try. Another client may take the freed instance
    // first; the second open then fails and its error is the one reported.
    if (end == nullptr && error == os::kErrorPipeBusy &&
        os::pipe_wait_instance(kCryptdPipeName, kPipeConnectTimeoutMs, &error))
        end = os::pipe_open(kCryptdPipeName, &error);
    // A transaction needs the message read mode; Windows refuses it otherwise.
    if (end != nullptr && !os::pipe_set_message_mode(end, &error)) {
        // With end null, this failure shares the branch below, and error already holds its reason.
        os::pipe_close(end);
        end = nullptr;
    }
    if (end == nullptr) {
        state.reason = "cannot open the pipe: " + pipe_error_text(error);
        return state;
    }
    // Any program may be serving a pipe of this name, so the account is checked before a request
    // is sent or an answer believed. kRefused means that this side turned the server down.
    if (!os::pipe_server_runs_as(end, build::kDaemonAccount)) {
        os::pipe_close(end);
        state.kind = daemon_state::kRefused;
        state.reason = std::string("the pipe's server does not run as ") + build::kDaemonAccount;
        return state;
    }
    // The command number goes in the first byte and the remaining header bytes are zero, which
    // also makes the selector 0. This spells a little-endian number as long as the command is
    // below 256.
    unsigned char request[kPipeHeaderLen] = {static_cast<unsigned char>(CRYPTD_CTRL_CMD_ID_CONFIGURATION_REQ)};
    unsigned char reply[kPipeMessageMax];
    uint32_t reply_len = 0;
    bool ok = os::pipe_transact(end, request, sizeof request, reply, sizeof reply, &reply_len,
                                kCryptdDefaultTimeoutMs, &error);
    auto elapsed = std::chrono::steady_clock::now() - start;
    os::pipe_close(end);
    if (!ok) {
        state.reason = "no reply: " + pipe_error_text(error);
        return state;
    }
    // The length is tested first, so that a short reply is not judged by bytes that never arrived.
    // A valid answer carries the request's command number plus one.
    if (reply_len < kPipeHeaderLen || get_le32(reply) != CRYPTD_CTRL_CMD_ID_CONFIGURATION_REQ + 1) {
        state.reason = "unexpected reply";
        return state;
    }
    // The 32-bit value at offset 8 of the reply is the mode: zero while the daemon serves,
    // anything else in error mode.
    state.kind = get_le32(reply + 8) != 0 ? daemon_state::kErrorMode : daemon_state::kServing;
    state.exchange_ms = std::chrono::duration<double, std::milli>(elapsed).count();
    return state;
}

void warn_if_daemon_refuses(const char *who) {
    // A daemon that is absent or was refused gives no warning here; only a confirmed error mode
    // does.
    if (query_daemon().kind != daemon_state::kErrorMode) return;
    std::fprintf(stderr,
                 "%s: warning: the crypto daemon is in FIPS error mode and refuses random bytes; this run's "
                 "random numbers came from the library's own generator\n",
                 who);
}

// The daemon's state is taken before the handler goes in, so it describes the time before the
// watched calls.
fips_report_watch::fips_report_watch() : daemon_before_(query_daemon().kind) {
    {
        std::lock_guard<std::mutex> guard(g_reports_mutex);
        // Clearing comes before installing the handler: text of an earlier watch is gone, and a
        // report that arrives right after the installation is kept.
        g_host_reports.clear();
    }
    CypFipsModeHandler handler{};
    handler.EnterErrorMode = record_host_report;
    CypFipsSetFipsModeHandler(&handler);
}

// Reports are no longer recorded after this, so report() has to be called while the watch lives.
fips_report_watch::~fips_report_watch() { CypFipsSetFipsModeHandler(nullptr); }

bool fips_report_watch::report(const char *who, const char *expected) {
    std::string host;
    {
        // The text is copied under the lock and printed after it is released. The callback may be
        // waiting for this mutex with the random source's lock held, so slow output or a pipe
        // exchange must stay outside.
        std::lock_guard<std::mutex> guard(g_reports_mutex);
        host = trimmed(text::utf16_to_utf8(g_host_reports));
    }
    bool told = false;
    if (!host.empty()) {
        std::fprintf(stderr, "%s: the library reported a FIPS error to this program: %s\n", who,
                     escape_text(host).c_str());
        told = true;
    }
    // As this process's own query finds it: the machine's mode or this
    // account's. Only the store tells the machine's from the account's.
    bool daemon_refuses = query_daemon().kind == daemon_state::kErrorMode;
    // The store is asked only when the daemon refuses. If it shows no error mode, the refusal
    // concerns this account alone.
    bool machine = daemon_refuses && FipsRegIsErrorMode() != 0;
    // Selects "in" or "now in" below: an error mode that was there before the run is not presented
    // as new.
    bool already = daemon_before_ == daemon_state::kErrorMode;
    if (expected != nullptr) {
        std::fprintf(stderr, "%s: the library reported a FIPS error to the crypto daemon: %s\n", who, expected);
        if (machine)
            std::fprintf(stderr,
                         "%s: the machine is %s FIPS error mode: the daemon refuses random bytes to every "
                         "program on it, which draw from their own generators instead. To leave the mode, clear "
                         "\"ErrorMode\" in the settings store:\n"
                         "    %s\n",
                         who, already ? "in" : "now in", kLeaveErrorModeCommand);
        else if (daemon_refuses)
            std::fprintf(stderr,
                         "%s: this account is %s FIPS error mode: the daemon refuses random bytes to its "
                         "programs, which draw from their own generators instead, until the daemon re-reads its "
                         "settings (SIGHUP) or restarts\n",
                         who, already ? "in" : "now in");
        else
            std::fprintf(stderr, "%s: the daemon did not record it; see \"cxcrypt status\"\n", who);
        // The caller's knowledge is the proof here, so the result is true whichever of the three
        // daemon states was found.
        return true;
    }
    if (daemon_refuses && !already) {
        // Nothing of this process's shows that it reported: never claimed.
        std::string message = machine ? " (\"" + escape_text(stored_message()) + "\")" : std::string();
        std::fprintf(stderr,
                     "%s: note: meanwhile the crypto daemon entered FIPS error mode for %s%s; no report of this "
                     "run was seen\n",
                     who, machine ? "the machine" : "this account", message.c_str());
    }
    // Only text from the host callback makes this true; a change in the daemon's state alone
    // leaves it false.
    return told;
}

}  // namespace cx::cli
