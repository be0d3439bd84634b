// A diagnostic-file writer that runs until it is killed, for the rotation
// fault tests; copied into a folder of its own, whose logs/fips it fills.
//   fault_log_writer ID MIN_LEN MAX_LEN [COUNT]
// writes lines "f ID SEQ LEN <LEN letters>." with LEN drawn between MIN_LEN
// and MAX_LEN, SEQ counting from 0, until killed (or COUNT lines, then exits).
// An ID starting with "m" writes message lines (the message file, then the
// log file); any other, log lines.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "log/internal.h"

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) return 2;
    const long count = argc == 5 ? std::atol(argv[4]) : -1;
    const std::string id = argv[1];
    const int min_len = std::atoi(argv[2]), max_len = std::atoi(argv[3]);
    if (min_len < 1 || max_len < min_len) return 2;
    // Line by line, so that what it printed survives its kill.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> pick(min_len, max_len);
    for (long seq = 0; count < 0 || seq < count; ++seq) {
        int len = pick(rng);
        std::string line = "f " + id + " " + std::to_string(seq) + " " + std::to_string(len) + " ";
        line.append(static_cast<size_t>(len), static_cast<char>('a' + seq % 26));
        line.push_back('.');
        if (id.front() == 'm')
            cx::CryptdMsgA(line.c_str());
        else
            cx::CryptdLogA(line.c_str());
    }
    return 0;
}
