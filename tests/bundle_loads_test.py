#!/usr/bin/env python3
"""The bundle check's resolver (scripts/bundle_loads.py) on fake bundles.

macos_bundle/bundle.otool is what `otool -l` prints for each Mach-O file of a
bundle that starts: the executable and Qt's frameworks load each other through
@rpath, OpenSSL through @executable_path and @loader_path, the plug-ins carry
run-paths of their own. Each row below spoils it the way a real build can and
names the problem the check must report; a bundle is made in a temporary
folder (each file: Mach-O magic, then its otool text) and checked with the
fake otool of macos_bundle/ first on PATH.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "macos_bundle")
SCRIPT = os.path.join(HERE, "..", "scripts", "bundle_loads.py")
MAGIC = b"\xcf\xfa\xed\xfe"  # MH_MAGIC_64 as stored on disk

EXECUTABLE = "Contents/MacOS/qlab-relay"
TLS = "Contents/PlugIns/tls/libqopensslbackend.dylib"
CERT_ONLY = "Contents/PlugIns/tls/libqcertonlybackend.dylib"
COCOA = "Contents/PlugIns/platforms/libqcocoa.dylib"
WIDGETS = "Contents/Frameworks/QtWidgets.framework/Versions/A/QtWidgets"
SSL = "Contents/Frameworks/libssl.3.dylib"


def base_bundle():
    """{path in the bundle: otool -l text without its header line}"""
    with open(os.path.join(FIXTURE, "bundle.otool")) as f:
        text = f.read()
    sections = re.split(r"(?m)^(Contents/.*):\n", text)
    return dict(zip(sections[1::2], sections[2::2]))


def command(cmd, field, value, offset):
    return f"Load command 99\n          cmd {cmd}\n      cmdsize 64\n         {field} {value} (offset {offset})\n"


# The ways to spoil the bundle.
def drop_rpaths(path):
    def edit(files):
        blocks = re.split(r"(?m)^(?=Load command )", files[path])
        files[path] = "".join(b for b in blocks if "cmd LC_RPATH" not in b)
    return edit


def add_rpath(path, rpath):
    def edit(files):
        files[path] += command("LC_RPATH", "path", rpath, 12)
    return edit


def add_load(path, load):
    def edit(files):
        files[path] += command("LC_LOAD_DYLIB", "name", load, 24)
    return edit


def remove(path):
    def edit(files):
        del files[path]
    return edit


# (row, edits, a pattern each reported problem must match, the problems expected)
BUNDLE_CASES = [
    ("StartsAsBuilt", [], None, 0),
    # The system's libraries live in the shared cache, not as files.
    ("SystemLibraryThroughASystemRunPath",
     [add_rpath(COCOA, "/usr/lib/swift"), add_load(COCOA, "@rpath/libswiftCore.dylib")], None, 0),
    # Today's defect: installing dropped the build's run-paths and nothing added one.
    # QtWidgets, which has no run-path of its own, then finds nothing either.
    ("ExecutableWithoutRunPath", [drop_rpaths(EXECUTABLE)],
     r"^Contents/(MacOS/qlab-relay|Frameworks/QtWidgets\.framework/Versions/A/QtWidgets): loads"
     r" @rpath/Qt\w+\.framework/\S+, but no LC_RPATH is found", 6),
    # Homebrew's plug-ins reach its lib folder four levels up.
    ("PluginRunPathOutOfTheBundle", [add_rpath(TLS, "@loader_path/../../../../lib")],
     r"^Contents/PlugIns/tls/libqopensslbackend\.dylib: run-path @loader_path/\.\./\.\./\.\./\.\./lib"
     r" leads outside the bundle", 1),
    ("AbsoluteRunPath", [add_rpath(EXECUTABLE, "/opt/homebrew/lib")],
     r"^Contents/MacOS/qlab-relay: run-path /opt/homebrew/lib leads outside the bundle", 1),
    # A deploy step that adds the run-path the build already gave.
    ("RunPathTwice", [add_rpath(EXECUTABLE, "@executable_path/../Frameworks")],
     r"^Contents/MacOS/qlab-relay: run-path @executable_path/\.\./Frameworks is named 2 times", 1),
    ("HomebrewLibrary", [add_load(COCOA, "/opt/homebrew/opt/freetype/lib/libfreetype.6.dylib")],
     r"^Contents/PlugIns/platforms/libqcocoa\.dylib: loads /opt/homebrew/opt/freetype/lib/libfreetype\.6\.dylib,"
     r" outside the bundle and the system", 1),
    ("OnlyTheCertificateOnlyTlsPlugin", [remove(TLS)], r"^Contents/PlugIns/tls: no TLS back-end plug-in", 1),
    ("NoTlsPluginAtAll", [remove(TLS), remove(CERT_ONLY)], r"^Contents/PlugIns/tls: no TLS back-end plug-in", 1),
    ("PlatformPluginMissing", [remove(COCOA)], r"^Contents/PlugIns/platforms/libqcocoa\.dylib: the platform plug-in", 1),
    ("FrameworkMissing", [remove(WIDGETS)],
     r"^Contents/MacOS/qlab-relay: loads @rpath/QtWidgets\.framework/Versions/A/QtWidgets, found in none of its"
     r" run-paths \(@executable_path/\.\./Frameworks\)", 1),
    ("LoaderPathLibraryMissing", [add_load(SSL, "@loader_path/libz.1.dylib")],
     r"^Contents/Frameworks/libssl\.3\.dylib: loads @loader_path/libz\.1\.dylib, which is not inside the bundle", 1),
]


class BundleLoads(unittest.TestCase):
    def check(self, files, outside=()):
        with tempfile.TemporaryDirectory() as folder:
            app = os.path.join(folder, "shows", "qlab-relay.app")
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(app, path)), exist_ok=True)
                with open(os.path.join(app, path), "wb") as f:
                    f.write(MAGIC + text.encode())
            # Files a climbing run-path would find: they must not count.
            for path in outside:
                os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
                with open(os.path.join(folder, path), "wb") as f:
                    f.write(MAGIC)
            with open(os.path.join(app, "Contents", "Info.plist"), "w") as f:
                f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                        "<key>CFBundleExecutable</key><string>qlab-relay</string></dict></plist>\n")
            env = dict(os.environ, PATH=FIXTURE + os.pathsep + os.environ["PATH"])
            run = subprocess.run([sys.executable, SCRIPT, "bundle", app], env=env, capture_output=True, text=True)
        problems = [line for line in run.stderr.splitlines() if not line.endswith("load problem(s)")]
        return run.returncode, problems

    def test_cases(self):
        for name, edits, pattern, count in BUNDLE_CASES:
            with self.subTest(name):
                files = base_bundle()
                for edit in edits:
                    edit(files)
                # The folder beside the bundle holds what Homebrew's lib folder would.
                code, problems = self.check(files, outside=["shows/lib/QtNetwork.framework/Versions/A/QtNetwork"])
                self.assertEqual(code, 1 if count else 0, problems)
                self.assertEqual(len(problems), count, problems)
                for problem in problems:
                    self.assertRegex(problem, pattern)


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
    ("HomebrewPlugin", ["dyld[501]: {app}/Contents/MacOS/qlab-relay",
                        "dyld[501]: /usr/local/share/qt/plugins/tls/libqopensslbackend.dylib"], False),
    ("LibraryNotLoaded", ["dyld[501]: Library not loaded: @rpath/QtWidgets.framework/Versions/A/QtWidgets",
                          "  Reason: no LC_RPATH's found"], False),
    ("LsofListing", ["p501", "ftxt", "n{app}/Contents/MacOS/qlab-relay", "ftxt", "n/usr/share/icu/icudt76l.dat",
                     "ftxt", "n/usr/lib/dyld"], True),
    ("LsofHomebrewOpenSsl", ["p501", "ftxt", "n{app}/Contents/MacOS/qlab-relay", "ftxt",
                             "n/opt/homebrew/opt/openssl@3/lib/libssl.3.dylib"], False),
    ("NothingListed", ["probe: connected"], False),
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


if __name__ == "__main__":
    unittest.main()
