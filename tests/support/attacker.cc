#include "support/attacker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "support/child.h"
#include "support/timing.h"

namespace cx::test {
namespace {

// The test stops an attacker with SIGTERM, which the attacker only ever takes
// from sigwait(): a signal needs no descriptor that a later child of the test
// could inherit and keep open.
sigset_t stop_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

bool read_all(int fd, void *buf, size_t len) {
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(2 * kHangMs)) != 1) return false;
        ssize_t n = read(fd, p, len);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void Attacker::Child::report(const void *data, size_t len) {
    if (reported_) return;
    reported_ = true;
    uint32_t n = static_cast<uint32_t>(len);
    if (write(report_fd_, &n, sizeof n) != sizeof n ||
        (len > 0 && write(report_fd_, data, len) != static_cast<ssize_t>(len)))
        _exit(98);
}

void Attacker::Child::hold() {
    if (held_) return;
    held_ = true;
    sigset_t set = stop_signal();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
}

Attacker::Attacker(const std::function<int(Child &)> &body, uid_t uid, gid_t gid) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Blocked before the fork, so that a stop that comes at once waits for hold().
    sigset_t set = stop_signal(), saved;
    pthread_sigmask(SIG_BLOCK, &set, &saved);
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        if (!become_account(uid, gid)) _exit(99);
        Child child(fds[1]);
        int status = body(child);
        if (status != 0) _exit(status);
        child.report(nullptr, 0);
        child.hold();
        _exit(0);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    close(fds[1]);
    report_fd_ = fds[0];
}

Attacker::Attacker(const std::function<int()> &body, uid_t uid, gid_t gid)
    : Attacker([body](Child &) { return body(); }, uid, gid) {}

Attacker::~Attacker() {
    end_process(&pid_, SIGKILL);
    if (report_fd_ >= 0) close(report_fd_);
}

bool Attacker::ready(std::string *report) {
    uint32_t len = 0;
    if (report_fd_ < 0 || !read_all(report_fd_, &len, sizeof len)) return false;
    std::string bytes(len, '\0');
    if (len > 0 && !read_all(report_fd_, bytes.data(), len)) return false;
    if (report != nullptr) *report = std::move(bytes);
    return true;
}

int Attacker::stop() { return end_process(&pid_, SIGTERM); }

}  // namespace cx::test
