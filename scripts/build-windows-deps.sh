#!/usr/bin/env bash
# Cross-builds the static x86_64-w64-mingw32 libraries the Windows application links
# (OpenSSL 3, libcurl over OpenSSL and zlib, expat, libpng, libqrencode, libidn2, simdjson)
# from Debian's
# source packages, into one prefix outside the source tree, and prints that prefix.
# zlib is Debian's libz-mingw-w64-dev. The prefix is named by a key over the source
# versions, the compiler and this script, so a later run with the same key builds nothing.
#   KELVANE_WINDOWS_DEPS  folder holding the prefixes (default: the user's cache)
#   KELVANE_JOBS          parallel jobs (default: all processors)
set -euo pipefail
script=$(readlink -f "$0")
packages=(openssl curl expat libpng1.6 qrencode libidn2 simdjson)
host=x86_64-w64-mingw32
cc=$host-gcc-posix
jobs=${KELVANE_JOBS:-$(nproc)}
root=${KELVANE_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvane/windows-deps}
mkdir -p "$root"

# The version apt-get source would fetch, read from its .dsc name (no download).
dsc_of() {
  apt-get source --print-uris -qq "$1" 2>/dev/null | awk '{ gsub("\x27", "", $2) } $2 ~ /\.dsc$/ { print $2; exit }'
}
sources=()
for p in "${packages[@]}"; do
  d=$(dsc_of "$p")
  [ -n "$d" ] || { echo "build-windows-deps: no source package $p (is a deb-src entry configured? run scripts/install-deps.sh)" >&2; exit 1; }
  sources+=("$d")
done
key=$( { printf '%s\n' "${sources[@]}"; "$cc" --version | head -1; dpkg-query -W -f='${Version}\n' libz-mingw-w64-dev; cat "$script"; } | sha256sum | cut -c1-16)
prefix=$root/$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# One build at a time per cache; a run that waited finds the other's prefix.
exec 9>"$root/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
# A prefix without its mark, and any work folder, are what an interrupted build left.
rm -rf "$prefix" "$root"/.build.*
stage=$prefix
work=$(mktemp -d "$root/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/log
# Standard output carries only the prefix; progress and failures go to standard error.
exec 3>&1 4>&2 >"$log" 2>&1
fail() {
  tail -n 40 "$log" >&4
  echo "build-windows-deps: $1 failed (the log's end is above)" >&4
  exit 1
}
step() { echo "== windows deps: $1" >&4; }

cd "$work"
# apt-get source checks each file against the .dsc, and the .dsc against the signed index.
step "fetching ${sources[*]}"
for p in "${packages[@]}"; do
  if [ "$p" = qrencode ]; then continue; fi
  apt-get source -q "$p" || fail "apt-get source $p"
done
# qrencode's Debian diff is only packaging; where the archive does not serve it, the
# upstream tarball alone is used, checked against the SHA-256 that its .dsc lists.
if ! apt-get source -q qrencode; then
  apt-get source --download-only -q qrencode || true
  dsc=$(ls qrencode_*.dsc)
  tarball=$(ls qrencode_*.orig.tar.*)
  want=$(awk -v f="$tarball" '/^Checksums-Sha256:/ { s = 1; next } /^[^ ]/ { s = 0 } s && $3 == f { print $1 }' "$dsc")
  [ -n "$want" ] || fail "finding $tarball in $dsc"
  echo "$want  $tarball" | sha256sum -c - || fail "checking $tarball against $dsc"
  tar xf "$tarball"
fi
src() { find "$work" -maxdepth 1 -type d -name "$1-*" | head -1; }

toolchain=$work/toolchain.cmake
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH $stage /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
EOF
cmake_build() {
  local dir=$1
  shift
  cmake -S "$dir" -B "$dir/build-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_PREFIX_PATH="$stage" \
    -DBUILD_SHARED_LIBS=OFF "$@" &&
    cmake --build "$dir/build-win" -j "$jobs" && cmake --install "$dir/build-win"
}

step "OpenSSL"
# No engine or provider module is ever loaded from disk (no-dso), curl does not load the
# configuration file, and the folders compiled in are ones only administrators can write
# (Configure would make them relative to the build's prefix, so they are set for make).
ssldir="C:/Program Files/Common Files/SSL"
# Algorithms and formats nothing here uses are left out (a shorter build, a smaller surface).
(cd "$(src openssl)" &&
  ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$stage" --libdir=lib \
    no-shared no-dso no-tests no-legacy no-engine no-comp no-srp no-idea no-seed no-camellia \
    no-aria no-sm2 no-sm3 no-sm4 no-whirlpool no-mdc2 no-rc5 no-cast no-bf no-rc2 no-md4 \
    no-rmd160 no-ct no-ts no-ocsp no-cms no-gost no-ui-console CC=gcc-posix &&
  make -j "$jobs" build_libs "OPENSSLDIR=$ssldir" "ENGINESDIR=$ssldir/engines-3" \
    "MODULESDIR=$ssldir/ossl-modules" &&
  make install_dev) || fail OpenSSL
grep -aq "$ssldir" "$stage/lib/libcrypto.a" || fail "OpenSSL's folders"

step "expat"
# Debian's security fixes test XML_DTD == 1, which the CMake template leaves without value.
e=$(src expat)/expat
sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$e/expat_config.h.cmake"
cmake_build "$e" -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF \
  -DEXPAT_BUILD_DOCS=OFF -DEXPAT_SHARED_LIBS=OFF || fail expat

step "libpng"
cmake_build "$(src libpng1.6)" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
  -DPNG_EXECUTABLES=OFF -DPNG_BUILD_ZLIB=OFF || fail libpng

step "libqrencode"
cmake_build "$(src qrencode)" -DWITH_TOOLS=NO -DWITH_TESTS=NO -DBUILD_SHARED_LIBS=OFF || fail libqrencode

step "simdjson"
cmake_build "$(src simdjson)" -DSIMDJSON_DEVELOPER_MODE=OFF || fail simdjson

step "libidn2"
# With the parts of libunistring it needs, built from its own source tree beside it.
(cd "$(src libidn2)" &&
  ./configure --host=$host CC=$cc --prefix="$stage" --disable-shared --enable-static --disable-doc \
    --disable-nls --without-libiconv-prefix --with-included-libunistring &&
  make -j "$jobs" -C gl && make -j "$jobs" -C unistring && make -j "$jobs" -C lib &&
  make -C lib install && cp unistring/.libs/libunistring.a "$stage/lib/libidn2-unistring.a") ||
  fail libidn2

step "libcurl"
# Debian's last two patches rename the library for its GnuTLS and NSS flavours. curl 7.88
# also calls connect() on a socket its open-socket callback gave as already connected,
# which Linux forgives and Windows refuses (WSAEISCONN): the fetcher dials for curl.
c=$(src curl)
(cd "$c" &&
  for p in 99_nss.patch 90_gnutls.patch; do patch -R -p1 <"debian/patches/$p" || exit 1; done &&
  sed -i 's/^\( *\)rc = do_connect(cf, data, cf->conn->bits.tcp_fastopen);/\1rc = cf->connected ? 0 : do_connect(cf, data, cf->conn->bits.tcp_fastopen);/' lib/cf-socket.c &&
  grep -q 'rc = cf->connected ? 0 : do_connect' lib/cf-socket.c &&
  autoreconf -fi &&
  ./configure --host=$host CC=$cc --prefix="$stage" --disable-shared --enable-static \
    --with-openssl="$stage" --with-zlib --disable-openssl-auto-load-config \
    --without-libpsl --without-libidn2 --without-brotli --without-zstd --without-nghttp2 \
    --without-libssh2 --without-librtmp --without-libgsasl --disable-ldap --disable-ldaps \
    --disable-manual --disable-docs --enable-ipv6 \
    CPPFLAGS="-I$stage/include" LDFLAGS="-L$stage/lib" LIBS=-lcrypt32 &&
  make -j "$jobs" -C lib && make -C lib install && make -C include install) || fail libcurl

touch "$prefix/.complete"
echo "$prefix" >&3
