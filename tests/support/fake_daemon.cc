// The fake daemon's answers, the same on every system; fake_daemon_posix.cc
// and fake_daemon_win32.cc carry the messages.
#include "support/fake_daemon.h"

#include <chrono>

#include "platform/byte_order.h"
#include "platform/message_pipe.h"
#include "text/utf.h"

namespace cx::test {

std::string FakeDaemon::event_name(std::u16string_view pipe_name) {
    return "Global\\" + text::utf16_to_utf8(os::pipe_last_component(pipe_name));
}

// Request 4 with word1 = 3 gets word1 = 3 and the bytes 1, 8, 15; the byte at index 37 wraps from
// 260 to 4. The pattern is fixed, so a test can check what arrived. Other requests get word1 = 1
// and no payload.
FakeAction fake_good_reply(const FakeRequest &request) {
    FakeAction action;
    action.word0 = request.word0 + 1;
    if (request.word0 == 4) {
        action.word1 = request.word1;
        action.payload.resize(request.word1);
        for (size_t i = 0; i < action.payload.size(); ++i)
            action.payload[i] = static_cast<unsigned char>(i * 7 + 1);
    } else {
        action.word1 = 1;
    }
    return action;
}

std::vector<FakeRequest> FakeDaemon::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

std::optional<std::vector<unsigned char>> FakeDaemon::answer(const unsigned char *message, size_t len) {
    FakeRequest request;
    request.length = len;
    request.word0 = get_le32(message);
    request.word1 = get_le32(message + 4);
    request.word2 = get_le32(message + 8);
    request.payload.assign(message + 12, message + len);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Recorded before the script runs, so requests that get no reply are listed too. The lock
        // is released first: a slow script does not block requests(), and scripts may run on
        // several handler threads at once.
        requests_.push_back(request);
    }
    FakeAction action = script_(request);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(action.delay_ms);
    // Sleeps in 2 ms slices so that a long delay_ms does not hold up the destructor, which sets
    // stopping_ and then joins this thread.
    while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!action.reply || stopping_) return std::nullopt;
    if (action.raw) return *action.raw;
    std::vector<unsigned char> reply(12 + action.payload.size());
    put_le32(reply.data(), action.word0);
    put_le32(reply.data() + 4, action.word1);
    put_le32(reply.data() + 8, action.word2);
    std::copy(action.payload.begin(), action.payload.end(), reply.begin() + 12);
    return reply;
}

}  // namespace cx::test
