#!/bin/bash
# Runs a test with a systemd journal of its own, never the machine's: in new
# user, mount, PID and UTS namespaces (the test is root in them), on a fresh
# /run and /var/log, where a systemd-journald started here binds the socket
# the journal's library sends to (/run/systemd/journal/socket) and keeps its
# files in /run/log/journal, with no rate limit. The test is told by LUMARKIN_TEST_JOURNAL=own,
# LUMARKIN_TEST_JOURNALD_PID and LUMARKIN_TEST_JOURNAL_DIR.
#
#   own_journal.sh [--none] [--hostname NAME] PROGRAM [ARGUMENT...]
#
# --none: the same namespaces with no journal at all (no socket):
# LUMARKIN_TEST_JOURNAL=none. --hostname: the namespace's host name, which
# journald stamps on every entry (_HOSTNAME).
set -euo pipefail
journald=/lib/systemd/systemd-journald
mode=own
hostname=lumarkin-test
while [[ $# -gt 0 ]]; do
  case $1 in
    --none) mode=none; shift ;;
    --hostname) hostname=$2; shift 2 ;;
    *) break ;;
  esac
done
[[ $# -gt 0 ]] || { echo "usage: $0 [--none] [--hostname NAME] PROGRAM [ARGUMENT...]" >&2; exit 2; }
if [[ ${LUMARKIN_OWN_JOURNAL_INSIDE:-} != 1 ]]; then
  [[ $mode == none || -x $journald ]] || { echo "$journald is missing (scripts/setup.sh installs systemd)" >&2; exit 1; }
  args=()
  [[ $mode == none ]] && args+=(--none)
  exec env LUMARKIN_OWN_JOURNAL_INSIDE=1 unshare --user --map-root-user --mount --pid --fork --kill-child \
    --mount-proc --uts --propagation private "$0" "${args[@]}" --hostname "$hostname" "$@"
fi

# Inside: nothing of this reaches the machine's /run or /var/log.
mount -t tmpfs -o mode=0755 lumarkin-run /run
mount -t tmpfs -o mode=0755 lumarkin-log /var/log
hostname "$hostname"
export LUMARKIN_TEST_JOURNAL=$mode
if [[ $mode == own ]]; then
  mkdir -p /run/systemd/journal /run/log/journal /run/systemd/journald.conf.d
  # In memory only, and every entry kept: no rate limit (a flood is what
  # some tests send).
  printf '[Journal]\nStorage=volatile\nRateLimitIntervalSec=0\n' \
    >/run/systemd/journald.conf.d/lumarkin-test.conf
  "$journald" </dev/null >/dev/null 2>&1 &
  export LUMARKIN_TEST_JOURNALD_PID=$!
  export LUMARKIN_TEST_JOURNAL_DIR=/run/log/journal
  for _ in $(seq 100); do
    [[ -S /run/systemd/journal/socket ]] && break
    sleep 0.05
  done
  [[ -S /run/systemd/journal/socket ]] || { echo "the test's journald did not start" >&2; exit 1; }
fi
"$@"
