#!/usr/bin/env bash
# The local service under wrk beside nginx serving the same bytes, at 1,000, 10,000 and
# 30,000 entries: requests per second and p99 latency of `alive` and of an unchanged `state`
# at 1, 4 and 16 clients, the two servers taking turns run by run (medians (min-max) of
# ROUNDS). Then interleaved rounds of a progress post beside a plain write + fsync of
# library.json, the state right after a change beside orjson encoding the same document,
# and the service's resident memory after all that. Uses only 127.0.0.1.
#   bash bench/service_bench.sh [seconds per wrk run, default 2] [rounds, default 7] [sizes...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-2}
rounds=${2:-7}
shift $(( $# > 2 ? 2 : $# )) || true
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000 10000 30000)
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

# wrk's summary as "requests/s p99" (p99 in milliseconds).
measure() {
  local threads=$(( $2 < 2 ? $2 : 2 ))
  wrk -t"$threads" -c"$2" -d"${seconds}s" --latency -H "Host: $host" -H "$cookie" "$1" | awk '
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }; p99 = v }
    / Non-2xx/ { bad = $NF }
    END { printf "%.0f %.2f %s\n", rps, p99, (bad ? "non-2xx:" bad : "") }'
}
# "median (min-max)" of the numbers given.
spread() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s (%s-%s)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for size in "${sizes[@]}"; do
  rm -rf "$work/data" "$work/static"
  mkdir -p "$work/data" "$work/static"
  chmod 755 "$work" "$work/static"  # nginx's workers read the static files as another user
  python3 bench/service_library.py make "$work/data" "$size"
  : >"$work/address"
  env -u DISPLAY -u WAYLAND_DISPLAY "$app" --serve-only --data-dir "$work/data" >"$work/address" 2>"$work/app.err" &
  app_pid=$!
  for _ in $(seq 200); do [ -s "$work/address" ] && break; sleep 0.05; done
  entry=$(head -n1 "$work/address")
  host=${entry#http://}; host=${host%%/*}
  token=${entry##*t=}
  cookie="Cookie: kelvane_session=$token"
  # A first change, so the library is in the service's own form from here on.
  key=$(python3 -c "import json,sys; print(next(iter(json.load(open(sys.argv[1]))['entries'])))" "$work/data/library.json")
  curl -sf -X POST -H "$cookie" -H "Origin: http://$host" -d "{\"key\":\"$key\",\"position\":1}" "http://$host/api/progress" >/dev/null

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

  printf '\n%s entries: library.json %s B, state reply %s B; %s rounds of %ss, the servers taking turns\n' \
    "$size" "$(stat -c %s "$work/data/library.json")" "$(stat -c %s "$work/static/state.json")" "$rounds" "$seconds"
  printf '%-18s | %-26s %-26s %5s | %-24s %-24s %5s\n' "run" "service req/s" "nginx req/s" "ratio" "service p99 ms" "nginx p99 ms" "ratio"
  for run in "alive 16" "state 1" "state 4" "state 16"; do
    set -- $run
    ours_rps=(); ours_p99=(); theirs_rps=(); theirs_p99=()
    for _ in $(seq "$rounds"); do
      read -r r p _ < <(measure "http://$host/api/$1" "$2")
      ours_rps+=("$r"); ours_p99+=("$p")
      read -r r p _ < <(measure "http://127.0.0.1:$nginx_port/$1.json" "$2")
      theirs_rps+=("$r"); theirs_p99+=("$p")
    done
    printf '%-18s | %-26s %-26s %5.2f | %-24s %-24s %5.2f\n' "$1 -c$2" \
      "$(spread "${ours_rps[@]}")" "$(spread "${theirs_rps[@]}")" \
      "$(python3 -c "print($(median "${theirs_rps[@]}") / $(median "${ours_rps[@]}"))")" \
      "$(spread "${ours_p99[@]}")" "$(spread "${theirs_p99[@]}")" \
      "$(python3 -c "print($(median "${ours_p99[@]}") / max($(median "${theirs_p99[@]}"), 0.001))")"
  done
  printf '(ratios: nginx/service req/s and service/nginx p99; target: state within 1.5x)\n'
  python3 bench/service_library.py after-change "$host" "$token" "$key" "$(( rounds > 15 ? rounds : 15 ))" "$work/data/library.json"
  # All resident memory, and the anonymous part (heap and stacks: what grows with the
  # library; the rest is the shared libraries' pages, the same for any library).
  rss=$(awk '/VmRSS/ { print $2 }' "/proc/$app_pid/status")
  anon=$(awk '/RssAnon/ { print $2 }' "/proc/$app_pid/status")
  bytes=$(stat -c %s "$work/data/library.json")
  printf '  resident memory after the load test: %s MiB = %.1fx library.json; anonymous %s MiB = %.1fx (target under 4x)\n' \
    "$(( rss / 1024 ))" "$(python3 -c "print($rss * 1024 / $bytes)")" "$(( anon / 1024 ))" "$(python3 -c "print($anon * 1024 / $bytes)")"

  curl -s -X POST -H "$cookie" -H "Origin: http://$host" "http://$host/api/exit" >/dev/null
  wait "$app_pid" || true
  app_pid=""
  nginx -c "$nginx_conf" -s stop 2>/dev/null || true
  nginx_conf=""
  sleep 0.5
done
