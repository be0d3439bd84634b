// The settings store's content in memory and its text form: regedit's
// "Windows Registry Editor Version 5.00" files (UTF-8, or UTF-16LE with BOM,
// on reading; UTF-8 on writing, with CR LF in a new file and the
// file's own line ends in an existing one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cx::os::hive {

struct value_entry {
    std::u16string name;  // empty: the key's default value ("@")
    uint32_t type = 0;
    std::vector<uint8_t> data;  // as stored; text types are UTF-16LE
};

// A key written in the file. Its parents exist whether or not they are
// written themselves, as after a regedit import.
struct key_entry {
    std::u16string path;  // below HKEY_LOCAL_MACHINE, '\'-separated; empty: the root
    std::vector<value_entry> values;
};

struct contents {
    std::vector<key_entry> keys;  // in file order
};

struct parse_error {
    size_t line = 0;  // 1-based line of the fault
    std::string reason;
};

// "line N: reason", or the reason alone for a fault of the whole file.
std::string describe(const parse_error &error);

// Applies a file to hive as an import does: keys and values are added or
// replaced, "[-key]" and "name"=- remove. A malformed file leaves hive as it
// was and describes the first fault in *error (which may be null).
bool parse(std::string_view bytes, contents &hive, parse_error *error);

// One change a file makes, for stores that carry out changes one at a time
// (the system's registry). A value line's key path is the one written in the
// file.
struct change {
    enum change_kind { kRemoveKey, kAddKey, kSetValue, kRemoveValue } kind;
    std::u16string path;
    value_entry value;  // kSetValue: the value; kRemoveValue: its name
};

// The changes of a file in file order, or false for a malformed file, as for
// parse().
bool parse_edits(std::string_view bytes, std::vector<change> &edits, parse_error *error);

// The text form of a whole hive. Values regedit cannot write as text (REG_SZ
// without a single terminator, odd-sized DWORDs) are written as hex(N) so
// that nothing changes on the way back.
std::string serialize(const contents &hive);

// A store's file as text lines, for writers that change it: every line a
// change does not touch keeps its bytes (comments, blank lines, spelling
// and line ends included), so that hand-written notes survive. The
// hive the text gives is kept beside it and changed with it.
class document {
public:
    // Reads a store's bytes; empty bytes are a new store. False for a
    // malformed file, as for parse().
    bool load(std::string_view bytes, parse_error *error);

    const contents &hive() const { return hive_; }

    // The changes; paths are spelled as canonical_path() gives them. Each
    // leaves hive() as the same change of the contents would, and the text
    // reads back as hive().
    void add_key(std::u16string_view path);                              // writes the key if it is not written yet
    void set_value(std::u16string_view path, const value_entry &value);  // the key must exist
    bool remove_value(std::u16string_view path, std::u16string_view name);
    bool remove_tree(std::u16string_view path);

    // The text as UTF-8 (a UTF-16 file's lines keep their text).
    std::string bytes() const;

    // One line of the file as the reader sees it: a value line continued
    // with '\' spans several lines of text.
    struct text_line {
        enum line_kind { kOther, kBlank, kComment, kKey, kRemoveKey, kValue } kind = kOther;
        std::u16string text;  // as read, with its line end(s)
        std::u16string path;  // kKey, kRemoveKey: the key written
        value_entry value;    // kValue: name, and type and data unless removing
        bool remove = false;  // kValue: "name"=-
    };

private:
    size_t section_start(size_t key_line) const;
    size_t section_end(size_t key_line) const;
    std::optional<size_t> last_removal(std::u16string_view path) const;
    size_t append_section(std::u16string_view path);
    void insert_line(size_t at, text_line line);
    text_line value_line(const value_entry &value) const;

    std::vector<text_line> lines_;
    contents hive_;
    bool utf8_bom_ = false;
    std::u16string newline_ = u"\r\n";
};

// Case-insensitive comparison of names and paths.
bool iequal(std::u16string_view a, std::u16string_view b);

// Whether a path (components without '\' at either end, no empty component,
// none longer than 255 units) or a value name can be stored and written.
bool valid_path(std::u16string_view path);
bool valid_value_name(std::u16string_view name);

// "a\b" + "c" -> "a\b\c"; either side may be empty.
std::u16string join(std::u16string_view parent, std::u16string_view child);

// Whether path lies below ancestor (every non-empty path lies below the root).
bool is_below(std::u16string_view path, std::u16string_view ancestor);

key_entry *find_key(contents &hive, std::u16string_view path);
// A key exists when it is written or something below it is; the root always.
bool key_exists(const contents &hive, std::u16string_view path);
// The path spelled as the hive already spells its existing part.
std::u16string canonical_path(const contents &hive, std::u16string_view path);
// The key, appended when it is not written yet.
key_entry &ensure_key(contents &hive, std::u16string_view path);
// Removes the key and everything below it; false when nothing was there.
bool remove_tree(contents &hive, std::u16string_view path);
// Names of the direct subkeys, in file order, each once.
std::vector<std::u16string> subkey_names(const contents &hive, std::u16string_view path);

value_entry *find_value(key_entry &key, std::u16string_view name);

}  // namespace cx::os::hive
