#!/usr/bin/env bash
# Installs what is missing, builds, and starts the player: in its window when a display
# is available, otherwise as a service only, printing the address to open.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target kelvane-podcasts
app=build/default/app/kelvane-podcasts
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi
echo "Sem ecrã: a executar só o serviço. Abre o endereço abaixo num navegador." >&2
exec "$app" --serve-only "$@"
