// The real cxcryptd, started in the foreground in this test's private
// runtime folder and settings store, and stopped with SIGTERM (on Windows
// with its stop event).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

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

}  // namespace cx::test
