#include "io.h"

#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/files.h"

namespace cx::cli {

void print_error(const char *format, ...) {
    std::fputs("cxcrypt: ", stderr);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

std::string quote_name(std::string_view name) {
    bool quote = name.empty(), control = false, single = false, double_unsafe = false;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) {
            quote = control = true;
            continue;
        }
        switch (c) {
        case '#': case '~':
            quote = quote || i == 0;
            break;
        case '{': case '}':
            quote = quote || name.size() == 1;
            break;
        case '\'':
            quote = single = true;
            break;
        case '"': case '$': case '`': case '\\': case '!':
            quote = double_unsafe = true;
            break;
        case ' ': case '&': case '(': case ')': case '*': case ';': case '<': case '=':
        case '>': case '?': case '[': case '^': case '|': case ':':
            quote = true;
            break;
        default:
            break;
        }
    }
    if (!quote) return std::string(name);
    if (single && !control && !double_unsafe) {
        std::string out;
        out.reserve(name.size() + 2);
        out += '"';
        out += name;
        out += '"';
        return out;
    }
    // Runs of plain characters in single quotes, each control character as $'\n'.
    std::string out;
    bool open = false;
    for (unsigned char c : name) {
        bool is_control = c < 0x20 || c == 0x7f;
        if (is_control) {
            if (open) out += '\'';
            open = false;
            static constexpr char kNamed[] = "abtnvfr";
            char esc[8];
            if (c >= '\a' && c <= '\r') {
                std::snprintf(esc, sizeof esc, "\\%c", kNamed[c - '\a']);
            } else {
                std::snprintf(esc, sizeof esc, "\\%03o", c);
            }
            out += "$'";
            out += esc;
            out += '\'';
            continue;
        }
        if (!open) out += '\'';
        open = true;
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += static_cast<char>(c);
        }
    }
    if (open || out.empty()) out += out.empty() ? "''" : "'";
    return out;
}

namespace {

void close_file(std::FILE *f);

bool is_std_name(const std::string &path) { return path.empty() || path == "-"; }

#ifdef _WIN32
constexpr char kSeparators[] = "/\\";
#else
constexpr char kSeparators[] = "/";
#endif

// The stream a message about path names.
std::string shown_name(const std::string &path) { return quote_name(is_std_name(path) ? "-" : path); }

}  // namespace

std::FILE *open_input(const std::string &path) {
    std::FILE *f = is_std_name(path) ? stdin : std::fopen(path.c_str(), "rb");
    struct stat st;
    if (f != nullptr && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        close_stream(f);
        f = nullptr;
        errno = EISDIR;
    }
    if (f == nullptr) print_error("%s: %s", shown_name(path).c_str(), std::strerror(errno));
    return f;
}

std::FILE *open_output(const std::string &path) {
    if (is_std_name(path)) return stdout;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) print_error("%s: %s", shown_name(path).c_str(), std::strerror(errno));
    return f;
}

void close_stream(std::FILE *f) {
    if (f != nullptr && f != stdin && f != stdout) close_file(f);
}

void print_read_error(const std::string &path) {
    print_error("%s: %s", shown_name(path).c_str(), std::strerror(errno));
}

namespace {

// The streams whose write failure was reported, so that it is told once.
std::set<std::FILE *> g_failed_streams;

void print_write_error(const std::string &name, int err) {
    std::string prefix = name.empty() ? std::string() : quote_name(name) + ": ";
    if (err != 0) {
        print_error("%swrite error: %s", prefix.c_str(), std::strerror(err));
    } else {
        print_error("%swrite error", prefix.c_str());
    }
}

bool report_write_error(std::FILE *f, const std::string &name, int err) {
    if (g_failed_streams.insert(f).second) print_write_error(f == stdout ? std::string() : name, err);
    return false;
}

void close_file(std::FILE *f) {
    g_failed_streams.erase(f);
    std::fclose(f);
}

}  // namespace

bool flush_output(std::FILE *f, const std::string &name) {
    if (g_failed_streams.count(f) != 0) return false;
    // A write that failed inside printf dropped its bytes and its errno with
    // them: the reason is only known when this flush is the failing write.
    bool failed_before = std::ferror(f) != 0;
    errno = 0;
    if (!failed_before && std::fflush(f) == 0 && !std::ferror(f)) return true;
    return report_write_error(f, name, failed_before ? 0 : errno);
}

bool write_output(std::FILE *f, const void *data, size_t len, const std::string &name) {
    if (g_failed_streams.count(f) != 0) return false;
    errno = 0;
    if (std::fwrite(data, 1, len, f) == len) return true;
    return report_write_error(f, name, errno);
}

namespace {

#ifdef _WIN32
// Windows files carry no POSIX owner or mode over, and rename() does not
// replace a file.
std::string resolve_links(const std::string &path) { return path; }
bool settle_file(int fd, bool, unsigned, long long, long long) { return _commit(fd) == 0; }
int replace_file(const std::string &from, const std::string &to) {
    if (os::rename_file(from, to) == 0) return 0;
    return os::remove_file(to) == 0 ? os::rename_file(from, to) : -1;
}
#else
std::string resolve_links(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}
// The owner only where we may give it (root); the mode after it, as a change
// of owner clears the set-id bits.
bool settle_file(int fd, bool existed, unsigned mode, long long uid, long long gid) {
    // A refused change leaves the file ours, which is safe.
    if (existed && (uid != geteuid() || gid != getegid()) &&
        fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    }
    return fchmod(fd, static_cast<mode_t>(mode)) == 0 && fsync(fd) == 0;
}
int replace_file(const std::string &from, const std::string &to) { return os::rename_file(from, to); }
#endif

// Whether two files are one regular file; only regular files count, as a
// terminal or /dev/null may well be both ends. Windows gives no inode numbers
// (0), so there only named files are compared (os::same_file).
bool same_regular_file(const struct stat &a, const struct stat &b) {
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_ino != 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

}  // namespace

bool OutputFile::open(const std::string &path, std::FILE *input, const std::string &input_path) {
    name_ = is_std_name(path) ? "-" : path;
    bool same = false;
    struct stat in_st {}, out_st {};
    bool in_known = input != nullptr && fstat(fileno(input), &in_st) == 0;
    bool out_known = is_std_name(path) ? fstat(fileno(stdout), &out_st) == 0 : stat(path.c_str(), &out_st) == 0;
    if (!is_std_name(path) && !is_std_name(input_path)) {
        same = out_known && S_ISREG(out_st.st_mode) && os::same_file(input_path, path);
    } else {
        same = in_known && out_known && same_regular_file(in_st, out_st);
    }
    if (same) {
        print_error("%s: input file is output file", shown_name(path).c_str());
        return false;
    }
    if (is_std_name(path)) {
        f_ = stdout;
        return true;
    }
    existed_ = out_known;
    if (existed_ && !S_ISREG(out_st.st_mode)) {
        existed_ = false;
        f_ = open_output(path);
        return f_ != nullptr;
    }

    // The temporary file goes beside the file a link points to, so that the
    // rename replaces that file and not the link.
    target_ = existed_ ? resolve_links(path) : path;
    if (existed_) {
        mode_ = out_st.st_mode & 07777;
        uid_ = out_st.st_uid;
        gid_ = out_st.st_gid;
    } else {
        auto mask = umask(0);
        umask(mask);
        mode_ = 0666u & ~static_cast<unsigned>(mask);
    }
    size_t slash = target_.find_last_of(kSeparators);
    std::string tmp = slash == std::string::npos
                          ? "." + target_ + ".XXXXXX"
                          : target_.substr(0, slash + 1) + "." + target_.substr(slash + 1) + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        // A folder that takes no new file while the file itself may be
        // written: write in place, as there is no other way.
        int err = errno;
        if (!existed_ || (err != EACCES && err != EPERM && err != EROFS)) {
            print_error("%s: %s", shown_name(path).c_str(), std::strerror(err));
            return false;
        }
        f_ = open_output(path);
        return f_ != nullptr;
    }
    f_ = fdopen(fd, "wb");
    if (f_ == nullptr) {
        print_error("%s: %s", shown_name(path).c_str(), std::strerror(errno));
        close(fd);
        os::remove_file(tmp);
        return false;
    }
    tmp_ = tmp;
    return true;
}

bool OutputFile::commit() {
    if (f_ == nullptr) return false;
    if (f_ == stdout) {
        f_ = nullptr;
        return flush_output(stdout);
    }
    bool ok = flush_output(f_, name_);
    if (ok && !tmp_.empty() && !settle_file(fileno(f_), existed_, mode_, uid_, gid_)) {
        print_write_error(name_, errno);
        ok = false;
    }
    std::FILE *f = f_;
    f_ = nullptr;
    g_failed_streams.erase(f);
    if (std::fclose(f) != 0 && ok) {
        print_write_error(name_, errno);
        ok = false;
    }
    if (ok && !tmp_.empty() && replace_file(tmp_, target_) != 0) {
        print_error("%s: %s", shown_name(name_).c_str(), std::strerror(errno));
        ok = false;
    }
    if (!ok && !tmp_.empty()) os::remove_file(tmp_);
    tmp_.clear();
    return ok;
}

void OutputFile::discard() {
    if (f_ != nullptr && f_ != stdout) close_file(f_);
    f_ = nullptr;
    if (!tmp_.empty()) os::remove_file(tmp_);
    tmp_.clear();
}

std::optional<Bytes> parse_hex(std::string_view hex, std::string *why) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (size_t i = 0; i < hex.size(); ++i) {
        if (nibble(hex[i]) >= 0) continue;
        if (why != nullptr) {
            unsigned char c = static_cast<unsigned char>(hex[i]);
            char shown[16];
            if (std::isprint(c)) {
                std::snprintf(shown, sizeof shown, "'%c'", c);
            } else {
                std::snprintf(shown, sizeof shown, "byte 0x%02x", c);
            }
            *why = std::string(shown) + " at position " + std::to_string(i + 1) + " is not a hex digit";
        }
        return std::nullopt;
    }
    if (hex.size() % 2 != 0) {
        if (why != nullptr) *why = "an odd number of hex digits (" + std::to_string(hex.size()) + ")";
        return std::nullopt;
    }
    Bytes out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

std::string to_hex(const unsigned char *data, size_t len) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
    return out;
}

std::vector<std::string> normalise_args(int argc, char **argv,
                                        const std::set<std::string> &long_names) {
    std::vector<std::string> args;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") options_ended = true;
        bool single_dash_long = !options_ended && a.size() > 2 && a[0] == '-' && a[1] != '-' &&
                                long_names.count(a.substr(1)) != 0;
        args.push_back(single_dash_long ? "-" + a : a);
    }
    return args;
}

}  // namespace cx::cli
