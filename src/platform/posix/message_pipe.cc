// Message pipes over Unix SOCK_SEQPACKET sockets: one message per send and
// receive, a full listen backlog for "all instances busy", SO_PEERCRED for
// the server's account. Overlapped operations are non-blocking calls that
// stay pending until poll() says the socket is ready or the record's eventfd
// is signalled; nothing is in flight in the kernel while they are pending.
#include "platform/message_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/system.h"
#include "text/utf.h"

namespace cx::os {

// The event's state is a flag. Its eventfd is made by the first thread that
// waits on it and written only while a thread waits in pipe_wait_io, so that
// an event nobody waits on costs no system call. It lives with the event,
// within one exchange: no descriptor of it is kept between calls, where the
// host might close it and take the number for a file of its own.
struct io_event {
    std::atomic<int> fd{-1};
    std::atomic<bool> set;
    std::atomic<int> waiters{0};
    std::atomic<bool> written{false};
};

struct pipe_end {
    int fd;
};

namespace {

uint32_t error_of(int err) {
    switch (err) {
        case EAGAIN:
            return kErrorIoPending;
        case EPIPE:
        case ECONNRESET:
        case ECONNABORTED:
            return kErrorBrokenPipe;
        case ENOTCONN:
            return kErrorPipeNotConnected;
        case ENOENT:
        case ECONNREFUSED:
            return kErrorFileNotFound;
        case ENOMEM:
        case ENOBUFS:
            return kErrorNotEnoughMemory;
        case ENAMETOOLONG:
            return kErrorInvalidName;
        default:
            return kErrorGenFailure;
    }
}

bool fill_address(const std::string &path, sockaddr_un *addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

// The socket file and address of a pipe name; kErrorInvalidName when the
// name gives none.
bool pipe_address(std::u16string_view pipe_name, std::string *path, sockaddr_un *addr, uint32_t *error) {
    *path = pipe_socket_path(pipe_name);
    if (fill_address(*path, addr)) return true;
    *error = kErrorInvalidName;
    return false;
}

// The instance a successful pipe_wait_instance secured, handed to the next
// pipe_open of the same pipe on this thread. The host may have closed it
// since and taken the number: it is told ours by its socket's inode, and
// forgotten otherwise.
struct parked_instance {
    std::string path;
    int fd = -1;
    ino_t ino = 0;
    ~parked_instance() { drop(); }
    bool ours() const {
        struct stat st {};
        return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == ino;
    }
    void park(const std::string &at, int socket_fd) {
        drop();
        struct stat st {};
        if (fstat(socket_fd, &st) != 0) {
            close(socket_fd);
            return;
        }
        path = at;
        fd = socket_fd;
        ino = st.st_ino;
    }
    // The parked socket, handed over; -1 when there is none of ours.
    int take(const std::string &at) {
        int got = fd >= 0 && path == at && ours() ? fd : -1;
        if (got >= 0) fd = -1;
        drop();
        return got;
    }
    void drop() {
        if (ours()) close(fd);
        fd = -1;
        path.clear();
    }
};
thread_local parked_instance t_parked;

// Milliseconds left until deadline for poll(); -1 for no limit.
int poll_timeout(uint32_t timeout_ms, std::chrono::steady_clock::time_point deadline) {
    if (timeout_ms == kInfinite) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One non-blocking receive of a whole message into buf.
bool receive_now(int fd, void *buf, uint32_t size, uint32_t *done, uint32_t *error) {
    for (;;) {
        ssize_t n = recv(fd, buf, size, MSG_DONTWAIT | MSG_TRUNC);
        if (n > static_cast<ssize_t>(size)) {
            *error = kErrorMoreData;
            return false;
        }
        if (n > 0) {
            *done = static_cast<uint32_t>(n);
            return true;
        }
        if (n == 0) {
            // 0 is both an empty message and the peer's close. A receive
            // that found the queue empty an instant before the peer sent
            // and closed reports the close with the message queued behind
            // it: a message there now is read. A hang-up with nothing left
            // to read is the close.
            if (recv(fd, buf, 0, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC) > 0) continue;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0) {
                *error = kErrorBrokenPipe;
                return false;
            }
            *done = 0;
            return true;
        }
        if (errno == EINTR) continue;
        *error = error_of(errno);
        return false;
    }
}

bool send_now(int fd, const void *buf, uint32_t size, uint32_t *done, uint32_t *error) {
    for (;;) {
        ssize_t n = send(fd, buf, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            *done = static_cast<uint32_t>(n);
            return true;
        }
        if (errno == EINTR) continue;
        *error = error_of(errno);
        return false;
    }
}

// Marks the operation pending; the event stays as it is, since a disconnect
// may be signalling it from another thread right now.
void start_pending(pipe_overlapped *ov, void *buf, uint32_t size, bool is_write) {
    ov->buffer = buf;
    ov->size = size;
    ov->pending = true;
    ov->is_write = is_write;
}

int new_socket(bool nonblocking) {
    return socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
}

}  // namespace

std::u16string_view pipe_last_component(std::u16string_view pipe_name) {
    size_t cut = pipe_name.find_last_of(u'\\');
    return cut == std::u16string_view::npos ? pipe_name : pipe_name.substr(cut + 1);
}

std::string pipe_socket_path(std::u16string_view pipe_name) {
    std::u16string_view last = pipe_last_component(pipe_name);
    if (last.empty() || last == u"." || last == u".." ||
        last.find_first_of(std::u16string_view(u"/\0", 2)) != std::u16string_view::npos)
        return {};
    return join_path(join_path(runtime_dir(), "pipe"), text::utf16_to_utf8(last));
}

io_event *io_event_create(bool initial_state) noexcept {
    io_event *event = new (std::nothrow) io_event;
    if (event != nullptr) event->set.store(initial_state);
    return event;
}

namespace {

// The event's eventfd, made at its first wait.
int event_fd(io_event *event) {
    int fd = event->fd.load();
    if (fd >= 0) return fd;
    int fresh = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fresh < 0) return -1;
    if (event->fd.compare_exchange_strong(fd, fresh)) return fresh;
    close(fresh);
    return fd;
}

}  // namespace

void io_event_set(io_event *event) noexcept {
    if (event == nullptr) return;
    event->set.store(true);
    // Pairs with the waiter's count-then-check in pipe_wait_io: either it
    // sees the flag or we see it waiting.
    if (event->waiters.load() == 0) return;
    event->written.store(true);
    uint64_t one = 1;
    // A counter already at its limit is signalled anyway. A waiter made the
    // eventfd before it counted itself.
    ssize_t ignored = write(event->fd.load(), &one, sizeof one);
    (void)ignored;
}

void io_event_reset(io_event *event) noexcept {
    if (event == nullptr) return;
    event->set.store(false);
    if (!event->written.load()) return;
    uint64_t value;
    ssize_t ignored = read(event->fd.load(), &value, sizeof value);
    (void)ignored;
}

void io_event_close(io_event *event) noexcept {
    if (event == nullptr) return;
    int fd = event->fd.load();
    if (fd >= 0) close(fd);
    delete event;
}

pipe_end *pipe_open(std::u16string_view pipe_name, uint32_t *error) noexcept {
    uint32_t ignored;
    if (error == nullptr) error = &ignored;
    try {
        std::string path;
        sockaddr_un addr;
        if (!pipe_address(pipe_name, &path, &addr, error)) return nullptr;
        int fd = t_parked.take(path);
        if (fd < 0) {
            fd = new_socket(true);
            if (fd < 0) {
                *error = error_of(errno);
                return nullptr;
            }
            int rc;
            do {
                rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) {
                *error = errno == EAGAIN ? kErrorPipeBusy : error_of(errno);
                close(fd);
                return nullptr;
            }
        }
        pipe_end *end = new (std::nothrow) pipe_end{fd};
        if (end == nullptr) {
            close(fd);
            *error = kErrorNotEnoughMemory;
        }
        return end;
    } catch (...) {
        *error = kErrorNotEnoughMemory;
        return nullptr;
    }
}

bool pipe_set_message_mode(pipe_end *end, uint32_t *error) noexcept {
    // A sequenced-packet socket delivers whole messages already.
    if (end == nullptr) {
        if (error != nullptr) *error = kErrorInvalidParameter;
        return false;
    }
    return true;
}

bool pipe_wait_instance(std::u16string_view pipe_name, uint32_t timeout_ms, uint32_t *error) noexcept {
    uint32_t ignored;
    if (error == nullptr) error = &ignored;
    try {
        std::string path;
        sockaddr_un addr;
        if (!pipe_address(pipe_name, &path, &addr, error)) return false;
        if (timeout_ms == 0) timeout_ms = kPipeDefaultWaitMs;
        // A blocking connect waits for room in the backlog for up to the
        // send time-out; the connection it makes is the instance we waited for.
        int fd = new_socket(false);
        if (fd < 0) {
            *error = error_of(errno);
            return false;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            timeval tv{};
            if (timeout_ms != kInfinite) {
                int left = poll_timeout(timeout_ms, deadline);
                if (left == 0) left = 1;
                tv.tv_sec = left / 1000;
                tv.tv_usec = (left % 1000) * 1000;
            }
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) break;
            int err = errno;
            if (err == EINTR && poll_timeout(timeout_ms, deadline) != 0) continue;
            close(fd);
            *error = (err == EAGAIN || err == EINPROGRESS || err == EINTR) ? kErrorSemTimeout : error_of(err);
            return false;
        }
        timeval none{};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        t_parked.park(path, fd);
        return true;
    } catch (...) {
        *error = kErrorNotEnoughMemory;
        return false;
    }
}

bool pipe_server_runs_as(pipe_end *end, const char *account) noexcept {
    if (end == nullptr || account == nullptr) return false;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(end->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    // The account database is read once per account name: every exchange
    // checks its server, and a lookup costs more than the exchange.
    static std::mutex cache_lock;
    static std::string cached_account;
    static uid_t cached_uid = 0;
    std::lock_guard<std::mutex> guard(cache_lock);
    try {
        if (cached_account != account) {
            passwd pw;
            passwd *found = nullptr;
            char buf[4096];
            if (getpwnam_r(account, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
            cached_uid = found->pw_uid;
            cached_account = account;
        }
    } catch (...) {
        return false;
    }
    return cred.uid == cached_uid;
}

void pipe_close(pipe_end *end) noexcept {
    if (end == nullptr) return;
    close(end->fd);
    delete end;
}

bool pipe_read(pipe_end *end, void *buf, uint32_t size, uint32_t *done, pipe_overlapped *ov,
               uint32_t *error) noexcept {
    if (end == nullptr || buf == nullptr || done == nullptr || ov == nullptr || error == nullptr) {
        if (error != nullptr) *error = kErrorInvalidParameter;
        return false;
    }
    *done = 0;
    // Left to the wait: a reply is hardly ever there the instant its request
    // is sent, and the poll that finds one costs what a failed receive costs.
    start_pending(ov, buf, size, false);
    *error = kErrorIoPending;
    return false;
}

bool pipe_write(pipe_end *end, const void *buf, uint32_t size, uint32_t *done, pipe_overlapped *ov,
                uint32_t *error) noexcept {
    if (end == nullptr || buf == nullptr || done == nullptr || ov == nullptr || error == nullptr) {
        if (error != nullptr) *error = kErrorInvalidParameter;
        return false;
    }
    *done = 0;
    if (send_now(end->fd, buf, size, done, error)) return true;
    if (*error == kErrorIoPending) start_pending(ov, const_cast<void *>(buf), size, true);
    return false;
}

wait_result pipe_wait_io(pipe_end *end, pipe_overlapped *ov, uint32_t timeout_ms) noexcept {
    if (ov == nullptr || ov->event == nullptr) return wait_result::failed;
    int wake_fd = event_fd(ov->event);
    if (wake_fd < 0) return wait_result::failed;
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    if (end != nullptr && ov->pending) {
        fds[1] = {end->fd, static_cast<short>(ov->is_write ? POLLOUT : POLLIN), 0};
        count = 2;
    }
    io_event *event = ov->event;
    event->waiters.fetch_add(1);
    wait_result result = wait_result::signalled;
    if (!event->set.load()) {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms == kInfinite ? 0 : timeout_ms);
        for (;;) {
            int rc = poll(fds, count, poll_timeout(timeout_ms, deadline));
            if (rc > 0) break;
            if (rc == 0) {
                result = wait_result::timeout;
                break;
            }
            if (errno != EINTR) {
                result = wait_result::failed;
                break;
            }
        }
    }
    event->waiters.fetch_sub(1);
    return result;
}

wait_result pipe_wait_io_unshared(pipe_end *end, pipe_overlapped *ov, uint32_t timeout_ms) noexcept {
    if (end == nullptr || ov == nullptr || !ov->pending) return pipe_wait_io(end, ov, timeout_ms);
    pollfd p{end->fd, static_cast<short>(ov->is_write ? POLLOUT : POLLIN), 0};
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms == kInfinite ? 0 : timeout_ms);
    for (;;) {
        int rc = poll(&p, 1, poll_timeout(timeout_ms, deadline));
        if (rc > 0) return wait_result::signalled;
        if (rc == 0) return wait_result::timeout;
        if (errno != EINTR) return wait_result::failed;
    }
}

bool pipe_io_result(pipe_end *end, pipe_overlapped *ov, uint32_t *done, uint32_t *error) noexcept {
    if (end == nullptr || ov == nullptr || done == nullptr || error == nullptr || !ov->pending) {
        if (error != nullptr) *error = kErrorInvalidParameter;
        return false;
    }
    *done = 0;
    bool ok = ov->is_write ? send_now(end->fd, ov->buffer, ov->size, done, error)
                           : receive_now(end->fd, ov->buffer, ov->size, done, error);
    if (!ok && *error == kErrorIoPending) {
        *error = kErrorIoIncomplete;
        return false;
    }
    ov->pending = false;
    ov->buffer = nullptr;
    return ok;
}

void pipe_cancel_io(pipe_end *, pipe_overlapped *ov) noexcept {
    // Nothing is in flight while an operation waits here: forgetting it is
    // cancelling it.
    if (ov == nullptr) return;
    ov->pending = false;
    ov->buffer = nullptr;
    ov->size = 0;
}

bool pipe_transact(pipe_end *end, const void *request, uint32_t request_len, void *reply, uint32_t reply_cap,
                   uint32_t *reply_len, uint32_t timeout_ms, uint32_t *error) noexcept {
    uint32_t ignored;
    if (error == nullptr) error = &ignored;
    if (end == nullptr || reply_len == nullptr) {
        *error = kErrorInvalidParameter;
        return false;
    }
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms == kInfinite ? 0 : timeout_ms);
    // Each step: try at once, otherwise wait for the socket and try again.
    auto step = [&](bool write) {
        for (;;) {
            bool ok = write ? send_now(end->fd, request, request_len, reply_len, error)
                            : receive_now(end->fd, reply, reply_cap, reply_len, error);
            if (ok || *error != kErrorIoPending) return ok;
            pollfd p{end->fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
            int rc = poll(&p, 1, poll_timeout(timeout_ms, deadline));
            if (rc == 0) {
                *error = kErrorSemTimeout;
                return false;
            }
            if (rc < 0 && errno != EINTR) {
                *error = error_of(errno);
                return false;
            }
        }
    };
    return step(true) && step(false);
}

// Server.

struct pipe_server::admission {
    std::mutex mutex;
    unsigned per_account = 0;
    std::vector<uint32_t> unlimited;
    std::unordered_map<uint32_t, unsigned> open;  // capped accounts with connections open
    int spare_fd = -1;

    bool is_unlimited(uint32_t uid) const {
        return std::find(unlimited.begin(), unlimited.end(), uid) != unlimited.end();
    }
};

namespace {

// A listening socket bound at path (mode 0666, replacing what is there), and
// the file's device and inode; -1 with *error set on failure.
int bind_listener(const std::string &path, int backlog, uint64_t *dev, uint64_t *ino, uint32_t *error) {
    sockaddr_un addr;
    if (!fill_address(path, &addr)) {
        *error = kErrorInvalidName;
        return -1;
    }
    int fd = new_socket(true);
    if (fd < 0) {
        *error = error_of(errno);
        return -1;
    }
    unlink(path.c_str());
    mode_t old_mask = umask(0);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old_mask);
    struct stat st {};
    if (rc != 0 || chmod(path.c_str(), 0666) != 0 || listen(fd, backlog) != 0 || lstat(path.c_str(), &st) != 0) {
        *error = error_of(errno);
        if (rc == 0) unlink(path.c_str());
        close(fd);
        return -1;
    }
    *dev = st.st_dev;
    *ino = st.st_ino;
    return fd;
}

}  // namespace

std::unique_ptr<pipe_server> pipe_server::create(std::u16string_view pipe_name, int backlog, uint32_t *error) {
    uint32_t ignored;
    if (error == nullptr) error = &ignored;
    std::unique_ptr<pipe_server> server(new pipe_server);
    server->admission_ = std::make_unique<admission>();
    server->path_ = pipe_socket_path(pipe_name);
    server->backlog_ = backlog;
    sockaddr_un addr;
    if (!fill_address(server->path_, &addr)) {
        *error = kErrorInvalidName;
        return nullptr;
    }
    server->stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (server->stop_fd_ < 0) {
        *error = error_of(errno);
        return nullptr;
    }
    // A socket file left by a server that died is replaced; a live server
    // keeps its own (our connect to it succeeds).
    int probe = new_socket(true);
    if (probe >= 0) {
        bool live = connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 || errno == EAGAIN;
        close(probe);
        if (live) {
            *error = kErrorPipeBusy;
            server->path_.clear();
            return nullptr;
        }
    }
    int fd = bind_listener(server->path_, backlog, &server->socket_dev_, &server->socket_ino_, error);
    if (fd < 0) {
        server->path_.clear();
        return nullptr;
    }
    server->listen_fd_ = fd;
    return server;
}

pipe_server::renewal_result pipe_server::renew(uint32_t *error) {
    uint32_t ignored;
    if (error == nullptr) error = &ignored;
    std::lock_guard<std::mutex> guard(listener_mutex_);
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socket_dev_ &&
        st.st_ino == socket_ino_)
        return renewal_result::kept;
    if (stopping_.load()) return renewal_result::kept;
    // The pipe folder, made again when it went; one found in place must be
    // as the daemon made it.
    size_t slash = path_.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : path_.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) == 0) chmod(dir.c_str(), 0755);
    struct stat dst {};
    if (lstat(dir.c_str(), &dst) != 0) {
        *error = error_of(errno);
        return renewal_result::failed;
    }
    if (!S_ISDIR(dst.st_mode) || (dst.st_uid != 0 && dst.st_uid != geteuid()) || (dst.st_mode & 022) != 0) {
        *error = kErrorInvalidName;
        return renewal_result::failed;
    }
    uint64_t dev = 0, ino = 0;
    int fd = bind_listener(path_, backlog_, &dev, &ino, error);
    if (fd < 0) return renewal_result::failed;
    try {
        retired_listeners_.reserve(retired_listeners_.size() + 1);
    } catch (...) {
        close(fd);
        *error = kErrorNotEnoughMemory;
        return renewal_result::failed;
    }
    if (accept_ep_ >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.fd = fd;
        if (epoll_ctl(accept_ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            *error = error_of(errno);
            close(fd);
            return renewal_result::failed;
        }
    }
    int old = listen_fd_.exchange(fd);
    socket_dev_ = dev;
    socket_ino_ = ino;
    if (accept_ep_ >= 0) epoll_ctl(accept_ep_, EPOLL_CTL_DEL, old, nullptr);
    // Clients still waiting on the old socket are told at once.
    for (int c; (c = accept4(old, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(c);
    shutdown(old, SHUT_RD);
    retired_listeners_.push_back(old);
    if (stopping_.load()) shutdown(fd, SHUT_RD);
    return renewal_result::made_again;
}

pipe_server::~pipe_server() {
    if (listen_fd_ >= 0) close(listen_fd_);
    for (int fd : retired_listeners_) close(fd);
    if (stop_fd_ >= 0) close(stop_fd_);
    if (accept_ep_ >= 0) close(accept_ep_);
    if (admission_ && admission_->spare_fd >= 0) close(admission_->spare_fd);
    // Only the socket this server bound: another may have taken the name.
    struct stat st {};
    if (!path_.empty() && lstat(path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_)
        unlink(path_.c_str());
}

void pipe_server::stop() noexcept {
    stopping_.store(true);
    uint64_t one = 1;
    ssize_t ignored = write(stop_fd_, &one, sizeof one);
    (void)ignored;
    // The listener reads as hung up from now on, and the stop event stays
    // set: every sleeping worker wakes; clients are refused from here.
    shutdown(listen_fd_, SHUT_RD);
}

namespace {

// Descriptors the server needs besides its connections and its workers'
// epoll sets: the standard streams, its own sockets, and the files its
// requests read.
constexpr rlim_t kReservedDescriptors = 64;

// A quarter of the connections the descriptor limit leaves room for.
unsigned default_per_account_limit(unsigned workers) {
    rlimit limit{};
    rlim_t soft = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) soft = limit.rlim_cur;
    if (soft > (1u << 20)) soft = 1u << 20;
    rlim_t reserved = kReservedDescriptors + workers;
    rlim_t budget = soft > 2 * reserved ? soft - reserved : soft / 2;
    return static_cast<unsigned>(budget / 4 > 0 ? budget / 4 : 1);
}

int open_spare_descriptor() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

bool pipe_server::admit(uint32_t uid) {
    if (admission_->is_unlimited(uid)) return true;
    std::lock_guard<std::mutex> guard(admission_->mutex);
    try {
        unsigned &count = admission_->open[uid];
        if (count >= admission_->per_account) return false;
        ++count;
        return true;
    } catch (...) {
        return false;
    }
}

void pipe_server::release(uint32_t uid) {
    if (admission_->is_unlimited(uid)) return;
    std::lock_guard<std::mutex> guard(admission_->mutex);
    auto it = admission_->open.find(uid);
    if (it == admission_->open.end()) return;
    if (--it->second == 0) admission_->open.erase(it);
}

// Out of descriptors, the waiting connection keeps the listener ready: the
// spare descriptor makes room to accept it and close it at once. False when
// that did not take a connection off the listener.
bool pipe_server::shed_one_connection() {
    // A full descriptor table fails accept before it looks for a connection:
    // with none waiting there is nothing to shed.
    pollfd waiting{listen_fd_, POLLIN, 0};
    if (poll(&waiting, 1, 0) != 1 || (waiting.revents & POLLIN) == 0) return false;
    {
        std::lock_guard<std::mutex> guard(admission_->mutex);
        int &spare = admission_->spare_fd;
        if (spare < 0) spare = open_spare_descriptor();  // lost to another thread last time
        if (spare < 0) return false;
        close(spare);
        spare = -1;
    }
    // Outside the lock: should another worker take the connection first,
    // this one finds none and goes on as an idle worker does.
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) close(c);
    std::lock_guard<std::mutex> guard(admission_->mutex);
    if (admission_->spare_fd < 0) admission_->spare_fd = open_spare_descriptor();
    return c >= 0;
}

namespace {

struct served_connection {
    pipe_peer peer;
    std::chrono::steady_clock::time_point deadline;
    // Only a reply the socket had no room for yet: a sent one leaves nothing
    // here, so that an idle client pins no buffer.
    std::vector<unsigned char> reply;
    bool replying = false;  // the reply is waiting for room to be sent
};

}  // namespace

struct pipe_server::connection_watch {
    struct handed_connection {
        int fd;
        served_connection connection;
    };
    std::mutex mutex;
    std::vector<handed_connection> handed;
    int wake_fd = -1;  // eventfd: something was handed over
    int epoll_fd = -1;
    // Connections whose request came while the watching thread held them,
    // handed back to the workers; ready_fd (a semaphore eventfd in the
    // workers' epoll set) counts them.
    std::vector<handed_connection> ready;
    int ready_fd = -1;
    std::atomic<unsigned> threads_running{0};

    ~connection_watch() {
        if (wake_fd >= 0) close(wake_fd);
        if (epoll_fd >= 0) close(epoll_fd);
        if (ready_fd >= 0) close(ready_fd);
        for (std::vector<handed_connection> *list : {&handed, &ready}) {
            for (handed_connection &h : *list) {
                close(h.fd);
                std::vector<unsigned char> &reply = h.connection.reply;
                if (!reply.empty()) explicit_bzero(reply.data(), reply.size());
            }
        }
    }
};

namespace {

// Replies carry random bytes.
void wipe(std::vector<unsigned char> &bytes) {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

// Wipes bytes and gives their memory back.
void wipe_and_free(std::vector<unsigned char> &bytes) {
    wipe(bytes);
    std::vector<unsigned char>().swap(bytes);
}

// How long a worker pauses when it can take no connection.
constexpr auto kListenPause = std::chrono::milliseconds(100);

// Where a connection is after its turn.
enum class turn_outcome {
    closed,        // answered, refused or gone: the socket may be closed
    no_request,    // its request has not come yet
    reply_waiting  // its reply waits for room in the socket (in `pending`)
};

// A serving thread's buffers: the request read and the reply made, which
// keep their memory from one request to the next.
struct io_buffers {
    std::vector<unsigned char> request = std::vector<unsigned char>(kPipeServerMessageMax);
    std::vector<unsigned char> reply;
};

// Sends bytes (a fresh reply or one left waiting). A sent message stays in
// the client's queue after our close, readable as long as the client sent
// nothing we left unread, and the client sends one request only: waiting for
// its close would cost two calls per exchange and hold a descriptor for as
// long as the client likes. With no room yet the bytes move to `pending`.
turn_outcome send_reply(int fd, std::vector<unsigned char> &bytes, std::vector<unsigned char> &pending) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (&bytes != &pending) pending.swap(bytes);
        return turn_outcome::reply_waiting;
    }
    wipe(bytes);
    return turn_outcome::closed;
}

// Reads one request and answers it. `hung_up` tells whether the readiness
// report that led here saw the client's close; nullopt when there was none
// (the try right after accept).
turn_outcome take_request(int fd, const pipe_peer &peer, std::optional<bool> hung_up,
                          const pipe_request_handler &handler, io_buffers &buffers,
                          std::vector<unsigned char> &pending) {
    std::vector<unsigned char> &request = buffers.request;
    ssize_t got = recv(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) return errno == EAGAIN || errno == EINTR ? turn_outcome::no_request : turn_outcome::closed;
    if (got == 0) {
        // 0 is both an empty message and the client's close: a hang-up with
        // nothing left to read tells them apart.
        if (!hung_up) {
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            hung_up = poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
        }
        if (*hung_up) return turn_outcome::closed;
    }
    size_t len = static_cast<size_t>(got);
    bool truncated = len > request.size();
    std::vector<unsigned char> &reply = buffers.reply;
    reply.clear();
    bool answer = false;
    try {
        answer = handler(request.data(), truncated ? request.size() : len, truncated, peer, reply);
    } catch (...) {
        answer = false;
    }
    std::memset(request.data(), 0, truncated ? request.size() : len);
    if (!answer) {
        wipe(reply);
        return turn_outcome::closed;
    }
    return send_reply(fd, reply, pending);
}

// Sleeps until stop or for the pause.
void pause_listening(int stop_fd) {
    pollfd p{stop_fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(kListenPause.count()));
}

}  // namespace

void pipe_server::run(unsigned workers, const pipe_request_handler &handler, uint32_t idle_timeout_ms) {
    if (workers == 0) workers = 1;
    admission_->per_account = default_per_account_limit(workers);
    admission_->unlimited = {0, static_cast<uint32_t>(geteuid())};
    if (admission_->spare_fd < 0) admission_->spare_fd = open_spare_descriptor();
    watch_ = std::make_unique<connection_watch>();
    watch_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    watch_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    watch_->ready_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
    if (watch_->wake_fd < 0 || watch_->epoll_fd < 0 || watch_->ready_fd < 0) return;
    for (int fd : {stop_fd_, watch_->wake_fd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(watch_->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return;
    }
    {
        std::lock_guard<std::mutex> guard(listener_mutex_);
        accept_ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (accept_ep_ < 0) return;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.fd = listen_fd_;
        if (epoll_ctl(accept_ep_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) return;
        ev.events = EPOLLIN;
        ev.data.fd = stop_fd_;
        if (epoll_ctl(accept_ep_, EPOLL_CTL_ADD, stop_fd_, &ev) != 0) return;
        ev.data.fd = watch_->ready_fd;
        if (epoll_ctl(accept_ep_, EPOLL_CTL_ADD, watch_->ready_fd, &ev) != 0) return;
    }
    std::vector<std::thread> threads;
    try {
        threads.emplace_back([&] { watch_connections(); });
        for (unsigned i = 1; i < workers; ++i)
            threads.emplace_back([&] { accept_connections(handler, idle_timeout_ms); });
    } catch (...) {
        // Serves on the threads it has.
    }
    // Every thread has run before the caller's serves: a thread that first
    // runs when the descriptors are all taken may fail where it needs one.
    while (watch_->threads_running.load() < threads.size()) std::this_thread::yield();
    // Without the watching thread a slow client would hold up a worker.
    if (!threads.empty()) accept_connections(handler, idle_timeout_ms);
    for (std::thread &t : threads) t.join();
}

void pipe_server::accept_connections(const pipe_request_handler &handler, uint32_t idle_timeout_ms) {
    watch_->threads_running.fetch_add(1);
    io_buffers buffers;
    std::vector<unsigned char> pending;
    // After a turn: closes the connection or hands it to the watching thread.
    auto after_turn = [&](int c, const pipe_peer &peer, std::chrono::steady_clock::time_point deadline,
                          turn_outcome turn) {
        if (turn == turn_outcome::closed) {
            close(c);
            release(peer.uid);
            return;
        }
        // A client slow to send, or to make room for its reply, holds up no
        // worker: the watching thread takes it from here.
        bool handed = false, first = false;
        try {
            std::lock_guard<std::mutex> guard(watch_->mutex);
            first = watch_->handed.empty();
            watch_->handed.push_back(
                connection_watch::handed_connection{c, served_connection{peer, deadline, std::move(pending),
                                                                         turn == turn_outcome::reply_waiting}});
            handed = true;
        } catch (...) {
        }
        pending = {};
        if (!handed) {
            close(c);
            release(peer.uid);
            return;
        }
        // The watching thread takes the whole list when it wakes: one wake
        // for the first connection on it is enough.
        if (!first) return;
        uint64_t one = 1;
        ssize_t ignored = write(watch_->wake_fd, &one, sizeof one);
        (void)ignored;
    };
    while (!stopping_.load(std::memory_order_relaxed)) {
        // A connection whose request came while the watching thread held it.
        uint64_t token = 0;
        if (read(watch_->ready_fd, &token, sizeof token) == sizeof token) {
            std::optional<connection_watch::handed_connection> ready;
            {
                std::lock_guard<std::mutex> guard(watch_->mutex);
                if (!watch_->ready.empty()) {
                    ready.emplace(std::move(watch_->ready.back()));
                    watch_->ready.pop_back();
                }
            }
            if (ready) {
                turn_outcome turn =
                    take_request(ready->fd, ready->connection.peer, std::nullopt, handler, buffers, pending);
                after_turn(ready->fd, ready->connection.peer, ready->connection.deadline, turn);
            }
            continue;
        }
        int c = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) {
            int err = errno;
            if (stopping_.load()) break;
            if (err == EAGAIN) {
                // Sleepers on one epoll set wake last in, first out, so the
                // thread that served last takes the next connection while it
                // is still warm: a lone client's requests stay on one thread
                // instead of waking each idle one in turn. A connection that
                // comes while the woken thread is on its way is taken by the
                // next worker to finish, which always looks before it sleeps.
                epoll_event ev{};
                epoll_wait(accept_ep_, &ev, 1, -1);
                continue;
            }
            if (err == EINTR || err == ECONNABORTED) continue;
            // Out of descriptors or memory: a connection that finds none
            // free is closed, and the worker does not go round at once.
            if ((err == EMFILE || err == ENFILE) && shed_one_connection()) continue;
            pause_listening(stop_fd_);
            continue;
        }
        auto accepted = std::chrono::steady_clock::now();
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !admit(cred.uid)) {
            close(c);
            continue;
        }
        pipe_peer peer{cred.uid, static_cast<uint32_t>(cred.pid)};
        // A request already there is answered here; one still to come is
        // waited for by the watching thread, never by a worker, so that a
        // connection that sends nothing costs a worker no more than its
        // accept.
        turn_outcome turn = take_request(c, peer, std::nullopt, handler, buffers, pending);
        after_turn(c, peer, accepted + std::chrono::milliseconds(idle_timeout_ms), turn);
    }
    wipe_and_free(pending);
}

void pipe_server::watch_connections() {
    watch_->threads_running.fetch_add(1);
    int ep = watch_->epoll_fd;
    std::unordered_map<int, served_connection> connections;
    auto close_connection = [&](std::unordered_map<int, served_connection>::iterator it) {
        // Closing the socket takes it out of the epoll set: it is in no other.
        close(it->first);
        wipe_and_free(it->second.reply);
        release(it->second.peer.uid);
        return connections.erase(it);
    };
    // Sets what the connection waits for; one that cannot be watched is closed.
    auto watch = [&](std::unordered_map<int, served_connection>::iterator it, uint32_t events, bool added) {
        epoll_event next{};
        next.events = events;
        next.data.fd = it->first;
        if (epoll_ctl(ep, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, it->first, &next) != 0 && !added)
            close_connection(it);
    };
    auto after_turn = [&](std::unordered_map<int, served_connection>::iterator it, turn_outcome turn, bool added) {
        it->second.replying = turn == turn_outcome::reply_waiting;
        if (turn == turn_outcome::closed)
            close_connection(it);
        else if (turn == turn_outcome::reply_waiting)
            watch(it, EPOLLOUT, added);
        else if (!added)
            watch(it, EPOLLIN | EPOLLRDHUP, false);
    };

    constexpr auto kSweepInterval = std::chrono::milliseconds(100);
    auto next_sweep = std::chrono::steady_clock::now();
    bool stopping = false;
    std::vector<connection_watch::handed_connection> taken;
    epoll_event events[64];
    while (!stopping) {
        int n = epoll_wait(ep, events, 64, connections.empty() ? -1 : 100);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == stop_fd_) {
                stopping = true;
                continue;
            }
            if (fd == watch_->wake_fd) {
                uint64_t count;
                ssize_t ignored = read(fd, &count, sizeof count);
                (void)ignored;
                {
                    std::lock_guard<std::mutex> guard(watch_->mutex);
                    taken.swap(watch_->handed);
                }
                for (connection_watch::handed_connection &h : taken) {
                    auto [it, fresh] = connections.try_emplace(h.fd);
                    if (!fresh) continue;  // cannot be: the descriptor was open here
                    it->second = std::move(h.connection);
                    after_turn(it, it->second.replying ? turn_outcome::reply_waiting : turn_outcome::no_request,
                               false);
                }
                taken.clear();
                continue;
            }
            auto it = connections.find(fd);
            if (it == connections.end()) continue;
            served_connection &conn = it->second;
            if (conn.replying) {
                after_turn(it, send_reply(fd, conn.reply, conn.reply), true);
                continue;
            }
            // A client that went without a request is closed here.
            if ((events[i].events & (EPOLLHUP | EPOLLRDHUP)) != 0) {
                char byte;
                if (recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC) <= 0) {
                    close_connection(it);
                    continue;
                }
            }
            // Its request came: a worker answers it, so that no request
            // waits behind another on this thread.
            bool handed = false;
            if (epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr) == 0) {
                try {
                    std::lock_guard<std::mutex> guard(watch_->mutex);
                    watch_->ready.push_back(connection_watch::handed_connection{fd, std::move(conn)});
                    handed = true;
                } catch (...) {
                }
            }
            if (!handed) {
                close_connection(it);
                continue;
            }
            connections.erase(it);
            uint64_t one = 1;
            ssize_t ignored = write(watch_->ready_fd, &one, sizeof one);
            (void)ignored;
        }
        // Clients that never send or never take their reply are dropped;
        // looked for a few times a second, not at every event, since a
        // flood of connections would make every turn a walk over them all.
        auto now = std::chrono::steady_clock::now();
        if (now < next_sweep) continue;
        next_sweep = now + kSweepInterval;
        for (auto it = connections.begin(); it != connections.end();) {
            if (now >= it->second.deadline)
                it = close_connection(it);
            else
                ++it;
        }
    }
    for (auto it = connections.begin(); it != connections.end();) it = close_connection(it);
}

}  // namespace cx::os
