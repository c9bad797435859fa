#!/usr/bin/env bash
# WebSocket endpoint benchmark, run by hand: our TLS echo endpoint against a Boost.Beast TLS echo
# server on the same generated certificate, both driven by one client in one run.
#   bash tools/bench/websocket_bench.sh [SECONDS_PER_THROUGHPUT_RUN]
set -euo pipefail
cd "$(dirname "$0")/../.."

# The reference server's packages (the test command does not install them).
bash scripts/setup.sh --bench

dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAVO_TESTS=OFF -DZAVO_BENCH=ON >/dev/null
cmake --build "$dir" -j4 --target ws_echo_ours ws_echo_beast ws_bench_client zavo_key_material
gen="$dir/resources/generated"

out=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT

start() {  # start NAME PROGRAM: runs it in the background, keeping its pid in this shell
  "$2" "$gen/server.crt" "$gen/server.key" >"$out/$1" 2>&1 &
  pids+=($!)
}
port_of() {  # port_of NAME: waits for its "READY <port>" line
  for _ in $(seq 100); do
    if grep -q '^READY ' "$out/$1"; then
      sed -n 's/^READY //p' "$out/$1"
      return
    fi
    sleep 0.1
  done
  echo "$1 did not start" >&2
  cat "$out/$1" >&2
  exit 1
}

start ours "$dir/bin/ws_echo_ours"
start beast "$dir/bin/ws_echo_beast"
ours=$(port_of ours)
ref=$(port_of beast)
echo "ours: 127.0.0.1:$ours   reference (Boost.Beast $(dpkg-query -W -f='${Version}' libboost-dev)): 127.0.0.1:$ref"
"$dir/bin/ws_bench_client" "$gen/ca.crt" "$ours" "$ref" "${1:-1}"
