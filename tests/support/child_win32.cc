// Child processes on Windows, which has no fork(): run_in_child starts this
// test program again on the current test alone, and the new process replays
// the test up to the same run_in_child call, whose body it then runs with its
// standard output going to the parent. Earlier calls of the replay get their
// results from children of their own, so the replay sees what the parent saw.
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


namespace cx::test {
namespace {

constexpr char kChildVar[] = "CXCRYPT_TEST_CHILD";

// The call to run in this process (0: none, this is not a replay), the
// descriptor of the parent's pipe while the replay's own output goes nowhere.
int g_target_call = 0;
int g_parent_out = -1;

// Numbering of run_in_child calls within the current test.
std::string g_counted_test;
int g_calls = 0;

std::string current_test_name() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info == nullptr ? std::string() : std::string(info->test_suite_name()) + "." + info->name();
}

int next_call_number() {
    std::string test = current_test_name();
    if (test != g_counted_test) {
        g_counted_test = test;
        g_calls = 0;
    }
    return ++g_calls;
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
    BOOL started = CreateProcessA(path.c_str(), line.data(), nullptr, nullptr, TRUE, 0, env.data(),
                                  nullptr, &startup, &process);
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

ChildResult run_in_child(const std::function<int()> &body) {
    int call = next_call_number();
    if (g_target_call != 0 && call == g_target_call) {
        std::fflush(stdout);
        _dup2(g_parent_out, _fileno(stdout));
        int code = body();
        std::fflush(stdout);
        _exit(code);
    }
    std::string line;
    std::string self = self_path();
    append_quoted(line, self);
    append_quoted(line, "--gtest_filter=" + current_test_name());
    return spawn_capturing(self, line,
                           environment_block({std::string(kChildVar) + "=" + std::to_string(call)}));
}

void *start_program(const std::string &path, const std::vector<std::string> &args) {
    std::string program = native_path(path);
    std::string line;
    append_quoted(line, program);
    for (const std::string &a : args) append_quoted(line, a);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::string env = environment_block({std::string(kChildVar) + "="});
    if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, env.data(), nullptr,
                        &startup, &process))
        return nullptr;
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
    return spawn_capturing(program, line, environment_block(entries));
}

}  // namespace cx::test
