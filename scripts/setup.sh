#!/usr/bin/env bash
# Installs the Debian packages (and the test peers from npm) that the build and the tests need,
# only when something is missing. Runs on Debian 12 as the user who builds and uses the program:
# only the package installation needs root. It goes through sudo when sudo asks for nothing;
# otherwise the script prints one root command for everything the run and the tests need, and
# stops. Nothing it installs starts a service.
set -euo pipefail
cd "$(dirname "$0")/.."

# ca-certificates: the trust anchors of the HTTPS clients (the server configuration is fetched
# over HTTPS); without them every server is rejected.
# libnss3-tools: certutil, with which the installation trusts the program's authority in the
# user's NSS database (what Chromium reads).
# libgtk-3-dev: the desktop form of the user interface (GTK 3 windows; GDBus for the icon and
# the notifications). Without a display the program still runs headless.
pkgs=(build-essential cmake ninja-build pkg-config libssl-dev openssl ca-certificates
      libasound2-dev libgtest-dev libgmock-dev libbenchmark-dev libnss3-tools libgtk-3-dev)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# GTK's settings store (dconf) asks for a session bus. Where none is installed, apt would take
# dbus-user-session, which brings systemd and the system bus daemon with it; dbus-x11 meets that
# need and starts nothing.
if ! installed dbus-user-session && ! installed dbus-x11; then
  pkgs+=(dbus-x11)
fi
# What scripts/test.sh needs beyond that. tinyproxy-bin is the proxy's program alone: the package
# "tinyproxy" would also enable and start a system proxy.
test_pkgs=(python3 python3-websockets chromium tinyproxy-bin)
# clang: scripts/test.sh compiles the libraries with its thread-safety analysis.
test_pkgs+=(clang)
# The desktop tests and tools/screenshots: a display and a session bus of their own, keys
# from outside, and a font for the Japanese texts.
test_pkgs+=(xvfb xauth dbus-daemon xdotool fonts-ipafont-gothic)
# The machine may carry its own Node.js build; Debian's is taken only when there is none.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  test_pkgs+=(nodejs npm)
fi
# Libraries the benchmarks compare against (tools/bench, -DZAVO_BENCH=ON); not needed by the tests:
# spdlog for the log writer's, the Boost headers (Beast, Asio) for the WebSocket reference server.
bench_pkgs=(libspdlog-dev libboost-dev)

case "${1:-}" in
  --tests) pkgs+=("${test_pkgs[@]}") ;;
  --bench) pkgs+=("${bench_pkgs[@]}") ;;
esac

missing_of() {
  local p
  for p in "$@"; do
    installed "$p" || echo "$p"
  done
}

mapfile -t missing < <(missing_of "${pkgs[@]}")
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    # Only a sudo that asks for nothing: a password prompt that the user may not pass would end
    # in an error instead of the list.
    if ! command -v sudo >/dev/null || ! sudo -n true 2>/dev/null; then
      # One list for the run and the test command together, so that root is needed once.
      mapfile -t all < <(missing_of "${pkgs[@]}" "${test_pkgs[@]}" | sort -u)
      echo "setup.sh: Debian packages are missing, and installing them needs root (there is no" \
           "sudo that may be used here without a password). As root, run" >&2
      echo "  apt-get update && apt-get install -y --no-install-recommends ${all[*]}" >&2
      echo "and then this command again." >&2
      exit 1
    fi
    as_root=(sudo -n)
  fi
  echo "Installing: ${missing[*]}${as_root:+ (through sudo)}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" = "--tests" ] && [ -f tests/peers/node/package-lock.json ]; then
  if [ ! -d tests/peers/node/node_modules ]; then
    (cd tests/peers/node && npm ci --no-audit --no-fund)
  fi
fi
