#!/usr/bin/env bash
# Unprivileged user namespaces for the whole machine, for supervised
# accounts (scripts/supervise.sh user-namespaces off|on|status).
#
# A user namespace lets any account mount what it likes over files the
# filter relies on, for the programs it starts there (a bind mount over
# /etc/ld.so.preload, and the sockets module is not loaded). Turning them
# off closes that, for every account of the machine:
#  - on a Debian kernel, kernel.unprivileged_userns_clone = 0 (root and
#    set-user-ID programs keep them);
#  - on Ubuntu's, kernel.apparmor_restrict_unprivileged_userns = 1;
#  - elsewhere, user.max_user_namespaces = 0 (root's services too: systemd's
#    PrivateUsers=, rootless containers).
# Measured on Debian 12 as an unprivileged account
# (tests/supervised/browsers_userns_test.sh): Firefox ESR starts and loads
# pages (its content processes run without the namespace layer of their
# sandbox, seccomp still on); Chromium refuses to start ("No usable
# sandbox!") unless the package chromium-sandbox is installed, whose
# set-user-ID helper it then runs under. Flatpak (bubblewrap) and rootless
# Podman need them.
#
# The setting goes to /etc/sysctl.d/60-lumarkin-user-namespaces.conf, so that
# it holds after a restart; the value it replaced is kept beside the
# supervised accounts' list and put back by "on" (and by the uninstall).
set -euo pipefail

conf=/etc/sysctl.d/60-lumarkin-user-namespaces.conf
before=/etc/lumarkin/user-namespaces.before

say() { printf 'supervise: %s\n' "$*"; }

# The setting this kernel has and its value for "off".
knob() {
  if [[ -e /proc/sys/kernel/unprivileged_userns_clone ]]; then
    printf 'kernel.unprivileged_userns_clone 0'
  elif [[ -e /proc/sys/kernel/apparmor_restrict_unprivileged_userns ]]; then
    printf 'kernel.apparmor_restrict_unprivileged_userns 1'
  else
    printf 'user.max_user_namespaces 0'
  fi
}

turn_off() {
  local name value
  read -r name value <<<"$(knob)"
  if [[ ! -f $before ]]; then
    mkdir -p "$(dirname "$before")"
    printf '%s %s\n' "$name" "$(sysctl -n "$name")" >"$before"
  fi
  printf '# Lumarkin: no user namespaces for unprivileged accounts (supervise.sh).\n%s = %s\n' \
    "$name" "$value" >"$conf"
  sysctl -q -w "$name=$value"
  say "user namespaces: off ($name = $value)"
  [[ $name == user.max_user_namespaces ]] &&
    say "this kernel can only turn them off for every account, root's services included"
  if [[ -x /usr/lib/chromium/chromium && ! -u /usr/lib/chromium/chrome-sandbox ]]; then
    say "Chromium will not start without the package chromium-sandbox: apt-get install chromium-sandbox"
  fi
}

turn_on() {
  local name value
  rm -f "$conf"
  if [[ -f $before ]]; then
    read -r name value <"$before"
    sysctl -q -w "$name=$value"
    rm -f "$before"
    say "user namespaces: as before ($name = $value)"
  fi
}

case ${1:-} in
  off) turn_off ;;
  on) turn_on ;;
  status)
    if [[ -f $conf ]]; then
      say "user namespaces: off ($(grep -v '^#' "$conf"))"
    else
      say "user namespaces: as the system has them"
    fi
    ;;
  *)
    printf 'usage: %s off|on|status\n' "$0" >&2
    exit 2
    ;;
esac
