// One random-bytes exchange with the real cxcryptd beside its peer, a bare
// connect-send-receive-close client to the same daemon, one connection per
// exchange, single and 8-thread: read CryptdGetRandomBytes/32 over
// BareToDaemon/32.
//
// Two more runs split the difference between the two ends:
//   BareRoundTrip      the bare client against the smallest server of the
//                      same shape in a process of its own (bench/pipe_peer):
//                      the daemon's share is BareToDaemon over it;
//   PipeClientToPeer   the library's pipe client (readiness wait, peer check,
//                      overlapped-style I/O) against pipe_peer: the client's
//                      share (over BareRoundTrip).
#include <benchmark/benchmark.h>

#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cryptd/internal.h"
#include "platform/message_pipe.h"
#include "support/daemon_process.h"
#include "text/utf.h"

namespace {

constexpr char16_t kPeerPipe[] = u"\\\\.\\pipe\\cxcrypt_bench_peer";

std::string g_peer_path;
std::string g_daemon_path;

void BM_CryptdGetRandomBytes(benchmark::State &state) {
    auto size = static_cast<int32_t>(state.range(0));
    std::vector<unsigned char> buf(size);
    for (auto _ : state) {
        if (cx::CryptdGetRandomBytes(buf.data(), size, 0, 5000) != size) state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void bare_to(benchmark::State &state, const std::string &path) {
    auto size = static_cast<uint32_t>(state.range(0));
    std::vector<unsigned char> buf(12 + size + 1);
    for (auto _ : state) {
        if (!cx::bench::bare_round_trip(path, size, buf.data(), buf.size()))
            state.SkipWithError("round trip failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_BareRoundTrip(benchmark::State &state) { bare_to(state, g_peer_path); }
void BM_BareToDaemon(benchmark::State &state) { bare_to(state, g_daemon_path); }

void BM_PipeClientToPeer(benchmark::State &state) {
    auto size = static_cast<uint32_t>(state.range(0));
    std::vector<unsigned char> buf(size);
    for (auto _ : state) {
        cx::PipeMessageHeader header{};
        uint32_t got = size;
        int32_t status = cx::PipeClientCall(kPeerPipe, cx::CRYPTD_CTRL_CMD_ID_GET_RANDOM_BYTES_REQ, size, 0,
                                            nullptr, 0, &header, buf.data(), &got, 5000);
        if (status < 0 || got != size) state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

BENCHMARK(BM_CryptdGetRandomBytes)->Arg(32)->Arg(101376)->UseRealTime();
BENCHMARK(BM_BareRoundTrip)->Arg(32)->Arg(101376)->UseRealTime();
BENCHMARK(BM_BareToDaemon)->Arg(32)->UseRealTime();
BENCHMARK(BM_PipeClientToPeer)->Arg(32)->UseRealTime();
BENCHMARK(BM_CryptdGetRandomBytes)->Arg(32)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareRoundTrip)->Arg(32)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareToDaemon)->Arg(32)->Threads(8)->UseRealTime();
BENCHMARK(BM_PipeClientToPeer)->Arg(32)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    // Flags first: --help and a bad flag end the program here, before it
    // has started a daemon or a peer that would outlive it.
    // Under a drifting load single runs mislead: five of each, interleaved at
    // random, read through their medians.
    std::vector<char *> args =
        cx::bench::with_default_flags(argc, argv,
                                      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                                       "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"});
    argv = args.data();
    benchmark::Initialize(&argc, argv);

    cx::bench::Scratch scratch("cxcrypt-bench");
    if (!scratch.isolate()) return 2;

    cx::test::DaemonProcess daemon;
    if (!daemon.start()) {
        std::fprintf(stderr, "cryptd_bench: cxcryptd did not start\n");
        return 1;
    }
    // As many serving threads as the daemon may use; the peer lives in the
    // daemon's pipe folder, its readiness event beside the daemon's.
    int threads = static_cast<int>(std::min(8u, std::max(2u, std::thread::hardware_concurrency())));
    g_daemon_path = cx::os::pipe_socket_path(cx::kCryptdPipeName);
    g_peer_path = cx::os::pipe_socket_path(kPeerPipe);
    std::string ready = "Global\\" + cx::text::utf16_to_utf8(cx::os::pipe_last_component(kPeerPipe));
    int rc = 1;
    {
        cx::bench::PeerProcess peer;
        if (peer.start(g_peer_path, threads, ready)) {
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            rc = 0;
        } else {
            std::fprintf(stderr, "cryptd_bench: pipe_peer did not start\n");
        }
    }
    int daemon_rc = daemon.stop();
    return rc != 0 ? rc : daemon_rc;
}
