// Helpers shared by the fault and security tests: a settings store
// with the FIPS setting on, the diagnostic files' line form, and standard
// output captured. Programs started in the background are support/child.h's.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/files.h"

namespace cx::test {

// This test's settings store, holding the FIPS setting on so that the
// diagnostic files are written.
void write_fips_setting_on();

// One line of a diagnostic file.
struct LogLine {
    bool prefixed = false;
    unsigned pid = 0, tid = 0;
    std::string text;  // after the prefix, without CR LF
};

// Splits a diagnostic file into whole CR LF lines. False (with the offset and
// reason in *why) for a line without its line end, a bare CR or LF, or a
// line that starts like a prefix but does not hold a whole one.
bool parse_log_lines(const std::string &data, std::vector<LogLine> *lines, std::string *why);

// Runs fn with this process's standard output going to a string.
std::string capture_stdout(const std::function<void()> &fn);

}  // namespace cx::test
