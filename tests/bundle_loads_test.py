#!/usr/bin/env python3
"""The bundle check (scripts/bundle_loads.py) on fake bundles.

macos_bundle/deployed.otool is what `otool -arch all -l` prints for each
Mach-O file of the universal bundle that the deploy tool makes from Qt's own
macOS frameworks (Qt 6.9, qtbase), once readied for signing: Qt's install
names @rpath/QtCore.framework/Versions/A/QtCore, the executable's run-path
@executable_path/../Frameworks, the frameworks' own @loader_path/../../../,
the plug-ins' @loader_path/../../lib as Qt builds them (the deploy tool keeps
a run-path it did not use: the folder is not in the bundle, and the plug-ins
find Qt through the executable's run-path), the platform, style, image
format, network information and TLS plug-ins the deploy tool copies, every
file built for macOS 12.0 in both slices, OpenSSL linked into the
executable, and the SecureTransport TLS back-end without Qt's OpenSSL one.
Each row below spoils it the way a real build can and names the problem the
check must report.
macos_bundle/homebrew.otool is the bundle as it was made from Homebrew's
bottles on an Apple-silicon macOS 15 runner: it must fail for its own reasons.

A bundle is made in a temporary folder (each file: a Mach-O header of its
architectures, a line "#otool", then its otool text) and checked with the
fake otool of macos_bundle/ first on PATH.
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "macos_bundle")
SCRIPT = os.path.join(HERE, "..", "scripts", "bundle_loads.py")

EXECUTABLE = "Contents/MacOS/qlab-relay"
KEYCHAIN_TLS = "Contents/PlugIns/tls/libqsecuretransportbackend.dylib"
CERT_ONLY = "Contents/PlugIns/tls/libqcertonlybackend.dylib"
OPENSSL_TLS = "Contents/PlugIns/tls/libqopensslbackend.dylib"
COCOA = "Contents/PlugIns/platforms/libqcocoa.dylib"
STYLE = "Contents/PlugIns/styles/libqmacstyle.dylib"
GUI = "Contents/Frameworks/QtGui.framework/Versions/A/QtGui"
WIDGETS = "Contents/Frameworks/QtWidgets.framework/Versions/A/QtWidgets"
NETWORK = "Contents/Frameworks/QtNetwork.framework/Versions/A/QtNetwork"
JPEG = "Contents/PlugIns/imageformats/libqjpeg.dylib"
HOMEBREW_RPATH = "@loader_path/../../../../lib"  # into Homebrew's prefix, from its plug-in folders

CPU_TYPES = {"x86_64": (0x01000007, 3), "arm64": (0x0100000C, 0)}  # cputype, cpusubtype ..._ALL


def read_fixture(name, thin_arch=None):
    """{path in the bundle: {architecture: the otool text of that slice}}"""
    with open(os.path.join(FIXTURE, name)) as f:
        sections = re.split(r"(?m)^(Contents/\S+?)(?: \(architecture (\S+)\))?:\n", f.read())
    files = {}
    for path, arch, text in zip(sections[1::3], sections[2::3], sections[3::3]):
        files.setdefault(path, {})[arch or thin_arch] = text
    return files


def mach_o(path, slices):
    """A file as the check and the fake otool read it: header, then what otool prints."""
    archs = list(slices)
    if len(archs) == 1:
        header = struct.pack("<IiIIIIII", 0xFEEDFACF, *CPU_TYPES[archs[0]], 2, 0, 0, 0, 0)
        text = f"{path}:\n{slices[archs[0]]}"
    else:
        header = struct.pack(">II", 0xCAFEBABE, len(archs))
        header += b"".join(struct.pack(">iIIII", *CPU_TYPES[arch], 0, 0, 14) for arch in archs)
        text = "".join(f"{path} (architecture {arch}):\n{slices[arch]}" for arch in archs)
    return header + b"\n#otool\n" + text.encode()


def command(cmd, field, value, offset):
    return f"Load command 99\n          cmd {cmd}\n      cmdsize 64\n         {field} {value} (offset {offset})\n"


def blocks(text):
    return re.split(r"(?m)^(?=Load command )", text)


# The ways to spoil the bundle; arch=None: in every slice.
def change(path, how, arch=None):
    def edit(files):
        for each in [arch] if arch else list(files[path]):
            files[path][each] = how(files[path][each])
    return edit


def drop_rpath(path, arch=None):
    return change(path, lambda text: "".join(b for b in blocks(text) if "cmd LC_RPATH" not in b), arch)


def add_rpath(path, rpath, arch=None):
    return change(path, lambda text: text + command("LC_RPATH", "path", rpath, 12), arch)


def add_load(path, load, arch=None):
    return change(path, lambda text: text + command("LC_LOAD_DYLIB", "name", load, 24), arch)


def set_minos(path, version, arch=None):
    return change(path, lambda text: re.sub(r"(?m)^(\s+minos) \S+$", rf"\1 {version}", text), arch)


def old_style_minimum(path, version):
    """LC_VERSION_MIN_MACOSX in place of LC_BUILD_VERSION, as older linkers write."""
    block = f"Load command 1\n      cmd LC_VERSION_MIN_MACOSX\n  cmdsize 16\n  version {version}\n      sdk 10.15\n"
    return change(path, lambda text: "".join(block if "cmd LC_BUILD_VERSION" in b else b for b in blocks(text)))


def set_platform(path, platform):
    return change(path, lambda text: re.sub(r"(?m)^(\s+platform) \S+$", rf"\1 {platform}", text))


def only_slice(path, arch):
    def edit(files):
        files[path] = {arch: files[path][arch]}
    return edit


def remove(path):
    def edit(files):
        del files[path]
    return edit


def copy(path, source):
    def edit(files):
        files[path] = dict(files[source])
    return edit


def not_built_for(arch):
    return rf"built for \S+, not for {arch}: an? (Intel|Apple-silicon) Mac cannot load it$"


# (row, edits, a pattern each reported problem must match, the problems expected)
BUNDLE_CASES = [
    ("DeployedFromQtsOwnFrameworks", [], None, 0),
    # The system's libraries live in the shared cache, not as files.
    ("SystemLibraryThroughASystemRunPath",
     [add_rpath(COCOA, "/usr/lib/swift"), add_load(COCOA, "@rpath/libswiftCore.dylib")], None, 0),
    ("OlderVersionCommandOfAnOldEnoughMacOS", [old_style_minimum(COCOA, "10.13")], None, 0),
    # Installing dropped the build's run-paths and nothing added one: the
    # executable stops at its start, and no plug-in finds Qt either.
    ("ExecutableWithoutRunPath", [drop_rpath(EXECUTABLE)],
     r"^Contents/(MacOS/qlab-relay: loads @rpath/Qt\w+\.framework/\S+, but no LC_RPATH is found"
     r"|PlugIns/\w+/\w+\.dylib: loads @rpath/Qt\w+\.framework/\S+, found in none of its run-paths"
     r" \(@loader_path/\.\./\.\./lib\)$)", 21),
    # One slice spoilt: only the Macs of that kind would stop at the first start.
    ("ExecutableWithoutRunPathInTheIntelSlice", [drop_rpath(EXECUTABLE, arch="x86_64")],
     r"^Contents/(MacOS/qlab-relay|PlugIns/\w+/\w+\.dylib): loads @rpath/Qt\w+\.framework/\S+, .* \[x86_64\]$", 21),
    # Where the deploy tool did replace a plug-in's run-path, it adds one to Contents/Frameworks.
    ("PluginRunPathToTheFrameworksAsWell", [add_rpath(JPEG, "@loader_path/../../Frameworks")], None, 0),
    # Homebrew's plug-ins reach its lib folder four levels up; the deploy tool leaves that run-path.
    ("PluginRunPathOutOfTheBundle", [add_rpath(KEYCHAIN_TLS, HOMEBREW_RPATH)],
     r"^Contents/PlugIns/tls/libqsecuretransportbackend\.dylib: run-path @loader_path/\.\./\.\./\.\./\.\./lib"
     r" leads outside the bundle", 1),
    ("AbsoluteRunPath", [add_rpath(EXECUTABLE, "/opt/homebrew/lib")],
     r"^Contents/MacOS/qlab-relay: run-path /opt/homebrew/lib leads outside the bundle", 1),
    # A deploy step that adds the run-path the build already gave.
    ("RunPathTwice", [add_rpath(EXECUTABLE, "@executable_path/../Frameworks")],
     r"^Contents/MacOS/qlab-relay: run-path @executable_path/\.\./Frameworks is named 2 times", 1),
    ("HomebrewLibrary", [add_load(COCOA, "/opt/homebrew/opt/freetype/lib/libfreetype.6.dylib")],
     r"^Contents/PlugIns/platforms/libqcocoa\.dylib: loads /opt/homebrew/opt/freetype/lib/libfreetype\.6\.dylib,"
     r" outside the bundle and the system", 1),
    ("FrameworkMissing", [remove(WIDGETS)],
     r"^Contents/(MacOS/qlab-relay|PlugIns/styles/libqmacstyle\.dylib): loads"
     r" @rpath/QtWidgets\.framework/Versions/A/QtWidgets, found in none of its run-paths \(\S+(, \S+)?\)$", 2),
    ("LoaderPathLibraryMissing", [add_load(NETWORK, "@loader_path/libz.1.dylib")],
     r"^Contents/Frameworks/QtNetwork\.framework/Versions/A/QtNetwork: loads @loader_path/libz\.1\.dylib,"
     r" which is not inside the bundle", 1),
    # Homebrew's libraries carry one architecture each.
    ("FrameworkWithoutTheIntelSlice", [only_slice(NETWORK, "arm64")],
     r"^Contents/Frameworks/QtNetwork\.framework/Versions/A/QtNetwork: " + not_built_for("x86_64"), 1),
    ("PluginWithoutTheAppleSiliconSlice", [only_slice(COCOA, "x86_64")],
     r"^Contents/PlugIns/platforms/libqcocoa\.dylib: " + not_built_for("arm64"), 1),
    # Qt 6.10's frameworks need macOS 13; a bottle needs the macOS it was built on.
    ("FrameworkForANewerMacOS", [set_minos(GUI, "13.0")],
     r"^Contents/Frameworks/QtGui\.framework/Versions/A/QtGui: needs macOS 13\.0, the bundle says 12\.0$", 1),
    ("IntelSliceForANewerMacOS", [set_minos(EXECUTABLE, "15.0", arch="x86_64")],
     r"^Contents/MacOS/qlab-relay: needs macOS 15\.0, the bundle says 12\.0 \[x86_64\]$", 1),
    ("OlderVersionCommandOfANewerMacOS", [old_style_minimum(STYLE, "12.3")],
     r"^Contents/PlugIns/styles/libqmacstyle\.dylib: needs macOS 12\.3, the bundle says 12\.0$", 1),
    ("BuiltForAnotherPlatform", [set_platform(STYLE, "6")],
     r"^Contents/PlugIns/styles/libqmacstyle\.dylib: built for platform 6, not macOS$", 1),
    ("KeychainTlsPluginMissing", [remove(KEYCHAIN_TLS)],
     r"^Contents/PlugIns/tls/libqsecuretransportbackend\.dylib: the TLS back-end that reads the trusted roots", 1),
    # As the deploy tool copies it in, before the bundle is prepared for signing.
    ("OpenSslTlsPluginLeftIn", [copy(OPENSSL_TLS, CERT_ONLY)],
     r"^Contents/PlugIns/tls/libqopensslbackend\.dylib: Qt would prefer it", 1),
    ("PlatformPluginMissing", [remove(COCOA)], r"^Contents/PlugIns/platforms/libqcocoa\.dylib: the platform plug-in", 1),
]


class BundleCheck(unittest.TestCase):
    def make(self, folder, files, outside=()):
        app = os.path.join(folder, "shows", "qlab-relay.app")
        for path, slices in files.items():
            os.makedirs(os.path.dirname(os.path.join(app, path)), exist_ok=True)
            with open(os.path.join(app, path), "wb") as f:
                f.write(mach_o(os.path.join(app, path), slices))
        # Files a climbing run-path would find: they must not count.
        for path in outside:
            os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
            with open(os.path.join(folder, path), "wb") as f:
                f.write(mach_o(os.path.join(folder, path), {"arm64": "", "x86_64": ""}))
        with open(os.path.join(app, "Contents", "Info.plist"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                    "<key>CFBundleExecutable</key><string>qlab-relay</string>"
                    "<key>LSMinimumSystemVersion</key><string>12.0</string></dict></plist>\n")
        return app

    def run_script(self, *args):
        env = dict(os.environ, PATH=FIXTURE + os.pathsep + os.environ["PATH"])
        return subprocess.run([sys.executable, SCRIPT, *args], env=env, capture_output=True, text=True)

    def check(self, files):
        with tempfile.TemporaryDirectory() as folder:
            # The folder beside the bundle holds what Homebrew's lib folder would.
            app = self.make(folder, files, outside=["shows/lib/QtNetwork.framework/Versions/A/QtNetwork"])
            run = self.run_script("bundle", app)
        problems = [line for line in run.stderr.splitlines() if not line.endswith(" problem(s)")]
        return run.returncode, problems

    def test_deployed_bundle_spoilt(self):
        for name, edits, pattern, count in BUNDLE_CASES:
            with self.subTest(name):
                files = read_fixture("deployed.otool")
                for edit in edits:
                    edit(files)
                code, problems = self.check(files)
                self.assertEqual(code, 1 if count else 0, problems)
                self.assertEqual(len(problems), count, problems)
                for problem in problems:
                    self.assertRegex(problem, pattern)

    def test_homebrew_bundle_fails_for_its_own_reasons(self):
        code, problems = self.check(read_fixture("homebrew.otool", thin_arch="arm64"))
        reasons = {
            "Intel slice": not_built_for("x86_64"),
            "macOS 15": r": needs macOS 15\.0, the bundle says 12\.0$",
            "plug-in run-path": r"^Contents/PlugIns/\S+: run-path @loader_path/\.\./\.\./\.\./\.\./lib leads outside",
            "keychain back-end": r"^Contents/PlugIns/tls/libqsecuretransportbackend\.dylib: the TLS back-end",
            "OpenSSL back-end": r"^Contents/PlugIns/tls/libqopensslbackend\.dylib: Qt would prefer it",
        }
        self.assertEqual(code, 1)
        for problem in problems:
            self.assertTrue(any(re.search(pattern, problem) for pattern in reasons.values()), problem)
        for reason, pattern in reasons.items():
            self.assertTrue(any(re.search(pattern, problem) for problem in problems), (reason, problems))


LOADED_CASES = [
    # (row, log lines, passes)
    ("DyldLinesInsideAndSystem", ["dyld[501]: {app}/Contents/MacOS/qlab-relay",
                                  "dyld[501]: {app}/Contents/Frameworks/QtCore.framework/Versions/A/QtCore",
                                  "dyld[501]: /usr/lib/libc++.1.dylib",
                                  "dyld[501]: /System/Library/Frameworks/AppKit.framework/Versions/C/AppKit"], True),
    ("OlderDyldLines", ["dyld: loaded: {app}/Contents/MacOS/qlab-relay", "dyld: loaded: /usr/lib/libSystem.B.dylib"],
     True),
    ("HomebrewQt", ["dyld[501]: {app}/Contents/MacOS/qlab-relay",
                    "dyld[501]: /opt/homebrew/Cellar/qtbase/6.9.1/lib/QtCore.framework/Versions/A/QtCore"], False),
    ("InstalledQtPlugin", ["dyld[501]: {app}/Contents/MacOS/qlab-relay",
                           "dyld[501]: /Users/runner/work/Qt/6.8.3/macos/plugins/tls/libqsecuretransportbackend.dylib"],
     False),
    ("LibraryNotLoaded", ["dyld[501]: Library not loaded: @rpath/QtWidgets.framework/Versions/A/QtWidgets",
                          "  Reason: no LC_RPATH's found"], False),
    ("LsofListing", ["p501", "ftxt", "n{app}/Contents/MacOS/qlab-relay", "ftxt", "n/usr/share/icu/icudt76l.dat",
                     "ftxt", "n/usr/lib/dyld"], True),
    # An x86_64 process on Apple silicon: Rosetta's runtime and its translations are the system's.
    ("LsofThroughRosetta", ["p501", "ftxt", "n{app}/Contents/MacOS/qlab-relay", "ftxt",
                            "n/Library/Apple/usr/libexec/oah/libRosettaRuntime", "ftxt",
                            "n/private/var/db/oah/2f1c/9a7e/QtCore.framework/Versions/A/QtCore.aot"], True),
    ("LsofHomebrewOpenSsl", ["p501", "ftxt", "n{app}/Contents/MacOS/qlab-relay", "ftxt",
                             "n/usr/local/opt/openssl@3/lib/libssl.3.dylib"], False),
    # What a hardened program leaves on standard error: no dyld line, so no list of images.
    ("OnlyAQtWarning", ["qt.qpa.fonts: Populating font family aliases took 152 ms."], False),
]


class LoadedImages(unittest.TestCase):
    def test_cases(self):
        for name, lines, passes in LOADED_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                app = os.path.join(folder, "qlab-relay.app")
                log = os.path.join(folder, "dyld.log")
                with open(log, "w") as f:
                    f.write("\n".join(line.format(app=app) for line in lines) + "\n")
                run = subprocess.run([sys.executable, SCRIPT, "loaded", log, app], capture_output=True, text=True)
                self.assertEqual(run.returncode == 0, passes, run.stderr)


INSIDE = ["dyld[501]: {app}/Contents/MacOS/qlab-relay", "dyld[501]: /usr/lib/libc++.1.dylib"]
LSOF_INSIDE = ["p501", "ftxt", "n{app}/Contents/MacOS/qlab-relay", "ftxt", "n/usr/lib/dyld"]
STARTED_CASES = [
    # (row, dyld's log, lsof's list, passes)
    ("BothRecords", INSIDE, LSOF_INSIDE, True),
    # LaunchServices handed the program no DYLD_* variable: lsof's list alone tells.
    ("NoDyldLogButLsofListsTheBundle", ["qt.qpa.fonts: Populating font family aliases took 152 ms."], LSOF_INSIDE, True),
    ("EmptyDyldLogAndEmptyLsofList", [], ["p501"], False),
    ("NoDyldLogAndLsofFindsHomebrew", [], LSOF_INSIDE + ["ftxt", "n/opt/homebrew/lib/QtCore.framework/Versions/A/QtCore"],
     False),
    ("DyldCouldNotLoadALibrary", ["dyld[501]: Library not loaded: @rpath/QtGui.framework/Versions/A/QtGui"],
     LSOF_INSIDE, False),
    ("DyldLogShowsHomebrew", INSIDE + ["dyld[501]: /opt/homebrew/lib/libssl.3.dylib"], LSOF_INSIDE, False),
]


class StartedProgram(unittest.TestCase):
    def test_cases(self):
        for name, dyld, lsof, passes in STARTED_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                app = os.path.join(folder, "qlab-relay.app")
                logs = []
                for base, lines in (("stderr.log", dyld), ("images.txt", lsof)):
                    logs.append(os.path.join(folder, base))
                    with open(logs[-1], "w") as f:
                        f.write("".join(line.format(app=app) + "\n" for line in lines))
                run = subprocess.run([sys.executable, SCRIPT, "started", *logs, app], capture_output=True, text=True)
                self.assertEqual(run.returncode == 0, passes, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
