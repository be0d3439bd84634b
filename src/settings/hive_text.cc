/*
 * Reads and writes registry keys and values in regedit's text format. Input bytes are decoded to
 * UTF-16 and cut into lines; the parser applies them in order to a hive, using a case-folded
 * index, and can also record the edits or the raw lines. The free functions query and change a
 * hive by path and write it out as text. The document methods hold a hive together with the text
 * lines it came from and change both in step, so that an edit leaves unrelated lines and comments
 * as they were. Keys are stored as a flat list of full paths below the root, and the empty path is
 * the root itself.
 */
#include "settings/hive_text.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "text/utf.h"

namespace cx::os::hive {
namespace {

// The one root a key line may name. Stored paths leave it out: parse_key_path() strips it and
// serialize() and append_section() put it back.
constexpr std::u16string_view kRootName = u"HKEY_LOCAL_MACHINE";
constexpr std::u16string_view kHeader5 = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kHeader4 = u"REGEDIT4";
// Counted in UTF-16 units, like the limit for value names below.
constexpr size_t kMaxComponentLen = 255;
constexpr size_t kMaxValueNameLen = 16383;
// Regedit wraps hex lists before this column.
constexpr size_t kHexLineWidth = 77;

// Upper-case mapping for the scripts key and value names are written in
// (Latin, Greek, Cyrillic); other characters compare as they are.
char16_t fold(char16_t c) {
    // Each branch maps one UTF-16 unit to one unit, so folding never changes a length. iequal()
    // and hive_index depend on that: an offset in a folded path is the same offset in the path as
    // written.
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    // 0xF7 is the division sign, which sits among the lower-case letters but has no upper case.
    // Example: 0xE9 becomes 0xC9.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    // The capital of this letter lies outside Latin-1, so subtracting 32 would give the wrong
    // character.
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Capitals and small letters alternate in this block, but the parity flips between runs:
        // 0x101 is small and maps to 0x100, while 0x13A is small and maps to 0x139. 0x130 and
        // 0x131, the dotted and dotless i, are not a pair and stay as they are.
        bool lower_odd = (c <= 0x137 && c != 0x130 && c != 0x131) || (c >= 0x14A && c <= 0x177);
        bool lower_even = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if ((lower_odd && (c & 1)) || (lower_even && !(c & 1))) return static_cast<char16_t>(c - 1);
        return c;
    }
    // Final sigma, 0x3C2, shares its capital with the ordinary sigma: 0x3C3 - 32 is 0x3A3 as well.
    // Subtracting 32 from 0x3C2 would give 0x3A2, which is no letter.
    if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? 0x3A3 : static_cast<char16_t>(c - 32);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
    // This row of small letters lies 80 below its capitals, not 32: 0x451 becomes 0x401.
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
    return c;
}

bool is_space(char16_t c) { return c == u' ' || c == u'\t'; }

// Returns a view into s, so the text behind s must outlive the result. Only blanks and tabs go; a
// stray carriage return inside a line stays.
std::u16string_view trim(std::u16string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

int hex_digit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Reads 1 to max_digits hex digits; false on anything else.
bool parse_hex_number(std::u16string_view s, size_t max_digits, uint32_t &out) {
    // Callers pass at most 8 digits, so the shift below cannot push a digit out of 32 bits. On a
    // bad digit out holds the part read so far, and callers drop it.
    if (s.empty() || s.size() > max_digits) return false;
    out = 0;
    for (char16_t c : s) {
        int d = hex_digit(c);
        if (d < 0) return false;
        out = (out << 4) | static_cast<uint32_t>(d);
    }
    return true;
}

// The size test comes first, so a text shorter than the prefix is a plain mismatch.
bool starts_with_nocase(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && iequal(s.substr(0, prefix.size()), prefix);
}

// The file's text as UTF-16, or false when it is neither well-formed UTF-8
// nor UTF-16LE with a byte-order mark, or holds a NUL.
bool decode(std::string_view bytes, std::u16string &text) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        bytes.remove_prefix(2);
        // UTF-16 text has two bytes per unit; an odd count means a truncated file.
        if (bytes.size() % 2 != 0) return false;
        text.resize(bytes.size() / 2);
        for (size_t i = 0; i < text.size(); ++i) {
            // Low byte first: 41 00 gives 0x0041. The casts to unsigned char keep bytes from 0x80
            // up from being sign-extended into the high half.
            text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                            (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
        }
        // Unpaired surrogates could not be written back unchanged.
        if (text::utf8_to_utf16(text::utf16_to_utf8(text)) != text) return false;
    } else {
        // The mark is dropped here so that it does not become part of the first line, where the
        // header comparison would fail. document::load() looks for it again in the raw bytes.
        if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
        text = text::utf8_to_utf16(bytes);
        // Malformed UTF-8 does not survive the trip to UTF-16 and back, so comparing with the
        // input finds it without a separate validator.
        if (text::utf16_to_utf8(text) != bytes) return false;
    }
    return text.find(u'\0') == std::u16string::npos;
}

void append_utf16le(std::vector<uint8_t> &out, std::u16string_view s) {
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
}

// A quoted string starting at s[pos] == '"', with regedit's \\ and \"
// escapes; pos ends after the closing quote.
bool parse_quoted(std::u16string_view s, size_t &pos, std::u16string &out) {
    if (pos >= s.size() || s[pos] != u'"') return false;
    ++pos;
    out.clear();
    while (pos < s.size()) {
        char16_t c = s[pos++];
        if (c == u'"') return true;
        if (c == u'\\') {
            // A backslash may escape only itself or a quote; before anything else, or at the end
            // of the text, the string is refused. Example: "a\\b" gives a\b, while "a\b" fails.
            if (pos >= s.size() || (s[pos] != u'\\' && s[pos] != u'"')) return false;
            c = s[pos++];
        }
        out.push_back(c);
    }
    // The text ended before a closing quote.
    return false;
}

// Reads comma-separated bytes of one or two hex digits, with blanks allowed around each. An empty
// list is valid and means no data, but an empty item is not: "1,ff" gives 01 ff, while "01," fails
// because nothing follows the comma.
bool parse_hex_list(std::u16string_view s, std::vector<uint8_t> &out) {
    out.clear();
    s = trim(s);
    if (s.empty()) return true;
    for (;;) {
        size_t comma = s.find(u',');
        uint32_t byte;
        if (!parse_hex_number(trim(s.substr(0, comma)), 2, byte)) return false;
        out.push_back(static_cast<uint8_t>(byte));
        if (comma == std::u16string_view::npos) return true;
        s.remove_prefix(comma + 1);
    }
}

// The data after "name"=, as a value; *remove is set for "-".
bool parse_data(std::u16string_view s, value_entry &value, bool &remove, std::string &why) {
    remove = false;
    // Tested before the other forms, as a lone "-" asks for the value to be removed and carries no
    // data. A quoted "-" is still a string, since its first character is the quote.
    if (trim(s) == u"-") {
        remove = true;
        return true;
    }
    if (!s.empty() && s.front() == u'"') {
        size_t pos = 0;
        std::u16string text;
        // After the closing quote only blanks may follow; other text makes the line an error
        // instead of being dropped.
        if (!parse_quoted(s, pos, text) || !trim(s.substr(pos)).empty()) {
            why = "bad string value";
            return false;
        }
        value.type = 1;  // REG_SZ
        append_utf16le(value.data, text);
        // String data includes its terminating NUL, so "ab" is stored as 61 00 62 00 00 00. The
        // explicit length is needed because a view made from the bare literal would stop at the
        // NUL and be empty.
        append_utf16le(value.data, std::u16string_view(u"\0", 1));
        return true;
    }
    if (starts_with_nocase(s, u"dword:")) {
        uint32_t v;
        if (!parse_hex_number(trim(s.substr(6)), 8, v)) {
            why = "bad dword value";
            return false;
        }
        value.type = 4;  // REG_DWORD
        // Stored little-endian whatever the host's byte order: dword:10 is 0x10 and gives 10 00 00
        // 00.
        for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return true;
    }
    if (starts_with_nocase(s, u"hex:")) {
        value.type = 3;  // REG_BINARY
        if (parse_hex_list(s.substr(4), value.data)) return true;
        why = "bad hex list";
        return false;
    }
    if (starts_with_nocase(s, u"hex(")) {
        size_t close = s.find(u"):");
        // The search cannot hit before index 4, because the first four characters are "hex(", so
        // close - 4 does not wrap. The type is itself hexadecimal: hex(2): has type 2, and an
        // empty pair of brackets is refused.
        if (close == std::u16string_view::npos || !parse_hex_number(s.substr(4, close - 4), 8, value.type)) {
            why = "bad hex(type)";
            return false;
        }
        if (parse_hex_list(s.substr(close + 2), value.data)) return true;
        why = "bad hex list";
        return false;
    }
    why = "unknown value form";
    return false;
}

// "HKEY_LOCAL_MACHINE\a\b" -> "a\b".
bool parse_key_path(std::u16string_view s, std::u16string &path) {
    if (!starts_with_nocase(s, kRootName)) return false;
    s.remove_prefix(kRootName.size());
    // The bare root name stands for the root key, held as an empty path.
    if (s.empty()) {
        path.clear();
        return true;
    }
    // Without this separator test a longer root name that merely begins with the right one would
    // pass.
    if (s.front() != u'\\') return false;
    s.remove_prefix(1);
    path.assign(s);
    return valid_path(path);
}

using text_line = document::text_line;

std::u16string folded(std::u16string_view s) {
    std::u16string out(s.size(), u'\0');
    for (size_t i = 0; i < s.size(); ++i) out[i] = fold(s[i]);
    return out;
}

// Look-ups of a hive while a file is applied to it, so that every line costs
// the same whatever came before it: keys by path, the spelling of every
// written path prefix, and each key's values by name, all case-folded. The
// answers are those of find_key(), canonical_path() and find_value().
class hive_index {
public:
    // Keeps a reference to the hive, which must outlive the index. Keys or values changed in the
    // hive from outside have to be reported through value_added(), values_changed() or rebuild(),
    // or the stored indices go stale.
    explicit hive_index(contents &hive) : hive_(hive) { rebuild(); }

    // Every key that shares a prefix spells it alike (each was spelled by
    // canonical_path() when it came), so the spelling of any of them is the
    // one the hive gives.
    std::u16string canonical(std::u16string_view path) const {
        // Prefixes are tried from the shortest up, and each hit rewrites the start of out with a
        // spelling of equal length. With Software\Foo in the hive, SOFTWARE\foo\Bar comes out as
        // Software\Foo\Bar.
        std::u16string out(path);
        std::u16string key;
        for (size_t end = 0; end <= path.size(); ++end) {
            if (end < path.size() && path[end] != u'\\') continue;
            key.assign(folded(path.substr(0, end)));
            auto it = prefixes_.find(key);
            // add() enters every prefix of a key, so once one prefix is absent no longer one can
            // be present.
            if (it == prefixes_.end()) break;
            out.replace(0, end, it->second.spelling);
        }
        return out;
    }

    // The key's index in the hive, appended when it is not written yet.
    size_t ensure(const std::u16string &path) {
        // Returns an index, not a reference, because appending another key may move the whole
        // vector.
        std::u16string f = folded(path);
        if (auto it = keys_.find(f); it != keys_.end()) return it->second;
        hive_.keys.push_back(key_entry{path, {}});
        add(hive_.keys.size() - 1, std::move(f));
        return hive_.keys.size() - 1;
    }

    // The index of the value named name in key k, or npos.
    size_t value(size_t k, std::u16string_view name) const {
        const auto &names = values_[k];
        auto it = names.find(folded(name));
        return it == names.end() ? npos : it->second;
    }

    // To be called right after a value was pushed onto key k: the last element is taken as the new
    // one.
    void value_added(size_t k) {
        const std::vector<value_entry> &values = hive_.keys[k].values;
        values_[k].emplace(folded(values.back().name), values.size() - 1);
    }

    // After a value of key k went: the later ones moved down.
    void values_changed(size_t k) { index_values(k); }

    // After keys went.
    void rebuild() {
        // Removing keys shifts the indices of those behind them, so all three tables are filled
        // again in hive order.
        keys_.clear();
        prefixes_.clear();
        values_.clear();
        for (size_t k = 0; k < hive_.keys.size(); ++k) add(k, folded(hive_.keys[k].path));
    }

    static constexpr size_t npos = static_cast<size_t>(-1);

private:
    struct prefix_entry {
        std::u16string spelling;
    };

    // Enters key k into all three tables; f must be its folded path. Keys have to be added in
    // index order, since emplace_back() below gives the new key the slot values_[k]. For a\b the
    // prefixes entered are a and a\b; the empty root path has none.
    void add(size_t k, std::u16string f) {
        const std::u16string &path = hive_.keys[k].path;
        for (size_t end = 1; end <= path.size(); ++end) {
            if (end < path.size() && path[end] != u'\\') continue;
            // A later key gives the spelling, as canonical_path() reads it.
            prefixes_[f.substr(0, end)].spelling.assign(path, 0, end);
        }
        // emplace() keeps an entry that is already there, so of two keys with equal folded paths
        // the first wins, as in find_key(). The move comes after the loop above, which still reads
        // f.
        keys_.emplace(std::move(f), k);
        values_.emplace_back();
        index_values(k);
    }

    void index_values(size_t k) {
        auto &names = values_[k];
        names.clear();
        const std::vector<value_entry> &values = hive_.keys[k].values;
        // Here too the first of equal names wins, matching find_value().
        for (size_t i = 0; i < values.size(); ++i) names.emplace(folded(values[i].name), i);
    }

    contents &hive_;
    std::unordered_map<std::u16string, size_t> keys_;
    std::unordered_map<std::u16string, prefix_entry> prefixes_;
    std::vector<std::unordered_map<std::u16string, size_t>> values_;
};

class parser {
public:
    // The hive is changed line by line as run() goes, so a failed run leaves the earlier lines
    // applied; parse() hands in a copy for that reason. The error, edits and lines pointers may be
    // null, and then nothing is stored for them.
    parser(contents &hive, parse_error *error, std::vector<change> *edits = nullptr,
           std::vector<text_line> *lines = nullptr)
        : hive_(hive), index_(hive), error_(error), edits_(edits), lines_(lines) {}

    // Walks the text once; text shrinks from the front as lines are taken. The first line that is
    // neither blank nor a comment must be a header, and later ones go to key_line() or
    // value_line(). The first failure ends the run.
    bool run(std::u16string_view text) {
        const std::u16string_view whole = text;
        bool header_seen = false;
        size_t line_no = 0;
        while (!text.empty()) {
            size_t begin = whole.size() - text.size();
            std::u16string line = next_line(text, line_no);
            // A wrapped value spans several lines; an error is reported at the first of them.
            size_t first_line = line_no;
            std::u16string_view t = trim(line);
            // Regedit wraps long hex lists with a trailing backslash; only
            // value lines continue, so a comment ending in '\' stays one line.
            if (!t.empty() && (t.front() == u'"' || t.front() == u'@')) {
                while (t.back() == u'\\' && !text.empty()) {
                    // The pieces are joined with neither the backslash nor the next line's indent:
                    // "hex:01,\" followed by "  02" becomes "hex:01,02".
                    line.assign(t.substr(0, t.size() - 1));
                    line.append(trim(next_line(text, line_no)));
                    t = trim(line);
                    if (t.empty()) break;
                }
            }
            text_line info;
            if (lines_ != nullptr) {
                // The raw characters from begin up to what is still unread, line ends and wrapped
                // parts included. Joined in order, these texts give the whole input back, which is
                // what lets document::bytes() reproduce it.
                info.text.assign(whole.substr(begin, whole.size() - text.size() - begin));
                info.kind = t.empty()           ? text_line::kBlank
                            : t.front() == u';' ? text_line::kComment
                                                : text_line::kOther;
            }
            // Lets key_line() and value_line() replace the kind set above and fill in the path or
            // value, before info is moved into the list.
            line_ = &info;
            bool blank_or_comment = t.empty() || t.front() == u';';
            if (!blank_or_comment && !header_seen) {
                if (t != kHeader5 && t != kHeader4) return fail(first_line, "missing header line");
                header_seen = true;
            } else if (!blank_or_comment) {
                std::string why;
                if (!(t.front() == u'[' ? key_line(t, why) : value_line(t, why))) return fail(first_line, why);
            }
            if (lines_ != nullptr) lines_->push_back(std::move(info));
        }
        line_ = nullptr;
        // Reached with no header when the text is empty or holds just blanks and comments.
        return header_seen || fail(1, "missing header line");
    }

private:
    // Takes one line off the front of text and counts it, so numbers start at 1. The line end is
    // dropped, both "\n" and "\r\n". A final "\n" leaves text empty and so yields no extra blank
    // line.
    static std::u16string next_line(std::u16string_view &text, size_t &line_no) {
        ++line_no;
        size_t nl = text.find(u'\n');
        std::u16string_view line = text.substr(0, nl);
        text = nl == std::u16string_view::npos ? std::u16string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
        return std::u16string(line);
    }

    bool key_line(std::u16string_view t, std::string &why) {
        if (t.size() < 2 || t.back() != u']') {
            why = "unterminated key line";
            return false;
        }
        // Drops both brackets; the length test above ensures that they are two different
        // characters.
        std::u16string_view inner = t.substr(1, t.size() - 2);
        bool remove = !inner.empty() && inner.front() == u'-';
        if (remove) inner.remove_prefix(1);
        std::u16string path;
        if (!parse_key_path(inner, path)) {
            why = "bad key path";
            return false;
        }
        if (lines_ != nullptr) {
            line_->kind = remove ? text_line::kRemoveKey : text_line::kKey;
            // Taken before canonical() runs, so the line keeps the path as the file spells it;
            // comparisons with it ignore case.
            line_->path = path;
        }
        if (remove) {
            if (path.empty()) {
                why = "the root cannot be removed";
                return false;
            }
            // Erasing keys shifts the ones behind them, so the index is rebuilt, but only if
            // something went.
            if (remove_tree(hive_, path)) index_.rebuild();
            // Recorded even when no key matched: parse_edits() runs on an empty hive, where a
            // removal finds nothing yet must still be reported.
            record(change::kRemoveKey, path);
            current_.reset();
            skipping_ = true;
        } else {
            // Parents already in the hive lend their spelling to the new key, so the case of a
            // common path stays uniform.
            path = index_.canonical(path);
            current_key_ = index_.ensure(path);
            record(change::kAddKey, path);
            current_ = path;
            skipping_ = false;
        }
        return true;
    }

    bool value_line(std::u16string_view t, std::string &why) {
        value_entry value;
        size_t pos = 0;
        // "@" names the key's default value, whose name is empty.
        if (t.front() == u'@') {
            pos = 1;
        } else if (!parse_quoted(t, pos, value.name)) {
            why = "bad value name";
            return false;
        }
        while (pos < t.size() && is_space(t[pos])) ++pos;
        if (pos >= t.size() || t[pos] != u'=') {
            why = "missing '='";
            return false;
        }
        ++pos;
        while (pos < t.size() && is_space(t[pos])) ++pos;
        if (!valid_value_name(value.name)) {
            why = "bad value name";
            return false;
        }
        bool remove;
        // The line is checked in full before the parser looks at which key it belongs to, so a
        // malformed value is an error even below a "[-key]" line.
        if (!parse_data(t.substr(pos), value, remove, why)) return false;
        if (lines_ != nullptr) {
            line_->kind = text_line::kValue;
            line_->value = value;
            line_->remove = remove;
        }
        // An optional tells "no key" from the root key, whose path is the empty string.
        if (!current_.has_value()) {
            if (skipping_) return true;
            why = "value outside a key";
            return false;
        }
        key_entry &key = hive_.keys[current_key_];
        size_t found = index_.value(current_key_, value.name);
        // Has to come before the branches below, which move the value's contents into the hive.
        record(remove ? change::kRemoveValue : change::kSetValue, *current_, &value);
        if (remove) {
            // Removing a value that is not there is no error.
            if (found != hive_index::npos) {
                key.values.erase(key.values.begin() + static_cast<std::ptrdiff_t>(found));
                index_.values_changed(current_key_);
            }
        } else if (found != hive_index::npos) {
            // An existing value keeps its place and the spelling of its name; only type and data
            // are replaced.
            key.values[found].type = value.type;
            key.values[found].data = std::move(value.data);
        } else {
            key.values.push_back(std::move(value));
            index_.value_added(current_key_);
        }
        return true;
    }

    void record(change::change_kind kind, const std::u16string &path, const value_entry *value = nullptr) {
        if (edits_ != nullptr) edits_->push_back(change{kind, path, value != nullptr ? *value : value_entry{}});
    }

    // Returns false so that a caller can report and leave in one statement.
    bool fail(size_t line, const char *why) { return fail(line, std::string(why)); }
    bool fail(size_t line, const std::string &why) {
        if (error_ != nullptr) {
            error_->line = line;
            error_->reason = why;
        }
        return false;
    }

    contents &hive_;
    hive_index index_;
    parse_error *error_;
    std::vector<change> *edits_;
    std::vector<text_line> *lines_;
    text_line *line_ = nullptr;  // what run() learns about the line at hand
    // The key the value lines belong to: none before the first key line and
    // after a "[-key]", whose values regedit skips.
    std::optional<std::u16string> current_;
    size_t current_key_ = 0;  // its index in hive_, while current_ is set
    bool skipping_ = false;
};

// The inverse of parse_quoted(): a\b is written as "a\\b". Line breaks are not escaped, so callers
// pass text that has none.
void write_escaped(std::u16string &out, std::u16string_view s) {
    out.push_back(u'"');
    for (char16_t c : s) {
        if (c == u'\\' || c == u'"') out.push_back(u'\\');
        out.push_back(c);
    }
    out.push_back(u'"');
}

// REG_SZ data that regedit writes as "text": one terminating NUL, no other,
// no line break, well-formed UTF-16.
bool as_plain_string(const std::vector<uint8_t> &data, std::u16string &text) {
    // Data without room for even the terminating NUL, or with half a unit, cannot be shown as
    // text. When this function fails, write_value() falls back to the hex(1): form, which holds
    // any bytes.
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    text.clear();
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    if (text.back() != u'\0') return false;
    text.pop_back();
    // A line break would split the line, and an inner NUL would be refused by decode() on the next
    // read. The length 3 keeps the leading NUL part of the set.
    if (text.find_first_of(std::u16string_view(u"\0\r\n", 3)) != std::u16string::npos) return false;
    return text::utf8_to_utf16(text::utf16_to_utf8(text)) == text;
}

void write_value(std::u16string &out, const value_entry &v, std::u16string_view newline) {
    // Start of the current output line within out, from which the column is worked out when hex
    // data wraps.
    size_t line_start = out.size();
    if (v.name.empty()) {
        out.push_back(u'@');
    } else {
        write_escaped(out, v.name);
    }
    out.push_back(u'=');
    std::u16string text;
    if (v.type == 1 && as_plain_string(v.data, text)) {
        // The terminating NUL is left out here, as parse_data() adds it again.
        write_escaped(out, text);
    } else if (v.type == 4 && v.data.size() == 4) {
        // The top byte is widened before its shift because shifting it into the sign bit of an int
        // would be trouble from 0x80 up.
        uint32_t d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
        static const char16_t kDigits[] = u"0123456789abcdef";
        out.append(u"dword:");
        // Highest digit first and always eight digits: 16 is written as 00000010.
        for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kDigits[(d >> shift) & 0xF]);
    } else {
        static const char16_t kDigits[] = u"0123456789abcdef";
        if (v.type == 3) {
            out.append(u"hex:");
        } else {
            out.append(u"hex(");
            std::u16string n;
            uint32_t t = v.type;
            // Runs at least once, so that type 0 gives hex(0): and not empty brackets, which the
            // parser refuses.
            do {
                n.insert(n.begin(), kDigits[t & 0xF]);
                t >>= 4;
            } while (t != 0);
            out.append(n);
            out.append(u"):");
        }
        for (size_t i = 0; i < v.data.size(); ++i) {
            out.push_back(kDigits[v.data[i] >> 4]);
            out.push_back(kDigits[v.data[i] & 0xF]);
            // No comma after the last byte, since parse_hex_list() rejects an empty item.
            if (i + 1 == v.data.size()) break;
            out.push_back(u',');
            // Checked after a comma, so a byte is never split. A continuation line starts with two
            // blanks and gains three characters per byte: after 25 bytes it is 2 + 75 = 77 long
            // and wraps.
            if (out.size() - line_start >= kHexLineWidth) {
                out.push_back(u'\\');
                out.append(newline);
                out.append(u"  ");
                // The two blanks of indent count towards the width of the new line.
                line_start = out.size() - 2;
            }
        }
    }
    out.append(newline);
}

}  // namespace

bool iequal(std::u16string_view a, std::u16string_view b) {
    // Enough to tell lengths apart early, because fold() maps unit to unit.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Accepts the root as the empty path; otherwise each part between backslashes must have 1 to 255
// units and no NUL or line break. Leading, trailing and doubled backslashes fail because they
// leave an empty part.
bool valid_path(std::u16string_view path) {
    if (path.empty()) return true;
    for (;;) {
        size_t sep = path.find(u'\\');
        std::u16string_view part = path.substr(0, sep);
        if (part.empty() || part.size() > kMaxComponentLen) return false;
        if (part.find_first_of(std::u16string_view(u"\0\r\n", 3)) != std::u16string_view::npos) return false;
        if (sep == std::u16string_view::npos) break;
        path.remove_prefix(sep + 1);
    }
    return true;
}

// An empty name is valid: it is the default value, written as "@".
bool valid_value_name(std::u16string_view name) {
    return name.size() <= kMaxValueNameLen &&
           name.find_first_of(std::u16string_view(u"\0\r\n", 3)) == std::u16string_view::npos;
}

// Adds the separator only between two non-empty parts, so joining the root with "a" gives "a" and
// not "\a".
std::u16string join(std::u16string_view parent, std::u16string_view child) {
    std::u16string out(parent);
    if (!out.empty() && !child.empty()) out.push_back(u'\\');
    out.append(child);
    return out;
}

// True for strict descendants only; a path is not below itself. The backslash test keeps "ab" from
// counting as a child of "a".
bool is_below(std::u16string_view path, std::u16string_view ancestor) {
    if (ancestor.empty()) return !path.empty();
    return path.size() > ancestor.size() && path[ancestor.size()] == u'\\' &&
           iequal(path.substr(0, ancestor.size()), ancestor);
}

// Finds only keys that are written themselves, not parents implied by a longer path. The pointer
// holds until the key list grows or shrinks.
key_entry *find_key(contents &hive, std::u16string_view path) {
    for (key_entry &k : hive.keys) {
        if (iequal(k.path, path)) return &k;
    }
    return nullptr;
}

// A key also exists when just a descendant is written: with a\b in the hive, "a" exists although
// find_key() gives null for it. The root exists in any hive.
bool key_exists(const contents &hive, std::u16string_view path) {
    if (path.empty()) return true;
    return std::any_of(hive.keys.begin(), hive.keys.end(),
                       [&](const key_entry &k) { return iequal(k.path, path) || is_below(k.path, path); });
}

std::u16string canonical_path(const contents &hive, std::u16string_view path) {
    std::u16string out(path);
    // The longest written key that is path or one of its ancestors, or
    // below one of them, gives the spelling of the common part.
    for (const key_entry &k : hive.keys) {
        // Length of the longest run of whole components that path and this key share, ignoring
        // case. For a\bc against a\bd it is 1, as the parts "bc" and "bd" differ.
        size_t common = 0;
        for (size_t end = 0; end <= path.size() && end <= k.path.size(); ++end) {
            bool boundary_path = end == path.size() || path[end] == u'\\';
            bool boundary_key = end == k.path.size() || k.path[end] == u'\\';
            if (boundary_path && boundary_key) {
                if (!iequal(path.substr(0, end), std::u16string_view(k.path).substr(0, end))) break;
                common = end;
            }
        }
        // Both parts have the same length, so out keeps its size. A later key overwrites the
        // spelling taken from an earlier one.
        if (common > 0) out.replace(0, common, k.path, 0, common);
    }
    return out;
}

// Uses path as spelled by the caller and does not run canonical_path(). The reference holds until
// the key list changes.
key_entry &ensure_key(contents &hive, std::u16string_view path) {
    if (key_entry *k = find_key(hive, path)) return *k;
    hive.keys.push_back(key_entry{std::u16string(path), {}});
    return hive.keys.back();
}

// Removes the key and its descendants; the order of the remaining keys is kept. Returns false when
// nothing matched. An empty path matches every key.
bool remove_tree(contents &hive, std::u16string_view path) {
    auto end = std::remove_if(hive.keys.begin(), hive.keys.end(),
                              [&](const key_entry &k) { return iequal(k.path, path) || is_below(k.path, path); });
    bool removed = end != hive.keys.end();
    hive.keys.erase(end, hive.keys.end());
    return removed;
}

std::vector<std::u16string> subkey_names(const contents &hive, std::u16string_view path) {
    std::vector<std::u16string> names;
    // Length of the parent and its separator. For path "a" it is 2, so a\b\c leaves b\c, whose
    // first part "b" is the child's name.
    size_t skip = path.empty() ? 0 : path.size() + 1;
    for (const key_entry &k : hive.keys) {
        if (!is_below(k.path, path)) continue;
        std::u16string_view rest = std::u16string_view(k.path).substr(skip);
        std::u16string_view name = rest.substr(0, rest.find(u'\\'));
        bool seen =
            std::any_of(names.begin(), names.end(), [&](const std::u16string &n) { return iequal(n, name); });
        // Many descendants can share one child. The first spelling met is kept, and the names come
        // out in hive order.
        if (!seen) names.emplace_back(name);
    }
    return names;
}

value_entry *find_value(key_entry &key, std::u16string_view name) {
    for (value_entry &v : key.values) {
        if (iequal(v.name, name)) return &v;
    }
    return nullptr;
}

namespace {
bool decode_text(std::string_view bytes, std::u16string &text, parse_error *error) {
    if (decode(bytes, text)) return true;
    if (error != nullptr) {
        error->line = 0;
        error->reason = "not UTF-8 or UTF-16LE text";
    }
    return false;
}
}  // namespace

std::string describe(const parse_error &pe) {
    return pe.line != 0 ? "line " + std::to_string(pe.line) + ": " + pe.reason : pe.reason;
}

bool parse(std::string_view bytes, contents &hive, parse_error *error) {
    std::u16string text;
    if (!decode_text(bytes, text, error)) return false;
    // Works on a copy, so a failed parse leaves the caller's hive as it was. The file is applied
    // on top of what the hive already holds, not in place of it.
    contents work = hive;
    if (!parser(work, error).run(text)) return false;
    hive = std::move(work);
    return true;
}

bool parse_edits(std::string_view bytes, std::vector<change> &edits, parse_error *error) {
    std::u16string text;
    if (!decode_text(bytes, text, error)) return false;
    // The parser needs a hive to work on, but only the recorded edits are wanted. It starts empty,
    // so the edits do not depend on any existing store, and the caller's list is replaced only on
    // success.
    contents scratch;
    std::vector<change> work;
    if (!parser(scratch, error, &work).run(text)) return false;
    edits = std::move(work);
    return true;
}

// Writes a fresh file from the hive alone: header, then one section per key in hive order, with
// "\r\n" line ends and no byte-order mark. Comments are not part of a hive; document::bytes() is
// the way to keep them.
std::string serialize(const contents &hive) {
    std::u16string out(kHeader5);
    out.append(u"\r\n\r\n");
    for (const key_entry &k : hive.keys) {
        out.append(u"[");
        out.append(kRootName);
        if (!k.path.empty()) {
            out.push_back(u'\\');
            out.append(k.path);
        }
        out.append(u"]\r\n");
        for (const value_entry &v : k.values) write_value(out, v, u"\r\n");
        out.append(u"\r\n");
    }
    return text::utf16_to_utf8(out);
}

// --- document ---

namespace {
bool ends_line(std::u16string_view text) { return !text.empty() && text.back() == u'\n'; }

// Closes a last line that has no line end, so that a line can follow it.
void end_line(std::u16string &text, std::u16string_view newline) {
    if (ends_line(text)) return;
    if (!text.empty() && text.back() == u'\r') {
        // The line already has the first half of "\r\n", so only the other half is added.
        text.push_back(u'\n');
    } else {
        text.append(newline);
    }
}
}  // namespace

bool document::load(std::string_view bytes, parse_error *error) {
    std::vector<text_line> lines;
    contents h;
    utf8_bom_ = false;
    newline_ = u"\r\n";
    if (bytes.empty()) {
        // A new store starts as a written one does.
        lines.push_back(text_line{text_line::kOther, std::u16string(kHeader5) + newline_, {}, {}, false});
        lines.push_back(text_line{text_line::kBlank, newline_, {}, {}, false});
    } else {
        std::u16string text;
        if (!decode_text(bytes, text, error)) return false;
        // Set for UTF-8 input only. A file read as UTF-16 is written back by bytes() as UTF-8
        // without a mark.
        utf8_bom_ = bytes.substr(0, 3) == "\xEF\xBB\xBF";
        // New lines take the line end the file already uses.
        size_t nl = text.find(u'\n');
        // The first line end in the file decides, even if later ones differ.
        if (nl != std::u16string::npos && (nl == 0 || text[nl - 1] != u'\r')) newline_ = u"\n";
        if (!parser(h, error, nullptr, &lines).run(text)) return false;
    }
    // Replaced together and only after a good parse, so the lines and the hive describe the same
    // text.
    lines_ = std::move(lines);
    hive_ = std::move(h);
    return true;
}

std::string document::bytes() const {
    std::u16string text;
    // An untouched line still holds its original characters, so only edited places differ from
    // what was loaded.
    for (const text_line &l : lines_) text.append(l.text);
    // The store is written as UTF-8; a byte-order mark it had stays.
    return (utf8_bom_ ? "\xEF\xBB\xBF" : "") + text::utf16_to_utf8(text);
}

// A key line's section starts with the comment lines right above it, which
// speak of it, and ends where the next section starts.
size_t document::section_start(size_t key_line) const {
    while (key_line > 0 && lines_[key_line - 1].kind == text_line::kComment) --key_line;
    return key_line;
}

size_t document::section_end(size_t key_line) const {
    for (size_t i = key_line + 1; i < lines_.size(); ++i) {
        // Stops ahead of the next key's own comments, so that inserting or erasing in this section
        // leaves them with their key.
        if (lines_[i].kind == text_line::kKey || lines_[i].kind == text_line::kRemoveKey) return section_start(i);
    }
    return lines_.size();
}

// The last "[-key]" line that removes path; what comes before it no longer
// counts for path.
std::optional<size_t> document::last_removal(std::u16string_view path) const {
    for (size_t i = lines_.size(); i-- > 0;) {
        const text_line &l = lines_[i];
        // Removing an ancestor removes path too, so "[-...\a]" counts for a\b.
        if (l.kind == text_line::kRemoveKey && (iequal(l.path, path) || is_below(path, l.path))) return i;
    }
    return std::nullopt;
}

void document::insert_line(size_t at, text_line line) {
    // Without this, a last line lacking its line end would run together with the inserted one.
    if (at > 0) end_line(lines_[at - 1].text, newline_);
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

// A new key line at the end, set apart by a blank line as regedit writes.
size_t document::append_section(std::u16string_view path) {
    if (!lines_.empty()) end_line(lines_.back().text, newline_);
    if (lines_.empty() || lines_.back().kind != text_line::kBlank)
        lines_.push_back(text_line{text_line::kBlank, newline_, {}, {}, false});
    text_line key{text_line::kKey, u"[", std::u16string(path), {}, false};
    key.text.append(kRootName);
    if (!path.empty()) key.text.append(u"\\").append(path);
    key.text.append(u"]").append(newline_);
    lines_.push_back(std::move(key));
    lines_.push_back(text_line{text_line::kBlank, newline_, {}, {}, false});
    // The index of the key line, which is followed by the blank line just added.
    return lines_.size() - 2;
}

document::text_line document::value_line(const value_entry &value) const {
    text_line line{text_line::kValue, {}, {}, value, false};
    write_value(line.text, value, newline_);
    return line;
}

void document::add_key(std::u16string_view path) {
    // Looks for the key itself, so one that exists only as the parent of another still gets its
    // own section.
    if (find_key(hive_, path) != nullptr) return;
    append_section(path);
    ensure_key(hive_, path);
}

void document::set_value(std::u16string_view path, const value_entry &value) {
    // Sections up to this line no longer have effect, so the search below starts after it. If the
    // key occurs only before it, a new section is appended.
    std::optional<size_t> removal = last_removal(path);
    std::optional<size_t> effective, last_section;
    bool in_key = false;
    for (size_t i = removal ? *removal + 1 : 0; i < lines_.size(); ++i) {
        const text_line &l = lines_[i];
        if (l.kind == text_line::kKey || l.kind == text_line::kRemoveKey) {
            in_key = l.kind == text_line::kKey && iequal(l.path, path);
            if (in_key) last_section = i;
        } else if (l.kind == text_line::kValue && in_key && iequal(l.value.name, value.name)) {
            // Later lines override earlier ones, so the last match is the one that gives the
            // value.
            effective = i;
        }
    }
    key_entry &key = ensure_key(hive_, path);
    value_entry *stored = find_value(key, value.name);
    if (effective && !lines_[*effective].remove) {
        // The line that gives the value now is rewritten in place.
        text_line &l = lines_[*effective];
        // An unchanged value keeps its line exactly as written, including its spacing and
        // wrapping.
        if (l.value.type != value.type || l.value.data != value.data) {
            l = value_line(value_entry{l.value.name, value.type, value.data});
        }
    } else {
        // A "name"=- line goes, and the value comes last in its key, as a
        // value new to the key does.
        if (effective) {
            // remove_value() drops every line for this name after the last removal, so the second
            // call finds no such line and takes the insertion path; the recursion goes one level
            // deep.
            remove_value(path, value.name);
            set_value(path, value);
            return;
        }
        size_t section = last_section ? *last_section : append_section(path);
        // Steps back over trailing blank lines so that the value joins its section. With the key
        // at 5, a value at 6, a blank at 7 and the next key at 8, the end is 8 and the new line
        // goes in at 7.
        size_t at = section_end(section);
        while (at > section + 1 && lines_[at - 1].kind == text_line::kBlank) --at;
        insert_line(at, value_line(value));
    }
    // The pointer taken earlier is still good, because the steps since then changed lines_ and not
    // the hive.
    if (stored != nullptr) {
        stored->type = value.type;
        stored->data = value.data;
    } else {
        key.values.push_back(value);
    }
}

bool document::remove_value(std::u16string_view path, std::u16string_view name) {
    key_entry *key = find_key(hive_, path);
    value_entry *stored = key != nullptr ? find_value(*key, name) : nullptr;
    std::optional<size_t> removal = last_removal(path);
    bool in_key = false;
    // Every live line for the name has to go, not just the last: an earlier one left behind would
    // bring its old value back on the next load. Lines before the last removal have no effect and
    // are kept.
    std::vector<text_line> kept;
    kept.reserve(lines_.size());
    for (size_t i = 0; i < lines_.size(); ++i) {
        text_line &l = lines_[i];
        if (l.kind == text_line::kKey || l.kind == text_line::kRemoveKey) {
            in_key = l.kind == text_line::kKey && iequal(l.path, path);
        } else if (l.kind == text_line::kValue && in_key && (!removal || i > *removal) &&
                   iequal(l.value.name, name)) {
            continue;
        }
        kept.push_back(std::move(l));
    }
    lines_ = std::move(kept);
    // The lines are already filtered by now, so a leftover "name"=- line goes even when the hive
    // has no such value.
    if (stored == nullptr) return false;
    key->values.erase(key->values.begin() + (stored - key->values.data()));
    return true;
}

bool document::remove_tree(std::u16string_view path) {
    // Qualified, because inside the class the plain name means this method.
    if (!hive::remove_tree(hive_, path)) return false;
    // From the end, so that the sections still to visit keep their places.
    for (size_t i = lines_.size(); i-- > 0;) {
        const text_line &l = lines_[i];
        if (l.kind != text_line::kKey || !(iequal(l.path, path) || is_below(l.path, path))) continue;
        // Both ends are worked out before the erase, which moves the lines behind them. The
        // section includes the comments right above the key and its values.
        size_t start = section_start(i), end = section_end(i);
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(start),
                     lines_.begin() + static_cast<std::ptrdiff_t>(end));
        // The loop's own decrement then continues with the line just before the erased section.
        i = start;
    }
    return true;
}

}  // namespace cx::os::hive
