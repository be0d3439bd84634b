// What cxcryptd answers: random bytes from its own DRBG, entropy from the
// kernel, the FIPS error mode, and a few configuration and string requests.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "daemon/internal.h"
#include "platform/byte_order.h"
#include "settings/internal.h"
#include "settings/registry.h"
#include "text/utf.h"

namespace cx::daemon {
namespace {

// Entropy for a reseed: a full security strength and half again.
constexpr size_t kReseedEntropyLen = 48;
// Passed without its terminating zero, so eight bytes go in. Every instance gets the same string,
// so it is the seed material that sets the instances apart.
constexpr char kPersonalization[] = "cxcryptd";

// UTF-16 little-endian text of a payload, up to its first zero unit.
std::u16string payload_text(const unsigned char *payload, size_t len) {
    std::u16string text;
    // Two bytes make one unit, so an odd last byte is dropped: five bytes give two units, and one
    // byte gives an empty string.
    for (size_t i = 0; i + 1 < len; i += 2) {
        char16_t unit = static_cast<char16_t>(payload[i] | payload[i + 1] << 8);
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

}  // namespace

// The contexts go before the method they were made from. Both calls accept null, so a
// half-finished instantiate() is cleaned up too. No lock is taken, so no thread may still be
// generating.
Drbg::~Drbg() {
    for (Instance &instance : instances_) EVP_RAND_CTX_free(instance.ctx);
    EVP_RAND_free(rand_);
}

// Read again at each reseed, so a changed interval takes hold when the next deadline is computed,
// not before. The 1440 it starts from is one day.
uint32_t Drbg::reseed_minutes() {
    CryptdRegConfig config{2, 1440};
    CryptdRegGetConfig(&config);
    return config.reseed_minutes;
}

// To be called once, before the first generate(): the pointers are overwritten without freeing
// earlier ones. It stops at the first instance that fails.
bool Drbg::instantiate() {
    rand_ = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
    if (rand_ == nullptr) return false;
    for (Instance &instance : instances_)
        if (!instantiate(instance)) return false;
    return true;
}

bool Drbg::instantiate(Instance &instance) {
    std::lock_guard<std::mutex> guard(instance.mutex);
    // With no parent context, OpenSSL seeds this generator from the operating system instead of
    // chaining it to a generator of its own.
    instance.ctx = EVP_RAND_CTX_new(rand_, nullptr);
    if (instance.ctx == nullptr) return false;
    char cipher[] = "AES-256-CTR";
    // The derivation function condenses entropy input of varying length; without it CTR-DRBG
    // demands input of exactly its seed length.
    int use_df = 1;
    // The array keeps pointers to cipher and use_df, so both must stay alive until the instantiate
    // call returns. Length 0 lets OpenSSL measure the string.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
        OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &use_df),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_RAND_instantiate(instance.ctx, 256, 0, reinterpret_cast<const unsigned char *>(kPersonalization),
                             sizeof kPersonalization - 1, params) != 1)
        return false;
    OSSL_PARAM query[] = {OSSL_PARAM_construct_size_t(OSSL_RAND_PARAM_MAX_REQUEST, &instance.max_request),
                          OSSL_PARAM_construct_end()};
    // The query writes straight into max_request. Zero is refused because the chunk loop in
    // generate_locked() would then never advance.
    if (EVP_RAND_CTX_get_params(instance.ctx, query) != 1 || instance.max_request == 0) return false;
    // An immediate reseed mixes in the daemon's own kernel entropy and sets the first deadline.
    return reseed_locked(instance);
}

bool Drbg::reseed_locked(Instance &instance) {
    unsigned char entropy[kReseedEntropyLen];
    bool ok = kernel_entropy(entropy, sizeof entropy) &&
              EVP_RAND_reseed(instance.ctx, 0, entropy, sizeof entropy, nullptr, 0) == 1;
    OPENSSL_cleanse(entropy, sizeof entropy);
    if (ok) instance.next_reseed = std::chrono::steady_clock::now() + std::chrono::minutes(reseed_minutes());
    return ok;
}

bool Drbg::generate_locked(Instance &instance, unsigned char *out, size_t len) {
    if (instance.ctx == nullptr || instance.max_request == 0) return false;
    // An overdue instance that cannot reseed yields nothing, rather than carrying on from its old
    // state.
    if (std::chrono::steady_clock::now() >= instance.next_reseed && !reseed_locked(instance)) return false;
    while (len > 0) {
        // OpenSSL refuses a request above the limit, so longer ones are split: with a limit of
        // 65536, 100000 bytes are drawn as 65536 and then 34464. If a later chunk fails, the
        // earlier ones are already in out, and the caller must discard them.
        size_t n = len < instance.max_request ? len : instance.max_request;
        if (EVP_RAND_generate(instance.ctx, out, n, 256, 0, nullptr, 0) != 1) return false;
        out += n;
        len -= n;
    }
    return true;
}

bool Drbg::generate(unsigned char *out, size_t len) {
    // Drawn once per thread, on its first call, so threads start at different instances and seldom
    // compete for the same mutex.
    thread_local unsigned slot = next_slot_.fetch_add(1);
    for (unsigned i = 0; i < kInstances; ++i) {
        Instance &instance = instances_[(slot + i) % kInstances];
        // A busy instance is skipped, not waited for. Were there four instances, a thread with
        // slot 5 would try 1, 2, 3 and then 0.
        std::unique_lock<std::mutex> guard(instance.mutex, std::try_to_lock);
        if (guard.owns_lock()) return generate_locked(instance, out, len);
    }
    // All were busy, so the thread blocks on its own starting instance, which spreads the waiting
    // threads over the instances.
    Instance &own = instances_[slot % kInstances];
    std::lock_guard<std::mutex> guard(own.mutex);
    return generate_locked(own, out, len);
}

std::string format_log_text(const char *format, va_list args) {
    char small[512];
    va_list again;
    // The first vsnprintf uses up args, so the second pass for long text needs its own copy.
    va_copy(again, args);
    int len = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    // Up to 511 characters fit beside the terminating zero. A longer result is formatted again at
    // its exact size, and a formatting error leaves the text empty.
    if (len >= 0 && static_cast<size_t>(len) < sizeof small) {
        text.assign(small, static_cast<size_t>(len));
    } else if (len > 0) {
        text.resize(static_cast<size_t>(len) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(len));
    }
    va_end(again);
    // Escaping comes after formatting, so that line breaks and control bytes brought in by the
    // arguments are caught as well.
    return escape_log_text(text);
}

// Produces text that stays on one log line. A backslash is doubled, so a literal backslash
// followed by n in the input cannot be confused with an escaped line feed.
std::string escape_log_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape_byte = [&](unsigned char byte) {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    };
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            if (c == '\\') out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else
                escape_byte(c);
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence (no overlong form, surrogate or value
        // past U+10FFFF) passes unless it is a C1 control; anything else is
        // escaped a byte at a time.
        size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        // Keeps the payload bits of the lead byte. For C3 A9 that is 3, and the loop makes it 3 <<
        // 6 | 0x29 = 0xE9.
        uint32_t code = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
        // A sequence cut off by the end of the text is rejected here, before the loop could read
        // past it.
        bool ok = len != 0 && i + len <= text.size();
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            ok = (next & 0xc0) == 0x80;
            code = code << 6 | (next & 0x3f);
        }
        // E0 80 AF decodes to 0x2F and is overlong, ED A0 80 gives the surrogate 0xD800, and C2 9B
        // gives the C1 control 0x9B. Two-byte overlong forms need no test, since leads C0 and C1
        // already got length 0.
        ok = ok && !(len == 3 && code < 0x800) && !(len == 4 && (code < 0x10000 || code > 0x10ffff)) &&
             !(code >= 0xd800 && code <= 0xdfff) && !(code >= 0x80 && code <= 0x9f);
        if (!ok) {
            escape_byte(c);
            // Only the lead byte is consumed, so a valid character right after a broken sequence
            // is still recognised.
            ++i;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

void put_reply(std::vector<unsigned char> &reply, uint32_t id, uint32_t result1, uint32_t result2,
               size_t payload_len) {
    // Replaces whatever the vector held and zeroes the payload area, which the caller fills
    // afterwards. A refusal written over a longer reply therefore shrinks it to the bare header.
    reply.assign(kPipeHeaderLen + payload_len, 0);
    put_le32(reply.data(), id);
    put_le32(reply.data() + 4, result1);
    put_le32(reply.data() + 8, result2);
}

Service::Service(Drbg &drbg, uint32_t daemon_uid) : drbg_(drbg), daemon_uid_(daemon_uid) {
    watcher_ = std::thread([this] { watch_store(); });
    recorder_ = std::thread([this] { write_records(); });
}

Service::~Service() {
    {
        std::lock_guard<std::mutex> guard(watch_mutex_);
        watch_stop_ = true;
    }
    watch_wake_.notify_all();
    {
        std::lock_guard<std::mutex> guard(record_mutex_);
        record_stop_ = true;
    }
    record_wake_.notify_all();
    record_done_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    if (recorder_.joinable()) recorder_.join();
}

void Service::load_error_mode() {
    std::string why;
    if (os::reg_check_hive(&why) == os::reg_status::kCorrupt) {
        log_line(
            "settings store %s is malformed (%s): it reads as empty, so every setting takes its default, "
            "and the FIPS error mode cannot be recorded",
            os::reg_hive_path().c_str(), why.c_str());
    } else {
        os::reg_key *key = nullptr;
        if (os::reg_open_key(os::reg_hklm(), u"software\\Brisane\\Calyxo", os::kRegQueryValue, &key) ==
            os::reg_status::kNotFound)
            log_line(
                "settings store %s is missing or holds no settings of the library: every setting takes its "
                "default",
                os::reg_hive_path().c_str());
        os::reg_close_key(key);
    }
    bool on = false;
    bool read = FipsRegReadErrorMode(&on) == settings::kRead;
    bool now;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A store that cannot be read says nothing: the mode stays as it is.
        if (read) {
            stored_error_mode_ = on;
            error_mode_ = on;
        }
        now = error_mode_;
    }
    if (!now) drop_pending_record();
    wake_watcher();
}

bool Service::poll_store_locked() {
    bool stored = false;
    // A missing, malformed or unreadable store is no one clearing the mode.
    if (FipsRegReadErrorMode(&stored) != settings::kRead) return false;
    bool left = error_mode_ && stored_error_mode_ && !stored;
    if (left) error_mode_ = false;
    stored_error_mode_ = stored;
    return left;
}

void Service::wake_watcher() {
    // Taken so that the wake cannot fall between the watcher's look at the
    // mode and its sleep.
    { std::lock_guard<std::mutex> guard(watch_mutex_); }
    watch_wake_.notify_all();
}

void Service::watch_store() {
    std::unique_lock<std::mutex> lock(watch_mutex_);
    for (;;) {
        // Outside the mode nothing is read and nothing wakes the thread:
        // entering the mode wakes it.
        watch_wake_.wait(lock, [this] { return watch_stop_ || in_error_mode(); });
        if (watch_wake_.wait_for(lock, kErrorModePoll, [this] { return watch_stop_; })) return;
        if (!in_error_mode()) continue;
        lock.unlock();
        bool left;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            left = poll_store_locked();
        }
        if (left) {
            drop_pending_record();
            log_line(
                "FIPS error mode left: \"ErrorMode\" was cleared in the settings store; random-byte "
                "requests are served again");
        }
        lock.lock();
    }
}

bool Service::record(const std::u16string &message, bool wait) {
    std::unique_lock<std::mutex> lock(record_mutex_);
    pending_record_ = message;
    uint64_t mine = ++records_asked_;
    record_wake_.notify_all();
    if (!wait) return false;
    record_done_.wait_for(lock, kRecordWait, [&] { return records_done_ >= mine || record_stop_; });
    return records_done_ >= mine && last_record_ok_;
}

void Service::drop_pending_record() {
    std::lock_guard<std::mutex> guard(record_mutex_);
    pending_record_.reset();
}

void Service::write_records() {
    std::unique_lock<std::mutex> lock(record_mutex_);
    auto next_write = std::chrono::steady_clock::time_point{};
    bool failing = false;
    for (;;) {
        record_wake_.wait(lock, [this] { return record_stop_ || pending_record_.has_value(); });
        if (record_stop_) return;
        // Reports that come before the interval is over share one write.
        if (record_wake_.wait_until(lock, next_write, [this] { return record_stop_; })) return;
        if (!pending_record_) continue;
        std::u16string message = std::move(*pending_record_);
        pending_record_.reset();
        uint64_t taken = records_asked_;
        lock.unlock();
        // Outside every lock of the request path: a store lock held by
        // another writer stalls this thread alone, for the lock's bound.
        bool ok = false;
        if (in_error_mode()) {
            std::u16string stored;
            ok = (FipsRegIsErrorMode() != 0 && FipsRegGetErrorModeMessage(&stored) && stored == message) ||
                 FipsRegSetErrorMode(message.c_str()) == settings::kWritten;
            if (ok) {
                std::lock_guard<std::mutex> guard(mutex_);
                stored_error_mode_ = true;
            }
            if (!ok && !failing)
                log_line(
                    "cannot record the FIPS error mode in the settings store %s: it is tried again every "
                    "second while the mode lasts",
                    os::reg_hive_path().c_str());
            else if (ok && failing)
                log_line("FIPS error mode recorded in the settings store %s", os::reg_hive_path().c_str());
            failing = !ok;
        }
        lock.lock();
        next_write = std::chrono::steady_clock::now() + kRecordInterval;
        records_done_ = taken;
        last_record_ok_ = ok;
        if (!ok && in_error_mode() && !pending_record_) pending_record_ = std::move(message);
        record_done_.notify_all();
    }
}

bool Service::take_report(uint32_t uid, bool account_mode, uint64_t *unlogged) {
    std::lock_guard<std::mutex> guard(accounts_mutex_);
    auto now = std::chrono::steady_clock::now();
    Account *account = nullptr;
    try {
        auto [it, fresh] = accounts_.try_emplace(uid);
        account = &it->second;
        if (fresh) account->refilled = now;
    } catch (...) {
        return false;
    }
    std::chrono::duration<double> elapsed = now - account->refilled;
    account->tokens = std::min(kReportBurst, account->tokens + elapsed.count() * kReportsPerSecond);
    account->refilled = now;
    if (account_mode && !account->error_mode) {
        account->error_mode = true;
        account_modes_.fetch_add(1);
    }
    if (account->tokens < 1) {
        ++account->unlogged;
        return false;
    }
    account->tokens -= 1;
    *unlogged = std::exchange(account->unlogged, 0);
    return true;
}

void Service::leave_account_modes() {
    std::vector<uint32_t> left;
    {
        std::lock_guard<std::mutex> guard(accounts_mutex_);
        for (auto &[uid, account] : accounts_) {
            if (!account.error_mode) continue;
            account.error_mode = false;
            try {
                left.push_back(uid);
            } catch (...) {
            }
        }
        account_modes_ = 0;
    }
    for (uint32_t uid : left) log_line("FIPS error mode of uid %u left: its requests are served again", uid);
}

bool Service::in_error_mode() const { return error_mode_.load(); }

bool Service::in_error_mode(uint32_t uid) const {
    if (error_mode_.load()) return true;
    if (account_modes_.load() == 0) return false;
    std::lock_guard<std::mutex> guard(accounts_mutex_);
    auto it = accounts_.find(uid);
    return it != accounts_.end() && it->second.error_mode;
}

std::string Service::settings_text() const {
    // Read afresh: the cached FIPS setting would hide a change since start.
    uint32_t fips = 0;
    bool fips_read = FipsRegGetEnabled(&fips) != 0;
    CryptdRegConfig config{2, 1440};
    bool config_read = CryptdRegGetConfig(&config) != 0;
    char text[256];
    std::snprintf(text, sizeof text,
                  "FIPS setting %s, FIPS error mode %s, daemon settings %s enabled=%u EntropyTokenMode=%u "
                  "DrbgReseedMinutes=%u",
                  !fips_read  ? "absent"
                  : fips != 0 ? "on"
                              : "off",
                  in_error_mode() ? "on" : "off",
                  config_read ? "stored:" : "absent, defaults:", CryptdRegGetEnabled(), config.entropy_token_mode,
                  config.reseed_minutes);
    return text;
}

void Service::reload() {
    bool was = in_error_mode();
    load_error_mode();
    leave_account_modes();
    bool now = in_error_mode();
    log_line("settings re-read: %s%s", settings_text().c_str(),
             was == now ? ""
             : now      ? " (FIPS error mode entered)"
                        : " (FIPS error mode left)");
}

bool Service::handle(const unsigned char *request, size_t len, bool truncated, const os::pipe_peer &peer,
                     std::vector<unsigned char> &reply) {
    // A request the client could not have framed gets no answer.
    if (truncated || len < kPipeHeaderLen || len > kPipeMessageMax) return false;
    uint32_t id = get_le32(request);
    uint32_t param1 = get_le32(request + 4);
    uint32_t param2 = get_le32(request + 8);
    const unsigned char *payload = request + kPipeHeaderLen;
    size_t payload_len = len - kPipeHeaderLen;
    switch (id) {
        case CRYPTD_CTRL_CMD_ID_GET_RANDOM_BYTES_REQ:
            random_bytes(param1, param2, peer, reply);
            break;
        case CRYPTD_CTRL_CMD_ID_FIPS_ENTER_ERROR_MODE_REQ:
            enter_error_mode(payload, payload_len, peer, reply);
            break;
        case CRYPTD_CTRL_CMD_ID_STRING_QUERY_REQ:
            string_query(payload, payload_len, peer, reply);
            break;
        case CRYPTD_CTRL_CMD_ID_CONFIGURATION_REQ:
        case CRYPTD_CTRL_CMD_ID_CONFIGURATION_MUTATE_STATE_REQ:
        case CRYPTD_CTRL_CMD_ID_CONFIGURATION_COMMIT_MUTATION_STATE_REQ:
        case CRYPTD_CTRL_CMD_ID_CONFIGURATION_STATE_VERIFY_REQ:
            configuration(id, param1, param2, peer, reply);
            break;
        default:
            put_reply(reply, id + 1, 0, kRefusedUnknownRequest);
            break;
    }
    return true;
}

void Service::random_bytes(uint32_t count, uint32_t options, const os::pipe_peer &peer,
                           std::vector<unsigned char> &reply) {
    uint32_t id = CRYPTD_CTRL_CMD_ID_GET_RANDOM_BYTES_REQ + 1;
    if (in_error_mode(peer.uid)) return put_reply(reply, id, 0, kRefusedErrorMode);
    if (count == 0 || count > static_cast<uint32_t>(kCryptdRandomChunkMax) ||
        (options != kRbgGenerator && options != kCryptdRbgEntropy))
        return put_reply(reply, id, 0, kRefusedBadArgument);
    put_reply(reply, id, count, 0, count);
    unsigned char *out = reply.data() + kPipeHeaderLen;
    bool ok = options == kCryptdRbgEntropy ? kernel_entropy(out, count) : drbg_.generate(out, count);
    if (!ok) {
        OPENSSL_cleanse(out, count);
        log_line("%s failed", options == kCryptdRbgEntropy ? "entropy" : "generator");
        put_reply(reply, id, 0, kRefusedFailed);
    }
}

void Service::enter_error_mode(const unsigned char *payload, size_t len, const os::pipe_peer &peer,
                               std::vector<unsigned char> &reply) {
    constexpr uint32_t id = CRYPTD_CTRL_CMD_ID_FIPS_ENTER_ERROR_MODE_REQ + 1;
    std::u16string message = payload_text(payload, len);
    // The report's closing line feed is not part of the recorded message.
    while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r')) message.pop_back();
    // Any local account may send a report; only the machine's own accounts
    // speak for the machine. Another account's report stops that account
    // alone, and nothing of it reaches the store.
    bool privileged = account_is_privileged(peer.uid, daemon_uid_);
    uint64_t unlogged = 0;
    bool logged = take_report(peer.uid, !privileged, &unlogged);
    std::string text = text::utf16_to_utf8(message);
    char more[96] = "";
    if (unlogged != 0)
        std::snprintf(more, sizeof more, "; %llu earlier reports of this account were not logged",
                      static_cast<unsigned long long>(unlogged));
    if (!privileged) {
        if (logged)
            log_line("FIPS error mode entered for uid %u alone (reported by uid %u, pid %u%s): %s", peer.uid,
                     peer.uid, peer.pid, more, text.c_str());
        return put_reply(reply, id, 0, kRefusedNotPrivileged);
    }
    bool entered, stored;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        entered = !error_mode_.exchange(true);
        stored = stored_error_mode_;
    }
    wake_watcher();
    bool recorded = stored;
    if (logged || entered) {
        recorded = record(message, true);
        log_line("FIPS error mode entered%s (reported by uid %u, pid %u%s): %s", recorded ? "" : " (not recorded)",
                 peer.uid, peer.pid, more, text.c_str());
    } else if (!stored) {
        // Past its rate an account's reports are neither logged nor waited
        // for one by one; a mode not yet recorded still gets its record.
        record(message, false);
    }
    put_reply(reply, id, recorded ? 1 : 0, recorded ? 0 : kRefusedFailed);
}

void Service::configuration(uint32_t id, uint32_t selector, uint32_t argument, const os::pipe_peer &peer,
                            std::vector<unsigned char> &reply) {
    uint32_t reply_id = id + 1;
    if (id == CRYPTD_CTRL_CMD_ID_CONFIGURATION_REQ) {
        if (selector == kSelectorStatus) return put_reply(reply, reply_id, 1, in_error_mode(peer.uid) ? 1 : 0);
        if (selector == kSelectorGeneratorConfig) {
            CryptdRegConfig config{2, 1440};
            CryptdRegGetConfig(&config);
            return put_reply(reply, reply_id, config.entropy_token_mode, config.reseed_minutes);
        }
        return put_reply(reply, reply_id, 0, kRefusedBadArgument);
    }
    // The other configuration requests change or inspect machine state.
    if (!account_is_privileged(peer.uid, daemon_uid_)) return put_reply(reply, reply_id, 0, kRefusedNotPrivileged);
    // Not under the error mode's lock: a store write waits on the store's
    // own lock, for its bound.
    std::lock_guard<std::mutex> guard(staged_mutex_);
    switch (id) {
        case CRYPTD_CTRL_CMD_ID_CONFIGURATION_MUTATE_STATE_REQ:
            // Stages the daemon settings' "enabled" value for the commit.
            staged_enabled_ = argument;
            return put_reply(reply, reply_id, 1, argument);
        case CRYPTD_CTRL_CMD_ID_CONFIGURATION_COMMIT_MUTATION_STATE_REQ:
            if (!staged_enabled_) return put_reply(reply, reply_id, 0, kRefusedNothingStaged);
            if (CryptdRegSetEnabled(*staged_enabled_) != settings::kWritten)
                return put_reply(reply, reply_id, 0, kRefusedFailed);
            staged_enabled_.reset();
            return put_reply(reply, reply_id, 1, 0);
        default: {
            // Verify: does the stored value equal the argument?
            uint32_t stored = CryptdRegGetEnabled();
            return put_reply(reply, reply_id, stored == argument ? 1 : 0, stored);
        }
    }
}

void Service::string_query(const unsigned char *payload, size_t len, const os::pipe_peer &peer,
                           std::vector<unsigned char> &reply) {
    std::u16string text = payload_text(payload, len);
    bool yes = text == kErrorModeQuery && in_error_mode(peer.uid);
    for (const char16_t *name : kCapabilities) yes = yes || text == name;
    put_reply(reply, CRYPTD_CTRL_CMD_ID_STRING_QUERY_REQ + 1, yes ? 1 : 0, 0);
}

}  // namespace cx::daemon
