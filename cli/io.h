// File, message and hex helpers shared by the subcommands.
#pragma once

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cx::cli {

using byte_vector = std::vector<unsigned char>;

// Every message of the subcommands starts "cxcrypt: ", as a standard tool's
// start with its own name.
void print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A file name as messages show it: as it is when a shell would take it so,
// else quoted for the shell (control characters as $'\n'), so that no name
// can forge a line of its own.
std::string quote_name(std::string_view name);

// Text from outside (a FIPS report, a value of the store) as a terminal may
// show it: control characters (C0, DEL, C1) and bytes that are not UTF-8
// become \xNN, so that no text can move the cursor or forge a line.
std::string escape_text(std::string_view text);

// Opens a file for reading; "-" or an empty name is standard input. A folder
// is refused ("Is a directory"). Prints a message naming the file on failure.
// Files for writing go through output_file (output_file.h).
std::FILE *open_input(const std::string &path);
void close_stream(std::FILE *f);
// fclose() for a stream that flush_output() or write_output() may have told
// about: its result, and the stream forgotten.
int close_output_stream(std::FILE *f);

// Prints "cxcrypt: NAME: REASON" for the read error whose errno is current.
void print_read_error(const std::string &path);

// Flushes f (standard output by default) and checks that every write to it
// went through. A failure is reported once per stream as
// "cxcrypt: write error: REASON" (for a named file "cxcrypt: NAME: write
// error: REASON") and gives false; the caller exits 1. Call it after a
// command's output, and between large writes to stop early; main() calls it
// for standard output before every exit.
bool flush_output(std::FILE *f = stdout, const std::string &name = {});
// fwrite() with the same report, whose reason is that of the failed write.
bool write_output(std::FILE *f, const void *data, size_t len, const std::string &name = {});

// Calls consume(chunk) for successive pieces of the stream; false on a read
// error, with errno telling why.
template <typename Consume>
bool for_each_chunk(std::FILE *f, Consume &&consume) {
    std::vector<unsigned char> buf(64 * 1024);
    for (;;) {
        size_t n = std::fread(buf.data(), 1, buf.size(), f);
        if (n > 0) consume(buf.data(), n);
        if (n < buf.size()) return !std::ferror(f);
    }
}

// Strict hex decoding: nullopt for odd lengths or non-hex characters, with
// why (when given) saying which character at which position (from 1).
std::optional<byte_vector> parse_hex(std::string_view hex, std::string *why = nullptr);
std::string to_hex(const unsigned char *data, size_t len);

// Rewrites single-dash long options ("-sha256", "-in") into the double-dash
// form the parser takes, so the familiar command-line style works. Only names
// in long_names are rewritten, and nothing after a "--", so that file names
// and data that begin with '-' pass untouched.
std::vector<std::string> normalise_args(int argc, char **argv, const std::set<std::string> &long_names);

}  // namespace cx::cli
