// cxcrypt reg: the verbs of reg.exe on the machine's settings store.
//
//   reg query KEY [/v NAME | /ve] [/s]
//   reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   reg delete KEY [/v NAME | /ve | /va] [/f]
//   reg export KEY FILE [/y]
//   reg import FILE
//
// KEY is HKLM\... or HKEY_LOCAL_MACHINE\...; switches take '/' or '-'. The
// arguments after the verb are read here rather than by the option parser,
// because reg.exe's switches start with '/' like the paths of the files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "io.h"
#include "output_file.h"
#include "settings/registry.h"
#include "text/utf.h"

namespace cx::cli {
namespace {

using os::reg_status;

struct verb_usage {
    const char *verb;
    const char *line;
};
// One line per verb, for "reg VERB /?"; run_reg prints the matching line and then kUsageNotes. The
// same lines stand in kUsage, so a changed switch must be changed in both.
constexpr verb_usage kVerbUsage[] = {
    {"query", "  cxcrypt reg query KEY [/v NAME | /ve] [/s]\n"},
    {"add", "  cxcrypt reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"},
    {"delete", "  cxcrypt reg delete KEY [/v NAME | /ve | /va] [/f]\n"},
    {"export", "  cxcrypt reg export KEY FILE [/y]\n"},
    {"import", "  cxcrypt reg import FILE\n"},
};

constexpr char kUsage[] =
    "Usage:\n"
    "  cxcrypt reg query KEY [/v NAME | /ve] [/s]\n"
    "  cxcrypt reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "  cxcrypt reg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "  cxcrypt reg export KEY FILE [/y]\n"
    "  cxcrypt reg import FILE\n"
    "\n"
    "  KEY   HKLM\\SUBKEY or HKEY_LOCAL_MACHINE\\SUBKEY (the only root of the store)\n"
    "  TYPE  REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD,\n"
    "        REG_DWORD_BIG_ENDIAN, REG_BINARY, REG_NONE\n"
    "  DATA  numbers in decimal or 0x hex; binary data in hex digits; REG_MULTI_SZ\n"
    "        strings separated by SEPARATOR (default \\0)\n"
    "  /f    change without asking; /y export over an existing file without asking\n"
    "\n"
#ifdef _WIN32
    "The store is the registry below HKEY_LOCAL_MACHINE.\n";
#else
    "The store is the file named by CXCRYPT_REGISTRY (default /etc/calyxo/hklm.reg).\n";
#endif

// What follows the command lines in kUsage: the words they use.
constexpr std::string_view kUsageNotes =
    std::string_view(kUsage).substr(std::string_view(kUsage).find("\n\n") + 1);

constexpr char kNotFound[] = "ERROR: The system was unable to find the specified registry key or value.\n";
constexpr char kDone[] = "The operation completed successfully.\n";

struct reg_type_name {
    const char *name;
    uint32_t type;
};
// Read in both directions: run_add looks up the number for a name, type_name the name for a
// number.
constexpr reg_type_name kTypes[] = {
    {"REG_NONE", os::kRegNone},          {"REG_SZ", os::kRegSz},
    {"REG_EXPAND_SZ", os::kRegExpandSz}, {"REG_BINARY", os::kRegBinary},
    {"REG_DWORD", os::kRegDword},        {"REG_DWORD_BIG_ENDIAN", os::kRegDwordBigEndian},
    {"REG_MULTI_SZ", os::kRegMultiSz},   {"REG_QWORD", os::kRegQword},
};

// Used for verbs, switches, type names, root names and answers. The casts matter: std::tolower is
// undefined for a negative char, which a byte of a UTF-8 sequence can be.
bool iequal_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The optional members keep "not given" apart from "given but empty": an empty value_name is the
// default value, while none at all means the whole key.
struct reg_args {
    std::string verb;
    std::vector<std::string> positional;
    std::optional<std::string> value_name;  // /v NAME, or "" for /ve
    bool all_values = false;                // /va
    std::optional<std::string> type;
    std::optional<std::string> data;
    std::optional<std::string> separator;
    bool force = false;
    bool recurse = false;
    bool overwrite = false;
};

// Known switches only: anything else, "/tmp/x.reg" included, is positional.
bool parse_args(const std::vector<std::string> &in, reg_args &out, std::string &why) {
    if (in.empty()) {
        why = "a verb is missing";
        return false;
    }
    out.verb = in[0];
    for (size_t i = 1; i < in.size(); ++i) {
        const std::string &a = in[i];
        std::string_view sw;
        // "/v", "-v" and "--v" all give "v". A lone "/" or a word without a prefix leaves sw
        // empty, matches no switch and ends up positional.
        if (a.size() >= 2 && (a[0] == '/' || a[0] == '-')) {
            sw = std::string_view(a).substr(a.compare(0, 2, "--") == 0 ? 2 : 1);
        }
        // Takes the next argument whatever it looks like, so "/d /f" stores "/f" as the data.
        // Moving i on keeps the main loop from reading that argument again as a switch.
        auto take = [&](std::optional<std::string> &slot) {
            if (slot.has_value() || i + 1 >= in.size()) return false;
            slot = in[++i];
            return true;
        };
        bool ok = true;
        if (iequal_ascii(sw, "v")) {
            ok = take(out.value_name);
        } else if (iequal_ascii(sw, "ve")) {
            // /v and /ve fill the same slot, so giving both is an error in either order: here when
            // /ve comes second, in take() when /v does.
            ok = !out.value_name.has_value();
            out.value_name = "";
        } else if (iequal_ascii(sw, "va")) {
            out.all_values = true;
        } else if (iequal_ascii(sw, "t")) {
            ok = take(out.type);
        } else if (iequal_ascii(sw, "d")) {
            ok = take(out.data);
        } else if (iequal_ascii(sw, "s") && !iequal_ascii(out.verb, "query")) {
            // The same letter has two meanings: a separator with an argument here, recursion
            // without one for query. That is why the verb must be known before the switches are
            // read.
            ok = take(out.separator);
        } else if (iequal_ascii(sw, "s")) {
            out.recurse = true;
        } else if (iequal_ascii(sw, "f")) {
            out.force = true;
        } else if (iequal_ascii(sw, "y")) {
            out.overwrite = true;
        } else {
            // Order is kept, and run_reg relies on it: KEY is first and, for export, FILE second.
            out.positional.push_back(a);
        }
        if (!ok) {
            why = "switch " + a + " is repeated or lacks its argument";
            return false;
        }
    }
    return true;
}

// "HKLM\a\b" -> path "a\b" and display "HKEY_LOCAL_MACHINE\a\b".
bool parse_key(const std::string &key, std::u16string &path, std::string &display) {
    std::string_view k = key;
    size_t sep = k.find('\\');
    std::string_view root = k.substr(0, sep);
    // Without a backslash sep is npos, root is the whole text and rest is empty. Plain "HKLM" is
    // thus valid and gives an empty path, meaning the root itself.
    if (!iequal_ascii(root, "HKLM") && !iequal_ascii(root, "HKEY_LOCAL_MACHINE")) return false;
    std::string_view rest = sep == std::string_view::npos ? std::string_view{} : k.substr(sep + 1);
    while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
    // Trailing backslashes are gone by now, so "HKLM\a\" and "HKLM\a" name the same key. The
    // display spells the root out in full and keeps the subkey as typed.
    path = text::utf8_to_utf16(rest);
    display = "HKEY_LOCAL_MACHINE";
    if (!rest.empty()) display.append("\\").append(rest);
    return true;
}

// Turns a failed store call into a message on standard error and the exit status, so that a verb
// can end with "return fail_status(st)". It is not meant for kOk, which would land in the default
// case.
int fail_status(reg_status st) {
    std::string why;
    switch (st) {
        case reg_status::kNotFound:
            // A malformed file reads as empty: say so rather than "not found".
            if (os::reg_check_hive(&why) == reg_status::kCorrupt) {
                std::fprintf(stderr, "ERROR: The settings file %s is malformed (%s).\n",
                             os::reg_hive_path().c_str(), why.c_str());
            } else {
                std::fputs(kNotFound, stderr);
            }
            break;
        case reg_status::kAccessDenied:
            std::fputs("ERROR: Access is denied.\n", stderr);
            break;
        case reg_status::kCorrupt:
            // Called only for its reason; the status is already known to be kCorrupt.
            os::reg_check_hive(&why);
            std::fprintf(stderr, "ERROR: The settings file %s is malformed (%s); it was left unchanged.\n",
                         os::reg_hive_path().c_str(), why.c_str());
            break;
        case reg_status::kInvalidParameter:
            std::fputs("ERROR: Invalid key or value name.\n", stderr);
            break;
        default:
            std::fprintf(stderr, "ERROR: The settings file %s cannot be read or written (error %d).\n",
                         os::reg_hive_path().c_str(), static_cast<int>(st));
            break;
    }
    return kExitFailure;
}

// Prints and hands back the usage status, so callers can refuse and return in one statement.
int usage_error(const std::string &why) {
    std::fprintf(stderr, "ERROR: Invalid syntax: %s.\nType \"cxcrypt reg /?\" for usage.\n", why.c_str());
    return kExitUsage;
}

// Asks, and reads the answer from standard input as reg.exe does, a pipe's
// ("echo y |") included; no answer (end of input) is no, so that scripts
// never change the store without the switch go_ahead or a "y".
bool confirm(const std::string &question, const char *go_ahead = "/f") {
    // The question has no line break, so it could stay in the buffer of stdout while getline
    // waits; the flush below brings it out first.
    std::printf("%s (Yes/No)? ", question.c_str());
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        std::printf("\n");
        std::fprintf(stderr, "%s (Yes/No)? no: no answer on standard input; use %s to go ahead.\n",
                     question.c_str(), go_ahead);
        return false;
    }
    // A line that ends in CR LF leaves the CR in the answer, and "y\r" would then count as no.
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    // A terminal shows what was typed, a pipe does not: the answer is printed here so that the
    // output shows it and the question's line ends.
    if (!isatty(STDIN_FILENO)) std::printf("%s\n", answer.c_str());
    return iequal_ascii(answer, "y") || iequal_ascii(answer, "yes");
}

// Closes its key on every way out of a scope, the early error returns included. Do not copy one:
// both copies would close the same key.
struct key_handle {
    os::reg_key *key = nullptr;
    ~key_handle() { os::reg_close_key(key); }
};

// --- showing values ---

uint64_t little_endian(const std::vector<uint8_t> &d) {
    uint64_t v = 0;
    // Starts at the last byte, which is the highest: 10 27 00 00 gives 0x2710, or 10000. More than
    // 8 bytes would push the first ones out, so show_data checks the size before calling.
    for (size_t i = d.size(); i-- > 0;) v = (v << 8) | d[i];
    return v;
}

std::string utf16_text(const std::vector<uint8_t> &d) {
    std::u16string s;
    // Each pair has its low byte first, so 41 00 is "A". An odd byte at the end would be dropped
    // by the loop condition; show_data sends such data to the hex form instead.
    for (size_t i = 0; i + 1 < d.size(); i += 2) s.push_back(static_cast<char16_t>(d[i] | (d[i + 1] << 8)));
    return text::utf16_to_utf8(s);
}

// Shows data by its type when the size fits that type. Otherwise the case breaks out of the switch
// to the hex dump at the end, so a REG_DWORD of 3 bytes appears as six hex digits and no bytes are
// hidden.
std::string show_data(uint32_t type, const std::vector<uint8_t> &d) {
    char num[32];
    switch (type) {
        case os::kRegSz:
        case os::kRegExpandSz:
        case os::kRegMultiSz: {
            if (d.size() % 2 != 0) break;
            std::string s = utf16_text(d);
            // Trailing terminators are storage, not text; inner ones separate strings.
            while (!s.empty() && s.back() == '\0') s.pop_back();
            std::string out;
            // A REG_MULTI_SZ holding "a" and "b" comes out as a\0b, with the same two characters
            // between them that run_add takes as its default separator.
            for (char c : s) {
                if (c == '\0') {
                    out += "\\0";
                } else {
                    out.push_back(c);
                }
            }
            return out;
        }
        case os::kRegDword:
        case os::kRegQword:
            if (d.size() != (type == os::kRegDword ? 4u : 8u)) break;
            std::snprintf(num, sizeof num, "0x%llx", static_cast<unsigned long long>(little_endian(d)));
            return num;
        case os::kRegDwordBigEndian:
            if (d.size() != 4) break;
            // Here the first byte is the highest: 00 00 01 00 shows as 0x100.
            std::snprintf(num, sizeof num, "0x%x",
                          static_cast<unsigned>((d[0] << 24) | (d[1] << 16) | (d[2] << 8) | d[3]));
            return num;
        default:
            break;
    }
    // Reached by REG_BINARY, REG_NONE, types without a case of their own and data whose size does
    // not fit its type.
    std::string hex = to_hex(d.data(), d.size());
    for (char &c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

std::string type_name(uint32_t type) {
    for (const reg_type_name &t : kTypes) {
        if (t.type == type) return t.name;
    }
    // A type that is not in the table still gets a printable name: 16 becomes REG_0x10.
    char buf[32];
    std::snprintf(buf, sizeof buf, "REG_0x%X", type);
    return buf;
}

void print_value(const std::u16string &name, uint32_t type, const std::vector<uint8_t> &data) {
    std::string shown = name.empty() ? "(Default)" : escape_text(text::utf16_to_utf8(name));
    std::printf("    %s    %s    %s\n", shown.c_str(), type_name(type).c_str(),
                escape_text(show_data(type, data)).c_str());
}

// Prints a key's values and, below them, its subkeys' names (or, with
// recurse, their whole blocks).
reg_status print_key(os::reg_key *key, const std::string &display, bool recurse) {
    std::printf("\n%s\n", escape_text(display).c_str());
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    reg_status st;
    // As reg.exe lists them: the default value first, then the others in order.
    for (bool default_pass : {true, false}) {
        // Both passes walk all the values from index 0. The first prints only the one with an
        // empty name, the second only the others, so each value is shown once.
        for (uint32_t i = 0; (st = os::reg_enum_value(key, i, &name, &type, &data)) == reg_status::kOk; ++i) {
            if (name.empty() == default_pass) print_value(name, type, data);
        }
        // The loop ends on the first status other than kOk. Only kNoMoreItems is the normal end;
        // any other goes back to run_query, which reports it.
        if (st != reg_status::kNoMoreItems) return st;
    }
    std::vector<std::u16string> subkeys;
    // name is overwritten by each call, so the names are copied out first, and the descent below
    // starts only after the listing has ended well.
    for (uint32_t i = 0; (st = os::reg_enum_key(key, i, &name)) == reg_status::kOk; ++i) subkeys.push_back(name);
    if (st != reg_status::kNoMoreItems) return st;
    // Sets the list of subkey names apart from the values. With recurse each block brings its own
    // blank line from the top of print_key.
    if (!recurse && !subkeys.empty()) std::printf("\n");
    // A failed write is known, with its reason, at a flush.
    if (!flush_output()) return reg_status::kOk;
    for (const std::u16string &sub : subkeys) {
        std::string sub_display = display + "\\" + text::utf16_to_utf8(sub);
        if (!recurse) {
            std::printf("%s\n", escape_text(sub_display).c_str());
            continue;
        }
        // Declared inside the loop so that it closes at the end of each pass: the recursion holds
        // one open key per level, not one per subkey visited.
        key_handle child;
        st = os::reg_open_key(key, sub, os::kRegQueryValue, &child.key);
        if (st == reg_status::kOk) st = print_key(child.key, sub_display, true);
        // The first subkey that cannot be opened or listed ends the whole walk. What was printed
        // before it stays printed.
        if (st != reg_status::kOk) return st;
    }
    return reg_status::kOk;
}

// --- the verbs ---

int run_query(const reg_args &a, const std::u16string &path, const std::string &display) {
    key_handle key;
    reg_status st = os::reg_open_key(os::reg_hklm(), path, os::kRegQueryValue, &key.key);
    if (st != reg_status::kOk) return fail_status(st);
    // Without /v or /ve the whole key is listed, and /s matters only here.
    if (!a.value_name.has_value()) {
        st = print_key(key.key, display, a.recurse);
        if (st != reg_status::kOk) return fail_status(st);
        std::printf("\n");
        return kExitOk;
    }
    std::u16string name = text::utf8_to_utf16(*a.value_name);
    uint32_t type = 0, len = 0;
    std::vector<uint8_t> data;
    // The value may grow between asking its size and reading it.
    st = os::reg_query_value(key.key, name, &type, nullptr, &len);
    while (st == reg_status::kOk || st == reg_status::kMoreData) {
        // The extra byte keeps the buffer from being empty when the value has no data. The loop
        // counts on len holding the needed size after kMoreData: for 20 bytes the next try offers
        // 21.
        data.resize(len + 1);
        len = static_cast<uint32_t>(data.size());
        st = os::reg_query_value(key.key, name, &type, data.data(), &len);
        if (st == reg_status::kOk) break;
    }
    if (st != reg_status::kOk) return fail_status(st);
    // Cuts the spare byte off again. With it a REG_DWORD would have 5 bytes, and show_data would
    // print it as a hex dump instead of a number.
    data.resize(len);
    std::printf("\n%s\n", escape_text(display).c_str());
    print_value(name, type, data);
    std::printf("\n");
    return kExitOk;
}

// Writes each unit low byte first, whatever the machine's own byte order, and adds no terminator:
// encode_data puts in the zero pairs itself.
void append_utf16(std::vector<uint8_t> &out, std::string_view utf8) {
    for (char16_t c : text::utf8_to_utf16(utf8)) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
}

bool parse_number(std::string_view s, uint64_t max, uint64_t &out) {
    int base = 10;
    // "0x10" is read as 16. "0x" alone is too short for the prefix, is read as decimal, stops at
    // the x and is refused.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    // The range is checked after parsing in 64 bits: 4294967296 parses well but is refused when
    // max is UINT32_MAX. out can hold a number even when the result is false.
    return !s.empty() && ec == std::errc() && ptr == s.data() + s.size() && out <= max;
}

// The bytes stored for DATA of the given type; false with a reason when DATA
// does not fit it.
bool encode_data(uint32_t type, const std::string &data, const std::string &separator, std::vector<uint8_t> &out,
                 std::string &why) {
    // Stays 0 when DATA is empty, so a number type without /d stores zero.
    uint64_t n = 0;
    switch (type) {
        case os::kRegSz:
        case os::kRegExpandSz:
            append_utf16(out, data);
            // The terminator is part of the stored data, so an empty string still takes 2 bytes.
            out.insert(out.end(), {0, 0});
            return true;
        case os::kRegMultiSz: {
            // find() would match an empty separator at position 0 and take nothing off rest, so
            // the loop below would never end.
            if (separator.empty()) {
                why = "the separator is empty";
                return false;
            }
            std::string_view rest = data;
            // "a\0b" is stored as a, NUL, b, NUL and the closing NUL. A separator at the very end
            // adds no empty string, while two in a row put one in the middle. Empty DATA leaves
            // just the closing NUL.
            while (!rest.empty()) {
                size_t at = rest.find(separator);
                append_utf16(out, rest.substr(0, at));
                out.insert(out.end(), {0, 0});
                rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + separator.size());
            }
            out.insert(out.end(), {0, 0});
            return true;
        }
        case os::kRegDword:
        case os::kRegDwordBigEndian:
        case os::kRegQword: {
            size_t width = type == os::kRegQword ? 8 : 4;
            if (!data.empty() && !parse_number(data, width == 8 ? UINT64_MAX : UINT32_MAX, n)) {
                why = "\"" + data + "\" is not a " + std::to_string(width * 8) + "-bit number";
                return false;
            }
            // Lowest byte first: 500 is 0x1F4 and gives F4 01 00 00.
            for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
            // Turns the same 500 into 00 00 01 F4. It reverses all of out, so out must be empty
            // when encode_data is called.
            if (type == os::kRegDwordBigEndian) std::reverse(out.begin(), out.end());
            return true;
        }
        default: {
            // REG_BINARY and REG_NONE come here; both take DATA as hex digits.
            std::optional<byte_vector> bytes = parse_hex(data, &why);
            if (!bytes) {
                why = "\"" + data + "\" is not binary data: " + why;
                return false;
            }
            out.assign(bytes->begin(), bytes->end());
            return true;
        }
    }
}

// Type, switches and data are all checked before reg_create_key, so a usage error leaves the store
// untouched. With neither /v nor /ve only the key is made.
int run_add(const reg_args &a, const std::u16string &path) {
    uint32_t type = os::kRegSz;
    if (a.type.has_value()) {
        bool known = false;
        for (const reg_type_name &t : kTypes) {
            if (iequal_ascii(*a.type, t.name)) {
                type = t.type;
                known = true;
            }
        }
        if (!known) return usage_error("unknown type " + *a.type);
    }
    if (!a.value_name.has_value() && (a.type || a.data)) return usage_error("/t and /d need /v or /ve");
    std::vector<uint8_t> bytes;
    std::string why;
    // The default separator is two characters, a backslash and a zero, not a NUL byte, which a
    // command-line argument cannot hold.
    if (a.value_name.has_value() &&
        !encode_data(type, a.data.value_or(""), a.separator.value_or("\\0"), bytes, why)) {
        return usage_error(why);
    }
    // reg_set_value is given a 32-bit length, and the cast below would silently shorten a larger
    // one.
    if (bytes.size() > UINT32_MAX) return usage_error("the data is too large");

    key_handle key;
    reg_status st = os::reg_create_key(os::reg_hklm(), path, os::kRegAllAccess, &key.key);
    if (st != reg_status::kOk) return fail_status(st);
    if (a.value_name.has_value()) {
        std::u16string name = text::utf8_to_utf16(*a.value_name);
        uint32_t len = 0;
        // Asks only whether the value is there, without fetching type or data. With /f neither the
        // lookup nor the question takes place.
        if (!a.force && os::reg_query_value(key.key, name, nullptr, nullptr, &len) == reg_status::kOk &&
            !confirm("Value " + (a.value_name->empty() ? std::string("(Default)") : *a.value_name) +
                     " exists, overwrite")) {
            std::fputs("The operation was cancelled by the user.\n", stderr);
            return kExitFailure;
        }
        st = os::reg_set_value(key.key, name, type, bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (st != reg_status::kOk) return fail_status(st);
    }
    std::fputs(kDone, stdout);
    return kExitOk;
}

int run_delete(const reg_args &a, const std::u16string &path, const std::string &display) {
    if (a.all_values && a.value_name.has_value()) return usage_error("/va goes without /v and /ve");
    // Only removing the root as a key is refused; /v, /ve and /va still work on the root's own
    // values.
    if (path.empty() && !a.value_name && !a.all_values) {
        return usage_error("the root key cannot be deleted");
    }
    key_handle key;
    // Opened before the question, and a named value is looked up too, so that nobody is asked to
    // confirm the removal of something that is not there.
    reg_status st = os::reg_open_key(os::reg_hklm(), path, os::kRegAllAccess, &key.key);
    if (st != reg_status::kOk) return fail_status(st);
    std::string question;
    if (a.value_name.has_value()) {
        uint32_t len = 0;
        st = os::reg_query_value(key.key, text::utf8_to_utf16(*a.value_name), nullptr, nullptr, &len);
        if (st != reg_status::kOk) return fail_status(st);
        question =
            "Delete the registry value " + (a.value_name->empty() ? std::string("(Default)") : *a.value_name);
    } else if (a.all_values) {
        question = "Delete all values under the registry key " + display;
    } else {
        question = "Permanently delete the registry key " + display;
    }
    if (!a.force && !confirm(question)) {
        std::fputs("The operation was cancelled by the user.\n", stderr);
        return kExitFailure;
    }
    if (a.value_name.has_value()) {
        st = os::reg_delete_value(key.key, text::utf8_to_utf16(*a.value_name));
    } else if (a.all_values) {
        std::u16string name;
        while (st == reg_status::kOk &&
               (st = os::reg_enum_value(key.key, 0, &name, nullptr, nullptr)) == reg_status::kOk) {
            st = os::reg_delete_value(key.key, name);
        }
        // Running out of values is how the loop succeeds. Any other status, from listing or
        // deleting, stays in st and is reported below.
        if (st == reg_status::kNoMoreItems) st = reg_status::kOk;
    } else {
        // Works by path from HKLM, not through the handle opened above, which stays open until the
        // function returns.
        st = os::reg_delete_tree(os::reg_hklm(), path);
    }
    if (st != reg_status::kOk) return fail_status(st);
    std::fputs(kDone, stdout);
    return kExitOk;
}

// The key is opened before the overwrite question, and the whole text is built in memory before
// the output is opened, so a failure to read the store leaves an existing file as it was.
int run_export(const reg_args &a, const std::u16string &path, const std::string &file) {
    key_handle key;
    reg_status st = os::reg_open_key(os::reg_hklm(), path, os::kRegQueryValue, &key.key);
    if (st != reg_status::kOk) return fail_status(st);
    if (!a.overwrite && access(file.c_str(), F_OK) == 0 &&
        !confirm("File " + file + " already exists. Overwrite it", "/y")) {
        std::fputs("The operation was cancelled by the user.\n", stderr);
        return kExitFailure;
    }
    std::string text;
    st = os::reg_export_text(key.key, &text);
    if (st != reg_status::kOk) return fail_status(st);
    // The store's own writer keeps the store; an export is an output file
    // like any other command's.
    output_file out;
    if (!out.open(file, output_privacy::kPublic) ||
        !write_output(out.stream(), text.data(), text.size(), out.name()) || !out.commit()) {
        // One message serves for opening, writing and committing, which are tried in that order
        // and stop at the first failure.
        std::fprintf(stderr, "ERROR: Cannot write %s.\n", quote_name(file).c_str());
        return kExitFailure;
    }
    std::fputs(kDone, stdout);
    return kExitOk;
}

int run_import(const std::string &file) {
    std::string why;
    // The store's import says only that the file is not there; the reason
    // comes from opening it here.
    std::FILE *probe = std::fopen(file.c_str(), "rb");
    struct stat file_st {};
    // On some systems fopen() opens a directory for reading without complaint, so the type is
    // checked separately. errno is set after fclose(), which may change it, and is then read by
    // the message below.
    if (probe != nullptr && fstat(fileno(probe), &file_st) == 0 && S_ISDIR(file_st.st_mode)) {
        std::fclose(probe);
        probe = nullptr;
        errno = EISDIR;
    }
    if (probe == nullptr) {
        std::fprintf(stderr, "ERROR: Cannot open %s: %s.\n", file.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    std::fclose(probe);
    reg_status st = os::reg_import(file, &why);
    // Still possible after the probe, since the file can disappear between the two opens.
    if (st == reg_status::kNotFound) {
        std::fprintf(stderr, "ERROR: Cannot open %s.\n", file.c_str());
        return kExitFailure;
    }
    // A reason in why marks the imported file as the malformed one. kCorrupt without a reason goes
    // on to fail_status, which speaks of the store's own file.
    if (st == reg_status::kCorrupt && !why.empty()) {
        std::fprintf(stderr, "ERROR: %s is not a settings file for HKEY_LOCAL_MACHINE (%s).\n", file.c_str(),
                     why.c_str());
        return kExitFailure;
    }
    if (st != reg_status::kOk) return fail_status(st);
    std::fputs(kDone, stdout);
    return kExitOk;
}

bool is_help(const std::string &a) { return a == "/?" || a == "-?" || a == "--help" || a == "-h"; }

int run_reg(const std::vector<std::string> &raw) {
    // Usage that was asked for goes to standard output with status 0; a missing verb sends the
    // same text to standard error with the usage status.
    if (raw.empty() || is_help(raw[0])) {
        std::fputs(kUsage, raw.empty() ? stderr : stdout);
        return raw.empty() ? kExitUsage : kExitOk;
    }
    // Looks at every argument before any switch is parsed, so a help word counts even where a
    // value would stand, as in "/d /?". Nothing is changed in the store then.
    if (std::any_of(raw.begin() + 1, raw.end(), is_help)) {
        for (const verb_usage &u : kVerbUsage) {
            if (!iequal_ascii(raw[0], u.verb)) continue;
            // kUsageNotes is a string_view, hence the explicit length. It begins with a line
            // break, which makes the blank line after the verb's own line.
            std::printf("Usage:\n%s%.*s", u.line, static_cast<int>(kUsageNotes.size()), kUsageNotes.data());
            return kExitOk;
        }
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    reg_args a;
    std::string why;
    if (!parse_args(raw, a, why)) return usage_error(why);
    std::string verb;
    // Makes verbs match in any case; a.verb keeps the spelling that was typed for the error
    // message.
    for (char c : a.verb) verb.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));

    // Handled before the others because its only argument is a FILE, which parse_key would refuse.
    if (verb == "import") {
        if (a.positional.size() != 1) return usage_error("import takes one FILE");
        return run_import(a.positional[0]);
    }
    size_t want = verb == "export" ? 2 : 1;
    // Tested before the number of arguments, so that a mistyped verb is named instead of a
    // complaint about a missing KEY.
    if (verb != "query" && verb != "add" && verb != "delete" && verb != "export") {
        return usage_error("unknown verb " + a.verb);
    }
    if (a.positional.size() != want)
        return usage_error(want == 2 ? "export takes KEY and FILE" : "one KEY is needed");
    std::u16string path;
    std::string display;
    if (!parse_key(a.positional[0], path, display)) {
        std::fputs("ERROR: Invalid key name: the store has HKLM (HKEY_LOCAL_MACHINE) only.\n", stderr);
        return kExitUsage;
    }
    if (verb == "query") return run_query(a, path, display);
    if (verb == "add") return run_add(a, path);
    if (verb == "delete") return run_delete(a, path, display);
    // Only export is left here: import returned earlier and unknown verbs were refused.
    return run_export(a, path, a.positional[1]);
}

}  // namespace

void add_reg_command(CLI::App &app) {
    CLI::App *cmd = app.add_subcommand("reg", "query and change the machine's settings store, as reg.exe does");
    // reg.exe's switches look like paths; the verb reads its own arguments.
    cmd->prefix_command();
    // Called without a name, this removes the parser's own help switch, so -h and --help reach
    // run_reg with the other arguments.
    cmd->set_help_flag();
    cmd->footer(kUsage);
    // cmd belongs to app, so the plain pointer stays valid while the parser runs. remaining()
    // gives the verb and everything after it.
    cmd->callback([cmd] { set_exit_status(run_reg(cmd->remaining())); });
}

}  // namespace cx::cli
