// cxcryptd: the crypto daemon. Serves random bytes, entropy and the FIPS
// error mode over the daemon pipe to every local client, holding the
// readiness event set while it accepts.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "build_settings.h"
#include "cli/usage_message.h"
#include "cryptd/internal.h"
#include "cryptd/protocol.h"
#include "daemon/internal.h"
#include "log/internal.h"
#include "platform/message_pipe.h"
#include "platform/named_object.h"
#include "platform/system.h"
#include "text/utf.h"

namespace cx::daemon {
namespace {

int run(bool foreground, unsigned workers) {
    uint32_t account_uid = 0;
    if (!service_start(foreground, &account_uid)) return 1;
    auto fail = [] {
        service_started(false);
        return 1;
    };

    // The machine-wide objects this daemon serves; held for its lifetime.
    int error = 0;
    os::named_mutex log_mutex = os::named_mutex::create(kCryptdLogMutexName, &error);
    if (!log_mutex) log_line("cannot create the log mutex: %s", std::strerror(error));
    std::string ready_name = "Global\\" + text::utf16_to_utf8(os::pipe_last_component(kCryptdPipeName));
    os::named_event ready = os::named_event::create(ready_name, true, false, &error);
    if (!ready) {
        log_line("cannot create the readiness event: %s", std::strerror(error));
        return fail();
    }

    Drbg drbg;
    if (!drbg.instantiate()) {
        log_line("cannot instantiate the generator");
        return fail();
    }
    Service service(drbg, account_uid);
    service.load_error_mode();
    if (service.in_error_mode()) log_line("in FIPS error mode: random-byte requests are refused");

    // A daemon that is already serving keeps its pipe and its event.
    uint32_t pipe_error = 0;
    std::unique_ptr<os::pipe_server> server = os::pipe_server::create(kCryptdPipeName, 128, &pipe_error);
    if (!server) {
        if (pipe_error == os::kErrorPipeBusy)
            log_line("another daemon serves the pipe");
        else
            log_line("cannot create the pipe (error %u)", pipe_error);
        return fail();
    }

#ifndef _WIN32
    // The socket file and its folder, made again when someone removed or
    // replaced them: looked at every kSocketCheck and at every hangup.
    constexpr auto kSocketCheck = std::chrono::seconds(2);
    std::mutex renew_mutex;
    bool renew_failing = false;
    auto renew_socket = [&] {
        std::lock_guard<std::mutex> guard(renew_mutex);
        uint32_t renew_error = 0;
        os::pipe_server::renewal_result renewal = server->renew(&renew_error);
        if (renewal == os::pipe_server::renewal_result::made_again)
            log_line("socket %s was removed or replaced: made again", server->socket_path().c_str());
        else if (renewal == os::pipe_server::renewal_result::failed && !renew_failing)
            log_line(
                "socket %s was removed or replaced and cannot be made again (error %u); tried again every "
                "%lld s",
                server->socket_path().c_str(), renew_error, static_cast<long long>(kSocketCheck.count()));
        renew_failing = renewal == os::pipe_server::renewal_result::failed;
    };
    std::mutex keeper_mutex;
    std::condition_variable keeper_wake;
    bool keeper_stop = false;
    std::thread keeper([&] {
        std::unique_lock<std::mutex> lock(keeper_mutex);
        while (!keeper_wake.wait_for(lock, kSocketCheck, [&] { return keeper_stop; })) {
            lock.unlock();
            renew_socket();
            lock.lock();
        }
    });
    auto stop_keeper = [&] {
        {
            std::lock_guard<std::mutex> guard(keeper_mutex);
            keeper_stop = true;
        }
        keeper_wake.notify_all();
        keeper.join();
    };
    auto on_reload = [&] {
        service.reload();
        renew_socket();
    };
#else
    auto stop_keeper = [] {};
    auto on_reload = [&] { service.reload(); };
#endif

    std::thread stopper([&] {
        wait_for_stop(on_reload);
        // Clients stop coming before the pipe goes.
        ready.reset();
        server->stop();
    });
    ready.set();
    log_line("started: version %s, serving %s as %s (uid %u), %u workers; %s", build::kVersion,
             server->socket_path().c_str(), running_account().c_str(), account_uid, workers,
             service.settings_text().c_str());
    service_started(true);
    server->run(workers, [&](const unsigned char *request, size_t len, bool truncated, const os::pipe_peer &peer,
                             std::vector<unsigned char> &reply) {
        return service.handle(request, len, truncated, peer, reply);
    });
    // run() may also end on its own; the stopper then still waits for a stop.
    wake_stop_waiter(stopper);
    stopper.join();
    stop_keeper();
    ready.reset();
    server.reset();
    log_line("stopped");
    return 0;
}

// False, told with its reason, when standard output did not take what was
// written to it.
bool flush_stdout() {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
    int error = errno;
    std::fprintf(stderr, "cxcryptd: write error: %s\n", std::strerror(error));
    return false;
}

}  // namespace

}  // namespace cx::daemon

int main(int argc, char **argv) {
    CLI::App app{"cxcryptd - the crypto daemon"};
    bool foreground = false;
    std::string runtime_dir, registry;
    unsigned workers = std::min(8u, std::max(2u, std::thread::hardware_concurrency()));
#ifdef _WIN32
    app.add_flag("-f,--foreground", foreground,
                 "Run in this console instead of as the service, logging to standard error; Ctrl-C stops it");
#if CXCRYPT_TEST_SWITCHES
    // The test build's alone: the release build serves the machine's own.
    app.add_option("--runtime-dir", runtime_dir,
                   "Folder whose full path scopes the names of the pipe and the machine-wide objects "
                   "(side-by-side tests); without it the system's own names");
    app.add_option("--registry", registry,
                   "Settings store of its own, a key below HKLM\\SOFTWARE\\CXCryptStores named after this "
                   "path; without it HKLM itself");
#endif
    CLI::Option *workers_option =
        app.add_option("--workers", workers, "Serving threads")->check(CLI::Range(1u, 256u));
    CLI::App *install = app.add_subcommand(
        "install",
        "Register the service cxcryptd (automatic start, LocalSystem, restarted on failure) to run "
        "with the options given");
    install->fallthrough();
    CLI::App *uninstall = app.add_subcommand("uninstall", "Stop the service cxcryptd and remove it");
    app.require_subcommand(0, 1);
    app.footer(
        "Without a command or --foreground it runs as the service cxcryptd, as the Service Control "
        "Manager starts it.");
#else
    app.add_flag("-f,--foreground", foreground, "Stay in the foreground and log to standard error");
    app.add_option("--runtime-dir", runtime_dir, "Folder of the pipe and the machine-wide objects");
    app.add_option("--registry", registry, "Settings store (hive file)");
    app.add_option("--workers", workers, "Serving threads")->check(CLI::Range(1u, 256u));
#endif
    app.set_version_flag("--version", std::string("cxcryptd ") + cx::build::kVersion);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForVersion &e) {
        // Through stdio, so that a failed write is told with its reason.
        std::printf("%s\n", e.what());
        return cx::daemon::flush_stdout() ? 0 : 1;
    } catch (const CLI::ParseError &e) {
        // Help exits 0; every usage error exits 2, as the CLI's do.
        if (e.get_exit_code() == 0) {
            app.exit(e);
            return cx::daemon::flush_stdout() ? 0 : 1;
        }
        std::fprintf(stderr, "cxcryptd: %s\ncxcryptd: see 'cxcryptd --help'\n", cx::cli::usage_message(e).c_str());
        return 2;
    }
#ifdef _WIN32
    if (install->parsed() || uninstall->parsed()) {
        bool options = !runtime_dir.empty() || !registry.empty() || workers_option->count() > 0;
        if (foreground || (uninstall->parsed() && options)) {
            std::fputs(foreground ? "cxcryptd: --foreground is not an option of a service command\n"
                                  : "cxcryptd: uninstall takes no options\n",
                       stderr);
            return 2;
        }
        if (uninstall->parsed()) return cx::daemon::service_uninstall();
        // The service starts in the system's folder: full paths.
        std::vector<std::string> args;
        if (!runtime_dir.empty()) args.insert(args.end(), {"--runtime-dir", cx::os::full_path(runtime_dir)});
        if (!registry.empty()) args.insert(args.end(), {"--registry", cx::os::full_path(registry)});
        if (workers_option->count() > 0) args.insert(args.end(), {"--workers", std::to_string(workers)});
        return cx::daemon::service_install(args);
    }
#endif
    // Absolute, since the daemon leaves its working folder when it detaches.
    if (!runtime_dir.empty()) cx::os::set_env("CXCRYPT_RUNTIME_DIR", cx::os::full_path(runtime_dir).c_str());
    if (!registry.empty()) cx::os::set_env("CXCRYPT_REGISTRY", cx::os::full_path(registry).c_str());
#ifdef _WIN32
    // As the Service Control Manager starts it: no command, no --foreground.
    if (!foreground) return cx::daemon::service_dispatch([&] { return cx::daemon::run(false, workers); });
#endif
    return cx::daemon::run(foreground, workers);
}
