#!/usr/bin/env bash
# Supervised accounts end to end, as a new supervisor would go about it, in
# private mount, network and process namespaces: /etc, /usr and /var are
# overlays of the machine's own (every change lands in a scratch folder),
# /run is empty (0755, as on a real machine), the network is a loopback of
# its own. Nothing of the machine changes.
#
#   supervise_test.sh REPO BIN TOOLS PROBES
# BIN holds the built programs, TOOLS the test's own (options_tool,
# static_fetch, faulting_module.so, terminal_probe.so), PROBES the network probes
# (net_probe_static). Exit 0 when every check held, 77 when
# it cannot run here (not root, no namespaces), 1 otherwise.
set -euo pipefail

repo=$1 bin=$2 tools=$3 probes=$4

if [[ ${LUMARKIN_IN_NAMESPACE:-} != 1 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: the supervised accounts' test needs root (namespaces, users, setpriv)"
    exit 77
  fi
  if ! unshare --mount --net --pid --fork --mount-proc true 2>/dev/null; then
    echo "SKIP: no private mount, network and process namespaces here"
    exit 77
  fi
  exec env LUMARKIN_IN_NAMESPACE=1 unshare --mount --net --pid --fork --mount-proc \
    --propagation private "$0" "$@"
fi

scratch=$(mktemp -d /tmp/lumarkin-supervised-XXXXXX)
failures=0
cleanup() {
  kill "${service_pid:-}" "${server_pid:-}" "${tls_server_pid:-}" "${dns_pid:-}" \
    "${mail_pid:-}" "${teen_pid:-}" "${far_server_pid:-}" "${holder_pid:-}" 2>/dev/null || true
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

for dir in etc usr var; do
  mkdir -p "$scratch/$dir-up" "$scratch/$dir-work"
  mount -t overlay overlay \
    -o "lowerdir=/$dir,upperdir=$scratch/$dir-up,workdir=$scratch/$dir-work" "/$dir"
done
# /run as on a real machine: only root makes folders in it.
mount -t tmpfs -o mode=0755 tmpfs /run
ip link set lo up
# The name server the service's resolver asks: one of the test's own
# (started with the service), which knows Google and its SafeSearch host.
printf 'nameserver 127.0.0.2\n' >/etc/resolv.conf

# The accounts: a supervisor, two children (child2 later in a profile of
# its own), someone else.
for user in parent child1 child2 other; do useradd -M -s /bin/sh "$user"; done
# Homes of their own, on a private /home: child1's gets the gateway's
# authority in its NSS database.
mount -t tmpfs tmpfs /home
install -d -m 0700 -o child1 -g child1 /home/child1
# /etc as it was, but for the account files, which the test's own users and
# the service user change.
etc_state() {
  find /etc -xdev \( -type f -o -type d -o -type l \) \
    -not -regex '/etc/\(passwd\|group\|shadow\|gshadow\|subuid\|subgid\).*' \
    -printf '%p %m %u %g\n' 2>/dev/null | sort
  # Java's keystore is written anew, with new time stamps, by every run of
  # update-ca-certificates, whatever it holds.
  find /etc -xdev -type f -not -regex '/etc/\(passwd\|group\|shadow\|gshadow\|subuid\|subgid\).*' \
    -not -path /etc/ssl/certs/java/cacerts -exec md5sum {} + 2>/dev/null | sort
}
echo "== root follows no link of others: the machine's own Firefox policy, before the install"
# A school's policies for Firefox ESR, which the install merges its two into
# and the uninstall puts back byte for byte (the last check compares /etc).
mkdir -p /etc/firefox-esr/policies
cat >/etc/firefox-esr/policies/policies.json <<'POLICIES'
{"policies": {"BlockAboutConfig": true,
  "Proxy": {"Mode": "manual", "HTTPProxy": "proxy.school.test:3128", "Locked": true},
  "ExtensionSettings": {"guard@school.test": {"installation_mode": "force_installed",
    "install_url": "https://school.test/guard.xpi"}},
  "DNSOverHTTPS": {"ProviderURL": "https://doh.school.test/dns-query"},
  "Certificates": {"ImportEnterpriseRoots": true}}}
POLICIES
chmod 0640 /etc/firefox-esr/policies/policies.json
cp -p /etc/firefox-esr/policies/policies.json "$scratch/school-policies.json"
# And the school's proxy for Chrome, in a managed policy file of its own.
mkdir -p /etc/opt/chrome/policies/managed
printf '{"ProxyMode": "fixed_servers", "ProxyServer": "proxy.school.test:3128"}\n' \
  >/etc/opt/chrome/policies/managed/school.json
# The system's certificate store brought up to date first, as
# update-ca-certificates leaves it, so that the one the uninstall leaves can
# be compared with it.
update-ca-certificates --fresh >/dev/null 2>&1
etc_before=$(etc_state)

supervise=("$repo/scripts/supervise.sh")
export LUMARKIN_BUILD_DIR=$(dirname "$bin")
uid() { id -u "$1"; }
as() {
  local user=$1
  shift
  setpriv --reuid="$user" --regid="$user" --init-groups -- env -i PATH=/usr/bin:/bin "$@"
}
# As `as`, in the background: $! is then the program's own pid.
as_background() {
  local user=$1
  shift
  setpriv --reuid="$user" --regid="$user" --init-groups -- env -i PATH=/usr/bin:/bin "$@" &
}

echo "== refusals"
check "root is not supervised" refute "${supervise[@]}" install --admin parent root
usermod -aG sudo other
check "a member of sudo is not supervised" refute "${supervise[@]}" install --admin parent other
gpasswd -d other sudo >/dev/null
check "a supervisor is not supervised" refute "${supervise[@]}" install --admin child1 child1
check "nothing is preloaded after refusals" test ! -e /etc/ld.so.preload

echo "== a faulting module and a preload file others cannot read are refused"
mkdir -p "$scratch/bad/bin"
for name in timbrelo.exe zanderyl.dll varnosk.dll queldar.exe winhold lumarkin-supervised lumarkin-settings \
  lumarkin-policy lumarkin-failmail gateway.exe; do
  ln -s "$bin/$name" "$scratch/bad/bin/$name"
done
ln -s "$(dirname "$bin")/scripts" "$scratch/bad/scripts"
cp "$tools/faulting_module.so" "$scratch/bad/bin/winsock.dll"
check "the install refuses a faulting module" \
  refute env LUMARKIN_BUILD_DIR="$scratch/bad" "${supervise[@]}" install --admin parent child1
check "and the preload file was not touched" test ! -e /etc/ld.so.preload
printf '# the machine own\n' >/etc/ld.so.preload
chmod 0600 /etc/ld.so.preload
check "the install refuses a preload file others cannot read" \
  refute "${supervise[@]}" install --admin parent child1
check "and the old file is back" \
  bash -c '[[ $(cat /etc/ld.so.preload) == "# the machine own" && $(stat -c %a /etc/ld.so.preload) == 600 ]]'
rm -f /etc/ld.so.preload

echo "== install, twice"
snapshot() {
  find /etc /usr/lib/lumarkin "/usr/lib/$(basename "$(dirname "$(grep -m1 -o '/[^ ]*/libc\.so\.6' /proc/self/maps)")")/lumarkin" \
    /var/lib/lumarkin -xdev \( -type f -o -type d -o -type l \) -printf '%p %m %u %g\n' 2>/dev/null | sort
  find /etc /usr/lib/lumarkin /var/lib/lumarkin -xdev -type f -exec md5sum {} + 2>/dev/null | sort
}
check "install" "${supervise[@]}" install --admin parent child1
first=$(snapshot)
check "install again" "${supervise[@]}" install --admin parent child1
check "installing twice changes no file" test "$first" == "$(snapshot)"
check "the preload line is in place" grep -qxF '/usr/$LIB/lumarkin/winsock.dll' /etc/ld.so.preload
check "the Windows directory is lumarkin:lumarkin 2770" \
  test "$(stat -c '%U:%G %a' /var/lib/lumarkin/windows)" == "lumarkin:lumarkin 2770"
check "the gateway's key is pinned in a record of root's" \
  test "$(stat -c '%U:%G %a' /etc/lumarkin/authority-pin)" == "root:root 644"
check "the supervisor is in the group" bash -c "id -nG parent | grep -qw lumarkin"
check "the network rules are in force" nft list table inet lumarkin
check "the service unit is in place" test -f /etc/systemd/system/lumarkin.service
check "Firefox keeps DNS over HTTPS off" grep -q '"Locked": true' /etc/firefox/policies/policies.json
check "the gateway's authority is in the system's store" \
  bash -c 'ls -l /etc/ssl/certs | grep -q lumarkin-filter-ca'
check "Firefox installs the gateway's authority" \
  grep -q 'lumarkin-filter-ca.crt' /etc/firefox/policies/policies.json
check "a supervised account's NSS database trusts it" \
  as child1 certutil -L -d sql:/home/child1/.pki/nssdb -n "Lumarkin filter CA"
check "Chromium keeps Encrypted Client Hello off" \
  grep -q '"EncryptedClientHelloEnabled": false' /etc/chromium/policies/managed/lumarkin.json
check "Chromium forces SafeSearch" \
  grep -q '"ForceGoogleSafeSearch": true' /etc/chromium/policies/managed/lumarkin.json
# No proxy in the browsers, locked; but the school's own proxy policy for
# Chrome stays the only one there (below, the school's Firefox proxy too).
proxies_locked_off() {
  python3 - /etc/firefox/policies/policies.json /etc/chromium/policies/managed/lumarkin.json \
    /etc/opt/chrome/policies/managed/lumarkin.json <<'PYTHON'
import json, sys
firefox, chromium, chrome = (json.load(open(path)) for path in sys.argv[1:])
assert firefox["policies"]["Proxy"] == {"Mode": "none", "Locked": True}, firefox
assert chromium["ProxyMode"] == "direct", chromium
assert "ProxyMode" not in chrome and chrome["ForceGoogleSafeSearch"] is True, chrome
PYTHON
}
check "the browsers' proxies are off and locked, but a school's own kept" proxies_locked_off
check "SafeSearch is on for the supervised accounts" \
  grep -q '^Google=1' /var/lib/lumarkin/windows/LUMARKIN.INI
# A fresh profile's options log at every level, unlike a user's own
# defaults: an empty Access Log then means nothing was met.
logs_every_level() {
  local text
  text=$(as lumarkin env WINDIR="$1" /usr/lib/lumarkin/lumarkin-policy print options) || return 1
  grep -qx 'EnableLogging=1' <<<"$text" && [[ $(grep -cx 'Log=1' <<<"$text") == 3 ]]
}
check "the supervised accounts' first options log every level" \
  logs_every_level /var/lib/lumarkin/windows
status=$("${supervise[@]}" status 2>&1)
check "status names the child and what is in force" \
  bash -c '[[ $1 == *"child1 ($2)"* && $1 == *"preload: in force"* && $1 == *"network rules: in force"* ]]' \
  - "$status" "$(uid child1)"
check "the units are well formed" \
  systemd-analyze verify /etc/systemd/system/lumarkin.service \
  /etc/systemd/system/lumarkin-resolver.socket \
  /etc/systemd/system/lumarkin-rules.service /etc/systemd/system/lumarkin-rules-check.service \
  /etc/systemd/system/lumarkin-rules.timer

echo "== root follows no link of others"
# What root's scripts do in the homes and folders of other accounts, with
# those accounts' own programs and links in the way.
as_service_account() { as lumarkin "$@"; }
# -- Firefox: the machine's own policies kept, ours merged in.
school_policies_kept() {
  python3 - /etc/firefox-esr/policies/policies.json <<'PYTHON'
import json, sys
policies = json.load(open(sys.argv[1]))["policies"]
assert policies["BlockAboutConfig"] is True
assert policies["Proxy"] == {"Mode": "manual", "HTTPProxy": "proxy.school.test:3128",
                             "Locked": True}, policies["Proxy"]
assert policies["ExtensionSettings"]["guard@school.test"]["installation_mode"] == "force_installed"
assert policies["DNSOverHTTPS"] == {"ProviderURL": "https://doh.school.test/dns-query",
                                    "Enabled": False, "Locked": True}, policies["DNSOverHTTPS"]
assert policies["Certificates"]["ImportEnterpriseRoots"] is True
assert policies["Certificates"]["Install"] == [
    "/usr/local/share/ca-certificates/lumarkin-filter-ca.crt"], policies["Certificates"]
PYTHON
}
check "a school's Firefox policies stay, ours merged in" school_policies_kept
check "and the file keeps its mode" test "$(stat -c '%a %U' /etc/firefox-esr/policies/policies.json)" == "640 root"
cp -p /etc/firefox/policies/policies.json "$scratch/our-policies.json"
printf '{"policies": {"BlockAboutConfig": true,\n' >/etc/firefox/policies/policies.json
before=$(snapshot)
refused_policy=$("${supervise[@]}" install --admin parent child1 2>&1 || echo "exit $?")
check "a policies.json that is no JSON: the install is refused, naming it" \
  bash -c '[[ $1 == *"exit 1"* && $1 == *"/etc/firefox/policies/policies.json"* ]]' - "$refused_policy"
check "and nothing was changed" test "$before" == "$(snapshot)"
cp -p "$scratch/our-policies.json" /etc/firefox/policies/policies.json

# -- A supervised account's NSS module in root's terminal. child1's
# pkcs11.txt names a library of its own, which certutil loads when the
# authority goes into child1's database: it tries to push a line into every
# terminal it reaches and notes every descriptor it was handed. The add runs
# on a terminal of its own, with a descriptor of root's open, and the
# terminal's next reader shows what was pushed.
install -d -m 0700 -o child2 -g child2 /home/child2
install -d -m 0700 -o other -g other /home/other
as other mkdir -p /home/other/.pki/nssdb
as other certutil -N -d sql:/home/other/.pki/nssdb --empty-password
# child2's browsers cached pages before it was supervised: the add empties
# those caches, as child2, and nothing else of the profiles; a cache folder
# that is a link (to a folder of child2's) is not followed, and a file of
# root's in a cache, which child2 cannot remove, stays.
# shellcheck disable=SC2016
as child2 sh -c 'set -e; cd /home/child2
  mkdir -p .cache/mozilla/firefox/x1.default-esr/cache2/entries .mozilla/firefox/x1.default-esr \
    .config/chromium/Default/Cache/Cache_Data ".config/chromium/Default/Code Cache/js" \
    .cache/chromium/Default elsewhere .cache/mozilla/firefox/y2.default/cache2
  echo "a page cached before" >.cache/mozilla/firefox/x1.default-esr/cache2/entries/5F3A09
  echo "a page cached before" >.config/chromium/Default/Cache/Cache_Data/data_1
  echo "a script compiled before" >".config/chromium/Default/Code Cache/js/index"
  echo "a cookie" >.mozilla/firefox/x1.default-esr/cookies.sqlite
  echo "a bookmark" >.mozilla/firefox/x1.default-esr/places.sqlite
  echo "{\"roots\": {}}" >.config/chromium/Default/Bookmarks
  echo "behind a link" >elsewhere/page
  ln -s /home/child2/elsewhere .cache/chromium/Default/Cache'
install -d -m 0755 /home/child2/.cache/mozilla/firefox/y2.default/cache2/doomed
echo "root's" >/home/child2/.cache/mozilla/firefox/y2.default/cache2/doomed/entry
child2_kept=(/home/child2/.mozilla/firefox/x1.default-esr/cookies.sqlite
  /home/child2/.mozilla/firefox/x1.default-esr/places.sqlite /home/child2/.config/chromium/Default/Bookmarks
  /home/child2/elsewhere/page /home/child2/.cache/mozilla/firefox/y2.default/cache2/doomed/entry)
child2_kept_sums=$(md5sum "${child2_kept[@]}")
install -d -m 0755 -o child1 -g child1 /home/child1/probe
install -m 0755 -o child1 -g child1 "$tools/terminal_probe.so" /home/child1/probe/terminal_probe.so
cp -p /home/child1/.pki/nssdb/pkcs11.txt "$scratch/child1-pkcs11.txt"
as child1 sh -c 'printf "library=/home/child1/probe/terminal_probe.so\nname=probe\n\n" \
  >>/home/child1/.pki/nssdb/pkcs11.txt'
on_terminal() {
  python3 -c 'import os, pty, sys
pid, master = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "-c", sys.argv[1]])
out = b""
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
os.waitpid(pid, 0)
sys.stdout.write(out.decode(errors="replace"))' "$1" </dev/null
}
terminal=$(on_terminal "exec 7>$scratch/held-by-root; $(printf '%q ' "${supervise[@]}") add child2;
  if read -r -t 2 typed; then echo \"typed: \$typed\"; fi")
probe_log=/home/child1/probe/terminal_probe.so.log
check "the add ran" bash -c '[[ $1 == *"supervised now:"* ]]' - "$terminal"
check "child1's library was loaded (by certutil as child1)" grep -q '^loaded ' "$probe_log"
check "nothing was pushed into root's terminal" refute grep -q 'typed:' <<<"$terminal"
check "the library reached no terminal" refute grep -E '^(terminal|injected) ' "$probe_log"
check "it ran in a session of its account's own" refute grep 'in a session of uid' "$probe_log"
check "it was handed no descriptor of root's" refute grep -E '^fd [0-9]+ (pipe:|socket:|/dev/|/etc/|/tmp/)' "$probe_log"
cp -p "$scratch/child1-pkcs11.txt" /home/child1/.pki/nssdb/pkcs11.txt
# Each folder named is there and empty.
emptied() {
  local folder
  for folder; do [[ -d $folder && -z $(ls -A "$folder") ]] || return 1; done
}
check "the add emptied child2's Firefox cache, Chromium's Cache and Code Cache" \
  emptied /home/child2/.cache/mozilla/firefox/x1.default-esr/cache2 \
  /home/child2/.config/chromium/Default/Cache '/home/child2/.config/chromium/Default/Code Cache'
check "its cookies, bookmarks, the folder behind a link and root's file are as they were" \
  test "$child2_kept_sums" == "$(md5sum "${child2_kept[@]}")"
check "the cache folder that is a link is still one" test -L /home/child2/.cache/chromium/Default/Cache
check "the add said that a cache was not emptied whole" \
  grep -q "caches of child2 were not all emptied" <<<"$terminal"
rm -r /home/child2/.cache/mozilla/firefox/y2.default/cache2/doomed

# -- A database the trust made in child2's home, whose ~/.pki child2 then
# points at another account's: the remove deletes nothing of the other's.
check "child2 got a database of its own" test -f /home/child2/.pki/nssdb/cert9.db
as child2 sh -c 'mv /home/child2/.pki /home/child2/pki-before && ln -s /home/other/.pki /home/child2/.pki'
check "remove child2" "${supervise[@]}" remove child2
check "another account's NSS database behind child2's link stays" test -f /home/other/.pki/nssdb/cert9.db
as child2 rm -rf /home/child2/.pki /home/child2/pki-before

# -- Links the service's account puts in its own folders, to stand-ins of
# root's: root's files are not handed to it.
windows=/var/lib/lumarkin/windows
printf '[Other]\r\nKey=1\r\n' >/etc/standin.ini
mkdir -m 0755 /etc/standin-folder
standin_state() { stat -c '%U:%G %a' /etc/standin.ini /etc/standin-folder; md5sum </etc/standin.ini; }
standin_before=$(standin_state)
as_service_account sh -c "mv $windows/LUMARKIN.INI $windows/LUMARKIN.INI.kept &&
  ln -s /etc/standin.ini $windows/LUMARKIN.INI"
check "install with LUMARKIN.INI a link to a file of root's" "${supervise[@]}" install --admin parent child1
check "the file of root's is not changed nor handed over" test "$standin_before" == "$(standin_state)"
as_service_account mv -f "$windows/LUMARKIN.INI.kept" "$windows/LUMARKIN.INI"
as_service_account sh -c "mv $windows /var/lib/lumarkin/windows.kept && ln -s /etc/standin-folder $windows"
before=$(snapshot)
check "the install is refused with the Windows directory a link" \
  refute "${supervise[@]}" install --admin parent child1
check "the folder of root's is not handed over" test "$standin_before" == "$(standin_state)"
check "and nothing was changed" test "$before" == "$(snapshot)"
as_service_account sh -c "rm $windows && mv /var/lib/lumarkin/windows.kept $windows"
as_service_account ln -s /etc/standin-folder /var/lib/lumarkin/profiles
check "an add to a profile is refused with the profiles' folder a link" \
  refute "${supervise[@]}" add --profile tween child2
check "the folder of root's is not handed over" test "$standin_before" == "$(standin_state)"
check "and child2 is not listed" refute grep -q "^uid $(uid child2)" /etc/lumarkin/supervised.conf
as_service_account rm /var/lib/lumarkin/profiles
rm -rf /etc/standin.ini /etc/standin-folder
# The install with the link in place read the settings file as one to
# refuse, so the rules cut the shared profile's Internet; the rules' timer
# takes the proper file up again.
check "the rules take the settings file up again once it is a proper one" \
  /usr/lib/lumarkin/lumarkin-rules.sh ensure
check "so the shared profile has its Internet back" \
  refute bash -c 'nft list chain inet lumarkin no_internet | grep -q shared_uids'

# -- The trust timer's copy of the authority: whatever the service's account
# puts in the certificate's place is refused, named, and changes nothing,
# the machine's store included; a certificate the gateway's key issued again
# is taken.
gateway_folder=$windows/gateway
chmod 0755 "$scratch"
trusted_copy=/usr/local/share/ca-certificates/lumarkin-filter-ca.crt
bundle=/etc/ssl/certs/ca-certificates.crt
subject=$(openssl x509 -noout -subject -nameopt compat -in "$gateway_folder/gateway-ca.pem" | sed 's/^subject=//')
mkdir -p "$scratch/authorities"
(
  cd "$scratch/authorities"
  authority=(-addext "basicConstraints=critical,CA:TRUE,pathlen:0"
             -addext "keyUsage=critical,keyCertSign,cRLSign")
  openssl req -x509 -key "$gateway_folder/gateway-ca.key" -days 2 \
    -subj "$subject" -addext "basicConstraints=critical,CA:FALSE" -out no-authority.pem
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Some other CA" "${authority[@]}" -addext "extendedKeyUsage=serverAuth" \
    -keyout other.key -out other-name.pem
  # The filter's name, for servers, but a key of the supervisor's own.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "$subject" "${authority[@]}" -addext "extendedKeyUsage=serverAuth" \
    -keyout forged.key -out other-key.pem
  # The gateway's key, issued again: as an earlier version made it (no
  # extendedKeyUsage), and as this one renews it.
  openssl req -x509 -key "$gateway_folder/gateway-ca.key" -days 30 -subj "$subject" \
    "${authority[@]}" -out no-usage.pem
  openssl req -x509 -key "$gateway_folder/gateway-ca.key" -days 30 -subj "$subject" \
    "${authority[@]}" -addext "extendedKeyUsage=serverAuth" -out renewed.pem
  # A leaf for a bank by the forged key, and one for a site by the
  # gateway's.
  for leaf in bank:other-key.pem:forged.key site:"$gateway_folder/gateway-ca.pem":"$gateway_folder/gateway-ca.key"; do
    IFS=: read -r name issuer issuer_key <<<"$leaf"
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$name.example" \
      -keyout "$name.key" -out "$name.csr"
    openssl x509 -req -in "$name.csr" -CA "$issuer" -CAkey "$issuer_key" -days 1 -set_serial 7 \
      -extfile <(printf 'subjectAltName=DNS:%s.example\n' "$name") -out "$name.pem"
  done
  chmod 0644 ./*.pem
) >/dev/null 2>&1
chmod 0755 "$scratch/authorities"
as_service_account cp -p "$gateway_folder/gateway-ca.pem" "$gateway_folder/kept-ca.pem"
trusted_before=$(md5sum <"$trusted_copy")
bundle_before=$(md5sum <"$bundle")
record_before=$(cat /etc/lumarkin/trust-record)
refused_authorities=(
  "a link to /etc/shadow|a link|ln -s /etc/shadow"
  "a link to the authority's key|a link|ln -s $gateway_folder/gateway-ca.key"
  "a FIFO|no regular file|mkfifo"
  "a link to /dev/zero|a link|ln -s /dev/zero"
  "a certificate that is no authority|no authority|cp $scratch/authorities/no-authority.pem"
  "an authority of another name|another key|cp $scratch/authorities/other-name.pem"
  "the filter's name with another key|another key|cp $scratch/authorities/other-key.pem"
  "the gateway's key without extendedKeyUsage|not for servers|cp $scratch/authorities/no-usage.pem"
)
for case in "${refused_authorities[@]}"; do
  IFS='|' read -r what reason make <<<"$case"
  as_service_account sh -c "rm -f $gateway_folder/gateway-ca.pem && $make $gateway_folder/gateway-ca.pem"
  status=0
  said=$(timeout 60 /usr/lib/lumarkin/lumarkin-trust.sh add 2>&1) || status=$?
  check "the authority as $what: refused within the minute, naming it ($reason)" \
    bash -c '[[ $1 == 0 && $2 == *refused*"$3"* ]]' - "$status" "$said" "$reason"
  check "the authority as $what: the trusted copy, the record and the machine's store are unchanged" \
    test "$trusted_before $record_before $bundle_before" == \
    "$(md5sum <"$trusted_copy") $(cat /etc/lumarkin/trust-record) $(md5sum <"$bundle")"
done
# What the supervisor's key signs (a leaf for bank.example) is trusted by no
# program that reads the machine's store.
check "the forged authority signs a leaf for bank.example" \
  openssl verify -CAfile "$scratch/authorities/other-key.pem" "$scratch/authorities/bank.pem"
check "which the machine's store does not trust" \
  refute openssl verify -CAfile "$bundle" "$scratch/authorities/bank.pem"
fingerprint() { openssl x509 -noout -fingerprint -sha256 "$@" 2>/dev/null; }
as_service_account cp -f "$scratch/authorities/renewed.pem" "$gateway_folder/gateway-ca.pem"
check "a renewed authority of the gateway's key is trusted" /usr/lib/lumarkin/lumarkin-trust.sh add
check "its copy is the renewed certificate" \
  test "$(fingerprint -in "$trusted_copy")" == "$(fingerprint -in "$scratch/authorities/renewed.pem")"
check "and child1's NSS database has it" test "$(as child1 certutil -L -d sql:/home/child1/.pki/nssdb \
  -n "Lumarkin filter CA" -a | fingerprint)" == "$(fingerprint -in "$scratch/authorities/renewed.pem")"
as_service_account cp -f "$gateway_folder/kept-ca.pem" "$gateway_folder/gateway-ca.pem"
as_service_account rm -f "$gateway_folder/kept-ca.pem"
check "the gateway's own authority is trusted again" /usr/lib/lumarkin/lumarkin-trust.sh add
check "its copy is the gateway's" \
  test "$(fingerprint -in "$trusted_copy")" == "$(fingerprint -in "$gateway_folder/gateway-ca.pem")"
check "the machine's store takes a leaf of the gateway's for a server" \
  openssl verify -CAfile "$bundle" -purpose sslserver "$scratch/authorities/site.pem"
check "and for nothing else (the authority's extendedKeyUsage)" \
  refute openssl verify -CAfile "$bundle" -purpose sslclient "$scratch/authorities/site.pem"

# -- The rules' check reads the schedule of the service's folder as root:
# a settings file that is no regular file of the service's, or too large, is
# not read (no wait, no memory spent) and counts as every hour without
# Internet.
as_service_account mv "$windows/LUMARKIN.INI" "$windows/LUMARKIN.INI.kept"
odd_settings=(
  "a FIFO|mkfifo"
  "a link to /dev/zero|ln -s /dev/zero"
  "a link to a file of root's|ln -s /etc/hostname"
  "a file of 2 MiB|truncate -s 2M"
)
for case in "${odd_settings[@]}"; do
  what=${case%%|*}
  as_service_account sh -c "rm -f $windows/LUMARKIN.INI && ${case#*|} $windows/LUMARKIN.INI"
  status=0
  printed=$(timeout 30 /usr/lib/lumarkin/lumarkin-rules.sh print 2>&1) || status=$?
  check "LUMARKIN.INI as $what: the rules are printed at once, saying why" \
    bash -c '[[ $1 == 0 && $2 == *"LUMARKIN.INI is not read"* ]]' - "$status" "$printed"
  check "LUMARKIN.INI as $what: its accounts have no Internet" \
    grep -q 'meta skuid @shared_uids jump refuse_internet' <<<"$printed"
done
as_service_account rm -f "$windows/LUMARKIN.INI"
as_service_account mv "$windows/LUMARKIN.INI.kept" "$windows/LUMARKIN.INI"
check "with its own settings file again: Internet as its schedule says" \
  refute grep -q 'refuse_internet$' <<<"$(/usr/lib/lumarkin/lumarkin-rules.sh print 2>&1)"

echo "== the service, as its unit runs it"
python3 "$repo/tests/supervised/dns_standin.py" 127.0.0.2 53 \
  forcesafesearch.google.com=192.0.2.77 www.google.com=192.0.2.99 >"$scratch/dns.log" 2>&1 &
dns_pid=$!
# An HTTPS site on 10.77.0.3:443 (on loopback's device, but no loopback
# address: the gateway takes a supervised account nowhere on this machine)
# with an authority of the test's own, which the service's gateway is told
# to trust as it trusts the system's roots.
mkdir -p "$scratch/web"
chmod 0755 "$scratch" "$scratch/web"
(
  cd "$scratch/web"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Supervised test authority" -keyout upstream-ca.key -out upstream-ca.pem
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=site.test" \
    -keyout site.key -out site.csr
  printf 'subjectAltName=DNS:site.test\n' >site.ext
  openssl x509 -req -in site.csr -CA upstream-ca.pem -CAkey upstream-ca.key -CAcreateserial \
    -days 2 -extfile site.ext -out site.pem
  chmod 0644 upstream-ca.pem
) >/dev/null 2>&1
install -d -m 0755 -o lumarkin -g lumarkin /run/lumarkin
# As user lumarkin with the unit's environment and umask; with "activated"
# the resolver's sockets are bound first, as lumarkin-resolver.socket
# says, and handed over as systemd does.
start_service() {
  local activation=()
  if [[ ${1:-} == activated ]]; then
    activation=(python3 "$repo/tests/supervised/listen_fds.py"
      /etc/systemd/system/lumarkin-resolver.socket --)
  fi
  (
    umask 0007
    exec env -i PATH=/usr/bin:/bin HOME=/var/lib/lumarkin WINDIR=/var/lib/lumarkin/windows \
      LUMARKIN_RUNTIME_DIR=/run/lumarkin LUMARKIN_SUPERVISED=/etc/lumarkin/supervised.conf \
      LUMARKIN_RESOLVER_PORT=53530 SSL_CERT_FILE="$scratch/web/upstream-ca.pem" \
      "${activation[@]}" setpriv --reuid=lumarkin --regid=lumarkin --init-groups -- \
      /usr/lib/lumarkin/winhold /usr/lib/lumarkin/timbrelo.exe
  ) >>"$scratch/service.log" 2>&1 &
  service_pid=$!
}
stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
}
start_service
wait_for() {
  local tries=$1
  shift
  while ((tries-- > 0)); do
    "$@" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
check "the service publishes its image at once" wait_for 200 test -f /run/lumarkin/filter.image

# A supervisor saves the options; the service takes them up by itself.
# The site is root's, on loopback's port 631 (CUPS's), the one loopback
# port the rules open to the supervised accounts whoever listens on it.
mkdir -p "$scratch/site"
chmod 0755 "$scratch" "$scratch/site"
printf '<p>a zorbleplume here</p>\n' >"$scratch/site/first.html"
printf '<p>a wobblecrank here</p>\n' >"$scratch/site/second.html"
(cd "$scratch/site" && exec python3 -m http.server 631 --bind 127.0.0.1) >/dev/null 2>&1 &
server_pid=$!
wait_for 100 curl -s -o /dev/null http://127.0.0.1:631/first.html
tls_site='import http.server, ssl, sys
server = http.server.ThreadingHTTPServer(("10.77.0.3", 443), http.server.SimpleHTTPRequestHandler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1] + "/site.pem", sys.argv[1] + "/site.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()'
ip addr add 10.77.0.3/32 dev lo
site=site.test@10.77.0.3  # static_https_fetch's NAME@ADDRESS
# Its log (a line a request) tells whether anything reached it.
(cd "$scratch/site" && exec python3 -c "$tls_site" "$scratch/web") >/dev/null 2>"$scratch/site.log" &
tls_server_pid=$!
wait_for 100 curl -s -o /dev/null --cacert "$scratch/web/upstream-ca.pem" \
  --resolve site.test:443:10.77.0.3 https://site.test/first.html
check "a supervisor saves the options" \
  as parent env WINDIR=/var/lib/lumarkin/windows "$tools/options_tool" '[zorbleplume]' blocked.test
check "the stored options are 0640, group lumarkin" \
  test "$(stat -c '%a %G' /var/lib/lumarkin/windows/VARNOSK.DAT)" == "640 lumarkin"
masked() { [[ $("$@" 2>/dev/null) == '<p>a *********** here</p>' ]]; }
unmasked() { [[ $("$@" 2>/dev/null) == '<p>a zorbleplume here</p>' ]]; }
url=http://127.0.0.1:631/first.html
saved_at=$(date +%s%N)
check "the save is taken up within a second or so" wait_for 60 masked as child1 curl -s "$url"
echo "     (taken up after $((($(date +%s%N) - saved_at) / 1000000)) ms)"

echo "== loopback: another account's proxy carries nothing"
# A CONNECT proxy another account runs on loopback, as tor, privoxy or
# squid would: it would carry a supervised account out under its own uid.
connect_proxy='import socket, threading
def pipe(source, target):
    try:
        while data := source.recv(65536):
            target.sendall(data)
    except OSError:
        pass
    target.close()
def serve(client):
    head = b""
    while b"\r\n\r\n" not in head:
        head += client.recv(4096)
    host, port = head.split()[1].decode().rsplit(":", 1)
    upstream = socket.create_connection((host, int(port)))
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pipe, args=(upstream, client)).start()
    pipe(client, upstream)
listener = socket.create_server(("127.0.0.1", 8118))
while True:
    threading.Thread(target=serve, args=(listener.accept()[0],)).start()'
as other python3 -c "$connect_proxy" >/dev/null 2>&1 &
proxy_pid=$!
through_proxy=(curl -s -m 10 -p -x http://127.0.0.1:8118 http://127.0.0.1:631/first.html)
proxy_answer() { as "$1" "${through_proxy[@]}" -o /dev/null -w '%{http_code}'; echo " $?"; }
proxy_carries() { [[ $(proxy_answer "$1") == "200 0" ]]; }
check "the proxy carries another account" wait_for 100 proxy_carries other
proxy_refuses() { [[ $(proxy_answer "$1") == "000 "[1-9]* ]]; }
check "but nothing of a supervised account's: it is refused" proxy_refuses child1
check "nor of its static program" \
  test "$(as child1 "$probes/net_probe_static" tcp 127.0.0.1 8118 2>/dev/null)" == reset
kill "$proxy_pid"
wait "$proxy_pid" 2>/dev/null || true
# The supervised account's own server on loopback is its own business.
as child1 python3 -m http.server 8000 --bind 127.0.0.1 --directory "$scratch/site" >/dev/null 2>&1 &
own_server=$!
check "a supervised account's own loopback server works for it" \
  wait_for 100 masked as child1 curl -s http://127.0.0.1:8000/first.html
own_server_carries() { [[ $(as "$1" "$probes/net_probe_static" tcp 127.0.0.1 8000 2>/dev/null) == "$2" ]]; }
check "and another account, not supervised (child2 is not yet)" own_server_carries child2 connected

echo "== the supervisor's view"
# What the service has in force, as its supervisors' configuration program
# reads it: the engine's status in the service's Windows directory, which
# the group reads and others do not, naming the supervised account. The
# window the menu entry opens, as the parent, shows it and starts no
# launcher of the parent's (one would run as the parent on the service's
# folder, and the page would describe it).
status_file=/var/lib/lumarkin/windows/filter.status
check "the service's status names its account, for its supervisors" \
  as parent grep -qx "account $(id -u child1) child1" "$status_file"
check "... as the service, with its image in force" \
  as parent bash -c 'grep -qx "service 1" "$1" && grep -Eqx "generation [1-9][0-9]*" "$1"' - \
  "$status_file"
check "... and not for others" refute as other cat "$status_file"
as_background parent env QT_QPA_PLATFORM=offscreen LUMARKIN_BENCH_REPORT_SHOWN=1 \
  WINDIR=/var/lib/lumarkin/windows /usr/lib/lumarkin/queldar.exe 2>"$scratch/queldar.log"
queldar_pid=$!
check "the window opens for the parent" \
  wait_for 400 grep -q "queldar: window shown" "$scratch/queldar.log"
check "... and starts no launcher of the parent's" refute pgrep -u parent timbrelo.exe
kill "$queldar_pid" 2>/dev/null || true
wait "$queldar_pid" 2>/dev/null || true

echo "== names"
# What the supervised accounts ask any name server goes to the service's
# resolver; a statically linked program cannot help it.
answer() { "$@" 2>/dev/null | sed -n 's/^rcode //p'; }
# A listed host's name leads to the block page's address, which only the
# gateway answers (on the ports of the web, with the page).
blocked_address=203.0.113.251
blocked_answer() { "$@" 2>/dev/null | grep -qx "addresses $blocked_address"; }
check "a listed host leads to the block page's address, for a static program too" \
  blocked_answer as child1 "$probes/net_probe_static" dns udp 127.0.0.53 53 www.blocked.test
check "the same over TCP" \
  blocked_answer as child1 "$probes/net_probe_static" dns tcp 127.0.0.53 53 blocked.test
check "a DNS-over-HTTPS service is no such name" \
  test "$(answer as child1 "$probes/net_probe_static" dns udp 127.0.0.53 53 dns.google)" == 3
check "DNS over TLS is refused at once" \
  test "$(as child1 "$probes/net_probe_static" tcp 127.0.0.53 853 2>/dev/null)" == refused
check "another account's names are not touched" \
  refute blocked_answer as other "$probes/net_probe_static" dns udp 127.0.0.53 53 blocked.test
outcome() { "$@" 2>/dev/null | head -1; }
check "another account cannot ask the resolver's port itself" \
  test "$(outcome as other "$probes/net_probe_static" dns udp 127.0.0.1 53530 blocked.test)" == "no answer"
check "nor can a supervised account, but through port 53" \
  test "$(outcome as child1 "$probes/net_probe_static" dns udp 127.0.0.1 53530 blocked.test)" == "no answer"
check "root can" blocked_answer "$probes/net_probe_static" dns udp 127.0.0.1 53530 blocked.test

# Saves while another account keeps trying to bind the resolver's port and a
# child keeps asking for names: the port is never free, every answer is the
# resolver's own.
generation() { od -An -tu8 -j8 -N8 /run/lumarkin/filter.control | tr -d ' '; }
generation_above() { (($(generation) > $1)); }
answers_all() {
  local good bad
  good=$(grep -c "^addresses $blocked_address\$" "$1" || true)
  bad=$(grep -cvE "^(id |rcode 0\$|addresses $blocked_address\$|bytes )" "$1" || true)
  ((good >= 5 && bad == 0))
}
only_squatted() {
  cat "$1"
  [[ $(cat "$1") == squatting ]]
}
holds_port_across_saves() {
  local what=$1 squatter asker i before saves=0
  as_background other "$probes/net_probe_static" squat 53530 120 >"$scratch/squat.out" 2>&1
  squatter=$!
  as_background child1 sh -c \
    "while :; do $probes/net_probe_static dns udp 127.0.0.53 53 www.blocked.test; done" \
    >"$scratch/asked.out" 2>/dev/null
  asker=$!
  wait_for 100 grep -q squatting "$scratch/squat.out"
  for i in 1 2 3 4 5 6; do
    before=$(generation)
    as parent env WINDIR=/var/lib/lumarkin/windows "$tools/options_tool" '[zorbleplume]' blocked.test &&
      wait_for 200 generation_above "$before" && saves=$((saves + 1))
  done
  kill "$squatter" "$asker" 2>/dev/null || true
  wait "$squatter" "$asker" 2>/dev/null || true
  check "$what: six saves taken up" test "$saves" == 6
  check "$what: no other account took the resolver's port" only_squatted "$scratch/squat.out"
  check "$what: the children's names were answered throughout" answers_all "$scratch/asked.out"
  echo "     ($(grep -c "^addresses $blocked_address\$" "$scratch/asked.out" || true) answered by the resolver," \
    "$(grep -cvE "^(id |rcode 0\$|addresses $blocked_address\$|bytes )" "$scratch/asked.out" || true) otherwise)"
  grep -vE "^(id |rcode 0\$|addresses $blocked_address\$|bytes )" "$scratch/asked.out" | sort | uniq -c | head -5 |
    sed 's/^/     otherwise: /' || true
}
holds_port_across_saves "the resolver's own sockets"

echo "== SafeSearch and subscribed lists"
addresses() { "$@" 2>/dev/null | sed -n 's/^addresses //p'; }
check "Google answers its SafeSearch address, for a static program too" \
  test "$(addresses as child1 "$probes/net_probe_static" dns udp 127.0.0.53 53 www.google.com)" \
  == 192.0.2.77
safe_lookup='import socket; print(socket.getaddrinfo("www.google.com", 80, socket.AF_INET)[0][4][0])'
check "and to a supervised program's own look-up" \
  test "$(as child1 python3 -c "$safe_lookup" 2>/dev/null)" == 192.0.2.77
check "another account gets Google as it is" \
  test "$(as other python3 -c "$safe_lookup" 2>/dev/null)" == 192.0.2.99
# A supervisor subscribes a list; the service takes it up by itself.
mkdir -p "$scratch/lists"
printf '# family\nlisted.test\n0.0.0.0 other-listed.test\n' >"$scratch/lists/family.txt"
chmod 0755 "$scratch/lists"
chmod 0644 "$scratch/lists/family.txt"
check "a supervisor subscribes a list" as parent sh -c "printf '%s\r\n' '[Lists]' 'Count=1' \
  '[List 1]' 'Name=Family' 'Source=$scratch/lists/family.txt' 'Level=1' \
  >>/var/lib/lumarkin/windows/LUMARKIN.INI"
listed_refused() {
  blocked_answer as child1 "$probes/net_probe_static" dns udp 127.0.0.53 53 www.listed.test
}
check "a name of the list leads to the block page's address, for a static program too" \
  wait_for 200 listed_refused
# What a program's own look-up of a name finds, as an account: "resolved"
# or "no such host".
looked_up() {
  as "$1" python3 -c 'import socket, sys
try:
    socket.getaddrinfo(sys.argv[1], 80)
    print("resolved")
except socket.gaierror:
    print("no such host")' "$2" 2>/dev/null
}
check "a supervised program's look-up of it finds the block page's address" \
  test "$(looked_up child1 other-listed.test)" == "resolved"
# There, HTTPS gets the page from the gateway, for a program without the
# module too; the listed host is never reached; other ports lead nowhere.
ip addr add "$blocked_address/32" dev lo
block_page() {
  local page
  page=$(as child1 "$tools/static_https_fetch" "www.listed.test@$blocked_address" /page.html 2>/dev/null)
  [[ $page == *"refused <b>www.listed.test</b>"* && $page == *"&ldquo;Family&rdquo;"* ]]
}
check "an HTTPS fetch of the listed name shows the block page" block_page
check "another port there is refused" \
  test "$(as child1 "$probes/net_probe_static" tcp "$blocked_address" 8443 2>/dev/null)" == refused
check "the hit is logged, naming the list" \
  wait_for 40 grep -q 'host list "Family: other-listed.test"' /var/lib/lumarkin/windows/FILT.LOG
check "the list's status is written" \
  wait_for 40 grep -q '^Names=2' /var/lib/lumarkin/windows/LISTSTAT.INI

echo "== who is filtered"
cp /usr/bin/curl "$scratch/setuid-curl"
chmod 4755 "$scratch/setuid-curl"
cp /usr/bin/curl "$scratch/capable-curl"
setcap cap_net_bind_service+ep "$scratch/capable-curl"
loader=$(readlink -f /lib64/ld-linux-x86-64.so.2)
check "root: inert" unmasked curl -s "$url"
check "another uid: inert" unmasked as other curl -s "$url"
check "a supervised uid: filtered" masked as child1 curl -s "$url"
check "a setuid program: inert" unmasked as child1 "$scratch/setuid-curl" -s "$url"
check "a program with file capabilities: inert" unmasked as child1 "$scratch/capable-curl" -s "$url"
check "with LD_PRELOAD emptied: filtered" masked as child1 env LD_PRELOAD= curl -s "$url"
check "the loader run directly: filtered" masked as child1 "$loader" /usr/bin/curl -s "$url"
if as child1 unshare -U -r true 2>/dev/null; then
  check "inside a user namespace: filtered" masked as child1 unshare -U -r curl -s "$url"
  # Without a map every uid shows as the overflow uid: the real one cannot be
  # told, and any may be a supervised account's.
  check "inside a user namespace without a map: filtered" masked as child1 unshare -U curl -s "$url"
  check "another uid inside one: filtered too" masked as other unshare -U curl -s "$url"
  check "inside a user namespace with /proc hidden: filtered" \
    masked as child1 unshare -U -r -m sh -c 'mount -t tmpfs none /proc && exec curl -s "$1"' - "$url"
else
  echo "skip inside a user namespace: unprivileged user namespaces are off here"
fi
# A library preloaded ahead of the module takes the calls it stands in front
# of: such a program, and all it starts, gets no Internet sockets, and says
# why once.
refused() {
  local output status=0
  output=$("$@" 2>&1) || status=$?
  [[ $status -ne 0 && $output != *zorbleplume* && $output == *"loaded ahead of the Lumarkin filter"* ]]
}
for ahead in libc.so.6 libssl.so.3 libnspr4.so "libc.so.6 libnspr4.so"; do
  check "with $ahead preloaded ahead: no Internet" \
    refused as child1 env LD_PRELOAD="$ahead" curl -sS "$url"
done
check "with the loader told to preload the C library: no Internet" \
  refused as child1 "$loader" --preload libc.so.6 /usr/bin/curl -sS "$url"
check "nor for what such a program starts without it" \
  refused as child1 env LD_PRELOAD=libc.so.6 sh -c 'unset LD_PRELOAD; exec curl -sS "$1"' - "$url"
check "Unix sockets still work there" \
  as child1 env LD_PRELOAD=libc.so.6 python3 -c 'import socket; socket.socketpair()'
check "a preloaded library that takes none of its calls: filtered" \
  masked as child1 env LD_PRELOAD=libz.so.1 curl -s "$url"
check "another uid with the C library ahead: inert" \
  unmasked as other env LD_PRELOAD=libc.so.6 curl -s "$url"

echo "== user namespaces turned off"
# A user namespace lets a supervised account mount over the preload file
# for what it starts there. supervise.sh can turn them off; the test does it
# in a user namespace of its own, where every uid is itself, so that the
# setting holds below it and the machine's stays as it is. A kernel whose
# setting is the machine's alone (Debian's unprivileged_userns_clone) is
# not tried.
escape() { unshare -U -r -m sh -c 'mount --bind /dev/null /etc/ld.so.preload && exec curl -s "$1"' - "$url"; }
if ! as child1 unshare -U -r true 2>/dev/null || [[ -e /proc/sys/kernel/unprivileged_userns_clone ||
  -e /proc/sys/kernel/apparmor_restrict_unprivileged_userns ]]; then
  echo "skip user namespaces: off already, or a setting of the machine's own"
else
  check "with user namespaces, a mount over the preload file: out of reach" \
    unmasked as child1 bash -c "$(declare -f escape); url=$url; escape"
  unshare --user -- sleep infinity &
  holder=$!
  own_namespace=$(readlink "/proc/$$/ns/user")
  apart() {
    local theirs
    theirs=$(readlink "/proc/$1/ns/user") && [[ -n $theirs && $theirs != "$own_namespace" ]]
  }
  wait_for 200 apart "$holder"
  echo "0 0 4294967295" >/proc/$holder/uid_map
  echo "0 0 4294967295" >/proc/$holder/gid_map
  inside() { nsenter --user --target "$holder" -- "$@"; }
  as_inside() { inside setpriv --reuid="$1" --regid="$1" --init-groups -- env -i PATH=/usr/bin:/bin "${@:2}"; }
  check "turn them off" inside "${supervise[@]}" user-namespaces off
  check "the setting holds after a restart" grep -qx 'user.max_user_namespaces = 0' \
    /etc/sysctl.d/60-lumarkin-user-namespaces.conf
  check "status says so" bash -c '[[ $("$@") == *"user namespaces: off"* ]]' - "${supervise[@]}" status
  check "a supervised account makes none" refute as_inside child1 unshare -U -r true
  check "so no mount over the preload file" refute as_inside child1 bash -c "$(declare -f escape); url=$url; escape"
  check "and is filtered" masked as_inside child1 curl -s "$url"
  check "turn them on" inside "${supervise[@]}" user-namespaces on
  check "as before" as_inside child1 unshare -U -r true
  check "no setting left" test ! -e /etc/sysctl.d/60-lumarkin-user-namespaces.conf
  kill "$holder"
fi
check "a statically linked program: out of reach" \
  unmasked as child1 "$tools/static_fetch" 631 /first.html
check "a statically linked HTTPS client: filtered by the gateway" \
  masked as child1 "$tools/static_https_fetch" "$site" /first.html
issuer=$(as child1 "$tools/static_https_fetch" "$site" /first.html 2>&1 >/dev/null || true)
check "and it accepted the gateway's certificate" \
  bash -c '[[ $1 == "issuer: Lumarkin filter CA"* ]]' - "$issuer"
check "another uid's HTTPS: untouched" \
  unmasked as other "$tools/static_https_fetch" "$site" /first.html "$scratch/web/upstream-ca.pem"
check "an unsupervised child before being added: inert" unmasked as child2 curl -s "$url"
check "add child2" "${supervise[@]}" add child2
before_restart=$(generation)
stop_service
# From here on as systemd runs it, with the resolver's sockets handed over.
# The image of the engine that ended stays in force until the new one
# publishes its own.
start_service activated
check "the restarted service publishes its own image" wait_for 400 generation_above "$before_restart"
check "child2 once added: filtered" wait_for 100 masked as child2 curl -s "$url"
check "but not child1's own loopback server: the accounts are kept apart" \
  own_server_carries child2 reset
kill "$own_server"
wait "$own_server" 2>/dev/null || true
check "the service answers DNS on the sockets handed over" \
  wait_for 100 blocked_answer as child1 "$probes/net_probe_static" dns udp 127.0.0.53 53 blocked.test
holds_port_across_saves "the sockets handed over"

echo "== what a supervised uid cannot do"
log=/var/lib/lumarkin/windows/FILT.LOG
options=/var/lib/lumarkin/windows/VARNOSK.DAT
check "the violation was logged" wait_for 40 grep -q "zorbleplume" "$log"
check "the log is 0660, group lumarkin" test "$(stat -c '%a %G' "$log")" == "660 lumarkin"
# The log as the configuration program of an earlier version left it when a
# supervisor's first deed was a wrong password: the supervisor's, 0644
# (the desktop's umask). The service mends it at its next violation,
# keeping every line, and the line gets in.
logged_lines() { grep -c zorbleplume "$log"; }
lines_before=$(logged_lines)
as parent sh -c 'umask 022 && cat "$1" >"$1.old" && mv "$1.old" "$1"' - "$log"
check "a log made by a supervisor under umask 022 is 0644" \
  test "$(stat -c '%a %U' "$log")" == "644 parent"
as child1 curl -s "$url" >/dev/null 2>&1 || true
check "the service mends it and appends its line" \
  wait_for 100 bash -c '(($(grep -c zorbleplume "$1") > $2))' - "$log" "$lines_before"
check "the mended log is the service's, 0660, group lumarkin" \
  test "$(stat -c '%a %U:%G' "$log")" == "660 lumarkin:lumarkin"
check "read the options" refute as child1 cat "$options"
check "write the options" refute as child1 sh -c ": >>$options"
check "delete the options" refute as child1 rm -f "$options"
check "rename the options" refute as child1 mv "$options" /tmp/x
check "read the log" refute as child1 cat "$log"
check "write the log" refute as child1 sh -c ": >>$log"
check "delete the log" refute as child1 rm -f "$log"
check "rename the log" refute as child1 mv "$log" /tmp/y
check "rename the folder" refute as child1 mv /var/lib/lumarkin/windows /tmp/z
check "list the folder" refute as child1 ls /var/lib/lumarkin/windows
check "put a file in the folder" refute as child1 touch /var/lib/lumarkin/windows/VARNOSK.DAT.new
check "replace the image" refute as child1 sh -c ": >/run/lumarkin/filter.image"
reports=(/usr/bin/python3 "$repo/tests/supervised/reports.py")
as child1 "${reports[@]}" forge '[zorbleplume]' forged || true
as other "${reports[@]}" forge '[zorbleplume]' outsider || true
check "a forged report is logged under the sender's real uid, at its entry's own level" \
  wait_for 100 grep -q "spoofer (pid [0-9]*, user child1, uid $(uid child1)): phrase \"\[zorbleplume\]\" level 1, seen \"forged\", censor+log" "$log"
check "a report from an unsupervised uid is not logged" refute grep -q outsider "$log"

echo "== the policy exported"
check "export-policy writes a policy that reads back" \
  "${supervise[@]}" export-policy "$scratch/exported"
check "its options are the service's group's alone" \
  test "$(stat -c '%a %U:%G' "$scratch/exported/options.ini")" == "640 root:lumarkin"
mkdir -m 1777 "$scratch/shared"
printf 'kept\n' >"$scratch/planted-target"
ln -s "$scratch/planted-target" "$scratch/shared/options.ini"
check "a folder others can write in is refused" refute "${supervise[@]}" export-policy "$scratch/shared"
check "and the link planted there led nowhere" \
  test "$(stat -c '%U:%G' "$scratch/planted-target"):$(cat "$scratch/planted-target")" == "root:root:kept"
check "the folder exported to is not noted as the install's" \
  refute grep -qxF "$scratch/exported" /etc/lumarkin/created-folders
# A child owns a folder above the one named and has swapped in a link to
# its own home: root writes nothing there, and says where the way is not
# root's.
install -d -m 0755 -o child1 -g child1 "$scratch/kid"
as child1 ln -s /home/child1 "$scratch/kid/room"
exported=$("${supervise[@]}" export-policy "$scratch/kid/room/policy" 2>&1) && refused=no || refused=yes
check "a folder reached through a child's folder is refused" test "$refused" == yes
check "and the child's folder is named" \
  grep -qF "$scratch/kid: uid $(uid child1)'s, not root's" <<<"$exported"
check "nothing was made or written in the child's home" test ! -e /home/child1/policy
check "nor noted as the install's" refute grep -qF "$scratch/kid" /etc/lumarkin/created-folders

echo "== profiles"
check "a name that is no profile's is refused" refute "${supervise[@]}" add --profile Teen child2
check "child2 moves to the profile teen" "${supervise[@]}" add --profile teen child2
check "the list names its profile" grep -qx "uid $(uid child2) teen" /etc/lumarkin/supervised.conf
check "child1 stays in the shared profile" grep -qx "uid $(uid child1)" /etc/lumarkin/supervised.conf
teen=/var/lib/lumarkin/profiles/teen
check "the profile's Windows directory is lumarkin:lumarkin 2770" \
  test "$(stat -c '%U:%G %a' "$teen")" == "lumarkin:lumarkin 2770"
teen_ports=/etc/lumarkin/profiles/teen.conf
teen_resolver=$(sed -n 's/^LUMARKIN_RESOLVER_PORT=//p' "$teen_ports" 2>/dev/null || true)
teen_gateway=$(sed -n 's/^LUMARKIN_GATEWAY_PORT=//p' "$teen_ports" 2>/dev/null || true)
check "the profile has ports of its own" \
  bash -c '[[ $1 =~ ^[0-9]+$ && $2 =~ ^[0-9]+$ && $1 != 53530 && $2 != 53531 ]]' - "$teen_resolver" "$teen_gateway"
check "the menu opens the configuration program on the profile" \
  grep -qx "Exec=env -u LD_PRELOAD WINDIR=$teen LUMARKIN_PROFILE=teen /usr/lib/lumarkin/queldar.exe" \
  /usr/share/applications/lumarkin-supervisor-teen.desktop
check "the shared profile's menu entry stays" test -f /usr/share/applications/lumarkin-supervisor.desktop
check "status names the profile" \
  bash -c '[[ $("$@") == *"child2 ("*"), profile teen"* ]]' - "${supervise[@]}" status
check "SafeSearch is on in the profile's own settings" grep -q '^Google=1' "$teen/LUMARKIN.INI"
check "the profile's first options log every level" logs_every_level "$teen"
teen_socket=/etc/systemd/system/lumarkin-resolver@teen.socket.d/port.conf
check "the profile's resolver socket unit is told its port" \
  bash -c '[[ $(grep -c "^Listen[A-Za-z]*=.*:$2\$" "$1") == 4 ]]' - "$teen_socket" "$teen_resolver"
check "the template units are well formed" \
  bash -c 'cp /etc/systemd/system/lumarkin@.service "$1/lumarkin@teen.service" &&
           cat /etc/systemd/system/lumarkin-resolver@.socket "$2" >"$1/lumarkin-resolver@teen.socket" &&
           systemd-analyze verify "$1/lumarkin@teen.service" "$1/lumarkin-resolver@teen.socket"' \
  - "$scratch" "$teen_socket"
# The profile's service, as its unit runs it, its resolver's sockets handed
# over as lumarkin-resolver@teen.socket and its drop-in say.
install -d -m 0755 /run/lumarkin-profiles
install -d -m 0755 -o lumarkin -g lumarkin /run/lumarkin-profiles/teen
(
  umask 0007
  exec env -i PATH=/usr/bin:/bin \
    HOME=/var/lib/lumarkin WINDIR="$teen" LUMARKIN_RUNTIME_DIR=/run/lumarkin-profiles/teen \
    LUMARKIN_SUPERVISED=/etc/lumarkin/supervised.conf LUMARKIN_PROFILE=teen \
    LUMARKIN_GATEWAY_AUTHORITY=/var/lib/lumarkin/windows/gateway \
    LUMARKIN_RESOLVER_PORT="$teen_resolver" LUMARKIN_GATEWAY_PORT="$teen_gateway" \
    SSL_CERT_FILE="$scratch/web/upstream-ca.pem" \
    python3 "$repo/tests/supervised/listen_fds.py" /etc/systemd/system/lumarkin-resolver@.socket \
    "$teen_socket" -- setpriv --reuid=lumarkin --regid=lumarkin --init-groups -- \
    /usr/lib/lumarkin/winhold /usr/lib/lumarkin/timbrelo.exe
) >"$scratch/teen-service.log" 2>&1 &
teen_pid=$!
check "the profile's service publishes its own image" \
  wait_for 200 test -f /run/lumarkin-profiles/teen/filter.image
check "a supervisor saves the profile's options" \
  as parent env WINDIR="$teen" "$tools/options_tool" '[wobblecrank]' teenblocked.test
second=http://127.0.0.1:631/second.html
masked_second() { [[ $("$@" 2>/dev/null) == '<p>a *********** here</p>' ]]; }
unmasked_second() { [[ $("$@" 2>/dev/null) == '<p>a wobblecrank here</p>' ]]; }
check "child2 follows the profile's list" wait_for 60 masked_second as child2 curl -s "$second"
check "and not the shared one" unmasked as child2 curl -s "$url"
check "child1 follows the shared list" masked as child1 curl -s "$url"
check "and not the profile's" unmasked_second as child1 curl -s "$second"
if as child2 unshare -U -r true 2>/dev/null; then
  # Without a map the uid cannot be told, and the accounts' profiles differ
  # now: no image is known to be the program's own, and it fails closed.
  no_map_refused() {
    local output status=0
    output=$("$@" 2>&1) || status=$?
    [[ $status -ne 0 && $output != *wobblecrank* && $output == *"cannot tell whose program"* ]]
  }
  check "child2 in a user namespace without a map: no Internet" \
    no_map_refused as child2 unshare -U curl -sS "$second"
  check "with a map: the profile's image" masked_second as child2 unshare -U -r curl -s "$second"
fi
# The profile's resolver takes up the save in the same reload as the image
# the module follows, but may answer by it a moment after curl saw it.
teen_blocked_refused() {
  blocked_answer as child2 "$probes/net_probe_static" dns udp 127.0.0.53 53 www.teenblocked.test
}
check "the profile's resolver refuses the profile's host to child2" wait_for 100 teen_blocked_refused
check "and not the shared one's" \
  refute blocked_answer as child2 "$probes/net_probe_static" dns udp 127.0.0.53 53 blocked.test
check "the shared resolver refuses the shared host to child1" \
  blocked_answer as child1 "$probes/net_probe_static" dns udp 127.0.0.53 53 blocked.test
check "and not the profile's" \
  refute blocked_answer as child1 "$probes/net_probe_static" dns udp 127.0.0.53 53 teenblocked.test
check "another account cannot ask the profile's resolver port itself" \
  test "$(outcome as other "$probes/net_probe_static" dns udp 127.0.0.1 "$teen_resolver" teenblocked.test)" == "no answer"
check "nor can a child of another profile" \
  test "$(outcome as child1 "$probes/net_probe_static" dns udp 127.0.0.1 "$teen_resolver" teenblocked.test)" == "no answer"
check "nor the profile's child, but through port 53" \
  test "$(outcome as child2 "$probes/net_probe_static" dns udp 127.0.0.1 "$teen_resolver" teenblocked.test)" == "no answer"
# The port was bound before the service started: only the sockets handed
# over can answer.
check "root can, answered on the sockets handed over" \
  blocked_answer "$probes/net_probe_static" dns udp 127.0.0.1 "$teen_resolver" teenblocked.test
as_background other "$probes/net_probe_static" squat "$teen_resolver" 1 >"$scratch/teen-squat.out" 2>&1
wait $!
check "another account cannot take the profile's resolver port" only_squatted "$scratch/teen-squat.out"
# Its SafeSearch answer needs the test's name server upstream, which a loaded
# machine may keep past one probe's two seconds.
teen_safe_search() {
  test "$(addresses as child2 "$probes/net_probe_static" dns udp 127.0.0.53 53 www.google.com)" \
    == 192.0.2.77
}
check "the profile's SafeSearch: Google answers its SafeSearch address to child2" \
  wait_for 20 teen_safe_search
# A list subscribed in the profile only. Its name is also in /etc/hosts, so
# that a program's own look-up never asks a resolver: only the sockets
# module, with the profile's host set, can refuse it.
cp -p /etc/hosts "$scratch/hosts"
printf '127.0.0.1 teenlisted.test\n' >>/etc/hosts
printf 'teenlisted.test\n' >"$scratch/lists/teen.txt"
chmod 0644 "$scratch/lists/teen.txt"
check "a supervisor subscribes a list for the profile" as parent sh -c "printf '%s\r\n' '[Lists]' \
  'Count=1' '[List 1]' 'Name=Teen' 'Source=$scratch/lists/teen.txt' 'Level=1' >>$teen/LUMARKIN.INI"
teen_listed_refused() {
  blocked_answer as child2 "$probes/net_probe_static" dns udp 127.0.0.53 53 www.teenlisted.test
}
check "the profile's resolver refuses a name of its list to child2" wait_for 200 teen_listed_refused
check "the shared resolver does not refuse it to child1" \
  refute blocked_answer as child1 "$probes/net_probe_static" dns udp 127.0.0.53 53 www.teenlisted.test
check "the profile's host set is in its runtime folder" test -f /run/lumarkin-profiles/teen/filter.hosts
# The look-up finds it; what the module does with the connection tells.
teen_fetched() {
  test "$(as "$1" python3 -c 'import urllib.error, urllib.request
try:
    print(urllib.request.urlopen("http://teenlisted.test:631/first.html", timeout=10).status)
except urllib.error.HTTPError as e:
    print(e.code)' 2>/dev/null)" == "$2"
}
check "the module gives child2 the block page for it (the profile's host set)" \
  wait_for 100 teen_fetched child2 403
check "and not child1" teen_fetched child1 200
check "the hit goes to the profile's log, naming its list" \
  wait_for 40 grep -q 'host list "Teen: teenlisted.test"' "$teen/FILT.LOG"
cp -p "$scratch/hosts" /etc/hosts
check "a statically linked HTTPS client of the profile: filtered by its gateway" \
  masked_second as child2 "$tools/static_https_fetch" "$site" /second.html
check "the profile's violations go to its own log" \
  wait_for 40 grep -q "wobblecrank" "$teen/FILT.LOG"
check "and not to the shared one" refute grep -q "wobblecrank" "$log"

echo "== no Internet in the rules"
# An address outside loopback's, served in the namespace (on its loopback
# device: the rules go by the address), on mail's ports, which the rules
# leave open by default (every other port is refused).
ip addr add 10.77.0.1/32 dev lo
(cd "$scratch/site" && exec python3 -m http.server 587 --bind 10.77.0.1) >/dev/null 2>&1 &
far_server_pid=$!
wait_for 100 curl -s -o /dev/null http://10.77.0.1:587/first.html
connects() { [[ $("$@" 2>/dev/null) == connected ]]; }
check "before: child2's static program connects" connects as child2 "$probes/net_probe_static" tcp 10.77.0.1 587
# Connections open before the hour: a server that takes what it is sent;
# child2's static program and another account's send it a byte every 10 ms.
python3 -c 'import socket, threading
server = socket.create_server(("10.77.0.1", 465))
def drain(connection):
    try:
        while connection.recv(4096):
            pass
    except OSError:
        pass
while True:
    threading.Thread(target=drain, args=(server.accept()[0],), daemon=True).start()' \
  >/dev/null 2>&1 &
holder_pid=$!
wait_for 100 connects as other "$probes/net_probe_static" tcp 10.77.0.1 465
as_background child2 "$probes/net_probe_static" hold 10.77.0.1 465 10 >"$scratch/held-child2.out" 2>&1
held_child2=$!
as_background other "$probes/net_probe_static" hold 10.77.0.1 465 3 >"$scratch/held-other.out" 2>&1
held_other=$!
wait_for 100 grep -q connected "$scratch/held-child2.out"
wait_for 100 grep -q connected "$scratch/held-other.out"
cp "$teen/LUMARKIN.INI" "$scratch/teen.ini"
printf '[Schedules]\r\nNoInternet=FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF\r\n' >"$teen/LUMARKIN.INI"
# The check's nft, timed: the rules are in force once it returns, not
# before it starts.
cat >"$scratch/timed-nft" <<'EOF'
#!/bin/sh
date +%s%N >"$(dirname "$0")/nft-started"
nft "$@"
status=$?
date +%s%N >"$(dirname "$0")/nft-returned"
exit $status
EOF
chmod 0755 "$scratch/timed-nft"
ensured=$(NFT="$scratch/timed-nft" /usr/lib/lumarkin/lumarkin-rules.sh ensure 2>&1 || true)
check "the rules' check takes up the schedule" bash -c '[[ $1 == *reloaded* ]]' - "$ensured"
wait "$held_child2" "$held_other" 2>/dev/null || true
cut_at=$(sed -n 's/^cut at //p' "$scratch/held-child2.out")
check "child2's static program's open connection is cut" test -n "$cut_at"
check "another account's open connection stays" grep -qx open "$scratch/held-other.out"
if [[ -n $cut_at ]]; then
  nft_started=$(cat "$scratch/nft-started")
  nft_returned=$(cat "$scratch/nft-returned")
  echo "     (the open connection cut $(((cut_at * 1000 - nft_started) / 1000)) us after nft began" \
    "loading the rules, $(((cut_at * 1000 - nft_returned) / 1000)) us after it returned;" \
    "it sends every 10 ms)"
fi
check "in its hours with no Internet child2's static program is refused" \
  test "$(as child2 "$probes/net_probe_static" tcp 10.77.0.1 587 2>/dev/null)" == refused
check "and its UDP too" \
  test "$(as child2 "$probes/net_probe_static" udp 10.77.0.1 587 2>/dev/null)" == refused
check "the open loopback port stays reachable" connects as child2 "$probes/net_probe_static" tcp 127.0.0.1 631
# Its names go to its resolver still, which asks no upstream (DNS carries
# nothing out in those hours) and answers every name with the block page's
# address: there the web, and only the web, goes to the profile's gateway,
# which connects nowhere and shows the page that says the Internet is off.
asked_upstream() { grep -c '^asked ' "$scratch/dns.log" || true; }
site_requests() { wc -l <"$scratch/site.log"; }
upstream_before="$(asked_upstream) $(site_requests)"
teen_offline_answer() {
  blocked_answer as child2 "$probes/net_probe_static" dns udp 10.77.0.1 53 "$1"
}
check "names lead to the block page's address" wait_for 100 teen_offline_answer www.example.org
check "every name" teen_offline_answer site.test
check "a DNS-over-HTTPS service is still no such name" \
  test "$(answer as child2 "$probes/net_probe_static" dns udp 10.77.0.1 53 dns.google)" == 3
# HTTPS to an ordinary name, its address looked up first: the gateway's
# page on a certificate of the gateway's authority (which the system's store
# trusts), for a program without the module and for one with it.
offline_page() {
  [[ $1 == *"No Internet at this hour"* && $1 == *"refused <b>site.test</b>: the Internet is off at this hour"* ]]
}
static_offline_page() {
  local address page
  address=$(addresses as child2 "$probes/net_probe_static" dns udp 10.77.0.1 53 site.test)
  page=$(as child2 "$tools/static_https_fetch" "site.test@$address" /first.html 2>"$scratch/offline-fetch.err")
  offline_page "$page" && grep -q "^issuer: Lumarkin filter CA" "$scratch/offline-fetch.err"
}
check "a static program's HTTPS to an ordinary name gets the page from the gateway" \
  wait_for 40 static_offline_page
module_offline_page() {
  offline_page "$(as child2 python3 -c 'import urllib.error, urllib.request
try:
    urllib.request.urlopen("https://site.test/first.html", timeout=10)
except urllib.error.HTTPError as e:
    print(e.code, e.read().decode())' 2>&1)"
}
check "and so does a program with the module (Python's HTTPS)" module_offline_page
check "another port there is refused" \
  test "$(as child2 "$probes/net_probe_static" tcp "$blocked_address" 8443 2>/dev/null)" == refused
check "a datagram there is refused (QUIC)" \
  test "$(as child2 "$probes/net_probe_static" udp "$blocked_address" 443 2>/dev/null)" == refused
check "the site's own address is refused" \
  refute as child2 "$tools/static_https_fetch" "$site" /first.html "$scratch/web/upstream-ca.pem"
check "the name server and the site heard nothing of it" \
  test "$(asked_upstream) $(site_requests)" == "$upstream_before"
check "child1, of another profile, connects" connects as child1 "$probes/net_probe_static" tcp 10.77.0.1 587
check "another account connects" connects as other "$probes/net_probe_static" tcp 10.77.0.1 587
# The rules as printed for a schedule of some hours: spans of time.
printf '[Schedules]\r\nNoInternet=000000 000000 000000 000000 000000 000000 FF0000\r\n' >"$teen/LUMARKIN.INI"
check "some hours are spans of absolute time" \
  bash -c '[[ $(/usr/lib/lumarkin/lumarkin-rules.sh print) == *"@profile_teen_uids meta time { "*" } jump refuse_internet"* ]]'
cp "$scratch/teen.ini" "$teen/LUMARKIN.INI"
ensured=$(/usr/lib/lumarkin/lumarkin-rules.sh ensure 2>&1 || true)
check "without the schedule child2's static program connects again" \
  connects as child2 "$probes/net_probe_static" tcp 10.77.0.1 587
kill "$far_server_pid" "$holder_pid" 2>/dev/null || true

echo "== the gateway is no relay"
# Servers the gateway must not take a supervised account to, in the
# namespace: a page with the phrase on another host, a DNS-over-HTTPS
# address, ports 22 and 853, IPv6 443; each says "banner" to whoever
# connects. A holder on 10.77.0.5:80 takes what it is sent (over HTTP: the
# gateway takes nothing else to port 80).
ip addr add 10.77.0.5/32 dev lo
ip addr add 1.1.1.1/32 dev lo
ip -6 addr add fd00::5/128 dev lo nodad 2>/dev/null || echo "     (no IPv6 here: its case is tried without a server)"
(cd "$scratch/site" && exec python3 -m http.server 8090 --bind 10.77.0.5) >/dev/null 2>&1 &
relay_page_pid=$!
python3 -c 'import socket, threading
def serve(server):
    while True:
        connection = server.accept()[0]
        try:
            connection.sendall(b"banner\n")
            while connection.recv(4096):
                pass
        except OSError:
            pass
        connection.close()
servers = [socket.create_server(("10.77.0.5", 22)), socket.create_server(("10.77.0.5", 853)),
           socket.create_server(("1.1.1.1", 443))]
try:
    servers.append(socket.create_server(("fd00::5", 443), family=socket.AF_INET6))
except OSError:
    pass
for server in servers[1:]:
    threading.Thread(target=serve, args=(server,), daemon=True).start()
serve(servers[0])' >"$scratch/banners.log" 2>&1 &
relay_banner_pid=$!
python3 -c 'import socket, threading
server = socket.create_server(("10.77.0.5", 80))
def drain(connection):
    try:
        while connection.recv(4096):
            pass
    except OSError:
        pass
while True:
    threading.Thread(target=drain, args=(server.accept()[0],), daemon=True).start()' \
  >/dev/null 2>&1 &
relay_holder_pid=$!
wait_for 100 curl -s -o /dev/null http://10.77.0.5:8090/first.html
wait_for 100 connects "$probes/net_probe_static" tcp 10.77.0.5 80
# What comes back when a connection to the PROXY listener on PORT names
# DESTINATION (HOST PORT) in its header and asks for a page.
proxy_probe='import ipaddress, socket, struct, sys
port, host, destination = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
address = ipaddress.ip_address(host)
if address.version == 4:
    body = bytes(4) + address.packed + struct.pack("!HH", 0, destination)
    family = 0x11
else:
    body = bytes(16) + address.packed + struct.pack("!HH", 0, destination)
    family = 0x21
header = b"\r\n\r\n\x00\r\nQUIT\n" + bytes([0x21, family]) + struct.pack("!H", len(body)) + body
try:
    connection = socket.create_connection(("127.0.0.1", port), timeout=3)
except (ConnectionRefusedError, ConnectionResetError):  # the rules keep it out
    sys.exit(print("nothing"))
connection.sendall(header + b"GET /first.html HTTP/1.0\r\nHost: x\r\n\r\n")
got = b""
try:
    while chunk := connection.recv(4096):
        got += chunk
except OSError:
    pass
print(got.decode(errors="replace") if got else "nothing")'
proxy_port() { od -An -tu4 -j24 -N4 "$1/filter.control" | tr -d ' '; }
shared_proxy=$(proxy_port /run/lumarkin)
teen_proxy=$(proxy_port /run/lumarkin-profiles/teen)
check "the services announce their PROXY listeners" \
  bash -c '[[ $1 =~ ^[1-9][0-9]*$ && $2 =~ ^[1-9][0-9]*$ ]]' - "$shared_proxy" "$teen_proxy"
check "the service's own account is still taken through its PROXY listener" \
  bash -c '[[ $("$@") == *"a zorbleplume here"* ]]' - \
  setpriv --reuid=lumarkin --regid=lumarkin --init-groups -- env -i PATH=/usr/bin:/bin \
  python3 -c "$proxy_probe" "$shared_proxy" 10.77.0.5 8090
nothing_through() { [[ $("$@" 2>&1) == nothing ]]; }
for destination in "10.77.0.5 8090" "1.1.1.1 443" "10.77.0.5 853" "10.77.0.5 22" "fd00::5 443" \
  "0.0.0.0 $shared_proxy" "127.0.0.1 53531" "127.0.0.1 $teen_gateway"; do
  # shellcheck disable=SC2086 # the destination is two words
  check "child1 gets nothing through its gateway's PROXY listener from $destination" \
    nothing_through as child1 python3 -c "$proxy_probe" "$shared_proxy" $destination
done
check "nor child2 through its profile's (a strict profile's child to the other's gateway)" \
  nothing_through as child2 python3 -c "$proxy_probe" "$teen_proxy" 127.0.0.1 53531
check "nor does a supervised account reach the other profile's PROXY listener" \
  nothing_through as child2 python3 -c "$proxy_probe" "$shared_proxy" 10.77.0.5 8090
# A supervised account's Chromium network service (the module knows it by
# its command line) connects as asked: the rules bring its HTTPS to the
# gateway, which filters it.
network_service='import socket, ssl
context = ssl.create_default_context()
connection = context.wrap_socket(socket.create_connection(("10.77.0.3", 443), timeout=10),
                                 server_hostname="site.test")
connection.sendall(b"GET /first.html HTTP/1.0\r\nHost: site.test\r\n\r\n")
got = b""
while chunk := connection.recv(65536):
    got += chunk
print(got.split(b"\r\n\r\n", 1)[1].decode(), end="")'
check "a supervised account's network service is filtered through the rules' redirect" \
  masked as child1 python3 -c "$network_service" --type=utility \
  --utility-sub-type=network.mojom.NetworkService
# A connection of ACCOUNT to the holder through the gateway for SECONDS:
# still open at the end, or cut (at once, or when hours with no Internet
# begin).
held() { as "$1" "$probes/net_probe_static" hold 10.77.0.5 80 "$2" 2>/dev/null; }
held_open() { [[ $(held "$@") == connected*open ]]; }
held_cut() { [[ $(held "$@") == connected*"cut at"* ]]; }
# Hours with no Internet in the gateway itself: the rules are not reloaded
# here, so only the gateway can cut what it relays and refuse new ones. The
# static probe carries no module that could cut it either.
as_background child2 "$probes/net_probe_static" hold 10.77.0.5 80 12 >"$scratch/relayed.out" 2>&1
relayed=$!
wait_for 100 grep -q connected "$scratch/relayed.out"
cp "$teen/LUMARKIN.INI" "$scratch/teen-relay.ini"
printf '[Schedules]\r\nNoInternet=FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF FFFFFF\r\n' >"$teen/LUMARKIN.INI"
wait "$relayed" 2>/dev/null || true
check "a relayed connection is cut when the profile's hours with no Internet begin" \
  grep -q "^cut at" "$scratch/relayed.out"
check "and a new one is refused by the gateway" held_cut child2 3
check "another profile's child is still relayed" held_open child1 2
cp "$scratch/teen-relay.ini" "$teen/LUMARKIN.INI"
check "without those hours child2 is relayed again" wait_for 100 held_open child2 1
kill "$relay_page_pid" "$relay_banner_pid" "$relay_holder_pid" 2>/dev/null || true

echo "== reports cannot be drowned"
# The violations of [zorbleplume] by program $1 as child1 in the log: a
# line each, or its count when the engine folded a process's repeats into
# one ("... (30 times)"); a line begins with its time.
violations_of() {
  { grep -E "^([A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9:]{8} [0-9]{4} )?$1 \(pid [0-9]*, user child1, uid $(uid child1)\): phrase \"\[zorbleplume\]\"" "$log" || true; } |
    tr -d '\r' | sed -e 's/.* (\([0-9][0-9]*\) times)$/\1/' -e t -e 's/.*/1/' |
    awk '{ n += $1 } END { print n + 0 }'
}
logged_at_least() { (($(violations_of "$1") >= $2)); }
# Ten violations, each of its own curl, while `flooder` floods the report
# socket with junk; prints how many reached the log.
ten_violations_under_flood() {
  local flooder=$1 before flood i
  before=$(violations_of curl)
  as_background "$flooder" "${reports[@]}" flood 120
  flood=$!
  for i in 1 2 3 4 5 6 7 8 9 10; do as child1 curl -s -o /dev/null "$url"; done
  wait_for 100 logged_at_least curl $((before + 10)) || true
  kill "$flood" 2>/dev/null || true
  wait "$flood" 2>/dev/null || true
  echo $(($(violations_of curl) - before))
}
kept=$(ten_violations_under_flood other)
check "another user's flood of junk crowds out none of a child's violations" test "$kept" == 10
echo "     ($kept of 10 logged under another user's flood)"
kept=$(ten_violations_under_flood child1)
check "a child's own flood crowds out none of its violations" test "$kept" == 10
echo "     ($kept of 10 logged under the child's own flood)"
before=$(violations_of python3)
as child1 "${reports[@]}" fetch "$url" 30
check "thirty violations back to back are all logged" \
  wait_for 100 logged_at_least python3 $((before + 30))
echo "     ($(($(violations_of python3) - before)) of 30 logged)"

echo "== mail only as the entry's level says"
mkdir -p "$scratch/mail"
chmod 0777 "$scratch/mail"
/usr/bin/python3 -c '
import sys, time
from aiosmtpd.controller import Controller
class Store:
    count = 0
    async def handle_DATA(self, server, session, envelope):
        Store.count += 1
        with open(sys.argv[1] + "/%d.eml" % Store.count, "wb") as out:
            out.write(envelope.original_content)
        return "250 stored"
controller = Controller(Store(), hostname="127.0.0.1", port=2525)
controller.start()
time.sleep(3600)
' "$scratch/mail" >"$scratch/mail.log" 2>&1 &
mail_pid=$!
before=$(generation)
check "a supervisor sets mail for level 2" \
  as parent env WINDIR=/var/lib/lumarkin/windows "$tools/options_tool" '[zorbleplume]' blocked.test \
  '[wobblecrank]' 127.0.0.1 2525 supervisor@example.test
check "the service takes it up" wait_for 200 generation_above "$before"
# Forged reports of the level-1 entry, which logs but does not mail: one of
# today's format, one of the format before, which named its own level and
# actions. Then a real violation of the level-2 entry, which mails.
as child1 "${reports[@]}" forge '[zorbleplume]' forged-for-mail || true
as child1 "${reports[@]}" forge-old '[zorbleplume]' forged-old-for-mail || true
as child1 curl -s -o /dev/null http://127.0.0.1:631/second.html
check "the real violation is mailed" wait_for 200 test -s "$scratch/mail/1.eml"
check "the mail holds the real violation" grep -q wobblecrank "$scratch/mail/1.eml"
check "and no forged one" refute grep -q forged "$scratch/mail/1.eml"
check "the forged report of today's format is logged at its entry's level" \
  grep -q $'seen "forged-for-mail", censor+log\r' "$log"
check "the one of the format before is not logged" refute grep -q forged-old "$log"

echo "== a failed service tells the supervisor"
# systemd starts lumarkin-failed@UNIT.service when the service fails; no
# systemd runs here, so the service fails (SIGKILL) and the test runs the
# installed unit's command as the unit says, as its user, against the same
# mail server.
check "the services name the mail unit for a failure" \
  grep -qx 'OnFailure=lumarkin-failed@%n.service' /etc/systemd/system/lumarkin.service \
  /etc/systemd/system/lumarkin@.service
check "the mail unit is well formed" bash -c \
  'cp /etc/systemd/system/lumarkin-failed@.service "$1/lumarkin-failed@lumarkin.service.service" &&
   systemd-analyze verify "$1/lumarkin-failed@lumarkin.service.service"' - "$scratch"
kill -KILL "$service_pid" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true
failed_unit=/etc/systemd/system/lumarkin-failed@.service
failmail_command=$(sed -n 's/^ExecStart=//p' "$failed_unit")
read -r -a failmail <<<"${failmail_command//%i/lumarkin.service}"
check "its command sends the mail" \
  as lumarkin env "$(grep -m1 '^Environment=' "$failed_unit" | cut -d= -f2-)" "${failmail[@]}"
failure_mail() { grep -l '^Subject: The filter on .* stopped: ' "$scratch"/mail/*.eml; }
check "the failure mail arrives" wait_for 200 failure_mail
failure_mail_says() {
  local mail
  mail=$(tr -d '\r' <"$(failure_mail)")
  [[ $mail == *"Subject: The filter on $(hostname) stopped: lumarkin.service"* &&
     $mail == *"so child1 will have no Internet at all until it is started again"* &&
     $mail == *"systemctl start lumarkin.service"* ]] || { printf '%s\n' "$mail"; return 1; }
}
check "it names the machine, the unit, the account and the way back" failure_mail_says
kill "$mail_pid" 2>/dev/null || true
tail -n 40 "$log" >"$scratch/log-tail"

echo "== remove, uninstall"
check "remove child2" "${supervise[@]}" remove child2
check "the profile's menu entry is gone" test ! -e /usr/share/applications/lumarkin-supervisor-teen.desktop
check "the profile's options stay" test -f "$teen/VARNOSK.DAT"
kill "$teen_pid" 2>/dev/null || true
wait "$teen_pid" 2>/dev/null || true
check "child2 is no longer listed" refute grep -qE "^uid $(uid child2)( |$)" /etc/lumarkin/supervised.conf
kill "$service_pid" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true
check "uninstall" "${supervise[@]}" uninstall
check "no preload line" refute grep -q lumarkin /etc/ld.so.preload
check "no network table" refute nft list table inet lumarkin
check "no unit" test ! -e /etc/systemd/system/lumarkin.service -a ! -e /etc/systemd/system/lumarkin-rules.timer
check "no policy" test ! -e /etc/firefox/policies/policies.json -a ! -e /etc/chromium/policies/managed/lumarkin.json
check "the gateway's authority is out of the system's store" \
  refute bash -c 'ls -l /etc/ssl/certs | grep -q lumarkin-filter-ca'
check "and out of the supervised account's home" test ! -e /home/child1/.pki
check "no group membership" refute bash -c "id -nG parent | grep -qw lumarkin"
check "the options and the log stay" test -f "$options" -a -f "$log"
check "programs run as before" unmasked as child1 curl -s "$url"
check "uninstall --purge" "${supervise[@]}" uninstall --purge
check "the options are gone" test ! -e /var/lib/lumarkin
check "the service user is gone" refute getent passwd lumarkin
check "the school's Firefox policies are back byte for byte, mode and owner too" \
  bash -c 'cmp "$1" /etc/firefox-esr/policies/policies.json &&
    [[ $(stat -c "%a %u %g" "$1") == $(stat -c "%a %u %g" /etc/firefox-esr/policies/policies.json) ]]' \
  - "$scratch/school-policies.json"
check "/etc is as it was before the install" diff <(echo "$etc_before") <(etc_state)

if ((failures)); then
  echo "$failures check(s) failed; their output:"
  cat "$scratch/failures.log"
  echo "== the service's output"
  cat "$scratch/service.log" 2>/dev/null || true
  echo "== the profile's service's output"
  cat "$scratch/teen-service.log" 2>/dev/null || true
  echo "== the end of the violation log, after the mail checks"
  cat "$scratch/log-tail" "$scratch/mail.log" 2>/dev/null || true
  exit 1
fi
echo "all checks held"
