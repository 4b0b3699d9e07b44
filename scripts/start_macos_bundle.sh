#!/usr/bin/env bash
# Starts the program of an app bundle as an operator does and checks that it
# keeps running (macOS only):
#   scripts/start_macos_bundle.sh <path/to/qlab-relay.app> open|direct <log folder> [<architecture>]
# open: through LaunchServices (`open`), as the Finder and the Dock start it;
# direct: its executable, from a shell. With an architecture (x86_64 on Apple
# silicon: through Rosetta) that slice of the bundle runs, or the start fails.
# Passes when the process still runs after 10 s, no crash report of it appeared
# (~/Library/Logs/DiagnosticReports), and every image it has loaded lies in the
# bundle or the system: lsof's list, and dyld's library log
# (DYLD_PRINT_LIBRARIES, <log folder>/<how>-stderr.log) where dyld writes one;
# a log without a dyld line (LaunchServices did not pass the variable on) is
# no fault by itself while lsof lists what the process loaded.
# Under the hardened runtime dyld ignores DYLD_* and writes none; whatever the
# program writes on standard error then (a Qt or AppKit warning) is no list of
# libraries, so only lsof's counts. Then ends the process.
# Written for the bash 3.2 that macOS ships.
set -euo pipefail
usage="usage: start_macos_bundle.sh <app bundle> open|direct <log folder> [<architecture>]"
app=${1:?$usage}
how=${2:?$usage}
logs=${3:?$usage}
architecture=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
# Qt would look for plug-ins there before the bundle's own (the install-qt action sets them).
unset QT_PLUGIN_PATH QML2_IMPORT_PATH
executable=$(plutil -extract CFBundleExecutable raw "$app/Contents/Info.plist")
mkdir -p "$logs"
stderr_log="$logs/$how${architecture:+-$architecture}-stderr.log"
output="$logs/$how${architecture:+-$architecture}-output.log"
images="$logs/$how${architecture:+-$architecture}-images.txt"
reports="$HOME/Library/Logs/DiagnosticReports"
mkdir -p "$reports"
started="$logs/$how${architecture:+-$architecture}-started"
touch "$started"

# Captured whole before it is matched: a grep that leaves at its first match
# would kill codesign with SIGPIPE under pipefail.
signature=$(codesign -d --verbose=2 "$app" 2>&1 || true)
hardened=
if grep -Eq '^CodeDirectory .*flags=0x[0-9a-f]*\(.*runtime' <<<"$signature"; then
  hardened=yes
fi
case $how in
  open)
    # -n: a new instance even if one runs; LaunchServices hands over the environment given.
    launch=(open -n)
    [[ -z $architecture ]] || launch+=(--arch "$architecture")
    [[ -n $hardened ]] || launch+=(--env DYLD_PRINT_LIBRARIES=1)
    "${launch[@]}" --stdout "$output" --stderr "$stderr_log" "$app"
    pid=
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      pid=$(pgrep -n -x "$executable" || true)
      [[ -n $pid ]] && break
      sleep 1
    done
    ;;
  direct)
    # Both replace themselves with the program and set the variable after
    # their own start: the system drops DYLD_* when it starts its own tools.
    if [[ -n $architecture ]]; then
      launch=(arch "-$architecture")
      [[ -n $hardened ]] || launch+=(-e DYLD_PRINT_LIBRARIES=1)
    else
      launch=(env)
      [[ -n $hardened ]] || launch+=(DYLD_PRINT_LIBRARIES=1)
    fi
    "${launch[@]}" "$app/Contents/MacOS/$executable" >"$output" 2>"$stderr_log" &
    pid=$!
    ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac

problems=0
problem() { echo "$*" >&2; problems=$((problems + 1)); }

if [[ -z $pid ]]; then
  problem "$how: no $executable process appeared"
else
  echo "$how: $executable runs as process $pid"
  sleep 10
  if kill -0 "$pid" 2>/dev/null; then
    command=$(ps -o comm= -p "$pid" || true)
    [[ ${command##*/} == "$executable" ]] || problem "$how: process $pid is $command, not $executable"
    lsof -p "$pid" -Fn >"$images" || true
    if [[ -n $architecture ]]; then
      translator=$(grep -Ei 'rosetta|/oah/' "$images" || true)
      echo "$how: asked for $architecture; the translator's files in the process: ${translator:-none listed}"
    fi
    # The hardened runtime has dyld ignore DYLD_PRINT_LIBRARIES, and
    # LaunchServices may drop DYLD_* on the way: then lsof's list alone tells.
    [[ -z $hardened ]] || echo "$how: the hardened runtime has dyld ignore DYLD_PRINT_LIBRARIES; lsof's list stands"
    python3 "$here/bundle_loads.py" started "$stderr_log" "$images" "$app" ||
      problem "$how: it loaded images from outside the bundle, or dyld could not load one"
    kill -TERM "$pid"
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 "$pid" 2>/dev/null || break
      sleep 1
    done
    if kill -0 "$pid" 2>/dev/null; then
      problem "$how: still running 10 s after SIGTERM"
      kill -KILL "$pid"
    fi
  else
    problem "$how: $executable ended within 10 s of its start"
  fi
fi

# The crash reporter writes a few seconds after a crash.
sleep 5
while IFS= read -r report; do
  problem "$how: crash report $report"
  head -60 "$report" >&2
done < <(find "$reports" -newer "$started" -name "$executable*" -type f)

if ((problems)); then
  echo "--- what dyld and the program wrote on standard error ($stderr_log), the end:" >&2
  tail -40 "$stderr_log" >&2 || true
  echo "--- standard output ($output), the end:" >&2
  tail -20 "$output" >&2 || true
  exit 1
fi
echo "$how: $app ran 10 s${architecture:+ as $architecture} on its own libraries and plug-ins, without a crash report"
