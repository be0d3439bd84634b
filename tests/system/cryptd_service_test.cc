// cxcryptd as the service "cxcryptd" under the system's Service Control
// Manager: installed and removed by its own commands, started, serving a
// client, stopped within the bounds it reports. The service runs in this
// test's private object scope and settings store (its install options).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cryptd/internal.h"
#include "platform/message_pipe.h"
#include "platform/named_object.h"
#include "platform/system.h"
#include "support/child.h"
#include "support/daemon_process.h"
#include "text/utf.h"

namespace cx {
namespace {

constexpr wchar_t kServiceName[] = L"cxcryptd";

struct ScHandle {
    SC_HANDLE h = nullptr;
    explicit ScHandle(SC_HANDLE handle = nullptr) : h(handle) {}
    ~ScHandle() {
        if (h != nullptr) CloseServiceHandle(h);
    }
    ScHandle(const ScHandle &) = delete;
    ScHandle &operator=(const ScHandle &) = delete;
    ScHandle &operator=(ScHandle &&o) noexcept {
        std::swap(h, o.h);
        return *this;
    }
};

test::ChildResult daemon_command(const std::vector<std::string> &args) {
    return test::run_program(test::daemon_path(), args);
}

std::vector<std::string> install_args() {
    return {"install", "--runtime-dir", os::runtime_dir(), "--registry", os::secure_env("CXCRYPT_REGISTRY")};
}

bool service_exists() {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScHandle service(OpenServiceW(scm.h, kServiceName, SERVICE_QUERY_STATUS));
    return service.h != nullptr;
}

bool ready_event_set() {
    std::string name = "Global\\" + text::utf16_to_utf8(os::pipe_last_component(kCryptdPipeName));
    os::named_event event = os::named_event::open(name);
    return event && event.wait(0) == os::wait_result::signalled;
}

// Waits while the service is in `pending`, as the SCM judges a service: the
// checkpoint must advance within each wait hint. False when it did not, or
// when the whole wait passed two minutes; *status holds the last status.
bool wait_past(SC_HANDLE service, DWORD pending, SERVICE_STATUS_PROCESS *status) {
    using clock = std::chrono::steady_clock;
    auto give_up = clock::now() + std::chrono::minutes(2);
    DWORD checkpoint = ~0u;
    clock::time_point deadline{};
    for (;;) {
        DWORD len = 0;
        if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(status),
                                  sizeof *status, &len)) {
            ADD_FAILURE() << "QueryServiceStatusEx failed: " << GetLastError();
            return false;
        }
        if (status->dwCurrentState != pending) return true;
        auto now = clock::now();
        if (status->dwCheckPoint != checkpoint) {
            checkpoint = status->dwCheckPoint;
            deadline = now + std::chrono::milliseconds(status->dwWaitHint);
        }
        if (now > deadline) {
            ADD_FAILURE() << "checkpoint " << checkpoint << " held past its wait hint of " << status->dwWaitHint
                          << " ms";
            return false;
        }
        if (now > give_up) {
            ADD_FAILURE() << "still pending after two minutes";
            return false;
        }
        Sleep(20);
    }
}

class CryptdService : public ::testing::Test {
protected:
    void SetUp() override {
        // A service an aborted run left behind.
        if (service_exists()) daemon_command({"uninstall"});
        ASSERT_FALSE(service_exists()) << "a service cxcryptd is installed and cannot be removed";
        scm_ = ScHandle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        ASSERT_NE(scm_.h, nullptr) << GetLastError();
    }
    void TearDown() override {
        if (service_exists()) daemon_command({"uninstall"});
    }

    ScHandle open_service() {
        return ScHandle(OpenServiceW(scm_.h, kServiceName,
                                     SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    }

    // Starts the service and waits until it leaves START_PENDING.
    SERVICE_STATUS_PROCESS start(SC_HANDLE service) {
        SERVICE_STATUS_PROCESS status{};
        EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
        EXPECT_TRUE(wait_past(service, SERVICE_START_PENDING, &status));
        return status;
    }

    ScHandle scm_;
};

TEST_F(CryptdService, InstallsStartsServesStopsAndUninstalls) {
    test::ChildResult installed = daemon_command(install_args());
    ASSERT_EQ(installed.exit_code, 0) << installed.out;
    EXPECT_NE(installed.out.find("installed the service cxcryptd"), std::string::npos) << installed.out;
    // A second install leaves the first alone.
    EXPECT_EQ(daemon_command(install_args()).exit_code, 1);

    ScHandle service = open_service();
    ASSERT_NE(service.h, nullptr) << GetLastError();
    std::vector<unsigned char> buf(8192);
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigW(service.h, reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buf.data()),
                                    static_cast<DWORD>(buf.size()), &needed))
        << GetLastError();
    const auto *config = reinterpret_cast<const QUERY_SERVICE_CONFIGW *>(buf.data());
    EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    // Quoted, so that a path with spaces cannot name another program; the
    // options come after it, quoted as well.
    std::wstring path = config->lpBinaryPathName;
    EXPECT_EQ(path.front(), L'"');
    EXPECT_NE(path.find(L"cxcryptd.exe\" \"--runtime-dir\" \""), std::wstring::npos)
        << text::utf16_to_utf8(std::u16string(path.begin(), path.end()));
    // Wine's SCM takes recovery actions but does not keep them.
    if (QueryServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), static_cast<DWORD>(buf.size()),
                             &needed)) {
        const auto *failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW *>(buf.data());
        ASSERT_EQ(failure->cActions, 3u);
        for (DWORD i = 0; i < failure->cActions; ++i) EXPECT_EQ(failure->lpsaActions[i].Type, SC_ACTION_RESTART);
    } else {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    }

    // Started, stopped and started again: each time the pipe listens before
    // the service reports RUNNING, and a stop is clean.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        SERVICE_STATUS_PROCESS status = start(service.h);
        ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << status.dwWin32ExitCode;
        EXPECT_TRUE(ready_event_set());
        EXPECT_EQ(status.dwControlsAccepted & (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN),
                  static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
        unsigned char bytes[64] = {};
        EXPECT_EQ(CryptdGetRandomBytes(bytes, sizeof bytes, 0, 5000), static_cast<int32_t>(sizeof bytes));
        if (round == 1) break;

        SERVICE_STATUS stop{};
        ASSERT_TRUE(ControlService(service.h, SERVICE_CONTROL_STOP, &stop)) << GetLastError();
        ASSERT_TRUE(wait_past(service.h, SERVICE_STOP_PENDING, &status));
        EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
        EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
        EXPECT_FALSE(ready_event_set());
        EXPECT_LT(CryptdGetRandomBytes(bytes, sizeof bytes, 0, 200), 0);
    }

    // Uninstall stops the running service first: neither it nor its process stays.
    SERVICE_STATUS_PROCESS status{};
    DWORD len = 0;
    ASSERT_TRUE(QueryServiceStatusEx(service.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status),
                                     sizeof status, &len));
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
    ASSERT_NE(process, nullptr) << GetLastError();
    service = ScHandle();
    test::ChildResult removed = daemon_command({"uninstall"});
    EXPECT_EQ(removed.exit_code, 0) << removed.out;
    EXPECT_FALSE(service_exists());
    EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    CloseHandle(process);
    EXPECT_FALSE(ready_event_set());
    EXPECT_EQ(daemon_command({"uninstall"}).exit_code, 1);
}

// A service that cannot serve (another daemon has its pipe) reports STOPPED
// with its exit status, and the daemon that serves goes on serving.
TEST_F(CryptdService, FailedStartReportsItsExitStatus) {
    test::DaemonProcess other;
    ASSERT_TRUE(other.start()) << "cxcryptd did not become ready";
    ASSERT_EQ(daemon_command(install_args()).exit_code, 0);
    ScHandle service = open_service();
    ASSERT_NE(service.h, nullptr) << GetLastError();
    SERVICE_STATUS_PROCESS status = start(service.h);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 1u);
    unsigned char bytes[16];
    EXPECT_EQ(CryptdGetRandomBytes(bytes, sizeof bytes, 0, 5000), 16);
    EXPECT_EQ(other.stop(), 0);
}

// Outside the SCM: no command and no --foreground says where to go and
// exits 2, as do service commands given options they cannot take; the help
// describes this system's options.
TEST(CryptdServiceCommands, UsageOutsideTheServiceControlManager) {
    const std::vector<std::vector<std::string>> usage_errors = {
        {},
        {"--workers", "2"},
        {"install", "--foreground"},
        {"uninstall", "--workers", "2"},
        {"install", "uninstall"},
    };
    for (const auto &args : usage_errors) {
        std::string shown;
        for (const std::string &a : args) shown += a + " ";
        EXPECT_EQ(daemon_command(args).exit_code, 2) << shown;
    }
    EXPECT_FALSE(service_exists());
    test::ChildResult help = daemon_command({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char *text : {"install", "uninstall", "Service Control Manager", "HKLM", "--foreground"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
    for (const char *text : {"hive file", "Folder of the pipe", "Stay in the foreground"})
        EXPECT_EQ(help.out.find(text), std::string::npos) << text << "\n" << help.out;
}

}  // namespace
}  // namespace cx
