#!/usr/bin/env bash
# Signs an app bundle from the inside out: each loose library and plugin, then
# each framework, then the app itself.
#   sign_bundle.sh <path/to/qlab-relay.app> [<identity>]
# The identity "-" (the default) signs ad hoc: no certificate, enough for arm64
# code to run, but the Finder asks the operator at first start. A real identity
# (Developer ID Application) signs with the hardened runtime and a secure time
# stamp, as Apple's notary service requires.
set -euo pipefail
app=${1:?usage: sign_bundle.sh <app bundle> [<identity>]}
identity=${2:--}

options=(--force --sign "$identity")
if [[ $identity != - ]]; then
  options+=(--options runtime --timestamp)
fi

# Captured first: a grep that leaves at its first match would kill a writer under pipefail.
is_mach_o() { [[ $(file -b "$1") == Mach-O* ]]; }

# Libraries and plugins outside frameworks (and outside the app's own MacOS folder).
while IFS= read -r -d '' file; do
  if is_mach_o "$file"; then
    codesign "${options[@]}" "$file"
  fi
done < <(find "$app/Contents" -type f ! -path '*.framework/*' ! -path "$app/Contents/MacOS/*" -print0)

# Frameworks seal their own binary and resources; the deepest are signed first.
while IFS= read -r -d '' framework; do
  codesign "${options[@]}" "$framework"
done < <(find "$app/Contents" -type d -name '*.framework' -print0 | sort -rz)

codesign "${options[@]}" "$app"
codesign --verify --strict --verbose=2 "$app"
