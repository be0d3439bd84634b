// cxcryptd's request handling: any request bytes, from a privileged or an
// unprivileged peer, get a well-framed answer or none.
#include <unistd.h>

#include <vector>

#include "daemon/internal.h"
#include "fuzz_support.h"
#include "platform/byte_order.h"

using cx::fuzz::check;

namespace {

// Initialization builds one generator that lives as long as the process, and each input gets a
// fresh Service over it, so generator state carries over between inputs but the service does not.
// The first input byte sets the circumstances and the rest is the request. Replies are then
// checked against the request's own words.
constexpr uint32_t kServiceUid = 4242;
cx::daemon::Drbg *g_drbg = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    cx::fuzz::private_environment();
    g_drbg = new cx::daemon::Drbg;
    check(g_drbg->instantiate(), "the daemon's generator does not instantiate");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the peer and whether the request arrived cut.
    uint8_t how = data[0];
    // The low two bits index this table and the next bit marks the cut: a first byte of 6 gives
    // uid 1000 and a truncated request.
    const uint32_t uids[] = {0, kServiceUid, 1000, static_cast<uint32_t>(getuid())};
    cx::os::pipe_peer peer{uids[how & 3], 1};
    bool truncated = (how & 4) != 0;
    const unsigned char *request = data + 1;
    size_t len = size - 1;

    cx::daemon::Service service(*g_drbg, kServiceUid);
    std::vector<unsigned char> reply;
    bool answered = service.handle(request, len, truncated, peer, reply);
    if (truncated || len < cx::kPipeHeaderLen || len > cx::kPipeMessageMax) {
        check(!answered, "a request the client could not frame was answered");
        return 0;
    }
    check(answered, "a framed request got no answer");
    check(reply.size() >= cx::kPipeHeaderLen && reply.size() <= cx::kPipeMessageMax, "reply of a bad size");
    uint32_t id = cx::get_le32(request);
    check(cx::get_le32(reply.data()) == id + 1, "reply id is not the request id plus one");
    if (id == cx::CRYPTD_CTRL_CMD_ID_GET_RANDOM_BYTES_REQ) {
        uint32_t count = cx::get_le32(reply.data() + 4);
        check(reply.size() == cx::kPipeHeaderLen + count, "random-byte reply length differs from its count");
        // A refusal may answer with a count of zero, but a partial count fails.
        check(count == 0 || count == cx::get_le32(request + 4), "random-byte reply of another count");
    } else {
        check(reply.size() == cx::kPipeHeaderLen, "a reply without payload carries bytes");
    }
    return 0;
}
