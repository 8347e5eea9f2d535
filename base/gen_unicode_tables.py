#!/usr/bin/env python3
"""Writes base/src/unicode_tables.cpp from the Unicode Character Database.

Usage: base/gen_unicode_tables.py [UCD folder, default /usr/share/unicode] [output file]

The data comes from Debian's unicode-data package. Every property becomes a sorted list of
inclusive code point ranges; the lower-case mapping becomes runs of (first, last, stride, delta)
plus a short list of mappings to more than one character.
"""

import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
UCD = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path("/usr/share/unicode")
OUT = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else HERE / "src" / "unicode_tables.cpp"

SIGMA = 0x03A3
FINAL_SIGMA = 0x03C2


def read_lines(name):
    for line in (UCD / name).read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            yield [field.strip() for field in line.split(";")]


def version():
    first = (UCD / "DerivedCoreProperties.txt").read_text(encoding="utf-8").splitlines()[0]
    found = re.match(r"# DerivedCoreProperties-(\d+\.\d+\.\d+)\.txt", first)
    if not found:
        sys.exit("cannot read the Unicode version from DerivedCoreProperties.txt")
    return found.group(1)


def property_set(name, wanted):
    """Code points that a property file lists under the property `wanted`."""
    points = set()
    for fields in read_lines(name):
        if fields[1] != wanted:
            continue
        first, _, last = fields[0].partition("..")
        points.update(range(int(first, 16), int(last or first, 16) + 1))
    if not points:
        sys.exit(f"{name} lists nothing as {wanted}")
    return points


def unicode_data():
    """(code point, general category, simple lower-case mapping or None) for every assigned one."""
    rows = []
    range_start = None
    for fields in read_lines("UnicodeData.txt"):
        code, name, category, lower = int(fields[0], 16), fields[1], fields[2], fields[13]
        if name.endswith(", First>"):
            range_start = code
            continue
        if name.endswith(", Last>"):
            rows.extend((c, category, None) for c in range(range_start, code + 1))
            range_start = None
            continue
        rows.append((code, category, int(lower, 16) if lower else None))
    return rows


def lower_mappings(rows):
    """Full lower-case mapping without context: SpecialCasing's unconditional entries over
    UnicodeData's simple mappings. Returns {code point: tuple of code points} for every
    character that does not map to itself."""
    mapping = {code: (lower,) for code, _, lower in rows if lower is not None and lower != code}
    final_sigma_seen = False
    for fields in read_lines("SpecialCasing.txt"):
        code = int(fields[0], 16)
        lower = tuple(int(part, 16) for part in fields[1].split())
        conditions = fields[4] if len(fields) > 4 else ""
        if conditions == "Final_Sigma":
            if code != SIGMA or lower != (FINAL_SIGMA,):
                sys.exit("SpecialCasing.txt has a Final_Sigma rule this code does not know")
            final_sigma_seen = True
            continue
        if conditions:
            continue  # language-specific or other context rules are not applied
        if lower == (code,):
            mapping.pop(code, None)
        else:
            mapping[code] = lower
    if not final_sigma_seen:
        sys.exit("SpecialCasing.txt has no Final_Sigma rule")
    if max(len(v) for v in mapping.values()) > 3:
        sys.exit("a lower-case mapping is longer than three characters")
    return mapping


def ranges(points):
    out = []
    for p in sorted(points):
        if out and out[-1][1] + 1 == p:
            out[-1][1] = p
        else:
            out.append([p, p])
    return out


def lower_runs(single):
    """Groups one-character mappings into runs of equal delta with stride 1 or 2."""
    runs = []
    for code in sorted(single):
        delta = single[code] - code
        if runs:
            first, last, stride, run_delta = runs[-1]
            if run_delta == delta:
                if first == last and code - last in (1, 2):
                    runs[-1] = [first, code, code - last, delta]
                    continue
                if code - last == stride:
                    runs[-1][1] = code
                    continue
        runs.append([code, code, 1, delta])
    expanded = {}
    for first, last, stride, delta in runs:
        expanded.update((code, code + delta) for code in range(first, last + 1, stride))
    if expanded != single:
        sys.exit("the lower-case runs do not give back the mapping")
    return runs


def emit_table(kind, name, entries):
    lines = [""]
    for entry in entries:
        if lines[-1] and len(lines[-1]) + len(entry) + 2 > 100:
            lines.append("")
        lines[-1] += f" {entry}," if lines[-1] else f"    {entry},"
    body = "\n".join(lines)
    return (f"constexpr {kind} k{name}Data[] = {{\n{body}\n}};\n"
            f"extern const std::span<const {kind}> k{name} = k{name}Data;\n")


def emit_ranges(name, points):
    return emit_table("Range", name, [f"{{0x{a:04X}, 0x{b:04X}}}" for a, b in ranges(points)])


def main():
    rows = unicode_data()
    numbers = {code for code, category, _ in rows if category in ("Nd", "Nl", "No")}
    letters = {code for code, category, _ in rows if category in ("Lu", "Ll", "Lt", "Lm", "Lo")}
    mapping = lower_mappings(rows)
    single = {code: lower[0] for code, lower in mapping.items() if len(lower) == 1}
    multi = {code: lower for code, lower in mapping.items() if len(lower) > 1}

    parts = [
        "// Generated by base/gen_unicode_tables.py from the Unicode Character Database "
        f"{version()}.\n// Do not edit by hand: run the script again.\n// clang-format off\n\n"
        '#include "unicode_tables.hpp"\n\n'
        "namespace pelko::base::unicode_tables {\n\n"
        f'extern const std::string_view kVersion = "{version()}";\n',
        emit_ranges("Alphabetic", property_set("DerivedCoreProperties.txt", "Alphabetic")),
        emit_ranges("Letter", letters),
        emit_ranges("Number", numbers),
        emit_ranges("WhiteSpace", property_set("PropList.txt", "White_Space")),
        emit_ranges("Cased", property_set("DerivedCoreProperties.txt", "Cased")),
        emit_ranges("CaseIgnorable", property_set("DerivedCoreProperties.txt", "Case_Ignorable")),
    ]
    runs = [f"{{0x{a:04X}, 0x{b:04X}, {s}, {d}}}" for a, b, s, d in lower_runs(single)]
    parts.append(emit_table("LowerRun", "LowerRuns", runs))
    specials = [f"{{0x{code:04X}, {{{', '.join(f'0x{c:04X}' for c in lower)}}}, {len(lower)}}}"
                for code, lower in sorted(multi.items())]
    parts.append(emit_table("LowerSpecial", "LowerSpecials", specials))
    parts.append("}  // namespace pelko::base::unicode_tables\n// clang-format on\n")
    OUT.write_text("\n".join(parts), encoding="utf-8")


if __name__ == "__main__":
    main()
