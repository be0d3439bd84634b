// The daemon client's handling of replies: a real pipe server in this
// process answers each request with bytes the input chooses (or closes
// without answering), and the client calls must report exactly the replies
// that are well-formed as successes.
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "cryptd/internal.h"
#include "cryptd/status.h"
#include "fuzz_support.h"
#include "platform/byte_order.h"
#include "platform/named_object.h"
#include "text/utf.h"

using cx::fuzz::check;

namespace {

// Each input makes one client call against a pipe server that a detached thread runs in this
// process. The input's front part supplies the call's arguments and what follows becomes the
// scripted reply, stored in the shared script before the call starts. The server's callback
// records the request there and hands back the scripted bytes. Afterwards the call's checks work
// out from the same script what the client should have returned. The mutex is needed because the
// callback runs on a server thread while the main thread fills the script and reads the requests.
struct Script {
    std::mutex mutex;
    bool reply = true;
    std::vector<unsigned char> bytes;
    std::vector<std::vector<unsigned char>> requests;
};
Script *g_script = nullptr;
// Both live as long as the process, like a daemon's.
cx::os::named_event *g_ready = nullptr;
cx::os::pipe_server *g_server = nullptr;
// The client takes replies only from a server of the daemon account; run
// as anyone else, every call must fail.
bool g_server_trusted = false;

// An account that does not exist gives a return of 0 with a null result, so both are tested. Any
// failed lookup counts as not being the daemon account, and the checks then expect the calls to
// fail.
bool runs_as_daemon_account() {
    passwd pw;
    passwd *found = nullptr;
    char buf[4096];
    return getpwnam_r(cx::build::kDaemonAccount, &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
           found->pw_uid == geteuid();
}

bool answer(const unsigned char *request, size_t len, bool, const cx::os::pipe_peer &,
            std::vector<unsigned char> &reply) {
    std::lock_guard<std::mutex> guard(g_script->mutex);
    // Recorded before the decision to reply, so the request can be checked even when the script
    // closes the pipe without an answer.
    g_script->requests.emplace_back(request, request + len);
    if (!g_script->reply) return false;
    reply = g_script->bytes;
    return true;
}

// What the client should make of the reply when it is framed at all.
struct Reply {
    bool framed = false;  // header present, message within the client's limit
    uint32_t id = 0, result1 = 0, result2 = 0;
    size_t payload_len = 0;
    const unsigned char *payload = nullptr;
};

// Reads the script without the lock: only script_reply changes reply and bytes, on this same
// thread before the call, and the callback merely copies them. The payload pointer leads into the
// script's bytes, so it holds only until the next input rewrites them.
Reply expected_reply() {
    Reply r;
    const std::vector<unsigned char> &b = g_script->bytes;
    if (!g_server_trusted || !g_script->reply || b.size() < cx::kPipeHeaderLen || b.size() > cx::kPipeMessageMax)
        return r;
    r.framed = true;
    r.id = cx::get_le32(b.data());
    r.result1 = cx::get_le32(b.data() + 4);
    r.result2 = cx::get_le32(b.data() + 8);
    r.payload_len = b.size() - cx::kPipeHeaderLen;
    r.payload = b.data() + cx::kPipeHeaderLen;
    return r;
}

// The requests the server thread recorded, taken under its lock: the pipe's
// round trip orders them before the reply, but a server still answering a
// call the client gave up on may be adding one.
std::vector<std::vector<unsigned char>> seen_requests() {
    std::lock_guard<std::mutex> guard(g_script->mutex);
    return g_script->requests;
}

// The request the server saw: exactly one, carrying these words and payload.
void check_request(uint32_t id, uint32_t param1, uint32_t param2, const void *payload, size_t payload_len) {
    if (!g_server_trusted) return;
    const std::vector<std::vector<unsigned char>> requests = seen_requests();
    // script_reply empties the list for every input, so a client that silently sent its request
    // again would show up here as a second entry.
    check(requests.size() == 1, "not exactly one request per exchange");
    const std::vector<unsigned char> &r = requests[0];
    check(r.size() == cx::kPipeHeaderLen + payload_len, "request of the wrong length");
    check(cx::get_le32(r.data()) == id && cx::get_le32(r.data() + 4) == param1 &&
              cx::get_le32(r.data() + 8) == param2,
          "request words differ from the call's");
    check(payload_len == 0 || std::memcmp(r.data() + cx::kPipeHeaderLen, payload, payload_len) == 0,
          "request payload differs from the call's");
}

void random_bytes(cx::fuzz::Reader &in, bool entropy) {
    uint32_t pick = in.u32();
    // Mostly small counts; sometimes one chunk exactly or a little more.
    int32_t size = static_cast<int32_t>(pick % 4097);
    // A pick of 0xF0000001 has the top four bits set and leaves 1 modulo 3, so it asks for one
    // byte more than a chunk.
    if ((pick >> 28) == 0xF) size = cx::kCryptdRandomChunkMax + static_cast<int32_t>(pick % 3);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[size > 0 ? size : 1]);
    int32_t got =
        entropy ? cx::CryptdGetEntropyBytes(buf.get(), size) : cx::CryptdGetRandomBytes(buf.get(), size, 0, 1000);
    if (size == 0) {
        check(got == 0, "zero bytes asked for, not zero given");
        return;
    }
    check(got == size || got < 0, "random bytes: a result that is neither the count nor a failure");
    Reply r = expected_reply();
    bool one_chunk = size <= cx::kCryptdRandomChunkMax;
    // A size over one chunk is expected to fail: every request gets the same scripted reply, whose
    // single count cannot match both a full chunk and the one or two bytes beyond it.
    bool good = one_chunk && r.framed && r.id == cx::CRYPTD_CTRL_CMD_ID_GET_RANDOM_BYTES_REQ + 1 &&
                r.result1 == static_cast<uint32_t>(size) && r.payload_len == static_cast<size_t>(size);
    check((got == size) == good, "random bytes: success does not match the reply");
    if (good)
        check(std::memcmp(buf.get(), r.payload, static_cast<size_t>(size)) == 0,
              "random bytes differ from the reply");
    if (one_chunk)
        check_request(cx::CRYPTD_CTRL_CMD_ID_GET_RANDOM_BYTES_REQ, static_cast<uint32_t>(size),
                      entropy ? cx::kCryptdRbgEntropy : 0, nullptr, 0);
}

void string_query(cx::fuzz::Reader &in) {
    size_t units = in.byte() % 64;
    std::u16string text;
    for (size_t i = 0; i < units; ++i) text.push_back(static_cast<char16_t>(in.byte() | in.byte() << 8));
    int32_t got = cx::CryptdStringQuery(text.c_str(), static_cast<uint32_t>(text.size()));
    Reply r = expected_reply();
    // Only the framing and the id decide whether this is an answer; a payload on the reply does
    // not matter. The first result word then picks the answer, zero meaning no. A bad reply must
    // give a different negative code, or callers would mistake a failure for a no.
    bool good = r.framed && r.id == cx::CRYPTD_CTRL_CMD_ID_STRING_QUERY_REQ + 1;
    if (good)
        check(got == (r.result1 == 0 ? cx::cryptd::kAnswerNo : cx::cryptd::kOk), "string query: wrong answer");
    else
        check(got < 0 && got != cx::cryptd::kAnswerNo, "string query: a bad reply was taken as an answer");
    // The payload is the text without its terminator at two bytes a unit, so 3 units make 6 bytes.
    check_request(cx::CRYPTD_CTRL_CMD_ID_STRING_QUERY_REQ, 0, 0, text.data(), text.size() * 2);
}

void configuration(cx::fuzz::Reader &in) {
    uint32_t selector = in.byte() % 11;
    uint32_t argument = in.u32();
    uint32_t capacity = in.byte();
    // The low bit doubles as the switch: a capacity of 200 passes no buffer at all, while 201
    // passes one of 201 bytes.
    bool with_buffer = (capacity & 1) != 0;
    std::vector<unsigned char> buf(capacity + 1);
    // The two distinct fill values expose a call that reports success but leaves a result
    // unwritten or swaps the two.
    uint32_t size = capacity, r1 = 0xAAAAAAAA, r2 = 0xBBBBBBBB;
    int32_t got =
        cx::CryptdConfigurationRequest(selector, argument, nullptr, 0, &r1, &r2,
                                       with_buffer ? buf.data() : nullptr, with_buffer ? &size : nullptr);
    // Most selectors travel under the general command; the ones below have their own, and both
    // verify selectors share one. The selector itself is still sent as the first parameter in
    // every case.
    uint32_t command = cx::CRYPTD_CTRL_CMD_ID_CONFIGURATION_REQ;
    if (selector == cx::kCryptdSelectorMutate) command = cx::CRYPTD_CTRL_CMD_ID_CONFIGURATION_MUTATE_STATE_REQ;
    if (selector == cx::kCryptdSelectorCommit)
        command = cx::CRYPTD_CTRL_CMD_ID_CONFIGURATION_COMMIT_MUTATION_STATE_REQ;
    if (selector == cx::kCryptdSelectorVerify || selector == cx::kCryptdSelectorVerifyAlt)
        command = cx::CRYPTD_CTRL_CMD_ID_CONFIGURATION_STATE_VERIFY_REQ;
    Reply r = expected_reply();
    // Without a buffer a payload of any length is acceptable. With one, a payload of 6 bytes for a
    // capacity of 5 must make the call fail rather than be cut.
    bool fits = !with_buffer || r.payload_len <= capacity;
    bool good = r.framed && fits && r.id == command + 1;
    check((got == cx::cryptd::kOk) == good, "configuration: success does not match the reply");
    if (good) {
        check(r1 == r.result1 && r2 == r.result2, "configuration: results differ from the reply");
        if (with_buffer) {
            check(size == r.payload_len, "configuration: payload length differs from the reply");
            check(r.payload_len == 0 || std::memcmp(buf.data(), r.payload, r.payload_len) == 0,
                  "configuration: payload differs from the reply");
        }
    }
    check_request(command, selector, argument, nullptr, 0);
}

void error_mode(cx::fuzz::Reader &in) {
    std::string message;
    size_t len = in.byte() % 64;
    for (size_t i = 0; i < len; ++i) message.push_back(static_cast<char>(in.byte()));
    // The text ends at its first zero byte, so the report can be shorter than the length drawn
    // above.
    int32_t got = cx::CryptdFipsEnterErrorMode(u"%hs", message.c_str());
    Reply r = expected_reply();
    bool good = r.framed && r.id == cx::CRYPTD_CTRL_CMD_ID_FIPS_ENTER_ERROR_MODE_REQ + 1;
    check((got == cx::cryptd::kOk) == good, "error report: success does not match the reply");
    if (!g_server_trusted) return;
    const std::vector<std::vector<unsigned char>> requests = seen_requests();
    check(requests.size() == 1, "not exactly one request per exchange");
    const std::vector<unsigned char> &req = requests[0];
    // Even an empty message carries a line feed and a terminator, two units of two bytes each,
    // hence the 4. In little-endian order the request therefore ends in the bytes 0A 00 00 00.
    check(req.size() >= cx::kPipeHeaderLen + 4 && req.size() % 2 == 0, "error report of a bad length");
    check(req[req.size() - 1] == 0 && req[req.size() - 2] == 0, "error report without its terminator");
    check(req[req.size() - 4] == '\n' && req[req.size() - 3] == 0, "error report without its line feed");
}

// Builds the reply: the raw rest of the input, or a header from it followed
// by a payload of a chosen length (so that well-formed and just-too-long
// replies are near), or no reply at all.
void script_reply(cx::fuzz::Reader &in) {
    // The caller must hold the script's lock. The low two bits choose raw bytes (0), a built reply
    // (1 or 2) or none (3), and the next two bits the payload length. A shape of 0x0D thus builds
    // a reply whose payload is one byte over the maximum.
    uint8_t shape = in.byte();
    g_script->reply = (shape & 3) != 3;
    g_script->bytes.clear();
    g_script->requests.clear();
    if ((shape & 3) == 0) {
        g_script->bytes.assign(in.rest(), in.rest() + in.left());
        return;
    }
    size_t payload_len;
    switch ((shape >> 2) & 3) {
        case 0:
            payload_len = in.u32() % 4097;
            break;
        case 1:
            payload_len = static_cast<size_t>(cx::kCryptdRandomChunkMax);
            break;
        case 2:
            payload_len = cx::kPipePayloadMax;
            break;
        default:
            payload_len = cx::kPipePayloadMax + 1;
            break;
    }
    for (int i = 0; i < 3; ++i) {
        uint32_t word = in.u32();
        unsigned char le[4];
        cx::put_le32(le, word);
        g_script->bytes.insert(g_script->bytes.end(), le, le + 4);
    }
    // The remaining input is repeated without being consumed: with 3 bytes left, a payload of 5
    // takes bytes 0, 1, 2, 0, 1. The test for an empty rest avoids a division by zero.
    for (size_t i = 0; i < payload_len; ++i)
        g_script->bytes.push_back(in.left() > 0 ? in.rest()[i % in.left()] : 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // This must come first, because the event and the pipe below are created in the runtime folder
    // it sets up.
    cx::fuzz::private_environment();
    g_script = new Script;
    g_server_trusted = runs_as_daemon_account();
    std::string ready = "Global\\" + cx::text::utf16_to_utf8(cx::os::pipe_last_component(cx::kCryptdPipeName));
    g_ready = new cx::os::named_event(cx::os::named_event::create(ready, true, true));
    check(static_cast<bool>(*g_ready), "cannot create the readiness event");
    uint32_t error = 0;
    // Ownership is given up on purpose: the detached thread is never joined and uses the server
    // until the process ends, so nothing may destroy it.
    g_server = cx::os::pipe_server::create(cx::kCryptdPipeName, 16, &error).release();
    check(g_server != nullptr, "cannot create the pipe");
    std::thread([] { g_server->run(1, answer, 2000); }).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cx::fuzz::Reader in(data, size);
    uint8_t call = in.byte() % 5;
    // The call's own arguments come first, the reply from what is left.
    constexpr size_t kArgBytes = 64;
    // In an input of 100 bytes, byte 0 picks the call, bytes 1 to 64 are arguments and the last 35
    // form the reply. An input with nothing left after the arguments reads a shape of 0 and
    // scripts an empty reply, which no call may accept.
    std::vector<uint8_t> args(in.rest(), in.rest() + (in.left() < kArgBytes ? in.left() : kArgBytes));
    in.skip(kArgBytes);
    {
        // The lock must be released before the call below: the server's callback takes it too, and
        // the client would wait for a reply that could not be produced.
        std::lock_guard<std::mutex> guard(g_script->mutex);
        script_reply(in);
    }
    cx::fuzz::Reader arg_in(args.data(), args.size());
    switch (call) {
        case 0:
            random_bytes(arg_in, false);
            break;
        case 1:
            random_bytes(arg_in, true);
            break;
        case 2:
            string_query(arg_in);
            break;
        case 3:
            configuration(arg_in);
            break;
        default:
            error_mode(arg_in);
            break;
    }
    return 0;
}
