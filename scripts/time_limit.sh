#!/usr/bin/env bash
# Runs a command that may hang, and ends it with a message that names it when
# it has not ended within the limit (macOS has no timeout(1)):
#   scripts/time_limit.sh <seconds> <what it is, for the message> <command>...
# The command's own status otherwise. A command started through sudo is ended
# through sudo: the runner's user may not signal a process of root's.
# Written for the bash 3.2 that macOS ships.
set -euo pipefail
usage="usage: time_limit.sh <seconds> <what> <command>..."
limit=${1:?$usage}
what=${2:?$usage}
shift 2
(($# > 0)) || { echo "$usage" >&2; exit 2; }

"$@" &
pid=$!
end() { kill "-$1" "$pid" 2>/dev/null || sudo -n kill "-$1" "$pid" 2>/dev/null || true; }
# The watchdog leaves a mark before it ends the command, so that the end is told
# apart from a failure; in a folder of this run's own, where nobody else makes it.
marks=$(mktemp -d)
mark=$marks/hung
(
  sleeper=
  trap '[[ -z $sleeper ]] || kill "$sleeper" 2>/dev/null; exit 0' TERM
  sleep "$limit" &
  sleeper=$!
  wait "$sleeper"
  : >"$mark"
  end TERM
  sleep 10 &
  sleeper=$!
  wait "$sleeper"
  end KILL
) </dev/null >/dev/null 2>&1 &
watchdog=$!
status=0
wait "$pid" || status=$?
kill "$watchdog" 2>/dev/null || true
wait "$watchdog" 2>/dev/null || true
hung=
[[ ! -e $mark ]] || hung=yes
rm -rf "$marks"
if [[ -n $hung ]]; then
  echo "::error::$what did not end within $limit s and was stopped: it hung ($*)" >&2
  exit 124
fi
exit "$status"
