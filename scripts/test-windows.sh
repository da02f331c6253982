#!/usr/bin/env bash
# Cross-builds the Win32 side of the platform layer and the setup program with mingw-w64,
# checks that the setup executable carries the application image byte for byte, and runs
# the Win32 checks (files, lock, hidden runs, reg.exe, the setup flow, sockets) under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== build (windows, mingw-w64)"
cmake --preset windows >/dev/null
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
# Wine's server outlives the program; let it finish writing the prefix before removal.
trap '"$wineserver" -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
echo "== windows: Win32 checks under Wine"
timeout 300 "$wine" build/windows/kelvane-windows-checks.exe >/dev/null
