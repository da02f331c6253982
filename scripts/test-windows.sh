#!/usr/bin/env bash
# Cross-builds the Win32 side of the platform layer and the setup program with mingw-w64,
# then checks that the setup executable carries the application image byte for byte.
# Running the Windows executables needs Windows and is not done here.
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
