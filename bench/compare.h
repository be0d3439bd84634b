// Benchmarks of the library's exports beside the same work done by their
// peers (OpenSSL called directly), reported together with the ratio of the
// two throughputs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>

namespace cx::bench {

using BenchFn = void (*)(benchmark::State &);

// Registers both benchmarks for every size in bytes (the benchmark argument),
// run on the given number of threads at once, and pairs them for the closing
// summary.
void register_pair(const char *ours, BenchFn ours_fn, const char *peer, BenchFn peer_fn,
                   std::initializer_list<int64_t> sizes, int threads = 1);

}  // namespace cx::bench
