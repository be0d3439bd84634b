#pragma once

// Waiting in tests without tying a result to the machine's speed: a test
// waits for the state it needs, and a deadline only catches a hang.
#include <chrono>
#include <cstdint>
#include <thread>

namespace cx::test {

// Far longer than anything a working system does "at once" takes, on a
// loaded two-core machine or under a sanitizer: passing it means a hang or a
// lost wake-up. Also the time-out a test gives a call that should succeed.
inline constexpr std::chrono::seconds kHangBound{30};
inline constexpr uint32_t kHangMs = 30000;

// Polls done() until it holds or kHangBound has passed; true if it held.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds bound = kHangBound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace cx::test
