// RSA-2048 generation in FIPS mode through CypRsaGenerateKey, its random
// numbers drawn from the real cxcryptd through the library's engine, beside
// OpenSSL's own RSA_generate_key_ex (libcrypto's generator in the default
// context) and beside OpenSSL's FIPS provider generating with its own DRBG
// (EVP keygen in a library context of its own), KEYS keys each.
//
//   rsa_keygen_bench [--keys N]
//
// Prime search makes single keys vary several-fold, so each side reports the
// median and 90th percentile of its keys. Our keys' daemon requests are
// counted and timed on the client side (the engine's daemon source wrapped
// through its test seam); a bare round trip to the smallest server of the
// daemon's shape (bench/pipe_peer, its own process) at the requests' most
// common size prices them. The goal: ours minus OpenSSL's within 1.2 x
// (requests per key x the bare round trip). Ends with one line
//   result name=rsa_keygen keys=N ours_p50_ms=.. ours_p90_ms=.. peer_p50_ms=..
//          peer_p90_ms=.. fips_p50_ms=.. fips_p90_ms=.. requests_per_key=..
//          exchange_ms_per_key=.. request_bytes=.. bare_round_trip_us=..
//          excess_ms=.. allowance_ms=.. fallbacks=..
// Then the same keys once the daemon has stopped (goal: within 2 x OpenSSL's
// own generation), ending with
//   result name=rsa_keygen_no_daemon keys=N ours_p50_ms=.. ours_p90_ms=..
//          peer_p50_ms=.. peer_p90_ms=.. daemon_asked_per_key=..
//
// The engine is OpenSSL's random method for the rest of the process once it
// is installed, so both of OpenSSL's runs come first. The FIPS setting stays
// off: no pairwise test, so every side does the same work. The executable's
// folder holds the FIPS module and its configuration, placed there by the
// build.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cryptd/internal.h"
#include "cxcrypt.h"
#include "ossl/internal.h"
#include "platform/message_pipe.h"
#include "platform/system.h"
#include "support/daemon_process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBits = 2048;
constexpr char16_t kPeerPipe[] = u"\\\\.\\pipe\\cxcrypt_bench_peer";

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Nearest-rank percentile.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// What the engine's daemon source did during one key.
struct Exchanges {
    uint64_t requests = 0;
    double ms = 0;
    uint64_t fallbacks = 0;
    std::map<int32_t, uint64_t> sizes;
};
Exchanges g_exchanges;

int32_t counted_daemon(void *buf, int32_t size, uint32_t options, uint32_t timeout_ms) noexcept {
    auto t0 = Clock::now();
    int32_t r = cx::CryptdGetRandomBytes(buf, size, options, timeout_ms);
    g_exchanges.ms += ms_since(t0);
    ++g_exchanges.requests;
    ++g_exchanges.sizes[size];
    if (r < 0) ++g_exchanges.fallbacks;
    return r;
}

template <typename Generate>
bool time_keys(const char *what, int keys, std::vector<double> &ms, Generate generate) {
    for (int i = 0; i < keys; ++i) {
        auto t0 = Clock::now();
        if (!generate()) {
            std::fprintf(stderr, "rsa_keygen_bench: %s failed\n", what);
            return false;
        }
        ms.push_back(ms_since(t0));
    }
    std::fprintf(stderr, "%-34s median %7.1f ms  p90 %7.1f ms  (%d keys)\n", what, percentile(ms, 50),
                 percentile(ms, 90), keys);
    return true;
}

bool openssl_default_key() {
    BIGNUM *e = BN_new();
    RSA *key = RSA_new();
    bool ok = e != nullptr && key != nullptr && BN_set_word(e, RSA_F4) == 1 &&
              RSA_generate_key_ex(key, kBits, e, nullptr) == 1;
    RSA_free(key);
    BN_free(e);
    return ok;
}

// A library context with the FIPS provider of the executable's folder, as
// an application in FIPS configuration would have it.
OSSL_LIB_CTX *fips_context() {
    OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return nullptr;
    std::string dir = cx::os::exe_dir();
    if (OSSL_PROVIDER_set_default_search_path(ctx, dir.c_str()) != 1 ||
        OSSL_LIB_CTX_load_config(ctx, cx::os::join_path(dir, "fipsmodule.cnf").c_str()) != 1 ||
        (!OSSL_PROVIDER_available(ctx, "fips") && OSSL_PROVIDER_load(ctx, "fips") == nullptr)) {
        OSSL_LIB_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool openssl_fips_key(OSSL_LIB_CTX *ctx) {
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(ctx, "RSA", "fips=yes");
    EVP_PKEY *key = nullptr;
    bool ok = pctx != nullptr && EVP_PKEY_keygen_init(pctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(pctx, kBits) == 1 && EVP_PKEY_generate(pctx, &key) == 1;
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// Median time of one bare round trip of `count` bytes, in microseconds.
double bare_round_trip_us(const std::string &path, uint32_t count, int trips) {
    std::vector<unsigned char> reply(12 + count + 1);
    std::vector<double> us;
    for (int i = 0; i < trips; ++i) {
        auto t0 = Clock::now();
        if (!cx::bench::bare_round_trip(path, count, reply.data(), reply.size())) return -1;
        us.push_back(ms_since(t0) * 1000);
    }
    return percentile(us, 50);
}

int run(int keys, std::vector<double> &peer_ms) {
    std::vector<double> fips_ms, ours_ms, requests, exchange_ms, ours_less_exchange_ms;
    if (!time_keys("RSA_generate_key_ex", keys, peer_ms, openssl_default_key)) return 1;
    OSSL_LIB_CTX *fips = fips_context();
    if (fips == nullptr) {
        std::fprintf(stderr, "rsa_keygen_bench: the FIPS provider did not load beside the program\n");
        return 1;
    }
    bool fips_ok = time_keys("EVP keygen, FIPS provider", keys, fips_ms, [fips] { return openssl_fips_key(fips); });
    OSSL_LIB_CTX_free(fips);
    if (!fips_ok) return 1;

    CypFipsSetFipsModeEnabled(1);
    cx::set_rand_sources_for_testing({counted_daemon, CypGetRandomBytes});
    // The first key also runs the bring-up, once per process: not counted.
    RSA *first = CypRsaGenerateKey(kBits, RSA_F4, nullptr);
    CypRsaFree(first);
    if (first == nullptr || RAND_get_rand_method() != &cx::CryptdRandMethod) {
        std::fprintf(stderr, "rsa_keygen_bench: the FIPS bring-up did not install the engine\n");
        return 1;
    }
    std::map<int32_t, uint64_t> sizes;
    uint64_t fallbacks = 0;
    bool ours_ok = time_keys("CypRsaGenerateKey, FIPS mode", keys, ours_ms, [&] {
        g_exchanges = {};
        RSA *key = CypRsaGenerateKey(kBits, RSA_F4, nullptr);
        CypRsaFree(key);
        requests.push_back(static_cast<double>(g_exchanges.requests));
        exchange_ms.push_back(g_exchanges.ms);
        fallbacks += g_exchanges.fallbacks;
        for (auto [size, n] : g_exchanges.sizes) sizes[size] += n;
        return key != nullptr;
    });
    if (!ours_ok) return 1;
    for (size_t i = 0; i < ours_ms.size(); ++i) ours_less_exchange_ms.push_back(ours_ms[i] - exchange_ms[i]);

    // The requests' most common size prices them.
    int32_t common = 32;
    uint64_t most = 0;
    for (auto [size, n] : sizes)
        if (n > most) most = n, common = size;
    cx::bench::PeerProcess peer;
    std::string peer_path = cx::os::pipe_socket_path(kPeerPipe);
    if (!peer.start(peer_path, 1)) {
        std::fprintf(stderr, "rsa_keygen_bench: pipe_peer did not start\n");
        return 1;
    }
    double bare_us = bare_round_trip_us(peer_path, static_cast<uint32_t>(common), 2000);
    if (bare_us < 0) {
        std::fprintf(stderr, "rsa_keygen_bench: round trip to pipe_peer failed\n");
        return 1;
    }

    double ours50 = percentile(ours_ms, 50), peer50 = percentile(peer_ms, 50);
    double req50 = percentile(requests, 50);
    double allowance = 1.2 * req50 * bare_us / 1000;
    std::fprintf(stderr,
                 "requests per key: median %.0f (most common size %d B), exchange time per key: median %.1f ms\n"
                 "ours less its exchanges: median %.1f ms; bare round trip %.1f us\n"
                 "ours - RSA_generate_key_ex: %.1f ms against 1.2 x requests x round trip = %.1f ms\n",
                 req50, common, percentile(exchange_ms, 50), percentile(ours_less_exchange_ms, 50), bare_us,
                 ours50 - peer50, allowance);
    std::printf("result name=rsa_keygen keys=%d ours_p50_ms=%.1f ours_p90_ms=%.1f peer_p50_ms=%.1f "
                "peer_p90_ms=%.1f fips_p50_ms=%.1f fips_p90_ms=%.1f requests_per_key=%.0f "
                "exchange_ms_per_key=%.1f ours_less_exchange_ms=%.1f request_bytes=%d bare_round_trip_us=%.1f "
                "excess_ms=%.1f allowance_ms=%.1f fallbacks=%llu\n",
                keys, ours50, percentile(ours_ms, 90), peer50, percentile(peer_ms, 90), percentile(fips_ms, 50),
                percentile(fips_ms, 90), req50, percentile(exchange_ms, 50), percentile(ours_less_exchange_ms, 50),
                common, bare_us, ours50 - peer50, allowance, static_cast<unsigned long long>(fallbacks));
    return 0;
}

// Our keys again once the daemon has stopped: a request that finds it not
// ready waits the readiness bound, and the next second's requests come from
// the process source without asking it.
int run_without_daemon(int keys, const std::vector<double> &peer_ms) {
    std::vector<double> ms;
    uint64_t asked = 0;
    bool ok = time_keys("CypRsaGenerateKey, no daemon", keys, ms, [&] {
        g_exchanges = {};
        RSA *key = CypRsaGenerateKey(kBits, RSA_F4, nullptr);
        CypRsaFree(key);
        asked += g_exchanges.requests;
        return key != nullptr;
    });
    if (!ok) return 1;
    std::printf("result name=rsa_keygen_no_daemon keys=%d ours_p50_ms=%.1f ours_p90_ms=%.1f peer_p50_ms=%.1f "
                "peer_p90_ms=%.1f daemon_asked_per_key=%.1f\n",
                keys, percentile(ms, 50), percentile(ms, 90), percentile(peer_ms, 50), percentile(peer_ms, 90),
                static_cast<double>(asked) / keys);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int keys = 40;
    if (argc == 3 && std::strcmp(argv[1], "--keys") == 0) {
        keys = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: rsa_keygen_bench [--keys N]\n");
        return 2;
    }
    if (keys < 1) return 2;
    cx::bench::Scratch scratch("cxcrypt-bench");
    if (!scratch.isolate()) return 2;

    cx::test::DaemonProcess daemon;
    if (!daemon.start()) {
        std::fprintf(stderr, "rsa_keygen_bench: cxcryptd did not start\n");
        return 1;
    }
    std::vector<double> peer_ms;
    int rc = run(keys, peer_ms);
    int daemon_rc = daemon.stop();
    if (rc == 0 && daemon_rc == 0) rc = run_without_daemon(keys, peer_ms);
    return rc != 0 ? rc : daemon_rc;
}
