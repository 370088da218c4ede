#!/usr/bin/env bash
# Installs the system for this user: from a build folder, the second half of
# scripts/run.sh (which builds first and then runs this); from the Debian
# package's files, the first start of /usr/bin/lumarkin (which runs its
# installed copy, /usr/lib/lumarkin/install.sh).
#
#   scripts/install.sh BUILD_DIR
#   /usr/lib/lumarkin/install.sh --installed
#
# From a build folder, it gathers the five built files of BUILD_DIR/bin (the
# four deliverables and the engine) in one folder and runs the installer
# palovern.exe there. That installs the system into the Windows directory
# and opens the configuration program, which starts the launcher; the
# launcher adds itself to the "load" line of WIN.INI. Then:
#  - the start-of-session entry: an XDG autostart entry running winstart,
#    which starts what the "load" line names at login; beside winstart the
#    layer's windir, which uninstall.sh asks for the Windows directory;
#  - a desktop entry with an icon for the configuration program;
#  - winfetch, the test program of the configuration program's Test the
#    Filter, beside it in the Windows directory;
#  - the sockets module winsock.dll in the Windows directory, and the session
#    entries (session-entries.sh) that make every program of the user's
#    later sessions load it;
#  - the TLS gateway gateway.exe beside the engine, which starts it (the
#    engine also puts the gateway's authority into the user's NSS
#    databases, which uninstall.sh takes out again);
#  - at a new install (no session entries yet), the browsers' HTTP caches
#    emptied (empty-browser-caches.sh), so that no page cached before the
#    filter is shown from the cache.
# With --installed the programs stay where the package put them, so that an
# upgrade of the package reaches every user's next session: the
# configuration program, the launcher, the engine and the gateway run from
# /usr/lib/lumarkin, the autostart entry runs lumarkin --session (which
# brings the user's copy of the module up to the package's and runs the
# package's winstart; a session skips it once the package is removed), and
# the package's own menu entry opens the configuration program. Only the
# sockets module is copied into the Windows directory, as from a build
# folder: the copy under /usr is the supervised accounts' and works for
# them alone.
# What it makes that was not there before (folders, WIN.INI and its lock) is
# noted in INSTALL.LST in the Windows directory, so that uninstall.sh takes
# away exactly that. The launcher and the configuration program are started
# by their entries without LD_PRELOAD: they are never filtered. Running this
# again changes nothing that is already in place; uninstall.sh (from the
# package: lumarkin --uninstall) removes it all.
#
# The Windows directory is the one the platform layer chooses (windir tells
# it): $WINDIR when set, else ${XDG_DATA_HOME:-~/.local/share}/lumarkin/windows.
# When WINDIR is set, the entries set it for the session too, so that its
# programs and the launcher share that directory.
#
# Environment:
#   LUMARKIN_NO_GUI=1     install and start the launcher without opening the
#                         configuration program's window (for smoke tests)
#   LUMARKIN_STAGE_DIR    from a build folder: the folder the installer runs
#                         in, and the launcher from (default:
#                         BUILD_DIR/install-set); the started programs'
#                         output goes to run.log beside it
#
# When BUILD_DIR holds only some of the programs (only some targets were
# built, or the configuration program is left out of the build), it installs
# what there is and says what is missing.
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
installed=0
[[ ${1:-} != --installed ]] || installed=1
me=install.sh
((!installed)) || me=lumarkin
say() { printf '%s: %s\n' "$me" "$*"; }
warn() { printf '%s: %s\n' "$me" "$*" >&2; }

if [[ $# -ne 1 ]]; then
  warn "usage: $0 BUILD_DIR | --installed"
  exit 2
fi

# A relative WINDIR means relative to where this was started, not to the
# folder the installer runs in.
if [[ -n ${WINDIR:-} && ${WINDIR} != /* ]]; then
  export WINDIR="$PWD/$WINDIR"
fi
no_gui=${LUMARKIN_NO_GUI:-0}
if [[ $no_gui == 1 ]]; then
  export QT_QPA_PLATFORM=offscreen
fi

if ((installed)); then
  # The package's files: the programs beside this script, the sockets
  # module where its link here leads, the templates beside it too.
  build_dir=''
  bin=$here
  stage=$here
  templates=$here
  icon=''
else
  build_dir=$(realpath -m -- "$1")
  stage=$(realpath -m -- "${LUMARKIN_STAGE_DIR:-$build_dir/install-set}")
  bin="$build_dir/bin"
  repo=$(cd "$here/.." && pwd)
  templates=$repo/installer
  icon=$repo/installer/lumarkin-queldar.svg
  cd "$repo"
fi

# From a build folder, the installer runs in a folder of its own.
if ((!installed)); then
  mkdir -p "$stage"
  # The five files side by side, and the TLS gateway beside the engine (the
  # launcher the installer starts runs from here, and its engine starts the
  # gateway from beside itself). Each is replaced by renaming, never written in
  # place, so a launcher still running from here from an earlier run is not hurt.
  missing=()
  for name in varnosk.dll zanderyl.dll timbrelo.exe queldar.exe palovern.exe gateway.exe; do
    if [[ -f $bin/$name ]]; then
      cp -p "$bin/$name" "$stage/.$name.new"
      mv -f "$stage/.$name.new" "$stage/$name"
    else
      rm -f "$stage/$name"
      missing+=("$name")
    fi
  done
  if ((${#missing[@]})); then
    say "not built in $bin: ${missing[*]}; installing the rest"
  fi
  if [[ ! -x $stage/palovern.exe ]]; then
    say "the installer palovern.exe is not built: nothing installed"
    exit 0
  fi
fi

# The Windows directory, as the platform layer determines it.
if ! windir=$("$bin/windir"); then
  warn "the Windows directory is unknown (see above): nothing installed"
  exit 1
fi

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
# The runtime folder of the Windows directory, where an open configuration
# window holds its lock (config/single_instance.h).
# Without a private /run/user/UID it lies in ~/.cache/lumarkin, which the
# layer makes as it tells it: what it makes there is noted with the rest.
cache_made=()
for folder in "${HOME:-/nonexistent}/.cache" "${HOME:-/nonexistent}/.cache/lumarkin"; do
  [[ -e $folder || -L $folder ]] || cache_made+=("folder $folder")
done
runtime_folder=$("$bin/windir" --runtime 2>/dev/null) || runtime_folder=''
# The configuration program runs for this Windows directory: the one started
# from here, or a window that was open already (a second start brings that
# one forward and ends).
configuration_program_running() {
  [[ -n $(pids_running "$stage" queldar.exe) ]] && return 0
  local lock=$runtime_folder/QUELDAR.instance
  [[ -n $runtime_folder && -f $lock ]] && ! flock -n -s "$lock" true 2>/dev/null
}
# shellcheck disable=SC2317  # called through wait_until
launcher_registered() {
  grep -qi '^[[:blank:]]*load[[:blank:]]*=.*timbrelo' "$windir/WIN.INI" 2>/dev/null
}

# What this install makes that was not there before, kept in the record
# (scripts/user-places.sh) for uninstall.sh: a folder about to be made, with
# every folder above it that is missing too, and a file about to be made.
made=()
note_folder() {
  local folder=$1
  while [[ $folder == /?* && ! -e $folder && ! -L $folder ]]; do
    made+=("folder $folder")
    folder=$(dirname -- "$folder")
  done
}
note_file() { [[ -e $1 || -L $1 ]] || made+=("file $1"); }
if [[ -n $runtime_folder && $runtime_folder == "${HOME:-/nonexistent}/.cache/lumarkin/"* ]]; then
  made+=("${cache_made[@]}")
fi
# Adds the notes to the record, each line once; run at the end, however the
# script ends, once the Windows directory is there.
save_record() {
  local record=$windir/$install_record_name
  [[ -d $windir && ${#made[@]} -gt 0 ]] || return 0
  { [[ ! -f $record ]] || cat -- "$record"; printf '%s\n' "${made[@]}"; } |
    awk '!seen[$0]++' >"$record.new" && mv -f "$record.new" "$record"
}
trap save_record EXIT
# shellcheck source=scripts/user-places.sh
source "$here/user-places.sh"
note_folder "$windir"
note_file "$windir/WIN.INI"
note_file "$windir/WIN.INI.lock"
note_file "$dialog_history"

if ((installed)); then
  say "setting up the Windows directory $windir"
  mkdir -p "$windir"
  gateway=$bin/gateway.exe
else
  say "installing into the Windows directory $windir"
  # The TLS gateway goes beside the engine first, so that the engine the
  # installer starts finds it at once (the engine starts it from there).
  gateway=$windir/gateway.exe
  if [[ -f $bin/gateway.exe ]]; then
    mkdir -p "$windir"
    cp -p "$bin/gateway.exe" "$windir/.gateway.exe.new"
    mv -f "$windir/.gateway.exe.new" "$windir/gateway.exe"
  fi
fi
if [[ -f $gateway ]]; then
  # Its authority, trusted in this user's NSS databases now, before any
  # browser of the next session starts (the engine does it again at each
  # start, for a renewed authority).
  "$gateway" --make-authority "$windir/gateway" --trust-home "${HOME:-}" >/dev/null ||
    say "the TLS gateway's authority could not be made: Chromium's TLS is not filtered"
else
  say "gateway.exe is not built: Chromium's TLS is not filtered"
fi
# The programs it starts run on after this script; their output goes to a log
# rather than holding on to this script's terminal or pipe. They run without
# the sockets module.
if ((installed)); then
  # The configuration program, which starts the launcher, both from the
  # package's folder; their output in the Windows directory's runtime folder.
  log=/dev/null
  [[ ! -d $runtime_folder ]] || log=$runtime_folder/run.log
  (cd "$windir" && exec env -u LD_PRELOAD "$bin/queldar.exe" </dev/null >"$log" 2>&1) &
else
  log="$(dirname "$stage")/run.log"
  (cd "$stage" && env -u LD_PRELOAD ./palovern.exe </dev/null >"$log" 2>&1)
  for name in varnosk.dll zanderyl.dll timbrelo.exe queldar.exe; do
    [[ -f $windir/$name ]] || say "not installed: $name"
  done
fi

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
# An Exec line running `program` without the sockets module, under this
# Windows directory when WINDIR chose it.
exec_line() {
  printf 'env -u LD_PRELOAD '
  if [[ -n ${WINDIR:-} ]]; then
    printf '%s ' "$(exec_argument "WINDIR=$windir")"
  fi
  exec_argument "$1"
}
# Writes template $1 to $2 with @EXEC@ and @PATH@ filled in, replacing $2 whole.
write_entry() {
  local template=$1 target=$2 exec=$3 path=${4:-} content
  content=$(<"$template")
  content=${content//@EXEC@/$exec}
  content=${content//@PATH@/${path//\\/\\\\}}
  note_folder "$(dirname "$target")"
  mkdir -p "$(dirname "$target")"
  printf '%s\n' "$content" >"$target.new"
  mv -f "$target.new" "$target"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$target" || warn "$target: the desktop entry did not validate"
  fi
}

# The layer's programs of the session, each replaced by renaming.
install_session_program() {
  note_folder "$session_bin"
  mkdir -p "$session_bin"
  cp -p "$bin/$1" "$session_bin/.$1.new"
  mv -f "$session_bin/.$1.new" "$session_bin/$1"
}
if ((installed)); then
  # lumarkin --session, which brings the copy of the sockets module up to
  # the package's and runs the package's winstart; skipped by the session
  # once the package is removed (TryExec).
  if [[ -x $bin/winstart ]]; then
    write_entry "$templates/lumarkin-winstart.desktop.in" "$autostart_entry" \
      "$(exec_line /usr/bin/lumarkin) --session"$'\n'"TryExec=$bin/winstart"
    say "start of session: $autostart_entry runs $bin/winstart at login"
  fi
else
  install_session_program windir
  if [[ -x $bin/winstart ]]; then
    install_session_program winstart
    write_entry "$templates/lumarkin-winstart.desktop.in" "$autostart_entry" \
      "$(exec_line "$session_bin/winstart")"
    say "start of session: $autostart_entry runs $session_bin/winstart at login"
  else
    say "winstart is not built: no start-of-session entry installed"
  fi

  if [[ -f $windir/queldar.exe ]]; then
    note_folder "$(dirname "$desktop_icon")"
    mkdir -p "$(dirname "$desktop_icon")"
    cp "$icon" "$desktop_icon"
    write_entry "$templates/lumarkin-queldar.desktop.in" "$desktop_entry" \
      "$(exec_line "$windir/queldar.exe")" "$windir"
    if command -v update-desktop-database >/dev/null; then
      update-desktop-database -q "$(dirname "$desktop_entry")" || true
    fi
    say "desktop entry: $desktop_entry"
  fi

  # The test program of the Status page's Test the Filter.
  if [[ -f $bin/winfetch ]]; then
    cp -p "$bin/winfetch" "$windir/.winfetch.new"
    mv -f "$windir/.winfetch.new" "$windir/winfetch"
  fi
fi

# The sockets module, in the Windows directory also from the package: the
# copy under /usr is the supervised accounts' and works for them only.
# Replaced by renaming: the running programs that have it mapped keep the
# old file.
module=''
if [[ -f $bin/winsock.dll ]]; then
  cp -p "$bin/winsock.dll" "$windir/.winsock.dll.new"
  mv -f "$windir/.winsock.dll.new" "$windir/winsock.dll"
  module=$windir/winsock.dll
fi
# Whether the filter was installed for this user already (its session
# entries are there): the caches are emptied only when it was not.
[[ -e $environment_file ]] && installed_before=1 || installed_before=0
if [[ -n $module ]]; then
  note_folder "$(dirname "$environment_file")"
  if "$here/session-entries.sh" write "$module" ${WINDIR:+"$windir"}; then
    say "every program of your next sessions loads $module (log in again)"
    for file in .bash_profile .bash_login; do
      if [[ -f $HOME/$file ]] && ! grep -q '\.profile' "$HOME/$file"; then
        warn "$HOME/$file does not read .profile, so bash login shells run without the sockets module"
      fi
    done
  else
    warn "the session entries were not written (see above)"
  fi
else
  say "winsock.dll is not built: no session entries installed"
fi

# A page the browsers cached before the filter would be shown from the
# cache, unfiltered: at a new install their HTTP caches are emptied (and
# nothing else of their profiles). Not at every later run: /usr/bin/lumarkin
# runs this at each start of the configuration program, and emptying the
# caches each time would only slow the browsers down. (A page cached in a
# session the module did not reach, such as the rest of this one, stays.)
if ((!installed_before)); then
  if "$here/empty-browser-caches.sh" "${HOME:-/nonexistent}"; then
    say "emptied the browsers' caches (Firefox, Chromium, Chrome)"
  else
    warn "the browsers' caches were not all emptied (see above): a page cached before may be shown unfiltered"
  fi
fi

save_record

if [[ ! -f $stage/queldar.exe ]]; then
  say "the configuration program is not built, so nothing was opened"
  exit 0
fi

password=''
if ((!installed)); then
  password=$(sed -n 's/^LUMARKIN_DEFAULT_PASSWORD:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
fi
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
  exit 0
fi

say "the configuration program is open"
if [[ -n $password ]]; then
  say "a fresh installation's access password is \"$password\""
fi
say "close its window to finish; later, open it from the desktop menu (\"The Lumarkin\")"
while configuration_program_running; do sleep 1; done
exit 0
