// Runs a piece of a test in a child process, for behaviour that a process
// fixes once (cached settings, the OpenSSL bring-up, process-wide tables).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace cx::test {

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

}  // namespace cx::test
