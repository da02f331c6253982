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
  # the Windows libraries, cross-built from Debian's sources (scripts/build-windows-deps.sh)
  dpkg-dev autoconf automake libtool make libz-mingw-w64-dev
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

# scripts/build-windows-deps.sh fetches Debian's sources: mirror the machine's entry for the
# main archive (its deb822 stanza, or its sources.list line) as deb-src once, unless
# sources are configured already.
src_list=/etc/apt/sources.list.d/kelvane-deb-src.sources
need_update=0
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
if ! grep -qsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
     /etc/apt/sources.list.d/*.sources; then
  src=$(awk 'BEGIN { RS = ""; ORS = "\n\n" }
             /(^|\n)Types: deb(\n|$)/ && /(^|\n)URIs: [^\n]*\/debian\/?(\n|$)/ {
               gsub(/(^|\n)#[^\n]*/, ""); sub(/Types: deb/, "Types: deb-src"); print }' \
        /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -z "$src" ] && src=$(sed -n 's/^deb \(.*\/debian\/\? .*\)/deb-src \1/p' /etc/apt/sources.list 2>/dev/null || true)
  if [ -n "$src" ]; then
    case "$src" in
      deb-src\ *) src_list=/etc/apt/sources.list.d/kelvane-deb-src.list ;;
    esac
    printf '%s\n' "$src" | "${sudo[@]}" tee "$src_list" >/dev/null
    need_update=1
  fi
fi

missing=()
# node and npm may come from outside Debian (the machine image ships its own); only
# fall back to Debian's when neither is on PATH.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ "$need_update" -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
[ ${#missing[@]} -eq 0 ] && exit 0
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
