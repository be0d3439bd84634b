// cxcryptd on Windows: a service under the Service Control Manager, or with
// --foreground a console program that serves until Ctrl-C, Ctrl-Break, the
// closing of its console or its stop event. It logs to the Event Log as a
// service and to standard error otherwise, with the system's preferred
// generator as its entropy source.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "cxcryptd_messages.h"
#include "daemon/internal.h"
#include "daemon/stop_event.h"
#include "platform/named_object.h"
#include "platform/system.h"
#include "text/utf.h"

namespace cx::daemon {
namespace {

constexpr wchar_t kServiceName[] = L"cxcryptd";
constexpr wchar_t kDisplayName[] = L"CXCrypt crypto daemon";
constexpr wchar_t kDescription[] =
    L"Serves random bytes, entropy and the FIPS error mode to the CXCrypt library over its named pipe.";

// Bounds the SCM gives a pending state. Starting instantiates the generators
// and makes the pipe's instances; stopping waits for the connections being
// served, each of which ends within the pipe server's 10 s idle time-out.
constexpr DWORD kStartWaitHint = 30000;
constexpr DWORD kStopWaitHint = 20000;
// The Event Log source's key: cxcryptd.exe holds its message table.
constexpr wchar_t kEventSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\cxcryptd";

// The event id (and with it the type) of a line, told by the line's format:
// the few events an operator watches for have ids of their own.
struct EventKind {
    const char *format_start;
    DWORD id;
};
constexpr EventKind kEventKinds[] = {
    {"started:", CXCRYPTD_STARTED},
    {"stopped", CXCRYPTD_STOPPED},
    {"FIPS error mode entered", CXCRYPTD_ERROR_MODE_ENTERED},
    {"FIPS error mode left", CXCRYPTD_ERROR_MODE_LEFT},
    {"in FIPS error mode", CXCRYPTD_IN_ERROR_MODE},
    {"settings store", CXCRYPTD_SETTINGS_REFUSED},
    {"cannot ", CXCRYPTD_FAILURE},
    {"another daemon", CXCRYPTD_FAILURE},
    {"%s failed", CXCRYPTD_FAILURE},
};

DWORD event_id_of(const char *format) {
    for (const EventKind &kind : kEventKinds)
        if (std::strncmp(format, kind.format_start, std::strlen(kind.format_start)) == 0) return kind.id;
    return CXCRYPTD_NOTICE;
}

// The event type Windows shows is the severity the message table gives the id.
WORD event_type_of(DWORD id) {
    switch (id >> 30) {
        case 3:
            return EVENTLOG_ERROR_TYPE;
        case 2:
            return EVENTLOG_WARNING_TYPE;
        default:
            return EVENTLOG_INFORMATION_TYPE;
    }
}

// Our executables take DLLs only from their own folder and the system's, so
// that nothing loaded by name later (by the system or by OpenSSL) comes from
// the working folder or PATH. Set before main runs.
const bool g_safe_dll_search = SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) != 0;

// Manual-reset, set by the service's stop and shutdown controls, the console
// handler, another process through its name (stop_event_name) or by
// wake_stop_waiter.
HANDLE g_stop_event = nullptr;

// Owned for the daemon's lifetime: the system's pipes let a second server add
// instances to a name (Wine even past FILE_FLAG_FIRST_PIPE_INSTANCE), so this
// is what keeps a second daemon from serving beside the first. A daemon that
// died leaves it abandoned, and the next one takes it.
os::named_mutex g_instance;

// Only the system, administrators and the daemon's own account may stop it.
constexpr wchar_t kStopEventSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";

// The service's side of the SCM; g_status_handle stays null in the console.
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
std::mutex g_status_mutex;
SERVICE_STATUS g_status{};
HANDLE g_event_source = nullptr;
const std::function<int()> *g_serve = nullptr;
int g_exit_status = 1;

// Reports a state; a pending state advances the checkpoint, so the SCM sees
// progress, and no control is accepted until the daemon runs.
void report_status(DWORD state, DWORD wait_hint, int exit_status = 0) {
    if (g_status_handle == nullptr) return;
    std::lock_guard<std::mutex> guard(g_status_mutex);
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    g_status.dwCheckPoint = !pending ? 0 : g_status.dwCurrentState == state ? g_status.dwCheckPoint + 1 : 1;
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    g_status.dwWaitHint = wait_hint;
    g_status.dwWin32ExitCode = exit_status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    g_status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
    SetServiceStatus(g_status_handle, &g_status);
}

DWORD WINAPI on_service_control(DWORD control, DWORD, void *, void *) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            report_status(SERVICE_STOP_PENDING, kStopWaitHint);
            SetEvent(g_stop_event);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, LPWSTR *) {
    g_event_source = RegisterEventSourceW(nullptr, kServiceName);
    g_status_handle = RegisterServiceCtrlHandlerExW(kServiceName, on_service_control, nullptr);
    if (g_status_handle == nullptr) {
        log_line("cannot register with the Service Control Manager (error %lu)", GetLastError());
        g_exit_status = 1;
        return;
    }
    report_status(SERVICE_START_PENDING, kStartWaitHint);
    int status = 1;
    try {
        status = (*g_serve)();
    } catch (...) {
        log_line("stopped by an internal failure");
    }
    // Released before STOPPED is reported, so that a start that follows at
    // once finds the daemon's name free.
    g_instance = os::named_mutex();
    if (g_stop_event != nullptr) CloseHandle(std::exchange(g_stop_event, nullptr));
    g_exit_status = status;
    report_status(SERVICE_STOPPED, 0, status);
}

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

// One argument as the C runtime's command-line parser reads it back.
std::wstring quote_argument(const std::wstring &arg) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote, and the quote itself, are escaped.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, L'\\');
    out.push_back(L'"');
    return out;
}

std::wstring module_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

void print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void print_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("cxcryptd: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    va_end(args);
}

const char *scm_hint(DWORD error) { return error == ERROR_ACCESS_DENIED ? " (run it as an administrator)" : ""; }

// Owns a service or SCM handle.
struct ScHandle {
    SC_HANDLE h = nullptr;
    explicit ScHandle(SC_HANDLE handle) : h(handle) {}
    ~ScHandle() {
        if (h != nullptr) CloseServiceHandle(h);
    }
    ScHandle(const ScHandle &) = delete;
    ScHandle &operator=(const ScHandle &) = delete;
    explicit operator bool() const { return h != nullptr; }
};

}  // namespace

int service_dispatch(const std::function<int()> &serve) {
    g_serve = &serve;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        DWORD error = GetLastError();
        if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            print_error(
                "not started by the Service Control Manager: install the service (cxcryptd install, then "
                "sc start cxcryptd), or run it in this console with --foreground");
            return 2;
        }
        print_error("cannot reach the Service Control Manager (error %lu)", error);
        return 1;
    }
    if (g_event_source != nullptr) DeregisterEventSource(std::exchange(g_event_source, nullptr));
    return g_exit_status;
}

// The Event Log finds the message table through this key; without it the
// lines still reach the log, only shown with a note that the text is missing.
static void register_event_source() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    std::wstring file = module_path();
    RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE *>(file.c_str()),
                   static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&types), sizeof types);
    RegCloseKey(key);
}

int service_install(const std::vector<std::string> &args) {
    std::wstring command = quote_argument(module_path());
    for (const std::string &arg : args) {
        std::u16string wide = text::utf8_to_utf16(arg);
        command += L" " + quote_argument(std::wstring(wide.begin(), wide.end()));
    }
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!scm) {
        DWORD error = GetLastError();
        print_error("cannot open the Service Control Manager (error %lu)%s", error, scm_hint(error));
        return 1;
    }
    // No account: the service runs as LocalSystem, the one the library accepts.
    ScHandle service(CreateServiceW(scm.h, kServiceName, kDisplayName,
                                    SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_QUERY_CONFIG | DELETE,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                    command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
        DWORD error = GetLastError();
        if (error == ERROR_SERVICE_EXISTS || error == ERROR_DUPLICATE_SERVICE_NAME)
            print_error("the service cxcryptd is already installed (cxcryptd uninstall removes it)");
        else if (error == ERROR_SERVICE_MARKED_FOR_DELETE)
            print_error("the service cxcryptd is still being removed: close what holds it open and try again");
        else
            print_error("cannot install the service cxcryptd (error %lu)%s", error, scm_hint(error));
        return 1;
    }
    SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(kDescription)};
    ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &description);
    // Restarted after a crash or a failed start: after 5 s twice, then after
    // a minute; the count starts afresh after a day without failure.
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure{86400, nullptr, nullptr, 3, actions};
    SERVICE_FAILURE_ACTIONS_FLAG non_crash{TRUE};
    if (!ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
        DWORD error = GetLastError();
        print_error("cannot set the service's recovery actions (error %lu)", error);
        DeleteService(service.h);
        return 1;
    }
    // A failed start ends with an exit status, not a crash; it counts too.
    // Older systems and Wine may lack the setting: the restart after a crash stays.
    ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &non_crash);
    register_event_source();
    std::printf(
        "cxcryptd: installed the service cxcryptd (automatic start as LocalSystem); "
        "sc start cxcryptd starts it now\n");
    return 0;
}

int service_uninstall() {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) {
        DWORD error = GetLastError();
        print_error("cannot open the Service Control Manager (error %lu)%s", error, scm_hint(error));
        return 1;
    }
    ScHandle service(OpenServiceW(scm.h, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        DWORD error = GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST)
            print_error("the service cxcryptd is not installed");
        else
            print_error("cannot open the service cxcryptd (error %lu)%s", error, scm_hint(error));
        return 1;
    }
    // Stopped first, waiting as long as its wait hints allow while it
    // reports progress, so that no daemon outlives its service.
    SERVICE_STATUS status{};
    bool stopped = QueryServiceStatus(service.h, &status) && status.dwCurrentState == SERVICE_STOPPED;
    if (!stopped && !ControlService(service.h, SERVICE_CONTROL_STOP, &status) &&
        GetLastError() == ERROR_SERVICE_NOT_ACTIVE)
        stopped = true;
    using clock = std::chrono::steady_clock;
    DWORD checkpoint = status.dwCheckPoint;
    auto deadline = clock::now() + std::chrono::milliseconds(std::max<DWORD>(status.dwWaitHint, 1000));
    while (!stopped && clock::now() < deadline && QueryServiceStatus(service.h, &status)) {
        stopped = status.dwCurrentState == SERVICE_STOPPED;
        if (status.dwCheckPoint != checkpoint) {
            checkpoint = status.dwCheckPoint;
            deadline = clock::now() + std::chrono::milliseconds(std::max<DWORD>(status.dwWaitHint, 1000));
        }
        if (!stopped) Sleep(50);
    }
    if (!stopped) print_error("the service cxcryptd did not stop in time: it goes once it stops");
    if (!DeleteService(service.h)) {
        DWORD error = GetLastError();
        if (error == ERROR_SERVICE_MARKED_FOR_DELETE) {
            print_error("the service cxcryptd is already being removed");
            return 1;
        }
        print_error("cannot remove the service cxcryptd (error %lu)%s", error, scm_hint(error));
        return 1;
    }
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
    std::printf("cxcryptd: removed the service cxcryptd\n");
    return 0;
}

bool service_start(bool foreground, uint32_t *account_uid) {
    g_stop_event = create_stop_event();
    if (g_stop_event == nullptr || (foreground && !SetConsoleCtrlHandler(on_console_event, TRUE))) {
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
    report_status(SERVICE_START_PENDING, kStartWaitHint);
    *account_uid = 0;
    return true;
}

// The pipe listens and the readiness event is set before this reports RUNNING.
void service_started(bool ok) {
    if (ok) report_status(SERVICE_RUNNING, 0);
}

void wait_for_stop(const std::function<void()> &) { WaitForSingleObject(g_stop_event, INFINITE); }

void wake_stop_waiter(std::thread &) {
    // A pipe server that ended on its own stops the service as well.
    report_status(SERVICE_STOP_PENDING, kStopWaitHint);
    SetEvent(g_stop_event);
}

void log_line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    try {
        std::string text = format_log_text(format, args);
        if (g_event_source != nullptr) {
            std::u16string wide = text::utf8_to_utf16(text);
            const wchar_t *strings[] = {reinterpret_cast<const wchar_t *>(wide.c_str())};
            const DWORD id = event_id_of(format);
            ReportEventW(g_event_source, event_type_of(id), 0, id, nullptr, 1, 0, strings, nullptr);
        } else {
            // One call, so that lines of several threads never interleave.
            std::string line = "cxcryptd: " + text + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            // A file or pipe gets the line now, not when the daemon ends.
            std::fflush(stderr);
        }
    } catch (...) {
    }
    va_end(args);
}

bool kernel_entropy(unsigned char *out, size_t len) { return os::system_random(out, len); }

// The pipe reports LocalSystem, the daemon's own account and an elevated
// administrator (from the client's token) as uid 0.
bool account_is_privileged(uint32_t uid, uint32_t) { return uid == 0; }

// From the process's own token: the account the Service Control Manager
// started it as (LocalSystem for the installed service), not a build setting.
std::string running_account() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "(unknown account)";
    union {
        TOKEN_USER user;
        unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } info;
    DWORD len = 0;
    std::string out = "(unknown account)";
    if (GetTokenInformation(token, TokenUser, &info, sizeof info, &len)) {
        wchar_t name[256], domain[256];
        DWORD name_len = 256, domain_len = 256;
        SID_NAME_USE use;
        wchar_t *sid_text = nullptr;
        if (LookupAccountSidW(nullptr, info.user.User.Sid, name, &name_len, domain, &domain_len, &use)) {
            std::wstring account = domain_len > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
            out = text::utf16_to_utf8(std::u16string(account.begin(), account.end()));
        } else if (ConvertSidToStringSidW(info.user.User.Sid, &sid_text)) {
            std::wstring sid(sid_text);
            out = text::utf16_to_utf8(std::u16string(sid.begin(), sid.end()));
            LocalFree(sid_text);
        }
    }
    CloseHandle(token);
    return out;
}

}  // namespace cx::daemon
