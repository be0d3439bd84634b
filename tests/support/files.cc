/*
 * Moves whole files between disk and strings in binary mode, so bytes pass unchanged; a failed
 * open reads as empty and writes as false.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>

namespace cx::test {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return static_cast<bool>(out);
}

}  // namespace cx::test
