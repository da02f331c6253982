#!/usr/bin/env bash
# The build a packager makes, and the Debian package from it: a plain Release configure (no
# preset) in a temporary folder, `cmake --install` into a temporary DESTDIR with its tree
# checked (exactly the expected files, the desktop entry and the AppStream file valid, Exec
# and Icon found in the tree), then `cpack -G DEB`, the package installed on this machine
# with apt-get, the installed program's service asked /api/alive, and `dpkg -r` checked to
# leave none of the package's files. The install part needs root (CI runs as root); it is
# skipped otherwise. It refuses to touch a kelvane-podcasts package it did not install.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
package=kelvane-podcasts
id=app.kelvane.Podcasts
prefix=/opt/kelvane
sizes=(16 22 24 32 48 64 128 256)

fail() { echo "== package: $*" >&2; exit 1; }
installed_state() { dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true; }

sudo=()
can_install=1
if [ "$(id -u)" -ne 0 ]; then
  if sudo -n true 2>/dev/null; then sudo=(sudo -n); else can_install=0; fi
fi

work=$(mktemp -d)
app_pid=
ours=0
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  if [ "$ours" = 1 ] && [ -n "$(installed_state)" ] && [ "$(installed_state)" != not-installed ]; then
    "${sudo[@]}" dpkg --purge "$package" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$can_install" = 1 ]; then
  # Two runs on one machine would each take the other's package for someone else's.
  exec 9>"${TMPDIR:-/tmp}/kelvane-test-package.lock"
  flock -w 900 9 || fail "another run of this check holds its lock"
  state=$(installed_state)
  if [ -n "$state" ] && [ "$state" != not-installed ]; then
    fail "a $package package is already on this machine ($state); not touching it (remove it with dpkg --purge $package to run this check)"
  fi
fi

echo "== package: plain Release build (no preset)"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DKELVANE_TESTS=OFF -DKELVANE_BENCH=OFF >"$work/configure.log" || { cat "$work/configure.log"; fail "configure failed"; }
cmake --build "$work/build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >"$work/build.log" || { tail -n 40 "$work/build.log"; fail "build failed"; }

echo "== package: install into DESTDIR"
root=$work/root
DESTDIR=$root cmake --install "$work/build" >/dev/null
tree=$root$prefix
expected=("bin/$package" "share/applications/$id.desktop" "share/metainfo/$id.metainfo.xml"
          "share/icons/hicolor/scalable/apps/$id.svg")
for s in "${sizes[@]}"; do expected+=("share/icons/hicolor/${s}x${s}/apps/$id.png"); done
diff <(printf '%s\n' "${expected[@]/#/$prefix/}" | sort) <(cd "$root" && find . ! -type d | sed 's|^\.||' | sort) ||
  fail "the installed tree is not the expected set of files (- missing, + extra)"
[ -x "$tree/bin/$package" ] || fail "bin/$package is not executable"

desktop=$tree/share/applications/$id.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate found faults"
appstreamcli validate --no-net --strict "$tree/share/metainfo/$id.metainfo.xml" >"$work/appstream.log" ||
  { cat "$work/appstream.log"; fail "appstreamcli found faults"; }
key() { sed -n "s/^$1=//p" "$desktop" | head -n 1; }
for k in Exec TryExec; do
  program=$(key "$k" | cut -d ' ' -f 1)
  case "$program" in
    /*) [ -x "$root$program" ] || fail "$k=$program is not in the tree" ;;
    *) [ -x "$tree/bin/$program" ] || fail "$k=$program is not in the tree's bin/" ;;
  esac
done
[ "$(key Icon)" = "$id" ] || fail "Icon is $(key Icon), not $id"
for s in "${sizes[@]}"; do
  png=$tree/share/icons/hicolor/${s}x${s}/apps/$id.png
  [ "$(identify -format '%wx%h' "$png")" = "${s}x${s}" ] || fail "the ${s}x${s} icon is $(identify -format '%wx%h' "$png")"
done
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$tree/share/metainfo/$id.metainfo.xml" ||
  fail "the metainfo does not launch $id.desktop"

echo "== package: cpack -G DEB"
(cd "$work/build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work/build/${package}_"*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for d in libwebkit2gtk-4.1-0 libc6 gstreamer1.0-plugins-good; do
  [[ ", $depends," == *", $d "* || ", $depends," == *", $d,"* ]] || fail "Depends lacks $d: $depends"
done
if [ "$can_install" = 0 ]; then
  echo "== package: not root, so the package was built but not installed"
  exit 0
fi

echo "== package: apt-get install"
ours=1
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 "$deb" \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install failed"; }
dpkg -L "$package" >"$work/files"
for f in /usr/bin/$package /usr/share/applications/$id.desktop /usr/share/icons/hicolor/48x48/apps/$id.png \
         /usr/share/icons/hicolor/scalable/apps/$id.svg /usr/share/metainfo/$id.metainfo.xml; do
  { grep -qx "$f" "$work/files" && [ -e "$f" ]; } || fail "$f was not installed"
done
desktop-file-validate "/usr/share/applications/$id.desktop" || fail "the installed desktop entry is faulty"

# The installed program, as a user would start it for the service alone: it prints its entry
# address (http://127.0.0.1:PORT/?t=TOKEN) first, and ends in order on SIGTERM.
data=$work/data
env -u DISPLAY -u WAYLAND_DISPLAY "/usr/bin/$package" --serve-only --data-dir "$data" \
  >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
for _ in $(seq 100); do
  [ -s "$work/app.out" ] || ! kill -0 "$app_pid" 2>/dev/null && break
  sleep 0.1
done
entry=$(head -n 1 "$work/app.out")
[[ "$entry" =~ ^http://(127\.0\.0\.1:[0-9]+)/\?t=([0-9a-f]{64})$ ]] ||
  { cat "$work/app.err"; fail "no entry address from the installed program: '$entry'"; }
host=${BASH_REMATCH[1]} token=${BASH_REMATCH[2]}
status=$(curl -sS -o /dev/null -w '%{http_code}' --max-time 5 -H "Cookie: kelvane_session=$token" "http://$host/api/alive")
[ "$status" = 200 ] || fail "/api/alive answered $status"
kill -TERM "$app_pid"
code=0
wait "$app_pid" || code=$?
app_pid=
[ "$code" = 0 ] || { cat "$work/app.err"; fail "the program ended with $code on SIGTERM"; }
[ ! -e "$data/instance.json" ] || fail "instance.json left after an orderly end"

echo "== package: dpkg -r"
"${sudo[@]}" dpkg -r "$package" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r failed"; }
[ "$(installed_state)" = not-installed ] || [ -z "$(installed_state)" ] ||
  fail "after dpkg -r the package is $(installed_state)"
ours=0
left=()
while IFS= read -r f; do
  [ "$f" = /. ] && continue
  if [ -d "$f" ] && [ ! -L "$f" ]; then
    # A folder stays when another package owns it or something else lives in it.
    dpkg -S "$f" >/dev/null 2>&1 || [ -n "$(ls -A "$f")" ] || left+=("$f")
  elif [ -e "$f" ] || [ -L "$f" ]; then
    left+=("$f")
  fi
done <"$work/files"
[ ${#left[@]} -eq 0 ] || fail "left after removal: ${left[*]}"
[ -e "$data/instance.lock" ] || fail "the user's data folder lost its files"
echo "== package: built, installed, answered /api/alive, removed without a trace"
