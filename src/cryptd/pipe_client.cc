// The daemon pipe transport: one connection per exchange, one framed request
// out, one framed reply in, every wait bounded.
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "build_settings.h"
#include "cryptd/internal.h"
#include "cryptd/status.h"
#include "platform/byte_order.h"
#include "platform/system.h"
#include "text/utf.h"

namespace cx {
namespace {

using namespace cryptd;

uint32_t floor_timeout(uint32_t timeout_ms) {
    // os::kInfinite is above the floor and passes unchanged.
    return timeout_ms < kPipeTimeoutFloorMs ? kPipeTimeoutFloorMs : timeout_ms;
}

enum class LockWait { taken, timeout, failed };

LockWait take(std::recursive_timed_mutex *lock, uint32_t timeout_ms) noexcept {
    if (lock == nullptr) return LockWait::failed;
    try {
        if (timeout_ms == os::kInfinite) {
            lock->lock();
            return LockWait::taken;
        }
        // The locks are hardly ever contended: try once before a timed wait.
        if (lock->try_lock() || lock->try_lock_for(std::chrono::milliseconds(timeout_ms))) return LockWait::taken;
        return LockWait::timeout;
    } catch (...) {
        return LockWait::failed;
    }
}

bool take_both(PipeClient *client) noexcept {
    if (client->read_lock == nullptr || client->write_lock == nullptr) return false;
    try {
        std::lock(*client->read_lock, *client->write_lock);
        return true;
    } catch (...) {
        return false;
    }
}

void release_both(PipeClient *client) noexcept {
    client->write_lock->unlock();
    client->read_lock->unlock();
}

bool closing(const PipeClient *client) { return client->state.load() == kPipeStateClosing; }

// A 102400-byte message buffer that is wiped and freed with its scope. Only
// its first `used` bytes are ever written or read, so only those are wiped:
// the rest is never looked at and need not be cleared first either.
struct MessageBuffer {
    std::unique_ptr<unsigned char[]> bytes{new (std::nothrow) unsigned char[kPipeMessageMax]};
    uint32_t used = kPipeMessageMax;
    ~MessageBuffer() {
        if (bytes) OPENSSL_cleanse(bytes.get(), used);
    }
};

// Connect attempts are traced to a hook that drops the line; the client
// writes no log of its own. A hook that kept the line would format
// kConnectTrace with os::process_id() and os::thread_id(); this one does not
// look them up.
constexpr char16_t kConnectTrace[] = u"PIPEMSG: client pid=%d tid=%d connect=%ws ret=%d\n";
void PipeClientTrace(const char16_t *format, const char16_t *pipe_name, int32_t status) noexcept {
    (void)format;
    (void)pipe_name;
    (void)status;
}

// "Global\<last component>" of a path-like name cut at its first white space,
// in 259 units at most; empty for an empty component.
std::u16string global_event_name(const char16_t *name_source) {
    std::u16string_view source = name_source != nullptr ? name_source : u"";
    size_t space = source.find_first_of(u" \t\n\v\f\r");
    if (space != std::u16string_view::npos) source = source.substr(0, space);
    size_t cut = source.find_last_of(u'\\');
    if (cut != std::u16string_view::npos) source = source.substr(cut + 1);
    std::u16string name;
    if (!source.empty()) {
        name = u"Global\\";
        name.append(source);
        if (name.size() > 259) name.resize(259);
    }
    return name;
}

// The readiness events of this process, one per runtime folder and name.
// A handle finds its event file again when the daemon made it anew, so a
// daemon restart adds nothing; entries are never freed, so a reader needs no
// lock (and a fork finds none held).
#ifdef _WIN32
constexpr bool kKeepReadyEvents = false;
#else
constexpr bool kKeepReadyEvents = true;
#endif
struct ReadyEvent {
    std::string runtime;
    std::string name;
    os::named_event event;
    ReadyEvent *older;
};
std::atomic<ReadyEvent *> g_ready_events{nullptr};

// Keeps the handle for the exchanges to come: a Windows event lives as long
// as any handle to it, so a handle kept there would keep a killed daemon's
// event, set, alive for this process; there each exchange opens it afresh.
void keep_ready_event(const std::string &runtime, const std::string &name, os::named_event &event) {
    if (name.empty() || !kKeepReadyEvents) return;
    auto *entry = new ReadyEvent{runtime, name, std::move(event), g_ready_events.load()};
    while (!g_ready_events.compare_exchange_weak(entry->older, entry)) {
    }
}

// How often a wait for an event nobody has made yet looks for it.
constexpr uint64_t kUnmadeEventLookNs = 20'000'000;

// The wait for an event that is not there and that this process may not
// make: no daemon made it, so the exchange waits as for a daemon that is not
// running, and takes the event if one appears meanwhile.
bool wait_unmade_event(const std::string &runtime, const std::string &name, uint32_t timeout_ms) {
    uint64_t deadline =
        timeout_ms == os::kInfinite ? UINT64_MAX : os::monotonic_ns() + uint64_t{timeout_ms} * 1'000'000u;
    for (;;) {
        os::named_event event = os::named_event::open(name);
        uint64_t now = os::monotonic_ns();
        if (event) {
            uint64_t left_ms =
                deadline == UINT64_MAX ? os::kInfinite : (deadline > now ? (deadline - now) / 1'000'000u : 0);
            bool ready = event.wait(static_cast<uint32_t>(left_ms)) != os::wait_result::timeout;
            keep_ready_event(runtime, name, event);
            return ready;
        }
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(deadline - now, kUnmadeEventLookNs)));
    }
}

// Waits on the pipe's readiness event: false when the wait timed out. An
// event that cannot be had for another reason (no memory, no descriptor)
// is no reason not to try the pipe.
bool wait_ready(const char16_t *pipe_name, uint32_t timeout_ms) noexcept {
    try {
        std::string name = text::utf16_to_utf8(global_event_name(pipe_name));
        std::string runtime = os::runtime_dir();
        if (!name.empty()) {
            for (ReadyEvent *kept = g_ready_events.load(); kept != nullptr; kept = kept->older) {
                if (kept->name == name && kept->runtime == runtime)
                    return kept->event.wait(timeout_ms) != os::wait_result::timeout;
            }
        }
        int error = 0;
        // An unnamed event is private to this exchange.
        os::named_event event = os::named_event::create(name, true, false, &error);
        if (!event) {
            // Missing and not ours to make, or in a runtime folder this
            // process refuses, which is no daemon's.
            if (error == EACCES || error == ENOENT || error == EPERM || error == ELOOP || error == ENOTDIR)
                return wait_unmade_event(runtime, name, timeout_ms);
            return true;
        }
        bool ready = event.wait(timeout_ms) != os::wait_result::timeout;
        keep_ready_event(runtime, name, event);
        return ready;
    } catch (...) {
        return true;
    }
}

}  // namespace

int32_t PipeClientInit(PipeClient *client) noexcept {
    if (client == nullptr) return kBadArgument;
    int32_t status = kOk;
    client->read_lock = new (std::nothrow) std::recursive_timed_mutex;
    client->write_lock = new (std::nothrow) std::recursive_timed_mutex;
    if (client->read_lock == nullptr || client->write_lock == nullptr) {
        status = kLockCreateFailed;
    } else {
        client->read_overlapped.event = os::io_event_create(false);
        client->write_overlapped.event = os::io_event_create(false);
        if (client->read_overlapped.event == nullptr || client->write_overlapped.event == nullptr)
            status = kEventCreateFailed;
    }
    if (status != kOk) PipeClientDestroy(client);
    return status;
}

namespace {

int32_t connect_unchecked(PipeClient *client, const char16_t *pipe_name, uint32_t timeout_ms) noexcept {
    if (client == nullptr || pipe_name == nullptr) return kBadArgument;
    if (client->pipe.load() != nullptr) PipeClientDisconnect(client);
    if (!take_both(client)) return kConnectLockFailed;

    std::u16string_view name(pipe_name);
    int32_t status = kOpenFailed;
    if (timeout_ms != 0 && !wait_ready(pipe_name, timeout_ms)) status = kTimeout;
    while (status != kTimeout) {
        uint32_t error = 0;
        os::pipe_end *end = os::pipe_open(name, &error);
        if (end != nullptr) {
            os::pipe_set_message_mode(end, &error);
            client->pipe.store(end);
            client->state.store(0);
            status = kOk;
            break;
        }
        if (error != os::kErrorPipeBusy) {
            status = kOpenFailed;
            break;
        }
        if (!os::pipe_wait_instance(name, timeout_ms, &error)) {
            status = kWaitInstanceFailed;
            break;
        }
    }
    release_both(client);
    return status;
}

// The peer check: a server of another account is no daemon; its pipe end
// is closed.
int32_t check_server(PipeClient *client) noexcept {
    if (!take_both(client)) return kConnectLockFailed;
    int32_t status = kOk;
    if (!os::pipe_server_runs_as(client->pipe.load(), build::kDaemonAccount)) {
        os::pipe_close(client->pipe.exchange(nullptr));
        status = kOpenFailed;
    }
    release_both(client);
    return status;
}

int32_t receive(PipeClient *client, PipeMessageHeader *reply_header, void *reply_buf, uint32_t *reply_size,
                uint32_t timeout_ms, bool shared) noexcept;

}  // namespace

int32_t PipeClientCall(const char16_t *pipe_name, uint32_t word0, uint32_t word1, uint32_t word2,
                       const void *payload, uint32_t payload_len, PipeMessageHeader *reply_header, void *reply_buf,
                       uint32_t *reply_size, uint32_t reply_timeout_ms) noexcept {
    if (pipe_name == nullptr || reply_header == nullptr) return kBadArgument;
    PipeClient client;
    int32_t status = PipeClientInit(&client);
    if (status != kOk) return status;
    // A request for random bytes is its three words and nothing else: it goes
    // out before the peer check, so the daemon finds it when it accepts the
    // connection instead of waking again for it. No reply is read before the
    // check has passed.
    bool send_first = word0 == CRYPTD_CTRL_CMD_ID_GET_RANDOM_BYTES_REQ && (payload == nullptr || payload_len == 0);
    status = connect_unchecked(&client, pipe_name, kPipeConnectTimeoutMs);
    if (status == kOk && !send_first) status = check_server(&client);
    if (!send_first) PipeClientTrace(kConnectTrace, pipe_name, status);
    if (status == kOk) status = PipeClientSend(&client, word0, word1, word2, payload, payload_len);
    if (status == kOk && send_first) {
        status = check_server(&client);
        PipeClientTrace(kConnectTrace, pipe_name, status);
    }
    // This record is the call's own: no other thread can disconnect it.
    if (status == kOk) status = receive(&client, reply_header, reply_buf, reply_size, reply_timeout_ms, false);
    PipeClientDisconnect(&client);
    PipeClientDestroy(&client);
    return status;
}

int32_t PipeClientConnect(PipeClient *client, const char16_t *pipe_name, uint32_t timeout_ms) noexcept {
    int32_t status = connect_unchecked(client, pipe_name, timeout_ms);
    if (status == kOk) status = check_server(client);
    if (client != nullptr && pipe_name != nullptr) PipeClientTrace(kConnectTrace, pipe_name, status);
    return status;
}

int32_t PipeClientSend(PipeClient *client, uint32_t word0, uint32_t word1, uint32_t word2, const void *payload,
                       uint32_t payload_len) noexcept {
    if (client == nullptr) return kBadArgument;
    if (payload == nullptr || payload_len == 0) payload_len = 0;
    if (payload_len > kPipePayloadMax) return kPayloadTooLong;
    switch (take(client->write_lock, kPipeSendLockTimeoutMs)) {
        case LockWait::taken:
            break;
        case LockWait::timeout:
            return kTimeout;
        case LockWait::failed:
            return kWriteLockFailed;
    }
    int32_t status;
    {
        MessageBuffer message;
        if (!message.bytes) {
            status = kWriteFailed;
        } else {
            put_le32(message.bytes.get(), word0);
            put_le32(message.bytes.get() + 4, word1);
            put_le32(message.bytes.get() + 8, word2);
            if (payload_len != 0) std::memcpy(message.bytes.get() + kPipeHeaderLen, payload, payload_len);
            message.used = kPipeHeaderLen + payload_len;
            status = PipeClientWrite(client, message.bytes.get(), kPipeHeaderLen + payload_len, os::kInfinite);
        }
        if (status != kOk) PipeClientDisconnect(client);
    }
    client->write_lock->unlock();
    return status;
}

namespace {

// Statuses of one overlapped operation, by direction.
struct IoCodes {
    int32_t lock_failed, empty_or_short, failed_now, pending_failed, pending_short, wait_failed, broken,
        not_connected;
};
constexpr IoCodes kReadCodes{kReadLockFailed, kReadEmpty,  kReadFailed,      kPendingReadFailed, 0,
                             kReadWaitFailed, kReadBroken, kReadNotConnected};
constexpr IoCodes kWriteCodes{kWriteLockFailed,   kWriteShort,      kWriteFailed, kPendingWriteFailed,
                              kPendingWriteShort, kWriteWaitFailed, kWriteBroken, kWriteNotConnected};

// One read or write under the direction's lock: the ReadFile/WriteFile,
// wait, GetOverlappedResult sequence. A read returns its byte count.
// A record that is not shared is one only the calling thread knows.
int32_t overlapped_io(PipeClient *client, bool write, void *buf, uint32_t size, uint32_t timeout_ms,
                      bool shared = true) noexcept {
    const IoCodes &codes = write ? kWriteCodes : kReadCodes;
    std::recursive_timed_mutex *lock = write ? client->write_lock : client->read_lock;
    os::pipe_overlapped *ov = write ? &client->write_overlapped : &client->read_overlapped;
    uint32_t t = floor_timeout(timeout_ms);
    switch (take(lock, t)) {
        case LockWait::taken:
            break;
        case LockWait::timeout:
            return kTimeout;
        case LockWait::failed:
            return codes.lock_failed;
    }
    int32_t status;
    os::pipe_end *end = client->pipe.load();
    uint32_t done = 0, error = 0;
    // A pending write reports "not connected" as any other failure.
    auto failure = [&](int32_t other, bool pending) {
        if (error == os::kErrorBrokenPipe || error == os::kErrorNoData) return codes.broken;
        if (error == os::kErrorPipeNotConnected && !(write && pending)) return codes.not_connected;
        return other;
    };
    if (closing(client) || end == nullptr) {
        status = closing(client) ? kClosing : kBadArgument;
    } else if (write ? os::pipe_write(end, buf, size, &done, ov, &error)
                     : os::pipe_read(end, buf, size, &done, ov, &error)) {
        if (write)
            status = done == size ? kOk : codes.empty_or_short;
        else
            status = done == 0 ? codes.empty_or_short : static_cast<int32_t>(done);
    } else if (error != os::kErrorIoPending) {
        status = failure(codes.failed_now, false);
    } else {
        // From here on the operation is pending: whatever way we leave, it
        // is finished or cancelled before the caller's buffer is given back.
        os::wait_result waited = closing(client) ? os::wait_result::signalled
                                 : shared        ? os::pipe_wait_io(end, ov, t)
                                                 : os::pipe_wait_io_unshared(end, ov, t);
        if (waited == os::wait_result::timeout) {
            status = kTimeout;
        } else if (waited != os::wait_result::signalled) {
            status = codes.wait_failed;
        } else if (closing(client)) {
            status = kClosing;
        } else {
            os::io_event_reset(ov->event);
            if (os::pipe_io_result(end, ov, &done, &error)) {
                if (write)
                    status = done == size ? kOk : codes.pending_short;
                else
                    status = static_cast<int32_t>(done);
            } else {
                status = failure(codes.pending_failed, true);
            }
        }
        if (ov->pending) os::pipe_cancel_io(end, ov);
    }
    lock->unlock();
    return status;
}

int32_t receive(PipeClient *client, PipeMessageHeader *reply_header, void *reply_buf, uint32_t *reply_size,
                uint32_t timeout_ms, bool shared) noexcept {
    if (client == nullptr || reply_header == nullptr) return kBadArgument;
    if (reply_buf == nullptr && reply_size != nullptr) *reply_size = 0;
    MessageBuffer message;
    if (!message.bytes) return kReadFailed;
    int32_t got = client->pipe.load() == nullptr
                      ? kBadArgument
                      : overlapped_io(client, false, message.bytes.get(), kPipeMessageMax, timeout_ms, shared);
    // A failed read may still have filled the buffer (a message too long).
    if (got >= 0) message.used = static_cast<uint32_t>(got);
    if (got < 0) return got;
    if (static_cast<uint32_t>(got) < kPipeHeaderLen) return kReplyTooShort;
    reply_header->word0 = get_le32(message.bytes.get());
    reply_header->word1 = get_le32(message.bytes.get() + 4);
    reply_header->word2 = get_le32(message.bytes.get() + 8);
    if (reply_buf != nullptr && reply_size != nullptr) {
        uint32_t payload_len = static_cast<uint32_t>(got) - kPipeHeaderLen;
        if (payload_len > *reply_size) return kReplyTooLong;
        *reply_size = payload_len;
        if (payload_len != 0) std::memcpy(reply_buf, message.bytes.get() + kPipeHeaderLen, payload_len);
    }
    return kOk;
}

}  // namespace

int32_t PipeClientReceive(PipeClient *client, PipeMessageHeader *reply_header, void *reply_buf,
                          uint32_t *reply_size, uint32_t timeout_ms) noexcept {
    return receive(client, reply_header, reply_buf, reply_size, timeout_ms, true);
}

int32_t PipeClientRead(PipeClient *client, void *buf, uint32_t size, uint32_t timeout_ms) noexcept {
    if (client == nullptr || client->pipe.load() == nullptr) return kBadArgument;
    if (buf == nullptr || size == 0) return 0;
    return overlapped_io(client, false, buf, size, timeout_ms);
}

int32_t PipeClientWrite(PipeClient *client, const void *buf, uint32_t size, uint32_t timeout_ms) noexcept {
    if (client == nullptr || client->pipe.load() == nullptr) return kBadArgument;
    if (buf == nullptr || size == 0) return 0;
    return overlapped_io(client, true, const_cast<void *>(buf), size, timeout_ms);
}

void PipeClientDisconnect(PipeClient *client) noexcept {
    if (client == nullptr || client->pipe.load() == nullptr) return;
    client->state.store(kPipeStateClosing);
    // Wake whoever waits on a pending operation: it sees the state and leaves.
    os::io_event_set(client->read_overlapped.event);
    os::io_event_set(client->write_overlapped.event);
    bool locked = take_both(client);
    os::pipe_close(client->pipe.exchange(nullptr));
    if (locked) release_both(client);
}

void PipeClientDestroy(PipeClient *client) noexcept {
    if (client == nullptr) return;
    bool locked = take_both(client);
    os::pipe_close(client->pipe.exchange(nullptr));
    os::io_event_close(client->read_overlapped.event);
    os::io_event_close(client->write_overlapped.event);
    if (locked) release_both(client);
    delete client->read_lock;
    delete client->write_lock;
    client->state.store(0);
    client->read_lock = nullptr;
    client->write_lock = nullptr;
    client->read_overlapped = os::pipe_overlapped{};
    client->write_overlapped = os::pipe_overlapped{};
}

os::named_event CreateGlobalNamedEvent(const void *, bool manual_reset, bool initial_state,
                                       const char16_t *name_source) noexcept {
    try {
        std::u16string name = global_event_name(name_source);
        return os::named_event::create(text::utf16_to_utf8(name), manual_reset, initial_state);
    } catch (...) {
        return os::named_event{};
    }
}

}  // namespace cx
