// What cxcrypt.exe needs on Windows before main runs.
#include <windows.h>
#include <fcntl.h>

#include <set>
#include <string_view>

#include <string>

#include "commands.h"
#include "platform/system.h"

// cmd.exe hands wildcards to the program: the C runtime's start-up expands
// them in the arguments (sub\*.txt), as Windows tools do.
extern "C" {
int _dowildcard = -1;
}

namespace {
// DLLs only from the program's own folder and the system's, so that nothing
// loaded by name later comes from the working folder or PATH.
const bool g_safe_dll_search = SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) != 0;
}  // namespace

namespace cx::cli {

int stdout_mode_for(int argc, char **argv) {
    // Reports, listings and digests: text whatever the options. The others
    // (rand, enc, dec, genrsa, x509) may write data, which passes untouched.
    static const std::set<std::string_view> kText = {"status", "reg", "trace", "selftest", "dgst", "hmac"};
    if (argc < 2) return _O_TEXT;
    const std::string_view command = argv[1];
    // --help, --version and usage errors before any command are text too.
    return command.empty() || command[0] == '-' || kText.count(command) != 0 ? _O_TEXT : _O_BINARY;
}

std::string folder_name_problem() {
    const std::string dir = os::exe_dir();
    if (dir.empty() || !os::narrow_path(dir).empty()) return {};
    return "the program's folder " + dir +
           " has no name in the system's code page and no short name: OpenSSL cannot load its modules "
           "(the FIPS provider among them) from it";
}

}  // namespace cx::cli
