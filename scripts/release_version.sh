#!/usr/bin/env bash
# The version a release carries, from its one source: project(QlabRelay
# VERSION X.Y.Z) in CMakeLists.txt, which names the disk image, fills the
# bundle's CFBundleShortVersionString and CFBundleVersion, and versions the
# Debian package.
#   scripts/release_version.sh            prints X.Y.Z
#   scripts/release_version.sh <tag>      prints X.Y.Z where the tag is exactly vX.Y.Z of that
#                                         version; otherwise fails and says why
# RELAY_CMAKELISTS names another CMakeLists.txt to read (the check's table).
# Written for the bash 3.2 that macOS ships.
set -euo pipefail
lists=${RELAY_CMAKELISTS:-$(cd "$(dirname "$0")/.." && pwd)/CMakeLists.txt}
number='(0|[1-9][0-9]*)'
release="^$number\\.$number\\.$number\$"

version=$(sed -nE 's/^project\(QlabRelay VERSION ([^ )]*).*$/\1/p' "$lists")
if [[ ! $version =~ $release ]]; then
  echo "::error::CMakeLists.txt: project(QlabRelay VERSION ...) names no version X.Y.Z (found '$version')" >&2
  exit 1
fi
if (($# == 0)); then
  echo "$version"
  exit 0
fi

tag=$1
if [[ ! ${tag#v} =~ $release || $tag != v* ]]; then
  echo "::error::the tag '$tag' is no release tag: a release is tagged vX.Y.Z (three numbers without leading zeros, no suffix)" >&2
  exit 1
fi
if [[ ${tag#v} != "$version" ]]; then
  echo "::error::the tag $tag names version ${tag#v}, but the project is version $version: set" \
    "project(QlabRelay VERSION ${tag#v}) in CMakeLists.txt, commit, and tag that commit" >&2
  exit 1
fi
echo "$version"
