#!/usr/bin/env python3
"""The relay's console lines, whole, from the macOS unified log.

The relay writes each console line into the system log escaped (a backslash
as \\\\, a NUL as \\0, a byte outside UTF-8 as \\xHH) and, when longer than 900
bytes, in pieces whose entries begin "[k/n] ". This joins the pieces of each
writer (process and thread), undoes the escapes and prints every line, byte for
byte, one a line:

    log show --last 4h --style ndjson --predicate 'subsystem == "org.example.qlab-relay"' \\
        | python3 system_log_lines.py > show-console.txt

A line whose pieces are not all in the log is printed as far as it goes, and
said on standard error; the exit status is then 1.
"""
import json
import re
import sys

PIECE = re.compile(r"\[([0-9]+)/([0-9]+)\] ")
ESCAPE = re.compile(rb"\\(\\|0|x[0-9A-F]{2})")


def unescape(text):
    def byte(match):
        code = match.group(1)
        if code == b"\\":
            return b"\\"
        if code == b"0":
            return b"\0"
        return bytes([int(code[1:], 16)])

    return ESCAPE.sub(byte, text.encode("utf-8"))


def main():
    out = sys.stdout.buffer
    pending = {}  # writer -> (next piece number, pieces so far)
    complete = True

    def incomplete(writer, why):
        nonlocal complete
        complete = False
        number, pieces = pending.pop(writer)
        print(f"system_log_lines: a line of {writer} ends before piece {number}: {why}", file=sys.stderr)
        out.write(unescape("".join(pieces)) + b"\n")

    for record in sys.stdin:
        record = record.strip()
        if not record.startswith("{"):
            continue
        entry = json.loads(record)
        message = entry.get("eventMessage")
        if message is None:
            continue
        writer = (entry.get("processID"), entry.get("threadID"))
        piece = PIECE.match(message)
        if not piece:
            if writer in pending:
                incomplete(writer, "a whole line came instead")
            out.write(unescape(message) + b"\n")
            continue
        number, count = int(piece.group(1)), int(piece.group(2))
        if writer in pending and pending[writer][0] != number:
            incomplete(writer, f"piece {number} of {count} came instead")
        if writer not in pending:
            if number != 1:
                print(f"system_log_lines: piece {number} of {count} without the pieces before it",
                      file=sys.stderr)
                complete = False
            pending[writer] = (number, [])
        pieces = pending[writer][1]
        pieces.append(message[piece.end():])
        if number >= count:
            del pending[writer]
            out.write(unescape("".join(pieces)) + b"\n")
        else:
            pending[writer] = (number + 1, pieces)
    for writer in list(pending):
        incomplete(writer, "the log ends")
    return 0 if complete else 1


if __name__ == "__main__":
    sys.exit(main())
