#!/usr/bin/env bash
# Installs what is missing (Debian 12; packages through sudo unless run as root), builds, and
# runs ZAVO3.1 in the foreground from the build folder with "--debug"; once it listens it prints
# the endpoint's address and its log file. Ctrl-C or SIGTERM ends it in order.
# Extra arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "${JOBS:-4}" --target zavo_program
exec build/bin/ZAVO3.1.exe --debug "$@"
