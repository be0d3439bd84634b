// cxcryptd on POSIX systems: the service account, detaching into the
// background, SIGTERM and SIGINT for a clean stop, SIGHUP to re-read the
// settings, the system log and the kernel's entropy.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#ifdef CXCRYPT_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "daemon/internal.h"
#include "platform/named_object.h"
#include "platform/system.h"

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

// Whether a folder found in place may be used: root's or the account's (the
// account itself may run the daemon without root), and writable by nobody
// else. A folder another account made is refused, never taken over.
bool usable_dir(int fd, const std::string &dir, const Account &account) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        log_line("cannot check %s: %s", dir.c_str(), std::strerror(errno));
        return false;
    }
    if ((st.st_uid != 0 && st.st_uid != account.uid) || (st.st_mode & 022) != 0) {
        log_line("refusing %s: it must belong to root or %s and be writable by no one else", dir.c_str(),
                 build::kDaemonAccount);
        return false;
    }
    return true;
}

// Why name below parent_fd (AT_FDCWD: dir itself) could not be opened as a
// folder: a link is refused as such, whatever open() said of it.
void log_not_a_folder(int parent_fd, const char *name, const std::string &dir, int error) {
    struct stat st {};
    if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        log_line("refusing %s: it is a symbolic link, and links are refused", dir.c_str());
    else
        log_line(error == ENOENT ? "cannot create %s: %s" : "%s is not a folder: %s", dir.c_str(),
                 std::strerror(error));
}

// Creates name below the folder parent_fd when missing and gives it to the
// account, mode 0755; returns its descriptor. A path that is not a plain
// folder (a symbolic link, say) is refused.
int prepare_dir(int parent_fd, const std::string &dir, const char *name, const Account &account, bool root) {
    if (mkdirat(parent_fd, name, 0755) != 0 && errno != EEXIST) {
        log_line("cannot create %s: %s", dir.c_str(), std::strerror(errno));
        return -1;
    }
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        log_not_a_folder(parent_fd, name, dir, errno);
        return -1;
    }
    if (!usable_dir(fd, dir, account)) {
        close(fd);
        return -1;
    }
    bool ok = (!root || fchown(fd, account.uid, account.gid) == 0) && fchmod(fd, 0755) == 0;
    if (!ok) {
        log_line("cannot set up %s: %s", dir.c_str(), std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Creates the runtime folders and takes on the service account.
bool become_service(const Account &account) {
    bool root = geteuid() == 0;
    if (!root && geteuid() != account.uid) {
        if (std::strcmp(build::kDaemonAccount, "root") == 0)
            log_line("must run as root");
        else
            log_line("must run as %s or root", build::kDaemonAccount);
        return false;
    }
    std::string runtime = os::runtime_dir();
    if (root && mkdir(runtime.c_str(), 0755) == 0 && chmod(runtime.c_str(), 0755) != 0) {
    }
    int runtime_fd = open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (runtime_fd < 0) {
        log_not_a_folder(AT_FDCWD, runtime.c_str(), runtime, errno);
        return false;
    }
    bool ok = usable_dir(runtime_fd, runtime, account);
    for (const char *name : {"pipe", "global"}) {
        int fd = ok ? prepare_dir(runtime_fd, os::join_path(runtime, name), name, account, root) : -1;
        ok = fd >= 0;
        if (ok) close(fd);
    }
    close(runtime_fd);
    if (!ok) return false;
    if (root && account.uid != 0) {
        if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0) {
            log_line("cannot become %s: %s", build::kDaemonAccount, std::strerror(errno));
            return false;
        }
    }
    return true;
}

// Closes what the caller left open for the daemon to inherit: every
// descriptor past the standard ones without close-on-exec. Those the daemon
// opens itself are all close-on-exec.
void close_inherited() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return;
    std::vector<int> inherited;
    while (dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == dirfd(dir)) continue;
        int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) inherited.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    for (int fd : inherited) close(fd);
}

// Forks into the background; the parent exits once the child reports that
// it serves (status 0) or failed. Returns the descriptor to report on.
int detach() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        close(fds[1]);
        char status = 1;
        ssize_t n = read(fds[0], &status, 1);
        _exit(n == 1 ? status : 1);
    }
    close(fds[0]);
    close_inherited();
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

sigset_t g_stop_signals;
int g_started_fd = -1;

// Tells the service manager of a change of state (READY=1, STOPPING=1...).
// Without NOTIFY_SOCKET, outside systemd, it does nothing.
void notify_manager(const char *state) {
#ifdef CXCRYPT_HAVE_SYSTEMD
    int rc = sd_notify(0, state);
    if (rc < 0) log_line("cannot tell the service manager %s: %s", state, std::strerror(-rc));
#else
    (void)state;
#endif
}

}  // namespace

bool service_start(bool foreground, uint32_t *account_uid) {
    Account account{};
    if (!lookup_account(build::kDaemonAccount, &account)) {
        log_line("unknown service account %s", build::kDaemonAccount);
        return false;
    }
    g_started_fd = foreground ? -1 : detach();
    // Signals are taken by one thread with sigwait; block them everywhere else.
    sigemptyset(&g_stop_signals);
    sigaddset(&g_stop_signals, SIGTERM);
    sigaddset(&g_stop_signals, SIGINT);
    // A hangup re-reads the settings instead of ending the daemon.
    sigaddset(&g_stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &g_stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!become_service(account)) {
        service_started(false);
        return false;
    }
    *account_uid = account.uid;
    return true;
}

void service_started(bool ok) {
    report_started(std::exchange(g_started_fd, -1), ok ? 0 : 1);
    // Called once the pipe listens: a client connecting from now on is
    // accepted. A failure needs no word: the manager sees the exit.
    if (ok) notify_manager("READY=1");
}

void wait_for_stop(const std::function<void()> &on_reload) {
    for (;;) {
        int sig = 0;
        if (sigwait(&g_stop_signals, &sig) != 0) return;
        if (sig != SIGHUP) {
            notify_manager("STOPPING=1");
            return;
        }
        notify_manager("RELOADING=1");
        on_reload();
        notify_manager("READY=1");
    }
}

void wake_stop_waiter(std::thread &waiter) { pthread_kill(waiter.native_handle(), SIGTERM); }

void log_line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    try {
        std::string line = format_log_text(format, args);
        if (g_syslog) {
            syslog(LOG_NOTICE, "%s", line.c_str());
        } else {
            // One call, so that lines of several threads never interleave.
            line.insert(0, "cxcryptd: ");
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    } catch (...) {
    }
    va_end(args);
}

bool kernel_entropy(unsigned char *out, size_t len) { return os::system_random(out, len); }

bool account_is_privileged(uint32_t uid, uint32_t daemon_uid) { return uid == 0 || uid == daemon_uid; }

// service_start has made the daemon this account, or refused to run.
std::string running_account() { return build::kDaemonAccount; }

}  // namespace cx::daemon
