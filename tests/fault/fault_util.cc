/*
 * Helpers that switch the FIPS setting on in a settings file, check that a diagnostic file holds
 * only whole lines, and collect what a function prints. The line check demands CR LF ends and
 * unbroken prefixes, but takes a line with no prefix as plain text. The capture swaps stdout for
 * the whole process while the function runs.
 */
#include "fault/fault_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace cx::test {

void write_fips_setting_on() {
    write_file(std::getenv("CXCRYPT_REGISTRY"),
               "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
               "\"enabled\"=dword:00000001\r\n");
}

bool parse_log_lines(const std::string &data, std::vector<LogLine> *lines, std::string *why) {
    static const std::regex prefix(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[ *(\\d+), *(\\d+)\\] - ");
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find("\r\n", pos);
        std::string line = data.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        auto fail = [&](const char *reason) {
            if (why != nullptr)
                *why = std::string(reason) + " at offset " + std::to_string(pos) + ": " + line.substr(0, 120);
            return false;
        };
        if (end == std::string::npos) return fail("line without its line end");
        // line stops at the first CR LF, so a CR or LF still inside it stands alone.
        if (line.find_first_of("\r\n") != std::string::npos) return fail("bare CR or LF");
        LogLine parsed;
        std::smatch m;
        if (std::regex_search(line, m, prefix, std::regex_constants::match_continuous)) {
            parsed.prefixed = true;
            parsed.pid = static_cast<unsigned>(std::stoul(m[1]));
            parsed.tid = static_cast<unsigned>(std::stoul(m[2]));
            parsed.text = m.suffix();
        } else if (line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-') {
            // Starts like a year and a dash but did not match in full, such as "2024-01-02 10:"
            // running straight into text.
            return fail("broken prefix");
        } else {
            parsed.text = line;
        }
        if (lines != nullptr) lines->push_back(std::move(parsed));
        pos = end + 2;
    }
    return true;
}

std::string capture_stdout(const std::function<void()> &fn) {
    std::fflush(stdout);
    char name[] = "/tmp/cxcrypt-stdout-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return "(cannot capture)";
    unlink(name);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    fn();
    // Text still buffered must reach the file before stdout is swapped back, or it would appear on
    // the real one.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    char buf[4096];
    // fd shares its file offset with the redirected stdout, which stands at the end after the
    // writes, so pread takes explicit positions from 0.
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    close(fd);
    return out;
}

}  // namespace cx::test
