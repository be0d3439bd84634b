#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace cx::test {
namespace {

std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return out;
}

template <typename ChildFn>
ChildResult fork_capturing(ChildFn &&child) {
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        child();
        std::fflush(stdout);
        _exit(127);
    }
    close(fds[1]);
    ChildResult result;
    result.out = drain(fds[0]);
    close(fds[0]);
    result.exit_code = wait_exit(pid);
    return result;
}

}  // namespace

int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int end_process(pid_t *pid, int sig) {
    if (*pid <= 0) return -1;
    kill(*pid, sig);
    int status = wait_exit(*pid);
    *pid = -1;
    return status;
}

pid_t spawn(const std::string &path, const std::vector<std::string> &args, int *out_fd) {
    int fds[2] = {-1, -1};
    if (out_fd != nullptr && pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int out = out_fd != nullptr ? fds[1] : open("/dev/null", O_WRONLY);
        if (out >= 0) dup2(out, STDOUT_FILENO);
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    if (out_fd != nullptr) {
        close(fds[1]);
        *out_fd = fds[0];
    }
    return pid;
}

ChildResult run_in_child(const std::function<int()> &body) {
    return fork_capturing([&] {
        int code = body();
        // _exit doesn't flush stdio buffers.
        std::fflush(stdout);
        _exit(code);
    });
}

ChildResult run_program(const std::string &path, const std::vector<std::string> &args,
                        const std::vector<std::string> &env) {
    return fork_capturing([&] {
        // putenv keeps the pointer, hence the copy.
        for (const std::string &entry : env) putenv(strdup(entry.c_str()));
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(path.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // Returns only on failure, which ends in exit status 127.
        execve(path.c_str(), argv.data(), environ);
    });
}

}  // namespace cx::test
