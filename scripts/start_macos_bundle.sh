#!/usr/bin/env bash
# Starts the program of an app bundle as an operator does and checks that it
# keeps running (macOS only):
#   scripts/start_macos_bundle.sh <path/to/qlab-relay.app> open|direct <log folder>
# open: through LaunchServices (`open`), as the Finder and the Dock start it;
# direct: its executable, from a shell. Either way with dyld's library log on
# (DYLD_PRINT_LIBRARIES, into <log folder>/<how>-dyld.log).
# Passes when the process still runs after 10 s, no crash report of it appeared
# (~/Library/Logs/DiagnosticReports), and every image it has loaded (lsof; and
# dyld's log where dyld writes one: it ignores DYLD_* under the hardened
# runtime) lies in the bundle or the system. Then ends the process.
# Written for the bash 3.2 that macOS ships.
set -euo pipefail
usage="usage: start_macos_bundle.sh <app bundle> open|direct <log folder>"
app=${1:?$usage}
how=${2:?$usage}
logs=${3:?$usage}
here=$(cd "$(dirname "$0")" && pwd)
executable=$(plutil -extract CFBundleExecutable raw "$app/Contents/Info.plist")
mkdir -p "$logs"
dyld_log="$logs/$how-dyld.log"
output="$logs/$how-output.log"
images="$logs/$how-images.txt"
reports="$HOME/Library/Logs/DiagnosticReports"
mkdir -p "$reports"
started="$logs/$how-started"
touch "$started"

case $how in
  open)
    # -n: a new instance even if one runs; LaunchServices hands over the environment given.
    open -n --env DYLD_PRINT_LIBRARIES=1 --stdout "$output" --stderr "$dyld_log" "$app"
    pid=
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      pid=$(pgrep -n -x "$executable" || true)
      [[ -n $pid ]] && break
      sleep 1
    done
    ;;
  direct)
    DYLD_PRINT_LIBRARIES=1 "$app/Contents/MacOS/$executable" >"$output" 2>"$dyld_log" &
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
    lsof -p "$pid" -Fn >"$images" || true
    python3 "$here/bundle_loads.py" loaded "$images" "$app" || problem "$how: it loaded images from outside the bundle"
    if [[ -s $dyld_log ]]; then
      python3 "$here/bundle_loads.py" loaded "$dyld_log" "$app" || problem "$how: dyld loaded images from outside the bundle"
    elif codesign -d --verbose=2 "$app" 2>&1 | grep -q '^CodeDirectory .*flags=0x[0-9a-f]*(.*runtime'; then
      echo "$how: no dyld log: the hardened runtime has dyld ignore DYLD_PRINT_LIBRARIES; lsof's list stands"
    else
      problem "$how: dyld wrote no library log"
    fi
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
  echo "--- what dyld and the program wrote on standard error ($dyld_log), the end:" >&2
  tail -40 "$dyld_log" >&2 || true
  echo "--- standard output ($output), the end:" >&2
  tail -20 "$output" >&2 || true
  exit 1
fi
echo "$how: $app ran 10 s on its own libraries and plug-ins, without a crash report"
