#!/usr/bin/env bash
# Builds the system and puts it to work: installs missing Debian packages,
# builds the programs with the preset "default", gathers the five built files
# (the four deliverables and the stand-in engine) in one folder and runs the
# installer palovern.exe there. That installs the system into the Windows
# directory and opens the configuration program, which starts the launcher;
# the launcher adds itself to the "load" line of WIN.INI. Also installs the
# start-of-session entry (an XDG autostart entry running winstart, which
# starts what the "load" line names at login) and a desktop entry with an
# icon for the configuration program.
#
# The Windows directory is $WINDIR when set, else
# ${XDG_DATA_HOME:-~/.local/share}/lumarkin/windows.
#
# Environment:
#   LUMARKIN_NO_GUI=1     install and start the launcher without opening the
#                         configuration program's window (for smoke tests)
#   LUMARKIN_BUILD_DIR    build folder (default: build/default)
#
# While some programs are not in the tree yet, it builds and installs what
# there is and says what is missing.
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true

say() { printf 'run.sh: %s\n' "$*"; }
warn() { printf 'run.sh: %s\n' "$*" >&2; }

# A relative WINDIR means relative to where run.sh was started, not to the
# folder the installer runs in.
if [[ -n ${WINDIR:-} && ${WINDIR} != /* ]]; then
  export WINDIR="$PWD/$WINDIR"
fi

no_gui=${LUMARKIN_NO_GUI:-0}
if [[ $no_gui == 1 ]]; then
  export QT_QPA_PLATFORM=offscreen
elif [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} && -z ${QT_QPA_PLATFORM:-} ]]; then
  cat >&2 <<'EOF'
run.sh: there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the
configuration program's window cannot open. Run it in one of these ways:

  xvfb-run -a scripts/run.sh         # on a virtual X display (package xvfb)
  LUMARKIN_NO_GUI=1 scripts/run.sh   # install and start the launcher, no window
  QT_QPA_PLATFORM=offscreen scripts/run.sh   # open the window off screen
EOF
  exit 2
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
build_dir=${LUMARKIN_BUILD_DIR:-$repo/build/default}
[[ $build_dir == /* ]] || build_dir="$repo/$build_dir"

scripts/setup.sh

say "configuring and building in $build_dir"
cmake --preset default -B "$build_dir" >/dev/null

# Only the programs and libraries are built here (the tests are scripts/test.sh's
# business); a program whose sources are not in the tree yet has no target.
wanted=(varnosk zanderyl timbrelo queldar palovern winstart winsock)
known=$(cmake --build "$build_dir" --target help 2>/dev/null | sed -n 's/^\([A-Za-z0-9_]*\): .*/\1/p')
targets=()
for target in "${wanted[@]}"; do
  if grep -qx "$target" <<<"$known"; then
    targets+=("$target")
  else
    say "not in the tree yet: $target"
  fi
done
build_failed=0
if ((${#targets[@]})); then
  if ! cmake --build "$build_dir" --target "${targets[@]}" -j"$(nproc)" -- -k 0; then
    build_failed=1
    warn "some targets failed to build (see above); going on with what was built"
  fi
fi

bin="$build_dir/bin"
stage="$build_dir/install-set"
mkdir -p "$stage"
# The five files side by side. Each is replaced by renaming, never written in
# place, so a launcher still running from here from an earlier run is not hurt.
missing=()
for name in varnosk.dll zanderyl.dll timbrelo.exe queldar.exe palovern.exe; do
  if [[ -f $bin/$name ]]; then
    cp -p "$bin/$name" "$stage/.$name.new"
    mv -f "$stage/.$name.new" "$stage/$name"
  else
    rm -f "$stage/$name"
    missing+=("$name")
  fi
done
if ((${#missing[@]})); then
  say "not built (yet): ${missing[*]}; installing the rest"
fi
if [[ ! -x $stage/palovern.exe ]]; then
  say "the installer palovern.exe is not built yet: nothing installed"
  exit "$build_failed"
fi

# The Windows directory, as the platform layer determines it.
if [[ -n ${WINDIR:-} ]]; then
  windir=$WINDIR
else
  data_home=${XDG_DATA_HOME:-}
  [[ $data_home == /* ]] || data_home="$HOME/.local/share"
  windir="$data_home/lumarkin/windows"
fi
while [[ $windir == */ && $windir != / ]]; do windir=${windir%/}; done

# The processes running a program file of this name from `folder`.
pids_running() {
  local folder=$1 name=$2 exe pid
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}
    pid=${pid%/exe}
    [[ $(readlink "$exe" 2>/dev/null) == "$folder/$name"* ]] && echo "$pid"
  done
  return 0
}

# Runs the command after $1 every tenth of a second until it succeeds or $1
# seconds have passed.
wait_until() {
  local seconds=$1 tries
  shift
  for ((tries = seconds * 10; tries > 0; tries--)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
configuration_program_running() { [[ -n $(pids_running "$stage" queldar.exe) ]]; }
# shellcheck disable=SC2317  # called through wait_until
launcher_registered() {
  grep -qi '^[[:blank:]]*load[[:blank:]]*=.*timbrelo' "$windir/WIN.INI" 2>/dev/null
}

say "installing into the Windows directory $windir"
# The programs it starts run on after this script; their output goes to a log
# rather than holding on to this script's terminal or pipe.
log="$build_dir/run.log"
(cd "$stage" && ./palovern.exe </dev/null >"$log" 2>&1)
for name in varnosk.dll zanderyl.dll timbrelo.exe queldar.exe; do
  [[ -f $windir/$name ]] || say "not installed: $name"
done

data_home=${XDG_DATA_HOME:-}
[[ $data_home == /* ]] || data_home="$HOME/.local/share"
config_home=${XDG_CONFIG_HOME:-}
[[ $config_home == /* ]] || config_home="$HOME/.config"

# One argument of an Exec line, quoted as desktop entries want it: first the
# quoting of the Exec key, then the escapes of a string value.
exec_argument() {
  local text=$1
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  text=${text//\`/\\\`}
  text=${text//\$/\\\$}
  text=${text//\\/\\\\}
  text=${text//%/%%}
  printf '"%s"' "$text"
}
# An Exec line running `program`, under this Windows directory when WINDIR
# chose it.
exec_line() {
  if [[ -n ${WINDIR:-} ]]; then
    printf '%s %s %s' env "$(exec_argument "WINDIR=$windir")" "$(exec_argument "$1")"
  else
    exec_argument "$1"
  fi
}
# Writes template $1 to $2 with @EXEC@ and @PATH@ filled in, replacing $2 whole.
write_entry() {
  local template=$1 target=$2 exec=$3 path=${4:-} content
  content=$(<"$template")
  content=${content//@EXEC@/$exec}
  content=${content//@PATH@/${path//\\/\\\\}}
  mkdir -p "$(dirname "$target")"
  printf '%s\n' "$content" >"$target.new"
  mv -f "$target.new" "$target"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$target" || warn "$target: the desktop entry did not validate"
  fi
}

if [[ -x $bin/winstart ]]; then
  session_bin="$data_home/lumarkin/bin"
  mkdir -p "$session_bin"
  cp -p "$bin/winstart" "$session_bin/.winstart.new"
  mv -f "$session_bin/.winstart.new" "$session_bin/winstart"
  autostart="$config_home/autostart/lumarkin-winstart.desktop"
  write_entry installer/lumarkin-winstart.desktop.in "$autostart" \
    "$(exec_line "$session_bin/winstart")"
  say "start of session: $autostart runs $session_bin/winstart at login"
else
  say "winstart is not built yet: no start-of-session entry installed"
fi

if [[ -f $windir/queldar.exe ]]; then
  icon="$data_home/icons/hicolor/scalable/apps/lumarkin-queldar.svg"
  mkdir -p "$(dirname "$icon")"
  cp installer/lumarkin-queldar.svg "$icon"
  application="$data_home/applications/lumarkin-queldar.desktop"
  write_entry installer/lumarkin-queldar.desktop.in "$application" \
    "$(exec_line "$windir/queldar.exe")" "$windir"
  if command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$data_home/applications" || true
  fi
  say "desktop entry: $application"
fi

if [[ ! -f $stage/queldar.exe ]]; then
  say "the configuration program is not built yet, so nothing was opened"
  exit "$build_failed"
fi

password=$(sed -n 's/^LUMARKIN_DEFAULT_PASSWORD:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
if ! wait_until 20 configuration_program_running; then
  warn "the configuration program did not start (or ended at once); its output, from $log:"
  tail -n 20 "$log" >&2 || true
  exit 1
fi
if [[ -f $stage/timbrelo.exe ]] && wait_until 20 launcher_registered; then
  say "the launcher runs and is on the \"load\" line of $windir/WIN.INI"
fi

if [[ $no_gui == 1 ]]; then
  # The configuration program ran off screen only to start the launcher.
  for pid in $(pids_running "$stage" queldar.exe); do kill "$pid" 2>/dev/null || true; done
  say "installed; the configuration program was not opened (LUMARKIN_NO_GUI=1)"
  exit "$build_failed"
fi

say "the configuration program is open"
if [[ -n $password ]]; then
  say "a fresh installation's access password is \"$password\""
fi
say "close its window to finish; later, open it from the desktop menu (\"The Lumarkin\")"
while configuration_program_running; do sleep 1; done
exit "$build_failed"
