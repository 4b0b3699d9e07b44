#!/usr/bin/env bash
# Checks that an app bundle runs on a Mac that has nothing but macOS (macOS only):
#   scripts/check_macos_bundle.sh <path/to/qlab-relay.app> <architecture, e.g. arm64 or x86_64>
# - every Mach-O file in it is built for that architecture and for no newer
#   macOS than the bundle's LSMinimumSystemVersion;
# - every library it loads (otool -L) is inside the bundle or part of the system
#   (/System, /usr/lib), and every run-path search path points inside the bundle;
# - the Qt platform plugin and OpenSSL are inside; the signature is intact.
set -euo pipefail
app=${1:?usage: check_macos_bundle.sh <app bundle> <architecture>}
architecture=${2:?usage: check_macos_bundle.sh <app bundle> <architecture>}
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

  if ! lipo -archs "$file" | tr ' ' '\n' | grep -qx "$architecture"; then
    problem "$name: built for $(lipo -archs "$file"), not $architecture"
  fi

  while IFS= read -r library; do
    case $library in
      @rpath/* | @executable_path/* | @loader_path/* | /System/* | /usr/lib/*) ;;
      *) problem "$name: loads $library, outside the bundle and the system" ;;
    esac
  done < <(otool -L "$file" | awk '!/:$/ { print $1 }')

  while IFS= read -r search_path; do
    case $search_path in
      @executable_path/* | @loader_path/* | @executable_path | @loader_path) ;;
      *) problem "$name: searches $search_path for libraries, outside the bundle" ;;
    esac
  done < <(otool -l "$file" | awk '/cmd LC_RPATH/ { getline; getline; print $2 }')

  while IFS= read -r built_for; do
    if (($(as_number "$built_for") > $(as_number "$minimum"))); then
      problem "$name: needs macOS $built_for, the bundle says $minimum"
    fi
  done < <(otool -l "$file" | awk '$1 == "minos" || ($1 == "version" && prev ~ /LC_VERSION_MIN_MACOSX/) { print $2 } { if ($1 == "cmd") prev = $2 }')
done < <(find "$app" -type f -print0)

((count > 0)) || problem "no Mach-O file in $app"
[[ -e $app/Contents/PlugIns/platforms/libqcocoa.dylib ]] || problem "the Qt platform plugin (libqcocoa) is missing"
for library in libssl libcrypto; do
  find "$app/Contents/Frameworks" -name "$library*.dylib" | grep -q . || problem "$library is not inside the bundle"
done
codesign --verify --deep --strict --verbose=2 "$app" || problem "the signature does not hold"

if ((problems)); then
  echo "$app: $problems problem(s)" >&2
  exit 1
fi
echo "$app: $count Mach-O files, all $architecture, all self-contained, for macOS $minimum and later"
