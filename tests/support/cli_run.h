// Runs a command-line program (cxcrypt, or the standard tool it is compared
// with) as a child, with its standard input, output and error in files or a
// pipe, and gives back all three and its exit status. POSIX only.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/test_main.h"

namespace cx::test {

struct CliRun {
    int exit_code = -1;  // exit status, or 128 + signal number
    std::string out, err;
};

struct CliInput {
    std::string cwd;         // the scratch folder when empty
    std::string stdin_path;  // /dev/null when empty and stdin_data is unset
    bool use_stdin_data = false;
    std::string stdin_data;   // given through a pipe (kept below its buffer)
    std::string stdout_path;  // captured when empty; appended to otherwise

    CliInput &from_file(const std::string &path) {
        stdin_path = path;
        return *this;
    }
    CliInput &from_pipe(const std::string &data) {
        use_stdin_data = true;
        stdin_data = data;
        return *this;
    }
    CliInput &append_to(const std::string &path) {
        stdout_path = path;
        return *this;
    }
};

inline CliInput in_dir(const std::string &dir) {
    CliInput input;
    input.cwd = dir;
    return input;
}

inline CliRun run_cli(const std::string &program, const std::vector<std::string> &args,
                      const CliInput &input = {}) {
    static int runs = 0;
    std::string base = scratch_dir() + "/cli_run." + std::to_string(getpid()) + "." + std::to_string(++runs);
    std::string out_file = input.stdout_path.empty() ? base + ".out" : input.stdout_path;
    std::string err_file = base + ".err";
    int pipe_fds[2] = {-1, -1};
    if (input.use_stdin_data && pipe(pipe_fds) != 0) return {};
    pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        if (chdir(input.cwd.empty() ? scratch_dir().c_str() : input.cwd.c_str()) != 0) _exit(126);
        int in_fd = input.use_stdin_data
                        ? pipe_fds[0]
                        : open(input.stdin_path.empty() ? "/dev/null" : input.stdin_path.c_str(), O_RDONLY);
        int out_fd =
            open(out_file.c_str(), O_WRONLY | O_CREAT | (input.stdout_path.empty() ? O_TRUNC : O_APPEND), 0644);
        int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(126);
        dup2(in_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        if (pipe_fds[1] >= 0) close(pipe_fds[1]);
        // argv[0] as a shell gives it, which the tools put before their messages.
        std::string name = program.substr(program.rfind('/') + 1);
        std::vector<char *> argv{name.data()};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (input.use_stdin_data) {
        // A child that exits without reading must not take the test with it.
        signal(SIGPIPE, SIG_IGN);
        close(pipe_fds[0]);
        for (size_t done = 0; done < input.stdin_data.size();) {
            ssize_t n = write(pipe_fds[1], input.stdin_data.data() + done, input.stdin_data.size() - done);
            if (n <= 0 && errno != EINTR) break;
            if (n > 0) done += static_cast<size_t>(n);
        }
        close(pipe_fds[1]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    CliRun r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    if (input.stdout_path.empty()) {
        r.out = read_file(out_file);
        unlink(out_file.c_str());
    }
    r.err = read_file(err_file);
    unlink(err_file.c_str());
    return r;
}

}  // namespace cx::test
