// RSA-2048 generation in FIPS mode with the FIPS setting on through
// CypRsaGenerateKey (its pairwise test included), its random numbers drawn
// from the real cxcryptd through the library's engine, beside what a user
// who must test every new key writes: OpenSSL's own RSA_generate_key_ex
// (libcrypto's generator in the default context) followed by a SHA-256
// signature verified and a PKCS #1 encryption decrypted with the key; and
// beside OpenSSL's FIPS provider generating with its own DRBG (EVP keygen
// in a library context of its own, which runs the provider's own pairwise
// test), KEYS keys each, interleaved so that a drifting load weighs on every
// side alike. OpenSSL's keys come from a child process whose random method
// stays libcrypto's.
//
//   rsa_keygen_bench [--keys N] [--daemon-workers N] [--source daemon|library] [--setting on|off]
//
// --setting off leaves the FIPS setting off (no pairwise test on our side,
// none after OpenSSL's keys either), to tell what the setting costs.
//
// Prime search makes single keys vary several-fold, so each side reports the
// median and 90th percentile of its keys; but medians of different keys
// differ by tens of milliseconds by luck alone. So each of our keys is also
// made again by RSA_generate_key_ex from the very draws ours got from the
// daemon (the same primes, the same work; the pairwise test's draws are not
// replayed, its work does not depend on them), once as it is and once with a
// bare round trip to the smallest server of the daemon's shape
// (bench/pipe_peer, its own process) before each draw. Our keys' requests
// are counted and timed on the client side (the engine's daemon source
// wrapped through its test seam). The goal: ours minus the same key by
// OpenSSL within 1.2 x (requests per key x the bare round trip), the round
// trip timed within those keys. Ends with one line
//   result name=rsa_keygen keys=N ours_p50_ms=.. ours_p90_ms=.. peer_p50_ms=..
//          peer_p90_ms=.. fips_p50_ms=.. fips_p90_ms=.. requests_per_key=..
//          peer_draws_per_key=.. exchange_ms_per_key=.. ours_less_exchange_ms=..
//          request_bytes=.. bare_round_trip_us=.. bare_back_to_back_us=..
//          median_difference_ms=.. same_keys=.. excess_ms=.. excess_p50_ms=..
//          excess_p90_ms=.. allowance_ms=.. bare_key_excess_ms=.. fallbacks=..
// Then the same number of keys once the daemon has stopped, again beside
// OpenSSL's (goal: within 2 x OpenSSL's own generation), ending with
//   result name=rsa_keygen_no_daemon keys=N ours_p50_ms=.. ours_p90_ms=..
//          peer_p50_ms=.. peer_p90_ms=.. daemon_asked_per_key=..
//
// The FIPS setting is on, in a settings store of the bench's own: our keys
// are tested pairwise, and whatever the library logs goes to files below
// the bench's scratch folder (the diagnostic switch stays off, so the
// requests are not traced). The executable's folder holds the FIPS module
// and its configuration, placed there by the build.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cryptd/internal.h"
#include "cxcrypt.h"
#include "log/internal.h"
#include "ossl/internal.h"
#include "platform/message_pipe.h"
#include "settings/internal.h"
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
    // The bytes of each request, in order, for OpenSSL to generate the same
    // key from.
    std::vector<uint32_t> draw_sizes;
    std::vector<unsigned char> drawn;
};
Exchanges g_exchanges;

// With --source library the draws come from the library's own generator in
// this process instead of the daemon: the pairing's noise with no exchange.
bool g_library_source = false;

int32_t counted_daemon(void *buf, int32_t size, uint32_t options, uint32_t timeout_ms) noexcept {
    auto t0 = Clock::now();
    int32_t r = g_library_source ? CypGetRandomBytes(static_cast<unsigned char *>(buf), size)
                                 : cx::CryptdGetRandomBytes(buf, size, options, timeout_ms);
    g_exchanges.ms += ms_since(t0);
    ++g_exchanges.requests;
    ++g_exchanges.sizes[size];
    if (r < 0) {
        ++g_exchanges.fallbacks;
    } else {
        g_exchanges.draw_sizes.push_back(static_cast<uint32_t>(size));
        auto *bytes = static_cast<unsigned char *>(buf);
        g_exchanges.drawn.insert(g_exchanges.drawn.end(), bytes, bytes + size);
    }
    return r;
}

// What a user who must test each new key writes: a SHA-256 signature over
// a message verified with the key, and a short PKCS #1 encryption decrypted.
bool user_pairwise_test(RSA *key) {
    static const unsigned char kMessage[273] = {0x5a};
    static const unsigned char kPlain[20] = {0x01, 0x02, 0x03, 0x04, 0x05};
    EVP_PKEY *pkey = EVP_PKEY_new();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    std::vector<unsigned char> sig(static_cast<size_t>(RSA_size(key))), cipher(sig.size()), back(sig.size());
    size_t sig_len = sig.size();
    bool ok = pkey != nullptr && ctx != nullptr && EVP_PKEY_set1_RSA(pkey, key) == 1 &&
              EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
              EVP_DigestSign(ctx, sig.data(), &sig_len, kMessage, sizeof kMessage) == 1 &&
              EVP_MD_CTX_reset(ctx) == 1 && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig_len, kMessage, sizeof kMessage) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    int n = ok ? RSA_public_encrypt(sizeof kPlain, kPlain, cipher.data(), key, RSA_PKCS1_PADDING) : -1;
    return n == RSA_size(key) &&
           RSA_private_decrypt(n, cipher.data(), back.data(), key, RSA_PKCS1_PADDING) ==
               static_cast<int>(sizeof kPlain) &&
           std::memcmp(back.data(), kPlain, sizeof kPlain) == 0;
}

// Whether the FIPS setting is on: our keys are then tested pairwise, and
// OpenSSL's keys too.
bool g_setting_on = true;

// Set when a replayed key generation took our key's draws in order; the
// pairwise test after it draws from libcrypto.
// (Whether a replay runs, and whether its draws matched so far: below.)
bool g_keygen_matched = true;
bool g_replaying = false, g_replay_matched = true;

bool openssl_default_key() {
    BIGNUM *e = BN_new();
    RSA *key = RSA_new();
    bool ok = e != nullptr && key != nullptr && BN_set_word(e, RSA_F4) == 1 &&
              RSA_generate_key_ex(key, kBits, e, nullptr) == 1;
    g_keygen_matched = !g_replaying || g_replay_matched;
    g_replaying = false;
    ok = ok && (!g_setting_on || user_pairwise_test(key));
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

// libcrypto's own generator with its draws counted: every draw of a key
// generation is one RAND_bytes (or RAND_priv_bytes) call, as each of ours is
// one daemon request.
uint64_t g_peer_draws = 0;
// With a path set, each draw first makes a bare round trip of its size to
// pipe_peer: OpenSSL's key with the smallest exchange per draw, in the same
// rhythm as ours (the time between requests lets both ends go idle, which a
// loop of round trips back to back does not).
std::string g_bare_path;
double g_bare_ms = 0;
bool g_bare_failed = false;
// A replay: the draws of one of our keys, handed out in order, so that
// OpenSSL searches the same primes and does the same work.
std::vector<uint32_t> g_replay_sizes;
std::vector<unsigned char> g_replay_bytes;
size_t g_replay_next = 0, g_replay_offset = 0;

extern "C" int counted_openssl_bytes(unsigned char *buf, int num) {
    ++g_peer_draws;
    if (!g_bare_path.empty()) {
        unsigned char reply[12 + 4096 + 1];
        uint32_t count = static_cast<uint32_t>(std::min(num, 4096));
        auto t0 = Clock::now();
        if (!cx::bench::bare_round_trip(g_bare_path, count, reply, sizeof reply)) g_bare_failed = true;
        g_bare_ms += ms_since(t0);
    }
    if (g_replaying) {
        if (g_replay_next < g_replay_sizes.size() && g_replay_sizes[g_replay_next] == static_cast<uint32_t>(num)) {
            std::memcpy(buf, g_replay_bytes.data() + g_replay_offset, static_cast<size_t>(num));
            g_replay_offset += static_cast<size_t>(num);
            ++g_replay_next;
            return 1;
        }
        g_replay_matched = false;
    }
    return EVP_RAND_generate(RAND_get0_public(nullptr), buf, static_cast<size_t>(num), 0, 0, nullptr, 0);
}
extern "C" int openssl_status() { return 1; }
const RAND_METHOD kCountedOpenssl = {nullptr, counted_openssl_bytes, nullptr,
                                     nullptr, counted_openssl_bytes, openssl_status};

// OpenSSL's keys, one at a time on request, from a child forked before the
// library's engine becomes this process's random method: each of our keys
// then runs right after OpenSSL's, under the same load.
class PeerKeys {
public:
    struct Key {
        double ms = 0;
        double draws = 0;
        double bare_ms = 0;  // of the round trips, with 'R'
        int ok = 0;
        int matched = 1;  // a replay took every draw of the key, in order
    };

    bool start(const std::string &bare_path) {
        int ask[2], answer[2];
        if (pipe2(ask, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            close(ask[1]);
            close(answer[0]);
            g_bare_path_of_child = bare_path;
            serve(ask[0], answer[1]);
        }
        close(ask[0]);
        close(answer[1]);
        ask_fd_ = ask[1];
        answer_fd_ = answer[0];
        return true;
    }
    ~PeerKeys() {
        if (ask_fd_ >= 0) close(ask_fd_);
        if (answer_fd_ >= 0) close(answer_fd_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // 'd': RSA_generate_key_ex; 'f': the FIPS provider's keygen; 'r': the
    // key of `replay` (one of ours) again with RSA_generate_key_ex; 'R': the
    // same with a bare round trip to pipe_peer (at bare_path) per draw.
    bool key(char kind, Key *k, const Exchanges *replay = nullptr) {
        if (write(ask_fd_, &kind, 1) != 1) return false;
        if (kind == 'r' || kind == 'R') {
            uint32_t n = static_cast<uint32_t>(replay->draw_sizes.size());
            uint64_t bytes = replay->drawn.size();
            if (!write_all(&n, sizeof n) || !write_all(replay->draw_sizes.data(), n * sizeof(uint32_t)) ||
                !write_all(&bytes, sizeof bytes) || !write_all(replay->drawn.data(), bytes))
                return false;
        }
        return read_all(answer_fd_, k, sizeof *k) && k->ok == 1;
    }

private:
    // The whole of len bytes through a pipe: written when writing, else read.
    static bool transfer(int fd, const void *data, size_t len, bool writing) {
        auto *p = static_cast<unsigned char *>(const_cast<void *>(data));
        while (len > 0) {
            ssize_t n = writing ? write(fd, p, len) : read(fd, p, len);
            if (n <= 0) return false;
            p += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }
    bool write_all(const void *data, size_t len) { return transfer(ask_fd_, data, len, true); }
    static bool read_all(int fd, void *data, size_t len) { return transfer(fd, data, len, false); }
    static inline std::string g_bare_path_of_child;
    [[noreturn]] static void serve(int ask, int answer) {
        RAND_set_rand_method(&kCountedOpenssl);
        OSSL_LIB_CTX *fips = fips_context();
        char kind;
        while (read(ask, &kind, 1) == 1) {
            Key k;
            g_peer_draws = 0;
            g_bare_ms = 0;
            g_bare_failed = false;
            g_bare_path = kind == 'R' ? g_bare_path_of_child : std::string();
            g_replaying = kind == 'r' || kind == 'R';
            g_replay_matched = true;
            g_replay_next = g_replay_offset = 0;
            if (g_replaying) {
                uint32_t n = 0;
                uint64_t bytes = 0;
                if (!read_all(ask, &n, sizeof n)) break;
                g_replay_sizes.resize(n);
                if (!read_all(ask, g_replay_sizes.data(), n * sizeof(uint32_t)) ||
                    !read_all(ask, &bytes, sizeof bytes))
                    break;
                g_replay_bytes.resize(bytes);
                if (!read_all(ask, g_replay_bytes.data(), bytes)) break;
            }
            auto t0 = Clock::now();
            k.ok = kind == 'f' ? fips != nullptr && openssl_fips_key(fips) : openssl_default_key();
            k.ms = ms_since(t0);
            k.ok = k.ok && !g_bare_failed;
            k.draws = static_cast<double>(g_peer_draws);
            k.bare_ms = g_bare_ms;
            k.matched = kind == 'r' || kind == 'R' ? g_keygen_matched : 1;
            if (write(answer, &k, sizeof k) != sizeof k) break;
        }
        _exit(0);
    }
    pid_t pid_ = -1;
    int ask_fd_ = -1;
    int answer_fd_ = -1;
};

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

double sum(const std::vector<double> &v) {
    double total = 0;
    for (double x : v) total += x;
    return total;
}

void print_times(const char *what, const std::vector<double> &ms) {
    std::fprintf(stderr, "%-34s median %7.1f ms  p90 %7.1f ms  (%zu keys)\n", what, percentile(ms, 50),
                 percentile(ms, 90), ms.size());
}

struct OursKey {
    double ms = 0;
    Exchanges exchanges;
};

bool our_key(OursKey *k) {
    g_exchanges = {};
    auto t0 = Clock::now();
    RSA *key = CypRsaGenerateKey(kBits, RSA_F4, nullptr);
    k->ms = ms_since(t0);
    CypRsaFree(key);
    k->exchanges = g_exchanges;
    return key != nullptr;
}

int run(int keys, PeerKeys &peers) {
    CypFipsSetFipsModeEnabled(1);
    cx::set_rand_sources_for_testing({counted_daemon, CypGetRandomBytes});
    // The first key also runs the bring-up, once per process: not counted.
    RSA *first = CypRsaGenerateKey(kBits, RSA_F4, nullptr);
    CypRsaFree(first);
    if (first == nullptr || RAND_get_rand_method() != &cx::CryptdRandMethod) {
        std::fprintf(stderr, "rsa_keygen_bench: the FIPS bring-up did not install the engine\n");
        return 1;
    }
    // Interleaved: ours, OpenSSL's generation of the same key from the same
    // draws, the same again with a bare round trip per draw, then OpenSSL's
    // own key and the FIPS provider's; and again.
    std::vector<double> peer_ms, peer_draws, fips_ms, ours_ms, requests, exchange_ms, ours_less_exchange_ms;
    std::vector<double> paired_excess_ms, bare_excess_ms, bare_trips_ms, bare_draws;
    std::map<int32_t, uint64_t> sizes;
    uint64_t fallbacks = 0;
    int unmatched = 0;
    for (int i = 0; i < keys; ++i) {
        PeerKeys::Key peer, same, same_bare, fips;
        OursKey ours;
        if (!our_key(&ours) || !peers.key('r', &same, &ours.exchanges) ||
            !peers.key('R', &same_bare, &ours.exchanges) || !peers.key('d', &peer) || !peers.key('f', &fips)) {
            std::fprintf(stderr, "rsa_keygen_bench: key %d failed\n", i);
            return 1;
        }
        peer_ms.push_back(peer.ms);
        peer_draws.push_back(peer.draws);
        fips_ms.push_back(fips.ms);
        ours_ms.push_back(ours.ms);
        requests.push_back(static_cast<double>(ours.exchanges.requests));
        exchange_ms.push_back(ours.exchanges.ms);
        ours_less_exchange_ms.push_back(ours.ms - ours.exchanges.ms);
        fallbacks += ours.exchanges.fallbacks;
        for (auto [size, n] : ours.exchanges.sizes) sizes[size] += n;
        if (!same.matched || !same_bare.matched) {
            ++unmatched;
            continue;
        }
        paired_excess_ms.push_back(ours.ms - same.ms);
        bare_excess_ms.push_back(same_bare.ms - same.ms);
        bare_trips_ms.push_back(same_bare.bare_ms);
        bare_draws.push_back(same_bare.draws);
    }
    print_times("RSA_generate_key_ex, pairwise", peer_ms);
    print_times("EVP keygen, FIPS provider", fips_ms);
    print_times("CypRsaGenerateKey, FIPS mode", ours_ms);
    if (paired_excess_ms.empty()) {
        std::fprintf(stderr, "rsa_keygen_bench: OpenSSL made none of our keys from their draws\n");
        return 1;
    }

    // The requests' most common size prices them.
    int32_t common = 32;
    uint64_t most = 0;
    for (auto [size, n] : sizes)
        if (n > most) most = n, common = size;
    double bare_us = bare_round_trip_us(cx::os::pipe_socket_path(kPeerPipe), static_cast<uint32_t>(common), 2000);
    if (bare_us < 0) {
        std::fprintf(stderr, "rsa_keygen_bench: round trip to pipe_peer failed\n");
        return 1;
    }

    // Prime search makes single keys vary several-fold: medians of different
    // keys differ by tens of milliseconds by luck alone. OpenSSL making the
    // same key from the same draws does the same work, so each of our keys
    // has its exact peer; the round trips are priced as they ran within
    // those keys, one per draw (a loop of them back to back keeps both ends
    // from going idle between requests).
    size_t paired = paired_excess_ms.size();
    double excess = sum(paired_excess_ms) / static_cast<double>(paired);
    double bare_key_excess = sum(bare_excess_ms) / static_cast<double>(paired);
    double bare_in_keys_us = 1000 * sum(bare_trips_ms) / sum(bare_draws);
    double req50 = percentile(requests, 50);
    double allowance = 1.2 * (sum(bare_draws) / static_cast<double>(paired)) * bare_in_keys_us / 1000;
    double ours50 = percentile(ours_ms, 50), peer50 = percentile(peer_ms, 50);
    std::fprintf(stderr,
                 "requests per key: median %.0f (most common size %d B), OpenSSL's draws per key: median %.0f\n"
                 "exchange time per key: median %.1f ms; ours less its exchanges: median %.1f ms\n"
                 "bare round trip: %.1f us within the keys, %.1f us back to back\n"
                 "ours - RSA_generate_key_ex: medians %.1f ms; the same keys (%zu of %d) %.1f ms a key, p50 %.1f, "
                 "p90 %.1f, against 1.2 x requests x round trip = %.1f ms; bare round trips cost the same keys "
                 "%.1f ms\n",
                 req50, common, percentile(peer_draws, 50), percentile(exchange_ms, 50),
                 percentile(ours_less_exchange_ms, 50), bare_in_keys_us, bare_us, ours50 - peer50, paired, keys,
                 excess, percentile(paired_excess_ms, 50), percentile(paired_excess_ms, 90), allowance,
                 bare_key_excess);
    std::printf(
        "result name=rsa_keygen keys=%d ours_p50_ms=%.1f ours_p90_ms=%.1f peer_p50_ms=%.1f "
        "peer_p90_ms=%.1f fips_p50_ms=%.1f fips_p90_ms=%.1f requests_per_key=%.0f "
        "peer_draws_per_key=%.0f exchange_ms_per_key=%.1f ours_less_exchange_ms=%.1f request_bytes=%d "
        "bare_round_trip_us=%.1f bare_back_to_back_us=%.1f median_difference_ms=%.1f same_keys=%zu "
        "excess_ms=%.1f excess_p50_ms=%.1f excess_p90_ms=%.1f allowance_ms=%.1f bare_key_excess_ms=%.1f "
        "fallbacks=%llu\n",
        keys, ours50, percentile(ours_ms, 90), peer50, percentile(peer_ms, 90), percentile(fips_ms, 50),
        percentile(fips_ms, 90), req50, percentile(peer_draws, 50), percentile(exchange_ms, 50),
        percentile(ours_less_exchange_ms, 50), common, bare_in_keys_us, bare_us, ours50 - peer50, paired, excess,
        percentile(paired_excess_ms, 50), percentile(paired_excess_ms, 90), allowance, bare_key_excess,
        static_cast<unsigned long long>(fallbacks));
    if (unmatched > 0) std::fprintf(stderr, "%d of our keys OpenSSL did not make from their draws\n", unmatched);
    return 0;
}

// Our keys again once the daemon has stopped: a request that finds it not
// ready waits the readiness bound, and the next second's requests come from
// the process source without asking it.
int run_without_daemon(int keys, PeerKeys &peers) {
    std::vector<double> ms, peer_ms;
    uint64_t asked = 0;
    for (int i = 0; i < keys; ++i) {
        PeerKeys::Key peer;
        OursKey ours;
        if (!peers.key('d', &peer) || !our_key(&ours)) {
            std::fprintf(stderr, "rsa_keygen_bench: key %d without the daemon failed\n", i);
            return 1;
        }
        peer_ms.push_back(peer.ms);
        ms.push_back(ours.ms);
        asked += ours.exchanges.requests;
    }
    print_times("RSA_generate_key_ex", peer_ms);
    print_times("CypRsaGenerateKey, no daemon", ms);
    std::printf(
        "result name=rsa_keygen_no_daemon keys=%d ours_p50_ms=%.1f ours_p90_ms=%.1f peer_p50_ms=%.1f "
        "peer_p90_ms=%.1f daemon_asked_per_key=%.1f\n",
        keys, percentile(ms, 50), percentile(ms, 90), percentile(peer_ms, 50), percentile(peer_ms, 90),
        static_cast<double>(asked) / keys);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int keys = 40;
    std::vector<std::string> daemon_args;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 < argc && std::strcmp(argv[i], "--keys") == 0) {
            keys = std::atoi(argv[i + 1]);
        } else if (i + 1 < argc && std::strcmp(argv[i], "--daemon-workers") == 0) {
            daemon_args = {"--workers", argv[i + 1]};
        } else if (i + 1 < argc && std::strcmp(argv[i], "--source") == 0 &&
                   (std::strcmp(argv[i + 1], "daemon") == 0 || std::strcmp(argv[i + 1], "library") == 0)) {
            g_library_source = std::strcmp(argv[i + 1], "library") == 0;
        } else if (i + 1 < argc && std::strcmp(argv[i], "--setting") == 0 &&
                   (std::strcmp(argv[i + 1], "on") == 0 || std::strcmp(argv[i + 1], "off") == 0)) {
            g_setting_on = std::strcmp(argv[i + 1], "on") == 0;
        } else {
            std::fprintf(stderr,
                         "usage: rsa_keygen_bench [--keys N] [--daemon-workers N] [--source daemon|library] "
                         "[--setting on|off]\n");
            return 2;
        }
    }
    if (keys < 1) return 2;
    cx::bench::Scratch scratch("cxcrypt-bench");
    if (!scratch.isolate()) return 2;
    // The FIPS setting on, before anything reads it; the log files and their
    // mutex in the scratch folder.
    std::ofstream(scratch.path() + "/hklm.reg") << "Windows Registry Editor Version 5.00\r\n\r\n"
                                                   "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
                                                   "\"enabled\"=dword:0000000"
                                                << (g_setting_on ? 1 : 0) << "\r\n";
    std::error_code ec;
    std::filesystem::create_directories(scratch.path() + "/run/global", ec);
    cx::set_log_exe_path_for_testing((scratch.path() + "/app/rsa_keygen_bench").c_str());
    cx::CryptdLogInit();
    if (cx::FipsRegIsEnabled() != (g_setting_on ? 1 : 0)) {
        std::fprintf(stderr, "rsa_keygen_bench: the FIPS setting is not as asked\n");
        return 2;
    }

    cx::test::DaemonProcess daemon;
    if (!daemon.start(daemon_args)) {
        std::fprintf(stderr, "rsa_keygen_bench: cxcryptd did not start\n");
        return 1;
    }
    // pipe_peer, in the daemon's pipe folder, serves the bare round trips.
    cx::bench::PeerProcess server;
    if (!server.start(cx::os::pipe_socket_path(kPeerPipe), 1)) {
        std::fprintf(stderr, "rsa_keygen_bench: pipe_peer did not start\n");
        return 1;
    }
    PeerKeys peers;
    if (!peers.start(cx::os::pipe_socket_path(kPeerPipe))) return 1;
    int rc = run(keys, peers);
    int daemon_rc = daemon.stop();
    if (rc == 0 && daemon_rc == 0) rc = run_without_daemon(keys, peers);
    return rc != 0 ? rc : daemon_rc;
}
