// RSA-2048 generation in FIPS mode through CypRsaGenerateKey, its random
// numbers drawn from the real cxcryptd through the library's engine, beside
// OpenSSL's own RSA_generate_key_ex without the engine, in the same run. Read
// the figures as the ratio of the two mean times.
//
// The engine is OpenSSL's random method for the rest of the process once it
// is installed, so OpenSSL's own generation runs first (the benchmarks keep
// their order). The FIPS setting stays off: no pairwise test, so both sides
// do the same work. The executable's folder holds the FIPS module and its
// configuration, placed there by the build.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "cxcrypt.h"
#include "ossl/internal.h"
#include "support/daemon_process.h"

namespace {

constexpr int kBits = 2048;

void BM_RSA_generate_key_ex(benchmark::State &state) {
    if (RAND_get_rand_method() != RAND_OpenSSL()) state.SkipWithError("the engine is already installed");
    BIGNUM *e = BN_new();
    BN_set_word(e, RSA_F4);
    for (auto _ : state) {
        RSA *key = RSA_new();
        if (RSA_generate_key_ex(key, kBits, e, nullptr) != 1) state.SkipWithError("generation failed");
        RSA_free(key);
    }
    BN_free(e);
}

void BM_CypRsaGenerateKey_fips(benchmark::State &state) {
    CypFipsSetFipsModeEnabled(1);
    for (auto _ : state) {
        RSA *key = CypRsaGenerateKey(kBits, RSA_F4, nullptr);
        if (key == nullptr) state.SkipWithError("generation failed");
        CypRsaFree(key);
    }
    if (RAND_get_rand_method() != &cx::CryptdRandMethod)
        state.SkipWithError("the FIPS module did not load: no engine");
}

BENCHMARK(BM_RSA_generate_key_ex)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_CypRsaGenerateKey_fips)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// Keeps each run's mean time while the console shows it.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs)
            if (!run.error_occurred) ms_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratio() const {
        auto ours = ms_.find("BM_CypRsaGenerateKey_fips/min_time:3.000/real_time");
        auto peer = ms_.find("BM_RSA_generate_key_ex/min_time:3.000/real_time");
        if (ours == ms_.end() || peer == ms_.end()) return;
        std::printf("\nRSA-%d: CypRsaGenerateKey in FIPS mode %.1f ms, RSA_generate_key_ex %.1f ms, time ratio %.2f\n",
                    kBits, ours->second, peer->second, ours->second / peer->second);
    }

private:
    std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char **argv) {
    char tmpl[] = "/tmp/cxcrypt-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 2;
    const std::string scratch = tmpl;
    std::filesystem::create_directories(scratch + "/run");
    setenv("CXCRYPT_RUNTIME_DIR", (scratch + "/run").c_str(), 1);
    setenv("CXCRYPT_REGISTRY", (scratch + "/hklm.reg").c_str(), 1);

    int rc = 1;
    {
        cx::test::DaemonProcess daemon;
        if (daemon.start()) {
            benchmark::Initialize(&argc, argv);
            RatioReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            reporter.print_ratio();
            benchmark::Shutdown();
            rc = daemon.stop();
        } else {
            std::fprintf(stderr, "rsa_keygen_bench: cxcryptd did not start\n");
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return rc;
}
