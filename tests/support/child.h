// Runs a piece of a test in a child process, for behaviour that a process
// fixes once (cached settings, the OpenSSL bring-up, process-wide tables).
#pragma once

#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace cx::test {

// The line end of a program's text output: CR LF on Windows, as its tools
// write their lines (cxcrypt's reports and digests, the daemon's console).
#ifdef _WIN32
inline constexpr char kTextLineEnd[] = "\r\n";
#else
inline constexpr char kTextLineEnd[] = "\n";
#endif

struct ChildResult {
    int exit_code = -1;  // exit status, or 128 + signal number
    std::string out;     // everything the child wrote to standard output
};

// Forks; the child runs body (its return value is the exit status) with
// standard output captured.
ChildResult run_in_child(const std::function<int()> &body);

// Runs a program with arguments and extra environment entries ("NAME=value"),
// capturing standard output (standard error passes through).
ChildResult run_program(const std::string &path, const std::vector<std::string> &args,
                        const std::vector<std::string> &env = {});

#ifndef _WIN32
// Starts a program in the background; its standard output goes to /dev/null
// unless out_fd is given (then it receives the read end of a pipe).
pid_t spawn(const std::string &path, const std::vector<std::string> &args, int *out_fd = nullptr);
// Waits for pid; exit status, or 128 + signal number.
int wait_exit(pid_t pid);
// Sends sig to *pid, waits for it and forgets it (*pid = -1): its exit status
// as wait_exit gives it; -1 when *pid names no process.
int end_process(pid_t *pid, int sig);
#endif

#ifdef _WIN32
// Run first by the test entry point: readies a process that run_in_child
// started (there is no fork(), so the child replays the test to the call).
void child_process_init();
bool is_child_process();
// True while a child replays its test up to its run_in_child call, false in
// that call's body: what the replay meets on the way (a daemon the parent
// started, say) is the parent's, what the body makes is the child's own.
bool is_replaying();
// Starts a program with arguments and does not wait: the process's handle,
// or null when it cannot be started. With stdout_fd, the program's standard
// output goes to a pipe whose reading end (a C runtime descriptor) it gets.
void *start_program(const std::string &path, const std::vector<std::string> &args, int *stdout_fd = nullptr);
#endif

}  // namespace cx::test
