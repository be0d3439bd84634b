// File and hex helpers shared by the subcommands.
#pragma once

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cx::cli {

using Bytes = std::vector<unsigned char>;

// Opens a file for reading or writing; "-" or an empty name is standard
// input or output. Prints a message naming the file on failure.
std::FILE *open_input(const std::string &path);
std::FILE *open_output(const std::string &path);
void close_stream(std::FILE *f);

// Calls consume(chunk) for successive pieces of the stream; false on a read
// error.
template <typename Consume>
bool for_each_chunk(std::FILE *f, Consume &&consume) {
    std::vector<unsigned char> buf(64 * 1024);
    for (;;) {
        size_t n = std::fread(buf.data(), 1, buf.size(), f);
        if (n > 0) consume(buf.data(), n);
        if (n < buf.size()) return !std::ferror(f);
    }
}

// Strict hex decoding: nullopt for odd lengths or non-hex characters.
std::optional<Bytes> parse_hex(std::string_view hex);
std::string to_hex(const unsigned char *data, size_t len);

// Rewrites single-dash long options ("-sha256", "-in") into the double-dash
// form the parser takes, so the familiar command-line style works. Only names
// in long_names are rewritten, and nothing after a "--", so that file names
// and data that begin with '-' pass untouched.
std::vector<std::string> normalise_args(int argc, char **argv,
                                        const std::set<std::string> &long_names);

}  // namespace cx::cli
