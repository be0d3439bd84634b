/*
 * Gives the subcommands their input and output streams, error messages, printable names, hex
 * conversion and argument clean-up. Writers call write_output, then flush_output, then close the
 * stream; the first failure on a stream prints a message and puts the stream in g_failed_streams,
 * and later calls on it fail silently. Closing takes the stream out of that set again. Names pass
 * through quote_name and free text through escape_text before they reach a message, so that
 * control characters do not act on the terminal.
 */
#include "io.h"

#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/files.h"

namespace cx::cli {

// Takes a printf format and adds the program's prefix and the line end. Outside text belongs in
// the arguments, since a percent sign in the format would be interpreted.
void print_error(const char *format, ...) {
    std::fputs("cxcrypt: ", stderr);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// Returns name in a form that can be pasted into a shell. The first loop finds out which quoting
// is needed: a.pem stays bare, a b becomes 'a b', it's becomes "it's", and a name with control
// characters or a harder mix is built piece by piece at the end.
std::string quote_name(std::string_view name) {
    bool quote = name.empty(), control = false, single = false, double_unsafe = false;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) {
            quote = control = true;
            continue;
        }
        switch (c) {
            // These two are special to a shell only at the start of a word, so a#1 needs no
            // quotes.
            case '#':
            case '~':
                quote = quote || i == 0;
                break;
            case '{':
            case '}':
                quote = quote || name.size() == 1;
                break;
            case '\'':
                quote = single = true;
                break;
            // These characters can keep their meaning inside double quotes too, which rules out
            // the short double-quoted form.
            case '"':
            case '$':
            case '`':
            case '\\':
            case '!':
                quote = double_unsafe = true;
                break;
            case ' ':
            case '&':
            case '(':
            case ')':
            case '*':
            case ';':
            case '<':
            case '=':
            case '>':
            case '?':
            case '[':
            case '^':
            case '|':
            case ':':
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
    // True while a single-quoted run is open. For a, line feed, b the output grows as 'a' then
    // $'\n' then 'b'.
    bool open = false;
    for (unsigned char c : name) {
        bool is_control = c < 0x20 || c == 0x7f;
        if (is_control) {
            if (open) out += '\'';
            open = false;
            static constexpr char kNamed[] = "abtnvfr";
            char esc[8];
            // The codes 7 to 13 are consecutive and kNamed lists their letters in that order: line
            // feed is 10, index 3, letter n. Other control characters become three octal digits,
            // such as \033 for ESC.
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
        // A single quote cannot stand inside single quotes, so the run is closed, an escaped quote
        // added and the run reopened; open therefore stays true.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += static_cast<char>(c);
        }
    }
    if (open || out.empty()) out += out.empty() ? "''" : "'";
    return out;
}

// Keeps printable ASCII and well-formed UTF-8 and writes other bytes as \xNN. A backslash in the
// text is not escaped, so the result is for display and cannot be turned back reliably.
std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char c) {
        // Exactly enough for the backslash, the x, two digits and the terminating zero.
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        out += esc;
    };
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                escape(c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The length of a well-formed sequence at i (shortest form, no
        // surrogates, at most U+10FFFF), or 0.
        size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        // A sequence cut off by the end of the text fails this test and its bytes are escaped
        // below.
        if (len != 0 && i + len <= text.size()) {
            unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
            bool ok = (c1 & 0xc0) == 0x80;
            // Some lead bytes narrow the range of the second: E0 and F0 would otherwise admit
            // overlong forms, ED the surrogates, and F4 values above U+10FFFF.
            if (c == 0xe0) ok = ok && c1 >= 0xa0;
            if (c == 0xed) ok = ok && c1 < 0xa0;
            if (c == 0xf0) ok = ok && c1 >= 0x90;
            if (c == 0xf4) ok = ok && c1 < 0x90;
            for (size_t k = 2; k < len; ++k) ok = ok && (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
            // C1 controls (U+0080..U+009F) act on terminals as ESC does.
            if (ok && !(c == 0xc2 && c1 < 0xa0)) {
                out.append(text.substr(i, len));
                i += len;
                continue;
            }
            if (ok) {
                escape(c);
                escape(c1);
                i += 2;
                continue;
            }
        }
        // Only one byte is passed over, so the next is examined afresh: E2 followed by the letter
        // A gives \xe2 and then a plain A.
        escape(c);
        ++i;
    }
    return out;
}

namespace {

void close_file(std::FILE *f);

bool is_std_name(const std::string &path) { return path.empty() || path == "-"; }

// The stream a message about path names.
std::string shown_name(const std::string &path) { return quote_name(is_std_name(path) ? "-" : path); }

}  // namespace

// Returns null with the message already printed. An empty path means standard input, as "-" does.
std::FILE *open_input(const std::string &path) {
    std::FILE *f = is_std_name(path) ? stdin : std::fopen(path.c_str(), "rb");
    struct stat st;
    // On POSIX systems fopen can open a directory for reading and the failure would come with the
    // first read. errno is set after the close, which could change it.
    if (f != nullptr && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        close_stream(f);
        f = nullptr;
        errno = EISDIR;
    }
    if (f == nullptr) print_error("%s: %s", shown_name(path).c_str(), std::strerror(errno));
    return f;
}

void close_stream(std::FILE *f) {
    // The standard streams stay open, so callers may pass whatever open_input returned.
    if (f != nullptr && f != stdin && f != stdout) close_file(f);
}

// Takes the reason from errno, so it must be called before anything else can change that.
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
    // The insertion succeeds only for the first failure of a stream, which is what limits the
    // message to one. The result is false so that callers can return it directly.
    if (g_failed_streams.insert(f).second) print_write_error(f == stdout ? std::string() : name, err);
    return false;
}

void close_file(std::FILE *f) { close_output_stream(f); }

}  // namespace

int close_output_stream(std::FILE *f) {
    // The entry goes before the close because a later fopen may reuse the same address, and the
    // new stream would then count as failed from the start.
    g_failed_streams.erase(f);
    return std::fclose(f);
}

bool flush_output(std::FILE *f, const std::string &name) {
    if (g_failed_streams.count(f) != 0) return false;
    // A write that failed inside printf dropped its bytes and its errno with
    // them: the reason is only known when this flush is the failing write.
    bool failed_before = std::ferror(f) != 0;
    errno = 0;
    if (!failed_before && std::fflush(f) == 0 && !std::ferror(f)) return true;
    return report_write_error(f, name, failed_before ? 0 : errno);
}

// True means that stdio took the bytes, perhaps only into its buffer; a full disk may not show
// until flush_output.
bool write_output(std::FILE *f, const void *data, size_t len, const std::string &name) {
    if (g_failed_streams.count(f) != 0) return false;
    errno = 0;
    if (std::fwrite(data, 1, len, f) == len) return true;
    return report_write_error(f, name, errno);
}

// The digits are checked first and the length second, so "0g1" is reported as 'g' at position 2
// and not as an odd count. Empty input is valid and gives an empty vector, unlike nullopt.
std::optional<byte_vector> parse_hex(std::string_view hex, std::string *why) {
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
    byte_vector out;
    out.reserve(hex.size() / 2);
    // Each pair makes a byte, high digit first: "4f" is 4 << 4 | 15, or 79.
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

// Lets long options be given with one dash: -sha256 becomes --sha256 when long_names has sha256.
// The program's name in argv[0] is left out of the result.
std::vector<std::string> normalise_args(int argc, char **argv, const std::set<std::string> &long_names) {
    std::vector<std::string> args;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") options_ended = true;
        // Short options such as -v and the lone "-" are too short to match, and arguments after
        // "--" are operands that must stay as typed. An unknown name is left for the parser to
        // judge.
        bool single_dash_long =
            !options_ended && a.size() > 2 && a[0] == '-' && a[1] != '-' && long_names.count(a.substr(1)) != 0;
        args.push_back(single_dash_long ? "-" + a : a);
    }
    return args;
}

}  // namespace cx::cli
