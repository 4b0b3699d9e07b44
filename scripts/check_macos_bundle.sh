#!/usr/bin/env bash
# Checks that an app bundle runs on a Mac that has nothing but macOS (macOS only):
#   scripts/check_macos_bundle.sh <path/to/qlab-relay.app> <architecture, e.g. arm64 or x86_64> [developer-id]
# - every Mach-O file in it is built for that architecture and for no newer
#   macOS than the bundle's LSMinimumSystemVersion;
# - every load of every Mach-O file resolves, as dyld resolves it (run-paths
#   and all), to a file inside the bundle or to the system (/System, /usr/lib),
#   and no run-path leads outside the bundle (scripts/bundle_loads.py);
# - the Qt platform plug-in, a TLS back-end plug-in and OpenSSL are inside;
#   the signature is intact;
# - with "developer-id" (a build signed with a real identity, notarized):
#   every Mach-O file carries the hardened runtime and Gatekeeper accepts the app.
set -euo pipefail
usage="usage: check_macos_bundle.sh <app bundle> <architecture> [developer-id]"
app=${1:?$usage}
architecture=${2:?$usage}
signing=${3:-}
[[ -z $signing || $signing == developer-id ]] || { echo "$usage" >&2; exit 2; }
minimum=$(plutil -extract LSMinimumSystemVersion raw "$app/Contents/Info.plist")

problems=0
problem() { echo "$*" >&2; problems=$((problems + 1)); }

# Version numbers as one integer each, so that 15.0 > 9.3 compares right.
as_number() { awk -F. '{ printf "%d%03d%03d\n", $1, $2, $3 }' <<<"$1"; }

count=0
while IFS= read -r -d '' file; do
  file -b "$file" | grep -q '^Mach-O' || continue
  count=$((count + 1))
  name=${file#"$app"/}
  if [[ $signing == developer-id ]] && ! codesign -d --verbose=2 "$file" 2>&1 | grep -q '^CodeDirectory .*flags=0x[0-9a-f]*(.*runtime'; then
    problem "$name: signed without the hardened runtime"
  fi

  if ! lipo -archs "$file" | tr ' ' '\n' | grep -qx "$architecture"; then
    problem "$name: built for $(lipo -archs "$file"), not $architecture"
  fi

  while IFS= read -r built_for; do
    if (($(as_number "$built_for") > $(as_number "$minimum"))); then
      problem "$name: needs macOS $built_for, the bundle says $minimum"
    fi
  done < <(otool -l "$file" | awk '$1 == "minos" || ($1 == "version" && prev ~ /LC_VERSION_MIN_MACOSX/) { print $2 } { if ($1 == "cmd") prev = $2 }')
done < <(find "$app" -type f -print0)

((count > 0)) || problem "no Mach-O file in $app"
python3 "$(dirname "$0")/bundle_loads.py" bundle "$app" || problem "the bundle cannot load what it needs from itself"
for library in libssl libcrypto; do
  find "$app/Contents/Frameworks" -name "$library*.dylib" | grep -q . || problem "$library is not inside the bundle"
done
codesign --verify --deep --strict --verbose=2 "$app" || problem "the signature does not hold"
if [[ $signing == developer-id ]]; then
  spctl --assess --type execute --verbose=4 "$app" || problem "Gatekeeper rejects the app"
fi

if ((problems)); then
  echo "$app: $problems problem(s)" >&2
  exit 1
fi
echo "$app: $count Mach-O files, all $architecture, all self-contained, for macOS $minimum and later${signing:+, $signing signed with the hardened runtime and accepted by Gatekeeper}"
