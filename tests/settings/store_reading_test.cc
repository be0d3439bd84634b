// Reading the settings store costs time in proportion to its size: a store
// sixteen times larger takes about sixteen times the work, not 256 times.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>

#include "settings/hive_text.h"

namespace {

namespace hive = cx::os::hive;

// A store of many keys below a few shared parents, each with two values, one
// parent spelled in another case further down, and a value set twice.
std::string store_of(int keys) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
    for (int i = 0; i < keys; ++i) {
        const char *parent = (i % 2 == 0) ? "SOFTWARE\\Brisane\\Calyxo" : "software\\BRISANE\\calyxo";
        text += "[HKEY_LOCAL_MACHINE\\" + std::string(parent) + "\\Group" + std::to_string(i % 37) + "\\Key" +
                std::to_string(i) + "]\r\n";
        text += "\"enabled\"=dword:00000001\r\n";
        text += "\"Name\"=\"key " + std::to_string(i) + "\"\r\n";
        text += "\"ENABLED\"=dword:00000002\r\n\r\n";
    }
    return text;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The CPU time of one run, as the least of a few measures: other work on the
// machine only adds. Each measure repeats the work until the clock has
// moved well past its resolution (coarse on some systems), so a short run
// does not read as none.
double least_cpu_seconds(const std::function<void()> &work) {
    double best = 1e9;
    for (int measure = 0; measure < 3; ++measure) {
        double start = thread_cpu_seconds(), spent = 0;
        int runs = 0;
        do {
            work();
            ++runs;
            spent = thread_cpu_seconds() - start;
        } while (spent < 0.1 && runs < 10000);
        best = std::min(best, spent / runs);
    }
    return best;
}

constexpr int kSmall = 1000;
constexpr int kLarge = 16 * kSmall;
// Sixteen times the size: linear reading comes near 16, a scan of the keys
// read so far for every key line near 256.
constexpr double kMaxGrowth = 64;

TEST(StoreReading, ParseGrowsLinearlyWithTheStore) {
    const std::string small = store_of(kSmall), large = store_of(kLarge);
    hive::contents check;
    ASSERT_TRUE(hive::parse(large, check, nullptr));
    ASSERT_EQ(check.keys.size(), static_cast<size_t>(kLarge));
    // The parent keeps its first spelling; the value set twice holds the last data.
    EXPECT_EQ(check.keys[1].path, u"SOFTWARE\\Brisane\\Calyxo\\Group1\\Key1");
    ASSERT_EQ(check.keys[1].values.size(), 2u);
    EXPECT_EQ(check.keys[1].values[0].data, (std::vector<uint8_t>{2, 0, 0, 0}));

    auto parse = [](const std::string &text) {
        return [&text] {
            hive::contents h;
            ASSERT_TRUE(hive::parse(text, h, nullptr));
        };
    };
    double small_s = least_cpu_seconds(parse(small));
    double large_s = least_cpu_seconds(parse(large));
    EXPECT_LT(large_s, kMaxGrowth * small_s)
        << kSmall << " keys: " << small_s << " s, " << kLarge << " keys: " << large_s << " s";
}

TEST(StoreReading, WritersLoadGrowsLinearlyWithTheStore) {
    const std::string small = store_of(kSmall), large = store_of(kLarge);
    auto load = [](const std::string &text) {
        return [&text] {
            hive::document doc;
            ASSERT_TRUE(doc.load(text, nullptr));
        };
    };
    double small_s = least_cpu_seconds(load(small));
    double large_s = least_cpu_seconds(load(large));
    EXPECT_LT(large_s, kMaxGrowth * small_s)
        << kSmall << " keys: " << small_s << " s, " << kLarge << " keys: " << large_s << " s";
}

}  // namespace
