#!/usr/bin/env bash
# The session entries that make every program of the user's later sessions
# load the sockets module, and their removal.
#
#   scripts/session-entries.sh write MODULE [WINDIR]
#   scripts/session-entries.sh remove
#
# MODULE is the absolute path of winsock.dll; WINDIR, when given, is the
# Windows directory the session's programs must use (the module and the
# launcher meet in that directory's module list). Three entries:
#
#   ${XDG_CONFIG_HOME:-~/.config}/environment.d/99-lumarkin.conf
#       read by systemd's user manager at login (GNOME, KDE and every user
#       service take their environment from it). Named to sort after the
#       system's own files, so an LD_PRELOAD set there is extended, not
#       replaced.
#   ~/.xsessionrc   sourced by Debian's X session start-up
#   ~/.profile      read by login shells and consoles
#
# The two shell files get a marked block at their end (or in the place of an
# earlier block); the rest of each file is never changed. The block puts the
# module first in LD_PRELOAD, keeps whatever was there, and adds nothing when
# the module is already listed (a file sourced twice, a login shell inside an
# X session). Writing again with the same arguments leaves every file
# byte-identical; removing restores each file byte for byte as it was before
# the first write, and deletes a file that the block was written into fresh.
set -euo pipefail

readonly begin_line='# >>> Lumarkin sockets module >>>'
readonly end_line='# <<< Lumarkin sockets module <<<'
readonly made_note='# (Lumarkin made this file for this block.)'
readonly break_note='# (Lumarkin added the line break before this block.)'
# Browsers built on QtWebEngine (Falkon, qutebrowser, Konqueror) run
# Chromium's network service inside the browser process unless told
# otherwise; as a process of its own it is recognised by its command line
# and its HTTPS goes to the TLS gateway (winsock/gateway_redirect.cpp).
readonly qt_flag='--disable-features=NetworkServiceInProcess,NetworkServiceInProcess2'
readonly conf_header='# Lumarkin: every program of the session loads the sockets module.'

warn() { printf 'session-entries: %s\n' "$*" >&2; }

# shellcheck source=scripts/user-places.sh
source "$(dirname "${BASH_SOURCE[0]}")/user-places.sh"
shell_files=("$HOME/.xsessionrc" "$HOME/.profile")

# The file a name stands for, following symbolic links (a dotfile manager's
# link stays a link; its target is edited).
real_file() { readlink -m -- "$1"; }

# Replaces `file` by `content`, through a new file renamed over it, keeping
# its mode; does nothing when the content is the same.
replace_file() {
  local file=$1 content=$2 new
  if [[ -f $file ]] && cmp -s "$file" <(printf '%s' "$content"); then return 0; fi
  mkdir -p "$(dirname "$file")"
  new="$file.lumarkin-new"
  printf '%s' "$content" >"$new"
  if [[ -f $file ]]; then chmod --reference="$file" "$new"; fi
  mv -f "$new" "$file"
}

# Splits `file` into the text before the marked block, the block and the
# text after it, each with its line ends exactly as in the file. Sets
# `before`, `block`, `after`; returns 1 when the file has a begin mark
# without an end mark (then nothing should be changed).
split_file() {
  local file=$1 line newline state=before
  before='' block='' after=''
  [[ -f $file ]] || return 0
  while :; do
    if IFS= read -r line; then
      newline=$'\n'
    elif [[ -n $line ]]; then
      newline=''
    else
      break
    fi
    case $state in
      before)
        if [[ $line == "$begin_line" ]]; then
          state=block
          block+=$line$newline
        else
          before+=$line$newline
        fi
        ;;
      block)
        block+=$line$newline
        [[ $line == "$end_line" ]] && state=after
        ;;
      after) after+=$line$newline ;;
    esac
    [[ -n $newline ]] || break
  done <"$file"
  if [[ $state == block ]]; then
    warn "$file: \"$begin_line\" without \"$end_line\"; left as it is"
    return 1
  fi
}

# The block for the shell files. The notes record what the first write did
# to the file, so that removal can undo exactly that.
shell_block() {
  local module=$1 windir=$2 notes=$3
  printf '%s\n' "$begin_line"
  printf '%s\n' "# Written by Lumarkin's scripts/run.sh or lumarkin; scripts/uninstall.sh or lumarkin --uninstall removes this block."
  [[ -z $notes ]] || printf '%s' "$notes"
  if [[ -n $windir ]]; then
    printf "WINDIR='%s'; export WINDIR\n" "$windir"
  fi
  # The module first in the list, once; a module that is gone (its Windows
  # directory deleted, or its build folder) is left out, and taken out of a
  # list the session passed on (systemd's user environment names it still),
  # so that neither this shell nor what it starts has the loader complain of
  # it at every start.
  printf "if [ -f '%s' ]; then\n" "$module"
  # shellcheck disable=SC2016  # expanded by the shell that reads the block
  printf 'case ":${LD_PRELOAD-}:" in\n'
  printf "*[:\\\\ ]'%s'[:\\\\ ]*) ;;\n" "$module"
  printf "*) LD_PRELOAD='%s'\"\${LD_PRELOAD:+:\$LD_PRELOAD}\"; export LD_PRELOAD ;;\n" "$module"
  printf 'esac\n'
  printf 'else\n'
  # shellcheck disable=SC2016
  printf 'lumarkin_preload=":${LD_PRELOAD-}:"\n'
  printf "while case \$lumarkin_preload in *:'%s':*) true ;; *) false ;; esac; do\n" "$module"
  printf "lumarkin_preload=\"\${lumarkin_preload%%%%:'%s':*}:\${lumarkin_preload#*:'%s':}\"\n" "$module" "$module"
  printf 'done\n'
  # shellcheck disable=SC2016
  printf 'lumarkin_preload=${lumarkin_preload#:}; lumarkin_preload=${lumarkin_preload%%:}\n'
  # shellcheck disable=SC2016
  printf 'if [ -n "$lumarkin_preload" ]; then LD_PRELOAD=$lumarkin_preload; export LD_PRELOAD; else unset LD_PRELOAD; fi\n'
  printf 'unset lumarkin_preload\n'
  printf 'fi\n'
  # shellcheck disable=SC2016  # expanded by the shell that reads the block
  printf 'case " ${QTWEBENGINE_CHROMIUM_FLAGS-} " in\n'
  printf '*" %s "*) ;;\n' "$qt_flag"
  # shellcheck disable=SC2016
  printf '*) QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:+$QTWEBENGINE_CHROMIUM_FLAGS }%s"; export QTWEBENGINE_CHROMIUM_FLAGS ;;\n' "$qt_flag"
  printf 'esac\n'
  printf '%s\n' "$end_line"
}

write_shell_file() {
  local file module=$2 windir=$3 notes=''
  file=$(real_file "$1")
  split_file "$file" || return 0
  if [[ -n $block ]]; then
    # Rewritten in its place, with the notes of the first write.
    [[ $block != *"$made_note"* ]] || notes+="$made_note"$'\n'
    [[ $block != *"$break_note"* ]] || notes+="$break_note"$'\n'
  elif [[ ! -e $file ]]; then
    notes+="$made_note"$'\n'
  elif [[ -n $before && $before != *$'\n' ]]; then
    before+=$'\n'
    notes+="$break_note"$'\n'
  fi
  replace_file "$file" "$before$(shell_block "$module" "$windir" "$notes")"$'\n'"$after"
}

remove_shell_file() {
  local file
  file=$(real_file "$1")
  [[ -f $file ]] || return 0
  split_file "$file" || return 0
  [[ -n $block ]] || return 0
  if [[ $block == *"$break_note"* ]]; then before=${before%$'\n'}; fi
  if [[ $block == *"$made_note"* && -z $before$after ]]; then
    rm -f "$file"
  else
    replace_file "$file" "$before$after"
  fi
}

write_entries() {
  local module=$1 windir=${2:-} path conf file
  for path in "$module" ${windir:+"$windir"}; do
    if [[ $path != /* ]]; then
      warn "$path: not an absolute path"
      return 2
    fi
    # LD_PRELOAD splits its list at blanks and colons, and the entries are
    # written without quoting for systemd.
    if [[ $path == *[[:space:]:\$\\\"\'\`]* ]]; then
      warn "$path: a blank, colon, quote, dollar or backslash in the path; the session cannot preload it"
      return 2
    fi
  done
  conf="$conf_header"$'\n'"# Written by scripts/run.sh or lumarkin; scripts/uninstall.sh or lumarkin --uninstall removes this file."$'\n'
  conf+="LD_PRELOAD=$module\${LD_PRELOAD:+:\$LD_PRELOAD}"$'\n'
  [[ -z $windir ]] || conf+="WINDIR=$windir"$'\n'
  conf+="QTWEBENGINE_CHROMIUM_FLAGS=\${QTWEBENGINE_CHROMIUM_FLAGS:+\$QTWEBENGINE_CHROMIUM_FLAGS }$qt_flag"$'\n'
  replace_file "$environment_file" "$conf"
  for file in "${shell_files[@]}"; do write_shell_file "$file" "$module" "$windir"; done
}

remove_entries() {
  local file first_line=''
  if [[ -f $environment_file ]]; then
    IFS= read -r first_line <"$environment_file" || true
    if [[ $first_line == "$conf_header" ]]; then
      rm -f "$environment_file"
    else
      warn "$environment_file: not written by Lumarkin; left as it is"
    fi
  fi
  for file in "${shell_files[@]}"; do remove_shell_file "$file"; done
}

case ${1:-} in
  write)
    [[ $# -ge 2 && $# -le 3 ]] || { warn "usage: $0 write MODULE [WINDIR]"; exit 2; }
    write_entries "$2" "${3:-}"
    ;;
  remove)
    [[ $# -eq 1 ]] || { warn "usage: $0 remove"; exit 2; }
    remove_entries
    ;;
  *)
    warn "usage: $0 write MODULE [WINDIR] | remove"
    exit 2
    ;;
esac
