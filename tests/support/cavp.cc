#include "support/cavp.h"

#include <fstream>

namespace cx::test::cavp {
namespace {

std::string trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// Splits at the first '=' only, so "a = b = c" gives the name "a" and the value "b = c".
Field split_field(std::string_view text) {
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) return {trim(text), {}};
    return {trim(text.substr(0, eq)), trim(text.substr(eq + 1))};
}

// nth drops only on a name match, because && stops before the decrement otherwise. The pointer
// refers into fields and lasts as long as that vector is unchanged.
const std::string *nth_value(const std::vector<Field> &fields, std::string_view name, size_t nth) {
    for (const Field &f : fields)
        if (f.name == name && nth-- == 0) return &f.value;
    return nullptr;
}

}  // namespace

const std::string *Case::get(std::string_view name, size_t nth) const { return nth_value(fields, name, nth); }

std::vector<std::string> Case::all(std::string_view name) const {
    std::vector<std::string> values;
    for (const Field &f : fields)
        if (f.name == name) values.push_back(f.value);
    return values;
}

const std::string *Case::section_value(std::string_view name) const { return nth_value(section, name, 0); }

bool Case::in_section(std::string_view name) const { return section_value(name) != nullptr; }

std::vector<Case> parse(std::istream &in) {
    std::vector<Case> cases;
    std::vector<Field> section;
    bool section_open = false;  // the last non-blank line was a bracket line
    bool case_open = false;     // fields go to cases.back()
    std::string raw;
    for (int line = 1; std::getline(in, raw); ++line) {
        std::string text = trim(raw);
        if (text.empty()) {
            case_open = false;
            continue;
        }
        if (text[0] == '#') continue;
        if (text.front() == '[' && text.back() == ']') {
            // Adjacent bracket lines add up; the first one after a field starts a new set.
            if (!section_open) section.clear();
            section.push_back(split_field(std::string_view(text).substr(1, text.size() - 2)));
            section_open = true;
            case_open = false;
            continue;
        }
        section_open = false;
        Field field = split_field(text);
        // COUNT opens a new case even without a blank line before it.
        if (!case_open || field.name == "COUNT") {
            cases.push_back({section, {}, line});
            case_open = true;
        }
        cases.back().fields.push_back(std::move(field));
    }
    return cases;
}

std::vector<Case> parse_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) return {};
    return parse(in);
}

}  // namespace cx::test::cavp
