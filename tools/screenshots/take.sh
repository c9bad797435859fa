#!/usr/bin/env bash
# Pictures of the program for the README: the version dialog, the installer dialog and the exit
# question, each as the desktop form shows it, on a display and a session bus of their own (Xvfb,
# dbus-daemon), in a scratch home. Needs scripts/setup.sh --tests and a build in build/ (or $1).
#   tools/screenshots/take.sh [BUILD-DIR] [OUT-DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
out=${2:-docs/pictures}
mkdir -p "$out"
program="$build/bin/ZAVO3.1.exe"
shot="$build/bin/x_shot"
[ -x "$program" ] && [ -x "$shot" ] || { echo "build first: $program, $shot" >&2; exit 1; }

scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# The display and the bus say on a pipe where they are.
exec 3> >(cat > "$scratch/display")
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp > /dev/null 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$scratch/display")"
dbus-daemon --session --nofork --nopidfile --print-address=1 > "$scratch/bus" &
pids+=($!)
for _ in $(seq 100); do [ -s "$scratch/bus" ] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$scratch/bus")"

export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CONFIG_HOME="$scratch/home/.config" XDG_STATE_HOME="$scratch/home/.local/state"
export ZAVO_PLATFORM_ROOT="$scratch/root" LANG=C.UTF-8 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
mkdir -p "$ZAVO_PLATFORM_ROOT/ui"

# Waits for the visible window with exactly this title and saves it.
take() {
  local title=$1 file=$2 id
  id=$(timeout 20 xdotool search --sync --onlyvisible --name "^${title}\$" | head -1)
  sleep 0.5  # drawn
  "$shot" "$id" "$out/$file"
  echo "saved $out/$file"
}

# The installer dialog: the program started outside its install folder.
mkdir -p "$scratch/Downloads"
cp "$program" "$scratch/Downloads/ZAVO3.1.exe"
"$scratch/Downloads/ZAVO3.1.exe" < /dev/null > /dev/null 2>&1 &
installer=$!
pids+=($installer)
take "ZAVO3.1 インストーラ" installer.png
kill "$installer"

# The installed program: its version dialog, then its exit question, chosen from its menu.
installed="$XDG_DATA_HOME/ZAVO3.1"
mkdir -p "$installed"
cp "$program" "$installed/ZAVO3.1.exe"
printf 'websocket.server.port: 0\n' > "$installed/ZAVO3.1.setting"
"$installed/ZAVO3.1.exe" < /dev/null > /dev/null 2>&1 &
running=$!
pids+=($running)
for _ in $(seq 100); do grep -q notifyicon "$ZAVO_PLATFORM_ROOT/ui/journal.txt" 2>/dev/null && break; sleep 0.1; done
echo "command 57664" > "$ZAVO_PLATFORM_ROOT/ui/control.txt"
take "バージョン情報" version.png
id=$(timeout 20 xdotool search --onlyvisible --name "^バージョン情報\$" | head -1)
xdotool windowfocus --sync "$id"
xdotool key Escape
echo "command 57665" > "$ZAVO_PLATFORM_ROOT/ui/control.txt"
take "ZAVO3.1" question.png
kill "$running"
