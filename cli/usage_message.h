// A CLI11 parse failure in the words of this project's programs, which put
// their own name in front of it.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace cx::cli {

inline std::string usage_message(const CLI::ParseError &e) {
    std::string what = e.what();
    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
        // "The following argument(s) was/were not expected: A B"
        size_t colon = what.find(": ");
        std::string first = colon == std::string::npos ? what : what.substr(colon + 2);
        first = first.substr(0, first.find(' '));
        if (!first.empty() && first[0] == '-' && first != "-") return "unknown option '" + first + "'";
        return "unexpected argument '" + first + "'";
    }
    return what;
}

}  // namespace cx::cli
