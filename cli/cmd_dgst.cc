// cxcrypt dgst [DIGEST] [FILE...]: sums printed and checked as sha256sum
// prints and checks them (SHA-256 when no digest is named, as openssl dgst).
#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include "commands.h"
#include "digest_table.h"
#include "io.h"

namespace cx::cli {
namespace {

// Hashes files and prints their sums, or reads sum lines back and compares them with fresh hashes.
// The command's flags fill one dgst_options, which run_dgst turns into either print_sums or a
// check_file call per list. Both modes hash through digest_stream, with the digest given as an
// index into kDigests. What one mode prints, the other must parse, so escape_name and unescape
// have to change together, as do the line formats in print_sums and parse_check_line. Failures of
// single files are gathered into the exit status and do not stop the run.
constexpr size_t kDefaultDigest = 1;  // SHA-256
// Ties the index to the table: reordering kDigests breaks the build instead of silently changing
// the default.
static_assert(std::string_view(kDigests[kDefaultDigest].option) == "sha256");

struct dgst_options {
    // Index into kDigests; -1 means no digest was named, and users of the field then fall back to
    // kDefaultDigest.
    int digest = -1;
    std::vector<std::string> files;
    bool check = false;
    bool tag = false;
    bool quiet = false;
    bool status_only = false;
    bool strict = false;
    bool warn = false;
    bool ignore_missing = false;
};

sum_result digest_stream(const digest_choice &d, std::FILE *in, std::string *hex) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Init binds the algorithm; the Update and Final exports serve them all.
    bool ok = ctx != nullptr && d.init(ctx.get()) == 0;
    // The callback cannot stop the reading, so after a failed init or update the remaining chunks
    // are read and skipped. A read error therefore still shows and takes precedence over a library
    // failure; hex is written only on kOk.
    bool read_ok = for_each_chunk(in, [&](const unsigned char *p, size_t n) {
        ok = ok && CypSha256Update(ctx.get(), p, static_cast<int32_t>(n)) == 0;
    });
    if (!read_ok) return sum_result::kReadError;
    unsigned char md[EVP_MAX_MD_SIZE];
    uint32_t md_len = 0;
    if (!ok || CypSha256Final(ctx.get(), md, &md_len) != 0) return sum_result::kFailed;
    *hex = to_hex(md, md_len);
    return sum_result::kOk;
}

// A name as a sum line or a check result shows it, with the characters that
// would break the line escaped.
std::string escape_name(std::string_view name, bool carriage_return) {
    // Backslash is doubled in every case, otherwise an escaped newline could not be told from a
    // backslash followed by n. A carriage return passes unchanged unless asked for.
    std::string out;
    for (char c : name) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r' && carriage_return) {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// With carriage_return set, a backslash, newline or carriage return calls for escaping; without it
// only a newline does. A name such as a\b is thus escaped in a sum line but shown as it is in a
// check result.
bool needs_escape(std::string_view name, bool carriage_return) {
    return name.find_first_of(carriage_return ? "\\\n\r" : "\n") != std::string_view::npos;
}

// --- check mode ---

struct check_line {
    // Index into kDigests, valid once parse_check_line has returned true; hex is then lower case
    // and of that digest's length, and name is unescaped and not empty.
    size_t digest;
    std::string hex;
    std::string name;
};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reverses escape_name. A lone backslash at the end or an unknown escape gives false, and out then
// holds only the part decoded so far.
bool unescape(std::string_view in, std::string *out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out->push_back(in[i]);
            continue;
        }
        if (++i == in.size()) return false;
        switch (in[i]) {
            case '\\':
                out->push_back('\\');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            default:
                return false;
        }
    }
    return true;
}

// Two digits per byte: 32 bytes of SHA-256 make 64.
size_t hex_len(size_t digest) { return kDigests[digest].md_len * 2; }

// "HEX  NAME", "HEX *NAME" or "LABEL (NAME) = HEX", the name escaped when
// the line starts with '\'. A tag chooses the digest unless one was named.
bool parse_check_line(std::string_view line, int chosen, check_line *out) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The marker stands before the label or the digits, so it has to go before either form is
    // matched.
    bool escaped = !line.empty() && line.front() == '\\';
    if (escaped) line.remove_prefix(1);
    std::string_view name;
    out->digest = chosen < 0 ? kDefaultDigest : static_cast<size_t>(chosen);
    bool tagged = false;
    for (size_t i = 0; i < kDigests.size() && !tagged; ++i) {
        std::string tag = std::string(kDigests[i].label) + " (";
        // The last ") = " ends the name, so a name may contain that text itself: "SHA256 (a) = b)
        // = HEX" yields "a) = b".
        size_t close = line.rfind(") = ");
        if (line.substr(0, tag.size()) != tag || close == std::string_view::npos || close < tag.size()) continue;
        // A line of another digest than the one in use (SHA-256 when none is
        // named) is no line of this check, as sha256sum takes only its own.
        if (i != out->digest) return false;
        tagged = true;
        out->digest = i;
        name = line.substr(tag.size(), close - tag.size());
        out->hex = std::string(line.substr(close + 4));
    }
    if (!tagged) {
        size_t n = 0;
        while (n < line.size() && is_hex_digit(line[n])) ++n;
        // Digits that run to the end of the line have no name after them, and any other character
        // than a space ends the match.
        if (n >= line.size() || line[n] != ' ') return false;
        out->hex = std::string(line.substr(0, n));
        name = line.substr(n + 1);
        // Drops only the one mode character, a space or '*'. Further spaces belong to the name,
        // and a line with a single separating space is accepted too.
        if (!name.empty() && (name.front() == ' ' || name.front() == '*')) name.remove_prefix(1);
    }
    // Both forms meet here; the tagged one has not had its digits looked at yet. They are lowered
    // because check_file compares sums as plain strings.
    if (out->hex.size() != hex_len(out->digest)) return false;
    for (char &c : out->hex) {
        if (!is_hex_digit(c)) return false;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Without the leading marker a backslash in the name is literal. An empty name is refused in
    // either case.
    if (escaped) return unescape(name, &out->name) && !out->name.empty();
    out->name = std::string(name);
    return !out->name.empty();
}

// plural(1, "line is", "lines are") gives "1 line is", and 3 gives "3 lines are".
std::string plural(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void print_result(const std::string &name, const char *result) {
    // Only a newline triggers escaping here, but once it does, backslashes and carriage returns in
    // the same name are escaped as well.
    if (needs_escape(name, false)) {
        std::printf("\\%s: %s\n", escape_name(name, true).c_str(), result);
    } else {
        std::printf("%s: %s\n", name.c_str(), result);
    }
    flush_output();
}

// Checks the sums listed in one file; true when every listed file matched.
bool check_file(const dgst_options &opt, const std::string &list_name) {
    std::FILE *list = open_input(list_name);
    if (list == nullptr) return false;
    std::string shown = quote_name(list_name == "-" ? "standard input" : list_name);
    // lines counts every line, comments and blanks included, so that warnings give the true
    // position. well_formed also counts entries whose file is later skipped as missing.
    size_t misformatted = 0, unreadable = 0, mismatched = 0, verified = 0, lines = 0, well_formed = 0;
    std::string line;
    bool read_ok = true;
    for (;;) {
        int c = std::fgetc(list);
        if (c != EOF && c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        // A partly read line is dropped on a read error. Results already printed stand, but the
        // list as a whole fails.
        if (c == EOF && std::ferror(list)) {
            read_ok = false;
            break;
        }
        // Nothing is left after a final newline. A last line without one is still handled below,
        // and the loop then ends at the bottom.
        if (c == EOF && line.empty()) break;
        ++lines;
        // Lets lists with CRLF line ends parse; otherwise the carriage return would become part of
        // the name.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        check_line entry;
        if (line.empty() || line.front() == '#') {
            // comments and blank lines are no checksum lines
        } else if (!parse_check_line(line, opt.digest, &entry)) {
            ++misformatted;
            if (opt.warn)
                print_error("%s: %llu: improperly formatted %s checksum line", shown.c_str(),
                            static_cast<unsigned long long>(lines),
                            kDigests[opt.digest < 0 ? kDefaultDigest : static_cast<size_t>(opt.digest)].label);
        } else {
            ++well_formed;
            bool missing = false;
            std::FILE *in = nullptr;
            // This open only probes for existence. Just ENOENT counts as missing; a file that
            // fails for another reason, such as permissions, goes on to the real open and is
            // counted as unreadable.
            if (opt.ignore_missing) {
                in = entry.name == "-" ? stdin : std::fopen(entry.name.c_str(), "rb");
                missing = in == nullptr && errno == ENOENT;
                if (in != nullptr) close_stream(in);
            }
            if (!missing) {
                in = open_input(entry.name);
                std::string hex;
                sum_result r =
                    in == nullptr ? sum_result::kReadError : digest_stream(kDigests[entry.digest], in, &hex);
                if (in != nullptr && r == sum_result::kReadError) print_read_error(entry.name);
                close_stream(in);
                // A failure of the library lands here too, not only a failed open or read.
                if (r != sum_result::kOk) {
                    ++unreadable;
                    if (!opt.status_only) print_result(entry.name, "FAILED open or read");
                } else if (hex != entry.hex) {
                    ++mismatched;
                    if (!opt.status_only) print_result(entry.name, "FAILED");
                } else {
                    ++verified;
                    if (!opt.status_only && !opt.quiet) print_result(entry.name, "OK");
                }
            }
        }
        line.clear();
        if (c == EOF) break;
    }
    if (!read_ok) print_read_error(list_name);
    close_stream(list);
    if (!read_ok) return false;
    // A list of nothing but comments, blanks or malformed lines fails, even without --strict.
    if (well_formed == 0) {
        print_error("%s: no properly formatted checksum lines found", shown.c_str());
        return false;
    }
    if (!opt.status_only) {
        if (misformatted > 0)
            print_error("WARNING: %s improperly formatted", plural(misformatted, "line is", "lines are").c_str());
        if (unreadable > 0)
            print_error("WARNING: %s could not be read",
                        plural(unreadable, "listed file", "listed files").c_str());
        if (mismatched > 0)
            print_error("WARNING: %s did NOT match",
                        plural(mismatched, "computed checksum", "computed checksums").c_str());
    }
    // Reached when every well-formed entry was skipped: three entries, all missing, leave the
    // three counters at 0, and the check must not pass for having verified nothing.
    if (opt.ignore_missing && verified == 0 && unreadable == 0 && mismatched == 0) {
        print_error("%s: no file was verified", shown.c_str());
        return false;
    }
    // Malformed lines alone do not fail the check: five matching lines and one malformed give
    // true, or false with --strict.
    return unreadable == 0 && mismatched == 0 && !(opt.strict && misformatted > 0);
}

int run_dgst(const dgst_options &opt) {
    std::vector<std::string> files = opt.files.empty() ? std::vector<std::string>{"-"} : opt.files;
    if (!opt.check) {
        // Flags that only a check reads are refused rather than ignored.
        if (opt.quiet || opt.status_only || opt.strict || opt.warn || opt.ignore_missing) {
            print_error("--quiet, --status, --strict, --warn and --ignore-missing go with --check");
            return kExitUsage;
        }
        const digest_choice &d = kDigests[opt.digest < 0 ? kDefaultDigest : static_cast<size_t>(opt.digest)];
        return print_sums(
            files, [&d](std::FILE *in, std::string *hex) { return digest_stream(d, in, hex); },
            opt.tag ? d.label : nullptr);
    }
    if (opt.tag) {
        print_error("--tag goes without --check: a check reads both forms");
        return kExitUsage;
    }
    bool all_ok = true;
    // check_file stands left of && so that it runs for each list even after an earlier one failed.
    for (const std::string &name : files) all_ok = check_file(opt, name) && all_ok;
    return all_ok ? kExitOk : kExitFailure;
}

}  // namespace

// Prints one line per file, with the hash supplied by the caller; a null tag selects the "HEX
// NAME" form. A file that cannot be opened, read or hashed is passed over and makes the final
// status a failure.
int print_sums(const std::vector<std::string> &files,
               const std::function<sum_result(std::FILE *, std::string *)> &sum, const char *tag) {
    int status = kExitOk;
    for (const std::string &name : files) {
        std::FILE *in = open_input(name);
        if (in == nullptr) {
            status = kExitFailure;
            continue;
        }
        std::string hex;
        sum_result r = sum(in, &hex);
        if (r == sum_result::kReadError) print_read_error(name);
        close_stream(in);
        if (r == sum_result::kFailed) print_error("%s: the library failed", quote_name(name).c_str());
        if (r != sum_result::kOk) {
            status = kExitFailure;
            continue;
        }
        if (tag != nullptr) {
            // The marker goes before the label, where parse_check_line looks for it. In the plain
            // form a\b is printed as \HEX  a\\b.
            bool escape = needs_escape(name, true);
            std::printf("%s%s (%s) = %s\n", escape ? "\\" : "", tag,
                        escape ? escape_name(name, true).c_str() : name.c_str(), hex.c_str());
        } else if (needs_escape(name, true)) {
            std::printf("\\%s  %s\n", hex.c_str(), escape_name(name, true).c_str());
        } else {
            std::printf("%s  %s\n", hex.c_str(), name.c_str());
        }
        // Unlike a bad input file, failed output ends the run at once, as later sums could not be
        // delivered either.
        if (!flush_output()) return kExitFailure;
    }
    return status;
}

void add_dgst_command(CLI::App &app) {
    // The flags bind to fields of this object and are filled in after this function has returned.
    // The callback's copy of the pointer keeps it alive until then.
    auto opt = std::make_shared<dgst_options>();
    CLI::App *cmd =
        app.add_subcommand("dgst",
                           "Message digest of files (standard input when none), printed and checked like "
                           "sha256sum; SHA-256 unless a digest is named (the last one named counts)");
    add_digest_flags(cmd, &opt->digest);
    cmd->add_flag("-c,--check", opt->check, "read sums from the files and check them");
    cmd->add_flag("--tag", opt->tag, "print BSD-style lines, \"SHA256 (FILE) = HEX\", as sha256sum --tag");
    cmd->add_flag("--quiet", opt->quiet, "with --check: do not print OK for each verified file");
    cmd->add_flag("--status", opt->status_only, "with --check: print nothing, the exit status tells");
    cmd->add_flag("--strict", opt->strict, "with --check: exit 1 for improperly formatted lines");
    cmd->add_flag("-w,--warn", opt->warn, "with --check: warn about improperly formatted lines");
    cmd->add_flag("--ignore-missing", opt->ignore_missing, "with --check: skip listed files that are missing");
    cmd->add_option("files", opt->files, "files to digest");
    cmd->callback([opt] { set_exit_status(run_dgst(*opt)); });
}

}  // namespace cx::cli
