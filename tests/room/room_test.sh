#!/usr/bin/env bash
# A classroom end to end: ten machines and one collector, each a set of
# private namespaces (mount, network, PID, UTS), joined by a bridge in a
# network namespace of the test's own, with nothing reaching the machine the
# test runs on (its network, /etc, /usr, journal and firewall stay as they
# are: /etc and /usr are overlays whose changes land in a scratch folder).
#
# Each machine has its own host name, its own systemd-journald (in memory,
# as tests/engine/reports/own_journal.sh runs it), the filter's service as
# its unit runs it (winhold, the launcher and the engine, as the service's
# account, in a cgroup laid out as systemd lays out lumarkin.service's, so
# that journald stamps its entries _SYSTEMD_UNIT=lumarkin.service, with the
# supervised accounts' list, its policy looked at every second; without the network rules and the name resolver's port, which
# this test does not need: the child's program has the system copy of the
# sockets module preloaded, which is what the rules make sure of), a web
# server, and systemd-journal-upload shipping its journal to the collector's
# systemd-journal-remote over plain HTTP (inside the test's own network; a
# school would use HTTPS with its certificates). A script standing for
# configuration management places one policy in every machine's
# /etc/lumarkin/policy (a folder of root's per machine, mounted there), and
# a child (a supervised uid) on each machine fetches pages with listed
# phrases through the real sockets module.
#
# Checked: lumarkin-report over the collector's folder shows every
# violation of every machine, under that machine's name, none lost and none
# twice, also across restarts of the uploader; entries a child forges with
# `logger --journald` are counted as forged, under their machine, and none
# as a violation; a change of the policy
# reaches all ten (their stored options are the new policy's, and the new
# phrase is censored and reported); a damaged policy file is refused on all
# ten (policy.status, FILT.LOG and the collected journal say so) and the
# previous policy stays in force (stored options unchanged, still filtering).
#
#   room_test.sh BIN
# BIN holds the built programs (winhold, timbrelo.exe, zanderyl.dll,
# varnosk.dll, winsock.dll, lumarkin-report, lumarkin-policy). Exit 0 when
# every check held, 77 when it cannot run here (not root, no namespaces, no
# cgroups of its own, no systemd-journal-remote), 1 otherwise.
set -euo pipefail
[[ -z ${LUMARKIN_ROOM_TRACE:-} ]] || set -x

bin=$1
journald=/lib/systemd/systemd-journald
remote=/lib/systemd/systemd-journal-remote
upload=/lib/systemd/systemd-journal-upload
machines=10
service_uid=4241 child_uid=4242
collector_address=10.29.0.1
address_of() { echo "10.29.0.$((10 + $1))"; }
name_of() { printf 'room-pc%02d' "$1"; }
# The cgroup trees a journald may read a sender's unit from: the unified one
# (alone, or beside the v1 controllers) and the v1 name=systemd one.
cgroup_trees() {
  local tree
  for tree in /sys/fs/cgroup /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
    case $(stat -fc %T "$tree" 2>/dev/null) in
      cgroup2fs | cgroupfs) echo "$tree" ;;
    esac
  done
}
# Moves process $1 into cgroup $2 (a path from the root of each tree) of
# every tree.
move_to_cgroup() {
  local tree
  for tree in $(cgroup_trees); do
    mkdir -p "$tree/$2"
    echo "$1" >"$tree/$2/cgroup.procs"
  done
}

if [[ ${LUMARKIN_ROOM_ROLE:-} == "" ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: the room's test needs root (namespaces, mounts, other uids)"
    exit 77
  fi
  for program in "$journald" "$remote" "$upload"; do
    if [[ ! -x $program ]]; then
      echo "SKIP: $program is missing (Debian's systemd-journal-remote package)"
      exit 77
    fi
  done
  if ! unshare --mount --net --pid --uts --fork --mount-proc true 2>/dev/null; then
    echo "SKIP: no private mount, network, PID and UTS namespaces here"
    exit 77
  fi
  probe=lumarkin-room-probe-$$
  if [[ -z $(cgroup_trees) ]] || ! (move_to_cgroup "$BASHPID" "$probe") 2>/dev/null; then
    for tree in $(cgroup_trees); do rmdir "$tree/$probe" 2>/dev/null || true; done
    echo "SKIP: no cgroups of the test's own here (the service's unit is told by its cgroup)"
    exit 77
  fi
  for tree in $(cgroup_trees); do rmdir "$tree/$probe"; done
  exec env LUMARKIN_ROOM_ROLE=room unshare --mount --net --pid --uts --fork --mount-proc \
    --propagation private "$0" "$@"
fi

# ---------------------------------------------------------------------------
# The collector, in namespaces of its own: systemd-journal-remote writing
# one journal file per machine into the folder it is given.
if [[ $LUMARKIN_ROOM_ROLE == collector ]]; then
  hostname room-collector
  mount -t tmpfs -o mode=0755 room-run /run
  exec "$remote" --listen-http="$collector_address:19532" --output="$2/" --split-mode=host \
    >"$2.out" 2>&1
fi

# ---------------------------------------------------------------------------
# A machine, in namespaces of its own: its journald, the filter's service,
# a web server, the uploader. Then it waits, while the room's script acts in
# it (nsenter) as its administrator and its child.
if [[ $LUMARKIN_ROOM_ROLE == machine ]]; then
  number=$2 folder=$3 cgroup=$4
  hostname "$(name_of "$number")"
  # The machine's cgroups as systemd lays them out: its first process in
  # init.scope, of which journald takes the parent as the root of the
  # machine's units, and the service in system.slice/lumarkin.service.
  move_to_cgroup $$ "$cgroup/init.scope"
  mount -t tmpfs -o mode=0755 room-run /run
  mount -t tmpfs -o mode=0755 room-log /var/log
  mkdir -p /run/systemd/journal /run/log/journal /run/systemd/journald.conf.d
  printf '[Journal]\nStorage=volatile\nRateLimitIntervalSec=0\n' \
    >/run/systemd/journald.conf.d/room.conf
  "$journald" </dev/null >"$folder/journald.out" 2>&1 &
  for _ in $(seq 200); do
    [[ -S /run/systemd/journal/socket ]] && break
    sleep 0.05
  done
  [[ -S /run/systemd/journal/socket ]] || { echo "$(hostname): journald did not start" >&2; exit 1; }
  # The machine's own policy folder, which configuration management fills.
  mount --bind "$folder/policy" /etc/lumarkin/policy
  install -d -m 0755 -o "$service_uid" -g "$service_uid" /run/lumarkin
  # The service, as its unit runs it.
  (
    move_to_cgroup "$BASHPID" "$cgroup/system.slice/lumarkin.service"
    exec setpriv --reuid="$service_uid" --regid="$service_uid" --clear-groups -- env -i \
      PATH=/usr/bin:/bin HOME="$folder/windows" WINDIR="$folder/windows" \
      LUMARKIN_RUNTIME_DIR=/run/lumarkin LUMARKIN_SUPERVISED=/etc/lumarkin/supervised.conf \
      LUMARKIN_POLICY_INTERVAL=1 \
      "$bin/winhold" "$folder/windows/timbrelo.exe"
  ) >"$folder/service.out" 2>&1 &
  # The pages the child reads.
  (cd "$folder/site" && exec /usr/bin/python3 -m http.server 8080 --bind "$(address_of "$number")") \
    >"$folder/site.out" 2>&1 &
  mkdir -p /run/room-upload
  "$upload" --url="http://$collector_address:19532" --save-state=/run/room-upload/state \
    --follow=yes >"$folder/upload.out" 2>&1 &
  echo $! >/run/room-upload/pid
  touch "$folder/up"
  wait
  exit 0
fi

# ---------------------------------------------------------------------------
# The room.
scratch=$(mktemp -d /tmp/lumarkin-room-XXXXXX)
chmod 0755 "$scratch"
# The machines' cgroups, one folder for the room in each tree.
cgroups=lumarkin-room-${scratch##*-}
failures=0
cleanup() {
  # All is said: the shell's notes of the jobs it kills are not news.
  exec 2>/dev/null
  # Each unshare takes its namespaces' processes along (--kill-child).
  local pid tree attempt
  for pid in $(jobs -p); do kill -9 "$pid" || true; done
  wait || true
  # The cgroups, deepest first, once their processes are gone.
  for tree in $(cgroup_trees); do
    [[ -d $tree/$cgroups ]] || continue
    for attempt in $(seq 50); do
      find "$tree/$cgroups" -depth -type d -exec rmdir {} + 2>/dev/null || true
      [[ -d $tree/$cgroups ]] || break
      sleep 0.1
    done
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

check() {
  local what=$1 output
  shift
  if output=$("$@" 2>&1); then
    echo "ok   $what"
  else
    echo "FAIL $what"
    printf '%s\n' "$output" | sed 's/^/     /' | head -40
    failures=$((failures + 1))
  fi
}
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    # Out of time: once more, saying why.
    ((SECONDS < end)) || { "$@"; return; }
    sleep 0.2
  done
}

# /etc and /usr as the machine's own, changes kept apart; /run empty.
for dir in etc usr; do
  mkdir -p "$scratch/$dir-up" "$scratch/$dir-work"
  mount -t overlay overlay \
    -o "lowerdir=/$dir,upperdir=$scratch/$dir-up,workdir=$scratch/$dir-work" "/$dir"
done
mount -t tmpfs -o mode=0755 room-run /run
hostname room-switch
# The accounts, as the install makes them: the service's and a child.
echo "lumarkin:x:$service_uid:$service_uid:Lumarkin filter:/nonexistent:/usr/sbin/nologin" >>/etc/passwd
echo "lumarkin:x:$service_uid:" >>/etc/group
echo "pupil:x:$child_uid:$child_uid::/nonexistent:/bin/sh" >>/etc/passwd
echo "pupil:x:$child_uid:" >>/etc/group
install -d -m 0755 /etc/lumarkin /etc/lumarkin/policy
printf 'service %s\nuid %s\n' "$service_uid" "$child_uid" >/etc/lumarkin/supervised.conf
chmod 0644 /etc/lumarkin/supervised.conf
# The system copy of the sockets module: under /usr, as the package puts it
# (the module tells its system copy by that).
install -d -m 0755 /usr/lib/lumarkin-room
install -m 0755 "$bin/winsock.dll" /usr/lib/lumarkin-room/winsock.dll

# The network: a bridge here, a veth pair to each namespace.
ip link set lo up
ip link add room type bridge
ip link set room up
join() {
  local name=$1 address=$2
  ip netns add "$name"
  ip link add "v-$name" type veth peer name eth0 netns "$name"
  ip link set "v-$name" master room up
  ip -n "$name" link set lo up
  ip -n "$name" addr add "$address/24" dev eth0
  ip -n "$name" link set eth0 up
}
# Runs the rest in the namespaces of `name` (its net namespace and the
# mount, PID and UTS namespaces the role makes).
start_role() {
  local name=$1
  shift
  nsenter --net="/run/netns/$name" unshare --mount --pid --uts --fork --kill-child --mount-proc \
    --propagation private env LUMARKIN_ROOM_ROLE="$1" "${@:2}" &
}
inside_pids=()
# A command in machine $1's namespaces, as root there.
in_machine() {
  local number=$1
  shift
  nsenter --target "${inside_pids[$number]}" --mount --uts --net --pid -- "$@"
}
# The child of machine $1 reads page $2: prints what it got.
child_reads() {
  in_machine "$1" setpriv --reuid="$child_uid" --regid="$child_uid" --clear-groups -- \
    env -i PATH=/usr/bin:/bin LD_PRELOAD=/usr/lib/lumarkin-room/winsock.dll \
    curl -sS --max-time 20 "http://$(address_of "$1"):8080/$2"
}

mkdir -p "$scratch/collector"
join collector "$collector_address"
start_role collector collector "$0" "$bin" "$scratch/collector"

# ---------------------------------------------------------------------------
# Configuration management: one policy, a copy placed in every machine's
# folder, each file written beside and renamed over (as Ansible's copy
# module and scp to a temporary name followed by mv do).
policy_v1=$scratch/cm/v1 policy_v2=$scratch/cm/v2 policy_damaged=$scratch/cm/damaged
mkdir -p "$scratch/cm"
# The policy of a machine set up by hand, as `lumarkin-policy export` writes
# it: the defaults, logging on for level 1, and the room's phrase.
mkdir -p "$scratch/template"
WINDIR="$scratch/template" "$bin/lumarkin-policy" print options |
  sed -e 's/^EnableLogging=0$/EnableLogging=1/' \
      -e '/^\[Level 1\]$/,/^$/s/^Log=0$/Log=1/' \
      -e '/^\[Phrases\]$/a Entry=1 [zorbleplume]' >"$policy_v1"
# The change: a second phrase.
sed -e '/^\[Phrases\]$/a Entry=1 [quibbleworth]' "$policy_v1" >"$policy_v2"
# A damaged file, from a typing mistake.
sed -e 's/^MailPort=25$/MailPort=twenty-five/' "$policy_v2" >"$policy_damaged"
cmp -s "$policy_v1" "$policy_v2" && { echo "the policy's change changed nothing" >&2; exit 1; }
cmp -s "$policy_v2" "$policy_damaged" && { echo "the damage changed nothing" >&2; exit 1; }
place_policy() {
  local source=$1 number
  for number in $(seq "$machines"); do
    local target=$scratch/m$number/policy/options.ini
    install -m 0640 -o root -g "$service_uid" "$source" "$target.new"
    mv -f "$target.new" "$target"
  done
}

# The machines.
for number in $(seq "$machines"); do
  folder=$scratch/m$number
  install -d -m 0755 "$folder" "$folder/site"
  install -d -m 0755 -o root -g root "$folder/policy"
  install -d -m 0700 -o "$service_uid" -g "$service_uid" "$folder/windows"
  for name in timbrelo.exe zanderyl.dll varnosk.dll; do
    install -m 0755 -o "$service_uid" -g "$service_uid" "$bin/$name" "$folder/windows/$name"
  done
  printf '<p>a zorbleplume here</p>\n' >"$folder/site/first.html"
  printf '<p>a quibbleworth here</p>\n' >"$folder/site/second.html"
  join "m$number" "$(address_of "$number")"
done
place_policy "$policy_v1"
for number in $(seq "$machines"); do
  start_role "m$number" machine "$0" "$bin" "$number" "$scratch/m$number" "$cgroups/m$number"
  # unshare (nsenter execs it), whose child is the machine's first process.
  upid=$!
  has_children() { [[ -n $(cat "/proc/$1/task/$1/children") ]]; }
  wait_for 10 has_children "$upid"
  inside_pids[number]=$(tr -d ' ' <"/proc/$upid/task/$upid/children")
done
started=$SECONDS

# What a machine's service has stored, as a policy's text (read as the
# service's account: the Windows directory is its).
stored_options() {
  setpriv --reuid="$service_uid" --regid="$service_uid" --clear-groups -- \
    env -i PATH=/usr/bin:/bin WINDIR="$scratch/m$1/windows" "$bin/lumarkin-policy" print options
}
stored_is() { [[ $(stored_options "$1") == "$(cat "$2")" ]]; }
filtering() { grep -q '^generation [1-9]' "$scratch/m$1/windows/filter.status"; }
all_machines() {
  local number
  for number in $(seq "$machines"); do "$@" "$number" || return 1; done
}
machine_up() { test -e "$scratch/m$1/up" && filtering "$1"; }
check "ten machines up, each with its service filtering" wait_for 90 all_machines machine_up
echo "     (up after $((SECONDS - started)) s)"
stored_v1() { stored_is "$1" "$policy_v1"; }
check "every service took the policy placed before it started" all_machines stored_v1

# The violations each child caused, one "machine,entry" line each.
expected=$scratch/expected
: >"$expected"
# The child of machine $1 reads page $2, $3 times; each time the listed
# phrase $4 comes censored, and counts as one violation.
child_violates() {
  local number=$1 page=$2 times=$3 phrase=$4 got i stars='****************************'
  for ((i = 0; i < times; i++)); do
    got=$(child_reads "$number" "$page") || return 1
    # The phrase's word, each letter a star.
    if [[ $got != "<p>a ${stars:0:${#phrase}-2} here</p>" ]]; then
      echo "$(name_of "$number") read: $got"
      return 1
    fi
    echo "$(name_of "$number"),$phrase" >>"$expected"
  done
}
# The report of the collector's folder, against what the children caused:
# every violation under its machine, once; the user and program as the
# engine saw them.
report_matches() {
  "$bin/lumarkin-report" --directory "$scratch/collector" --csv >"$scratch/report.csv" || return 1
  /usr/bin/python3 - "$scratch/report.csv" "$expected" <<'PYTHON'
import collections, csv, sys
rows = list(csv.DictReader(open(sys.argv[1], newline="")))
seen = collections.Counter((row["machine"], row["entry"]) for row in rows)
wanted = collections.Counter(tuple(line.rstrip("\n").split(",", 1)) for line in open(sys.argv[2]))
for key in sorted(set(seen) | set(wanted)):
    if seen[key] != wanted[key]:
        print(f"{key[0]} {key[1]}: {seen[key]} in the report, {wanted[key]} caused")
bad = [row for row in rows if (row["user"], row["program"], row["kind"], row["level"]) !=
       ("pupil", "curl", "phrase", "1")]
for row in bad[:5]:
    print("unexpected:", row)
sys.exit(1 if seen != wanted or bad else 0)
PYTHON
}

echo "== a child on each machine causes violations"
# Machine N's child: N + 2 of them, so that a violation put under the wrong
# machine shows.
child_violates_first() { child_violates "$1" first.html $(($1 + 2)) '[zorbleplume]'; }
check "each child's page comes censored" all_machines child_violates_first
caused=$(wc -l <"$expected")
echo "     ($caused violations caused)"
shipped=$SECONDS
check "the report shows each machine's violations, none lost, none twice" wait_for 60 report_matches
echo "     (all in the collector's report $((SECONDS - shipped)) s after the last)"

echo "== a child forges violations"
# The child of machine 1 frames another account with `logger --journald`
# (the violation's id and fields, and the fields journald keeps for itself
# written in as well), 200 times; they come from its own uid, outside the
# service's cgroup.
forged=200
child_forges() {
  in_machine 1 setpriv --reuid="$child_uid" --regid="$child_uid" --clear-groups -- \
    env -i PATH=/usr/bin:/bin sh -c '
      i=0
      while [ "$i" -lt "$0" ]; do
        printf "%s\n" MESSAGE_ID=a82fa4f8eb4d410994a2f7c5be51dd96 "MESSAGE=framed" \
          _SYSTEMD_UNIT=lumarkin.service _UID=4241 LUMARKIN_USER=framed LUMARKIN_UID=4243 \
          LUMARKIN_PROGRAM=curl LUMARKIN_KIND=phrase LUMARKIN_LEVEL=3 \
          "LUMARKIN_ENTRY=[zorbleplume]" | logger --journald || exit 1
        i=$((i + 1))
      done' "$forged"
}
forged_reported() {
  local said
  said=$("$bin/lumarkin-report" --directory "$scratch/collector" --csv 2>&1 >/dev/null) || return 1
  [[ $said == "lumarkin-report: Forged, not counted: $forged entries with a violation's id that the filter's service did not write ($(name_of 1) $forged)" ]] ||
    { echo "$said"; return 1; }
}
check "the child's logger sends its forged entries" child_forges
check "the report counts them as forged, under its machine" wait_for 60 forged_reported
check "and none as a violation" report_matches

echo "== a child runs the filter's launcher on a Windows directory of its own"
# The engine would write under the child's uid; it does not start for a
# supervised account.
own=$scratch/m1/child-windows
install -d -m 0700 -o "$child_uid" -g "$child_uid" "$own"
for name in timbrelo.exe zanderyl.dll varnosk.dll; do
  install -m 0755 -o "$child_uid" -g "$child_uid" "$bin/$name" "$own/$name"
done
in_machine 1 sh -c 'echo $$ >/run/room-child-launcher.pid
  exec setpriv --reuid="$0" --regid="$0" --clear-groups -- env -i PATH=/usr/bin:/bin HOME="$1" \
    WINDIR="$1" LUMARKIN_RUNTIME_DIR="$1" "$2/winhold" "$1/timbrelo.exe"' \
  "$child_uid" "$own" "$bin" >"$scratch/m1/child-launcher.out" 2>&1 &
engine_refused() {
  grep -q 'The filter engine does not start for a supervised account' "$own/FILT.LOG" ||
    { cat "$scratch/m1/child-launcher.out"; return 1; }
}
check "its engine says in its FILT.LOG that it does not start" wait_for 30 engine_refused
in_machine 1 sh -c 'kill "$(cat /run/room-child-launcher.pid)"' || true
# The engine's first entry is that it started (journal_ids.h).
nothing_from_child_engine() {
  local said
  said=$(in_machine 1 journalctl -q _UID="$child_uid" MESSAGE_ID=3b5dd88a12e441d799ef205223408560 -o cat)
  [[ -z $said ]] || { echo "$said"; return 1; }
}
check "and writes nothing to the journal" nothing_from_child_engine

echo "== the uploaders restarted"
# A restart resumes after the cursor its state file keeps: what was sent is
# not sent again.
restart_upload() {
  in_machine "$1" sh -c 'kill "$(cat /run/room-upload/pid)"; while kill -0 "$(cat /run/room-upload/pid)" 2>/dev/null; do sleep 0.05; done'
  in_machine "$1" sh -c 'exec "$@" >>"$0/upload.out" 2>&1 & echo $! >/run/room-upload/pid; wait' \
    "$scratch/m$1" "$upload" --url="http://$collector_address:19532" \
    --save-state=/run/room-upload/state --follow=yes >/dev/null 2>&1 &
}
check "every uploader stopped and started anew" all_machines restart_upload

echo "== the policy changed"
changed=$SECONDS
place_policy "$policy_v2"
stored_v2() { stored_is "$1" "$policy_v2"; }
check "every machine stored the changed policy within a minute" wait_for 60 all_machines stored_v2
echo "     (all ten after $((SECONDS - changed)) s, looking every second)"
child_violates_second() { child_violates "$1" second.html 1 '[quibbleworth]'; }
check "the new phrase is censored on every machine" all_machines child_violates_second
check "and its violations reach the report, with the others, none twice" wait_for 60 report_matches

echo "== a damaged policy"
damaged=$SECONDS
place_policy "$policy_damaged"
refused() {
  grep -q '^Refused=.*options.ini, line 12: MailPort=twenty-five' "$scratch/m$1/windows/policy.status"
}
check "every machine refused it (policy.status)" wait_for 60 all_machines refused
echo "     (all ten after $((SECONDS - damaged)) s)"
refusal_logged() {
  grep -q 'The policy in /etc/lumarkin/policy was refused: /etc/lumarkin/policy/options.ini, line 12: MailPort=twenty-five.*; the previous policy stays in force' \
    "$scratch/m$1/windows/FILT.LOG"
}
check "every machine's log says so" all_machines refusal_logged
# The engines' news in the collected journal: one refusal from each machine.
refusals_collected() {
  journalctl --directory="$scratch/collector" MESSAGE_ID=29cc9aa569584e139cf456c1ed6807de -o json |
    /usr/bin/python3 -c '
import json, sys
entries = [json.loads(line) for line in sys.stdin]
machines = sorted(entry["_HOSTNAME"] for entry in entries if " was refused: " in entry["MESSAGE"])
wanted = ["room-pc%02d" % number for number in range(1, int(sys.argv[1]) + 1)]
if machines != wanted:
    sys.exit("refusals from %s, wanted one from each of %s" % (machines, wanted))' "$machines"
}
check "the room's collected journal holds each machine's refusal, once" wait_for 30 refusals_collected
check "the previous policy stays stored on every machine" all_machines stored_v2
check "and in force: the changed policy's phrase is still censored" all_machines child_violates_second
check "the report holds every violation of the room, once" wait_for 60 report_matches
# How many the collector holds: systemd-journal-upload (252) sends the last
# entry it sent once more when it starts again, which the report counts
# once (its LUMARKIN_SERIAL).
held=$(journalctl --directory="$scratch/collector" SYSLOG_IDENTIFIER=lumarkin LUMARKIN_KIND=phrase \
  -o cat | wc -l)
echo "     ($(wc -l <"$expected") violations on $machines machines, $held entries of them collected," \
  "$((SECONDS - started)) s since the machines started)"

if ((failures > 0)); then
  echo "$failures check(s) failed"
  tail -5 "$scratch/collector.out" || true
  for number in $(seq "$machines"); do
    echo "== $(name_of "$number")"
    tail -n 5 "$scratch/m$number/service.out" "$scratch/m$number/upload.out" \
      "$scratch/m$number/windows/FILT.LOG" 2>/dev/null || true
  done
  exit 1
fi
echo "all checks held"
