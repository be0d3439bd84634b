// Child processes on Windows, which has no fork(): run_in_child starts this
// test program again on the current test alone, and the new process replays
// the test up to the same run_in_child call, whose body it then runs with its
// standard output going to the parent. Earlier calls of the replay return
// what the parent's children returned (handed over in a file), so the replay
// sees what the parent saw.
#include "support/child.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/test_main.h"

namespace cx::test {
namespace {

constexpr char kChildVar[] = "CXCRYPT_TEST_CHILD";
constexpr char kResultsVar[] = "CXCRYPT_TEST_CHILD_RESULTS";

// The call to run in this process (0: none, this is not a replay), the
// descriptor of the parent's pipe while the replay's own output goes nowhere.
int g_target_call = 0;
int g_parent_out = -1;
bool g_in_body = false;

// Numbering of run_in_child calls within the current test, and their results.
std::string g_counted_test;
int g_calls = 0;
std::vector<ChildResult> g_results;

std::string current_test_name() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info == nullptr ? std::string() : std::string(info->test_suite_name()) + "." + info->name();
}

int next_call_number() {
    std::string test = current_test_name();
    if (test != g_counted_test) {
        g_counted_test = test;
        g_calls = 0;
        g_results.clear();
    }
    return ++g_calls;
}

// The results file: per result "EXIT LENGTH\n" and the output's bytes.
std::string results_file() { return scratch_dir() + "\\child-results.txt"; }

bool write_results(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    for (const ChildResult &r : g_results) {
        std::fprintf(f, "%d %zu\n", r.exit_code, r.out.size());
        std::fwrite(r.out.data(), 1, r.out.size(), f);
    }
    return std::fclose(f) == 0;
}

void read_results(const char *path) {
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return;
    ChildResult r;
    size_t len = 0;
    while (std::fscanf(f, "%d %zu", &r.exit_code, &len) == 2 && std::fgetc(f) == '\n') {
        r.out.assign(len, '\0');
        if (std::fread(r.out.data(), 1, len, f) != len) break;
        g_results.push_back(r);
    }
    std::fclose(f);
}

// One argument of a command line, quoted as the C runtime parses it.
void append_quoted(std::string &line, const std::string &arg) {
    if (!line.empty()) line.push_back(' ');
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        line += arg;
        return;
    }
    line.push_back('"');
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, '\\');
    line.push_back('"');
}

// This process's environment with entries ("NAME=value") put over it, as a
// CreateProcess environment block.
std::string environment_block(const std::vector<std::string> &entries) {
    std::map<std::string, std::string> vars;  // upper-case name -> "NAME=value"
    auto put = [&](const std::string &entry) {
        size_t eq = entry.find('=', 1);
        if (eq == std::string::npos) return;
        std::string key = entry.substr(0, eq);
        for (char &c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        vars[key] = entry;
    };
    if (char *strings = GetEnvironmentStringsA()) {
        for (char *p = strings; *p != '\0'; p += std::strlen(p) + 1) put(p);
        FreeEnvironmentStringsA(strings);
    }
    for (const std::string &entry : entries) put(entry);
    std::string block;
    for (const auto &[key, entry] : vars) block.append(entry).push_back('\0');
    block.push_back('\0');
    return block;
}

// Starts the program with standard output into a pipe, reads it to the end
// and waits for the exit code.
ChildResult spawn_capturing(const std::string &path, const std::string &command_line,
                            const std::string &environment) {
    std::fflush(stdout);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return {};
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    std::string line = command_line;
    std::string env = environment;
    BOOL started = CreateProcessA(path.c_str(), line.data(), nullptr, nullptr, TRUE, 0, env.data(), nullptr,
                                  &startup, &process);
    CloseHandle(write_end);
    ChildResult result;
    if (!started) {
        CloseHandle(read_end);
        return result;
    }
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) result.out.append(buf, n);
    CloseHandle(read_end);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.exit_code = static_cast<int>(code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return result;
}

std::string self_path() {
    char path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, n);
}

// The Windows form of a path (the tests are given the build machine's).
std::string native_path(const std::string &path) {
    char full[MAX_PATH * 4];
    DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    return n > 0 && n < sizeof full ? std::string(full, n) : path;
}

}  // namespace

void child_process_init() {
    const char *target = std::getenv(kChildVar);
    if (target == nullptr || *target == '\0') return;
    g_target_call = std::atoi(target);
    if (const char *results = std::getenv(kResultsVar)) read_results(results);
    // The replay's own output (the test's progress, the library's lines
    // before the call) does not belong to the body's.
    std::fflush(stdout);
    g_parent_out = _dup(_fileno(stdout));
    int null = _open("NUL", _O_WRONLY);
    _dup2(null, _fileno(stdout));
    _close(null);
    ::testing::TestEventListeners &listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
}

bool is_child_process() { return g_target_call != 0; }

bool is_replaying() { return g_target_call != 0 && !g_in_body; }

ChildResult run_in_child(const std::function<int()> &body) {
    // A replay's results are its parent's: numbering them must not reset them.
    int call = g_target_call != 0 ? ++g_calls : next_call_number();
    if (g_target_call != 0) {
        if (call < g_target_call && static_cast<size_t>(call) <= g_results.size()) return g_results[call - 1];
        if (call == g_target_call) {
            std::fflush(stdout);
            _dup2(g_parent_out, _fileno(stdout));
            // The body's bytes as it writes them, as a forked child's are.
            _setmode(_fileno(stdout), _O_BINARY);
            g_in_body = true;
            int code = body();
            std::fflush(stdout);
            _exit(code);
        }
        return {};
    }
    std::string line;
    std::string self = self_path();
    append_quoted(line, self);
    append_quoted(line, "--gtest_filter=" + current_test_name());
    std::string results = results_file();
    write_results(results);
    ChildResult result = spawn_capturing(self, line,
                                         environment_block({std::string(kChildVar) + "=" + std::to_string(call),
                                                            std::string(kResultsVar) + "=" + results}));
    g_results.push_back(result);
    return result;
}

void *start_program(const std::string &path, const std::vector<std::string> &args, int *stdout_fd) {
    std::string program = native_path(path);
    std::string line;
    append_quoted(line, program);
    for (const std::string &a : args) append_quoted(line, a);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    HANDLE read_end = nullptr, write_end = nullptr;
    if (stdout_fd != nullptr) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return nullptr;
        SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = write_end;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION process{};
    std::string env = environment_block({std::string(kChildVar) + "="});
    BOOL started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, stdout_fd != nullptr, 0,
                                  env.data(), nullptr, &startup, &process);
    if (write_end != nullptr) CloseHandle(write_end);
    if (!started) {
        if (read_end != nullptr) CloseHandle(read_end);
        return nullptr;
    }
    if (stdout_fd != nullptr)
        *stdout_fd = _open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
    CloseHandle(process.hThread);
    return process.hProcess;
}

ChildResult run_program(const std::string &path, const std::vector<std::string> &args,
                        const std::vector<std::string> &env) {
    std::string program = native_path(path);
    std::string line;
    append_quoted(line, program);
    for (const std::string &a : args) append_quoted(line, a);
    // A program of its own: not a replay of this test.
    std::vector<std::string> entries = env;
    entries.push_back(std::string(kChildVar) + "=");
    // The bytes as the program wrote them: a program's own text mode shows.
    return spawn_capturing(program, line, environment_block(entries));
}

}  // namespace cx::test
