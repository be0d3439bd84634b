// Whole files in tests.
#pragma once

#include <string>

namespace cx::test {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::string &path);
// Writes path whole (no temporary file: tests use it to damage files too).
bool write_file(const std::string &path, const std::string &data);

}  // namespace cx::test
