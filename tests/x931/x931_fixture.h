// Shared pieces of the X9.31 tests: a scripted clock for each step's DT and a
// model generator stepped with x931_next_block (itself checked against the
// NIST values).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "rng/x931_internal.h"
#include "support/hex.h"

namespace cx::test::x931 {

using Block = std::array<unsigned char, cx::rng::kX931BlockLen>;

Block block_of(const char *hex);
Bytes twice(const Block &b);

extern const Block kKey;
extern const Block kSeed;
// The DT of every step the script has no entry for.
extern const Block kDt;

// Installs the scripted clock with an empty queue and a zero step count.
void script_start();
// Restores the real clock.
void script_stop();
void script_queue(std::initializer_list<Block> dts);
// Steps taken since script_start.
int script_steps();

// What a generator should do: its K and V, stepped here.
struct Model {
    Block key, v;

    Block step(const Block &dt);
    // As after init with this key and seed: the priming step has run at kDt.
    static Model primed(const Block &key, const Block &seed);
    // The bytes of len requested at kDt.
    Bytes output(int32_t len);
};

// Queues the DTs that make a generator set up with kKey and kSeed repeat its
// first output block R1 in its second output step; returns R1.
Block queue_repeat();

}  // namespace cx::test::x931
