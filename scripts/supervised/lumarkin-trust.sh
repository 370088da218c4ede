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
# Environment (for the tests): LUMARKIN_TRUST_AUTHORITY (the certificate,
# default /var/lib/lumarkin/windows/gateway/gateway-ca.pem),
# LUMARKIN_TRUST_RECORD (default /etc/lumarkin/trust-record),
# LUMARKIN_SUPERVISED (default /etc/lumarkin/supervised.conf).
set -euo pipefail
shopt -s inherit_errexit

readonly nickname='Lumarkin filter CA'
readonly system_copy=/usr/local/share/ca-certificates/lumarkin-filter-ca.crt
authority=${LUMARKIN_TRUST_AUTHORITY:-/var/lib/lumarkin/windows/gateway/gateway-ca.pem}
record=${LUMARKIN_TRUST_RECORD:-/etc/lumarkin/trust-record}
list=${LUMARKIN_SUPERVISED:-/etc/lumarkin/supervised.conf}
script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

say() { printf 'lumarkin-trust: %s\n' "$*"; }

# certutil as the account that owns the database, so that its files stay
# that account's.
as_owner() {
  local user=$1
  shift
  setpriv --reuid="$user" --regid="$user" --init-groups -- env -i PATH=/usr/bin:/bin "$@"
}

remove_from_database() {
  local user=$1 folder=$2
  while as_owner "$user" certutil -D -d "sql:$folder" -n "$nickname" >/dev/null 2>&1; do :; done
}

# The NSS databases of one account, one a line; makes ~/.pki/nssdb when
# none is there (printing "made FOLDER" first).
account_databases() {
  local user=$1 home found=0 place
  home=$(getent passwd "$user" | cut -d: -f6)
  [[ -n $home && -d $home ]] || return 0
  for place in .pki/nssdb .local/share/pki/nssdb; do
    if [[ -f $home/$place/cert9.db ]]; then
      echo "database $user $home/$place"
      found=1
    fi
  done
  if ((!found)); then
    as_owner "$user" mkdir -p -m 0700 "$home/.pki/nssdb" &&
      as_owner "$user" certutil -N -d "sql:$home/.pki/nssdb" --empty-password >/dev/null 2>&1 &&
      printf 'made %s %s\ndatabase %s %s\n' "$user" "$home/.pki/nssdb" "$user" "$home/.pki/nssdb"
  fi
  return 0
}

command_remove() {
  [[ -f $record ]] || return 0
  local what user folder
  while read -r what user folder; do
    [[ $what == database && -d $folder ]] && remove_from_database "$user" "$folder"
  done <"$record"
  while read -r what user folder; do
    if [[ $what == made && -d $folder ]] &&
      [[ -z $(as_owner "$user" certutil -L -d "sql:$folder" 2>/dev/null | tail -n +4) ]]; then
      rm -rf -- "$folder"
      rmdir --ignore-fail-on-non-empty "$(dirname "$folder")" 2>/dev/null || true
    fi
  done <"$record"
  if [[ -e $system_copy ]]; then
    rm -f -- "$system_copy"
    # Without --fresh the links to a removed certificate stay behind.
    update-ca-certificates --fresh >/dev/null 2>&1 || true
  fi
  rm -f -- "$record"
}

command_add() {
  [[ -r $authority ]] || {
    say "no authority at $authority yet"
    return 0
  }
  local fingerprint users wanted user line
  fingerprint=$(sha256sum "$authority" | cut -d' ' -f1)
  users=$("$script_dir/lumarkin-supervised" uids "$list" 2>/dev/null | while read -r uid; do
    getent passwd "$uid" | cut -d: -f1
  done)
  wanted="authority $fingerprint"$'\n'"accounts $(echo $users)"
  if [[ -f $record && $(sed -n '1,2p' "$record") == "$wanted" ]]; then return 0; fi
  # What an earlier run put in, out first (a renewed authority, an account
  # no longer supervised).
  command_remove
  install -D -m 0644 "$authority" "$system_copy"
  update-ca-certificates >/dev/null 2>&1 || say "update-ca-certificates failed"
  {
    echo "$wanted"
    for user in $users; do
      account_databases "$user"
    done
  } >"$record.new"
  while read -r line user folder; do
    [[ $line == database ]] || continue
    as_owner "$user" certutil -A -d "sql:$folder" -n "$nickname" -t "C,," -i "$system_copy" ||
      say "could not add the authority to $folder"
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
