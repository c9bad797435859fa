#!/usr/bin/env bash
# Installs the Debian packages (and the test peers from npm) that the build and the tests need,
# only when something is missing. Runs on Debian 12 as the user who builds and uses the program:
# only the package installation needs root, and it goes through sudo unless this is root.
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
if [ "${1:-}" = "--tests" ]; then
  pkgs+=(python3 python3-websockets chromium tinyproxy)
  # clang: scripts/test.sh compiles the libraries with its thread-safety analysis.
  pkgs+=(clang)
  # The desktop tests and tools/screenshots: a display and a session bus of their own, keys
  # from outside, and a font for the Japanese texts.
  pkgs+=(xvfb xauth dbus-daemon xdotool fonts-ipafont-gothic)
  # The machine may carry its own Node.js build; Debian's is taken only when there is none.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    pkgs+=(nodejs npm)
  fi
fi

# Libraries the benchmarks compare against (tools/bench, -DZAVO_BENCH=ON); not needed by the tests:
# spdlog for the log writer's, the Boost headers (Beast, Asio) for the WebSocket reference server.
if [ "${1:-}" = "--bench" ]; then
  pkgs+=(libspdlog-dev libboost-dev)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "setup.sh: these Debian packages are missing and installing them needs root, but" \
           "there is no sudo. Install them as root, then run this again:" >&2
      echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
    as_root=(sudo)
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
