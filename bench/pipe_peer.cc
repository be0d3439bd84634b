// The peer of the daemon-exchange figures: the smallest server of the
// daemon's shape, in a process of its own. Each of its threads blocks in
// accept() on one SOCK_SEQPACKET socket, reads one request, answers a
// random-bytes request (command 4, count in the second word) with the reply
// the daemon gives (id 5, the count, 0, then as many bytes from RAND_bytes)
// and closes: one connection per request, as the library's client makes them.
//
//   pipe_peer SOCKET_PATH THREADS [READY_EVENT]
//
// Prints "listening" on standard output once it accepts; sets READY_EVENT
// (a "Global\NAME" event of CXCRYPT_RUNTIME_DIR) then too, so the library's
// own client, which waits for it, can talk to this server. Ends at SIGTERM.
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "platform/named_object.h"

namespace {

constexpr uint32_t kRandomRequest = 4;
constexpr uint32_t kHeaderLen = 12;
constexpr uint32_t kMessageMax = 102400;

void serve(int listener) {
    std::vector<unsigned char> request(kMessageMax + 1);
    std::vector<unsigned char> reply(kMessageMax);
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ssize_t len = recv(fd, request.data(), request.size(), 0);
        if (len >= static_cast<ssize_t>(kHeaderLen) && cx::get_le32(request.data()) == kRandomRequest) {
            uint32_t count = cx::get_le32(request.data() + 4);
            if (count <= kMessageMax - kHeaderLen &&
                RAND_bytes(reply.data() + kHeaderLen, static_cast<int>(count)) == 1) {
                cx::put_le32(reply.data(), kRandomRequest + 1);
                cx::put_le32(reply.data() + 4, count);
                cx::put_le32(reply.data() + 8, 0);
                send(fd, reply.data(), kHeaderLen + count, MSG_NOSIGNAL);
            }
        }
        close(fd);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: pipe_peer SOCKET_PATH THREADS [READY_EVENT]\n");
        return 2;
    }
    std::string path = argv[1];
    int threads = std::atoi(argv[2]);
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path || threads < 1) return 2;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(listener, 128) != 0) {
        std::perror("pipe_peer");
        return 1;
    }
    // Kept for the life of the process: the event is set while it serves.
    cx::os::named_event ready;
    if (argc == 4) {
        ready = cx::os::named_event::create(argv[3], true, true);
        if (!ready || !ready.set()) {
            std::fprintf(stderr, "pipe_peer: cannot create %s\n", argv[3]);
            return 1;
        }
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the serving threads inherit the mask
    for (int i = 0; i < threads; ++i) std::thread(serve, listener).detach();
    std::printf("listening\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    unlink(path.c_str());
    return 0;
}
