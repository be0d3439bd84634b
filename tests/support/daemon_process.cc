#include "support/daemon_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cryptd/internal.h"
#include "platform/message_pipe.h"
#include "platform/named_object.h"
#include "platform/system.h"
#include "platform/text.h"

namespace cx::test {

const char *daemon_path() { return CXCRYPTD_PATH; }

bool DaemonProcess::start(const std::vector<std::string> &extra_args) {
    std::string runtime = os::runtime_dir();
    const char *registry = os::secure_env("CXCRYPT_REGISTRY");
    std::vector<std::string> args = {daemon_path(), "--foreground", "--runtime-dir", runtime};
    if (registry != nullptr) {
        args.push_back("--registry");
        args.push_back(registry);
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string ready = "Global\\" + text::utf16_to_utf8(os::pipe_last_component(kCryptdPipeName));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (os::named_event event = os::named_event::open(ready)) {
            if (event.wait(50) == os::wait_result::signalled) return true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
    }
    return false;
}

int DaemonProcess::stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

DaemonProcess::~DaemonProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace cx::test
