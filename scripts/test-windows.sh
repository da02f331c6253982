#!/usr/bin/env bash
# Cross-builds the Windows application and the setup program with mingw-w64 (the libraries
# come from scripts/build-windows-deps.sh, cached between runs), checks that the setup
# executable carries the application image byte for byte, and runs under Wine the Win32
# checks (files, lock, hidden runs, reg.exe, the setup flow, sockets), the fetcher against
# the TLS test doubles, the application itself, the setup flow with the real image, and the
# window beside a stand-in WebView2 loader.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== build (windows, mingw-w64)"
deps_start=$(date +%s)
deps=$(bash scripts/build-windows-deps.sh)
echo "== windows: libraries ready in $(( $(date +%s) - deps_start )) s ($deps)"
cmake --preset windows -DKELVANE_WINDOWS_DEPS="$deps" >/dev/null
cmake --build --preset windows
python3 - build/windows/setup <<'PY'
import pathlib, sys
d = pathlib.Path(sys.argv[1])
image = (d / "app_image.bin").read_bytes()
setup = (d / "kelvane-podcasts-setup.exe").read_bytes()
if not image or setup.find(image) < 0:
    sys.exit("kelvane-podcasts-setup.exe does not carry the application image")
print(f"== windows: setup carries the {len(image)}-byte application image")
PY

wine=$(command -v wine64 || command -v wine || ls /usr/lib/wine/wine64 2>/dev/null || true)
if [ -z "$wine" ]; then
  echo "== windows: Wine not installed, Win32 checks not run"
  exit 0
fi
wineserver=$(command -v wineserver || echo "$(dirname "$wine")/wineserver")
export WINEPREFIX WINEDEBUG=-all
WINEPREFIX=$(mktemp -d)
# Without a display Wine draws no window, so a message box returns at once instead of
# waiting for a click; the application check reads the boxes from Wine's relay trace.
unset DISPLAY WAYLAND_DISPLAY
# Wine's server outlives the program; let it finish writing the prefix before removal.
trap '"$wineserver" -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
echo "== windows: Win32 checks under Wine"
timeout 300 "$wine" build/windows/kelvane-windows-checks.exe >/dev/null
echo "== windows: the fetcher against the TLS test doubles under Wine"
timeout 120 "$wine" build/windows/kelvane-windows-fetch-check.exe
echo "== windows: the application under Wine"
timeout 300 python3 tests/windows/app_check.py "$wine" build/windows/app/kelvane-podcasts.exe
echo "== windows: the setup flow installs and starts the real application under Wine"
timeout 300 "$wine" build/windows/setup/kelvane-windows-setup-check.exe
# Last, with a display: Wine's server is restarted so that its desktop draws windows there.
echo "== windows: the WebView2 window beside a stand-in loader under Wine (virtual display)"
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
timeout 120 xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
  "$wine" build/windows/window-check/kelvane-windows-window-check.exe 2>&1 | grep -v '^X connection'
