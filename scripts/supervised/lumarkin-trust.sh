#!/usr/bin/env bash
# The TLS gateway's authority trusted for supervised accounts, whose HTTPS
# the network rules send to the gateway: the system's trust store
# (update-ca-certificates: OpenSSL, GnuTLS and the programs that read the
# bundle), Firefox's policy (written by supervise.sh, naming the copy made
# here) and each supervised account's NSS databases (Chromium and its kin):
# ~/.pki/nssdb and ~/.local/share/pki/nssdb when present, ~/.pki/nssdb made
# when neither is (and the home exists).
#
# Usage: lumarkin-trust.sh COMMAND
#   add      puts the authority everywhere, replacing an older one; does
#            nothing when the authority and the accounts are those of the
#            last run (what lumarkin-rules-check.service runs every minute,
#            so that a renewed authority is trusted within a minute)
#   remove   takes it out of everything the record names
# Which certificate is trusted is lumarkin-supervised's to say
# (trust-authority, scripts/supervised/authority_trust.h): a file of the
# service's account, read by root without following a link, whose key is the
# one the install pinned, a CA for servers alone, valid now; anything else is
# refused, named in the journal, and changes nothing. This script only
# orders the steps. Everything in an account's home is done as that account,
# in a session of its own (as_account).
# Environment (for the tests): LUMARKIN_TRUST_AUTHORITY (the certificate,
# default /var/lib/lumarkin/windows/gateway/gateway-ca.pem),
# LUMARKIN_TRUST_PIN (the pin of its key, default /etc/lumarkin/authority-pin),
# LUMARKIN_TRUST_RECORD (default /etc/lumarkin/trust-record),
# LUMARKIN_SUPERVISED (default /etc/lumarkin/supervised.conf).
set -euo pipefail
shopt -s inherit_errexit

readonly nickname='Lumarkin filter CA'
readonly system_copy=/usr/local/share/ca-certificates/lumarkin-filter-ca.crt
authority=${LUMARKIN_TRUST_AUTHORITY:-/var/lib/lumarkin/windows/gateway/gateway-ca.pem}
pin=${LUMARKIN_TRUST_PIN:-/etc/lumarkin/authority-pin}
record=${LUMARKIN_TRUST_RECORD:-/etc/lumarkin/trust-record}
list=${LUMARKIN_SUPERVISED:-/etc/lumarkin/supervised.conf}
script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

say() { printf 'lumarkin-trust: %s\n' "$*"; }

# Runs `command...` as the account `user` (a name or a uid) with its groups,
# in a session of its own without a terminal: standard input /dev/null,
# output and errors through pipes, no other descriptor, a clean
# environment. What the account controls in there (a module its pkcs11.txt
# names, a debugger it attaches to its own process) finds no terminal to
# push input into and no descriptor of the caller's. The session is made
# before the account is taken, so that the process that waits (and ends it
# after five minutes) is root's.
as_account() {
  local user=$1 group
  shift
  group=$(getent passwd "$user" | cut -d: -f4)
  [[ -n $group ]] || { say "no such account: $user" >&2; return 1; }
  {
    (
      for fd in "/proc/$BASHPID/fd"/*; do
        fd=${fd##*/}
        if ((fd > 2)); then eval "exec $fd>&-"; fi
      done
      exec timeout --kill-after=5 300 setsid --wait setpriv --reuid="$user" --regid="$group" --init-groups -- \
        env -i PATH=/usr/bin:/bin "$@"
    ) </dev/null 2>&1 1>&3 3>&- | cat >&2
  } 3>&1 | cat
}

# Takes the authority out of a database, each copy of it (a few at most: a
# database the account made to say "removed" for ever is not looped on).
remove_from_database() {
  local user=$1 folder=$2 tries=8
  while ((tries-- > 0)) &&
    as_account "$user" certutil -D -d "sql:$folder" -n "$nickname" >/dev/null 2>&1; do :; done
}

# The NSS databases of one account, one a line ("database USER FOLDER");
# makes ~/.pki/nssdb when none is there (printing "made USER FOLDER"
# first). Looked for and made as the account: its home is its own.
account_databases() {
  local user=$1 home
  home=$(getent passwd "$user" | cut -d: -f6)
  [[ $home == /* ]] || return 0
  # shellcheck disable=SC2016
  as_account "$user" sh -c '
    home=$1 found=0
    [ -d "$home" ] || exit 0
    for place in .pki/nssdb .local/share/pki/nssdb; do
      if [ -f "$home/$place/cert9.db" ]; then
        echo "database $home/$place"
        found=1
      fi
    done
    if [ "$found" = 0 ] && mkdir -p -m 0700 "$home/.pki/nssdb" &&
      certutil -N -d "sql:$home/.pki/nssdb" --empty-password >/dev/null 2>&1; then
      printf "made %s\ndatabase %s\n" "$home/.pki/nssdb" "$home/.pki/nssdb"
    fi' - "$home" 2>/dev/null | while read -r what folder; do
    [[ $what == made || $what == database ]] && printf '%s %s %s\n' "$what" "$user" "$folder"
  done
  return 0
}

# Removes a database this script made, as its account, when it holds no
# certificate any more, and ~/.pki when that is then empty.
remove_made_database() {
  # shellcheck disable=SC2016
  as_account "$1" sh -c '
    folder=$1
    [ -d "$folder" ] || exit 0
    [ -z "$(certutil -L -d "sql:$folder" 2>/dev/null | tail -n +4)" ] || exit 0
    rm -rf -- "$folder"
    rmdir -- "$(dirname "$folder")" 2>/dev/null
    exit 0' - "$2" >/dev/null 2>&1 || true
}

command_remove() {
  [[ -f $record ]] || return 0
  local what user folder
  while read -r what user folder; do
    [[ $what == database ]] && remove_from_database "$user" "$folder"
  done <"$record"
  while read -r what user folder; do
    [[ $what == made ]] && remove_made_database "$user" "$folder"
  done <"$record"
  if [[ -e $system_copy ]]; then
    rm -f -- "$system_copy"
    # Without --fresh the links to a removed certificate stay behind.
    update-ca-certificates --fresh >/dev/null 2>&1 || true
  fi
  rm -f -- "$record"
}

command_add() {
  local pem fingerprint users wanted user line folder temporary
  # The authority as OpenSSL writes it anew, when it is to be trusted; the
  # tool names on standard error (the journal) what it refuses.
  pem=$("$script_dir/lumarkin-supervised" trust-authority "$list" "$authority" "$pin") || return 0
  fingerprint=$(sha256sum <<<"$pem" | cut -d' ' -f1)
  users=$("$script_dir/lumarkin-supervised" uids "$list" 2>/dev/null | while read -r uid; do
    getent passwd "$uid" | cut -d: -f1
  done)
  wanted="authority $fingerprint"$'\n'"accounts $(echo $users)"
  if [[ -f $record && $(sed -n '1,2p' "$record") == "$wanted" ]]; then return 0; fi
  # What an earlier run put in, out first (a renewed authority, an account
  # no longer supervised).
  command_remove
  mkdir -p "$(dirname "$system_copy")"
  temporary=$(mktemp "$system_copy.new-XXXXXX")
  printf '%s\n' "$pem" >"$temporary"
  chmod 0644 "$temporary"
  mv -f -- "$temporary" "$system_copy"
  update-ca-certificates >/dev/null 2>&1 || say "update-ca-certificates failed"
  {
    echo "$wanted"
    for user in $users; do
      account_databases "$user"
    done
  } >"$record.new"
  while read -r line user folder; do
    [[ $line == database ]] || continue
    # certutil reads the certificate from its standard input: the account
    # opens nothing of root's.
    # shellcheck disable=SC2016
    as_account "$user" sh -c 'exec certutil -A -d "sql:$1" -n "$2" -t "C,," -a <<EOF
$3
EOF' - "$folder" "$nickname" "$pem" || say "could not add the authority to $folder"
  done <"$record.new"
  mv -f "$record.new" "$record"
}

case ${1:-} in
  add) command_add ;;
  remove) command_remove ;;
  *)
    sed -n '/^# Usage:/,/^# Environment/p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
