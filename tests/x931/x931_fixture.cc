/*
 * Feeds the generator under test one DT per step, from a queue or kDt once that is empty, and
 * predicts its output by running the same step function on a separate key and V. The queue and
 * step count are shared under one mutex. script_start empties the queue, so DTs must be queued
 * after it and before the steps meant to use them.
 */
#include "x931/x931_fixture.h"

#include <openssl/aes.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "cxcrypt.h"

namespace cx::test::x931 {
namespace {

struct DtScript {
    std::mutex m;
    std::deque<Block> queue;
    int steps = 0;
} g_script;

void scripted_dt(unsigned char dt[cx::rng::kX931BlockLen]) {
    std::lock_guard<std::mutex> guard(g_script.m);
    ++g_script.steps;
    Block next = kDt;
    if (!g_script.queue.empty()) {
        next = g_script.queue.front();
        g_script.queue.pop_front();
    }
    std::memcpy(dt, next.data(), next.size());
}

}  // namespace

Block block_of(const char *hex) {
    Bytes b = from_hex(hex);
    Block out{};
    // Short input leaves the remaining bytes zero, and anything past 16 bytes is dropped.
    std::memcpy(out.data(), b.data(), std::min(out.size(), b.size()));
    return out;
}

Bytes twice(const Block &b) {
    Bytes out(b.begin(), b.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

const Block kKey = block_of("2b7e151628aed2a6abf7158809cf4f3c");
const Block kSeed = block_of("000102030405060708090a0b0c0d0e0f");
const Block kDt = block_of("11223344556677881122334455667788");

void script_start() {
    {
        std::lock_guard<std::mutex> guard(g_script.m);
        g_script.queue.clear();
        g_script.steps = 0;
    }
    cx::rng::x931_set_dt_source_for_testing(scripted_dt);
}

void script_stop() { cx::rng::x931_set_dt_source_for_testing(nullptr); }

void script_queue(std::initializer_list<Block> dts) {
    std::lock_guard<std::mutex> guard(g_script.m);
    g_script.queue.insert(g_script.queue.end(), dts.begin(), dts.end());
}

int script_steps() {
    std::lock_guard<std::mutex> guard(g_script.m);
    return g_script.steps;
}

Block Model::step(const Block &dt) {
    Block r;
    cx::rng::x931_next_block(key.data(), dt.data(), v.data(), r.data());
    return r;
}

Model Model::primed(const Block &key, const Block &seed) {
    Model m{key, seed};
    m.step(kDt);
    return m;
}

Bytes Model::output(int32_t len) {
    Bytes out;
    while (static_cast<int32_t>(out.size()) < len) {
        Block r = step(kDt);
        // For len 20, n is 16 and then 4. The second step has already moved V on, so the block's
        // other 12 bytes are lost to the next call.
        size_t n = std::min<size_t>(r.size(), static_cast<size_t>(len) - out.size());
        out.insert(out.end(), r.begin(), r.begin() + static_cast<ptrdiff_t>(n));
    }
    return out;
}

Block queue_repeat() {
    Block d0 = kDt, d1 = block_of("0102030405060708090a0b0c0d0e0f10");
    Model m{kKey, kSeed};
    m.step(d0);
    Block r1 = m.step(d1);
    // R2 = E(E(DT2) xor V2) = R1  <=>  DT2 = D(D(R1) xor V2).
    AES_KEY dec;
    CypAesDecryptSetKey(&dec, kKey.data(), 128);
    Block i2, d2;
    CypAesDecryptBlock(&dec, i2.data(), r1.data());
    for (size_t i = 0; i < i2.size(); ++i) i2[i] ^= m.v[i];
    CypAesDecryptBlock(&dec, d2.data(), i2.data());
    // In step order: d0 goes to init's priming, d1 yields r1, and d2, solved from the V left after
    // d1, yields r1 again.
    script_queue({d0, d1, d2});
    return r1;
}

}  // namespace cx::test::x931
