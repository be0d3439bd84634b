// Runs every benchmark, then prints each pair's throughput ratio from the
// medians of its repetitions (or from its single run when asked for one).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "compare.h"

namespace cx::bench {
namespace {

struct Pair {
    std::string ours, peer;
    std::vector<int64_t> sizes;
    int threads;
};

std::vector<Pair> &pairs() {
    static std::vector<Pair> all;
    return all;
}

// Keeps the bytes per second of every run while the console shows them.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, as the library's own console output does.
    RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end()) continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median) {
                Entry &e = rates_[run.run_name.str()];
                if (median || !e.median) e = {rate->second.value, median};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Bytes per second of a run name, or 0 when it did not run.
    double rate(const std::string &name) const {
        auto it = rates_.find(name);
        return it == rates_.end() ? 0.0 : it->second.bytes_per_second;
    }

private:
    struct Entry {
        double bytes_per_second = 0;
        bool median = false;
    };
    std::map<std::string, Entry> rates_;
};

// "name/size" (and "/threads:N"), as the benchmark library names a run with
// one argument.
std::string run_name(const std::string &name, int64_t size, int threads) {
    std::string out = name;
    out += '/';
    out += std::to_string(size);
    if (threads > 1) {
        out += "/real_time/threads:";
        out += std::to_string(threads);
    }
    return out;
}

void print_summary(const RecordingReporter &reporter) {
    std::printf("\n%-20s %-28s %8s %7s %14s %14s %10s %10s\n", "export", "peer", "bytes", "threads", "export MB/s",
                "peer MB/s", "tput ratio", "time ratio");
    for (const Pair &p : pairs()) {
        for (int64_t size : p.sizes) {
            double ours = reporter.rate(run_name(p.ours, size, p.threads));
            double peer = reporter.rate(run_name(p.peer, size, p.threads));
            if (ours <= 0 || peer <= 0) continue;
            std::printf("%-20s %-28s %8lld %7d %14.1f %14.1f %10.3f %10.3f\n", p.ours.c_str(), p.peer.c_str(),
                        static_cast<long long>(size), p.threads, ours / 1e6, peer / 1e6, ours / peer, peer / ours);
        }
    }
}

}  // namespace

void register_pair(const char *ours, BenchFn ours_fn, const char *peer, BenchFn peer_fn,
                   std::initializer_list<int64_t> sizes, int threads) {
    benchmark::internal::Benchmark *a = benchmark::RegisterBenchmark(ours, ours_fn);
    benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(peer, peer_fn);
    for (int64_t size : sizes) {
        a->Arg(size);
        b->Arg(size);
    }
    if (threads > 1) {
        a->Threads(threads)->UseRealTime();
        b->Threads(threads)->UseRealTime();
    }
    pairs().push_back({ours, peer, sizes, threads});
}

}  // namespace cx::bench

// On a shared machine single runs drift with the load: by default every
// benchmark runs ten times, interleaved at random with the others, and the
// summary takes the medians. Flags given on the command line come later and win.
int main(int argc, char **argv) {
    std::vector<char *> args =
        cx::bench::with_default_flags(argc, argv,
                                      {"--benchmark_repetitions=10", "--benchmark_enable_random_interleaving=true",
                                       "--benchmark_report_aggregates_only=true"});
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    cx::bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    cx::bench::print_summary(reporter);
    benchmark::Shutdown();
    return 0;
}
