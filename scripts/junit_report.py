#!/usr/bin/env python3
"""Reads the JUnit files that ctest writes (--output-junit) for the test command.

    python3 scripts/junit_report.py counts FILE [AGAIN_FILE]
        prints "PASSED TOTAL RAN_AGAIN": the total from FILE, the failures
        from AGAIN_FILE when it exists (the failed tests run once more),
        otherwise from FILE; a missing or unreadable FILE counts nothing
    python3 scripts/junit_report.py failures CONFIGURATION FILE
        prints the end of each failed test's output, without GoogleTest's
        frame lines, so that its failures are among the lines shown
"""

import os
import re
import sys
import xml.etree.ElementTree as ElementTree

TAIL_LINES = 24
# GoogleTest's frame lines, which say nothing about a failure.
FRAME_LINE = re.compile(r"^(\[[ =-]|Running main\(\)|Note: Google Test filter| *[0-9]+ FAILED TESTS?$|$)")


def test_cases(path):
    """The file's test cases, or None when it is missing or not JUnit."""
    try:
        return ElementTree.parse(path).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError):
        return None


def failed(case):
    return case.get("status") == "fail" or case.find("failure") is not None


def counts(path, again_path=None):
    cases = test_cases(path)
    if cases is None:
        return "0 0 0"
    cases = list(cases)
    failures = sum(1 for case in cases if failed(case))
    ran_again = 0
    if again_path and os.path.exists(again_path):
        ran_again = 1
        again = test_cases(again_path)
        failures = sum(1 for case in again if failed(case)) if again is not None else failures
    return f"{len(cases) - failures} {len(cases)} {ran_again}"


def failures(configuration, path):
    lines = []
    for case in test_cases(path) or []:
        if not failed(case):
            continue
        lines.append(f"--- {configuration}: {case.get('name')}, the end of its output")
        output = case.findtext("system-out") or ""
        kept = [line for line in output.splitlines() if not FRAME_LINE.match(line)]
        lines.extend(kept[-TAIL_LINES:])
    return "\n".join(lines)


def main(arguments):
    if len(arguments) >= 2 and arguments[0] == "counts":
        print(counts(arguments[1], arguments[2] if len(arguments) > 2 else None))
        return 0
    if len(arguments) == 3 and arguments[0] == "failures":
        report = failures(arguments[1], arguments[2])
        if report:
            print(report)
        return 0
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
