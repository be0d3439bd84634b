// The POSIX pipe server on its own, over real sockets: clients that are slow
// to send are still answered, without holding up the others, clients that
// never send are dropped after the idle time-out, and stop() ends every
// worker, also those asleep waiting for a connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_pipe.h"
#include "platform/system.h"

namespace cx {
namespace {

constexpr char16_t kPipe[] = u"\\\\.\\pipe\\cx_pipe_server_test";

// A server answering each request with the request reversed, run on its own
// thread until the fixture ends.
class Server {
public:
    Server(unsigned workers, uint32_t idle_timeout_ms) {
        uint32_t error = 0;
        std::error_code ec;
        std::filesystem::create_directories(os::join_path(os::runtime_dir(), "pipe"), ec);
        server_ = os::pipe_server::create(kPipe, 128, &error);
        if (!server_) return;
        thread_ = std::thread([this, workers, idle_timeout_ms] {
            server_->run(
                workers,
                [](const unsigned char *request, size_t len, bool, const os::pipe_peer &,
                   std::vector<unsigned char> &reply) {
                    reply.assign(request, request + len);
                    std::reverse(reply.begin(), reply.end());
                    return true;
                },
                idle_timeout_ms);
        });
    }
    ~Server() { stop(); }
    void stop() {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    explicit operator bool() const { return server_ != nullptr; }
    const std::string &path() const { return server_->socket_path(); }

private:
    std::unique_ptr<os::pipe_server> server_;
    std::thread thread_;
};

int connect_to(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends text and reads the reply, waiting at most 10 s (a loaded machine).
std::string round_trip(int fd, const std::string &text) {
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        return "<send failed>";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return "<no reply>";
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<closed>";
}

TEST(pipe_server, ClientsSlowToSendAreAnsweredAndHoldUpNoOther) {
    Server server(2, 30000);
    ASSERT_TRUE(server);
    // More connections than workers, none sending yet: a worker waits only
    // briefly for a request before it hands the connection on.
    std::vector<int> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(connect_to(server.path()));
        ASSERT_GE(slow.back(), 0);
    }
    // Long past that brief wait (not a synchronisation: the requests below
    // are answered either way, this only makes the hand-over likely).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int prompt = connect_to(server.path());
    ASSERT_GE(prompt, 0);
    // Held up behind them it would wait for their 30 s idle time-out, past
    // round_trip's 10 s.
    EXPECT_EQ(round_trip(prompt, "prompt"), "tpmorp");
    close(prompt);
    for (size_t i = 0; i < slow.size(); ++i) {
        std::string text = "slow " + std::to_string(i);
        EXPECT_EQ(round_trip(slow[i], text), std::string(text.rbegin(), text.rend())) << i;
        close(slow[i]);
    }
}

TEST(pipe_server, ClientsThatNeverSendAreDroppedAfterTheIdleTimeOut) {
    Server server(1, 200);
    ASSERT_TRUE(server);
    int idle = connect_to(server.path());
    ASSERT_GE(idle, 0);
    // The server closes it: a hang-up, and nothing to read.
    pollfd p{idle, POLLIN | POLLRDHUP, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    EXPECT_NE(p.revents & (POLLHUP | POLLRDHUP), 0);
    char byte;
    EXPECT_EQ(recv(idle, &byte, 1, MSG_DONTWAIT), 0);
    close(idle);
    // And the server still answers.
    int fd = connect_to(server.path());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(round_trip(fd, "ab"), "ba");
    close(fd);
}

TEST(pipe_server, StopEndsEveryWorkerAndRefusesClients) {
    for (unsigned workers : {1u, 8u}) {
        Server server(workers, 10000);
        ASSERT_TRUE(server);
        int fd = connect_to(server.path());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(round_trip(fd, "xyz"), "zyx");
        close(fd);
        std::string path = server.path();
        // Returns once every worker has ended; the test's time-out catches a
        // worker left asleep.
        server.stop();
        EXPECT_LT(connect_to(path), 0) << workers << " workers";
    }
}

}  // namespace
}  // namespace cx
