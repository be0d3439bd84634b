// Private declarations of the crypto-daemon client: the pipe transport and
// the requests sent to the daemon. What goes over the wire is protocol.h.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "cryptd/protocol.h"
#include "platform/message_pipe.h"
#include "platform/named_object.h"

namespace cx {

// Transport time-outs. The floor of every lock and I/O time-out;
// os::kInfinite passes unchanged.
inline constexpr uint32_t kPipeTimeoutFloorMs = 100;
// Wait for the readiness event and for each free instance during an exchange.
inline constexpr uint32_t kPipeConnectTimeoutMs = 100;
inline constexpr uint32_t kPipeSendLockTimeoutMs = 2000;
// Record state word from the moment a disconnect begins.
inline constexpr uint32_t kPipeStateClosing = 0xFFFFFFFF;

// One pipe connection. Created zeroed, filled by the exchange, zeroed again
// by PipeClientDestroy.
struct PipeClient {
    std::atomic<uint32_t> state{0};
    std::atomic<os::pipe_end *> pipe{nullptr};
    std::recursive_timed_mutex *read_lock = nullptr;
    std::recursive_timed_mutex *write_lock = nullptr;
    os::pipe_overlapped read_overlapped;
    os::pipe_overlapped write_overlapped;
};

// Creates the record's locks (-2 on failure) and overlapped events (-3);
// on failure the record is destroyed.
int32_t PipeClientInit(PipeClient *client) noexcept;

// One exchange on a fresh connection: request words and payload out, one
// reply in. reply_buf and reply_size may both be null to drop the payload;
// otherwise *reply_size is the capacity on entry and the payload length on
// return.
int32_t PipeClientCall(const char16_t *pipe_name, uint32_t word0, uint32_t word1, uint32_t word2,
                       const void *payload, uint32_t payload_len, PipeMessageHeader *reply_header, void *reply_buf,
                       uint32_t *reply_size, uint32_t reply_timeout_ms) noexcept;
int32_t PipeClientConnect(PipeClient *client, const char16_t *pipe_name, uint32_t timeout_ms) noexcept;
int32_t PipeClientSend(PipeClient *client, uint32_t word0, uint32_t word1, uint32_t word2, const void *payload,
                       uint32_t payload_len) noexcept;
int32_t PipeClientReceive(PipeClient *client, PipeMessageHeader *reply_header, void *reply_buf,
                          uint32_t *reply_size, uint32_t timeout_ms) noexcept;
// Returns the number of bytes read or a negative status.
int32_t PipeClientRead(PipeClient *client, void *buf, uint32_t size, uint32_t timeout_ms) noexcept;
int32_t PipeClientWrite(PipeClient *client, const void *buf, uint32_t size, uint32_t timeout_ms) noexcept;
void PipeClientDisconnect(PipeClient *client) noexcept;
void PipeClientDestroy(PipeClient *client) noexcept;

// The event "Global\<last component>" of a path-like name (cut at its first
// white space), created or opened; an empty component gives an unnamed
// event. The object store gives every account wait and signal rights, so the
// security attributes are not consulted here. Invalid on failure.
os::named_event CreateGlobalNamedEvent(const void *security_attributes, bool manual_reset, bool initial_state,
                                       const char16_t *name_source) noexcept;

// Daemon requests.

// Its existence switches on the extra diagnostic lines; never created here.
inline constexpr char kCryptdDebugSwitchName[] = "Global\\CX_{69E71BAB-CAD1-4CE5-BCD1-BD24CBC58FD7}";

inline constexpr uint32_t kCryptdDefaultTimeoutMs = 5000;
inline constexpr uint32_t kCryptdConfigTimeoutMs = 30000;

struct CryptdRequest {
    uint32_t command_id;
    uint32_t param1;
    uint32_t param2;
    const void *payload;
    uint32_t payload_len;
};

struct CryptdReply {
    uint32_t reply_id;
    uint32_t result1;
    uint32_t result2;
    void *buffer;          // may be null: the payload is dropped
    uint32_t buffer_size;  // capacity on entry, payload length on return
};

int32_t CryptdCallPipeServer(const CryptdRequest *request, CryptdReply *reply, uint32_t timeout_ms) noexcept;
// Returns size, or a negative status.
int32_t CryptdGetRandomBytes(void *buf, int32_t size, uint32_t rbg_options, uint32_t timeout_ms) noexcept;
int32_t CryptdGetEntropyBytes(void *buf, int32_t size) noexcept;
// Formats with the wide conventions (%s/%ws wide, %hs/%S narrow); 0 when the
// daemon acknowledged the report.
int32_t CryptdFipsEnterErrorMode(const char16_t *format, ...) noexcept;
int32_t CryptdFipsEnterErrorModeV(const char16_t *format, va_list args) noexcept;
// result1, result2, reply_buf and reply_size may be null; *reply_size is the
// capacity on entry and the payload length on return.
int32_t CryptdConfigurationRequest(uint32_t selector, uint32_t argument, const void *payload, uint32_t payload_len,
                                   uint32_t *result1, uint32_t *result2, void *reply_buf,
                                   uint32_t *reply_size) noexcept;
// 0 for yes, -200 for no, or a negative status.
int32_t CryptdStringQuery(const char16_t *text, uint32_t length) noexcept;
int32_t CryptdIsDebugLogEnabled() noexcept;

}  // namespace cx
