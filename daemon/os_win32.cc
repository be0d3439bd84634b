// cxcryptd on Windows: a console program that serves until Ctrl-C,
// Ctrl-Break, the closing of its console or its stop event, logging to
// standard error, with the system's preferred generator as its entropy source.
#include <windows.h>
#include <sddl.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>

#include "daemon/internal.h"
#include "daemon/stop_event.h"
#include "platform/named_object.h"
#include "platform/system.h"

namespace cx::daemon {
namespace {

// Manual-reset, set by the console handler, by another process through its
// name (stop_event_name) or by wake_stop_waiter.
HANDLE g_stop_event = nullptr;

// Owned for the daemon's lifetime: the system's pipes let a second server add
// instances to a name (Wine even past FILE_FLAG_FIRST_PIPE_INSTANCE), so this
// is what keeps a second daemon from serving beside the first. A daemon that
// died leaves it abandoned, and the next one takes it.
os::named_mutex g_instance;

// Only the system, administrators and the daemon's own account may stop it.
constexpr wchar_t kStopEventSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";

HANDLE create_stop_event() {
    std::wstring name;
    for (char c : stop_event_name(GetCurrentProcessId())) name.push_back(static_cast<wchar_t>(c));
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kStopEventSddl, SDDL_REVISION_1,
                                                              &sa.lpSecurityDescriptor, nullptr))
        return nullptr;
    HANDLE event = CreateEventW(&sa, TRUE, FALSE, name.c_str());
    LocalFree(sa.lpSecurityDescriptor);
    return event;
}

BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        SetEvent(g_stop_event);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

bool service_start(bool, uint32_t *account_uid) {
    g_stop_event = create_stop_event();
    if (g_stop_event == nullptr || !SetConsoleCtrlHandler(on_console_event, TRUE)) {
        log_line("cannot set up the stop events (error %lu)", GetLastError());
        return false;
    }
    int error = 0;
    g_instance = os::named_mutex::create("Global\\CXCryptdInstance", &error);
    if (!g_instance) {
        log_line("cannot create the daemon's instance mutex (error %d)", error);
        return false;
    }
    if (g_instance.wait(0) == os::wait_result::timeout) {
        log_line("another daemon serves the pipe");
        return false;
    }
    *account_uid = 0;
    return true;
}

void service_started(bool) {}

void wait_for_stop(const std::function<void()> &) { WaitForSingleObject(g_stop_event, INFINITE); }

void wake_stop_waiter(std::thread &) { SetEvent(g_stop_event); }

void log_line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    try {
        // One call, so that lines of several threads never interleave.
        std::string line = "cxcryptd: " + format_log_text(format, args) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    } catch (...) {
    }
    va_end(args);
}

bool kernel_entropy(unsigned char *out, size_t len) { return os::system_random(out, len); }

}  // namespace cx::daemon
