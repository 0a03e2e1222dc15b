#!/usr/bin/env python3
"""Checks the man(3) pages against the public header: every function that
QERNSMgr.h declares or defines has a page NAME.3.scd in the page list, whose
NAME section names it, whose SYNOPSIS declares it, and whose RETURN VALUE
section names every result the header's @retval lines give it.

Usage: function_pages_check.py QERNSMgr.h PAGE_DIR PAGE...
"""
import os
import re
import sys


def header_functions(text):
    """name -> the @retval codes of its comment, for each function."""
    functions = {}
    pattern = re.compile(
        r"/\*\*((?:(?!\*/).)*)\*/\s*"
        r"(?:QERNMGR_API\s+int32_t\s+QERNMGR_CALL\s+|"
        r"static\s+QERNMGR_INLINE\s+const\s+char\s*\*\s*)"
        r"(QERNMGR_\w+)\s*\(", re.S)
    for match in pattern.finditer(text):
        functions[match.group(2)] = set(
            re.findall(r"@retval\s+(QERNMGR_\w+)", match.group(1)))
    return functions


def section(page, title):
    match = re.search(r"^# " + title + r"\n(.*?)(?=^# |\Z)", page, re.S | re.M)
    return match.group(1) if match else ""


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    header, page_dir, pages = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(header) as f:
        functions = header_functions(f.read())
    problems = []
    if len(functions) < 12:
        problems.append("found only %d functions in %s" % (len(functions), header))
    for name, results in sorted(functions.items()):
        if name + ".3" not in pages:
            problems.append(name + ": no page " + name + ".3 in the page list")
            continue
        with open(os.path.join(page_dir, name + ".3.scd")) as f:
            page = f.read()
        if not re.search(r"^" + name + r" - ", section(page, "NAME"), re.M):
            problems.append(name + ".3: NAME does not name " + name)
        if not re.search(r"\b" + name + r"\(", section(page, "SYNOPSIS")):
            problems.append(name + ".3: SYNOPSIS does not declare " + name)
        returns = section(page, "RETURN VALUE")
        for result in sorted(results):
            if "*" + result + "*" not in returns:
                problems.append(name + ".3: RETURN VALUE lacks " + result)
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("%d functions, each with its page and results" % len(functions))
    return 0


if __name__ == "__main__":
    sys.exit(main())
