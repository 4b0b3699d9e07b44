#!/usr/bin/env python3
"""Whether a macOS app bundle runs on every Mac it says it runs on, as dyld would load it.

  bundle_loads.py bundle <app>
      Checks every Mach-O file in <app>:
      - it carries both architectures, arm64 (Apple silicon) and x86_64
        (Intel), read from its own header;
      - each slice is built for macOS and needs no newer macOS (the minos of
        LC_BUILD_VERSION, or LC_VERSION_MIN_MACOSX) than the Info.plist's
        LSMinimumSystemVersion;
      - each slice's @rpath, @loader_path and @executable_path loads (read
        with `otool -arch all -l`, the first `otool` on PATH) resolve to a
        file inside the bundle, or are the system's (/System, /usr/lib); a
        load from any other absolute path, a run-path that leads outside the
        bundle or is named twice in one file, fail.
      And that the bundle holds the platform plug-in and Qt's SecureTransport
      TLS back-end (the one that reads the trusted roots from the keychain),
      and not Qt's OpenSSL back-end, which opens libssl at run time by name.
      The main executable is the Info.plist's CFBundleExecutable.

  bundle_loads.py loaded <log> <folder>...
      Reads which images a process loaded (dyld's DYLD_PRINT_LIBRARIES lines,
      or `lsof -Fn` output) and fails on any outside the folders and the system.

  bundle_loads.py started <dyld log> <lsof list> <folder>...
      The same for a started program, from both records: lsof's list of the
      running process must pass; dyld's log must pass where dyld wrote one.
      A log without a single dyld line is no fault by itself: LaunchServices
      may not hand DYLD_* variables to the program it starts. A log with
      dyld's error lines ("Library not loaded") still fails.

dyld searches an @rpath load in the run-paths of the image that holds the
load, then in those of each image that led to it being loaded, up to the
main executable; a plug-in opened with dlopen() is searched from its own
run-paths and then the main executable's (dyld also tries the caller's: left
out here, so that a plug-in that works only thanks to its caller fails).
Each architecture's slice is resolved on its own, as each kind of Mac loads
only its own.
"""

import os
import plistlib
import re
import struct
import subprocess
import sys

# One bundle for every Mac: Apple silicon and Intel.
ARCHITECTURES = ("arm64", "x86_64")
SYSTEM = ("/System/", "/usr/lib/")
LOAD_COMMANDS = {"LC_LOAD_DYLIB", "LC_LOAD_WEAK_DYLIB", "LC_REEXPORT_DYLIB", "LC_LAZY_LOAD_DYLIB",
                 "LC_LOAD_UPWARD_DYLIB"}
PLATFORM_PLUGIN = "Contents/PlugIns/platforms/libqcocoa.dylib"
TLS_FOLDER = "Contents/PlugIns/tls"
# Reads the trusted roots through Security.framework, from the keychain.
KEYCHAIN_TLS_PLUGIN = TLS_FOLDER + "/libqsecuretransportbackend.dylib"
# Qt prefers it whenever it finds a libssl; Qt's own builds open libssl by name
# at run time, so the roots would depend on what else the Mac has installed.
OPENSSL_TLS_PLUGIN = TLS_FOLDER + "/libqopensslbackend.dylib"
MACOS_PLATFORMS = {"1", "MACOS"}  # LC_BUILD_VERSION's platform, as otool prints it

CPU_X86_64, CPU_ARM64 = 0x01000007, 0x0100000C
CPU_NAMES = {7: "i386", 12: "arm", 18: "ppc", 0x01000012: "ppc64", 0x0200000C: "arm64_32"}


def architecture_name(cputype, cpusubtype):
    subtype = cpusubtype & 0x00FFFFFF  # the upper bits are capabilities
    if cputype == CPU_X86_64:
        return "x86_64h" if subtype == 8 else "x86_64"
    if cputype == CPU_ARM64:
        return "arm64e" if subtype == 2 else "arm64"
    return CPU_NAMES.get(cputype, f"cputype {cputype:#x}")


def architectures(path):
    """The architectures of a Mach-O file from its header (thin or universal); None if it is not Mach-O."""
    with open(path, "rb") as f:
        head = f.read(4096)
    magic = head[:4]
    if magic in (b"\xcf\xfa\xed\xfe", b"\xce\xfa\xed\xfe"):  # little-endian, 64 and 32 bits
        return [architecture_name(*struct.unpack_from("<iI", head, 4))] if len(head) >= 12 else None
    if magic in (b"\xfe\xed\xfa\xcf", b"\xfe\xed\xfa\xce"):
        return [architecture_name(*struct.unpack_from(">iI", head, 4))] if len(head) >= 12 else None
    if magic in (b"\xca\xfe\xba\xbe", b"\xca\xfe\xba\xbf") and len(head) >= 8:
        count = struct.unpack_from(">I", head, 4)[0]
        size = 20 if magic == b"\xca\xfe\xba\xbe" else 32  # fat_arch, fat_arch_64
        # A Java class file shares the magic; its version would be a count of dozens.
        if not 0 < count <= 16 or len(head) < 8 + count * size:
            return None
        return [architecture_name(*struct.unpack_from(">iI", head, 8 + i * size)) for i in range(count)]
    return None


class Slice:
    def __init__(self):
        self.loads, self.rpaths = [], []
        self.minimums = []  # (platform or None, version) per version load command


def slices(path, archs):
    """{architecture: Slice} of a Mach-O file, from `otool -arch all -l`."""
    text = subprocess.run(["otool", "-arch", "all", "-l", path], check=True, capture_output=True,
                          text=True).stdout
    found, current, command = {}, None, None
    for line in text.splitlines():
        header = re.search(r" \(architecture (\S+)\):$", line)
        if header:
            current = found.setdefault(header[1], Slice())
            command = None
            continue
        words = line.split()
        if len(words) == 2 and words[0] == "cmd":
            command = words[1]
            if current is None:  # a thin file: one slice, no architecture heading
                current = found.setdefault(archs[0] if len(archs) == 1 else "?", Slice())
            if command == "LC_BUILD_VERSION":
                current.minimums.append([None, None])
            elif command == "LC_VERSION_MIN_MACOSX":
                current.minimums.append(["1", None])
            continue
        if current is None or not words:
            continue
        if command == "LC_BUILD_VERSION" and len(words) == 2 and words[0] in ("platform", "minos"):
            current.minimums[-1][0 if words[0] == "platform" else 1] = words[1]
        elif command == "LC_VERSION_MIN_MACOSX" and len(words) == 2 and words[0] == "version":
            current.minimums[-1][1] = words[1]
        field = re.match(r"\s*(name|path) (.*) \(offset \d+\)$", line)
        if field and command in LOAD_COMMANDS and field[1] == "name":
            current.loads.append(field[2])
        elif field and command == "LC_RPATH" and field[1] == "path":
            current.rpaths.append(field[2])
    return found


def version_tuple(text):
    return tuple(int(part) for part in text.split(".")) + (0,) * (3 - text.count(".") - 1)


def is_system(path):
    return path.startswith(SYSTEM)


# Rosetta's runtime and its translations of the images an x86_64 process loaded.
ROSETTA = ("/Library/Apple/usr/libexec/oah/", "/usr/libexec/rosetta/", "/private/var/db/oah/", "/var/db/oah/")


class Bundle:
    def __init__(self, app, executable, minimum):
        self.app = os.path.realpath(app)
        self.executable = os.path.join(self.app, "Contents", "MacOS", executable)
        self.minimum = minimum
        self.problems = {}  # text: (the file, the architectures whose slices have it)
        # Every Mach-O file (not its symbolic links), by its path in the bundle.
        self.archs, self.slices = {}, {}
        for folder, _, names in os.walk(self.app):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.islink(path):
                    continue
                archs = architectures(path)
                if archs:
                    self.archs[path] = archs
                    self.slices[path] = slices(path, archs)
        self.arch = None  # the architecture being resolved
        self.images = {}  # path: (loads, run-paths) of that architecture's slices

    def name(self, path):
        return os.path.relpath(path, self.app)

    def inside(self, path):
        return os.path.realpath(path).startswith(self.app + os.sep)

    def problem(self, image, text, arch=None):
        line = f"{self.name(image)}: {text}" if image else text
        _, archs = self.problems.setdefault(line, (image, set()))
        if arch or self.arch:
            archs.add(arch or self.arch)

    def report(self):
        """The problems, each once, marked with its architectures where not every slice of the file has it."""
        lines = []
        for line, (image, archs) in self.problems.items():
            slices = set(self.archs.get(image) or ARCHITECTURES) & set(ARCHITECTURES)
            lines.append(line if not archs or archs >= slices else f"{line} [{' '.join(sorted(archs))}]")
        return lines

    def expand(self, path, loader):
        """A path with @executable_path or @loader_path (that of `loader`) spelled out."""
        if path.startswith("@executable_path"):
            return os.path.dirname(self.executable) + path[len("@executable_path"):]
        if path.startswith("@loader_path"):
            return os.path.dirname(loader) + path[len("@loader_path"):]
        return path

    def leads_inside(self, rpath, image):
        folder = self.expand(rpath, image)
        return folder.startswith("/") and (self.inside(folder) or is_system(folder))

    def check_slices(self, image):
        archs = self.archs[image]
        missing = [arch for arch in ARCHITECTURES if arch not in archs]
        if missing:
            self.problem(image, f"built for {' '.join(archs)}, not for {' '.join(missing)}:"
                                f" {'an Intel' if 'x86_64' in missing else 'an Apple-silicon'} Mac cannot load it")
        for arch in ARCHITECTURES:
            if arch in archs and arch not in self.slices[image]:
                self.problem(image, "otool printed no load commands for this slice", arch)
        for arch, piece in self.slices[image].items():
            for platform, version in piece.minimums:
                if platform not in MACOS_PLATFORMS:
                    self.problem(image, f"built for platform {platform}, not macOS", arch)
                elif version and self.minimum and version_tuple(version) > version_tuple(self.minimum):
                    self.problem(image, f"needs macOS {version}, the bundle says {self.minimum}", arch)

    def check_rpaths(self, image):
        rpaths = self.images[image][1]
        # Newer dyld refuses to load a file that names a run-path twice.
        for rpath in sorted({rpath for rpath in rpaths if rpaths.count(rpath) > 1}):
            self.problem(image, f"run-path {rpath} is named {rpaths.count(rpath)} times")
        for rpath in rpaths:
            if not self.leads_inside(rpath, image):
                folder = os.path.normpath(self.expand(rpath, image))
                self.problem(image, f"run-path {rpath} leads outside the bundle ({folder})")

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
            # A file without this architecture's slice is reported by check_slices.
            if found and found in self.images:
                self.walk(found, chain, seen)

    def resolve_all(self, arch):
        self.arch = arch
        self.images = {path: (piece[arch].loads, piece[arch].rpaths)
                       for path, piece in self.slices.items() if arch in piece}
        for image in self.images:
            self.check_rpaths(image)
        if self.executable in self.images:
            seen = set()
            self.walk(self.executable, [], seen)
            main_chain = [(rpath, self.executable) for rpath in self.images[self.executable][1]]
            # Plug-ins are opened with dlopen(); then whatever nothing loaded yet.
            frameworks = os.path.join(self.app, "Contents", "Frameworks") + os.sep
            for image in sorted(set(self.images) - {walked for walked, _ in seen},
                                key=lambda path: (path.startswith(frameworks), path)):
                if image not in {walked for walked, _ in seen}:
                    self.walk(image, main_chain, seen)
        self.arch = None

    def check(self):
        if self.executable not in self.archs:
            self.problem(self.executable, "the main executable is missing or not Mach-O")
            return self.report()
        for image in self.archs:
            self.check_slices(image)
        for arch in ARCHITECTURES:
            self.resolve_all(arch)

        def present(path):
            return os.path.join(self.app, path) in self.archs
        if not present(PLATFORM_PLUGIN):
            self.problem(None, f"{PLATFORM_PLUGIN}: the platform plug-in is missing")
        if not present(KEYCHAIN_TLS_PLUGIN):
            self.problem(None, f"{KEYCHAIN_TLS_PLUGIN}: the TLS back-end that reads the trusted roots from the"
                               " keychain is missing: every wss connection would fail")
        if present(OPENSSL_TLS_PLUGIN):
            self.problem(None, f"{OPENSSL_TLS_PLUGIN}: Qt would prefer it to the keychain's back-end whenever it"
                               " finds a libssl, which it opens at run time by name, from outside the bundle")
        return self.report()


def read_bundle(app):
    with open(os.path.join(app, "Contents", "Info.plist"), "rb") as f:
        info = plistlib.load(f)
    return Bundle(app, info["CFBundleExecutable"], info.get("LSMinimumSystemVersion")), info


def check_bundle(app):
    bundle, info = read_bundle(app)
    problems = bundle.check()
    if "LSMinimumSystemVersion" not in info:
        problems.insert(0, "Contents/Info.plist: no LSMinimumSystemVersion to hold the files' minimum macOS to")
    for line in problems:
        print(line, file=sys.stderr)
    if problems:
        print(f"{app}: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print(f"{app}: its {len(bundle.archs)} Mach-O files are all {' and '.join(ARCHITECTURES)}, for macOS"
          f" {bundle.minimum} and later, and every load resolves inside the bundle or the system")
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
    outside = [path for path in images if not is_system(path) and not path.startswith(ROSETTA)
               and not os.path.realpath(path).startswith(tuple(roots))]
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


DYLD_LINE = re.compile(r"(?m)^dyld(?:\[\d+\])?: ")


def check_started(dyld_log, lsof_list, folders):
    status = check_loaded(lsof_list, folders)
    with open(dyld_log, errors="replace") as f:
        wrote_dyld = DYLD_LINE.search(f.read())
    if wrote_dyld:
        return check_loaded(dyld_log, folders) or status
    print(f"{dyld_log}: dyld wrote no line (DYLD_PRINT_LIBRARIES did not reach the program);"
          f" lsof's list {'stands' if status == 0 else 'failed'}")
    return status


def main(argv):
    if len(argv) == 2 and argv[0] == "bundle":
        return check_bundle(argv[1])
    if len(argv) >= 3 and argv[0] == "loaded":
        return check_loaded(argv[1], argv[2:])
    if len(argv) >= 4 and argv[0] == "started":
        return check_started(argv[1], argv[2], argv[3:])
    return usage()


def usage():
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
