// A scriptable stand-in for the crypto daemon, for the failure paths of the
// pipe client: each request is answered by a script that may give a wrong id
// or count, reply slowly, send an oversize or short message, or close without
// replying. Options cover a daemon that is never ready, a readiness event
// without a pipe, a pipe whose instances are all busy, and a server running
// under another account.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/named_object.h"

namespace cx::test {

struct FakeRequest {
    uint32_t word0 = 0, word1 = 0, word2 = 0;
    std::vector<unsigned char> payload;
    size_t length = 0;  // whole message as received
};

struct FakeAction {
    bool reply = true;  // false: close the connection without replying
    uint32_t word0 = 0, word1 = 0, word2 = 0;
    std::vector<unsigned char> payload;
    // Sent instead of header and payload when set (a message shorter than a
    // header, say).
    std::optional<std::vector<unsigned char>> raw;
    uint32_t delay_ms = 0;  // wait this long before replying
};

using FakeScript = std::function<FakeAction(const FakeRequest &)>;

// What a well-behaved daemon answers: id + 1, and for random bytes result 1 =
// the count with that many bytes of payload.
FakeAction fake_good_reply(const FakeRequest &request);

struct FakeOptions {
    bool signal_ready = true;  // create and set the readiness event
    bool listen = true;        // create the pipe's socket
    bool accept = true;        // take connections (false: the backlog fills up)
    int backlog = 64;
#ifndef _WIN32
    // Listen as this uid, in a child process (the peer check sees it).
    std::optional<uid_t> listen_uid;
#endif
};

class FakeDaemon {
public:
    FakeDaemon(std::u16string_view pipe_name, FakeScript script = fake_good_reply, FakeOptions options = {});
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon &) = delete;
    FakeDaemon &operator=(const FakeDaemon &) = delete;

    std::vector<FakeRequest> requests() const;
    int connections() const { return connections_.load(); }
    const std::string &socket_path() const { return path_; }
    // Connects a client that never sends, taking one backlog place.
    int occupy_instance() const;
    // Takes one waiting connection off the backlog and closes it.
    void accept_pending() const;

private:
    static std::string event_name(std::u16string_view pipe_name);
    // Records the request of a message (len >= 12) and runs the script: the
    // reply to send, or none to close without replying.
    std::optional<std::vector<unsigned char>> answer(const unsigned char *message, size_t len);
    void serve();
#ifdef _WIN32
    void handle(void *pipe);
#else
    void handle(int fd);
#endif

    std::u16string pipe_name_;
    FakeScript script_;
    FakeOptions options_;
    std::string path_;
    // The readiness event: it reads as set only while its setter's handle is open.
    os::named_event ready_;
#ifdef _WIN32
    void listen_instances();
    void give_up_pipe();
    void *unlisten_event_ = nullptr;  // manual-reset, set when superseded
    std::atomic<bool> superseded_{false};
    void *stop_event_ = nullptr;  // manual-reset, set by the destructor
    // accept == false: the pipe's instances, which nobody serves.
    mutable std::vector<void *> idle_instances_;
    // Instances listening again after accept_pending(), with the OVERLAPPED
    // of their pending connect.
    mutable std::vector<std::pair<void *, void *>> relistening_;
    // accept == true: the first instance, made before the readiness event
    // is set so that clients find the pipe, then served by serve().
    void *first_instance_ = nullptr;
#else
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    pid_t child_ = -1;
#endif
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<FakeRequest> requests_;
    std::vector<std::thread> threads_;
    std::thread server_;
};

}  // namespace cx::test
