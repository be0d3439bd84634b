// The fake daemon over the stand-in pipes: SOCK_SEQPACKET sockets.
#include "support/fake_daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/message_pipe.h"
#include "platform/named_object.h"
#include "support/timing.h"

namespace cx::test {
namespace {

// The path and its terminating zero must fit in sun_path (108 bytes on Linux).
sockaddr_un address_of(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

}  // namespace

FakeDaemon::FakeDaemon(std::u16string_view pipe_name, FakeScript script, FakeOptions options)
    : pipe_name_(pipe_name), script_(std::move(script)), options_(options) {
    path_ = os::pipe_socket_path(pipe_name_);
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    if (options_.listen) {
        unlink(path_.c_str());
        listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr = address_of(path_);
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) std::abort();
        chmod(path_.c_str(), 0666);
        if (options_.listen_uid) {
            child_ = fork();
            if (child_ == 0) {
                // SO_PEERCRED reports the account that called listen().
                if (setresuid(*options_.listen_uid, *options_.listen_uid, *options_.listen_uid) != 0 ||
                    listen(listen_fd_, options_.backlog) != 0)
                    _exit(1);
                for (;;) pause();
            }
        } else if (listen(listen_fd_, options_.backlog) != 0) {
            std::abort();
        }
    }
    if (options_.signal_ready) {
        ready_ = os::named_event::create(event_name(pipe_name_), true, true);
        ready_.set();
    }
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (options_.listen && options_.accept && !options_.listen_uid)
        server_ = std::thread([this] { serve(); });
    else if (options_.listen_uid) {
        // Wait until the child listens, so clients find a server.
        eventually([this] {
            int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_un addr = address_of(path_);
            bool up = connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
            close(probe);
            return up;
        });
    }
}

FakeDaemon::~FakeDaemon() {
    stopping_ = true;
    uint64_t one = 1;
    // Nothing reads the eventfd, so this one write keeps it readable and wakes every thread that
    // polls it.
    if (write(stop_fd_, &one, sizeof one) < 0) {
    }
    // The server goes first: it appends to threads_, which must not change while the loop below
    // joins them.
    if (server_.joinable()) server_.join();
    for (std::thread &t : threads_) t.join();
    if (child_ > 0) {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    ready_.reset();
    ready_.close();
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(path_.c_str());
    }
    close(stop_fd_);
}

// Non-blocking, so a full backlog gives -1 instead of a hang. The caller owns the returned
// descriptor and must close it.
int FakeDaemon::occupy_instance() const {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address_of(path_);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void FakeDaemon::accept_pending() const {
    // The listening socket is blocking, so this waits if no connection is pending.
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
}

void FakeDaemon::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        // After an interrupted poll both revents are still zero, which leads back to another
        // round.
        if ((fds[0].revents & POLLIN) == 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        // Each connection gets its own thread, so a slow script does not keep other clients
        // waiting.
        threads_.emplace_back([this, fd] { handle(fd); });
    }
}

void FakeDaemon::handle(int fd) {
    std::vector<unsigned char> buf(512 * 1024);
    pollfd in[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (poll(in, 2, -1) < 0 && errno == EINTR) {
    }
    // A stop without a request gives -1 and a client that hung up gives 0; both fall under the
    // 12-byte header and close unrecorded.
    ssize_t n = in[0].revents != 0 ? recv(fd, buf.data(), buf.size(), 0) : -1;
    if (n < 12) {
        close(fd);
        return;
    }
    std::optional<std::vector<unsigned char>> reply = answer(buf.data(), static_cast<size_t>(n));
    if (reply) {
        const std::vector<unsigned char> &message = *reply;
        int size = static_cast<int>(message.size()) + 4096;
        // A packet is sent whole or not at all, so the send buffer must hold the full reply:
        // 100000 bytes ask for 104096.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        // MSG_NOSIGNAL turns a client that has already left into an ignored error instead of a
        // SIGPIPE that would end the test.
        if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) {
        }
        // Hold the connection until the client is done with it.
        pollfd hup[2] = {{fd, POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
        // The stop event or five seconds also end the wait, so an idle client cannot block the
        // destructor's join.
        poll(hup, 2, 5000);
    }
    close(fd);
}

}  // namespace cx::test
