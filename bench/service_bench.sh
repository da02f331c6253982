#!/usr/bin/env bash
# The local service under wrk: requests per second and p99 latency of `alive` and of
# `state` with a 10,000-entry library, beside the same client against nginx serving static
# files of the same sizes, measured in this run. Then the state right after a change,
# beside python's orjson encoding the same document. Uses only 127.0.0.1.
#   bash bench/service_bench.sh [seconds per run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
cmake --preset default >/dev/null
cmake --build --preset default --target kelvane-podcasts >/dev/null
app=$PWD/build/default/app/kelvane-podcasts
work=$(mktemp -d)
app_pid=""
nginx_conf=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$nginx_conf" ] && nginx -c "$nginx_conf" -s stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data" "$work/static"
chmod 755 "$work" "$work/static"  # nginx's workers read the static files as another user
python3 bench/service_library.py make "$work/data" 10000
env -u DISPLAY -u WAYLAND_DISPLAY "$app" --serve-only --data-dir "$work/data" >"$work/address" 2>"$work/app.err" &
app_pid=$!
for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.05; done
entry=$(head -n1 "$work/address")
host=${entry#http://}; host=${host%%/*}
token=${entry##*t=}
cookie="Cookie: kelvane_session=$token"

# The same bytes for nginx to serve.
curl -sf -H "$cookie" "http://$host/api/alive" >"$work/static/alive.json"
curl -sf -H "$cookie" "http://$host/api/state" >"$work/static/state.json"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nginx_conf="$work/nginx.conf"
cat >"$nginx_conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/static;
    default_type application/json;
  }
}
CONF
nginx -c "$nginx_conf"

# wrk's summary as "requests/s p99" (p99 in milliseconds).
measure() {
  local threads=$(( $2 < 2 ? $2 : 2 ))
  wrk -t"$threads" -c"$2" -d"${seconds}s" --latency -H "Host: $host" -H "$cookie" "$1" | awk '
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }; p99 = v }
    / Non-2xx/ { bad = $NF }
    END { printf "%10.0f %10.2f %s\n", rps, p99, (bad ? "non-2xx:" bad : "") }'
}

printf '%-28s %10s %10s\n' "run" "req/s" "p99 ms"
for run in "alive 16" "state 1" "state 4" "state 16"; do
  set -- $run
  size=$(stat -c %s "$work/static/$1.json")
  printf '%-28s %s\n' "service $1 (-c$2, ${size} B)" "$(measure "http://$host/api/$1" "$2")"
  printf '%-28s %s\n' "nginx same bytes (-c$2)" "$(measure "http://127.0.0.1:$nginx_port/$1.json" "$2")"
done

key=$(python3 -c "import json,sys; print(next(iter(json.load(open(sys.argv[1]))['state']['entries'])))" "$work/static/state.json")
read -r ours orjson bytes unchanged < <(python3 bench/service_library.py after-change "$host" "$token" "$key" 30)
printf '\nstate right after a change (median of 30, %s B):\n' "$bytes"
printf '  service answers in   %8s ms (the same GET unchanged: %s ms)\n  orjson encodes in    %8s ms\n  ratio                %8s (target: at most 3)\n' \
  "$ours" "$unchanged" "$orjson" "$(python3 -c "print(f'{$ours/$orjson:.2f}')")"
curl -s -X POST -H "$cookie" -H "Origin: http://$host" "http://$host/api/exit" >/dev/null
wait "$app_pid" || true
app_pid=""
