/*
 * Forks a child whose standard output goes into a pipe, then collects the output and the exit
 * status. fork_capturing does this for both entry points, which differ in what the child runs: a
 * function or another program.
 */
#include "support/child.h"

#include <sys/wait.h>
#include <unistd.h>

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

int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

template <typename ChildFn>
ChildResult fork_capturing(ChildFn &&child) {
    // Text still buffered at the fork would be printed by both processes.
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
    // While the parent holds this end open, drain would never reach end of file.
    close(fds[1]);
    ChildResult result;
    // Read before waiting: a child blocked on a full pipe would never exit.
    result.out = drain(fds[0]);
    close(fds[0]);
    result.exit_code = wait_status(pid);
    return result;
}

}  // namespace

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
