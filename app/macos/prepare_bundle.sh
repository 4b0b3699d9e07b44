#!/usr/bin/env bash
# Readies a bundle that the deploy tool has filled, before it is signed:
#   prepare_bundle.sh <path/to/qlab-relay.app>
# Qt's OpenSSL TLS back-end goes: Qt prefers it whenever it finds a libssl, and
# Qt's own builds open libssl at run time by name, so the relay's trusted roots
# would depend on what else the Mac has (Homebrew's OpenSSL in /usr/local/lib
# on an Intel Mac). The SecureTransport back-end reads them from the keychain,
# through the system's own Security framework.
# Nothing else needs changing in a bundle made from Qt's own frameworks: their
# plug-ins keep the run-path @loader_path/../../lib, a folder the bundle lacks,
# and find Qt through the executable's @executable_path/../Frameworks; the
# bundle check (scripts/check_macos_bundle.sh) refuses any run-path that leads
# out of the bundle.
set -euo pipefail
app=${1:?usage: prepare_bundle.sh <app bundle>}

openssl_backend="$app/Contents/PlugIns/tls/libqopensslbackend.dylib"
if [[ -e $openssl_backend ]]; then
  rm "$openssl_backend"
  echo "prepare_bundle: removed ${openssl_backend#"$app"/}"
fi
