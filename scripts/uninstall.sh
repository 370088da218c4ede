#!/usr/bin/env bash
# Removes what scripts/run.sh, or the Debian package's first start of
# /usr/bin/lumarkin, installed for this user (from the package:
# lumarkin --uninstall [--purge], which runs the copy in /usr/lib/lumarkin):
#  - stops the launcher of this Windows directory;
#  - the session entries that preload the sockets module
#    (scripts/session-entries.sh remove: the rest of ~/.profile and
#    ~/.xsessionrc stays byte for byte);
#  - the start-of-session (autostart) entry, winstart and windir beside it,
#    the desktop entry and its icon;
#  - the installed programs and libraries in the Windows directory
#    (varnosk.dll, zanderyl.dll, timbrelo.exe, queldar.exe, winsock.dll,
#    gateway.exe, winfetch) and the engine's status filter.status;
#  - the TLS gateway's authority: out of the NSS databases the engine put it
#    in (as its record gateway/nss-stores lists them), a database the engine
#    made for it when nothing else is left in it, and its folder gateway/;
#  - the "timbrelo" entry of the "load" line of WIN.INI;
#  - the folders the install made (INSTALL.LST in the Windows directory
#    names them) that are empty now, but for the Windows directory and the
#    folders above it.
# The stored options VARNOSK.DAT, the settings LUMARKIN.INI, the violation
# log FILT.LOG, the mail waiting to be sent MAIL.SPL (it holds violation
# details), the mail server's password MAILPASS.DAT, the subscribed lists' copies LISTS/ and their status
# LISTSTAT.INI, WIN.INI and the Windows directory stay, and are named;
# --purge removes them too: WIN.INI and its lock when the install made them,
# the file dialogs' history when the install found none, the Windows
# directory and the folders the install made above it when nothing else is
# left in them, and the runtime folder of the Windows directory (its filter
# image and locks).
#
#   scripts/uninstall.sh [--purge]
#
# The Windows directory is $WINDIR when set, else the one the session entries
# name, else ${XDG_DATA_HOME:-~/.local/share}/lumarkin/windows. (Once the
# entries are removed, a run with --purge for a Windows directory chosen by
# WINDIR needs WINDIR again.) The platform layer's windir tells the first and
# the last, and which launcher uses which Windows directory: the copy
# install.sh put beside winstart, else the package's beside this script,
# else the one in the build folder (LUMARKIN_BUILD_DIR, default
# build/default). Without any, WINDIR is taken as the folder it names, and a
# launcher is not recognised.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Run from a source tree (scripts/ beside the top CMakeLists.txt), or the
# package's copy beside its programs.
from_tree=0
[[ -f $here/../CMakeLists.txt && -f $here/run.sh ]] && from_tree=1
me=uninstall.sh
((from_tree)) || me='lumarkin --uninstall'
say() { printf '%s: %s\n' "$me" "$*"; }
warn() { printf '%s: %s\n' "$me" "$*" >&2; }

purge=0
case ${1:-} in
  '') ;;
  --purge) purge=1 ;;
  *)
    warn "usage: $0 [--purge]"
    exit 2
    ;;
esac

candidates=()
if ((from_tree)); then
  repo=$(cd "$here/.." && pwd)
  build_dir=${LUMARKIN_BUILD_DIR:-$repo/build/default}
  [[ $build_dir == /* ]] || build_dir="$repo/$build_dir"
  candidates=("$build_dir/bin/windir")
else
  candidates=("$here/windir")
fi

# shellcheck source=scripts/user-places.sh
source "$here/user-places.sh"

windir_program=''
for candidate in "$session_bin/windir" "${candidates[@]}"; do
  if [[ -x $candidate ]]; then
    windir_program=$candidate
    break
  fi
done

# Without WINDIR, the Windows directory is the one the session entries name
# (so that a run.sh with WINDIR is undone by a plain uninstall.sh): their
# WINDIR, else the folder of the module they preload, unless that is the
# package's (under /usr).
installed_windir=''
if [[ -f $environment_file ]]; then
  installed_windir=$(sed -n 's/^WINDIR=\(\/.*\)$/\1/p' "$environment_file" | tail -n 1)
  if [[ -z $installed_windir ]]; then
    # shellcheck disable=SC2016  # the entry holds a literal ${LD_PRELOAD...}
    installed_windir=$(sed -n 's/^LD_PRELOAD=\(\/.*\)\/winsock\.dll\${LD_PRELOAD.*$/\1/p' "$environment_file")
    [[ $installed_windir != /usr/* ]] || installed_windir=''
  fi
fi
if [[ -n ${WINDIR:-} ]]; then
  windir=$WINDIR
  [[ -z $windir_program ]] || windir=$("$windir_program")
  windir=$(realpath -m -- "$windir")
elif [[ -n $installed_windir ]]; then
  windir=$installed_windir
elif [[ -n $windir_program ]]; then
  windir=$("$windir_program")
else
  warn "cannot tell the Windows directory: no session entries name one, and the platform layer's windir is neither installed nor built; name it with WINDIR"
  exit 1
fi

# The value of variable $2 in the environment of process $1 (empty when
# unset).
process_variable() {
  local entry
  while IFS= read -r -d '' entry; do
    if [[ $entry == "$2="* ]]; then
      printf '%s' "${entry#*=}"
      return 0
    fi
  done <"/proc/$1/environ"
  return 0
}

# The Windows directory a running process uses: the platform layer's answer
# for its environment and its current folder. Nothing without the layer's
# windir, or when the layer has no answer.
process_windir() {
  local pid=$1 name value variables=() found
  [[ -n $windir_program ]] || return 0
  for name in WINDIR XDG_DATA_HOME HOME; do
    value=$(process_variable "$pid" "$name")
    [[ -z $value ]] || variables+=("$name=$value")
  done
  found=$(cd "/proc/$pid/cwd" && env -i "${variables[@]}" "$windir_program") || return 0
  realpath -m -- "$found"
}

# The launchers of this Windows directory, wherever their program file lies.
launcher_pids() {
  local exe pid target
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}
    pid=${pid%/exe}
    target=$(readlink "$exe" 2>/dev/null) || continue
    target=${target% (deleted)}
    [[ ${target##*/} == timbrelo.exe ]] || continue
    [[ $(process_windir "$pid" 2>/dev/null) == "$(realpath -m -- "$windir")" ]] && echo "$pid"
  done
  return 0
}

# The launcher ends on SIGTERM through its window's destruction, which stops
# the engine first.
if [[ -z $windir_program ]]; then
  warn "the platform layer's windir is neither installed nor built: a running launcher is not recognised, and stays"
fi
pids=$(launcher_pids)
if [[ -n $pids ]]; then
  # shellcheck disable=SC2086  # one pid a word
  kill -TERM $pids 2>/dev/null || true
  for ((tries = 100; tries > 0; tries--)); do
    [[ -n $(launcher_pids) ]] || break
    sleep 0.1
  done
  remaining=$(launcher_pids)
  if [[ -n $remaining ]]; then
    # shellcheck disable=SC2086
    kill -KILL $remaining 2>/dev/null || true
  fi
  say "stopped the launcher"
fi

"$here/session-entries.sh" remove

# What the install made (scripts/install.sh): folders, and files of the
# Windows directory, one "folder PATH" or "file PATH" a line.
record=$windir/$install_record_name
made_folders=()
made_files=()
if [[ -f $record ]]; then
  while IFS= read -r line; do
    case $line in
      'folder /'?*) made_folders+=("${line#folder }") ;;
      'file /'?*) made_files+=("${line#file }") ;;
    esac
  done <"$record"
fi
# Why a file that the install did not make stays.
not_made_reason="it was there before the install"
[[ -f $record ]] || not_made_reason="the install left no record of making it"
made_by_install() {
  local file
  for file in "${made_files[@]}"; do [[ $file == "$1" ]] && return 0; done
  return 1
}
# The folders the install made, deepest first, removed when empty; with
# `keep_windir`, the Windows directory and the folders above it stay.
remove_made_folders() {
  local keep_windir=$1 folder
  while IFS= read -r folder; do
    [[ -n $folder ]] || continue
    if ((keep_windir)) && [[ $windir == "$folder" || $windir == "$folder"/* ]]; then continue; fi
    if [[ -d $folder && ! -L $folder ]] && rmdir -- "$folder" 2>/dev/null; then
      say "removed the empty folder $folder"
    fi
  done < <(for folder in "${made_folders[@]}"; do printf '%s\t%s\n' "${#folder}" "$folder"; done |
    sort -rn | cut -f2-)
}
# The runtime folder of the Windows directory, told by the layer's windir
# (an older one does not know --runtime: nothing then).
runtime_folder=''
if [[ -n $windir_program ]]; then
  runtime_folder=$(WINDIR=$windir "$windir_program" --runtime 2>/dev/null) || runtime_folder=''
fi

remove_file() {
  if [[ -e $1 || -L $1 ]]; then
    rm -f -- "$1"
    say "removed $1"
  fi
}
remove_file "$autostart_entry"
remove_file "$session_bin/winstart"
remove_file "$session_bin/windir"
rmdir --ignore-fail-on-non-empty "$session_bin" 2>/dev/null || true
remove_file "$desktop_entry"
remove_file "$desktop_icon"
applications=$(dirname "$desktop_entry")
if [[ -d $applications ]] && command -v update-desktop-database >/dev/null; then
  update-desktop-database -q "$applications" || true
  # A cache that lists nothing was made for our entry alone.
  mime_cache=$applications/mimeinfo.cache
  if [[ -f $mime_cache && $(<"$mime_cache") == '[MIME Cache]' ]]; then rm -f "$mime_cache"; fi
fi
for name in varnosk.dll zanderyl.dll timbrelo.exe queldar.exe winsock.dll gateway.exe winfetch filter.status; do
  remove_file "$windir/$name"
done

# The gateway's authority out of the user's NSS databases (engine/gateway/
# trust_stores.h writes the record), every copy under its nickname.
nss_record=$windir/gateway/nss-stores
if [[ -f $nss_record ]]; then
  if ! command -v certutil >/dev/null; then
    warn "certutil (libnss3-tools) is missing: the gateway's authority stays in the databases $nss_record lists"
  else
    while read -r what folder; do
      [[ $what == database && -d $folder ]] || continue
      while certutil -D -d "sql:$folder" -n "Lumarkin filter CA" >/dev/null 2>&1; do :; done
      say "removed the gateway's authority from $folder"
    done <"$nss_record"
    while read -r what folder; do
      [[ $what == made && -d $folder ]] || continue
      if [[ -z $(certutil -L -d "sql:$folder" 2>/dev/null | tail -n +4) ]]; then
        rm -rf -- "$folder"
        rmdir --ignore-fail-on-non-empty "$(dirname "$folder")" 2>/dev/null || true
        say "removed $folder, made for the gateway's authority"
      fi
    done <"$nss_record"
    rm -f -- "$nss_record"
  fi
fi
# The authority itself: no store trusts it any more, and a new install makes
# a new one.
if [[ -d $windir/gateway ]]; then
  rm -rf -- "$windir/gateway"
  say "removed the gateway's authority $windir/gateway"
fi

# The "timbrelo" entry of the "load" line of section "windows", under the
# same lock as the platform layer's writers, the file replaced whole. Other
# entries keep their order, separated by single blanks. A lock file this
# makes is removed again.
win_ini=$windir/WIN.INI
if [[ -f $win_ini ]]; then
  [[ -e $windir/WIN.INI.lock ]] || made_files+=("$windir/WIN.INI.lock")
  (
    flock 9
    awk '
      {
        line = $0; cr = ""
        if (sub(/\r$/, "", line)) cr = "\r"
        trimmed = line; gsub(/^[ \t]+|[ \t]+$/, "", trimmed)
        if (trimmed ~ /^\[/) {
          section = tolower(trimmed); sub(/^\[[ \t]*/, "", section); sub(/[ \t]*\].*$/, "", section)
        } else if (section == "windows" && tolower(trimmed) ~ /^load[ \t]*=/) {
          equals = index(line, "=")
          count = split(substr(line, equals + 1), words, /[ \t,]+/)
          kept = ""; dropped = 0
          for (i = 1; i <= count; i++) {
            if (words[i] == "") continue
            if (words[i] == "timbrelo") { dropped = 1; continue }
            kept = kept (kept == "" ? "" : " ") words[i]
          }
          if (dropped) line = substr(line, 1, equals) kept
        }
        printf "%s%s\n", line, cr
      }' "$win_ini" >"$win_ini.uninstall-new"
    if cmp -s "$win_ini" "$win_ini.uninstall-new"; then
      rm -f "$win_ini.uninstall-new"
    else
      mv -f "$win_ini.uninstall-new" "$win_ini"
      say "removed \"timbrelo\" from the \"load\" line of $win_ini"
    fi
  ) 9>>"$windir/WIN.INI.lock"
fi

if ((purge)); then
  for name in VARNOSK.DAT LUMARKIN.INI FILT.LOG MAIL.SPL MAILPASS.DAT LISTSTAT.INI; do remove_file "$windir/$name"; done
  if [[ -d $windir/LISTS && ! -L $windir/LISTS ]]; then
    rm -rf -- "$windir/LISTS"
    say "removed the subscribed lists' copies $windir/LISTS"
  else
    remove_file "$windir/LISTS"
  fi
  made_by_install "$dialog_history" && remove_file "$dialog_history"
  for name in WIN.INI WIN.INI.lock; do
    if made_by_install "$windir/$name"; then
      remove_file "$windir/$name"
    elif [[ -e $windir/$name ]]; then
      say "kept $windir/$name: $not_made_reason"
    fi
  done
  remove_file "$record"
  if [[ -n $runtime_folder && -d $runtime_folder && ! -L $runtime_folder &&
        ${runtime_folder##*/} =~ ^[0-9a-f]{16}$ ]]; then
    rm -rf -- "$runtime_folder"
    say "removed the runtime folder $runtime_folder"
    rmdir -- "$(dirname -- "$runtime_folder")" 2>/dev/null || true
  fi
  if [[ -d $windir ]] && rmdir -- "$windir" 2>/dev/null; then
    say "removed the Windows directory $windir"
  elif [[ -d $windir ]]; then
    say "kept the Windows directory $windir: other files are in it"
  fi
  remove_made_folders 0
else
  remove_made_folders 1
  for name in VARNOSK.DAT LUMARKIN.INI FILT.LOG MAIL.SPL MAILPASS.DAT LISTSTAT.INI LISTS WIN.INI "$install_record_name"; do
    [[ -e $windir/$name ]] || continue
    if [[ $name == WIN.INI ]] && ! made_by_install "$windir/$name"; then
      say "kept $windir/$name: $not_made_reason"
    else
      say "kept $windir/$name (--purge removes it)"
    fi
  done
  [[ ! -d $windir ]] || say "kept the Windows directory $windir (--purge removes it when nothing else is left in it)"
fi
say "done; sessions started from now on run without the sockets module"
