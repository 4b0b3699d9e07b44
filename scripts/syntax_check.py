#!/usr/bin/env python3
"""Compiles, syntax-only, every C++ source of the repository that a linked
tree does not already compile, each with the flags of its own target.

    syntax_check.py SYNTAX_TREE LINKED_TREE [--skip PATH ...]

SYNTAX_TREE is a configured build tree (its compile_commands.json) that holds
every target; LINKED_TREE is one that was built, whose sources are done
already. A source of the repository that neither tree compiles fails the
check, unless it is skipped by name (sources for another platform) or is a
fuzz target, which is compiled with the flags of the relay core that it links
(its own target needs the sanitizers). Exits non-zero on any error.
"""

import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCE_SUFFIXES = {".cpp", ".cc", ".mm"}
# The fuzz targets link the relay core and add only libFuzzer's main.
BORROWED_FLAGS = {"fuzz/": "relay/websocket_client.cpp"}


def entries(tree):
    with open(Path(tree) / "compile_commands.json") as f:
        return json.load(f)


def arguments(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def syntax_only(entry, source):
    """The entry's command with its output and its own source dropped, for `source`."""
    out = []
    args = iter(arguments(entry))
    for arg in args:
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            next(args, None)
        elif arg not in ("-c", "-MD", "-MMD", entry["file"]):
            out.append(arg)
    return out + ["-fsyntax-only", str(source)]


def repository_sources():
    listed = subprocess.run(["git", "ls-files"], cwd=ROOT, check=True, capture_output=True, text=True)
    return sorted(p for p in listed.stdout.splitlines() if Path(p).suffix in SOURCE_SUFFIXES)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("syntax_tree")
    parser.add_argument("linked_tree")
    parser.add_argument("--skip", action="append", default=[], help="a source for another platform")
    options = parser.parse_args()

    def relative(path):
        path = Path(path).resolve()
        if path.is_relative_to(ROOT / "build") or not path.is_relative_to(ROOT):
            return None
        return str(path.relative_to(ROOT))

    linked = {relative(e["file"]) for e in entries(options.linked_tree)}
    commands = {}  # what to run, by the source's path in the repository
    by_source = {}
    for entry in entries(options.syntax_tree):
        name = relative(entry["file"])
        if name is None:
            continue  # written by a tool (Qt's moc) at build time, not ours
        by_source[name] = entry
        if name not in linked:
            commands[name] = (entry["directory"], syntax_only(entry, entry["file"]))

    unchecked = []
    for source in repository_sources():
        if source in linked or source in commands or source in options.skip:
            continue
        donor = next((by_source.get(d) for prefix, d in BORROWED_FLAGS.items() if source.startswith(prefix)), None)
        if donor is None:
            unchecked.append(source)
            continue
        commands[source] = (donor["directory"], syntax_only(donor, ROOT / source))
    if unchecked:
        print("no build compiles these sources, so nothing checks them: " + " ".join(unchecked), file=sys.stderr)
        return 1

    def check(name):
        directory, args = commands[name]
        result = subprocess.run(args, cwd=directory, capture_output=True, text=True)
        return name, result.returncode, result.stdout + result.stderr

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        for name, code, output in pool.map(check, sorted(commands)):
            if code != 0 or output.strip():
                print(f"== {name}\n{output}", end="" if output.endswith("\n") else "\n")
            if code != 0:
                failed.append(name)
    print(f"syntax-only: {len(commands)} sources, {len(linked)} compiled and linked before, "
          f"{len(failed)} failed{': ' + ' '.join(failed) if failed else ''}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
