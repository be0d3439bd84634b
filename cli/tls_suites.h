// The TLS 1.2 (and older) suites the library's FIPS cipher list yields on
// this machine's OpenSSL, for status and selftest --fips-mode: a system
// policy or an OpenSSL build may leave some of the list's suites out (DHE,
// say), and the library then offers fewer without a word.
#pragma once

#include <string>
#include <vector>

namespace cx::cli {

struct tls_suites {
    std::vector<std::string> offered;  // by a context the library makes in FIPS mode
    std::vector<std::string> missing;  // named by the list, not offered
    std::string error;                 // why nothing could be told, when set
};

tls_suites fips_tls_suites();

// The warning about missing suites, without a line end; empty when none is.
std::string missing_suites_warning(const tls_suites &t);

// "A B C" for a list of names ("none" when empty).
std::string joined(const std::vector<std::string> &names);

}  // namespace cx::cli
