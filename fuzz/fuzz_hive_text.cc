// The settings store's file reader: any bytes either parse or leave the hive
// as it was, and whatever parsed is written back in a form that reads back
// to the same hive. A writer's text edits keep an untouched file byte for
// byte, and every edit leaves text that reads as the hive it reports.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "settings/hive_text.h"

using cx::fuzz::check;
namespace hive = cx::os::hive;

namespace {

// A hive the input is applied to as a second import, so that removals and
// replacements meet something to act on.
constexpr std::string_view kBase =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
    "\"Enabled\"=dword:00000001\r\n"
    "@=\"default\"\r\n"
    "\"Bin\"=hex:00,01,fe,ff\r\n"
    "\"Multi\"=hex(7):61,00,00,00,00,00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_CXCRYPTD]\r\n"
    "\"Quad\"=hex(b):01,02,03,04,05,06,07,08\r\n";

hive::contents g_base;

bool same_value(const hive::value_entry &a, const hive::value_entry &b) {
    return a.name == b.name && a.type == b.type && a.data == b.data;
}

bool same_key(const hive::key_entry &a, const hive::key_entry &b) {
    if (a.path != b.path || a.values.size() != b.values.size()) return false;
    for (size_t i = 0; i < a.values.size(); ++i)
        if (!same_value(a.values[i], b.values[i])) return false;
    return true;
}

bool same_hive(const hive::contents &a, const hive::contents &b) {
    if (a.keys.size() != b.keys.size()) return false;
    for (size_t i = 0; i < a.keys.size(); ++i)
        if (!same_key(a.keys[i], b.keys[i])) return false;
    return true;
}

void apply(std::string_view bytes, const hive::contents &start) {
    hive::contents h = start;
    hive::parse_error error;
    if (!hive::parse(bytes, h, &error)) {
        check(same_hive(h, start), "a malformed file changed the hive");
        check(!error.reason.empty(), "a malformed file gave no reason");
        return;
    }
    std::string text = hive::serialize(h);
    hive::contents again;
    hive::parse_error again_error;
    check(hive::parse(text, again, &again_error), "the written form of a parsed hive does not parse");
    check(same_hive(again, h), "the written form reads back as another hive");
    check(hive::serialize(again) == text, "writing the hive again gave other text");
    for (const hive::key_entry &key : h.keys) {
        check(key.path.empty() || hive::valid_path(key.path), "a parsed key has an invalid path");
        check(hive::key_exists(h, key.path), "a parsed key does not exist");
        for (const hive::value_entry &value : key.values)
            check(hive::valid_value_name(value.name), "a parsed value has an invalid name");
    }
}

// Paths compare as the store compares them: an edit may leave a key spelled
// as its own line spells it rather than as an earlier, removed key did.
bool same_hive_nocase(const hive::contents &a, const hive::contents &b) {
    if (a.keys.size() != b.keys.size()) return false;
    for (size_t i = 0; i < a.keys.size(); ++i) {
        hive::key_entry ka = a.keys[i], kb = b.keys[i];
        if (!hive::iequal(ka.path, kb.path)) return false;
        kb.path = ka.path;
        if (!same_key(ka, kb)) return false;
    }
    return true;
}

void check_document(const hive::document &doc, const char *what) {
    hive::contents again;
    check(hive::parse(doc.bytes(), again, nullptr), what);
    check(same_hive_nocase(again, doc.hive()), what);
}

// Edits the input's own keys, chosen by its bytes.
void edit(std::string_view bytes) {
    hive::document doc;
    hive::contents parsed;
    bool ok = doc.load(bytes, nullptr);
    // Empty bytes are a new store to a writer, a missing header to the parser.
    check(ok == (bytes.empty() || hive::parse(bytes, parsed, nullptr)),
          "the document and the parser disagree on a file");
    if (!ok) return;
    bool utf16 = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF;
    check(utf16 || bytes.empty() || doc.bytes() == bytes, "an untouched document changed its bytes");
    check(same_hive(doc.hive(), parsed), "the document reads as another hive");
    size_t pick = 0;
    for (unsigned char c : bytes) pick = pick * 31 + c;
    for (int round = 0; round < 6; ++round, pick = pick * 2654435761u + 1) {
        const hive::contents &h = doc.hive();
        const hive::key_entry *key = h.keys.empty() ? nullptr : &h.keys[pick % h.keys.size()];
        std::u16string path = key != nullptr ? key->path : std::u16string(u"fz");
        switch ((pick >> 8) % 5) {
            case 0:
                doc.set_value(path, hive::value_entry{u"fz", 4, {1, 2, 3, 4}});
                break;
            case 1:
                if (key != nullptr && !key->values.empty()) {
                    const hive::value_entry &v = key->values[(pick >> 12) % key->values.size()];
                    doc.set_value(path, hive::value_entry{v.name, 3, std::vector<uint8_t>(90, 0xAB)});
                }
                break;
            case 2:
                if (key != nullptr && !key->values.empty()) {
                    std::u16string name = key->values[(pick >> 12) % key->values.size()].name;
                    doc.remove_value(path, name);
                }
                break;
            case 3:
                if (!path.empty()) doc.remove_tree(path);
                break;
            case 4:
                doc.add_key(hive::canonical_path(h, hive::join(path, u"fz")));
                break;
        }
        check_document(doc, "an edited document does not read as its hive");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    check(hive::parse(kBase, g_base, nullptr), "the base hive does not parse");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    apply(bytes, hive::contents{});
    apply(bytes, g_base);
    edit(bytes);
    return 0;
}
