#!/usr/bin/env python3
"""Every export of the version script is declared in the public header once,
with a comment right above it that starts with the export's name.

  header_docs_test.py HEADER VERSION_SCRIPT   checks the real header
  header_docs_test.py --self-test             checks the checker on fixtures
"""
import re
import sys

EXPORT_ENTRY = re.compile(r"^[ \t]+([A-Za-z_][A-Za-z0-9_]*);$")
NAME_BEFORE_PAREN = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*\(")


def export_names(map_text):
    """The indented "Name;" entries of a linker version script."""
    return [m.group(1) for line in map_text.splitlines() if (m := EXPORT_ENTRY.match(line))]


def declarations(header_text):
    """(name, comment lines above it) of each CYP_EXPORT declaration."""
    lines = header_text.splitlines()
    found = []
    for i, line in enumerate(lines):
        if not line.startswith("CYP_EXPORT "):
            continue
        statement = line
        j = i
        while ";" not in statement and j + 1 < len(lines):
            j += 1
            statement += " " + lines[j]
        m = NAME_BEFORE_PAREN.search(statement)
        name = m.group(1) if m else None
        comment = []
        k = i - 1
        while k >= 0 and lines[k].lstrip().startswith("///"):
            comment.insert(0, lines[k].strip())
            k -= 1
        found.append((name, comment, i + 1))
    return found


def problems(header_text, map_text):
    exports = export_names(map_text)
    faults = []
    if not exports:
        faults.append("the version script names no export")
    seen = {}
    for name, comment, line_no in declarations(header_text):
        if name is None:
            faults.append(f"line {line_no}: a CYP_EXPORT declaration without a function name")
            continue
        if name in seen:
            faults.append(f"line {line_no}: {name} declared again (first at line {seen[name]})")
        seen[name] = line_no
        if not comment:
            faults.append(f"line {line_no}: {name} has no comment directly above it")
        elif not re.match(r"^///\s*" + re.escape(name) + r"(\s|$)", comment[0]):
            faults.append(f"line {line_no}: the comment above {name} starts {comment[0]!r}, "
                          f"not with the name")
    for name in exports:
        if name not in seen:
            faults.append(f"{name} is exported but not declared in the header")
    for name in seen:
        if name not in exports:
            faults.append(f"{name} is declared with CYP_EXPORT but not exported")
    return faults


# Fixtures: a header that passes, and one fault each.
FIXTURE_MAP = "LIB_1 {\n  global:\n    CypA;\n    CypB;\n  local: *;\n};\n"
GOOD = """/// CypA returns 0.
CYP_EXPORT int32_t CypA(void) CYP_NOEXCEPT;
/// CypB writes `len` bytes to `out`
/// and returns `len`.
CYP_EXPORT int32_t CypB(unsigned char *out,
                        int32_t len) CYP_NOEXCEPT;
"""
FAULTY = {
    "no comment": GOOD.replace("/// CypA returns 0.\n", ""),
    "comment starts with another name": GOOD.replace("/// CypA returns", "/// CypB returns"),
    "name only as a prefix": GOOD.replace("/// CypA returns", "/// CypAb returns"),
    "blank line between": GOOD.replace("0.\nCYP", "0.\n\nCYP"),
    "plain comment": GOOD.replace("/// CypA returns 0.", "/* CypA returns 0. */"),
    "export not declared": GOOD.split("/// CypB")[0],
    "declared twice": GOOD + "/// CypA again.\nCYP_EXPORT int32_t CypA(void) CYP_NOEXCEPT;\n",
    "declared, not exported": GOOD + "/// CypC returns 1.\nCYP_EXPORT int32_t CypC(void);\n",
}


def self_test():
    failures = []
    if problems(GOOD, FIXTURE_MAP):
        failures.append(f"good fixture refused: {problems(GOOD, FIXTURE_MAP)}")
    for what, text in FAULTY.items():
        if not problems(text, FIXTURE_MAP):
            failures.append(f"fault not found: {what}")
    for f in failures:
        print(f"FAIL: {f}")
    print(f"{len(FAULTY) + 1 - len(failures)} of {len(FAULTY) + 1} fixtures judged right")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        header = f.read()
    with open(argv[2], encoding="utf-8") as f:
        version_script = f.read()
    faults = problems(header, version_script)
    for fault in faults:
        print(f"{argv[1]}: {fault}")
    count = len(export_names(version_script))
    print(f"{count} exports, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
