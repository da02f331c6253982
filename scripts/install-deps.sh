#!/usr/bin/env bash
# Installs the Debian packages the build, the player and the tests need; with --all also the
# developer's tools (clang-tidy, clang-format) and what the benchmarks compare against.
# Idempotent: packages already present are skipped, so repeated runs are quick.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  # the fuzz build: clang 16 compiles std::expected with GCC's library, and brings libFuzzer
  clang-16 libclang-rt-16-dev
  g++-mingw-w64-x86-64-posix wine64
  # libraries
  libboost1.74-dev libcurl4-openssl-dev libexpat1-dev nlohmann-json3-dev libssl-dev
  libqrencode-dev libpng-dev libwebkit2gtk-4.1-dev libgtk-3-dev
  libsecret-1-dev libicu-dev libidn2-dev libsimdjson-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth xdotool imagemagick sox espeak-ng openssl curl
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-tools
  chromium python3
  # a private Secret Service for the data-protection tests; QR codes read back; interop vectors
  gnome-keyring dbus dbus-x11 libsecret-tools zbar-tools python3-cryptography
  # the installed tree's checks, the icon's sizes and the Debian package (dpkg-shlibdeps)
  desktop-file-utils appstream librsvg2-bin dpkg-dev
)
if [ "${1:-}" = "--all" ]; then
  packages+=(clang-tidy-16 clang-format nginx-light wrk)
fi

missing=()
# node and npm may come from outside Debian (the machine image ships its own); only
# fall back to Debian's when neither is on PATH.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
