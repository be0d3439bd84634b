// cxcryptd: the crypto daemon. Serves random bytes, entropy and the FIPS
// error mode over the daemon pipe to every local client, holding the
// readiness event set while it accepts.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "build_settings.h"
#include "cryptd/internal.h"
#include "daemon/internal.h"
#include "log/internal.h"
#include "platform/message_pipe.h"
#include "platform/named_object.h"
#include "platform/system.h"
#include "platform/text.h"

namespace cx::daemon {
namespace {

bool g_syslog = false;

struct Account {
    uid_t uid;
    gid_t gid;
};

bool lookup_account(const char *name, Account *account) {
    passwd pw;
    passwd *found = nullptr;
    char buf[4096];
    if (getpwnam_r(name, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
    *account = Account{found->pw_uid, found->pw_gid};
    return true;
}

// Creates dir when missing and gives it to the account, mode 0755. A path
// that is not a plain folder (a symbolic link, say) is refused.
bool prepare_dir(const std::string &dir, const Account &account, bool root) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        log_line("cannot create %s: %s", dir.c_str(), std::strerror(errno));
        return false;
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        log_line("%s is not a folder: %s", dir.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = (!root || fchown(fd, account.uid, account.gid) == 0) && fchmod(fd, 0755) == 0;
    if (!ok) log_line("cannot set up %s: %s", dir.c_str(), std::strerror(errno));
    close(fd);
    return ok;
}

// Creates the runtime folders and takes on the service account.
bool become_service(const Account &account) {
    bool root = geteuid() == 0;
    if (!root && geteuid() != account.uid) {
        log_line("must run as %s or root", build::kDaemonAccount);
        return false;
    }
    std::string runtime = os::runtime_dir();
    if (root && mkdir(runtime.c_str(), 0755) == 0) chmod(runtime.c_str(), 0755);
    if (!prepare_dir(os::join_path(runtime, "pipe"), account, root) ||
        !prepare_dir(os::named_object_dir(), account, root))
        return false;
    if (root && account.uid != 0) {
        if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0) {
            log_line("cannot become %s: %s", build::kDaemonAccount, std::strerror(errno));
            return false;
        }
    }
    return true;
}

// Forks into the background; the parent exits once the child reports that
// it serves (status 0) or failed. Returns the descriptor to report on.
int detach() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        close(fds[1]);
        char status = 1;
        ssize_t n = read(fds[0], &status, 1);
        _exit(n == 1 ? status : 1);
    }
    close(fds[0]);
    setsid();
    if (chdir("/") != 0) {
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    g_syslog = true;
    openlog("cxcryptd", LOG_PID, LOG_DAEMON);
    return fds[1];
}

void report_started(int fd, char status) {
    if (fd < 0) return;
    if (write(fd, &status, 1) != 1) {
    }
    close(fd);
}

int run(bool foreground, unsigned workers) {
    Account account{};
    if (!lookup_account(build::kDaemonAccount, &account)) {
        log_line("unknown service account %s", build::kDaemonAccount);
        return 1;
    }
    int started_fd = foreground ? -1 : detach();
    auto fail = [&] {
        report_started(started_fd, 1);
        return 1;
    };
    // Signals are taken by one thread with sigwait; block them everywhere else.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!become_service(account)) return fail();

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
    Service service(drbg, account.uid);
    service.load_error_mode();
    if (service.in_error_mode()) log_line("in FIPS error mode: random-byte requests are refused");

    // A daemon that is already serving keeps its pipe and its event.
    uint32_t pipe_error = 0;
    std::unique_ptr<os::PipeServer> server = os::PipeServer::create(kCryptdPipeName, 128, &pipe_error);
    if (!server) {
        if (pipe_error == os::kErrorPipeBusy)
            log_line("another daemon serves the pipe");
        else
            log_line("cannot create the pipe (error %u)", pipe_error);
        return fail();
    }

    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        // Clients stop coming before the pipe goes.
        ready.reset();
        server->stop();
    });
    ready.set();
    log_line("serving %s", server->socket_path().c_str());
    report_started(started_fd, 0);
    server->run(workers, [&](const unsigned char *request, size_t len, bool truncated, const os::PipePeer &peer,
                             std::vector<unsigned char> &reply) {
        return service.handle(request, len, truncated, peer, reply);
    });
    // run() may also end on its own; the stopper then still waits for a signal.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    ready.reset();
    server.reset();
    log_line("stopped");
    return 0;
}

}  // namespace

void log_line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (g_syslog) {
        vsyslog(LOG_NOTICE, format, args);
    } else {
        std::string line = std::string("cxcryptd: ") + format + "\n";
        std::vfprintf(stderr, line.c_str(), args);
    }
    va_end(args);
}

}  // namespace cx::daemon

int main(int argc, char **argv) {
    CLI::App app{"cxcryptd - the crypto daemon"};
    bool foreground = false;
    std::string runtime_dir, registry;
    unsigned workers = std::min(8u, std::max(2u, std::thread::hardware_concurrency()));
    app.add_flag("-f,--foreground", foreground, "Stay in the foreground and log to standard error");
    app.add_option("--runtime-dir", runtime_dir, "Folder of the pipe and the machine-wide objects");
    app.add_option("--registry", registry, "Settings store (hive file)");
    app.add_option("--workers", workers, "Serving threads")->check(CLI::Range(1u, 256u));
    CLI11_PARSE(app, argc, argv);
    // Absolute, since the daemon leaves its working folder when it detaches.
    if (!runtime_dir.empty()) setenv("CXCRYPT_RUNTIME_DIR", cx::os::full_path(runtime_dir).c_str(), 1);
    if (!registry.empty()) setenv("CXCRYPT_REGISTRY", cx::os::full_path(registry).c_str(), 1);
    return cx::daemon::run(foreground, workers);
}
