// The real cxcryptd, started in the foreground in this test's private
// runtime folder and settings store, and stopped with SIGTERM (on Windows
// with its stop event).
#pragma once

#include <sys/types.h>
#ifndef _WIN32
#include <sys/un.h>
#endif

#include <string>
#include <vector>

#include "support/child.h"

namespace cx::test {

class DaemonProcess {
public:
    // Starts the daemon and waits until it signals readiness (false when it
    // does not within a few seconds).
    bool start(const std::vector<std::string> &extra_args = {});
    // SIGTERM (Windows: the stop event) and wait; returns the exit status
    // (128 + signal when killed).
    int stop();
    pid_t pid() const { return pid_; }
    ~DaemonProcess();

private:
    pid_t pid_ = -1;
#ifdef _WIN32
    void *process_ = nullptr;
#endif
};

// Path of the cxcryptd the build made.
const char *daemon_path();

// The daemon's command line in the foreground, for this test's runtime folder
// and settings store.
std::vector<std::string> daemon_command();

#ifndef _WIN32
// Runs the daemon in the foreground, its folders named by the environment
// alone, to its end: its exit status and all it wrote, standard error too.
ChildResult run_daemon_to_end();

// The address of the daemon pipe's socket in this test's runtime folder.
sockaddr_un daemon_pipe_address();
#endif

}  // namespace cx::test
