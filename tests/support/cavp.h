// Reader for NIST CAVP-style known-answer files:
//   # comment lines
//   [Section] or [Name = value] lines, a run of them heading a section
//   Name = value lines, in cases started by "COUNT = n" or by a blank line
// Repeated names within a case are kept in file order.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace cx::test::cavp {

struct Field {
    std::string name;
    std::string value;  // empty for "[Name]" and for "Name = "
};

struct Case {
    std::vector<Field> section;  // the bracket lines in force, in order
    std::vector<Field> fields;   // in file order, COUNT included
    int line = 0;                // line of the case's first field, for messages

    // The nth value of name (0 = first), or null when there are fewer.
    const std::string *get(std::string_view name, size_t nth = 0) const;
    // Every value of name, in order.
    std::vector<std::string> all(std::string_view name) const;
    // The value of a section line [name = value], or null.
    const std::string *section_value(std::string_view name) const;
    // True when a section line is exactly [name] or has that name.
    bool in_section(std::string_view name) const;
};

std::vector<Case> parse(std::istream &in);
// Empty when the file cannot be opened.
std::vector<Case> parse_file(const std::string &path);

}  // namespace cx::test::cavp
