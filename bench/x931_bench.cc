// CypDrbgGetRandBytes on the default X9.31 generator beside OpenSSL's own
// generator, RAND_bytes.
#include <openssl/rand.h>

#include <initializer_list>
#include <vector>

#include "compare.h"
#include "cxcrypt.h"

namespace {

// Measures the throughput of two random generators on requests of 16 bytes, 1 KiB and 64 KiB. Each
// loop refills one buffer allocated before timing starts, so allocation stays out of the figure.
const std::initializer_list<int64_t> kSizes = {16, 1024, 64 * 1024};

void cyp_drbg_get_rand_bytes(benchmark::State &state) {
    std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(CypDrbgGetRandBytes(nullptr, out.data(), static_cast<int32_t>(out.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void rand_bytes(benchmark::State &state) {
    std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(RAND_bytes(out.data(), static_cast<int>(out.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Registration is a side effect of initialising this constant. It reads kSizes, which must
// therefore stay defined above it in the same file.
const bool kRegistered = [] {
    cx::bench::register_pair("CypDrbgGetRandBytes", cyp_drbg_get_rand_bytes, "RAND_bytes", rand_bytes, kSizes);
    return true;
}();

}  // namespace
