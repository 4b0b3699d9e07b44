#!/usr/bin/env bash
# Builds what the Mac build needs beside Qt, from the projects' own release
# archives, for arm64 and x86_64 at once and for the oldest macOS the relay
# supports (macOS only):
#   scripts/macos_dependencies.sh <prefix>
# - <prefix>/openssl: OpenSSL, static libraries (linked into the relay), one
#   build per architecture with -mmacosx-version-min, merged with lipo;
# - <prefix>/boost: Boost's headers (the relay uses no compiled Boost library);
# - <prefix>/googletest: GoogleTest, static, for the test suite only.
# Versions, SHA-256 sums and the minimum come from the environment:
# OPENSSL_VERSION, OPENSSL_SHA256, BOOST_VERSION, BOOST_SHA256,
# GOOGLETEST_VERSION, GOOGLETEST_SHA256, MACOS_MINIMUM. Each archive's SHA-256
# is printed; it must equal the pinned sum, and a sum must be pinned: nothing
# is built from an archive that nothing checked.
# Written for the bash 3.2 that macOS ships.
set -euo pipefail
prefix=${1:?usage: macos_dependencies.sh <prefix>}
: "${OPENSSL_VERSION:?} ${BOOST_VERSION:?} ${GOOGLETEST_VERSION:?} ${MACOS_MINIMUM:?}"
: "${OPENSSL_SHA256:?} ${BOOST_SHA256:?} ${GOOGLETEST_SHA256:?}"
architectures=(arm64 x86_64)
jobs=$(sysctl -n hw.ncpu)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
archive=
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)

# Downloads <url> into $archive and checks its SHA-256 against <pinned sum>.
fetch() {
  local url=$1 pinned=$2 name actual
  name=$(basename "$url")
  archive="$work/$name"
  curl -fsSL --retry 3 --retry-delay 5 -o "$archive" "$url"
  actual=$(shasum -a 256 "$archive")
  actual=${actual%% *}
  echo "$name: SHA-256 $actual (pinned: $pinned)"
  if [[ $actual != "$pinned" ]]; then
    echo "::error::$name: SHA-256 $actual, but $pinned is pinned: the download is not the archive that was checked"
    exit 1
  fi
}

# OpenSSL: its own Configure targets, one per architecture.
fetch "https://github.com/openssl/openssl/releases/download/openssl-$OPENSSL_VERSION/openssl-$OPENSSL_VERSION.tar.gz" \
  "$OPENSSL_SHA256"
for arch in "${architectures[@]}"; do
  mkdir -p "$work/openssl-$arch"
  tar -xzf "$archive" -C "$work/openssl-$arch" --strip-components 1
  # The configuration folder is one of this build's own, which no operator's
  # Mac has: the relay reads its trusted roots through Qt, from the keychain.
  (cd "$work/openssl-$arch" &&
    ./Configure "darwin64-$arch-cc" no-shared no-tests --prefix="$work/openssl-$arch-install" \
      --openssldir="$prefix/openssl/ssl" "-mmacosx-version-min=$MACOS_MINIMUM" &&
    make -j"$jobs" build_libs >/dev/null &&
    make install_dev >/dev/null)
done
first="$work/openssl-${architectures[0]}-install"
# The headers must not differ between the architectures, as only one set is kept.
for arch in "${architectures[@]}"; do
  diff -r "$first/include" "$work/openssl-$arch-install/include"
done
rm -rf "$prefix/openssl"
mkdir -p "$prefix/openssl/lib"
cp -R "$first/include" "$prefix/openssl/include"
for library in libssl.a libcrypto.a; do
  slices=()
  for arch in "${architectures[@]}"; do
    slices+=("$work/openssl-$arch-install/lib/$library")
  done
  lipo -create "${slices[@]}" -output "$prefix/openssl/lib/$library"
  echo "$library: $(lipo -archs "$prefix/openssl/lib/$library")"
done

# Boost: the headers are all the relay needs.
fetch "https://archives.boost.io/release/$BOOST_VERSION/source/boost_${BOOST_VERSION//./_}.tar.bz2" \
  "$BOOST_SHA256"
rm -rf "$prefix/boost"
mkdir -p "$prefix/boost"
tar -xjf "$archive" -C "$prefix/boost" --strip-components 1 "boost_${BOOST_VERSION//./_}/boost"

# GoogleTest: both architectures in one build, as CMake does it. CMake 4 refuses
# projects that ask for a CMake older than 3.5 unless told the floor.
fetch "https://github.com/google/googletest/archive/refs/tags/release-$GOOGLETEST_VERSION.tar.gz" \
  "$GOOGLETEST_SHA256"
mkdir -p "$work/googletest"
tar -xzf "$archive" -C "$work/googletest" --strip-components 1
rm -rf "$prefix/googletest"
cmake -S "$work/googletest" -B "$work/googletest-build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_OSX_ARCHITECTURES="$(IFS=';' && echo "${architectures[*]}")" -DCMAKE_OSX_DEPLOYMENT_TARGET="$MACOS_MINIMUM" \
  -DCMAKE_INSTALL_PREFIX="$prefix/googletest" -DCMAKE_POLICY_VERSION_MINIMUM=3.5 >/dev/null
cmake --build "$work/googletest-build" -j"$jobs" >/dev/null
cmake --install "$work/googletest-build" >/dev/null
echo "$prefix: OpenSSL $OPENSSL_VERSION, Boost $BOOST_VERSION, GoogleTest $GOOGLETEST_VERSION for ${architectures[*]}, macOS $MACOS_MINIMUM and later"
