// Starts a program by its wide name, its standard output and error going to
// one inheritable handle (a pipe's or a file's writing end): for tests that
// need what the narrow helpers of support/child.h cannot give (a name
// outside the code page, standard error in a file).
#pragma once

#include <windows.h>

#include <string>

namespace cx::test {

// True with the process's handles in *process, which the caller closes.
inline bool start_wide(const std::wstring &program, const std::wstring &args, HANDLE output,
                       const wchar_t *working_dir, PROCESS_INFORMATION *process) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = output;
    std::wstring line = L"\"" + program + L"\" " + args;
    *process = PROCESS_INFORMATION{};
    return CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, working_dir, &startup,
                          process) != 0;
}

}  // namespace cx::test
