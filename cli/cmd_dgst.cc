#include <openssl/evp.h>

#include <memory>

#include "commands.h"
#include "digest_table.h"
#include "io.h"

namespace cx::cli {
namespace {

struct DgstOptions {
    int digest = -1;
    std::vector<std::string> files;
};

// One line per input in the form of sha256sum: digest, two spaces, name.
int run_dgst(const DgstOptions &opt) {
    if (opt.digest < 0) {
        std::fprintf(stderr, "cxcrypt dgst: choose a digest, e.g. -sha256\n");
        return kExitUsage;
    }
    const DigestChoice &d = kDigests[static_cast<size_t>(opt.digest)];
    std::vector<std::string> files = opt.files.empty() ? std::vector<std::string>{"-"} : opt.files;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    int status = kExitOk;
    for (const std::string &name : files) {
        std::FILE *in = open_input(name);
        if (in == nullptr) {
            status = kExitFailure;
            continue;
        }
        // Init binds the algorithm; the Update and Final exports serve them all.
        bool ok = ctx != nullptr && d.init(ctx.get()) == 0;
        ok = for_each_chunk(in, [&](const unsigned char *p, size_t n) {
                 ok = ok && CypSha256Update(ctx.get(), p, static_cast<int32_t>(n)) == 0;
             }) && ok;
        close_stream(in);
        unsigned char md[EVP_MAX_MD_SIZE];
        uint32_t md_len = 0;
        if (!ok || CypSha256Final(ctx.get(), md, &md_len) != 0) {
            std::fprintf(stderr, "cxcrypt dgst: %s: cannot digest\n", name.c_str());
            status = kExitFailure;
            continue;
        }
        std::printf("%s  %s\n", to_hex(md, md_len).c_str(), name.c_str());
    }
    return status;
}

}  // namespace

void add_dgst_command(CLI::App &app) {
    auto opt = std::make_shared<DgstOptions>();
    CLI::App *cmd = app.add_subcommand(
        "dgst", "Message digest of files (standard input when none), printed like sha256sum");
    add_digest_flags(cmd, &opt->digest);
    cmd->add_option("files", opt->files, "files to digest");
    cmd->callback([opt] { set_exit_status(run_dgst(*opt)); });
}

}  // namespace cx::cli
