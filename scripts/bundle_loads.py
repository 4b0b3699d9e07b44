#!/usr/bin/env python3
"""Whether a macOS app bundle can load what it needs from itself, as dyld would.

  bundle_loads.py bundle <app>
      Resolves every @rpath, @loader_path and @executable_path load of every
      Mach-O file in <app> (read with `otool -l`, the first `otool` on PATH)
      to a file inside the bundle, or accepts it as the system's (/System,
      /usr/lib). Fails on a load that resolves nowhere, on a load from any
      other absolute path, on a run-path that leads outside the bundle or is
      named twice in one file, and on a bundle without its platform plug-in
      or a TLS back-end plug-in.
      The main executable is the Info.plist's CFBundleExecutable.

  bundle_loads.py loaded <log> <folder>...
      Reads which images a process loaded (dyld's DYLD_PRINT_LIBRARIES lines,
      or `lsof -Fn` output) and fails on any outside the folders and the system.

dyld searches an @rpath load in the run-paths of the image that holds the
load, then in those of each image that led to it being loaded, up to the
main executable; a plug-in opened with dlopen() is searched from its own
run-paths and then the main executable's (dyld also tries the caller's: left
out here, so that a plug-in that works only thanks to its caller fails).
"""

import os
import plistlib
import re
import subprocess
import sys

SYSTEM = ("/System/", "/usr/lib/")
LOAD_COMMANDS = {"LC_LOAD_DYLIB", "LC_LOAD_WEAK_DYLIB", "LC_REEXPORT_DYLIB", "LC_LAZY_LOAD_DYLIB",
                 "LC_LOAD_UPWARD_DYLIB"}
MACH_O_MAGIC = {b"\xfe\xed\xfa\xce", b"\xce\xfa\xed\xfe", b"\xfe\xed\xfa\xcf", b"\xcf\xfa\xed\xfe",
                b"\xca\xfe\xba\xbe", b"\xca\xfe\xba\xbf"}
PLATFORM_PLUGIN = "Contents/PlugIns/platforms/libqcocoa.dylib"
# The back-ends that do TLS; "certonly" reads certificates but opens no connection.
TLS_PLUGINS = ("libqopensslbackend.dylib", "libqsecuretransportbackend.dylib")


def is_mach_o(path):
    with open(path, "rb") as f:
        return f.read(4) in MACH_O_MAGIC


def load_commands(path):
    """(loads, run-paths) of a Mach-O file, in the order of its load commands."""
    text = subprocess.run(["otool", "-l", path], check=True, capture_output=True, text=True).stdout
    loads, rpaths = [], []
    command = None
    for line in text.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == "cmd":
            command = words[1]
            continue
        field = re.match(r"\s*(name|path) (.*) \(offset \d+\)$", line)
        if not field:
            continue
        if command in LOAD_COMMANDS and field[1] == "name":
            loads.append(field[2])
        elif command == "LC_RPATH" and field[1] == "path":
            rpaths.append(field[2])
    return loads, rpaths


def is_system(path):
    return path.startswith(SYSTEM)


class Bundle:
    def __init__(self, app, executable):
        self.app = os.path.realpath(app)
        self.executable = os.path.join(self.app, "Contents", "MacOS", executable)
        self.problems = []
        # Every Mach-O file (not its symbolic links), by its path in the bundle.
        self.images = {}
        for folder, _, names in os.walk(self.app):
            for name in names:
                path = os.path.join(folder, name)
                if not os.path.islink(path) and is_mach_o(path):
                    self.images[path] = load_commands(path)

    def name(self, path):
        return os.path.relpath(path, self.app)

    def inside(self, path):
        return os.path.realpath(path).startswith(self.app + os.sep)

    def problem(self, image, text):
        line = f"{self.name(image)}: {text}"
        if line not in self.problems:
            self.problems.append(line)

    def expand(self, path, loader):
        """A path with @executable_path or @loader_path (that of `loader`) spelled out."""
        if path.startswith("@executable_path"):
            return os.path.dirname(self.executable) + path[len("@executable_path"):]
        if path.startswith("@loader_path"):
            return os.path.dirname(loader) + path[len("@loader_path"):]
        return path

    def check_rpaths(self, image):
        rpaths = self.images[image][1]
        # Newer dyld refuses to load a file that names a run-path twice.
        for rpath in sorted({rpath for rpath in rpaths if rpaths.count(rpath) > 1}):
            self.problem(image, f"run-path {rpath} is named {rpaths.count(rpath)} times")
        for rpath in rpaths:
            folder = self.expand(rpath, image)
            if not (folder.startswith("/") and (self.inside(folder) or is_system(folder))):
                self.problem(image, f"run-path {rpath} leads outside the bundle ({os.path.normpath(folder)})")

    def resolve(self, load, image, chain):
        """The file `load` of `image` comes from, searched along `chain`:
        (run-path, image holding it) pairs; None where there is none."""
        if is_system(load):
            return load  # the shared cache holds these; no file to look for
        if load.startswith("@rpath/"):
            if not chain:
                self.problem(image, f"loads {load}, but no LC_RPATH is found to search it in")
                return None
            for rpath, holder in chain:
                candidate = self.expand(rpath, holder) + load[len("@rpath"):]
                if is_system(candidate):
                    return candidate  # e.g. Swift's runtime through /usr/lib/swift, from the shared cache
                if self.inside(candidate) and os.path.isfile(candidate):
                    return os.path.realpath(candidate)
            searched = ", ".join(rpath for rpath, _ in chain)
            self.problem(image, f"loads {load}, found in none of its run-paths ({searched})")
            return None
        if load.startswith(("@executable_path/", "@loader_path/")):
            candidate = self.expand(load, image)
            if self.inside(candidate) and os.path.isfile(candidate):
                return os.path.realpath(candidate)
            self.problem(image, f"loads {load}, which is not inside the bundle")
            return None
        self.problem(image, f"loads {load}, outside the bundle and the system")
        return None

    def walk(self, image, parent_chain, seen):
        chain = [(rpath, image) for rpath in self.images[image][1]] + parent_chain
        key = (image, tuple(chain))
        if key in seen:
            return
        seen.add(key)
        for load in self.images[image][0]:
            found = self.resolve(load, image, chain)
            if found and found in self.images:
                self.walk(found, chain, seen)

    def check(self):
        if self.executable not in self.images:
            self.problems.append(f"{self.name(self.executable)}: the main executable is missing or not Mach-O")
            return self.problems
        for image in self.images:
            self.check_rpaths(image)
        seen = set()
        self.walk(self.executable, [], seen)
        reached = {image for image, _ in seen}
        main_chain = [(rpath, self.executable) for rpath in self.images[self.executable][1]]
        # Plug-ins are opened with dlopen(); then whatever nothing loaded yet.
        frameworks = os.path.join(self.app, "Contents", "Frameworks") + os.sep
        for image in sorted(set(self.images) - reached, key=lambda path: (path.startswith(frameworks), path)):
            if image not in {walked for walked, _ in seen}:
                self.walk(image, main_chain, seen)

        if os.path.join(self.app, PLATFORM_PLUGIN) not in self.images:
            self.problems.append(f"{PLATFORM_PLUGIN}: the platform plug-in is missing")
        tls = os.path.join(self.app, "Contents", "PlugIns", "tls")
        if not any(os.path.join(tls, name) in self.images for name in TLS_PLUGINS):
            self.problems.append(f"Contents/PlugIns/tls: no TLS back-end plug-in ({' or '.join(TLS_PLUGINS)}):"
                                 " every wss connection would fail for want of trusted roots")
        return self.problems


def check_bundle(app):
    with open(os.path.join(app, "Contents", "Info.plist"), "rb") as f:
        executable = plistlib.load(f)["CFBundleExecutable"]
    bundle = Bundle(app, executable)
    problems = bundle.check()
    for line in problems:
        print(line, file=sys.stderr)
    if problems:
        print(f"{app}: {len(problems)} load problem(s)", file=sys.stderr)
        return 1
    print(f"{app}: every load of its {len(bundle.images)} Mach-O files resolves inside the bundle or the system")
    return 0


# "dyld[123]: /path" (macOS 12 and later), "dyld: loaded: /path" (earlier), "n/path" (lsof -Fn).
LOADED = re.compile(r"^(?:dyld(?:\[\d+\])?: (?:loaded: )?|n)(/.*)$")


def loaded_images(text):
    return [m[1] for m in map(LOADED.match, text.splitlines()) if m]


def check_loaded(log, folders):
    with open(log, errors="replace") as f:
        text = f.read()
    roots = [os.path.realpath(folder) + os.sep for folder in folders]
    images = [path for path in loaded_images(text) if not os.path.isdir(path)]
    # lsof lists open files too; only code counts.
    images = [path for path in images if path.endswith((".dylib", ".so")) or "/Contents/" in path
              or ".framework/" in path or os.path.realpath(path).startswith(tuple(roots))]
    outside = [path for path in images
               if not is_system(path) and not os.path.realpath(path).startswith(tuple(roots))]
    for path in outside:
        print(f"loaded from outside the bundle and the system: {path}", file=sys.stderr)
    if "Library not loaded" in text:
        print("dyld could not load a library:", file=sys.stderr)
        print("\n".join(line for line in text.splitlines() if "dyld" in line)[-4000:], file=sys.stderr)
        return 1
    if not images:
        print(f"{log}: no loaded image listed", file=sys.stderr)
        return 1
    if outside:
        return 1
    print(f"{log}: {len(images)} images loaded, all from {', '.join(folders)} or the system")
    return 0


def main(argv):
    if len(argv) == 2 and argv[0] == "bundle":
        return check_bundle(argv[1])
    if len(argv) >= 3 and argv[0] == "loaded":
        return check_loaded(argv[1], argv[2:])
    return usage()


def usage():
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
