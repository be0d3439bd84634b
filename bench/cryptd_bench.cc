// One random-bytes exchange with the real cxcryptd beside a bare
// connect-send-receive-close round trip to a server of the same shape (the
// same pipe server, answering with as many bytes from RAND_bytes), single
// and 8-thread. Read the figures as ratios: CryptdGetRandomBytes/N over
// BareRoundTrip/N.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "cryptd/internal.h"
#include "platform/byte_order.h"
#include "platform/message_pipe.h"
#include "support/daemon_process.h"

namespace {

constexpr char16_t kBarePipe[] = u"\\\\.\\pipe\\cxcrypt_bench_bare";

std::string g_bare_path;

// The peer: a blocking socket, one request out, one reply in, close.
bool bare_round_trip(uint32_t count, unsigned char *reply, size_t reply_cap) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, g_bare_path.c_str(), g_bare_path.size() + 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    unsigned char request[12] = {};
    cx::put_le32(request, 4);
    cx::put_le32(request + 4, count);
    ok = ok && send(fd, request, sizeof request, MSG_NOSIGNAL) == 12;
    ok = ok && recv(fd, reply, reply_cap, 0) == static_cast<ssize_t>(12 + count);
    close(fd);
    return ok;
}

void BM_CryptdGetRandomBytes(benchmark::State &state) {
    auto size = static_cast<int32_t>(state.range(0));
    std::vector<unsigned char> buf(size);
    for (auto _ : state) {
        if (cx::CryptdGetRandomBytes(buf.data(), size, 0, 5000) != size) state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_BareRoundTrip(benchmark::State &state) {
    auto size = static_cast<uint32_t>(state.range(0));
    std::vector<unsigned char> buf(12 + size + 1);
    for (auto _ : state) {
        if (!bare_round_trip(size, buf.data(), buf.size())) state.SkipWithError("round trip failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

BENCHMARK(BM_CryptdGetRandomBytes)->Arg(32)->Arg(101376)->UseRealTime();
BENCHMARK(BM_BareRoundTrip)->Arg(32)->Arg(101376)->UseRealTime();
BENCHMARK(BM_CryptdGetRandomBytes)->Arg(32)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareRoundTrip)->Arg(32)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    char tmpl[] = "/tmp/cxcrypt-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 2;
    std::string scratch = tmpl;
    std::filesystem::create_directories(scratch + "/run");
    setenv("CXCRYPT_RUNTIME_DIR", (scratch + "/run").c_str(), 1);
    setenv("CXCRYPT_REGISTRY", (scratch + "/hklm.reg").c_str(), 1);

    int rc = 1;
    {
        cx::test::DaemonProcess daemon;
        std::filesystem::create_directories(scratch + "/run/pipe");
        uint32_t error = 0;
        auto bare = cx::os::PipeServer::create(kBarePipe, 128, &error);
        if (daemon.start() && bare) {
            g_bare_path = bare->socket_path();
            std::thread server([&] {
                bare->run(std::min(8u, std::max(2u, std::thread::hardware_concurrency())),
                          [](const unsigned char *request, size_t len, bool, const cx::os::PipePeer &,
                             std::vector<unsigned char> &reply) {
                              if (len < 12) return false;
                              uint32_t count = request[4] | request[5] << 8 | request[6] << 16 |
                                               static_cast<uint32_t>(request[7]) << 24;
                              if (count > 101376) return false;
                              reply.assign(12 + count, 0);
                              cx::put_le32(reply.data(), 5);
                              cx::put_le32(reply.data() + 4, count);
                              return RAND_bytes(reply.data() + 12, static_cast<int>(count)) == 1;
                          });
            });
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            bare->stop();
            server.join();
            rc = daemon.stop();
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return rc;
}
