#!/usr/bin/env bash
# Checks that an app bundle runs on every Mac that has nothing but macOS 12 or
# later, Apple silicon or Intel (macOS only):
#   scripts/check_macos_bundle.sh <path/to/qlab-relay.app> [developer-id]
# - every Mach-O file in it carries arm64 and x86_64 and needs no newer macOS
#   than the bundle's LSMinimumSystemVersion; every load of every slice
#   resolves, as dyld resolves it (run-paths and all), to a file inside the
#   bundle or to the system (/System, /usr/lib); no run-path leads outside the
#   bundle; the platform plug-in and the keychain's TLS back-end are inside
#   and Qt's OpenSSL back-end is not (scripts/bundle_loads.py);
# - no OpenSSL library is: the relay carries OpenSSL linked in;
# - the signature is intact;
# - with "developer-id" (a build signed with a real identity, notarized):
#   every Mach-O file carries the hardened runtime and Gatekeeper accepts the app.
# Written for the bash 3.2 that macOS ships.
set -euo pipefail
usage="usage: check_macos_bundle.sh <app bundle> [developer-id]"
app=${1:?$usage}
signing=${2:-}
[[ -z $signing || $signing == developer-id ]] || { echo "$usage" >&2; exit 2; }

problems=0
problem() { echo "$*" >&2; problems=$((problems + 1)); }

python3 "$(dirname "$0")/bundle_loads.py" bundle "$app" || problem "the bundle does not run on every Mac it says it runs on"

libraries=$(find "$app" -name 'libssl*.dylib' -o -name 'libcrypto*.dylib')
[[ -z $libraries ]] || problem "OpenSSL as libraries of their own, not linked in: $libraries"

if [[ $signing == developer-id ]]; then
  while IFS= read -r -d '' file; do
    [[ $(file -b "$file") == Mach-O* ]] || continue
    # Captured whole before it is matched: a grep that leaves at its first
    # match would kill codesign with SIGPIPE under pipefail.
    signature=$(codesign -d --verbose=2 "$file" 2>&1 || true)
    if ! grep -Eq '^CodeDirectory .*flags=0x[0-9a-f]*\(.*runtime' <<<"$signature"; then
      problem "${file#"$app"/}: signed without the hardened runtime"
    fi
  done < <(find "$app" -type f -print0)
fi
codesign --verify --deep --strict --verbose=2 "$app" || problem "the signature does not hold"
if [[ $signing == developer-id ]]; then
  spctl --assess --type execute --verbose=4 "$app" || problem "Gatekeeper rejects the app"
fi

if ((problems)); then
  echo "$app: $problems problem(s)" >&2
  exit 1
fi
echo "$app: universal, self-contained, signed${signing:+ with the hardened runtime and accepted by Gatekeeper}"
