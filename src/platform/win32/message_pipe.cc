// Message pipes as the system's named pipes in message mode, with
// overlapped I/O. A pipe end's two overlapped records live in their events,
// so that the OVERLAPPED structure the system writes into stays put while an
// operation is pending.
#include "platform/message_pipe.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <thread>

#include "platform/win32/internal.h"
#include "text/utf.h"

namespace cx::os {

struct io_event {
    OVERLAPPED ov;  // ov.hEvent is the event itself
};

struct pipe_end {
    HANDLE handle;
};

namespace {

constexpr std::wstring_view kPipePrefix = L"\\\\.\\pipe\\";

// "\\.\pipe\<scope><last component>", or empty for a name without a usable
// last component.
std::wstring pipe_path(std::u16string_view pipe_name) {
    std::u16string_view last = pipe_last_component(pipe_name);
    if (last.empty() || last == u"." || last == u".." || last.find(u'/') != std::u16string_view::npos ||
        last.find(u'\0') != std::u16string_view::npos)
        return {};
    std::wstring path(kPipePrefix);
    path += win32::name_scope();
    path += win32::wide(last);
    // The system's limit on pipe names.
    return path.size() <= 256 ? path : std::wstring();
}

bool fail(uint32_t *error, uint32_t code) {
    if (error != nullptr) *error = code;
    return false;
}

void start_pending(pipe_overlapped *ov, void *buf, uint32_t size, bool is_write) {
    ov->buffer = buf;
    ov->size = size;
    ov->pending = true;
    ov->is_write = is_write;
}

void end_pending(pipe_overlapped *ov) {
    ov->pending = false;
    ov->buffer = nullptr;
    ov->size = 0;
}

// One ReadFile or WriteFile on the record's OVERLAPPED.
bool start_io(pipe_end *end, void *buf, uint32_t size, uint32_t *done, pipe_overlapped *ov, uint32_t *error,
              bool write) {
    if (end == nullptr || buf == nullptr || done == nullptr || ov == nullptr || ov->event == nullptr ||
        error == nullptr)
        return fail(error, kErrorInvalidParameter);
    *done = 0;
    OVERLAPPED *o = &ov->event->ov;
    HANDLE event = o->hEvent;
    std::memset(o, 0, sizeof *o);
    o->hEvent = event;
    BOOL ok = write ? WriteFile(end->handle, buf, size, nullptr, o) : ReadFile(end->handle, buf, size, nullptr, o);
    if (ok) {
        DWORD n = 0;
        if (!GetOverlappedResult(end->handle, o, &n, FALSE)) return fail(error, GetLastError());
        *done = n;
        return true;
    }
    *error = GetLastError();
    if (*error == ERROR_IO_PENDING) start_pending(ov, buf, size, write);
    return false;
}

// The expected server account's SID, from an SDDL SID string ("S-1-5-18")
// or an account name, looked up once per account.
bool expected_sid(const char *account, std::vector<unsigned char> &sid) {
    static std::mutex lock;
    static std::string cached_account;
    static std::vector<unsigned char> cached_sid;
    std::lock_guard<std::mutex> guard(lock);
    if (cached_account != account || cached_sid.empty()) {
        std::vector<unsigned char> found;
        PSID converted = nullptr;
        if (ConvertStringSidToSidA(account, &converted)) {
            found.assign(static_cast<unsigned char *>(converted),
                         static_cast<unsigned char *>(converted) + GetLengthSid(converted));
            LocalFree(converted);
        } else {
            DWORD sid_len = 0, domain_len = 0;
            SID_NAME_USE use;
            LookupAccountNameA(nullptr, account, nullptr, &sid_len, nullptr, &domain_len, &use);
            if (sid_len == 0) return false;
            found.resize(sid_len);
            std::vector<char> domain(domain_len + 1);
            if (!LookupAccountNameA(nullptr, account, found.data(), &sid_len, domain.data(), &domain_len, &use))
                return false;
        }
        cached_account = account;
        cached_sid = std::move(found);
    }
    sid = cached_sid;
    return true;
}

}  // namespace

std::u16string_view pipe_last_component(std::u16string_view pipe_name) {
    size_t cut = pipe_name.find_last_of(u'\\');
    return cut == std::u16string_view::npos ? pipe_name : pipe_name.substr(cut + 1);
}

std::string pipe_socket_path(std::u16string_view pipe_name) {
    try {
        return win32::utf8_from_wide(pipe_path(pipe_name));
    } catch (...) {
        return {};
    }
}

io_event *io_event_create(bool initial_state) noexcept {
    HANDLE h = CreateEventW(nullptr, TRUE, initial_state ? TRUE : FALSE, nullptr);
    if (h == nullptr) return nullptr;
    auto *event = new (std::nothrow) io_event{};
    if (event == nullptr) {
        CloseHandle(h);
        return nullptr;
    }
    event->ov.hEvent = h;
    return event;
}

void io_event_set(io_event *event) noexcept {
    if (event != nullptr) SetEvent(event->ov.hEvent);
}

void io_event_reset(io_event *event) noexcept {
    if (event != nullptr) ResetEvent(event->ov.hEvent);
}

void io_event_close(io_event *event) noexcept {
    if (event == nullptr) return;
    CloseHandle(event->ov.hEvent);
    delete event;
}

pipe_end *pipe_open(std::u16string_view pipe_name, uint32_t *error) noexcept {
    uint32_t ignored;
    if (error == nullptr) error = &ignored;
    try {
        std::wstring path = pipe_path(pipe_name);
        if (path.empty()) {
            *error = kErrorInvalidName;
            return nullptr;
        }
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            *error = GetLastError();
            return nullptr;
        }
        auto *end = new (std::nothrow) pipe_end{h};
        if (end == nullptr) {
            CloseHandle(h);
            *error = kErrorNotEnoughMemory;
        }
        return end;
    } catch (...) {
        *error = kErrorNotEnoughMemory;
        return nullptr;
    }
}

bool pipe_set_message_mode(pipe_end *end, uint32_t *error) noexcept {
    if (end == nullptr) return fail(error, kErrorInvalidParameter);
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(end->handle, &mode, nullptr, nullptr)) return fail(error, GetLastError());
    return true;
}

bool pipe_wait_instance(std::u16string_view pipe_name, uint32_t timeout_ms, uint32_t *error) noexcept {
    try {
        std::wstring path = pipe_path(pipe_name);
        if (path.empty()) return fail(error, kErrorInvalidName);
        // 0 asks for the server's default wait, as the system's call does.
        if (!WaitNamedPipeW(path.c_str(), timeout_ms)) return fail(error, GetLastError());
        return true;
    } catch (...) {
        return fail(error, kErrorNotEnoughMemory);
    }
}

bool pipe_server_runs_as(pipe_end *end, const char *account) noexcept {
    if (end == nullptr || account == nullptr) return false;
    try {
        ULONG pid = 0;
        if (!GetNamedPipeServerProcessId(end->handle, &pid)) return false;
        std::wstring server = win32::process_user_sid(pid);
        std::vector<unsigned char> wanted;
        if (server.empty() || !expected_sid(account, wanted)) return false;
        PSID server_sid = nullptr;
        if (!ConvertStringSidToSidW(server.c_str(), &server_sid)) return false;
        bool same = EqualSid(server_sid, wanted.data()) != 0;
        LocalFree(server_sid);
        return same;
    } catch (...) {
        return false;
    }
}

void pipe_close(pipe_end *end) noexcept {
    if (end == nullptr) return;
    CloseHandle(end->handle);
    delete end;
}

bool pipe_read(pipe_end *end, void *buf, uint32_t size, uint32_t *done, pipe_overlapped *ov,
               uint32_t *error) noexcept {
    return start_io(end, buf, size, done, ov, error, false);
}

bool pipe_write(pipe_end *end, const void *buf, uint32_t size, uint32_t *done, pipe_overlapped *ov,
                uint32_t *error) noexcept {
    return start_io(end, const_cast<void *>(buf), size, done, ov, error, true);
}

wait_result pipe_wait_io(pipe_end *, pipe_overlapped *ov, uint32_t timeout_ms) noexcept {
    if (ov == nullptr || ov->event == nullptr) return wait_result::failed;
    // Completion and io_event_set both signal the same event.
    switch (WaitForSingleObject(ov->event->ov.hEvent, timeout_ms)) {
        case WAIT_OBJECT_0:
            return wait_result::signalled;
        case WAIT_TIMEOUT:
            return wait_result::timeout;
        default:
            return wait_result::failed;
    }
}

wait_result pipe_wait_io_unshared(pipe_end *end, pipe_overlapped *ov, uint32_t timeout_ms) noexcept {
    // The overlapped event is the completion's own here: nothing to spare.
    return pipe_wait_io(end, ov, timeout_ms);
}

bool pipe_io_result(pipe_end *end, pipe_overlapped *ov, uint32_t *done, uint32_t *error) noexcept {
    if (end == nullptr || ov == nullptr || ov->event == nullptr || done == nullptr || error == nullptr ||
        !ov->pending)
        return fail(error, kErrorInvalidParameter);
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(end->handle, &ov->event->ov, &n, FALSE);
    *done = n;
    if (!ok) {
        *error = GetLastError();
        if (*error == ERROR_IO_INCOMPLETE) return false;
    }
    end_pending(ov);
    return ok != 0;
}

void pipe_cancel_io(pipe_end *end, pipe_overlapped *ov) noexcept {
    if (ov == nullptr) return;
    if (end != nullptr && ov->pending && ov->event != nullptr) {
        // The system may still write into the buffer until the cancelled
        // operation has ended: wait for that before it is given back. A
        // disconnect has set the event already, so it is cleared first, or
        // the wait would not wait; the completion sets it again.
        ResetEvent(ov->event->ov.hEvent);
        CancelIoEx(end->handle, &ov->event->ov);
        DWORD n = 0;
        GetOverlappedResult(end->handle, &ov->event->ov, &n, TRUE);
    }
    end_pending(ov);
}

bool pipe_transact(pipe_end *end, const void *request, uint32_t request_len, void *reply, uint32_t reply_cap,
                   uint32_t *reply_len, uint32_t timeout_ms, uint32_t *error) noexcept {
    uint32_t ignored;
    if (error == nullptr) error = &ignored;
    if (end == nullptr || reply_len == nullptr) return fail(error, kErrorInvalidParameter);
    io_event *event = io_event_create(false);
    if (event == nullptr) return fail(error, kErrorNotEnoughMemory);
    OVERLAPPED *o = &event->ov;
    DWORD n = 0;
    BOOL ok =
        TransactNamedPipe(end->handle, const_cast<void *>(request), request_len, reply, reply_cap, nullptr, o);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(o->hEvent, timeout_ms) != WAIT_OBJECT_0) CancelIoEx(end->handle, o);
        ok = GetOverlappedResult(end->handle, o, &n, TRUE);
        if (!ok && GetLastError() == ERROR_OPERATION_ABORTED) SetLastError(kErrorSemTimeout);
    } else if (ok) {
        ok = GetOverlappedResult(end->handle, o, &n, FALSE);
    }
    *error = ok ? 0 : GetLastError();
    *reply_len = n;
    io_event_close(event);
    return ok != 0;
}

// Server.

namespace {

// The system account, administrators and the server's own account hold
// every right of the pipe. Every other account may connect, read and write,
// but not make an instance of its own (FILE_CREATE_PIPE_INSTANCE is
// FILE_APPEND_DATA, which generic write would grant): one who could would
// take clients from the server or fill the instances up. The rights are
// spelt out rather than generic, so that what the pipe holds reads back as
// what was meant.
constexpr DWORD kPipeOwnerRights = FILE_ALL_ACCESS;
constexpr DWORD kPipeClientRights = FILE_GENERIC_READ | (FILE_GENERIC_WRITE & ~FILE_CREATE_PIPE_INSTANCE);

std::wstring pipe_sddl() {
    auto ace = [](DWORD rights, const std::wstring &sid) {
        wchar_t mask[16];
        std::swprintf(mask, sizeof mask / sizeof mask[0], L"0x%lx", static_cast<unsigned long>(rights));
        return L"(A;;" + std::wstring(mask) + L";;;" + sid + L")";
    };
    std::wstring self = win32::process_user_sid(GetCurrentProcessId());
    std::wstring sddl = L"D:P" + ace(kPipeOwnerRights, L"SY") + ace(kPipeOwnerRights, L"BA");
    if (!self.empty()) sddl += ace(kPipeOwnerRights, self);
    sddl += ace(kPipeClientRights, L"WD");
    return sddl;
}

// Instances made by create(), at most one worker's share.
constexpr unsigned kMaxSpareInstances = MAXIMUM_WAIT_OBJECTS - 1;

// A new listening instance; the first one must be the pipe's first, so that
// nobody else already serves the name.
HANDLE new_instance(const std::wstring &path, bool first, DWORD max_instances, win32::security_descriptor &sd) {
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return CreateNamedPipeW(path.c_str(), open_mode,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            max_instances, kPipeServerMessageMax, kPipeServerMessageMax, kPipeDefaultWaitMs,
                            sd.attributes());
}

// Waits for an overlapped operation, or for stop; cancels it on stop and
// on time-out. True when it completed (n bytes).
bool await(HANDLE pipe, OVERLAPPED *o, HANDLE stop, DWORD timeout_ms, DWORD *n) {
    HANDLE waits[2] = {o->hEvent, stop};
    DWORD rc = WaitForMultipleObjects(2, waits, FALSE, timeout_ms);
    if (rc != WAIT_OBJECT_0) CancelIoEx(pipe, o);
    BOOL ok = GetOverlappedResult(pipe, o, n, TRUE);
    return rc == WAIT_OBJECT_0 ? ok != 0 : false;
}

// ERROR_MORE_DATA leaves the rest of a long message to later reads: what
// the reader needs to know is only that there was more.
bool read_message(HANDLE pipe, OVERLAPPED *o, HANDLE stop, DWORD timeout_ms, std::vector<unsigned char> &buf,
                  size_t *len, bool *truncated) {
    *truncated = false;
    DWORD n = 0;
    ResetEvent(o->hEvent);
    BOOL ok = ReadFile(pipe, buf.data(), static_cast<DWORD>(buf.size()), nullptr, o);
    DWORD err = ok ? 0 : GetLastError();
    if (!ok && err != ERROR_IO_PENDING && err != ERROR_MORE_DATA) return false;
    if (!ok && err == ERROR_IO_PENDING) {
        if (!await(pipe, o, stop, timeout_ms, &n)) {
            if (GetLastError() != ERROR_MORE_DATA) return false;
            *truncated = true;
        }
    } else {
        if (!GetOverlappedResult(pipe, o, &n, FALSE)) *truncated = GetLastError() == ERROR_MORE_DATA;
        if (!ok && err == ERROR_MORE_DATA) *truncated = true;
    }
    *len = n;
    return true;
}

// The client's account for the handler: uid 0 for the system account, the
// server's own account and elevated administrators (the callers the daemon
// trusts, as it trusts root on Linux), otherwise the last part of the
// client's SID, never 0. The account is read from the client's own token,
// taken by impersonating it on this connection: a process id could be
// reused by another process once the client has gone (it is kept for the
// log only).
pipe_peer peer_of(HANDLE pipe, const std::wstring &self) {
    pipe_peer peer;
    peer.uid = 0xFFFFFFFFu;
    ULONG pid = 0;
    if (GetNamedPipeClientProcessId(pipe, &pid)) peer.pid = pid;
    if (!ImpersonateNamedPipeClient(pipe)) return peer;
    HANDLE token = nullptr;
    const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    // Not one more call as the client: a thread that cannot stop being it
    // must not serve on.
    if (!RevertToSelf()) std::abort();
    if (!opened) return peer;
    const std::wstring sid = win32::token_user_sid(token);
    const bool admin = win32::token_is_elevated_admin(token);
    CloseHandle(token);
    if (!sid.empty() && (sid == L"S-1-5-18" || sid == self || admin)) {
        peer.uid = 0;
        return peer;
    }
    size_t dash = sid.rfind(L'-');
    uint32_t rid =
        dash == std::wstring::npos ? 0 : static_cast<uint32_t>(wcstoul(sid.c_str() + dash + 1, nullptr, 10));
    peer.uid = rid != 0 ? rid : 0xFFFFFFFFu;
    return peer;
}

void wipe(std::vector<unsigned char> &bytes) {
    if (!bytes.empty()) SecureZeroMemory(bytes.data(), bytes.size());
}

// One connection: one request, one reply, then the client closes.
void serve_connection(HANDLE pipe, HANDLE stop, const pipe_request_handler &handler, uint32_t idle_timeout_ms,
                      const std::wstring &self) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event != nullptr) {
        OVERLAPPED o{};
        o.hEvent = event;
        std::vector<unsigned char> request(kPipeServerMessageMax), reply;
        size_t len = 0;
        bool truncated = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_timeout_ms);
        auto left = [&]() -> DWORD {
            auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            return ms.count() > 0 ? static_cast<DWORD>(ms.count()) : 0;
        };
        if (read_message(pipe, &o, stop, left(), request, &len, &truncated)) {
            bool answer = false;
            try {
                answer = handler(request.data(), len, truncated, peer_of(pipe, self), reply);
            } catch (...) {
                answer = false;
            }
            SecureZeroMemory(request.data(), len);
            if (answer) {
                ResetEvent(event);
                DWORD n = 0;
                BOOL ok = WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), nullptr, &o);
                if (ok || GetLastError() == ERROR_IO_PENDING) ok = await(pipe, &o, stop, left(), &n);
                wipe(reply);
                // Closing our end at once can cost the client a reply it has
                // not yet taken: wait for it to close first.
                if (ok) {
                    FlushFileBuffers(pipe);
                    ResetEvent(event);
                    unsigned char spare[16];
                    if (!ReadFile(pipe, spare, sizeof spare, nullptr, &o) && GetLastError() == ERROR_IO_PENDING)
                        await(pipe, &o, stop, left(), &n);
                }
            }
        }
        CloseHandle(event);
    }
    // Closed, not disconnected: a client whose request was dropped then sees
    // a broken pipe (109) rather than a pipe no longer connected.
    CloseHandle(pipe);
}

}  // namespace

std::unique_ptr<pipe_server> pipe_server::create(std::u16string_view pipe_name, int backlog, uint32_t *error) {
    uint32_t ignored;
    if (error == nullptr) error = &ignored;
    std::unique_ptr<pipe_server> server(new pipe_server);
    std::wstring path = pipe_path(pipe_name);
    if (path.empty()) {
        *error = kErrorInvalidName;
        return nullptr;
    }
    server->path_ = win32::utf8_from_wide(path);
    // The backlog bounds the instances, connected or listening: past it,
    // clients find the pipe busy.
    server->backlog_ = backlog < 1 ? 1 : backlog < PIPE_UNLIMITED_INSTANCES ? backlog : PIPE_UNLIMITED_INSTANCES;
    server->stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    win32::security_descriptor sd(pipe_sddl().c_str());
    if (server->stop_event_ == nullptr || !sd.valid()) {
        *error = GetLastError();
        return nullptr;
    }
    // The first instance is made now, so that a name someone else serves
    // already is reported here.
    HANDLE first = new_instance(path, true, server->backlog_, sd);
    if (first == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        *error = err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY ? kErrorPipeBusy : err;
        return nullptr;
    }
    server->spare_instances_.push_back(first);
    // The rest of what the workers will keep listening is made now as well,
    // before anyone can learn the server is up: a new instance takes a client
    // from the start, so a burst that comes at once finds no busy pipe.
    unsigned spares = server->backlog_ < kMaxSpareInstances ? server->backlog_ : kMaxSpareInstances;
    while (server->spare_instances_.size() < spares) {
        HANDLE pipe = new_instance(path, false, server->backlog_, sd);
        if (pipe == INVALID_HANDLE_VALUE) break;
        server->spare_instances_.push_back(pipe);
    }
    return server;
}

pipe_server::~pipe_server() {
    for (void *pipe : spare_instances_)
        if (pipe != nullptr) CloseHandle(pipe);
    if (stop_event_ != nullptr) CloseHandle(stop_event_);
}

void pipe_server::stop() noexcept { SetEvent(stop_event_); }

void pipe_server::run(unsigned workers, const pipe_request_handler &handler, uint32_t idle_timeout_ms) {
    if (workers == 0) workers = 1;
    // At most 63 listeners per worker: one wait covers them and the stop
    // event. Together they take up every spare instance.
    unsigned share = (backlog_ + workers - 1) / workers;
    listening_ = share < 1 ? 1 : share > MAXIMUM_WAIT_OBJECTS - 1 ? MAXIMUM_WAIT_OBJECTS - 1 : share;
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { serve(handler, idle_timeout_ms); });
    serve(handler, idle_timeout_ms);
    for (std::thread &t : threads) t.join();
}

// Each worker keeps its share of the backlog listening, each instance with
// its own connect pending, and replaces a connected instance before it hands
// that one to a thread of its own: clients that come in a burst find an
// instance free, and a client that sends nothing holds up nobody. The worker
// joins its connections' threads before it returns.
void pipe_server::serve(const pipe_request_handler &handler, uint32_t idle_timeout_ms) {
    std::wstring path = win32::wide_from_utf8(path_);
    std::wstring self = win32::process_user_sid(GetCurrentProcessId());
    win32::security_descriptor sd(pipe_sddl().c_str());
    struct pipe_listener {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        HANDLE event = nullptr;
        OVERLAPPED o{};
        bool connected = false;  // connected before the connect was pending
    };
    std::vector<pipe_listener> slots(listening_ < 1 ? 1 : listening_);
    bool ready = sd.valid();
    for (pipe_listener &l : slots) {
        if (ready) l.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (l.event == nullptr) ready = false;
    }
    // A fresh listening instance in the slot, or none when the backlog is
    // full or resources ran out.
    auto arm = [&](pipe_listener &l) {
        HANDLE pipe = nullptr;
        for (size_t i = 0; pipe == nullptr && i < spare_instances_.size(); ++i)
            pipe = reinterpret_cast<HANDLE>(InterlockedExchangePointer(&spare_instances_[i], nullptr));
        if (pipe == nullptr) pipe = new_instance(path, false, backlog_, sd);
        if (pipe == INVALID_HANDLE_VALUE) return;
        l.o = OVERLAPPED{};
        l.o.hEvent = l.event;
        ResetEvent(l.event);
        l.connected = ConnectNamedPipe(pipe, &l.o) != 0;
        DWORD err = l.connected ? 0 : GetLastError();
        if (err == ERROR_PIPE_CONNECTED) l.connected = true;
        if (l.connected) {
            SetEvent(l.event);
        } else if (err != ERROR_IO_PENDING) {
            CloseHandle(pipe);
            return;
        }
        l.pipe = pipe;
    };
    struct served_connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<served_connection> connections;
    std::vector<HANDLE> waits;
    std::vector<pipe_listener *> waiting;
    while (ready && WaitForSingleObject(stop_event_, 0) != WAIT_OBJECT_0) {
        waits.assign(1, stop_event_);
        waiting.assign(1, nullptr);
        bool missing = false;
        for (pipe_listener &l : slots) {
            if (l.pipe == INVALID_HANDLE_VALUE) arm(l);
            if (l.pipe == INVALID_HANDLE_VALUE) {
                missing = true;
                continue;
            }
            waits.push_back(l.event);
            waiting.push_back(&l);
        }
        // Empty slots (backlog full, out of resources) are filled again shortly.
        DWORD rc = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE,
                                          missing ? kPipeDefaultWaitMs : INFINITE);
        if (rc == WAIT_OBJECT_0) break;
        if (rc == WAIT_TIMEOUT) continue;
        if (rc < WAIT_OBJECT_0 + 1 || rc >= WAIT_OBJECT_0 + waits.size()) {
            if (WaitForSingleObject(stop_event_, kPipeDefaultWaitMs) == WAIT_OBJECT_0) break;
            continue;
        }
        // Threads of finished connections are joined as new ones come in.
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        // Every listener whose client has come is handed over in this round,
        // not only the one the wait names: the wait names the first signalled
        // one, so under a steady stream of clients on the first slots a
        // client on a later slot would wait past its time-out.
        for (size_t i = rc - WAIT_OBJECT_0; i < waits.size(); ++i) {
            if (i != rc - WAIT_OBJECT_0 && WaitForSingleObject(waits[i], 0) != WAIT_OBJECT_0) continue;
            pipe_listener &l = *waiting[i];
            HANDLE pipe = l.pipe;
            DWORD n = 0;
            bool connected = l.connected || GetOverlappedResult(pipe, &l.o, &n, FALSE) != 0;
            l.pipe = INVALID_HANDLE_VALUE;
            l.connected = false;
            if (!connected) {
                CloseHandle(pipe);
                continue;
            }
            arm(l);
            try {
                auto done = std::make_shared<std::atomic<bool>>(false);
                std::thread t([&, pipe, done] {
                    serve_connection(pipe, stop_event_, handler, idle_timeout_ms, self);
                    done->store(true);
                });
                connections.push_back(served_connection{std::move(t), done});
            } catch (...) {
                CloseHandle(pipe);
            }
        }
    }
    for (pipe_listener &l : slots) {
        if (l.pipe != INVALID_HANDLE_VALUE) {
            DWORD n = 0;
            CancelIoEx(l.pipe, &l.o);
            if (!l.connected) GetOverlappedResult(l.pipe, &l.o, &n, TRUE);
            CloseHandle(l.pipe);
        }
        if (l.event != nullptr) CloseHandle(l.event);
    }
    for (served_connection &c : connections) c.thread.join();
}

}  // namespace cx::os
