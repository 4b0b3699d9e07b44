#!/usr/bin/env bash
# Readies a bundle that the deploy tool has filled, before it is signed:
#   prepare_bundle.sh <path/to/qlab-relay.app>
# - Qt's OpenSSL TLS back-end goes: Qt prefers it whenever it finds a libssl,
#   and Qt's own builds open libssl at run time by name, so the relay's
#   trusted roots would depend on what else the Mac has (Homebrew's OpenSSL
#   in /usr/local/lib on an Intel Mac). The SecureTransport back-end reads
#   them from the keychain, through the system's own Security framework.
# - Every plug-in's run-path that leads outside the bundle is deleted, and the
#   plug-in given one to Contents/Frameworks where it has none: the deploy
#   tool removes only the run-paths that it used (scripts/bundle_loads.py
#   outside-rpaths lists what to change).
set -euo pipefail
app=${1:?usage: prepare_bundle.sh <app bundle>}
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)

rm -f "$app/Contents/PlugIns/tls/libqopensslbackend.dylib"

changes=$(python3 "$scripts/bundle_loads.py" outside-rpaths "$app")
while IFS=$'\t' read -r action file rpath; do
  [[ -n $action ]] || continue
  echo "prepare_bundle: $action run-path $rpath: ${file#"$app"/}"
  install_name_tool "-${action}_rpath" "$rpath" "$file"
done <<<"$changes"
