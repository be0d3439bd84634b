#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "commands.h"
#include "cxcrypt.h"
#include "io.h"
#include "output_file.h"

namespace cx::cli {
namespace {

struct enc_options {
    bool encrypt = true;
    bool cbc = true;
    bool iv_set = false;
    int32_t key_bits = 0;
    std::string key_hex, iv_hex, in_path, out_path;
};

int32_t init(EVP_CIPHER_CTX *ctx, const enc_options &opt, const byte_vector &key, const byte_vector &iv) {
    if (opt.cbc)
        return opt.encrypt ? CypAesCbcEncryptInit(ctx, key.data(), opt.key_bits, iv.data())
                           : CypAesCbcDecryptInit(ctx, key.data(), opt.key_bits, iv.data());
    return opt.encrypt ? CypAesEcbEncryptInit(ctx, key.data(), opt.key_bits)
                       : CypAesEcbDecryptInit(ctx, key.data(), opt.key_bits);
}

#ifdef _WIN32
// tmpfile() makes its file in the root of the current drive, where a user
// may not write: the user's own temp folder instead, the file removed when
// closed.
std::FILE *holding_file() {
    wchar_t dir[MAX_PATH + 1], path[MAX_PATH + 1];
    DWORD len = GetTempPathW(MAX_PATH + 1, dir);
    if (len == 0 || len > MAX_PATH || GetTempFileNameW(dir, L"cxe", 0, path) == 0) {
        errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
        return nullptr;
    }
    std::FILE *f = _wfopen(path, L"w+bTD");
    if (f == nullptr) {
        int error = errno;
        DeleteFileW(path);
        errno = error;
    }
    return f;
}
#else
std::FILE *holding_file() { return std::tmpfile(); }
#endif

// The library deals in whole blocks and never pads, so neither does this
// command: an input that is not a multiple of 16 bytes is refused rather than
// silently cut, and the output file then does not appear.
int run_enc(const enc_options &opt) {
    if (opt.key_bits == 0) {
        print_error("choose a cipher, e.g. -aes-256-cbc");
        return kExitUsage;
    }
    std::string why;
    std::optional<byte_vector> key = parse_hex(opt.key_hex, &why);
    if (!key || key->size() * 8 != static_cast<size_t>(opt.key_bits)) {
        if (key) why = std::to_string(opt.key_hex.size()) + " given";
        print_error("-K must be %d hex digits: %s", opt.key_bits / 4, why.c_str());
        if (key && !key->empty()) OPENSSL_cleanse(key->data(), key->size());
        return kExitUsage;
    }
    std::optional<byte_vector> iv = byte_vector(16);
    if (opt.cbc) {
        iv = parse_hex(opt.iv_hex, &why);
        if (iv && iv->size() != 16) why = std::to_string(opt.iv_hex.size()) + " given";
        if (!iv || iv->size() != 16) {
            print_error("CBC needs -iv of 32 hex digits: %s", opt.iv_set ? why.c_str() : "none given");
            OPENSSL_cleanse(key->data(), key->size());
            return kExitUsage;
        }
    } else if (opt.iv_set) {
        std::fprintf(stderr, "cxcrypt: warning: ECB takes no IV; -iv is ignored\n");
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&CYP_EVP_CIPHER_CTX_free)> ctx(CYP_EVP_CIPHER_CTX_new(),
                                                                            CYP_EVP_CIPHER_CTX_free);
    bool ok = ctx != nullptr && init(ctx.get(), opt, *key, *iv) == 0;
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) {
        print_error("cannot set up the cipher");
        return kExitFailure;
    }
    std::FILE *in = open_input(opt.in_path);
    if (in == nullptr) return kExitFailure;
    std::unique_ptr<std::FILE, void (*)(std::FILE *)> in_guard(in, close_stream);
    // A file's length is known before anything is written.
    struct stat st {};
    bool length_known = fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode);
    if (length_known && st.st_size % 16 != 0) {
        print_error("input is %lld bytes, not a whole number of 16-byte blocks; nothing was written",
                    static_cast<long long>(st.st_size));
        return kExitFailure;
    }
    output_file out;
    if (!out.open(opt.out_path, output_privacy::kPublic, in, opt.in_path)) return kExitFailure;
    // Output written through (standard output, a pipe) cannot be taken back:
    // from an input of unknown length it waits in a file of this process
    // alone until the input proved whole.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> spool(nullptr, std::fclose);
    if (out.direct() && !length_known) {
        spool.reset(holding_file());
        if (spool == nullptr) {
            print_error("cannot make a file to hold the output: %s", std::strerror(errno));
            return kExitFailure;
        }
    }
    std::FILE *sink = spool != nullptr ? spool.get() : out.stream();
    std::string sink_name = spool != nullptr ? "(the output's holding file)" : out.name();

    byte_vector block(64 * 1024 + 16);
    uint64_t total = 0;
    bool write_ok = true;
    // Init fixed mode and direction; the Update exports of one direction are one operation.
    bool read_ok = for_each_chunk(in, [&](const unsigned char *p, size_t n) {
        int32_t written = 0;
        total += n;
        ok = ok &&
             (opt.encrypt
                  ? CypAesCbcEncryptUpdate(ctx.get(), block.data(), &written, p, static_cast<int32_t>(n))
                  : CypAesCbcDecryptUpdate(ctx.get(), block.data(), &written, p, static_cast<int32_t>(n))) == 0;
        write_ok = write_ok && ok && write_output(sink, block.data(), static_cast<size_t>(written), sink_name) &&
                   (!out.direct() || spool != nullptr || flush_output(sink, sink_name));
    });
    int read_errno = errno;
    CypAesCbcEncryptFinal(ctx.get());
    OPENSSL_cleanse(block.data(), block.size());
    if (!read_ok) {
        errno = read_errno;
        print_read_error(opt.in_path);
        return kExitFailure;
    }
    if (!ok) {
        print_error("the cipher failed");
        return kExitFailure;
    }
    if (total % 16 != 0) {
        print_error("input is %llu bytes, not a whole number of 16-byte blocks; nothing was written",
                    static_cast<unsigned long long>(total));
        return kExitFailure;
    }
    // A failed direct write was reported as it happened; commit() reports
    // its own failures, a write to the temporary file's among them.
    if (!write_ok && out.direct()) return kExitFailure;
    if (spool != nullptr) {
        if (!flush_output(sink, sink_name) || std::fseek(sink, 0, SEEK_SET) != 0) return kExitFailure;
        bool copied = true;
        bool spool_read = for_each_chunk(sink, [&](const unsigned char *p, size_t n) {
            copied =
                copied && write_output(out.stream(), p, n, out.name()) && flush_output(out.stream(), out.name());
        });
        if (!spool_read) {
            print_error("the output's holding file cannot be read: %s", std::strerror(errno));
            return kExitFailure;
        }
        if (!copied) return kExitFailure;
    }
    return out.commit() ? kExitOk : kExitFailure;
}

void add_enc_command(CLI::App &app, bool encrypt) {
    auto opt = std::make_shared<enc_options>();
    opt->encrypt = encrypt;
    CLI::App *cmd = app.add_subcommand(
        encrypt ? "enc" : "dec",
        std::string(encrypt ? "Encrypt" : "Decrypt") +
            " with AES in ECB or CBC mode. Whole 16-byte blocks only, as the library works: "
            "no padding is added or removed, and input that is not a multiple of 16 bytes is refused.");
    for (int bits : {128, 192, 256}) {
        for (bool cbc : {true, false}) {
            std::string name = "--aes-" + std::to_string(bits) + (cbc ? "-cbc" : "-ecb");
            cmd->add_flag_callback(
                   name,
                   [opt, bits, cbc] {
                       opt->key_bits = bits;
                       opt->cbc = cbc;
                   },
                   "AES-" + std::to_string(bits) + (cbc ? " in CBC mode" : " in ECB mode"))
                ->trigger_on_parse();
        }
    }
    // As openssl enc: -e and -d choose the direction whatever the command's
    // name (the last one given counts), and -nopad is what happens anyway.
    cmd->add_flag_callback(
           "-e", [opt] { opt->encrypt = true; }, "encrypt")
        ->trigger_on_parse();
    cmd->add_flag_callback(
           "-d", [opt] { opt->encrypt = false; }, "decrypt")
        ->trigger_on_parse();
    cmd->add_flag_callback(
        "--nopad", [] {}, "no padding (always so; accepted for openssl enc command lines)");
    cmd->add_option("-K", opt->key_hex, "key as hex digits")->required();
    cmd->add_option_function<std::string>(
        "--iv",
        [opt](const std::string &v) {
            opt->iv_hex = v;
            opt->iv_set = true;
        },
        "CBC initialisation vector as 32 hex digits (ECB takes none)");
    cmd->add_option("--in", opt->in_path, "input file (standard input when absent)");
    cmd->add_option("--out", opt->out_path,
                    "output file (standard output when absent); written whole or not at all (see OUTPUT FILES "
                    "in cxcrypt(1))");
    cmd->callback([opt] { set_exit_status(run_enc(*opt)); });
}

}  // namespace

void add_enc_commands(CLI::App &app) {
    add_enc_command(app, true);
    add_enc_command(app, false);
}

}  // namespace cx::cli
