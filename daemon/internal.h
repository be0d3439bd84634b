// cxcryptd: the generator, the request handling and the service set-up.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cryptd/protocol.h"
#include "platform/message_pipe.h"

namespace cx::daemon {

// OpenSSL's AES-256 CTR-DRBG with derivation function, reseeded from the
// kernel's getrandom when its interval has passed. Thread-safe: a few
// instances, each under its own lock, so that serving threads seldom wait
// for one another; a thread keeps to one instance while it is free.
class Drbg {
public:
    static constexpr unsigned kInstances = 8;

    Drbg() = default;
    ~Drbg();
    Drbg(const Drbg &) = delete;
    Drbg &operator=(const Drbg &) = delete;

    bool instantiate();
    bool generate(unsigned char *out, size_t len);
    // Minutes between reseeds, read from the settings at every reseed.
    static uint32_t reseed_minutes();

private:
    struct Instance {
        std::mutex mutex;
        EVP_RAND_CTX *ctx = nullptr;
        // Largest request of one generate call, a fixed property of the DRBG.
        size_t max_request = 0;
        std::chrono::steady_clock::time_point next_reseed;
    };
    bool instantiate(Instance &instance);
    static bool reseed_locked(Instance &instance);
    static bool generate_locked(Instance &instance, unsigned char *out, size_t len);

    EVP_RAND *rand_ = nullptr;
    Instance instances_[kInstances];
    std::atomic<unsigned> next_slot_{0};
};

// Fills out with bytes from the kernel's entropy source.
bool kernel_entropy(unsigned char *out, size_t len);

// Whether an account may set the machine-wide FIPS error mode and change
// settings: root and the service account on POSIX; on Windows the system's
// and the daemon's own account (which the pipe reports as uid 0) and
// administrators (os_posix.cc, os_win32.cc).
bool account_is_privileged(uint32_t uid, uint32_t daemon_uid);

// The daemon's answers. One instance serves every connection.
class Service {
public:
    // daemon_uid: the service account's uid; it and root may change settings.
    // Starts the thread that watches the store while in FIPS error mode and
    // the one that records the mode in the store.
    Service(Drbg &drbg, uint32_t daemon_uid);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // How often the store is read while in FIPS error mode.
    static constexpr std::chrono::milliseconds kErrorModePoll{250};
    // Least time between two records of the error mode in the store: the
    // reports that come meanwhile are written together.
    static constexpr std::chrono::milliseconds kRecordInterval{1000};
    // How long a report waits for its record before it is answered; well
    // within the client's 5 s.
    static constexpr std::chrono::milliseconds kRecordWait{2000};
    // Reports an account may send at once, and then one a second, before
    // its reports are no longer logged one by one.
    static constexpr double kReportBurst = 5;
    static constexpr double kReportsPerSecond = 1;

    // Reads the recorded FIPS error mode, and logs a malformed or missing
    // settings store. While in error mode the store is read every
    // kErrorModePoll, and the mode is left once the store's "ErrorMode",
    // having been on, is 0 or deleted below a KA_FIPS that reads; a store
    // that is missing, malformed or unreadable leaves nothing.
    void load_error_mode();
    bool in_error_mode() const;
    // Whether requests of this account are refused: the machine's error
    // mode, or the account's own.
    bool in_error_mode(uint32_t uid) const;
    // Reads the settings store again, as at start (the FIPS error mode), ends
    // every account's own error mode, and logs the settings in force and
    // what changed.
    void reload();
    // The settings in force, as one line of the log.
    std::string settings_text() const;

    // Handles one request message; false to close without a reply.
    bool handle(const unsigned char *request, size_t len, bool truncated, const os::pipe_peer &peer,
                std::vector<unsigned char> &reply);

private:
    struct Account {
        bool error_mode = false;
        double tokens = kReportBurst;
        std::chrono::steady_clock::time_point refilled;
        uint64_t unlogged = 0;  // reports past the rate, not logged one by one
    };

    void random_bytes(uint32_t count, uint32_t options, const os::pipe_peer &peer,
                      std::vector<unsigned char> &reply);
    void enter_error_mode(const unsigned char *payload, size_t len, const os::pipe_peer &peer,
                          std::vector<unsigned char> &reply);
    void configuration(uint32_t id, uint32_t selector, uint32_t argument, const os::pipe_peer &peer,
                       std::vector<unsigned char> &reply);
    void string_query(const unsigned char *payload, size_t len, const os::pipe_peer &peer,
                      std::vector<unsigned char> &reply);
    // Takes one report of the account from its rate; false when it is past
    // it. *unlogged: the reports not logged before this one.
    bool take_report(uint32_t uid, bool account_mode, uint64_t *unlogged);
    // Hands the message to the recording thread; with wait, waits up to
    // kRecordWait for the record. True when it was recorded.
    bool record(const std::u16string &message, bool wait);
    void write_records();
    void drop_pending_record();
    void watch_store();
    void wake_watcher();
    // Under mutex_: the stored "ErrorMode" now, and leaving the mode when it
    // went from on to off. True when the mode was left.
    bool poll_store_locked();
    void leave_account_modes();

    Drbg &drbg_;
    uint32_t daemon_uid_;
    mutable std::mutex mutex_;
    // Read by every random-byte request without the lock; set under it.
    std::atomic<bool> error_mode_{false};
    // The store's "ErrorMode" as last read, under mutex_: an error mode that
    // could not be recorded is not left merely because the store says off.
    bool stored_error_mode_ = false;
    std::mutex staged_mutex_;
    std::optional<uint32_t> staged_enabled_;

    // Accounts that reported, with their own error mode and report rate.
    mutable std::mutex accounts_mutex_;
    std::unordered_map<uint32_t, Account> accounts_;
    std::atomic<unsigned> account_modes_{0};  // accounts in their own error mode

    // The recording thread's work: the latest message to record, and the
    // count of records asked for and done.
    std::mutex record_mutex_;
    std::condition_variable record_wake_;
    std::condition_variable record_done_;
    std::optional<std::u16string> pending_record_;
    uint64_t records_asked_ = 0;
    uint64_t records_done_ = 0;
    bool last_record_ok_ = false;
    bool record_stop_ = false;
    std::thread recorder_;

    std::mutex watch_mutex_;
    std::condition_variable watch_wake_;
    bool watch_stop_ = false;
    std::thread watcher_;
};

// One line of the daemon's own log: standard error in the foreground, the
// system log otherwise. The formatted text goes through escape_log_text.
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The text as the daemon's log shows it: a client's text can neither start
// a line of its own nor hide what it holds. Control characters (C0, DEL and
// C1) and bytes that are not UTF-8 become \n, \r, \t or \xNN, and a
// backslash becomes \\, so that every escape reads back one way.
std::string escape_log_text(std::string_view text);

// A log_line's format and arguments as the text escape_log_text makes of it.
std::string format_log_text(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

// The operating system's side of serving (os_posix.cc, os_win32.cc).
// Readies the process to serve: on POSIX the service account (whose uid, with
// root's, may change settings: *account_uid), detaching unless in the
// foreground, and the stop signals; on Windows the stop event, with the
// console's stop events in the foreground (*account_uid 0: the pipe reports
// the system's and the daemon's own account as 0). False, with the reason
// logged, when the daemon cannot serve.
bool service_start(bool foreground, uint32_t *account_uid);
// The account the daemon runs as (after service_start), as its log names it.
std::string running_account();
// Tells whoever started the daemon that it serves, or that it failed (on
// Windows a service reports RUNNING here).
void service_started(bool ok);
// Blocks until a stop is asked for (SIGTERM or SIGINT; the service's stop or
// shutdown control, Ctrl-C, Ctrl-Break, the console closing or the stop
// event). On POSIX, SIGHUP runs on_reload on the waiting thread and the wait
// goes on.
void wait_for_stop(const std::function<void()> &on_reload);
// Makes the thread blocked in wait_for_stop() return.
void wake_stop_waiter(std::thread &waiter);

#ifdef _WIN32
// The Windows service "cxcryptd" (os_win32.cc). service_dispatch runs serve
// as the service when the Service Control Manager started the process and
// returns the exit status; when it did not, it says so and returns 2.
int service_dispatch(const std::function<int()> &serve);
// Registers the service to run this program with args (automatic start,
// LocalSystem, restarted on failure); removes it, stopping it first.
// Both return the exit status, having said why they failed.
int service_install(const std::vector<std::string> &args);
int service_uninstall();
#endif

// Writes a reply header into reply (resized to header + payload_len).
void put_reply(std::vector<unsigned char> &reply, uint32_t id, uint32_t result1, uint32_t result2,
               size_t payload_len = 0);

}  // namespace cx::daemon
