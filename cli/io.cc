#include "io.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace cx::cli {

std::FILE *open_input(const std::string &path) {
    if (path.empty() || path == "-") return stdin;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) std::fprintf(stderr, "cxcrypt: %s: %s\n", path.c_str(), std::strerror(errno));
    return f;
}

std::FILE *open_output(const std::string &path) {
    if (path.empty() || path == "-") return stdout;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::fprintf(stderr, "cxcrypt: %s: %s\n", path.c_str(), std::strerror(errno));
    return f;
}

void close_stream(std::FILE *f) {
    if (f != nullptr && f != stdin && f != stdout) std::fclose(f);
}

std::optional<Bytes> parse_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return out;
}

std::string to_hex(const unsigned char *data, size_t len) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
    return out;
}

std::vector<std::string> normalise_args(int argc, char **argv,
                                        const std::set<std::string> &long_names) {
    std::vector<std::string> args;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") options_ended = true;
        bool single_dash_long = !options_ended && a.size() > 2 && a[0] == '-' && a[1] != '-' &&
                                long_names.count(a.substr(1)) != 0;
        args.push_back(single_dash_long ? "-" + a : a);
    }
    return args;
}

}  // namespace cx::cli
