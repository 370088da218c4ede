#!/usr/bin/env bash
# Builds the system and puts it to work: installs missing Debian packages,
# builds the programs with the preset "default" and installs them for this
# user with scripts/install.sh: the programs in the Windows directory, the
# configuration program opened (it starts the launcher, which adds itself to
# the "load" line of WIN.INI), a start-of-session entry and a desktop entry,
# and the sockets module winsock.dll loaded by every program of the user's
# later sessions. scripts/uninstall.sh removes it all again.
#
# The Windows directory is $WINDIR when set, else
# ${XDG_DATA_HOME:-~/.local/share}/lumarkin/windows.
#
# Environment:
#   LUMARKIN_NO_GUI=1     install and start the launcher without opening the
#                         configuration program's window (for smoke tests)
#   LUMARKIN_BUILD_DIR    build folder (default: build/default)
set -euo pipefail

say() { printf 'run.sh: %s\n' "$*"; }

if [[ ${LUMARKIN_NO_GUI:-0} != 1 && -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} &&
      -z ${QT_QPA_PLATFORM:-} ]]; then
  cat >&2 <<'EOF'
run.sh: there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the
configuration program's window cannot open. Run it in one of these ways:

  xvfb-run -a scripts/run.sh         # on a virtual X display (package xvfb)
  LUMARKIN_NO_GUI=1 scripts/run.sh   # install and start the launcher, no window
  QT_QPA_PLATFORM=offscreen scripts/run.sh   # open the window off screen
EOF
  exit 2
fi

start_dir=$PWD
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
build_dir=${LUMARKIN_BUILD_DIR:-$repo/build/default}
[[ $build_dir == /* ]] || build_dir="$repo/$build_dir"

scripts/setup.sh

say "configuring and building in $build_dir"
cmake --preset default -B "$build_dir" >/dev/null

# Only the programs and libraries are built here (the tests are scripts/test.sh's
# business).
cmake --build "$build_dir" --target varnosk zanderyl timbrelo queldar palovern winstart windir winsock gateway \
  winfetch -j"$(nproc)"

# A relative WINDIR stays relative to where run.sh was started.
if [[ -n ${WINDIR:-} && ${WINDIR} != /* ]]; then
  export WINDIR="$start_dir/$WINDIR"
fi
exec scripts/install.sh "$build_dir"
