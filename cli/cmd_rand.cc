// cxcrypt rand N [-hex|-base64] [-out FILE]: N bytes from the library's
// process random source.
#include <openssl/evp.h>

#include <charconv>
#include <cstdint>
#include <memory>

#include "commands.h"
#include "cxcrypt.h"
#include "fips_mode.h"
#include "io.h"
#include "output_file.h"

namespace cx::cli {
namespace {

// The count stays text here so that run_rand can check the whole string itself and quote it in its
// own message.
struct rand_options {
    std::string count;
    bool hex = false;
    bool base64 = false;
    std::string out_path;
};

enum class output_form { kRaw, kHex, kBase64 };

// Writes bytes in the chosen form; base64 keeps its partial line between calls.
class rand_writer {
public:
    // The context is made for all three forms but started for base64 only. A failed allocation is
    // not reported here: write() and finish() return false for it when the form is base64.
    rand_writer(std::FILE *f, const std::string &name, output_form form)
        : f_(f), name_(name), form_(form), ctx_(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free) {
        if (form_ == output_form::kBase64 && ctx_ != nullptr) EVP_EncodeInit(ctx_.get());
    }

    // May be called any number of times, then finish() once. Raw and hex pass straight through;
    // base64 puts out whole lines only, and up to 47 bytes wait in the context for the next call.
    bool write(const unsigned char *p, size_t n) {
        switch (form_) {
            case output_form::kRaw:
                return put(p, n);
            case output_form::kHex: {
                std::string text = to_hex(p, n);
                return put(text.data(), text.size());
            }
            case output_form::kBase64: {
                if (ctx_ == nullptr) return false;
                // 64-character lines: at most n / 48 lines plus one more.
                std::vector<unsigned char> text((n / 48 + 2) * 65);
                // The spare lines leave room for a line completed from bytes held earlier and for
                // the NUL that EVP_EncodeUpdate adds. For n = 49152 the buffer has 1026 * 65 =
                // 66690 bytes, and 1024 lines take 66560 of them.
                int len = 0;
                if (EVP_EncodeUpdate(ctx_.get(), text.data(), &len, p, static_cast<int>(n)) != 1) return false;
                return put(text.data(), static_cast<size_t>(len));
            }
        }
        return false;
    }

    // Ends the text forms: hex gets its single line break, since write() adds none, even when N
    // was 0. Base64 gets the held bytes with their padding, and nothing when none are held.
    bool finish() {
        if (form_ == output_form::kHex) return put("\n", 1);
        if (form_ == output_form::kBase64) {
            if (ctx_ == nullptr) return false;
            unsigned char text[80];
            int len = 0;
            EVP_EncodeFinal(ctx_.get(), text, &len);
            return put(text, static_cast<size_t>(len));
        }
        return true;
    }

private:
    bool put(const void *p, size_t n) { return write_output(f_, p, n, name_); }

    std::FILE *f_;
    std::string name_;
    output_form form_;
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx_;
};

int run_rand(const rand_options &opt) {
    uint64_t total = 0;
    const char *end = opt.count.data() + opt.count.size();
    auto [ptr, ec] = std::from_chars(opt.count.data(), end, total);
    // from_chars stops at the first character it cannot use, so "10k" parses as 10 and is caught
    // only by ptr != end. A number beyond 64 bits is caught by ec.
    if (opt.count.empty() || ec != std::errc() || ptr != end) {
        print_error("N must be a number of bytes, not \"%s\"", opt.count.c_str());
        return kExitUsage;
    }
    // Random bytes are keys more often than not: for their owner alone.
    output_file file;
    if (!file.open(opt.out_path, output_privacy::kPrivate)) return kExitFailure;
    std::FILE *out = file.stream();
    std::string out_name = file.name() == "-" ? std::string() : file.name();
    rand_writer writer(out, out_name,
                       opt.hex      ? output_form::kHex
                       : opt.base64 ? output_form::kBase64
                                    : output_form::kRaw);

    // It is a multiple of 48 as well: a full chunk makes 1024 complete base64 lines, so only the
    // last chunk can leave a partial line for finish().
    constexpr int32_t kChunk = 48 * 1024;  // a multiple of the 32-byte block
    std::vector<unsigned char> buf(kChunk);
    int status = kExitOk;
    // For N = 100000 the passes take 49152, 49152 and 1696 bytes. N = 0 makes no pass, yet
    // finish() and commit() still run.
    for (uint64_t left = total; left > 0 && status == kExitOk;) {
        int32_t n = static_cast<int32_t>(std::min<uint64_t>(left, kChunk));
        // Less than the full count is a failure, and nothing of that chunk is written.
        if (CypGetRandomBytes(buf.data(), n) != n) {
            print_error("the random source failed its continuous test");
            status = kExitFailure;
        } else if (!writer.write(buf.data(), static_cast<size_t>(n)) ||
                   (file.direct() && !flush_output(out, out_name))) {
            status = kExitFailure;
        }
        left -= static_cast<uint64_t>(n);
    }
    // finish() has to come before commit(), or the last base64 line or the hex line break would be
    // missing from the committed file.
    if (status == kExitOk && (!writer.finish() || !file.commit())) status = kExitFailure;
    if (status == kExitOk) warn_if_daemon_refuses("cxcrypt rand");
    // Without commit() an old file stays whole.
    file.discard();
    return status;
}

}  // namespace

void add_rand_command(CLI::App &app) {
    auto opt = std::make_shared<rand_options>();
    CLI::App *cmd = app.add_subcommand("rand", "N random bytes from the library's random source");
    cmd->add_option("N", opt->count, "number of bytes")->required();
    CLI::Option *hex = cmd->add_flag("--hex", opt->hex, "print as hex digits");
    cmd->add_flag("--base64", opt->base64, "print as base64, 64 characters a line")->excludes(hex);
    cmd->add_option("--out", opt->out_path,
                    "output file (standard output by default), a new file readable by its owner only put in "
                    "place of an existing one once whole (see OUTPUT FILES in cxcrypt(1))");
    // The lambda holds its own share of opt, which therefore outlives this function and is still
    // there when the parser runs the callback.
    cmd->callback([opt] { set_exit_status(run_rand(*opt)); });
}

}  // namespace cx::cli
