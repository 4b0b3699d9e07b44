#!/bin/sh
# Takes the README's picture of the Connect window: runs the built program on a
# virtual X server and captures its window once it is on screen.
# Usage: scripts/screenshot.sh [path/to/qlab-relay] [output.png]
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$repo/build/run/app/qlab-relay}
output=${2:-$repo/docs/window.png}

if [ ! -x "$program" ]; then
    echo "screenshot: no program at $program (build it first, or pass its path)" >&2
    exit 1
fi
for tool in xvfb-run xwininfo import; do
    command -v "$tool" >/dev/null || { echo "screenshot: $tool is missing (apt-get install xvfb xauth x11-utils imagemagick)" >&2; exit 1; }
done
mkdir -p "$(dirname "$output")"

# Inside the virtual display: start the program, wait for its window, capture it.
# The inner shell expands its own variables.
# shellcheck disable=SC2016
xvfb-run -a -s "-screen 0 640x480x24" sh -eu -c '
    program=$1 output=$2
    QT_QPA_PLATFORM=xcb "$program" >/dev/null &
    pid=$!
    trap "kill $pid 2>/dev/null || true" EXIT
    tries=0
    until xwininfo -name Connect 2>/dev/null | grep -q "Map State: IsViewable"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then echo "screenshot: the window did not appear" >&2; exit 1; fi
        sleep 0.1
    done
    # Mapped is not yet painted: give the first paint a moment.
    sleep 1
    window=$(xwininfo -name Connect | sed -n "s/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p")
    import -window "$window" "$output"
' screenshot "$program" "$output"

echo "screenshot: wrote $output"
