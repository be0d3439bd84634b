// Local message pipes: the client end with overlapped-style I/O, and a small
// server for the daemon. Shaped like the Win32 named-pipe calls (open, set
// message mode, read/write that may stay pending, wait, result, cancel, wait
// for a free instance) so a Win32 implementation can sit beside the POSIX one.
//
// A pipe "\\.\pipe\NAME" is the socket file <runtime_dir>/pipe/NAME; only the
// part after the last backslash names it. On Windows it is the system's pipe
// "\\.\pipe\NAME", its name scoped by the runtime folder when
// CXCRYPT_RUNTIME_DIR is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/named_object.h"

namespace cx::os {

// Error numbers the pipe calls report, the Win32 codes they stand for.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorSemTimeout = 121;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorPipeBusy = 231;
inline constexpr uint32_t kErrorNoData = 232;
inline constexpr uint32_t kErrorPipeNotConnected = 233;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorIoIncomplete = 996;
inline constexpr uint32_t kErrorIoPending = 997;

// Wait time of a wait for a free instance that asks for the server's default.
inline constexpr uint32_t kPipeDefaultWaitMs = 50;

// The part of a pipe name after its last backslash (the whole name without one).
std::u16string_view pipe_last_component(std::u16string_view pipe_name);

// The socket file of a pipe name, or empty when the name has no usable last
// component (empty, ".", "..", or holding a '/').
std::string pipe_socket_path(std::u16string_view pipe_name);

// Unnamed manual-reset event, the event of an overlapped record.
struct io_event;
io_event *io_event_create(bool initial_state) noexcept;
void io_event_set(io_event *event) noexcept;
void io_event_reset(io_event *event) noexcept;
void io_event_close(io_event *event) noexcept;

// One connected end of a pipe.
struct pipe_end;

// The overlapped record of one direction of a pipe end: the event that a
// waiter sleeps on (signalled by completion or by io_event_set) and the
// operation that is pending on it. The caller owns the event.
struct pipe_overlapped {
    io_event *event = nullptr;
    // Private to the implementation while an operation is pending.
    void *buffer = nullptr;
    uint32_t size = 0;
    bool pending = false;
    bool is_write = false;
};

// CreateFileW on a pipe: connects to a free instance. Fails with
// kErrorPipeBusy when every instance is busy, kErrorFileNotFound when nobody
// serves the pipe.
pipe_end *pipe_open(std::u16string_view pipe_name, uint32_t *error) noexcept;
// SetNamedPipeHandleState(PIPE_READMODE_MESSAGE): every read returns one message.
bool pipe_set_message_mode(pipe_end *end, uint32_t *error) noexcept;
// WaitNamedPipeW: waits up to timeout_ms (0: the default wait) for a free
// instance. On POSIX the next pipe_open of the same name on this thread gets
// that instance; on Windows another client may take it first, and the open
// then finds the pipe busy again.
bool pipe_wait_instance(std::u16string_view pipe_name, uint32_t timeout_ms, uint32_t *error) noexcept;
// True when the process serving the pipe runs under the named account (on
// Windows an account name or a SID string such as "S-1-5-18").
bool pipe_server_runs_as(pipe_end *end, const char *account) noexcept;
void pipe_close(pipe_end *end) noexcept;

// ReadFile / WriteFile with an overlapped record. True when the operation
// completed at once (*done bytes); false with *error set, kErrorIoPending
// when it waits on the record. A message longer than the buffer fails with
// kErrorMoreData. On POSIX a read always waits on the record, so its
// message and its failures come from pipe_io_result.
bool pipe_read(pipe_end *end, void *buf, uint32_t size, uint32_t *done, pipe_overlapped *ov,
               uint32_t *error) noexcept;
bool pipe_write(pipe_end *end, const void *buf, uint32_t size, uint32_t *done, pipe_overlapped *ov,
                uint32_t *error) noexcept;
// Waits up to timeout_ms (kInfinite: no limit) until the pending operation
// can complete or the record's event is signalled: signalled, timeout or
// failed.
wait_result pipe_wait_io(pipe_end *end, pipe_overlapped *ov, uint32_t timeout_ms) noexcept;
// pipe_wait_io for a record that no other thread knows, so that nobody can
// signal its event meanwhile: waits for the pending operation alone (on POSIX
// without making the event's descriptor).
wait_result pipe_wait_io_unshared(pipe_end *end, pipe_overlapped *ov, uint32_t timeout_ms) noexcept;
// GetOverlappedResult without waiting: kErrorIoIncomplete while not done.
bool pipe_io_result(pipe_end *end, pipe_overlapped *ov, uint32_t *done, uint32_t *error) noexcept;
// Cancels the pending operation and waits for it to end, so its buffer may
// be released.
void pipe_cancel_io(pipe_end *end, pipe_overlapped *ov) noexcept;

// TransactNamedPipe: writes one request message and reads one reply message
// into reply (*reply_len bytes), waiting at most timeout_ms for each.
bool pipe_transact(pipe_end *end, const void *request, uint32_t request_len, void *reply, uint32_t reply_cap,
                   uint32_t *reply_len, uint32_t timeout_ms, uint32_t *error) noexcept;

// Server side.

// Largest message the server takes or sends back.
inline constexpr size_t kPipeServerMessageMax = 256 * 1024;

// The client of a connection. On Windows, uid is 0 for the system account
// and for the server's own account, and otherwise the last part of the
// client's SID (never 0).
struct pipe_peer {
    uint32_t uid = 0;
    uint32_t pid = 0;
};

// Answers one request: fills reply and returns true, or returns false to
// close the connection without a reply. `truncated` is set when the request
// was longer than kPipeServerMessageMax (request then holds its head).
using pipe_request_handler = std::function<bool(const unsigned char *request, size_t request_len, bool truncated,
                                                const pipe_peer &peer, std::vector<unsigned char> &reply)>;

// A listening pipe whose connections each carry one request and one reply.
// Any number of connections are served at once; a client that sends nothing
// is dropped after the idle time-out and never holds up another.
class pipe_server {
public:
    // Creates the socket file (mode 0666, replacing a stale one) and listens;
    // on Windows makes the pipe's listening instances (up to 63 of them at
    // once, so that clients coming in a burst find one free), with at most
    // `backlog` instances, connected or listening, at any time.
    // kErrorPipeBusy when a live server has the name.
    // Returns null with *error set on failure.
    static std::unique_ptr<pipe_server> create(std::u16string_view pipe_name, int backlog, uint32_t *error);
    ~pipe_server();
    pipe_server(const pipe_server &) = delete;
    pipe_server &operator=(const pipe_server &) = delete;

    // Serves on `workers` threads (the caller's included) until stop().
    // On POSIX each of them takes a connection off the listener and answers
    // it; a connection whose request is not there when it is accepted waits
    // in one more thread's event loop, and a worker answers it when it comes. No account
    // but root and the server's own may hold more than a quarter of the
    // connections the descriptor limit leaves room for: a connection over
    // its account's share is closed as soon as it is accepted, and one that
    // finds no descriptor free is closed the same way.
    void run(unsigned workers, const pipe_request_handler &handler, uint32_t idle_timeout_ms = 10000);
    // Makes run() return; safe from a signal handler.
    void stop() noexcept;
    const std::string &socket_path() const { return path_; }
#ifndef _WIN32
    // What renew() found.
    enum class renewal_result { kept, made_again, failed };
    // Makes the socket file again, in a pipe folder made again when it is
    // missing, when it was removed or replaced by another file; a folder
    // that is not this account's or root's, or that others may write, is
    // refused (failed, *error set). Connections the replaced socket still
    // held are closed. Safe while run() serves, from one thread at a time.
    renewal_result renew(uint32_t *error);
#endif

private:
    pipe_server() = default;

#ifdef _WIN32
    void serve(const pipe_request_handler &handler, uint32_t idle_timeout_ms);
    void *stop_event_ = nullptr;           // manual-reset event set by stop()
    std::vector<void *> spare_instances_;  // listening, made by create(), taken by the workers
    unsigned backlog_ = 1;                 // most instances at once
    unsigned listening_ = 1;               // instances each worker keeps listening
#else
    // Open connections of each capped account, and the descriptor kept free
    // to take a connection off the listener when the process has no other.
    struct admission;
    // Connections whose request or reply is still to come, on their way to
    // the thread that watches them.
    struct connection_watch;
    bool admit(uint32_t uid);
    void release(uint32_t uid);
    bool shed_one_connection();
    void accept_connections(const pipe_request_handler &handler, uint32_t idle_timeout_ms);
    void watch_connections();
    std::unique_ptr<admission> admission_;
    std::unique_ptr<connection_watch> watch_;
    // Non-blocking: a worker takes a connection or sleeps in accept_ep_.
    // Replaced by renew(); a replaced listener stays open until the server
    // goes, so that a worker still using its number never reaches another file.
    std::atomic<int> listen_fd_{-1};
    std::vector<int> retired_listeners_;
    // Held by renew() and by run() while it puts the listener in accept_ep_.
    std::mutex listener_mutex_;
    int backlog_ = 1;
    // The socket file as bound, to tell when it was removed or replaced.
    uint64_t socket_dev_ = 0, socket_ino_ = 0;
    int stop_fd_ = -1;
    // The listener (edge-triggered) and the stop event: idle workers sleep
    // here, and the last to come is the first woken.
    int accept_ep_ = -1;
    std::atomic<bool> stopping_{false};
#endif
    std::string path_;
};

}  // namespace cx::os
