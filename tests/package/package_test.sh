#!/usr/bin/env bash
# The Debian package as a machine gets it: built (scripts/package.sh, from
# this build's programs), checked by lintian, then, in private mount,
# network and process namespaces whose /etc, /usr and /var are overlays of
# the machine's own (every change lands in a scratch folder), installed with
# apt, used per user through /usr/bin/lumarkin and for supervised accounts
# with lumarkin-supervise, upgraded to a higher version while a supervised
# download runs (with the time unfiltered and the name look-ups lost
# measured), removed (the per-user session entries left behind must not
# break a login) and purged. Nothing of the machine changes.
#
#   package_test.sh REPO BUILD TOOLS PROBES
# BUILD is the build folder whose programs are packed, TOOLS and PROBES the
# supervised accounts' test's tools (options_tool) and probes
# (net_probe_static). Exit 0 when every check held, 77 when it cannot run
# here (not root, no namespaces, no debhelper or lintian), 1 otherwise.
set -euo pipefail

repo=$1 build=$2 tools=$3 probes=$4

if [[ ${LUMARKIN_IN_NAMESPACE:-} != 1 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: the package's test needs root (namespaces, apt, users)"
    exit 77
  fi
  for tool in dpkg-buildpackage dh lintian; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh)"; exit 77; }
  done
  if ! unshare --mount --net --pid --fork --mount-proc true 2>/dev/null; then
    echo "SKIP: no private mount, network and process namespaces here"
    exit 77
  fi
  exec env LUMARKIN_IN_NAMESPACE=1 unshare --mount --net --pid --fork --mount-proc \
    --propagation private "$0" "$@"
fi

scratch=$(mktemp -d /tmp/lumarkin-package-XXXXXX)
failures=0
cleanup() {
  # A step this script cannot go on without ends it: what failed is shown.
  if ((failures)) && [[ -f $scratch/failures.log && ! -e $scratch/shown ]]; then cat "$scratch/failures.log"; fi
  kill "${service_pid:-}" "${server_pid:-}" "${dns_pid:-}" "${watch_pid:-}" "${probe_pid:-}" \
    "${download_pid:-}" 2>/dev/null || true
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
    printf '== %s\n%s\n' "$what" "$output" >>"$scratch/failures.log"
    failures=$((failures + 1))
  fi
}
refute() { ! "$@"; }
wait_for() {
  local tries=$1
  shift
  while ((tries-- > 0)); do
    "$@" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

for dir in etc usr var; do
  mkdir -p "$scratch/$dir-up" "$scratch/$dir-work"
  mount -t overlay overlay \
    -o "lowerdir=/$dir,upperdir=$scratch/$dir-up,workdir=$scratch/$dir-work" "/$dir"
done
mount -t tmpfs -o mode=0755 tmpfs /run
ip link set lo up
printf 'nameserver 127.0.0.2\n' >/etc/resolv.conf

echo "== the package"
check "scripts/package.sh builds it from this build's programs" \
  "$repo/scripts/package.sh" --prebuilt "$build" --out "$scratch/deb"
deb=$(find "$scratch/deb" -name 'lumarkin_*_amd64.deb' | head -n 1)
[[ -n $deb ]] || { echo "FAIL no package was built"; cat "$scratch/failures.log"; exit 1; }
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for path in ./usr/lib/lumarkin/timbrelo.exe ./usr/lib/lumarkin/zanderyl.dll ./usr/lib/lumarkin/gateway.exe \
  ./usr/lib/lumarkin/empty-browser-caches.sh \
  ./usr/lib/x86_64-linux-gnu/lumarkin/winsock.dll ./usr/bin/lumarkin ./usr/bin/lumarkin-policy ./usr/sbin/lumarkin-supervise \
  ./usr/lib/systemd/system/lumarkin.service ./usr/lib/systemd/system/lumarkin-rules.timer \
  ./usr/lib/systemd/system/lumarkin-failed@.service ./usr/lib/lumarkin/lumarkin-failmail \
  ./usr/share/polkit-1/rules.d/50-lumarkin.rules \
  ./usr/lib/sysusers.d/lumarkin.conf ./usr/lib/tmpfiles.d/lumarkin.conf \
  ./usr/share/man/man8/lumarkin-supervise.8.gz ./usr/share/man/man1/lumarkin.1.gz \
  ./usr/share/man/man1/lumarkin-policy.1.gz \
  ./usr/share/applications/lumarkin.desktop ./usr/share/icons/hicolor/scalable/apps/lumarkin-queldar.svg; do
  check "it holds $path" grep -qxF "$path" <<<"$contents"
done
depends=$(dpkg-deb -f "$deb" Depends)
check "it depends on the tools the scripts call, and nothing of the build" \
  bash -c '[[ $1 == *nftables* && $1 == *libnss3-tools* && $1 == *python3* && $1 != *-dev* && $1 != *cmake* ]]' - "$depends"
# Every warning left is explained in debian/lumarkin.lintian-overrides.
lintian_said=$(lintian --no-cfg "$deb" 2>&1 || true)
check "lintian finds no error and no warning" refute grep -E '^[EW]: ' <<<"$lintian_said"
[[ -z $lintian_said ]] || printf '%s\n' "$lintian_said" | sed 's/^/     lintian: /'

echo "== install with apt"
for user in parent child reader; do useradd -M -s /bin/sh "$user"; done
mount -t tmpfs tmpfs /home
install -d -m 0700 -o child -g child /home/child
update-ca-certificates --fresh >/dev/null 2>&1
# The file list of /etc, /usr and /var, but for what apt and dpkg keep of
# themselves (their state, caches and logs) and the manual pages' index.
file_list() {
  find /etc /usr /var -xdev -regextype posix-extended \
    -not -regex '/var/(lib/dpkg|lib/apt|cache/apt|cache/debconf|cache/man|log/apt|cache/ldconfig)(/.*)?' \
    -not -regex '/var/log/(dpkg|alternatives)\.log' -printf '%p\n' 2>/dev/null | sort
}
before=$(file_list)
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 "$@"; }
check "apt installs it from the file, offline" apt_get install "$deb"
dpkg-query -W lumarkin >/dev/null 2>&1 || exit 1
check "the service's account is made" getent passwd lumarkin
check "its folder is made, lumarkin's, 0750" test "$(stat -c '%U:%G %a' /var/lib/lumarkin)" == "lumarkin:lumarkin 750"
check "nothing is preloaded yet" refute grep -qs lumarkin /etc/ld.so.preload
no_unit_in_etc() { [[ -z $(find /etc/systemd/system -name 'lumarkin*' -not -name '*.d' -not -path '*.d/*') ]]; }
check "no unit is written into /etc" no_unit_in_etc

as() {
  local user=$1
  shift
  setpriv --reuid="$user" --regid="$user" --init-groups -- env -i PATH=/usr/bin:/bin "$@"
}
python3 "$repo/tests/supervised/dns_standin.py" 127.0.0.2 53 >"$scratch/dns.log" 2>&1 &
dns_pid=$!
mkdir -p "$scratch/site"
chmod 0755 "$scratch" "$scratch/site"
printf '<p>a zorbleplume here</p>\n' >"$scratch/site/first.html"
# The site is root's, on loopback's port 631 (CUPS's), the one port of
# another account's on loopback that the rules leave open to the children.
python3 "$repo/tests/package/site.py" "$scratch/site" 631 >"$scratch/site.log" 2>&1 &
server_pid=$!
url=http://127.0.0.1:631/first.html
wait_for 100 curl -s -o /dev/null "$url"
masked() { [[ $("$@" 2>/dev/null) == '<p>a *********** here</p>' ]]; }
unmasked() { [[ $("$@" 2>/dev/null) == '<p>a zorbleplume here</p>' ]]; }

echo "== per user: lumarkin, the menu entry's command"
# An ordinary user of the machine, with Debian's own .profile.
install -d -m 0700 -o reader -g reader /home/reader
install -m 0644 -o reader -g reader /etc/skel/.profile /home/reader/.profile
module=/home/reader/.local/share/lumarkin/windows/winsock.dll
reader_home() { find /home/reader -printf '%P %y %m\n' | sort; }
home_before=$(reader_home)
as_reader() { as reader HOME=/home/reader "$@"; }
# A page Firefox cached before (in the profile folder's own cache), which
# the first start empties with the package's script.
reader_cache=/home/reader/.mozilla/firefox/r1.default-esr/cache2
as_reader sh -c "mkdir -p $reader_cache && echo 'a page cached before' >$reader_cache/5F3A09"
check "lumarkin sets up the user's filter and starts the launcher" \
  as_reader LUMARKIN_NO_GUI=1 lumarkin
check "and empties the browsers' caches" test -d "$reader_cache" -a ! -e "$reader_cache/5F3A09"
as_reader rm -r /home/reader/.mozilla
check "systemd's user environment preloads the user's copy of the module" grep -qxF \
  "LD_PRELOAD=$module\${LD_PRELOAD:+:\$LD_PRELOAD}" /home/reader/.config/environment.d/99-lumarkin.conf
check "the start of session runs the package's winstart" grep -qxF 'TryExec=/usr/lib/lumarkin/winstart' \
  /home/reader/.config/autostart/lumarkin-winstart.desktop
check "the Windows directory holds the module and no program" test "$(find /home/reader/.local/share/lumarkin \
  -name '*.exe' -o -name '*.dll')" == "$module"
launcher_of() {
  local pid
  for pid in $(pgrep -u "$1"); do
    [[ $(readlink "/proc/$pid/exe") == /usr/lib/lumarkin/timbrelo.exe* ]] && return 0
  done
  return 1
}
check "the launcher runs from the package's folder" wait_for 100 launcher_of reader
check "the user saves a phrase" as_reader "$tools/options_tool" '[zorbleplume]' blocked.test
# At login, lumarkin --session brings a copy of the module that is not the
# package's (an upgrade's) up to it, and starts the launcher (a second one
# ends at once).
printf 'an older module\n' >"$module"
check "lumarkin --session runs" as_reader timeout 30 lumarkin --session
check "the module's copy is the package's again" cmp "$module" /usr/lib/x86_64-linux-gnu/lumarkin/winsock.dll
check "a login shell of the user's loads the module and masks the phrase" \
  wait_for 100 masked as_reader bash -l -c "grep -qF $module /proc/self/maps && curl -s $url"
check "lumarkin --uninstall takes the entries away and stops the launcher" \
  as_reader lumarkin --uninstall
check "no entry is left" test ! -e /home/reader/.config/environment.d/99-lumarkin.conf -a \
  ! -e /home/reader/.config/autostart/lumarkin-winstart.desktop
check "the .profile is as it was" cmp /etc/skel/.profile /home/reader/.profile
check "no launcher of the user's runs" wait_for 100 refute launcher_of reader
check "the options stay" test -f /home/reader/.local/share/lumarkin/windows/VARNOSK.DAT
check "lumarkin --uninstall --purge leaves the home as it was" as_reader lumarkin --uninstall --purge
check "the home holds what it held before" diff <(printf '%s\n' "$home_before") <(reader_home)
# Set up again, for the package's removal to find.
check "lumarkin sets it up again" as_reader LUMARKIN_NO_GUI=1 lumarkin
as_reader "$tools/options_tool" '[zorbleplume]' blocked.test >/dev/null 2>&1 || true

echo "== lumarkin-supervise install --admin parent child"
check "lumarkin-supervise install" lumarkin-supervise install --admin parent child
check "the preload line is in place" grep -qxF '/usr/$LIB/lumarkin/winsock.dll' /etc/ld.so.preload
check "the network rules are in force" nft list table inet lumarkin
check "still no unit written into /etc" no_unit_in_etc
check "status says what is in force" bash -c 'lumarkin-supervise status | grep -q "preload: in force"'

install -d -m 0755 -o lumarkin -g lumarkin /run/lumarkin
# The service as its units run it: no systemd here, so a stand-in holds the
# resolver's sockets as lumarkin-resolver.socket does, across restarts, and
# restarts the service on SIGHUP as systemctl restart does.
start_service() {
  (
    exec env -i PATH=/usr/bin:/bin HOME=/var/lib/lumarkin WINDIR=/var/lib/lumarkin/windows \
      LUMARKIN_RUNTIME_DIR=/run/lumarkin LUMARKIN_SUPERVISED=/etc/lumarkin/supervised.conf \
      LUMARKIN_RESOLVER_PORT=53530 python3 "$repo/tests/package/service_standin.py" "$scratch/service.starts" \
      /usr/lib/systemd/system/lumarkin-resolver.socket -- setpriv --reuid=lumarkin --regid=lumarkin \
      --init-groups -- /usr/lib/lumarkin/winhold /usr/lib/lumarkin/timbrelo.exe
  ) >>"$scratch/service.log" 2>&1 &
  service_pid=$!
  echo "$service_pid" >"$scratch/service.pid"
}
stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
}
start_service
check "the service publishes its image" wait_for 200 test -f /run/lumarkin/filter.image
check "the supervisor saves a phrase and a host" \
  as parent env WINDIR=/var/lib/lumarkin/windows "$tools/options_tool" '[zorbleplume]' blocked.test
answer() { "$@" 2>/dev/null | sed -n 's/^rcode //p'; }
# A listed name's answer: "blocked" when it is the block page's address
# (what the resolver answers for it when filtered), else its rcode.
listed_answer() {
  local out
  out=$("$@" 2>/dev/null)
  if grep -qx 'addresses 203.0.113.251' <<<"$out"; then echo blocked; else sed -n 's/^rcode //p' <<<"$out"; fi
}
host_refused() { test "$(listed_answer as child "$probes/net_probe_static" dns udp 127.0.0.53 53 blocked.test)" == blocked; }
check "the phrase is masked for the child" wait_for 100 masked as child curl -s "$url"
check "the listed host leads to the block page's address for the child" wait_for 100 host_refused
check "root is not filtered" unmasked curl -s "$url"

echo "== upgrade to a higher version while a child's download runs"
# The same package with a higher version (repacked: the programs are the
# same, what is tested is what dpkg and the maintainer scripts do).
mkdir "$scratch/repack"
dpkg-deb -R "$deb" "$scratch/repack/tree"
sed -i 's/^Version: .*/Version: 1.0+upgrade1/' "$scratch/repack/tree/DEBIAN/control"
dpkg-deb -b -Zgzip "$scratch/repack/tree" "$scratch/repack/lumarkin_1.0+upgrade1_amd64.deb" >/dev/null
options_before=$(md5sum /var/lib/lumarkin/windows/VARNOSK.DAT /etc/lumarkin/supervised.conf)
# The maintainer scripts see a machine run by systemd: two commands stand
# in for systemd's (logged, mounted over them), and a restart of the
# service restarts the stand-in's, as systemctl would, and returns once it
# has started.
mkdir -p /run/systemd/system "$scratch/stand-ins"
printf '#!/bin/sh\necho "systemctl $*" >>"%s/systemd.log"\n' "$scratch" >"$scratch/stand-ins/systemctl"
printf '%s\n' '#!/bin/sh' "scratch=$scratch" \
  'echo "deb-systemd-invoke $*" >>"$scratch/systemd.log"' \
  '[ "$1" = try-restart ] || exit 0' \
  'case " $* " in *" lumarkin-rules.service "*) /usr/lib/lumarkin/lumarkin-rules.sh load ;; esac' \
  'case " $* " in *" lumarkin.service "*)' \
  '  starts=$(cat "$scratch/service.starts")' \
  '  date +%s.%N >"$scratch/restarted-at"' \
  '  kill -HUP "$(cat "$scratch/service.pid")"' \
  '  tries=600' \
  '  while [ "$(cat "$scratch/service.starts")" = "$starts" ] && [ $tries -gt 0 ]; do' \
  '    sleep 0.05; tries=$((tries - 1))' \
  '  done ;;' \
  'esac' >"$scratch/stand-ins/deb-systemd-invoke"
chmod 0755 "$scratch/stand-ins/systemctl" "$scratch/stand-ins/deb-systemd-invoke"
for command in systemctl deb-systemd-invoke; do
  mount --bind "$scratch/stand-ins/$command" "$(command -v "$command")"
done
# Throughout the upgrade the preload line and the module it names stay.
(
  while :; do
    if ! grep -qxF '/usr/$LIB/lumarkin/winsock.dll' /etc/ld.so.preload ||
      [[ ! -f /usr/lib/x86_64-linux-gnu/lumarkin/winsock.dll ]]; then
      echo gap >>"$scratch/upgrade-gaps"
    fi
    sleep 0.005
  done
) &
watch_pid=$!
# The child's slow download (a line every tenth of a second, the phrase in
# each) runs across the whole upgrade; beside it a loop of the child's
# look-ups (a listed name: the block page's address when filtered, an answer when not;
# another name: an answer) and page fetches, each timed.
touch "$scratch/site/.go-on"
as child curl -sN --max-time 300 http://127.0.0.1:631/slow >"$scratch/download" 2>&1 &
download_pid=$!
# A look-up waits for its answer as long as the C library's resolver does
# before it asks again (5 s): a query sent while the service restarts is
# answered by the new one, from the socket systemd holds meanwhile.
(
  while [[ ! -e $scratch/stop-probes ]]; do
    at=$(date +%s.%N)
    listed=$(listed_answer as child env NET_PROBE_WAIT_MS=5000 "$probes/net_probe_static" dns udp 127.0.0.53 53 blocked.test)
    other=$(answer as child env NET_PROBE_WAIT_MS=5000 "$probes/net_probe_static" dns udp 127.0.0.53 53 other.test)
    page=$(as child curl -s --max-time 5 "$url" 2>/dev/null) || page=failed
    case $page in
      '<p>a *********** here</p>') page=masked ;;
      '<p>a zorbleplume here</p>') page=UNMASKED ;;
      *) page=failed ;;
    esac
    printf '%s %s %s %s\n' "$at" "${listed:-lost}" "${other:-lost}" "$page" >>"$scratch/probes.log"
  done
) &
probe_pid=$!
wait_for 100 grep -q '^line 5 ' "$scratch/download"
sleep 1
upgrade_from=$(date +%s.%N)
check "apt upgrades it" apt_get install "$scratch/repack/lumarkin_1.0+upgrade1_amd64.deb"
upgrade_to=$(date +%s.%N)
check "the upgrade restarted the service" grep -q 'try-restart.*lumarkin.service' "$scratch/systemd.log"
check "the restarted service publishes its image" wait_for 200 test -f /run/lumarkin/filter.image
sleep 2
rm -f "$scratch/site/.go-on"
touch "$scratch/stop-probes"
wait "$probe_pid" "$download_pid" 2>/dev/null || true
kill "$watch_pid" 2>/dev/null || true
wait "$watch_pid" 2>/dev/null || true
for command in systemctl deb-systemd-invoke; do umount "$(command -v "$command")"; done
rm -rf /run/systemd
check "the new version is installed" test "$(dpkg-query -W -f '${Version}' lumarkin)" == 1.0+upgrade1
check "the preload line and the module were in place throughout" test ! -e "$scratch/upgrade-gaps"
check "the options and the list are kept" test "$options_before" == \
  "$(md5sum /var/lib/lumarkin/windows/VARNOSK.DAT /etc/lumarkin/supervised.conf)"
check "the network rules are still in force" nft list table inet lumarkin
# The download: every line came, and the phrase is masked before and after
# the upgrade. While the service restarts, the image of the engine that
# ended stays in force until the new one publishes its own: no line passes
# unmasked (the lines sent meanwhile, by their times; the rounds of the
# child's loop).
download_lines=$(grep -c '^line [0-9]* at [0-9.]*: a ' "$scratch/download" || true)
read -r download_unmasked download_window_ms < <(awk '
  /zorbleplume/ { count++; if (!first) first = $4; last = $4 }
  END { printf "%d %d\n", count, (count ? (last - first) * 1000 + 100 : 0) }' "$scratch/download")
masked_line() { grep -qx 'line [0-9]* at [0-9.]*: a \*\*\*\*\*\*\*\*\*\*\* here' <<<"$1"; }
check "the download ran across the upgrade" test "$download_lines" -gt 20
check "its first line is masked" masked_line "$(head -n 1 "$scratch/download")"
check "its last line is masked" masked_line "$(tail -n 1 "$scratch/download")"
check "no line of it passed unmasked" test "$download_unmasked" -eq 0
# The loop's rounds from the upgrade's start to three seconds after its end:
# each lost look-up, failed fetch and unfiltered answer counted.
read -r rounds lost leaked unmasked failed longest_ms < <(
  awk -v from="$upgrade_from" -v to="$upgrade_to" '
    $1 >= from && $1 <= to + 3 {
      rounds++
      if ($2 == "lost" || $3 == "lost") lost++
      if ($2 == 0) leaked++
      if ($4 == "UNMASKED") unmasked++
      if ($4 == "failed") failed++
      if (previous && $1 - previous > longest) longest = $1 - previous
      previous = $1
    }
    END { printf "%d %d %d %d %d %d\n", rounds, lost, leaked, unmasked, failed, longest * 1000 }' \
    "$scratch/probes.log")
restarted_ms=$(awk -v at="$(cat "$scratch/restarted-at" 2>/dev/null || echo 0)" -v from="$upgrade_from" \
  'BEGIN { printf "%d", (at - from) * 1000 }')
echo "     (the upgrade took $(awk -v a="$upgrade_from" -v b="$upgrade_to" 'BEGIN { printf "%.1f", b - a }') s," \
  "the service restarted $restarted_ms ms into it; the download: $download_lines lines, of them" \
  "$download_unmasked unmasked, over $download_window_ms ms; the child's rounds: $rounds (longest" \
  "$longest_ms ms), look-ups lost $lost, listed name answered $leaked, pages unmasked $unmasked," \
  "fetches failed $failed)"
check "the child had rounds during the upgrade" test "$rounds" -gt 3
check "no look-up of the child's was lost" test "$lost" -eq 0
check "the listed name was never answered" test "$leaked" -eq 0
check "no page fetch of the child's failed" test "$failed" -eq 0
check "no page of the child's came unmasked" test "$unmasked" -eq 0
check "the restarted service filters as before" wait_for 200 masked as child curl -s "$url"

echo "== remove"
stop_service
# Folders an earlier version noted as the install's own (the folders it
# exported policies to) that the child has taken since: one in a sticky
# folder, where the child put a link in its place once it was gone, one
# under a folder of the child's. The removal names both, leaves them, and
# completes.
install -d -m 1777 "$scratch/sticky"
printf '%s\n' "$scratch/sticky/room12" /home/child/exports/room12 >>/etc/lumarkin/created-folders
as child mkdir -p /home/child/exports/room12 /home/child/elsewhere
as child ln -s /home/child/elsewhere "$scratch/sticky/room12"
apt_logged() { apt_get "$@" >"$scratch/remove.log" 2>&1; }
check "apt removes it, though a folder it noted is a child's link now" apt_logged remove lumarkin
removed() {
  local status
  status=$(dpkg-query -W -f '${Status}' lumarkin 2>/dev/null || true)
  [[ -z $status || $status == *' config-files' ]]
}
check "the package is removed, not left half-way" removed
check "the link is named in a warning" \
  grep -qF "supervise: warning: $scratch/sticky/room12 is left as it is: $scratch/sticky/room12: a link" \
  "$scratch/remove.log"
check "so is the folder under the child's" \
  grep -qF "supervise: warning: /home/child/exports/room12 is left as it is: /home/child: uid $(id -u child)'s" \
  "$scratch/remove.log"
check "and nothing else" test "$(grep -c 'supervise: warning:' "$scratch/remove.log")" -eq 2
check "both are left as they were" test -L "$scratch/sticky/room12" -a -d /home/child/exports/room12 \
  -a -d /home/child/elsewhere
check "the preload line is gone" refute grep -qs lumarkin /etc/ld.so.preload
check "the network rules are gone" refute nft list table inet lumarkin
check "the authority is out of the system's store" \
  test -z "$(find /etc/ssl/certs /usr/local/share/ca-certificates -name '*lumarkin*')"
check "the options stay until the purge" test -f /var/lib/lumarkin/windows/VARNOSK.DAT
runs_clean() { local out; out=$("$@" 2>&1) && [[ -z $out ]]; }
for who in root child; do
  if [[ $who == root ]]; then run=(env); else run=(as "$who"); fi
  check "$who: /bin/true runs, nothing said" runs_clean "${run[@]}" /bin/true
  check "$who: python3 runs, nothing said" runs_clean "${run[@]}" python3 -c 'pass'
  check "$who: curl gets the page untouched" unmasked "${run[@]}" curl -s "$url"
done
# The per-user entries stay in the user's home (the package never changes
# a home): they name the user's copy of the module, which, with no launcher
# left, passes every call through; the start of session is skipped. No
# login may break, nor when the user has deleted the copy too.
generator=/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator
if [[ -x /etc/X11/Xsession ]]; then
  printf '#!/bin/sh\necho "[${LD_PRELOAD-}]" >"$HOME/session-ran"\n' >"$scratch/session"
  chmod 0755 "$scratch/session"
fi
# The user's next session: the launcher of the last one (running on from
# the removed files) is gone.
for pid in $(pgrep -u reader); do kill "$pid" 2>/dev/null || true; done
check "reader: the last session's launcher has ended" wait_for 100 refute launcher_of reader
check "reader: the start of session skips the package's winstart" \
  test ! -e "$(sed -n 's/^TryExec=//p' /home/reader/.config/autostart/lumarkin-winstart.desktop)"
for copy in kept deleted; do
  [[ $copy == kept ]] || rm -f "$module"
  check "reader, module $copy: a login shell runs, nothing said" runs_clean as_reader bash -l -c true
  check "reader, module $copy: a login shell's curl gets the page untouched" \
    unmasked as_reader bash -l -c "curl -s $url"
  user_environment=$(as_reader "$generator" 2>&1) && generated=ok || generated=failed
  check "reader, module $copy: systemd's user environment generator runs" test "$generated" == ok
  check "reader, module $copy: it names the module" grep -qxF "LD_PRELOAD=$module" <<<"$user_environment"
  said=$(as_reader LD_PRELOAD="$module" /bin/true 2>&1) && ran=ok || ran=failed
  check "reader, module $copy: a program of that environment runs" test "$ran" == ok
  [[ -z $said ]] || echo "     (it says: $said)"
  if [[ -x /etc/X11/Xsession ]]; then
    # Debian's X session start-up, as a display manager runs it, with the
    # environment of systemd's user manager: the session starts.
    rm -f /home/reader/session-ran
    as_reader USER=reader LD_PRELOAD="$module" /etc/X11/Xsession "$scratch/session" >/dev/null 2>&1 || true
    check "reader, module $copy: an X session starts" test -f /home/reader/session-ran
  fi
done

echo "== purge"
check "apt purges it" apt_get purge lumarkin
check "the service's account is gone" refute getent passwd lumarkin
after=$(file_list)
check "/etc, /usr and /var hold the files they held before the install" \
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after")

echo "== $failures failed"
if ((failures)); then
  cat "$scratch/failures.log"
  : >"$scratch/shown"
  exit 1
fi
