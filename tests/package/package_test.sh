#!/usr/bin/env bash
# The Debian package as a machine gets it: built (scripts/package.sh, from
# this build's programs), checked by lintian, then, in private mount,
# network and process namespaces whose /etc, /usr and /var are overlays of
# the machine's own (every change lands in a scratch folder), installed with
# apt, put to work with lumarkin-supervise, upgraded to a higher version,
# removed and purged. Nothing of the machine changes.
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
  kill "${service_pid:-}" "${server_pid:-}" "${dns_pid:-}" "${watch_pid:-}" 2>/dev/null || true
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
  ./usr/lib/x86_64-linux-gnu/lumarkin/winsock.dll ./usr/bin/lumarkin ./usr/sbin/lumarkin-supervise \
  ./usr/lib/systemd/system/lumarkin.service ./usr/lib/systemd/system/lumarkin-rules.timer \
  ./usr/lib/sysusers.d/lumarkin.conf ./usr/lib/tmpfiles.d/lumarkin.conf \
  ./usr/share/man/man8/lumarkin-supervise.8.gz ./usr/share/man/man1/lumarkin.1.gz \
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
for user in parent child; do useradd -M -s /bin/sh "$user"; done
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

echo "== lumarkin-supervise install --admin parent child"
check "lumarkin-supervise install" lumarkin-supervise install --admin parent child
check "the preload line is in place" grep -qxF '/usr/$LIB/lumarkin/winsock.dll' /etc/ld.so.preload
check "the network rules are in force" nft list table inet lumarkin
check "still no unit written into /etc" no_unit_in_etc
check "status says what is in force" bash -c 'lumarkin-supervise status | grep -q "preload: in force"'

as() {
  local user=$1
  shift
  setpriv --reuid="$user" --regid="$user" --init-groups -- env -i PATH=/usr/bin:/bin "$@"
}
python3 "$repo/tests/supervised/dns_standin.py" 127.0.0.2 53 >"$scratch/dns.log" 2>&1 &
dns_pid=$!
install -d -m 0755 -o lumarkin -g lumarkin /run/lumarkin
# The service as its unit runs it (no systemd here).
start_service() {
  (
    umask 0007
    exec env -i PATH=/usr/bin:/bin HOME=/var/lib/lumarkin WINDIR=/var/lib/lumarkin/windows \
      LUMARKIN_RUNTIME_DIR=/run/lumarkin LUMARKIN_SUPERVISED=/etc/lumarkin/supervised.conf \
      LUMARKIN_RESOLVER_PORT=53530 setpriv --reuid=lumarkin --regid=lumarkin --init-groups -- \
      /usr/lib/lumarkin/winhold /usr/lib/lumarkin/timbrelo.exe
  ) >>"$scratch/service.log" 2>&1 &
  service_pid=$!
}
stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
}
start_service
check "the service publishes its image" wait_for 200 test -f /run/lumarkin/filter.image
mkdir -p "$scratch/site"
chmod 0755 "$scratch" "$scratch/site"
printf '<p>a zorbleplume here</p>\n' >"$scratch/site/first.html"
(cd "$scratch/site" && exec python3 -m http.server 8080 --bind 127.0.0.1) >/dev/null 2>&1 &
server_pid=$!
wait_for 100 curl -s -o /dev/null http://127.0.0.1:8080/first.html
url=http://127.0.0.1:8080/first.html
check "the supervisor saves a phrase and a host" \
  as parent env WINDIR=/var/lib/lumarkin/windows "$tools/options_tool" '[zorbleplume]' blocked.test
masked() { [[ $("$@" 2>/dev/null) == '<p>a *********** here</p>' ]]; }
unmasked() { [[ $("$@" 2>/dev/null) == '<p>a zorbleplume here</p>' ]]; }
answer() { "$@" 2>/dev/null | sed -n 's/^rcode //p'; }
host_refused() { test "$(answer as child "$probes/net_probe_static" dns udp 127.0.0.53 53 blocked.test)" == 3; }
check "the phrase is masked for the child" wait_for 100 masked as child curl -s "$url"
check "the listed host is no such name for the child" wait_for 100 host_refused
check "root is not filtered" unmasked curl -s "$url"

echo "== upgrade to a higher version, the options kept"
# The same package with a higher version (repacked: the programs are the
# same, what is tested is what dpkg and the maintainer scripts do).
mkdir "$scratch/repack"
dpkg-deb -R "$deb" "$scratch/repack/tree"
sed -i 's/^Version: .*/Version: 1.0+upgrade1/' "$scratch/repack/tree/DEBIAN/control"
dpkg-deb -b -Zgzip "$scratch/repack/tree" "$scratch/repack/lumarkin_1.0+upgrade1_amd64.deb" >/dev/null
options_before=$(md5sum /var/lib/lumarkin/windows/VARNOSK.DAT /etc/lumarkin/supervised.conf)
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
check "apt upgrades it" apt_get install "$scratch/repack/lumarkin_1.0+upgrade1_amd64.deb"
kill "$watch_pid" 2>/dev/null || true
wait "$watch_pid" 2>/dev/null || true
check "the new version is installed" test "$(dpkg-query -W -f '${Version}' lumarkin)" == 1.0+upgrade1
check "the preload line and the module were in place throughout" test ! -e "$scratch/upgrade-gaps"
check "the options and the list are kept" test "$options_before" == \
  "$(md5sum /var/lib/lumarkin/windows/VARNOSK.DAT /etc/lumarkin/supervised.conf)"
check "the network rules are still in force" nft list table inet lumarkin
stop_service
start_service
check "the restarted service filters as before" wait_for 200 masked as child curl -s "$url"

echo "== remove"
stop_service
check "apt removes it" apt_get remove lumarkin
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
