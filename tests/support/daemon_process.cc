#include "support/daemon_process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "cryptd/internal.h"
#ifdef _WIN32
#include "daemon/stop_event.h"
#endif
#include "platform/message_pipe.h"
#include "platform/named_object.h"
#include "platform/system.h"
#include "text/utf.h"
#include "support/child.h"
#include "support/timing.h"
#include "text/utf.h"

namespace cx::test {

const char *daemon_path() { return CXCRYPTD_PATH; }

std::vector<std::string> daemon_command() {
    std::vector<std::string> args = {daemon_path(), "--foreground", "--runtime-dir", os::runtime_dir()};
    if (const char *registry = os::secure_env("CXCRYPT_REGISTRY")) {
        args.push_back("--registry");
        args.push_back(registry);
    }
    return args;
}

#ifndef _WIN32
ChildResult run_daemon_to_end() {
    return run_program("/bin/sh", {"-c", std::string("exec \"") + daemon_path() + "\" --foreground 2>&1"});
}

sockaddr_un daemon_pipe_address() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = os::pipe_socket_path(kCryptdPipeName);
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}
#endif

bool DaemonProcess::start(const std::vector<std::string> &extra_args) {
    std::vector<std::string> args = daemon_command();
    args.insert(args.end(), extra_args.begin(), extra_args.end());
#ifdef _WIN32
    // A child replaying its test uses the parent's daemon, as a forked child
    // would; one started in the child's body is the child's own.
    if (is_replaying()) return true;
    process_ = start_program(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    if (process_ == nullptr) return false;
    pid_ = static_cast<pid_t>(GetProcessId(process_));
#else
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
#endif
    std::string ready = "Global\\" + text::utf16_to_utf8(os::pipe_last_component(kCryptdPipeName));
    auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (os::named_event event = os::named_event::open(ready)) {
            if (event.wait(50) == os::wait_result::signalled) return true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
#ifdef _WIN32
        if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
            CloseHandle(std::exchange(process_, nullptr));
            pid_ = -1;
            return false;
        }
#else
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
#endif
    }
    return false;
}

#ifdef _WIN32
int DaemonProcess::stop() {
    if (process_ == nullptr) return -1;
    if (HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, daemon::stop_event_name(pid_).c_str())) {
        SetEvent(event);
        CloseHandle(event);
    }
    DWORD code = 0;
    if (WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0) {
        TerminateProcess(process_, 128 + 9);
        WaitForSingleObject(process_, INFINITE);
    }
    GetExitCodeProcess(process_, &code);
    CloseHandle(std::exchange(process_, nullptr));
    pid_ = -1;
    return static_cast<int>(code);
}

DaemonProcess::~DaemonProcess() {
    if (process_ != nullptr) {
        TerminateProcess(process_, 128 + 9);
        WaitForSingleObject(process_, INFINITE);
        CloseHandle(process_);
    }
}
#else
int DaemonProcess::stop() { return end_process(&pid_, SIGTERM); }

DaemonProcess::~DaemonProcess() { end_process(&pid_, SIGKILL); }

#endif

}  // namespace cx::test
