#!/usr/bin/python3
"""Prints a line or two of what each failed test said last, from ctest's logs of the run.

A long run's output may be read only from its end; this puts why each test failed there too.
  failure_digest.py <ctest's Testing/Temporary folder> [tests to name at most]
"""
import os
import re
import sys

CLUES = re.compile(r"FAIL|Failure|[Ee]rror|[Tt]imeout|Expected|terminate|Sanitizer|No space")


def outputs(log):
    """Maps each test the log records to the lines of its output."""
    found = {}
    for part in re.split(r"(?m)^(?=\d+/\d+ Testing: )", log):
        name = re.match(r"\d+/\d+ Testing: (.+)$", part, re.M)
        output = re.search(r"^Output:\n-+\n(.*?)^<end of output>", part, re.M | re.S)
        if name:
            found[name.group(1)] = output.group(1).splitlines() if output else []
    return found


def why(said):
    """A test's first failed assertion with what explains it, else its last clues."""
    for at, line in enumerate(said):
        if line.endswith(": Failure"):
            return [" ".join(said[at:at + 2])] + said[at + 2:at + 3]
    clues = [line for line in said if CLUES.search(line) and "[  FAILED  ]" not in line and "FAILED TEST" not in line]
    return (clues or said)[-2:]


def main():
    folder = sys.argv[1]
    most = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    try:
        failed = [line.split(":", 1)[1].strip() for line in open(os.path.join(folder, "LastTestsFailed.log")) if ":" in line]
        said_by = outputs(open(os.path.join(folder, "LastTest.log"), errors="replace").read())
    except OSError as error:
        print(f"failure digest: no log of the run ({error})")
        return
    for count, name in enumerate(failed):
        if count == most:
            print(f"failure digest: {len(failed) - most} more failed")
            break
        said = [line.strip() for line in said_by.get(name, []) if line.strip()]
        for line in why(said) or ["(no output)"]:
            print(f"failure digest: {name}: {line[:220]}")


if __name__ == "__main__":
    main()
