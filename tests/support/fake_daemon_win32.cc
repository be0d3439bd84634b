// The fake daemon over the system's named pipes (message mode, overlapped).
// A pipe has at most `backlog` instances (at least one): with all of them
// connected, clients find the pipe busy, as with a full listen backlog.
#include "support/fake_daemon.h"

#include <windows.h>
#include <io.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/message_pipe.h"
#include "platform/named_object.h"
#include "support/child.h"
#include "text/utf.h"

namespace cx::test {
namespace {

constexpr DWORD kBufferLen = 512 * 1024;

std::wstring wide(const std::string &utf8) {
    std::u16string units = text::utf8_to_utf16(utf8);
    return std::wstring(units.begin(), units.end());
}

HANDLE new_instance(const std::wstring &path, DWORD instances) {
    return CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, instances, kBufferLen,
                            kBufferLen, os::kPipeDefaultWaitMs, nullptr);
}

// Waits for an overlapped operation or a stop event (then cancels it).
// True when it completed; *n is its byte count.
bool await(HANDLE pipe, OVERLAPPED *o, HANDLE stop, DWORD timeout_ms, DWORD *n, HANDLE stop2 = nullptr) {
    HANDLE waits[3] = {o->hEvent, stop, stop2};
    if (WaitForMultipleObjects(stop2 != nullptr ? 3 : 2, waits, FALSE, timeout_ms) != WAIT_OBJECT_0) {
        CancelIoEx(pipe, o);
        GetOverlappedResult(pipe, o, n, TRUE);
        return false;
    }
    return GetOverlappedResult(pipe, o, n, FALSE) != 0;
}

// Waits for a client on an instance (one may have connected already), or
// for either stop event.
bool await_client(HANDLE pipe, OVERLAPPED *o, HANDLE stop, HANDLE unlisten) {
    ResetEvent(o->hEvent);
    if (ConnectNamedPipe(pipe, o)) return true;
    DWORD n = 0;
    switch (GetLastError()) {
        case ERROR_PIPE_CONNECTED:
            return true;
        case ERROR_IO_PENDING:
            return await(pipe, o, stop, INFINITE, &n, unlisten);
        default:
            return false;
    }
}

DWORD instance_count(int backlog) { return backlog < 1 ? 1 : static_cast<DWORD>(backlog); }

// The daemon that serves each pipe path. A daemon started on a path that
// another one serves takes it over, as binding a socket path anew does on
// POSIX: the older one keeps its connections but takes no new ones.
std::mutex g_owners_lock;
std::map<std::string, FakeDaemon *> g_owners;

}  // namespace

FakeDaemon::FakeDaemon(std::u16string_view pipe_name, FakeScript script, FakeOptions options)
    : pipe_name_(pipe_name), script_(std::move(script)), options_(options) {
    path_ = os::pipe_socket_path(pipe_name_);
    stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    unlisten_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A child replaying its test uses the parent's fake daemon, as a forked
    // child would; one made in the child's body is the child's own.
    if (is_replaying()) return;
    if (options_.listen) {
        std::lock_guard<std::mutex> guard(g_owners_lock);
        FakeDaemon *&owner = g_owners[path_];
        if (owner != nullptr) owner->give_up_pipe();
        owner = this;
    }
    if (options_.listen && !options_.accept) listen_instances();
    if (options_.listen && options_.accept) {
        first_instance_ = new_instance(wide(path_), PIPE_UNLIMITED_INSTANCES);
        if (first_instance_ == INVALID_HANDLE_VALUE) std::abort();
    }
    if (options_.signal_ready) {
        ready_ = os::named_event::create(event_name(pipe_name_), true, true);
        ready_.set();
    }
    if (options_.listen && options_.accept) server_ = std::thread([this] { serve(); });
}

// Instances that take connections (a new instance listens from the start)
// but are never served.
void FakeDaemon::listen_instances() {
    for (DWORD i = 0; i < instance_count(options_.backlog); ++i) {
        HANDLE pipe = new_instance(wide(path_), instance_count(options_.backlog));
        if (pipe == INVALID_HANDLE_VALUE) std::abort();
        idle_instances_.push_back(pipe);
    }
}

// Stops taking connections; those taken are still served. The readiness
// event is the newer daemon's from now on.
void FakeDaemon::give_up_pipe() {
    superseded_ = true;
    SetEvent(unlisten_event_);
    if (server_.joinable()) server_.join();
    if (first_instance_ != nullptr) CloseHandle(std::exchange(first_instance_, nullptr));
}

FakeDaemon::~FakeDaemon() {
    {
        std::lock_guard<std::mutex> guard(g_owners_lock);
        auto owner = g_owners.find(path_);
        if (owner != g_owners.end() && owner->second == this) g_owners.erase(owner);
    }
    stopping_ = true;
    SetEvent(stop_event_);
    if (server_.joinable()) server_.join();
    for (std::thread &t : threads_) t.join();
    if (ready_ && !superseded_) ready_.reset();
    ready_.close();
    for (auto &[pipe, record] : relistening_) {
        auto *o = static_cast<OVERLAPPED *>(record);
        DWORD n = 0;
        CancelIoEx(pipe, o);
        GetOverlappedResult(pipe, o, &n, TRUE);
        CloseHandle(o->hEvent);
        delete o;
    }
    for (void *pipe : idle_instances_) CloseHandle(pipe);
    CloseHandle(stop_event_);
    CloseHandle(unlisten_event_);
}

int FakeDaemon::occupy_instance() const {
    HANDLE pipe = CreateFileW(wide(path_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return -1;
    // A C runtime descriptor, so that the caller closes it as on POSIX.
    return _open_osfhandle(reinterpret_cast<intptr_t>(pipe), 0);
}

void FakeDaemon::accept_pending() const {
    // One connected instance is dropped and listens again. The instance is
    // kept, not closed and made anew: closing the pipe's last instance
    // would end the pipe, and a client waiting for an instance with it.
    for (void *pipe : idle_instances_) {
        if (!DisconnectNamedPipe(pipe)) continue;
        auto *o = new OVERLAPPED{};
        o->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (ConnectNamedPipe(pipe, o) || GetLastError() != ERROR_IO_PENDING) {
            CloseHandle(o->hEvent);
            delete o;
        } else {
            relistening_.emplace_back(pipe, o);
        }
        return;
    }
}

void FakeDaemon::serve() {
    std::wstring path = wide(path_);
    OVERLAPPED o{};
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE pipe = first_instance_ != nullptr ? std::exchange(first_instance_, nullptr)
                                             : new_instance(path, PIPE_UNLIMITED_INSTANCES);
    while (pipe != INVALID_HANDLE_VALUE) {
        if (stopping_ || superseded_ || !await_client(pipe, &o, stop_event_, unlisten_event_)) {
            CloseHandle(pipe);
            break;
        }
        ++connections_;
        // The next instance is made before this one is handed on: were this
        // one closed first, the pipe would have no instance left and end, and
        // a client opening it or waiting for an instance would fail.
        HANDLE next = new_instance(path, PIPE_UNLIMITED_INSTANCES);
        threads_.emplace_back([this, pipe] { handle(pipe); });
        pipe = next;
    }
    CloseHandle(o.hEvent);
}

void FakeDaemon::handle(void *pipe) {
    std::vector<unsigned char> buf(kBufferLen);
    OVERLAPPED o{};
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    bool got = false;
    if (ReadFile(pipe, buf.data(), kBufferLen, nullptr, &o) || GetLastError() == ERROR_IO_PENDING ||
        GetLastError() == ERROR_MORE_DATA)
        got = await(pipe, &o, stop_event_, INFINITE, &n) || GetLastError() == ERROR_MORE_DATA;
    if (got && n >= 12) {
        if (std::optional<std::vector<unsigned char>> reply = answer(buf.data(), n)) {
            ResetEvent(o.hEvent);
            if (WriteFile(pipe, reply->data(), static_cast<DWORD>(reply->size()), nullptr, &o) ||
                GetLastError() == ERROR_IO_PENDING)
                await(pipe, &o, stop_event_, 5000, &n);
            // Hold the connection until the client is done with it.
            ResetEvent(o.hEvent);
            if (ReadFile(pipe, buf.data(), kBufferLen, nullptr, &o) || GetLastError() == ERROR_IO_PENDING)
                await(pipe, &o, stop_event_, 5000, &n);
        }
    }
    CloseHandle(o.hEvent);
    // Closed, not disconnected: a forced disconnect would tell a client that
    // still waits "not connected" where a daemon that closes its end says
    // "broken pipe".
    CloseHandle(pipe);
}

}  // namespace cx::test
