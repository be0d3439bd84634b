// CypGetRandomBytes beside OpenSSL's RAND_bytes for the same sizes, on one
// thread and on four at once.
#include <openssl/rand.h>

#include <initializer_list>
#include <vector>

#include "compare.h"
#include "cxcrypt.h"

namespace {

// Registers both generators during static initialisation, before main runs the benchmarks; both go
// through draw_loop and differ only in the call timed.
const std::initializer_list<int64_t> kSizes = {32, 1024 * 1024};

template <typename Draw>
void draw_loop(benchmark::State &state, Draw draw) {
    // Allocated outside the loop, so its cost is not timed.
    std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(draw(out.data(), static_cast<int>(out.size())));
        benchmark::ClobberMemory();
    }
    // Yields the bytes_per_second counter, without which the summary skips the pair; 1000
    // iterations of 32 bytes count as 32000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void cyp_get_random_bytes(benchmark::State &state) {
    draw_loop(state, [](unsigned char *p, int n) { return CypGetRandomBytes(p, n); });
}

void rand_bytes(benchmark::State &state) {
    draw_loop(state, [](unsigned char *p, int n) { return RAND_bytes(p, n); });
}

const bool kRegistered = [] {
    cx::bench::register_pair("CypGetRandomBytes", cyp_get_random_bytes, "RAND_bytes", rand_bytes,
                             kSizes);
    // The names repeat, but the thread count keeps the recorded rates apart: RAND_bytes/32 and
    // RAND_bytes/32/real_time/threads:4.
    cx::bench::register_pair("CypGetRandomBytes", cyp_get_random_bytes, "RAND_bytes", rand_bytes,
                             kSizes, 4);
    return true;
}();

}  // namespace
