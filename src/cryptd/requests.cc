// The requests the library sends to the crypto daemon, each one exchange on
// a fresh pipe connection, with their trace lines in the message file.
#include <cstdarg>
#include <cstring>

#include "cryptd/internal.h"
#include "cryptd/status.h"
#include "log/internal.h"
#include "platform/named_object.h"
#include "text/wide_format.h"

namespace cx {
namespace {

using namespace cryptd;

// Units of the error report's format buffer, terminator included; one more
// unit is kept so the line feed always fits after a cut message.
constexpr size_t kReportUnits = 8192;

int32_t exchange(uint32_t command_id, uint32_t param1, uint32_t param2, const void *payload, uint32_t payload_len,
                 CryptdReply *reply, uint32_t timeout_ms) noexcept {
    CryptdRequest request{};
    request.command_id = command_id;
    request.param1 = param1;
    request.param2 = param2;
    request.payload = payload;
    request.payload_len = payload_len;
    return CryptdCallPipeServer(&request, reply, timeout_ms);
}

}  // namespace

int32_t CryptdCallPipeServer(const CryptdRequest *request, CryptdReply *reply, uint32_t timeout_ms) noexcept {
    if (request == nullptr || reply == nullptr) return kBadArgument;
    if (timeout_ms == 0) timeout_ms = kCryptdDefaultTimeoutMs;
    PipeMessageHeader header{reply->reply_id, reply->result1, reply->result2};
    int32_t status =
        PipeClientCall(kCryptdPipeName, request->command_id, request->param1, request->param2, request->payload,
                       request->payload_len, &header, reply->buffer, &reply->buffer_size, timeout_ms);
    reply->reply_id = header.word0;
    reply->result1 = header.word1;
    reply->result2 = header.word2;
    return status;
}

int32_t CryptdIsDebugLogEnabled() noexcept { return os::named_object_can_open(kCryptdDebugSwitchName) ? 1 : 0; }

// Fills `buf` chunk by chunk, one exchange per chunk, and returns `size` on success or a negative
// status. A size of 0 returns 0 without contacting the daemon. After a failure, earlier chunks may
// already be in `buf`, but the result does not say how many. The timeout applies to each chunk,
// not to the whole call.
int32_t CryptdGetRandomBytes(void *buf, int32_t size, uint32_t rbg_options, uint32_t timeout_ms) noexcept {
    int32_t result;
    if (buf == nullptr || size < 0) {
        result = kBadArgument;
    } else {
        result = size;
        auto *out = static_cast<unsigned char *>(buf);
        int32_t done = 0;
        while (done < size) {
            // With a size of one and a half maxima, the first pass asks for a full maximum and the
            // second for the remaining half.
            int32_t chunk = size - done < kCryptdRandomChunkMax ? size - done : kCryptdRandomChunkMax;
            CryptdReply reply{};
            reply.buffer = out + done;
            reply.buffer_size = static_cast<uint32_t>(chunk);
            int32_t status = exchange(CRYPTD_CTRL_CMD_ID_GET_RANDOM_BYTES_REQ, static_cast<uint32_t>(chunk),
                                      rbg_options, nullptr, 0, &reply, timeout_ms);
            if (status < 0) {
                result = status;
                break;
            }
            // A reply's id is its request's id plus one.
            if (reply.reply_id != CRYPTD_CTRL_CMD_ID_GET_RANDOM_BYTES_REQ + 1) {
                result = kWrongReplyId;
                break;
            }
            // A reply that claims the count but carries fewer bytes would
            // leave part of the chunk unfilled and reported as random.
            if (reply.result1 != static_cast<uint32_t>(chunk) ||
                reply.buffer_size != static_cast<uint32_t>(chunk)) {
                result = kWrongCount;
                break;
            }
            done += chunk;
        }
    }
    // Entropy requests are left out here because CryptdGetEntropyBytes writes its own line for
    // them.
    if (rbg_options != kCryptdRbgEntropy && CryptdIsDebugLogEnabled())
        CryptdMsgPrintfA("CryptdGetRandomBytes(pBuf=%p, bufSize=%d, rbgOptions=%u, timeoutMilliseconds=%u) = %d\n",
                         buf, size, rbg_options, timeout_ms, result);
    return result;
}

int32_t CryptdGetEntropyBytes(void *buf, int32_t size) noexcept {
    int32_t result = CryptdGetRandomBytes(buf, size, kCryptdRbgEntropy, kCryptdDefaultTimeoutMs);
    // Requests for fewer than two bytes are not traced.
    if (size >= 2 && CryptdIsDebugLogEnabled())
        CryptdMsgPrintfA("CryptdGetEntropyBytes(pBuf=%p, bufSize=%d) = %d\n", buf, size, result);
    return result;
}

int32_t CryptdFipsEnterErrorMode(const char16_t *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    int32_t status = CryptdFipsEnterErrorModeV(format, args);
    va_end(args);
    return status;
}

int32_t CryptdFipsEnterErrorModeV(const char16_t *format, va_list args) noexcept {
    char16_t message[kReportUnits + 1] = {};
    size_t len = text::vformat(message, kReportUnits, format != nullptr ? format : u"", args);
    if (len == 0 || message[len - 1] != u'\n') message[len++] = u'\n';
    message[len] = 0;

    // The report goes out before its log line: whatever becomes of the line
    // (another account may hold the log mutex), the daemon has the report.
    CryptdReply reply{};
    int32_t status =
        exchange(CRYPTD_CTRL_CMD_ID_FIPS_ENTER_ERROR_MODE_REQ, 0, 0, message,
                 static_cast<uint32_t>((len + 1) * sizeof(char16_t)), &reply, kCryptdDefaultTimeoutMs);
    if (status >= 0 && reply.reply_id != CRYPTD_CTRL_CMD_ID_FIPS_ENTER_ERROR_MODE_REQ + 1)
        status = kReportWrongReplyId;
    CryptdMsgPrintfW(u"%ws()--> msg =\n%s---\n", u"CryptdFipsEnterErrorMode", message);
    if (status != kOk)
        CryptdMsgPrintfW(u"%ws()--> CryptdCallPipeServer() failed. (r=%d)\n", u"CryptdFipsEnterErrorMode", status);
    return status;
}

int32_t CryptdConfigurationRequest(uint32_t selector, uint32_t argument, const void *payload, uint32_t payload_len,
                                   uint32_t *result1, uint32_t *result2, void *reply_buf,
                                   uint32_t *reply_size) noexcept {
    uint32_t command_id = CRYPTD_CTRL_CMD_ID_CONFIGURATION_REQ;
    uint32_t timeout_ms = kCryptdDefaultTimeoutMs;
    const char16_t *sending = nullptr;
    const char16_t *sent = nullptr;
    switch (selector) {
        case kCryptdSelectorMutate:
            command_id = CRYPTD_CTRL_CMD_ID_CONFIGURATION_MUTATE_STATE_REQ;
            sending = u"send CRYPTD_CTRL_CMD_ID_CONFIGURATION_MUTATE_STATE_REQ\n";
            sent = u"sent CRYPTD_CTRL_CMD_ID_CONFIGURATION_MUTATE_STATE_REQ res=%d\n";
            break;
        case kCryptdSelectorCommit:
            command_id = CRYPTD_CTRL_CMD_ID_CONFIGURATION_COMMIT_MUTATION_STATE_REQ;
            sending = u"send CRYPTD_CTRL_CMD_ID_CONFIGURATION_COMMIT_MUTATION_STATE_REQ\n";
            sent = u"sent CRYPTD_CTRL_CMD_ID_CONFIGURATION_COMMIT_MUTATION_STATE_REQ res=%d\n";
            break;
        case kCryptdSelectorVerify:
        case kCryptdSelectorVerifyAlt:
            command_id = CRYPTD_CTRL_CMD_ID_CONFIGURATION_STATE_VERIFY_REQ;
            sending = u"send CRYPTD_CTRL_CMD_ID_CONFIGURATION_STATE_VERIFY_REQ\n";
            break;
        default:
            break;
    }
    if (command_id != CRYPTD_CTRL_CMD_ID_CONFIGURATION_REQ) timeout_ms = kCryptdConfigTimeoutMs;
    if (sending != nullptr) CryptdMsgPrintfW(sending);

    CryptdReply reply{};
    if (reply_buf != nullptr && reply_size != nullptr) {
        reply.buffer = reply_buf;
        reply.buffer_size = *reply_size;
    }
    int32_t status = exchange(command_id, selector, argument, payload, payload_len, &reply, timeout_ms);
    if (sent != nullptr) CryptdMsgPrintfW(sent, status);
    if (reply_size != nullptr) *reply_size = reply.buffer != nullptr ? reply.buffer_size : 0;
    if (status < 0) return status;
    if (reply.reply_id != command_id + 1) return kWrongReplyId;
    if (result1 != nullptr) *result1 = reply.result1;
    if (result2 != nullptr) *result2 = reply.result2;
    return kOk;
}

int32_t CryptdStringQuery(const char16_t *text, uint32_t length) noexcept {
    CryptdReply reply{};
    // A length whose byte count does not fit is refused as too long.
    uint64_t bytes = text != nullptr ? uint64_t{length} * sizeof(char16_t) : 0;
    uint32_t payload_len = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
    int32_t status = exchange(CRYPTD_CTRL_CMD_ID_STRING_QUERY_REQ, 0, 0, text, payload_len, &reply, os::kInfinite);
    if (status < 0) return status;
    if (reply.reply_id != CRYPTD_CTRL_CMD_ID_STRING_QUERY_REQ + 1) return kWrongReplyId;
    return reply.result1 == 0 ? kAnswerNo : kOk;
}

}  // namespace cx
